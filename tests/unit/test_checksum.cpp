// test_checksum.cpp -- checksums and verification: the sum kernels against each other and against
// a model of the standard's 16-bit method, the encoding (worked example, every byte value), the
// header sums and updates, and ft_hduverify on sound and damaged HDUs through files and pipes.
#include "fixtures.h"

#include "sumkernel.h"

#include <cstdint>
#include <cstring>
#include <random>

namespace {

constexpr int BLOCK = 2880;

// The standard's way, written independently of the library: the high and low 16-bit halves of
// the words summed apart, their carries then folded into each other.
uint32_t model(const std::string &bytes, uint32_t start = 0) {
    uint64_t hi = start >> 16, lo = start & 0xffff;
    for (size_t i = 0; i < bytes.size(); i += 4) {
        auto at = [&](size_t k) {
            return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
        };
        hi += at(i) << 8 | at(i + 1);
        lo += at(i + 2) << 8 | at(i + 3);
    }
    while ((hi >> 16) || (lo >> 16)) {
        uint64_t hc = hi >> 16, lc = lo >> 16;
        hi = (hi & 0xffff) + lc;
        lo = (lo & 0xffff) + hc;
    }
    return static_cast<uint32_t>(hi << 16 | lo);
}

std::string randombytes(std::mt19937_64 &rng, size_t n) {
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}

// The header's blocks as they stand in memory (what ft_headwrite writes for an owned header).
std::string headbytes(FITSHead h) {
    return std::string(h->cards->c, static_cast<size_t>((h->ncard + 35) / 36) * BLOCK);
}

std::string intcard(const char *key, long long v) {
    char buf[81];
    std::snprintf(buf, sizeof buf, "%-8s= %20lld", key, v);
    return buf;
}

// ---- the kernels -------------------------------------------------------------------------------

// Each kernel the processor runs, with its name.
std::vector<std::pair<const char *, kelpa::sum::Kernel>> kernels() {
    std::vector<std::pair<const char *, kelpa::sum::Kernel>> k = {{"scalar", kelpa::sum::scalar}};
#if KELPA_SUM_AVX2
    if (kelpa::sum::hasavx2()) k.push_back({"avx2", kelpa::sum::avx2});
#endif
    return k;
}

TEST(ChecksumKernel, AgreesWithModelOnRandomLengthsAlignmentsAndStarts) {
    std::mt19937_64 rng(15);
    const std::string pool = randombytes(rng, (1 << 20) + 64);
    std::vector<size_t> lengths = {0, 1, 2, 3, 4, 5, 127, 128, 129, 255, 256, 2880, 1 << 20};
    for (int i = 0; i < 300; i++) lengths.push_back(rng() % 9000);
    const uint32_t edges[] = {0, 1, 0xfffffffe, 0xffffffff};
    for (size_t i = 0; i < lengths.size(); i++) {
        const size_t n = lengths[i], align = rng() % 64;
        const uint32_t start = i < 4 ? edges[i] : static_cast<uint32_t>(rng());
        const std::string bytes = pool.substr(align, n);
        const uint32_t want = model(bytes, start);
        for (auto [name, k] : kernels())
            ASSERT_EQ(k(reinterpret_cast<const unsigned char *>(pool.data() + align), n, start),
                      want)
                << name << " n=" << n << " align=" << align << " start=" << start;
        ASSERT_EQ(ft_checksum(pool.data() + align, n, start), want);
    }
}

// Words of all ones carry on every addition; all zeros must stay 0 (not negative zero), and a sum
// that is a multiple of 2^32 - 1 is negative zero.
TEST(ChecksumKernel, CarriesAndBothZeros) {
    struct Case {
        std::string bytes;
        uint32_t start, want;
    };
    const Case cases[] = {
        {std::string(4, '\xff'), 0, 0xffffffffu},
        {std::string((1 << 20) + 4, '\xff'), 0, 0xffffffffu},
        {std::string(1 << 20, '\0'), 0, 0},
        {std::string(1 << 20, '\0'), 0xffffffffu, 0xffffffffu},
        {std::string("\x80\0\0\0\x80\0\0\0", 8), 0, 1},                 // 2^31 + 2^31 = 2^32 -> 1
        {std::string("\xff\xff\xff\xfe\0\0\0\x01", 8), 0, 0xffffffffu}, // -1 + 1 = -0
    };
    for (const auto &c : cases) {
        ASSERT_EQ(model(c.bytes, c.start), c.want); // the model agrees with the expectation
        for (auto [name, k] : kernels())
            EXPECT_EQ(
                k(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size(), c.start),
                c.want)
                << name << " size " << c.bytes.size();
    }
}

// Chunks of whole words one after the other through ft_checksum; chunks of any length through the
// stream that the data routines use.
TEST(ChecksumKernel, ChunksGiveTheWholeSum) {
    std::mt19937_64 rng(7);
    const std::string bytes = randombytes(rng, 100003);
    const uint32_t whole = model(bytes);
    uint32_t words = 0;
    kelpa::sum::Stream stream;
    for (size_t at = 0; at < bytes.size();) {
        size_t n = std::min<size_t>(rng() % 5000, bytes.size() - at);
        stream.add(bytes.data() + at, n);
        at += n;
    }
    for (size_t at = 0; at < bytes.size(); at += 4 * 1001)
        words =
            ft_checksum(bytes.data() + at, std::min<size_t>(4 * 1001, bytes.size() - at), words);
    EXPECT_EQ(stream.value, whole);
    EXPECT_EQ(words, whole);
}

// ---- the encoding ------------------------------------------------------------------------------

TEST(ChecksumEncoding, WorkedExample) {
    // An HDU whose sum is 868229149 (0x33C0201D): CHECKSUM holds its complement, encoded.
    char ascii[17];
    ft_sumencode(868229149u, 1, ascii);
    EXPECT_STREQ(ascii, "hcHjjc9ghcEghc9g");
    ft_sumencode(0xCC3FDFE2u, 0, ascii);
    EXPECT_STREQ(ascii, "hcHjjc9ghcEghc9g");
    EXPECT_EQ(ft_sumdecode("hcHjjc9ghcEghc9g", 1), 868229149u);
    EXPECT_EQ(ft_sumdecode("hcHjjc9ghcEghc9g", 0), 0xCC3FDFE2u);
}

// Each byte of the sum is encoded on its own: values with every byte value in every position,
// then random ones, give letters and digits only and decode back.
TEST(ChecksumEncoding, EveryByteRoundTrips) {
    std::mt19937_64 rng(3);
    std::vector<uint32_t> values;
    for (uint32_t b = 0; b < 256; b++) values.push_back(b * 0x01010101u);
    for (int i = 0; i < 2000; i++) values.push_back(static_cast<uint32_t>(rng()));
    for (uint32_t v : values)
        for (int complement = 0; complement < 2; complement++) {
            char ascii[17];
            ft_sumencode(v, complement, ascii);
            ASSERT_EQ(std::strlen(ascii), 16u);
            for (int i = 0; i < 16; i++)
                ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ascii[i]))) << ascii;
            ASSERT_EQ(ft_sumdecode(ascii, complement), v) << ascii;
        }
}

