// fuzz_file.cpp -- the input as a FITS file, walked HDU by HDU: through a seekable channel
// (header, data as the file's bytes, data converted to every pixel type, verification, a skip
// by seek) and through a channel that cannot seek (headers handed out by ft_fileparse, data
// copied by the skip or read into the caller's buffer). What is read must be what the file
// holds.
#include "kelpa.h"
#include "memchan.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int BLOCK = 2880;

// Conversions are not run into results larger than this: a header may declare a data unit of
// up to 2 GiB, and its conversion to doubles allocates eight times the element count up front.
constexpr size_t MAXRESULT = 64u << 20;

const int PIXTYPES[] = {-1, 8, 16, 32, -32, -64, 4104, 4112, 4128};

struct freer {
    void operator()(void *p) const { std::free(p); }
};

int width(int code) {
    switch (code) {
    case 8:
    case 4104:
        return 1;
    case 16:
    case 4112:
        return 2;
    case 32:
    case -32:
    case 4128:
        return 4;
    case -64:
        return 8;
    }
    return 0;
}

bool fitstype(int bitpix) {
    return bitpix == 8 || bitpix == 16 || bitpix == 32 || bitpix == -32 || bitpix == -64;
}

// Whether the basic description's sizes can be used for a data transfer at all: known (the
// exact 64-bit ones), in agreement with each other, and a unit (fill included) a size_t holds.
bool transferable(FITSBasic b) {
    if (!b || b->datapixls64 < 0 || b->databytes64 < 0 || b->databloks64 < 0) return false;
    if (b->databloks64 > LLONG_MAX / BLOCK) return false;
    long long fsize = (b->bitpix < 0 ? -static_cast<long long>(b->bitpix) : b->bitpix) / 8, bytes;
    if (__builtin_mul_overflow(b->datapixls64, fsize, &bytes)) return false;
    return bytes == b->databytes64 && (b->databytes64 + BLOCK - 1) / BLOCK == b->databloks64;
}

// Seekable walk: every read of a data unit starts again from its first byte.
void seekwalk(const char *data, size_t size) {
    using fz::expect;
    fz::Mem m;
    m.data = data;
    m.size = size;
    Tcl_Channel ch = fz::open(m, TCL_READABLE, true);
    for (int hdu = 0; hdu < 1000; hdu++) {
        const Tcl_WideInt start = Tcl_Tell(ch);
        FITSHead h = ft_headread(ch);
        if (!h) break;
        expect(h->seek == start, "header position");
        expect(h->data == Tcl_Tell(ch) && (h->data - h->seek) % BLOCK == 0, "data position");
        expect(h->ncard >= 1 && h->ncard <= h->acard, "cards in use");
        FITSBasic b = h->basic;
        const size_t at = static_cast<size_t>(h->data);
        const size_t left = size - at;

        if (!transferable(b)) {
            // No size to move by: the data cannot be read, and the walk ends here.
            expect(ft_dataread(ch, h, nullptr, 0) == nullptr, "read of an undescribed unit");
            expect(ft_dataskip(ch, h, nullptr) == -1, "skip of an undescribed unit");
            ft_headfree(h, 1);
            break;
        }
        const size_t databytes = static_cast<size_t>(b->databytes64);
        const size_t unit = static_cast<size_t>(b->databloks64) * BLOCK;

        // The file's bytes: a whole unit's buffer, holding the file's data bytes.
        if (unit <= MAXRESULT) {
            std::unique_ptr<char, freer> raw(static_cast<char *>(ft_dataread(ch, h, nullptr, 0)));
            if (left >= databytes) {
                expect(raw != nullptr, "raw read of a whole data unit failed");
                expect(std::memcmp(raw.get(), data + at, databytes) == 0, "raw bytes differ");
            } else {
                expect(raw == nullptr, "raw read of a short data unit succeeded");
            }
            expect(ft_dataseek(ch, h) == 1, "seek back to the data");
        }

        // Each pixel type: only what the conversion accepts succeeds.
        for (int pixtype : PIXTYPES) {
            const int to = pixtype == -1 ? b->bitpix : pixtype;
            const size_t per = width(to) ? width(to) : 1;
            if (static_cast<size_t>(b->datapixls64) > MAXRESULT / per) continue;
            std::unique_ptr<char, freer> out(
                static_cast<char *>(ft_dataread(ch, h, nullptr, pixtype)));
            // -1 with BITPIX 0 (absent) asks for BITPIX 0 elements, that is the file's bytes.
            const bool can = (fitstype(b->bitpix) && width(to) != 0) || to == 0;
            if (can && left >= databytes)
                expect(out != nullptr, "conversion of a whole data unit failed");
            else
                expect(out == nullptr, "conversion that cannot be made succeeded");
            // Without scaling, the file's own type comes back as the file's numbers.
            FITSImage im = h->image;
            const bool scaled = im && (im->has_bscale || im->has_bzero);
            if (out && to == b->bitpix && !scaled) {
                std::unique_ptr<char, freer> back(static_cast<char *>(std::malloc(databytes + 1)));
                ft_dataswap(back.get(), out.get(), static_cast<int>(databytes), b->bitpix);
                expect(std::memcmp(back.get(), data + at, databytes) == 0, "plain read differs");
            }
            expect(ft_dataseek(ch, h) == 1, "seek back to the data");
        }

        // Verification: one pass over what the file holds of the unit, whose sums are those of
        // the file's bytes; the header's sum is that of its blocks in the file, also when the
        // read dropped some.
        {
            FITSVerify v;
            const int rc = ft_hduverify(ch, h, &v);
            const size_t got = left < unit ? left : unit;
            expect(rc >= 0, "verification of a described unit failed");
            expect(v.readbytes == static_cast<long long>(got), "verified bytes");
            expect(v.dsum == ft_checksum(data + at, got, 0), "data sum");
            expect(v.hsum == ft_checksum(data + h->seek, at - static_cast<size_t>(h->seek), 0),
                   "header sum");
            expect(((v.faults & FT_VTRUNC) != 0) == (got < unit), "truncation");
            expect(Tcl_Tell(ch) == static_cast<Tcl_WideInt>(at + got), "channel after the unit");
            expect(ft_dataseek(ch, h) == 1, "seek back to the data");
        }

        // The skip: a seek by the unit's size, fill included (a channel over memory is no plain
        // file, whose size a skip past its end would be checked against).
        off_t to = ft_dataskip(ch, h, nullptr);
        if (databytes == 0)
            expect(to == 0, "skip of no data");
        else
            expect(to == static_cast<off_t>(at + unit), "skip position");
        ft_headfree(h, 1);
        if (unit > left) break;
    }
    Tcl_Close(nullptr, ch);
}

