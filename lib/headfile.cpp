// headfile.cpp -- header input and output on Tcl channels: reading a header block by block up
// to its END card, writing it in whole blocks, seeking back to it and walking a file.
#include "kelpa_int.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>

using namespace kelpa;

namespace {

// A stacked channel (a transform such as zlib's over a file) is read with Tcl_ReadChars: when the
// transform cannot make more bytes from what lies below it (a truncated gzip stream), Tcl_Read
// on a blocking channel asks it again for ever, while Tcl_ReadChars returns what it has and
// marks the channel blocked. With the binary encoding that Kelpa's channels have, it gives the
// same bytes.
bool stacked(File file) {
    return Tcl_GetTopChannel(file) != file || Tcl_GetStackedChannel(file) != nullptr;
}

int readchars(File file, char *buf, int n) {
    Tcl_Obj *obj = Tcl_NewObj();
    Tcl_IncrRefCount(obj);
    int r = Tcl_ReadChars(file, obj, n, 0);
    if (r > 0) {
        int len = 0;
        const unsigned char *bytes = Tcl_GetByteArrayFromObj(obj, &len);
        r = len < n ? len : n;
        std::memcpy(buf, bytes, static_cast<size_t>(r));
    }
    Tcl_DecrRefCount(obj);
    return r;
}

// Whether the first element of a channel option's value (a read-write channel lists its input
// side first) is `word`; false when the option cannot be read. Asked before every header read,
// so the value is looked at in place: these options' first elements hold no blanks, and an
// empty one shows as {}.
bool optionis(File file, const char *name, const char *word) {
    Tcl_DString value;
    Tcl_DStringInit(&value);
    bool is = false;
    if (Tcl_GetChannelOption(nullptr, file, name, &value) == TCL_OK) {
        const char *v = Tcl_DStringValue(&value);
        if (*word == '\0' && v[0] == '{' && v[1] == '}')
            v += 2;
        else
            v = std::strncmp(v, word, std::strlen(word)) == 0 ? v + std::strlen(word) : "?";
        is = *v == '\0' || *v == ' ';
    }
    Tcl_DStringFree(&value);
    return is;
}

// While it lives, a channel that was in non-blocking mode is blocking: a read of Kelpa's waits
// for the bytes it needs, as on a blocking channel, instead of ending short with some of them
// consumed. The mode is given back at the end of the read.
class Blocking {
  public:
    explicit Blocking(File file) : file_(file) {}
    ~Blocking() {
        if (made_) Tcl_SetChannelOption(nullptr, file_, "-blocking", "0");
    }
    Blocking(const Blocking &) = delete;
    Blocking &operator=(const Blocking &) = delete;
    // After a short read that left the channel blocked: true when the channel was non-blocking
    // and now blocks, so reading again will wait; false when it already blocked, so the bytes
    // will not come (a transform that stalls on damaged input).
    bool makeblocking() {
        if (made_ || !optionis(file_, "-blocking", "0")) return false;
        made_ = Tcl_SetChannelOption(nullptr, file_, "-blocking", "1") == TCL_OK;
        return made_;
    }

  private:
    File file_;
    bool made_ = false;
};

// Why a read ended before it had all it asked for, from the channel's state after a short read.
// Returns Short::none to read on.
Short shortreason(File file, int r, Blocking &mode) {
    if (r >= 0 && Tcl_Eof(file)) return Short::eof;
    if (Tcl_InputBlocked(file)) return mode.makeblocking() ? Short::none : Short::stalled;
    if (r < 0) return Short::error;
    return r == 0 ? Short::stalled : Short::none;
}

} // namespace

namespace {

// readfull, with whether the channel is read through Tcl_ReadChars given: a header read asks
// the channel once for all its blocks.
size_t readwhole(File file, char *buf, size_t n, Short *why, bool viachars) {
    Blocking mode(file);
    size_t got = 0;
    Short end = Short::none;
    while (got < n) {
        const int ask = n - got < INT_MAX ? static_cast<int>(n - got) : INT_MAX;
        const int r = viachars ? readchars(file, buf + got, ask) : Tcl_Read(file, buf + got, ask);
        if (r > 0) got += static_cast<size_t>(r);
        if (got == n) break;
        if ((end = shortreason(file, r, mode)) != Short::none) break;
    }
    if (why) *why = end;
    return got;
}

} // namespace

size_t kelpa::readfull(File file, char *buf, size_t n, Short *why) {
    return readwhole(file, buf, n, why, stacked(file));
}

bool kelpa::directreadable(File file) {
    if (stacked(file)) return false;
    return optionis(file, "-blocking", "1") && optionis(file, "-encoding", "binary") &&
           optionis(file, "-translation", "lf") && optionis(file, "-eofchar", "");
}

