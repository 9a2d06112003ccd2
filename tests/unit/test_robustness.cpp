// test_robustness.cpp -- bad input from outside: sizes that cannot be described, table forms
// that are garbage, cards of any bytes, endless HISTORY, channels that end early and channels
// that cannot take what is written. Each case gives the documented failure value and leaves
// nothing allocated (the sanitizer and valgrind runs check the second part).
#include "fixtures.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int BLOCK = 2880;

std::string padded(std::string s, char fill = '\0') {
    s.resize((s.size() + BLOCK - 1) / BLOCK * BLOCK, fill);
    return s;
}

// A primary header of these cards after SIMPLE.
std::string primary(std::vector<std::string> cards) {
    cards.insert(cards.begin(), "SIMPLE  =                    T");
    return fx::blocks(cards);
}

// ---- sizes a header declares
// ---------------------------------------------------------------------

TEST(BadSizes, RefusedBeforeAnyIO) {
    // Each header is followed by two blocks of data. A description that cannot exist (NAXIS
    // outside 0..10) or negative sizes refuse every transfer without reading or writing a byte;
    // sizes past 32 bits show -1 in the classic fields and their exact value in the 64-bit ones,
    // and a transfer finds the file too short for them; a size that is not a number reads as 0,
    // which is no data.
    struct Case {
        const char *what;
        std::vector<std::string> cards;
        bool basic;      // a basic description is made
        int databytes;   // when it is
        long long exact; // databytes64 (-1: the size cannot be described)
    } cases[] = {
        {"NAXIS 999",
         {"BITPIX  =                    8", "NAXIS   =                  999"},
         false,
         0,
         0},
        {"NAXIS 11",
         {"BITPIX  =                    8", "NAXIS   =                   11"},
         false,
         0,
         0},
        {"NAXIS -1",
         {"BITPIX  =                    8", "NAXIS   =                   -1"},
         false,
         0,
         0},
        {"NAXIS 2^40",
         {"BITPIX  =                    8", "NAXIS   =        1099511627776"},
         false,
         0,
         0},
        {"NAXIS1 2^40",
         {"BITPIX  =                   16", "NAXIS   =                    1",
          "NAXIS1  =        1099511627776"},
         true,
         -1,
         2199023255552},
        {"NAXIS1 x NAXIS2 past 2^31",
         {"BITPIX  =                    8", "NAXIS   =                    2",
          "NAXIS1  =                65536", "NAXIS2  =                32768"},
         true,
         -1,
         2147483648},
        {"bytes past 2^31 by BITPIX",
         {"BITPIX  =                  -64", "NAXIS   =                    1",
          "NAXIS1  =            268435456"},
         true,
         -1,
         2147483648},
        {"NAXIS1 -5",
         {"BITPIX  =                    8", "NAXIS   =                    1",
          "NAXIS1  =                   -5"},
         true,
         -1,
         -1},
        {"GCOUNT -1",
         {"BITPIX  =                    8", "NAXIS   =                    1",
          "NAXIS1  =                   10", "GCOUNT  =                   -1"},
         true,
         -1,
         -1},
        {"PCOUNT -1",
         {"BITPIX  =                    8", "NAXIS   =                    1",
          "NAXIS1  =                   10", "PCOUNT  =                   -1"},
         true,
         -1,
         -1},
        {"PCOUNT 2^31-1",
         {"BITPIX  =                    8", "NAXIS   =                    1",
          "NAXIS1  =                   10", "PCOUNT  =           2147483647"},
         true,
         -1,
         2147483657},
        {"NAXIS not a number", {"BITPIX  =                    8", "NAXIS   = 'two'"}, true, 0, 0},
        {"NAXIS1 not a number",
         {"BITPIX  =                    8", "NAXIS   =                    1",
          "NAXIS1  =                  abc"},
         true,
         0,
         0},
        {"BITPIX not a number",
         {"BITPIX  =                 many", "NAXIS   =                    1",
          "NAXIS1  =                  100"},
         true,
         0,
         0},
    };
    for (const Case &c : cases) {
        const std::string file = primary(c.cards) + std::string(2 * BLOCK, '\x11');
        fx::TempFile tmp(file), out;
        Tcl_Channel in = tmp.open(), och = out.open("w");
        FITSHead h = ft_headread(in);
        ASSERT_NE(h, nullptr) << c.what;
        ASSERT_EQ(h->basic != nullptr, c.basic) << c.what;
        if (c.basic) {
            EXPECT_EQ(h->basic->databytes, c.databytes) << c.what;
            EXPECT_EQ(h->basic->databytes64, c.exact) << c.what;
            if (c.databytes < 0) {
                EXPECT_EQ(h->basic->datapixls, -1) << c.what;
                EXPECT_EQ(h->basic->databloks, -1) << c.what;
            }
        }
        std::vector<char> buf(4 * BLOCK, 'q');
        if (c.exact > 0) {
            // A size that can be described: the transfers run and find the data short.
            EXPECT_EQ(ft_dataskip(in, h, nullptr), -1) << c.what;
            EXPECT_EQ(ft_error(), FT_EDATATRUNC) << c.what;
            ASSERT_EQ(Tcl_Seek(in, BLOCK, SEEK_SET), BLOCK);
            EXPECT_EQ(ft_dataskip(in, h, och), -1) << c.what;
            EXPECT_EQ(ft_error(), FT_EDATATRUNC) << c.what;
            EXPECT_EQ(Tcl_Tell(och), 2 * BLOCK) << c.what; // what there was is passed on
            ASSERT_EQ(Tcl_Seek(in, BLOCK, SEEK_SET), BLOCK);
            EXPECT_EQ(ft_dataread(in, h, nullptr, 0), nullptr) << c.what;
            EXPECT_TRUE(ft_error() == FT_EDATATRUNC || ft_error() == FT_ENOMEM) << c.what;
        } else if (c.databytes < 0 || !c.basic) {
            for (int pixtype : {0, -1, 16, -64}) {
                EXPECT_EQ(ft_dataread(in, h, nullptr, pixtype), nullptr) << c.what << pixtype;
                EXPECT_EQ(ft_dataread(in, h, buf.data(), pixtype), nullptr) << c.what << pixtype;
                EXPECT_EQ(ft_datawrite(och, h, buf.data(), pixtype), 0) << c.what << pixtype;
            }
            EXPECT_EQ(ft_dataskip(in, h, nullptr), -1) << c.what;
            EXPECT_EQ(ft_dataskip(in, h, och), -1) << c.what;
            EXPECT_EQ(buf, std::vector<char>(4 * BLOCK, 'q')) << c.what;
            EXPECT_EQ(Tcl_Tell(in), BLOCK) << c.what;
            EXPECT_EQ(Tcl_Tell(och), 0) << c.what;
        } else {
            // No data: nothing to move, and an empty buffer to free.
            EXPECT_EQ(ft_dataskip(in, h, och), 0) << c.what;
            void *d = ft_dataread(in, h, nullptr, 0);
            EXPECT_NE(d, nullptr) << c.what;
            std::free(d);
            EXPECT_EQ(Tcl_Tell(in), BLOCK) << c.what;
            EXPECT_EQ(Tcl_Tell(och), 0) << c.what;
        }
        ft_headfree(h, 1);
        Tcl_Close(nullptr, in);
        Tcl_Close(nullptr, och);
    }
}

