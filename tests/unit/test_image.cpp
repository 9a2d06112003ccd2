// test_image.cpp -- the image description: which headers get one, the scaling and blank flags,
// the three linear transforms with their inverses (singular and near-singular), storing back.
#include "fixtures.h"

#include <cmath>
#include <cstring>
#include <limits>

using fx::card;

namespace {

// The three cards a primary header must begin with. NAXIS 0 means no data follows, so headers
// built from them need no pixel bytes, and each test adds its own cards after these.
const std::vector<std::string> kPrimary = {"SIMPLE  =                    T",
                                           "BITPIX  =                   16",
                                           "NAXIS   =                    0"};

// Takes the extra cards by value and appends them after the primary ones, in the order given. The
// caller owns the header and releases it with ft_headfree(h, 1), as each test here does.
FITSHead primarywith(std::vector<std::string> extra) {
    std::vector<std::string> cards = kPrimary;
    cards.insert(cards.end(), extra.begin(), extra.end());
    return fx::head(cards);
}

// Element by element, so that -0 and 0 agree.
void expectmatrix(const double m[3][2], const double want[3][2]) {
    // EXPECT_EQ compares with ==, under which -0.0 equals 0.0, so an inverse holding -0 still
    // matches a table written with 0; a byte comparison would not. Each mismatch is reported with
    // its row and column.
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 2; c++) EXPECT_EQ(m[r][c], want[r][c]) << r << "," << c;
}

void expectidentity(const double m[3][2]) {
    // Rows 0 and 1 hold the 2x2 linear part and row 2 the offset, the layout apply() below reads,
    // so this maps (x, y) to itself with no shift.
    const double id[3][2] = {{1, 0}, {0, 1}, {0, 0}};
    expectmatrix(m, id);
}

// Only SIMPLE = T and XTENSION = 'IMAGE   ' yield an image description. The 'image' case shows the
// extension value is compared with its case, and a header with neither card gets none either.
TEST(ImageLoad, WhichHeadersAreImages) {
    struct Case {
        std::vector<std::string> cards;
        bool image;
    };
    const Case cases[] = {
        {kPrimary, true}, // NAXIS 0 still describes an image
        {{"XTENSION= 'IMAGE   '", "NAXIS   =                    0"}, true},
        {{"XTENSION= 'image'", "NAXIS   =                    0"}, false},
        {{"XTENSION= 'BINTABLE'", "NAXIS   =                    0"}, false},
        {{"SIMPLE  =                    F", "NAXIS   =                    0"}, false},
        {{"NAXIS   =                    0"}, false},
        {{"SIMPLE  =                    T", "NAXIS   =                   11"}, false}, // no basic
    };
    for (const Case &c : cases) {
        FITSHead h = fx::head(c.cards);
        // The first card names the failing case in the message; each header is freed before the
        // next is built.
        EXPECT_EQ(h->image != nullptr, c.image) << c.cards[0];
        ft_headfree(h, 1);
    }
    // A null header gives a null image instead of a fault.
    EXPECT_EQ(ft_imageloadhead(nullptr), nullptr);
}

TEST(ImageLoad, DefaultsOfABareImage) {
    // With no scaling, blank or transform cards, the physical value is stored * 1 + 0, no value is
    // undefined, and every transform is the identity with its flag clear.
    FITSHead h = primarywith({});
    FITSImage im = h->image;
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->has_bscale, 0);
    EXPECT_EQ(im->dbscale, 1.0);
    EXPECT_EQ(im->has_bzero, 0);
    EXPECT_EQ(im->dbzero, 0.0);
    EXPECT_EQ(im->has_blank, 0);
    EXPECT_EQ(im->blank, 0);
    // log, det and amp are loaded from the LTM/LTV, DTM/DTV and ATM/ATV keywords, as
    // TransformsAndTheirInverses shows; each must start as the identity in both directions.
    for (const _FITSLinWCS *t : {&im->log, &im->det, &im->amp}) {
        EXPECT_EQ(t->has_wcs, 0);
        expectidentity(t->fwd);
        expectidentity(t->rev);
    }
    ft_headfree(h, 1);
}

