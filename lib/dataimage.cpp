// dataimage.cpp -- reading and writing the data unit of an HDU through a channel, with pixel
// conversion and scaling, the byte-order changes between FITS (big-endian) and the host, and the
// data sum of the file bytes taken in the same pass.
#include "checksum.h"

#include "ftacht.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdlib>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace kelpa;

namespace {

// ---- byte order ------------------------------------------------------------------------------

template <typename U> inline U bswap(U x) {
    if constexpr (sizeof(U) == 2)
        return __builtin_bswap16(x);
    else if constexpr (sizeof(U) == 4)
        return __builtin_bswap32(x);
    else
        return __builtin_bswap64(x);
}

template <typename U> inline void swapone(char *to, const char *from) {
    U x;
    std::memcpy(&x, from, sizeof x);
    x = bswap(x);
    std::memcpy(to, &x, sizeof x);
}

#if defined(__SSE2__)
// The baseline vector unit has no byte shuffle, and g++ does not vectorise the bswap loops for
// it: bytes are exchanged within 16-bit lanes by shifts, then the lanes of each 4- or 8-byte
// element are reversed by word shuffles.
template <typename U> inline __m128i vswap(__m128i v) {
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    if constexpr (sizeof(U) == 4) {
        v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
        v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    } else if constexpr (sizeof(U) == 8) {
        v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
        v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    }
    return v;
}
#endif

// Reverses n elements of U from s into d; d may equal s (each vector is loaded before it is
// stored) but the arrays must not overlap otherwise.
template <typename U> void reverseblocks(char *d, const char *s, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const size_t bytes = n * sizeof(U);
    for (; bytes - i >= 64; i += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 32));
        __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), vswap<U>(a));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 16), vswap<U>(b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 32), vswap<U>(c));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 48), vswap<U>(e));
    }
    i /= sizeof(U);
#endif
    for (; i < n; i++) swapone<U>(d + i * sizeof(U), s + i * sizeof(U));
}

// Reverses the bytes of every whole U-sized element of the first nbytes bytes. `to` may equal
// `from`. Bytes after the last whole element are copied as they are (to != from) or left.
template <typename U> void reverse(char *to, const char *from, int nbytes) {
    if (nbytes <= 0) return;
    const size_t n = static_cast<size_t>(nbytes) / sizeof(U);
    const size_t whole = n * sizeof(U), rest = static_cast<size_t>(nbytes) - whole;
    const auto t = reinterpret_cast<std::uintptr_t>(to), f = reinterpret_cast<std::uintptr_t>(from);
    if (t == f || t + nbytes <= f || f + nbytes <= t) {
        reverseblocks<U>(to, from, n);
        if (t != f) std::memcpy(to + whole, from + whole, rest);
    } else {
        // Arrays that overlap without coinciding are outside the contract: element by element,
        // staying within the nbytes bytes of each.
        for (size_t i = 0; i < n; i++) swapone<U>(to + i * sizeof(U), from + i * sizeof(U));
        std::memmove(to + whole, from + whole, rest);
    }
}

// ---- layout of a data unit ---------------------------------------------------------------------

// Bytes per element of a pixel type code that the conversion knows (8, 16, 32, -32, -64, 4104,
// 4112, 4128), or 0 for any other code.
int codewidth(int code) {
    return pixtype(code) >= 0 ? ft_sizeof(code) : 0;
}

// Whether BITPIX names an element type of a FITS data unit that the conversion can read.
bool fitstype(int bitpix) {
    return bitpix == 8 || bitpix == 16 || bitpix == 32 || bitpix == -32 || bitpix == -64;
}

// What a read or write of a header's data unit moves, worked out (and checked) before any I/O.
struct Unit {
    int bitpix;       // file element type
    int pixtype;      // memory element type, -1 replaced by bitpix; 0 for raw bytes
    int fsize, msize; // bytes per element in the file and in memory
    size_t npix;      // data elements
    size_t databytes; // bytes of data, fill excluded
    size_t unitbytes; // bytes of data and fill: whole blocks
    size_t membytes;  // npix x msize: the data as memory holds them
    bool convert;     // a pixel conversion (not only byte reordering) is needed
    int hasscale;     // the conversion applies BSCALE and BZERO
    double bscale, bzero;
};

