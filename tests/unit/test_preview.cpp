// test_preview.cpp -- grey PNG previews, decoded again with libpng: picture sizes, orientation,
// box means, the three scales, planes of cubes, undefined pixels, and the zscale limits.
#include "fixtures.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A decoded picture: grey levels, top row first.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> grey;
    int at(int x, int y) const { return grey[static_cast<size_t>(y) * width + x]; }
};

// Decodes PNG bytes (and frees them); an empty picture when they are no grey PNG.
Picture decode(unsigned char *png, size_t n) {
    Picture p;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (png && png_image_begin_read_from_memory(&img, png, n)) {
        if (img.format == PNG_FORMAT_GRAY) {
            p.width = static_cast<int>(img.width), p.height = static_cast<int>(img.height);
            p.grey.resize(PNG_IMAGE_SIZE(img));
            if (!png_image_finish_read(&img, nullptr, p.grey.data(), 0, nullptr)) p = Picture{};
        }
        png_image_free(&img);
    }
    std::free(png);
    return p;
}

Picture preview(const std::vector<double> &px, long long nx, long long ny, FITSPreview &o) {
    size_t n = 0;
    unsigned char *png = ft_previewpixels(px.data(), nx, ny, &o, &n);
    EXPECT_NE(png, nullptr) << ft_strerror(ft_error());
    return decode(png, n);
}

TEST(Preview, SizesFitTheBoxKeepingTheAspect) {
    struct Case {
        long long nx, ny;
        int w, h, ow, oh;
    };
    const Case cases[] = {
        {100, 50, 0, 0, 100, 50},  {2000, 1000, 0, 0, 1024, 512}, {1000, 3000, 0, 0, 341, 1024},
        {100, 50, 40, 40, 40, 20}, {100, 50, 40, 0, 40, 20},      {100, 50, 0, 10, 20, 10},
        {10, 10, 100, 50, 50, 50}, {5000, 1, 100, 100, 100, 1},   {1, 1, 0, 0, 1, 1},
    };
    for (const Case &c : cases) {
        std::vector<double> px(static_cast<size_t>(c.nx * c.ny));
        for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<double>(i % 97);
        FITSPreview o{};
        o.scale = FT_MINMAX, o.width = c.w, o.height = c.h;
        Picture p = preview(px, c.nx, c.ny, o);
        EXPECT_EQ(p.width, c.ow) << c.nx << "x" << c.ny << " in " << c.w << "x" << c.h;
        EXPECT_EQ(p.height, c.oh) << c.nx << "x" << c.ny << " in " << c.w << "x" << c.h;
        EXPECT_EQ(o.outwidth, p.width);
        EXPECT_EQ(o.outheight, p.height);
    }
}

TEST(Preview, RowOneAtTheBottomBoxMeansAndUndefinedBlack) {
    // 4 x 4 pixels reduced to 2 x 2: each picture pixel the mean of the defined pixels of its
    // box; FITS rows 1-2 make the bottom picture row.
    const std::vector<double> px = {
        0,  0,   10,  10,  // FITS row 1
        0,  NaN, 10,  10,  // row 2: one undefined pixel, left out of its box's mean
        20, 20,  NaN, NaN, // row 3
        20, 20,  NaN, 40,  // row 4
    };
    FITSPreview o{};
    o.scale = FT_MINMAX, o.width = 2, o.height = 2;
    Picture p = preview(px, 4, 4, o);
    ASSERT_EQ(p.width, 2);
    ASSERT_EQ(p.height, 2);
    EXPECT_EQ(o.z1, 0);
    EXPECT_EQ(o.z2, 40);
    EXPECT_EQ(p.at(0, 1), 0);   // bottom left: 0
    EXPECT_EQ(p.at(1, 1), 64);  // bottom right: 10 of 40
    EXPECT_EQ(p.at(0, 0), 128); // top left: 20
    EXPECT_EQ(p.at(1, 0), 255); // top right: the one defined pixel, 40

    // At full size an undefined pixel is black, and a column of one is upscaled alike.
    const std::vector<double> small = {1, NaN, 3, 2};
    FITSPreview f{};
    f.scale = FT_MINMAX;
    Picture q = preview(small, 2, 2, f);
    ASSERT_EQ(q.grey.size(), 4u);
    EXPECT_EQ(q.grey, (std::vector<unsigned char>{255, 128, 0, 0}));
    f.width = 4, f.height = 4;
    Picture up = preview(small, 2, 2, f);
    ASSERT_EQ(up.width, 4);
    EXPECT_EQ(up.at(0, 0), 255);
    EXPECT_EQ(up.at(1, 1), 255);
    EXPECT_EQ(up.at(3, 3), 0);
    EXPECT_EQ(up.at(2, 0), 128);
}