// ---- header sums and updates ---------------------------------------------------------------

// A primary image of BITPIX 8 with n bytes, and its data unit (data and zero fill).
std::vector<std::string> image8(long long n, std::vector<std::string> extra = {}) {
    std::vector<std::string> c = {"SIMPLE  =                    T", intcard("BITPIX", 8),
                                  intcard("NAXIS", 1), intcard("NAXIS1", n)};
    c.insert(c.end(), extra.begin(), extra.end());
    return c;
}

std::string unit(const std::string &data, char fill = '\0') {
    std::string u = data;
    u.resize((u.size() + BLOCK - 1) / BLOCK * BLOCK, fill);
    return u;
}

// Whether header and data unit sum to negative zero.
bool verifies(FITSHead h, const std::string &dataunit) {
    return model(headbytes(h) + dataunit) == 0xffffffffu;
}

TEST(ChecksumHeader, HeadsumIsTheSumOfTheWrittenBlocks) {
    FITSHead h = fx::head(image8(10, {"OBJECT  = 'M31     '"}));
    fx::TempFile f;
    Tcl_Channel ch = f.open("w");
    ASSERT_EQ(ft_headwrite(ch, h), 1);
    Tcl_Close(nullptr, ch);
    EXPECT_EQ(ft_headsum(h), model(f.contents()));
    // A caller's block of 40 cards (not whole blocks) is written with blank fill.
    std::string cards = fx::blocks(image8(10)).substr(0, 40 * 80);
    FITSHead caller = ft_headinit(cards.data(), static_cast<int>(cards.size()));
    EXPECT_EQ(ft_headsum(caller), model(fx::blocks(image8(10))));
    ft_headfree(caller, 0);
    ft_headfree(h, 1);
}

