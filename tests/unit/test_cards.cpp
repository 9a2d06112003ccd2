// test_cards.cpp -- composing card images byte by byte, and inserting and deleting cards.
#include "fixtures.h"

#include <cstring>
#include <cmath>
#include <functional>

using fx::card;
using fx::keyed;

namespace {

// The whole 80-byte card image as a string, since the card carries no NUL end.
std::string str(const FITSBuff &b) {
    return std::string(b.c, 80);
}

// A case: its description, an action on a card, and the full card expected afterwards.
struct Layout {
    const char *what;
    std::function<void(FITSBuff &)> compose;
    std::string expect;
};

TEST(CardFormat, Layouts) {
    const std::string comment60(60, 'c');
    const std::string long100(100, 'x');
    // Widths follow from the layout: an integer ends at byte 29, a comment's '/' sits at byte 31
    // with text from byte 33, so a 60-character comment keeps 47; a 68-character string closes at
    // byte 79, and 67 x's followed by a quote would need bytes 78 to 80, so that quote is dropped.
    const Layout cases[] = {
        {"integer keeps keyword, digits end at byte 29",
         [](FITSBuff &b) { ft_cardseti(&b, 512, nullptr); },
         card("NAXIS1  =                  512")},
        {"logical T for any nonzero", [](FITSBuff &b) { ft_cardsetl(&b, 7, nullptr); },
         card("NAXIS1  =                    T")},
        {"logical F", [](FITSBuff &b) { ft_cardsetl(&b, 0, nullptr); },
         card("NAXIS1  =                    F")},
        {"short string closes at byte 19", [](FITSBuff &b) { ft_cardsets(&b, "abc", nullptr); },
         card("NAXIS1  = 'abc     '")},
        {"quotes are doubled", [](FITSBuff &b) { ft_cardsets(&b, "O'Brien", nullptr); },
         card("NAXIS1  = 'O''Brien'")},
        {"long string closes at byte 79",
         [&](FITSBuff &b) { ft_cardsets(&b, long100.c_str(), nullptr); },
         card("NAXIS1  = '" + std::string(68, 'x') + "'")},
        {"a doubled quote is never split at the end",
         [](FITSBuff &b) { ft_cardsets(&b, (std::string(67, 'x') + "'z").c_str(), nullptr); },
         card("NAXIS1  = '" + std::string(67, 'x') + "'")},
        {"zero is exponential", [](FITSBuff &b) { ft_cardsetr(&b, 0.0, 6, nullptr); },
         card("NAXIS1  =         0.000000E+00")},
        {"fixed form in range", [](FITSBuff &b) { ft_cardsetr(&b, 1234.5, 6, nullptr); },
         card("NAXIS1  =          1234.500000")},
        {"large is exponential", [](FITSBuff &b) { ft_cardsetr(&b, 1.0e13, 6, nullptr); },
         card("NAXIS1  =         1.000000E+13")},
        {"small negative is exponential", [](FITSBuff &b) { ft_cardsetr(&b, -0.05, 6, nullptr); },
         card("NAXIS1  =        -5.000000E-02")},
        {"precision 10 moves the bound to 1e8",
         [](FITSBuff &b) { ft_cardsetr(&b, 1.0e8, 10, nullptr); },
         card("NAXIS1  =     1.0000000000E+08")},
        {"comment aligned at byte 31", [](FITSBuff &b) { ft_cardseti(&b, 3, "axes"); },
         card("NAXIS1  =                    3 / axes")},
        {"leading blanks of a comment are skipped",
         [](FITSBuff &b) { ft_cardseti(&b, 3, "   axes"); },
         card("NAXIS1  =                    3 / axes")},
        {"blank comment writes no separator", [](FITSBuff &b) { ft_cardseti(&b, 3, "   "); },
         card("NAXIS1  =                    3")},
        {"long comment is cut at byte 79",
         [&](FITSBuff &b) { ft_cardseti(&b, 3, comment60.c_str()); },
         card("NAXIS1  =                    3 / " + std::string(47, 'c'))},
        {"comment after a short string", [](FITSBuff &b) { ft_cardsets(&b, "abc", "c"); },
         card("NAXIS1  = 'abc     '           / c")},
        {"full string leaves no room for a comment",
         [&](FITSBuff &b) { ft_cardsets(&b, long100.c_str(), "lost"); },
         card("NAXIS1  = '" + std::string(68, 'x') + "'")},
        {"value text drops quotes",
         [](FITSBuff &b) { ft_cardset(&b, FT_VALUE, "(1,'2')", 0, nullptr); },
         card("NAXIS1  = (1,2)")},
        {"value text comment starts after byte 29",
         [](FITSBuff &b) { ft_cardset(&b, FT_VALUE, "12", 0, "c"); },
         card("NAXIS1  = 12                   / c")},
        {"HISTORY makes commentary whatever the type",
         [](FITSBuff &b) { ft_cardfmt(&b, "HISTORY", 0, FT_STRING, "it's done", 0, nullptr); },
         card("HISTORY it's done")},
        {"commentary takes a number as its text",
         [](FITSBuff &b) {
             int v = -1;
             // Commentary keywords write the integer as plain text from byte 8, with no '=' or
             // value field.
             ft_cardfmt(&b, "HISTORY", 0, FT_INTEGER, &v, 0, nullptr);
         },
         card("HISTORY -1")},
        {"commentary takes a real as its text",
         [](FITSBuff &b) {
             double v = 2.5;
             // For a real the precision sets the decimals, so 2.5 at precision 2 becomes 2.50.
             ft_cardfmt(&b, "COMMENT", 0, FT_REAL, &v, 2, nullptr);
         },
         card("COMMENT 2.50")},
        {"any negative precision is the C default",
         [](FITSBuff &b) { ft_cardsetr(&b, 1.5, -2147483647 - 1, nullptr); },
         card("NAXIS1  =             1.500000")},
        {"blank keyword makes commentary",
         [](FITSBuff &b) { ft_cardfmt(&b, "  ", 0, FT_VALUE, "text", 0, nullptr); },
         card("        text")},
        {"numbered keyword", [](FITSBuff &b) { ft_cardkey(&b, "NAXIS", 12); }, card("NAXIS12")},
        {"number cut to the keyword field", [](FITSBuff &b) { ft_cardkey(&b, "ABCDEFG", 123); },
         card("ABCDEFG1")},
        {"8-character name loses its number", [](FITSBuff &b) { ft_cardkey(&b, "ABCDEFGH", 4); },
         card("ABCDEFGH")},
        {"long name cut to 8", [](FITSBuff &b) { ft_cardkey(&b, "LONGKEYWORD", 0); },
         card("LONGKEYW")},
        {"complex writes nothing",
         [](FITSBuff &b) { ft_cardfmt(&b, "Z", 0, FT_COMPLEX, "1", 0, nullptr); }, card("Z")},
    };
    for (const auto &c : cases) {
        // Every case starts from this same junk card, so each expectation is a whole card built
        // from one known start.
        FITSBuff b = keyed("NAXIS1  = junk junk / old comment");
        c.compose(b);
        EXPECT_EQ(str(b), c.expect) << c.what;
    }
}

TEST(CardFormat, KeepComment) {
    // The kept comment is the text after the first '/' from byte 8, even inside a string.
    FITSBuff b = keyed("PATH    = 'a/b'              / where");
    // The first '/' here is the one inside 'a/b', so the kept text is everything after it, old
    // value's tail and old comment included, realigned after the new value.
    ft_cardsets(&b, "new", FT_Comment);
    EXPECT_EQ(str(b), card("PATH    = 'new     '           / b'              / where"));

    // A kept comment is realigned after a shorter value, not left where it was.
    b = keyed("OBJECT  = 'a long value that pushes the comment' / target name");
    ft_cardsets(&b, "M31", FT_Comment);
    EXPECT_EQ(str(b), card("OBJECT  = 'M31     '           / target name"));

    // No comment to keep: nothing, not a lone separator.
    b = keyed("EXPTIME =                  1.5");
    ft_cardsetr(&b, 2.5, 1, FT_Comment);
    EXPECT_EQ(str(b), card("EXPTIME =                  2.5"));
}

TEST(CardFormat, NeverWritesPastTheCard) {
    // Two adjacent cards filled with '#': any byte written past the first card changes the second,
    // which is checked unchanged after each call.
    FITSBuff two[2];
    std::memset(two, '#', sizeof two);
    // Precisions of 0, 1000 and a negative one, values near both ends of the double range, and a
    // comment too long to fit probe the width limits.
    for (int prec : {0, 17, 50, 70, 1000, -5}) {
        for (double v : {1.0 / 3, -1.0e300, 1.0e-300, 12345.678}) {
            ft_cardfmt(&two[0], "X", 0, FT_REAL, &v, prec, "a comment that would not fit");
            EXPECT_EQ(std::string(two[1].c, 80), std::string(80, '#')) << prec << " " << v;
            if (prec >= 6) { // enough digits survive to read the value back
                EXPECT_NEAR(ft_cardgetr(&two[0]), v, std::fabs(v) * 1e-5) << str(two[0]);
            }
        }
    }
    std::string huge(500, 'q');
    // A 500-byte value with a 500-byte comment, then a 500-byte HISTORY text, must each be cut
    // within the first card.
    ft_cardfmt(&two[0], "X", 0, FT_VALUE, huge.c_str(), 0, huge.c_str());
    ft_cardfmt(&two[0], "HISTORY", 0, FT_COMMENT, huge.c_str(), 0, nullptr);
    EXPECT_EQ(std::string(two[1].c, 80), std::string(80, '#'));
    // With no card to write into, ft_cardfmt returns null.
    EXPECT_EQ(ft_cardfmt(nullptr, "X", 0, FT_UNKNOWN, nullptr, 0, nullptr), nullptr);
}

TEST(CardFormat, BlankAndCopy) {
    FITSBuff b[3];
    std::memset(b, 'x', sizeof b);
    // ft_cardclr blanks the given number of cards and returns its argument; b[2] lies past the two
    // cleared and keeps its x fill.
    EXPECT_EQ(ft_cardclr(b, 2), b);
    EXPECT_EQ(std::string(b[0].c, 160), std::string(160, ' '));
    EXPECT_EQ(b[2].c[0], 'x');
    // Copying b[2] over b[0] brings all 80 x bytes back, byte 79 included, and returns the
    // destination.
    EXPECT_EQ(ft_cardcpy(&b[0], &b[2]), &b[0]);
    EXPECT_EQ(b[0].c[79], 'x');
    EXPECT_EQ(ft_cardcpy(nullptr, &b[2]), nullptr);
    EXPECT_EQ(ft_cardclr(nullptr, 1), nullptr);
    // A null pointer, empty text and all-blank text all count as blank.
    EXPECT_TRUE(ft_isblank(nullptr));
    EXPECT_TRUE(ft_isblank(""));
    EXPECT_TRUE(ft_isblank("   "));
    EXPECT_FALSE(ft_isblank(" a "));
}

// --- insertion and deletion -----------------------------------------------------------------

TEST(CardInsert, AppendGoesInFrontOfEnd) {
    // A header made with no block holds only END, so the first appended card takes slot 0 and END
    // moves to slot 1.
    FITSHead h = ft_headinit(nullptr, 0);
    FITSBuff c = keyed("OBJECT  = 'M31'");
    FITSCard at = ft_cardapp(h, &c);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(fx::slot(h, at), 0);
    EXPECT_EQ(h->ncard, 2);
    EXPECT_EQ(fx::cardat(h, 1), card("END"));
    // After a given card.
    FITSBuff d = keyed("A       = 1");
    // The new card goes after the given one: after cards[0] it lands in slot 1 and END moves on to
    // slot 2.
    at = ft_cardins(h, &d, h->cards);
    EXPECT_EQ(fx::slot(h, at), 1);
    EXPECT_EQ(fx::cardat(h, 2), card("END"));
    ft_headfree(h, 1);
}

TEST(CardInsert, GrowsOneBlockAtATime) {
    // Starting from END alone, 35 appends fill the first 36-card block exactly, and they drop the
    // index built here.
    FITSHead h = ft_headinit(nullptr, 0);
    ft_headindex(h);
    FITSBuff c = keyed("HISTORY x");
    for (int i = 0; i < 35; i++) ASSERT_NE(ft_cardapp(h, &c), nullptr);
    EXPECT_EQ(h->acard, 36);
    EXPECT_EQ(h->ncard, 36);
    EXPECT_EQ(h->index, nullptr); // any insertion drops the index
    // Insert a card of the header itself while the array moves.
    FITSCard at = ft_cardins(h, &h->cards[3], &h->cards[34]);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(h->acard, 72);
    EXPECT_EQ(h->ncard, 37);
    // The data offset follows the header's new size: two blocks of 36 cards, 72 times 80 bytes.
    EXPECT_EQ(h->data, 72 * 80);
    EXPECT_EQ(fx::slot(h, at), 35);
    EXPECT_EQ(fx::cardat(h, 35), card("HISTORY x"));
    EXPECT_EQ(fx::cardat(h, 36), card("END"));
    // The 35 slots after END, 37 to 71, are blank, and the byte just past the two blocks is a NUL.
    EXPECT_EQ(std::string(h->cards[37].c, 35 * 80), std::string(35 * 80, ' '));
    EXPECT_EQ(reinterpret_cast<const char *>(h->cards)[72 * 80], '\0');
    ft_headfree(h, 1);
}

TEST(CardInsert, CallersBlockCannotGrow) {
    std::string blk = fx::blocks({}, true);
    blk.replace(0, 80, card("HISTORY"));
    // HISTORY in slot 0, COMMENT in slots 1 to 34 and END in slot 35 fill all 36 card slots of the
    // caller's block.
    for (int i = 1; i < 36; i++) blk.replace(i * 80, 80, card(i == 35 ? "END" : "COMMENT"));
    FITSHead h = ft_headinit(blk.data(), static_cast<int>(blk.size()));
    ASSERT_EQ(h->ncard, 36);
    ft_headindex(h);
    std::string before = blk;
    FITSBuff c = keyed("A       = 1");
    // With the caller's block full and not enlarged, the append fails and the bytes stay as they
    // were, yet the index is still dropped.
    EXPECT_EQ(ft_cardapp(h, &c), nullptr);
    EXPECT_EQ(blk, before);
    EXPECT_EQ(h->ncard, 36);
    EXPECT_EQ(h->index, nullptr);
    ft_headfree(h, 1);
}

TEST(CardInsert, Deletion) {
    FITSHead h = fx::head({"A       = 1", "B       = 2", "C       = 3"});
    ASSERT_EQ(h->ncard, 4);
    // Deleting a card moves the later ones down one slot and returns the slot that now holds the
    // next card.
    FITSCard at = ft_carddel(h, &h->cards[1]);
    EXPECT_EQ(at, &h->cards[1]);
    EXPECT_EQ(fx::cardat(h, 1), card("C       = 3"));
    EXPECT_EQ(h->ncard, 3);
    // The last card in use: its slot is blanked, the array keeps its size.
    at = ft_carddel(h, &h->cards[2]);
    EXPECT_EQ(h->ncard, 2);
    EXPECT_EQ(fx::cardat(h, 2), card(""));
    EXPECT_EQ(h->acard, 36);
    // Not a card in use of this header: nothing happens.
    FITSBuff foreign = keyed("A       = 1");
    EXPECT_EQ(ft_carddel(h, &foreign), nullptr);
    // cards[5] lies past the cards in use, and a pointer three bytes into cards[0] is not on a
    // card boundary; both are rejected like the foreign card.
    EXPECT_EQ(ft_carddel(h, &h->cards[5]), nullptr);
    EXPECT_EQ(ft_carddel(h, reinterpret_cast<FITSCard>(h->cards[0].c + 3)), nullptr);
    // An insertion after a slot not in use fails the same way and changes nothing.
    EXPECT_EQ(ft_cardins(h, &foreign, &h->cards[10]), nullptr);
    EXPECT_EQ(h->ncard, 2);
    EXPECT_EQ(ft_carddel(h, nullptr), nullptr);
    EXPECT_EQ(ft_carddel(nullptr, &foreign), nullptr);
    // With no card in use, an insertion makes the first card.
    ft_carddel(h, &h->cards[0]);
    ft_carddel(h, &h->cards[0]);
    ASSERT_EQ(h->ncard, 0);
    EXPECT_EQ(ft_cardapp(h, &foreign), &h->cards[0]);
    EXPECT_EQ(h->ncard, 1);
    ft_headfree(h, 1);
}

} // namespace
