// fitsio.cpp -- inputs as Tcl channels (plain files, standard input, gzip through zlib behind a
// channel type of its own), HDU choices and the walk over HDUs with its faults.
#include "fitsio.h"

#include "output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace tool {

// ---- HDU choices -----------------------------------------------------------------------------

std::string upper(std::string s) {
    // Each byte goes through unsigned char so that bytes above 127 do not reach toupper as
    // negative values.
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Only spaces are cut; for an all-space string find_last_not_of gives npos, and npos + 1 wraps to
// 0, so the whole string is erased.
std::string rtrim(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

namespace {

// Spaces only, at both ends; an all-blank or empty string gives "".
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// False for an empty string; signs are not digits, so "+3" and "-1" fail.
bool alldigits(const std::string &s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// Tried in order: ALL (only when allowall), a bare index, a NAME,VER suffix, then a name. For
// example " 3 " gives index 3, "sci, 2" gives name SCI with version 2, "sci" gives SCI with any
// version, and "7,2" gives the name "7" with version 2.
Ext parseext(const std::string &word, bool allowall) {
    Ext ext;
    ext.word = word;
    std::string w = trim(word);
    if (allowall && upper(w) == "ALL") {
        ext.all = true;
        return ext;
    }
    if (alldigits(w)) {
        // At most 9 digits, so stoll cannot overflow and the value stays below 10^9.
        if (w.size() > 9) throw UsageError(fmt::format("bad HDU index {}", word));
        ext.index = std::stoll(w);
        return ext;
    }
    size_t comma = w.rfind(',');
    if (comma != std::string::npos && alldigits(trim(w.substr(comma + 1)))) {
        std::string ver = trim(w.substr(comma + 1));
        if (ver.size() > 9) throw UsageError(fmt::format("bad HDU version in {}", word));
        ext.ver = std::stoll(ver);
        w = trim(w.substr(0, comma));
    }
    // A lone signed number is refused instead of being taken for an EXTNAME, so "-1" is an error
    // and not a name.
    bool number = !w.empty() && (w[0] == '-' || w[0] == '+') && alldigits(w.substr(1));
    if (w.empty() || number)
        throw UsageError(fmt::format("bad HDU {}: an index from 0 or an EXTNAME", word));
    ext.name = upper(w);
    return ext;
}

// Builds the message from the text the user typed, trimmed, and from the parsed version, so "sci ,
// 02" reports "no HDU named sci,2".
std::string missing(const Ext &ext) {
    if (ext.index >= 0) return fmt::format("no HDU {}", ext.index);
    if (ext.ver >= 0)
        return fmt::format("no HDU named {},{}", trim(ext.word.substr(0, ext.word.rfind(','))),
                           ext.ver);
    return fmt::format("no HDU named {}", trim(ext.word));
}

// Splits at the last '[' only when the argument ends in ']', the '[' is not its first character,
// and no file exists under the whole argument; so a file really named "a[1]" is opened as it is,
// while "img.fits[SCI,2]" gives the path img.fits with SCI version 2.
Target splittarget(const std::string &arg, bool allowall) {
    Target t{arg, std::nullopt};
    size_t open = arg.rfind('[');
    if (arg.size() > 2 && arg.back() == ']' && open != std::string::npos && open > 0) {
        struct stat st;
        if (stat(arg.c_str(), &st) != 0) {
            t.path = arg.substr(0, open);
            t.ext = parseext(arg.substr(open + 1, arg.size() - open - 2), allowall);
        }
    }
    return t;
}

// ---- gzip channel ----------------------------------------------------------------------------

// A read-only channel over a gzip stream: zlib's gzread does the work (several members, plain
// bytes passed through), and a stream that ends early or is damaged is a read error whose text
// is kept for the message.
struct GzState {
    // Closed by gzclose2, which also frees this state.
    gzFile gz = nullptr;
    std::string error; // zlib's text for the failure, once there was one
};

namespace {

// Returns the number of bytes, 0 at a clean end; a negative count, or 0 with zlib's error set, is
// an EIO read error, and its text is kept for readerror.
int gzinput(ClientData cd, char *buf, int toread, int *errorcode) {
    auto *g = static_cast<GzState *>(cd);
    int n = gzread(g->gz, buf, static_cast<unsigned>(toread));
    int errnum = Z_OK;
    const char *msg = gzerror(g->gz, &errnum);
    if (n < 0 || (n == 0 && errnum != Z_OK)) {
        // With Z_ERRNO the failure came from the system, so errno gives the text; otherwise zlib's
        // message is used, or "damaged data" when it gives none.
        g->error = errnum == Z_ERRNO ? std::strerror(errno) : (msg ? msg : "damaged data");
        // zlib names the stream first ("<fd:3>: unexpected end of file"): the path says it.
        if (g->error.rfind("<fd:", 0) == 0 && g->error.find(": ") != std::string::npos)
            g->error = g->error.substr(g->error.find(": ") + 2);
        *errorcode = EIO;
        return -1;
    }
    return n;
}

// Writes are refused; the plain channel type uses this procedure for its output slot too.
int gzoutput(ClientData, const char *, int, int *errorcode) {
    *errorcode = EINVAL;
    return -1;
}

// A nonzero flags value asks for a half-close, which is refused; a full close calls gzclose on the
// stream and deletes the state.
int gzclose2(ClientData cd, Tcl_Interp *, int flags) {
    if (flags != 0) return EINVAL;
    auto *g = static_cast<GzState *>(cd);
    gzclose(g->gz);
    delete g;
    return 0;
}

void gzwatch(ClientData, int) {}

// No operating-system handle is exposed for the gzip stream.
int gzhandle(ClientData, int, ClientData *) {
    return TCL_ERROR;
}

// The slots follow Tcl's channel type order (close, input, output, seek, options, watch, handle,
// close2, …); the seek slots are empty, so this channel cannot seek.
const Tcl_ChannelType gzchannel = {"kelpagzip",    TCL_CHANNEL_VERSION_5,
                                   TCL_CLOSE2PROC, gzinput,
                                   gzoutput,       nullptr,
                                   nullptr,        nullptr,
                                   gzwatch,        gzhandle,
                                   gzclose2,       nullptr,
                                   nullptr,        nullptr,
                                   nullptr,        nullptr,
                                   nullptr};

// A read-only channel over a regular file: reads with pread at a position kept here, so that
// telling and seeking cost no system call, and the channel is made without the probes of a
// general file channel (terminal, socket).
struct PlainFile {
    // Owned by the channel; plainclose2 closes it.
    int fd;
    // The offset of the next read, moved only by plaininput and the seek procedures.
    long long pos = 0;
    // The size at open; it is the base of SEEK_END.
    long long size;
};

// Retries reads cut short by EINTR; 0 bytes means end of file; pos advances by the bytes actually
// read.
int plaininput(ClientData cd, char *buf, int toread, int *errorcode) {
    auto *f = static_cast<PlainFile *>(cd);
    for (;;) {
        ssize_t n = pread(f->fd, buf, static_cast<size_t>(toread), f->pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *errorcode = errno;
            return -1;
        }
        f->pos += n;
        return static_cast<int>(n);
    }
}

// Computes the new offset without a system call; a result below 0 is EINVAL, and a position past
// the size is allowed (the next read then returns 0). For example, with a size of 8640, SEEK_END
// with -2880 gives 5760.
Tcl_WideInt plainwideseek(ClientData cd, Tcl_WideInt offset, int mode, int *errorcode) {
    auto *f = static_cast<PlainFile *>(cd);
    long long base = mode == SEEK_SET ? 0 : mode == SEEK_CUR ? f->pos : f->size;
    if (offset < -base) {
        *errorcode = EINVAL;
        return -1;
    }
    f->pos = base + offset;
    return f->pos;
}

// The narrow seek: positions above INT_MAX fail with EOVERFLOW, and a failure from the wide seek
// passes on as -1.
int plainseek(ClientData cd, long offset, int mode, int *errorcode) {
    Tcl_WideInt at = plainwideseek(cd, offset, mode, errorcode);
    if (at > INT_MAX) {
        *errorcode = EOVERFLOW;
        return -1;
    }
    return static_cast<int>(at);
}

// Returns close's errno, or 0, after freeing the state.
int plainclose2(ClientData cd, Tcl_Interp *, int flags) {
    if (flags != 0) return EINVAL;
    auto *f = static_cast<PlainFile *>(cd);
    int r = close(f->fd) == 0 ? 0 : errno;
    delete f;
    return r;
}

// Gives the descriptor for the readable direction only.
int plainhandle(ClientData cd, int direction, ClientData *handle) {
    if (direction != TCL_READABLE) return TCL_ERROR;
    *handle = reinterpret_cast<ClientData>(static_cast<intptr_t>(static_cast<PlainFile *>(cd)->fd));
    return TCL_OK;
}

const Tcl_ChannelType plainchannel = {"kelpafile",    TCL_CHANNEL_VERSION_5,
                                      TCL_CLOSE2PROC, plaininput,
                                      gzoutput,       plainseek,
                                      nullptr,        nullptr,
                                      gzwatch,        plainhandle,
                                      plainclose2,    nullptr,
                                      nullptr,        nullptr,
                                      plainwideseek,  nullptr,
                                      nullptr};

// Gives each channel a distinct Tcl name, kelpa0, kelpa1 and so on; it is atomic, so concurrent
// opens still get different numbers.
std::atomic<unsigned> channels{0};

// strerror with a lowercase first letter, to read as "path: no such file or directory".
std::string syserror(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Case-insensitive; a path of exactly ".gz" does not count, since the name must be longer than the
// suffix.
bool endswithgz(const std::string &path) {
    return path.size() > 3 && upper(path.substr(path.size() - 3)) == ".GZ";
}

} // namespace

// Takes a descriptor: the given one, a dup of standard input for "-", or the path opened
// read-only. Then it picks a channel: gzip when a regular file starts with the gzip magic (checked
// for .gz paths and for "-") and for piped standard input; the pread plain channel for other
// regular files; and Tcl's own file channel for anything else. A .gz path without the magic fails.
std::unique_ptr<Input> Input::open(const std::string &path, int given) {
    std::unique_ptr<Input> in(new Input);
    in->name = path;
    int fd = given;
    // A descriptor given by the caller is used as it is, and is closed here on failure like the
    // others.
    if (fd >= 0) {
    } else if (path == "-") {
        fd = dup(STDIN_FILENO);
        if (fd < 0) throw Failure(fmt::format("standard input: {}", syserror(errno)));
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Failure(fmt::format("{}: {}", path, syserror(errno)));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        throw Failure(fmt::format("{}: {}", path, syserror(err)));
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        throw Failure(fmt::format("{}: is a directory", path));
    }
    bool regular = S_ISREG(st.st_mode);
    bool gzip = endswithgz(path);
    if (regular && (gzip || path == "-")) {
        unsigned char magic[2] = {0, 0};
        // The magic bytes are read with pread at the current offset, so standard input's offset is
        // not moved by the test.
        off_t here = lseek(fd, 0, SEEK_CUR);
        bool isgz =
            pread(fd, magic, 2, here < 0 ? 0 : here) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
        if (gzip && !isgz) {
            close(fd);
            throw Failure(fmt::format("{}: not a gzip file", path));
        }
        gzip = isgz;
    } else if (path == "-") {
        gzip = true; // a pipe: gzip or plain, zlib tells them apart
    }
    std::string chname = fmt::format("kelpa{}", channels++);
    if (gzip) {
        auto *g = new GzState;
        g->gz = gzdopen(fd, "rb");
        if (!g->gz) {
            close(fd);
            delete g;
            throw Failure(fmt::format("{}: not enough memory", path));
        }
        // A 128 KiB zlib buffer.
        gzbuffer(g->gz, 128 * 1024);
        in->gz = g;
        in->chan = Tcl_CreateChannel(&gzchannel, chname.c_str(), g, TCL_READABLE);
    } else if (regular) {
        auto *f = new PlainFile{fd, 0, st.st_size};
        // Standard input redirected from a file may start anywhere in it.
        if (path == "-") f->pos = std::max<off_t>(0, lseek(fd, 0, SEEK_CUR));
        in->chan = Tcl_CreateChannel(&plainchannel, chname.c_str(), f, TCL_READABLE);
        // A header block at a time: the walk seeks past data units, so more would be dropped.
        Tcl_SetChannelBufferSize(in->chan, 2880);
        // Only plain-channel inputs get fd, size and seekable; copyrange and the size checks of
        // the walk rely on them. Standard input whose file offset is not 0 is read as a stream.
        in->fd = fd;
        in->seekable = f->pos == 0;
        in->size = st.st_size;
    } else {
        // For devices, pipes and other non-regular files named by path.
        in->chan = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(fd)),
                                       TCL_READABLE);
        if (!in->chan) {
            close(fd);
            throw Failure(fmt::format("{}: cannot read", path));
        }
    }
    // Binary translation so that every byte passes through unchanged.
    Tcl_SetChannelOption(nullptr, in->chan, "-translation", "binary");
    return in;
}

// Closing the channel runs its close2 procedure, which closes the descriptor and frees the
// channel's state.
Input::~Input() {
    if (chan) Tcl_Close(nullptr, chan);
}

// Only gzip input keeps a read error text; an empty result tells callers to report truncation
// instead.
std::string Input::readerror() const {
    if (gz && !gz->error.empty()) return "gzip: " + gz->error;
    return "";
}

// ---- sinks -----------------------------------------------------------------------------------

void Sink::zeros(long long n) {
    // Writes from one static 64 KiB zero buffer: n = 100000 becomes 65536 bytes, then 34464.
    static const char zero[65536] = {};
    while (n > 0) {
        size_t k = static_cast<size_t>(std::min<long long>(n, sizeof zero));
        write(zero, k);
        n -= static_cast<long long>(k);
    }
}

// Copies the bytes from `from` to from + len of fd into out with pread, so fd's own offset is
// untouched. Data regions go in 1 MiB reads, and holes go as out.zeros.
void copyrange(int fd, long long from, long long len, Sink &out, const std::string &what) {
    constexpr size_t CHUNK = 1 << 20;
    std::unique_ptr<char[]> buf(new char[CHUNK]);
    const long long end = from + len;
    long long pos = from;
    while (pos < end) {
        // Holes of a sparse file are passed on as holes (or zeros), not read.
        off_t dat = lseek(fd, pos, SEEK_DATA);
        // ENXIO means no data after pos, so the rest of the range is a hole; other lseek errors
        // leave dat negative, and the range is then read as data.
        if (dat < 0 && errno == ENXIO) dat = end;
        if (dat > pos) {
            long long gap = std::min<long long>(dat, end) - pos;
            out.zeros(gap);
            pos += gap;
            continue;
        }
        off_t hole = dat < 0 ? end : lseek(fd, pos, SEEK_HOLE);
        long long stop = hole < 0 ? end : std::min<long long>(hole, end);
        // Keeps the loop moving when SEEK_HOLE reports a hole at or before pos.
        if (stop <= pos) stop = end;
        while (pos < stop) {
            size_t ask = static_cast<size_t>(std::min<long long>(stop - pos, CHUNK));
            ssize_t got = pread(fd, buf.get(), ask, pos);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw Failure(fmt::format("{}: {}", what, syserror(errno)));
            // A read of 0 bytes means the file is shorter than the range, which is reported as
            // truncated data.
            if (got == 0) throw Failure(fmt::format("{}: {}", what, ft_strerror(FT_EDATATRUNC)));
            out.write(buf.get(), static_cast<size_t>(got));
            pos += got;
        }
    }
}

// ---- HDUs ------------------------------------------------------------------------------------

Hdu::~Hdu() {
    // The header is freed unless release handed it over.
    if (head) ft_headfree(head, 1);
}

// The caller owns the returned header and must free it; the destructor then frees nothing.
FITSHead Hdu::release() {
    FITSHead h = head;
    head = nullptr;
    return h;
}

// A new header from ft_tilehead for a tile-compressed HDU, owned by the caller; nullptr for a null
// header or any other HDU.
FITSHead imageheader(FITSHead stored) {
    return stored && ft_tileimage(stored) ? ft_tilehead(stored) : nullptr;
}

// all matches every HDU, and an index compares positions. Otherwise names compare
// case-insensitively, with a primary HDU without EXTNAME named "PRIMARY", and a negative extver
// counts as version 1. So EXTNAME "sci" without EXTVER matches "SCI" and "SCI,1" but not "SCI,2".
bool Hdu::is(const Ext &ext) const {
    if (ext.all) return true;
    if (ext.index >= 0) return index == ext.index;
    std::string own = upper(extname);
    if (own.empty() && index == 0) own = "PRIMARY";
    if (own != ext.name) return false;
    return ext.ver < 0 || (extver < 0 ? 1 : extver) == ext.ver;
}

// The keyword field is the first 8 columns, trailing spaces cut.
std::string cardkey(const FITSBuff &card) {
    return rtrim(std::string(card.c, 8));
}

// Bytes outside printable ASCII become '?', then trailing spaces are cut.
std::string cardline(const FITSBuff &card) {
    std::string s(card.c, 80);
    for (char &c : s)
        if (c < 0x20 || c > 0x7e) c = '?';
    return rtrim(s);
}

Walk::Walk(Input &in) : in(in) {}

// Records the fault, ends the walk and drops the current HDU; it returns false so pass can return
// its result, and next uses it with a comma to return nullptr.
bool Walk::fail(const std::string &what) {
    failure = what;
    ended = true;
    hdu.reset();
    return false;
}

// Tcl_Read may return fewer bytes than asked, so reads repeat until n bytes arrive or a read
// returns 0 or fails; callers compare the count with what they asked for.
size_t Walk::readdata(char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        int r = Tcl_Read(in.chan, buf + got, static_cast<int>(std::min<size_t>(n - got, INT_MAX)));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Skips the data unit a caller left unread. A seekable file must hold all the data bytes but may
// end inside the fill, and the channel is moved past the fill. A stream is read and thrown away,
// and only the fill may come up short.
bool Walk::pass() {
    pending = false;
    const Hdu &h = *hdu;
    if (in.seekable) {
        // For example, data at 5760 with 10000 bytes in a 14000-byte file ends at 15760, past the
        // size, so the HDU is truncated.
        if (h.data + h.databytes > in.size)
            return fail(fmt::format("HDU {}: {}", h.index, ft_strerror(FT_EDATATRUNC)));
        at = h.data + h.span;
        // With no data unit, the channel already stands at the next header.
        if (h.span > 0 && Tcl_Seek(in.chan, at, SEEK_SET) < 0)
            return fail(fmt::format("HDU {}: {}", h.index, syserror(Tcl_GetErrno())));
        return true;
    }
    // One 1 MiB buffer per thread, reused by every skip.
    static thread_local std::vector<char> buf(1 << 20);
    long long left = h.span, got = 0;
    while (left > 0) {
        size_t ask = static_cast<size_t>(std::min<long long>(left, buf.size()));
        size_t r = readdata(buf.data(), ask);
        got += static_cast<long long>(r);
        left -= static_cast<long long>(r);
        if (r < ask) break;
    }
    if (got < h.databytes) {
        std::string why = in.readerror();
        return fail(
            fmt::format("HDU {}: {}", h.index, why.empty() ? ft_strerror(FT_EDATATRUNC) : why));
    }
    if (left > 0) ended = true; // the stream ends inside the fill: this was the last HDU
    return true;
}

// Writes the current data unit, fill included, to out, at most once per HDU. Fill missing at the
// end of the input is written as zeros. A shortage of data bytes records the fault, ends the walk
// and throws.
void Walk::copydata(Sink &out) {
    if (!hdu || !pending) return;
    pending = false;
    const Hdu &h = *hdu;
    auto truncated = [&] {
        std::string why = in.readerror();
        failure =
            fmt::format("HDU {}: {}", h.index, why.empty() ? ft_strerror(FT_EDATATRUNC) : why);
        ended = true;
        throw Failure(fmt::format("{}: {}", in.name, failure));
    };
    if (in.seekable) {
        if (h.data + h.databytes > in.size) truncated();
        // A seekable file may end inside the fill: data at 2880 with a span of 5760 in a 7000-byte
        // file copies 4120 bytes, then 1640 zeros.
        long long have = std::min(h.span, in.size - h.data);
        copyrange(in.fd, h.data, have, out, fmt::format("{}: HDU {}", in.name, h.index));
        out.zeros(h.span - have);
        at = h.data + h.span;
        // copyrange read the descriptor directly, so the channel is moved past the unit explicitly
        // before next reads the following header.
        if (Tcl_Seek(in.chan, at, SEEK_SET) < 0)
            throw Failure(fmt::format("{}: {}", in.name, syserror(Tcl_GetErrno())));
        return;
    }
    static thread_local std::vector<char> buf(1 << 20);
    long long left = h.span, got = 0;
    while (left > 0) {
        size_t ask = static_cast<size_t>(std::min<long long>(left, buf.size()));
        size_t r = readdata(buf.data(), ask);
        out.write(buf.data(), r);
        got += static_cast<long long>(r);
        left -= static_cast<long long>(r);
        if (r < ask) break;
    }
    if (got < h.databytes) truncated();
    if (left > 0) {
        out.zeros(left);
        ended = true;
    }
}

// For a caller that read the data unit itself through the channel: next then skips nothing and
// reads the next header from wherever the channel stands; last ends the walk.
void Walk::consumed(bool last) {
    pending = false;
    if (last) ended = true;
}

// Throws the recorded fault with the input's name; it does nothing after a clean end.
void Walk::check() const {
    if (!failure.empty()) throw Failure(fmt::format("{}: {}", in.name, failure));
}

// Skips any unread data, reads the next header and returns its HDU, which stays valid until the
// next call. Index counts from 0, the primary HDU. It returns nullptr at the end or on a fault,
// which check then reports.
Hdu *Walk::next() {
    if (ended) return nullptr;
    if (hdu && pending && !pass()) return nullptr;
    if (ended) return nullptr;
    const int index = hdu ? hdu->index + 1 : 0;
    hdu.reset();

    // Where the header starts, or -1 on a stream.
    const long long seek = in.seekable ? Tcl_Tell(in.chan) : -1;
    char first[80];
    size_t got = readdata(first, sizeof first);
    // A short first card means a gzip error, a file that is not FITS (at index 0), or a header cut
    // off (a partial card that begins like XTENSION); anything else is a clean end, with stray
    // bytes ignored.
    if (got < sizeof first) {
        std::string why = in.readerror();
        if (!why.empty()) return fail(fmt::format("HDU {}: {}", index, why)), nullptr;
        if (index == 0) return fail(ft_strerror(FT_ENOTFITS)), nullptr;
        if (got > 0 && std::memcmp(first, "XTENSION", std::min<size_t>(got, 8)) == 0)
            return fail(fmt::format("HDU {}: {}", index, ft_strerror(FT_EHEADTRUNC))), nullptr;
        ended = true; // the end of the file, or bytes after the last HDU
        return nullptr;
    }
    if (index == 0 && std::memcmp(first, "SIMPLE  =", 9) != 0)
        return fail(ft_strerror(FT_ENOTFITS)), nullptr;
    if (index > 0 && std::memcmp(first, "XTENSION=", 9) != 0) {
        ended = true; // special records after the last HDU are not HDUs
        return nullptr;
    }
    // The card already read is handed in, so the header reader continues after it.
    FITSHead fits = ft_headread0(in.chan, first, 80);
    if (!fits) {
        std::string why = in.readerror();
        if (why.empty()) {
            int code = ft_error();
            // With no specific error code, the channel's end-of-file state tells a truncated
            // header from one without END.
            if (code == FT_ENONE || code == FT_EEOF)
                code = Tcl_Eof(in.chan) ? FT_EHEADTRUNC : FT_ENOEND;
            why = ft_strerror(code);
        }
        return fail(fmt::format("HDU {}: {}", index, why)), nullptr;
    }
    auto h = std::make_unique<Hdu>();
    h->index = index;
    h->head = fits;
    h->seek = seek;
    h->data = in.seekable ? Tcl_Tell(in.chan) : -1;
    // Cards round up to blocks of 36: 40 cards take 2 blocks, 5760 bytes.
    const long long blocks = (fits->ncard + 35) / 36 * 2880LL;
    h->headbytes = in.seekable ? h->data - seek : blocks;
    // When the bytes consumed differ from the blocks the kept cards fill, the header in memory
    // does not stand for its blocks in the file; edits refuse such an HDU.
    h->whole = h->headbytes == blocks;
    if (!fits->basic) {
        hdu = std::move(h);
        return fail(fmt::format("HDU {}: {}", index, ft_strerror(FT_EBADHEAD))), nullptr;
    }
    // Sizes from the description's exact fields.
    const FITSBasic b = fits->basic;
    const int bp = b->bitpix;
    // Sizes are trusted only with a standard BITPIX (or no axes) and non-negative axes, PCOUNT and
    // GCOUNT; the block bound keeps databloks64 * 2880 from overflowing, and a description that
    // passes yet has bad sizes is reported as too big.
    bool described =
        bp == 8 || bp == 16 || bp == 32 || bp == 64 || bp == -32 || bp == -64 || b->naxes == 0;
    for (int k = 0; k < b->naxes; k++) described = described && b->naxis64[k] >= 0;
    described = described && b->pcount64 >= 0 && b->gcount64 >= 0;
    if (!described || b->databytes64 < 0 || b->databloks64 > LLONG_MAX / 2880) {
        hdu = std::move(h);
        return fail(fmt::format("HDU {}: {}", index,
                                ft_strerror(described ? FT_ETOOBIG : FT_EBADHEAD))),
               nullptr;
    }
    h->databytes = b->databytes64;
    h->span = b->databloks64 * 2880;
    h->axes.assign(b->naxis64, b->naxis64 + b->naxes);
    if (index > 0) {
        FITSCard c = ft_headfind(fits, "XTENSION", 0, 0);
        // The XTENSION value, cut of blanks at both ends.
        if (c) h->xtension = rtrim(trim(ft_cardget(c)));
    }
    if (FITSCard c = ft_headfind(fits, "EXTNAME", 0, 0)) h->extname = rtrim(trim(ft_cardget(c)));
    if (FITSCard c = ft_headfind(fits, "EXTVER", 0, 0)) h->extver = ft_cardgetw(c);
    hdu = std::move(h);
    // The data unit is still unread: the next call skips it unless copydata or consumed dealt with
    // it first.
    pending = true;
    return hdu.get();
}

} // namespace tool