TEST(Preview, Scales) {
    const std::vector<double> ramp = {0, 0.5, 1};
    struct Case {
        int scale;
        std::vector<unsigned char> grey;
    };
    const Case cases[] = {
        {FT_MINMAX, {0, 128, 255}},
        // asinh(10 x) / asinh(10): the middle at 255 * 0.7713 = 196.7
        {FT_ASINH, {0, 197, 255}},
    };
    for (const Case &c : cases) {
        FITSPreview o{};
        o.scale = c.scale;
        EXPECT_EQ(preview(ramp, 3, 1, o).grey, c.grey) << c.scale;
    }
    // A flat image is mid-grey, undefined pixels still black; all undefined is all black.
    FITSPreview o{};
    o.scale = FT_ZSCALE;
    EXPECT_EQ(preview({5, 5, NaN, 5}, 4, 1, o).grey,
              (std::vector<unsigned char>{128, 128, 0, 128}));
    EXPECT_EQ(preview({NaN, NaN}, 2, 1, o).grey, (std::vector<unsigned char>{0, 0}));

    // zscale shows the noise about the sky, not the few bright stars: noise of +-10 about 1000
    // with 2% of the pixels at 60000.
    std::vector<double> sky(100 * 100);
    uint32_t seed = 12345;
    for (size_t i = 0; i < sky.size(); i++) {
        seed = seed * 1664525u + 1013904223u;
        sky[i] = 1000 + static_cast<double>(seed >> 8) / (1u << 24) * 20 - 10;
        if (i % 50 == 7) sky[i] = 60000;
    }
    o.scale = FT_ZSCALE;
    Picture p = preview(sky, 100, 100, o);
    EXPECT_GE(o.z1, 989);
    EXPECT_LT(o.z1, 1000);
    EXPECT_GT(o.z2, 1010);
    EXPECT_LT(o.z2, 1100);
    EXPECT_EQ(p.at(7, 99), 255); // pixel 7 of FITS row 1 is a star
    FITSPreview m{};
    m.scale = FT_MINMAX;
    preview(sky, 100, 100, m);
    EXPECT_EQ(m.z2, 60000);
}