TEST(ChecksumHeader, HeadchecksumAddsCardsInFrontOfEndAndVerifies) {
    std::mt19937_64 rng(11);
    const std::string data = unit(randombytes(rng, 1001));
    FITSHead h = fx::head(image8(1001));
    ASSERT_EQ(ft_headchecksum(h, model(data)), 1);
    const auto keys = fx::keywords(h);
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[keys.size() - 3], "CHECKSUM");
    EXPECT_EQ(keys[keys.size() - 2], "DATASUM");
    const std::string check = fx::text(ft_headfind(h, "CHECKSUM", 0, 0));
    EXPECT_EQ(check[10], '\'');
    EXPECT_EQ(check[27], '\'');
    char want[32];
    std::snprintf(want, sizeof want, "DATASUM = '%u'", model(data));
    EXPECT_EQ(fx::text(ft_headfind(h, "DATASUM", 0, 0)).substr(0, std::strlen(want)), want);
    EXPECT_TRUE(verifies(h, data));
    // A second call rewrites the cards in place.
    const std::string empty = unit("");
    ASSERT_EQ(ft_headchecksum(h, 0), 1);
    EXPECT_EQ(fx::keywords(h), keys);
    EXPECT_TRUE(verifies(h, empty));
    ft_headfree(h, 1);
}

// With sync set, ft_headwrite stores the descriptions first: the sums must be made after that
// store, or the header written would not be the one summed.
TEST(ChecksumHeader, SyncedDescriptionsAreStoredBeforeSumming) {
    FITSHead h = fx::head(image8(0));
    ASSERT_NE(h->image, nullptr);
    h->image->has_bscale = 1;
    h->image->dbscale = 2.5;
    ft_sync(h, 1);
    ASSERT_EQ(ft_headchecksum(h, 0), 1);
    fx::TempFile f;
    Tcl_Channel ch = f.open("w");
    ASSERT_EQ(ft_headwrite(ch, h), 1);
    Tcl_Close(nullptr, ch);
    EXPECT_NE(f.contents().find("BSCALE"), std::string::npos);
    EXPECT_EQ(model(f.contents()), 0xffffffffu);
    ft_headfree(h, 1);
}

TEST(ChecksumHeader, CallersBlockWithoutRoomIsLeftAlone) {
    // Four cards and END in a block of five card slots: no room for two more.
    std::string cards = fx::blocks(image8(0)).substr(0, 5 * 80);
    const std::string before = cards;
    FITSHead h = ft_headinit(cards.data(), static_cast<int>(cards.size()));
    EXPECT_EQ(ft_headchecksum(h, 0), 0);
    EXPECT_EQ(ft_error(), FT_ENOROOM);
    EXPECT_EQ(cards, before);
    ft_headfree(h, 0);
    // With the cards present, the same block takes the update.
    std::string room = fx::blocks(image8(0, {"CHECKSUM= ' '", "DATASUM = ' '"}));
    FITSHead r = ft_headinit(room.data(), static_cast<int>(room.size()));
    EXPECT_EQ(ft_headchecksum(r, 0), 1);
    EXPECT_TRUE(verifies(r, ""));
    ft_headfree(r, 0);
}

