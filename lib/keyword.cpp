// keyword.cpp -- keywords by full name: HIERARCH names, long string values on CONTINUE cards,
// free-format values, and the table of full names that speeds their lookup.
#include "kelpa_int.h"

#include <cstdlib>

using namespace kelpa;

void kelpa::dropnames(FITSHead fits) {
    std::free(fits->keys);
    fits->keys = nullptr;
}
