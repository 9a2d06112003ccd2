// test_basic.cpp -- keeping descriptions in step with the cards, and the basic description: data
// sizes (images, tables with heap, random groups, sizes beyond 32 bits), naming, storing back.
#include "fixtures.h"

#include <climits>
#include <optional>
#include <string>

using fx::card;

namespace {

// The cards of a header without END, each given as "KEYWORD = value".
std::vector<std::string> kv(std::initializer_list<std::pair<const char *, const char *>> items) {
    // Builds fixed-format cards: the keyword is blank-padded to 8 columns and followed by "= ", so
    // every value starts at column 11.
    std::vector<std::string> out;
    for (auto &[k, v] : items) {
        std::string c = k;
        c.resize(8, ' ');
        c += "= ";
        std::string val = v;
        // Unquoted values shorter than 20 characters are right-justified in a 20-column field, so
        // they end at column 30. For example, "16" gets 18 leading blanks. Quoted strings are left
        // as given, directly after "= ".
        if (val.size() < 20 && val[0] != '\'') val.insert(0, 20 - val.size(), ' ');
        out.push_back(c + val);
    }
    return out;
}

// Each case lists the expected datapixls, databytes, databloks and row_bytes; -1 marks a size that
// is negative or does not fit in an int. The cases show pixels = GCOUNT x (PCOUNT + product of
// axes). For the float image that is 1 x (0 + 100 x 50) = 5000 pixels, x 4 bytes = 20000 bytes,
// rounded up to 7 blocks of 2880, with row 100 x 4 = 400. For the table it is 24 x 1000 + 4000
// heap = 28000, which takes 10 blocks.
TEST(BasicSizes, TableOfHeaders) {
    struct Case {
        const char *what;
        std::vector<std::string> cards;
        int pixls, bytes, bloks, row;
    };
    // Random groups skip NAXIS1 when taking the product. The three-axis case gives 10 x (5 + 3 x
    // 4) = 170 pixels, x 4 = 680 bytes; the one-axis case has an empty product of 1, so 7 x (2 +
    // 1) = 21. Without GROUPS T, or in an extension, NAXIS1 = 0 zeroes the product, so 10 x (5 +
    // 0) = 50. The most negative BITPIX gives 2^31 / 8 = 268435456 bytes per pixel, x 4 =
    // 1073741824, which takes 372828 blocks.
    const Case cases[] = {
        {"float image",
         kv({{"SIMPLE", "T"},
             {"BITPIX", "-32"},
             {"NAXIS", "2"},
             {"NAXIS1", "100"},
             {"NAXIS2", "50"}}),
         5000, 20000, 7, 400},
        {"binary table with heap",
         kv({{"XTENSION", "'BINTABLE'"},
             {"BITPIX", "8"},
             {"NAXIS", "2"},
             {"NAXIS1", "24"},
             {"NAXIS2", "1000"},
             {"PCOUNT", "4000"},
             {"GCOUNT", "1"}}),
         28000, 28000, 10, 24},
        {"NAXIS 0 ignores PCOUNT and GCOUNT",
         kv({{"SIMPLE", "T"}, {"BITPIX", "16"}, {"NAXIS", "0"}, {"PCOUNT", "5"}, {"GCOUNT", "3"}}),
         0, 0, 0, 0},
        {"GCOUNT 0",
         kv({{"XTENSION", "'IMAGE'"},
             {"BITPIX", "16"},
             {"NAXIS", "1"},
             {"NAXIS1", "10"},
             {"GCOUNT", "0"}}),
         0, 0, 0, 20},
        {"missing GCOUNT counts 1",
         kv({{"SIMPLE", "T"}, {"BITPIX", "16"}, {"NAXIS", "1"}, {"NAXIS1", "10"}}), 10, 20, 1, 20},
        {"whole block", kv({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "1"}, {"NAXIS1", "2880"}}),
         2880, 2880, 1, 2880},
        {"64-bit pixels", kv({{"SIMPLE", "T"}, {"BITPIX", "64"}, {"NAXIS", "1"}, {"NAXIS1", "10"}}),
         10, 80, 1, 80},
        {"random groups leave NAXIS1 out",
         kv({{"SIMPLE", "T"},
             {"BITPIX", "-32"},
             {"NAXIS", "3"},
             {"NAXIS1", "0"},
             {"NAXIS2", "3"},
             {"NAXIS3", "4"},
             {"GROUPS", "T"},
             {"PCOUNT", "5"},
             {"GCOUNT", "10"}}),
         170, 680, 1, 0},
        {"random groups with one axis",
         kv({{"SIMPLE", "T"},
             {"BITPIX", "16"},
             {"NAXIS", "1"},
             {"NAXIS1", "0"},
             {"GROUPS", "T"},
             {"PCOUNT", "2"},
             {"GCOUNT", "7"}}),
         21, 42, 1, 0},
        {"NAXIS1 0 without GROUPS",
         kv({{"SIMPLE", "T"},
             {"BITPIX", "16"},
             {"NAXIS", "2"},
             {"NAXIS1", "0"},
             {"NAXIS2", "3"},
             {"PCOUNT", "5"},
             {"GCOUNT", "10"}}),
         50, 100, 1, 0},
        {"GROUPS = F",
         kv({{"SIMPLE", "T"},
             {"BITPIX", "16"},
             {"NAXIS", "2"},
             {"NAXIS1", "0"},
             {"NAXIS2", "3"},
             {"GROUPS", "F"},
             {"PCOUNT", "5"},
             {"GCOUNT", "10"}}),
         50, 100, 1, 0},
        {"GROUPS in an extension",
         kv({{"XTENSION", "'IMAGE'"},
             {"BITPIX", "16"},
             {"NAXIS", "2"},
             {"NAXIS1", "0"},
             {"NAXIS2", "3"},
             {"GROUPS", "T"},
             {"PCOUNT", "5"},
             {"GCOUNT", "10"}}),
         50, 100, 1, 0},
        {"bytes just below 2^31",
         kv({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "1"}, {"NAXIS1", "2147483647"}}), INT_MAX,
         INT_MAX, 745655, INT_MAX},
        {"pixels beyond 32 bits",
         kv({{"SIMPLE", "T"},
             {"BITPIX", "8"},
             {"NAXIS", "2"},
             {"NAXIS1", "65536"},
             {"NAXIS2", "65536"}}),
         -1, -1, -1, 65536},
        {"bytes beyond 32 bits",
         kv({{"SIMPLE", "T"}, {"BITPIX", "-64"}, {"NAXIS", "1"}, {"NAXIS1", "268435456"}}), -1, -1,
         -1, -1},
        {"heap beyond 32 bits",
         kv({{"XTENSION", "'BINTABLE'"},
             {"BITPIX", "8"},
             {"NAXIS", "2"},
             {"NAXIS1", "1"},
             {"NAXIS2", "1"},
             {"PCOUNT", "2147483647"}}),
         -1, -1, -1, 1},
        {"groups beyond 32 bits",
         kv({{"XTENSION", "'IMAGE'"},
             {"BITPIX", "8"},
             {"NAXIS", "1"},
             {"NAXIS1", "100000"},
             {"GCOUNT", "100000"}}),
         -1, -1, -1, 100000},
        {"a zero axis keeps an overflowing product at 0",
         kv({{"SIMPLE", "T"},
             {"BITPIX", "8"},
             {"NAXIS", "3"},
             {"NAXIS1", "0"},
             {"NAXIS2", "2000000000"},
             {"NAXIS3", "2000000000"}}),
         0, 0, 0, 0},
        {"negative axis",
         kv({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "2"}, {"NAXIS1", "-4"}, {"NAXIS2", "-4"}}),
         -1, -1, -1, -4},
        {"negative GCOUNT",
         kv({{"XTENSION", "'IMAGE'"},
             {"BITPIX", "8"},
             {"NAXIS", "1"},
             {"NAXIS1", "4"},
             {"GCOUNT", "-1"}}),
         -1, -1, -1, 4},
        {"negative PCOUNT",
         kv({{"XTENSION", "'BINTABLE'"},
             {"BITPIX", "8"},
             {"NAXIS", "1"},
             {"NAXIS1", "4"},
             {"PCOUNT", "-1"}}),
         -1, -1, -1, 4},
        {"most negative BITPIX",
         kv({{"SIMPLE", "T"}, {"BITPIX", "-2147483648"}, {"NAXIS", "1"}, {"NAXIS1", "4"}}), 4,
         1073741824, 372828, 1073741824},
        {"saturated NAXIS1",
         kv({{"SIMPLE", "T"}, {"BITPIX", "16"}, {"NAXIS", "1"}, {"NAXIS1", "99999999999"}}), -1, -1,
         -1, -1},
        {"non-numeric values count as 0",
         kv({{"SIMPLE", "T"}, {"BITPIX", "'abc'"}, {"NAXIS", "1"}, {"NAXIS1", "'x'"}}), 0, 0, 0, 0},
        {"missing axis keyword counts 0",
         kv({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "2"}, {"NAXIS2", "5"}}), 0, 0, 0, 0},
    };
    // Each case is decoded afresh through fx::head, which runs ft_syncdata. The ASSERT ends the
    // whole test at the first case that gets no description, so later cases are then not checked.
    for (const Case &c : cases) {
        FITSHead h = fx::head(c.cards);
        ASSERT_NE(h->basic, nullptr) << c.what;
        EXPECT_EQ(h->basic->datapixls, c.pixls) << c.what;
        EXPECT_EQ(h->basic->databytes, c.bytes) << c.what;
        EXPECT_EQ(h->basic->databloks, c.bloks) << c.what;
        EXPECT_EQ(h->basic->row_bytes, c.row) << c.what;
        ft_headfree(h, 1);
    }
}

