// test_kelpa_writes.cpp -- files written by Kelpa, read by CFITSIO and checked by fitsverify:
// headers built with the setters, inserters and appenders; data written with ft_datawrite in
// every pixel type, with and without scaling; tables laid out by Kelpa's column descriptions;
// descriptions stored back into the cards. CFITSIO must read the values that were written,
// fitsverify must find nothing to report, and comparefile must agree on everything.
#include "interop.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>

using namespace interop;

namespace {

// Writes headers (and the data given for each) to a new file through one channel.
class Writer {
  public:
    explicit Writer(const std::string &path) : ch_(path, "w") {}
    // The header, then its data in pixel type `pixtype` (nothing when data is null and the
    // header describes no data).
    void hdu(FITSHead h, void *data = nullptr, int pixtype = 0) {
        ASSERT_TRUE(ch_);
        ASSERT_EQ(ft_headwrite(ch_, h), 1);
        if (data || h->basic->databytes > 0) {
            ASSERT_EQ(ft_datawrite(ch_, h, data, pixtype), 1);
        }
    }
    void close() { ASSERT_TRUE(ch_.close()); }

  private:
    Chan ch_;
};

// fitsverify finds no error and no warning in a file Kelpa wrote.
void verified(const std::string &path) {
    Verdict v = fitsverify(path);
    ASSERT_TRUE(v.ran) << "fitsverify did not run: " << v.report;
    EXPECT_EQ(v.errors, 0) << v.report;
    EXPECT_EQ(v.warnings, 0) << v.report;
}

// The cards of an image HDU, made with the appenders and setters: NAXISk are created by the
// setter after their numbered relatives, BSCALE and BZERO in front of END.
FITSHead imagehead(bool primary, int bitpix, const std::vector<int> &axes, double bscale = 1,
                   double bzero = 0, const char *extname = nullptr, bool extend = false) {
    FITSHead h = ft_headinit(nullptr, 0);
    if (primary)
        ft_headappl(h, "SIMPLE", 0, 1, "conforms to FITS");
    else
        ft_headapps(h, "XTENSION", 0, "IMAGE", "image extension");
    ft_headappi(h, "BITPIX", 0, bitpix, "bits per data value");
    ft_headappi(h, "NAXIS", 0, static_cast<int>(axes.size()), "number of axes");
    for (size_t k = 0; k < axes.size(); k++)
        ft_headseti(h, "NAXIS", static_cast<int>(k + 1), axes[k], nullptr, 0);
    if (primary && extend) ft_headappl(h, "EXTEND", 0, 1, "extensions may follow");
    if (!primary) {
        ft_headappi(h, "PCOUNT", 0, 0, nullptr);
        ft_headappi(h, "GCOUNT", 0, 1, nullptr);
    }
    if (bscale != 1)
        ft_headsetr(h, "BSCALE", 0, bscale, 15, "physical = stored x BSCALE + BZERO", 0);
    if (bzero != 0) ft_headsetr(h, "BZERO", 0, bzero, 15, nullptr, 0);
    if (extname) ft_headapps(h, "EXTNAME", 0, extname, nullptr);
    ft_syncdata(h);
    return h;
}

// CFITSIO's value of a keyword of type T, and whether it read one.
template <typename T>
bool cfkey(fitsfile *f, int code, const char *key, T &v, std::string *comm = nullptr) {
    char c[FLEN_COMMENT] = "";
    int st = 0;
    fits_read_key(f, code, key, &v, c, &st);
    if (comm) *comm = c;
    return st == 0;
}

void keyvalue(bool agree, const std::string &what) {
    Tally &t = tally();
    t.keywords.compared++;
    if (agree)
        t.keywords.agreed++;
    else
        ADD_FAILURE() << what;
}

// ---- headers --------------------------------------------------------------------------------

struct StringKey {
    const char *key, *value, *comment;
};

const StringKey kStrings[] = {
    {"PLAIN", "a plain string", "a comment"},
    {"OBRIEN", "O'Brien", "one quote inside"},
    {"QUOTES", "''", "two quotes only"},
    {"ENDS", "'quoted at both ends'", nullptr},
    {"EMPTY", "", "an empty string"},
    {"LEADING", "   three blanks first", nullptr},
    {"SLASHES", "a/b // c", "slashes inside the string"},
    {"FULL68", "12345678901234567890123456789012345678901234567890123456789012345678", nullptr},
    {"TOOLONG",
     "This string is longer than a card can hold, so Kelpa keeps what fits and "
     "drops the rest of it",
     nullptr},
    {"MANYQ", "''''''''''''''''''''''''''''''''''''''''''''''''", "quotes doubled past the card"},
    {"LONGCOMM", "short",
     "a comment far too long for the card: it goes on and on and on and "
     "on until it is cut at the card's end"},
};

// What CFITSIO reads of a string Kelpa wrote: the value undoubled, with its trailing blanks
// dropped; a value too long for the card is cut, never inside a doubled quote.
void checkstring(fitsfile *f, const StringKey &s) {
    char v[FLEN_VALUE] = "", c[FLEN_COMMENT] = "";
    int st = 0;
    fits_read_key(f, TSTRING, s.key, v, c, &st);
    const std::string want = s.value, got = v;
    std::string fits = want;
    while (!fits.empty() && fits.back() == ' ') fits.pop_back();
    int doubled = 0;
    for (char ch : want) doubled += ch == '\'' ? 2 : 1;
    if (doubled <= 68)
        keyvalue(st == 0 && got == fits, std::string(s.key) + ": CFITSIO reads [" + got + "]");
    else
        keyvalue(st == 0 && !got.empty() && want.compare(0, got.size(), got) == 0,
                 std::string(s.key) + ": CFITSIO reads [" + got + "], not a prefix");
    if (s.comment) {
        // The comment, or as much of it as the card had room for (none after a full value).
        const std::string cc = c;
        keyvalue(std::string(s.comment).compare(0, cc.size(), cc) == 0,
                 std::string(s.key) + ": comment [" + cc + "]");
    }
}

const double kReals[] = {0.0,          1.0,           -1.0,
                         0.1,          1.0 / 3,       M_PI,
                         -M_PI * 1e10, 6.02214076e23, 1.602176634e-19,
                         1e-300,       -1e300,        123456789.123456789,
                         0.5,          1e15,          2.5e-5,
                         1e-307,       -0.0,          65535.99,
                         1e-1};
const int kPrecs[] = {0, 1, 3, 7, 10, 15, 17, 20};

// A primary header made from nothing: appenders for the required keywords, setters creating
// axes and reals, inserters placing cards after a given one, commentary cards, and setters
// rewriting cards in place. CFITSIO reads every value back; fitsverify finds nothing.
TEST(KelpaWrites, HeaderBuiltCardByCard) {
    TempDir dir;
    const std::string path = dir.path("header.fits");
    Head h(imagehead(true, 16, {7, 3}));
    for (const StringKey &s : kStrings) ft_headapps(h, s.key, 0, s.value, s.comment);
    ft_headappi(h, "IMIN", 0, INT_MIN, "the smallest integer");
    ft_headappi(h, "IMAX", 0, INT_MAX, "the largest");
    ft_headappi(h, "IZERO", 0, 0, nullptr);
    ft_headappl(h, "LTRUE", 0, 1, "true");
    ft_headappl(h, "LFALSE", 0, 0, nullptr);
    ft_headappv(h, "RAWV", 0, "1.25E3", "a value text written as it stands");
    for (size_t i = 0; i < std::size(kReals); i++)
        for (size_t p = 0; p < std::size(kPrecs); p++) {
            char key[9];
            std::snprintf(key, sizeof key, "R%02dP%02d", static_cast<int>(i), kPrecs[p]);
            ft_headsetr(h, key, 0, kReals[i], kPrecs[p], p % 2 ? "a real" : nullptr, 0);
        }
    // Inserted after a given card; a setter rewrites it in place, keeping its comment.
    FITSCard plain = ft_headfind(h, "PLAIN", 0, 0);
    ASSERT_NE(plain, nullptr);
    FITSCard ins = ft_headinsi(h, "INSI", 0, 41, "inserted after PLAIN", plain);
    ins = ft_headinsr(h, "INSR", 0, 2.75, 4, "after INSI", ins);
    ins = ft_headinsl(h, "INSL", 0, 1, nullptr, ins);
    ins = ft_headinss(h, "INSS", 0, "it's inserted", "after INSL", ins);
    ft_headinsv(h, "INSV", 0, "-17", "a value text", ins);
    ft_headseti(h, "INSI", 0, 42, FT_Comment, 0);
    ft_headsetl(h, "LFALSE", 0, 1, "was false", 0);
    ft_headsets(h, "PLAIN", 0, "rewritten in place", FT_Comment, 0);
    ft_headappv(h, "HISTORY", 0, "written by Kelpa's appenders, setters and inserters", nullptr);
    ft_headapps(h, "COMMENT", 0, "a commentary card made by the string appender", nullptr);
    ft_headappv(h, "", 0, "a blank keyword", nullptr);
    ft_syncdata(h);

    std::vector<short> data(21);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<short>(i * 1000 - 10000);
    std::vector<short> copy = data; // converted in place on writing
    Writer w(path);
    w.hdu(h, copy.data(), -1);
    w.close();

    verified(path);
    EXPECT_EQ(comparefile(path), 1);

    CFile cf;
    int st = 0;
    fits_open_file(&cf.f, path.c_str(), READONLY, &st);
    CF_OK(st);
    for (const StringKey &s : kStrings)
        if (std::strcmp(s.key, "PLAIN") != 0) checkstring(cf, s);
    checkstring(cf, {"PLAIN", "rewritten in place", "a comment"});
    checkstring(cf, {"INSS", "it's inserted", "after INSL"});
    int i = 0;
    keyvalue(cfkey(cf.f, TINT, "IMIN", i) && i == INT_MIN, "IMIN");
    keyvalue(cfkey(cf.f, TINT, "IMAX", i) && i == INT_MAX, "IMAX");
    keyvalue(cfkey(cf.f, TINT, "IZERO", i) && i == 0, "IZERO");
    std::string comm;
    keyvalue(cfkey(cf.f, TINT, "INSI", i, &comm) && i == 42 && comm == "inserted after PLAIN",
             "INSI: " + std::to_string(i) + " / " + comm);
    keyvalue(cfkey(cf.f, TINT, "INSV", i) && i == -17, "INSV");
    keyvalue(cfkey(cf.f, TLOGICAL, "LTRUE", i) && i == 1, "LTRUE");
    keyvalue(cfkey(cf.f, TLOGICAL, "LFALSE", i, &comm) && i == 1 && comm == "was false", "LFALSE");
    keyvalue(cfkey(cf.f, TLOGICAL, "INSL", i) && i == 1, "INSL");
    double d = 0;
    keyvalue(cfkey(cf.f, TDOUBLE, "INSR", d) && d == 2.75, "INSR");
    keyvalue(cfkey(cf.f, TDOUBLE, "RAWV", d) && d == 1250, "RAWV");

    // Reals: within half a unit of the last printed digit, exact from 17 digits on.
    for (size_t r = 0; r < std::size(kReals); r++)
        for (int prec : kPrecs) {
            char key[9];
            std::snprintf(key, sizeof key, "R%02dP%02d", static_cast<int>(r), prec);
            const double v = kReals[r];
            keyvalue(cfkey(cf.f, TDOUBLE, key, d), std::string(key) + ": CFITSIO reads nothing");
            const double unit = 0.5 * std::pow(10.0, -prec);
            const bool close =
                std::fabs(d - v) <= std::max(unit, unit * std::fabs(v)) * (1 + 1e-9) ||
                std::fabs(d - v) <= std::fabs(v) * 1e-15;
            char msg[160];
            std::snprintf(msg, sizeof msg, "%s: wrote %.17g, CFITSIO reads %.17g", key, v, d);
            keyvalue(prec >= 17 ? same(d, v) : close, msg);
        }

    // The inserted cards follow PLAIN in order.
    int nkeys = 0, more = 0;
    fits_get_hdrspace(cf, &nkeys, &more, &st);
    std::vector<std::string> order;
    for (int k = 1; k <= nkeys; k++) {
        char name[FLEN_KEYWORD], value[FLEN_VALUE], c[FLEN_COMMENT];
        fits_read_keyn(cf, k, name, value, c, &st);
        order.push_back(name);
    }
    auto at = std::find(order.begin(), order.end(), "PLAIN");
    ASSERT_LT(at + 5, order.end());
    EXPECT_EQ(std::vector<std::string>(at, at + 6),
              (std::vector<std::string>{"PLAIN", "INSI", "INSR", "INSL", "INSS", "INSV"}));
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
              (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2"}));
}

// ---- data in every pixel type ---------------------------------------------------------------

struct Scaling {
    const char *name;
    double bscale, bzero;
};

// Memory values of type M for a data unit: integers over the type's range, reals of every kind.
template <typename M> std::vector<M> memvalues(size_t n, uint64_t seed) {
    std::vector<M> v(n);
    if constexpr (isint<M>) {
        std::vector<long long> x =
            intvalues(std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), n, seed);
        for (size_t i = 0; i < n; i++) v[i] = static_cast<M>(x[i]);
    } else {
        std::vector<double> x = realvalues(std::is_same_v<M, float>, n, seed);
        for (size_t i = 0; i < n; i++) v[i] = static_cast<M>(x[i]);
    }
    return v;
}

// One HDU written from memory type M into stored type S, then read by CFITSIO: the stored
// values are Kelpa's writing rule applied to the memory values, and CFITSIO's read of them into
// M gives back each value that the stored type can hold.
template <typename M, typename S> struct DataHdu {
    int pixtype, bitpix;
    Scaling sc;
    std::vector<M> values;

    bool hasscale() const { return sc.bscale != 1 || sc.bzero != 0; }

    void write(Writer &w, int index) {
        values = memvalues<M>(97 * 3, static_cast<uint64_t>(index));
        const std::string name = "P" + std::to_string(pixtype) + "_" + sc.name;
        Head h(imagehead(false, bitpix, {97, 3}, sc.bscale, sc.bzero, name.c_str()));
        std::vector<M> copy = values; // ft_datawrite may convert it in place
        w.hdu(h, copy.data(), pixtype);
    }

    void check(fitsfile *f, int hdunum, const std::string &file) {
        const std::string at = file + " HDU " + std::to_string(hdunum) + " (pixtype " +
                               std::to_string(pixtype) + ", " + sc.name + ")";
        int st = 0, type = 0;
        fits_movabs_hdu(f, hdunum, &type, &st);
        const long long n = static_cast<long long>(values.size());
        std::vector<S> stored(values.size());
        S nul{};
        int any = 0;
        fits_set_bscale(f, 1.0, 0.0, &st);
        fits_read_img(f, codeof(), 1, n, &nul, stored.data(), &any, &st);
        ASSERT_EQ(st, 0) << at << ": " << cferror(st);
        Tally &t = tally();
        int bad = 0;
        for (size_t i = 0; i < values.size(); i++) {
            const S want = writerule<S>(values[i], hasscale(), sc.bscale, sc.bzero);
            t.elements.compared++;
            if (same(stored[i], want))
                t.elements.agreed++;
            else if (bad++ < 5)
                ADD_FAILURE() << at << " element " << i << ": stored " << +stored[i]
                              << ", Kelpa's rule " << +want;
        }

        // Back into the memory type, with CFITSIO's scaling.
        std::vector<M> back(values.size());
        M mnul{};
        fits_set_bscale(f, sc.bscale, sc.bzero, &st);
        fits_read_img(f, mcode(), 1, n, &mnul, back.data(), &any, &st);
        ASSERT_TRUE(st == 0 || st == NUM_OVERFLOW) << at << ": " << cferror(st);
        for (size_t i = 0; i < values.size(); i++) {
            t.elements.compared++;
            const S s = writerule<S>(values[i], hasscale(), sc.bscale, sc.bzero);
            Stored x;
            if constexpr (isint<S>)
                x.i = s;
            else
                x.d = s;
            const bool holds =
                same(readrule<M>(x, bitpix, hasscale(), sc.bscale, sc.bzero), values[i]);
            double phys = isint<S> ? static_cast<double>(x.i) : x.d;
            if (hasscale()) phys = phys * sc.bscale + sc.bzero;
            if (same(back[i], values[i]))
                t.elements.agreed++;
            else if (!inrange<M>(phys))
                byrule(t.elements,
                       "value outside the destination type: wraps or saturates by Kelpa's rule "
                       "(CFITSIO clips)");
            else if (!holds)
                byrule(t.elements,
                       "value the stored type cannot hold: stored by Kelpa's rule (truncated "
                       "toward zero, wrapped or saturated), so it reads back changed");
            else if (bad++ < 5)
                ADD_FAILURE() << at << " element " << i << ": wrote " << +values[i]
                              << ", CFITSIO reads " << +back[i];
        }
    }

    static int codeof() { return code<S>(); }
    static int mcode() { return code<M>(); }
    template <typename T> static int code() {
        if constexpr (std::is_same_v<T, unsigned char>) return TBYTE;
        if constexpr (std::is_same_v<T, short>) return TSHORT;
        if constexpr (std::is_same_v<T, unsigned short>) return TUSHORT;
        if constexpr (std::is_same_v<T, int>) return TINT;
        if constexpr (std::is_same_v<T, unsigned int>) return TUINT;
        if constexpr (std::is_same_v<T, float>) return TFLOAT;
        return TDOUBLE;
    }
};

// Type-erased holder of the HDUs of one file.
struct AnyHdu {
    std::function<void(Writer &, int)> write;
    std::function<void(fitsfile *, int, const std::string &)> check;
};

template <typename S> void addhdus(std::vector<AnyHdu> &hdus, int bitpix, const Scaling &sc) {
    auto add = [&](auto tag, int pixtype) {
        using M = decltype(tag);
        auto d = std::make_shared<DataHdu<M, S>>();
        d->pixtype = pixtype, d->bitpix = bitpix, d->sc = sc;
        hdus.push_back(
            {[d](Writer &w, int i) { d->write(w, i); },
             [d](fitsfile *f, int n, const std::string &file) { d->check(f, n, file); }});
    };
    add(S{}, -1);
    add(static_cast<unsigned char>(0), 8);
    add(static_cast<unsigned char>(0), 4104);
    add(short{}, 16);
    add(int{}, 32);
    add(float{}, -32);
    add(double{}, -64);
    add(static_cast<unsigned short>(0), 4112);
    add(static_cast<unsigned int>(0), 4128);
}

struct DataCase {
    const char *name;
    int bitpix;
    std::vector<Scaling> scalings;
};

const DataCase kData[] = {
    {"u8", 8, {{"plain", 1, 0}, {"scaled", 0.5, 10}, {"signed", 1, -128}}},
    {"i16", 16, {{"plain", 1, 0}, {"scaled", 0.01, -3.5}, {"unsigned", 1, 32768}}},
    {"i32", 32, {{"plain", 1, 0}, {"scaled", 1e-4, 100}, {"unsigned", 1, 2147483648.0}}},
    {"f32", -32, {{"plain", 1, 0}, {"scaled", 2, -1}}},
    {"f64", -64, {{"plain", 1, 0}, {"scaled", 1e-3, 7}}},
};

std::ostream &operator<<(std::ostream &os, const DataCase &c) {
    return os << c.name;
}

class KelpaData : public ::testing::TestWithParam<DataCase> {};

// Every pixel type with each scaling, one IMAGE extension apiece, plus the stored values given
// as raw bytes (pixel type 0).
TEST_P(KelpaData, EveryPixelTypeAndScaling) {
    const DataCase &c = GetParam();
    TempDir dir;
    const std::string file = std::string("data_") + c.name + ".fits";
    const std::string path = dir.path(file);
    std::vector<AnyHdu> hdus;
    for (const Scaling &sc : c.scalings) {
        switch (c.bitpix) {
        case 8:
            addhdus<unsigned char>(hdus, 8, sc);
            break;
        case 16:
            addhdus<short>(hdus, 16, sc);
            break;
        case 32:
            addhdus<int>(hdus, 32, sc);
            break;
        case -32:
            addhdus<float>(hdus, -32, sc);
            break;
        default:
            addhdus<double>(hdus, -64, sc);
        }
    }

    Writer w(path);
    Head primary(imagehead(true, 8, {}, 1, 0, nullptr, true));
    w.hdu(primary);
    for (size_t i = 0; i < hdus.size(); i++) hdus[i].write(w, static_cast<int>(i) + 1);

    // Pixel type 0: the stored values' bytes as they stand, big-endian.
    const int size = std::abs(c.bitpix) / 8;
    std::vector<unsigned char> raw(97 * 3 * static_cast<size_t>(size));
    std::vector<Stored> want(97 * 3);
    if (c.bitpix > 0) {
        long long lo, hi;
        bitpixrange(c.bitpix, lo, hi);
        std::vector<long long> v = intvalues(lo, hi, want.size(), 99);
        for (size_t i = 0; i < want.size(); i++) want[i].i = v[i];
    } else {
        std::vector<double> v = realvalues(c.bitpix == -32, want.size(), 99);
        for (size_t i = 0; i < want.size(); i++) want[i].d = v[i];
    }
    for (size_t i = 0; i < want.size(); i++) {
        uint64_t bits;
        if (c.bitpix == -32) {
            float fv = static_cast<float>(want[i].d);
            uint32_t u;
            std::memcpy(&u, &fv, 4);
            bits = u;
        } else if (c.bitpix == -64) {
            std::memcpy(&bits, &want[i].d, 8);
        } else {
            bits = static_cast<uint64_t>(want[i].i);
        }
        for (int b = 0; b < size; b++)
            raw[i * size + b] = static_cast<unsigned char>(bits >> (8 * (size - 1 - b)));
    }
    const std::vector<unsigned char> rawcopy = raw;
    Head rawhead(imagehead(false, c.bitpix, {97, 3}, 1, 0, "RAW"));
    w.hdu(rawhead, raw.data(), 0);
    EXPECT_EQ(raw, rawcopy); // pixel type 0 leaves the caller's bytes alone
    w.close();

    verified(path);
    EXPECT_EQ(comparefile(path), static_cast<int>(hdus.size()) + 2);

    CFile cf;
    int st = 0;
    fits_open_file(&cf.f, path.c_str(), READONLY, &st);
    CF_OK(st);
    for (size_t i = 0; i < hdus.size(); i++) hdus[i].check(cf, static_cast<int>(i) + 2, file);
}

INSTANTIATE_TEST_SUITE_P(Bitpix, KelpaData, ::testing::ValuesIn(kData),
                         [](const auto &info) { return std::string(info.param.name); });

// The same physical values written by CFITSIO and by Kelpa into scaled integer images: CFITSIO
// rounds a real value to the nearest stored integer, Kelpa truncates toward zero. Each stored
// value that differs is checked against Kelpa's rule.
TEST(KelpaWrites, RealValuesIntoIntegerStorage) {
    struct Case {
        int bitpix;
        double bscale, bzero;
    };
    const Case cases[] = {{8, 0.1, -3}, {16, 0.01, 5}, {32, 1e-6, -1000}, {16, 1, 0}, {32, 1, 0}};
    TempDir dir;
    for (const Case &c : cases) {
        const std::string tag = std::to_string(c.bitpix) + "_" + std::to_string(c.bscale);
        const std::string kpath = dir.path("kelpa_" + tag + ".fits"),
                          cpath = dir.path("cfitsio_" + tag + ".fits");
        const long n = 1000;
        std::vector<double> phys(static_cast<size_t>(n));
        Lcg g(static_cast<uint64_t>(c.bitpix) + 11);
        long long lo, hi;
        bitpixrange(c.bitpix, lo, hi);
        for (double &x : phys) {
            // Physical values within the stored range, at every fraction of a step.
            double stored = lo + 1 + g.unit() * static_cast<double>(hi - lo - 2);
            x = stored * c.bscale + c.bzero;
        }
        // Halves and near-halves of both signs, where rounding and truncation part.
        size_t k = 0;
        for (double stored : {2.5, 0.49, 0.51, 100.5, -2.5, -0.49, -0.51, -100.5})
            if (stored > lo && stored < hi) phys[k++] = stored * c.bscale + c.bzero;

        fitsfile *f = nullptr;
        int st = 0;
        long axes[1] = {n};
        fits_create_file(&f, ("!" + cpath).c_str(), &st);
        fits_create_img(f, c.bitpix, 1, axes, &st);
        if (c.bscale != 1)
            fits_write_key(f, TDOUBLE, "BSCALE", const_cast<double *>(&c.bscale), "", &st);
        if (c.bzero != 0)
            fits_write_key(f, TDOUBLE, "BZERO", const_cast<double *>(&c.bzero), "", &st);
        fits_set_hdustruc(f, &st);
        fits_write_img(f, TDOUBLE, 1, n, phys.data(), &st);
        fits_close_file(f, &st);
        ASSERT_EQ(st, 0) << tag << ": " << cferror(st);

        Head h(imagehead(true, c.bitpix, {static_cast<int>(n)}, c.bscale, c.bzero));
        std::vector<double> copy = phys;
        Writer w(kpath);
        w.hdu(h, copy.data(), -64);
        w.close();
        verified(kpath);
        EXPECT_EQ(comparefile(kpath), 1);

        // Both files' stored values, as CFITSIO reads them without scaling.
        auto storedof = [&](const std::string &p, std::vector<long long> &out) {
            CFile cf;
            int s = 0;
            fits_open_file(&cf.f, p.c_str(), READONLY, &s);
            fits_set_bscale(cf, 1.0, 0.0, &s);
            out.resize(static_cast<size_t>(n));
            long long nul = 0;
            int any = 0;
            fits_read_img(cf, TLONGLONG, 1, n, &nul, out.data(), &any, &s);
            return s;
        };
        std::vector<long long> ks, cs;
        ASSERT_EQ(storedof(kpath, ks), 0);
        ASSERT_EQ(storedof(cpath, cs), 0);
        Tally &t = tally();
        int rounded = 0;
        for (long i = 0; i < n; i++) {
            const bool scaled = c.bscale != 1 || c.bzero != 0;
            long long rule;
            switch (c.bitpix) {
            case 8:
                rule = writerule<unsigned char>(phys[i], scaled, c.bscale, c.bzero);
                break;
            case 16:
                rule = writerule<short>(phys[i], scaled, c.bscale, c.bzero);
                break;
            default:
                rule = writerule<int>(phys[i], scaled, c.bscale, c.bzero);
            }
            const double exact = scaled ? (phys[i] - c.bzero) / c.bscale : phys[i];
            t.elements.compared++;
            if (ks[i] == cs[i]) {
                t.elements.agreed++;
            } else if (ks[i] == rule && cs[i] == static_cast<long long>(std::llround(exact))) {
                rounded++;
                byrule(t.elements, "real value into integer storage: Kelpa truncates toward zero "
                                   "(CFITSIO rounds to nearest when it writes)");
            } else {
                ADD_FAILURE() << tag << " element " << i << ": Kelpa stored " << ks[i]
                              << ", CFITSIO " << cs[i] << ", Kelpa's rule " << rule;
            }
        }
        // CFITSIO rounds only through a scale; unscaled it truncates as Kelpa does.
        if (c.bscale != 1 || c.bzero != 0)
            EXPECT_GT(rounded, 0) << tag << ": the values should exercise rounding";
        else
            EXPECT_EQ(rounded, 0) << tag;
    }
}

// ---- tables ---------------------------------------------------------------------------------

void putbig(unsigned char *p, uint64_t bits, int size) {
    for (int b = 0; b < size; b++) p[b] = static_cast<unsigned char>(bits >> (8 * (size - 1 - b)));
}

template <typename T> uint64_t bitsof(T v) {
    if constexpr (sizeof(T) == 4) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u;
    } else {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        return u;
    }
}

