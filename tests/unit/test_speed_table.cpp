// test_speed_table.cpp -- the one-pass table decode against the lookup-by-lookup decode it
// replaced: odd headers by hand (duplicates, missing keywords, odd numbering, columns past
// TFIELDS) and random ones, which must give identical descriptions.
#include "fixtures.h"

#include "describe.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::string str(const char *s) {
    // The quotes tell an empty string apart from a null one.
    return s ? "'" + std::string(s) + "'" : "<null>";
}

// Every field of two descriptions, the first difference reported.
::testing::AssertionResult sametable(FITSTable a, FITSTable b) {
    if (!a || !b) {
        if (a == b) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "one-pass " << (a ? "a table" : "null")
                                             << ", by lookups " << (b ? "a table" : "null");
    }
    // Equal tfields are checked first, so the column loop reads the same count from both tables.
    if (a->tabtype != b->tabtype || a->tfields != b->tfields || a->theap != b->theap)
        return ::testing::AssertionFailure() << "table fields differ";
    for (int i = 0; i < a->tfields; i++) {
        const _FITSTCol &x = a->col[i], &y = b->col[i];
        auto fail = [i](const char *field, const std::string &u, const std::string &v) {
            return ::testing::AssertionFailure()
                   << "column " << i + 1 << " " << field << ": " << u << " vs " << v;
        };
        // Every numeric field is reported through a double, which holds both chars and ints
        // exactly.
        auto num = [](double d) { return std::to_string(d); };
        if (x.type != y.type) return fail("type", num(x.type), num(y.type));
        if (x.n != y.n) return fail("n", num(x.n), num(y.n));
        if (x.size != y.size) return fail("size", num(x.size), num(y.size));
        if (x.width != y.width) return fail("width", num(x.width), num(y.width));
        if (x.offset != y.offset) return fail("offset", num(x.offset), num(y.offset));
        if (x.prec != y.prec) return fail("prec", num(x.prec), num(y.prec));
        if (x.heap != y.heap) return fail("heap", num(x.heap), num(y.heap));
        // Both VLA fields are compared, but only the type is reported.
        if (x.vla_type != y.vla_type || x.vla_max != y.vla_max)
            return fail("vla", num(x.vla_type), num(y.vla_type));
        if (x.has_scale != y.has_scale || x.scale != y.scale)
            return fail("scale", num(x.scale), num(y.scale));
        if (x.has_zero != y.has_zero || x.zero != y.zero)
            return fail("zero", num(x.zero), num(y.zero));
        if (x.scaled != y.scaled) return fail("scaled", num(x.scaled), num(y.scaled));
        if (x.has_blank != y.has_blank || x.dblank != y.dblank)
            return fail("blank", num(x.dblank), num(y.dblank));
        const std::pair<const char *, const char *> texts[] = {
            {x.format, y.format}, {x.vla, y.vla},   {x.name, y.name},
            {x.unit, y.unit},     {x.disp, y.disp}, {x.ablank, y.ablank}};
        const char *names[] = {"format", "vla", "name", "unit", "disp", "ablank"};
        for (int k = 0; k < 6; k++)
            if (str(texts[k].first) != str(texts[k].second))
                return fail(names[k], str(texts[k].first), str(texts[k].second));
    }
    return ::testing::AssertionSuccess();
}

// A card "KEY= value", the '=' after the keyword however long the keyword is (TFORM1000 puts it
// in byte 9, where no FITS keyword ends).
std::string kv(const std::string &key, const std::string &value) {
    // Shorter keys are padded to 8 bytes; longer ones keep their length and move the '='.
    std::string k = key;
    if (k.size() < 8) k.resize(8, ' ');
    return k + "= " + value;
}

std::string quoted(const std::string &s) {
    return "'" + s + "'";
}

