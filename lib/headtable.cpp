// headtable.cpp -- the table description: one record per column of an ASCII or binary table,
// decoded from TFORMn and its companions, with element sizes and print formats.
#include "describe.h"

#include "cardorder.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace kelpa;

namespace {

constexpr int MAXFIELDS = 999; // the most columns a FITS table may have

// A cursor over a value text that reads the items of a scanf pattern the way scanf does
// (white space before numbers skipped, a letter taken as it stands), but with numbers that
// saturate instead of overflowing.
struct scanner {
    const char *s;

    static bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    void blanks() {
        while (space(*s)) s++;
    }
    bool atend() const { return *s == '\0'; }
    bool letter(int &c) {
        if (!*s) return false;
        c = static_cast<unsigned char>(*s++);
        return true;
    }
    bool literal(char c) {
        if (*s != c) return false;
        s++;
        return true;
    }
    bool number(int &v) {
        const char *p = s;
        while (space(*p)) p++;
        bool neg = *p == '-';
        if (*p == '-' || *p == '+') p++;
        if (!isdigitc(*p)) return false;
        long long x = 0;
        for (; isdigitc(*p); p++)
            if (x <= INT_MAX) x = x * 10 + (*p - '0');
        if (neg) x = -x;
        v = x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : static_cast<int>(x);
        s = p;
        return true;
    }
};

// What a TFORMn text says.
struct tform {
    int r = 0;           // repeat count
    int t = ' ';         // type letter
    int w = 0;           // width (rTw.d), or the w of rAw
    int p = 0;           // decimals
    bool wgiven = false; // a number followed the letter
    int vla = 0;         // 'P' or 'Q' for a descriptor with its element type and maximum
    int vla_type = 0;
    int vla_max = 0;
};

// A descriptor "rPt(max)" or "Pt(max)" (d is 'P' or 'Q'): true with the element letter and the
// maximum when all the items are there.
bool descriptor(const char *text, char d, tform &f) {
    scanner sc{text};
    int r;
    if (sc.number(r)) {
        sc.blanks();
    } else {
        sc = scanner{text}; // the form without a repeat count begins at the letter itself
    }
    if (!sc.literal(d)) return false;
    sc.blanks();
    int c, max;
    if (!sc.letter(c)) return false;
    sc.blanks();
    if (!sc.literal('(')) return false;
    if (!sc.number(max)) return false;
    f.vla = d, f.vla_type = c, f.vla_max = max;
    return true;
}

// The TFORM grammar: a descriptor is two integers (32-bit for P, 64-bit for Q); anything else
// is "r t w.d" as far as it goes, the repeat 1 when the text does not begin with a number. An
// empty or blank text leaves the repeat 0 and the letter blank.
tform parsetform(const char *text) {
    tform f;
    if (descriptor(text, 'P', f) || descriptor(text, 'Q', f)) {
        f.r = 2, f.t = f.vla == 'P' ? 'J' : 'K';
        return f;
    }
    scanner sc{text};
    sc.blanks();
    if (sc.atend()) return f;
    if (!sc.number(f.r)) f.r = 1;
    sc.blanks();
    if (!sc.letter(f.t)) return f;
    if (!sc.number(f.w)) return f;
    f.wgiven = true;
    if (sc.literal('.')) sc.number(f.p);
    return f;
}

// The printf conversion of each type or display letter; null for a letter without one.
constexpr auto CONVERSIONS = [] {
    std::array<const char *, 256> t{};
    auto set = [&t](const char *letters, const char *conv) {
        for (; *letters; letters++) t[static_cast<unsigned char>(*letters)] = conv;
    };
    set("A", "s");
    set("BUV", "u");    // unsigned integers
    set("CDEFGM", "f"); // reals; complex values print their parts as reals
    set("IJ", "d");
    set("K", "lld"); // 64-bit integers
    set("L", "c");
    set("O", "o");   // octal display
    set("PXZ", "x"); // descriptors, bits, hexadecimal display
    return t;
}();

const char *conversion(int c) {
    return c >= 0 && c < 256 ? CONVERSIONS[c] : nullptr;
}

// Bytes per element of the TFORM letters and of the BITPIX codes below 256.
constexpr auto SIZES = [] {
    std::array<unsigned char, 256> t{};
    auto set = [&t](const char *letters, int size) {
        for (; *letters; letters++) t[static_cast<unsigned char>(*letters)] = size;
    };
    set("ABLX", 1);
    set("IU", 2);
    set("EFJV", 4);
    set("CDKP", 8);
    set("MQ", 16);
    t[8] = 1, t[16] = 2, t[32] = 4, t[64] = 8;
    return t;
}();

// "%w.p<conv>" ("%w<conv>" without decimals), or "%ws" for a letter without a conversion:
// its field is printed whole, as text, since what its bytes hold is not known. Negative widths
// or decimals (from an odd TDISPn) would make no valid format and count as 0.
// Written by hand: a table decode makes one for every column.
char *makeformat(int w, int p, const char *conv, bool decimals = true) {
    if (w < 0) w = 0;
    if (p < 0) p = 0;
    auto decimal = [](char *at, unsigned v) {
        char d[10];
        int n = 0;
        do d[n++] = static_cast<char>('0' + v % 10), v /= 10;
        while (v && n < 10);
        while (n) *at++ = d[--n];
        return at;
    };
    char buf[32];
    char *at = buf;
    *at++ = '%';
    at = decimal(at, static_cast<unsigned>(w));
    if (conv && decimals) {
        *at++ = '.';
        at = decimal(at, static_cast<unsigned>(p));
    }
    for (const char *c = conv ? conv : "s"; *c; c++) *at++ = *c; // at most "lld"
    const size_t n = static_cast<size_t>(at - buf);
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (!out) return nullptr;
    std::memcpy(out, buf, n);
    out[n] = '\0';
    return out;
}

// ASCII columns print by their TFORMn letter: Aw as %w.ws, Iw as %wd, Fw.d as %w.df, Ew.d and
// Dw.d as %w.de; any other letter as text of the field's width.
char *asciiformat(const tform &f) {
    switch (f.t) {
    case 'A':
        return makeformat(f.w, f.w, "s");
    case 'I':
        return makeformat(f.w, 0, "d", false);
    case 'F':
        return makeformat(f.w, f.p, "f");
    case 'E':
    case 'D':
        return makeformat(f.w, f.p, "e");
    default:
        return makeformat(f.w, 0, nullptr);
    }
}

void freecolumn(_FITSTCol &c) {
    std::free(c.name);
    std::free(c.unit);
    std::free(c.disp);
    std::free(c.format);
    std::free(c.vla);
    std::free(c.ablank);
}

// Fills a binary-table column from its parsed form. False when the field's size cannot be
// described (a negative repeat, or a width beyond 32 bits).
bool binarycolumn(_FITSTCol &col, const tform &f) {
    if (f.r < 0) return false;
    col.heap = 0;
    col.prec = f.p;
    switch (f.t) {
    case 'X':
        col.type = 'X', col.n = f.r, col.size = ft_sizeof('X');
        col.width = static_cast<int>((static_cast<long long>(f.r) + 7) / 8);
        return true;
    case 'A':
        // The w of rAw bounds the string; without it the repeat count does.
        col.type = 'A', col.n = f.r, col.size = 1, col.width = f.r;
        col.prec = f.wgiven ? f.w : f.r;
        return true;
    case 'P':
    case 'Q':
        // A bare descriptor without its element type and maximum: still two integers in the
        // row, pointing into the heap.
        col.type = f.t == 'P' ? 'J' : 'K', col.n = 2, col.size = ft_sizeof(col.type);
        col.width = 2 * col.size, col.heap = 1;
        return true;
    default:
        col.type = f.t, col.n = f.r, col.size = ft_sizeof(f.t);
        return !__builtin_mul_overflow(col.n, col.size, &col.width);
    }
}

void freetable(FITSTable table, int ncols) {
    if (!table) return;
    if (table->col)
        for (int i = 0; i < ncols; i++) freecolumn(table->col[i]);
    std::free(table->col);
    std::free(table);
}

} // namespace

