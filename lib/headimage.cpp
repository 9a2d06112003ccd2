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

// Which keywords a header may hold, from one pass over its cards in use. Decoding looks up many
// keywords that most headers lack (BZERO, BLANK, HDUNAME, the transforms ...), each a scan of
// every card in vain; a keyword whose bit here is clear is certainly absent, so its lookup gives
// the default at once. A set bit only means "look". Made for one decode: a change of the cards
// outdates it. A header with a keyword index is searched by bisection and needs no filter.
class Present {
  public:
    explicit Present(FITSHead fits) {
        if (fits->index) {
            for (uint64_t &b : bits_) b = ~0ULL;
            stems_ = 7;
            return;
        }
        for (int i = 0; i < fits->ncard; i++) {
            const FITSBuff *card = &fits->cards[i];
            const char *c = card->c;
            if (!asked(c[0])) continue;
            const uint64_t h = hash(keyword(card));
            set(h & (BITS - 1));
            set((h >> 32) & (BITS - 1));
            if (c[1] == 'T' && (c[2] == 'M' || c[2] == 'V'))
                stems_ |= c[0] == 'L' ? 1u : c[0] == 'D' ? 2u : c[0] == 'A' ? 4u : 0u;
        }
    }

    bool mayhave(const FITSBuff *key) const {
        if (!asked(key->c[0])) return true; // not filtered: always looked up
        const uint64_t h = hash(keyword(key));
        return test(h & (BITS - 1)) && test((h >> 32) & (BITS - 1));
    }

    // Which transforms have a card in use that starts with their matrix or vector stem (bit 0
    // LTM/LTV, 1 DTM/DTV, 2 ATM/ATV); the others keep their identity without eighteen lookups.
    unsigned stems() const { return stems_; }

  private:
    // The first letters of the keywords decoding asks for (NAXIS, SIMPLE, EXTNAME, HDUNAME,
    // BITPIX, BZERO, GCOUNT, PCOUNT, XTENSION, LTM, DTV, ATM ...): only cards whose keyword
    // starts with one of them enter the filter, and a key starting otherwise is always looked up.
    static bool asked(char first) {
        constexpr uint64_t letters = [] {
            uint64_t m = 0;
            for (const char *l = "ABDEGHLNPSX"; *l; l++) m |= 1ULL << (*l & 63);
            return m;
        }();
        return (letters >> (first & 63)) & 1;
    }
    // Two bits per keyword out of 2048: for a header of 150 keywords about one absent keyword
    // in fifty is looked up all the same; for 600, one in five.
    static constexpr uint64_t BITS = 2048;
    // The two halves of a full 128-bit product folded together: one multiplication, and every
    // byte of the keyword reaches the bits taken, so keywords that differ only in a trailing
    // number still spread.
    static uint64_t hash(uint64_t x) {
        const unsigned __int128 m = static_cast<unsigned __int128>(x) * 0x9E3779B97F4A7C15ULL;
        return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
    }
    void set(uint64_t at) { bits_[at >> 6] |= 1ULL << (at & 63); }
    bool test(uint64_t at) const { return (bits_[at >> 6] >> (at & 63)) & 1; }
    uint64_t bits_[BITS / 64] = {};
    unsigned stems_ = 0;
};

// Lookups through the filter, as ft_headget* would give them: the first card of the keyword
// (null for an absent one, without a scan when the filter rules it out), its value or the
// default.
FITSCard find(FITSHead fits, const Present &p, const char *name, int n) {
    FITSBuff key;
    return p.mayhave(lookupkey(&key, name, n)) ? ft_cardfind(fits, &key, 0) : nullptr;
}

int geti(FITSHead fits, const Present &p, const char *name, int n, int dflt,
         FITSCard *card = nullptr) {
    FITSCard found = find(fits, p, name, n);
    if (card) *card = found;
    return found ? ft_cardgeti(found) : dflt;
}

long long getw(FITSHead fits, const Present &p, const char *name, int n, long long dflt) {
    FITSCard found = find(fits, p, name, n);
    return found ? ft_cardgetw(found) : dflt;
}

int getl(FITSHead fits, const Present &p, const char *name, int dflt) {
    FITSCard found = find(fits, p, name, 0);
    return found ? ft_cardgetl(found) : dflt;
}

double getr(FITSHead fits, const Present &p, const char *name, int n, double dflt,
            FITSCard *card = nullptr) {
    FITSCard found = find(fits, p, name, n);
    if (card) *card = found;
    return found ? ft_cardgetr(found) : dflt;
}