// Fills u for a read or write of fits's data unit as pixtype, or returns false (with the reason
// recorded) when the call must be refused: no basic description, data sizes that cannot be
// described (-1) or that disagree with BITPIX (derived fields edited after the load), an unknown
// pixtype, a conversion from a BITPIX that is not a FITS element type, or a unit whose bytes
// in memory would pass what the machine can address.
bool unitof(FITSHead fits, int pixtype, Unit &u) {
    FITSBasic b = fits->basic;
    if (!b) return failwith(FT_EBADHEAD);
    const UnitSizes z = unitsizes(b);
    if (z.pixls < 0 || z.bytes < 0 || z.bloks < 0) return failwith(FT_ETOOBIG);
    if (pixtype == -1) pixtype = b->bitpix;
    const long long fsize = (b->bitpix < 0 ? -static_cast<long long>(b->bitpix) : b->bitpix) / 8;
    long long bytes;
    if (__builtin_mul_overflow(z.pixls, fsize, &bytes) || bytes != z.bytes)
        return failwith(FT_EBADHEAD);
    if (z.bytes / BLOCK + (z.bytes % BLOCK != 0) != z.bloks) return failwith(FT_EBADHEAD);
    long long unitbytes;
    if (__builtin_mul_overflow(z.bloks, static_cast<long long>(BLOCK), &unitbytes))
        return failwith(FT_ETOOBIG);

    u.bitpix = b->bitpix;
    u.pixtype = pixtype;
    u.npix = static_cast<size_t>(z.pixls);
    u.databytes = static_cast<size_t>(z.bytes);
    u.unitbytes = static_cast<size_t>(unitbytes);
    u.fsize = static_cast<int>(fsize);
    if (pixtype == 0) {
        u.msize = u.fsize;
        u.convert = false;
        u.hasscale = 0;
        u.bscale = 1.0;
        u.bzero = 0.0;
    } else {
        if (!fitstype(u.bitpix) || codewidth(pixtype) == 0) return failwith(FT_EARG);
        u.msize = codewidth(pixtype);
        FITSImage im = fits->image; // a table HDU has none: no scale
        u.hasscale = im && (im->has_bscale || im->has_bzero);
        u.bscale = im ? im->dbscale : 1.0;
        u.bzero = im ? im->dbzero : 0.0;
        u.convert = pixtype != u.bitpix || u.hasscale;
    }
    if (__builtin_mul_overflow(u.npix, static_cast<size_t>(u.msize), &u.membytes))
        return failwith(FT_ETOOBIG);
    return true;
}

// ---- channel transfers -------------------------------------------------------------------------

bool writefull(File file, const char *buf, size_t n) {
    while (n > 0) {
        int ask = n < INT_MAX ? static_cast<int>(n) : INT_MAX;
        if (Tcl_Write(file, buf, ask) != ask) return failwith(FT_EIO);
        buf += ask;
        n -= static_cast<size_t>(ask);
    }
    return true;
}

const char zeroblock[BLOCK] = {};
// FITS fills an ASCII table's data unit with blanks, every other one with zeros.
const std::array<char, BLOCK> blankblock = [] {
    std::array<char, BLOCK> b;
    b.fill(' ');
    return b;
}();

// Writes the fill that ends a data unit of `databytes` bytes on a block boundary (adding it to
// the sum s when given).
bool writefill(File file, size_t databytes, bool blanks, sum::Stream *s) {
    size_t fill = (BLOCK - databytes % BLOCK) % BLOCK;
    const char *bytes = blanks ? blankblock.data() : zeroblock;
    if (s) s->add(bytes, fill);
    return fill == 0 || Tcl_Write(file, bytes, static_cast<int>(fill)) == static_cast<int>(fill) ||
           failwith(FT_EIO);
}

// Conversions stream through this much scratch, small enough to stay in the first-level cache:
// the file bytes of a chunk are read, reordered and converted there, so the data cross main
// memory once, and no buffer of the data unit's size is needed besides the result.
constexpr size_t SCRATCH = 32768;

