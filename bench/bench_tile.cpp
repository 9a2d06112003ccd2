// bench_tile.cpp -- tile-compressed images, each beside CFITSIO reading the same file in the
// same run: a 4096 x 4096 16-bit image in RICE_1 row tiles (CFITSIO's default tiling) read whole
// into shorts, on one thread and on several; and a 2048 x 2048 float image quantized with
// subtractive dithering, read into floats. Every iteration opens the file, finds the HDU and
// reads the image into a buffer kept from one iteration to the next.
#include "kelpa.h"

#include "benchutil.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A compressed image written by CFITSIO: a smooth sky with stars and noise, so that the Rice
// blocks vary as they do on real images.
std::string writecompressed(const char *path, int bitpix, long side, int comptype) {
    const size_t n = static_cast<size_t>(side) * side;
    std::vector<float> pix(n);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const double u = static_cast<double>(x >> 11) / 9007199254740992.0;
        const size_t r = i / side, c = i % side;
        double v = 1000 + 0.05 * static_cast<double>(r) + 20 * std::sin(c * 0.01) + 25 * (u - 0.5);
        if (x % 5003 == 0) v += 20000 * u; // a star
        pix[i] = static_cast<float>(v);
    }
    std::remove(path);
    fitsfile *fp = nullptr;
    int status = 0;
    long axes[2] = {side, side};
    fits_create_file(&fp, path, &status);
    fits_set_compression_type(fp, comptype, &status);
    if (bitpix < 0) fits_set_quantize_level(fp, 4.0, &status);
    fits_create_img(fp, bitpix, 2, axes, &status);
    if (bitpix == SHORT_IMG) {
        std::vector<short> s(pix.begin(), pix.end());
        fits_write_img(fp, TSHORT, 1, static_cast<LONGLONG>(n), s.data(), &status);
    } else {
        fits_write_img(fp, TFLOAT, 1, static_cast<LONGLONG>(n), pix.data(), &status);
    }
    fits_close_file(fp, &status);
    if (status) std::fprintf(stderr, "bench_tile: CFITSIO could not write %s (%d)\n", path, status);
    return path;
}

const char *rice16() {
    static const std::string p =
        writecompressed("/tmp/kelpa-bench-rice16.fits", SHORT_IMG, 4096, RICE_1);
    return p.c_str();
}

const char *quantized32() {
    static const std::string p =
        writecompressed("/tmp/kelpa-bench-quant32.fits", FLOAT_IMG, 2048, RICE_1);
    return p.c_str();
}

// Kelpa: the channel opened, the primary skipped, the compressed HDU's header read, the image
// decoded. Arg: threads.
void kelparead(benchmark::State &state, const char *path, int pixtype, size_t npix, size_t size) {
    std::vector<char> buf(npix * size);
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Tcl_Channel ch = bench::openbinary(path);
        FITSHead prim = ch ? ft_headread(ch) : nullptr;
        if (!prim) {
            state.SkipWithError("cannot open");
            break;
        }
        ft_dataskip(ch, prim, nullptr);
        FITSHead h = ft_headread(ch);
        void *r = h ? ft_tileread(ch, h, buf.data(), pixtype, threads) : nullptr;
        if (!r) state.SkipWithError(ft_strerror(ft_error()));
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
        ft_headfree(h, 1);
        ft_headfree(prim, 1);
        Tcl_Close(nullptr, ch);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * static_cast<int64_t>(npix));
    state.SetBytesProcessed(int64_t(state.iterations()) * static_cast<int64_t>(npix * size));
}

// CFITSIO: the file opened at the compressed HDU (which it reads as an image) and
// fits_read_img into the same kind of buffer.
template <typename T>
void cfitsioread(benchmark::State &state, const char *path, int datatype, size_t npix) {
    std::vector<T> buf(npix);
    for (auto _ : state) {
        fitsfile *fp = nullptr;
        int status = 0, anynul = 0;
        fits_open_file(&fp, path, READONLY, &status);
        fits_movabs_hdu(fp, 2, nullptr, &status);
        fits_read_img(fp, datatype, 1, static_cast<LONGLONG>(npix), nullptr, buf.data(), &anynul,
                      &status);
        if (status) state.SkipWithError("cfitsio read failed");
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
        fits_close_file(fp, &status);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * static_cast<int64_t>(npix));
    state.SetBytesProcessed(int64_t(state.iterations()) * static_cast<int64_t>(npix * sizeof(T)));
}

constexpr size_t kRicePix = size_t(4096) * 4096;
constexpr size_t kQuantPix = size_t(2048) * 2048;

void BM_TileRice16Cfitsio(benchmark::State &state) {
    cfitsioread<short>(state, rice16(), TSHORT, kRicePix);
}
BENCHMARK(BM_TileRice16Cfitsio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TileRice16Kelpa(benchmark::State &state) {
    kelparead(state, rice16(), 16, kRicePix, sizeof(short));
}
BENCHMARK(BM_TileRice16Kelpa)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TileQuantized32Cfitsio(benchmark::State &state) {
    cfitsioread<float>(state, quantized32(), TFLOAT, kQuantPix);
}
BENCHMARK(BM_TileQuantized32Cfitsio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TileQuantized32Kelpa(benchmark::State &state) {
    kelparead(state, quantized32(), -32, kQuantPix, sizeof(float));
}
BENCHMARK(BM_TileQuantized32Kelpa)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