// ---- table forms -------------------------------------------------------------------------------

TEST(BadTables, GarbageFormsStayInTheirFields) {
    // TFORM texts that follow no grammar: either no table, or columns whose sizes add up to the
    // row and whose print formats are one conversion each.
    const char *forms[] = {
        "(((PJ",          "",        " ",           "J(",       "1PJ(", "P",       "Q",
        "rQ(9999999999)", "1PJ(-5)", "2147483647X", "\xff\xfe", "E.",   "1E-5.-7", "A99999999999",
        "%n%n%s",         "1J2J3J",  "0A",          "-0D",
    };
    for (int ascii = 0; ascii < 2; ascii++) {
        for (const char *form : forms) {
            std::vector<std::string> cards = {ascii ? "XTENSION= 'TABLE   '"
                                                    : "XTENSION= 'BINTABLE'",
                                              "BITPIX  =                    8",
                                              "NAXIS   =                    2",
                                              "NAXIS1  =                   20",
                                              "NAXIS2  =                    1",
                                              "TFIELDS =                    2",
                                              std::string("TFORM1  = '") + form + "'",
                                              "TFORM2  = '1J'",
                                              "TBCOL1  =                    1",
                                              "TBCOL2  =                   12",
                                              std::string("TDISP1  = '") + form + "'"};
            FITSHead h = fx::head(cards);
            if (FITSTable t = h->table) {
                ASSERT_EQ(t->tfields, 2);
                for (int i = 0; i < 2; i++) {
                    const _FITSTCol &col = t->col[i];
                    ASSERT_NE(col.format, nullptr) << form;
                    EXPECT_EQ(col.format[0], '%') << form;
                    EXPECT_EQ(std::strchr(col.format, 'n'), nullptr) << form;
                    EXPECT_EQ(std::strchr(col.format + 1, '%'), nullptr) << form;
                    if (!ascii) {
                        EXPECT_GE(col.width, 0) << form;
                        EXPECT_GE(col.offset, 0) << form;
                    }
                }
                if (!ascii) {
                    EXPECT_EQ(static_cast<long long>(t->col[1].offset),
                              static_cast<long long>(t->col[0].offset) + t->col[0].width)
                        << form;
                }
            }
            ft_headfree(h, 1);
        }
    }
}

