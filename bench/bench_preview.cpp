// bench_preview.cpp -- statistics and a 1024-pixel zscale preview of a 4096 x 4096 32-bit float
// image, beside the baseline in the same run: the same data unit read into physical doubles
// with ft_dataread, which both of them must at least do.
#include "kelpa.h"

#include "benchutil.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using bench::card;
using bench::openbinary;
using bench::pad;

constexpr long long kSide = 4096;

const char *imagefile() {
    static std::string path = [] {
        std::string head =
            card("SIMPLE  =                    T") + card("BITPIX  =                  -32") +
            card("NAXIS   =                    2") + card("NAXIS1  = %20lld", kSide) +
            card("NAXIS2  = %20lld", kSide) + card("END");
        std::string data(static_cast<size_t>(kSide * kSide * 4), '\0');
        uint32_t seed = 1;
        for (long long i = 0; i < kSide * kSide; i++) {
            seed = seed * 1664525u + 1013904223u;
            float v = 1000.0f + static_cast<float>(seed >> 16) / 65536.0f * 50.0f;
            if (i % 997 == 0) v = 60000.0f;
            uint32_t u = std::bit_cast<uint32_t>(v);
            u = __builtin_bswap32(u);
            std::memcpy(&data[static_cast<size_t>(i) * 4], &u, 4);
        }
        std::string file = pad(head, ' ') + pad(data, '\0');
        std::string p = "/tmp/kelpa-bench-preview.fits";
        FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
        return p;
    }();
    return path.c_str();
}

// The header read, the channel at the data unit.
struct Opened {
    Tcl_Channel ch = openbinary(imagefile());
    FITSHead head = ft_headread(ch);
    ~Opened() {
        ft_headfree(head, 1);
        Tcl_Close(nullptr, ch);
    }
};

// Baseline: the pixels as physical doubles in a new buffer.
void BM_ImageReadDoubles(benchmark::State &state) {
    imagefile(); // made before the timing
    for (auto _ : state) {
        Opened o;
        void *px = ft_dataread(o.ch, o.head, nullptr, -64);
        if (!px) return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(px);
        std::free(px);
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_ImageReadDoubles)->Unit(benchmark::kMillisecond);

void BM_ImageStats(benchmark::State &state) {
    imagefile(); // made before the timing
    for (auto _ : state) {
        Opened o;
        FITSStats st;
        if (!ft_imagestats(o.ch, o.head, nullptr, &st)) return state.SkipWithError("failed");
        benchmark::DoNotOptimize(st.median);
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_ImageStats)->Unit(benchmark::kMillisecond);

void BM_ImagePreviewZscale(benchmark::State &state) {
    imagefile(); // made before the timing
    for (auto _ : state) {
        Opened o;
        FITSPreview opts{};
        opts.scale = FT_ZSCALE;
        size_t n = 0;
        unsigned char *png = ft_preview(o.ch, o.head, &opts, &n);
        if (!png) return state.SkipWithError("failed");
        benchmark::DoNotOptimize(png);
        std::free(png);
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_ImagePreviewZscale)->Unit(benchmark::kMillisecond);

} // namespace