// From this many bytes of result on, a read into a caller's buffer stores its chunks with
// non-temporal stores: a result of this size cannot stay in the caches for the caller anyway,
// and ordinary stores would first read every cache line of it from memory before overwriting it,
// doubling the memory traffic. A new buffer is not streamed: its pages come fresh from the
// kernel, which zeroes each through the cache on first touch, so ordinary stores then hit the
// cache where streaming stores would first have to evict the lines.
constexpr size_t STREAMBYTES = size_t(8) << 20;

#if defined(__x86_64__) && defined(__GNUC__)
// 64-byte non-temporal stores, where the processor has them: each store covers a whole cache
// line, which is then written to memory at once; measured here a quarter faster than 16-byte
// ones. d must be 64-byte aligned and n a multiple of 64.
__attribute__((target("avx512f"))) void stream64(char *d, const char *s, size_t n) {
    for (size_t i = 0; i < n; i += 64)
        _mm512_stream_si512(reinterpret_cast<__m512i *>(d + i), _mm512_loadu_si512(s + i));
}

bool hasstream64() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return yes;
}
#endif

// Copies n bytes from s (in the caches) to d with stores that bypass them where the machine has
// them. The caller ends a run of these copies with streamdone().
void streamcopy(char *d, const char *s, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    size_t head = (64 - (reinterpret_cast<std::uintptr_t>(d) & 63)) & 63;
    if (head > n) head = n;
    std::memcpy(d, s, head);
    i = head;
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasstream64()) {
        size_t body = (n - i) / 64 * 64;
        stream64(d + i, s + i, body);
        i += body;
    }
#endif
    for (; n - i >= 64; i += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 32));
        __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i *>(d + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i *>(d + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i *>(d + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i *>(d + i + 48), e);
    }
#endif
    std::memcpy(d + i, s + i, n - i);
}

// Orders the non-temporal stores before whatever the thread stores or hands on next.
void streamdone() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Reads the data of u as converted elements into out (u.membytes bytes), then reads past the
// fill. False when the channel gives fewer than the data bytes. With `stream` each chunk is made
// in `stage` and streamed out (see STREAMBYTES); otherwise it is made in place. With s, the file
// bytes of each chunk (fill included) are added to it as they arrive.
bool readconvert(File file, const Unit &u, char *out, bool stream, bool direct, sum::Stream *s) {
    alignas(64) char scratch[SCRATCH];
    alignas(64) char stage[SCRATCH];
    // A chunk's file bytes fill scratch; streamed, its memory elements must fit stage as well.
    const int widest = stream && u.msize > u.fsize ? u.msize : u.fsize;
    const size_t per = SCRATCH / static_cast<size_t>(widest);
    bool ok = true;
    Short why;
    for (size_t i = 0; i < u.npix; i += per) {
        size_t k = u.npix - i < per ? u.npix - i : per;
        size_t n = k * static_cast<size_t>(u.fsize);
        if (readdata(file, scratch, n, direct, &why) != n) {
            ok = failwith(shortcode(why, FT_EDATATRUNC));
            break;
        }
        if (s) s->add(scratch, n);
        char *dst = out + i * static_cast<size_t>(u.msize);
        char *made = stream ? stage : dst;
        if (u.convert) {
            ft_dataswap(scratch, scratch, static_cast<int>(n), u.bitpix);
            ft_acht(u.pixtype, made, u.bitpix, scratch, static_cast<int>(k), 1, u.hasscale,
                    u.bscale, u.bzero);
        } else {
            ft_dataswap(made, scratch, static_cast<int>(n), u.bitpix);
        }
        if (stream) streamcopy(dst, stage, k * static_cast<size_t>(u.msize));
    }
    if (stream) streamdone();
    if (!ok) return false;
    // The fill: a file that ends inside it is still a whole data unit.
    for (size_t left = u.unitbytes - u.databytes; left > 0;) {
        size_t n = left < SCRATCH ? left : SCRATCH;
        size_t got = readdata(file, scratch, n, direct, &why);
        if (s) s->add(scratch, got);
        if (got != n) {
            if (why == Short::error) return failwith(FT_EIO);
            break;
        }
        left -= n;
    }
    return true;
}

