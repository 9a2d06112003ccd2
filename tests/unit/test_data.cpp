// test_data.cpp -- data units through real channels (files and pipes): positioning, skipping and
// copying, reading and writing with conversion and scaling, byte order, and the refusals.
#include "fixtures.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr int BLOCK = 2880;

std::string fmtcard(const char *key, long long v) {
    char buf[81];
    std::snprintf(buf, sizeof buf, "%-8s= %20lld", key, v);
    return buf;
}

// The cards of a primary image; extra cards (BSCALE, BZERO ...) go after the axes.
std::vector<std::string> image(int bitpix, std::vector<int> axes,
                               std::vector<std::string> extra = {}) {
    std::vector<std::string> c = {"SIMPLE  =                    T", fmtcard("BITPIX", bitpix),
                                  fmtcard("NAXIS", static_cast<long long>(axes.size()))};
    for (size_t i = 0; i < axes.size(); i++) {
        std::string key = "NAXIS" + std::to_string(i + 1);
        c.push_back(fmtcard(key.c_str(), axes[i]));
    }
    c.insert(c.end(), extra.begin(), extra.end());
    return c;
}

// The HDU that follows in every test file: the mark shows where the channel stands.
const std::string nexthdu =
    fx::blocks({"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                "NAXIS   =                    0", "MARK    =                   42"});

// Bytes padded with zeros to whole blocks.
std::string padded(std::string s) {
    s.resize((s.size() + BLOCK - 1) / BLOCK * BLOCK, '\0');
    return s;
}

// Whether the next header on the channel is the marked one.
bool atnext(Tcl_Channel ch) {
    FITSHead h = ft_headread(ch);
    if (!h) return false;
    bool ok = ft_headgeti(h, "MARK", 0, 0, nullptr) == 42;
    ft_headfree(h, 1);
    return ok;
}

// ---- element values of every pixel type, as doubles ---------------------------------------------

int width(int code) {
    return (std::abs(code) & ~4096) / 8;
}

template <typename T> void store(char *p, double v) {
    T x = static_cast<T>(v);
    std::memcpy(p, &x, sizeof x);
}
template <typename T> double load(const char *p) {
    T x;
    std::memcpy(&x, p, sizeof x);
    return static_cast<double>(x);
}

// Stores v as one element of pixel type `code` in host order (v must fit the type).
void put(char *p, int code, double v) {
    switch (code) {
    case 8:
    case 4104:
        return store<uint8_t>(p, v);
    case 16:
        return store<int16_t>(p, v);
    case 4112:
        return store<uint16_t>(p, v);
    case 32:
        return store<int32_t>(p, v);
    case 4128:
        return store<uint32_t>(p, v);
    case -32:
        return store<float>(p, v);
    default:
        return store<double>(p, v);
    }
}

double get(const char *p, int code) {
    switch (code) {
    case 8:
    case 4104:
        return load<uint8_t>(p);
    case 16:
        return load<int16_t>(p);
    case 4112:
        return load<uint16_t>(p);
    case 32:
        return load<int32_t>(p);
    case 4128:
        return load<uint32_t>(p);
    case -32:
        return load<float>(p);
    default:
        return load<double>(p);
    }
}

// n elements of type `code` in host order: values[i % values.size()].
std::string hostbytes(int code, const std::vector<double> &values, size_t n) {
    std::string s(n * width(code), '\0');
    for (size_t i = 0; i < n; i++) put(&s[i * width(code)], code, values[i % values.size()]);
    return s;
}

// The same in file order (big-endian), written out byte by byte.
std::string filebytes(int bitpix, const std::vector<double> &values, size_t n) {
    std::string s = hostbytes(bitpix, values, n);
    int w = width(bitpix);
    if (std::endian::native == std::endian::little)
        for (size_t i = 0; i < s.size(); i += w) std::reverse(s.begin() + i, s.begin() + i + w);
    return s;
}

struct Freer {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, Freer>;

// ---- byte order ---------------------------------------------------------------------------------

TEST(DataSwap, ReversesWholeElementsAgainstAModel) {
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian host only";
    // Odd element counts, so the vectorised loops' remainders are covered; a partial trailing
    // element is copied as it stands; nothing past n bytes is touched.
    for (int type : {16, 32, -32, 64, -64}) {
        int w = std::abs(type) / 8;
        for (int count : {0, 1, 3, 17, 1027}) {
            for (int extra : {0, 1}) {
                int n = count * w + (w > 1 ? extra : 0);
                std::string src(n, '\0');
                for (int i = 0; i < n; i++) src[i] = static_cast<char>(i * 37 + 11);
                std::string want = src;
                for (int i = 0; i + w <= n; i += w)
                    std::reverse(want.begin() + i, want.begin() + i + w);

                std::string to(n + 8, '#');
                EXPECT_EQ(ft_dataswap(to.data(), src.data(), n, type), to.data());
                EXPECT_EQ(to, want + "########") << type << " " << n;
                std::string inplace = src + "########";
                ft_dataswap(inplace.data(), inplace.data(), n, type);
                EXPECT_EQ(inplace, want + "########") << type << " " << n;
                std::string twice = want;
                ft_dataswap(twice.data(), twice.data(), n, type);
                EXPECT_EQ(twice, src);
            }
        }
    }
    // The routines by width, directly.
    char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    swap2(b, b, 8);
    EXPECT_EQ(std::string(b, 8), std::string("\2\1\4\3\6\5\10\7", 8));
    swap4(b, b, 8);
    EXPECT_EQ(std::string(b, 8), std::string("\3\4\1\2\7\10\5\6", 8));
    swap8(b, b, 8);
    EXPECT_EQ(std::string(b, 8), std::string("\6\5\10\7\2\1\4\3", 8));
}

TEST(DataSwap, SingleBytesAndUnknownTypesAreCopied) {
    const std::string src = "abcdefgh";
    for (int type : {8, 0, 12, 4112}) {
        std::string to(8, '#');
        EXPECT_EQ(ft_dataswap(to.data(), const_cast<char *>(src.data()), 8, type), to.data());
        EXPECT_EQ(to, src) << type;
        std::string same = src;
        ft_dataswap(same.data(), same.data(), 8, type);
        EXPECT_EQ(same, src);
    }
    char x[2] = {1, 2};
    EXPECT_EQ(ft_dataswap(nullptr, x, 2, 16), nullptr);
    EXPECT_EQ(ft_dataswap(x, nullptr, 2, 16), nullptr);
    ft_dataswap(x, x, -4, 16); // a negative count moves nothing
    EXPECT_EQ(x[0], 1);
}

// ---- positioning and skipping -------------------------------------------------------------------

TEST(DataSeek, BackToTheDataStart) {
    std::string file = fx::blocks(image(8, {10})) + padded(std::string(10, 'x')) + nexthdu;
    fx::TempFile tmp(file);
    Tcl_Channel ch = tmp.open();
    FITSHead h = ft_headread(ch);
    ASSERT_NE(h, nullptr);
    Tcl_Seek(ch, 100, SEEK_SET);
    EXPECT_EQ(ft_dataseek(ch, h), 1);
    EXPECT_EQ(Tcl_Tell(ch), h->data);
    EXPECT_EQ(ft_dataseek(nullptr, h), -1);
    EXPECT_EQ(ft_dataseek(ch, nullptr), -1);

    fx::Pipe p(file);
    EXPECT_EQ(ft_dataseek(p.chan, h), 0); // a pipe has no position
    ft_headfree(h, 1);
    Tcl_Close(nullptr, ch);
}

// A file of an 8-bit image of `blocks` full blocks, then the marked HDU.
std::string skipfile(int blocks) {
    std::string data(static_cast<size_t>(blocks) * BLOCK, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + i / 7);
    return fx::blocks(image(8, {BLOCK, blocks})) + data + nexthdu;
}

TEST(DataSkip, SeekableChannelOneSeekToTheNextHeader) {
    for (int blocks : {1, 1001}) {
        fx::TempFile tmp(skipfile(blocks));
        Tcl_Channel ch = tmp.open();
        FITSHead h = ft_headread(ch);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h->basic, nullptr);
        EXPECT_EQ(ft_dataskip(ch, h, nullptr), h->data + static_cast<off_t>(blocks) * BLOCK);
        EXPECT_TRUE(atnext(ch));
        ft_headfree(h, 1);
        Tcl_Close(nullptr, ch);
    }
}

TEST(DataSkip, CopiesEveryBlockInChunks) {
    // 500 blocks are one chunk, 1000 two, 1001 two and one block more; the copy path runs
    // whenever a copy channel is given, and always on a pipe.
    for (int blocks : {1, 500, 1000, 1001}) {
        std::string file = skipfile(blocks);
        std::string unit = file.substr(BLOCK, static_cast<size_t>(blocks) * BLOCK);
        for (bool pipe : {false, true}) {
            for (bool copy : {true, false}) {
                if (!pipe && !copy) continue; // the seek path, tested above
                fx::TempFile out;
                fx::Input src(file, pipe);
                Tcl_Channel in = src.chan;
                Tcl_Channel och = copy ? out.open("w") : nullptr;
                FITSHead h = ft_headread(in);
                ASSERT_NE(h, nullptr);
                EXPECT_EQ(ft_dataskip(in, h, och), 0) << blocks << pipe << copy;
                EXPECT_TRUE(atnext(in)) << blocks << pipe << copy;
                ft_headfree(h, 1);
                if (och) {
                    Tcl_Close(nullptr, och);
                    EXPECT_TRUE(out.contents() == unit) << blocks << pipe;
                }
            }
        }
    }
}

TEST(DataSkip, NoDataTouchesNothing) {
    std::string file = fx::blocks(image(16, {})) + nexthdu;
    for (bool pipe : {false, true}) {
        for (bool copy : {false, true}) {
            fx::TempFile out;
            fx::Input src(file, pipe);
            Tcl_Channel in = src.chan, och = copy ? out.open("w") : nullptr;
            FITSHead h = ft_headread(in);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(ft_dataskip(in, h, och), 0);
            if (!pipe) {
                EXPECT_EQ(Tcl_Tell(in), BLOCK);
            }
            EXPECT_TRUE(atnext(in)) << pipe << copy;
            ft_headfree(h, 1);
            if (och) {
                EXPECT_EQ(Tcl_Tell(och), 0);
                Tcl_Close(nullptr, och);
                EXPECT_EQ(out.contents(), "");
            }
        }
    }
}

TEST(DataSkip, ShortInputAndFailedWritesAreReported) {
    // The input ends inside the data unit: what was read is copied, and the result is -1.
    for (size_t cut : {size_t(1), size_t(700) * BLOCK + 5}) {
        std::string file = skipfile(1001);
        std::string whole = file.substr(BLOCK, 1001 * size_t(BLOCK));
        file.resize(BLOCK + whole.size() - cut);
        for (bool pipe : {false, true}) {
            fx::TempFile out;
            fx::Input src(file, pipe);
            Tcl_Channel in = src.chan, och = out.open("w");
            FITSHead h = ft_headread(in);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(ft_dataskip(in, h, och), -1) << cut << pipe;
            Tcl_Close(nullptr, och);
            EXPECT_TRUE(out.contents() == whole.substr(0, whole.size() - cut)) << cut << pipe;
            ft_headfree(h, 1);
        }
    }
    // A copy channel that cannot be written.
    std::string file = skipfile(3);
    fx::TempFile tmp(file), ro("");
    Tcl_Channel in = tmp.open(), och = ro.open("r");
    FITSHead h = ft_headread(in);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ft_dataskip(in, h, och), -1);
    ft_headfree(h, 1);
    Tcl_Close(nullptr, in);
    Tcl_Close(nullptr, och);
}

// ---- refusals before any I/O --------------------------------------------------------------------

// Damages a header's description the ways the data routines must refuse.
struct Damage {
    const char *what;
    void (*apply)(FITSHead);
    bool skip_refuses; // ft_dataskip needs only the sizes, not their agreement with BITPIX
};
const Damage damages[] = {
    {"no basic description", [](FITSHead h) { h->basic = nullptr; }, true},
    {"sizes too large",
     [](FITSHead h) { h->basic->databytes = h->basic->datapixls = h->basic->databloks = -1; },
     true},
    {"databloks -1", [](FITSHead h) { h->basic->databloks = -1; }, true},
    {"unit past 2^31", [](FITSHead h) { h->basic->databloks = INT_MAX / BLOCK + 1; }, true},
    {"bitpix edited", [](FITSHead h) { h->basic->bitpix = 8; }, false},
    {"databytes edited", [](FITSHead h) { h->basic->databytes += 2; }, false},
    {"datapixls edited", [](FITSHead h) { h->basic->datapixls *= 4; }, false},
};

TEST(DataRefusals, DamagedDescriptionsBeforeAnyIO) {
    std::string file = fx::blocks(image(16, {100})) + padded(std::string(200, 'x')) + nexthdu;
    for (const auto &d : damages) {
        fx::TempFile tmp(file), out;
        Tcl_Channel in = tmp.open(), och = out.open("w");
        FITSHead h = ft_headread(in);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h->basic, nullptr);
        _FITSBasic saved = *h->basic;
        FITSBasic keep = h->basic;
        d.apply(h);
        std::vector<char> buf(8 * BLOCK, 'q');
        for (int pixtype : {0, -1, -32}) {
            EXPECT_EQ(ft_dataread(in, h, nullptr, pixtype), nullptr) << d.what << pixtype;
            EXPECT_EQ(ft_dataread(in, h, buf.data(), pixtype), nullptr) << d.what << pixtype;
            EXPECT_EQ(ft_datawrite(och, h, buf.data(), pixtype), 0) << d.what << pixtype;
        }
        if (d.skip_refuses) {
            EXPECT_EQ(ft_dataskip(in, h, nullptr), -1) << d.what;
            EXPECT_EQ(ft_dataskip(in, h, och), -1) << d.what;
        }
        EXPECT_EQ(Tcl_Tell(in), BLOCK) << d.what;
        EXPECT_EQ(Tcl_Tell(och), 0) << d.what;
        EXPECT_EQ(buf, std::vector<char>(8 * BLOCK, 'q'));
        h->basic = keep;
        *h->basic = saved;
        ft_headfree(h, 1);
        Tcl_Close(nullptr, in);
        Tcl_Close(nullptr, och);
    }
}

