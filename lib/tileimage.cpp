// tileimage.cpp -- tile-compressed images: telling them from other tables, the header of the
// image they hold, the layout of their tiles and columns, and reading the whole image or a
// section of it, tile by tile, on one thread or several.
#include "kelpa_int.h"
#include "tilecodec.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

using namespace kelpa;

namespace {

constexpr int MAXAXES = 10;    // the axes a header description can hold
constexpr int MAXTHREADS = 64; // threads a read may use, the caller's among them

// ---- keywords ----------------------------------------------------------------------------------

bool present(FITSHead fits, const char *name, int n = 0) {
    FITSCard c = nullptr;
    ft_headget(fits, name, n, &c);
    return c != nullptr;
}

// A string value without its trailing blanks, upper-cased; "" when absent.
std::string word(FITSHead fits, const char *name, int n = 0) {
    std::string s;
    if (char *v = ft_headgets(fits, name, n, nullptr, nullptr)) {
        s = v;
        std::free(v);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Compression and quantization names, with blanks taken as underscores.
bool named(const std::string &s, const char *name) {
    if (s.size() != std::strlen(name)) return false;
    for (size_t i = 0; i < s.size(); i++)
        if ((s[i] == ' ' ? '_' : s[i]) != name[i]) return false;
    return true;
}

// ---- layout -----------------------------------------------------------------------------------

enum class Algo { RICE, GZIP1, GZIP2, PLIO, HCOMPRESS, NOCOMPRESS };

// A column of the table as the reader uses it.
struct Column {
    bool present = false;
    long long offset = 0; // byte offset in the row
    char type = 0;        // element letter (of the array, for a descriptor)
    bool desc = false;    // a P or Q descriptor
    bool wide = false;    // Q: 64-bit descriptor
};

// Bytes of one element of a binary table letter; 0 for none.
int lettersize(char c) {
    switch (c) {
    case 'L':
    case 'B':
    case 'A':
        return 1;
    case 'I':
        return 2;
    case 'J':
    case 'E':
        return 4;
    case 'K':
    case 'D':
    case 'C':
        return 8;
    case 'M':
        return 16;
    }
    return 0;
}

struct Layout {
    // The image.
    int zbitpix = 0;
    int naxes = 0;
    long long naxis[MAXAXES] = {}; // ZNAXISn
    long long ztile[MAXAXES] = {}; // ZTILEn, at most ZNAXISn
    long long ntile[MAXAXES] = {}; // tiles along each axis
    long long ntiles = 0;
    long long npix = 0;
    long long tilepix = 0; // pixels of a whole tile
    Algo algo = Algo::RICE;
    int blocksize = 32, bytepix = 4; // RICE_1
    int smooth = 0;                  // HCOMPRESS_1
    bool quantized = false;          // floats stored as scaled integers
    int dither = NODITHER;
    long long zdither0 = 1;
    bool kscale = false, kzero = false, kblank = false; // ZSCALE, ZZERO, ZBLANK as keywords
    double zscale = 1, zzero = 0;
    int32_t zblank = 0;
    int hasscale = 0; // BSCALE and BZERO of the image
    double bscale = 1, bzero = 0;
    // The table.
    long long rowbytes = 0, nrows = 0, theap = 0, unitbytes = 0, heapbytes = 0;
    Column data, gzdata, rawdata, scalecol, zerocol, blankcol;
};

// Reads TFIELDS, TTYPEn and TFORMn: the columns the reader knows, with their offsets.
int columns(FITSHead fits, Layout &L) {
    const long long tfields = ft_headgetw(fits, "TFIELDS", 0, -1, nullptr);
    if (tfields < 1 || tfields > 999) return FT_EBADHEAD;
    long long offset = 0;
    for (int n = 1; n <= tfields; n++) {
        const std::string form = word(fits, "TFORM", n);
        size_t i = 0;
        long long repeat = 0;
        bool digits = false;
        while (i < form.size() && form[i] == ' ') i++;
        while (i < form.size() && isdigitc(form[i])) {
            if (repeat > (LLONG_MAX - 9) / 10) return FT_EBADHEAD;
            repeat = repeat * 10 + (form[i++] - '0');
            digits = true;
        }
        if (!digits) repeat = 1;
        if (i >= form.size()) return FT_EBADHEAD;
        const char letter = form[i];
        Column col;
        col.offset = offset;
        long long width;
        if (letter == 'P' || letter == 'Q') {
            col.desc = true;
            col.wide = letter == 'Q';
            col.type = i + 1 < form.size() ? form[i + 1] : 0;
            width = repeat == 0 ? 0 : (col.wide ? 16 : 8);
            if (repeat > 1) return FT_EBADHEAD;
        } else if (letter == 'X') {
            col.type = 'X';
            width = repeat / 8 + (repeat % 8 != 0);
        } else {
            col.type = letter;
            const int size = lettersize(letter);
            if (size == 0 || __builtin_mul_overflow(repeat, size, &width)) return FT_EBADHEAD;
        }
        if (__builtin_add_overflow(offset, width, &offset)) return FT_EBADHEAD;

        const std::string name = word(fits, "TTYPE", n);
        Column *slot = name == "COMPRESSED_DATA"        ? &L.data
                       : name == "GZIP_COMPRESSED_DATA" ? &L.gzdata
                       : name == "UNCOMPRESSED_DATA"    ? &L.rawdata
                       : name == "ZSCALE"               ? &L.scalecol
                       : name == "ZZERO"                ? &L.zerocol
                       : name == "ZBLANK"               ? &L.blankcol
                                                        : nullptr;
        if (!slot) continue;
        const bool arrays = slot == &L.data || slot == &L.gzdata || slot == &L.rawdata;
        if (arrays != col.desc || lettersize(col.type) == 0 || width == 0) return FT_EBADHEAD;
        col.present = true;
        *slot = col;
    }
    if (offset > L.rowbytes || !L.data.present) return FT_EBADHEAD;
    return FT_ENONE;
}

// The ZNAMEi / ZVALi parameter of that name as an integer (logical T is 1), or dflt.
long long parameter(FITSHead fits, const char *name, long long dflt) {
    for (int i = 1; i <= 999; i++) {
        if (!present(fits, "ZNAME", i)) break;
        if (word(fits, "ZNAME", i) != name) continue;
        const std::string v = word(fits, "ZVAL", i);
        if (v == "T") return 1;
        if (v == "F") return 0;
        return ft_headgetw(fits, "ZVAL", i, dflt, nullptr);
    }
    return dflt;
}

int layout(FITSHead fits, Layout &L) {
    if (!ft_tileimage(fits)) return FT_EBADHEAD;
    // The table's own shape.
    L.rowbytes = ft_headgetw(fits, "NAXIS1", 0, -1, nullptr);
    L.nrows = ft_headgetw(fits, "NAXIS2", 0, -1, nullptr);
    const long long pcount = ft_headgetw(fits, "PCOUNT", 0, 0, nullptr);
    if (ft_headgetw(fits, "NAXIS", 0, -1, nullptr) != 2 || L.rowbytes < 0 || L.nrows < 0 ||
        pcount < 0)
        return FT_EBADHEAD;
    long long rows;
    if (__builtin_mul_overflow(L.rowbytes, L.nrows, &rows) ||
        __builtin_add_overflow(rows, pcount, &L.unitbytes) || L.unitbytes > LLONG_MAX - BLOCK)
        return FT_ETOOBIG;
    L.theap = ft_headgetw(fits, "THEAP", 0, rows, nullptr);
    if (L.theap < rows || L.theap > L.unitbytes) return FT_EBADHEAD;
    L.heapbytes = L.unitbytes - L.theap;
    if (int rc = columns(fits, L)) return rc;

    // The image.
    L.zbitpix = static_cast<int>(ft_headgetw(fits, "ZBITPIX", 0, 0, nullptr));
    const long long naxes = ft_headgetw(fits, "ZNAXIS", 0, -1, nullptr);
    if (L.zbitpix != 8 && L.zbitpix != 16 && L.zbitpix != 32 && L.zbitpix != -32 &&
        L.zbitpix != -64)
        return FT_EBADHEAD;
    if (naxes < 0 || naxes > MAXAXES) return FT_EBADHEAD;
    L.naxes = static_cast<int>(naxes);
    L.npix = L.ntiles = L.tilepix = naxes ? 1 : 0;
    for (int k = 0; k < L.naxes; k++) {
        L.naxis[k] = ft_headgetw(fits, "ZNAXIS", k + 1, -1, nullptr);
        if (L.naxis[k] < 0) return FT_EBADHEAD;
        const long long dflt = k == 0 ? L.naxis[0] : 1;
        const long long t = ft_headgetw(fits, "ZTILE", k + 1, dflt, nullptr);
        if (t <= 0 && L.naxis[k] > 0) return FT_EBADHEAD;
        L.ztile[k] = std::min(t, L.naxis[k]);
        L.ntile[k] = L.naxis[k] ? (L.naxis[k] + L.ztile[k] - 1) / L.ztile[k] : 0;
        if (__builtin_mul_overflow(L.npix, L.naxis[k], &L.npix)) return FT_ETOOBIG;
        L.ntiles *= L.ntile[k]; // never more than npix
        L.tilepix *= L.ztile[k];
    }
    // A tile's scratch memory takes up to 16 bytes a pixel.
    if (L.tilepix > static_cast<long long>(SIZE_MAX / 32)) return FT_ETOOBIG;
    if (L.ntiles > L.nrows) return FT_EBADHEAD;

    // The compression.
    const std::string cmp = word(fits, "ZCMPTYPE");
    if (named(cmp, "RICE_1") || named(cmp, "RICE_ONE"))
        L.algo = Algo::RICE;
    else if (named(cmp, "GZIP_1"))
        L.algo = Algo::GZIP1;
    else if (named(cmp, "GZIP_2"))
        L.algo = Algo::GZIP2;
    else if (named(cmp, "PLIO_1"))
        L.algo = Algo::PLIO;
    else if (named(cmp, "HCOMPRESS_1"))
        L.algo = Algo::HCOMPRESS;
    else if (named(cmp, "NOCOMPRESS"))
        L.algo = Algo::NOCOMPRESS;
    else
        return FT_EBADHEAD;
    if (L.algo == Algo::RICE) {
        // Without BYTEPIX the image's own width (4 for floats, which are quantized to 32 bits).
        const int own = L.zbitpix == 8 ? 1 : L.zbitpix == 16 ? 2 : 4;
        const long long bs = parameter(fits, "BLOCKSIZE", 32);
        const long long bp = parameter(fits, "BYTEPIX", own);
        if (bs <= 0 || bs > INT_MAX || (bp != 1 && bp != 2 && bp != 4)) return FT_EBADHEAD;
        L.blocksize = static_cast<int>(bs);
        L.bytepix = static_cast<int>(bp);
    }
    if (L.algo == Algo::HCOMPRESS) L.smooth = parameter(fits, "SMOOTH", 0) != 0;

    // Quantization: floats with ZSCALE given, per tile or for all.
    if (L.zbitpix < 0) {
        L.kscale = present(fits, "ZSCALE");
        L.kzero = present(fits, "ZZERO");
        L.quantized = L.scalecol.present || L.kscale;
        if (L.quantized) {
            L.zscale = ft_headgetr(fits, "ZSCALE", 0, 1.0, nullptr);
            L.zzero = ft_headgetr(fits, "ZZERO", 0, 0.0, nullptr);
            const long long b = ft_headgetw(fits, "ZBLANK", 0, 0, nullptr);
            L.kblank = present(fits, "ZBLANK") && b >= INT32_MIN && b <= INT32_MAX;
            L.zblank = static_cast<int32_t>(b);
            const std::string q = word(fits, "ZQUANTIZ");
            if (q.empty() || named(q, "NO_DITHER") || named(q, "NONE"))
                L.dither = NODITHER;
            else if (named(q, "SUBTRACTIVE_DITHER_1"))
                L.dither = DITHER1;
            else if (named(q, "SUBTRACTIVE_DITHER_2"))
                L.dither = DITHER2;
            else
                return FT_EBADHEAD;
            L.zdither0 = ft_headgetw(fits, "ZDITHER0", 0, 1, nullptr);
        } else if (L.algo == Algo::RICE || L.algo == Algo::PLIO || L.algo == Algo::HCOMPRESS) {
            return FT_EBADHEAD; // these code integers only
        }
    }
    L.bscale = ft_headgetr(fits, "BSCALE", 0, 1.0, nullptr);
    L.bzero = ft_headgetr(fits, "BZERO", 0, 0.0, nullptr);
    L.hasscale = L.bscale != 1.0 || L.bzero != 0.0;
    return FT_ENONE;
}

// ---- the data unit ----------------------------------------------------------------------------

struct freer {
    void operator()(void *p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t, freer>;

// Reads n bytes into a buffer that grows as they arrive, so that a header that declares more
// than the channel holds costs no more memory than what is there; `there` is what the channel
// is known to hold from here on (a file's size: one buffer of the size when it suffices), or
// -1. FT_EDATATRUNC when the channel ends first.
int readbytes(File file, long long n, long long there, bool direct, Bytes &out) {
    out.reset();
    const size_t want = static_cast<size_t>(n);
    if (n < 0 || static_cast<long long>(want) != n) return FT_ETOOBIG;
    const bool known = there >= n; // all there: one buffer of the size
    uint8_t *buf = nullptr;
    size_t have = 0, room = 0;
    while (have < want) {
        room = known ? want : std::min(want, room + std::max<size_t>(room, size_t(1) << 20));
        auto *b = static_cast<uint8_t *>(std::realloc(buf, room));
        if (!b) {
            std::free(buf);
            return FT_ENOMEM;
        }
        buf = b;
        const size_t ask = room - have;
        Short why = Short::none;
        const size_t got = readdata(file, reinterpret_cast<char *>(buf) + have, ask, direct, &why);
        have += got;
        if (got < ask) {
            std::free(buf);
            return shortcode(why, FT_EDATATRUNC);
        }
    }
    out.reset(buf ? buf : static_cast<uint8_t *>(std::malloc(1)));
    return out ? FT_ENONE : FT_ENOMEM;
}

// Moves a channel n bytes on: a seek where it can, else by reading them. `atleast` of them must
// be there (the rest is fill, which a file may end inside).
int skipbytes(File file, long long n, long long atleast, bool seekable, bool direct) {
    if (n <= 0) return FT_ENONE;
    if (seekable) {
        if (atleast > 0) {
            // The last byte that must be there, then the rest by seek.
            if (Tcl_Seek(file, atleast - 1, SEEK_CUR) < 0) return FT_EIO;
            char c;
            Short why = Short::none;
            if (readdata(file, &c, 1, false, &why) != 1) return shortcode(why, FT_EDATATRUNC);
            n -= atleast;
        }
        return n == 0 || Tcl_Seek(file, n, SEEK_CUR) >= 0 ? FT_ENONE : FT_EIO;
    }
    char buf[65536];
    long long done = 0;
    Short why = Short::none;
    while (done < n) {
        const size_t ask = static_cast<size_t>(std::min<long long>(n - done, sizeof buf));
        const size_t got = readdata(file, buf, ask, direct, &why);
        done += static_cast<long long>(got);
        if (got < ask) break;
    }
    return done >= atleast ? FT_ENONE : shortcode(why, FT_EDATATRUNC);
}

inline uint64_t be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

// The rows and the part of the heap that the tiles asked for.
struct Unit {
    Bytes rows;
    Bytes heap;
    long long heapfrom = 0, heapto = 0; // heap bytes [heapfrom, heapto) are in `heap`
};

// A descriptor of row r: the byte range of its array in the heap. False when it points outside
// the heap or is negative.
bool descriptor(const Layout &L, const Unit &u, const Column &c, long long r, long long &off,
                long long &bytes) {
    const uint8_t *p = u.rows.get() + r * L.rowbytes + c.offset;
    long long count, at;
    if (c.wide) {
        count = static_cast<long long>(be(p, 8));
        at = static_cast<long long>(be(p + 8, 8));
    } else {
        count = static_cast<int32_t>(be(p, 4));
        at = static_cast<int32_t>(be(p + 4, 4));
    }
    if (count == 0) {
        off = bytes = 0;
        return true;
    }
    if (count < 0 || at < 0 || __builtin_mul_overflow(count, lettersize(c.type), &bytes))
        return false;
    off = at;
    return bytes <= L.heapbytes && off <= L.heapbytes - bytes;
}

// A scalar column of row r as a double.
double scalar(const Layout &L, const Unit &u, const Column &c, long long r) {
    const uint8_t *p = u.rows.get() + r * L.rowbytes + c.offset;
    switch (c.type) {
    case 'D':
        return std::bit_cast<double>(be(p, 8));
    case 'E':
        return std::bit_cast<float>(static_cast<uint32_t>(be(p, 4)));
    case 'B':
        return p[0];
    case 'I':
        return static_cast<int16_t>(be(p, 2));
    case 'J':
        return static_cast<int32_t>(be(p, 4));
    case 'K':
        return static_cast<double>(static_cast<int64_t>(be(p, 8)));
    }
    return 0;
}

// ---- tiles ------------------------------------------------------------------------------------

// A box of pixels: first pixel (from 0) and extent on each axis.
struct Box {
    long long lo[MAXAXES], len[MAXAXES];
};

Box tilebox(const Layout &L, long long t) {
    Box b;
    for (int k = 0; k < L.naxes; k++) {
        const long long c = t % L.ntile[k];
        t /= L.ntile[k];
        b.lo[k] = c * L.ztile[k];
        b.len[k] = std::min(L.ztile[k], L.naxis[k] - b.lo[k]);
    }
    return b;
}

// Where decoded tiles go: the section's box of the image, as elements of pixtype.
struct Target {
    char *base;
    int pixtype; // element type in memory
    size_t size; // its bytes
    bool convert;
    Box box; // the section
};

// Working memory of one thread.
struct Scratch {
    std::vector<uint8_t> bytes;
    std::vector<int32_t> ints;
    std::vector<int64_t> wide;
    std::vector<char> native, converted;
    HScratch h;
};

// Copies the part of a tile (elements of `size` bytes, tile box t) that lies in the section
// into the target.
void place(const char *src, const Box &t, const Target &g, int naxes, size_t size) {
    long long lo[MAXAXES] = {}, n[MAXAXES] = {};
    for (int k = 0; k < naxes; k++) {
        lo[k] = std::max(t.lo[k], g.box.lo[k]);
        const long long hi = std::min(t.lo[k] + t.len[k], g.box.lo[k] + g.box.len[k]);
        n[k] = hi - lo[k];
        if (n[k] <= 0) return;
    }
    long long idx[MAXAXES] = {};
    for (;;) {
        long long s = 0, d = 0, ss = 1, ds = 1;
        for (int k = 0; k < naxes; k++) {
            s += (lo[k] - t.lo[k] + idx[k]) * ss;
            d += (lo[k] - g.box.lo[k] + idx[k]) * ds;
            ss *= t.len[k];
            ds *= g.box.len[k];
        }
        std::memcpy(g.base + static_cast<size_t>(d) * size, src + static_cast<size_t>(s) * size,
                    static_cast<size_t>(n[0]) * size);
        int k = 1;
        for (; k < naxes; k++) {
            if (++idx[k] < n[k]) break;
            idx[k] = 0;
        }
        if (k >= naxes) return;
    }
}

// Where the tile starts in the target when it lies there whole and in one piece (its axes
// before the last one longer than 1 are the section's whole axes), else null.
char *inplace(const Box &t, const Target &g, int naxes) {
    long long d = 0, ds = 1;
    bool spread = false; // an earlier axis of the tile is narrower than the section's
    for (int k = 0; k < naxes; k++) {
        if (t.lo[k] < g.box.lo[k] || t.lo[k] + t.len[k] > g.box.lo[k] + g.box.len[k])
            return nullptr;
        if (spread && t.len[k] > 1) return nullptr;
        if (t.len[k] != g.box.len[k]) spread = true;
        d += (t.lo[k] - g.box.lo[k]) * ds;
        ds *= g.box.len[k];
    }
    return g.base + static_cast<size_t>(d) * g.size;
}

template <typename N> constexpr int codeof() {
    if constexpr (std::is_same_v<N, uint8_t>) return 8;
    if constexpr (std::is_same_v<N, int16_t>) return 16;
    if constexpr (std::is_same_v<N, int32_t>) return 32;
    if constexpr (std::is_same_v<N, float>) return -32;
    return -64;
}

// n big-endian elements of w bytes into N: integers (1 byte unsigned, wider signed) or, when
// real is set, IEEE values of that width. Shuffled (GZIP_2): the elements' first bytes come
// first, then all their second bytes, and so on. False for a width that holds no such value.
template <typename N>
bool frombig(const uint8_t *in, int w, bool real, bool shuffled, N *out, size_t n) {
    if (w != 1 && w != 2 && w != 4 && w != 8) return false;
    if (real && w != 4 && w != 8) return false;
    const size_t apart = shuffled ? n : 1, next = shuffled ? 1 : static_cast<size_t>(w);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = in + i * next;
        uint64_t v = 0;
        for (int b = 0; b < w; b++) v = v << 8 | p[static_cast<size_t>(b) * apart];
        if (real)
            out[i] = w == 4 ? static_cast<N>(std::bit_cast<float>(static_cast<uint32_t>(v)))
                            : static_cast<N>(std::bit_cast<double>(v));
        else if (w == 1)
            out[i] = static_cast<N>(static_cast<uint8_t>(v));
        else if (w == 2)
            out[i] = static_cast<N>(static_cast<int16_t>(v));
        else if (w == 4)
            out[i] = static_cast<N>(static_cast<int32_t>(v));
        else
            out[i] = static_cast<N>(static_cast<int64_t>(v));
    }
    return true;
}

// A ZBLANK column's value as the 32-bit integer it must be; false for any other.
bool blankof(double v, int32_t &blank) {
    if (!(v >= INT32_MIN && v <= INT32_MAX)) return false;
    blank = static_cast<int32_t>(v);
    return true;
}

// 64-bit values into a narrower integer type, held at its limits.
template <typename I> void narrow(const int64_t *in, I *out, size_t n) {
    constexpr int64_t lo = std::numeric_limits<I>::min(), hi = std::numeric_limits<I>::max();
    for (size_t i = 0; i < n; i++) out[i] = static_cast<I>(std::clamp(in[i], lo, hi));
}

// The quantization of row r.
Quant quantof(const Layout &L, const Unit &u, long long r) {
    Quant q;
    q.dither = L.dither;
    q.scale = L.scalecol.present ? scalar(L, u, L.scalecol, r) : L.zscale;
    q.zero = L.zerocol.present ? scalar(L, u, L.zerocol, r) : L.zzero;
    q.hasblank = L.blankcol.present ? blankof(scalar(L, u, L.blankcol, r), q.blank) : L.kblank;
    if (!L.blankcol.present) q.blank = L.zblank;
    q.tile = r + 1;
    q.seed0 = L.zdither0;
    return q;
}

template <typename T> T *grow(std::vector<T> &v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Decodes tile t into out (npix elements of N).
template <typename N>
int decodeinto(const Layout &L, const Unit &u, long long t, N *out, size_t npix, Scratch &s) {
    constexpr bool real = std::is_floating_point_v<N>;
    long long off, bytes;
    if (!descriptor(L, u, L.data, t, off, bytes)) return FT_EBADDATA;
    auto at = [&](long long o) { return u.heap.get() + (o - u.heapfrom); };

    if (bytes > 0) {
        const uint8_t *in = at(off);
        const size_t n = static_cast<size_t>(bytes);
        // Quantized floats come as 32-bit integers first.
        int32_t *q = L.quantized ? grow(s.ints, npix) : nullptr;
        int rc = FT_ENONE;
        switch (L.algo) {
        case Algo::RICE:
            if constexpr (real)
                rc = ricedecode(in, n, q, npix, L.blocksize, L.bytepix);
            else
                rc = ricedecode(in, n, out, npix, L.blocksize, L.bytepix);
            break;
        case Algo::PLIO:
            if constexpr (real)
                rc = pliodecode(in, n, q, npix);
            else
                rc = pliodecode(in, n, out, npix);
            break;
        case Algo::HCOMPRESS: {
            int64_t *w = grow(s.wide, npix);
            rc = hdecode(in, n, w, npix, L.smooth, s.h);
            // A lossy tile may come back a little outside the image's type: it is held at the
            // type's limits, as writers read it.
            if (rc == FT_ENONE) {
                if (q)
                    narrow(w, q, npix);
                else if constexpr (!real)
                    narrow(w, out, npix);
            }
            break;
        }
        case Algo::GZIP1:
        case Algo::GZIP2:
        case Algo::NOCOMPRESS: {
            // Inflated, the pixels are 1 to 8 bytes each: room for the widest this image may
            // hold (4-byte integers for quantized or small ones, 8 for doubles).
            const uint8_t *raw = in;
            size_t got = n;
            if (L.algo != Algo::NOCOMPRESS) {
                const size_t cap = npix * std::max<size_t>(sizeof(N), 4);
                uint8_t *buf = grow(s.bytes, cap);
                if ((rc = gunzip(in, n, buf, cap, &got))) break;
                raw = buf;
            }
            if (got % npix != 0) return FT_EBADDATA;
            const int w = static_cast<int>(got / npix);
            const bool shuffled = L.algo == Algo::GZIP2;
            if (q ? w != 4 || !frombig(raw, 4, false, shuffled, q, npix)
                  : !frombig(raw, w, real, shuffled, out, npix))
                return FT_EBADDATA;
            break;
        }
        }
        if (rc != FT_ENONE) return rc;
        if constexpr (real) {
            if (q) dequantize(q, out, npix, quantof(L, u, t));
        }
        return FT_ENONE;
    }

    // A tile that could not be compressed: its pixels gzipped, or as they are.
    if (L.gzdata.present) {
        if (!descriptor(L, u, L.gzdata, t, off, bytes)) return FT_EBADDATA;
        if (bytes > 0) {
            uint8_t *buf = grow(s.bytes, npix * sizeof(N));
            size_t got;
            if (int rc = gunzip(at(off), static_cast<size_t>(bytes), buf, npix * sizeof(N), &got))
                return rc;
            if (got != npix * sizeof(N)) return FT_EBADDATA;
            frombig(buf, sizeof(N), real, false, out, npix);
            return FT_ENONE;
        }
    }
    if (L.rawdata.present) {
        if (!descriptor(L, u, L.rawdata, t, off, bytes)) return FT_EBADDATA;
        const int w = lettersize(L.rawdata.type);
        // Reals stand only for the pixels of a floating-point image.
        const bool letterreal = L.rawdata.type == 'E' || L.rawdata.type == 'D';
        if (letterreal && !real) return FT_EBADDATA;
        if (bytes > 0 && static_cast<size_t>(bytes) == npix * static_cast<size_t>(w) &&
            frombig(at(off), w, letterreal, false, out, npix))
            return FT_ENONE;
    }
    return FT_EBADDATA;
}

// Decodes tile t and puts the part of it in the section into the target.
template <typename N>
int decodetile(const Layout &L, const Unit &u, long long t, const Target &g, Scratch &s) {
    const Box b = tilebox(L, t);
    size_t npix = 1;
    for (int k = 0; k < L.naxes; k++) npix *= static_cast<size_t>(b.len[k]);
    char *direct = inplace(b, g, L.naxes);
    N *native = direct && !g.convert ? reinterpret_cast<N *>(direct)
                                     : reinterpret_cast<N *>(grow(s.native, npix * sizeof(N)));
    if (int rc = decodeinto(L, u, t, native, npix, s)) return rc;
    const char *made = reinterpret_cast<const char *>(native);
    if (g.convert) {
        char *dst = direct ? direct : grow(s.converted, npix * g.size);
        for (size_t i = 0; i < npix; i += INT_MAX) {
            const int k = static_cast<int>(std::min<size_t>(npix - i, INT_MAX));
            ft_acht(g.pixtype, dst + i * g.size, codeof<N>(), native + i, k, 1, L.hasscale,
                    L.bscale, L.bzero);
        }
        made = dst;
    }
    if (made != direct) place(made, b, g, L.naxes, g.size);
    return FT_ENONE;
}

// Decodes the tiles listed on up to `threads` threads (the caller's among them); the first
// failure stops the others at their next tile.
template <typename N>
int decodeall(const Layout &L, const Unit &u, const std::vector<long long> &tiles, const Target &g,
              int threads) {
    std::atomic<size_t> next{0};
    std::atomic<int> failure{FT_ENONE};
    auto work = [&]() noexcept {
        try {
            Scratch s;
            for (;;) {
                const size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= tiles.size() || failure.load(std::memory_order_relaxed)) return;
                if (int rc = decodetile<N>(L, u, tiles[i], g, s)) {
                    int none = FT_ENONE;
                    failure.compare_exchange_strong(none, rc);
                    return;
                }
            }
        } catch (const std::exception &) { // scratch memory that cannot be had
            int none = FT_ENONE;
            failure.compare_exchange_strong(none, FT_ENOMEM);
        }
    };
    const size_t asked = threads > 1 ? static_cast<size_t>(std::min(threads, MAXTHREADS)) : 1;
    const size_t helpers = std::min(asked - 1, tiles.size() - 1);
    std::vector<std::thread> pool;
    for (size_t i = 0; i < helpers; i++) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error &) {
            break; // no more threads to be had: fewer do the work
        }
    }
    work();
    for (std::thread &th : pool) th.join();
    return failure.load();
}

// The tiles that meet the section, in table order.
std::vector<long long> tilesof(const Layout &L, const Box &sec) {
    long long from[MAXAXES], to[MAXAXES], idx[MAXAXES];
    for (int k = 0; k < L.naxes; k++) {
        from[k] = sec.lo[k] / L.ztile[k];
        to[k] = (sec.lo[k] + sec.len[k] - 1) / L.ztile[k];
        idx[k] = from[k];
    }
    std::vector<long long> out;
    for (;;) {
        long long t = 0;
        for (int k = L.naxes - 1; k >= 0; k--) t = t * L.ntile[k] + idx[k];
        out.push_back(t);
        int k = 0;
        for (; k < L.naxes; k++) {
            if (++idx[k] <= to[k]) break;
            idx[k] = from[k];
        }
        if (k == L.naxes) return out;
    }
}

// Reading a data unit: first its rows, then of the heap what the tiles need, then past the
// rest and its fill. The rows come first so that the tiles are listed only once their rows are
// there: a header may declare any number of them.
struct Reader {
    File file;
    bool seekable = false, direct = false;
    long long there = -1; // bytes the channel holds from the unit's start (a file), or -1

    // Reads the rows.
    int rows(const Layout &L, Unit &u) {
        const Tcl_WideInt start = Tcl_Tell(file);
        seekable = start >= 0;
        // A file's size tells how much of the unit is there, so its bytes need no growing buffer.
        if (seekable) {
            const Tcl_WideInt end = Tcl_Seek(file, 0, SEEK_END);
            if (Tcl_Seek(file, start, SEEK_SET) != start) return FT_EIO;
            if (end >= start) there = end - start;
        }
        direct = directreadable(file);
        return readbytes(file, L.rowbytes * L.nrows, there, direct, u.rows);
    }

    // Reads the span of the heap that the tiles' arrays cover, and moves past the unit.
    int heap(const Layout &L, const std::vector<long long> &tiles, Unit &u) {
        long long lo = L.heapbytes, hi = 0;
        for (long long t : tiles) {
            for (const Column *c : {&L.data, &L.gzdata, &L.rawdata}) {
                long long off, bytes;
                if (!c->present) continue;
                if (!descriptor(L, u, *c, t, off, bytes)) return FT_EBADDATA;
                if (bytes == 0) continue;
                lo = std::min(lo, off);
                hi = std::max(hi, off + bytes);
            }
        }
        if (hi < lo) lo = hi = 0;
        u.heapfrom = lo;
        u.heapto = hi;
        const long long fill = (L.unitbytes + BLOCK - 1) / BLOCK * BLOCK - L.unitbytes;
        long long at = L.rowbytes * L.nrows; // the channel's position in the unit
        if (int rc = skipbytes(file, L.theap + lo - at, 0, seekable, direct)) return rc;
        at = L.theap + lo;
        if (int rc = readbytes(file, hi - lo, there < 0 ? -1 : there - at, direct, u.heap))
            return rc;
        at += hi - lo;
        return skipbytes(file, L.unitbytes - at + fill, L.unitbytes - at, seekable, direct);
    }
};

// Reads the section sec of the image as pixtype into dataptr or a new buffer; pixtype 0 gives
// the stored values of ZBITPIX's type, without BSCALE and BZERO.
void *readsection(File file, const Layout &given, const Box &sec, void *dataptr, int pixtype,
                  int threads) {
    Layout unscaled;
    const Layout *use = &given;
    if (pixtype == 0) {
        unscaled = given;
        unscaled.hasscale = 0;
        use = &unscaled;
        pixtype = given.zbitpix;
    }
    const Layout &L = *use;
    if (pixtype == -1) pixtype = L.zbitpix;
    static constexpr int TYPES[] = {8, 16, 32, -32, -64, 4104, 4112, 4128};
    if (std::find(std::begin(TYPES), std::end(TYPES), pixtype) == std::end(TYPES)) {
        seterror(FT_EARG);
        return nullptr;
    }
    const int size = ft_sizeof(pixtype);
    long long npix = L.naxes ? 1 : 0;
    for (int k = 0; k < L.naxes; k++) npix *= sec.len[k];
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(npix), static_cast<size_t>(size), &bytes)) {
        seterror(FT_ETOOBIG);
        return nullptr;
    }
    Unit u;
    Reader in{file};
    if (int rc = in.rows(L, u)) {
        seterror(rc);
        return nullptr;
    }
    std::vector<long long> tiles;
    if (npix > 0) tiles = tilesof(L, sec);
    if (int rc = in.heap(L, tiles, u)) {
        seterror(rc);
        return nullptr;
    }
    char *out = dataptr ? static_cast<char *>(dataptr)
                        : static_cast<char *>(std::malloc(bytes ? bytes : 1));
    if (!out) {
        seterror(FT_ENOMEM);
        return nullptr;
    }
    Target g{out, pixtype, static_cast<size_t>(size), pixtype != L.zbitpix || L.hasscale != 0, sec};
    int rc = FT_ENONE;
    if (!tiles.empty()) {
        switch (L.zbitpix) {
        case 8:
            rc = decodeall<uint8_t>(L, u, tiles, g, threads);
            break;
        case 16:
            rc = decodeall<int16_t>(L, u, tiles, g, threads);
            break;
        case 32:
            rc = decodeall<int32_t>(L, u, tiles, g, threads);
            break;
        case -32:
            rc = decodeall<float>(L, u, tiles, g, threads);
            break;
        default:
            rc = decodeall<double>(L, u, tiles, g, threads);
            break;
        }
    }
    if (rc != FT_ENONE) {
        if (!dataptr) std::free(out);
        seterror(rc);
        return nullptr;
    }
    seterror(FT_ENONE);
    return out;
}

