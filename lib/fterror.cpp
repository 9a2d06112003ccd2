// fterror.cpp -- why the last call of a thread failed: the reason kept per thread, and its text.
#include "kelpa_int.h"

#include <array>
#include <iterator>

using namespace kelpa;

namespace {

thread_local int lasterror = FT_ENONE;

// The texts, indexed by reason.
constexpr std::array<const char *, 16> MESSAGES = {
    "no error",                          // FT_ENONE
    "end of file",                       // FT_EEOF
    "header is truncated",               // FT_EHEADTRUNC
    "header has no END card",            // FT_ENOEND
    "not a FITS file",                   // FT_ENOTFITS
    "data unit is truncated",            // FT_EDATATRUNC
    "size beyond what can be described", // FT_ETOOBIG
    "channel error",                     // FT_EIO
    "not enough memory",                 // FT_ENOMEM
    "header does not describe its data", // FT_EBADHEAD
    "not a FITS keyword",                // FT_EBADKEY
    "value cannot be written in FITS",   // FT_EBADVALUE
    "no such keyword",                   // FT_ENOKEY
    "header cannot grow",                // FT_ENOROOM
    "data cannot be decoded",            // FT_EBADDATA
    "bad argument",                      // FT_EARG
};

} // namespace

void kelpa::seterror(int code) {
    lasterror = code;
}

extern "C" int ft_error(void) noexcept {
    return lasterror;
}

extern "C" const char *ft_strerror(int code) noexcept {
    if (code < 0 || code >= static_cast<int>(std::size(MESSAGES))) return "unknown error";
    return MESSAGES[code];
}