TEST(DataRefusals, UnknownPixelTypesAndBitpix) {
    struct Case {
        int bitpix, pixtype;
        bool refused;
    } cases[] = {
        {16, 64, true},    {16, 7, true},  {16, -16, true},  {16, 4096, true},
        {16, -4112, true}, {16, -2, true}, {64, -1, true},   {64, -32, true},
        {64, 0, false},    {0, 16, true},  {4112, -1, true}, {16, 4128, false},
    };
    for (auto c : cases) {
        std::string data(40 * std::max(1, std::abs(c.bitpix) / 8), 'z');
        std::string file = fx::blocks(image(c.bitpix, {40})) + padded(data) + nexthdu;
        fx::TempFile tmp(file), out;
        Tcl_Channel in = tmp.open(), och = out.open("w");
        FITSHead h = ft_headread(in);
        ASSERT_NE(h, nullptr);
        std::vector<char> buf(4 * BLOCK);
        if (c.refused) {
            EXPECT_EQ(ft_dataread(in, h, nullptr, c.pixtype), nullptr)
                << c.bitpix << " " << c.pixtype;
            EXPECT_EQ(ft_datawrite(och, h, buf.data(), c.pixtype), 0)
                << c.bitpix << " " << c.pixtype;
            EXPECT_EQ(Tcl_Tell(in), BLOCK);
            EXPECT_EQ(Tcl_Tell(och), 0);
        } else {
            Buffer got(static_cast<char *>(ft_dataread(in, h, nullptr, c.pixtype)));
            EXPECT_NE(got.get(), nullptr) << c.bitpix << " " << c.pixtype;
            EXPECT_TRUE(atnext(in));
        }
        ft_headfree(h, 1);
        Tcl_Close(nullptr, in);
        Tcl_Close(nullptr, och);
    }
    // Null arguments.
    FITSHead h = fx::head(image(8, {4}));
    fx::TempFile tmp("abcd");
    Tcl_Channel ch = tmp.open();
    char buf[4];
    EXPECT_EQ(ft_dataread(nullptr, h, nullptr, 0), nullptr);
    EXPECT_EQ(ft_dataread(ch, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(ft_datawrite(nullptr, h, buf, 0), 0);
    EXPECT_EQ(ft_datawrite(ch, nullptr, buf, 0), 0);
    EXPECT_EQ(ft_datawrite(ch, h, nullptr, 0), 0); // data to write, but none given
    EXPECT_EQ(ft_dataskip(nullptr, h, nullptr), 0);
    EXPECT_EQ(ft_dataskip(ch, nullptr, nullptr), 0);
    EXPECT_EQ(Tcl_Tell(ch), 0);
    ft_headfree(h, 1);
    Tcl_Close(nullptr, ch);
}

// ---- reading ------------------------------------------------------------------------------------

struct ReadCase {
    const char *what;
    int bitpix;
    std::vector<double> stored; // element values in the file
    std::vector<std::string> extra;
    int pixtype;
    std::vector<double> want; // element values in memory
};

const std::vector<ReadCase> readcases = {
    {"short as is", 16, {-32768, -1, 0, 1, 32767}, {}, -1, {-32768, -1, 0, 1, 32767}},
    {"short to float with BZERO",
     16,
     {-32768, -1, 0, 1, 32767},
     {"BZERO   =                32768"},
     -32,
     {0, 32767, 32768, 32769, 65535}},
    {"short to unsigned with BZERO",
     16,
     {-32768, -1, 0, 1, 32767},
     {"BZERO   =                32768"},
     4112,
     {0, 32767, 32768, 32769, 65535}},
    {"short scaled back into short",
     16,
     {-32768, -1, 0, 1, 32767},
     {"BZERO   =                32768"},
     -1,
     {0, 32767, -32768, -32767, -1}},
    {"short to double with BSCALE",
     16,
     {-7, 7, 100},
     {"BSCALE  =                  0.5"},
     -64,
     {-3.5, 3.5, 50}},
    {"bytes as is", 8, {0, 1, 127, 128, 255}, {}, -1, {0, 1, 127, 128, 255}},
    {"bytes as 4104", 8, {0, 1, 127, 128, 255}, {}, 4104, {0, 1, 127, 128, 255}},
    {"bytes to short", 8, {0, 1, 127, 128, 255}, {}, 16, {0, 1, 127, 128, 255}},
    {"int to double",
     32,
     {INT_MIN, -1, 0, 123456789, INT_MAX},
     {},
     -64,
     {INT_MIN, -1, 0, 123456789, INT_MAX}},
    {"int scaled to double",
     32,
     {-5, 0, 1000000},
     {"BSCALE  =                  2.0", "BZERO   =                 -1.0"},
     -64,
     {-11, -1, 1999999}},
    {"int to unsigned", 32, {0, 7, INT_MAX}, {}, 4128, {0, 7, INT_MAX}},
    {"float as is", -32, {-1.5, 0, 3.25, 1e30}, {}, -1, {-1.5, 0, 3.25, static_cast<float>(1e30)}},
    {"float to double",
     -32,
     {-1.5, 0, 3.25, 0.1},
     {},
     -64,
     {-1.5, 0, 3.25, static_cast<float>(0.1)}},
    {"float scaled in place", -32, {1.5, -2}, {"BZERO   =                 10.0"}, -32, {11.5, 8}},
    {"double as is", -64, {-2.5, 0, 1e300, 12345.678}, {}, -1, {-2.5, 0, 1e300, 12345.678}},
    {"double to int", -64, {-2.5, 0, 3.75, 40000}, {}, 32, {-2, 0, 3, 40000}},
    {"double to bytes", -64, {1.0, 2.0, 255.0}, {}, 8, {1, 2, 255}},
    {"double to short with BZERO",
     -64,
     {1.0, 2.0, 255.0},
     {"BZERO   =                  1.0"},
     16,
     {2, 3, 256}},
};

// The pixels of an image large enough to cross the chunks of a streamed conversion.
constexpr int NX = 200, NY = 201;
constexpr size_t NPIX = size_t(NX) * NY;

TEST(DataRead, ConvertedAndScaledIntoNewAndCallersBuffers) {
    for (const auto &c : readcases) {
        std::string data = filebytes(c.bitpix, c.stored, NPIX);
        std::string file = fx::blocks(image(c.bitpix, {NX, NY}, c.extra)) + padded(data) + nexthdu;
        int code = c.pixtype == -1 ? c.bitpix : c.pixtype;
        size_t membytes = NPIX * width(code);
        std::string want = hostbytes(code, c.want, NPIX);
        for (bool pipe : {false, true}) {
            for (bool own : {false, true}) {
                fx::Input src(file, pipe);
                Tcl_Channel in = src.chan;
                FITSHead h = ft_headread(in);
                ASSERT_NE(h, nullptr);
                std::string mine(membytes + 64, '#');
                void *r = ft_dataread(in, h, own ? mine.data() : nullptr, c.pixtype);
                ASSERT_NE(r, nullptr) << c.what;
                if (own) {
                    EXPECT_EQ(r, mine.data());
                    EXPECT_TRUE(mine.substr(0, membytes) == want) << c.what;
                    EXPECT_EQ(mine.substr(membytes), std::string(64, '#')) << c.what;
                } else {
                    // A new buffer: the elements, then zeros to the end of the block.
                    size_t size = (membytes + BLOCK - 1) / BLOCK * BLOCK;
                    const char *b = static_cast<char *>(r);
                    EXPECT_TRUE(std::string(b, membytes) == want) << c.what;
                    EXPECT_EQ(std::string(b + membytes, size - membytes),
                              std::string(size - membytes, '\0'));
                    std::free(r);
                }
                EXPECT_TRUE(atnext(in)) << c.what << pipe << own;
                ft_headfree(h, 1);
            }
        }
    }
}

// Results of many MiB, into a caller's buffer at any alignment (such results are stored past the
// caches) and into a new one. The values cycle with a prime period, so a chunk stored in the
// wrong place shows.
TEST(DataRead, LargeResultsWholeAndInPlace) {
    constexpr int W = 1501, H = 1500; // 2.25 M pixels: 9 MB as floats, 18 MB as doubles
    constexpr size_t N = size_t(W) * H;
    std::vector<double> stored, asfloat, asdouble;
    for (int j = 0; j < 251; j++) {
        stored.push_back(j * 257 - 32768);
        asfloat.push_back(j * 257);
        asdouble.push_back((j * 257 - 32768) * 0.5);
    }
    struct {
        const char *scale;
        int pixtype;
        const std::vector<double> &want;
    } cases[] = {{"BZERO   =                32768", -32, asfloat},
                 {"BSCALE  =                  0.5", -64, asdouble}};
    for (const auto &c : cases) {
        std::string file = fx::blocks(image(16, {W, H}, {c.scale})) +
                           padded(filebytes(16, stored, N)) + nexthdu;
        const std::string want = hostbytes(c.pixtype, c.want, N);
        for (bool pipe : {false, true}) {
            for (size_t offset : {size_t(0), size_t(4), size_t(1)}) {
                fx::Input src(file, pipe);
                FITSHead h = ft_headread(src.chan);
                ASSERT_NE(h, nullptr);
                std::string mine(offset + want.size() + 64, '#');
                void *r = ft_dataread(src.chan, h, mine.data() + offset, c.pixtype);
                EXPECT_EQ(r, mine.data() + offset);
                EXPECT_TRUE(mine.compare(offset, want.size(), want) == 0)
                    << c.pixtype << " pipe " << pipe << " offset " << offset;
                EXPECT_EQ(mine.substr(0, offset), std::string(offset, '#'));
                EXPECT_EQ(mine.substr(offset + want.size()), std::string(64, '#'));
                EXPECT_TRUE(atnext(src.chan));
                ft_headfree(h, 1);
            }
            fx::Input src(file, pipe);
            FITSHead h = ft_headread(src.chan);
            ASSERT_NE(h, nullptr);
            Buffer r(static_cast<char *>(ft_dataread(src.chan, h, nullptr, c.pixtype)));
            ASSERT_NE(r, nullptr);
            EXPECT_TRUE(want.compare(0, want.size(), r.get(), want.size()) == 0);
            const size_t tail = (BLOCK - want.size() % BLOCK) % BLOCK;
            EXPECT_EQ(std::string(r.get() + want.size(), tail), std::string(tail, '\0'));
            EXPECT_TRUE(atnext(src.chan));
            ft_headfree(h, 1);
        }
    }
}

// A data unit is read as the channel gives it: through a transform stacked on the channel
// (whichever handle of the stack is passed), after input pushed back onto it, and stopping
// where an end-of-file character set on the channel ends the input, as the header reads do.
TEST(DataRead, WhatTheChannelGives) {
    const std::vector<double> stored = {1, 2, 26, 0x1a1a, -3};
    const std::string data = filebytes(16, stored, 3000);
    const std::string file = fx::blocks(image(16, {3000})) + padded(data) + nexthdu;
    Tcl_Interp *interp = Tcl_CreateInterp();
    Tcl_Obj *plain = Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(file.data()),
                                         static_cast<int>(file.size()));
    Tcl_IncrRefCount(plain);
    ASSERT_EQ(Tcl_ZlibDeflate(interp, TCL_ZLIB_FORMAT_GZIP, plain, 6, nullptr), TCL_OK);
    int n = 0;
    const unsigned char *gz = Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp), &n);
    const std::string packed(reinterpret_cast<const char *>(gz), static_cast<size_t>(n));
    Tcl_DecrRefCount(plain);

    for (bool top : {false, true}) {
        fx::TempFile tmp(packed);
        Tcl_Channel bottom = tmp.open();
        Tcl_RegisterChannel(interp, bottom);
        std::string push = std::string("zlib push gunzip ") + Tcl_GetChannelName(bottom);
        ASSERT_EQ(Tcl_Eval(interp, push.c_str()), TCL_OK) << Tcl_GetStringResult(interp);
        Tcl_Channel ch = top ? Tcl_GetTopChannel(bottom) : bottom;
        ASSERT_NE(Tcl_GetTopChannel(bottom), bottom);
        Tcl_SetChannelOption(nullptr, ch, "-translation", "binary");
        FITSHead h = ft_headread(ch);
        ASSERT_NE(h, nullptr);
        Buffer r(static_cast<char *>(ft_dataread(ch, h, nullptr, 0)));
        ASSERT_NE(r, nullptr) << "top " << top;
        EXPECT_TRUE(data.compare(0, data.size(), r.get(), data.size()) == 0) << "top " << top;
        EXPECT_TRUE(atnext(ch));
        ft_headfree(h, 1);
        Tcl_UnregisterChannel(interp, bottom);
    }

    // The caller took the first bytes of the data and gave them back in pieces, which the
    // channel queues ahead of its buffer.
    for (bool pipe : {false, true}) {
        fx::Input src(file, pipe);
        FITSHead h = ft_headread(src.chan);
        ASSERT_NE(h, nullptr);
        char head[3000];
        ASSERT_EQ(Tcl_Read(src.chan, head, 3000), 3000);
        Tcl_Ungets(src.chan, head + 1000, 2000, 0);
        Tcl_Ungets(src.chan, head + 10, 990, 0);
        Tcl_Ungets(src.chan, head, 10, 0);
        Buffer r(static_cast<char *>(ft_dataread(src.chan, h, nullptr, 0)));
        ASSERT_NE(r, nullptr) << "pipe " << pipe;
        EXPECT_TRUE(data.compare(0, data.size(), r.get(), data.size()) == 0) << "pipe " << pipe;
        EXPECT_TRUE(atnext(src.chan));
        ft_headfree(h, 1);
    }

    // The stored value 26 puts a byte 0x1a in the data.
    for (bool eofchar : {false, true}) {
        fx::TempFile tmp(file);
        Tcl_Channel ch = tmp.open();
        FITSHead h = ft_headread(ch);
        ASSERT_NE(h, nullptr);
        if (eofchar) Tcl_SetChannelOption(nullptr, ch, "-eofchar", "\x1a");
        Buffer r(static_cast<char *>(ft_dataread(ch, h, nullptr, 0)));
        EXPECT_EQ(r == nullptr, eofchar);
        ft_headfree(h, 1);
        Tcl_Close(nullptr, ch);
    }
    Tcl_DeleteInterp(interp);
}

