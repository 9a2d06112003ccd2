// fuzz_hcompress.cpp -- the input as one HCOMPRESS_1 tile: its first byte chooses the image's
// type and the smoothing; the tile's shape is the one the stream states when that is small
// (so mutations of real tiles reach the bit planes), else 4 x 4.
#include "tilehdu.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const int bitpix[] = {8, 16, 32, -32};
    const uint8_t *s = data + 1;
    const size_t n = size - 1;
    fz::TileImage t;
    t.cmp = "HCOMPRESS_1";
    t.zbitpix = bitpix[data[0] & 3];
    t.nx = t.ny = 4;
    if (n >= 10) {
        // The stream's nx is its slow axis: the image's NAXIS2.
        const long long rows = (long long)s[2] << 24 | s[3] << 16 | s[4] << 8 | s[5];
        const long long cols = (long long)s[6] << 24 | s[7] << 16 | s[8] << 8 | s[9];
        if (rows >= 1 && rows <= 128 && cols >= 1 && cols <= 128) t.nx = cols, t.ny = rows;
    }
    t.cards = {fz::fitscard("ZNAME1  = 'SCALE   '"), fz::fitscard("ZVAL1   =                    0"),
               fz::fitscard("ZNAME2  = 'SMOOTH  '"),
               fz::fitscard("ZVAL2   = %20d", (data[0] >> 2) & 1)};
    if (t.zbitpix < 0) {
        t.cards.push_back(fz::fitscard("ZSCALE  =                  0.5"));
        t.cards.push_back(fz::fitscard("ZQUANTIZ= 'NO_DITHER'"));
    }
    fz::readtiles(fz::tilehdu(t, s, n));
    return 0;
}
