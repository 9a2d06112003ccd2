// test_keywords.cpp -- keyword value access by name: getters with defaults, setters in place or
// creating, inserters, appenders and deletion.
#include "fixtures.h"

#include <cstring>

using fx::card;

namespace {

// Checks the keyword API against a fixed nine-card header: typed getters with defaults, setters
// that rewrite a card in place or create it, inserters and appenders, and one-at-a-time deletion.
// Each test builds its own header from kImage with fx::head and frees it with ft_headfree.
// Positions are checked through fx::slot and fx::cardat, so every insertion shifts the slots that
// later assertions expect.
const std::vector<std::string> kImage = {
    "SIMPLE  =                    T / conforms",
    "BITPIX  =                   16",
    "NAXIS   =                    2",
    "NAXIS1  =                  100",
    "NAXIS2  =                  200",
    "BSCALE  =                  2.5 / scale",
    "OBJECT  = 'M31     '",
    "HISTORY one",
    "HISTORY two",
};

TEST(Keywords, Getters) {
    FITSHead h = fx::head(kImage);
    FITSCard c = reinterpret_cast<FITSCard>(1);
    // Name NAXIS with index 2 looks up NAXIS2. It is slot 4 after SIMPLE, BITPIX, NAXIS and
    // NAXIS1.
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 2, -1, &c), 200);
    EXPECT_EQ(fx::slot(h, c), 4);
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 3, -1, &c), -1);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(ft_headgetl(h, "SIMPLE", 0, 0, nullptr), 1);
    EXPECT_EQ(ft_headgetl(h, "EXTEND", 0, 7, nullptr), 7);
    EXPECT_DOUBLE_EQ(ft_headgetr(h, "BSCALE", 0, 1.0, nullptr), 2.5);
    EXPECT_DOUBLE_EQ(ft_headgetr(h, "BZERO", 0, 32768.0, nullptr), 32768.0);
    char *s = ft_headgets(h, "OBJECT", 0, nullptr, nullptr);
    EXPECT_STREQ(s, "M31");
    free(s);
    s = ft_headgets(h, "EXTNAME", 0, "None", &c);
    EXPECT_STREQ(s, "None");
    EXPECT_EQ(c, nullptr);
    free(s);
    // A missing keyword with a null default gives nullptr, while ft_headget below gives an empty
    // string instead.
    EXPECT_EQ(ft_headgets(h, "EXTNAME", 0, nullptr, nullptr), nullptr);
    EXPECT_STREQ(ft_headget(h, "EXTNAME", 0, &c), "");
    EXPECT_STREQ(ft_headget(h, "OBJECT", 0, &c), "M31");
    // Null headers give the defaults.
    EXPECT_EQ(ft_headgeti(nullptr, "NAXIS", 0, 5, nullptr), 5);
    EXPECT_STREQ(ft_headget(nullptr, "NAXIS", 0, &c), "");
    // The index gives the same answers.
    ft_headindex(h);
    // Lookups after ft_headindex must match the ones made before it.
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 1, -1, nullptr), 100);
    EXPECT_EQ(ft_headgeti(h, "NAXIS", 3, -1, nullptr), -1);
    ft_headfree(h, 1);
}

TEST(Keywords, SettersKeepPlaceOrCreate) {
    FITSHead h = fx::head(kImage);
    ft_headindex(h);
    // Changing the value of an existing card keeps it at slot 4.
    FITSCard c = ft_headseti(h, "NAXIS", 2, 512, nullptr, 0);
    EXPECT_EQ(fx::slot(h, c), 4);
    EXPECT_EQ(fx::cardat(h, 4), card("NAXIS2  =                  512"));
    EXPECT_NE(h->index, nullptr); // a value change keeps the index
    // Creating NAXIS3 puts it right after NAXIS2. The index is cleared because the cards after it
    // move.
    c = ft_headseti(h, "NAXIS", 3, 3, "third", 0);
    EXPECT_EQ(fx::slot(h, c), 5); // right after NAXIS2
    EXPECT_EQ(fx::cardat(h, 5), card("NAXIS3  =                    3 / third"));
    EXPECT_EQ(h->index, nullptr);
    // Keeping and dropping the comment.
    ft_headsetr(h, "BSCALE", 0, 4.0, 1, FT_Comment, 0);
    EXPECT_EQ(fx::cardat(h, 6), card("BSCALE  =                  4.0 / scale"));
    ft_headsetr(h, "BSCALE", 0, 4.0, 1, nullptr, 0);
    EXPECT_EQ(fx::cardat(h, 6), card("BSCALE  =                  4.0"));
    ft_headsetl(h, "SIMPLE", 0, 0, FT_Comment, 0);
    EXPECT_EQ(fx::cardat(h, 0), card("SIMPLE  =                    F / conforms"));
    // A setter on HISTORY writes a value card over the first HISTORY card.
    c = ft_headsets(h, "HISTORY", 0, "x", nullptr, 0);
    // The first HISTORY card was at slot 7 before the shift.
    EXPECT_EQ(fx::slot(h, c), 8);
    EXPECT_EQ(fx::cardat(h, 8), card("HISTORY = 'x       '"));
    // New keywords without relatives go in front of END.
    c = ft_headsets(h, "DATE-OBS", 0, "2026-12-12", nullptr, 1);
    // END is the last card, so ncard - 2 is the slot just before it.
    EXPECT_EQ(fx::slot(h, c), h->ncard - 2);
    EXPECT_EQ(ft_headseti(nullptr, "A", 0, 1, nullptr, 1), nullptr);
    ft_headfree(h, 1);
}