namespace {

// Reads from a channel where directreadable holds at least `need` bytes and up to `ask`, unless
// it ends or fails first: the bytes the channel holds buffered first (Tcl_ReadRaw passes over
// them, so they are asked for again before every read from the driver), then straight from the
// driver into buf. A read from the driver waits for no more than it returns, so asking beyond
// `need` never holds up a pipe that has sent `need` bytes.
size_t readdirect(File file, char *buf, size_t need, size_t ask, Short *why) {
    size_t got = 0;
    Short end = Short::none;
    while (got < need) {
        const int want = static_cast<int>(std::min<size_t>(ask - got, INT_MAX));
        const int held = Tcl_InputBuffered(file);
        const int r = held > 0 ? Tcl_Read(file, buf + got, std::min(held, want))
                               : Tcl_ReadRaw(file, buf + got, want);
        if (r <= 0) {
            end = r < 0 ? Short::error : Short::eof;
            break;
        }
        got += static_cast<size_t>(r);
    }
    if (why) *why = end;
    return got;
}

} // namespace

size_t kelpa::readdata(File file, char *buf, size_t n, bool direct, Short *why) {
    return direct ? readdirect(file, buf, n, n, why) : readfull(file, buf, n, why);
}

namespace {

// The sizes of the plain files present() has asked about, per thread, so that a walk through a
// file asks once rather than at every data unit. A file grows, if at all, while it is read, so
// an end within the size seen is present; one beyond it is asked again. (A file cut while it
// is open is seen shorter only once a unit lies past the size seen before: the next read then
// ends early.) A record lives until its channel closes: the channel's close handler marks it,
// so that a channel made later at the same address is asked anew. The handler and the thread's
// table each hold a reference; whichever lets go last frees it.
struct seen {
    std::atomic<int> refs{2};
    std::atomic<bool> closed{false};
};

void release(seen *s) {
    if (s && s->refs.fetch_sub(1) == 1) delete s;
}

void onclose(ClientData data) {
    auto *s = static_cast<seen *>(data);
    s->closed = true;
    release(s);
}

class filesizes {
  public:
    filesizes() = default;
    filesizes(const filesizes &) = delete;
    filesizes &operator=(const filesizes &) = delete;
    ~filesizes() {
        for (entry &e : at_) release(e.s);
    }

    // The size seen for the channel, or -1.
    long long size(File file) const {
        for (const entry &e : at_)
            if (e.s && e.chan == file && !e.s->closed) return e.size;
        return -1;
    }

    void remember(File file, long long size) {
        entry *free = nullptr;
        for (entry &e : at_) {
            if (e.s && e.s->closed) { // its channel is gone: the slot is free again
                release(e.s);
                e.s = nullptr;
            }
            if (e.s && e.chan == file) {
                e.size = size;
                return;
            }
            if (!e.s && !free) free = &e;
        }
        if (!free) return; // more open files than slots: these are asked every time
        auto *s = new (std::nothrow) seen;
        if (!s) return;
        *free = {file, s, size};
        Tcl_CreateCloseHandler(file, onclose, s);
    }

  private:
    struct entry {
        File chan = nullptr;
        seen *s = nullptr;
        long long size = 0;
    };
    entry at_[8];
};

thread_local filesizes sizes;

} // namespace

bool kelpa::present(File file, long long end) {
    if (end <= sizes.size(file)) return true;
    if (stacked(file)) return true;
    const Tcl_ChannelType *type = Tcl_GetChannelType(file);
    if (!type || std::strcmp(type->typeName, "file") != 0) return true;
    ClientData handle = nullptr;
    if (Tcl_GetChannelHandle(file, TCL_READABLE, &handle) != TCL_OK) return true;
    struct stat st;
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    sizes.remember(file, static_cast<long long>(st.st_size));
    return static_cast<long long>(st.st_size) >= end;
}

int kelpa::shortcode(Short why, int truncated) {
    return why == Short::error ? FT_EIO : truncated;
}

namespace {

// A header may not grow past what a 32-bit size can describe.
constexpr int MAXBLOCKS = (INT_MAX - 1) / BLOCK;
// Blocks a header read has room for at first: as many as the last header this thread read had
// (the HDUs of a file tend to be alike), at most 8 (288 cards) and at least 1.
constexpr int STARTBLOCKS = 8;
thread_local int lastblocks = STARTBLOCKS;

// Bytes that may stand in a keyword field: letters, digits, hyphen, underscore and blank.
constexpr auto KEYCHARS = [] {
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; c++) t[c] = t[c + ('a' - 'A')] = true;
    for (int c = '0'; c <= '9'; c++) t[c] = true;
    t['-'] = t['_'] = t[' '] = true;
    return t;
}();

bool keychars(const FITSBuff *card) {
    for (int i = 0; i < KEYLEN; i++)
        if (!KEYCHARS[static_cast<unsigned char>(card->c[i])]) return false;
    return true;
}