// ---- the image's header -----------------------------------------------------------------------

// The keyword of a card without trailing blanks.
std::string keyof(const FITSBuff &c) {
    std::string k(c.c, KEYLEN);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    return k;
}

// Whether k is root followed by a positive decimal number.
bool numbered(const std::string &k, const char *root) {
    const size_t n = std::strlen(root);
    if (k.size() <= n || k.compare(0, n, root) != 0 || k[n] == '0') return false;
    for (size_t i = n; i < k.size(); i++)
        if (!isdigitc(k[i])) return false;
    return true;
}

// What becomes of a table card in the image's header: dropped (the table's own keywords, the
// compression's), renamed (the image's keywords kept under Z names), or kept as it is. The
// image's leading keywords are put in front separately, so they are dropped here.
const char *imagekeyword(const std::string &k) {
    static const char *const dropped[] = {
        "SIMPLE",   "XTENSION", "BITPIX",   "NAXIS",    "PCOUNT",  "GCOUNT",   "EXTEND",
        "TFIELDS",  "THEAP",    "CHECKSUM", "DATASUM",  "ZIMAGE",  "ZCMPTYPE", "ZBITPIX",
        "ZNAXIS",   "ZMASKCMP", "ZQUANTIZ", "ZDITHER0", "ZSIMPLE", "ZEXTEND",  "ZBLOCKED",
        "ZTENSION", "ZPCOUNT",  "ZGCOUNT",  "ZBLANK",   "ZSCALE",  "ZZERO",    "END"};
    static const char *const droppedroots[] = {"NAXIS",  "TTYPE", "TFORM", "TUNIT", "TSCAL",
                                               "TZERO",  "TNULL", "TDISP", "TDIM",  "TBCOL",
                                               "ZNAXIS", "ZTILE", "ZNAME", "ZVAL"};
    for (const char *d : dropped)
        if (k == d) return nullptr;
    for (const char *r : droppedroots)
        if (numbered(k, r)) return nullptr;
    if (k == "ZHECKSUM") return "CHECKSUM";
    if (k == "ZDATASUM") return "DATASUM";
    return "";
}