TEST(DataRead, SpotValues) {
    // One element of each case, through the value helpers, so a failure names the number.
    for (const auto &c : readcases) {
        std::string file =
            fx::blocks(image(c.bitpix, {static_cast<int>(c.stored.size())}, c.extra)) +
            padded(filebytes(c.bitpix, c.stored, c.stored.size()));
        fx::TempFile tmp(file);
        Tcl_Channel in = tmp.open();
        FITSHead h = ft_headread(in);
        ASSERT_NE(h, nullptr);
        Buffer r(static_cast<char *>(ft_dataread(in, h, nullptr, c.pixtype)));
        ASSERT_NE(r, nullptr);
        int code = c.pixtype == -1 ? c.bitpix : c.pixtype;
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_EQ(get(r.get() + i * width(code), code), c.want[i])
                << c.what << " element " << i;
        ft_headfree(h, 1);
        Tcl_Close(nullptr, in);
    }
}

TEST(DataRead, RawBytesFillIncluded) {
    std::string data = filebytes(16, {1, -2, 300}, 1000);
    std::string unit = padded(data);
    unit[unit.size() - 1] = 'F'; // the fill comes back as stored
    std::string file = fx::blocks(image(16, {1000})) + unit + nexthdu;
    for (bool pipe : {false, true}) {
        for (bool own : {false, true}) {
            fx::Input src(file, pipe);
            Tcl_Channel in = src.chan;
            FITSHead h = ft_headread(in);
            ASSERT_NE(h, nullptr);
            std::string mine(unit.size() + 16, '#');
            char *r = static_cast<char *>(ft_dataread(in, h, own ? mine.data() : nullptr, 0));
            ASSERT_NE(r, nullptr);
            EXPECT_TRUE(std::string(r, unit.size()) == unit);
            if (own) {
                EXPECT_EQ(mine.substr(unit.size()), std::string(16, '#'));
            } else {
                std::free(r);
            }
            EXPECT_TRUE(atnext(in));
            ft_headfree(h, 1);
        }
    }
}