// A primary header with a missing NAXIS2 and an NAXIS4 beyond the count. The extension keywords
// are present to show they are ignored here.
TEST(BasicFields, KeywordsAndDefaults) {
    FITSHead h = fx::head(kv({{"SIMPLE", "T"},
                              {"BITPIX", "16"},
                              {"NAXIS", "3"},
                              {"NAXIS1", "7"},
                              {"NAXIS3", "9"},
                              {"NAXIS4", "11"},
                              {"EXTNAME", "'SCI'"},
                              {"HDUNAME", "'H'"},
                              {"EXTVER", "4"}}));
    // b refers to the header's own description record, so reading through it sees what ft_syncdata
    // decoded.
    FITSBasic b = h->basic;
    EXPECT_EQ(b->simple, 1);
    EXPECT_STREQ(b->name, "primary"); // a primary header ignores the extension keywords
    EXPECT_EQ(b->hduname, nullptr);
    EXPECT_EQ(b->extn, 0);
    EXPECT_EQ(b->bitpix, 16);
    EXPECT_EQ(b->naxes, 3);
    // Index 1 stays 0 because NAXIS2 is absent, and slots 3 to 9 are zero-filled by the
    // initializer.
    const int axes[10] = {7, 0, 9}; // NAXIS4 lies beyond NAXIS and is not read
    for (int k = 0; k < 10; k++) EXPECT_EQ(b->naxis[k], axes[k]) << k;
    // Absent GCOUNT and PCOUNT default to 1 and 0.
    EXPECT_EQ(b->gcount, 1);
    EXPECT_EQ(b->pcount, 0);
    ft_headfree(h, 1);

    // An extension with no EXTNAME or HDUNAME gets the text "None" for both names rather than a
    // null pointer.
    h = fx::head(kv({{"XTENSION", "'IMAGE'"}, {"NAXIS", "0"}}));
    EXPECT_EQ(h->basic->simple, 0);
    EXPECT_STREQ(h->basic->name, "None");
    EXPECT_STREQ(h->basic->hduname, "None");
    ft_headfree(h, 1);

    // SIMPLE = F describes an extension.
    h = fx::head(kv({{"SIMPLE", "F"}, {"EXTNAME", "'RAW'"}, {"HDUNAME", "'R1'"}, {"EXTVER", "2"}}));
    EXPECT_EQ(h->basic->simple, 0);
    EXPECT_STREQ(h->basic->name, "RAW");
    EXPECT_STREQ(h->basic->hduname, "R1");
    EXPECT_EQ(h->basic->extn, 2);
    ft_headfree(h, 1);

    // A repeated keyword: the first card counts, with and without the table's index.
    for (const char *x : {"'IMAGE'", "'BINTABLE'"}) {
        // The same duplicate NAXIS1 is checked on an IMAGE header and on a BINTABLE header with a
        // column, so both decoding routes must take the first card.
        h = fx::head(kv({{"XTENSION", x},
                         {"BITPIX", "8"},
                         {"NAXIS", "1"},
                         {"NAXIS1", "12"},
                         {"NAXIS1", "99"},
                         {"TFIELDS", "1"},
                         {"TFORM1", "'12A'"}}));
        EXPECT_EQ(h->basic->naxis[0], 12) << x;
        ft_headfree(h, 1);
    }
}

