// bench_data.cpp -- data units, each beside its baseline in the same run: byte-order changes
// against memcpy; reading a 4096 x 4096 16-bit image against Tcl_Read of the same bytes and
// against CFITSIO reading it into floats; skipping against a bare seek.
#include "kelpa.h"

#include "benchutil.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::card;

// ---- byte order: 64 MiB --------------------------------------------------------------------

constexpr size_t kSwapBytes = size_t(64) << 20;

struct SwapBuffers {
    std::vector<char> a, b;
    SwapBuffers() : a(kSwapBytes), b(kSwapBytes) {
        for (size_t i = 0; i < kSwapBytes; i++) a[i] = static_cast<char>(i * 7);
    }
};

SwapBuffers &swapbuffers() {
    static SwapBuffers s;
    return s;
}

void BM_Memcpy64MiB(benchmark::State &state) {
    auto &s = swapbuffers();
    for (auto _ : state) {
        std::memcpy(s.b.data(), s.a.data(), kSwapBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSwapBytes);
}
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);

// Arg 0: BITPIX; arg 1: 1 in place, 0 into a second buffer.
void BM_DataSwap64MiB(benchmark::State &state) {
    auto &s = swapbuffers();
    int type = static_cast<int>(state.range(0));
    char *to = state.range(1) ? s.a.data() : s.b.data();
    for (auto _ : state) {
        ft_dataswap(to, s.a.data(), static_cast<int>(kSwapBytes), type);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSwapBytes);
}
BENCHMARK(BM_DataSwap64MiB)
    ->ArgsProduct({{16, 32, -64}, {0, 1}})
    ->ArgNames({"type", "inplace"})
    ->Unit(benchmark::kMillisecond);

// ---- reading a 4096 x 4096 BITPIX 16 image with BZERO 32768 ----------------------------------

constexpr int kSide = 4096;
constexpr size_t kPix = size_t(kSide) * kSide;
constexpr size_t kDataBytes = kPix * 2;

const char *imagefile() {
    static std::string path = [] {
        std::string p = "/tmp/kelpa-bench-image16.fits";
        std::string h =
            card("SIMPLE  =                    T") + card("BITPIX  =                   16") +
            card("NAXIS   =                    2") + card("NAXIS1  =                 4096") +
            card("NAXIS2  =                 4096") + card("BZERO   =                32768") +
            card("BSCALE  =                    1") + card("END");
        h.resize(2880, ' ');
        std::vector<unsigned char> data((kDataBytes + 2879) / 2880 * 2880, 0);
        for (size_t i = 0; i < kPix; i++) {
            unsigned v = static_cast<unsigned>((i * 2654435761u) >> 7) & 0xffff;
            data[2 * i] = static_cast<unsigned char>(v >> 8);
            data[2 * i + 1] = static_cast<unsigned char>(v);
        }
        FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(h.data(), 1, h.size(), f);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        return p;
    }();
    return path.c_str();
}

// The image file open as a binary channel, with its header read. bufsize: the channel's
// -buffersize (Tcl's default is 4096; a caller reading large units may choose up to 1 MiB).
struct Opened {
    Tcl_Channel ch;
    FITSHead h;
    explicit Opened(int bufsize = 4096) {
        ch = Tcl_OpenFileChannel(nullptr, imagefile(), "r", 0);
        Tcl_SetChannelOption(nullptr, ch, "-translation", "binary");
        Tcl_SetChannelOption(nullptr, ch, "-buffersize", std::to_string(bufsize).c_str());
        h = ft_headread(ch);
    }
    ~Opened() {
        ft_headfree(h, 1);
        Tcl_Close(nullptr, ch);
    }
};