TEST(Preview, ZscaleLimits) {
    struct Case {
        std::vector<double> sample;
        double z1, z2;
    };
    std::vector<double> line(1000);
    for (size_t i = 0; i < line.size(); i++) line[i] = static_cast<double>(i);
    std::vector<double> flat(200, 7.0);
    // A gentle line with a steep tail: the fit rejects the tail and follows the line, whose
    // slope (0.01) over the contrast (0.04) sets the limits about the median.
    std::vector<double> tail(1000);
    for (size_t i = 0; i < tail.size(); i++)
        tail[i] = i < 900 ? 100 + 0.01 * static_cast<double>(i) : 1e4 * static_cast<double>(i);
    const Case cases[] = {
        {line, 0, 999},                       // slope 4 after the contrast: clipped to the range
        {flat, 7, 7},                         // no spread
        {{3, 1, 2}, 1, 3},                    // too few points to fit: the range
        {{NaN, 4, NaN, 2, 9, 1, 5, 7}, 1, 9}, // NaN skipped
        {tail, 100, 100 + 0.01 * 499.5 + 0.04 * 500}, // z1 below the least: the least
    };
    for (const Case &c : cases) {
        double z1, z2;
        ASSERT_EQ(
            ft_zscale(c.sample.data(), static_cast<long long>(c.sample.size()), 0.25, &z1, &z2), 1);
        EXPECT_NEAR(z1, c.z1, 1e-6 * std::max(1.0, std::fabs(c.z1))) << c.sample.size();
        EXPECT_NEAR(z2, c.z2, 1e-6 * std::max(1.0, std::fabs(c.z2))) << c.sample.size();
    }
    double z1, z2;
    const double nans[] = {NaN, NaN};
    EXPECT_EQ(ft_zscale(nans, 2, 0.25, &z1, &z2), 0);
    EXPECT_EQ(ft_zscale(line.data(), 10, 0, &z1, &z2), 0);
    EXPECT_EQ(ft_error(), FT_EARG);
}

// ---- images read from channels ------------------------------------------------------------------

std::string intcard(const std::string &key, long long v) {
    char buf[81];
    std::snprintf(buf, sizeof buf, "%-8s= %20lld", key.c_str(), v);
    return buf;
}

// A primary HDU of 16-bit pixels, then a marked HDU.
std::string image16(const std::vector<long long> &axes, const std::vector<int16_t> &px,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> c = {"SIMPLE  =                    T", intcard("BITPIX", 16),
                                  intcard("NAXIS", static_cast<long long>(axes.size()))};
    for (size_t i = 0; i < axes.size(); i++)
        c.push_back(intcard("NAXIS" + std::to_string(i + 1), axes[i]));
    c.insert(c.end(), extra.begin(), extra.end());
    std::string data;
    for (int16_t v : px) {
        uint16_t u = std::bit_cast<uint16_t>(v);
        data += static_cast<char>(u >> 8);
        data += static_cast<char>(u & 0xff);
    }
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    return fx::blocks(c) + data +
           fx::blocks({"XTENSION= 'IMAGE   '", intcard("BITPIX", 8), intcard("NAXIS", 0),
                       intcard("MARK", 42)});
}

TEST(Preview, PlanesOfACubeFromFilesAndPipes) {
    // 3 x 2 x 4: plane k holds k at every pixel but one, BLANK at pixel (2, 1) of plane 3.
    std::vector<int16_t> px;
    for (int k = 1; k <= 4; k++)
        for (int i = 0; i < 6; i++)
            px.push_back(static_cast<int16_t>(k == 3 && i == 1 ? -1 : 10 * k + i));
    const std::string file =
        image16({3, 2, 4}, px, {intcard("BLANK", -1), "BZERO   =                  5.0"});
    for (bool viapipe : {false, true}) {
        for (long long plane : {0LL, 1LL, 3LL, 4LL}) {
            fx::Input in(file, viapipe);
            FITSHead h = ft_headread(in.chan);
            ASSERT_NE(h, nullptr);
            FITSPreview o{};
            o.scale = FT_MINMAX, o.plane = plane;
            size_t n = 0;
            unsigned char *png = ft_preview(in.chan, h, &o, &n);
            ASSERT_NE(png, nullptr) << ft_strerror(ft_error());
            Picture p = decode(png, n);
            const long long k = std::max(1LL, plane);
            ASSERT_EQ(p.width, 3) << plane;
            ASSERT_EQ(p.height, 2);
            EXPECT_EQ(o.z1, 10 * k + 5);
            EXPECT_EQ(o.z2, 10 * k + 5 + 5);
            EXPECT_EQ(p.at(0, 1), 0);               // pixel (1, 1): the least
            EXPECT_EQ(p.at(2, 0), 255);             // pixel (3, 2): the greatest
            EXPECT_EQ(p.at(1, 1), k == 3 ? 0 : 51); // BLANK is black
            // The next HDU follows.
            FITSHead next = ft_headread(in.chan);
            EXPECT_TRUE(next && ft_headgeti(next, "MARK", 0, 0, nullptr) == 42) << plane;
            ft_headfree(next, 1);
            ft_headfree(h, 1);
        }
    }
}