// ---- card bytes --------------------------------------------------------------------------------

TEST(BadCards, NulAndHighBytesReadAndWriteUnchanged) {
    // A header whose cards hold NUL and bytes above 127 in keyword, value and comment is read,
    // searched and written back byte for byte.
    std::string cards =
        primary({"BITPIX  =                    8", "NAXIS   =                    0"});
    std::string odd = fx::card("K\xff\x80Y    = 'a\x01\xfe'");
    odd[40] = '\0';
    odd[41] = '/';
    odd[79] = '\xff';
    const std::string nulkey =
        std::string(8, '\0') + fx::card("=                    5").substr(0, 72);
    cards.replace(3 * 80, 80, odd);
    cards.replace(4 * 80, 80, nulkey);
    cards.replace(5 * 80, 80, fx::card("END"));
    fx::TempFile in(cards), out;
    Tcl_Channel ich = in.open(), och = out.open("w");
    FITSHead h = ft_headread(ich);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ncard, 6);
    FITSCard found = ft_headfind(h, "K\xff\x80Y", 0, 0);
    EXPECT_EQ(found, h->cards + 3);
    char value[73], comm[80];
    FITSType type;
    ft_cardpar(h->cards + 3, &type, value, nullptr, comm);
    EXPECT_EQ(type, FT_STRING);
    EXPECT_STREQ(value, "a\x01\xfe");
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 0, -1, nullptr), 0);
    EXPECT_EQ(ft_headwrite(och, h), 1);
    Tcl_Close(nullptr, och);
    EXPECT_EQ(out.contents(), cards);
    ft_headfree(h, 1);
    Tcl_Close(nullptr, ich);
}

// ---- endless HISTORY ---------------------------------------------------------------------------

TEST(BadHeaders, ThousandBlocksOfHistory) {
    // 1000 blocks of nothing but HISTORY: the header keeps 25 of them and reads over the rest,
    // so its memory stays bounded; with END after them it is a header, without END none.
    const std::string history = fx::blocks(std::vector<std::string>(1000 * 36, "HISTORY h"), false);
    for (bool end : {true, false}) {
        std::string file = history + (end ? fx::blocks({}) : std::string());
        for (bool pipe : {false, true}) {
            fx::TempFile tmp(pipe ? std::string() : file);
            fx::Pipe p(pipe ? file : std::string());
            Tcl_Channel ch = pipe ? p.chan : tmp.open();
            FITSHead h = ft_headread(ch);
            if (end) {
                ASSERT_NE(h, nullptr) << pipe;
                EXPECT_EQ(h->acard, 26 * 36) << pipe;
                EXPECT_EQ(h->ncard, 25 * 36 + 1) << pipe;
                EXPECT_EQ(fx::cardat(h, h->ncard - 1), fx::card("END")) << pipe;
                EXPECT_EQ(h->data, pipe ? -1 : static_cast<int>(file.size())) << pipe;
                ft_headfree(h, 1);
            } else {
                EXPECT_EQ(h, nullptr) << pipe;
            }
            if (!pipe) Tcl_Close(nullptr, ch);
        }
    }
}