// A binary table whose header is built with the appenders and whose rows and heap are laid out
// by Kelpa's own column descriptions; CFITSIO reads every column back.
TEST(KelpaWrites, BinaryTableLaidOutByItsDescription) {
    TempDir dir;
    const std::string path = dir.path("kelpa_bintable.fits");
    struct Col {
        const char *name, *form, *unit;
    };
    const Col cols[] = {
        {"ID", "1J", ""},    {"FLUX", "1E", "Jy"}, {"NAME", "8A", ""},  {"POS", "2D", "deg"},
        {"FLAGS", "3I", ""}, {"OK", "1L", ""},     {"BITS", "12X", ""}, {"SPECTRUM", "1PE(5)", "W"},
        {"BIG", "1K", ""},   {"BYTE", "1B", ""},   {"CPLX", "1C", ""},  {"SERIES", "1QJ(3)", ""}};
    const int ncols = static_cast<int>(std::size(cols)), nrows = 6;

    Head h(ft_headinit(nullptr, 0));
    ft_headapps(h, "XTENSION", 0, "BINTABLE", "binary table");
    ft_headappi(h, "BITPIX", 0, 8, nullptr);
    ft_headappi(h, "NAXIS", 0, 2, nullptr);
    ft_headappi(h, "NAXIS1", 0, 0, "bytes per row");
    ft_headappi(h, "NAXIS2", 0, nrows, "rows");
    ft_headappi(h, "PCOUNT", 0, 0, "heap bytes");
    ft_headappi(h, "GCOUNT", 0, 1, nullptr);
    ft_headappi(h, "TFIELDS", 0, ncols, nullptr);
    for (int n = 1; n <= ncols; n++) {
        ft_headapps(h, "TTYPE", n, cols[n - 1].name, nullptr);
        ft_headapps(h, "TFORM", n, cols[n - 1].form, nullptr);
        if (*cols[n - 1].unit) ft_headapps(h, "TUNIT", n, cols[n - 1].unit, nullptr);
    }
    ft_headapps(h, "EXTNAME", 0, "KELPA", nullptr);
    ft_syncdata(h);
    ASSERT_NE(h->table, nullptr);
    const _FITSTCol &last = h->table->col[ncols - 1];
    const int naxis1 = last.offset + last.width;

    // Rows at the described offsets, arrays in the heap behind them.
    std::vector<unsigned char> rows(static_cast<size_t>(naxis1) * nrows), heap;
    auto col = [&](int n) { return h->table->col[n - 1]; };
    for (int r = 0; r < nrows; r++) {
        unsigned char *row = rows.data() + static_cast<size_t>(r) * naxis1;
        putbig(row + col(1).offset, static_cast<uint32_t>(r * 10 - 20), 4);
        putbig(row + col(2).offset, bitsof(1.5f * r - 2), 4);
        std::string name = "n" + std::to_string(r);
        std::memcpy(row + col(3).offset, name.data(), name.size());
        std::memset(row + col(3).offset + name.size(), ' ', 8 - name.size());
        putbig(row + col(4).offset, bitsof(r * 0.25), 8);
        putbig(row + col(4).offset + 8, bitsof(-r * 1e10), 8);
        for (int k = 0; k < 3; k++)
            putbig(row + col(5).offset + 2 * k, static_cast<uint16_t>(r * 100 - k), 2);
        row[col(6).offset] = r % 2 ? 'T' : 'F';
        putbig(row + col(7).offset, static_cast<uint16_t>((0xabc << 4) ^ (r << 4)), 2);
        const int nspec = r % 5 + 1;
        putbig(row + col(8).offset, static_cast<uint32_t>(nspec), 4);
        putbig(row + col(8).offset + 4, heap.size(), 4);
        for (int k = 0; k < nspec; k++) {
            heap.resize(heap.size() + 4);
            putbig(heap.data() + heap.size() - 4, bitsof(static_cast<float>(r + k / 10.0)), 4);
        }
        putbig(row + col(9).offset, static_cast<uint64_t>(-(1LL << 40) * r), 8);
        row[col(10).offset] = static_cast<unsigned char>(250 + r);
        putbig(row + col(11).offset, bitsof(static_cast<float>(r)), 4);
        putbig(row + col(11).offset + 4, bitsof(-0.5f), 4);
        const int nser = r % 4;
        putbig(row + col(12).offset, static_cast<uint64_t>(nser), 8);
        putbig(row + col(12).offset + 8, heap.size(), 8);
        for (int k = 0; k < nser; k++) {
            heap.resize(heap.size() + 4);
            putbig(heap.data() + heap.size() - 4, static_cast<uint32_t>(1000 * r + k), 4);
        }
    }
    ft_headseti(h, "NAXIS1", 0, naxis1, FT_Comment, 0);
    ft_headseti(h, "PCOUNT", 0, static_cast<int>(heap.size()), FT_Comment, 0);
    ft_syncdata(h);
    std::vector<unsigned char> data = rows;
    data.insert(data.end(), heap.begin(), heap.end());

    Writer w(path);
    Head primary(imagehead(true, 8, {}, 1, 0, nullptr, true));
    w.hdu(primary);
    w.hdu(h, data.data(), 0);
    w.close();
    verified(path);
    EXPECT_EQ(comparefile(path), 2);

    // CFITSIO reads the values that were placed.
    CFile cf;
    int st = 0, type = 0;
    fits_open_file(&cf.f, path.c_str(), READONLY, &st);
    fits_movabs_hdu(cf, 2, &type, &st);
    CF_OK(st);
    for (int r = 1; r <= nrows; r++) {
        int id = 0, any = 0;
        float flux = 0, spectrum[5] = {};
        char namebuf[16] = "", *names[1] = {namebuf}, nul[] = "";
        long long len = 0, off = 0;
        fits_read_col(cf, TINT, 1, r, 1, 1, nullptr, &id, &any, &st);
        fits_read_col(cf, TFLOAT, 2, r, 1, 1, nullptr, &flux, &any, &st);
        fits_read_col(cf, TSTRING, 3, r, 1, 1, nul, names, &any, &st);
        fits_read_descriptll(cf, 8, r, &len, &off, &st);
        fits_read_col(cf, TFLOAT, 8, r, 1, len, nullptr, spectrum, &any, &st);
        CF_OK(st);
        keyvalue(id == (r - 1) * 10 - 20 && flux == 1.5f * (r - 1) - 2 &&
                     std::string(namebuf) == "n" + std::to_string(r - 1) &&
                     len == (r - 1) % 5 + 1 &&
                     spectrum[len - 1] == static_cast<float>(r - 1 + (len - 1) / 10.0),
                 "row " + std::to_string(r) + " reads back changed");
    }
}