// A card with its keyword replaced: value and comment stay as they were written.
FITSBuff renamed(const FITSBuff &c, const char *key) {
    FITSBuff r = c;
    std::memset(r.c, ' ', KEYLEN);
    std::memcpy(r.c, key, std::strlen(key));
    return r;
}

FITSBuff fresh(const char *key, FITSType type, const void *value, const char *comm) {
    FITSBuff r;
    ft_cardfmt(&r, key, 0, type, value, 0, comm);
    return r;
}

} // namespace

extern "C" int ft_tileimage(FITSHead fits) noexcept {
    if (!fits || !fits->cards) return 0;
    FITSCard c = nullptr;
    if (!ft_headgetl(fits, "ZIMAGE", 0, 0, &c) || !c) return 0;
    return word(fits, "XTENSION") == "BINTABLE" ? 1 : 0;
}

extern "C" FITSHead ft_tilehead(FITSHead fits) noexcept {
    try {
        if (!ft_tileimage(fits)) {
            seterror(FT_EBADHEAD);
            return nullptr;
        }
        const long long naxes = ft_headgetw(fits, "ZNAXIS", 0, -1, nullptr);
        FITSCard zbitpix = nullptr;
        ft_headget(fits, "ZBITPIX", 0, &zbitpix);
        if (!zbitpix || naxes < 0 || naxes > 999) {
            seterror(FT_EBADHEAD);
            return nullptr;
        }
        std::vector<FITSBuff> cards;
        auto from = [&](const char *z, int n, const char *key) {
            FITSCard c = nullptr;
            ft_headget(fits, z, n, &c);
            if (c) cards.push_back(renamed(*c, key));
            return c != nullptr;
        };
        const bool primary = present(fits, "ZSIMPLE");
        if (primary) {
            from("ZSIMPLE", 0, "SIMPLE");
        } else if (!from("ZTENSION", 0, "XTENSION")) {
            cards.push_back(fresh("XTENSION", FT_STRING, "IMAGE", "image extension"));
        }
        from("ZBITPIX", 0, "BITPIX");
        from("ZNAXIS", 0, "NAXIS");
        for (int k = 1; k <= naxes; k++) {
            char key[16];
            std::snprintf(key, sizeof key, "NAXIS%d", k);
            if (!from("ZNAXIS", k, key)) {
                seterror(FT_EBADHEAD);
                return nullptr;
            }
        }
        if (primary) {
            from("ZEXTEND", 0, "EXTEND");
            from("ZBLOCKED", 0, "BLOCKED");
        } else {
            int zero = 0, one = 1;
            if (!from("ZPCOUNT", 0, "PCOUNT"))
                cards.push_back(fresh("PCOUNT", FT_INTEGER, &zero, "number of parameters"));
            if (!from("ZGCOUNT", 0, "GCOUNT"))
                cards.push_back(fresh("GCOUNT", FT_INTEGER, &one, "number of groups"));
        }
        for (int i = 0; i < fits->ncard; i++) {
            const FITSBuff &c = fits->cards[i];
            const std::string k = keyof(c);
            const char *to = imagekeyword(k);
            if (!to) continue;
            // The name a compressor gives the table is not the image's.
            if (k == "EXTNAME" && word(fits, "EXTNAME") == "COMPRESSED_IMAGE") continue;
            cards.push_back(*to ? renamed(c, to) : c);
        }

        FITSHead h = ft_headinit(nullptr, static_cast<int>((cards.size() + 1) * CARD));
        if (!h) {
            seterror(FT_ENOMEM);
            return nullptr;
        }
        for (FITSBuff &c : cards) {
            if (!ft_cardapp(h, &c)) {
                ft_headfree(h, 1);
                seterror(FT_ENOMEM);
                return nullptr;
            }
        }
        setseek(h, seekof(fits));
        setdata(h, dataof(fits));
        ft_syncdata(h);
        seterror(FT_ENONE);
        return h;
    } catch (const std::exception &) {
        seterror(FT_ENOMEM);
        return nullptr;
    }
}