// ---- channels that end early -------------------------------------------------------------------

TEST(BadChannels, PipeClosesMidHeaderOrMidData) {
    // The writer closes its end after `cut` bytes of a header of two blocks and two data blocks.
    std::vector<std::string> cards = {"BITPIX  =                   16",
                                      "NAXIS   =                    1",
                                      "NAXIS1  =                 2000"};
    for (int i = 0; i < 40; i++) cards.push_back("HISTORY filler");
    const std::string head = primary(cards);
    const std::string file = head + padded(std::string(4000, '\x22'));
    struct Case {
        const char *what;
        size_t cut;
        bool header; // the header reads
        bool data;   // the data read as the file's bytes succeeds (the fill may be short)
    } cases[] = {
        {"inside the first card", 10, false, false},
        {"at the first block's end", BLOCK, false, false},
        {"inside the second block", BLOCK + 1000, false, false},
        {"just before the END block's end", 2 * BLOCK - 1, false, false},
        {"right after the header", 2 * BLOCK, true, false},
        {"inside the data", 2 * BLOCK + 3999, true, false},
        {"inside the fill", 2 * BLOCK + 4000, true, true},
    };
    for (const Case &c : cases) {
        for (bool skip : {false, true}) {
            fx::Pipe p(file.substr(0, c.cut));
            FITSHead h = ft_headread(p.chan);
            ASSERT_EQ(h != nullptr, c.header) << c.what;
            if (!h) continue;
            if (skip) {
                fx::TempFile out;
                Tcl_Channel och = out.open("w");
                EXPECT_EQ(ft_dataskip(p.chan, h, och), -1) << c.what;
                Tcl_Close(nullptr, och);
                EXPECT_EQ(out.contents(), file.substr(2 * BLOCK, c.cut - 2 * BLOCK)) << c.what;
            } else {
                void *d = ft_dataread(p.chan, h, nullptr, -1);
                EXPECT_EQ(d != nullptr, c.data) << c.what;
                std::free(d);
            }
            ft_headfree(h, 1);
        }
    }
}

// ---- channels that cannot take what is written -------------------------------------------------

TEST(BadChannels, FullDiskAndReadOnlyReportFailure) {
    // /dev/full accepts nothing: headers, data and copied data all report the failure.
    const std::string file =
        primary({"BITPIX  =                   16", "NAXIS   =                    1",
                 "NAXIS1  =                 3000"}) +
        padded(std::string(6000, '\x33'));
    fx::TempFile tmp(file), ro("");
    Tcl_Channel in = tmp.open();
    FITSHead h = ft_headread(in);
    ASSERT_NE(h, nullptr);
    std::vector<double> pix(3000, 7.0); // room for 3000 elements of any pixel type
    Tcl_Channel full = Tcl_OpenFileChannel(nullptr, "/dev/full", "w", 0);
    if (!full) GTEST_SKIP() << "no /dev/full";
    Tcl_SetChannelOption(nullptr, full, "-translation", "binary");
    Tcl_Channel rdonly = ro.open("r");
    for (Tcl_Channel bad : {full, rdonly}) {
        EXPECT_EQ(ft_headwrite(bad, h), 0);
        for (int pixtype : {0, -1, 16, -32})
            EXPECT_EQ(ft_datawrite(bad, h, pix.data(), pixtype), 0) << pixtype;
        Tcl_Seek(in, BLOCK, SEEK_SET);
        EXPECT_EQ(ft_dataskip(in, h, bad), -1);
    }
    Tcl_Close(nullptr, full);
    Tcl_Close(nullptr, rdonly);
    ft_headfree(h, 1);
    Tcl_Close(nullptr, in);
}

} // namespace