// Each NAXIS here is above 10, negative or saturated. All of them must leave basic and image null,
// and ft_basicloadhead must return null for them.
TEST(BasicFields, AxisCountsThatCannotBeDescribed) {
    // No basic description, so no image description either; nothing is allocated per axis.
    for (const char *naxis : {"11", "999", "-1", "-2147483648", "99999999999"}) {
        FITSHead h = fx::head(kv({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", naxis}}));
        EXPECT_EQ(h->basic, nullptr) << naxis;
        EXPECT_EQ(h->image, nullptr) << naxis;
        EXPECT_EQ(ft_basicloadhead(h), nullptr);
        ft_headfree(h, 1);
    }
    // Ten axes is still accepted, so the upper limit is inclusive.
    FITSHead h = fx::head(kv({{"SIMPLE", "T"}, {"NAXIS", "10"}}));
    EXPECT_NE(h->basic, nullptr);
    ft_headfree(h, 1);
    // A null header must give a null result rather than fail.
    EXPECT_EQ(ft_basicloadhead(nullptr), nullptr);
}

// A header made over a memory buffer with ft_headinit, and one read from a channel with
// ft_headread, both come with their descriptions already decoded. Three 16-bit pixels make 6
// bytes.
TEST(Sync, EveryWayOfMakingAHeaderDecodes) {
    const std::string blk =
        fx::blocks(kv({{"SIMPLE", "T"}, {"BITPIX", "16"}, {"NAXIS", "1"}, {"NAXIS1", "3"}}));
    std::string mem = blk;
    FITSHead h = ft_headinit(mem.data(), static_cast<int>(mem.size()));
    ASSERT_NE(h->basic, nullptr);
    EXPECT_EQ(h->basic->databytes, 6);
    EXPECT_NE(h->image, nullptr);
    ft_headfree(h, 1);

    // A data block follows the header in the file, as in a real HDU; ft_headread only consumes the
    // header.
    fx::TempFile f(blk + std::string(2880, '\0'));
    Tcl_Channel ch = f.open();
    h = ft_headread(ch);
    Tcl_Close(nullptr, ch);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->basic, nullptr);
    EXPECT_EQ(h->basic->datapixls, 3);
    ft_headfree(h, 1);

    // An empty header has none until asked.
    h = ft_headinit(nullptr, 0);
    EXPECT_EQ(h->basic, nullptr);
    ft_syncdata(h);
    ASSERT_NE(h->basic, nullptr);
    EXPECT_EQ(h->basic->naxes, 0);
    EXPECT_EQ(h->image, nullptr); // neither primary nor IMAGE
    EXPECT_EQ(h->table, nullptr);
    ft_headfree(h, 1);

    // Each sync and free entry point is called with null; the test expects these calls to return
    // quietly.
    ft_syncdata(nullptr);
    ft_synchead(nullptr);
    ft_basicfree(nullptr);
}

TEST(BasicSizes, RandomGroupsAreSkippedWhole) {
    // 10 groups of 1 parameter and a 100 x 10 array of floats: 40040 bytes, 14 blocks. Sized
    // as GCOUNT x PCOUNT the skip would stop inside the data and lose the next HDU.
    const std::string prim = fx::blocks(kv({{"SIMPLE", "T"},
                                            {"BITPIX", "-32"},
                                            {"NAXIS", "3"},
                                            {"NAXIS1", "0"},
                                            {"NAXIS2", "100"},
                                            {"NAXIS3", "10"},
                                            {"GROUPS", "T"},
                                            {"PCOUNT", "1"},
                                            {"GCOUNT", "10"}}));
    const std::string ext = fx::blocks(
        kv({{"XTENSION", "'IMAGE'"}, {"BITPIX", "8"}, {"NAXIS", "0"}, {"EXTNAME", "'NEXT'"}}));
    // The zero fill is exactly the 14 blocks of data, so the extension header starts right after
    // it.
    const std::string file = prim + std::string(14 * 2880, '\0') + ext;
    fx::TempFile f(file);
    // The same reads run over a seekable file and over a pipe, so ft_dataskip is tested both by
    // seeking and by reading through.
    for (bool seekable : {true, false}) {
        // The pipe is built only for the non-seekable pass; its destructor unregisters the channel
        // and joins the writer, which is why only the file channel is closed explicitly.
        std::optional<fx::Pipe> pipe;
        if (!seekable) pipe.emplace(file);
        Tcl_Channel ch = seekable ? f.open() : pipe->chan;
        FITSHead h = ft_headread(ch);
        ASSERT_NE(h, nullptr);
        // 10 x (1 + 100 x 10) = 10010 pixels, x 4 = 40040 bytes, which rounds up to 14 blocks.
        EXPECT_EQ(h->basic->datapixls, 10010);
        EXPECT_EQ(h->basic->databloks, 14);
        EXPECT_GE(ft_dataskip(ch, h, nullptr), 0);
        ft_headfree(h, 1);
        h = ft_headread(ch);
        ASSERT_NE(h, nullptr) << seekable;
        EXPECT_STREQ(h->basic->name, "NEXT");
        ft_headfree(h, 1);
        if (seekable) Tcl_Close(nullptr, ch);
    }
}

TEST(Sync, LoadReplacesAndDiscardsEdits) {
    FITSHead h = fx::head(kv({{"SIMPLE", "T"}, {"BITPIX", "16"}, {"NAXIS", "1"}, {"NAXIS1", "3"}}));
    h->basic->bitpix = -64; // an edit of the record...
    ft_headseti(h, "NAXIS1", 0, 8, nullptr, 0);
    EXPECT_EQ(h->basic->naxis[0], 3); // ...and of the cards: neither reaches the other
    // Reloading from the cards discards the record's BITPIX edit and picks up the new NAXIS1. 8
    // pixels x 2 bytes = 16.
    ft_syncdata(h);
    EXPECT_EQ(h->basic->bitpix, 16);
    EXPECT_EQ(h->basic->naxis[0], 8);
    EXPECT_EQ(h->basic->databytes, 16);
    // An image header becoming a table swaps the descriptions.
    ft_cardfmt(h->cards, "XTENSION", 0, FT_STRING, "BINTABLE", 0, nullptr);
    ft_headseti(h, "TFIELDS", 0, 1, nullptr, 0);
    ft_headsets(h, "TFORM1", 0, "8A", nullptr, 0);
    ft_syncdata(h);
    EXPECT_EQ(h->image, nullptr);
    ASSERT_NE(h->table, nullptr);
    // The width of 8 comes from the '8A' form.
    EXPECT_EQ(h->table->col[0].width, 8);
    ft_headfree(h, 1);
}

using fx::keywords;

using Keys = std::vector<std::string>;

// Lowering naxes from 3 to 2 removes the NAXIS3 card and rewrites the remaining axis cards from
// the record. Card order is otherwise kept.
TEST(BasicStore, AxesFollowTheOldCount) {
    FITSHead h = fx::head(kv({{"SIMPLE", "T"},
                              {"BITPIX", "16"},
                              {"NAXIS", "3"},
                              {"NAXIS1", "4"},
                              {"NAXIS2", "5"},
                              {"NAXIS3", "6"},
                              {"GCOUNT", "1"},
                              {"PCOUNT", "0"}}));
    // Only the record changes here; ft_synchead writes it back into the cards.
    h->basic->naxes = 2;
    h->basic->naxis[0] = 40, h->basic->naxis[1] = 50;
    ft_synchead(h);
    EXPECT_EQ(keywords(h),
              (Keys{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "GCOUNT", "PCOUNT", "END"}));
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 0, -1, nullptr), 2);
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 1, -1, nullptr), 40);
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 2, -1, nullptr), 50);

    // Raised: NAXIS says 3, but no NAXIS3 card appears.
    h->basic->naxes = 3;
    h->basic->naxis[2] = 60;
    ft_synchead(h);
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 0, -1, nullptr), 3);
    EXPECT_EQ(ft_headfind(h, "NAXIS", 3, 0), nullptr);
    ft_headfree(h, 1);
}