// The header's description by both decodes, through ft_syncdata's path (the index built by the
// sync) and through ft_tableloadhead's (the index built by the load).
::testing::AssertionResult bothdecodes(const std::vector<std::string> &cards) {
    FITSHead h = fx::head(cards);
    // A negative kind means the header is not a table; then the reference is null and the stored
    // table must be null too.
    const int kind = kelpa::tablekind(h);
    FITSTable ref = kind < 0 ? nullptr : kelpa::loadtablebylookups(h, kind, true);
    ::testing::AssertionResult r = sametable(h->table, ref);
    // The reference is freed before the second check; r keeps the first failure.
    ft_tablefree(ref);
    if (r) {
        FITSTable a = ft_tableloadhead(h);
        FITSTable b = kind < 0 ? nullptr : kelpa::loadtablebylookups(h, kind, false);
        r = sametable(a, b);
        ft_tablefree(a);
        ft_tablefree(b);
    }
    ft_headfree(h, 1);
    return r;
}

std::vector<std::string> tablehead(int tfields, const char *xtension = "BINTABLE") {
    char buf[81];
    // TFIELDS is right-justified in 20 columns after "= ", as the fixed cards below are.
    std::snprintf(buf, sizeof buf, "TFIELDS = %20d", tfields);
    return {kv("XTENSION", quoted(xtension)), "BITPIX  =                    8",
            "NAXIS   =                    2", "NAXIS1  =                   64",
            "NAXIS2  =                    3", "PCOUNT  =                    0",
            "GCOUNT  =                    1", buf};
}

// Joins two card lists; the left one is taken by value and extended.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TableOnePass, OddHeadersDecodeAsTheLookupsDid) {
    struct Case {
        const char *what;
        std::vector<std::string> cards;
    };
    const std::vector<std::string> forms2 = {kv("TFORM1", "'1J'"), kv("TFORM2", "'8A'")};
    // The order of the cases matters: cases[0] and cases[6] are read again below.
    const Case cases[] = {
        {"duplicates: the first in header order",
         tablehead(2) + forms2 +
             std::vector<std::string>{kv("TTYPE1", "'FIRST'"), kv("TTYPE1", "'SECOND'"),
                                      kv("TSCAL2", "2.0"), kv("TSCAL2", "3.0"),
                                      kv("TFORM1", "'1E'")}},
        {"missing keywords",
         tablehead(3) + forms2 + std::vector<std::string>{kv("TFORM3", "'1D'")}},
        {"missing TFORM", tablehead(3) + forms2 + std::vector<std::string>{kv("TTYPE3", "'X'")}},
        {"TFORM0 and TTYPE0",
         tablehead(2) + std::vector<std::string>{kv("TFORM0", "'1D'"), kv("TTYPE0", "'ZERO'")} +
             forms2},
        {"TFORM1000 and TTYPE1000 (byte 8 a digit)",
         tablehead(2) + forms2 +
             std::vector<std::string>{kv("TFORM1000", "'1D'"), kv("TTYPE1000", "'BIG'"),
                                      kv("TTYPE100", "'HUNDRED'")}},
        {"columns past TFIELDS",
         tablehead(2) + forms2 +
             std::vector<std::string>{kv("TFORM3", "'1D'"), kv("TTYPE3", "'C'"),
                                      kv("TTYPE999", "'LAST'")}},
        {"a number ends at its first non-digit: TTYPE1A is column 1's",
         tablehead(2) +
             std::vector<std::string>{kv("TTYPE1A", "'SUFFIX'"), kv("TTYPE1", "'PLAIN'")} + forms2},
        {"leading zero before the plain card",
         tablehead(2) + std::vector<std::string>{kv("TFORM01", "'1D'")} + forms2},
        {"leading zero after the plain card",
         tablehead(2) + forms2 + std::vector<std::string>{kv("TFORM02", "'1D'")}},
        {"signs", tablehead(2) +
                      std::vector<std::string>{kv("TFORM+2", "'1D'"), kv("TTYPE-1", "'M'")} +
                      forms2},
        {"an order that is not transitive (TTYPE0A, TTYPE05, TTYPE1)",
         tablehead(5) + std::vector<std::string>{kv("TFORM1", "'1J'"), kv("TFORM2", "'1J'"),
                                                 kv("TFORM3", "'1J'"), kv("TFORM4", "'1J'"),
                                                 kv("TFORM5", "'1J'"), kv("TTYPE0A", "'A'"),
                                                 kv("TTYPE05", "'B'"), kv("TTYPE1", "'C'"),
                                                 kv("TTYPE5", "'D'"), kv("TTYPE,0", "'E'"),
                                                 kv("TTYPE-5", "'F'"), kv("TTYPE+3", "'G'")}},
        {"keywords of the stems that are no column's",
         tablehead(1) + std::vector<std::string>{kv("TFORM", "'1D'"), kv("TFORMA", "'1E'"),
                                                 kv("TFORM1", "'1J'"), "TFORM1  / no value",
                                                 kv("tform1", "'1K'"), kv("TFORM 1", "'1B'")}},
        {"values of the wrong kind",
         tablehead(2) + forms2 +
             std::vector<std::string>{kv("TSCAL1", "'two'"), kv("TZERO1", "T"), kv("TNULL1", "1.5"),
                                      kv("TTYPE2", "42"), kv("TDISP2", "'F8.3'"),
                                      "TUNIT1    'no equals sign'"}},
        {"ASCII table",
         tablehead(3, "TABLE") +
             std::vector<std::string>{kv("TFORM1", "'I6'"), kv("TFORM2", "'E12.4'"),
                                      kv("TFORM3", "'A8'"), kv("TBCOL1", "1"), kv("TBCOL3", "20"),
                                      kv("TBCOL3", "30"), kv("TBCOL02", "7"), kv("TBCOL2", "8")}},
        {"not a table", std::vector<std::string>{kv("XTENSION", "'IMAGE'"), kv("TFIELDS", "1"),
                                                 kv("TFORM1", "'1J'")}},
    };
    // Every case is checked against both decodes.
    for (const Case &c : cases) EXPECT_TRUE(bothdecodes(c.cards)) << c.what;

    // What the lookups gave, and so the one pass: the first card of a keyword, a number that
    // ends at a letter.
    FITSHead h = fx::head(cases[0].cards);
    ASSERT_NE(h->table, nullptr);
    EXPECT_STREQ(h->table->col[0].name, "FIRST");
    EXPECT_EQ(h->table->col[1].scale, 2.0);
    EXPECT_EQ(h->table->col[0].type, 'J');
    ft_headfree(h, 1);
    // In case 6, TTYPE1A comes before TTYPE1 and counts as column 1's, so its name is SUFFIX.
    h = fx::head(cases[6].cards);
    ASSERT_NE(h->table, nullptr);
    EXPECT_STREQ(h->table->col[0].name, "SUFFIX");
    ft_headfree(h, 1);
}