// Whether a block reads as header text: at least one of its cards has a keyword field made of
// keyword characters. Data blocks, zeros and random bytes fail at once, so a stream that is not
// a header (or a header without END running into its data) is refused after one block of it,
// in bounded memory, while cards holding odd bytes in a header still read.
bool headerblock(const FITSBuff *block) {
    for (int i = 0; i < BLOCKCARDS; i++)
        if (keychars(block + i)) return true;
    return false;
}

// Whether a header's first card starts like one: a keyword (or blanks), then only blanks.
bool firstcard(const FITSBuff *card) {
    if (!keychars(card)) return false;
    int i = 0;
    while (i < KEYLEN && card->c[i] != ' ') i++;
    while (i < KEYLEN && card->c[i] == ' ') i++;
    return i == KEYLEN;
}

// The card of a block whose keyword is END exactly (0-35), or -1. Four cards are tested per
// step with one branch: most blocks hold no END.
int findend(const FITSBuff *block) {
    static const uint64_t END = [] {
        FITSBuff key;
        std::memcpy(key.c, "END     ", KEYLEN);
        return keyword(&key);
    }();
    for (int i = 0; i < BLOCKCARDS; i += 4) {
        const bool any = (keyword(block + i) == END) | (keyword(block + i + 1) == END) |
                         (keyword(block + i + 2) == END) | (keyword(block + i + 3) == END);
        if (!any) continue;
        for (int k = i;; k++)
            if (keyword(block + k) == END) return k;
    }
    return -1;
}

// HISTORY cards in a block (their keyword's first seven characters).
int historycards(const FITSBuff *block) {
    int n = 0;
    for (int i = 0; i < BLOCKCARDS; i++) n += std::memcmp(block[i].c, "HISTORY", 7) == 0;
    return n;
}

// Where a header's blocks come from. A channel that reads binary and blocks (see
// directreadable) is read straight from its driver into the header's array, as many blocks at
// once as the header is thought to have: one system read for a whole header instead of one per
// channel buffer, and no copy through that buffer. Bytes read past the END block go back to the
// front of the channel's input (Tcl_Ungets), so the channel stands where the header ends, as
// after a read block by block; a read from the driver never waits for more than the block it
// completes, so a pipe or socket that has sent just the header does not hold the read up. Any
// other channel is read through Tcl_Read (or Tcl_ReadChars, stacked) one block at a time.
class HeaderInput {
  public:
    explicit HeaderInput(File file)
        : file_(file), direct_(directreadable(file)), viachars_(!direct_ && stacked(file)) {}

    // Reads into buf at least `need` bytes and, on a direct channel, up to `ask` of them, unless
    // the channel ends or fails first; returns the bytes read, in *why how a short read ended.
    size_t fill(char *buf, size_t need, size_t ask, Short *why) {
        return direct_ ? readdirect(file_, buf, need, ask, why)
                       : readwhole(file_, buf, need, why, viachars_);
    }

    // Gives bytes read beyond the header back to the channel; false when it will not take them.
    bool giveback(const char *bytes, size_t n) {
        return n == 0 || Tcl_Ungets(file_, bytes, static_cast<int>(n), 0) == static_cast<int>(n);
    }

  private:
    File file_;
    bool direct_;
    bool viachars_;
};

// Ends a failed read: records why, releases what was read, gives null.
FITSHead failread(FITSHead fits, int code) {
    seterror(code);
    ft_headfree(fits, 1);
    return nullptr;
}

} // namespace