int kelpa::tablekind(FITSHead fits) {
    FITSCard xtension = ft_headfind(fits, "XTENSION", 0, 0);
    if (!xtension) return -1;
    char x[CARD + 1];
    ft_cardpar(xtension, nullptr, x, nullptr, nullptr);
    if (!std::strcmp(x, "TABLE")) return 1;
    if (!std::strcmp(x, "BINTABLE") || !std::strcmp(x, "A3DTABLE") || !std::strcmp(x, "3DTABLE"))
        return 0;
    return -1;
}

namespace {

// What follows from all the columns: the heap's offset of a binary table, the field widths of an
// ASCII table.
void finishtable(FITSHead fits, FITSTable table) {
    const bool ascii = table->tabtype == 1;
    const int tfields = table->tfields;
    if (!ascii) {
        // The heap follows the rows unless THEAP puts it further on.
        FITSCard card;
        const long long theap = ft_headgetw(fits, "THEAP", 0, 0, &card);
        long long rows = 0;
        FITSBasic b = fits->basic;
        if (b && b->naxes >= 2 && __builtin_mul_overflow(b->naxis64[0], b->naxis64[1], &rows))
            rows = -1;
        table->theap = card ? theap : rows;
    }
    if (ascii) {
        // Fields are taken to follow one another in TBCOLn order; the last one ends the row.
        // Offsets lie in -1 .. INT_MAX - 1, so their differences fit.
        for (int i = 0; i + 1 < tfields; i++)
            table->col[i].width = table->col[i + 1].offset - table->col[i].offset;
        _FITSTCol &lastcol = table->col[tfields - 1];
        const long long end = fits->basic ? fits->basic->naxis[0] : lastcol.offset;
        const long long w = end - lastcol.offset;
        lastcol.width = w >= INT_MIN && w <= INT_MAX ? static_cast<int>(w) : -1;
    }
}

} // namespace