TEST(ImageLoad, ScalingAndBlankFlags) {
    // has_bscale and has_bzero follow the value, not the card: BSCALE 1.0 and BZERO 0.0 leave them
    // 0 although the card is there, while BZERO 32768 sets has_bzero and dbzero to 32768.
    // has_blank follows presence, so BLANK 0 still sets it, with the value kept in blank.
    struct Case {
        const char *card;
        int has_bscale, has_bzero, has_blank;
        double bscale, bzero;
        int blank;
    };
    const Case cases[] = {
        {"BSCALE  =                  1.0", 0, 0, 0, 1.0, 0.0, 0}, // the value decides
        {"BSCALE  =                  2.5", 1, 0, 0, 2.5, 0.0, 0},
        {"BZERO   =                  0.0", 0, 0, 0, 1.0, 0.0, 0},
        {"BZERO   =                32768", 0, 1, 0, 1.0, 32768.0, 0},
        {"BLANK   =                    0", 0, 0, 1, 1.0, 0.0, 0}, // presence decides
        {"BLANK   =               -32768", 0, 0, 1, 1.0, 0.0, -32768},
        {"COMMENT nothing", 0, 0, 0, 1.0, 0.0, 0},
    };
    for (const Case &c : cases) {
        // One card per header, so the cases cannot affect each other.
        FITSHead h = primarywith({c.card});
        FITSImage im = h->image;
        EXPECT_EQ(im->has_bscale, c.has_bscale) << c.card;
        EXPECT_EQ(im->has_bzero, c.has_bzero) << c.card;
        EXPECT_EQ(im->has_blank, c.has_blank) << c.card;
        EXPECT_EQ(im->dbscale, c.bscale) << c.card;
        EXPECT_EQ(im->dbzero, c.bzero) << c.card;
        EXPECT_EQ(im->blank, c.blank) << c.card;
        ft_headfree(h, 1);
    }
}

// Decoding skips lookups of keywords a header certainly lacks: in a long header of similar
// names, the described keywords are still found wherever they stand, and near names are not
// taken for them.
TEST(ImageLoad, KeywordsAmongManySimilarNames) {
    // 900 filler cards push the described keywords far down. Each of the five near names carries 5
    // or 'near', so if one were taken for the keyword it resembles, that value would show in the
    // results.
    std::vector<std::string> cards = {"XTENSION= 'IMAGE   '", "BITPIX  =                   16",
                                      "NAXIS   =                    1",
                                      "NAXIS1  =                   10"};
    char buf[81];
    for (int i = 0; i < 900; i++) {
        // %05d makes each name exactly eight characters, KEY00000 to KEY00899, so '=' lands in
        // byte 9 as a value card needs; each value equals its index.
        std::snprintf(buf, sizeof buf, "KEY%05d=                    %d", i, i);
        cards.push_back(buf);
    }
    for (const char *near :
         {"BZERO1  =                    5", "BSCAL   =                    5",
          "BLANKS  =                    5", "EXTNAM  = 'near'", "LTV12   =                    5"})
        cards.push_back(near);
    // EXTNAME loses its trailing blanks ('SCI     ' reads "SCI"), and LTV2 alone is enough to set
    // log.has_wcs with the offset fwd[2][1] = 7.
    const std::vector<std::string> described = {"EXTNAME = 'SCI     '",
                                                "EXTVER  =                    3",
                                                "HDUNAME = 'science'",
                                                "BLANK   =                  -99",
                                                "BZERO   =                32768",
                                                "BSCALE  =                  0.5",
                                                "LTV2    =                    7"};
    // The first pass has only fillers and near names, and every field must keep its default. The
    // second appends the described cards after more than 900 others.
    for (bool present : {false, true}) {
        std::vector<std::string> all = cards;
        if (present) all.insert(all.end(), described.begin(), described.end());
        FITSHead h = fx::head(all);
        for (bool direct : {false, true}) {
            // Through ft_syncdata (as read), and the public loaders called on their own.
            FITSBasic b = direct ? ft_basicloadhead(h) : h->basic;
            FITSImage im = direct ? ft_imageloadhead(h) : h->image;
            ASSERT_NE(b, nullptr);
            ASSERT_NE(im, nullptr);
            // An absent EXTNAME or HDUNAME reads as "None" and an absent EXTVER as 0.
            EXPECT_STREQ(b->name, present ? "SCI" : "None");
            EXPECT_STREQ(b->hduname, present ? "science" : "None");
            EXPECT_EQ(b->extn, present ? 3 : 0);
            EXPECT_EQ(im->has_blank, present ? 1 : 0);
            EXPECT_EQ(im->blank, present ? -99 : 0);
            EXPECT_EQ(im->dbzero, present ? 32768.0 : 0.0);
            EXPECT_EQ(im->dbscale, present ? 0.5 : 1.0);
            EXPECT_EQ(im->log.has_wcs, present ? 1 : 0);
            EXPECT_EQ(im->log.fwd[2][1], present ? 7.0 : 0.0);
            if (direct) {
                ft_basicfree(b);
                ft_imagefree(im);
            }
        }
        ft_headfree(h, 1);
    }
}