TEST(DataRead, FileEndingInsideTheFillOrShortOfTheData) {
    // 1000 shorts: 2000 data bytes, 880 of fill.
    std::string head = fx::blocks(image(16, {1000}, {"BZERO   =                32768"}));
    std::string data = filebytes(16, {-32768, 5}, 1000);
    struct Case {
        size_t keep; // bytes of the data unit in the file
        bool ok;
    } cases[] = {{2880, true}, {2100, true}, {2000, true}, {1999, false}, {0, false}};
    for (auto c : cases) {
        std::string file = head + padded(data).substr(0, c.keep);
        for (int pixtype : {0, -1, -32}) {
            for (bool pipe : {false, true}) {
                for (bool own : {false, true}) {
                    fx::Input src(file, pipe);
                    Tcl_Channel in = src.chan;
                    FITSHead h = ft_headread(in);
                    ASSERT_NE(h, nullptr);
                    std::vector<char> mine(BLOCK * 2);
                    void *r = ft_dataread(in, h, own ? mine.data() : nullptr, pixtype);
                    EXPECT_EQ(r != nullptr, c.ok) << c.keep << " " << pixtype << pipe << own;
                    if (r && pixtype == -32) {
                        EXPECT_EQ(get(static_cast<char *>(r) + 4, -32), 32773.0);
                    }
                    if (r && pixtype == 0) { // a new buffer is zero where the file ended
                        EXPECT_EQ(static_cast<char *>(r)[2879], own ? mine[2879] : '\0');
                    }
                    if (r != mine.data()) std::free(r);
                    ft_headfree(h, 1);
                }
            }
        }
    }
}