// Non-seekable walk by ft_fileparse: the callback alternately copies the data unit to a memory
// file (the copy must be the file's bytes) and reads it as the file's bytes into a buffer of
// its own.
struct Walk {
    const char *data;
    size_t size;
    size_t pos; // where the header just handed out began
    int hdus;
};

int parsed(File file, FITSHead h, void **, void *cd) {
    using fz::expect;
    auto *w = static_cast<Walk *>(cd);
    w->hdus++;
    expect(h->seek == -1, "a pipe has no positions");
    // A reader keeps whole blocks up to END, so the header's length is its slots; past 25
    // blocks it may have dropped blocks of HISTORY, and the positions are no longer known.
    if (h->acard >= 25 * 36) {
        ft_headfree(h, 1);
        return 1;
    }
    const size_t at = w->pos + static_cast<size_t>(h->acard) * 80;
    FITSBasic b = h->basic;
    int stop = 1;
    if (transferable(b) && b->databytes64 > 0 &&
        static_cast<size_t>(b->databloks64) <= MAXRESULT / BLOCK) {
        const size_t unit = static_cast<size_t>(b->databloks64) * BLOCK;
        const size_t left = at <= w->size ? w->size - at : 0;
        if (w->hdus % 2) {
            fz::Mem copy;
            Tcl_Channel out = fz::open(copy, TCL_WRITABLE, false);
            off_t r = ft_dataskip(file, h, out);
            Tcl_Flush(out);
            Tcl_Close(nullptr, out);
            expect(r == (left >= unit ? 0 : -1), "copy result");
            const size_t n = left < unit ? left : unit;
            expect(copy.out.size() == n && std::memcmp(copy.out.data(), w->data + at, n) == 0,
                   "copied bytes differ");
            stop = r != 0;
        } else {
            std::unique_ptr<char, freer> buf(static_cast<char *>(std::malloc(unit)));
            void *got = ft_dataread(file, h, buf.get(), 0);
            const size_t databytes = static_cast<size_t>(b->databytes64);
            expect((got == buf.get()) == (left >= databytes), "read into the caller's buffer");
            if (got) expect(std::memcmp(buf.get(), w->data + at, databytes) == 0, "bytes differ");
            stop = !got || left < unit;
        }
        w->pos = at + unit;
    } else if (transferable(b) && b->databytes64 == 0) {
        w->pos = at;
        stop = 0;
    }
    ft_headfree(h, 1);
    return stop;
}

void pipewalk(const char *data, size_t size) {
    fz::Mem m;
    m.data = data;
    m.size = size;
    Tcl_Channel ch = fz::open(m, TCL_READABLE, false);
    Walk w{data, size, 0, 0};
    ft_fileparse(ch, parsed, &w);
    Tcl_Close(nullptr, ch);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fz::defaultmaxlen(argc, argv, 12 * BLOCK);
    Tcl_FindExecutable((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *bytes = reinterpret_cast<const char *>(data);
    seekwalk(bytes, size);
    pipewalk(bytes, size);
    return 0;
}
