// test_tilebad.cpp -- damaged tile-compressed images: tiles that lie about their sizes, streams
// that end early or code impossible things, arrays outside the heap, headers that contradict
// themselves, data units cut short, and real files with bytes flipped. Each read fails with its
// reason, or decodes, and never reads or writes outside its buffers (the sanitizer run checks).
#include "fixtures.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <zlib.h>

namespace {

struct freer {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, freer>;

std::string be32(long long v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(static_cast<uint64_t>(v) >> (24 - 8 * i));
    return s;
}

// A tile-compressed HDU: the table's cards, these cards for the image, one row per tile with
// the descriptor of its bytes in a 1P<letter> column (`rows` replaces the descriptors when
// given), the tiles back to back in the heap, and the fill.
std::string hdu(const std::vector<std::string> &zcards, const std::vector<std::string> &tiles,
                char letter = 'B', const std::string &rows = "", int rowbytes = 8,
                int tfields = 1) {
    std::string heap, table;
    const int size = letter == 'I' ? 2 : letter == 'J' ? 4 : 1;
    for (const std::string &t : tiles) {
        table += be32(static_cast<long long>(t.size()) / size) +
                 be32(static_cast<long long>(heap.size()));
        heap += t;
    }
    if (!rows.empty()) table = rows;
    const long long nrows = static_cast<long long>(table.size()) / rowbytes;
    char buf[4][81];
    std::snprintf(buf[0], 81, "NAXIS2  = %20lld", nrows);
    std::snprintf(buf[1], 81, "PCOUNT  = %20zu", heap.size());
    std::snprintf(buf[2], 81, "TFORM1  = '1P%c     '", letter);
    std::snprintf(buf[3], 81, "NAXIS1  = %20d", rowbytes);
    char fields[81];
    std::snprintf(fields, 81, "TFIELDS = %20d", tfields);
    std::vector<std::string> cards = {"XTENSION= 'BINTABLE'",
                                      "BITPIX  =                    8",
                                      "NAXIS   =                    2",
                                      buf[3],
                                      buf[0],
                                      buf[1],
                                      "GCOUNT  =                    1",
                                      fields,
                                      "TTYPE1  = 'COMPRESSED_DATA'",
                                      buf[2],
                                      "ZIMAGE  =                    T"};
    cards.insert(cards.end(), zcards.begin(), zcards.end());
    std::string data = table + heap;
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    return fx::blocks(cards) + data;
}

// The Z cards of an image of BITPIX 16 and these axes (tiles of whole rows) with this algorithm.
std::vector<std::string> image16(const char *cmp, long long nx, long long ny = 1,
                                 std::vector<std::string> more = {}) {
    char a[81], b[81], c[81];
    std::snprintf(a, 81, "ZCMPTYPE= '%s'", cmp);
    std::snprintf(b, 81, "ZNAXIS1 = %20lld", nx);
    std::snprintf(c, 81, "ZNAXIS2 = %20lld", ny);
    std::vector<std::string> z = {a, "ZBITPIX =                   16",
                                  "ZNAXIS  =                    2", b, c};
    z.insert(z.end(), more.begin(), more.end());
    return z;
}

struct Result {
    Buffer data;
    int error;
};

// Reads the first HDU of bytes as a tile-compressed image (int16), from a file or a pipe.
Result readtiles(const std::string &bytes, bool viapipe = false, int threads = 1) {
    fx::Input in(bytes, viapipe);
    FITSHead h = ft_headread(in.chan);
    if (!h) return {nullptr, -1};
    Result r{Buffer(static_cast<char *>(ft_tileread(in.chan, h, nullptr, 16, threads))),
             ft_error()};
    ft_headfree(h, 1);
    return r;
}

std::string gz(const std::string &raw) {
    uLongf n = compressBound(raw.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(raw.data()),
             raw.size());
    out.resize(n);
    return out;
}

// A Rice tile of 2-byte pixels: first value 5, then one block whose differences are all zero.
const std::string riceflat("\x00\x05\x00", 3);

TEST(TileBad, HandMadeTilesDecodeWhenWhole) {
    // The controls for the damaged forms below: each of these decodes to what it says.
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<short> want;
    } cases[] = {
        {"rice flat block",
         hdu(image16("RICE_1", 4, 1,
                     {"ZNAME1  = 'BLOCKSIZE'", "ZVAL1   =                   16",
                      "ZNAME2  = 'BYTEPIX '", "ZVAL2   =                    2"}),
             {riceflat}),
         {5, 5, 5, 5}},
        // PLIO: header of 7 words (length 9), then "set 3 pixels to high" twice with high 1, 2.
        {"plio",
         hdu(image16("PLIO_1", 4),
             {std::string(
                 "\x00\x00\x00\x07\xff\x9c\x00\x09\x00\x00\x00\x00\x00\x00\x40\x03\x60\x01", 18)},
             'I'),
         {1, 1, 1, 2}},
        {"gzip",
         hdu(image16("GZIP_1", 3), {gz(std::string("\x00\x01\xff\xff\x80\x00", 6))}),
         {1, -1, -32768}},
        {"nocompress",
         hdu(image16("NOCOMPRESS", 2), {std::string("\x12\x34\xfe\xdc", 4)}),
         {0x1234, static_cast<short>(0xfedc)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = readtiles(c.bytes);
        ASSERT_NE(r.data, nullptr) << ft_strerror(r.error);
        EXPECT_EQ(std::vector<short>(reinterpret_cast<short *>(r.data.get()),
                                     reinterpret_cast<short *>(r.data.get()) + c.want.size()),
                  c.want);
    }
}

// Quantized floats with their scale, zero and blank in columns of each row: two tiles of two
// pixels, 32-bit integers gzipped.
TEST(TileBad, QuantizedTilesTakeTheirRowsColumns) {
    auto be64 = [](double d) {
        uint64_t v;
        std::memcpy(&v, &d, 8);
        return be32(static_cast<long long>(v >> 32)) + be32(static_cast<long long>(v & 0xffffffff));
    };
    const std::string t1 = gz(be32(10) + be32(-7)), t2 = gz(be32(-2147483646) + be32(3));
    std::string rows = be32(static_cast<long long>(t1.size())) + be32(0) + be64(0.5) + be64(100) +
                       be32(-7) + be32(static_cast<long long>(t2.size())) +
                       be32(static_cast<long long>(t1.size())) + be64(2) + be64(-1) + be32(3);
    for (const char *dither : {"NO_DITHER", "SUBTRACTIVE_DITHER_2"}) {
        SCOPED_TRACE(dither);
        char q[81];
        std::snprintf(q, sizeof q, "ZQUANTIZ= '%s'", dither);
        std::string bytes =
            hdu({"ZCMPTYPE= 'GZIP_1  '", "ZBITPIX =                  -32",
                 "ZNAXIS  =                    2", "ZNAXIS1 =                    2",
                 "ZNAXIS2 =                    2", q, "ZDITHER0=                    1",
                 "TTYPE2  = 'ZSCALE  '", "TFORM2  = '1D      '", "TTYPE3  = 'ZZERO   '",
                 "TFORM3  = '1D      '", "TTYPE4  = 'ZBLANK  '", "TFORM4  = '1J      '"},
                {t1, t2}, 'B', rows, 28, 4);
        fx::Input in(bytes, false);
        FITSHead h = ft_headread(in.chan);
        ASSERT_NE(h, nullptr);
        Buffer got(static_cast<char *>(ft_tileread(in.chan, h, nullptr, -64, 1)));
        ASSERT_NE(got, nullptr) << ft_strerror(ft_error());
        const double *v = reinterpret_cast<const double *>(got.get());
        if (dither[0] == 'N') {
            EXPECT_EQ(v[0], 10 * 0.5 + 100);
            EXPECT_TRUE(std::isnan(v[1])); // the first row's ZBLANK, -7
            EXPECT_EQ(v[2], static_cast<double>(static_cast<float>(-2147483646 * 2.0 - 1)));
            EXPECT_TRUE(std::isnan(v[3])); // the second row's ZBLANK, 3
        } else {
            EXPECT_NEAR(v[0], 105, 0.25); // dithered within half a step
            EXPECT_EQ(v[2], 0.0);         // a zero kept as zero
            EXPECT_TRUE(std::isnan(v[1]));
            EXPECT_TRUE(std::isnan(v[3]));
        }
        ft_headfree(h, 1);
    }
}

TEST(TileBad, TilesThatLieAboutTheirSizes) {
    const std::vector<std::string> rice4 = {
        "ZNAME1  = 'BLOCKSIZE'", "ZVAL1   =                   32", "ZNAME2  = 'BYTEPIX '",
        "ZVAL2   =                    4"};
    const std::string hstart = std::string("\xdd\x99", 2);
    auto hhead = [&](long long nx, long long ny, int planes) {
        return hstart + be32(nx) + be32(ny) + be32(0) + std::string(8, '\0') +
               std::string(3, static_cast<char>(planes));
    };
    // A PLIO list: header of 7 words with the list's length, then the instructions.
    auto plio = [](long long len, const std::string &ops) {
        return std::string("\x00\x00\x00\x07\xff\x9c", 6) +
               std::string(1, static_cast<char>(len >> 8)) +
               std::string(1, static_cast<char>(len)) + std::string(6, '\0') + ops;
    };
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        // Rice
        {"rice image wider than its tile",
         hdu(image16("RICE_1", 4000), {riceflat + std::string(3, '\x11')})},
        {"rice stream cut inside its first value",
         hdu(image16("RICE_1", 4), {std::string("\x00", 1)})},
        {"rice stream ends before a block", hdu(image16("RICE_1", 100), {riceflat})},
        {"rice block code beyond the width",
         hdu(image16("RICE_1", 4, 1, rice4), {std::string("\x00\x00\x00\x05\xf8", 5)})},
        {"rice run of zeros to the end",
         hdu(image16("RICE_1", 4), {std::string("\x00\x05\x20", 3) + std::string(64, '\0')})},
        {"rice verbatim block cut short",
         hdu(image16("RICE_1", 4), {std::string("\x00\x05\xf0\x00\x00", 5)})},
        // H-compress
        {"hcompress wrong magic",
         hdu(image16("HCOMPRESS_1", 4, 4, {"ZTILE2  =                    4"}),
             {std::string("\xdd\x98", 2) + hhead(4, 4, 0).substr(2)})},
        {"hcompress shape of another tile",
         hdu(image16("HCOMPRESS_1", 4, 4, {"ZTILE2  =                    4"}),
             {hhead(3, 4, 0) + std::string(1, '\0')})},
        {"hcompress more planes than bits",
         hdu(image16("HCOMPRESS_1", 4, 4, {"ZTILE2  =                    4"}),
             {hhead(4, 4, 65) + std::string(64, '\xff')})},
        {"hcompress stream ends in its planes",
         hdu(image16("HCOMPRESS_1", 4, 4, {"ZTILE2  =                    4"}), {hhead(4, 4, 3)})},
        {"hcompress bad plane format",
         hdu(image16("HCOMPRESS_1", 4, 4, {"ZTILE2  =                    4"}),
             {hhead(4, 4, 1) + std::string("\x70", 1)})},
        {"hcompress no end code",
         hdu(image16("HCOMPRESS_1", 4, 4, {"ZTILE2  =                    4"}),
             {hhead(4, 4, 0) + std::string("\xf0", 1)})},
        {"hcompress header cut",
         hdu(image16("HCOMPRESS_1", 4, 4, {"ZTILE2  =                    4"}),
             {hhead(4, 4, 0).substr(0, 20)})},
        // PLIO
        {"plio run past the tile",
         hdu(image16("PLIO_1", 4), {plio(8, std::string("\x40\x09", 2))}, 'I')},
        {"plio list longer than its bytes",
         hdu(image16("PLIO_1", 4), {plio(500, std::string("\x40\x02", 2))}, 'I')},
        {"plio set-high without its word",
         hdu(image16("PLIO_1", 4), {plio(8, std::string("\x10\x02", 2))}, 'I')},
        {"plio header cut", hdu(image16("PLIO_1", 4), {std::string("\x00\x00\x00", 3)}, 'I')},
        // gzip
        {"gzip inflates past the tile", hdu(image16("GZIP_1", 3), {gz(std::string(600, '\1'))})},
        {"gzip holds a part of a pixel", hdu(image16("GZIP_2", 3), {gz(std::string(7, '\1'))})},
        {"gzip stream cut", hdu(image16("GZIP_1", 3), {gz(std::string(6, '\1')).substr(0, 8)})},
        {"gzip garbage", hdu(image16("GZIP_1", 3), {std::string(20, '\x55')})},
        {"nocompress short tile", hdu(image16("NOCOMPRESS", 3), {std::string(4, '\1')})},
        // Descriptors
        {"array beyond the heap", hdu(image16("RICE_1", 4), {riceflat}, 'B', be32(3) + be32(1))},
        {"array at a negative offset",
         hdu(image16("RICE_1", 4), {riceflat}, 'B', be32(3) + be32(-2))},
        {"negative element count", hdu(image16("RICE_1", 4), {riceflat}, 'B', be32(-3) + be32(0))},
        {"tile with no bytes anywhere",
         hdu(image16("RICE_1", 4), {riceflat}, 'B', be32(0) + be32(0))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool viapipe : {false, true}) {
            Result r = readtiles(c.bytes, viapipe);
            EXPECT_EQ(r.data, nullptr);
            EXPECT_EQ(r.error, FT_EBADDATA) << ft_strerror(r.error);
        }
    }
}

TEST(TileBad, HeadersThatContradictThemselves) {
    struct Case {
        const char *name;
        std::vector<std::string> zcards;
        int error;
    } cases[] = {
        {"unknown algorithm", image16("LZ4_1", 4), FT_EBADHEAD},
        {"fewer rows than tiles", image16("RICE_1", 4, 2), FT_EBADHEAD},
        {"tile of no pixels", image16("RICE_1", 4, 1, {"ZTILE1  =                    0"}),
         FT_EBADHEAD},
        {"three-byte Rice pixels",
         image16("RICE_1", 4, 1, {"ZNAME1  = 'BYTEPIX '", "ZVAL1   =                    3"}),
         FT_EBADHEAD},
        {"unknown dither",
         {"ZCMPTYPE= 'RICE_1'", "ZBITPIX =                  -32", "ZNAXIS  =                    1",
          "ZNAXIS1 =                    4", "ZSCALE  =                  0.5", "ZQUANTIZ= 'WOBBLE'"},
         FT_EBADHEAD},
        {"Rice of floats never quantized",
         {"ZCMPTYPE= 'RICE_1'", "ZBITPIX =                  -32", "ZNAXIS  =                    1",
          "ZNAXIS1 =                    4"},
         FT_EBADHEAD},
        {"64-bit integers",
         {"ZCMPTYPE= 'GZIP_1'", "ZBITPIX =                   64", "ZNAXIS  =                    1",
          "ZNAXIS1 =                    4"},
         FT_EBADHEAD},
        {"eleven axes",
         {"ZCMPTYPE= 'GZIP_1'", "ZBITPIX =                   16", "ZNAXIS  =                   11"},
         FT_EBADHEAD},
        {"axes whose product overflows", image16("RICE_1", 1LL << 40, 1LL << 40), FT_ETOOBIG},
        {"heap before the rows", image16("RICE_1", 4, 1, {"THEAP   =                    3"}),
         FT_EBADHEAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = readtiles(hdu(c.zcards, {riceflat}));
        EXPECT_EQ(r.data, nullptr);
        EXPECT_EQ(r.error, c.error) << ft_strerror(r.error);
    }
    // No COMPRESSED_DATA column at all.
    std::string bytes = hdu(image16("RICE_1", 4), {riceflat});
    bytes.replace(bytes.find("COMPRESSED_DATA"), 15, "SOMETHING_ELSE ");
    EXPECT_EQ(readtiles(bytes).error, FT_EBADHEAD);

    // Arguments: unknown pixel types, sections outside the image, null channel or header.
    fx::Input in(hdu(image16("RICE_1", 4), {riceflat}), false);
    FITSHead h = ft_headread(in.chan);
    ASSERT_NE(h, nullptr);
    for (int pixtype : {64, 7, -16}) {
        EXPECT_EQ(ft_tileread(in.chan, h, nullptr, pixtype, 1), nullptr);
        EXPECT_EQ(ft_error(), FT_EARG);
        ASSERT_EQ(ft_dataseek(in.chan, h), 1);
    }
    const long long first[] = {2, 1}, last[] = {5, 1}, low[] = {0, 1}, turned[] = {1, 1};
    EXPECT_EQ(ft_tilesection(in.chan, h, first, last, nullptr, 16, 1), nullptr); // past axis 1
    EXPECT_EQ(ft_error(), FT_EARG);
    EXPECT_EQ(ft_tilesection(in.chan, h, low, first, nullptr, 16, 1), nullptr);
    EXPECT_EQ(ft_error(), FT_EARG);
    EXPECT_EQ(ft_tilesection(in.chan, h, first, turned, nullptr, 16, 1), nullptr);
    EXPECT_EQ(ft_error(), FT_EARG);
    EXPECT_EQ(ft_tileread(nullptr, h, nullptr, 16, 1), nullptr);
    EXPECT_EQ(ft_tileread(in.chan, nullptr, nullptr, 16, 1), nullptr);
    // None of them moved the channel: a good section still reads from where it stands.
    const long long to[] = {3, 1};
    Buffer part(static_cast<char *>(ft_tilesection(in.chan, h, first, to, nullptr, 16, 1)));
    ASSERT_NE(part, nullptr) << ft_strerror(ft_error());
    EXPECT_EQ(reinterpret_cast<short *>(part.get())[1], 5);
    ft_headfree(h, 1);
}

TEST(TileBad, DataUnitsThatEndEarly) {
    // Three tiles; the channel ends inside the heap (the second tile), or inside the rows.
    const std::string whole = hdu(image16("RICE_1", 4, 3), {riceflat, riceflat, riceflat});
    const size_t data = 2880; // one header block
    for (size_t cut : {data + 4, data + 24 + 5}) {
        for (bool viapipe : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "cut at " << cut << (viapipe ? " via pipe" : ""));
            Result r = readtiles(whole.substr(0, cut), viapipe);
            EXPECT_EQ(r.data, nullptr);
            EXPECT_EQ(r.error, FT_EDATATRUNC) << ft_strerror(r.error);
        }
    }
    // A header that declares 2^40 rows of 2^40 tiles over a few bytes: nothing is allocated or
    // listed for them before their rows are there.
    std::string huge = hdu(image16("RICE_1", 4, 1LL << 40), {riceflat});
    for (const char *key : {"NAXIS2  = ", "ZNAXIS2 = "}) {
        const size_t at = huge.find(key);
        ASSERT_NE(at, std::string::npos);
        huge.replace(at + 10, 20, "       1099511627776");
    }
    for (bool viapipe : {false, true}) {
        Result r = readtiles(huge, viapipe);
        EXPECT_EQ(r.data, nullptr);
        EXPECT_EQ(r.error, FT_EDATATRUNC) << ft_strerror(r.error);
    }
    // Inside the fill is still a whole unit.
    Result r = readtiles(whole.substr(0, data + 24 + 9));
    ASSERT_NE(r.data, nullptr) << ft_strerror(r.error);
}

// Real tiles of every algorithm with bytes flipped or cut: whatever they decode to, the read
// fails only with FT_EBADDATA and stays inside its buffers; and a damaged tile among many
// stops a threaded read the same way.
TEST(TileBad, RealTilesFlippedAndCut) {
    if (std::system("command -v fpack >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "fpack (libcfitsio-bin) is needed";
    // A 16-bit image of a ramp with noise, compressed by each algorithm in 8 x 8 tiles.
    std::string image =
        fx::blocks({"SIMPLE  =                    T", "BITPIX  =                   16",
                    "NAXIS   =                    2", "NAXIS1  =                   24",
                    "NAXIS2  =                   16"});
    std::string pix;
    for (int i = 0; i < 24 * 16; i++) {
        const int v = 200 + i % 24 * 3 + (i * 7919) % 13;
        pix += static_cast<char>(v >> 8);
        pix += static_cast<char>(v);
    }
    pix.resize(2880, '\0');
    fx::TempFile src(image + pix);
    for (const char *how : {"-r", "-h", "-h -s 3", "-p", "-g1", "-g2"}) {
        SCOPED_TRACE(how);
        fx::TempFile out;
        std::remove(out.path.c_str());
        ASSERT_EQ(std::system(("fpack " + std::string(how) + " -t 8,8 -O " + out.path + " " +
                               src.path + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        const std::string file = out.contents();
        // Skip the empty primary: the compressed HDU starts after its one block.
        const std::string comp = file.substr(2880);
        Result good = readtiles(comp);
        ASSERT_NE(good.data, nullptr) << ft_strerror(good.error);
        fx::Input probe(comp, false);
        FITSHead h = ft_headread(probe.chan);
        ASSERT_NE(h, nullptr);
        const size_t data = static_cast<size_t>(h->data);
        const size_t heap = data + 8 * 6; // six rows of one descriptor
        const size_t end = heap + static_cast<size_t>(ft_headgeti(h, "PCOUNT", 0, 0, nullptr));
        ft_headfree(h, 1);
        for (size_t at = heap; at < end; at += 5) {
            for (int flip : {0x01, 0xff}) {
                std::string bad = comp;
                bad[at] = static_cast<char>(bad[at] ^ flip);
                Result r = readtiles(bad, false, at % 2 ? 3 : 1);
                if (!r.data) {
                    EXPECT_EQ(r.error, FT_EBADDATA) << "byte " << at;
                }
            }
        }
        // Each tile cut by one byte, by making its descriptor one element shorter.
        for (size_t row = 0; row < 6; row++) {
            std::string bad = comp;
            unsigned char *d = reinterpret_cast<unsigned char *>(&bad[data + row * 8]);
            uint32_t n = (uint32_t(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
            n -= 1;
            for (int i = 0; i < 4; i++) d[i] = static_cast<unsigned char>(n >> (24 - 8 * i));
            Result r = readtiles(bad, false, 2);
            if (!r.data) {
                EXPECT_EQ(r.error, FT_EBADDATA) << "row " << row;
            }
        }
    }
}

} // namespace