TEST(ImageLoad, TransformsAndTheirInverses) {
    // LTM 0.5 on the diagonal with LTV (10, 20) maps x to 0.5x + 10 and y to 0.5y + 20. Solving
    // back gives x = 2x' - 20 and y = 2y' - 40, the rev table below. All four ATM are 1, so the
    // amp determinant is 1*1 - 1*1 = 0.
    FITSHead h = primarywith({"LTM1_1  =                  0.5", "LTM2_2  =                  0.5",
                              "LTV1    =                   10", "LTV2    =                   20",
                              "DTM1_2  =                    3", "ATM1_1  =                    1",
                              "ATM1_2  =                    1", "ATM2_1  =                    1",
                              "ATM2_2  =                    1"});
    FITSImage im = h->image;
    const double logrev[3][2] = {{2, 0}, {0, 2}, {-20, -40}};
    EXPECT_EQ(im->log.has_wcs, 1);
    expectmatrix(im->log.rev, logrev);
    // DTM1_2 is row 0, column 1; the rest keep the identity.
    EXPECT_EQ(im->det.has_wcs, 1);
    const double detfwd[3][2] = {{1, 3}, {0, 1}, {0, 0}};
    expectmatrix(im->det.fwd, detfwd);
    // Inverting [[1, 3], [0, 1]] only negates the off-diagonal term, and the zero offset stays
    // zero.
    const double detrev[3][2] = {{1, -3}, {0, 1}, {0, 0}};
    expectmatrix(im->det.rev, detrev);
    // Determinant 0: the flag is set, the inverse stays zero.
    EXPECT_EQ(im->amp.has_wcs, 1);
    // A refused inversion leaves rev all zero, not the identity it started with.
    const double zero[3][2] = {};
    expectmatrix(im->amp.rev, zero);
    ft_headfree(h, 1);
}

// (x, y) through an affine map.
void apply(const double m[3][2], double x, double y, double &ox, double &oy) {
    // Treats (x, y, 1) as a row vector times the 3x2 matrix: column 0 gives x', column 1 gives y'.
    ox = x * m[0][0] + y * m[1][0] + m[2][0];
    oy = x * m[0][1] + y * m[1][1] + m[2][1];
}

TEST(Inverse, RoundTripsAndRefusals) {
    // ft_inverse returns 1 and fills out, or returns 0 and writes nothing. The cases mark where
    // refusal begins: a zero or rounded-away determinant, a relative size of 5e-17, NaN and
    // infinity are refused, while 2e-15 is accepted. 1e-150 on the diagonal is accepted although
    // its determinant is 1e-300.
    struct Case {
        double in[3][2];
        int ok;
        bool exact = true; // well conditioned: the round trip comes back to 1e-9
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {{{1, 0}, {0, 1}, {0, 0}}, 1},
        {{{0.5, 0}, {0, 0.5}, {10, 20}}, 1},
        {{{2, 3}, {-1, 4}, {7, -5}}, 1},
        {{{0, 1}, {1, 0}, {3, 3}}, 1},           // a swap: both products of one sign
        {{{1e-150, 0}, {0, 1e-150}, {0, 0}}, 1}, // tiny but well conditioned
        {{{1, 1}, {1, 1}, {5, 5}}, 0},           // determinant exactly 0
        {{{0, 0}, {0, 0}, {0, 0}}, 0},
        {{{1, 1}, {1, 1 + 1e-16}, {0, 0}}, 0},        // rounds to 0
        {{{1e8, 1e8}, {1e8, 1e8 + 1e-8}, {0, 0}}, 0}, // relative size 5e-17
        {{{1, 1}, {1, 1 + 4e-15}, {0, 0}}, 1, false}, // relative size 2e-15: kept
        {{{nan, 0}, {0, 1}, {0, 0}}, 0},
        {{{inf, 0}, {0, 1}, {0, 0}}, 0},
    };
    for (const Case &c : cases) {
        double in[3][2], out[3][2];
        std::memcpy(in, c.in, sizeof in);
        // 42 in every slot shows whether a refused call wrote anything.
        for (auto &row : out) row[0] = row[1] = 42;
        // in[0][0] and in[1][1] are printed to tell the cases apart on failure.
        EXPECT_EQ(ft_inverse(in, out), c.ok) << in[0][0] << " " << in[1][1];
        if (!c.ok) {
            for (auto &row : out) EXPECT_TRUE(row[0] == 42 && row[1] == 42); // untouched
            continue;
        }
        // The nearly singular accepted case is checked only for its return value; its round trip
        // would lose too many digits for the 1e-9 bound.
        if (!c.exact) continue;
        // Each point goes forward through in and back through out. The bound grows with the
        // coordinate: x = 100 allows 1.01e-7.
        for (auto [x, y] : {std::pair{0.0, 0.0}, {1.5, -2.0}, {100.0, 7.0}}) {
            double fx_, fy_, bx, by;
            apply(in, x, y, fx_, fy_);
            apply(out, fx_, fy_, bx, by);
            EXPECT_NEAR(bx, x, 1e-9 * (1 + std::fabs(x)));
            EXPECT_NEAR(by, y, 1e-9 * (1 + std::fabs(y)));
        }
    }
    // In place.
    double m[3][2] = {{2, 3}, {-1, 4}, {7, -5}}, ref[3][2];
    // A copy is inverted out of place first, because the in-place call overwrites m. memcmp then
    // needs both results identical bit for bit, so the aliased call must give exactly the
    // out-of-place answer.
    double copy[3][2];
    std::memcpy(copy, m, sizeof m);
    ASSERT_EQ(ft_inverse(copy, ref), 1);
    ASSERT_EQ(ft_inverse(m, m), 1);
    EXPECT_EQ(std::memcmp(m, ref, sizeof m), 0);
}

