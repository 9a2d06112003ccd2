// tilehdu.h -- what the tile decoder fuzz targets share: a tile-compressed image HDU made in
// memory around the input's bytes as its one tile, and its reading through a memory channel,
// whole and as a section, checked against the readers' contract.
#ifndef KELPA_FUZZ_TILEHDU_H
#define KELPA_FUZZ_TILEHDU_H

#include "kelpa.h"
#include "memchan.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fz {

// The image around the tile: one tile of nx x ny pixels.
struct TileImage {
    const char *cmp = "RICE_1"; // ZCMPTYPE
    int zbitpix = 16;
    long long nx = 1, ny = 1;
    char letter = 'B';              // element type of the COMPRESSED_DATA arrays
    bool fallback = false;          // the tile in GZIP_COMPRESSED_DATA, COMPRESSED_DATA empty
    std::vector<std::string> cards; // more cards (ZNAMEi, ZVALi, ZSCALE, ZQUANTIZ ...)
};

inline std::string fitscard(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string fitscard(const char *fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string c(buf);
    c.resize(80, ' ');
    return c;
}

inline std::string be32(long long v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(static_cast<uint64_t>(v) >> (24 - 8 * i));
    return s;
}

// The HDU: header, one row of descriptors, the tile as the heap, fill.
inline std::string tilehdu(const TileImage &t, const uint8_t *tile, size_t n) {
    const int size = t.letter == 'I' ? 2 : t.letter == 'J' ? 4 : 1;
    const long long count = static_cast<long long>(n) / size;
    std::string row = t.fallback ? be32(0) + be32(0) + be32(static_cast<long long>(n)) + be32(0)
                                 : be32(count) + be32(0);
    std::string h;
    h += fitscard("XTENSION= 'BINTABLE'");
    h += fitscard("BITPIX  =                    8");
    h += fitscard("NAXIS   =                    2");
    h += fitscard("NAXIS1  = %20zu", row.size());
    h += fitscard("NAXIS2  =                    1");
    h += fitscard("PCOUNT  = %20zu", n);
    h += fitscard("GCOUNT  =                    1");
    h += fitscard("TFIELDS = %20d", t.fallback ? 2 : 1);
    h += fitscard("TTYPE1  = 'COMPRESSED_DATA'");
    h += fitscard("TFORM1  = '1P%c     '", t.letter);
    if (t.fallback) {
        h += fitscard("TTYPE2  = 'GZIP_COMPRESSED_DATA'");
        h += fitscard("TFORM2  = '1PB     '");
    }
    h += fitscard("ZIMAGE  =                    T");
    h += fitscard("ZCMPTYPE= '%s'", t.cmp);
    h += fitscard("ZBITPIX = %20d", t.zbitpix);
    h += fitscard("ZNAXIS  =                    2");
    h += fitscard("ZNAXIS1 = %20lld", t.nx);
    h += fitscard("ZNAXIS2 = %20lld", t.ny);
    h += fitscard("ZTILE1  = %20lld", t.nx);
    h += fitscard("ZTILE2  = %20lld", t.ny);
    for (const std::string &c : t.cards) h += fitscard("%s", c.c_str());
    h += fitscard("END");
    h.resize((h.size() + 2879) / 2880 * 2880, ' ');
    std::string data = row + std::string(reinterpret_cast<const char *>(tile), n);
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    return h + data;
}

// Reads the HDU's image whole and then the section of its first row up to the middle pixel;
// a failure must say the data could not be decoded, and the section must be the whole image's
// pixels.
inline void readtiles(const std::string &hdu, int threads = 1) {
    Mem m;
    m.data = hdu.data();
    m.size = hdu.size();
    Tcl_Channel ch = open(m, TCL_READABLE, true);
    FITSHead h = ft_headread(ch);
    expect(h != nullptr, "the made header reads");
    void *all = ft_tileread(ch, h, nullptr, -1, threads);
    const int why = ft_error();
    if (!all) {
        expect(why == FT_EBADDATA || why == FT_EBADHEAD, "a tile fails as damaged data");
    } else {
        expect(why == FT_ENONE, "success clears the reason");
        FITSHead img = ft_tilehead(h);
        expect(img && img->basic, "the image header");
        const long long nx = img->basic->naxis[0];
        const int w = std::abs(img->basic->bitpix) / 8;
        const long long first[2] = {1, 1}, last[2] = {(nx + 1) / 2, 1};
        expect(ft_dataseek(ch, h) == 1, "seek back to the data");
        void *part = ft_tilesection(ch, h, first, last, nullptr, -1, 1);
        expect(part != nullptr, "a section of a good image reads");
        expect(std::memcmp(part, all, static_cast<size_t>(last[0] * w)) == 0,
               "the section is the image's pixels");
        std::free(part);
        ft_headfree(img, 1);
        std::free(all);
    }
    ft_headfree(h, 1);
    Tcl_Close(nullptr, ch);
}

} // namespace fz

#endif