// Arg 0: 1 into a new buffer each time (its pages faulted in by the read), 0 into one reused
// buffer; arg 1: the channel's buffer size.
void BM_ReadTclRead(benchmark::State &state) {
    Opened f(static_cast<int>(state.range(1)));
    std::vector<char> warm(state.range(0) ? 0 : kDataBytes);
    for (auto _ : state) {
        char *buf = state.range(0) ? static_cast<char *>(std::malloc(kDataBytes)) : warm.data();
        Tcl_Seek(f.ch, 2880, SEEK_SET);
        if (Tcl_Read(f.ch, buf, static_cast<int>(kDataBytes)) != int(kDataBytes))
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
        if (state.range(0)) std::free(buf);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kDataBytes);
}
BENCHMARK(BM_ReadTclRead)
    ->ArgsProduct({{0, 1}, {4096, 1 << 20}})
    ->ArgNames({"newbuf", "chanbuf"})
    ->Unit(benchmark::kMillisecond);

// Arg 0: pixtype; arg 1: 1 into a caller's buffer (reused), 0 into a new buffer each time;
// arg 2: the channel's buffer size.
void BM_DataRead(benchmark::State &state) {
    Opened f(static_cast<int>(state.range(2)));
    if (!f.h || !f.h->basic) {
        state.SkipWithError("no description");
        return;
    }
    int pixtype = static_cast<int>(state.range(0));
    size_t size = pixtype == 0 ? (kDataBytes + 2879) / 2880 * 2880 : kPix * 4;
    std::vector<char> mine(state.range(1) ? size : 0);
    for (auto _ : state) {
        ft_dataseek(f.ch, f.h);
        void *r = ft_dataread(f.ch, f.h, state.range(1) ? mine.data() : nullptr, pixtype);
        if (!r) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
        if (!state.range(1)) std::free(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kDataBytes);
}
BENCHMARK(BM_DataRead)
    ->ArgsProduct({{-32, 0}, {0, 1}, {4096, 1 << 20}})
    ->ArgNames({"pixtype", "callerbuf", "chanbuf"})
    ->Unit(benchmark::kMillisecond);

// Arg: 1 into a new float array each time, 0 into one reused array.
void BM_CfitsioReadFloat(benchmark::State &state) {
    fitsfile *fp = nullptr;
    int status = 0;
    if (fits_open_file(&fp, imagefile(), READONLY, &status)) {
        state.SkipWithError("cfitsio open failed");
        return;
    }
    std::vector<float> warm(state.range(0) ? 0 : kPix);
    for (auto _ : state) {
        float *buf =
            state.range(0) ? static_cast<float *>(std::malloc(kPix * sizeof(float))) : warm.data();
        int anynul = 0;
        float nulval = 0;
        fits_read_img(fp, TFLOAT, 1, static_cast<LONGLONG>(kPix), &nulval, buf, &anynul, &status);
        if (status) state.SkipWithError("cfitsio read failed");
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
        if (state.range(0)) std::free(buf);
    }
    fits_close_file(fp, &status);
    state.SetBytesProcessed(int64_t(state.iterations()) * kDataBytes);
}
BENCHMARK(BM_CfitsioReadFloat)->ArgName("newbuf")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- skipping: one seek, whatever the size ------------------------------------------------------

void BM_SeekBaseline(benchmark::State &state) {
    Opened f;
    for (auto _ : state) {
        Tcl_Seek(f.ch, 2880, SEEK_SET);
        benchmark::DoNotOptimize(Tcl_Seek(f.ch, static_cast<Tcl_WideInt>(kDataBytes), SEEK_CUR));
    }
}
BENCHMARK(BM_SeekBaseline);

// Arg: blocks of the data unit described (the 32 MiB unit, or one block).
void BM_DataSkipSeek(benchmark::State &state) {
    Opened f;
    if (!f.h || !f.h->basic) {
        state.SkipWithError("no description");
        return;
    }
    _FITSBasic saved = *f.h->basic;
    f.h->basic->databloks = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Tcl_Seek(f.ch, 2880, SEEK_SET);
        benchmark::DoNotOptimize(ft_dataskip(f.ch, f.h, nullptr));
    }
    *f.h->basic = saved;
}
BENCHMARK(BM_DataSkipSeek)->Arg(1)->Arg(int((kDataBytes + 2879) / 2880));

} // namespace