TEST(DataRead, NoDataGivesAnEmptyBufferAndTableHdusAreNotScaled) {
    std::string file = fx::blocks(image(16, {})) + nexthdu;
    fx::TempFile tmp(file);
    Tcl_Channel in = tmp.open();
    FITSHead h = ft_headread(in);
    ASSERT_NE(h, nullptr);
    for (int pixtype : {0, -1, -64}) {
        void *r = ft_dataread(in, h, nullptr, pixtype);
        EXPECT_NE(r, nullptr) << pixtype;
        std::free(r);
    }
    EXPECT_TRUE(atnext(in));
    ft_headfree(h, 1);
    Tcl_Close(nullptr, in);

    // A binary table has no image description: BZERO does not apply.
    std::string table =
        fx::blocks({"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                    "NAXIS   =                    2", "NAXIS1  =                    4",
                    "NAXIS2  =                    2", "PCOUNT  =                    0",
                    "GCOUNT  =                    1", "TFIELDS =                    1",
                    "TFORM1  = '4B      '", "BZERO   =                  100"}) +
        padded("\1\2\3\4\5\6\7\10");
    fx::TempFile ttmp(table);
    in = ttmp.open();
    h = ft_headread(in);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->image, nullptr);
    Buffer r(static_cast<char *>(ft_dataread(in, h, nullptr, -32)));
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 8; i++) EXPECT_EQ(get(r.get() + 4 * i, -32), i + 1);
    ft_headfree(h, 1);
    Tcl_Close(nullptr, in);
}

