// test_lookup.cpp -- finding cards by keyword: linear scan, block scan, index bisection, the
// keyword order and insert-if-missing.
#include "fixtures.h"

#include <cstring>

using fx::card;
using fx::keyed;

namespace {

// Reduces ft_compare to -1, 0 or 1 so that the tests can state the expected keyword order exactly.
int order(const char *a, const char *b) {
    FITSBuff x = keyed(a), y = keyed(b);
    // ft_compare takes pointers to card pointers, the form of the entries in h->index, so each
    // buffer's address is passed by address.
    FITSCard px = &x, py = &y;
    int c = ft_compare(&px, &py);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The digits that end a keyword compare as a number after the root, so NAXIS2 sorts before
// NAXIS10, and TTYPE10 sorts after TFORM9 because its root sorts after TFORM's. A letter after the
// number, as in CTYPE1A, leaves the order equal.
TEST(Lookup, KeywordOrder) {
    EXPECT_EQ(order("NAXIS", "NAXIS1"), -1);
    EXPECT_EQ(order("NAXIS1", "NAXIS2"), -1);
    EXPECT_EQ(order("NAXIS2", "NAXIS10"), -1);
    EXPECT_EQ(order("TTYPE9", "TTYPE10"), -1);
    EXPECT_EQ(order("TTYPE10", "TFORM9"), 1);
    EXPECT_EQ(order("CTYPE1", "CTYPE1A"), 0);
    EXPECT_EQ(order("BITPIX", "BITPIX"), 0);
    EXPECT_EQ(order("A", "B"), -1);
}

// The two HISTORY cards make a repeated keyword, and NAXIS10 sits where the bytewise order and the
// numeric order of NAXIS keywords disagree.
const std::vector<std::string> kSample = {
    "SIMPLE  =                    T",
    "BITPIX  =                   16",
    "NAXIS   =                    2",
    "HISTORY first",
    "NAXIS1  =                  100",
    "NAXIS2  =                  200",
    "NAXIS10 =                   10",
    "TTYPE1  = 'a'",
    "TFORM1  = '1J'",
    "HISTORY second",
    "TTYPE2  = 'b'",
    "TFORM2  = '1E'",
};

TEST(Lookup, ExactAndNear) {
    FITSHead h = fx::head(kSample);
    int match = -1;
    FITSCard c = ft_headfindseq(h, "NAXIS", 2, &match);
    // NAXIS with 2 asks for NAXIS2, which is at slot 5 counting from SIMPLE at 0.
    EXPECT_EQ(fx::slot(h, c), 5);
    EXPECT_EQ(match, 1);
    c = ft_headfindseq(h, "HISTORY", 0, &match);
    EXPECT_EQ(fx::slot(h, c), 3); // the first in header order
    EXPECT_EQ(match, 1);
    c = ft_headfindseq(h, "NAXIS", 3, &match); // near: the last NAXIS relative
    EXPECT_EQ(fx::slot(h, c), 6);
    EXPECT_EQ(match, 0);
    c = ft_headfindseq(h, "DATE-OBS", 0, &match);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(match, 0);

    // The index finds the same cards for every keyword but the repeated ones.
    for (int i = 0; i < h->ncard; i++) {
        // A repeated keyword may be found at either of its cards, so comparing against one
        // particular card would not hold for HISTORY.
        if (!std::memcmp(h->cards[i].c, "HISTORY", 7)) continue;
        FITSCard k = &h->cards[i];
        EXPECT_EQ(ft_cardfindidx(h, k, &match), k) << fx::cardat(h, i);
        EXPECT_EQ(match, 1);
    }
    c = ft_headfindidx(h, "HISTORY", 0, &match);
    EXPECT_EQ(match, 1);
    // Only the keyword is checked, because either HISTORY card may come back from the index.
    EXPECT_EQ(std::string(c->c, 7), "HISTORY");
    // In keyword order the sequence is NAXIS1, NAXIS2, NAXIS3, NAXIS10, so the near card here is
    // NAXIS2 at slot 5. The sequential scan above gave NAXIS10 at slot 6 for the same request.
    c = ft_headfindidx(h, "NAXIS", 3, &match); // near: the greatest entry before NAXIS3
    EXPECT_EQ(fx::slot(h, c), 5);
    EXPECT_EQ(match, 0);
    EXPECT_EQ(ft_headfindidx(h, "ZZZ", 0, &match), nullptr);
    ft_headfree(h, 1);
}

TEST(Lookup, IndexOrder) {
    FITSHead h = fx::head({"NAXIS10 = 1", "NAXIS2  = 1", "NAXIS   = 3", "NAXIS1  = 1"});
    ft_headindex(h);
    ASSERT_NE(h->index, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < h->ncard; i++) got.push_back(std::string(h->index[i]->c, 8));
    // fx::head adds END, so five cards are indexed, and END comes first because E sorts before N.
    EXPECT_EQ(got, (std::vector<std::string>{"END     ", "NAXIS   ", "NAXIS1  ", "NAXIS2  ",
                                             "NAXIS10 "}));
    ft_headfree(h, 1);
}

TEST(Lookup, StrangeNumberedKeywordsDoNotBreakTheIndex) {
    // These keywords order inconsistently (bytewise against by number); the index must still be
    // built and searched without leaving the array.
    std::vector<std::string> cards;
    // Twenty copies of each keyword give the bisection long runs of equal and inconsistently
    // ordered entries.
    for (const char *k : {"NAXIS0A", "NAXIS05", "NAXIS2", "NAXIS-", "NAXIS+1", "NAXIS0", "NAXIS00"})
        for (int i = 0; i < 20; i++) cards.push_back(k);
    FITSHead h = fx::head(cards);
    ft_headindex(h);
    ASSERT_NE(h->index, nullptr);
    int match;
    for (int i = 0; i < h->ncard; i++) ft_cardfindidx(h, &h->cards[i], &match);
    ft_headfree(h, 1);
}

TEST(Lookup, InsertIfMissing) {
    FITSHead h = fx::head({"TTYPE1  = 'a'", "TFORM1  = '1J'", "TTYPE2  = 'b'", "TFORM2  = '1E'"});
    FITSCard c = ft_headfind(h, "TTYPE", 3, 1);
    // The missing TTYPE3 goes in right after its nearest relative TTYPE2, which moves TFORM2 to
    // slot 4.
    EXPECT_EQ(fx::slot(h, c), 3); // after TTYPE2, before TFORM2
    EXPECT_EQ(fx::cardat(h, 3), card("TTYPE3"));
    c = ft_headfind(h, "DATE-OBS", 0, 1);
    // With no related card, the new card goes in just ahead of the last card, END.
    EXPECT_EQ(fx::slot(h, c), h->ncard - 2); // in front of END
    EXPECT_EQ(ft_headfind(h, "ABSENT", 0, 0), nullptr);
    // With an index, the near card comes from the bisection.
    ft_headindex(h);
    c = ft_headfind(h, "TFORM", 3, 1);
    EXPECT_EQ(fx::cardat(h, fx::slot(h, c) - 1), card("TFORM2  = '1E'"));
    // Inserting a card drops the index, so it must be built again before another indexed search.
    EXPECT_EQ(h->index, nullptr);
    ft_headfree(h, 1);
}

TEST(Lookup, BlockScan) {
    std::string blk;
    // Thirty-six cards of 80 bytes fill exactly one 2880-byte block.
    for (int i = 0; i < 36; i++) blk += card("HISTORY x");
    FITSBuff key = keyed("END");
    int match = -1, nhist = -1;
    EXPECT_EQ(ft_cardfindblok(reinterpret_cast<FITSCard>(blk.data()), &key, &match, &nhist),
              nullptr);
    // Without END, every card of the block is counted as HISTORY.
    EXPECT_EQ(nhist, 36);
    EXPECT_EQ(match, 0);
    blk.replace(10 * 80, 80, card("END"));
    FITSCard c = ft_cardfindblok(reinterpret_cast<FITSCard>(blk.data()), &key, &match, &nhist);
    EXPECT_EQ(reinterpret_cast<char *>(c) - blk.data(), 800);
    EXPECT_EQ(match, 1);
    // nhist counts only the HISTORY cards before END, the ten at bytes 0 to 799.
    EXPECT_EQ(nhist, 10);
}

TEST(Lookup, NothingInUse) {
    FITSHead h = ft_headinit(nullptr, 0);
    // Deleting the single END card left by ft_headinit leaves a header with no cards at all.
    ft_carddel(h, h->cards);
    ASSERT_EQ(h->ncard, 0);
    int match = -1;
    EXPECT_EQ(ft_headfindseq(h, "END", 0, &match), nullptr);
    EXPECT_EQ(ft_headfindidx(h, "END", 0, &match), nullptr);
    // Searching a header with no cards leaves no index behind.
    EXPECT_EQ(h->index, nullptr);
    EXPECT_EQ(ft_headfind(h, "END", 0, 0), nullptr);
    EXPECT_EQ(ft_headfind(nullptr, "END", 0, 1), nullptr);
    EXPECT_EQ(ft_cardfind(h, nullptr, 1), nullptr);
    ft_headfree(h, 1);
}

} // namespace
