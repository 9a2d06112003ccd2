// test_headcopy.cpp -- copies, primary forms and merges of headers, and the links a header holds
// (its primary, by reference count, and its card array).
#include "fixtures.h"

#include <cstring>
#include <string>

using fx::card;

namespace {

using fx::keywords;

using Keys = std::vector<std::string>;

FITSHead extension() {
    return fx::head({"XTENSION= 'BINTABLE'           / binary table extension",
                     "BITPIX  =                    8", "NAXIS   =                    2",
                     "NAXIS1  =                    4", "NAXIS2  =                    3",
                     "PCOUNT  =                    0", "GCOUNT  =                    1",
                     "TFIELDS =                    1", "TFORM1  = '1J      '",
                     "EXTNAME = 'EVENTS  '", "EXTVER  =                    2",
                     "INHERIT =                    T"});
}

TEST(HeadCopy, IndependentCardsAndDescriptions) {
    FITSHead src = extension();
    src->rfcount = 3;
    FITSHead copy = ft_headcopy(src);
    ASSERT_NE(copy, nullptr);
    // The copy gets its own card array, yet its slot count and used count match the source card
    // for card.
    EXPECT_NE(copy->cards, src->cards);
    EXPECT_EQ(copy->acard, src->acard);
    EXPECT_EQ(copy->ncard, src->ncard);
    // Every slot up to acard, blank ones included, and the NUL after them.
    EXPECT_EQ(std::memcmp(copy->cards, src->cards, src->acard * 80), 0);
    // Copies keep the NUL byte just past the last slot, at offset acard * 80.
    EXPECT_EQ(reinterpret_cast<char *>(copy->cards)[copy->acard * 80], '\0');
    EXPECT_EQ(copy->rfcount, 1);
    // A mem of 1 marks cards the header owns and may grow. It goes with a fresh reference count of
    // 1.
    EXPECT_EQ(copy->mem, 1);
    // The seek and data offsets are copied as they are, so the copy still describes the same place
    // in the file.
    EXPECT_EQ(copy->seek, src->seek);
    EXPECT_EQ(copy->data, src->data);
    EXPECT_EQ(copy->primary, nullptr);
    ASSERT_NE(copy->basic, nullptr);
    ASSERT_NE(copy->table, nullptr);
    EXPECT_NE(copy->basic, src->basic);
    // The descriptions are rebuilt for the copy rather than shared. Here naxis[1] is 3, taken from
    // the NAXIS2 card of extension().
    EXPECT_EQ(copy->basic->naxis[1], 3);

    // Changing and growing the copy must leave the source's NAXIS2 at 3 and give it no EXTRA card.
    ft_headseti(copy, "NAXIS2", 0, 99, nullptr, 0);
    ft_headappi(copy, "EXTRA", 0, 1, nullptr);
    EXPECT_EQ(ft_headgeti(src, "NAXIS2", 0, 0, nullptr), 3);
    EXPECT_EQ(ft_headfind(src, "EXTRA", 0, 0), nullptr);
    ft_headfree(copy, 1);
    EXPECT_EQ(src->rfcount, 3);
    src->rfcount = 1;
    ft_headfree(src, 1);
}

TEST(HeadCopy, KeepsAnIndexOnlyWhenTheSourceHadOne) {
    FITSHead src = extension();
    ASSERT_NE(src->index, nullptr); // a table header is indexed by its decoding
    FITSHead copy = ft_headcopy(src);
    EXPECT_NE(copy->index, nullptr);
    ft_headfree(copy, 1);

    ft_headappi(src, "EXTRA", 0, 1, nullptr); // drops the index
    ASSERT_EQ(src->index, nullptr);
    copy = ft_headcopy(src);
    EXPECT_EQ(copy->index, nullptr);
    // Without an index the copy still decodes the table description.
    ASSERT_NE(copy->table, nullptr);
    ft_headfree(copy, 1);
    ft_headfree(src, 1);
}

TEST(HeadCopy, CallersBlockAndNull) {
    // The copy of a header over a caller's block owns its cards and may grow.
    std::string blk =
        fx::blocks({"SIMPLE  =                    T", "NAXIS   =                    0"});
    // This source is laid over the caller's 2880-byte string and does not own it.
    FITSHead src = ft_headinit(blk.data(), 2880);
    FITSHead copy = ft_headcopy(src);
    EXPECT_EQ(copy->mem, 1);
    // The copy's last pointer starts back at its first card.
    EXPECT_EQ(copy->last, copy->cards);
    // Forty appends pass the 36 slots of one block, so the copy must grow its own array: 2 cards +
    // END + 40 = 43.
    for (int i = 0; i < 40; i++) ASSERT_NE(ft_headappi(copy, "K", i + 1, i, nullptr), nullptr);
    EXPECT_EQ(copy->ncard, 43);
    // Freeing the source first shows that the copy no longer depends on blk.
    ft_headfree(src, 1);
    EXPECT_EQ(fx::cardat(copy, 0), card("SIMPLE  =                    T"));
    ft_headfree(copy, 1);

    // A null source gives an empty header: END alone in one 36-slot block.
    copy = ft_headcopy(nullptr);
    EXPECT_EQ(copy->ncard, 1);
    EXPECT_EQ(copy->acard, 36);
    EXPECT_EQ(fx::cardat(copy, 0), card("END"));
    ft_headfree(copy, 1);
}

TEST(PrimaryLink, ReferenceCounts) {
    FITSHead prim = fx::head({"SIMPLE  =                    T", "NAXIS   =                    0"});
    FITSHead ext = extension();
    // Linking a primary takes a reference on it, so prim's count goes from 1 to 2.
    ft_primlink(prim, ext);
    EXPECT_EQ(ext->primary, prim);
    EXPECT_EQ(prim->rfcount, 2);

    // A copy of an extension shares its primary and takes one more reference (3). Freeing the copy
    // gives it back (2).
    FITSHead copy = ft_headcopy(ext);
    EXPECT_EQ(copy->primary, prim);
    EXPECT_EQ(prim->rfcount, 3);
    ft_headfree(copy, 1);
    EXPECT_EQ(prim->rfcount, 2);

    // Linking another primary takes a reference on it and leaves the first one's count to its
    // owner, who gives it back.
    FITSHead prim2 = fx::head({"SIMPLE  =                    T", "NAXIS   =                    0"});
    ft_primlink(prim2, ext);
    EXPECT_EQ(prim->rfcount, 2);
    EXPECT_EQ(prim2->rfcount, 2);
    // The test returns its own extra reference on the first primary, 2 down to 1, since ext now
    // holds prim2.
    ft_headfree(prim, 1);
    EXPECT_EQ(prim->rfcount, 1);

    // Nothing for null arguments or a header as its own primary.
    ft_primlink(nullptr, ext);
    ft_primlink(prim, nullptr);
    ft_primlink(ext, ext);
    EXPECT_EQ(ext->primary, prim2);
    // The self-link did not take a reference on ext either.
    EXPECT_EQ(ext->rfcount, 1);

    ft_headfree(ext, 1); // releases its reference on prim2
    EXPECT_EQ(prim2->rfcount, 1);
    ft_headfree(prim2, 1);
    ft_headfree(prim, 1);
}

// ft_setcards replaces only the cards pointer. ncard stays 1 even though the new buffer is all
// zeros.
TEST(SetCards, SwapsThePointerOnly) {
    FITSHead h = ft_headinit(nullptr, 0);
    FITSCard mine = h->cards;
    // The buffer is one 2880-byte block plus a NUL byte.
    char other[2881] = {};
    ft_setcards(h, reinterpret_cast<FITSCard>(other));
    EXPECT_EQ(reinterpret_cast<char *>(h->cards), other);
    EXPECT_EQ(h->ncard, 1);
    // The header's own array is put back before the free, so the free releases the heap array and
    // not this stack buffer.
    ft_setcards(h, mine);
    ft_setcards(nullptr, mine);
    ft_headfree(h, 1);
}

TEST(Primary, FromAnExtension) {
    FITSHead ext = extension();
    // EXTEND is appended so the test can show that ft_primary removes it together with PCOUNT,
    // GCOUNT, EXTVER and INHERIT.
    ft_headappl(ext, "EXTEND", 0, 1, nullptr);
    FITSHead p = ft_primary(ext);
    ASSERT_NE(p, nullptr);
    const std::string first = fx::cardat(p, 0);
    EXPECT_EQ(first.substr(0, 30), "SIMPLE  =                    T");
    // The SIMPLE card that replaces XTENSION keeps the old card's comment.
    EXPECT_NE(first.find("/ binary table extension"), std::string::npos);
    EXPECT_EQ(keywords(p), (Keys{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "TFIELDS",
                                 "TFORM1", "EXTNAME", "END"}));
    // The descriptions are those of the copy before the change.
    ASSERT_NE(p->basic, nullptr);
    // simple is still 0 because the descriptions come from the copy made before XTENSION became
    // SIMPLE. ft_syncdata rebuilds them: simple 1, an image and no table.
    EXPECT_EQ(p->basic->simple, 0);
    ft_syncdata(p);
    EXPECT_EQ(p->basic->simple, 1);
    EXPECT_NE(p->image, nullptr);
    EXPECT_EQ(p->table, nullptr);
    // The source is untouched.
    EXPECT_EQ(fx::cardat(ext, 0).substr(0, 20), "XTENSION= 'BINTABLE'");
    ft_headfree(p, 1);

    // One occurrence of each keyword goes.
    ft_headappi(ext, "GCOUNT", 0, 1, nullptr);
    p = ft_primary(ext);
    EXPECT_NE(ft_headfind(p, "GCOUNT", 0, 0), nullptr);
    EXPECT_EQ(ft_headfind(p, "PCOUNT", 0, 0), nullptr);
    ft_headfree(p, 1);
    ft_headfree(ext, 1);
}

TEST(Primary, AHeaderOfEndAloneKeepsItsEnd) {
    // A null source yields SIMPLE = T followed by END.
    FITSHead p = ft_primary(nullptr);
    EXPECT_EQ(keywords(p), (Keys{"SIMPLE", "END"}));
    EXPECT_EQ(fx::cardat(p, 0), card("SIMPLE  =                    T"));
    ft_headfree(p, 1);
}

FITSHead hdr(std::vector<std::string> cards) {
    return fx::head(cards);
}

TEST(Merge, KeywordsJoinTheirPlaces) {
    FITSHead a = hdr({"SIMPLE  =                    T", "BITPIX  =                   16",
                      "NAXIS   =                    2", "NAXIS1  =                   10",
                      "NAXIS2  =                   20", "OBJECT  = 'M31     '           / a",
                      "HISTORY first of a", "COMMENT of a"});
    FITSHead b = hdr({"XTENSION= 'IMAGE   '", "NAXIS3  =                   30",
                      "OBJECT  = 'M33     '           / b", "HISTORY first of b",
                      "HISTORY second of b", "COMMENT of b", "FILTER  = 'R       '"});
    // The result keeps a's order. b's XTENSION is dropped, and NAXIS3 lands just after NAXIS2. b's
    // OBJECT pairs with a's in place, b's HISTORY and COMMENT cards follow a's commentary, and the
    // new FILTER card comes before END.
    const Keys merged = {"SIMPLE",  "BITPIX",  "NAXIS",   "NAXIS1",  "NAXIS2",  "NAXIS3", "OBJECT",
                         "HISTORY", "COMMENT", "HISTORY", "HISTORY", "COMMENT", "FILTER", "END"};
    // The copy flag decides which card wins for a keyword both headers hold: 1 takes b's OBJECT
    // card, 0 keeps a's.
    for (int copy : {0, 1}) {
        FITSHead m = ft_headmerge(a, b, copy);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(keywords(m), merged) << copy;
        EXPECT_EQ(fx::cardat(m, 6), copy ? card("OBJECT  = 'M33     '           / b")
                                         : card("OBJECT  = 'M31     '           / a"));
        EXPECT_EQ(fx::cardat(m, 7), card("HISTORY first of a"));
        EXPECT_EQ(fx::cardat(m, 9), card("HISTORY first of b"));
        EXPECT_EQ(fx::cardat(m, 10), card("HISTORY second of b"));
        // Descriptions of the merged cards.
        ASSERT_NE(m->basic, nullptr);
        // naxes stays 2, set by a's NAXIS card; the merged NAXIS3 card does not raise it.
        EXPECT_EQ(m->basic->naxes, 2);
        EXPECT_EQ(m->basic->simple, 1);
        EXPECT_EQ(m->rfcount, 1);
        ft_headfree(m, 1);
    }
    // a holds 8 cards plus END and b holds 7 plus END, so both counts show the sources were not
    // changed.
    EXPECT_EQ(keywords(a).size(), 9u); // sources unchanged
    EXPECT_EQ(keywords(b).size(), 8u);

    // Null fits2: a plain copy; null fits1: an empty header with fits2's cards.
    FITSHead m = ft_headmerge(a, nullptr, 1);
    EXPECT_EQ(keywords(m), keywords(a));
    ft_headfree(m, 1);
    // Again b's XTENSION card does not appear, and the result still gets its descriptions decoded.
    m = ft_headmerge(nullptr, b, 0);
    EXPECT_EQ(keywords(m),
              (Keys{"NAXIS3", "OBJECT", "HISTORY", "HISTORY", "COMMENT", "FILTER", "END"}));
    ASSERT_NE(m->basic, nullptr);
    ft_headfree(m, 1);
    ft_headfree(a, 1);
    ft_headfree(b, 1);
}

TEST(Merge, GrowsPastItsBlockAndMergesWithItself) {
    std::vector<std::string> many;
    for (int i = 0; i < 50; i++) many.push_back("HISTORY line " + std::to_string(i));
    FITSHead a = hdr({"SIMPLE  =                    T", "NAXIS   =                    0"});
    FITSHead b = hdr(many);
    // SIMPLE, NAXIS, 50 HISTORY cards and END make 53 cards, more than one block holds, so acard
    // grows to two blocks (72). The last history card sits at slot 51.
    FITSHead m = ft_headmerge(a, b, 1);
    EXPECT_EQ(m->ncard, 53);
    EXPECT_EQ(m->acard, 72);
    EXPECT_EQ(fx::cardat(m, 51), card("HISTORY line 49"));
    ft_headfree(m, 1);

    // A header merged into itself: every value card matches in place, commentary doubles.
    m = ft_headmerge(b, b, 1);
    EXPECT_EQ(m->ncard, 101);
    ft_headfree(m, 1);
    ft_headfree(a, 1);
    ft_headfree(b, 1);
}

} // namespace
