// headdata.cpp -- positioning a channel at the data unit of an HDU, and moving past it by a seek
// or by copying its blocks to a second channel.
#include "kelpa_int.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

using namespace kelpa;

namespace {

// The copy path moves at most this many bytes (500 blocks) per read and write.
constexpr long long CHUNK = 500LL * BLOCK;

// Writes n bytes, however many calls the channel takes.
bool writeall(File file, const char *buf, size_t n) {
    while (n > 0) {
        const int ask = n < INT_MAX ? static_cast<int>(n) : INT_MAX;
        if (Tcl_Write(file, buf, ask) != ask) return false;
        buf += ask;
        n -= static_cast<size_t>(ask);
    }
    return true;
}

// Whether a channel holds at least `end` bytes, when that can be known: for a plain file its
// size says; for any other channel (a pipe, a socket, a transform) it is taken as present.
bool present(File file, long long end) {
    if (Tcl_GetTopChannel(file) != file || Tcl_GetStackedChannel(file)) return true;
    const Tcl_ChannelType *type = Tcl_GetChannelType(file);
    if (!type || std::strcmp(type->typeName, "file") != 0) return true;
    ClientData handle = nullptr;
    if (Tcl_GetChannelHandle(file, TCL_READABLE, &handle) != TCL_OK) return true;
    struct stat st;
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    return static_cast<long long>(st.st_size) >= end;
}

struct freer {
    void operator()(void *p) const { std::free(p); }
};

} // namespace

extern "C" off_t ft_dataskip(File ifile, FITSHead fits, File ofile) noexcept {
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

    if (seekof(fits) != -1 && !ofile) {
        // A header read from a seekable channel: one relative seek, whatever the size. The seek
        // reports the new position itself; after a failed one, the position the channel reports.
        const Tcl_WideInt from = Tcl_Tell(ifile);
        Tcl_WideInt at = Tcl_Seek(ifile, unitbytes, SEEK_CUR);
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

    long long left = unitbytes;
    const size_t chunk = static_cast<size_t>(left < CHUNK ? left : CHUNK);
    std::unique_ptr<char, freer> block(static_cast<char *>(std::malloc(chunk)));
    if (!block) return seterror(FT_ENOMEM), -1;
    while (left > 0) {
        const size_t n = static_cast<size_t>(left < CHUNK ? left : CHUNK);
        Short why;
        const size_t got = readfull(ifile, block.get(), n, &why);
        // Only what was read is passed on; a short read or a failed write ends the copy.
        if (ofile && got > 0 && !writeall(ofile, block.get(), got)) return seterror(FT_EIO), -1;
        if (got != n) return seterror(shortcode(why, FT_EDATATRUNC)), -1;
        left -= static_cast<long long>(n);
    }
    return 0;
}

extern "C" int ft_dataseek(File sfile, FITSHead fits) noexcept {
    if (!sfile || !fits) return -1;
    Tcl_Seek(sfile, static_cast<Tcl_WideInt>(dataof(fits)), SEEK_SET);
    return Tcl_Tell(sfile) == -1 ? 0 : 1;
}