extern "C" FITSHead ft_headread0(File file, const char *card1, int n) noexcept {
    if (!file || n < 0 || n > BLOCK) return seterror(FT_EARG), nullptr;
    // Room for most headers from the start, doubled when a header needs more: the blocks are
    // read in place and never copied for growth (the first read of a header used to grow its
    // array block by block, copying it each time).
    size_t room = static_cast<size_t>(std::clamp(lastblocks, 1, STARTBLOCKS));
    char *buf = static_cast<char *>(std::malloc(room * BLOCK + 1));
    if (!buf) return seterror(FT_ENOMEM), nullptr;
    buf[BLOCK] = '\0'; // every block is read whole before it counts, so no blanking first
    FITSHead fits = ft_headinit(buf, -BLOCK);
    if (!fits) {
        std::free(buf);
        return seterror(FT_ENOMEM), nullptr;
    }
    const Tcl_WideInt start = Tcl_Tell(file);
    setseek(fits, start < 0 ? -1 : start);

    HeaderInput in(file);
    size_t avail = 0; // bytes read after the kept blocks, not yet looked at
    if (card1 && n > 0) {
        std::memcpy(buf, card1, n);
        avail = n;
    }
    const size_t have = avail;
    size_t kept = 0; // blocks kept in the header
    int dropped = 0; // blocks read over
    for (;;) {
        char *at = reinterpret_cast<char *>(fits->cards) + kept * BLOCK;
        if (avail < BLOCK) {
            if (kept == room) {
                // The array is full: more room for the next block.
                if (kept >= static_cast<size_t>(MAXBLOCKS)) return failread(fits, FT_ETOOBIG);
                const size_t more = std::min<size_t>(room * 2, MAXBLOCKS);
                char *grown = static_cast<char *>(std::realloc(fits->cards, more * BLOCK + 1));
                if (!grown) return failread(fits, FT_ENOMEM);
                fits->cards = reinterpret_cast<FITSCard>(grown);
                at = grown + kept * BLOCK;
                room = more;
            }
            Short why;
            // A direct read asks for the rest of the room, at most STARTBLOCKS blocks: a long
            // header costs a read per 23 KB, and what is read past its END stays small.
            const size_t ahead = std::min<size_t>(room - kept, STARTBLOCKS) * BLOCK;
            avail += in.fill(at + avail, BLOCK - avail, ahead - avail, &why);
            if (avail < BLOCK) {
                // The first block: nothing at all at the end is the end of the file. A later
                // one: whole blocks without END, then the end, is a header that lacks its END.
                const bool boundary = avail == 0 && why == Short::eof;
                const int truncated = boundary ? (kept == 0 ? FT_EEOF : FT_ENOEND) : FT_EHEADTRUNC;
                return failread(fits, shortcode(why, truncated));
            }
        }
        const FITSBuff *block = reinterpret_cast<const FITSBuff *>(at);
        if (kept == 0 ? !firstcard(block) || !headerblock(block) : !headerblock(block)) {
            // Not header text (or a header running into its data without END): refused, with
            // the channel left where a read block by block would have stopped.
            in.giveback(at + BLOCK, avail - BLOCK);
            return failread(fits, kept == 0 ? FT_ENOTFITS : FT_ENOEND);
        }
        const int end = findend(block);
        if (end >= 0) {
            if (!in.giveback(at + BLOCK, avail - BLOCK)) return failread(fits, FT_EIO);
            const size_t nbloks = kept + 1;
            // The channel has moved by exactly the blocks looked at: no need to ask it again.
            const long long read =
                static_cast<long long>(nbloks + dropped) * BLOCK - static_cast<long long>(have);
            setdata(fits, fits->seek64 < 0 ? -1 : fits->seek64 + read);
            fits->ncard = static_cast<int>((nbloks - 1) * BLOCKCARDS + end + 1);
            fits->acard = static_cast<int>(nbloks * BLOCKCARDS);
            const size_t size = nbloks * BLOCK;
            lastblocks = static_cast<int>(nbloks);
            if (nbloks < room) {
                // Down to the blocks read (a shrink stays in place).
                if (char *shrunk = static_cast<char *>(std::realloc(fits->cards, size + 1)))
                    fits->cards = reinterpret_cast<FITSCard>(shrunk);
            }
            reinterpret_cast<char *>(fits->cards)[size] = '\0';
            fits->last = fits->cards;
            ft_syncdata(fits);
            seterror(FT_ENONE);
            return fits;
        }
        avail -= BLOCK;
        if (kept + 1 <= static_cast<size_t>(KEEPBLOCKS) || historycards(block) < BLOCKCARDS) {
            kept++; // keep this block: the next one is read (or lies) after it
        } else {
            dropped++; // a block of nothing but HISTORY past the kept blocks is read over
            std::memmove(at, at + BLOCK, avail);
        }
    }
}

extern "C" FITSHead ft_headread(File file) noexcept {
    return ft_headread0(file, nullptr, 0);
}

extern "C" int ft_headwrite(File file, FITSHead fits) noexcept {
    if (!file || !fits || !fits->cards) return seterror(FT_EARG), 0;
    if (fits->sync) ft_synchead(fits);
    long long bytes = static_cast<long long>((fits->ncard + BLOCKCARDS - 1) / BLOCKCARDS) * BLOCK;
    // A caller's block that is not a whole number of blocks is written with blank fill.
    long long have = static_cast<long long>(fits->acard) * CARD;
    long long from = bytes < have ? bytes : have;
    seterror(FT_EIO); // until every byte is written and flushed
    if (from > 0 && Tcl_Write(file, fits->cards->c, static_cast<int>(from)) != from) return 0;
    static const FITSBuff blanks = [] {
        FITSBuff b;
        std::memset(b.c, ' ', CARD);
        return b;
    }();
    for (long long left = bytes - from; left > 0; left -= CARD)
        if (Tcl_Write(file, blanks.c, CARD) != CARD) return 0;
    if (Tcl_Flush(file) != TCL_OK) return 0;
    seterror(FT_ENONE);
    return 1;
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