namespace {

// The keywords that describe a column, each a five-letter stem and the column number.
enum stem { TTYPE, TFORM, TUNIT, TSCAL, TZERO, TNULL, TDISP, TBCOL, NSTEMS };
constexpr const char *STEMNAMES[NSTEMS] = {"TTYPE", "TFORM", "TUNIT", "TSCAL",
                                           "TZERO", "TNULL", "TDISP", "TBCOL"};

// The first five bytes of a keyword as keyword() reads them, masked by prefixmask().
constexpr uint64_t prefixword(const char *s) {
    uint64_t w = 0;
    for (int i = 0; i < 5; i++) {
        const int shift = std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i);
        w |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << shift;
    }
    return w;
}

constexpr auto STEMWORDS = [] {
    std::array<uint64_t, NSTEMS> w{};
    for (int s = 0; s < NSTEMS; s++) w[s] = prefixword(STEMNAMES[s]);
    return w;
}();

// The stems differ in their second letter: that letter picks the one stem a card may have.
constexpr auto STEMBYLETTER = [] {
    std::array<signed char, 256> t{};
    for (auto &x : t) x = -1;
    for (int s = 0; s < NSTEMS; s++) t[static_cast<unsigned char>(STEMNAMES[s][1])] = s;
    return t;
}();

struct freer {
    void operator()(void *p) const { std::free(p); }
};

// The card of every column keyword, from one pass over the cards: which card a lookup of
// stem + n through the keyword index gives, without the lookup.
//
// The index compares keywords that share their first five characters by their numbers when
// both have one, and bytewise otherwise; equal keywords keep their header order, and the
// bisection finds the first of them. A card "TFORM12" (or "TFORM12A": the number ends at the
// first byte that is no digit) is therefore what a lookup of TFORM12 finds, the first such card
// in header order. A card whose number starts with a digit 1-9 is placed by its number alone;
// one without a number (TFORM, TFORM0, TFORMA) sorts below or above all numbered ones and never
// equals a column's key. A number written with a sign or a leading zero (TFORM+5, TFORM05)
// equals the key too, but its bytes sort elsewhere than its number, so the index order of that
// stem need not be a consistent one and the bisection may meet any of the candidates: a stem
// with such a card is looked up through the index, column by column, as before. So is every
// stem when the header has no index (memory ran out), where lookups compare keywords exactly.
class columncards {
  public:
    columncards(FITSHead fits, int tfields) : tfields_(tfields) {
        at_.reset(static_cast<FITSCard *>(
            std::calloc(static_cast<size_t>(NSTEMS) * tfields, sizeof(FITSCard))));
        if (!at_) return;
        if (!fits->index) {
            dirty_ = (1u << NSTEMS) - 1;
            return;
        }
        FITSBuff *card = fits->cards, *end = card + fits->ncard;
        for (; card < end; card++) {
            const char *c = card->c;
            if (c[0] != 'T') continue;
            const int s = STEMBYLETTER[static_cast<unsigned char>(c[1])];
            if (s < 0 || (keyword(card) & prefixmask()) != STEMWORDS[s]) continue;
            const char d = c[5];
            if (d >= '1' && d <= '9') {
                const long long n = ordernumber(c);
                if (n > tfields) continue; // past TFIELDS: no column asks for it
                FITSCard &slot = at_.get()[static_cast<size_t>(s) * tfields + (n - 1)];
                if (!slot) slot = card;
            } else if ((d == '+' || d == '-' || d == '0') && ordernumber(c) != 0) {
                dirty_ |= 1u << s;
            }
        }
    }

