// rice.cpp -- the Rice decoder of RICE_1 tiles: a first value stored whole, then blocks of
// differences, each block coded with its own number of low bits (or not at all, or verbatim).
#include "kelpa_int.h"
#include "tilecodec.h"

#include <algorithm>

using namespace kelpa;

namespace {

// The coding parameters of each value width: bits of the block code, and the code that marks a
// block stored verbatim.
template <int W> struct RiceWidth;
template <> struct RiceWidth<1> {
    static constexpr int codebits = 3, verbatim = 6;
    using S = uint8_t; // 8-bit images hold unsigned bytes
};
template <> struct RiceWidth<2> {
    static constexpr int codebits = 4, verbatim = 14;
    using S = int16_t;
};
template <> struct RiceWidth<4> {
    static constexpr int codebits = 5, verbatim = 25;
    using S = int32_t;
};

// A coded difference back to a signed one: even codes are the non-negative differences, odd
// codes the negative ones.
inline uint32_t unfold(uint32_t code) {
    return (code >> 1) ^ (0u - (code & 1u));
}

// One value of a block with fs low bits, when the fast path could not take it: a run of zero
// bits that passes the bits in hand, or the end of the input. The reader goes in and comes back
// by value, so that the caller's stays in registers. ok is false when the input ends first or
// the run is longer than any 32-bit code could need.
struct Slow {
    BitReader br;
    uint32_t code;
    bool ok;
};
__attribute__((noinline)) Slow slowvalue(BitReader br, int fs) {
    uint64_t zeros = 0;
    const uint64_t most = 0xffffffffull >> fs;
    for (;;) {
        br.refill();
        if (br.n == 0) return {br, 0, false};
        const int lz = br.buf ? __builtin_clzll(br.buf) : 64;
        if (lz < br.n) {
            zeros += static_cast<uint64_t>(lz);
            br.skip(lz + 1);
            break;
        }
        zeros += static_cast<uint64_t>(br.n);
        br.skip(br.n);
        if (zeros > most) return {br, 0, false};
    }
    uint32_t low;
    if (zeros > most || !br.take(fs, low)) return {br, 0, false};
    return {br, static_cast<uint32_t>(zeros << fs) | low, true};
}

// A block of k values with FS low bits each, the number of low bits a constant so that its
// shifts are too. False when the input ends first.
template <int W, int FS, typename T>
__attribute__((always_inline)) inline bool block(BitReader &br, uint32_t &last, T *o, size_t k) {
    using S = typename RiceWidth<W>::S;
    for (size_t j = 0; j < k; j++) {
        if (br.n < 32) br.refill();
        const uint64_t b = br.buf;
        const int lz = __builtin_clzll(b | 1); // 63 when no one is in hand: the slow path
        uint32_t c;
        if (__builtin_expect(lz + 1 + FS <= br.n, 1)) {
            // The common case: the zero run, its closing one and the low bits are all in hand
            // (so lz < 63 and the shifts are defined).
            uint32_t low = 0;
            if constexpr (FS > 0) low = static_cast<uint32_t>((b << lz << 1) >> (64 - FS));
            c = static_cast<uint32_t>(lz) << FS | low;
            br.skip(lz + 1 + FS);
        } else {
            const Slow sv = slowvalue(br, FS);
            if (!sv.ok) return false;
            br = sv.br;
            c = sv.code;
        }
        last += unfold(c);
        o[j] = static_cast<T>(static_cast<S>(last));
    }
    return true;
}

// The block of fs low bits (0 up to below the verbatim code): one case per number, each
// block's decoder inlined in its case, so that the reader stays in registers.
template <int W, typename T>
__attribute__((always_inline)) inline bool anyblock(int fs, BitReader &br, uint32_t &last, T *o,
                                                    size_t k) {
    constexpr int top = RiceWidth<W>::verbatim;
    switch (fs) {
        // clang-format off
#define KELPA_RICE_CASE(F)                                                                         \
    case F:                                                                                        \
        if constexpr (F < top) return block<W, F, T>(br, last, o, k);                              \
        break;
        KELPA_RICE_CASE(0)  KELPA_RICE_CASE(1)  KELPA_RICE_CASE(2)  KELPA_RICE_CASE(3)
        KELPA_RICE_CASE(4)  KELPA_RICE_CASE(5)  KELPA_RICE_CASE(6)  KELPA_RICE_CASE(7)
        KELPA_RICE_CASE(8)  KELPA_RICE_CASE(9)  KELPA_RICE_CASE(10) KELPA_RICE_CASE(11)
        KELPA_RICE_CASE(12) KELPA_RICE_CASE(13) KELPA_RICE_CASE(14) KELPA_RICE_CASE(15)
        KELPA_RICE_CASE(16) KELPA_RICE_CASE(17) KELPA_RICE_CASE(18) KELPA_RICE_CASE(19)
        KELPA_RICE_CASE(20) KELPA_RICE_CASE(21) KELPA_RICE_CASE(22) KELPA_RICE_CASE(23)
        KELPA_RICE_CASE(24)
#undef KELPA_RICE_CASE
        // clang-format on
    }
    return false;
}

template <int W, typename T>
int rice(const uint8_t *in, size_t size, T *out, size_t npix, size_t blocksize) {
    using P = RiceWidth<W>;
    using S = typename P::S;
    constexpr int bits = 8 * W;
    if (npix == 0) return FT_ENONE;
    if (size < static_cast<size_t>(W)) return FT_EBADDATA;
    uint32_t last = 0;
    for (int i = 0; i < W; i++) last = last << 8 | in[i];
    BitReader br(in + W, size - W);

    for (size_t i = 0; i < npix;) {
        const size_t k = std::min(blocksize, npix - i);
        T *o = out + i;
        uint32_t code;
        if (!br.take(P::codebits, code)) return FT_EBADDATA;
        const int fs = static_cast<int>(code) - 1;
        if (fs < 0) {
            // Every difference of the block is zero.
            std::fill(o, o + k, static_cast<T>(static_cast<S>(last)));
        } else if (fs < P::verbatim) {
            if (!anyblock<W, T>(fs, br, last, o, k)) return FT_EBADDATA;
        } else if (fs == P::verbatim) {
            for (size_t j = 0; j < k; j++) {
                uint32_t c;
                if (!br.take(bits, c)) return FT_EBADDATA;
                last += unfold(c);
                o[j] = static_cast<T>(static_cast<S>(last));
            }
        } else {
            return FT_EBADDATA;
        }
        i += k;
    }
    return FT_ENONE;
}

} // namespace

template <typename T>
int kelpa::ricedecode(const uint8_t *in, size_t size, T *out, size_t npix, int blocksize,
                      int bytepix) {
    if (blocksize <= 0) return FT_EBADDATA;
    const size_t nb = static_cast<size_t>(blocksize);
    switch (bytepix) {
    case 1:
        return rice<1>(in, size, out, npix, nb);
    case 2:
        return rice<2>(in, size, out, npix, nb);
    case 4:
        return rice<4>(in, size, out, npix, nb);
    }
    return FT_EBADDATA;
}

template int kelpa::ricedecode<uint8_t>(const uint8_t *, size_t, uint8_t *, size_t, int, int);
template int kelpa::ricedecode<int16_t>(const uint8_t *, size_t, int16_t *, size_t, int, int);
template int kelpa::ricedecode<int32_t>(const uint8_t *, size_t, int32_t *, size_t, int, int);
