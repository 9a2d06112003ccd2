// fitsio.h -- the tool's reading side: inputs (files, FILE[EXT], standard input, gzip) as Tcl
// channels, HDU choices, and the walk over a file's HDUs that names the fault it meets.
#ifndef KELPA_TOOL_FITSIO_H
#define KELPA_TOOL_FITSIO_H

#include "kelpa.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// A failure of the command: printed as "kelpa: MESSAGE", exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A wrong command line: printed with a pointer to the command's help, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An HDU choice: an index from 0, an EXTNAME (any case) with an optional EXTVER, or all HDUs.
struct Ext {
    std::string word; // as given, for messages
    bool all = false;
    long long index = -1; // >= 0 for an index
    std::string name;     // upper case
    long long ver = -1;   // -1: any version
};
// Parses an EXT word (3, SCI, sci,2, all when allowall); throws UsageError.
Ext parseext(const std::string &word, bool allowall = false);
// "no HDU 4", "no HDU named SCI,2".
std::string missing(const Ext &ext);

// A file argument: the path and the HDU named in brackets after it (FILE[EXT]). A path that
// exists as given is taken whole, brackets and all.
struct Target {
    std::string path;
    std::optional<Ext> ext;
};
Target splittarget(const std::string &arg, bool allowall = false);

struct GzState;
class Progress;

// Where copied bytes go: a file, a device, a pipe, a gzip stream. zeros() may leave a hole in
// a regular file. Both throw Failure.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const char *buf, size_t n) = 0;
    virtual void zeros(long long n);
    long long written = 0;        // bytes passed to the sink so far
    Progress *progress = nullptr; // updated with `written` when set
};

// Copies len bytes of file descriptor fd from position `from` to out, holes of a sparse file
// passed on as zeros(). Throws Failure naming `what` when the file gives fewer bytes.
void copyrange(int fd, long long from, long long len, Sink &out, const std::string &what);

// A file opened for reading as a binary Tcl channel: a regular file (seekable, its size known),
// standard input for "-", or a gzip stream (a name ending in .gz, or standard input, which
// passes plain bytes through) read through zlib.
class Input {
  public:
    // Opens path; with fd >= 0, reads that descriptor (taken over) under the name path.
    static std::unique_ptr<Input> open(const std::string &path, int fd = -1);
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    std::string name; // as given
    Tcl_Channel chan = nullptr;
    int fd = -1;           // the file descriptor of a plain file channel, else -1
    bool seekable = false; // a regular file read plainly
    long long size = -1;   // its size, else -1
    // Why the last read failed, for a fault message ("gzip: unexpected end of file").
    std::string readerror() const;

  private:
    Input() = default;
    GzState *gz = nullptr;
};

// One HDU as the walk read it. The header belongs to the HDU.
struct Hdu {
    int index = 0;
    FITSHead head = nullptr;
    long long seek = -1;         // position of the header (-1 on a stream)
    long long data = -1;         // position of the data unit (-1 on a stream)
    long long headbytes = 0;     // bytes of the header blocks as read (HISTORY blocks included)
    long long databytes = 0;     // bytes of data, without fill
    long long span = 0;          // bytes of the data unit with its fill
    bool whole = true;           // every card of the header is in head (none dropped)
    std::string xtension;        // XTENSION value, trimmed; "" for the primary HDU
    std::string extname;         // EXTNAME, trimmed; "" when absent
    long long extver = -1;       // EXTVER, -1 when absent
    std::vector<long long> axes; // NAXIS1 ... NAXISn

    Hdu() = default;
    ~Hdu();
    Hdu(const Hdu &) = delete;
    Hdu &operator=(const Hdu &) = delete;
    // Whether this HDU is the one ext names.
    bool is(const Ext &ext) const;
    // Takes the header (the caller frees it with ft_headfree).
    FITSHead release();
};

// The header a reader of keywords sees for an HDU: for a tile-compressed image the header of
// the image it holds (a new header: BITPIX from ZBITPIX, NAXISn from ZNAXISn, the table's own
// keywords gone), else null (the stored header is the one). Null too when the compressed
// image's keywords do not describe an image, so that its stored cards are shown instead.
FITSHead imageheader(FITSHead stored);

// Reads the HDUs of an input one after the other. next() gives the next HDU (skipping the data
// of the one before unless it was copied) or null at the end; fault() then says whether the
// end was a fault ("HDU 2: data unit is truncated") or the end of the file ("").
class Walk {
  public:
    explicit Walk(Input &in);
    Hdu *next();
    const std::string &fault() const { return failure; }
    // The caller read the data unit of the present HDU itself, through the channel, which now
    // stands after it; with `last`, the walk ends there (the unit was cut short).
    void consumed(bool last);
    // The channel of the input, standing at the data unit of the present HDU.
    Tcl_Channel channel() const { return in.chan; }
    // Throws Failure with "PATH: FAULT" when the walk ended in a fault.
    void check() const;
    // Copies the data unit of the present HDU with its fill to out (fill the file lacks at
    // its end is written as zeros). Throws Failure.
    void copydata(Sink &out);
    // Tells the walk that the present HDU's data unit was read from the channel to its end by a
    // library routine that leaves the channel after the fill: it is not passed again.
    void taken() { pending = false; }

  private:
    Input &in;
    std::unique_ptr<Hdu> hdu;
    bool pending = false; // the data of hdu is still to be passed
    bool ended = false;
    std::string failure;
    long long at = 0; // position of the next header on a seekable input
    bool pass();      // moves past the data of hdu; false (failure set) when it is truncated
    bool fail(const std::string &what);
    size_t readdata(char *buf, size_t n);
};

// A header's cards in use, each trimmed of trailing blanks, with bytes outside printable ASCII
// shown as '?'.
std::string cardline(const FITSBuff &card);
// The keyword of a card (bytes 0-7, trailing blanks removed).
std::string cardkey(const FITSBuff &card);
// A FITS string value or text trimmed of trailing blanks.
std::string rtrim(std::string s);
std::string upper(std::string s);

} // namespace tool

#endif
