// fuzz_tilefile.cpp -- the input as a FITS file, walked HDU by HDU: each tile-compressed image
// gets its image header, its tile shape, a whole read and a section read, so that the Z keywords,
// the columns, the descriptors and the heap all come from the input.
#include "kelpa.h"
#include "memchan.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Images larger than this are not read: a header may declare any size, and the result is
// allocated up front.
constexpr long long MAXPIX = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fz::defaultmaxlen(argc, argv, 8 * 2880);
    Tcl_FindExecutable((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using fz::expect;
    fz::Mem m;
    m.data = reinterpret_cast<const char *>(data);
    m.size = size;
    Tcl_Channel ch = fz::open(m, TCL_READABLE, true);
    for (int hdu = 0; hdu < 4; hdu++) {
        FITSHead h = ft_headread(ch);
        if (!h) break;
        if (ft_tileimage(h)) {
            FITSHead img = ft_tilehead(h);
            long long tile[10];
            const int naxes = ft_tileshape(h, tile);
            long long npix = -1;
            if (img && img->basic && img->basic->datapixls >= 0) npix = img->basic->datapixls;
            if (naxes >= 0 && npix >= 0 && npix <= MAXPIX) {
                void *all = ft_tileread(ch, h, nullptr, -1, hdu % 2 ? 2 : 1);
                if (!all) {
                    const int why = ft_error();
                    expect(why == FT_EBADDATA || why == FT_EDATATRUNC || why == FT_EBADHEAD,
                           "a failed read says why");
                }
                std::free(all);
                if (naxes > 0 && ft_dataseek(ch, h) == 1) {
                    long long first[10], last[10];
                    for (int k = 0; k < naxes; k++) {
                        first[k] = 1;
                        last[k] = img->basic->naxis[k] > 0 ? (img->basic->naxis[k] + 1) / 2 : 1;
                    }
                    std::free(ft_tilesection(ch, h, first, last, nullptr, -64, 1));
                }
            }
            if (img) ft_headfree(img, 1);
            if (ft_dataseek(ch, h) != 1) {
                ft_headfree(h, 1);
                break;
            }
        }
        const off_t to = ft_dataskip(ch, h, nullptr);
        ft_headfree(h, 1);
        if (to < 0) break;
    }
    Tcl_Close(nullptr, ch);
    return 0;
}