// An ASCII table laid out by Kelpa's column descriptions (offsets from TBCOLn, field widths from
// TFORMn), rows written as text.
TEST(KelpaWrites, AsciiTableLaidOutByItsDescription) {
    TempDir dir;
    const std::string path = dir.path("kelpa_ascii.fits");
    const int nrows = 5;
    Head h(ft_headinit(nullptr, 0));
    ft_headapps(h, "XTENSION", 0, "TABLE", "ASCII table");
    ft_headappi(h, "BITPIX", 0, 8, nullptr);
    ft_headappi(h, "NAXIS", 0, 2, nullptr);
    ft_headappi(h, "NAXIS1", 0, 34, nullptr);
    ft_headappi(h, "NAXIS2", 0, nrows, nullptr);
    ft_headappi(h, "PCOUNT", 0, 0, nullptr);
    ft_headappi(h, "GCOUNT", 0, 1, nullptr);
    ft_headappi(h, "TFIELDS", 0, 3, nullptr);
    const struct {
        const char *name, *form;
        int tbcol;
    } cols[] = {{"N", "I6", 1}, {"X", "F10.3", 9}, {"LABEL", "A12", 22}};
    for (int n = 1; n <= 3; n++) {
        ft_headapps(h, "TTYPE", n, cols[n - 1].name, nullptr);
        ft_headappi(h, "TBCOL", n, cols[n - 1].tbcol, nullptr);
        ft_headapps(h, "TFORM", n, cols[n - 1].form, nullptr);
    }
    ft_headapps(h, "TNULL1", 0, "******", "null field");
    ft_syncdata(h);
    ASSERT_NE(h->table, nullptr);

    std::string data(static_cast<size_t>(34 * nrows), ' ');
    for (int r = 0; r < nrows; r++) {
        char *row = data.data() + 34 * r;
        char field[40];
        const _FITSTCol *c = h->table->col;
        std::snprintf(field, sizeof field, "%*d", c[0].size, r * 37 - 50);
        std::memcpy(row + c[0].offset, field, static_cast<size_t>(c[0].size));
        std::snprintf(field, sizeof field, "%*.*f", c[1].size, c[1].prec, r * 3.125 - 1);
        std::memcpy(row + c[1].offset, field, static_cast<size_t>(c[1].size));
        std::snprintf(field, sizeof field, "%-*s", c[2].size,
                      ("label " + std::to_string(r)).c_str());
        std::memcpy(row + c[2].offset, field, static_cast<size_t>(c[2].size));
    }
    Writer w(path);
    Head primary(imagehead(true, 8, {}, 1, 0, nullptr, true));
    w.hdu(primary);
    w.hdu(h, data.data(), 0);
    w.close();
    verified(path);
    EXPECT_EQ(comparefile(path), 2);

    // The data unit ends in blanks, not zeros (FITS requires it of ASCII tables).
    const std::string bytes = readbytes(path);
    const size_t start = BLOCK + static_cast<size_t>((h->ncard + 35) / 36) * BLOCK;
    const size_t end = start + data.size();
    ASSERT_EQ(bytes.size(), start + BLOCK);
    EXPECT_EQ(bytes.substr(start, data.size()), data);
    EXPECT_EQ(bytes.substr(end), std::string(bytes.size() - end, ' '));

    CFile cf;
    int st = 0, type = 0;
    fits_open_file(&cf.f, path.c_str(), READONLY, &st);
    fits_movabs_hdu(cf, 2, &type, &st);
    for (int r = 1; r <= nrows; r++) {
        int nv = 0, any = 0;
        double x = 0;
        fits_read_col(cf, TINT, 1, r, 1, 1, nullptr, &nv, &any, &st);
        fits_read_col(cf, TDOUBLE, 2, r, 1, 1, nullptr, &x, &any, &st);
        CF_OK(st);
        keyvalue(nv == (r - 1) * 37 - 50 && x == (r - 1) * 3.125 - 1,
                 "ASCII row " + std::to_string(r));
    }
}

