// sumkernel.h -- the kernels of the FITS checksum: the 32-bit ones' complement sum of big-endian
// words, as a plain scalar reference and as an AVX2 kernel behind the same signature.
// Header-only so that the unit tests compile the very same kernels and compare them.
#ifndef KELPA_SUMKERNEL_H
#define KELPA_SUMKERNEL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELPA_SUM_AVX2 1
#endif

namespace kelpa __attribute__((visibility("hidden"))) {
    namespace sum {

    // A kernel: the ones' complement sum of `sum` and the big-endian 32-bit words of n bytes at p;
    // a tail of fewer than four bytes counts as a word padded with zeros.
    using Kernel = uint32_t (*)(const unsigned char *p, size_t n, uint32_t sum);

    // Folds a wide sum into 32 bits with the end-around carry. The value modulo 2^32 - 1 is kept,
    // and a nonzero sum never folds to 0 (a multiple of 2^32 - 1 gives 0xffffffff, "negative
    // zero"), so the result is the same as if every word had been added with its carry at once.
    inline uint32_t fold(uint64_t s) {
        while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
        return static_cast<uint32_t>(s);
    }

    // Ones' complement addition of two 32-bit sums.
    inline uint32_t add(uint32_t a, uint32_t b) {
        return fold(static_cast<uint64_t>(a) + b);
    }

    // The big-endian word of the last n % 4 bytes (1 to 3), padded with zeros.
    inline uint32_t tailword(const unsigned char *p, size_t n) {
        uint32_t w = 0;
        for (size_t i = 0; i < n; i++) w |= static_cast<uint32_t>(p[i]) << (24 - 8 * i);
        return w;
    }

    // The reference: one word at a time into a 64-bit accumulator, folded every 2^30 words (before
    // the accumulator could overflow) and at the end.
    inline uint32_t scalar(const unsigned char *p, size_t n, uint32_t sum) {
        uint64_t acc = sum;
        size_t words = n / 4;
        while (words > 0) {
            size_t k = words < (size_t(1) << 30) ? words : (size_t(1) << 30);
            for (size_t i = 0; i < k; i++, p += 4)
                acc += static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                       static_cast<uint32_t>(p[2]) << 8 | p[3];
            acc = fold(acc);
            words -= k;
        }
        if (n % 4) acc += tailword(p, n % 4);
        return fold(acc);
    }

#if KELPA_SUM_AVX2
    // Eight words per vector: bytes reversed within each word (big-endian to the host's order),
    // then each pair of words added into its 64-bit lane, so no carry is lost and the folding waits
    // for the end of a run. Four vectors per step, each into its own accumulator. A lane gains less
    // than 2^33 per step; a run is at most 1 GiB (2^23 steps), so it stays below 2^56 before it is
    // folded.
    __attribute__((target("avx2"))) inline uint32_t avx2(const unsigned char *p, size_t n,
                                                         uint32_t sum) {
        const __m256i order =
            _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                             5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        const __m256i low = _mm256_set1_epi64x(0xffffffff);
        constexpr size_t RUN = size_t(1) << 30;
        uint64_t total = sum;
        while (n >= 128) {
            size_t run = n < RUN ? n / 128 * 128 : RUN;
            const unsigned char *end = p + run;
            __m256i a0 = _mm256_setzero_si256(), a1 = a0, b0 = a0, b1 = a0;
            for (; p < end; p += 128) {
                __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
                __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
                __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 64));
                __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 96));
                v0 = _mm256_shuffle_epi8(v0, order);
                v1 = _mm256_shuffle_epi8(v1, order);
                v2 = _mm256_shuffle_epi8(v2, order);
                v3 = _mm256_shuffle_epi8(v3, order);
                // Each sum of two 32-bit halves fits 33 bits: one add per pair of words.
                a0 = _mm256_add_epi64(
                    a0, _mm256_add_epi64(_mm256_and_si256(v0, low), _mm256_srli_epi64(v0, 32)));
                a1 = _mm256_add_epi64(
                    a1, _mm256_add_epi64(_mm256_and_si256(v1, low), _mm256_srli_epi64(v1, 32)));
                b0 = _mm256_add_epi64(
                    b0, _mm256_add_epi64(_mm256_and_si256(v2, low), _mm256_srli_epi64(v2, 32)));
                b1 = _mm256_add_epi64(
                    b1, _mm256_add_epi64(_mm256_and_si256(v3, low), _mm256_srli_epi64(v3, 32)));
            }
            n -= run;
            // Each lane holds less than 2^63: fold the lanes one by one, then the four together.
            alignas(32) uint64_t lanes[16];
            _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), a0);
            _mm256_store_si256(reinterpret_cast<__m256i *>(lanes + 4), a1);
            _mm256_store_si256(reinterpret_cast<__m256i *>(lanes + 8), b0);
            _mm256_store_si256(reinterpret_cast<__m256i *>(lanes + 12), b1);
            for (uint64_t l : lanes) total = fold(total + fold(l));
        }
        return scalar(p, n, fold(total));
    }

    inline bool hasavx2() {
        static const bool yes = [] {
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") != 0;
        }();
        return yes;
    }
#endif

    // The fastest kernel this processor runs, chosen once.
    inline Kernel best() {
        static const Kernel k = [] {
#if KELPA_SUM_AVX2
            if (hasavx2()) return avx2;
#endif
            return scalar;
        }();
        return k;
    }

    // A rotation to the right by 8k bits (k in 0..3).
    inline uint32_t rotr8(uint32_t x, unsigned k) {
        k = (k % 4) * 8;
        return k ? (x >> k) | (x << (32 - k)) : x;
    }

    // The sum of a byte stream given in chunks of any length: a chunk that starts inside a word is
    // summed as if aligned and its sum rotated into place (shifting by 8 bits is a rotation modulo
    // 2^32 - 1, and the zeros that pad its first and last word add nothing).
    struct Stream {
        uint32_t value = 0; // the sum so far
        uint64_t pos = 0;   // bytes added so far
        void add(const void *bytes, size_t n) {
            if (n == 0) return;
            const uint32_t s = best()(static_cast<const unsigned char *>(bytes), n, 0);
            value = sum::add(value, rotr8(s, static_cast<unsigned>(pos % 4)));
            pos += n;
        }
    };

    } // namespace sum
} // namespace )

#endif