extern "C" int ft_tileshape(FITSHead fits, long long *tile) noexcept {
    try {
        Layout L;
        if (int rc = layout(fits, L)) {
            seterror(rc);
            return -1;
        }
        if (tile)
            for (int k = 0; k < L.naxes; k++) tile[k] = L.ztile[k];
        seterror(FT_ENONE);
        return L.naxes;
    } catch (const std::exception &) {
        seterror(FT_ENOMEM);
        return -1;
    }
}

extern "C" void *ft_tilesection(File file, FITSHead fits, const long long *first,
                                const long long *last, void *dataptr, int pixtype,
                                int threads) noexcept {
    try {
        if (!file || !fits) {
            seterror(FT_EARG);
            return nullptr;
        }
        Layout L;
        if (int rc = layout(fits, L)) {
            seterror(rc);
            return nullptr;
        }
        Box sec;
        for (int k = 0; k < L.naxes; k++) {
            if (!first && !last) { // the whole image, an axis of length 0 included
                sec.lo[k] = 0;
                sec.len[k] = L.naxis[k];
                continue;
            }
            const long long a = first ? first[k] : 1, b = last ? last[k] : L.naxis[k];
            if (a < 1 || b < a || b > L.naxis[k]) {
                seterror(FT_EARG);
                return nullptr;
            }
            sec.lo[k] = a - 1;
            sec.len[k] = b - a + 1;
        }
        return readsection(file, L, sec, dataptr, pixtype, threads);
    } catch (const std::exception &) {
        seterror(FT_ENOMEM);
        return nullptr;
    }
}

// The whole image: the section from the first pixel to the last.
extern "C" void *ft_tileread(File file, FITSHead fits, void *dataptr, int pixtype,
                             int threads) noexcept {
    return ft_tilesection(file, fits, nullptr, nullptr, dataptr, pixtype, threads);
}
