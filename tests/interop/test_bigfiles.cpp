// test_bigfiles.cpp -- HDU positions and sizes past 32 bits, against CFITSIO: a sparse file with
// a 5 GiB data unit, a unit past 2 GiB and headers past 4 GiB (only its headers hold bytes).
#include "interop.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace interop;

// Truncates or blank-pads the text to one 80-character card.
std::string card(const std::string &text) {
    std::string c = text.substr(0, 80);
    c.resize(80, ' ');
    return c;
}

// Appends END and pads with blanks to a whole number of BLOCKs. Seven cards take 560 bytes, which
// pads to one BLOCK.
std::string header(const std::vector<std::string> &cards) {
    std::string s;
    for (const auto &c : cards) s += card(c);
    s += card("END");
    s.resize((s.size() + BLOCK - 1) / BLOCK * BLOCK, ' ');
    return s;
}

// Rounds a byte count up to a multiple of BLOCK in 64-bit arithmetic.
long long blocks(long long bytes) {
    return (bytes + BLOCK - 1) / BLOCK * BLOCK;
}

TEST(BigFile, PositionsAndSizesAgreeWithCfitsio) {
    TempDir dir;
    const std::string path = dir.path("big.fits");
    // HDU 0: 32768 x 40960 floats (5 GiB); HDU 1: a 16-bit image of 2^31 + 2 bytes past 5 GiB;
    // HDU 2: a small table after both.
    const long long unit0 = blocks(32768LL * 40960 * 4);
    // Each header fits in one BLOCK. NAXIS1 = 1073741825 16-bit pixels gives 2^31 + 2 bytes.
    const long long at1 = BLOCK + unit0, unit1 = blocks((1LL << 31) + 2);
    const long long at2 = at1 + BLOCK + unit1;
    const std::vector<std::pair<long long, std::string>> parts = {
        {0, header({"SIMPLE  =                    T", "BITPIX  =                  -32",
                    "NAXIS   =                    2", "NAXIS1  =                32768",
                    "NAXIS2  =                40960", "EXTEND  =                    T"})},
        {at1, header({"XTENSION= 'IMAGE   '", "BITPIX  =                   16",
                      "NAXIS   =                    1", "NAXIS1  =           1073741825",
                      "PCOUNT  =                    0", "GCOUNT  =                    1"})},
        {at2, header({"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                      "NAXIS   =                    2", "NAXIS1  =                    8",
                      "NAXIS2  =                    2", "PCOUNT  =                    0",
                      "GCOUNT  =                    1", "TFIELDS =                    1",
                      "TFORM1  = '1K      '"})},
    };
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Only the headers are written at their offsets. The gaps are never written, so they read as
    // zeros.
    for (const auto &[at, bytes] : parts)
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    // Extends the file past the table's header by one data block, which holds its 2 rows of 8
    // bytes.
    ASSERT_EQ(ftruncate(fd, at2 + 2 * BLOCK), 0);
    close(fd);

    CFile cf;
    int st = 0;
    fits_open_file(&cf.f, path.c_str(), READONLY, &st);
    CF_OK(st);
    Chan ch(path, "r");
    ASSERT_TRUE(ch);
    tally().files++;
    // CFITSIO counts HDUs from 1. Kelpa reads sequentially from one channel, each header from
    // where the previous skip left it.
    for (int hdu = 1; hdu <= 3; hdu++) {
        int type = 0;
        fits_movabs_hdu(cf, hdu, &type, &st);
        LONGLONG head = 0, data = 0, end = 0;
        fits_get_hduaddrll(cf, &head, &data, &end, &st);
        CF_OK(st);
        Head h(ft_headread(ch));
        ASSERT_NE(h.h, nullptr) << hdu;
        tally().hdus++;
        const std::string where = "HDU " + std::to_string(hdu - 1);
        LAYOUT_EQ(h->seek64, static_cast<long long>(head), where + " header position");
        LAYOUT_EQ(h->data64, static_cast<long long>(data), where + " data position");
        // The end of the data unit is data64 plus databloks64 whole BLOCKs.
        LAYOUT_EQ(h->data64 + h->basic->databloks64 * BLOCK, static_cast<long long>(end),
                  where + " end of the data unit");
        if (type == IMAGE_HDU) {
            int naxis = 0;
            LONGLONG naxes[2] = {0, 0};
            fits_get_img_dim(cf, &naxis, &st);
            // A maximum of two axes is enough, since no image here has more.
            fits_get_img_sizell(cf, 2, naxes, &st);
            CF_OK(st);
            LAYOUT_EQ(h->basic->naxes, naxis, where + " NAXIS");
            for (int k = 0; k < naxis; k++)
                LAYOUT_EQ(h->basic->naxis64[k], static_cast<long long>(naxes[k]),
                          where + " NAXIS" + std::to_string(k + 1));
        }
        // ft_dataskip, given no output channel, is expected to return CFITSIO's end offset. For
        // the table that offset is the file's end, at2 + 2 * BLOCK.
        ASSERT_EQ(ft_dataskip(ch, h, nullptr), static_cast<off_t>(end)) << hdu;
    }
}

} // namespace
