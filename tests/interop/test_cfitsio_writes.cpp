// test_cfitsio_writes.cpp -- files written by CFITSIO, read by Kelpa: images of every BITPIX with
// and without scaling and blanks, CFITSIO's unsigned conventions, random groups, binary tables of
// every column type with a heap, ASCII tables, a file of 50+ HDUs, long headers, CONTINUE and
// HIERARCH cards. Each file goes through comparefile (compare.cpp); some tests add checks of
// their own where Kelpa's reading is defined differently from CFITSIO's.
#include "interop.h"

#include <cfloat>
#include <climits>
#include <ostream>

using namespace interop;

namespace {

// ---- images --------------------------------------------------------------------------------

// How a case's header states its scaling: stored values with optional BSCALE, BZERO and BLANK
// keywords, or one of CFITSIO's own unsigned and signed conventions with physical values.
struct ImageCase {
    const char *name;
    int imgtype;   // CFITSIO's image type: a BITPIX, or USHORT_IMG, ULONG_IMG, SBYTE_IMG ...
    double bscale; // written when not 1
    double bzero;  // written when not 0
    bool blank;    // a BLANK keyword, equal to the first stored value (the type's minimum)
    long naxis1, naxis2;
};

const ImageCase kImages[] = {
    {"u8", BYTE_IMG, 1, 0, false, 41, 37},
    {"u8_scaled", BYTE_IMG, 2.5, -100, false, 41, 37},
    {"u8_blank", BYTE_IMG, 1, 0, true, 41, 37},
    {"i16", SHORT_IMG, 1, 0, false, 41, 37},
    {"i16_scaled", SHORT_IMG, 0.01, 100.5, false, 41, 37},
    {"i16_blank", SHORT_IMG, 1, 0, true, 41, 37},
    {"i16_blank_scaled", SHORT_IMG, 3, -7, true, 41, 37},
    {"i32", LONG_IMG, 1, 0, false, 41, 37},
    {"i32_scaled", LONG_IMG, 1e-3, -5, false, 41, 37},
    {"i32_blank", LONG_IMG, 1, 0, true, 41, 37},
    {"i64", LONGLONG_IMG, 1, 0, false, 41, 37},
    {"i64_scaled", LONGLONG_IMG, 2, 1, false, 41, 37},
    {"i64_blank", LONGLONG_IMG, 1, 0, true, 41, 37},
    {"f32", FLOAT_IMG, 1, 0, false, 41, 37},
    {"f32_scaled", FLOAT_IMG, 0.5, 3, false, 41, 37},
    {"f64", DOUBLE_IMG, 1, 0, false, 41, 37},
    {"f64_scaled", DOUBLE_IMG, 1e-5, 12345, false, 41, 37},
    {"cfitsio_ushort", USHORT_IMG, 1, 0, false, 41, 37},
    {"cfitsio_ulong", ULONG_IMG, 1, 0, false, 41, 37},
    {"cfitsio_sbyte", SBYTE_IMG, 1, 0, false, 41, 37},
    {"cfitsio_ulonglong", ULONGLONG_IMG, 1, 0, false, 41, 37},
    {"one_pixel", SHORT_IMG, 1, 0, false, 1, 1},
    {"block_exact", FLOAT_IMG, 1, 0, false, 720, 1}, // 2880 bytes, no fill
};

int bitpixof(int imgtype) {
    switch (imgtype) {
    case USHORT_IMG:
        return 16;
    case ULONG_IMG:
        return 32;
    case SBYTE_IMG:
        return 8;
    case ULONGLONG_IMG:
        return 64;
    default:
        return imgtype;
    }
}

// Writes one image HDU of the case into an open file.
void writeimage(fitsfile *f, const ImageCase &c, uint64_t seed, int *st) {
    long axes[2] = {c.naxis1, c.naxis2};
    fits_create_img(f, c.imgtype, 2, axes, st);
    const size_t n = static_cast<size_t>(c.naxis1 * c.naxis2);
    const int bitpix = bitpixof(c.imgtype);
    if (c.imgtype != bitpix) {
        // CFITSIO's convention: it writes BZERO itself and converts physical values.
        std::vector<long long> v = intvalues(INT64_MIN, INT64_MAX, n, seed);
        switch (c.imgtype) {
        case USHORT_IMG: {
            std::vector<unsigned short> u(n);
            for (size_t i = 0; i < n; i++) u[i] = static_cast<unsigned short>(v[i]);
            if (n >= 4) u[0] = 0, u[1] = 65535, u[2] = 32767, u[3] = 32768;
            fits_write_img(f, TUSHORT, 1, n, u.data(), st);
            break;
        }
        case ULONG_IMG: {
            std::vector<unsigned int> u(n);
            for (size_t i = 0; i < n; i++) u[i] = static_cast<unsigned int>(v[i]);
            if (n >= 4) u[0] = 0, u[1] = 4294967295u, u[2] = 2147483647u, u[3] = 2147483648u;
            fits_write_img(f, TUINT, 1, n, u.data(), st);
            break;
        }
        case SBYTE_IMG: {
            std::vector<signed char> u(n);
            for (size_t i = 0; i < n; i++) u[i] = static_cast<signed char>(v[i]);
            if (n >= 4) u[0] = -128, u[1] = 127, u[2] = 0, u[3] = -1;
            fits_write_img(f, TSBYTE, 1, n, u.data(), st);
            break;
        }
        default: {
            std::vector<unsigned long long> u(n);
            for (size_t i = 0; i < n; i++) u[i] = static_cast<unsigned long long>(v[i]);
            if (n >= 4) u[0] = 0, u[1] = ~0ULL;
            fits_write_img(f, TULONGLONG, 1, n, u.data(), st);
        }
        }
        return;
    }
    if (c.bscale != 1)
        fits_write_key(f, TDOUBLE, "BSCALE", const_cast<double *>(&c.bscale), "scale", st);
    if (c.bzero != 0)
        fits_write_key(f, TDOUBLE, "BZERO", const_cast<double *>(&c.bzero), "zero", st);
    // Stored values are written as they are.
    fits_set_bscale(f, 1.0, 0.0, st);
    if (bitpix > 0) {
        long long lo, hi;
        bitpixrange(bitpix, lo, hi);
        std::vector<long long> v = intvalues(lo, hi, n, seed);
        if (c.blank) {
            long long b = v[0];
            fits_write_key(f, TLONGLONG, "BLANK", &b, "undefined", st);
        }
        fits_write_img(f, TLONGLONG, 1, n, v.data(), st);
    } else {
        std::vector<double> v = realvalues(bitpix == -32, n, seed);
        if (bitpix == -32) {
            std::vector<float> fv(v.begin(), v.end());
            fits_write_img(f, TFLOAT, 1, n, fv.data(), st);
        } else {
            fits_write_img(f, TDOUBLE, 1, n, v.data(), st);
        }
    }
}

std::ostream &operator<<(std::ostream &os, const ImageCase &c) {
    return os << c.name;
}

class CfitsioImage : public ::testing::TestWithParam<ImageCase> {};

// Each case as the primary HDU of a file of its own, and again as an IMAGE extension behind it.
TEST_P(CfitsioImage, KelpaReadsWhatCfitsioWrote) {
    const ImageCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.path(std::string(c.name) + ".fits");
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    writeimage(f, c, 1, &st);
    writeimage(f, c, 2, &st);
    fits_write_key_str(f, "EXTNAME", c.name, "the case", &st);
    fits_close_file(f, &st);
    CF_OK(st);
    EXPECT_EQ(comparefile(path), 2);
}

INSTANTIATE_TEST_SUITE_P(Bitpix, CfitsioImage, ::testing::ValuesIn(kImages),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- random groups --------------------------------------------------------------------------

struct GroupsCase {
    const char *name;
    int bitpix;
    double bscale, bzero;
};

const GroupsCase kGroups[] = {
    {"f32", -32, 1, 0},
    {"i16", 16, 1, 0},
    {"i16_scaled", 16, 0.5, 10}, // parameters are scaled differently by the two (see doc)
    {"u8", 8, 1, 0},
};

std::ostream &operator<<(std::ostream &os, const GroupsCase &c) {
    return os << c.name;
}

class CfitsioGroups : public ::testing::TestWithParam<GroupsCase> {};

TEST_P(CfitsioGroups, KelpaReadsRandomGroups) {
    const GroupsCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.path(std::string("groups_") + c.name + ".fits");
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    long axes[3] = {0, 3, 4};
    const long pcount = 2, gcount = 5, array = 12;
    fits_write_grphdr(f, 1, c.bitpix, 3, axes, pcount, gcount, 1, &st);
    if (c.bscale != 1)
        fits_write_key(f, TDOUBLE, "BSCALE", const_cast<double *>(&c.bscale), "", &st);
    if (c.bzero != 0) fits_write_key(f, TDOUBLE, "BZERO", const_cast<double *>(&c.bzero), "", &st);
    fits_set_bscale(f, 1.0, 0.0, &st);
    for (long g = 1; g <= gcount; g++) {
        if (c.bitpix < 0) {
            std::vector<double> p = realvalues(true, pcount + array, static_cast<uint64_t>(g));
            std::vector<float> fp(p.begin(), p.end());
            ffpgpe(f, g, 1, pcount, fp.data(), &st);
            ffppre(f, g, 1, array, fp.data() + pcount, &st);
        } else {
            long long lo, hi;
            bitpixrange(c.bitpix, lo, hi);
            std::vector<long long> v = intvalues(lo, hi, pcount + array, static_cast<uint64_t>(g));
            ffpgpjj(f, g, 1, pcount, v.data(), &st);
            ffpprjj(f, g, 1, array, v.data() + pcount, &st);
        }
    }
    fits_close_file(f, &st);
    CF_OK(st);
    EXPECT_EQ(comparefile(path), 1);

    // The data unit leaves NAXIS1 out of its size: GCOUNT x (PCOUNT + NAXIS2 x NAXIS3).
    Chan ch(path, "r");
    Head h(ft_headread(ch));
    ASSERT_NE(h.h, nullptr);
    EXPECT_EQ(h->basic->datapixls, gcount * (pcount + array));
}

INSTANTIATE_TEST_SUITE_P(Groups, CfitsioGroups, ::testing::ValuesIn(kGroups),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- tables ---------------------------------------------------------------------------------

// A binary table with a column of every type, descriptors of both kinds into a heap, CFITSIO's
// unsigned and signed conventions, scaled and null-marked columns, a zero repeat and rAw strings.
void writebintable(fitsfile *f, const char *extname, long nrows, uint64_t seed, int *st) {
    const char *ttype[] = {"LOG",  "BITS",  "BYTE",   "SHORT", "INT",     "LONG", "STR",  "FLT",
                           "DBL",  "CPX",   "DCPX",   "VLAE",  "VLAJ",    "VLAQ", "VLAB", "USHORT",
                           "UINT", "SBYTE", "SCALED", "NULLJ", "NOTHING", "STRW", "DISP", "VLAA"};
    const char *tform[] = {"3L", "13X", "2B", "1I",  "J",  "2K",   "12A", "3E",
                           "D",  "2C",  "M",  "1PE", "PJ", "1QD",  "PB",  "U",
                           "1V", "S",   "1I", "J",   "0J", "24A8", "E",   "PA"};
    const char *tunit[] = {"", "", "count", "", "s", "", "",    "m/s", "", "", "",  "",
                           "", "", "",      "", "",  "", "adu", "",    "", "", "K", ""};
    const int ncols = sizeof ttype / sizeof *ttype;
    fits_create_tbl(f, BINARY_TBL, 0, ncols, const_cast<char **>(ttype), const_cast<char **>(tform),
                    const_cast<char **>(tunit), extname, st);
    double tscal = 0.25, tzero = -40;
    fits_write_key(f, TDOUBLE, "TSCAL19", &tscal, "", st);
    fits_write_key(f, TDOUBLE, "TZERO19", &tzero, "", st);
    long long tnull = -99;
    fits_write_key(f, TLONGLONG, "TNULL20", &tnull, "", st);
    fits_write_key_str(f, "TDISP23", "F10.3", "", st);
    fits_write_key_str(f, "TDISP5", "I8", "", st);
    fits_set_hdustruc(f, st); // the new keywords take effect in CFITSIO's view of the table

    Lcg g(seed);
    for (long r = 1; r <= nrows; r++) {
        char lg[3] = {static_cast<char>(r % 2), static_cast<char>(r % 3 == 0), 1};
        fits_write_col(f, TLOGICAL, 1, r, 1, 3, lg, st);
        char bits[13];
        for (int i = 0; i < 13; i++) bits[i] = static_cast<char>((g.next() >> 7) & 1);
        fits_write_col(f, TBIT, 2, r, 1, 13, bits, st);
        unsigned char by[2] = {static_cast<unsigned char>(g.next()),
                               static_cast<unsigned char>(255 - r)};
        fits_write_col(f, TBYTE, 3, r, 1, 2, by, st);
        short sh = static_cast<short>(g.next());
        fits_write_col(f, TSHORT, 4, r, 1, 1, &sh, st);
        int in = static_cast<int>(g.next());
        fits_write_col(f, TINT, 5, r, 1, 1, &in, st);
        long long lo[2] = {static_cast<long long>(g.next() << 11), -static_cast<long long>(r)};
        fits_write_col(f, TLONGLONG, 6, r, 1, 2, lo, st);
        std::string s = "row " + std::to_string(r) + (r % 2 ? " odd" : "");
        char *sp[1] = {s.data()};
        fits_write_col(f, TSTRING, 7, r, 1, 1, sp, st);
        float fl[3] = {static_cast<float>(g.unit() * 1e6), -0.0f, static_cast<float>(r) / 3};
        fits_write_col(f, TFLOAT, 8, r, 1, 3, fl, st);
        double db = std::ldexp(g.unit() - 0.5, static_cast<int>(g.next() % 300) - 150);
        fits_write_col(f, TDOUBLE, 9, r, 1, 1, &db, st);
        float cx[4] = {1.5f * r, -2.0f, 0.125f, static_cast<float>(g.unit())};
        fits_write_col(f, TCOMPLEX, 10, r, 1, 2, cx, st);
        double dcx[2] = {g.unit(), -static_cast<double>(r)};
        fits_write_col(f, TDBLCOMPLEX, 11, r, 1, 1, dcx, st);
        // Descriptors: rows of different lengths, an empty one among them.
        std::vector<float> ve(static_cast<size_t>(r * 3 % 7));
        for (float &x : ve) x = static_cast<float>(g.unit() * 100);
        if (!ve.empty()) fits_write_col(f, TFLOAT, 12, r, 1, ve.size(), ve.data(), st);
        std::vector<int> vj(static_cast<size_t>(r % 4 + 1));
        for (int &x : vj) x = static_cast<int>(g.next());
        fits_write_col(f, TINT, 13, r, 1, vj.size(), vj.data(), st);
        std::vector<double> vq(static_cast<size_t>(r % 3 + 2));
        for (double &x : vq) x = g.unit() - 0.5;
        fits_write_col(f, TDOUBLE, 14, r, 1, vq.size(), vq.data(), st);
        std::vector<unsigned char> vb(static_cast<size_t>(r + 5));
        for (auto &x : vb) x = static_cast<unsigned char>(g.next());
        fits_write_col(f, TBYTE, 15, r, 1, vb.size(), vb.data(), st);
        unsigned short us = static_cast<unsigned short>(g.next());
        fits_write_col(f, TUSHORT, 16, r, 1, 1, &us, st);
        unsigned int ui = static_cast<unsigned int>(g.next());
        fits_write_col(f, TUINT, 17, r, 1, 1, &ui, st);
        signed char sb = static_cast<signed char>(g.next());
        fits_write_col(f, TSBYTE, 18, r, 1, 1, &sb, st);
        short sc = static_cast<short>(g.next() % 2000);
        fits_write_col(f, TSHORT, 19, r, 1, 1, &sc, st);
        int nj = r % 3 == 0 ? -99 : static_cast<int>(r);
        fits_write_col(f, TINT, 20, r, 1, 1, &nj, st);
        std::string w1 = "ab" + std::to_string(r), w2 = "", w3 = "12345678";
        char *wp[3] = {w1.data(), w2.data(), w3.data()};
        fits_write_col(f, TSTRING, 22, r, 1, 3, wp, st);
        float dsp = static_cast<float>(r) * 1.5f;
        fits_write_col(f, TFLOAT, 23, r, 1, 1, &dsp, st);
        std::string va =
            std::string(static_cast<size_t>(r % 5 + 1), static_cast<char>('a' + r % 26));
        char *vap[1] = {va.data()};
        fits_write_col(f, TSTRING, 24, r, 1, 1, vap, st);
    }
}

TEST(CfitsioTable, BinaryTableOfEveryColumnType) {
    TempDir dir;
    const std::string path = dir.path("bintable.fits");
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    fits_create_img(f, 8, 0, nullptr, &st);
    writebintable(f, "EVERYTYPE", 17, 5, &st);
    writebintable(f, "EMPTY", 0, 6, &st); // no rows: a table without data
    fits_close_file(f, &st);
    CF_OK(st);
    EXPECT_EQ(comparefile(path), 3);
}

// ASCII tables: fields as CFITSIO lays them out (one blank between), and at explicit starting
// columns with gaps, so that a field's width and the distance to the next field differ.
void writeascii(fitsfile *f, const char *extname, bool gaps, long nrows, int *st) {
    const char *ttype[] = {"I", "F", "E", "D", "S"};
    const char *tform[] = {"I8", "F12.4", "E15.7", "D22.14", "A10"};
    const char *tunit[] = {"count", "m", "", "kg", ""};
    if (gaps) {
        fits_flush_file(f, st); // the HDU before it complete (heap and PCOUNT) before the insert
        long tbcol[] = {3, 14, 30, 50, 80};
        fits_insert_atbl(f, 95, nrows, 5, const_cast<char **>(ttype), tbcol,
                         const_cast<char **>(tform), const_cast<char **>(tunit), extname, st);
    } else {
        fits_create_tbl(f, ASCII_TBL, nrows, 5, const_cast<char **>(ttype),
                        const_cast<char **>(tform), const_cast<char **>(tunit), extname, st);
    }
    fits_write_key_str(f, "TNULL1", "-999", "", st);
    double tscal = 2.0, tzero = 0.5;
    fits_write_key(f, TDOUBLE, "TSCAL2", &tscal, "", st);
    fits_write_key(f, TDOUBLE, "TZERO2", &tzero, "", st);
    fits_set_hdustruc(f, st);
    for (int n = 1; n <= 5; n++) fits_set_tscale(f, n, 1.0, 0.0, st);
    Lcg g(9);
    for (long r = 1; r <= nrows; r++) {
        int iv = static_cast<int>(g.next() % 2000000) - 1000000;
        fits_write_col(f, TINT, 1, r, 1, 1, &iv, st);
        double fv = std::round((g.unit() - 0.5) * 1e9) / 1e4;
        fits_write_col(f, TDOUBLE, 2, r, 1, 1, &fv, st);
        double ev = std::ldexp(g.unit(), static_cast<int>(g.next() % 100) - 50);
        fits_write_col(f, TDOUBLE, 3, r, 1, 1, &ev, st);
        double dv = (g.unit() - 0.5) * 1e-7;
        fits_write_col(f, TDOUBLE, 4, r, 1, 1, &dv, st);
        std::string s = "r" + std::to_string(r) + (r % 2 ? " x" : "");
        char *sp[1] = {s.data()};
        fits_write_col(f, TSTRING, 5, r, 1, 1, sp, st);
    }
}

TEST(CfitsioTable, AsciiTables) {
    TempDir dir;
    const std::string path = dir.path("ascii.fits");
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    fits_create_img(f, 16, 0, nullptr, &st);
    writeascii(f, "PACKED", false, 23, &st);
    writeascii(f, "GAPS", true, 11, &st);
    fits_close_file(f, &st);
    CF_OK(st);
    EXPECT_EQ(comparefile(path), 3);
}

// ---- files of many HDUs ---------------------------------------------------------------------

// An empty primary followed by 56 extensions of every kind: images of each BITPIX (some
// without data, some with three axes, some scaled), binary tables with a heap, ASCII tables,
// with and without EXTNAME, EXTVER and HDUNAME.
TEST(CfitsioFile, FiftySixExtensions) {
    TempDir dir;
    const std::string path = dir.path("mef.fits");
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    fits_create_img(f, 8, 0, nullptr, &st);
    const int bitpixes[] = {8, 16, 32, 64, -32, -64};
    for (int i = 1; i <= 56; i++) {
        const std::string name = "EXT" + std::to_string(i);
        switch (i % 4) {
        case 0:
        case 1: {
            ImageCase c{"mef", bitpixes[i % 6], 1, 0, false, 1 + i % 9, 1 + i % 5};
            if (i % 8 == 1) c.bscale = 1.5, c.bzero = -3;
            if (i % 12 == 0) c.naxis1 = 0; // an image without data
            if (i % 7 == 3) c.imgtype = USHORT_IMG;
            writeimage(f, c, static_cast<uint64_t>(i), &st);
            break;
        }
        case 2:
            writebintable(f, name.c_str(), i % 5, static_cast<uint64_t>(i), &st);
            break;
        default:
            writeascii(f, name.c_str(), i % 8 == 3, i % 6 + 1, &st);
        }
        ASSERT_EQ(st, 0) << "extension " << i << ": " << cferror(st);
        if (i % 4 < 2 && i % 3 != 0) fits_write_key_str(f, "EXTNAME", name.c_str(), "", &st);
        if (i % 5 == 0) {
            int ver = i / 5;
            fits_write_key(f, TINT, "EXTVER", &ver, "", &st);
        }
        if (i % 6 == 0) fits_write_key_str(f, "HDUNAME", ("H" + name).c_str(), "", &st);
        if (i % 9 == 0) {
            long axes[3] = {3, 4, 5};
            fits_create_img(f, -32, 3, axes, &st);
            std::vector<float> v(60);
            for (size_t k = 0; k < v.size(); k++) v[k] = static_cast<float>(k) - 30.5f;
            fits_write_img(f, TFLOAT, 1, 60, v.data(), &st);
            fits_write_key_str(f, "EXTNAME", ("CUBE" + std::to_string(i)).c_str(), "", &st);
        }
    }
    fits_close_file(f, &st);
    CF_OK(st);
    const int hdus = comparefile(path);
    EXPECT_EQ(hdus, 1 + 56 + 6);

    // Kelpa copies the file HDU by HDU: each header written as read, each data unit passed
    // through by ft_dataskip. The copy is the same file, byte for byte.
    const std::string copy = dir.path("mef_copy.fits");
    {
        Chan in(path, "r"), out(copy, "w");
        int n = 0;
        while (FITSHead h = ft_headread(in)) {
            Head held(h);
            ASSERT_EQ(ft_headwrite(out, h), 1);
            ASSERT_EQ(ft_dataskip(in, h, out), 0);
            n++;
        }
        EXPECT_EQ(n, hdus);
        ASSERT_TRUE(out.close());
    }
    EXPECT_TRUE(readbytes(copy) == readbytes(path));
    for (const std::string &p : {path, copy}) {
        Verdict v = fitsverify(p);
        ASSERT_TRUE(v.ran) << v.report;
        EXPECT_EQ(v.errors, 0) << v.report;
        EXPECT_EQ(v.warnings, 0) << v.report;
    }
    tally().files++;
}

TEST(CfitsioFile, EmptyPrimaryAlone) {
    TempDir dir;
    const std::string path = dir.path("empty.fits");
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    fits_create_img(f, 8, 0, nullptr, &st);
    fits_close_file(f, &st);
    CF_OK(st);
    EXPECT_EQ(comparefile(path), 1);

    // No data: nothing to skip, and a read gives an empty buffer, not a failure.
    Chan ch(path, "r");
    Head h(ft_headread(ch));
    ASSERT_NE(h.h, nullptr);
    EXPECT_EQ(h->basic->databytes, 0);
    EXPECT_EQ(ft_dataskip(ch, h, nullptr), 0);
    void *p = ft_dataread(ch, h, nullptr, -1);
    EXPECT_NE(p, nullptr);
    std::free(p);
}

// ---- headers --------------------------------------------------------------------------------

// Value cards that CFITSIO writes from text as they stand, for the forms its own writers never
// produce: D exponents, leading zeros and signs, a complex value, integers beyond 32 bits, odd
// spacing, empty and blank strings, strings that hold numbers or logicals.
const char *kRecords[] = {
    "DEXP    =              1.5D+03 / FORTRAN exponent",
    "DEXPL   =             -2.25d-2 / lower-case exponent letter",
    "ZEROS   =                00012 / leading zeros are decimal",
    "PLUS    =                  +42 / explicit sign",
    "PLUSR   =                +0.75",
    "BIGINT  =          99999999999 / beyond 32 bits",
    "NEGBIG  =         -99999999999",
    "CPLX    = (1.5, -2.0)          / complex value",
    "NOSPACE =                   17/no blank before the comment",
    "LEFT    = 23                   / integer not right-justified",
    "LEFTR   = 2.5E1 / real not right-justified",
    "LOGF    =                    F / false",
    "LEFTL   = T / logical not in column 30",
    "EMPTYS  = ''                   / empty string",
    "BLANKS  = '        '           / blank string",
    "LEADING = '   lead'            / leading blanks are kept",
    "QUOTES  = 'it''s ''quoted'''   / doubled quotes",
    "NUMSTR  = '12'                 / a number in quotes",
    "REALSTR = '1.5E2'              / a real in quotes",
    "LOGSTR  = 'T'                  / a logical in quotes",
    "SLASH   = 'a/b'                / a slash inside the string",
    "NOCOMM  =                  3.5",
    "TINYR   =              1.0E-300",
    "HUGER   =              1.0E+300",
    "NEGZERO =                 -0.0",
    "LONGCOMM=                    1 / a comment that runs all the way to the end of card",
};

TEST(CfitsioHeader, ValueFormsWrittenAsText) {
    TempDir dir;
    const std::string path = dir.path("forms.fits");
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    fits_create_img(f, 8, 0, nullptr, &st);
    for (const char *rec : kRecords) fits_write_record(f, rec, &st);
    fits_close_file(f, &st);
    CF_OK(st);
    EXPECT_EQ(comparefile(path), 1);
}

// A header of more than 30 blocks of keywords of every type, as CFITSIO's writers format them.
TEST(CfitsioHeader, HeaderOfMoreThanThirtyBlocks) {
    TempDir dir;
    const std::string path = dir.path("long_header.fits");
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    long axes[2] = {10, 10};
    fits_create_img(f, 16, 2, axes, &st);
    Lcg g(77);
    for (int i = 1; i <= 290; i++) {
        char key[9];
        std::snprintf(key, sizeof key, "KI%04d", i);
        int iv = static_cast<int>(g.next());
        fits_write_key(f, TINT, key, &iv, "an integer", &st);
        std::snprintf(key, sizeof key, "KR%04d", i);
        double rv = std::ldexp(g.unit() - 0.5, static_cast<int>(g.next() % 400) - 200);
        switch (i % 4) {
        case 0:
            fits_write_key_dbl(f, key, rv, -15, "g format", &st);
            break;
        case 1:
            fits_write_key_dbl(f, key, rv, 10, "E format", &st);
            break;
        case 2:
            fits_write_key_fixdbl(f, key, rv * 1e3, 6, "F format", &st);
            break;
        default: {
            // Within the float range: CFITSIO refuses to format an infinity.
            float fv = static_cast<float>(std::fabs(rv) < 1e30 ? rv : g.unit());
            fits_write_key_flt(f, key, fv, -7, "float", &st);
        }
        }
        std::snprintf(key, sizeof key, "KS%04d", i);
        std::string sv = std::string(static_cast<size_t>(i % 40), 'x') + (i % 3 ? "'" : " y");
        fits_write_key_str(f, key, sv.c_str(), "a string", &st);
        std::snprintf(key, sizeof key, "KL%04d", i);
        int lv = i % 2;
        fits_write_key(f, TLOGICAL, key, &lv, "a logical", &st);
    }
    std::vector<short> v(100);
    for (size_t k = 0; k < v.size(); k++) v[k] = static_cast<short>(k * 300);
    fits_write_img(f, TSHORT, 1, 100, v.data(), &st);
    fits_close_file(f, &st);
    CF_OK(st);
    EXPECT_EQ(comparefile(path), 1);

    Chan ch(path, "r");
    Head h(ft_headread(ch));
    ASSERT_NE(h.h, nullptr);
    EXPECT_GT(h->ncard, 30 * 36);
}

// HISTORY by the thousand: the blocks of nothing but HISTORY past the 25th are read over by
// Kelpa (doc/interop.md); the keywords after them and the data position still agree.
TEST(CfitsioHeader, LongHistory) {
    TempDir dir;
    const std::string path = dir.path("history.fits");
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    long axes[1] = {5};
    fits_create_img(f, 32, 1, axes, &st);
    for (int i = 1; i <= 1300; i++)
        fits_write_history(f, ("step " + std::to_string(i) + " of the reduction").c_str(), &st);
    int after = 4242;
    fits_write_key(f, TINT, "AFTER", &after, "after the history", &st);
    double bz = 7.5;
    fits_write_key(f, TDOUBLE, "BZERO", &bz, "", &st);
    int v[5] = {1, -2, 3, -4, 5};
    fits_write_img(f, TINT, 1, 5, v, &st);
    fits_close_file(f, &st);
    CF_OK(st);
    EXPECT_EQ(comparefile(path), 1);

    Chan ch(path, "r");
    Head h(ft_headread(ch));
    ASSERT_NE(h.h, nullptr);
    EXPECT_EQ(ft_headgeti(h, "AFTER", 0, 0, nullptr), 4242);
    EXPECT_EQ(h->image->dbzero, 7.5);
}

// A long string in CONTINUE cards. Kelpa reads CONTINUE as commentary: the keyword's value is
// its own card's part, ending in '&', as CFITSIO's plain string read gives it too. The parts,
// each read by Kelpa's own card parser, make up the string CFITSIO assembles.
TEST(CfitsioHeader, LongStringContinued) {
    TempDir dir;
    const std::string path = dir.path("longstr.fits");
    const std::string longs =
        "This value is too long for one card, so CFITSIO continues it: it's split into parts of "
        "at most 68 characters, each ending in an ampersand, over several CONTINUE cards; "
        "quotes ('like these') are doubled on the way.";
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    fits_create_img(f, 8, 0, nullptr, &st);
    fits_write_key_longwarn(f, &st);
    fits_write_key_longstr(f, "LONGSTR", longs.c_str(), "the comment of a long string", &st);
    fits_write_key_str(f, "SHORT", "fits on one card", "", &st);
    fits_close_file(f, &st);
    CF_OK(st);
    EXPECT_EQ(comparefile(path), 1);

    CFile cf;
    fits_open_file(&cf.f, path.c_str(), READONLY, &st);
    char *whole = nullptr;
    fits_read_key_longstr(cf, "LONGSTR", &whole, nullptr, &st);
    CF_OK(st);
    const std::string cfitsio = whole;
    fits_free_memory(whole, &st);
    EXPECT_EQ(cfitsio, longs);

    Chan ch(path, "r");
    Head h(ft_headread(ch));
    ASSERT_NE(h.h, nullptr);
    FITSCard card = nullptr;
    char *first = ft_headgets(h, "LONGSTR", 0, nullptr, &card);
    ASSERT_NE(first, nullptr);
    std::string joined = first;
    std::free(first);
    int parts = 1;
    for (FITSCard c = card + 1; std::strncmp(c->c, "CONTINUE", 8) == 0; c++, parts++) {
        FITSType kind;
        char text[81];
        ft_cardpar(c, &kind, text, nullptr, nullptr);
        EXPECT_EQ(kind, FT_COMMENT);
        EXPECT_EQ(std::string(text), std::string(c->c + 8, 72)); // the card's text as it stands
        // The part read as the value of an ordinary card.
        FITSBuff value;
        std::memcpy(value.c, "PART    =", 9);
        std::memcpy(value.c + 9, c->c + 9, 71);
        ASSERT_EQ(joined.back(), '&');
        joined.pop_back();
        joined += ft_cardget(&value);
    }
    EXPECT_GT(parts, 2);
    EXPECT_EQ(joined, cfitsio);
    noted("long string: CONTINUE cards are commentary, the value is the keyword's own card",
          parts - 1);
}

// HIERARCH keywords: names of more than 8 characters. Kelpa keeps them as commentary cards
// (keyword HIERARCH, the rest as text); the keywords around them read as before.
TEST(CfitsioHeader, HierarchCards) {
    TempDir dir;
    const std::string path = dir.path("hierarch.fits");
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    long axes[1] = {3};
    fits_create_img(f, -64, 1, axes, &st);
    int chip = 5;
    double temp = -120.25;
    fits_write_key(f, TINT, "HIERARCH ESO DET CHIP NO", &chip, "chip number", &st);
    fits_write_key(f, TDOUBLE, "HIERARCH ESO INS TEMP1 VAL", &temp, "temperature", &st);
    fits_write_key_str(f, "HIERARCH ESO OBS NAME", "field 12", "observation", &st);
    int before = 1;
    fits_write_key(f, TINT, "PLAIN", &before, "an ordinary keyword after them", &st);
    double v[3] = {1, 2, 3};
    fits_write_img(f, TDOUBLE, 1, 3, v, &st);
    fits_close_file(f, &st);
    CF_OK(st);
    EXPECT_EQ(comparefile(path), 1);

    Chan ch(path, "r");
    Head h(ft_headread(ch));
    ASSERT_NE(h.h, nullptr);
    int hierarch = 0;
    for (int i = 0; i < h->ncard; i++) {
        FITSCard c = &h->cards[i];
        if (std::strncmp(c->c, "HIERARCH", 8) != 0) continue;
        FITSType kind;
        char text[81];
        ft_cardpar(c, &kind, text, nullptr, nullptr);
        EXPECT_EQ(kind, FT_COMMENT);
        EXPECT_EQ(std::string(text), std::string(c->c + 8, 72));
        hierarch++;
    }
    EXPECT_EQ(hierarch, 3);
    EXPECT_EQ(ft_headgeti(h, "PLAIN", 0, 0, nullptr), 1);
    noted("HIERARCH card: commentary to Kelpa, no value getter names it", hierarch);
}

} // namespace
