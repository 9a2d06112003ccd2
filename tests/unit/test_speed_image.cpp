// test_speed_image.cpp -- the basic and image descriptions decoded in one pass over the cards,
// against the same decode made lookup by lookup, on random headers: keywords doubled, missing,
// numbered oddly, of the wrong kind, with and without the keyword index.
#include "fixtures.h"

#include "describe.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

::testing::AssertionResult samebasic(FITSBasic a, FITSBasic b) {
    // Two null descriptions match; a single null one fails.
    if (!a || !b)
        return a == b ? ::testing::AssertionSuccess()
                      : ::testing::AssertionFailure() << "only one basic description";
    // A null name prints as <null>, so null and empty are told apart.
    auto text = [](const char *s) { return s ? std::string(s) : std::string("<null>"); };
    if (text(a->name) != text(b->name) || text(a->hduname) != text(b->hduname))
        return ::testing::AssertionFailure() << "names " << text(a->name) << " " << text(b->name);
    // Both decodes own their own name strings, so names are compared as text. Then copies with
    // those pointers nulled are compared byte by byte for every other field.
    _FITSBasic x = *a, y = *b;
    x.name = y.name = x.hduname = y.hduname = nullptr;
    if (std::memcmp(&x, &y, sizeof x) != 0)
        return ::testing::AssertionFailure()
               << "basic fields differ (bitpix " << x.bitpix << "/" << y.bitpix << ", naxes "
               << x.naxes << "/" << y.naxes << ", bytes " << x.databytes64 << "/" << y.databytes64
               << ")";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameimage(FITSImage a, FITSImage b) {
    if (!a || !b)
        return a == b ? ::testing::AssertionSuccess()
                      : ::testing::AssertionFailure() << "only one image description";
    if (std::memcmp(a, b, sizeof *a) != 0)
        return ::testing::AssertionFailure()
               << "image fields differ (bzero " << a->dbzero << "/" << b->dbzero << ", ltm "
               << a->log.fwd[0][0] << "/" << b->log.fwd[0][0] << ")";
    return ::testing::AssertionSuccess();
}

// The header's descriptions by ft_syncdata, ft_basicloadhead and ft_imageloadhead, each against
// the lookups.
::testing::AssertionResult bothdecodes(FITSHead h) {
    FITSBasic b;
    FITSImage im;
    // loadbylookups gives the reference. The descriptions already stored on the head are checked
    // against it first.
    kelpa::loadbylookups(h, &b, &im);
    ::testing::AssertionResult r = samebasic(h->basic, b);
    if (r) r = sameimage(h->image, im);
    // Fresh loads from the head are then checked against the same reference; the first failure is
    // kept.
    FITSBasic b2 = ft_basicloadhead(h);
    FITSImage im2 = ft_imageloadhead(h);
    if (r) r = samebasic(b2, b);
    if (r) r = sameimage(im2, im);
    // All four descriptions are freed whatever the outcome.
    ft_basicfree(b);
    ft_basicfree(b2);
    ft_imagefree(im);
    ft_imagefree(im2);
    return r;
}

TEST(ImageOnePass, RandomHeadersDecodeAsTheLookupsDid) {
    std::mt19937 rng(31);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The keys include near misses of the real ones: zero-led, blank-split and lowercase NAXIS,
    // NAXIS0, axis numbers past 9, LTM1_3, and bare stems.
    const char *keys[] = {"SIMPLE", "XTENSION", "BITPIX",  "NAXIS",   "NAXIS1",  "NAXIS2",
                          "NAXIS3", "NAXIS10",  "NAXIS11", "EXTNAME", "HDUNAME", "EXTVER",
                          "GCOUNT", "PCOUNT",   "GROUPS",  "BLANK",   "BZERO",   "BSCALE",
                          "LTM1_1", "LTM2_2",   "LTM1_2",  "LTV1",    "LTV2",    "DTM2_1",
                          "DTV1",   "ATM1_1",   "ATV2",    "NAXIS01", "NAXIS 1", "naxis1",
                          "NAXIS0", "BZERO1",   "LTV",     "LTM1_3",  "KEY",     "HISTORY"};
    // The values cover every kind, plus an empty value, one past the int range, and a D exponent.
    const char *values[] = {"T",    "F",           "2",    "16",     "-32",     "0",
                            "3",    "1.5",         "-0.5", "1E3",    "'IMAGE'", "'SCI'",
                            "'x '", "99999999999", "",     "1.0D-2", "-7"};
    for (int trial = 0; trial < 1500; trial++) {
        std::vector<std::string> cards;
        // A header opens with SIMPLE, with an IMAGE extension, or with neither, one third each.
        switch (pick(3)) {
        case 0:
            cards.push_back("SIMPLE  =                    T");
            break;
        case 1:
            cards.push_back("XTENSION= 'IMAGE   '");
            break;
        default:
            break;
        }
        for (int k = pick(30); k > 0; k--) {
            std::string key = keys[pick(36)];
            key.resize(8, ' ');
            // One card in 15 has no "= " and so carries no value.
            cards.push_back(key + (pick(15) ? "= " : "  ") + values[pick(17)]);
        }
        FITSHead h = fx::head(cards);
        std::string shown;
        for (const std::string &c : cards) shown += "\n  " + c;
        EXPECT_TRUE(bothdecodes(h)) << "trial " << trial << ":" << shown;
        // With the index built, ft_syncdata decodes the stored descriptions again, so the second
        // check covers the indexed path.
        ft_headindex(h); // searched through the index from now on
        ft_syncdata(h);
        EXPECT_TRUE(bothdecodes(h)) << "trial " << trial << " with the index:" << shown;
        ft_headfree(h, 1);
    }
}

} // namespace
