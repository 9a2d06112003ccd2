// headimage.cpp -- keeping a header's descriptions in step with its cards (ft_syncdata,
// ft_synchead), and the basic and image descriptions: decoded from the cards, stored back.
#include "describe.h"

#include <climits>
#include <cstdlib>

using namespace kelpa;

namespace {

constexpr int MAXAXES = 10;     // axes the basic description holds
constexpr int MAXAXISKEY = 999; // NAXIS999 is the last axis keyword that fits in 8 characters

// The data unit's element, byte and block counts, or false when they cannot be described in
// 32-bit fields (a count that is negative or a product that overflows). Random groups (a
// primary header with GROUPS = T and NAXIS1 = 0) leave NAXIS1 out of the product: that axis
// only marks the format.
bool datasize(const _FITSBasic &b, bool groups, int &pixls, int &bytes, int &bloks) {
    pixls = bytes = bloks = 0;
    if (b.naxes == 0 || b.gcount == 0) return true;
    if (b.gcount < 0 || b.pcount < 0) return false;
    int prod = 1;
    for (int k = groups ? 1 : 0; k < b.naxes; k++) {
        if (b.naxis[k] < 0 || __builtin_mul_overflow(prod, b.naxis[k], &prod)) return false;
    }
    int group;
    if (__builtin_add_overflow(b.pcount, prod, &group) ||
        __builtin_mul_overflow(b.gcount, group, &pixls))
        return false;
    const int elem = static_cast<int>(std::llabs(static_cast<long long>(b.bitpix)) / 8);
    if (__builtin_mul_overflow(pixls, elem, &bytes)) return false;
    bloks = static_cast<int>((static_cast<long long>(bytes) + BLOCK - 1) / BLOCK);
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

// Which transforms have a card in use that starts with their matrix or vector stem (bit 0 LTM/
// LTV, 1 DTM/DTV, 2 ATM/ATV). Most headers have no transform: one pass over the cards then
// stands for eighteen lookups that would each scan every card in vain.
unsigned wcsstems(FITSHead fits) {
    unsigned found = 0;
    for (int i = 0; i < fits->ncard && found != 7; i++) {
        const char *c = fits->cards[i].c;
        if (c[1] != 'T' || (c[2] != 'M' && c[2] != 'V')) continue;
        found |= c[0] == 'L' ? 1u : c[0] == 'D' ? 2u : c[0] == 'A' ? 4u : 0u;
    }
    return found;
}

void loadwcs(FITSHead fits, const wcsnames &w, _FITSLinWCS &t, bool look) {
    bool present = false;
    for (const wcselem &e : LOADORDER) {
        char buf[9];
        int n;
        const char *name = wcskey(w, e, buf, n);
        FITSCard card = nullptr;
        t.fwd[e.row][e.col] = look ? ft_headgetr(fits, name, n, e.dflt, &card) : e.dflt;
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

extern "C" FITSBasic ft_basicloadhead(FITSHead fits) noexcept {
    if (!fits) return nullptr;
    // Checked first, so that a header that cannot be described costs no allocation.
    const int naxes = ft_headgeti(fits, "NAXIS", 0, 0, nullptr);
    if (naxes < 0 || naxes > MAXAXES) return nullptr;

    auto *b = static_cast<FITSBasic>(std::calloc(1, sizeof(struct _FITSBasic)));
    if (!b) return nullptr;
    b->simple = ft_headgetl(fits, "SIMPLE", 0, 0, nullptr);
    if (b->simple) {
        b->name = strdup("primary");
    } else {
        b->name = ft_headgets(fits, "EXTNAME", 0, "None", nullptr);
        b->hduname = ft_headgets(fits, "HDUNAME", 0, "None", nullptr);
        b->extn = ft_headgeti(fits, "EXTVER", 0, 0, nullptr);
    }
    b->naxes = naxes;
    for (int k = 1; k <= naxes; k++) b->naxis[k - 1] = ft_headgeti(fits, "NAXIS", k, 0, nullptr);
    b->bitpix = ft_headgeti(fits, "BITPIX", 0, 0, nullptr);
    b->gcount = ft_headgeti(fits, "GCOUNT", 0, 1, nullptr);
    b->pcount = ft_headgeti(fits, "PCOUNT", 0, 0, nullptr);

    const bool groups =
        b->simple && naxes > 0 && b->naxis[0] == 0 && ft_headgetl(fits, "GROUPS", 0, 0, nullptr);
    if (!datasize(*b, groups, b->datapixls, b->databytes, b->databloks))
        b->datapixls = b->databytes = b->databloks = -1;
    const int elem = static_cast<int>(std::llabs(static_cast<long long>(b->bitpix)) / 8);
    if (__builtin_mul_overflow(b->naxis[0], elem, &b->row_bytes)) b->row_bytes = -1;
    return b;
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
    for (int k = 1; k <= last; k++) {
        if (k > basic->naxes)
            ft_headdel(fits, "NAXIS", k);
        else if (k <= MAXAXES)
            ft_headseti(fits, "NAXIS", k, basic->naxis[k - 1], nullptr, 0);
    }
    ft_headseti(fits, "GCOUNT", 0, basic->gcount, nullptr, 0);
    ft_headseti(fits, "PCOUNT", 0, basic->pcount, nullptr, 0);
}

extern "C" void ft_imagefree(FITSImage image) noexcept {
    std::free(image);
}

extern "C" FITSImage ft_imageloadhead(FITSHead fits) noexcept {
    if (!fits || !fits->basic) return nullptr;
    if (!ft_headgetl(fits, "SIMPLE", 0, 0, nullptr)) {
        FITSCard card;
        if (std::strcmp(ft_headget(fits, "XTENSION", 0, &card), "IMAGE") != 0) return nullptr;
    }
    auto *im = static_cast<FITSImage>(std::calloc(1, sizeof(struct _FITSImage)));
    if (!im) return nullptr;
    FITSCard card;
    im->blank = ft_headgeti(fits, "BLANK", 0, 0, &card);
    im->has_blank = card != nullptr;
    im->dbzero = ft_headgetr(fits, "BZERO", 0, 0.0, nullptr);
    im->has_bzero = im->dbzero != 0.0;
    im->dbscale = ft_headgetr(fits, "BSCALE", 0, 1.0, nullptr);
    im->has_bscale = im->dbscale != 1.0;
    const unsigned stems = fits->index ? 7u : wcsstems(fits);
    loadwcs(fits, LOG, im->log, stems & 1);
    loadwcs(fits, DET, im->det, stems & 2);
    loadwcs(fits, AMP, im->amp, stems & 4);
    return im;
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
    fits->basic = ft_basicloadhead(fits);
    fits->image = ft_imageloadhead(fits); // needs the new basic description
    if (kind >= 0) fits->table = loadtable(fits, kind, true);
}

extern "C" void ft_synchead(FITSHead fits) noexcept {
    if (!fits) return;
    if (fits->basic) ft_basicstorhead(fits, fits->basic);
    if (fits->image) ft_imagestorhead(fits, fits->image);
    if (fits->table) ft_tablestorhead(fits, fits->table);
}
