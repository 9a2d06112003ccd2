// test_imagestats.cpp -- statistics of image pixels: every BITPIX with scaling and BLANK against
// a model, sections, files and pipes, images without pixels and the refusals.
#include "fixtures.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>

namespace {

// Marks undefined values, both in the stored data of real images and in the expected statistics.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Puts the key left-justified in 8 columns and the value right-justified in 20, ending in column
// 30; intcard("NAXIS1", 7) gives "NAXIS1  =                    7".
std::string intcard(const std::string &key, long long v) {
    char buf[81];
    std::snprintf(buf, sizeof buf, "%-8s= %20lld", key.c_str(), v);
    return buf;
}

// The bytes of an image HDU: header cards, then the stored values (big-endian) padded.
std::string imagehdu(int bitpix, const std::vector<long long> &axes,
                     const std::vector<double> &stored, std::vector<std::string> extra = {}) {
    // NAXIS counts the axes given, and an empty list gives NAXIS 0 with no NAXISn cards; the extra
    // cards follow the axis cards.
    std::vector<std::string> c = {"SIMPLE  =                    T", intcard("BITPIX", bitpix),
                                  intcard("NAXIS", static_cast<long long>(axes.size()))};
    for (size_t i = 0; i < axes.size(); i++)
        c.push_back(intcard("NAXIS" + std::to_string(i + 1), axes[i]));
    c.insert(c.end(), extra.begin(), extra.end());
    std::string data;
    for (double v : stored) {
        char b[8];
        // Bytes per value are |BITPIX| / 8: 16 gives 2, -32 gives 4, -64 gives 8. Only the first w
        // bytes of b are appended.
        int w = std::abs(bitpix) / 8;
        switch (bitpix) {
        case 8:
            // Unsigned bytes: callers keep BITPIX 8 values within 0..255.
            b[0] = static_cast<char>(static_cast<uint8_t>(v));
            break;
        case 16: {
            auto x = static_cast<int16_t>(v);
            std::memcpy(b, &x, 2);
            break;
        }
        case 32: {
            auto x = static_cast<int32_t>(v);
            std::memcpy(b, &x, 4);
            break;
        }
        case 64: {
            auto x = static_cast<int64_t>(v);
            std::memcpy(b, &x, 8);
            break;
        }
        case -32: {
            auto x = static_cast<float>(v);
            std::memcpy(b, &x, 4);
            break;
        }
        // -64 and any other BITPIX: the double's eight bytes as they are.
        default:
            std::memcpy(b, &v, 8);
        }
        // memcpy leaves native order; on a little-endian host the w bytes are reversed into the
        // big-endian order of FITS data.
        if (std::endian::native == std::endian::little) std::reverse(b, b + w);
        data.append(b, static_cast<size_t>(w));
    }
    // Rounds up to whole 2880-byte blocks, zero filled. 140 bytes become 2880, and no data stays 0
    // bytes, so a data-less image adds no block.
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    return fx::blocks(c) + data;
}

// A data-less extension carrying MARK = 42, placed after each image. Reading it shows the channel
// stopped exactly at the end of the image's data and padding.
const std::string nexthdu =
    fx::blocks({"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                "NAXIS   =                    0", "MARK    =                   42"});

bool atnext(Tcl_Channel ch) {
    FITSHead h = ft_headread(ch);
    // True only if a header could be read and its MARK is 42.
    bool ok = h && ft_headgeti(h, "MARK", 0, 0, nullptr) == 42;
    ft_headfree(h, 1);
    return ok;
}

// The statistics the plain way: the defined values sorted, sums in long double.
FITSStats model(const std::vector<double> &values) {
    // count includes the undefined values and nulls counts them; with no defined value every
    // statistic stays NaN. Mean and deviation take two passes in long double, the deviation
    // divides by n, not n - 1, and an even count takes the mean of the two middle values: {4, 1,
    // 3, 2} sorts to 1 2 3 4 and gives 2.5.
    FITSStats s{};
    std::vector<double> v;
    for (double x : values)
        if (!std::isnan(x)) v.push_back(x);
    s.count = static_cast<long long>(values.size());
    s.nulls = s.count - static_cast<long long>(v.size());
    s.min = s.max = s.mean = s.median = s.stddev = NaN;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front(), s.max = v.back();
    long double sum = 0, sq = 0;
    for (double x : v) sum += x;
    const long double mean = sum / v.size();
    for (double x : v) sq += (x - mean) * (x - mean);
    s.mean = static_cast<double>(mean);
    s.stddev = static_cast<double>(std::sqrt(sq / v.size()));
    const size_t m = v.size() / 2;
    s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    return s;
}

void expectstats(const FITSStats &got, const FITSStats &want, const std::string &what) {
    EXPECT_EQ(got.count, want.count) << what;
    EXPECT_EQ(got.nulls, want.nulls) << what;
    // A NaN expected value demands NaN. Otherwise the bound is 1e-12 relative, or absolute below
    // magnitude 1.
    auto same = [&](double a, double b, const char *name) {
        if (std::isnan(b))
            EXPECT_TRUE(std::isnan(a)) << what << " " << name;
        else
            EXPECT_NEAR(a, b, 1e-12 * std::max(1.0, std::fabs(b))) << what << " " << name;
    };
    same(got.min, want.min, "min");
    same(got.max, want.max, "max");
    same(got.mean, want.mean, "mean");
    same(got.median, want.median, "median");
    same(got.stddev, want.stddev, "stddev");
}

TEST(ImageStats, EveryBitpixAgainstAModel) {
    // scale, zero and blank repeat what the cards say, for the model. blank 0 stands for no BLANK
    // card, so a BLANK of 0 is never tried here.
    struct Case {
        int bitpix;
        std::vector<std::string> cards;
        double scale, zero;
        long long blank; // stored value that is undefined; 0: none
    };
    const Case cases[] = {
        {8, {"BLANK   =                  255"}, 1, 0, 255},
        {16, {"BZERO   =              32768.0", "BLANK   =                   -7"}, 1, 32768, -7},
        {32, {"BSCALE  =                 0.25", "BZERO   =                -10.0"}, 0.25, -10, 0},
        {64, {"BLANK   =                   13"}, 1, 0, 13},
        {-32, {"BSCALE  =                  2.0"}, 2, 0, 0},
        {-64, {}, 1, 0, 0},
    };
    // A cube of 7 x 5 x 2: stored values with some undefined ones, and sections of it.
    const long long nx = 7, ny = 5, np = 2;
    // Bounds are {x1, x2, y1, y2}, 1-based, inclusive and applied to every plane; all zeros stands
    // for no section. {7, 7, 5, 1} gives y reversed, and the model takes min and max, so it covers
    // rows 1..5 of column 7.
    const long long sections[][4] = {{0, 0, 0, 0}, {2, 6, 1, 3}, {7, 7, 5, 1}, {3, 3, 4, 4}};
    for (const Case &c : cases) {
        std::vector<double> stored;
        for (long long i = 0; i < nx * ny * np; i++) {
            // (i * 37) % 101 spans 0..100; signed types shift it to -40..60, and BITPIX 8 stays
            // unsigned. A value that happens to equal BLANK is undefined too: for BITPIX 16, i =
            // 20 gives 33 - 40 = -7.
            double v = static_cast<double>((i * 37) % 101) - (c.bitpix == 8 ? 0 : 40);
            if (c.blank && i % 9 == 4) v = static_cast<double>(c.blank);
            if (c.bitpix < 0 && i % 11 == 3) v = NaN;
            stored.push_back(v);
        }
        for (const auto &sec : sections) {
            const bool whole = sec[0] == 0;
            std::vector<double> phys;
            for (long long p = 0; p < np; p++)
                for (long long y = 0; y < ny; y++)
                    for (long long x = 0; x < nx; x++) {
                        if (!whole &&
                            (x + 1 < std::min(sec[0], sec[1]) || x + 1 > std::max(sec[0], sec[1]) ||
                             y + 1 < std::min(sec[2], sec[3]) || y + 1 > std::max(sec[2], sec[3])))
                            continue;
                        double v = stored[(p * ny + y) * nx + x];
                        bool undefined = std::isnan(v) || (c.blank && v == c.blank);
                        // -32 pixels carry only float precision, so the model rounds the same way
                        // before scaling.
                        if (c.bitpix == -32) v = static_cast<float>(v);
                        // The physical value is stored * scale + zero: for BITPIX 32 a stored 60
                        // becomes 60 * 0.25 - 10 = 5.
                        phys.push_back(undefined ? NaN : v * c.scale + c.zero);
                    }
            for (bool viapipe : {false, true}) {
                const std::string what = "BITPIX " + std::to_string(c.bitpix) + " section " +
                                         std::to_string(sec[0]) + " pipe " +
                                         std::to_string(viapipe);
                // The same bytes are read from a file and from a pipe, with nexthdu after the
                // image.
                fx::Input in(imagehdu(c.bitpix, {nx, ny, np}, stored, c.cards) + nexthdu, viapipe);
                FITSHead h = ft_headread(in.chan);
                ASSERT_NE(h, nullptr);
                FITSStats st;
                // nullptr asks for the whole image; on failure the message carries the library's
                // error text.
                ASSERT_EQ(ft_imagestats(in.chan, h, whole ? nullptr : sec, &st), 1)
                    << what << ": " << ft_strerror(ft_error());
                expectstats(st, model(phys), what);
                // Even when only a section is counted, the rest of the data and its padding must
                // be consumed.
                EXPECT_TRUE(atnext(in.chan)) << what;
                ft_headfree(h, 1);
            }
        }
    }
}

TEST(ImageStats, RowsLongerThanOneRead) {
    // Rows of 300,000 doubles are read in pieces; a section may begin and end inside pieces.
    const long long nx = 300000, ny = 2;
    std::vector<double> stored(nx * ny);
    for (long long i = 0; i < nx * ny; i++)
        stored[i] = i % 1000 == 999 ? NaN : static_cast<double>((i * 7919) % 100003);
    const std::string file = imagehdu(-64, {nx, ny}, stored) + nexthdu;
    const long long sections[][4] = {{0, 0, 0, 0}, {123457, 290001, 2, 2}};
    for (const auto &sec : sections) {
        const bool whole = sec[0] == 0;
        std::vector<double> want;
        for (long long y = 0; y < ny; y++)
            for (long long x = 0; x < nx; x++)
                if (whole || (x + 1 >= sec[0] && x + 1 <= sec[1] && y + 1 == sec[2]))
                    want.push_back(stored[y * nx + x]);
        for (bool viapipe : {false, true}) {
            fx::Input in(file, viapipe);
            FITSHead h = ft_headread(in.chan);
            FITSStats st;
            ASSERT_EQ(ft_imagestats(in.chan, h, whole ? nullptr : sec, &st), 1);
            expectstats(st, model(want), "section " + std::to_string(sec[0]));
            EXPECT_TRUE(atnext(in.chan));
            ft_headfree(h, 1);
        }
    }
}

TEST(ImageStats, ValuesInMemory) {
    // Each case's median is written by hand and replaces the model's, so it is checked against a
    // known number too. NaN values count in count and nulls but nowhere else; none defined, or no
    // values at all, gives NaN.
    struct Case {
        std::vector<double> values;
        double median;
    };
    const Case cases[] = {
        {{3, 1, 2}, 2}, {{4, 1, 3, 2}, 2.5}, {{NaN, 5, NaN}, 5}, {{NaN, NaN}, NaN}, {{}, NaN},
    };
    for (const Case &c : cases) {
        FITSStats st;
        ASSERT_EQ(ft_pixelstats(c.values.data(), static_cast<long long>(c.values.size()), &st), 1);
        FITSStats want = model(c.values);
        want.median = c.median;
        expectstats(st, want, std::to_string(c.values.size()) + " values");
    }
    // Many values of a large offset: the deviation keeps its digits.
    std::vector<double> v;
    // 100000 values of 1e9 ± 1 have a mean of exactly 1e9 and a deviation of exactly 1. Their
    // squares lie near 1e18, where doubles are 128 apart, so the mean of squares minus the squared
    // mean could not resolve a variance of 1.
    for (int i = 0; i < 100000; i++) v.push_back(1e9 + (i % 2 ? 1 : -1));
    FITSStats st;
    ASSERT_EQ(ft_pixelstats(v.data(), static_cast<long long>(v.size()), &st), 1);
    EXPECT_DOUBLE_EQ(st.mean, 1e9);
    EXPECT_DOUBLE_EQ(st.stddev, 1.0);
    // A null array with a nonzero count is refused with FT_EARG.
    EXPECT_EQ(ft_pixelstats(nullptr, 3, &st), 0);
    EXPECT_EQ(ft_error(), FT_EARG);
}

TEST(ImageStats, NoPixelsAndRefusals) {
    // An image without data: no pixels, and the channel stays where the next HDU begins.
    {
        // With NAXIS 0, imagehdu writes no data block, so the channel must not move past the
        // header.
        fx::Input in(imagehdu(16, {}, {}) + nexthdu, false);
        FITSHead h = ft_headread(in.chan);
        FITSStats st;
        ASSERT_EQ(ft_imagestats(in.chan, h, nullptr, &st), 1);
        EXPECT_EQ(st.count, 0);
        EXPECT_TRUE(std::isnan(st.mean));
        EXPECT_TRUE(atnext(in.chan));
        ft_headfree(h, 1);
    }
    // Twelve pixels fill the 4 x 3 images below.
    const std::vector<double> px(12, 1.0);
    struct Case {
        std::string file;
        std::vector<long long> section; // empty: none
        int error;
    };
    // A binary table with one 2880-byte data block: readable as a header, but not an image for
    // statistics.
    const std::string table =
        fx::blocks({"XTENSION= 'BINTABLE'", intcard("BITPIX", 8), intcard("NAXIS", 2),
                    intcard("NAXIS1", 4), intcard("NAXIS2", 1), intcard("PCOUNT", 0),
                    intcard("GCOUNT", 1), intcard("TFIELDS", 1), "TFORM1  = '1J      '"}) +
        std::string(2880, '\0');
    // x1 of 0 lies below 1, x2 of 5 beyond NAXIS1 = 4, and y2 of 4 beyond NAXIS2 = 3. The cut file
    // keeps the header block and 10 of the 24 data bytes, and 12 is no pixel size.
    const Case cases[] = {
        {imagehdu(16, {4, 3}, px), {0, 2, 1, 1}, FT_EARG},
        {imagehdu(16, {4, 3}, px), {1, 5, 1, 1}, FT_EARG},
        {imagehdu(16, {4, 3}, px), {1, 4, 1, 4}, FT_EARG},
        {imagehdu(16, {4, 3}, px).substr(0, 2880 + 10), {}, FT_EDATATRUNC},
        {imagehdu(12, {4, 3}, px), {}, FT_EBADHEAD},
        {table, {}, FT_EBADHEAD},
    };
    for (const Case &c : cases) {
        fx::Input in(c.file, false);
        FITSHead h = ft_headread(in.chan);
        // Every file has a readable header, so each refusal must come from ft_imagestats.
        ASSERT_NE(h, nullptr);
        FITSStats st;
        EXPECT_EQ(ft_imagestats(in.chan, h, c.section.empty() ? nullptr : c.section.data(), &st),
                  0);
        EXPECT_EQ(ft_error(), c.error);
        ft_headfree(h, 1);
    }
}

} // namespace
