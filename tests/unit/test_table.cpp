// test_table.cpp -- the table description: the TFORM grammar over a table of forms, column
// offsets and widths, ASCII fields, print formats, element sizes, and headers that describe no
// table (missing or absurd TFIELDS and TFORMn).
#include "fixtures.h"

#include <cstdio>
#include <string>

namespace {

// Builds header cards as text, loads them through fx::head and checks the table description the
// library hangs on the header as h->table. It covers what each TFORMn yields: letter, repeat,
// element size, row width, offset, printf-style format and heap descriptor fields. It also covers
// TBCOLn positions in ASCII tables, the column attributes, which XTENSION and TFIELDS values give
// a table at all, and the helpers ft_formattyp, ft_sizeof and ft_format.
std::string intcard(const char *key, int n, long long v) {
    char buf[81];
    char k[9];
    // The index is appended only when n is nonzero, so ("TFORM", 3) gives TFORM3 and n 0 a bare
    // keyword; k holds eight characters and a terminator, so a longer key is cut short.
    std::snprintf(k, sizeof k, n ? "%s%d" : "%s", key, n);
    // The key pads to eight columns before "= ", and the value is right-aligned in 20 columns so
    // it ends in column 30; 81 bytes hold an 80-character card.
    std::snprintf(buf, sizeof buf, "%-8s= %20lld", k, v);
    return buf;
}

std::string strcard(const char *key, int n, const std::string &v) {
    char buf[81];
    char k[9];
    std::snprintf(k, sizeof k, n ? "%s%d" : "%s", key, n);
    // The value goes between quotes exactly as given, so blank and malformed TFORM text reaches
    // the parser unchanged.
    std::snprintf(buf, sizeof buf, "%-8s= '%s'", k, v.c_str());
    return buf;
}

// A binary table header with these TFORMn values (and any extra cards).
FITSHead bintable(const std::vector<std::string> &forms, std::vector<std::string> extra = {},
                  const char *xtension = "BINTABLE") {
    // NAXIS1 40 and NAXIS2 1 are fixed whatever the forms add up to, so these headers test the
    // column description, not its agreement with the row; TFIELDS always equals the number of
    // forms.
    std::vector<std::string> c = {strcard("XTENSION", 0, xtension),
                                  intcard("BITPIX", 0, 8),
                                  intcard("NAXIS", 0, 2),
                                  intcard("NAXIS1", 0, 40),
                                  intcard("NAXIS2", 0, 1),
                                  intcard("PCOUNT", 0, 0),
                                  intcard("GCOUNT", 0, 1),
                                  intcard("TFIELDS", 0, static_cast<long long>(forms.size()))};
    for (size_t i = 0; i < forms.size(); i++)
        c.push_back(strcard("TFORM", static_cast<int>(i + 1), forms[i]));
    // Extra cards follow every TFORM card, which lets a test add TTYPEn, TSCALn and the like.
    c.insert(c.end(), extra.begin(), extra.end());
    return fx::head(c);
}

std::string str(const char *s) {
    // Turns a null member into "<null>" so EXPECT_EQ can compare it without dereferencing.
    return s ? s : "<null>";
}

TEST(TableForms, BinaryGrammar) {
    // One TFORM and its expected column: n is the repeat, size the bytes of one element, width the
    // bytes in the row, and the last three fields the descriptor text, element letter and maximum.
    struct Case {
        const char *form;
        int type, n, size, width;
        const char *format;
        int prec = 0, heap = 0;
        const char *vla = nullptr;
        int vla_type = 0, vla_max = 0;
    };
    // Width is n times size, except for X, where n counts bits rounded up to bytes: 17X gives (17
    // + 7) / 8 = 3. P forms become a 2J pair of 8 bytes and Q forms a 2K pair of 16, with the form
    // kept in vla. A bare or unclosed descriptor sets heap instead. The format is "%" width "."
    // prec plus the letter's conversion, so 20A8 gives %20.8s.
    const Case cases[] = {
        {"1J", 'J', 1, 4, 4, "%4.0d"},
        {"1E", 'E', 1, 4, 4, "%4.0f"},
        {"E", 'E', 1, 4, 4, "%4.0f"}, // no repeat: 1
        {"1D", 'D', 1, 8, 8, "%8.0f"},
        {"3I", 'I', 3, 2, 6, "%6.0d"},
        {"1K", 'K', 1, 8, 8, "%8.0lld"}, // 64-bit integers count 8 bytes
        {"3B", 'B', 3, 1, 3, "%3.0u"},
        {"2U", 'U', 2, 2, 4, "%4.0u"},
        {"1V", 'V', 1, 4, 4, "%4.0u"},
        {"1L", 'L', 1, 1, 1, "%1.0c"},
        {"2C", 'C', 2, 8, 16, "%16.0f"},
        {"1M", 'M', 1, 16, 16, "%16.0f"},
        {"16X", 'X', 16, 1, 2, "%2.0x"},
        {"17X", 'X', 17, 1, 3, "%3.0x"},
        {"0J", 'J', 0, 4, 0, "%0.0d"},
        {"20A", 'A', 20, 1, 20, "%20.20s", 20}, // up to the repeat count
        {"20A8", 'A', 20, 1, 20, "%20.8s", 8},  // up to the w of rAw
        {"A", 'A', 1, 1, 1, "%1.1s", 1},
        {"A12", 'A', 1, 1, 1, "%1.12s", 12},
        {" 2 J ", 'J', 2, 4, 8, "%8.0d"},
        {"1PE(100)", 'J', 2, 4, 8, "%8.0d", 0, 0, "1PE(100)", 'E', 100},
        {"PB(2880)", 'J', 2, 4, 8, "%8.0d", 0, 0, "PB(2880)", 'B', 2880},
        {"1 P E ( 7 )", 'J', 2, 4, 8, "%8.0d", 0, 0, "1 P E ( 7 )", 'E', 7},
        {"1QE(100)", 'K', 2, 8, 16, "%16.0lld", 0, 0, "1QE(100)", 'E', 100},
        {"QJ(5)", 'K', 2, 8, 16, "%16.0lld", 0, 0, "QJ(5)", 'J', 5},
        {"1PE", 'J', 2, 4, 8, "%8.0d", 0, 1}, // bare descriptors: into the heap
        {"1QD", 'K', 2, 8, 16, "%16.0lld", 0, 1},
        {"1PE(", 'J', 2, 4, 8, "%8.0d", 0, 1},
        {"", ' ', 0, 4, 0, "%0s"}, // the blank letter shares its code with BITPIX 32
        {"   ", ' ', 0, 4, 0, "%0s"},
        {"5", ' ', 5, 4, 20, "%20s"},
        {"1H", 'H', 1, 0, 0, "%0s"}, // unknown letters take no room
        {"3j", 'j', 3, 0, 0, "%0s"},
        {"1E15.7", 'E', 1, 4, 4, "%4.7f", 7},
        {"99999999999B", 'B', 2147483647, 1, 2147483647, "%2147483647.0u"}, // saturated
    };
    for (const Case &c : cases) {
        // Each header has a single column, which is why every offset here is 0.
        FITSHead h = bintable({c.form});
        // ASSERT ends the test at the first form without a table, since the next line dereferences
        // its columns.
        ASSERT_NE(h->table, nullptr) << c.form;
        const _FITSTCol &col = h->table->col[0];
        EXPECT_EQ(h->table->tabtype, 0);
        EXPECT_EQ(col.type, c.type) << c.form;
        EXPECT_EQ(col.n, c.n) << c.form;
        EXPECT_EQ(col.size, c.size) << c.form;
        EXPECT_EQ(col.width, c.width) << c.form;
        EXPECT_EQ(col.offset, 0) << c.form;
        EXPECT_EQ(str(col.format), c.format) << c.form;
        EXPECT_EQ(col.prec, c.prec) << c.form;
        EXPECT_EQ(col.heap, c.heap) << c.form;
        EXPECT_EQ(str(col.vla), str(c.vla)) << c.form;
        EXPECT_EQ(col.vla_type, c.vla_type) << c.form;
        EXPECT_EQ(col.vla_max, c.vla_max) << c.form;
        ft_headfree(h, 1);
    }
}

// Offsets are the running sum of the widths before each column. In the third case descriptors take
// 8 (P) or 16 (Q) bytes whatever their element type: 0, 8, 12, 12 + 16 = 28, 32, 40, 40 + 16 = 56.
// In the last case the unknown letter and the blank form take no room, so the columns after them
// keep their offsets.
TEST(TableForms, OffsetsFollowTheWidths) {
    struct Case {
        std::vector<std::string> forms;
        std::vector<int> offsets;
    };
    const Case cases[] = {
        {{"1J", "1E", "20A", "16X", "1D"}, {0, 4, 8, 28, 30}},
        {{"1K", "1J", "2K", "1E"}, {0, 8, 12, 28}},
        {{"1PE(100)", "1J", "1QE(9)", "1J", "1PE", "1QB", "1B"}, {0, 8, 12, 28, 32, 40, 56}},
        {{"1H", "1J", "", "1J"}, {0, 0, 4, 4}},
    };
    for (const Case &c : cases) {
        FITSHead h = bintable(c.forms);
        ASSERT_NE(h->table, nullptr);
        for (size_t i = 0; i < c.forms.size(); i++)
            EXPECT_EQ(h->table->col[i].offset, c.offsets[i]) << c.forms[i];
        ft_headfree(h, 1);
    }
    // 16X takes two bytes, which is what moves 1D from 28 to 30 above.
    FITSHead h = bintable({"1J", "1E", "20A", "16X", "1D"});
    const int widths[] = {4, 4, 20, 2, 8};
    for (int i = 0; i < 5; i++) EXPECT_EQ(h->table->col[i].width, widths[i]);
    ft_headfree(h, 1);
}

// Names and units are copied from their cards, and TSCAL or TZERO set the has_ flags and scaled
// whenever present. TNULL keeps its text in ablank and its number in dblank, and TDISP rewrites
// the column format.
TEST(TableColumns, NamesScalesNullsAndDisplay) {
    FITSHead h = bintable(
        {"1D", "1J", "1J", "1E", "1I"},
        {strcard("TTYPE", 1, "FLUX"), strcard("TUNIT", 1, "Jy"), "TSCAL1  =                  1.0",
         "TZERO2  =                32768", strcard("TNULL", 2, "-99"), strcard("TNULL", 3, "abc"),
         strcard("TDISP", 1, "E15.7"), strcard("TDISP", 2, "I6"), strcard("TDISP", 3, "Z8"),
         strcard("TDISP", 4, "F12.4"), strcard("TDISP", 5, "I-5.-3")});
    // The column array indexes like a pointer, so col refers to the same columns as h->table->col.
    const FITSTCol col = h->table->col;
    EXPECT_EQ(str(col[0].name), "FLUX");
    EXPECT_EQ(str(col[0].unit), "Jy");
    EXPECT_EQ(str(col[1].name), "<null>");
    // Presence, not value, sets the flags.
    EXPECT_EQ(col[0].has_scale, 1);
    EXPECT_EQ(col[0].scale, 1.0);
    EXPECT_EQ(col[0].scaled, 1);
    EXPECT_EQ(col[1].has_scale, 0);
    EXPECT_EQ(col[1].has_zero, 1);
    EXPECT_EQ(col[1].zero, 32768.0);
    EXPECT_EQ(col[1].scaled, 1);
    // Column 3 has neither TSCAL nor TZERO, so it stays unscaled with the default scale 1.0.
    EXPECT_EQ(col[2].scaled, 0);
    EXPECT_EQ(col[2].scale, 1.0);
    EXPECT_EQ(col[1].has_blank, 1);
    EXPECT_EQ(str(col[1].ablank), "-99");
    EXPECT_EQ(col[1].dblank, -99.0);
    EXPECT_EQ(col[2].dblank, 0.0); // no number
    EXPECT_EQ(col[0].has_blank, 0);
    EXPECT_EQ(str(col[0].ablank), "<null>");
    // TDISPn replaces letter, width and decimals as far as it goes.
    EXPECT_EQ(str(col[0].disp), "E15.7");
    EXPECT_EQ(str(col[0].format), "%15.7f");
    EXPECT_EQ(str(col[1].format), "%6.0d");
    EXPECT_EQ(str(col[2].format), "%8.0x");
    EXPECT_EQ(str(col[3].format), "%12.4f");
    EXPECT_EQ(str(col[4].format), "%0.0d"); // a negative width or decimals counts as 0
    ft_headfree(h, 1);
}

// In a TABLE every column is one A field. TBCOLn is 1-based, so the offset is TBCOL - 1, and the
// width runs to the next column or, for the last, to NAXIS1: 10, 25 - 11 = 14, 40 - 24 = 16.
TEST(TableColumns, AsciiFields) {
    FITSHead h =
        fx::head({strcard("XTENSION", 0, "TABLE"), intcard("BITPIX", 0, 8), intcard("NAXIS", 0, 2),
                  intcard("NAXIS1", 0, 40), intcard("NAXIS2", 0, 3), intcard("TFIELDS", 0, 3),
                  intcard("TBCOL", 1, 1), strcard("TFORM", 1, "I10"), intcard("TBCOL", 2, 11),
                  strcard("TFORM", 2, "F14.5"), intcard("TBCOL", 3, 25), strcard("TFORM", 3, "A16"),
                  strcard("TNULL", 1, "***"), strcard("TDISP", 2, "F8.2")});
    ASSERT_NE(h->table, nullptr);
    EXPECT_EQ(h->table->tabtype, 1);
    struct Want {
        int offset, width, size, prec;
        const char *format;
    };
    const Want want[] = {
        {0, 10, 10, 0, "%10d"}, {10, 14, 14, 5, "%14.5f"}, {24, 16, 16, 0, "%16.16s"}};
    for (int i = 0; i < 3; i++) {
        const _FITSTCol &col = h->table->col[i];
        EXPECT_EQ(col.type, 'A') << i;
        EXPECT_EQ(col.n, 1) << i;
        EXPECT_EQ(col.offset, want[i].offset) << i;
        EXPECT_EQ(col.width, want[i].width) << i;
        EXPECT_EQ(col.size, want[i].size) << i;
        EXPECT_EQ(col.prec, want[i].prec) << i;
        EXPECT_EQ(str(col.format), want[i].format) << i;
        EXPECT_EQ(col.disp, nullptr) << i; // ASCII tables have no TDISPn here
    }
    EXPECT_EQ(h->table->col[0].has_blank, 1);
    EXPECT_EQ(str(h->table->col[0].ablank), "***");
    // The TNULL text *** is no number, so dblank stays 0 while has_blank is set.
    EXPECT_EQ(h->table->col[0].dblank, 0.0);
    ft_headfree(h, 1);
}

TEST(TableColumns, AsciiFormatsAndOddPositions) {
    struct Case {
        const char *form;
        const char *format;
    };
    const Case cases[] = {{"E15.7", "%15.7e"}, {"D25.17", "%25.17e"}, {"F8", "%8.0f"},
                          {"I5", "%5d"},       {"A1", "%1.1s"},       {"J4", "%4s"},
                          {"", "%0s"}};
    // TBCOL1 5 puts the field at offset 4, and the width comes from the position, not the form:
    // even I5 or A1 gets 30 - 4 = 26. E and D format with e, F8 without decimals gets .0, and an
    // unknown or empty form falls back to s.
    for (const Case &c : cases) {
        FITSHead h = fx::head({strcard("XTENSION", 0, "TABLE"), intcard("NAXIS", 0, 2),
                               intcard("NAXIS1", 0, 30), intcard("TFIELDS", 0, 1),
                               intcard("TBCOL", 1, 5), strcard("TFORM", 1, c.form)});
        ASSERT_NE(h->table, nullptr) << c.form;
        EXPECT_EQ(str(h->table->col[0].format), c.format) << c.form;
        EXPECT_EQ(h->table->col[0].width, 26) << c.form; // NAXIS1 - offset
        ft_headfree(h, 1);
    }

    // Missing or impossible TBCOLn: no position (-1); no basic description: last width 0.
    FITSHead h = fx::head(
        {strcard("XTENSION", 0, "TABLE"), intcard("NAXIS", 0, 11), intcard("NAXIS1", 0, 30),
         intcard("TFIELDS", 0, 3), strcard("TFORM", 1, "I4"), intcard("TBCOL", 2, -2147483647 - 1),
         strcard("TFORM", 2, "I4"), intcard("TBCOL", 3, 2147483647), strcard("TFORM", 3, "I4")});
    ASSERT_EQ(h->basic, nullptr);
    ASSERT_NE(h->table, nullptr);
    EXPECT_EQ(h->table->col[0].offset, -1);
    EXPECT_EQ(h->table->col[1].offset, -1);
    // The width is the distance to the next offset: 2147483646 - (-1) = 2147483647, which still
    // fits an int.
    EXPECT_EQ(h->table->col[1].width, 2147483647);
    EXPECT_EQ(h->table->col[2].offset, 2147483646);
    EXPECT_EQ(h->table->col[2].width, 0);
    ft_headfree(h, 1);
}

// Only these exact, case-sensitive XTENSION values give a table, TABLE an ASCII one; a lowercase
// or longer name gives none.
TEST(TableLoad, WhichHeadersAreTables) {
    struct Case {
        const char *xtension;
        int tabtype; // -1: no table
    };
    const Case cases[] = {{"TABLE", 1},  {"BINTABLE", 0},  {"A3DTABLE", 0},  {"3DTABLE", 0},
                          {"IMAGE", -1}, {"bintable", -1}, {"BINTABLEX", -1}};
    for (const Case &c : cases) {
        FITSHead h = bintable({"1J"}, {}, c.xtension);
        EXPECT_EQ(h->table ? h->table->tabtype : -1, c.tabtype) << c.xtension;
        ft_headfree(h, 1);
    }
    // A primary header with TFIELDS and TFORMn still gives no table; ft_tableloadhead returns null
    // for it and for a null header, and ft_tablefree takes null.
    FITSHead h = fx::head(
        {"SIMPLE  =                    T", intcard("TFIELDS", 0, 1), strcard("TFORM", 1, "1J")});
    EXPECT_EQ(h->table, nullptr);
    EXPECT_EQ(ft_tableloadhead(h), nullptr);
    ft_headfree(h, 1);
    EXPECT_EQ(ft_tableloadhead(nullptr), nullptr);
    ft_tablefree(nullptr);
}

// Every case must load with no table: TFIELDS missing, not a number, at most 0, above 999 or above
// the TFORMn present, a gap in TFORMn, a negative repeat, one field above 2^31 bytes (1000000000 x
// 8), or a row whose fields fit alone but not together (2 x 2000000000).
TEST(TableLoad, CountsAndFormsThatDescribeNoTable) {
    struct Case {
        const char *what;
        std::vector<std::string> cards;
    };
    auto forms = [](int n) {
        std::vector<std::string> c;
        for (int i = 1; i <= n; i++) c.push_back(strcard("TFORM", i, "1J"));
        return c;
    };
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // No size cards are needed: the 999-column header below loads a table from XTENSION, TFIELDS
    // and TFORMn alone.
    const std::string x = strcard("XTENSION", 0, "BINTABLE");
    const Case cases[] = {
        {"no TFIELDS", with({x}, forms(2))},
        {"TFIELDS 0", with({x, intcard("TFIELDS", 0, 0)}, forms(2))},
        {"TFIELDS -1", with({x, intcard("TFIELDS", 0, -1)}, forms(2))},
        {"TFIELDS 1000", with({x, intcard("TFIELDS", 0, 1000)}, forms(1000))},
        {"TFIELDS 10^6", with({x, intcard("TFIELDS", 0, 1000000)}, forms(3))},
        {"TFIELDS 999 over 3 forms", with({x, intcard("TFIELDS", 0, 999)}, forms(3))},
        {"TFIELDS not a number", with({x, strcard("TFIELDS", 0, "many")}, forms(2))},
        {"TFORM3 of 5 missing",
         with({x, intcard("TFIELDS", 0, 5), strcard("TTYPE", 1, "A"), strcard("TFORM", 1, "1J"),
               strcard("TFORM", 2, "1J"), strcard("TFORM", 4, "1J"), strcard("TFORM", 5, "1J")},
              {})},
        {"negative repeat", with({x, intcard("TFIELDS", 0, 1), strcard("TFORM", 1, "-5J")}, {})},
        {"field wider than 2^31",
         with({x, intcard("TFIELDS", 0, 1), strcard("TFORM", 1, "1000000000D")}, {})},
        {"row wider than 2^31",
         with({x, intcard("TFIELDS", 0, 2), strcard("TFORM", 1, "2000000000B"),
               strcard("TFORM", 2, "2000000000B")},
              {})},
    };
    for (const Case &c : cases) {
        FITSHead h = fx::head(c.cards);
        EXPECT_EQ(h->table, nullptr) << c.what;
        ft_headfree(h, 1);
    }
    // The limit itself is a table.
    FITSHead h = fx::head(with({x, intcard("TFIELDS", 0, 999)}, forms(999)));
    ASSERT_NE(h->table, nullptr);
    EXPECT_EQ(h->table->tfields, 999);
    // Each 1J column takes 4 bytes, so the last of 999 starts at 998 x 4 = 3992.
    EXPECT_EQ(h->table->col[998].offset, 998 * 4);
    ft_headfree(h, 1);
}

// ft_synchead writes the basic sizes back into the cards but not the column attributes.
// ft_headapps clears the header's index, and ft_tableloadhead both rebuilds it and returns a table
// that sees the new card.
TEST(TableLoad, IndexedOnceAndStoredAsBasicOnly) {
    FITSHead h = bintable({"1J", "8A"}, {strcard("TTYPE", 1, "OLD")});
    EXPECT_NE(h->index, nullptr); // the load searched through the index
    h->table->col[0].name[0] = 'N';
    h->basic->naxis[1] = 77;
    ft_synchead(h);
    FITSCard card;
    EXPECT_STREQ(ft_headget(h, "TTYPE", 1, &card), "OLD"); // columns are never stored
    // naxis[1] is NAXIS2, so the 77 set above reaches that card.
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 2, 0, nullptr), 77);
    // The exported load rebuilds the index after cards were added.
    ft_headapps(h, "TTYPE", 2, "SECOND", nullptr);
    EXPECT_EQ(h->index, nullptr);
    FITSTable t = ft_tableloadhead(h);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(str(t->col[1].name), "SECOND");
    EXPECT_NE(h->index, nullptr);
    ft_tablefree(t);
    ft_headfree(h, 1);
}