TEST(Preview, ReadFromAChannelAsFromMemory) {
    // Rows longer than one read (they come in pieces), reduced to the widest picture: the PNG from
    // the file is the PNG of the same pixels in memory, byte for byte.
    const long long nx = 1100000, ny = 3;
    std::vector<int16_t> px(nx * ny);
    std::vector<double> phys(nx * ny);
    for (long long i = 0; i < nx * ny; i++) {
        px[i] = static_cast<int16_t>((i * 31) % 20011 - 10000);
        phys[i] = px[i] == -7 ? NaN : px[i] * 0.5;
    }
    const std::string file =
        image16({nx, ny}, px, {intcard("BLANK", -7), "BSCALE  =                  0.5"});
    for (int scale : {FT_ZSCALE, FT_MINMAX, FT_ASINH}) {
        FITSPreview a{}, b{};
        a.scale = b.scale = scale;
        a.width = b.width = 16384;
        size_t na = 0, nb = 0;
        fx::Input in(file, true);
        FITSHead h = ft_headread(in.chan);
        unsigned char *fromfile = ft_preview(in.chan, h, &a, &na);
        unsigned char *frommem = ft_previewpixels(phys.data(), nx, ny, &b, &nb);
        ASSERT_NE(fromfile, nullptr);
        ASSERT_NE(frommem, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(fromfile), na),
                  std::string(reinterpret_cast<char *>(frommem), nb));
        EXPECT_EQ(a.z1, b.z1);
        EXPECT_EQ(a.z2, b.z2);
        EXPECT_EQ(a.outwidth, 16384);
        std::free(fromfile);
        std::free(frommem);
        ft_headfree(h, 1);
    }
}

TEST(Preview, Refusals) {
    const std::string file = image16({3, 2, 2}, std::vector<int16_t>(12, 1));
    struct Case {
        FITSPreview opts;
        int error;
    };
    const Case cases[] = {
        {{3, 0, 0, 0, 0, 0, 0, 0}, FT_EARG},     // no such scale
        {{0, -1, 0, 0, 0, 0, 0, 0}, FT_EARG},    // negative size
        {{0, 0, 20000, 0, 0, 0, 0, 0}, FT_EARG}, // beyond the largest picture
        {{0, 0, 0, 3, 0, 0, 0, 0}, FT_EARG},     // no plane 3
        {{0, 0, 0, -1, 0, 0, 0, 0}, FT_EARG},
    };
    for (const Case &c : cases) {
        fx::Input in(file, false);
        FITSHead h = ft_headread(in.chan);
        FITSPreview o = c.opts;
        size_t n;
        EXPECT_EQ(ft_preview(in.chan, h, &o, &n), nullptr);
        EXPECT_EQ(ft_error(), c.error);
        ft_headfree(h, 1);
    }
    // Images without pixels.
    for (const std::vector<long long> &axes : {std::vector<long long>{}, {0, 4}}) {
        fx::Input in(image16(axes, {}), false);
        FITSHead h = ft_headread(in.chan);
        FITSPreview o{};
        size_t n;
        EXPECT_EQ(ft_preview(in.chan, h, &o, &n), nullptr);
        EXPECT_EQ(ft_error(), FT_EBADHEAD);
        ft_headfree(h, 1);
    }
    FITSPreview o{};
    size_t n;
    const double one = 1;
    EXPECT_EQ(ft_previewpixels(&one, 0, 1, &o, &n), nullptr);
    EXPECT_EQ(ft_previewpixels(nullptr, 1, 1, &o, &n), nullptr);
    EXPECT_EQ(ft_previewpixels(&one, 1, 1, nullptr, &n), nullptr);
}

} // namespace