// Writes the elements of data (u.membytes bytes) in file form. When the widths agree the file
// form is made in the caller's buffer itself, which keeps it afterwards (callers count on
// that); otherwise it is made chunk by chunk in scratch and the caller's buffer is left alone.
// With s, the file bytes of each chunk are added to it before they are written.
bool writeconvert(File file, const Unit &u, char *data, sum::Stream *s) {
    alignas(64) char scratch[SCRATCH];
    const bool inplace = u.msize == u.fsize;
    const size_t per = SCRATCH / static_cast<size_t>(u.fsize > u.msize ? u.fsize : u.msize);
    for (size_t i = 0; i < u.npix; i += per) {
        size_t k = u.npix - i < per ? u.npix - i : per;
        size_t n = k * static_cast<size_t>(u.fsize);
        char *src = data + i * static_cast<size_t>(u.msize);
        char *dst = inplace ? src : scratch;
        if (u.convert)
            ft_acht(u.bitpix, dst, u.pixtype, src, static_cast<int>(k), 0, u.hasscale, u.bscale,
                    u.bzero);
        ft_dataswap(dst, dst, static_cast<int>(n), u.bitpix);
        if (s) s->add(dst, n);
        if (!writefull(file, dst, n)) return false;
    }
    return true;
}

// A buffer of size bytes (at least one), not cleared, that free() releases. A large one is
// aligned to and advised for huge pages where the system has them: the kernel then faults it in
// 2 MiB at a time instead of 4 KiB, which is most of the cost of filling a new buffer.
char *newbuffer(size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr size_t HUGEPAGE = size_t(2) << 20;
    if (size >= STREAMBYTES) {
        void *p = nullptr;
        if (posix_memalign(&p, HUGEPAGE, size) != 0) return nullptr;
        madvise(p, (size + 4095) / 4096 * 4096, MADV_HUGEPAGE);
        return static_cast<char *>(p);
    }
#endif
    return static_cast<char *>(std::malloc(size ? size : 1));
}

} // namespace

extern "C" void swap2(char *to, char *from, int nbytes) noexcept {
    if (to && from) reverse<uint16_t>(to, from, nbytes);
}

extern "C" void swap4(char *to, char *from, int nbytes) noexcept {
    if (to && from) reverse<uint32_t>(to, from, nbytes);
}

extern "C" void swap8(char *to, char *from, int nbytes) noexcept {
    if (to && from) reverse<uint64_t>(to, from, nbytes);
}

extern "C" void *ft_dataswap(void *to, void *from, int n, int type) noexcept {
    if (!to || !from) return nullptr;
    char *t = static_cast<char *>(to), *f = static_cast<char *>(from);
    int width = std::endian::native == std::endian::little ? (type < 0 ? -type : type) : 0;
    switch (width) {
    case 16:
        reverse<uint16_t>(t, f, n);
        break;
    case 32:
        reverse<uint32_t>(t, f, n);
        break;
    case 64:
        reverse<uint64_t>(t, f, n);
        break;
    default:
        // Already in the right order (big-endian host, or single bytes).
        if (t != f && n > 0) std::memmove(t, f, static_cast<size_t>(n));
    }
    return to;
}

