// headdata.cpp -- positioning a channel at the data unit of an HDU, and moving past it by a seek
// or by copying its blocks to a second channel.
#include "kelpa_int.h"

#include <climits>
#include <cstdlib>
#include <memory>

using namespace kelpa;

namespace {

// The copy path moves at most this many blocks per read and write.
constexpr int CHUNKBLOCKS = 500;

struct freer {
    void operator()(void *p) const { std::free(p); }
};

} // namespace

extern "C" off_t ft_dataskip(File ifile, FITSHead fits, File ofile) noexcept {
    if (!ifile || !fits) return 0;
    FITSBasic b = fits->basic;
    // The data unit must be described, with sizes that a 32-bit offset can span.
    if (!b || b->databytes < 0 || b->databloks < 0 || b->databloks > INT_MAX / BLOCK) return -1;
    if (b->databytes == 0) return 0;

    if (seekof(fits) != -1 && !ofile) {
        // A header read from a seekable channel: one relative seek, whatever the size. The seek
        // reports the new position itself; after a failed one, the position the channel reports.
        Tcl_WideInt at = Tcl_Seek(ifile, static_cast<Tcl_WideInt>(b->databloks) * BLOCK, SEEK_CUR);
        if (at < 0) at = Tcl_Tell(ifile);
        return static_cast<off_t>(at);
    }

    int blocks = b->databloks;
    int chunk = (blocks < CHUNKBLOCKS ? blocks : CHUNKBLOCKS) * BLOCK;
    std::unique_ptr<char, freer> block(static_cast<char *>(std::malloc(chunk > 0 ? chunk : 1)));
    if (!block) return -1;
    while (blocks > 0) {
        int take = blocks < CHUNKBLOCKS ? blocks : CHUNKBLOCKS;
        int n = take * BLOCK;
        int got = static_cast<int>(readfull(ifile, block.get(), n));
        // Only what was read is passed on; a short read or a failed write ends the copy.
        if (ofile && got > 0 && Tcl_Write(ofile, block.get(), got) != got) return -1;
        if (got != n) return -1;
        blocks -= take;
    }
    return 0;
}

extern "C" int ft_dataseek(File sfile, FITSHead fits) noexcept {
    if (!sfile || !fits) return -1;
    Tcl_Seek(sfile, static_cast<Tcl_WideInt>(dataof(fits)), SEEK_SET);
    return Tcl_Tell(sfile) == -1 ? 0 : 1;
}