// ---- writing ------------------------------------------------------------------------------------

// Writes a header and its data; returns the file's bytes.
std::string writeout(FITSHead h, void *data, int pixtype, int *result) {
    fx::TempFile out;
    Tcl_Channel ch = out.open("w");
    ft_headwrite(ch, h);
    *result = ft_datawrite(ch, h, data, pixtype);
    Tcl_Close(nullptr, ch);
    return out.contents();
}

TEST(DataWrite, FillToTheBlockBoundary) {
    struct Case {
        int bitpix, naxis1;
        size_t data, fill;
    } cases[] = {{8, 100, 100, 2780}, {16, 2880, 5760, 0}, {-64, 1, 8, 2872}, {8, 0, 0, 0}};
    for (auto c : cases) {
        FITSHead h = fx::head(image(c.bitpix, {c.naxis1}));
        std::string mem(c.data, 'd');
        int ok = 0;
        std::string file = writeout(h, mem.data(), 0, &ok);
        EXPECT_EQ(ok, 1);
        EXPECT_TRUE(file.substr(BLOCK) == mem + std::string(c.fill, '\0')) << c.data;
        ft_headfree(h, 1);
    }
}

TEST(DataWrite, ByteOrderOfTheCallersBuffer) {
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian host only";
    FITSHead h = fx::head(image(16, {3}));
    const std::string host = hostbytes(16, {1, -2, 0x1234}, 3);
    const std::string big = filebytes(16, {1, -2, 0x1234}, 3);
    int ok = 0;
    // Same widths: the caller's buffer is put into file order and written from there.
    std::string mem = host;
    std::string file = writeout(h, mem.data(), -1, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(mem, big);
    EXPECT_EQ(file.substr(BLOCK, 6), big);
    // Raw: written as it stands, left as it was.
    mem = big;
    file = writeout(h, mem.data(), 0, &ok);
    EXPECT_EQ(mem, big);
    EXPECT_EQ(file.substr(BLOCK, 6), big);
    ft_headfree(h, 1);
}

struct WriteCase {
    const char *what;
    int bitpix;
    std::vector<std::string> extra;
    int pixtype;
    std::vector<double> values; // in memory
    std::vector<double> stored; // in the file
};

const std::vector<WriteCase> writecases = {
    {"unsigned into short with BZERO",
     16,
     {"BZERO   =                32768"},
     4112,
     {0, 1, 32768, 65535},
     {-32768, -32767, 0, 32767}},
    {"float into short with BZERO",
     16,
     {"BZERO   =                32768"},
     -32,
     {0, 65535, 40000},
     {-32768, 32767, 7232}},
    {"double into float", -32, {}, -64, {1.5, -2.25, 1048576}, {1.5, -2.25, 1048576}},
    {"double into int with scale",
     32,
     {"BSCALE  =                  2.0", "BZERO   =                 10.0"},
     -64,
     {10, 12, -10},
     {0, 1, -10}},
    {"short into bytes", 8, {}, 16, {0, 200, 255}, {0, 200, 255}},
    {"double as is", -64, {}, -1, {3.5, -1e300}, {3.5, -1e300}},
    {"int as is", 32, {}, 32, {INT_MIN, 5}, {INT_MIN, 5}},
};

TEST(DataWrite, ConvertedAndScaledThenReadBack) {
    for (const auto &c : writecases) {
        FITSHead h = fx::head(image(c.bitpix, {NX, NY}, c.extra));
        int code = c.pixtype == -1 ? c.bitpix : c.pixtype;
        const std::string values = hostbytes(code, c.values, NPIX);
        std::string mem = values;
        int ok = 0;
        std::string file = writeout(h, mem.data(), c.pixtype, &ok);
        EXPECT_EQ(ok, 1) << c.what;
        EXPECT_TRUE(file.substr(BLOCK) == padded(filebytes(c.bitpix, c.stored, NPIX))) << c.what;
        // The caller's buffer is left alone when the widths differ.
        if (width(code) != width(c.bitpix)) {
            EXPECT_TRUE(mem == values) << c.what;
        }

        fx::TempFile tmp(file);
        Tcl_Channel in = tmp.open();
        FITSHead back = ft_headread(in);
        ASSERT_NE(back, nullptr);
        Buffer r(static_cast<char *>(ft_dataread(in, back, nullptr, c.pixtype)));
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(std::string(r.get(), values.size()) == values) << c.what;
        ft_headfree(back, 1);
        ft_headfree(h, 1);
        Tcl_Close(nullptr, in);
    }
}

TEST(DataWrite, FailedWritesReportZero) {
    FITSHead h = fx::head(image(16, {NX, NY}, {"BZERO   =                32768"}));
    fx::TempFile ro("");
    Tcl_Channel ch = ro.open("r");
    for (int pixtype : {0, -1, -32}) {
        std::string mem(NPIX * 4, '\0');
        EXPECT_EQ(ft_datawrite(ch, h, mem.data(), pixtype), 0) << pixtype;
    }
    Tcl_Close(nullptr, ch);
    ft_headfree(h, 1);
}

} // namespace