// Random headers: few columns, so that odd numbers collide with real ones, every column keyword
// missing, doubled or numbered oddly now and then, all in random order among other cards.
TEST(TableOnePass, RandomHeadersDecodeAsTheLookupsDid) {
    std::mt19937 rng(20240518);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char *stems[] = {"TTYPE", "TFORM", "TUNIT", "TSCAL", "TZERO", "TNULL", "TDISP", "TBCOL"};
    // The binary forms include variable-length P and Q arrays, a zero repeat, bits and a bare K.
    const char *binforms[] = {"1J", "8A", "2E", "1D", "16X", "1PE(10)", "1QB(4)", "3I", "K", "0J"};
    const char *asciiforms[] = {"I6", "E12.4", "A8", "F8.2", "D20.10", "X"};
    const char *values[] = {"1.5", "-2",   "0",     "'text'", "'F8.3'", "1.0D3", "T",     "'-99'",
                            "12",  "0x1A", "1e400", ".5",     "+3",     "-0",    "'  7 '"};
    for (int trial = 0; trial < 600; trial++) {
        // One header in four is an ASCII table.
        const bool ascii = pick(4) == 0;
        const int tfields = 1 + pick(9);
        std::vector<std::string> cards;
        // Column keywords go two numbers past TFIELDS, so columns beyond the count are tried too.
        for (int n = 1; n <= tfields + 2; n++) {
            for (int s = 0; s < 8; s++) {
                // TFORM (stem 1) is always written; every other stem is left out one time in
                // three.
                if (pick(3) == 0 && s != 1) continue; // missing (TFORM only now and then)
                const int copies = pick(6) == 0 ? 2 : 1;
                for (int k = 0; k < copies; k++) {
                    std::string num = std::to_string(n);
                    // Eight of the 24 choices number the card oddly; the other 16 keep the plain
                    // number. For example, choice 5 with n = 3 gives a number from 3000 to 3009.
                    switch (pick(24)) {
                    case 0:
                        num = "0" + num;
                        break;
                    case 1:
                        num = "+" + num;
                        break;
                    case 2:
                        num = "-" + num;
                        break;
                    case 3:
                        num += "A";
                        break;
                    case 4:
                        num = "0";
                        break;
                    case 5:
                        num = std::to_string(n * 1000 + pick(10));
                        break;
                    case 6:
                        num = "0A";
                        break;
                    case 7:
                        num = " " + num;
                        break;
                    default:
                        break;
                    }
                    std::string value;
                    // TFORM gets a form that fits the table kind, TBCOL a start column from 1 to
                    // 60, and the rest a random value.
                    if (s == 1)
                        value = quoted(ascii ? asciiforms[pick(6)] : binforms[pick(10)]);
                    else if (s == 7)
                        value = std::to_string(1 + pick(60));
                    else
                        value = values[pick(15)];
                    // One TFORM in 40 gets a value of the wrong kind instead.
                    if (s == 1 && pick(40) == 0) value = values[pick(15)];
                    cards.push_back(kv(stems[s] + num, value));
                }
            }
        }
        // These extra cards carry a bare stem, a longer stem (TSCALE), a heap offset and
        // commentary.
        const char *others[] = {"TELESCOP= 'X'", "THEAP   =                  100",
                                "COMMENT a column", "TTYPE   = 'stem only'", "TSCALE  = 3.0"};
        for (int k = pick(4); k > 0; k--) cards.push_back(others[pick(5)]);
        // Only the column and extra cards are shuffled; the fixed header is put before them
        // afterwards.
        std::shuffle(cards.begin(), cards.end(), rng);
        const std::vector<std::string> all =
            tablehead(tfields, ascii ? "TABLE" : "BINTABLE") + cards;
        ::testing::AssertionResult same = bothdecodes(all);
        std::string shown;
        // The full card list is built only when the check fails.
        if (!same)
            for (const std::string &c : all) shown += "\n  " + c;
        EXPECT_TRUE(same) << "trial " << trial << ":" << shown;
    }
}