    bool ok() const { return at_ != nullptr; }

    // The card of stem + n (1 <= n <= tfields), or null when the header has none.
    FITSCard get(FITSHead fits, stem s, int n) const {
        if ((dirty_ >> s) & 1) {
            FITSBuff key;
            return ft_cardfind(fits, lookupkey(&key, STEMNAMES[s], n), 0);
        }
        return at_.get()[static_cast<size_t>(s) * tfields_ + (n - 1)];
    }

  private:
    int tfields_;
    std::unique_ptr<FITSCard, freer> at_;
    unsigned dirty_ = 0; // stems looked up through the index
};

// A new copy of the card's value text (what ft_cardgets gives), or null without a card.
char *textof(FITSCard card) {
    return card ? valuecopy(card) : nullptr;
}

// strtod(text, nullptr), with from_chars (which rounds alike) for the plain decimal numbers it
// is mostly given; hexadecimal, infinities and values out of range go to strtod.
double numberof(const char *text) {
    const char *p = text + (*text == '-' || *text == '+');
    const bool decimal = (isdigitc(p[0]) && !(p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) ||
                         (p[0] == '.' && isdigitc(p[1]));
    if (decimal) {
        double x;
        const auto r = std::from_chars(p, p + std::strlen(p), x, std::chars_format::general);
        if (r.ec == std::errc()) return *text == '-' ? -x : x;
    }
    return std::strtod(text, nullptr);
}

} // namespace

FITSTable kelpa::loadtable(FITSHead fits, int kind, bool indexed) {
    const int tfields = ft_headgeti(fits, "TFIELDS", 0, 0, nullptr);
    // Every column needs a TFORMn card of its own, so a count beyond the cards (or the FITS
    // limit) cannot be met and is refused before anything is allocated.
    if (tfields <= 0 || tfields > MAXFIELDS || tfields > fits->ncard) return nullptr;
    // The cards are taken as the index's lookups would find them (see columncards).
    if (!indexed) ft_headindex(fits);
    const columncards cards(fits, tfields);
    if (!cards.ok()) return nullptr;

    auto *table = static_cast<FITSTable>(std::calloc(1, sizeof(struct _FITSTable)));
    if (!table) return nullptr;
    table->col = static_cast<FITSTCol>(std::calloc(tfields, sizeof(struct _FITSTCol)));
    if (!table->col) return freetable(table, 0), nullptr;
    table->tabtype = kind;
    table->tfields = tfields;

    const bool ascii = kind == 1;
    long long rowoffset = 0; // running offset of binary columns
    for (int n = 1; n <= tfields; n++) {
        _FITSTCol &col = table->col[n - 1];
        col.name = textof(cards.get(fits, TTYPE, n));
        col.unit = textof(cards.get(fits, TUNIT, n));
        FITSCard card = cards.get(fits, TSCAL, n);
        col.scale = card ? ft_cardgetr(card) : 1.0;
        col.has_scale = card != nullptr;
        card = cards.get(fits, TZERO, n);
        col.zero = card ? ft_cardgetr(card) : 0.0;
        col.has_zero = card != nullptr;
        col.scaled = col.has_scale || col.has_zero;
        card = cards.get(fits, TNULL, n);
        col.ablank = textof(card);
        col.has_blank = card != nullptr;

        card = cards.get(fits, TFORM, n);
        if (!card) return freetable(table, n), nullptr;
        char text[CARD + 1];
        ft_cardpar(card, nullptr, text, nullptr, nullptr);
        const tform f = parsetform(text);
        if (f.vla) {
            col.vla = strdup(text);
            col.vla_type = f.vla_type;
            col.vla_max = f.vla_max;
        }

        if (ascii) {
            card = cards.get(fits, TBCOL, n);
            const int tbcol = card ? ft_cardgeti(card) : 0;
            col.type = 'A', col.n = 1, col.size = f.w, col.prec = f.p;
            col.offset = tbcol >= 1 ? tbcol - 1 : -1; // no field starts before the row
            col.format = asciiformat(f);
            continue;
        }
        if (!binarycolumn(col, f) || rowoffset + col.width > INT_MAX)
            return freetable(table, n), nullptr;
        col.offset = static_cast<int>(rowoffset);
        rowoffset += col.width;
        if (col.ablank) col.dblank = numberof(col.ablank);
        col.disp = textof(cards.get(fits, TDISP, n));
        col.format = ft_format(&col);
    }
    finishtable(fits, table);
    return table;
}