// A primary header that lacks GCOUNT and PCOUNT gains them after NAXIS, with GCOUNT first.
TEST(BasicStore, PrimaryAndExtension) {
    FITSHead h = fx::head(kv({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "0"}}));
    h->basic->bitpix = -32;
    ft_synchead(h);
    EXPECT_EQ(keywords(h), (Keys{"SIMPLE", "BITPIX", "NAXIS", "GCOUNT", "PCOUNT", "END"}));
    EXPECT_EQ(ft_headgeti(h, "BITPIX", 0, 0, nullptr), -32);
    EXPECT_EQ(ft_headgeti(h, "GCOUNT", 0, -1, nullptr), 1);
    EXPECT_EQ(ft_headgeti(h, "PCOUNT", 0, -1, nullptr), 0);
    ft_headfree(h, 1);

    // An extension keeps its XTENSION and gains no SIMPLE.
    h = fx::head(kv({{"XTENSION", "'IMAGE   '"},
                     {"BITPIX", "8"},
                     {"NAXIS", "0"},
                     {"PCOUNT", "0"},
                     {"GCOUNT", "1"}}));
    ft_synchead(h);
    // Existing GCOUNT and PCOUNT cards keep their places, so the order here is PCOUNT before
    // GCOUNT.
    EXPECT_EQ(keywords(h), (Keys{"XTENSION", "BITPIX", "NAXIS", "PCOUNT", "GCOUNT", "END"}));
    ft_headfree(h, 1);
}

