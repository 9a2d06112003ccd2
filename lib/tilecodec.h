// tilecodec.h -- the decoders of compressed image tiles (Rice, PLIO, H-compress, gzip, the
// quantized-float restore) and the bit reader they share. Every decoder takes untrusted bytes
// with their length and a destination with its length, and answers with a failure reason.
#ifndef KELPA_TILECODEC_H
#define KELPA_TILECODEC_H

#include "kelpa.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelpa __attribute__((visibility("hidden"))) {

    // ---- bits, most significant first -------------------------------------------------------

    // Reads a byte string as a stream of bits, the high bit of each byte first. `buf` holds the
    // next bits left-aligned; `n` of them (0..63) are counted as taken from the input. Bits below
    // those n are either zero or the true bits that follow, never anything else, so a look at
    // more than n bits sees the stream itself. The reader never touches a byte at or past `end`.
    struct BitReader {
        const uint8_t *p;   // next byte not yet in buf
        const uint8_t *end; // one past the last input byte
        uint64_t buf = 0;   // the next bits, left-aligned
        int n = 0;          // bits of buf taken from the input

        BitReader(const uint8_t *data, size_t size) : p(data), end(data + size) { refill(); }

        // Tops buf up to at least 56 bits while input remains.
        void refill() {
            if (end - p >= 8) {
                uint64_t w;
                __builtin_memcpy(&w, p, 8);
                if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) w = __builtin_bswap64(w);
                buf |= w >> n;
                p += (63 - n) >> 3;
                n |= 56;
            } else {
                while (n < 56 && p < end) { // n stays below 64
                    buf |= static_cast<uint64_t>(*p++) << (56 - n);
                    n += 8;
                }
            }
        }
        // Drops k bits (k <= n, k < 64).
        void skip(int k) {
            buf <<= k;
            n -= k;
        }
        // The next k bits (0 <= k <= 32) as a number; false when the input ends first.
        bool take(int k, uint32_t &v) {
            if (n < k) {
                refill();
                if (n < k) return false;
            }
            v = static_cast<uint32_t>((buf >> 1) >> (63 - k));
            skip(k);
            return true;
        }
        // Drops what is left of the byte in hand, so the next bit read is a byte's first.
        void align() { skip(n & 7); }
        // Whether every input byte has been taken and used up.
        bool drained() const { return p == end && n == 0; }
    };

    // ---- decoders ---------------------------------------------------------------------------
    // Each returns FT_ENONE, FT_EBADDATA (the bytes do not make exactly the pixels asked for) or
    // FT_ENOMEM. Inputs are read only within [in, in + size); outputs are written only within
    // the npix elements given.

    // Rice: npix pixels of `bytepix` bytes (1, 2 or 4) coded in blocks of `blocksize` pixels.
    // Values wrap to the coded width; 1-byte values are unsigned, wider ones signed.
    template <typename T>
    int ricedecode(const uint8_t *in, size_t size, T *out, size_t npix, int blocksize, int bytepix);

    // IRAF PLIO line list (16-bit big-endian words) of one tile of npix pixels.
    template <typename T> int pliodecode(const uint8_t *in, size_t size, T *out, size_t npix);

    // Working memory of the H-compress decoder, kept between tiles by one thread.
    struct HScratch {
        std::vector<uint8_t> codes; // quadtree nibbles
        std::vector<int64_t> half;  // one row or column during the inverse transform
    };
    // H-compress stream of one 2-dimensional tile of npix pixels into out (npix elements);
    // smooth != 0 smooths the coefficients as they are put back.
    int hdecode(const uint8_t *in, size_t size, int64_t *out, size_t npix, int smooth,
                HScratch &scratch);

    // gzip (or zlib) stream into out: *got receives the bytes it inflates to. More than cap
    // bytes, or a stream that ends early, is FT_EBADDATA.
    int gunzip(const uint8_t *in, size_t size, uint8_t *out, size_t cap, size_t *got);

    // ---- quantized floating-point tiles -----------------------------------------------------

    enum Dither { NODITHER = 0, DITHER1 = 1, DITHER2 = 2 };

    // How the integers of one tile go back to floating point.
    struct Quant {
        int dither;      // NODITHER, DITHER1 or DITHER2
        double scale;    // ZSCALE of the tile
        double zero;     // ZZERO of the tile
        bool hasblank;   // a ZBLANK applies
        int32_t blank;   // that ZBLANK: such pixels become NaN
        long long tile;  // the tile's row in the table, from 1
        long long seed0; // ZDITHER0
    };
    // Restores n quantized integers into floats or doubles.
    void dequantize(const int32_t *in, float *out, size_t n, const Quant &q);
    void dequantize(const int32_t *in, double *out, size_t n, const Quant &q);
    // The 10000 values of the dithering sequence.
    const float *dithervalues();

} // namespace )

#endif