TEST(Keywords, InsertAppendDelete) {
    FITSHead h = fx::head(kImage);
    // The text goes in as written, so the quotes and the slash are not escaped.
    FITSCard c = ft_headappv(h, "HISTORY", 0, "a 'quoted' / note", nullptr);
    EXPECT_EQ(fx::cardat(h, fx::slot(h, c)), card("HISTORY a 'quoted' / note"));
    EXPECT_EQ(fx::slot(h, c), h->ncard - 2);
    // The new card is inserted after the given card, so it lands at slot 1.
    c = ft_headinsi(h, "EXTEND", 0, 1, FT_Comment, &h->cards[0]); // keep-marker: no comment
    EXPECT_EQ(fx::slot(h, c), 1);
    EXPECT_EQ(fx::cardat(h, 1), card("EXTEND  =                    1"));
    ft_headinsl(h, "L", 0, 1, "yes", &h->cards[1]);
    EXPECT_EQ(fx::cardat(h, 2), card("L       =                    T / yes"));
    // Precision 3 gives 0.500. The string setter doubles the inner quote and pads the value to
    // eight characters.
    ft_headappr(h, "R", 0, 0.5, 3, nullptr);
    ft_headapps(h, "S", 0, "it's", "c");
    ft_headappi(h, "I", 0, -7, nullptr);
    ft_headappl(h, "F", 0, 0, nullptr);
    // A null position places the inserted card before END, the same as an append.
    ft_headinsr(h, "R2", 0, 12.0, 2, nullptr, nullptr);
    ft_headinss(h, "S2", 0, "v", nullptr, nullptr);
    ft_headinsv(h, "V", 0, "(1, 2)", nullptr, nullptr);
    const int n = h->ncard;
    EXPECT_EQ(fx::cardat(h, n - 8), card("R       =                0.500"));
    EXPECT_EQ(fx::cardat(h, n - 7), card("S       = 'it''s   '           / c"));
    EXPECT_EQ(fx::cardat(h, n - 6), card("I       =                   -7"));
    EXPECT_EQ(fx::cardat(h, n - 5), card("F       =                    F"));
    EXPECT_EQ(fx::cardat(h, n - 4), card("R2      =                12.00"));
    EXPECT_EQ(fx::cardat(h, n - 3), card("S2      = 'v       '"));
    EXPECT_EQ(fx::cardat(h, n - 2), card("V       = (1, 2)"));
    EXPECT_EQ(fx::cardat(h, n - 1), card("END"));

    // Deleting a repeated keyword removes one occurrence per call.
    int before = h->ncard;
    EXPECT_NE(ft_headdel(h, "HISTORY", 0), nullptr);
    EXPECT_NE(ft_headdel(h, "HISTORY", 0), nullptr);
    EXPECT_NE(ft_headdel(h, "HISTORY", 0), nullptr);
    EXPECT_EQ(ft_headdel(h, "HISTORY", 0), nullptr);
    EXPECT_EQ(h->ncard, before - 3);
    EXPECT_EQ(ft_headdel(h, "ABSENT", 0), nullptr);
    EXPECT_EQ(ft_headdel(nullptr, "A", 0), nullptr);
    // A null keyword name inserts nothing and returns nullptr.
    EXPECT_EQ(ft_headinsi(h, nullptr, 0, 1, nullptr, nullptr), nullptr);
    ft_headfree(h, 1);
}

} // namespace
