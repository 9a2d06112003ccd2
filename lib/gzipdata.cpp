// gzipdata.cpp -- the GZIP_1 and GZIP_2 tiles and the GZIP_COMPRESSED_DATA column: inflating a
// tile's stream with zlib into a buffer of a bound it may not pass.
#include "kelpa_int.h"
#include "tilecodec.h"

#include <climits>
#include <zlib.h>

using namespace kelpa;

namespace {

// zlib counts in unsigned int: buffers go to it a piece at a time.
uInt piece(size_t n) {
    return n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n);
}

} // namespace

int kelpa::gunzip(const uint8_t *in, size_t size, uint8_t *out, size_t cap, size_t *got) {
    *got = 0;
    z_stream z{};
    // 15 + 32: a gzip or a zlib header, told apart by its first bytes.
    if (inflateInit2(&z, 15 + 32) != Z_OK) return FT_ENOMEM;
    z.next_in = const_cast<Bytef *>(in);
    z.next_out = out;
    size_t inleft = size, outleft = cap;
    int rc;
    for (;;) {
        const uInt ain = piece(inleft), aout = piece(outleft);
        z.avail_in = ain;
        z.avail_out = aout;
        rc = inflate(&z, Z_NO_FLUSH);
        inleft -= ain - z.avail_in;
        outleft -= aout - z.avail_out;
        // Z_STREAM_END, or an error; Z_BUF_ERROR when the input ends early or the stream wants
        // more room than the tile has.
        if (rc != Z_OK) break;
        if (ain == z.avail_in && aout == z.avail_out) {
            rc = Z_BUF_ERROR;
            break;
        }
    }
    inflateEnd(&z);
    *got = cap - outleft;
    if (rc == Z_STREAM_END) return FT_ENONE;
    return rc == Z_MEM_ERROR ? FT_ENOMEM : FT_EBADDATA;
}
