// checksum.h -- what the checksum unit offers the other lib/ units: a data sum kept across chunks
// of any length, and one pass over a data unit that reads, sums, copies and checks its fill.
#ifndef KELPA_CHECKSUM_H
#define KELPA_CHECKSUM_H

#include "kelpa_int.h"
#include "sumkernel.h"

namespace kelpa __attribute__((visibility("hidden"))) {

    // What one pass over a data unit found.
    struct Pass {
        uint64_t got = 0;      // bytes read (data and fill)
        uint32_t sum = 0;      // their sum, when asked for
        int64_t badfill = -1;  // offset in the unit of the first fill byte unlike `fill`, or -1
        bool eof = false;      // the channel ended (or stopped giving bytes) before the unit did
        bool readerr = false;  // the input channel reported an error
        bool writeerr = false; // a write to the output channel failed
        bool nomem = false;    // no buffer could be had
    };

    // Reads the `unit` bytes of a data unit (its first `data` bytes data, the rest fill) from
    // in, in chunks that stay in the caches: each chunk is summed (when `sum`), written to out
    // when out is given, and its fill bytes compared to `fill` (a byte value, or -1 for no
    // comparison). A plain binary channel is read past its buffer (readdata). Stops at the
    // channel's end or at a failure; what was read is written.
    Pass passunit(File in, uint64_t data, uint64_t unit, File out, int fill, bool sum);

    // Writes n bytes, however many calls the channel takes; false when a write fails.
    bool writeall(File file, const char *buf, size_t n);

    // The sum of the header's blocks as ft_headwrite writes them (without storing descriptions).
    uint32_t headersum(FITSHead fits);

    // Reads a DATASUM value: decimal digits with blanks around them (a string, or an integer
    // written without quotes). False for an absent, blank or unreadable value.
    bool readdatasum(FITSCard card, uint32_t & out);

    // The data unit's sizes in bytes without and with fill, from the header's basic description
    // (as the data routines take them): false when it has none, or sizes that cannot be
    // described or that disagree.
    bool unitbytes(FITSHead fits, uint64_t & data, uint64_t & unit);

} // namespace )

#endif
