// test_bigfiles.cpp -- data units of 2 GiB and more and headers past 4 GiB, in sparse files: a
// header is written where it belongs and the file is extended to its full size, so the tests
// cost no disk and the data read back as zeros.
#include "fixtures.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr long long BLOCK = 2880;

// A sparse file: blocks of bytes at given positions, the rest holes up to `size`.
struct SparseFile {
    std::string path;
    SparseFile(const std::vector<std::pair<long long, std::string>> &parts, long long size) {
        char tmpl[] = "/tmp/kelpa-big-XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        for (const auto &[at, bytes] : parts)
            if (pwrite(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
                ADD_FAILURE() << "pwrite";
        if (ftruncate(fd, size) != 0) ADD_FAILURE() << "ftruncate";
        close(fd);
    }
    ~SparseFile() { std::remove(path.c_str()); }
    Tcl_Channel open(const char *mode = "r") const {
        Tcl_Channel ch = Tcl_OpenFileChannel(nullptr, path.c_str(), mode, 0644);
        if (ch) Tcl_SetChannelOption(nullptr, ch, "-translation", "binary");
        return ch;
    }
};

long long units(long long bytes) {
    return (bytes + BLOCK - 1) / BLOCK * BLOCK;
}

// Three HDUs: a primary float image of 32768 x 40960 (a 5 GiB data unit), an image extension
// of ten 16-bit values that starts past 4 GiB, and a small binary table after it.
struct ThreeHDUs {
    static constexpr long long BIG = 32768LL * 40960 * 4;
    long long at1 = BLOCK + units(BIG), at2 = at1 + 2 * BLOCK, end = at2 + 2 * BLOCK;
    std::string pixels;
    SparseFile file;
    static std::string values() {
        std::string v;
        for (int i = 0; i < 10; i++) v += {static_cast<char>(0), static_cast<char>(i * 3)};
        return v;
    }
    ThreeHDUs()
        : pixels(values()),
          file(
              {{0, fx::blocks({"SIMPLE  =                    T", "BITPIX  =                  -32",
                               "NAXIS   =                    2", "NAXIS1  =                32768",
                               "NAXIS2  =                40960"})},
               {at1, fx::blocks({"XTENSION= 'IMAGE   '", "BITPIX  =                   16",
                                 "NAXIS   =                    1", "NAXIS1  =                   10",
                                 "PCOUNT  =                    0", "GCOUNT  =                    1",
                                 "EXTNAME = 'PAST4G'"}) +
                         pixels},
               {at2, fx::blocks({"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                                 "NAXIS   =                    2", "NAXIS1  =                    4",
                                 "NAXIS2  =                    3", "PCOUNT  =                    0",
                                 "GCOUNT  =                    1", "TFIELDS =                    1",
                                 "TFORM1  = '1J      '"})}},
              at2 + 2 * BLOCK) {}
};

TEST(BigFiles, WalkBySeekPastFourGiB) {
    // Every position and size is exact in the 64-bit fields; the classic ones show -1 where a
    // value passes 32 bits, and the skips land on each next header.
    ThreeHDUs f;
    Tcl_Channel ch = f.file.open();
    FITSHead h = ft_headread(ch);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->seek64, 0);
    EXPECT_EQ(h->data64, BLOCK);
    ASSERT_NE(h->basic, nullptr);
    EXPECT_EQ(h->basic->databytes64, ThreeHDUs::BIG);
    EXPECT_EQ(h->basic->datapixls64, 32768LL * 40960);
    EXPECT_EQ(h->basic->databloks64, units(ThreeHDUs::BIG) / BLOCK);
    EXPECT_EQ(h->basic->naxis64[1], 40960);
    EXPECT_EQ(h->basic->databytes, -1);
    EXPECT_EQ(h->basic->datapixls, -1);
    EXPECT_EQ(h->basic->databloks, -1);
    EXPECT_EQ(h->basic->naxis[1], 40960);
    EXPECT_EQ(ft_dataskip(ch, h, nullptr), f.at1);
    ft_headfree(h, 1);

    h = ft_headread(ch);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->seek64, f.at1);
    EXPECT_EQ(h->data64, f.at1 + BLOCK);
    EXPECT_EQ(h->seek, -1);
    EXPECT_EQ(h->data, -1);
    auto *values = static_cast<short *>(ft_dataread(ch, h, nullptr, 16));
    ASSERT_NE(values, nullptr);
    for (int i = 0; i < 10; i++) EXPECT_EQ(values[i], i * 3);
    std::free(values);
    // Back to the header, by its exact position, then past its data by seek.
    EXPECT_EQ(ft_headseek(ch, h), 1);
    EXPECT_EQ(Tcl_Tell(ch), f.at1);
    EXPECT_EQ(ft_dataseek(ch, h), 1);
    EXPECT_EQ(Tcl_Tell(ch), f.at1 + BLOCK);
    EXPECT_EQ(ft_dataskip(ch, h, nullptr), f.at2);
    ft_headfree(h, 1);

