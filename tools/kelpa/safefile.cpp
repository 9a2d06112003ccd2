// safefile.cpp -- temporary files and their removal on signals, edit locks, write-through
// outputs and the sinks over descriptors and gzip streams.
#include "safefile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/core.h>
#include <random>
#include <sys/file.h>
#include <unistd.h>

namespace tool {

std::string oserror(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// ---- signals ---------------------------------------------------------------------------------

namespace {

// The temporary files a signal must remove: fixed storage the handler can read. A slot is
// filled with signals blocked, and its flag set last.
constexpr int SLOTS = 4;
// Fixed-size storage so the signal handler can read each path without allocating; a path fits only
// with its terminator, so it must be shorter than PATH_MAX bytes.
char temppaths[SLOTS][PATH_MAX];
// The handler reads a slot only while its flag is 1, and registertemp sets the flag after the
// copy, so the handler never sees a half-written path.
volatile sig_atomic_t tempused[SLOTS];

const int cleanupsignals[] = {SIGINT, SIGTERM, SIGHUP};

// Unlinks each registered path, then restores the default action and raises the signal again, so
// the process still dies of that signal. The re-raised signal is blocked inside the handler and is
// delivered once it returns.
void ondeadly(int sig) {
    for (int i = 0; i < SLOTS; i++)
        if (tempused[i]) unlink(temppaths[i]);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Blocks the three cleanup signals for the calling thread and saves the previous mask in *old;
// both callers ignore the returned set.
sigset_t blockall(sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleanupsignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, old);
    return set;
}

// Takes the first free slot and returns its index. It returns -1 when all four slots are in use or
// the path is too long; TempFile still creates its file then, but no signal will remove it.
int registertemp(const std::string &path) {
    sigset_t old;
    blockall(&old);
    int slot = -1;
    for (int i = 0; i < SLOTS && slot < 0; i++)
        if (!tempused[i] && path.size() < PATH_MAX) {
            std::memcpy(temppaths[i], path.c_str(), path.size() + 1);
            tempused[i] = 1;
            slot = i;
        }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return slot;
}

// Accepts -1 and does nothing, so callers may pass the result of a failed registration.
void unregistertemp(int slot) {
    if (slot < 0) return;
    sigset_t old;
    blockall(&old);
    tempused[slot] = 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace

void installsignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // The handler's mask holds all three signals, so a second cleanup signal cannot interrupt the
    // unlink loop.
    sa.sa_handler = ondeadly;
    sigemptyset(&sa.sa_mask);
    for (int s : cleanupsignals) sigaddset(&sa.sa_mask, s);
    for (int s : cleanupsignals) {
        struct sigaction was;
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(s, &sa, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

// ---- paths -----------------------------------------------------------------------------------

std::string followlinks(const std::string &path) {
    // Follows at most 40 links. A path that is not a link, or that lstat cannot reach (a dangling
    // last link), is returned as it stands.
    std::string p = path;
    for (int n = 0; n < 40; n++) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::string buf(PATH_MAX, '\0');
        // readlink does not add a terminator, so the length it returns sets the string size.
        ssize_t len = readlink(p.c_str(), buf.data(), buf.size());
        if (len < 0) throw Failure(fmt::format("{}: {}", path, oserror(errno)));
        buf.resize(static_cast<size_t>(len));
        // A relative link is resolved against the directory of the link itself: "dir/a" pointing
        // to "b" gives "dir/b", while a link "/x" replaces the whole path.
        if (buf[0] == '/') {
            p = buf;
        } else {
            size_t slash = p.rfind('/');
            p = slash == std::string::npos ? buf : p.substr(0, slash + 1) + buf;
        }
    }
    // Forty hops without reaching a non-link are reported as ELOOP.
    throw Failure(fmt::format("{}: {}", path, oserror(ELOOP)));
}

namespace {

// "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string dirof(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseof(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// ---- sinks -----------------------------------------------------------------------------------

void FdSink::write(const char *buf, size_t n) {
    // A pending hole is skipped by seeking to pos, so the gap is never written; the hole is then
    // cleared because data now follows it.
    if (hole > 0) {
        if (lseek(fd, pos, SEEK_SET) < 0)
            throw Failure(fmt::format("{}: cannot write: {}", name, oserror(errno)));
        hole = 0;
    }
    // Partial writes resume where they stopped and EINTR retries; a zero-byte write counts as
    // failure, so the loop cannot spin.
    while (n > 0) {
        ssize_t w = ::write(fd, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw Failure(fmt::format("{}: cannot write: {}", name, oserror(errno)));
        buf += w;
        n -= static_cast<size_t>(w);
        pos += w;
        written += w;
    }
    if (progress) progress->update(written);
}

void FdSink::zeros(long long n) {
    // Short runs, and any output that is not a regular file, get real zero bytes from Sink. Longer
    // runs only move pos: zeros(100000) at pos 2880 leaves pos 102880 and hole 100000, with
    // nothing written.
    if (!regular || n < 65536) {
        Sink::zeros(n);
        return;
    }
    pos += n;
    hole += n;
    written += n;
    if (progress) progress->update(written);
}

void FdSink::finish() {
    // Seeking past the end does not change a file's size, so a file ending in a hole is extended
    // to pos here. Clearing hole makes a second call do nothing.
    if (hole > 0 && ftruncate(fd, pos) != 0)
        throw Failure(fmt::format("{}: cannot write: {}", name, oserror(errno)));
    hole = 0;
}

// gzdopen takes the descriptor; gzclose closes it.
GzSink::GzSink(int fd, std::string name) : gz(gzdopen(fd, "wb")), name(std::move(name)) {
    if (!gz) throw Failure(fmt::format("{}: not enough memory", this->name));
    gzbuffer(gz, 128 * 1024);
}

GzSink::~GzSink() {
    // Closes a stream whose close() was never called, discarding any error.
    if (gz) gzclose(gz);
}

void GzSink::write(const char *buf, size_t n) {
    while (n > 0) {
        // gzwrite takes an unsigned length and returns an int, so chunks are capped at 1 GiB to
        // keep the count comparable: a 3 GiB buffer takes three calls.
        unsigned k = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
        if (gzwrite(gz, buf, k) != static_cast<int>(k)) {
            int errnum = 0;
            const char *msg = gzerror(gz, &errnum);
            throw Failure(fmt::format("{}: cannot write: {}", name,
                                      errnum == Z_ERRNO ? oserror(errno) : std::string(msg)));
        }
        buf += k;
        n -= k;
        written += k;
    }
    if (progress) progress->update(written);
}

void GzSink::close() {
    // The handle is cleared before gzclose, so the destructor cannot close it a second time even
    // when this call throws.
    gzFile g = gz;
    gz = nullptr;
    // Cleared so that Z_ERRNO with errno still 0 gets the generic message, not a stale one.
    errno = 0;
    int r = gzclose(g);
    if (r != Z_OK)
        throw Failure(
            fmt::format("{}: cannot write: {}", name,
                        r == Z_ERRNO && errno ? oserror(errno) : "gzip stream not completed"));
}

// ---- temporary files -------------------------------------------------------------------------

TempFile::TempFile(const std::string &target) : dest(target) {
    // The temporary file lives in the target's own directory, so the final rename stays within one
    // file system. Its name is hidden and carries the pid and 24 random bits.
    std::string dir = dirof(target);
    std::random_device rd;
    for (int n = 0;; n++) {
        path =
            fmt::format("{}/.{}.{}-{:06x}.kelpa", dir, baseof(target), getpid(), rd() & 0xffffff);
        // Registered before it exists, so no moment passes in which a signal would leave it.
        slot = registertemp(path);
        // O_EXCL never opens an existing file. EEXIST retries with new random bits, up to 21
        // attempts (n from 0 to 20); any other error throws at once.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        int err = errno;
        unregistertemp(slot);
        slot = -1;
        if (err != EEXIST || n >= 20)
            throw Failure(fmt::format("{}: cannot write in {}: {}", target, dir, oserror(err)));
    }
    struct stat st;
    // stat follows links, so the mode and owner copied are those of the file the path leads to.
    if (stat(target.c_str(), &st) == 0) {
        // The file replaced keeps its permissions, and its owner and group where the process
        // may give them (root editing a user's file).
        if (fchown(fd, st.st_uid, st.st_gid) != 0) [[maybe_unused]]
            int r = fchown(fd, static_cast<uid_t>(-1), st.st_gid);
        fchmod(fd, st.st_mode & 07777);
    } else {
        // umask has no read-only form, so it is set and restored; with umask 022 the new file gets
        // 0644, as open would give it.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
}

// Uncommitted files are removed before their slot is released, so a signal in between still finds
// the path.
TempFile::~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!done) unlink(path.c_str());
    unregistertemp(slot);
}

void TempFile::commit() {
    // fsync runs before the rename so the renamed file holds its data; EINVAL and EROFS (no sync
    // possible) are tolerated.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        throw Failure(fmt::format("{}: cannot write: {}", dest, oserror(errno)));
    int r = ::close(fd);
    // fd is cleared before any throw, so the destructor never closes it again; done stays false,
    // so a failed commit still removes the file.
    fd = -1;
    if (r != 0) throw Failure(fmt::format("{}: cannot write: {}", dest, oserror(errno)));
    if (rename(path.c_str(), dest.c_str()) != 0)
        throw Failure(fmt::format("{}: cannot write: {}", dest, oserror(errno)));
    done = true;
}

// ---- copy outputs ----------------------------------------------------------------------------

CopyTarget::CopyTarget(const std::string &path) : name(path) {
    // A name longer than three characters whose last three, passed through upper, equal ".GZ".
    bool gzip = path.size() > 3 && upper(path.substr(path.size() - 3)) == ".GZ";
    bool regular = false;
    if (path == "-") {
        fd = STDOUT_FILENO;
        name = "standard output";
        struct stat st;
        // For standard output, regular is computed but FdSink receives regular && temp, so holes
        // are left only in temporary files.
        regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    } else {
        // The descriptors of this process by name (/dev/stdout, /dev/fd/N): written through
        // whatever they are, as "-" is.
        bool ownfds = path.rfind("/dev/fd/", 0) == 0 || path.rfind("/proc/self/fd/", 0) == 0 ||
                      path == "/dev/stdout" || path == "/dev/stderr";
        struct stat st;
        // stat follows links. A regular file reached through one of the process's own descriptors
        // is truncated in place, not replaced.
        if (stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || ownfds)) {
            if (S_ISDIR(st.st_mode)) throw Failure(fmt::format("{}: is a directory", path));
            // A device or a pipe is written through, never replaced (/dev/stdout included,
            // whose link leads to no path).
            fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (S_ISREG(st.st_mode) ? O_TRUNC : 0));
            if (fd < 0) throw Failure(fmt::format("{}: {}", path, oserror(errno)));
            ownfd = true;
        } else {
            std::string real = followlinks(path);
            // An existing target that is not writable is refused, even though renaming over it in
            // a writable directory would succeed.
            if (access(real.c_str(), F_OK) == 0 && access(real.c_str(), W_OK) != 0)
                throw Failure(fmt::format("{}: {}", path, oserror(EACCES)));
            temp = std::make_unique<TempFile>(real);
            fd = temp->fd;
            regular = true;
        }
    }
    if (gzip) {
        // The gzip stream gets a duplicate, so gzclose closes only the copy. The original stays
        // open for TempFile::commit to fsync and close, and both share one file offset.
        gz = std::make_unique<GzSink>(dup(fd), name);
        out = gz.get();
    } else {
        plain = std::make_unique<FdSink>(fd, name, regular && temp);
        out = plain.get();
    }
}

CopyTarget::~CopyTarget() {
    // The gzip stream is closed before fd. temp is destroyed after this body, which removes an
    // uncommitted temporary file.
    gz.reset();
    if (ownfd && fd >= 0) ::close(fd);
}

void CopyTarget::commit() {
    // Order matters: the gzip trailer and the size of a trailing hole must be written before the
    // fsync and rename, and the descriptor of a device or pipe is closed last. Standard output is
    // never closed.
    if (gz) gz->close();
    if (plain) plain->finish();
    if (temp) temp->commit();
    if (ownfd) {
        int r = ::close(fd);
        fd = -1;
        if (r != 0) throw Failure(fmt::format("{}: cannot write: {}", name, oserror(errno)));
    }
}

// ---- edit locks ------------------------------------------------------------------------------

EditLock::EditLock(const std::string &given) {
    path = followlinks(given);
    for (int tries = 0;; tries++) {
        // There is no O_CREAT, so a missing file fails here.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw Failure(fmt::format("{}: {}", given, oserror(errno)));
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fd = -1;
            throw Failure(fmt::format("{}: not a regular file", given));
        }
        // The non-blocking attempt comes first, so the waiting message is printed only when
        // another edit actually holds the lock, and only to a terminal; the blocking wait is
        // retried on EINTR.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (isatty(STDERR_FILENO))
                std::fputs(fmt::format("kelpa: {}: waiting for another edit\n", given).c_str(),
                           stderr);
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        // The edit before may have replaced the file: the lock must be on the one the path names.
        struct stat now;
        // A new file renamed over the path leaves this lock on an orphan, so device and inode are
        // compared and a mismatch reopens. The second fstat picks up the size the other edit left.
        if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            fstat(fd, &st);
            return;
        }
        ::close(fd);
        fd = -1;
        // Gives up after 102 opens (tries 0 to 101).
        if (tries > 100) throw Failure(fmt::format("{}: the file keeps changing", given));
    }
}

EditLock::~EditLock() {
    if (fd >= 0) ::close(fd);
}

} // namespace tool