// Every kind of edit followed by ft_headresum keeps a valid CHECKSUM valid, reading no data.
TEST(ChecksumHeader, ResumAfterEditsKeepsTheHduValid) {
    std::mt19937_64 rng(5);
    const std::string data = unit(randombytes(rng, 5000));
    struct Edit {
        const char *what;
        void (*apply)(FITSHead);
    };
    const Edit edits[] = {
        {"value changed", [](FITSHead h) { ft_headsets(h, "OBJECT", 0, "NGC 1", nullptr, 1); }},
        {"card added", [](FITSHead h) { ft_headappi(h, "EXPTIME", 0, 30, "seconds"); }},
        {"card deleted", [](FITSHead h) { ft_headdel(h, "OBJECT", 0); }},
        {"new block",
         [](FITSHead h) {
             for (int i = 0; i < 40; i++) ft_headappv(h, "HISTORY", 0, "made longer", nullptr);
         }},
        {"CHECKSUM damaged", [](FITSHead h) { ft_headsets(h, "CHECKSUM", 0, "x", nullptr, 0); }},
    };
    for (const auto &e : edits) {
        FITSHead h = fx::head(image8(5000, {"OBJECT  = 'M31     '"}));
        ASSERT_EQ(ft_headchecksum(h, model(data)), 1);
        e.apply(h);
        EXPECT_EQ(ft_headresum(h), 1) << e.what;
        EXPECT_TRUE(verifies(h, data)) << e.what;
        ft_headfree(h, 1);
    }
}

TEST(ChecksumHeader, ResumNeedsAKnownDataSum) {
    struct Case {
        std::vector<std::string> cards;
        int want;
    };
    const Case cases[] = {
        {image8(10), 0},                                                      // no CHECKSUM
        {image8(10, {"CHECKSUM= '0000000000000000'"}), 0},                    // data, no DATASUM
        {image8(10, {"CHECKSUM= ' '", "DATASUM = '        '"}), 0},           // DATASUM unknown
        {image8(10, {"CHECKSUM= ' '", "DATASUM = '12x'"}), 0},                // DATASUM no number
        {image8(0, {"CHECKSUM= 'abc'"}), 1},                                  // no data: sum 0
        {image8(10, {"CHECKSUM= ' '", "DATASUM = ' 0042 '"}), 1},             // padded decimal
        {image8(10, {"CHECKSUM= ' '", "DATASUM =                   42"}), 1}, // unquoted
    };
    for (const auto &c : cases) {
        FITSHead h = fx::head(c.cards);
        EXPECT_EQ(ft_headresum(h), c.want) << c.cards.back();
        if (c.want == 1) {
            const bool data = ft_headfind(h, "DATASUM", 0, 0) != nullptr;
            EXPECT_EQ(model(headbytes(h), data ? 42 : 0), 0xffffffffu) << c.cards.back();
        }
        ft_headfree(h, 1);
    }
    EXPECT_EQ(ft_headresum(nullptr), -1);
}

// ---- verification ------------------------------------------------------------------------------

// The HDU that follows in every test file: the mark shows where the channel stands.
const std::string nexthdu =
    fx::blocks({"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                "NAXIS   =                    0", "PCOUNT  =                    0",
                "GCOUNT  =                    1", "MARK    =                   42"});

bool atnext(Tcl_Channel ch) {
    FITSHead h = ft_headread(ch);
    if (!h) return false;
    bool ok = ft_headgeti(h, "MARK", 0, 0, nullptr) == 42;
    ft_headfree(h, 1);
    return ok;
}

// An HDU as bytes: the header with CHECKSUM and DATASUM made for the data unit (when sums).
std::string hdu(const std::vector<std::string> &cards, const std::string &dataunit,
                bool sums = true) {
    FITSHead h = fx::head(cards);
    if (sums) ft_headchecksum(h, model(dataunit));
    std::string bytes = headbytes(h) + dataunit;
    ft_headfree(h, 1);
    return bytes;
}

std::vector<std::string> bintable(int width, int rows) {
    return {"XTENSION= 'BINTABLE'",
            intcard("BITPIX", 8),
            intcard("NAXIS", 2),
            intcard("NAXIS1", width),
            intcard("NAXIS2", rows),
            intcard("PCOUNT", 0),
            intcard("GCOUNT", 1),
            intcard("TFIELDS", 1),
            "TFORM1  = '" + std::to_string(width) + "A'"};
}

std::vector<std::string> asciitable(int width, int rows) {
    return {"XTENSION= 'TABLE   '",
            intcard("BITPIX", 8),
            intcard("NAXIS", 2),
            intcard("NAXIS1", width),
            intcard("NAXIS2", rows),
            intcard("PCOUNT", 0),
            intcard("GCOUNT", 1),
            intcard("TFIELDS", 1),
            "TFORM1  = 'A" + std::to_string(width) + "'",
            intcard("TBCOL1", 1)};
}

