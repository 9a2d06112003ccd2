// safefile.h -- how the tool writes files without ever losing one: temporary files renamed over
// the original and removed on every failure and on signals, the lock of an edit, outputs that
// are written through (devices, pipes, standard output), and sinks over descriptors and gzip.
#ifndef KELPA_TOOL_SAFEFILE_H
#define KELPA_TOOL_SAFEFILE_H

#include "fitsio.h"
#include "output.h"

#include <string>
#include <sys/stat.h>
#include <zlib.h>

namespace tool {

// Removes registered temporary files on SIGINT, SIGTERM and SIGHUP before dying of the signal;
// ignores SIGXFSZ (a write past the file-size limit then fails with EFBIG, and the error path
// cleans up) and SIGPIPE (a write to a closed pipe fails with EPIPE).
void installsignals();

// The file a path leads to through symbolic links (the last one may lead to a file that does
// not exist yet). Throws Failure on a loop.
std::string followlinks(const std::string &path);

// The text of an errno value, lower-case first letter ("no such file or directory").
std::string oserror(int err);

// A sink over a file descriptor. On a regular file, zeros() leaves a hole (finish() sets the
// size), so sparse data units stay sparse. Failed writes throw Failure("NAME: cannot write: ...").
class FdSink : public Sink {
  public:
    FdSink(int fd, std::string name, bool regular)
        : fd(fd), name(std::move(name)), regular(regular) {}
    void write(const char *buf, size_t n) override;
    void zeros(long long n) override;
    // Gives a file that ends in a hole its size.
    void finish();

  private:
    int fd;
    std::string name;
    bool regular;
    long long pos = 0;  // where the next byte goes
    long long hole = 0; // bytes of hole not yet followed by data
};

// A sink that compresses into a gzip stream on a descriptor; close() writes the trailer.
class GzSink : public Sink {
  public:
    GzSink(int fd, std::string name);
    ~GzSink() override;
    void write(const char *buf, size_t n) override;
    void close();

  private:
    gzFile gz;
    std::string name;
};

// A new file beside `target`, under a name of its own, that replaces it once complete
// (commit), with the permissions and owner of the file replaced. Removed when not committed
// (destructor, signals).
class TempFile {
  public:
    explicit TempFile(const std::string &target);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int fd = -1;
    // Flushes the file to disk, closes it and renames it over the target. Throws Failure.
    void commit();
    const std::string &target() const { return dest; }

  private:
    std::string dest, path;
    bool done = false;
    int slot = -1; // its place among the files a signal removes
};

// Where copy writes: standard output ("-"), an existing file that is not a regular one
// (device, FIFO) written through, or a regular file replaced through a temporary file; a name
// ending in .gz is compressed.
class CopyTarget {
  public:
    explicit CopyTarget(const std::string &path);
    ~CopyTarget();
    Sink &sink() { return *out; }
    // Completes the output (the rename of a temporary file). Throws Failure.
    void commit();

  private:
    std::string name;
    std::unique_ptr<TempFile> temp;
    int fd = -1;
    bool ownfd = false;
    std::unique_ptr<FdSink> plain;
    std::unique_ptr<GzSink> gz;
    Sink *out = nullptr;
};

// A file opened for an edit, read and write, with an exclusive advisory lock (flock) held until
// it is closed: a second edit of the same file waits for the first and then reads what it
// wrote. The path is followed through symbolic links first.
class EditLock {
  public:
    explicit EditLock(const std::string &path);
    ~EditLock();
    EditLock(const EditLock &) = delete;
    EditLock &operator=(const EditLock &) = delete;
    std::string path; // the file itself
    int fd = -1;
    struct stat st;
};

} // namespace tool

#endif
