// fuzz_rice.cpp -- the input as one RICE_1 tile: its first byte chooses the bytes per pixel,
// the block size and the image's type (quantized floats among them), the next two the tile's
// shape; the rest is the coded stream.
#include "tilehdu.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    static const int bytepix[] = {1, 2, 4, 4};
    static const int blocksize[] = {16, 32, 8, 1, 3, 64, 32, 32};
    static const int bitpix[] = {8, 16, 32, -32};
    fz::TileImage t;
    t.cmp = "RICE_1";
    t.zbitpix = bitpix[(data[0] >> 5) & 3];
    t.nx = data[1] + 1;
    t.ny = data[2] % 8 + 1;
    t.cards = {fz::fitscard("ZNAME1  = 'BLOCKSIZE'"),
               fz::fitscard("ZVAL1   = %20d", blocksize[(data[0] >> 2) & 7]),
               fz::fitscard("ZNAME2  = 'BYTEPIX '"),
               fz::fitscard("ZVAL2   = %20d", bytepix[data[0] & 3])};
    if (t.zbitpix < 0) {
        t.cards.push_back(fz::fitscard("ZSCALE  =                 0.25"));
        t.cards.push_back(fz::fitscard("ZZERO   =                  -3."));
        t.cards.push_back(fz::fitscard("ZQUANTIZ= 'SUBTRACTIVE_DITHER_2'"));
        t.cards.push_back(fz::fitscard("ZBLANK  =          -2147483647"));
    }
    fz::readtiles(fz::tilehdu(t, data + 3, size - 3), data[0] & 0x80 ? 2 : 1);
    return 0;
}
