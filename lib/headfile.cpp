// headfile.cpp -- header input and output on Tcl channels: reading a header block by block up
// to its END card, writing it in whole blocks, seeking back to it and walking a file.
#include "kelpa_int.h"

#include <climits>
#include <cstdlib>
#include <string>

using namespace kelpa;

size_t kelpa::readfull(File file, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t ask = n - got < INT_MAX ? n - got : INT_MAX;
        int r = Tcl_Read(file, buf + got, static_cast<int>(ask));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

namespace {

// The first element of a channel option's value (a read-write channel lists its input side
// first), or "?" when the option cannot be read.
std::string firstoption(File file, const char *name) {
    Tcl_DString value;
    Tcl_DStringInit(&value);
    std::string first = "?";
    if (Tcl_GetChannelOption(nullptr, file, name, &value) == TCL_OK) {
        int argc = 0;
        const char **argv = nullptr;
        if (Tcl_SplitList(nullptr, Tcl_DStringValue(&value), &argc, &argv) == TCL_OK) {
            first = argc > 0 ? argv[0] : "";
            Tcl_Free(reinterpret_cast<char *>(argv));
        }
    }
    Tcl_DStringFree(&value);
    return first;
}

} // namespace

bool kelpa::directreadable(File file) {
    if (Tcl_GetTopChannel(file) != file || Tcl_GetStackedChannel(file)) return false;
    return firstoption(file, "-blocking") == "1" && firstoption(file, "-encoding") == "binary" &&
           firstoption(file, "-translation") == "lf" && firstoption(file, "-eofchar").empty();
}

size_t kelpa::readdata(File file, char *buf, size_t n, bool direct) {
    if (!direct) return readfull(file, buf, n);
    size_t got = 0;
    while (got < n) {
        // Tcl_ReadRaw passes over what the channel holds buffered, so that is taken first,
        // and asked for again before every read from the driver.
        const size_t ask = n - got < INT_MAX ? n - got : INT_MAX;
        const size_t held = static_cast<size_t>(Tcl_InputBuffered(file));
        const int r = held > 0
                          ? Tcl_Read(file, buf + got, static_cast<int>(held < ask ? held : ask))
                          : Tcl_ReadRaw(file, buf + got, static_cast<int>(ask));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

namespace {

// A header may not grow past what a 32-bit size can describe.
constexpr int MAXBLOCKS = (INT_MAX - 1) / BLOCK;

} // namespace

extern "C" FITSHead ft_headread0(File file, const char *card1, int n) noexcept {
    if (!file || n < 0 || n > BLOCK) return nullptr;
    char *buf = static_cast<char *>(std::malloc(BLOCK + 1));
    if (!buf) return nullptr;
    buf[BLOCK] = '\0'; // every block is read whole before it counts, so no blanking first
    FITSHead fits = ft_headinit(buf, -BLOCK);
    if (!fits) {
        std::free(buf);
        return nullptr;
    }
    const Tcl_WideInt start = Tcl_Tell(file);
    setseek(fits, start < 0 ? -1 : start);

    int have = 0;
    if (card1 && n > 0) {
        std::memcpy(buf, card1, n);
        have = n;
    }
    if (readfull(file, buf + have, BLOCK - have) != static_cast<size_t>(BLOCK - have)) {
        ft_headfree(fits, 1);
        return nullptr;
    }

    // The key every block is searched for, made once (ft_cardfindblok only reads it).
    static const FITSBuff endkey = [] {
        FITSBuff key;
        ft_cardkey(&key, "END", 0);
        return key;
    }();
    int dropped = 0; // blocks read over
    for (int nbloks = 1;;) {
        FITSBuff *block = fits->cards + (nbloks - 1) * BLOCKCARDS;
        int match = 0, nhist = 0;
        FITSCard end = ft_cardfindblok(block, const_cast<FITSCard>(&endkey), &match, &nhist);
        if (end && match) {
            // The channel has moved by exactly what this call read: no need to ask it again.
            const long long read = static_cast<long long>(nbloks + dropped) * BLOCK - have;
            setdata(fits, fits->seek64 < 0 ? -1 : fits->seek64 + read);
            fits->ncard = static_cast<int>(end - fits->cards) + 1;
            fits->acard = nbloks * BLOCKCARDS;
            fits->last = fits->cards;
            ft_syncdata(fits);
            return fits;
        }
        if (nbloks <= KEEPBLOCKS || nhist < BLOCKCARDS) {
            // Keep this block: grow by one and read the next one after it.
            if (nbloks >= MAXBLOCKS) break;
            size_t size = static_cast<size_t>(nbloks + 1) * BLOCK;
            char *grown = static_cast<char *>(std::realloc(fits->cards, size + 1));
            if (!grown) break;
            fits->cards = reinterpret_cast<FITSCard>(grown);
            block = fits->cards + nbloks * BLOCKCARDS;
            grown[size] = '\0';
            nbloks++;
        } else {
            dropped++; // a block of nothing but HISTORY past the kept blocks is read over
        }
        if (readfull(file, block->c, BLOCK) != BLOCK) break;
    }
    ft_headfree(fits, 1);
    return nullptr;
}

extern "C" FITSHead ft_headread(File file) noexcept {
    return ft_headread0(file, nullptr, 0);
}

extern "C" int ft_headwrite(File file, FITSHead fits) noexcept {
    if (!file || !fits || !fits->cards) return 0;
    if (fits->sync) ft_synchead(fits);
    long long bytes = static_cast<long long>((fits->ncard + BLOCKCARDS - 1) / BLOCKCARDS) * BLOCK;
    // A caller's block that is not a whole number of blocks is written with blank fill.
    long long have = static_cast<long long>(fits->acard) * CARD;
    long long from = bytes < have ? bytes : have;
    if (from > 0 && Tcl_Write(file, fits->cards->c, static_cast<int>(from)) != from) return 0;
    static const FITSBuff blanks = [] {
        FITSBuff b;
        std::memset(b.c, ' ', CARD);
        return b;
    }();
    for (long long left = bytes - from; left > 0; left -= CARD)
        if (Tcl_Write(file, blanks.c, CARD) != CARD) return 0;
    return Tcl_Flush(file) == TCL_OK;
}

extern "C" int ft_headseek(File file, FITSHead fits) noexcept {
    if (!file || !fits) return -1;
    Tcl_Seek(file, seekof(fits), SEEK_SET);
    return Tcl_Tell(file) == -1 ? 0 : 1;
}

extern "C" void *ft_fileparse(File ifile, FITSParseProc callback, void *cdata) noexcept {
    void *data = nullptr;
    if (!ifile || !callback) return data;
    while (FITSHead fits = ft_headread(ifile))
        if (callback(ifile, fits, &data, cdata)) break;
    return data;
}

extern "C" int ft_sync(FITSHead fits, int x) noexcept {
    if (!fits) return -1;
    int old = fits->sync;
    fits->sync = x;
    return old;
}
