// compare.cpp -- one FITS file read by Kelpa and by CFITSIO, compared HDU by HDU: header cards,
// keyword values, positions and descriptions, image data in every pixel type, table fields.
#include "interop.h"

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <memory>

namespace interop {
namespace {

// Drops trailing spaces only; tabs and NULs stay.
std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Strips spaces at both ends. An all-blank string is emptied by rtrim, and erase then removes
// nothing further.
std::string trim(std::string s) {
    s = rtrim(s);
    s.erase(0, s.find_first_not_of(' '));
    return s;
}

// Reports the first few failures of one comparison loop, then only their number.
class Failures {
  public:
    explicit Failures(std::string where) : where_(std::move(where)) {}
    // Adds the total only when some failures were held back. With 20 failures, add reports 8 in
    // detail and this adds one line with 20.
    ~Failures() {
        if (n_ > kShown) ADD_FAILURE() << where_ << ": " << n_ << " failures in all";
    }
    // The message is a callable, so its text is built only for the failures actually shown; n_
    // counts every call.
    template <typename F> void add(F &&message) {
        if (n_++ < kShown) ADD_FAILURE() << where_ << ": " << message();
    }

  private:
    static constexpr int kShown = 8;
    std::string where_;
    int n_ = 0;
};

// Deleter for the blocks handed out by ft_dataread, which are released with std::free.
struct freer {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, freer>;

// ---- header cards --------------------------------------------------------------------------

bool allhistory(fitsfile *f, int first, int count) {
    // Returns true only if all count cards from first on are read without error and each starts
    // with "HISTORY ".
    for (int j = first; j < first + count; j++) {
        char rec[FLEN_CARD] = "";
        int st = 0;
        fits_read_record(f, j, rec, &st);
        if (st || std::strncmp(rec, "HISTORY ", 8) != 0) return false;
    }
    return true;
}

// Every card image CFITSIO reads equals Kelpa's card in the same place, END last. Kelpa reads
// over blocks of nothing but HISTORY beyond the 25th block of a header; they are skipped here.
void comparecards(fitsfile *f, FITSHead h, const std::string &where) {
    // fits_get_hdrspace counts the keywords before END. So j runs over CFITSIO's cards 1..nkeys,
    // while k indexes Kelpa's cards from 0, whose last one (ncard - 1) is END.
    int nkeys = 0, more = 0, st = 0;
    fits_get_hdrspace(f, &nkeys, &more, &st);
    ASSERT_EQ(st, 0) << where << ": " << cferror(st);
    Tally &t = tally();
    int k = 0; // Kelpa's card
    for (int j = 1; j <= nkeys;) {
        char rec[FLEN_CARD] = "";
        fits_read_record(f, j, rec, &st);
        ASSERT_EQ(st, 0) << where << ": " << cferror(st);
        std::string c = rec;
        // Padding to 80 columns lets a record returned without its trailing blanks be compared
        // with Kelpa's fixed 80-byte card.
        c.resize(80, ' ');
        // One block holds 36 cards. block is zero-based, so card 901 starts block 25, the 26th
        // block.
        const int block = (j - 1) / 36;
        // A match advances both walks. Kelpa's END is never matched here, because k stays below
        // ncard - 1.
        if (k < h->ncard - 1 && std::string(h->cards[k].c, 80) == c) {
            t.cards.compared++, t.cards.agreed++;
            k++, j++;
        } else if ((j - 1) % 36 == 0 && block >= 25 && j + 35 <= nkeys && allhistory(f, j, 36)) {
            t.cards.compared += 36;
            byrule(t.cards, "header block of nothing but HISTORY past the 25th: not kept", 36);
            j += 36;
        } else {
            t.cards.compared++;
            ADD_FAILURE() << where << ": card " << j << " differs\n  CFITSIO: [" << c
                          << "]\n  Kelpa:   ["
                          << (k < h->ncard ? std::string(h->cards[k].c, 80) : "<none>") << "]";
            // After a mismatch the two walks no longer line up, so the rest of the header is not
            // compared.
            return;
        }
    }
    // Every Kelpa card before END must have been matched.
    LAYOUT_EQ(k, h->ncard - 1, where + " cards before END");
    LAYOUT_EQ(std::string(h->cards[h->ncard - 1].c, 8), std::string("END     "), where + " END");
}

// ---- keyword values -------------------------------------------------------------------------

// Kelpa's own reading of a value text, written out from its documented rules.
int intrule(const std::string &text) {
    // strtoll skips leading blanks and stops at the first non-digit, so "1.5E3" gives 1 and "T"
    // gives 0. The result is then clamped to int, so "5000000000" gives INT_MAX.
    long long x = std::strtoll(text.c_str(), nullptr, 10);
    return x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : static_cast<int>(x);
}

double realrule(std::string text) {
    // Text from an x or X on is cut, so strtod does not read hexadecimal: "0x10" gives 0, not 16.
    size_t hex = text.find_first_of("xX");
    if (hex != std::string::npos) text.resize(hex);
    char *end;
    double x = std::strtod(text.c_str(), &end);
    // A Fortran D exponent stops strtod at the D. Writing E there and parsing again turns "1.5D3"
    // into 1500.
    if (*end == 'D' || *end == 'd') {
        *end = 'E';
        x = std::strtod(text.c_str(), nullptr);
    }
    // An overflowing exponent such as 1E999 saturates to plus or minus DBL_MAX rather than
    // infinity.
    if (std::isinf(x)) x = std::copysign(DBL_MAX, x);
    return x;
}

bool logicalrule(const std::string &text) {
    // Only a leading T or t is true; "F", "1" and the empty text are all false.
    return !text.empty() && (text[0] == 'T' || text[0] == 't');
}

// Whether a keyword carries a value that the getters can name: not a commentary card, and not
// a name longer than 8 characters (HIERARCH), which Kelpa reads as a commentary card.
bool valuekeyword(const std::string &name) {
    return !name.empty() && name.size() <= 8 && name.find(' ') == std::string::npos &&
           name != "HISTORY" && name != "COMMENT" && name != "CONTINUE" && name != "END";
}

// One keyword comparison: agreement, or a difference where Kelpa's reading follows its rule
// (`rulemet`) for a documented reason, or a failure.
void keyword(bool agree, bool rulemet, const char *reason, const std::string &where,
             const std::string &what) {
    // A disagreement counts by rule only when rulemet holds and a reason is given. A null reason
    // makes any disagreement a failure.
    Tally &t = tally();
    t.keywords.compared++;
    if (agree)
        t.keywords.agreed++;
    else if (rulemet && reason)
        byrule(t.keywords, reason);
    else
        ADD_FAILURE() << where << ": " << what;
}

// Every keyword of the header that CFITSIO reads as an integer, a double, a logical or a string
// (where it succeeds) reads the same through Kelpa's typed getters, and so does its comment.
void comparekeywords(fitsfile *f, FITSHead h, const std::string &where) {
    // Names and value texts come first from CFITSIO's positional reads. count marks keywords that
    // occur more than once; these are skipped below, since a lookup by name cannot tell the copies
    // apart.
    int nkeys = 0, more = 0, st = 0;
    fits_get_hdrspace(f, &nkeys, &more, &st);
    std::vector<std::string> names, values;
    std::map<std::string, int> count;
    for (int j = 1; j <= nkeys; j++) {
        // The name buffer has room beyond a standard keyword, for names longer than 8 characters.
        char name[FLEN_KEYWORD + 80] = "", value[FLEN_VALUE] = "", comm[FLEN_COMMENT] = "";
        fits_read_keyn(f, j, name, value, comm, &st);
        ASSERT_EQ(st, 0) << where << ": " << cferror(st);
        names.push_back(name);
        values.push_back(value);
        count[name]++;
    }
    for (size_t j = 0; j < names.size(); j++) {
        const std::string &name = names[j];
        fits_clear_errmsg(); // the failed conversions below are expected, and leave messages
        if (!valuekeyword(name) || count[name] != 1) continue;
        const std::string at = where + " " + name;
        // Kelpa must locate the same keyword by name. A missing card is a failure and ends the
        // checks for this keyword.
        FITSCard card = ft_headfind(h, name.c_str(), 0, 0);
        if (!card) {
            ADD_FAILURE() << at << ": Kelpa finds no card";
            continue;
        }
        FITSType kind = FT_UNKNOWN;
        char vbuf[81] = "", cbuf[81] = "";
        // ft_cardpar gives Kelpa's value kind, the value text that the rules below are applied to,
        // and the comment.
        ft_cardpar(card, &kind, vbuf, nullptr, cbuf);
        const std::string text = vbuf;

        // The comment: CFITSIO drops the blank after the slash and the trailing blanks.
        {
            char cv[FLEN_VALUE * 4] = "", cc[FLEN_COMMENT] = "";
            st = 0;
            fits_read_key(f, TSTRING, name.c_str(), cv, cc, &st);
            std::string kc = cbuf;
            // Kelpa's comment keeps the blank after the slash and its trailing blanks. One leading
            // blank and all trailing blanks are removed before comparing.
            if (!kc.empty() && kc[0] == ' ') kc.erase(0, 1);
            kc = rtrim(kc);
            // No rule excuses a comment difference, so rulemet is false.
            keyword(st == 0 && kc == cc, false, nullptr, at,
                    "comment: Kelpa [" + kc + "], CFITSIO [" + std::string(cc) + "]");
        }

        // CFITSIO 4.2 overruns a message buffer when a conversion fails on a value of 28 or more
        // characters, so such values are offered only to the reads that cannot fail on them:
        // none for strings, the real and logical reads for numbers.
        const bool longtext = values[j].size() >= 28;
        // Each typed read is compared only where CFITSIO converts the value without error.
        if (!longtext) {
            int ci = 0;
            st = 0;
            fits_read_key(f, TINT, name.c_str(), &ci, nullptr, &st);
            if (st == 0) {
                // INT_MIN marks a keyword Kelpa cannot find. It then fails both the agreement and
                // the rule, unless the value really is INT_MIN.
                int ki = ft_headgeti(h, name.c_str(), 0, INT_MIN, nullptr);
                const char *why = kind == FT_LOGICAL
                                      ? "logical value read as an integer: 0 (CFITSIO: 1 for T)"
                                  : kind == FT_REAL || kind == FT_STRING
                                      ? "real value read as an integer: the leading integer digits "
                                        "(CFITSIO converts the whole number)"
                                      : nullptr;
                // For example, a real 1.5E3 reads as 1500 in CFITSIO and 1 in Kelpa. intrule also
                // gives 1, so the difference counts by rule with the real-value reason.
                keyword(ki == ci, ki == intrule(text), why, at,
                        "integer: Kelpa " + std::to_string(ki) + ", CFITSIO " + std::to_string(ci) +
                            " [" + text + "]");
            }
        }
        if (!(longtext && kind == FT_STRING)) {
            double cd = 0;
            st = 0;
            fits_read_key(f, TDOUBLE, name.c_str(), &cd, nullptr, &st);
            if (st == 0) {
                // -12345.0 is returned when Kelpa cannot find the keyword, so a lookup failure
                // shows as a mismatch.
                double kd = ft_headgetr(h, name.c_str(), 0, -12345.0, nullptr);
                const char *why = kind == FT_LOGICAL
                                      ? "logical value read as a real: 0 (CFITSIO: 1 for T)"
                                      : nullptr;
                char msg[200];
                std::snprintf(msg, sizeof msg, "double: Kelpa %.17g, CFITSIO %.17g [%s]", kd, cd,
                              text.c_str());
                // A logical T reads as 1 in CFITSIO and 0 in Kelpa. realrule("T") is 0, so the
                // logical reason applies.
                keyword(same(kd, cd), same(kd, realrule(text)), why, at, msg);
            }
            int cl = 0;
            st = 0;
            fits_read_key(f, TLOGICAL, name.c_str(), &cl, nullptr, &st);
            if (st == 0) {
                // -1 stands for a missing keyword and matches neither 0 nor 1.
                int kl = ft_headgetl(h, name.c_str(), 0, -1, nullptr);
                const char *why = kind == FT_INTEGER || kind == FT_REAL
                                      ? "number read as a logical: only T is true (CFITSIO: any "
                                        "non-zero number)"
                                      : nullptr;
                // A number 2 is true for CFITSIO but false by logicalrule, because it does not
                // start with T; it is excused with the number reason.
                keyword(kl == cl, kl == logicalrule(text), why, at,
                        "logical: Kelpa " + std::to_string(kl) + ", CFITSIO " + std::to_string(cl) +
                            " [" + text + "]");
            }
        }
        char cs[FLEN_VALUE * 64] = "";
        st = 0;
        fits_read_key(f, TSTRING, name.c_str(), cs, nullptr, &st);
        if (st == 0) {
            // A null default makes a missing keyword show as <null>. The returned string is
            // released with free.
            char *k = ft_headgets(h, name.c_str(), 0, nullptr, nullptr);
            std::string ks = k ? k : "<null>";
            std::free(k);
            // A non-string value such as 42 followed by blanks before the slash may differ only by
            // those trailing blanks.
            keyword(ks == cs, kind != FT_STRING && rtrim(ks) == cs,
                    "value text of a non-string value keeps the blanks before the comment", at,
                    "string: Kelpa [" + ks + "], CFITSIO [" + std::string(cs) + "]");
        }
    }
}

// ---- positions and descriptions -------------------------------------------------------------

struct Keys {
    fitsfile *f;
    // Each reader returns its default whenever CFITSIO reports an error, whether the keyword is
    // missing or its value does not convert.
    long long i(const char *key, long long dflt) const {
        long long v = 0;
        int st = 0;
        fits_read_key(f, TLONGLONG, key, &v, nullptr, &st);
        return st ? dflt : v;
    }
    // Appends the index to the name, so i("NAXIS", 2, 0) reads NAXIS2.
    long long i(const char *key, int n, long long dflt) const {
        return i((key + std::to_string(n)).c_str(), dflt);
    }
    double d(const char *key, double dflt) const {
        double v = 0;
        int st = 0;
        fits_read_key(f, TDOUBLE, key, &v, nullptr, &st);
        return st ? dflt : v;
    }
    bool l(const char *key) const {
        int v = 0, st = 0;
        fits_read_key(f, TLOGICAL, key, &v, nullptr, &st);
        // A missing or non-logical keyword reads as false.
        return st == 0 && v;
    }
    bool has(const char *key) const {
        char card[FLEN_CARD];
        int st = 0;
        // Checks presence only: the card is found whatever its value.
        fits_read_card(f, key, card, &st);
        return st == 0;
    }
    std::string s(const char *key, const char *dflt) const {
        char v[FLEN_VALUE] = "";
        int st = 0;
        fits_read_key(f, TSTRING, key, v, nullptr, &st);
        return st ? dflt : v;
    }
};

// Random groups are recognized only in the primary HDU, with NAXIS > 0, NAXIS1 = 0 and GROUPS = T.
bool randomgroups(fitsfile *f, int hdunum) {
    Keys k{f};
    return hdunum == 1 && k.i("NAXIS", 0) > 0 && k.i("NAXIS1", -1) == 0 && k.l("GROUPS");
}

void comparebasic(fitsfile *f, FITSHead h, int type, int hdunum, LONGLONG hs, LONGLONG ds,
                  LONGLONG de, const std::string &where) {
    // hs, ds and de are CFITSIO's offsets for header start, data start and data end. Kelpa's seek
    // and data must match the first two.
    LAYOUT_EQ(static_cast<long long>(h->seek), hs, where + " header start");
    LAYOUT_EQ(static_cast<long long>(h->data), ds, where + " data start");
    FITSBasic b = h->basic;
    ASSERT_NE(b, nullptr) << where << ": no basic description";
    // The data unit, counted in whole blocks, must end where CFITSIO's does: at data start plus
    // databloks times BLOCK.
    LAYOUT_EQ(static_cast<long long>(h->data) + static_cast<long long>(b->databloks) * BLOCK, de,
              where + " data end");

    Keys k{f};
    const bool primary = hdunum == 1;
    // simple is 1 only for the primary HDU.
    LAYOUT_EQ(b->simple, primary ? 1 : 0, where + " simple");
    if (primary) {
        LAYOUT_EQ(std::string(b->name), std::string("primary"), where + " name");
        LAYOUT_EQ(b->hduname == nullptr, true, where + " hduname");
        LAYOUT_EQ(b->extn, 0, where + " extn");
    } else {
        // For an extension, a missing EXTNAME or HDUNAME must appear in Kelpa as the text None,
        // and a missing EXTVER as 0.
        LAYOUT_EQ(std::string(b->name ? b->name : "<null>"), k.s("EXTNAME", "None"),
                  where + " name");
        LAYOUT_EQ(std::string(b->hduname ? b->hduname : "<null>"), k.s("HDUNAME", "None"),
                  where + " hduname");
        LAYOUT_EQ(b->extn, k.i("EXTVER", 0), where + " extn");
    }
    LAYOUT_EQ(b->bitpix, k.i("BITPIX", 0), where + " bitpix");
    LAYOUT_EQ(b->naxes, k.i("NAXIS", 0), where + " naxes");
    for (int i = 1; i <= b->naxes; i++)
        LAYOUT_EQ(b->naxis[i - 1], k.i("NAXIS", i, 0), where + " naxis" + std::to_string(i));
    // Absent GCOUNT and PCOUNT default to 1 and 0.
    LAYOUT_EQ(b->gcount, k.i("GCOUNT", 1), where + " gcount");
    LAYOUT_EQ(b->pcount, k.i("PCOUNT", 0), where + " pcount");

    // The elements of the data unit as CFITSIO sizes it.
    long long pixls = 0;
    // An image with NAXIS 0 keeps pixls at 0, since it has no data.
    if (type == IMAGE_HDU) {
        int naxis = 0, st = 0;
        fits_get_img_dim(f, &naxis, &st);
        std::vector<LONGLONG> axes(naxis > 0 ? naxis : 1, 0);
        if (naxis > 0) fits_get_img_sizell(f, naxis, axes.data(), &st);
        if (randomgroups(f, hdunum)) {
            long long arr = 1;
            for (int i = 2; i <= naxis; i++) arr *= k.i("NAXIS", i, 0);
            // For example, NAXIS2 = 3, NAXIS3 = 4, PCOUNT = 2 and GCOUNT = 10 give 10 * (2 + 12) =
            // 140 elements.
            pixls = k.i("GCOUNT", 1) * (k.i("PCOUNT", 0) + arr);
        } else if (naxis > 0) {
            pixls = 1;
            for (LONGLONG a : axes) pixls *= a;
        }
    } else {
        // Tables are counted from CFITSIO's internal file record: the row length times the rows,
        // plus the heap.
        pixls = f->Fptr->rowlength * f->Fptr->origrows + f->Fptr->heapsize;
    }
    // Bytes per element: BITPIX -64 gives 8, and 16 gives 2.
    const int elem = std::abs(b->bitpix) / 8;
    LAYOUT_EQ(static_cast<long long>(b->datapixls), pixls, where + " datapixls");
    LAYOUT_EQ(static_cast<long long>(b->databytes), pixls * elem, where + " databytes");
    LAYOUT_EQ(static_cast<long long>(b->row_bytes), k.i("NAXIS1", 0) * elem, where + " row_bytes");

    if (type == IMAGE_HDU) {
        FITSImage im = h->image;
        ASSERT_NE(im, nullptr) << where << ": no image description";
        const double bscale = k.d("BSCALE", 1.0), bzero = k.d("BZERO", 0.0);
        LAYOUT_EQ(im->dbscale, bscale, where + " dbscale");
        LAYOUT_EQ(im->dbzero, bzero, where + " dbzero");
        // The has_ flags for BSCALE and BZERO follow their values, not the presence of the
        // keywords, so BSCALE = 1.0 written in the header still gives has_bscale 0. has_blank
        // instead follows presence.
        LAYOUT_EQ(im->has_bscale, bscale != 1.0 ? 1 : 0, where + " has_bscale");
        LAYOUT_EQ(im->has_bzero, bzero != 0.0 ? 1 : 0, where + " has_bzero");
        LAYOUT_EQ(im->has_blank, k.has("BLANK") ? 1 : 0, where + " has_blank");
        // Kelpa's integers are 32 bits wide: a BLANK beyond them (64-bit images) saturates.
        const long long blank = k.i("BLANK", 0);
        const long long held = blank > INT_MAX ? INT_MAX : blank < INT_MIN ? INT_MIN : blank;
        LAYOUT_EQ(static_cast<long long>(im->blank), held, where + " blank");
        if (held != blank) noted("integer keyword value beyond 32 bits: saturated");
        // An image HDU must have an image description and no table description; a table HDU must
        // have the reverse.
        LAYOUT_EQ(h->table == nullptr, true, where + " no table description");
    } else {
        LAYOUT_EQ(h->image == nullptr, true, where + " no image description");
        LAYOUT_EQ(h->table != nullptr, true, where + " table description");
    }
}

// ---- image data -----------------------------------------------------------------------------

// How CFITSIO walks the elements of an image HDU in Kelpa's order: one array, or for random
// groups each group's parameters followed by its array.
struct Shape {
    bool groups = false;
    long long npix = 0, gcount = 1, pcount = 0, array = 0;
    // Elements run group by group, each group holding pcount parameters and then its array values.
    // With pcount 2 and array 12, element 15 sits at position 1 in its group and is a parameter,
    // while element 16 sits at 2 and is array data.
    bool isparam(long long i) const { return groups && i % (pcount + array) < pcount; }
};

// For each element type, the READER lines pair CFITSIO's routine for a group's parameters with its
// routine for a group's array. The array read passes 0 as the null value and drops the found-null
// flag.
template <typename T> struct Reader;
#define READER(T, grp, img)                                                                        \
    template <> struct Reader<T> {                                                                 \
        static void params(fitsfile *f, long g, long n, T *out, int *st) {                         \
            grp(f, g, 1, n, out, st);                                                              \
        }                                                                                          \
        static void array(fitsfile *f, long g, long long n, T *out, int *st) {                     \
            int any = 0;                                                                           \
            img(f, g, 1, n, static_cast<T>(0), out, &any, st);                                     \
        }                                                                                          \
    };
READER(unsigned char, ffggpb, ffgpvb)
READER(short, ffggpi, ffgpvi)
READER(unsigned short, ffggpui, ffgpvui)
READER(int, ffggpk, ffgpvk)
READER(unsigned int, ffggpuk, ffgpvuk)
READER(long long, ffggpjj, ffgpvjj)
READER(float, ffggpe, ffgpve)
READER(double, ffggpd, ffgpvd)
#undef READER

template <typename T> constexpr int codeof() {
    // Maps the C element type to CFITSIO's datatype code; any other type yields 0.
    if constexpr (std::is_same_v<T, unsigned char>) return TBYTE;
    if constexpr (std::is_same_v<T, short>) return TSHORT;
    if constexpr (std::is_same_v<T, unsigned short>) return TUSHORT;
    if constexpr (std::is_same_v<T, int>) return TINT;
    if constexpr (std::is_same_v<T, unsigned int>) return TUINT;
    if constexpr (std::is_same_v<T, long long>) return TLONGLONG;
    if constexpr (std::is_same_v<T, float>) return TFLOAT;
    if constexpr (std::is_same_v<T, double>) return TDOUBLE;
    return 0;
}

// CFITSIO's elements of type T (fits_read_img; for random groups the typed group routines),
// with the scaling CFITSIO has set. An overflow status is kept: CFITSIO clips and goes on.
template <typename T> int cfread(fitsfile *f, const Shape &sh, std::vector<T> &out) {
    // out always ends up with npix elements, holding zeros wherever a read did not write.
    out.assign(static_cast<size_t>(sh.npix), T{});
    int st = 0;
    if (!sh.groups) {
        // An empty image returns success without calling CFITSIO.
        if (sh.npix == 0) return 0;
        // A null value of 0 asks CFITSIO for no null substitution, so undefined pixels come back
        // as stored.
        T nul{};
        int any = 0;
        fits_read_img(f, codeof<T>(), 1, sh.npix, &nul, out.data(), &any, &st);
        return st;
    }
    int worst = 0;
    T *p = out.data();
    // Groups are numbered from 1. Each group's parameters go to p and its array right after them,
    // and p then moves on by the group's size. Reads continue after a failure, and the status
    // returned is that of the last read that failed.
    for (long g = 1; g <= sh.gcount; g++) {
        st = 0;
        if (sh.pcount) Reader<T>::params(f, g, static_cast<long>(sh.pcount), p, &st);
        if (st) worst = st;
        st = 0;
        Reader<T>::array(f, g, sh.array, p + sh.pcount, &st);
        if (st) worst = st;
        p += sh.pcount + sh.array;
    }
    return worst;
}

struct Scale {
    bool has = false;
    double bscale = 1, bzero = 0;
};

// Kelpa's elements of pixel type `pixtype` against CFITSIO's of the matching type T, each also
// against Kelpa's rule applied to the stored value.
template <typename T>
void comparetyped(fitsfile *f, FITSHead h, Tcl_Channel ch, int pixtype, const Shape &sh,
                  const std::vector<Stored> &raw, const Scale &sc, const std::string &where) {
    const std::string at = where + " pixtype " + std::to_string(pixtype);
    const int bitpix = h->basic->bitpix;
    // Every pixel type is read again from the data start, since the same channel serves all of
    // them.
    ft_dataseek(ch, h);
    // Buffer owns the returned block; a null block means Kelpa refused the read.
    Buffer p(static_cast<unsigned char *>(ft_dataread(ch, h, nullptr, pixtype)));
    if (bitpix == 64) {
        // No pixel conversion reads 64-bit integers: only the raw bytes (pixel type 0).
        LAYOUT_EQ(p == nullptr, true, at + " refused");
        // All elements are counted as compared and excused by rule, so the tally still covers
        // them.
        tally().elements.compared += sh.npix;
        byrule(tally().elements,
               "BITPIX 64 data: read only as raw bytes (pixel type 0); CFITSIO converts them",
               sh.npix);
        return;
    }
    ASSERT_NE(p, nullptr) << at << ": ft_dataread failed";
    std::vector<T> cv;
    int st = cfread<T>(f, sh, cv);
    // NUM_OVERFLOW is accepted because CFITSIO clips the value and goes on.
    ASSERT_TRUE(st == 0 || st == NUM_OVERFLOW) << at << ": " << cferror(st);
    const T *kv = reinterpret_cast<const T *>(p.get());
    Tally &t = tally();
    Failures fail(at);
    for (long long i = 0; i < sh.npix; i++) {
        const bool param = sh.isparam(i);
        // First, Kelpa must agree with its own rule for the stored value. A departure is a failure
        // whatever CFITSIO reads.
        const T mv = readrule<T>(raw[i], bitpix, sc.has, sc.bscale, sc.bzero);
        t.elements.compared++;
        if (!same(kv[i], mv)) {
            fail.add([&] {
                return "element " + std::to_string(i) + ": Kelpa " + std::to_string(kv[i]) +
                       " departs from its own rule " + std::to_string(mv);
            });
            continue;
        }
        // Next, agreement with CFITSIO counts as agreed; any other value is classified below.
        if (same(kv[i], cv[i])) {
            t.elements.agreed++;
            continue;
        }
        // The range test judges the stored value as a double, scaled for array elements only.
        double x = bitpix > 0 ? static_cast<double>(raw[i].i) : raw[i].d;
        if (sc.has && !param) x = x * sc.bscale + sc.bzero;
        const char *why = nullptr;
        // Reasons are tried in this order: scaled group parameters, then NaN into an integer type,
        // then a value outside T's range. For example, a scaled value of 300 read as unsigned char
        // is out of range.
        if (param && sc.has)
            why =
                "random-groups parameters: scaled by BSCALE and BZERO (CFITSIO: by PSCALn, PZEROn)";
        else if (isint<T> && std::isnan(x))
            why = "NaN into an integer type: -2^31 in its low bits (CFITSIO: undefined)";
        else if (!inrange<T>(x))
            why = "value outside the destination type: wraps or saturates by Kelpa's rule "
                  "(CFITSIO clips)";
        // A difference with no reason found is a failure.
        if (why) {
            byrule(t.elements, why);
        } else {
            fail.add([&] {
                return "element " + std::to_string(i) + ": Kelpa " + std::to_string(kv[i]) +
                       ", CFITSIO " + std::to_string(cv[i]);
            });
        }
    }
}

// The stored element i in file form: big-endian, `size` bytes.
void encode(unsigned char *out, const Stored &s, int bitpix) {
    // Produces the big-endian bytes of the stored value. For example, BITPIX 16 with value -2
    // gives FF FE, the low two bytes of its two's complement.
    const int size = std::abs(bitpix) / 8;
    uint64_t bits;
    if (bitpix == -32) {
        // The float was widened to double when read with scaling off, so narrowing it back
        // restores its bits.
        float v = static_cast<float>(s.d);
        uint32_t u;
        std::memcpy(&u, &v, 4);
        bits = u;
    } else if (bitpix == -64) {
        std::memcpy(&bits, &s.d, 8);
    } else {
        bits = static_cast<uint64_t>(s.i);
    }
    for (int b = 0; b < size; b++)
        out[b] = static_cast<unsigned char>(bits >> (8 * (size - 1 - b)));
}

void compareimage(fitsfile *f, FITSHead h, Tcl_Channel ch, int hdunum, const std::string &bytes,
                  const std::string &where) {
    FITSBasic b = h->basic;
    Keys k{f};
    Shape sh;
    sh.npix = b->datapixls;
    sh.groups = randomgroups(f, hdunum);
    if (sh.groups) {
        sh.gcount = k.i("GCOUNT", 1), sh.pcount = k.i("PCOUNT", 0);
        // Elements per group minus the parameters: 140 / 10 - 2 = 12.
        sh.array = sh.npix / sh.gcount - sh.pcount;
    }
    Scale sc;
    sc.bscale = k.d("BSCALE", 1.0), sc.bzero = k.d("BZERO", 0.0);
    // Scaling counts as present whenever the values differ from 1 and 0.
    sc.has = sc.bscale != 1.0 || sc.bzero != 0.0;

    // The stored values, as CFITSIO reads them with its scaling switched off.
    // (CFITSIO's scaling is not touched for an HDU without data: it fails on those.)
    int st = 0;
    if (sh.npix > 0) fits_set_bscale(f, 1.0, 0.0, &st);
    std::vector<Stored> raw(static_cast<size_t>(sh.npix));
    // Integer data is held as long long and floating data as double, so every stored value fits
    // without loss.
    if (b->bitpix > 0) {
        std::vector<long long> v;
        st = cfread<long long>(f, sh, v);
        for (size_t i = 0; i < v.size(); i++) raw[i].i = v[i];
    } else {
        std::vector<double> v;
        st = cfread<double>(f, sh, v);
        for (size_t i = 0; i < v.size(); i++) raw[i].d = v[i];
    }
    ASSERT_EQ(st, 0) << where << " stored values: " << cferror(st);
    // CFITSIO's scaling is set back to the header's values for the typed reads that follow.
    if (sh.npix > 0) fits_set_bscale(f, sc.bscale, sc.bzero, &st);

    // Pixel type 0: the data unit's bytes as they stand, fill included.
    {
        ft_dataseek(ch, h);
        Buffer p(static_cast<unsigned char *>(ft_dataread(ch, h, nullptr, 0)));
        ASSERT_NE(p, nullptr) << where << " pixtype 0: ft_dataread failed";
        const int size = std::abs(b->bitpix) / 8;
        Tally &t = tally();
        Failures fail(where + " pixtype 0");
        // Each element's bytes at offset i * size must equal the encoded stored value.
        for (long long i = 0; i < sh.npix; i++) {
            unsigned char want[8];
            encode(want, raw[i], b->bitpix);
            t.elements.compared++;
            if (std::memcmp(p.get() + i * size, want, size) == 0)
                t.elements.agreed++;
            else
                fail.add([&] { return "element " + std::to_string(i) + " bytes differ"; });
        }
        // The fill after the last element, up to the end of the last block, must equal the file's
        // bytes at the same offset.
        const size_t from = static_cast<size_t>(h->data) + b->databytes;
        const size_t fill = static_cast<size_t>(b->databloks) * BLOCK - b->databytes;
        LAYOUT_EQ(std::memcmp(p.get() + b->databytes, bytes.data() + from, fill) == 0, true,
                  where + " fill bytes");
    }

    const int bitpix = b->bitpix;
    // -1 reads in the image's own BITPIX. The switch below routes every listed type to the C type
    // CFITSIO reads it as, so each image is compared in all of them.
    for (int pixtype : {-1, 8, 4104, 16, 32, -32, -64, 4112, 4128}) {
        const int code = pixtype == -1 ? bitpix : pixtype;
        switch (code) {
        case 8:
        case 4104:
            comparetyped<unsigned char>(f, h, ch, pixtype, sh, raw, sc, where);
            break;
        case 16:
            comparetyped<short>(f, h, ch, pixtype, sh, raw, sc, where);
            break;
        case 32:
            comparetyped<int>(f, h, ch, pixtype, sh, raw, sc, where);
            break;
        case -32:
            comparetyped<float>(f, h, ch, pixtype, sh, raw, sc, where);
            break;
        case -64:
            comparetyped<double>(f, h, ch, pixtype, sh, raw, sc, where);
            break;
        case 4112:
            comparetyped<unsigned short>(f, h, ch, pixtype, sh, raw, sc, where);
            break;
        case 4128:
            comparetyped<unsigned int>(f, h, ch, pixtype, sh, raw, sc, where);
            break;
        default: // pixel type -1 of a BITPIX 64 image
            comparetyped<long long>(f, h, ch, pixtype, sh, raw, sc, where);
        }
    }
}

// ---- tables ---------------------------------------------------------------------------------

template <typename T> T bigendian(const unsigned char *p) {
    // Bytes are gathered most significant first, then reinterpreted through the unsigned type of
    // the same size. So 3F 80 00 00 as a float is 1.0, and FF FE as a short is -2.
    uint64_t bits = 0;
    for (size_t b = 0; b < sizeof(T); b++) bits = bits << 8 | p[b];
    T v;
    if constexpr (sizeof(T) == 1) {
        v = static_cast<T>(bits);
    } else {
        using U = std::conditional_t<sizeof(T) == 2, uint16_t,
                                     std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
        U u = static_cast<U>(bits);
        std::memcpy(&v, &u, sizeof v);
    }
    return v;
}

char letterof(int code) {
    // The absolute value is taken because descriptor columns come with a negative code. TLONG and
    // TINT both map to J.
    switch (std::abs(code)) {
    case TBIT:
        return 'X';
    case TBYTE:
        return 'B';
    case TLOGICAL:
        return 'L';
    case TSTRING:
        return 'A';
    case TSHORT:
        return 'I';
    case TLONG:
        return 'J';
    case TINT:
        return 'J';
    case TLONGLONG:
        return 'K';
    case TFLOAT:
        return 'E';
    case TDOUBLE:
        return 'D';
    case TCOMPLEX:
        return 'C';
    case TDBLCOMPLEX:
        return 'M';
    default:
        return '?';
    }
}

// n elements of a numeric column (or heap array) at `field`, each of `parts` numbers (2 for
// complex), Kelpa's bytes against CFITSIO's read of the same row in the matching type.
template <typename T>
void comparenumbers(fitsfile *f, int col, long long row, long long n, int parts,
                    const unsigned char *field, int code, Failures &fail) {
    // n counts elements, and complex columns have parts = 2 numbers each, so n * parts values of T
    // are read. A read error is reported once, and those elements are not counted.
    if (n <= 0) return;
    std::vector<T> cv(static_cast<size_t>(n * parts));
    T nul{};
    int any = 0, st = 0;
    fits_read_col(f, code, col, row, 1, n, &nul, cv.data(), &any, &st);
    if (st) {
        fail.add([&] { return "column " + std::to_string(col) + ": " + cferror(st); });
        return;
    }
    Tally &t = tally();
    for (long long i = 0; i < n * parts; i++) {
        // Kelpa's field holds raw big-endian bytes, decoded in steps of sizeof(T).
        T kv = bigendian<T>(field + i * sizeof(T));
        t.elements.compared++;
        if (same(kv, cv[i]))
            t.elements.agreed++;
        else
            fail.add([&] {
                return "column " + std::to_string(col) + " row " + std::to_string(row) +
                       " element " + std::to_string(i) + " differs";
            });
    }
}

// Elements of type letter `type` at `field` against CFITSIO's read of column `col`, row `row`.
void compareelements(fitsfile *f, int col, long long row, char type, long long n, int strwidth,
                     const unsigned char *field, Failures &fail) {
    Tally &t = tally();
    switch (type) {
    case 'B':
        comparenumbers<unsigned char>(f, col, row, n, 1, field, TBYTE, fail);
        break;
    case 'I':
        comparenumbers<short>(f, col, row, n, 1, field, TSHORT, fail);
        break;
    case 'J':
        comparenumbers<int>(f, col, row, n, 1, field, TINT, fail);
        break;
    case 'K':
        comparenumbers<long long>(f, col, row, n, 1, field, TLONGLONG, fail);
        break;
    case 'E':
        comparenumbers<float>(f, col, row, n, 1, field, TFLOAT, fail);
        break;
    case 'D':
        comparenumbers<double>(f, col, row, n, 1, field, TDOUBLE, fail);
        break;
    case 'C':
        comparenumbers<float>(f, col, row, n, 2, field, TCOMPLEX, fail);
        break;
    case 'M':
        comparenumbers<double>(f, col, row, n, 2, field, TDBLCOMPLEX, fail);
        break;
    case 'L': {
        if (n <= 0) break;
        std::vector<char> cv(static_cast<size_t>(n));
        char nul = 0;
        int any = 0, st = 0;
        // A field byte T must match CFITSIO's 1, and any other byte must match a value other than
        // 1. A read error fails every element.
        fits_read_col(f, TLOGICAL, col, row, 1, n, &nul, cv.data(), &any, &st);
        for (long long i = 0; i < n; i++) {
            t.elements.compared++;
            if (st == 0 && (field[i] == 'T') == (cv[i] == 1))
                t.elements.agreed++;
            else
                fail.add([&] { return "logical column " + std::to_string(col) + " differs"; });
        }
        break;
    }
    case 'X': {
        if (n <= 0) break;
        std::vector<char> cv(static_cast<size_t>(n));
        int st = 0;
        fits_read_col_bit(f, col, row, 1, n, cv.data(), &st);
        for (long long i = 0; i < n; i++) {
            t.elements.compared++;
            // Bits run most significant first within each byte: bit 9 is in byte 1, shifted right
            // by 6.
            int kb = (field[i / 8] >> (7 - i % 8)) & 1;
            if (st == 0 && kb == cv[i])
                t.elements.agreed++;
            else
                fail.add([&] { return "bit column " + std::to_string(col) + " differs"; });
        }
        break;
    }
    case 'A': {
        // A field of n characters holds n / w strings of w characters (rAw), or one string.
        const long long w = strwidth > 0 && strwidth < n ? strwidth : n;
        const long long nstr = w > 0 ? n / w : 0;
        if (nstr == 0) break;
        std::vector<std::vector<char>> bufs(static_cast<size_t>(nstr),
                                            std::vector<char>(static_cast<size_t>(w) + 1, '\0'));
        std::vector<char *> strs;
        for (auto &b : bufs) strs.push_back(b.data());
        char nul[] = "";
        int any = 0, st = 0;
        fits_read_col(f, TSTRING, col, row, 1, nstr, nul, strs.data(), &any, &st);
        for (long long s = 0; s < nstr; s++) {
            // Kelpa's string ends at its first NUL and then loses its trailing blanks.
            std::string ks(reinterpret_cast<const char *>(field + s * w), static_cast<size_t>(w));
            ks = rtrim(ks.substr(0, ks.find('\0')));
            t.elements.compared++;
            // CFITSIO gives a blank string as one blank.
            if (st == 0 && ks == rtrim(strs[s]))
                t.elements.agreed++;
            else
                fail.add([&] {
                    return "string column " + std::to_string(col) + " row " + std::to_string(row) +
                           ": Kelpa [" + ks + "], CFITSIO [" + strs[s] + "] " +
                           (st ? cferror(st) : "");
                });
        }
        break;
    }
    default:
        fail.add([&] { return "column " + std::to_string(col) + " of unknown type"; });
    }
}

void comparebinary(fitsfile *f, FITSHead h, const unsigned char *data, const std::string &where) {
    FITSTable tab = h->table;
    Keys k{f};
    const long long naxis1 = k.i("NAXIS1", 0), nrows = k.i("NAXIS2", 0);
    // heapstart, taken from CFITSIO's internal record, is the heap's offset from the data start.
    const long long heap = f->Fptr->heapstart;
    for (int n = 1; n <= tab->tfields; n++) {
        const _FITSTCol &c = tab->col[n - 1];
        const std::string at = where + " column " + std::to_string(n);
        char ttype[FLEN_VALUE] = "", tunit[FLEN_VALUE] = "", dtype[FLEN_VALUE] = "",
             tdisp[FLEN_VALUE] = "";
        LONGLONG repeat = 0, nulval = 0;
        double scale = 1, zero = 0;
        int st = 0, code = 0;
        long crepeat = 0, cwidth = 0;
        fits_get_bcolparmsll(f, n, ttype, tunit, dtype, &repeat, &scale, &zero, &nulval, tdisp,
                             &st);
        // code is negative for a descriptor column, which selects the descriptor branch below.
        fits_get_coltype(f, n, &code, &crepeat, &cwidth, &st);
        ASSERT_EQ(st, 0) << at << ": " << cferror(st);

        LAYOUT_EQ(std::string(c.name ? c.name : ""), std::string(ttype), at + " name");
        LAYOUT_EQ(std::string(c.unit ? c.unit : ""), std::string(tunit), at + " unit");
        LAYOUT_EQ(std::string(c.disp ? c.disp : ""), std::string(tdisp), at + " disp");
        LAYOUT_EQ(c.scale, scale, at + " scale");
        LAYOUT_EQ(c.zero, zero, at + " zero");
        const std::string tnull = "TNULL" + std::to_string(n);
        LAYOUT_EQ(c.has_blank, k.has(tnull.c_str()) ? 1 : 0, at + " has_blank");
        // dblank is compared only where TNULLn exists.
        if (c.has_blank) LAYOUT_EQ(c.dblank, static_cast<double>(nulval), at + " dblank");

        const long long tbcol = f->Fptr->tableptr[n - 1].tbcol;
        // A field reaches the next column's start or, for the last column, the row end. TBCOL 8
        // followed by 20 gives a width of 12.
        const long long next = n < tab->tfields ? f->Fptr->tableptr[n].tbcol : naxis1;
        LAYOUT_EQ(static_cast<long long>(c.offset), tbcol, at + " offset");
        LAYOUT_EQ(static_cast<long long>(c.width), next - tbcol, at + " width");

        const char letter = letterof(code);
        if (code < 0) {
            // A descriptor column: Kelpa describes the row field as two integers (element count,
            // heap offset), 32-bit for P and 64-bit for Q. CFITSIO keeps the maximum only in the
            // TFORMn text it parsed.
            const char *form = f->Fptr->tableptr[n - 1].tform;
            const bool q = std::strchr(form, 'Q') != nullptr;
            long long max = -1;
            // The maximum is the number after the parenthesis, for example 100 from a TFORM ending
            // in (100). Without a parenthesis, max stays -1.
            if (const char *paren = std::strchr(form, '(')) max = std::atoll(paren + 1);
            LAYOUT_EQ(c.type, q ? 'K' : 'J', at + " descriptor type");
            LAYOUT_EQ(c.n, 2, at + " descriptor n");
            LAYOUT_EQ(c.width, q ? 16 : 8, at + " descriptor width");
            noted("descriptor column described as two integers (CFITSIO: one descriptor)");
            if (max >= 0) {
                LAYOUT_EQ(c.vla_type, static_cast<int>(letter), at + " vla_type");
                LAYOUT_EQ(static_cast<long long>(c.vla_max), max, at + " vla_max");
                LAYOUT_EQ(std::string(c.vla ? c.vla : ""),
                          k.s(("TFORM" + std::to_string(n)).c_str(), ""), at + " vla");
                LAYOUT_EQ(c.heap, 0, at + " heap");
            } else {
                // Without "(max)" Kelpa keeps no element type: a bare descriptor into the heap.
                LAYOUT_EQ(c.heap, 1, at + " heap");
                LAYOUT_EQ(c.vla == nullptr && c.vla_type == 0, true, at + " bare descriptor");
                noted("descriptor without (max): bare heap descriptor, element type not kept "
                      "(CFITSIO: knows it from the letter)");
            }
        } else {
            LAYOUT_EQ(c.type, static_cast<int>(letter), at + " type");
            LAYOUT_EQ(static_cast<long long>(c.n), static_cast<long long>(crepeat), at + " repeat");
            // For A columns the precision holds the string width CFITSIO reports; X columns have
            // no element size to check.
            if (letter == 'A')
                LAYOUT_EQ(static_cast<long long>(c.prec), static_cast<long long>(cwidth),
                          at + " string width");
            else if (letter != 'X')
                LAYOUT_EQ(static_cast<long long>(c.size), static_cast<long long>(cwidth),
                          at + " element size");
        }

        // The fields that Kelpa's description locates, against CFITSIO's reads of the stored
        // values (column scaling off).
        fits_set_tscale(f, n, 1.0, 0.0, &st);
        Failures fail(at);
        for (long long row = 1; row <= nrows; row++) {
            // Only fields inside the row are read (a wrong description has failed above).
            if (c.offset < 0 || c.width < 0 || c.offset + static_cast<long long>(c.width) > naxis1)
                break;
            // Rows lie NAXIS1 bytes apart from the start of the data buffer.
            const unsigned char *field = data + (row - 1) * naxis1 + c.offset;
            if (code >= 0) {
                // A fixed column has c.n elements, and c.prec gives the string width used by A
                // columns.
                compareelements(f, n, row, letter, c.n, c.prec, field, fail);
                continue;
            }
            LONGLONG len = 0, off = 0;
            st = 0;
            fits_read_descriptll(f, n, row, &len, &off, &st);
            long long klen, koff;
            // Q descriptors hold two 64-bit integers and P descriptors two 32-bit ones, both
            // big-endian.
            if (c.type == 'K')
                klen = bigendian<long long>(field), koff = bigendian<long long>(field + 8);
            else
                klen = bigendian<int>(field), koff = bigendian<int>(field + 4);
            Tally &t = tally();
            t.elements.compared += 2;
            if (st == 0 && klen == len && koff == off) {
                t.elements.agreed += 2;
            } else {
                fail.add([&] { return "descriptor of row " + std::to_string(row) + " differs"; });
                continue; // its array is not looked for
            }
            // A row longer than the declared maximum is reported, but its array is still compared.
            if (c.vla_max > 0 && klen > c.vla_max)
                fail.add([&] { return "row " + std::to_string(row) + " is longer than vla_max"; });
            // The array lies at the heap start plus the row's offset, both counted from the data
            // start.
            const unsigned char *arr = data + heap + koff;
            compareelements(f, n, row, static_cast<char>(c.vla_type), klen, 0, arr, fail);
        }
    }
}

void compareascii(fitsfile *f, FITSHead h, const unsigned char *data, const std::string &where) {
    FITSTable tab = h->table;
    Keys k{f};
    const long long naxis1 = k.i("NAXIS1", 0), nrows = k.i("NAXIS2", 0);
    std::vector<long> tbcols(static_cast<size_t>(tab->tfields) + 1, naxis1 + 1);
    for (int n = 1; n <= tab->tfields; n++) {
        const _FITSTCol &c = tab->col[n - 1];
        const std::string at = where + " column " + std::to_string(n);
        char ttype[FLEN_VALUE] = "", tunit[FLEN_VALUE] = "", tform[FLEN_VALUE] = "",
             nulstr[FLEN_VALUE] = "", tdisp[FLEN_VALUE] = "";
        long tbcol = 0, width = 0;
        int decimals = 0, dtype = 0, st = 0;
        double scale = 1, zero = 0;
        fits_get_acolparms(f, n, ttype, &tbcol, tunit, tform, &scale, &zero, nulstr, tdisp, &st);
        fits_ascii_tform(tform, &dtype, &width, &decimals, &st);
        ASSERT_EQ(st, 0) << at << ": " << cferror(st);
        // next defaults to one past the row, so the last column's width reaches the row end. TBCOL
        // 11 in a row of 20 bytes gives 21 - 11 = 10.
        long next = naxis1 + 1;
        if (n < tab->tfields) {
            char t2[FLEN_VALUE], u2[FLEN_VALUE], f2[FLEN_VALUE], s2[FLEN_VALUE], d2[FLEN_VALUE];
            double a, z;
            // Only the next column's TBCOL is used from this call.
            fits_get_acolparms(f, n + 1, t2, &next, u2, f2, &a, &z, s2, d2, &st);
        }
        LAYOUT_EQ(std::string(c.name ? c.name : ""), std::string(ttype), at + " name");
        LAYOUT_EQ(std::string(c.unit ? c.unit : ""), std::string(tunit), at + " unit");
        LAYOUT_EQ(c.type, 'A', at + " type");
        LAYOUT_EQ(c.n, 1, at + " n");
        // TBCOL counts from 1, while Kelpa's offset counts from 0.
        LAYOUT_EQ(static_cast<long>(c.offset), tbcol - 1, at + " offset");
        LAYOUT_EQ(static_cast<long>(c.size), width, at + " field width");
        LAYOUT_EQ(c.prec, decimals, at + " decimals");
        // Kelpa's width runs to the next column's start (the last: to the end of the row).
        LAYOUT_EQ(static_cast<long>(c.width), next - tbcol, at + " width");
        LAYOUT_EQ(c.scale, scale, at + " scale");
        LAYOUT_EQ(c.zero, zero, at + " zero");
        // CFITSIO marks a column without TNULLn by a null string of one character 1.
        if (nulstr[0] == 1 && nulstr[1] == 0) nulstr[0] = 0;
        LAYOUT_EQ(std::string(c.ablank ? c.ablank : ""), std::string(nulstr), at + " null string");

        // Only fields inside the row are read (a wrong description has failed above).
        if (c.offset < 0 || c.size < 0 || c.offset + static_cast<long long>(c.size) > naxis1)
            continue;
        fits_set_tscale(f, n, 1.0, 0.0, &st);
        Failures fail(at);
        Tally &t = tally();
        for (long long row = 1; row <= nrows; row++) {
            const char *field =
                reinterpret_cast<const char *>(data + (row - 1) * naxis1 + c.offset);
            // The field is c.size characters, and both sides are compared with blanks trimmed at
            // both ends.
            std::string ks(field, static_cast<size_t>(c.size));
            t.elements.compared++;
            // CFITSIO's string read of an ASCII field gives its characters, numbers included.
            char buf[FLEN_VALUE * 4] = "";
            char *strs[1] = {buf};
            char nul[] = "";
            int any = 0;
            st = 0;
            fits_read_col(f, TSTRING, n, row, 1, 1, nul, strs, &any, &st);
            std::string cs = buf;
            if (st == 0 && trim(ks) == trim(cs))
                t.elements.agreed++;
            else
                fail.add([&] {
                    return "row " + std::to_string(row) + ": Kelpa [" + ks + "], CFITSIO [" + cs +
                           "]";
                });
        }
    }
}

void comparetable(fitsfile *f, FITSHead h, Tcl_Channel ch, int type, const std::string &where) {
    FITSTable tab = h->table;
    ASSERT_NE(tab, nullptr) << where << ": no table description";
    int ncols = 0, st = 0;
    fits_get_num_cols(f, &ncols, &st);
    LAYOUT_EQ(tab->tabtype, type == ASCII_TBL ? 1 : 0, where + " tabtype");
    LAYOUT_EQ(tab->tfields, ncols, where + " tfields");
    // With differing column counts, the per-column comparisons would pair the wrong columns, so
    // they are skipped.
    if (tab->tfields != ncols) return;
    ft_dataseek(ch, h);
    // The whole data unit, heap included, is read as raw bytes, and the field checks index into
    // it.
    Buffer p(static_cast<unsigned char *>(ft_dataread(ch, h, nullptr, 0)));
    ASSERT_NE(p, nullptr) << where << ": ft_dataread of the table failed";
    if (type == ASCII_TBL)
        compareascii(f, h, p.get(), where);
    else
        comparebinary(f, h, p.get(), where);
}

} // namespace

int comparefile(const std::string &path) {
    // The text after the last slash names the file in messages. Without a slash, rfind gives npos
    // and npos + 1 wraps to 0, so the whole path is kept.
    const std::string name = path.substr(path.rfind('/') + 1);
    CFile cf;
    int st = 0;
    fits_open_file(&cf.f, path.c_str(), READONLY, &st);
    if (st) {
        ADD_FAILURE() << name << ": CFITSIO cannot open it: " << cferror(st);
        return -1;
    }
    int nhdu = 0;
    fits_get_num_hdus(cf, &nhdu, &st);
    Chan ch(path, "r");
    if (!ch) {
        ADD_FAILURE() << name << ": no channel";
        return -1;
    }
    // The file's bytes, used to check the fill of image data units.
    const std::string bytes = readbytes(path);
    int found = 0;
    for (int k = 1; k <= nhdu; k++) {
        const std::string where = name + " HDU " + std::to_string(k);
        int type = 0;
        LONGLONG hs = 0, ds = 0, de = 0;
        // CFITSIO routines do nothing once status is non-zero, so one check after both calls
        // covers them.
        fits_movabs_hdu(cf, k, &type, &st);
        fits_get_hduaddrll(cf, &hs, &ds, &de, &st);
        if (st) {
            ADD_FAILURE() << where << ": " << cferror(st);
            break;
        }
        // Kelpa reaches each HDU only by its own walk, so its channel must already stand at
        // CFITSIO's header start.
        LAYOUT_EQ(static_cast<long long>(Tcl_Tell(ch)), hs, where + " reached by Kelpa's walk");
        Head h(ft_headread(ch));
        if (!h.h) {
            ADD_FAILURE() << where << ": Kelpa reads no header";
            break;
        }
        found++;
        comparecards(cf, h, where);
        comparekeywords(cf, h, where);
        comparebasic(cf, h, type, k, hs, ds, de, where);
        // Without a basic description Kelpa cannot locate the data, so the walk stops.
        if (!h->basic) break;
        if (type == IMAGE_HDU)
            compareimage(cf, h, ch, k, bytes, where);
        else
            comparetable(cf, h, ch, type, where);

        // On to the next HDU with Kelpa's own skip.
        ft_dataseek(ch, h);
        const off_t at = ft_dataskip(ch, h, nullptr);
        // The returned offset is checked only when the HDU has data; the channel position must
        // reach the data end in every case.
        if (h->basic->databytes > 0) LAYOUT_EQ(static_cast<long long>(at), de, where + " skip");
        LAYOUT_EQ(static_cast<long long>(Tcl_Tell(ch)), de, where + " after the data unit");
    }
    // Kelpa must find no further header after the last HDU.
    Head after(ft_headread(ch));
    LAYOUT_EQ(after.h == nullptr, true, name + " nothing after the last HDU");
    tally().files++;
    tally().hdus += found;
    // Returns the number of HDUs whose header Kelpa read, or -1 when the file or channel cannot be
    // opened.
    return found;
}

} // namespace interop
