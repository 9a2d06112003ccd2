// quantize.cpp -- quantized floating-point tiles back to floating point: the linear scale of each
// tile, the subtractive dither and its fixed sequence of 10000 random values, blanks as NaN.
#include "kelpa_int.h"
#include "tilecodec.h"

#include <array>
#include <limits>

using namespace kelpa;

namespace {

constexpr int NRANDOM = 10000;

// The Park & Miller generator, seed = 16807 x seed mod (2^31 - 1) from seed 1, in double
// precision as writers compute it; each value is seed / (2^31 - 1) as a float.
struct Sequence {
    std::array<float, NRANDOM> value{};
    double lastseed = 0;
};
constexpr Sequence makesequence() {
    Sequence s;
    const double a = 16807.0, m = 2147483647.0;
    double seed = 1;
    for (int i = 0; i < NRANDOM; i++) {
        const double t = a * seed;
        seed = t - m * static_cast<double>(static_cast<int>(t / m));
        s.value[static_cast<size_t>(i)] = static_cast<float>(seed / m);
    }
    s.lastseed = seed;
    return s;
}
constexpr Sequence SEQUENCE = makesequence();
// The generator's known check value: after 10000 steps the seed is 1043618065.
static_assert(SEQUENCE.lastseed == 1043618065.0);

// Pixels quantized to this value under SUBTRACTIVE_DITHER_2 were exactly zero. Writers put it
// right above the blank they use, -2147483647, and files carry it so.
constexpr int32_t ZEROVALUE = -2147483646;

// Where the dither of a tile starts and how it moves: the first offset is the tile's row plus
// ZDITHER0, counted from 0 for row 1 and ZDITHER0 1; the index into the sequence comes from the
// value at that offset, steps once per pixel (blank or not) and, at the end of the sequence,
// starts again from the next offset.
struct DitherWalk {
    int offset, index;
    DitherWalk(long long tile, long long seed0) {
        const long long o = ((tile - 1) % NRANDOM + seed0 % NRANDOM - 1 + 2 * NRANDOM) % NRANDOM;
        offset = static_cast<int>(o);
        index = first();
    }
    int first() const { return static_cast<int>(SEQUENCE.value[offset] * 500.0f); }
    float next() {
        const float r = SEQUENCE.value[index];
        if (++index == NRANDOM) {
            if (++offset == NRANDOM) offset = 0;
            index = first();
        }
        return r;
    }
};

template <typename F> void restore(const int32_t *in, F *out, size_t n, const Quant &q) {
    const F nan = std::numeric_limits<F>::quiet_NaN();
    const double scale = q.scale, zero = q.zero;
    if (q.dither == NODITHER) {
        for (size_t i = 0; i < n; i++)
            out[i] = q.hasblank && in[i] == q.blank
                         ? nan
                         : static_cast<F>(static_cast<double>(in[i]) * scale + zero);
        return;
    }
    DitherWalk walk(q.tile, q.seed0);
    for (size_t i = 0; i < n; i++) {
        const double r = walk.next();
        if (q.hasblank && in[i] == q.blank)
            out[i] = nan;
        else if (q.dither == DITHER2 && in[i] == ZEROVALUE)
            out[i] = 0;
        else
            out[i] = static_cast<F>((static_cast<double>(in[i]) - r + 0.5) * scale + zero);
    }
}

} // namespace

void kelpa::dequantize(const int32_t *in, float *out, size_t n, const Quant &q) {
    restore(in, out, n, q);
}

void kelpa::dequantize(const int32_t *in, double *out, size_t n, const Quant &q) {
    restore(in, out, n, q);
}

const float *kelpa::dithervalues() {
    return SEQUENCE.value.data();
}