char *getstr(FITSHead fits, const Present &p, const char *name, const char *dflt) {
    FITSCard found = find(fits, p, name, 0);
    return found ? ft_cardgets(found) : strdup(dflt);
}

// A transform without keywords: the identity with its inverse, worked out once.
const _FITSLinWCS NOWCS = [] {
    _FITSLinWCS t{};
    for (const wcselem &e : LOADORDER) t.fwd[e.row][e.col] = e.dflt;
    ft_inverse(t.fwd, t.rev);
    return t;
}();

void loadwcs(FITSHead fits, const Present &p, const wcsnames &w, _FITSLinWCS &t, bool look) {
    if (!look) {
        t = NOWCS;
        return;
    }
    bool present = false;
    for (const wcselem &e : LOADORDER) {
        char buf[9];
        int n;
        const char *name = wcskey(w, e, buf, n);
        FITSCard card = nullptr;
        t.fwd[e.row][e.col] = getr(fits, p, name, n, e.dflt, &card);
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

FITSBasic basicload(FITSHead fits, const Present &p) {
    // Checked first, so that a header that cannot be described costs no allocation.
    const int naxes = geti(fits, p, "NAXIS", 0, 0);
    if (naxes < 0 || naxes > MAXAXES) return nullptr;

    auto *b = static_cast<FITSBasic>(std::calloc(1, sizeof(struct _FITSBasic)));
    if (!b) return nullptr;
    b->simple = getl(fits, p, "SIMPLE", 0);
    if (b->simple) {
        b->name = strdup("primary");
    } else {
        b->name = getstr(fits, p, "EXTNAME", "None");
        b->hduname = getstr(fits, p, "HDUNAME", "None");
        b->extn = geti(fits, p, "EXTVER", 0, 0);
    }
    // Counts are read exactly; the classic fields show them saturated at 32 bits.
    b->naxes = naxes;
    for (int k = 1; k <= naxes; k++) {
        b->naxis64[k - 1] = getw(fits, p, "NAXIS", k, 0);
        b->naxis[k - 1] = saturate32(b->naxis64[k - 1]);
    }
    b->bitpix = geti(fits, p, "BITPIX", 0, 0);
    b->gcount64 = getw(fits, p, "GCOUNT", 0, 1);
    b->pcount64 = getw(fits, p, "PCOUNT", 0, 0);
    b->gcount = saturate32(b->gcount64);
    b->pcount = saturate32(b->pcount64);

    const bool groups = b->simple && naxes > 0 && b->naxis64[0] == 0 && getl(fits, p, "GROUPS", 0);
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
    return basicload(fits, Present(fits));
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

FITSImage imageload(FITSHead fits, const Present &p) {
    if (!fits->basic) return nullptr;
    if (!getl(fits, p, "SIMPLE", 0)) {
        FITSCard card;
        if (std::strcmp(ft_headget(fits, "XTENSION", 0, &card), "IMAGE") != 0) return nullptr;
    }
    auto *im = static_cast<FITSImage>(std::calloc(1, sizeof(struct _FITSImage)));
    if (!im) return nullptr;
    FITSCard card;
    im->blank = geti(fits, p, "BLANK", 0, 0, &card);
    im->has_blank = card != nullptr;
    im->dbzero = getr(fits, p, "BZERO", 0, 0.0);
    im->has_bzero = im->dbzero != 0.0;
    im->dbscale = getr(fits, p, "BSCALE", 0, 1.0);
    im->has_bscale = im->dbscale != 1.0;
    const unsigned stems = p.stems();
    loadwcs(fits, p, LOG, im->log, stems & 1);
    loadwcs(fits, p, DET, im->det, stems & 2);
    loadwcs(fits, p, AMP, im->amp, stems & 4);
    return im;
}

} // namespace

extern "C" FITSImage ft_imageloadhead(FITSHead fits) noexcept {
    if (!fits || !fits->basic) return nullptr;
    return imageload(fits, Present(fits));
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
    // description is read, and the table load then uses it as it stands.
    const int kind = tablekind(fits);
    if (kind >= 0) ft_headindex(fits);
    const Present present(fits);
    fits->basic = basicload(fits, present);
    fits->image = imageload(fits, present); // needs the new basic description
    if (kind >= 0) fits->table = loadtable(fits, kind, true);
}

extern "C" void ft_synchead(FITSHead fits) noexcept {
    if (!fits) return;
    if (fits->basic) ft_basicstorhead(fits, fits->basic);
    if (fits->image) ft_imagestorhead(fits, fits->image);
    if (fits->table) ft_tablestorhead(fits, fits->table);
}
