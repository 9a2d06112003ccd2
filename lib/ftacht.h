// ftacht.h -- what the conversion unit offers the other lib/ units besides the public routines.
#ifndef KELPA_FTACHT_H
#define KELPA_FTACHT_H

#include "kelpa.h"

// The table index (0 to 9, a row or column of matrix) of the element type that a pixel type
// code selects, or -1 for an unknown code: 8 and 4104 give 6 (t), 16 1 (s), 32 2 (i), -32 4 (r),
// -64 5 (d), 4112 7 (u), 4128 8 (v).
extern "C" int pixtype(int type) noexcept;

#endif