struct Verified {
    int rc;
    FITSVerify v;
    bool atnext;
};

Verified verify(const std::string &bytes, bool viapipe) {
    fx::Input in(bytes, viapipe);
    Verified r{-2, {}, false};
    FITSHead h = ft_headread(in.chan);
    if (!h) return r;
    r.rc = ft_hduverify(in.chan, h, &r.v);
    r.atnext = atnext(in.chan);
    ft_headfree(h, 1);
    return r;
}

TEST(Verify, SoundHdusOfEveryKind) {
    std::mt19937_64 rng(21);
    std::string rows = randombytes(rng, 7 * 3);
    std::string text(13 * 5, 'x');
    struct Case {
        const char *what;
        std::string bytes;
        unsigned long long unitbytes;
    };
    const Case cases[] = {
        {"empty primary", hdu(image8(0), ""), 0},
        {"odd-sized image", hdu(image8(4097), unit(randombytes(rng, 4097))), 2 * 2880},
        {"whole block", hdu(image8(2880), unit(randombytes(rng, 2880))), 2880},
        {"binary table", hdu(bintable(7, 3), unit(rows)), 2880},
        {"ASCII table, blank fill", hdu(asciitable(13, 5), unit(text, ' ')), 2880},
        {"no sums", hdu(image8(5), unit("abcde"), false), 2880},
    };
    for (const auto &c : cases)
        for (bool viapipe : {false, true}) {
            Verified r = verify(c.bytes + nexthdu, viapipe);
            SCOPED_TRACE(std::string(c.what) + (viapipe ? " (pipe)" : " (file)"));
            EXPECT_EQ(r.rc, 1) << r.v.fault;
            EXPECT_EQ(r.v.faults, 0);
            EXPECT_STREQ(r.v.fault, "");
            const bool sums = std::strcmp(c.what, "no sums") != 0;
            EXPECT_EQ(r.v.checksum, sums ? FT_SUMOK : FT_SUMABSENT);
            EXPECT_EQ(r.v.datasum, sums ? FT_SUMOK : FT_SUMABSENT);
            EXPECT_EQ(r.v.hdusum, sums ? 0xffffffffu : model(c.bytes));
            EXPECT_EQ(r.v.dsum, model(c.bytes.substr(c.bytes.size() - c.unitbytes)));
            EXPECT_EQ(static_cast<unsigned long long>(r.v.unitbytes), c.unitbytes);
            EXPECT_EQ(r.v.readbytes, r.v.unitbytes);
            EXPECT_TRUE(r.atnext);
        }
}

