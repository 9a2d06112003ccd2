// test_checksum.cpp -- checksums against CFITSIO: the sums and verdicts of every HDU of files
// CFITSIO wrote (with and without CHECKSUM, damaged and whole), CHECKSUM and DATASUM as Kelpa
// sets them verified by CFITSIO, header-only updates, and the 16-character encoding.
#include "interop.h"

#include <functional>

using namespace interop;

namespace {

// ---- a corpus-style file ------------------------------------------------------------------------

// Writes one HDU of every kind the corpus holds: an empty primary, images of each BITPIX with
// odd sizes, one without data, one of a single byte, a data unit of exactly one block, random
// groups, a binary table with a heap, an ASCII table, a table without rows and a long header.
void writecorpus(const std::string &path, bool sums) {
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    fits_create_img(f, 8, 0, nullptr, &st);
    auto image = [&](int bitpix, long n1, long n2, uint64_t seed) {
        long axes[2] = {n1, n2};
        fits_create_img(f, bitpix, n2 ? 2 : 1, axes, &st);
        const size_t n = static_cast<size_t>(n1 * (n2 ? n2 : 1));
        if (n == 0) return;
        std::vector<double> v = realvalues(bitpix == -32, n, seed);
        if (bitpix > 0) {
            long long lo, hi;
            bitpixrange(bitpix, lo, hi);
            std::vector<long long> iv = intvalues(lo, hi, n, seed);
            fits_write_img(f, TLONGLONG, 1, n, iv.data(), &st);
        } else {
            fits_write_img(f, TDOUBLE, 1, n, v.data(), &st);
        }
    };
    image(8, 1, 0, 1);
    image(16, 41, 37, 2);
    image(32, 13, 7, 3);
    image(64, 5, 3, 4);
    image(-32, 720, 1, 5); // 2880 bytes: no fill
    image(-64, 17, 19, 6);
    image(16, 0, 0, 7);   // no data
    image(8, 2881, 1, 8); // one byte into a second block

    // A binary table with variable-length arrays in a heap.
    const char *ttype[] = {"ID", "NAME", "VLA"};
    const char *tform[] = {"J", "9A", "PE(9)"};
    fits_create_tbl(f, BINARY_TBL, 0, 3, const_cast<char **>(ttype), const_cast<char **>(tform),
                    nullptr, "HEAP", &st);
    Lcg g(11);
    for (long r = 1; r <= 23; r++) {
        int id = static_cast<int>(g.next());
        fits_write_col(f, TINT, 1, r, 1, 1, &id, &st);
        std::string s = "row" + std::to_string(r);
        char *sp[1] = {s.data()};
        fits_write_col(f, TSTRING, 2, r, 1, 1, sp, &st);
        std::vector<float> v(static_cast<size_t>(r % 9 + 1));
        for (float &x : v) x = static_cast<float>(g.unit());
        fits_write_col(f, TFLOAT, 3, r, 1, v.size(), v.data(), &st);
    }
    // An ASCII table (blank fill) and a binary table without rows.
    const char *atype[] = {"X", "LABEL"};
    const char *aform[] = {"F10.3", "A7"};
    fits_create_tbl(f, ASCII_TBL, 5, 2, const_cast<char **>(atype), const_cast<char **>(aform),
                    nullptr, "ASCII", &st);
    for (long r = 1; r <= 5; r++) {
        double x = r * 1.25;
        fits_write_col(f, TDOUBLE, 1, r, 1, 1, &x, &st);
        std::string s = "L" + std::to_string(r);
        char *sp[1] = {s.data()};
        fits_write_col(f, TSTRING, 2, r, 1, 1, sp, &st);
    }
    fits_create_tbl(f, BINARY_TBL, 0, 1, const_cast<char **>(ttype), const_cast<char **>(tform),
                    nullptr, "NOROWS", &st);
    // A long header: more than 25 blocks, most of them HISTORY.
    image(16, 3, 3, 9);
    for (int i = 0; i < 36 * 28; i++)
        fits_write_history(f, ("processing step " + std::to_string(i)).c_str(), &st);
    if (sums) {
        int n = 0;
        fits_get_num_hdus(f, &n, &st);
        for (int i = 1; i <= n; i++) {
            fits_movabs_hdu(f, i, nullptr, &st);
            fits_write_chksum(f, &st);
        }
    }
    fits_close_file(f, &st);
    ASSERT_EQ(st, 0) << cferror(st);
}

// A random-groups primary HDU (NAXIS1 = 0, two parameters, three groups of 3 x 2) with sums,
// alone in a file.
void writegroups(const std::string &path) {
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    long axes[3] = {0, 3, 2};
    fits_write_grphdr(f, 1, -32, 3, axes, 2, 3, 1, &st);
    for (long g = 1; g <= 3; g++) {
        std::vector<float> v(8);
        for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(g * 10 + i) * 0.5f;
        ffpgpe(f, g, 1, 2, v.data(), &st);
        ffppre(f, g, 1, 6, v.data() + 2, &st);
    }
    fits_write_chksum(f, &st);
    fits_close_file(f, &st);
    ASSERT_EQ(st, 0) << cferror(st);
}

// ---- both readers over a file -------------------------------------------------------------------

// CFITSIO's verdict on an HDU (its statuses: 1 right, 0 absent, -1 wrong) and its sums.
struct CfHdu {
    int dataok = 0, hduok = 0;
    unsigned long datasum = 0, hdusum = 0;
};

std::vector<CfHdu> cfitsioverdicts(const std::string &path) {
    std::vector<CfHdu> out;
    CFile f;
    int st = 0, n = 0;
    fits_open_file(&f.f, path.c_str(), READONLY, &st);
    fits_get_num_hdus(f, &n, &st);
    for (int i = 1; i <= n && st == 0; i++) {
        CfHdu h;
        fits_movabs_hdu(f, i, nullptr, &st);
        fits_verify_chksum(f, &h.dataok, &h.hduok, &st);
        fits_get_chksum(f, &h.datasum, &h.hdusum, &st);
        out.push_back(h);
    }
    EXPECT_EQ(st, 0) << path << ": " << cferror(st);
    return out;
}

// Kelpa's statuses in CFITSIO's terms.
int ascfitsio(int status) {
    return status == FT_SUMOK ? 1 : status == FT_SUMBAD ? -1 : 0;
}

// Verifies every HDU of a file with Kelpa and compares with CFITSIO, HDU by HDU. Returns the
// number of HDUs compared.
int compareverdicts(const std::string &path, std::vector<FITSVerify> *kept = nullptr) {
    const std::vector<CfHdu> cf = cfitsioverdicts(path);
    Chan ch(path, "r");
    int i = 0;
    for (;; i++) {
        Head h(ft_headread(ch));
        if (!h.h) break;
        FITSVerify v;
        const int rc = ft_hduverify(ch, h, &v);
        const std::string where = path + " HDU " + std::to_string(i + 1);
        EXPECT_GE(rc, 0) << where << ": " << ft_strerror(ft_error());
        if (kept) kept->push_back(v);
        if (i >= static_cast<int>(cf.size())) {
            ADD_FAILURE() << where << ": CFITSIO found fewer HDUs";
            break;
        }
        LAYOUT_EQ(v.dsum, cf[i].datasum, where + " data sum");
        LAYOUT_EQ(v.hdusum, cf[i].hdusum, where + " HDU sum");
        LAYOUT_EQ(ascfitsio(v.datasum), cf[i].dataok, where + " DATASUM verdict");
        LAYOUT_EQ(ascfitsio(v.checksum), cf[i].hduok, where + " CHECKSUM verdict");
    }
    EXPECT_EQ(i, static_cast<int>(cf.size())) << path;
    tally().files++;
    tally().hdus += i;
    return i;
}

// The HDUs of a file as byte ranges: header start, data start, end.
struct Span {
    size_t head, data, end;
};
std::vector<Span> spans(const std::string &path) {
    std::vector<Span> out;
    CFile f;
    int st = 0, n = 0;
    fits_open_file(&f.f, path.c_str(), READONLY, &st);
    fits_get_num_hdus(f, &n, &st);
    for (int i = 1; i <= n && st == 0; i++) {
        LONGLONG head = 0, data = 0, end = 0;
        fits_movabs_hdu(f, i, nullptr, &st);
        fits_get_hduaddrll(f, &head, &data, &end, &st);
        out.push_back(
            {static_cast<size_t>(head), static_cast<size_t>(data), static_cast<size_t>(end)});
    }
    EXPECT_EQ(st, 0) << cferror(st);
    return out;
}

void writefile(const std::string &path, const std::string &bytes) {
    Chan out(path, "w");
    ASSERT_EQ(Tcl_Write(out, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
}

// ---- the tests
// ------------------------------------------------------------------------------------

TEST(Checksum, SumsAndVerdictsAgreeOnCfitsioFiles) {
    TempDir dir;
    for (bool sums : {true, false}) {
        const std::string path = dir.path(sums ? "sums.fits" : "nosums.fits");
        writecorpus(path, sums);
        std::vector<FITSVerify> v;
        EXPECT_EQ(compareverdicts(path, &v), 13);
        for (const FITSVerify &x : v) {
            EXPECT_EQ(x.faults, 0) << x.fault;
            EXPECT_EQ(x.checksum, sums ? FT_SUMOK : FT_SUMABSENT);
        }
    }
    // The long header lost HISTORY blocks on reading (so its sum came from the channel).
    const std::string path = dir.path("sums.fits");
    const std::vector<Span> hdus = spans(path);
    Chan ch(path, "r");
    ASSERT_EQ(Tcl_Seek(ch, static_cast<Tcl_WideInt>(hdus[12].head), SEEK_SET),
              static_cast<Tcl_WideInt>(hdus[12].head));
    Head h(ft_headread(ch));
    ASSERT_NE(h.h, nullptr);
    EXPECT_LT(static_cast<size_t>(h->ncard) * 80, hdus[12].data - hdus[12].head - BLOCK);

    const std::string groups = dir.path("groups.fits");
    writegroups(groups);
    EXPECT_EQ(compareverdicts(groups), 1);
}

// One byte changed in each place that matters, one file per change: both readers see the same.
TEST(Checksum, DamageSeenAlike) {
    TempDir dir;
    const std::string path = dir.path("sums.fits");
    writecorpus(path, true);
    const std::string bytes = readbytes(path);
    const std::vector<Span> hdus = spans(path);
    ASSERT_EQ(hdus.size(), 13u);
    struct Case {
        const char *what;
        int hdu;
        size_t offset; // from the HDU's data start (header: from its start)
        bool inheader;
    };
    const Case cases[] = {
        {"image data", 2, 100, false},         {"image header", 2, 3 * 80 + 50, true},
        {"table heap", 9, 23 * 21 + 5, false}, // rows of 4 + 9 + 8 bytes, then the heap
        {"ASCII data", 10, 3, false},          {"dropped HISTORY block", 12, 27 * 2880 + 200, true},
    };
    for (const auto &c : cases) {
        std::string damaged = bytes;
        const size_t at = (c.inheader ? hdus[c.hdu].head : hdus[c.hdu].data) + c.offset;
        ASSERT_LT(at, c.inheader ? hdus[c.hdu].data : hdus[c.hdu].end) << c.what;
        damaged[at] = static_cast<char>(damaged[at] == 'Q' ? 'R' : 'Q');
        const std::string out = dir.path(std::string("damaged-") + std::to_string(c.hdu) + ".fits");
        writefile(out, damaged);
        std::vector<FITSVerify> v;
        compareverdicts(out, &v);
        ASSERT_EQ(v.size(), 13u);
        EXPECT_EQ(v[c.hdu].checksum, FT_SUMBAD) << c.what;
        EXPECT_EQ(v[c.hdu].datasum, c.inheader ? FT_SUMOK : FT_SUMBAD) << c.what;
    }
}

// Kelpa sets CHECKSUM and DATASUM on each HDU of a file without them (the data sum from
// ft_dataskipsum, one pass over the unit); CFITSIO finds every HDU right. Then header-only edits
// with ft_headresum (a value, a new card, cards into a new block), and CFITSIO still finds every
// HDU right.
TEST(Checksum, KelpaSumsVerifiedByCfitsio) {
    TempDir dir;
    const std::string path = dir.path("nosums.fits");
    writecorpus(path, false);

    // The file `from` again with each header replaced by what `edit` makes of it.
    // With `skip`, the data sum comes from ft_dataskipsum, else from ft_hduverify.
    auto rebuild = [&](const std::string &from, bool skip,
                       const std::function<void(FITSHead, const FITSVerify &, size_t)> &edit) {
        const std::string bytes = readbytes(from);
        const std::vector<Span> hdus = spans(from);
        EXPECT_EQ(hdus.size(), 13u);
        std::string out;
        Chan ch(from, "r");
        for (size_t i = 0; i < hdus.size(); i++) {
            Head h(ft_headread(ch));
            EXPECT_NE(h.h, nullptr);
            if (!h.h) break;
            FITSVerify v{};
            if (skip)
                EXPECT_EQ(ft_dataskipsum(ch, h, nullptr, &v.dsum), 0);
            else
                EXPECT_GE(ft_hduverify(ch, h, &v), 0);
            edit(h, v, i);
            // The long header comes back without the HISTORY blocks ft_headread dropped: the
            // sums then hold for the shorter header written.
            out += std::string(h->cards->c, static_cast<size_t>((h->ncard + 35) / 36) * BLOCK);
            out += bytes.substr(hdus[i].data, hdus[i].end - hdus[i].data);
        }
        return out;
    };
    auto allright = [&](const std::string &file) {
        for (const CfHdu &h : cfitsioverdicts(file)) {
            EXPECT_EQ(h.dataok, 1);
            EXPECT_EQ(h.hduok, 1);
        }
    };

    const std::string summed = dir.path("summed.fits");
    writefile(summed, rebuild(path, true, [](FITSHead h, const FITSVerify &v, size_t) {
                  EXPECT_EQ(ft_headchecksum(h, v.dsum), 1);
              }));
    allright(summed);
    compareverdicts(summed);

    const std::string edited = dir.path("edited.fits");
    writefile(edited, rebuild(summed, false, [](FITSHead h, const FITSVerify &v, size_t i) {
                  EXPECT_EQ(v.checksum, FT_SUMOK);
                  switch (i % 3) {
                  case 0:
                      ft_headsets(h, "OBJECT", 0, "edited", "a new value", 1);
                      break;
                  case 1:
                      ft_headappi(h, "EXPTIME", 0, static_cast<int>(i), "seconds");
                      break;
                  default:
                      for (int k = 0; k < 40; k++) ft_headappv(h, "HISTORY", 0, "longer", nullptr);
                  }
                  EXPECT_EQ(ft_headresum(h), 1) << "HDU " << i + 1;
              }));
    allright(edited);
    compareverdicts(edited);
}

TEST(Checksum, EncodingAgreesWithCfitsio) {
    Lcg g(99);
    for (int i = 0; i < 20000; i++) {
        const unsigned long sum = i < 256 ? i * 0x01010101ul : (g.next() & 0xffffffffu);
        for (int complement = 0; complement < 2; complement++) {
            char mine[17], theirs[17];
            ft_sumencode(static_cast<unsigned int>(sum), complement, mine);
            fits_encode_chksum(sum, complement, theirs);
            ASSERT_STREQ(mine, theirs) << sum;
            unsigned long back = 0;
            fits_decode_chksum(theirs, complement, &back);
            ASSERT_EQ(ft_sumdecode(mine, complement), back) << mine;
        }
    }
}

} // namespace
