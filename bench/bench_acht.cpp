// bench_acht.cpp -- the pixel conversions through ft_acht on 16M elements, each beside memcpy of
// the destination bytes and a plain loop doing the same arithmetic, in the same run.
// bytes_per_second counts destination bytes throughout, so the rates compare directly.
#include "kelpa.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t N = size_t{1} << 24; // 16M elements

// A zeroed, touched buffer of n bytes that lives for the whole run, so no page faults are timed.
template <class T> T *buffer(int which) {
    static void *bufs[8];
    if (!bufs[which]) {
        bufs[which] = std::aligned_alloc(64, N * 8);
        std::memset(bufs[which], 0, N * 8);
    }
    return static_cast<T *>(bufs[which]);
}

// Source arrays with varied values (the same every run).
const short *shorts() {
    static short *s = [] {
        short *p = buffer<short>(0);
        uint32_t x = 12345;
        for (size_t i = 0; i < N; i++)
            p[i] = static_cast<short>((x = x * 1664525u + 1013904223u) >> 16);
        return p;
    }();
    return s;
}

const int *ints() {
    static int *s = [] {
        int *p = buffer<int>(1);
        uint32_t x = 54321;
        for (size_t i = 0; i < N; i++) p[i] = static_cast<int>(x = x * 1664525u + 1013904223u);
        return p;
    }();
    return s;
}

const float *floats() {
    static float *s = [] {
        float *p = buffer<float>(2);
        uint32_t x = 999;
        for (size_t i = 0; i < N; i++)
            p[i] = static_cast<float>(static_cast<int>(x = x * 1664525u + 1013904223u)) * 0.25f;
        return p;
    }();
    return s;
}

void rate(benchmark::State &state, size_t destbytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(destbytes));
}

// ---- baselines --------------------------------------------------------------------------------

// memcpy of as many bytes as a conversion writes.
void BM_AchtMemcpy(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    char *from = buffer<char>(3), *to = buffer<char>(4);
    for (auto _ : state) {
        std::memcpy(to, from, bytes);
        benchmark::ClobberMemory();
    }
    rate(state, bytes);
}
BENCHMARK(BM_AchtMemcpy)->Arg(N * 2)->Arg(N * 4)->Arg(N * 8)->Unit(benchmark::kMillisecond);

// The reading-direction scale of short into float, written as the obvious loop.
void BM_AchtPlainLoopShortToFloatScaled(benchmark::State &state) {
    const short *s = shorts();
    float *d = buffer<float>(5);
    double bscale = 2.0, bzero = 32768.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bscale);
        benchmark::DoNotOptimize(bzero);
        for (size_t i = 0; i < N; i++) d[i] = static_cast<float>(s[i] * bscale + bzero);
        benchmark::ClobberMemory();
    }
    rate(state, N * sizeof(float));
}
BENCHMARK(BM_AchtPlainLoopShortToFloatScaled)->Unit(benchmark::kMillisecond);

void BM_AchtPlainLoopIntToDouble(benchmark::State &state) {
    const int *s = ints();
    double *d = buffer<double>(5);
    for (auto _ : state) {
        for (size_t i = 0; i < N; i++) d[i] = s[i];
        benchmark::ClobberMemory();
    }
    rate(state, N * sizeof(double));
}
BENCHMARK(BM_AchtPlainLoopIntToDouble)->Unit(benchmark::kMillisecond);

// ---- ft_acht ----------------------------------------------------------------------------------

// One conversion through ft_acht: destination code, source code and array, hasscale.
void acht(benchmark::State &state, int dtype, size_t dsize, int stype, const void *src,
          int hasscale) {
    void *d = buffer<char>(5);
    for (auto _ : state) {
        ft_acht(dtype, d, stype, src, static_cast<int>(N), 1, hasscale, 2.0, 32768.0);
        benchmark::ClobberMemory();
    }
    rate(state, N * dsize);
}

void BM_AchtShortToFloatScaled(benchmark::State &state) {
    acht(state, -32, sizeof(float), 16, shorts(), 1);
}
BENCHMARK(BM_AchtShortToFloatScaled)->Unit(benchmark::kMillisecond);

void BM_AchtIntToDouble(benchmark::State &state) {
    acht(state, -64, sizeof(double), 32, ints(), 0);
}
BENCHMARK(BM_AchtIntToDouble)->Unit(benchmark::kMillisecond);

// Same-width plain conversions, against memcpy of N * 4 bytes.
void BM_AchtIntToFloat(benchmark::State &state) {
    acht(state, -32, sizeof(float), 32, ints(), 0);
}
BENCHMARK(BM_AchtIntToFloat)->Unit(benchmark::kMillisecond);

void BM_AchtFloatToInt(benchmark::State &state) {
    acht(state, 32, sizeof(int), -32, floats(), 0);
}
BENCHMARK(BM_AchtFloatToInt)->Unit(benchmark::kMillisecond);

void BM_AchtFloatToUint(benchmark::State &state) {
    acht(state, 4128, sizeof(unsigned), -32, floats(), 0);
}
BENCHMARK(BM_AchtFloatToUint)->Unit(benchmark::kMillisecond);

void BM_AchtShortToUshort(benchmark::State &state) {
    acht(state, 4112, sizeof(short), 16, shorts(), 0);
}
BENCHMARK(BM_AchtShortToUshort)->Unit(benchmark::kMillisecond);

// In place: a short image widened into float in its own buffer.
void BM_AchtShortToFloatScaledInPlace(benchmark::State &state) {
    float *d = buffer<float>(6);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(d, shorts(), N * sizeof(short));
        state.ResumeTiming();
        ft_acht(-32, d, 16, d, static_cast<int>(N), 1, 1, 2.0, 32768.0);
        benchmark::ClobberMemory();
    }
    rate(state, N * sizeof(float));
}
BENCHMARK(BM_AchtShortToFloatScaledInPlace)->Unit(benchmark::kMillisecond);

// Peer: CFITSIO's own kernel for the same conversion (the one its image reads use; declared in
// its fitsio2.h, which has no C++ linkage block): shorts times BSCALE plus BZERO into floats,
// without null checking.
extern "C" int fffi2r4(short *input, long ntodo, double scale, double zero, int nullcheck,
                       short tnull, float nullval, char *nullarray, int *anynull, float *output,
                       int *status);

void BM_CfitsioShortToFloatScaled(benchmark::State &state) {
    float *d = buffer<float>(5);
    short *s = const_cast<short *>(shorts());
    for (auto _ : state) {
        int status = 0, anynull = 0;
        fffi2r4(s, static_cast<long>(N), 2.0, 32768.0, 0, 0, 0.0f, nullptr, &anynull, d, &status);
        benchmark::ClobberMemory();
    }
    rate(state, N * sizeof(float));
}
BENCHMARK(BM_CfitsioShortToFloatScaled)->Unit(benchmark::kMillisecond);

} // namespace