// Damage of one kind each: which statuses and fault bits it gives.
TEST(Verify, DamageIsReported) {
    std::mt19937_64 rng(8);
    const std::string data = randombytes(rng, 1000);
    const std::string good = hdu(image8(1000), unit(data));
    const size_t datastart = good.size() - 2880;
    auto poke = [](std::string s, size_t at, char c) {
        s[at] = c;
        return s;
    };
    // The last card in use of the sound header, for placing damage after END.
    FITSHead h0 = fx::head(image8(1000));
    ft_headchecksum(h0, model(unit(data)));
    const size_t endcard = static_cast<size_t>(h0->ncard - 1) * 80;
    ft_headfree(h0, 1);
    struct Case {
        const char *what;
        std::string bytes;
        int rc, checksum, datasum, faults;
        bool atnext;
    };
    const Case cases[] = {
        {"data byte", poke(good, datastart + 10, data[10] ^ 1) + nexthdu, 0, FT_SUMBAD, FT_SUMBAD,
         0, true},
        {"header byte", poke(good, 5 * 80 + 40, '#') + nexthdu, 0, FT_SUMBAD, FT_SUMOK, 0, true},
        {"fill byte", poke(good, datastart + 2000, '\1') + nexthdu, 0, FT_SUMBAD, FT_SUMBAD,
         FT_VFILL, true},
        {"header fill", poke(good, endcard + 80 + 3, 'x') + nexthdu, 0, FT_SUMBAD, FT_SUMOK,
         FT_VHEADFILL, true},
        {"control character", poke(good, 4 * 80 + 70, '\t') + nexthdu, 0, FT_SUMBAD, FT_SUMOK,
         FT_VHEADCHARS, true},
        {"cut in the data", good.substr(0, datastart + 500), 0, FT_SUMBAD, FT_SUMBAD, FT_VTRUNC,
         false},
        {"cut in the fill", good.substr(0, datastart + 1500), 0, FT_SUMOK, FT_SUMOK, FT_VTRUNC,
         false},
        {"blank sums", hdu(image8(3, {"CHECKSUM= ' '", "DATASUM = ' '"}), unit("abc"), false), 1,
         FT_SUMABSENT, FT_SUMABSENT, 0, false},
        {"DATASUM no number", hdu(image8(3, {"DATASUM = 'abc'"}), unit("abc"), false), 0,
         FT_SUMABSENT, FT_SUMBAD, 0, false},
    };
    for (const auto &c : cases)
        for (bool viapipe : {false, true}) {
            Verified r = verify(c.bytes, viapipe);
            SCOPED_TRACE(std::string(c.what) + (viapipe ? " (pipe)" : " (file)"));
            EXPECT_EQ(r.rc, c.rc);
            EXPECT_EQ(r.v.checksum, c.checksum);
            EXPECT_EQ(r.v.datasum, c.datasum);
            EXPECT_EQ(r.v.faults, c.faults) << r.v.fault;
            EXPECT_EQ(r.v.fault[0] != '\0', c.faults != 0) << r.v.fault;
            EXPECT_EQ(r.atnext, c.atnext);
        }
}

TEST(Verify, MandatoryKeywords) {
    struct Case {
        std::vector<std::string> cards;
        const char *fault; // the start of the text; null for none
    };
    const std::string simple = "SIMPLE  =                    T";
    const Case cases[] = {
        {{simple, intcard("NAXIS", 0), intcard("BITPIX", 8)}, "card 2 is 'NAXIS', not BITPIX"},
        {{simple, intcard("BITPIX", 12), intcard("NAXIS", 0)}, "BITPIX 12 is not"},
        {{simple, intcard("BITPIX", 8), intcard("NAXIS", 2), intcard("NAXIS1", 1)},
         "card 5 is 'END', not NAXIS2"},
        {{"SIMPLE  =                    F", intcard("BITPIX", 8), intcard("NAXIS", 0)},
         "SIMPLE is not T"},
        {{"XTENSION= 'IMAGE   '", intcard("BITPIX", 8), intcard("NAXIS", 0), intcard("GCOUNT", 1),
          intcard("PCOUNT", 0)},
         "card 4 is 'GCOUNT', not PCOUNT"},
        {{"XTENSION= 'BINTABLE'", intcard("BITPIX", 8), intcard("NAXIS", 2), intcard("NAXIS1", 0),
          intcard("NAXIS2", 0), intcard("PCOUNT", 0), intcard("GCOUNT", 1), intcard("TFIELDS", 2),
          "TFORM1  = 'J'"},
         "TFORM2 is missing"},
        {{"XTENSION= 'TABLE   '", intcard("BITPIX", 8), intcard("NAXIS", 2), intcard("NAXIS1", 0),
          intcard("NAXIS2", 0), intcard("PCOUNT", 0), intcard("GCOUNT", 1), intcard("TFIELDS", 1),
          "TFORM1  = 'A1'"},
         "TBCOL1 is missing"},
        {{"XTENSION= 'BINTABLE'", intcard("BITPIX", 8), intcard("NAXIS", 2), intcard("NAXIS1", 0),
          intcard("NAXIS2", 0), intcard("PCOUNT", 0), intcard("GCOUNT", 1)},
         "card 8 is 'END', not TFIELDS"},
        {{"COMMENT not a header"}, "first card is neither"},
        {{simple, intcard("BITPIX", 8), intcard("NAXIS", 0), intcard("EXTEND", 1)}, nullptr},
    };
    for (const auto &c : cases) {
        std::string bytes = fx::blocks(c.cards) + nexthdu;
        Verified r = verify(bytes, false);
        if (!c.fault) {
            EXPECT_EQ(r.v.faults, 0) << r.v.fault;
            continue;
        }
        EXPECT_EQ(r.v.faults & FT_VKEYS, FT_VKEYS) << c.fault;
        EXPECT_EQ(std::string(r.v.fault).substr(0, std::strlen(c.fault)), c.fault);
    }
}

