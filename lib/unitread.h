// unitread.h -- what the table-value, statistics and preview units share: a sequential reader of
// one data unit that skips the parts not wanted, big-endian element loads, and image geometry.
#ifndef KELPA_UNITREAD_H
#define KELPA_UNITREAD_H

#include "kelpa_int.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace kelpa __attribute__((visibility("hidden"))) {

    // Reads parts of a data unit in order, from the channel's position at its first byte: the
    // bytes between the parts are passed with a relative seek where the channel can seek,
    // otherwise read and dropped, so pipes work too.
    class UnitReader {
      public:
        explicit UnitReader(File file) : file_(file), seekable_(Tcl_Tell(file) >= 0) {}

        // Moves to byte `at` of the unit (at >= the present position). False when the channel
        // ends or fails first.
        bool skipto(long long at);
        // Appends the n bytes from the present position to out, growing it a chunk at a time so
        // that a size taken from a damaged header cannot ask for memory the channel never fills.
        // False when the channel ends first (FT_EDATATRUNC set; FT_EIO for a channel error) or
        // memory runs out.
        bool read(std::vector<char> &out, long long n);
        // Reads n bytes into buf; false (FT_EDATATRUNC, or FT_EIO) when the channel ends first.
        bool read(char *buf, size_t n);
        // Moves past the unit, which ends at byte `end`; a channel that ends in the fill is fine.
        void finish(long long end);
        long long position() const { return pos_; }

      private:
        File file_;
        bool seekable_;
        long long pos_ = 0;
    };

    // Bytes of a data unit of `bytes` bytes with its fill: whole blocks.
    inline long long unitend(long long bytes) {
        return (bytes + BLOCK - 1) / BLOCK * BLOCK;
    }

    // Big-endian elements.
    inline uint16_t be16(const char *p) {
        uint16_t x;
        std::memcpy(&x, p, sizeof x);
        return std::endian::native == std::endian::little ? __builtin_bswap16(x) : x;
    }
    inline uint32_t be32(const char *p) {
        uint32_t x;
        std::memcpy(&x, p, sizeof x);
        return std::endian::native == std::endian::little ? __builtin_bswap32(x) : x;
    }
    inline uint64_t be64(const char *p) {
        uint64_t x;
        std::memcpy(&x, p, sizeof x);
        return std::endian::native == std::endian::little ? __builtin_bswap64(x) : x;
    }
    inline float befloat(const char *p) {
        return std::bit_cast<float>(be32(p));
    }
    inline double bedouble(const char *p) {
        return std::bit_cast<double>(be64(p));
    }

    // What an image HDU holds, read from its cards with exact 64-bit sizes.
    struct ImageShape {
        int bitpix = 0;           // 8, 16, 32, 64, -32 or -64
        int naxes = 0;            // NAXIS
        long long axis[10] = {};  // NAXISn
        long long nx = 0, ny = 0; // pixels per row, rows per plane (1 for a 1-axis image)
        long long planes = 0;     // planes: the product of NAXIS3 on (1 without them)
        long long npix = 0;       // pixels of the data unit
        long long bytes = 0;      // bytes of the data unit without fill
        bool hasblank = false;    // integer BITPIX with a BLANK card
        long long blank = 0;      // BLANK
        bool scaled = false;      // BSCALE or BZERO other than 1 and 0
        double bscale = 1.0, bzero = 0.0;
        bool tiled = false; // a tile-compressed image: the pixels come from its tiles
    };

    // The shape of a primary HDU or IMAGE extension, or of the image a tile-compressed HDU holds:
    // false (FT_EBADHEAD) for any other HDU, a BITPIX that is no element type, axes out of range
    // or sizes past 2^63 (for a tile-compressed one, the reason ft_tilehead gives).
    bool imageshape(FITSHead fits, ImageShape & s);

    // Pixels of an image wanted: columns x0..x1-1, rows y0..y1-1 of planes p0..p1-1 (from 0).
    struct Window {
        long long x0, x1, y0, y1, p0, p1;
    };

    // Receives the rows of a window in file order, each in one or more parts (a row longer than
    // a read is handed out piece by piece): n physical values (BSCALE and BZERO applied, NaN for
    // BLANK) of row y of plane p from column x on; then the end of the row.
    struct RowSink {
        virtual void part(long long p, long long y, long long x, const double *v, long long n) = 0;
        virtual void rowdone(long long p, long long y) = 0;

      protected:
        ~RowSink() = default;
    };

    // Reads the data unit of an image of shape s from the channel's position (its first byte),
    // handing the window's rows to sink, and leaves the channel after the fill. False with the
    // reason set when the channel ends or fails, or memory runs out.
    // fits is the HDU's header, from which a tile-compressed image is decoded.
    bool readrows(File file, FITSHead fits, const ImageShape &s, const Window &w, RowSink &sink);

} // namespace )

#endif