// ---- descriptions stored back ---------------------------------------------------------------

// A float image header whose descriptions are edited into a scaled 16-bit one with a blank.
FITSHead editedhead() {
    FITSHead h = imagehead(true, -32, {40, 5}, 1, 0, nullptr, true);
    h->basic->bitpix = 16;
    h->image->has_bscale = 1, h->image->dbscale = 0.01;
    h->image->has_bzero = 1, h->image->dbzero = 5;
    h->image->has_blank = 1, h->image->blank = -32768;
    return h;
}

// Headers whose descriptions were edited and stored back into the cards: BITPIX, BSCALE, BZERO
// and BLANK come from the records. The store also writes GCOUNT and PCOUNT, which a primary
// header may not hold: written as stored (the sync flag), fitsverify reports exactly those two;
// with them deleted after the store, nothing. Then the primary form of an extension.
TEST(KelpaWrites, DescriptionsStoredIntoTheCards) {
    TempDir dir;
    std::vector<float> v(200);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(i) * 1.25f - 100;
    const std::string synced = dir.path("stored_on_write.fits"), path = dir.path("stored.fits");
    for (const std::string &p : {synced, path}) {
        Head h(editedhead());
        Chan out(p, "w");
        if (p == synced) {
            ft_sync(h, 1); // ft_headwrite stores the records first
        } else {
            ft_synchead(h);
            EXPECT_EQ(ft_headgeti(h, "GCOUNT", 0, -1, nullptr), 1);
            EXPECT_EQ(ft_headgeti(h, "PCOUNT", 0, -1, nullptr), 0);
            ft_headdel(h, "GCOUNT", 0);
            ft_headdel(h, "PCOUNT", 0);
        }
        ASSERT_EQ(ft_headwrite(out, h), 1);
        ft_syncdata(h); // the data unit as the stored cards describe it
        ASSERT_EQ(h->basic->bitpix, 16);
        std::vector<float> copy = v;
        ASSERT_EQ(ft_datawrite(out, h, copy.data(), -32), 1);
        ASSERT_TRUE(out.close());
        EXPECT_EQ(comparefile(p), 1);
    }
    Verdict sv = fitsverify(synced);
    ASSERT_TRUE(sv.ran) << sv.report;
    EXPECT_EQ(sv.warnings, 0) << sv.report;
    EXPECT_EQ(sv.errors, 2) << sv.report;
    EXPECT_NE(sv.report.find("PCOUNT is not allowed in a primary array"), std::string::npos);
    EXPECT_NE(sv.report.find("GCOUNT is not allowed in a primary array"), std::string::npos);
    noted("description store writes GCOUNT and PCOUNT into a primary header too "
          "(fitsverify: not allowed there)",
          2);
    verified(path);

    // An IMAGE extension turned into a primary header for a file of its own.
    const std::string path2 = dir.path("primary_form.fits");
    Head ext(imagehead(false, 32, {6}, 1, 0, "TURNED"));
    ft_headappi(ext, "EXTVER", 0, 3, nullptr);
    Head prim(ft_primary(ext));
    ASSERT_NE(prim.h, nullptr);
    ft_syncdata(prim);
    std::vector<int> iv = {1, -1, INT_MAX, INT_MIN, 0, 12345};
    Writer w(path2);
    w.hdu(prim, iv.data(), 32);
    w.close();
    verified(path2);
    EXPECT_EQ(comparefile(path2), 1);

    CFile cf;
    int st = 0;
    fits_open_file(&cf.f, path.c_str(), READONLY, &st);
    double d = 0;
    int i = 0;
    keyvalue(cfkey(cf.f, TINT, "BITPIX", i) && i == 16, "BITPIX stored");
    keyvalue(cfkey(cf.f, TDOUBLE, "BSCALE", d) && d == 0.01, "BSCALE stored");
    keyvalue(cfkey(cf.f, TDOUBLE, "BZERO", d) && d == 5, "BZERO stored");
    keyvalue(cfkey(cf.f, TINT, "BLANK", i) && i == -32768, "BLANK stored");
    std::vector<float> back(200);
    float nul = 0;
    int any = 0;
    fits_read_img(cf, TFLOAT, 1, 200, &nul, back.data(), &any, &st);
    CF_OK(st);
    for (size_t k = 0; k < v.size(); k++) {
        tally().elements.compared++;
        // Stored as (v - 5) / 0.01 truncated; read back as stored x 0.01 + 5.
        const short s = writerule<short>(v[k], true, 0.01, 5.0);
        if (same(back[k], static_cast<float>(s * 0.01 + 5.0)))
            tally().elements.agreed++;
        else
            ADD_FAILURE() << "element " << k << ": wrote " << v[k] << ", CFITSIO reads " << back[k];
    }
}

} // namespace