// The decoding as it was before the one-pass decode, lookup by lookup: the reference the tests
// hold the one-pass decode to.
FITSTable kelpa::loadtablebylookups(FITSHead fits, int kind, bool indexed) {
    const int tfields = ft_headgeti(fits, "TFIELDS", 0, 0, nullptr);
    // Every column needs a TFORMn card of its own, so a count beyond the cards (or the FITS
    // limit) cannot be met and is refused before anything is allocated.
    if (tfields <= 0 || tfields > MAXFIELDS || tfields > fits->ncard) return nullptr;
    if (!indexed) ft_headindex(fits); // every column lookup below is a bisection

    auto *table = static_cast<FITSTable>(std::calloc(1, sizeof(struct _FITSTable)));
    if (!table) return nullptr;
    table->col = static_cast<FITSTCol>(std::calloc(tfields, sizeof(struct _FITSTCol)));
    if (!table->col) return freetable(table, 0), nullptr;
    table->tabtype = kind;
    table->tfields = tfields;

    const bool ascii = kind == 1;
    long long rowoffset = 0; // running offset of binary columns
    for (int n = 1; n <= tfields; n++) {
        _FITSTCol &col = table->col[n - 1];
        FITSCard card;
        col.name = ft_headgets(fits, "TTYPE", n, nullptr, nullptr);
        col.unit = ft_headgets(fits, "TUNIT", n, nullptr, nullptr);
        col.scale = ft_headgetr(fits, "TSCAL", n, 1.0, &card);
        col.has_scale = card != nullptr;
        col.zero = ft_headgetr(fits, "TZERO", n, 0.0, &card);
        col.has_zero = card != nullptr;
        col.scaled = col.has_scale || col.has_zero;
        col.ablank = ft_headgets(fits, "TNULL", n, nullptr, &card);
        col.has_blank = card != nullptr;

        const char *text = ft_headget(fits, "TFORM", n, &card);
        if (!card) return freetable(table, n), nullptr;
        const tform f = parsetform(text);
        if (f.vla) {
            col.vla = strdup(text); // before the next lookup reuses the value buffer
            col.vla_type = f.vla_type;
            col.vla_max = f.vla_max;
        }

        if (ascii) {
            const int tbcol = ft_headgeti(fits, "TBCOL", n, 0, nullptr);
            col.type = 'A', col.n = 1, col.size = f.w, col.prec = f.p;
            col.offset = tbcol >= 1 ? tbcol - 1 : -1; // no field starts before the row
            col.format = asciiformat(f);
            continue;
        }
        if (!binarycolumn(col, f) || rowoffset + col.width > INT_MAX)
            return freetable(table, n), nullptr;
        col.offset = static_cast<int>(rowoffset);
        rowoffset += col.width;
        if (col.ablank) col.dblank = std::strtod(col.ablank, nullptr);
        col.disp = ft_headgets(fits, "TDISP", n, nullptr, nullptr);
        col.format = ft_format(&col);
    }

    finishtable(fits, table);
    return table;
}

extern "C" FITSTable ft_tableloadhead(FITSHead fits) noexcept {
    if (!fits) return nullptr;
    const int kind = tablekind(fits);
    return kind < 0 ? nullptr : loadtable(fits, kind, false);
}

extern "C" void ft_tablestorhead(FITSHead fits, FITSTable) noexcept {
    if (fits) ft_basicstorhead(fits, fits->basic);
}

extern "C" void ft_tablefree(FITSTable table) noexcept {
    if (table) freetable(table, table->tfields);
}

extern "C" char *ft_format(FITSTCol col) noexcept {
    if (!col) return nullptr;
    int t = col->type & 0xff, w = col->width, p = col->prec;
    if (col->disp) {
        // TDISPn "Tw.d": each item present replaces the column's own.
        scanner sc{col->disp};
        sc.blanks();
        if (sc.letter(t)) {
            sc.blanks();
            if (sc.number(w) && sc.literal('.')) sc.number(p);
        }
    }
    return makeformat(w, p, conversion(t));
}

extern "C" const char *ft_formattyp(char c) noexcept {
    const char *conv = conversion(static_cast<unsigned char>(c));
    return conv ? conv : "s";
}

extern "C" int ft_sizeof(int c) noexcept {
    if (c >= 0 && c < 256) return SIZES[c];
    switch (c) {
    case -32:
    case 4128:
        return 4; // 4104, 4112, 4128: unsigned 8, 16 and 32 bits
    case -64:
        return 8;
    case 4104:
        return 1;
    case 4112:
        return 2;
    default:
        return 0;
    }
}