// Print formats are written by hand; they read as printf writes them.
TEST(TableOnePass, FormatsAsPrintfWritesThem) {
    std::mt19937 rng(5);
    // The edges run from 0 to INT_MAX, including -1 and INT_MIN.
    const int edges[] = {0, 1, 9, 10, 99, 100, 12345, 2147483647, -1, -2147483647 - 1};
    for (int trial = 0; trial < 3000; trial++) {
        _FITSTCol col{};
        // The 22 letters mix known type codes with Q, H, a blank and a lowercase j.
        col.type = "ABUVCDEFGMIJKLOPXZQH j"[rng() % 22];
        // The first 100 trials cover each width and precision pair of the edges once: width
        // edges[trial % 10] with precision edges[trial / 10].
        col.width = trial < 100 ? edges[trial % 10] : static_cast<int>(rng() % 100000) - 10;
        col.prec = trial < 100 ? edges[trial / 10] : static_cast<int>(rng() % 40) - 3;
        char want[64];
        const bool known = std::strchr("ABUVCDEFGMIJKLOPXZ", col.type) != nullptr;
        // Known types give "%w.p" followed by the type's conversion, with negative numbers shown
        // as 0. For example, width -1 and precision 9 give "%0.9". Any other type gives "%ws",
        // such as "%12s".
        if (known)
            std::snprintf(want, sizeof want, "%%%d.%d%s", std::max(col.width, 0),
                          std::max(col.prec, 0), ft_formattyp(static_cast<char>(col.type)));
        else
            std::snprintf(want, sizeof want, "%%%ds", std::max(col.width, 0));
        // The returned string is the caller's to free.
        char *got = ft_format(&col);
        EXPECT_STREQ(got, want) << col.type << " " << col.width << " " << col.prec;
        std::free(got);
    }
}

} // namespace
