// fuzz_plio.cpp -- the input as one PLIO_1 tile (16-bit words): its first byte chooses the
// image's type, the next two the tile's shape; the rest is the line list.
#include "tilehdu.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    Tcl_FindExecutable((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    static const int bitpix[] = {8, 16, 32, 16};
    fz::TileImage t;
    t.cmp = "PLIO_1";
    t.letter = 'I';
    t.zbitpix = bitpix[data[0] & 3];
    t.nx = data[1] + 1;
    t.ny = data[2] % 8 + 1;
    fz::readtiles(fz::tilehdu(t, data + 3, size - 3));
    return 0;
}
