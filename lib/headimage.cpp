// headimage.cpp -- keeping a header's descriptions in step with its cards (ft_syncdata,
// ft_synchead), and the basic and image descriptions: decoded from the cards, stored back.
#include "describe.h"

#include <climits>
#include <cstdlib>

using namespace kelpa;

namespace {

constexpr int MAXAXES = 10;     // axes the basic description holds
constexpr int MAXAXISKEY = 999; // NAXIS999 is the last axis keyword that fits in 8 characters

// A 64-bit count as a classic 32-bit field shows it: saturated at the 32-bit range.
int saturate32(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// The data unit's element, byte and block counts in 64 bits, or false when they cannot be
// described (a count that is negative or a product past 2^63). Random groups (a primary header
// with GROUPS = T and NAXIS1 = 0) leave NAXIS1 out of the product: that axis only marks the
// format.
bool datasize(const _FITSBasic &b, bool groups, long long &pixls, long long &bytes,
              long long &bloks) {
    pixls = bytes = bloks = 0;
    if (b.naxes == 0 || b.gcount64 == 0) return true;
    if (b.gcount64 < 0 || b.pcount64 < 0) return false;
    long long prod = 1;
    for (int k = groups ? 1 : 0; k < b.naxes; k++) {
        if (b.naxis64[k] < 0 || __builtin_mul_overflow(prod, b.naxis64[k], &prod)) return false;
    }
    long long group;
    if (__builtin_add_overflow(b.pcount64, prod, &group) ||
        __builtin_mul_overflow(b.gcount64, group, &pixls))
        return false;
    const long long elem = std::llabs(static_cast<long long>(b.bitpix)) / 8;
    if (__builtin_mul_overflow(pixls, elem, &bytes)) return false;
    bloks = bytes / BLOCK + (bytes % BLOCK != 0);
    return true;
}

// The keywords of one linear transform: matrix Kr_c and vector Vr.
struct wcsnames {
    const char *m; // matrix keyword stem, completed as "<m>1_1" ...
    const char *v; // vector keyword, numbered 1 and 2
};

constexpr wcsnames LOG{"LTM", "LTV"}, DET{"DTM", "DTV"}, AMP{"ATM", "ATV"};

// One element of fwd: its keyword (matrix element r_c, or vector element r when c is 0) and
// its identity default. Listed in the order the keywords are read.
struct wcselem {
    int row, col; // position in fwd
    int r, c;     // keyword indices
    double dflt;
};

constexpr wcselem LOADORDER[6] = {{0, 0, 1, 1, 1.0}, {1, 0, 2, 1, 0.0}, {0, 1, 1, 2, 0.0},
                                  {1, 1, 2, 2, 1.0}, {2, 0, 1, 0, 0.0}, {2, 1, 2, 0, 0.0}};
constexpr wcselem STOREORDER[6] = {{0, 0, 1, 1, 1.0}, {0, 1, 1, 2, 0.0}, {1, 0, 2, 1, 0.0},
                                   {1, 1, 2, 2, 1.0}, {2, 0, 1, 0, 0.0}, {2, 1, 2, 0, 0.0}};

// The keyword of an element: "LTM1_2" or "LTV" with number r.
const char *wcskey(const wcsnames &w, const wcselem &e, char (&buf)[9], int &n) {
    if (e.c == 0) {
        n = e.r;
        return w.v;
    }
    n = 0;
    buf[0] = w.m[0], buf[1] = w.m[1], buf[2] = w.m[2];
    buf[3] = static_cast<char>('0' + e.r), buf[4] = '_', buf[5] = static_cast<char>('0' + e.c);
    buf[6] = '\0';
    return buf;
}

// The keywords the basic and image descriptions are decoded from, by number: fixed names, the
// ten axes, then the six keywords of each transform (LOG, DET, AMP) in LOADORDER.
enum key : int {
    K_NAXIS,
    K_SIMPLE,
    K_EXTNAME,
    K_HDUNAME,
    K_EXTVER,
    K_BITPIX,
    K_GCOUNT,
    K_PCOUNT,
    K_GROUPS,
    K_XTENSION,
    K_BLANK,
    K_BZERO,
    K_BSCALE,
    K_NAXIS1,
    K_WCS = K_NAXIS1 + MAXAXES,
    NKEYS = K_WCS + 3 * 6
};

constexpr const wcsnames *TRANSFORMS[3] = {&LOG, &DET, &AMP};

// Each keyword's name and number as a lookup takes them, and its 8 bytes as they stand on a card.
struct keynames {
    char name[NKEYS][9];
    int n[NKEYS];
    uint64_t word[NKEYS];
    keynames() {
        const char *fixed[K_NAXIS1] = {"NAXIS",  "SIMPLE", "EXTNAME", "HDUNAME", "EXTVER",
                                       "BITPIX", "GCOUNT", "PCOUNT",  "GROUPS",  "XTENSION",
                                       "BLANK",  "BZERO",  "BSCALE"};
        for (int k = 0; k < K_NAXIS1; k++) set(k, fixed[k], 0);
        for (int a = 1; a <= MAXAXES; a++) set(K_NAXIS1 + a - 1, "NAXIS", a);
        for (int t = 0; t < 3; t++)
            for (int e = 0; e < 6; e++) {
                char buf[9];
                int n;
                const char *name = wcskey(*TRANSFORMS[t], LOADORDER[e], buf, n);
                set(K_WCS + 6 * t + e, name, n);
            }
    }
    void set(int k, const char *nm, int num) {
        std::strcpy(name[k], nm);
        n[k] = num;
        FITSBuff key;
        word[k] = keyword(lookupkey(&key, nm, num));
    }
};

const keynames &names() {
    static const keynames k;
    return k;
}

// The decode's lookups as the keyword routines make them: through the index when the header has
// one, otherwise the first card of the keyword exactly.
struct lookups {
    FITSCard find(FITSHead fits, int k) const {
        FITSBuff key;
        return ft_cardfind(fits, lookupkey(&key, names().name[k], names().n[k]), 0);
    }
    bool transform(int) const { return true; }
};

// The same answers from one pass over the cards of a header without an index: each card whose
// keyword is one of the decode's keeps the first place of that keyword. A header with an index
// is searched through it, as before (its order ties keywords such as NAXIS01 and NAXIS1). Made
// for one decode: a change of the cards outdates it.
class onepass {
  public:
    explicit onepass(FITSHead fits) : indexed_(fits->index != nullptr) {
        if (indexed_ || !fits->cards) return;
        FITSBuff *card = fits->cards, *end = card + fits->ncard;
        // Four cards per step are passed over at once when none starts with a letter of the
        // keywords, as most cards of a long header do not.
        for (; end - card >= 4; card += 4) {
            if (asked(card) | asked(card + 1) | asked(card + 2) | asked(card + 3))
                for (int k = 0; k < 4; k++) take(card + k);
        }
        for (; card < end; card++) take(card);
    }

    FITSCard find(FITSHead fits, int k) const {
        return indexed_ ? lookups().find(fits, k) : at_[k];
    }

    // Whether transform t (0 LOG, 1 DET, 2 AMP) may have a keyword; the others keep the
    // identity without six lookups.
    bool transform(int t) const {
        if (indexed_) return true;
        for (int e = 0; e < 6; e++)
            if (at_[K_WCS + 6 * t + e]) return true;
        return false;
    }

  private:
    static bool asked(const FITSBuff *card) { return (LETTERS >> (card->c[0] & 63)) & 1; }

    // Keeps the card when its keyword is one of the decode's and the first of that keyword.
    void take(FITSBuff *card) {
        if (!asked(card)) return;
        const table &t = hashed();
        const uint64_t w = keyword(card);
        for (unsigned h = slot(w); t.word[h]; h = (h + 1) % SLOTS) {
            if (t.word[h] != w) continue;
            if (!at_[t.key[h]]) at_[t.key[h]] = card;
            return;
        }
    }

    // The first letters of the keywords (bit c & 63), to pass over the other cards at once.
    static constexpr uint64_t LETTERS = [] {
        uint64_t m = 0;
        for (const char *l = "ABDEGHLNPSX"; *l; l++) m |= 1ULL << (*l & 63);
        return m;
    }();
    static constexpr unsigned SLOTS = 128;
    static unsigned slot(uint64_t w) {
        return static_cast<unsigned>((w * 0x9E3779B97F4A7C15ULL) >> 57);
    }
    // The decode's keywords by their 8 bytes, open addressing.
    struct table {
        uint64_t word[SLOTS] = {};
        int key[SLOTS] = {};
    };
    static const table &hashed() {
        static const table t = [] {
            table x;
            for (int k = 0; k < NKEYS; k++) {
                unsigned h = slot(names().word[k]);
                while (x.word[h]) h = (h + 1) % SLOTS;
                x.word[h] = names().word[k];
                x.key[h] = k;
            }
            return x;
        }();
        return t;
    }

    bool indexed_;
    FITSCard at_[NKEYS] = {};
};

// Typed lookups: the first card of the keyword (null for an absent one), its value or the
// default, as ft_headget* would give them.
template <class F> int geti(FITSHead fits, const F &f, int k, int dflt, FITSCard *card = nullptr) {
    FITSCard found = f.find(fits, k);
    if (card) *card = found;
    return found ? ft_cardgeti(found) : dflt;
}

template <class F> long long getw(FITSHead fits, const F &f, int k, long long dflt) {
    FITSCard found = f.find(fits, k);
    return found ? ft_cardgetw(found) : dflt;
}

template <class F> int getl(FITSHead fits, const F &f, int k, int dflt) {
    FITSCard found = f.find(fits, k);
    return found ? ft_cardgetl(found) : dflt;
}

template <class F>
double getr(FITSHead fits, const F &f, int k, double dflt, FITSCard *card = nullptr) {
    FITSCard found = f.find(fits, k);
    if (card) *card = found;
    return found ? ft_cardgetr(found) : dflt;
}

template <class F> char *getstr(FITSHead fits, const F &f, int k, const char *dflt) {
    FITSCard found = f.find(fits, k);
    return found ? ft_cardgets(found) : strdup(dflt);
}

// A new zero-filled record. calloc would do, but glibc's calloc passes by the per-thread cache of
// small blocks that malloc takes them from, and a header read makes two such records. (The
// empty asm keeps the compiler from fusing the two calls back into calloc.)
void *zeroed(size_t size) {
    void *p = std::malloc(size);
    if (!p) return nullptr;
    asm volatile("" : : "r"(p) : "memory");
    return std::memset(p, 0, size);
}

// A transform without keywords: the identity with its inverse, worked out once.
const _FITSLinWCS NOWCS = [] {
    _FITSLinWCS t{};
    for (const wcselem &e : LOADORDER) t.fwd[e.row][e.col] = e.dflt;
    ft_inverse(t.fwd, t.rev);
    return t;
}();

template <class F> void loadwcs(FITSHead fits, const F &f, int which, _FITSLinWCS &t) {
    if (!f.transform(which)) {
        t = NOWCS;
        return;
    }
    bool present = false;
    for (int e = 0; e < 6; e++) {
        const wcselem &el = LOADORDER[e];
        FITSCard card = nullptr;
        t.fwd[el.row][el.col] = getr(fits, f, K_WCS + 6 * which + e, el.dflt, &card);
        present |= card != nullptr;
    }
    ft_inverse(t.fwd, t.rev); // a singular transform keeps its zero inverse
    t.has_wcs = present;
}

void storewcs(FITSHead fits, const wcsnames &w, const _FITSLinWCS &t) {
    if (!t.has_wcs) return;
    for (const wcselem &e : STOREORDER) {
        char buf[9];
        int n;
        const char *name = wcskey(w, e, buf, n);
        ft_headsetr(fits, name, n, t.fwd[e.row][e.col], 7, nullptr, 0);
    }
}

} // namespace

extern "C" void ft_basicfree(FITSBasic basic) noexcept {
    if (!basic) return;
    std::free(basic->name);
    std::free(basic->hduname);
    std::free(basic);
}

namespace {

template <class F> FITSBasic basicload(FITSHead fits, const F &p) {
    // Checked first, so that a header that cannot be described costs no allocation.
    const int naxes = geti(fits, p, K_NAXIS, 0);
    if (naxes < 0 || naxes > MAXAXES) return nullptr;

    auto *b = static_cast<FITSBasic>(zeroed(sizeof(struct _FITSBasic)));
    if (!b) return nullptr;
    b->simple = getl(fits, p, K_SIMPLE, 0);
    if (b->simple) {
        b->name = strdup("primary");
    } else {
        b->name = getstr(fits, p, K_EXTNAME, "None");
        b->hduname = getstr(fits, p, K_HDUNAME, "None");
        b->extn = geti(fits, p, K_EXTVER, 0);
    }
    // Counts are read exactly; the classic fields show them saturated at 32 bits.
    b->naxes = naxes;
    for (int k = 1; k <= naxes; k++) {
        b->naxis64[k - 1] = getw(fits, p, K_NAXIS1 + k - 1, 0);
        b->naxis[k - 1] = saturate32(b->naxis64[k - 1]);
    }
    b->bitpix = geti(fits, p, K_BITPIX, 0);
    b->gcount64 = getw(fits, p, K_GCOUNT, 1);
    b->pcount64 = getw(fits, p, K_PCOUNT, 0);
    b->gcount = saturate32(b->gcount64);
    b->pcount = saturate32(b->pcount64);

    const bool groups = b->simple && naxes > 0 && b->naxis64[0] == 0 && getl(fits, p, K_GROUPS, 0);
    if (!datasize(*b, groups, b->datapixls64, b->databytes64, b->databloks64))
        b->datapixls64 = b->databytes64 = b->databloks64 = -1;
    // A data unit whose size passes 32 bits shows -1 in all three classic sizes.
    const bool fits32 = b->databytes64 <= INT_MAX && b->datapixls64 <= INT_MAX;
    b->datapixls = fits32 ? static_cast<int>(b->datapixls64) : -1;
    b->databytes = fits32 ? static_cast<int>(b->databytes64) : -1;
    b->databloks = fits32 ? static_cast<int>(b->databloks64) : -1;
    const long long elem = std::llabs(static_cast<long long>(b->bitpix)) / 8;
    if (__builtin_mul_overflow(b->naxis64[0], elem, &b->row_bytes64)) b->row_bytes64 = -1;
    b->row_bytes = classic32(b->row_bytes64);
    return b;
}

} // namespace

extern "C" FITSBasic ft_basicloadhead(FITSHead fits) noexcept {
    if (!fits) return nullptr;
    return basicload(fits, onepass(fits));
}

extern "C" void ft_basicstorhead(FITSHead fits, FITSBasic basic) noexcept {
    if (!fits || !basic) return;
    const int old = ft_headgeti(fits, "NAXIS", 0, 0, nullptr);
    // An extension's description writes no SIMPLE: that card would make the header primary.
    if (basic->simple) ft_headsetl(fits, "SIMPLE", 0, 1, nullptr, 0);
    ft_headseti(fits, "BITPIX", 0, basic->bitpix, nullptr, 0);
    ft_headseti(fits, "NAXIS", 0, basic->naxes, nullptr, 0);
    // Only the axes the cards had are visited; beyond NAXIS999 no axis keyword can exist.
    const int last = old < MAXAXISKEY ? old : MAXAXISKEY;
    // A count is written exactly unless its classic field was edited to something else.
    auto exact = [](int classic, long long wide) {
        return classic == saturate32(wide) ? wide : static_cast<long long>(classic);
    };
    for (int k = 1; k <= last; k++) {
        if (k > basic->naxes)
            ft_headdel(fits, "NAXIS", k);
        else if (k <= MAXAXES)
            ft_headsetw(fits, "NAXIS", k, exact(basic->naxis[k - 1], basic->naxis64[k - 1]),
                        nullptr, 0);
    }
    ft_headsetw(fits, "GCOUNT", 0, exact(basic->gcount, basic->gcount64), nullptr, 0);
    ft_headsetw(fits, "PCOUNT", 0, exact(basic->pcount, basic->pcount64), nullptr, 0);
}

extern "C" void ft_imagefree(FITSImage image) noexcept {
    std::free(image);
}

namespace {

template <class F> FITSImage imageload(FITSHead fits, const F &p) {
    if (!fits->basic) return nullptr;
    if (!getl(fits, p, K_SIMPLE, 0)) {
        if (std::strcmp(ft_cardget(p.find(fits, K_XTENSION)), "IMAGE") != 0) return nullptr;
    }
    auto *im = static_cast<FITSImage>(zeroed(sizeof(struct _FITSImage)));
    if (!im) return nullptr;
    FITSCard card;
    im->blank = geti(fits, p, K_BLANK, 0, &card);
    im->has_blank = card != nullptr;
    im->dbzero = getr(fits, p, K_BZERO, 0.0);
    im->has_bzero = im->dbzero != 0.0;
    im->dbscale = getr(fits, p, K_BSCALE, 1.0);
    im->has_bscale = im->dbscale != 1.0;
    loadwcs(fits, p, 0, im->log);
    loadwcs(fits, p, 1, im->det);
    loadwcs(fits, p, 2, im->amp);
    return im;
}

} // namespace

extern "C" FITSImage ft_imageloadhead(FITSHead fits) noexcept {
    if (!fits || !fits->basic) return nullptr;
    return imageload(fits, onepass(fits));
}

extern "C" void ft_imagestorhead(FITSHead fits, FITSImage image) noexcept {
    if (!fits || !image) return;
    // A blank value means something only for integer pixels.
    if (image->has_blank && fits->basic && fits->basic->bitpix > 0)
        ft_headseti(fits, "BLANK", 0, image->blank, nullptr, 0);
    if (image->has_bzero) ft_headsetr(fits, "BZERO", 0, image->dbzero, 7, nullptr, 0);
    if (image->has_bscale) ft_headsetr(fits, "BSCALE", 0, image->dbscale, 7, nullptr, 0);
    storewcs(fits, LOG, image->log);
    storewcs(fits, AMP, image->amp);
    storewcs(fits, DET, image->det);
}

extern "C" void ft_syncdata(FITSHead fits) noexcept {
    if (!fits) return;
    if (fits->basic) ft_basicfree(fits->basic);
    if (fits->image) ft_imagefree(fits->image);
    if (fits->table) ft_tablefree(fits->table);
    fits->basic = nullptr, fits->image = nullptr, fits->table = nullptr;

    // A table header is searched thousands of times: its index is built once, before every
    // description is read, and the table load then uses it as it stands. Any other header
    // without an index is decoded from one pass over its cards.
    const int kind = tablekind(fits);
    if (kind >= 0) ft_headindex(fits);
    const onepass keys(fits);
    fits->basic = basicload(fits, keys);
    fits->image = imageload(fits, keys); // needs the new basic description
    if (kind >= 0) fits->table = loadtable(fits, kind, true);
}

void kelpa::loadbylookups(FITSHead fits, FITSBasic *basic, FITSImage *image) {
    *basic = basicload(fits, lookups());
    *image = imageload(fits, lookups());
}

extern "C" void ft_synchead(FITSHead fits) noexcept {
    if (!fits) return;
    if (fits->basic) ft_basicstorhead(fits, fits->basic);
    if (fits->image) ft_imagestorhead(fits, fits->image);
    if (fits->table) ft_tablestorhead(fits, fits->table);
}