// A header of more than 25 blocks loses its blocks of nothing but HISTORY on reading: the sum is
// made from the channel's bytes where it can seek back, and is unknown on a pipe.
TEST(Verify, HeaderWithDroppedHistoryBlocks) {
    std::vector<std::string> cards = image8(4);
    for (int i = 0; i < 36 * 30; i++) cards.push_back("HISTORY step " + std::to_string(i));
    const std::string bytes = hdu(cards, unit("abcd")) + nexthdu;
    for (bool viapipe : {false, true}) {
        Verified r = verify(bytes, viapipe);
        EXPECT_EQ(r.v.checksum, viapipe ? FT_SUMUNKNOWN : FT_SUMOK);
        EXPECT_EQ(r.v.datasum, FT_SUMOK);
        EXPECT_EQ(r.rc, 1);
        EXPECT_TRUE(r.atnext);
    }
}

// ---- the data routines with the sum ------------------------------------------------------

// The data routines' sum is that of the unit's file bytes, whatever the pixel type, through files
// and pipes; reading and skipping leave the channel after the unit, and writing writes the sum's
// bytes.
TEST(DataSum, ReadSkipAndWriteSumTheFileBytes) {
    std::mt19937_64 rng(31);
    auto image16 = [](int n1, int n2) {
        return std::vector<std::string>{"SIMPLE  =                    T",
                                        intcard("BITPIX", 16),
                                        intcard("NAXIS", 2),
                                        intcard("NAXIS1", n1),
                                        intcard("NAXIS2", n2),
                                        intcard("BZERO", 32768)};
    };
    auto image64 = [](int n) {
        return std::vector<std::string>{"SIMPLE  =                    T", intcard("BITPIX", -64),
                                        intcard("NAXIS", 1), intcard("NAXIS1", n)};
    };
    std::string doubles;
    for (int i = 0; i < 360; i++) {
        const double d = static_cast<double>(rng() % 100000) / 7 - 5000;
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        for (int k = 7; k >= 0; k--) doubles.push_back(static_cast<char>(bits >> (8 * k)));
    }
    struct Case {
        const char *what;
        std::vector<std::string> cards;
        std::string data;
        char fill;
        std::vector<int> pixtypes;
    };
    const Case cases[] = {
        {"BITPIX 8, odd size", image8(4097), randombytes(rng, 4097), '\0', {0, -1, 16, -64}},
        {"BITPIX 16 with BZERO",
         image16(41, 37),
         randombytes(rng, 41 * 37 * 2),
         '\0',
         {0, -1, 4112, -32}},
        {"BITPIX -64, one whole block", image64(360), doubles, '\0', {0, -1, 32}},
        {"ASCII table", asciitable(13, 5), std::string(13 * 5, 'x'), ' ', {0, -1}},
        {"no data", image8(0), "", '\0', {0, -1}},
    };
    for (const auto &c : cases)
        for (bool viapipe : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (viapipe ? " (pipe)" : " (file)"));
            const std::string dataunit = unit(c.data, c.fill);
            const std::string bytes = fx::blocks(c.cards) + dataunit + nexthdu;
            const uint32_t want = model(dataunit);
            for (int pixtype : c.pixtypes) {
                fx::Input in(bytes, viapipe);
                FITSHead h = ft_headread(in.chan);
                ASSERT_NE(h, nullptr);
                unsigned int sum = 12345;
                void *r = ft_datareadsum(in.chan, h, nullptr, pixtype, &sum);
                EXPECT_NE(r, nullptr) << pixtype;
                EXPECT_EQ(sum, want) << "read as " << pixtype;
                EXPECT_TRUE(atnext(in.chan));
                // The elements written back: the sum is that of what reached the file.
                fx::TempFile out;
                Tcl_Channel och = out.open("w");
                unsigned int wsum = 12345;
                EXPECT_EQ(ft_datawritesum(och, h, r, pixtype, &wsum), 1);
                Tcl_Close(nullptr, och);
                EXPECT_EQ(wsum, model(out.contents())) << "written as " << pixtype;
                if (pixtype == 0 || pixtype == -1) {
                    EXPECT_EQ(out.contents(), dataunit);
                }
                std::free(r);
                ft_headfree(h, 1);
            }
            // Skipping: on its own (no seek, even where the channel could), and copying.
            for (bool copy : {false, true}) {
                fx::Input in(bytes, viapipe);
                FITSHead h = ft_headread(in.chan);
                ASSERT_NE(h, nullptr);
                fx::TempFile out;
                Tcl_Channel och = copy ? out.open("w") : nullptr;
                unsigned int sum = 12345;
                EXPECT_EQ(ft_dataskipsum(in.chan, h, och, &sum), 0);
                if (och) Tcl_Close(nullptr, och);
                EXPECT_EQ(sum, want);
                if (copy) {
                    EXPECT_EQ(out.contents(), dataunit);
                }
                EXPECT_TRUE(atnext(in.chan));
                ft_headfree(h, 1);
            }
        }
}