    h = ft_headread(ch);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->table, nullptr);
    EXPECT_EQ(h->table->theap, 12);
    EXPECT_EQ(ft_dataskip(ch, h, nullptr), f.end);
    ft_headfree(h, 1);
    EXPECT_EQ(ft_headread(ch), nullptr);
    EXPECT_EQ(ft_error(), FT_EEOF);
    Tcl_Close(nullptr, ch);
}

TEST(BigFiles, CopyAUnitPastTwoGiB) {
    // The copy path moves a unit of more than 2^31 bytes whole and stops at the next header.
    const long long big = (1LL << 31) + 1000;
    const long long next = BLOCK + units(big);
    SparseFile file(
        {{0, fx::blocks({"SIMPLE  =                    T", "BITPIX  =                    8",
                         "NAXIS   =                    1", "NAXIS1  =           2147484648"})},
         {BLOCK + big - 4, "tail"},
         {next, fx::blocks({"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                            "NAXIS   =                    0"})}},
        next + BLOCK);
    Tcl_Channel in = file.open();
    Tcl_Channel out = Tcl_OpenFileChannel(nullptr, "/dev/null", "w", 0);
    ASSERT_NE(out, nullptr);
    // Large channel buffers keep the 2 GiB of zeros to a few thousand system calls.
    Tcl_SetChannelBufferSize(in, 1 << 20);
    Tcl_SetChannelBufferSize(out, 1 << 20);
    FITSHead h = ft_headread(in);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->basic->databytes64, big);
    EXPECT_EQ(ft_dataskip(in, h, out), 0);
    EXPECT_EQ(Tcl_Tell(in), next);
    ft_headfree(h, 1);
    h = ft_headread(in);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->seek64, next);
    ft_headfree(h, 1);
    Tcl_Close(nullptr, in);
    Tcl_Close(nullptr, out);
}

TEST(BigFiles, ReadMoreThanTwoToTheThirtyOneElements) {
    // Reads a unit of 2^31 + 100 bytes into memory, raw and converted to 8-bit: 4 GiB of
    // memory and a few seconds, so only when KELPA_BIGMEM is set.
    if (!std::getenv("KELPA_BIGMEM")) GTEST_SKIP() << "set KELPA_BIGMEM=1 to run";
    const long long big = (1LL << 31) + 100;
    SparseFile file(
        {{0, fx::blocks({"SIMPLE  =                    T", "BITPIX  =                    8",
                         "NAXIS   =                    1", "NAXIS1  =           2147483748"})},
         {BLOCK, "first"},
         {BLOCK + big - 4, "last"}},
        BLOCK + units(big));
    for (int pixtype : {0, 8}) {
        Tcl_Channel in = file.open();
        FITSHead h = ft_headread(in);
        ASSERT_NE(h, nullptr);
        auto *d = static_cast<char *>(ft_dataread(in, h, nullptr, pixtype));
        ASSERT_NE(d, nullptr) << ft_strerror(ft_error());
        EXPECT_EQ(std::string(d, 5), "first");
        EXPECT_EQ(std::string(d + big - 4, 4), "last");
        EXPECT_EQ(d[big / 2], 0);
        std::free(d);
        ft_headfree(h, 1);
        Tcl_Close(nullptr, in);
    }
}

} // namespace