TEST(BasicStore, OddCountsStayInBounds) {
    // The cards claim many axes (as after an edit); the record claims more than it holds.
    FITSHead h = fx::head(
        kv({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "2"}, {"NAXIS1", "1"}, {"NAXIS2", "2"}}));
    // NAXIS12 lies beyond the ten axis slots the record holds.
    ft_headseti(h, "NAXIS", 0, 2000000000, nullptr, 0);
    ft_headseti(h, "NAXIS", 12, 5, nullptr, 0);
    h->basic->naxes = 50;
    ft_synchead(h); // visits NAXIS1..999 at most, reads naxis[0..9] only
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 0, 0, nullptr), 50);
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 1, 0, nullptr), 1);
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 12, 0, nullptr), 5); // beyond the record: untouched
    // The cards now say 50 axes, so dropping to zero removes axis cards up to that count, NAXIS12
    // among them.
    h->basic->naxes = 0;
    ft_synchead(h);
    EXPECT_EQ(ft_headfind(h, "NAXIS", 1, 0), nullptr);
    EXPECT_EQ(ft_headfind(h, "NAXIS", 12, 0), nullptr);
    ft_headfree(h, 1);

    // Both arguments null; the call is expected to return without failing.
    ft_basicstorhead(nullptr, nullptr);
}