TEST(DataSum, ShortUnitsAndNoSum) {
    std::mt19937_64 rng(2);
    const std::string data = randombytes(rng, 5000);
    const std::string head = fx::blocks(image8(5000));
    for (bool viapipe : {false, true}) {
        SCOPED_TRACE(viapipe ? "pipe" : "file");
        // Cut inside the data: both fail, the sum is that of the bytes read.
        const std::string cut = head + data.substr(0, 3001);
        {
            fx::Input in(cut, viapipe);
            FITSHead h = ft_headread(in.chan);
            unsigned int sum = 0;
            EXPECT_EQ(ft_dataskipsum(in.chan, h, nullptr, &sum), -1);
            EXPECT_EQ(ft_error(), FT_EDATATRUNC);
            EXPECT_EQ(sum, model(data.substr(0, 3001)));
            ft_headfree(h, 1);
        }
        {
            fx::Input in(cut, viapipe);
            FITSHead h = ft_headread(in.chan);
            unsigned int sum = 0;
            EXPECT_EQ(ft_datareadsum(in.chan, h, nullptr, 0, &sum), nullptr);
            EXPECT_EQ(ft_error(), FT_EDATATRUNC);
            ft_headfree(h, 1);
        }
        // Cut inside the fill: the read succeeds with the sum of the bytes there.
        {
            fx::Input in(head + data + std::string(100, '\0'), viapipe);
            FITSHead h = ft_headread(in.chan);
            unsigned int sum = 0;
            void *r = ft_datareadsum(in.chan, h, nullptr, -1, &sum);
            EXPECT_NE(r, nullptr);
            EXPECT_EQ(sum, model(data));
            std::free(r);
            ft_headfree(h, 1);
        }
    }
    // Without datasum the skip of a header read from a file is still one seek.
    const std::string whole = head + unit(data) + nexthdu;
    fx::Input in(whole, false);
    FITSHead h = ft_headread(in.chan);
    EXPECT_EQ(ft_dataskipsum(in.chan, h, nullptr, nullptr),
              static_cast<off_t>(head.size() + unit(data).size()));
    EXPECT_TRUE(atnext(in.chan));
    ft_headfree(h, 1);
}

TEST(Verify, Refusals) {
    FITSVerify v;
    EXPECT_EQ(ft_hduverify(nullptr, nullptr, &v), -1);
    EXPECT_EQ(ft_error(), FT_EARG);
    // NAXIS beyond what the description holds: no data unit to read, the channel not moved.
    const std::string bytes =
        fx::blocks({"SIMPLE  =                    T", intcard("BITPIX", 8), intcard("NAXIS", 11)}) +
        nexthdu;
    fx::Input in(bytes, false);
    FITSHead h = ft_headread(in.chan);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ft_hduverify(in.chan, h, &v), -1);
    EXPECT_EQ(ft_error(), FT_EBADHEAD);
    EXPECT_EQ(v.faults & FT_VNODATA, FT_VNODATA);
    EXPECT_TRUE(atnext(in.chan));
    ft_headfree(h, 1);
}

} // namespace
