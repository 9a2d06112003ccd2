// checksum.h -- what the checksum unit offers the other lib/ units: a data sum kept across chunks
// of any length, and one pass over a data unit that reads, sums, copies and checks its fill.
#ifndef KELPA_CHECKSUM_H
#define KELPA_CHECKSUM_H

#include "kelpa_int.h"
#include "sumkernel.h"

namespace kelpa __attribute__((visibility("hidden"))) {

    // What one pass over a data unit found.
    struct Pass {
        uint64_t got = 0;     // bytes read (data and fill)
        uint32_t sum = 0;     // their sum
        int64_t badfill = -1; // offset in the unit of the first fill byte unlike `fill`, or -1
        bool eof = false;     // the channel ended before the unit did
        bool ioerr = false;   // the channel reported an error (read or, with `out`, write)
        bool nomem = false;   // no buffer could be had
    };

    // Reads the `unit` bytes of a data unit (its first `data` bytes data, the rest fill) from
    // in, in chunks that stay in the caches: each chunk is summed, written to out when out is
    // given, and its fill bytes compared to `fill` (a byte value, or -1 for no comparison).
    // Stops at the channel's end or at a failure.
    Pass passunit(File in, uint64_t data, uint64_t unit, File out, int fill);

    // The sum of the header's blocks as ft_headwrite writes them (without storing descriptions).
    uint32_t headersum(FITSHead fits);

    // Reads a DATASUM value: decimal digits with blanks around them (a string, or an integer
    // written without quotes). False for an absent, blank or unreadable value.
    bool readdatasum(FITSCard card, uint32_t & out);

    // The data unit's sizes in bytes without and with fill, from the header's basic description:
    // false when it has none or the sizes are marked too large (-1).
    bool unitbytes(FITSHead fits, uint64_t & data, uint64_t & unit);

} // namespace )

#endif
