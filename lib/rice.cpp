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
// bits that passes the bits in hand, or the end of the input. False when the input ends first
// or the run is longer than any 32-bit code could need.
__attribute__((noinline)) bool slowvalue(BitReader &br, int fs, uint32_t &code) {
    uint64_t zeros = 0;
    const uint64_t most = 0xffffffffull >> fs;
    for (;;) {
        br.refill();
        if (br.n == 0) return false;
        int lz = br.buf ? __builtin_clzll(br.buf) : 64;
        if (lz < br.n) {
            zeros += static_cast<uint64_t>(lz);
            br.skip(lz + 1);
            break;
        }
        zeros += static_cast<uint64_t>(br.n);
        br.skip(br.n);
        if (zeros > most) return false;
    }
    if (zeros > most) return false;
    uint32_t low;
    if (!br.take(fs, low)) return false;
    code = static_cast<uint32_t>(zeros << fs) | low;
    return true;
}

template <int W, typename T>
int rice(const uint8_t *in, size_t size, T *out, size_t npix, size_t blocksize) {
    using P = RiceWidth<W>;
    constexpr int bits = 8 * W;
    if (npix == 0) return FT_ENONE;
    if (size < static_cast<size_t>(W)) return FT_EBADDATA;
    uint32_t last = 0;
    for (int i = 0; i < W; i++) last = last << 8 | in[i];
    BitReader br(in + W, size - W);
    auto value = [](uint32_t v) { return static_cast<T>(static_cast<typename P::S>(v)); };

    for (size_t i = 0; i < npix;) {
        const size_t k = std::min(blocksize, npix - i);
        T *o = out + i;
        uint32_t code;
        if (!br.take(P::codebits, code)) return FT_EBADDATA;
        const int fs = static_cast<int>(code) - 1;
        if (fs < 0) {
            // Every difference of the block is zero.
            std::fill(o, o + k, value(last));
        } else if (fs == P::verbatim) {
            for (size_t j = 0; j < k; j++) {
                uint32_t c;
                if (!br.take(bits, c)) return FT_EBADDATA;
                last += unfold(c);
                o[j] = value(last);
            }
        } else if (fs > P::verbatim) {
            return FT_EBADDATA;
        } else {
            for (size_t j = 0; j < k; j++) {
                if (br.n < 32) br.refill();
                const uint64_t b = br.buf;
                const int lz = b ? __builtin_clzll(b) : 64;
                uint32_t c;
                if (lz + 1 + fs <= br.n) {
                    // The common case: the zero run, its closing one and the low bits are all
                    // in hand (so lz < 63 and the shifts below are defined).
                    const uint64_t rest = b << (lz + 1);
                    c = static_cast<uint32_t>(lz) << fs |
                        static_cast<uint32_t>((rest >> 1) >> (63 - fs));
                    br.skip(lz + 1 + fs);
                } else if (!slowvalue(br, fs, c)) {
                    return FT_EBADDATA;
                }
                last += unfold(c);
                o[j] = value(last);
            }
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