namespace {

// The file's bytes pass through summed in pieces this large, each still in the caches when it
// is summed.
constexpr size_t SUMPIECE = size_t(256) << 10;

// Reads n bytes into out like readdata, adding each piece to s as it arrives.
size_t readsummed(File file, char *out, size_t n, bool direct, Short *why, sum::Stream &s) {
    size_t got = 0;
    while (got < n) {
        const size_t ask = n - got < SUMPIECE ? n - got : SUMPIECE;
        const size_t r = readdata(file, out + got, ask, direct, why);
        s.add(out + got, r);
        got += r;
        if (r < ask) break;
    }
    return got;
}

// Writes n bytes like writefull, adding each piece to s before it is written.
bool writesummed(File file, const char *data, size_t n, sum::Stream &s) {
    for (size_t done = 0; done < n;) {
        const size_t k = n - done < SUMPIECE ? n - done : SUMPIECE;
        s.add(data + done, k);
        if (!writefull(file, data + done, k)) return false;
        done += k;
    }
    return true;
}

// ft_dataread, with the file bytes' sum kept in s when it is given.
void *readunit(File file, FITSHead fits, void *dataptr, int pixtype, sum::Stream *s) {
    if (!file || !fits) return seterror(FT_EARG), nullptr;
    Unit u;
    if (!unitof(fits, pixtype, u)) return nullptr;

    // A new buffer holds the memory data rounded up to whole blocks, zero beyond them; with
    // pixtype 0 that is the data unit itself. An HDU without data still gets a buffer to free.
    if (u.membytes > SIZE_MAX - BLOCK) return seterror(FT_ETOOBIG), nullptr;
    const size_t size = (u.membytes + BLOCK - 1) / BLOCK * BLOCK;
    // A plain file that ends before the data does is refused before a buffer of the size the
    // header claims is made (a damaged header may claim terabytes).
    if (!dataptr && u.databytes > 0) {
        const Tcl_WideInt at = Tcl_Tell(file);
        if (at >= 0 && !present(file, at + static_cast<long long>(u.databytes)))
            return seterror(FT_EDATATRUNC), nullptr;
    }
    char *out = dataptr ? static_cast<char *>(dataptr) : newbuffer(size);
    if (!out) return seterror(FT_ENOMEM), nullptr;

    const bool direct = directreadable(file);
    size_t made = u.membytes; // bytes of out written
    bool ok;
    if (u.pixtype == 0) {
        Short why = Short::none;
        made = s ? readsummed(file, out, u.unitbytes, direct, &why, *s)
                 : readdata(file, out, u.unitbytes, direct, &why);
        ok = made >= u.databytes || failwith(shortcode(why, FT_EDATATRUNC));
        if (ok && made < u.unitbytes && why == Short::error) ok = failwith(FT_EIO);
    } else {
        ok = readconvert(file, u, out, dataptr && u.membytes >= STREAMBYTES, direct, s);
    }
    if (!ok) {
        if (!dataptr) std::free(out);
        return nullptr;
    }
    if (!dataptr) std::memset(out + made, 0, size - made);
    seterror(FT_ENONE);
    return out;
}

// ft_datawrite, with the written bytes' sum kept in s when it is given.
int writeunit(File file, FITSHead fits, void *data, int pixtype, sum::Stream *s) {
    if (!file || !fits) return seterror(FT_EARG), 0;
    Unit u;
    if (!unitof(fits, pixtype, u)) return 0;
    if (!data && u.databytes > 0) return seterror(FT_EARG), 0;

    char *d = static_cast<char *>(data);
    bool ok = u.pixtype != 0 ? writeconvert(file, u, d, s)
              : s            ? writesummed(file, d, u.databytes, *s)
                             : writefull(file, d, u.databytes);
    const bool ascii = fits->table && fits->table->tabtype == 1;
    if (!ok || !writefill(file, u.databytes, ascii, s)) return 0;
    seterror(FT_ENONE);
    return 1;
}

} // namespace

extern "C" void *ft_dataread(File file, FITSHead fits, void *dataptr, int pixtype) noexcept {
    return readunit(file, fits, dataptr, pixtype, nullptr);
}

extern "C" void *ft_datareadsum(File file, FITSHead fits, void *dataptr, int pixtype,
                                unsigned int *datasum) noexcept {
    sum::Stream s;
    void *r = readunit(file, fits, dataptr, pixtype, datasum ? &s : nullptr);
    if (datasum) *datasum = s.value;
    return r;
}

extern "C" int ft_datawrite(File file, FITSHead fits, void *data, int pixtype) noexcept {
    return writeunit(file, fits, data, pixtype, nullptr);
}

extern "C" int ft_datawritesum(File file, FITSHead fits, void *data, int pixtype,
                               unsigned int *datasum) noexcept {
    sum::Stream s;
    const int r = writeunit(file, fits, data, pixtype, datasum ? &s : nullptr);
    if (datasum) *datasum = s.value;
    return r;
}