TEST(BasicStore, CallersFullBlockSkipsWhatItCannotCreate) {
    // 35 cards and END fill the caller's block: a store can rewrite but not add.
    std::vector<std::string> cards =
        kv({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "1"}, {"NAXIS1", "4"}});
    while (cards.size() < 35) cards.push_back("COMMENT filler");
    std::string blk = fx::blocks(cards);
    // 35 cards plus END make exactly 36 x 80 = 2880 bytes. The header works over the caller's
    // buffer, which has no room to grow.
    FITSHead h = ft_headinit(blk.data(), 2880);
    ASSERT_EQ(h->ncard, 36);
    h->basic->naxis[0] = 9;
    ft_synchead(h);
    // NAXIS1 can be rewritten in place, but GCOUNT cannot be added, and the card count stays at
    // 36.
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 1, 0, nullptr), 9);
    EXPECT_EQ(ft_headfind(h, "GCOUNT", 0, 0), nullptr);
    EXPECT_EQ(h->ncard, 36);
    ft_headfree(h, 1);
}

TEST(Sync, WriteStoresFirstWhenAsked) {
    for (int sync : {0, 1}) {
        FITSHead h =
            fx::head(kv({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "1"}, {"NAXIS1", "4"}}));
        h->basic->bitpix = 16;
        // With 1, the record is stored into the cards before the write, so the edited BITPIX
        // reaches the file. With 0, the file keeps the card's 8.
        ft_sync(h, sync);
        fx::TempFile out;
        Tcl_Channel ch = out.open("w");
        ASSERT_EQ(ft_headwrite(ch, h), 1);
        Tcl_Close(nullptr, ch);
        ft_headfree(h, 1);
        std::string blk = out.contents();
        // BITPIX is the second card, at bytes 80 to 159 of the written block.
        EXPECT_EQ(blk.substr(80, 80),
                  card(sync ? "BITPIX  =                   16" : "BITPIX  =                    8"));
    }
}

} // namespace