// The card of a keyword, or "<null>".
std::string cardof(FITSHead h, const char *name, int n = 0) {
    return fx::text(ft_headfind(h, name, n, 0));
}

TEST(ImageStore, WritesWhatTheFlagsSay) {
    // ft_synchead writes the image fields back as their flags say. BSCALE 2.5 was loaded with
    // has_bscale set, so it is rewritten as "2.5000000" and its comment is not kept. dbzero was
    // changed, but has_bzero is 0, so no BZERO card appears. BLANK is rewritten with the new 7
    // because has_blank is set.
    FITSHead h =
        primarywith({"BSCALE  =                  2.5 / gain", "BLANK   =                   -1"});
    h->image->dbzero = 100.0; // no BZERO card was loaded: has_bzero stays 0
    h->image->blank = 7;
    ft_synchead(h);
    EXPECT_EQ(cardof(h, "BSCALE"), card("BSCALE  =            2.5000000"));
    EXPECT_EQ(cardof(h, "BZERO"), "<null>");
    EXPECT_EQ(cardof(h, "BLANK"), card("BLANK   =                    7"));
    // No transform keyword was loaded, so no transform card is written.
    for (const char *k : {"LTM1_1", "DTV1", "ATM2_2"}) EXPECT_EQ(cardof(h, k), "<null>");
    ft_headfree(h, 1);

    // Real pixels: BLANK means nothing and stays as it was.
    h = fx::head({"SIMPLE  =                    T", "BITPIX  =                  -32",
                  "NAXIS   =                    0", "BLANK   =                   -1"});
    h->image->blank = 7;
    ft_synchead(h);
    EXPECT_EQ(cardof(h, "BLANK"), card("BLANK   =                   -1"));
    ft_headfree(h, 1);
}

TEST(ImageStore, ATransformWithOneKeywordWritesAllSix) {
    // DTV2 alone sets det.has_wcs, and storing then writes all four DTM and both DTV values,
    // including those still at the identity. The -1 default of ft_headgetr tells a written 0.0
    // from a missing card, so DTM2_1 and DTV1 reading 0.0 prove they were written.
    FITSHead h = primarywith({"DTV2    =                    5"});
    // Changed after loading: the stored DTM1_2 must carry 0.25, not the loaded identity's 0.
    h->image->det.fwd[0][1] = 0.25;
    h->image->log.fwd[0][0] = 9; // log has no keyword: nothing of it is written
    ft_synchead(h);
    EXPECT_EQ(ft_headgetr(h, "DTM1_1", 0, -1, nullptr), 1.0);
    EXPECT_EQ(ft_headgetr(h, "DTM1_2", 0, -1, nullptr), 0.25);
    EXPECT_EQ(ft_headgetr(h, "DTM2_1", 0, -1, nullptr), 0.0);
    EXPECT_EQ(ft_headgetr(h, "DTM2_2", 0, -1, nullptr), 1.0);
    EXPECT_EQ(ft_headgetr(h, "DTV", 1, -1, nullptr), 0.0);
    EXPECT_EQ(ft_headgetr(h, "DTV", 2, -1, nullptr), 5.0);
    EXPECT_EQ(cardof(h, "LTM1_1"), "<null>");
    EXPECT_EQ(cardof(h, "ATM1_1"), "<null>");

    // Loaded again, the stored transform reads back as it was.
    double fwd[3][2];
    // ft_syncdata reloads the description from the cards. The matrix read back must equal the one
    // just stored, and log stays without a transform because none of its cards was written.
    std::memcpy(fwd, h->image->det.fwd, sizeof fwd);
    ft_syncdata(h);
    expectmatrix(h->image->det.fwd, fwd);
    EXPECT_EQ(h->image->log.has_wcs, 0);
    ft_headfree(h, 1);

    // Null arguments must return quietly; nothing beyond that is checked.
    ft_imagestorhead(nullptr, nullptr);
    ft_imagefree(nullptr);
}

} // namespace
