// headdata.cpp -- positioning a channel at the data unit of an HDU, and moving past it by a seek
// or by reading it (copying its blocks to a second channel, summing them).
#include "checksum.h"

#include <climits>
#include <cstdlib>
#include <memory>

using namespace kelpa;

namespace {

// Moves ifile past the data unit: by a seek when the header was read from a seekable channel
// and neither a copy nor a sum is asked for, else by reading it in one pass that copies each
// chunk to ofile (when given) and sums it (into *sum, when given, also after a failure).
off_t skip(File ifile, FITSHead fits, File ofile, unsigned int *sum) {
    if (sum) *sum = 0;
    if (!ifile || !fits) return seterror(FT_EARG), 0;
    FITSBasic b = fits->basic;
    if (!b) return seterror(FT_EBADHEAD), -1;
    const UnitSizes z = unitsizes(b);
    // The data unit must be described, with sizes that agree and that a channel can span.
    long long unitbytes;
    if (z.bytes < 0 || z.bloks < 0 || z.bytes / BLOCK + (z.bytes % BLOCK != 0) != z.bloks ||
        __builtin_mul_overflow(z.bloks, static_cast<long long>(BLOCK), &unitbytes))
        return seterror(FT_ETOOBIG), -1;
    seterror(FT_ENONE);
    if (z.bytes == 0) return 0;

    if (seekof(fits) != -1 && !ofile && !sum) {
        // A header read from a seekable channel: one relative seek, whatever the size. The seek
        // reports the new position itself (and so where it started); after a failed one, the
        // position the channel reports.
        Tcl_WideInt at = Tcl_Seek(ifile, unitbytes, SEEK_CUR);
        const Tcl_WideInt from = at - unitbytes;
        if (at < 0) {
            seterror(FT_EIO);
            at = Tcl_Tell(ifile);
        } else if (from >= 0 && !present(ifile, from + z.bytes)) {
            // A file may end inside the fill, not before the last data byte: the channel goes
            // back to where it was.
            Tcl_Seek(ifile, from, SEEK_SET);
            seterror(FT_EDATATRUNC);
            return -1;
        }
        return static_cast<off_t>(at);
    }

    // Only what was read is passed on; a short read or a failed write ends the copy.
    const Pass p = passunit(ifile, static_cast<uint64_t>(z.bytes), static_cast<uint64_t>(unitbytes),
                            ofile, -1, sum != nullptr);
    if (sum) *sum = p.sum;
    if (p.nomem) return seterror(FT_ENOMEM), -1;
    if (p.readerr || p.writeerr) return seterror(FT_EIO), -1;
    if (p.eof) return seterror(FT_EDATATRUNC), -1;
    return 0;
}

} // namespace

extern "C" off_t ft_dataskip(File ifile, FITSHead fits, File ofile) noexcept {
    return skip(ifile, fits, ofile, nullptr);
}

extern "C" off_t ft_dataskipsum(File ifile, FITSHead fits, File ofile,
                                unsigned int *datasum) noexcept {
    return skip(ifile, fits, ofile, datasum);
}

extern "C" int ft_dataseek(File sfile, FITSHead fits) noexcept {
    if (!sfile || !fits) return -1;
    Tcl_Seek(sfile, static_cast<Tcl_WideInt>(dataof(fits)), SEEK_SET);
    return Tcl_Tell(sfile) == -1 ? 0 : 1;
}