// ft_formattyp maps a letter to its printf conversion, s when unknown; ft_sizeof gives element
// bytes for TFORM letters and BITPIX values, and 0 for the rest, such as -8, -16, huge or negative
// codes.
TEST(TableFormats, ConversionsAndSizes) {
    struct Conv {
        char c;
        const char *conv;
    };
    const Conv convs[] = {{'A', "s"}, {'B', "u"},   {'U', "u"},   {'V', "u"}, {'C', "f"},
                          {'D', "f"}, {'E', "f"},   {'F', "f"},   {'G', "f"}, {'M', "f"},
                          {'I', "d"}, {'J', "d"},   {'K', "lld"}, {'L', "c"}, {'O', "o"},
                          {'P', "x"}, {'X', "x"},   {'Z', "x"},   {'Q', "s"}, {' ', "s"},
                          {'H', "s"}, {'\xff', "s"}};
    for (const Conv &c : convs) EXPECT_STREQ(ft_formattyp(c.c), c.conv) << c.c;

    struct Size {
        int code, size;
    };
    const Size sizes[] = {{'A', 1},
                          {'B', 1},
                          {'L', 1},
                          {'X', 1},
                          {'I', 2},
                          {'U', 2},
                          {'E', 4},
                          {'F', 4},
                          {'J', 4},
                          {'V', 4},
                          {'C', 8},
                          {'D', 8},
                          {'K', 8},
                          {'P', 8},
                          {'M', 16},
                          {'Q', 16},
                          {8, 1},
                          {16, 2},
                          {32, 4},
                          {-32, 4},
                          {64, 8},
                          {-64, 8},
                          {4104, 1},
                          {4112, 2},
                          {4128, 4},
                          {'H', 0},
                          {0, 0},
                          {-8, 0},
                          {-16, 0},
                          {1 << 20, 0},
                          {-2147483647 - 1, 0}};
    for (const Size &s : sizes) EXPECT_EQ(ft_sizeof(s.code), s.size) << s.code;

    // Formats of columns edited by a caller.
    _FITSTCol col{};
    col.type = 'J' | 0x100; // only the low 8 bits are the letter
    col.width = 6;
    // ft_format returns a heap string that the caller releases with free.
    char *f = ft_format(&col);
    EXPECT_STREQ(f, "%6.0d");
    free(f);
    // Leading blanks and a blank between letter and width are skipped, so this disp still yields
    // width 9 and precision 2, overriding the column's own width.
    char disp[] = "  E 9.2";
    col.disp = disp;
    f = ft_format(&col);
    EXPECT_STREQ(f, "%9.2f");
    free(f);
    EXPECT_EQ(ft_format(nullptr), nullptr);
}

} // namespace
