// fuzz_gzip.cpp -- the input as one GZIP_1, GZIP_2 or NOCOMPRESS tile, or as a tile kept in the
// GZIP_COMPRESSED_DATA column: its first byte chooses which, the image's type and whether floats
// are quantized, the next two the tile's shape; the rest is the stream.
#include "tilehdu.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    static const char *const cmp[] = {"GZIP_1", "GZIP_2", "NOCOMPRESS", "GZIP_1"};
    static const int bitpix[] = {8, 16, 32, -32, -64, 16, -32, -64};
    fz::TileImage t;
    t.cmp = cmp[data[0] & 3];
    t.fallback = (data[0] & 3) == 3;
    t.zbitpix = bitpix[(data[0] >> 2) & 7];
    t.nx = data[1] + 1;
    t.ny = data[2] % 8 + 1;
    if (t.zbitpix < 0 && (data[0] & 0x20)) {
        t.cards.push_back(fz::fitscard("ZSCALE  =                 1E-3"));
        t.cards.push_back(fz::fitscard("ZZERO   =                 1000"));
        t.cards.push_back(fz::fitscard("ZQUANTIZ= 'SUBTRACTIVE_DITHER_1'"));
        t.cards.push_back(fz::fitscard("ZDITHER0=                 9999"));
    }
    fz::readtiles(fz::tilehdu(t, data + 3, size - 3));
    return 0;
}
