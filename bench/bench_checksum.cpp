// bench_checksum.cpp -- checksums, each beside its baseline in the same run: the sum kernels
// against memcpy of the same bytes; verifying a 512 MiB image HDU (page cache) against read() of
// the same bytes (from a file descriptor, and through a binary Tcl channel) and against CFITSIO's
// fits_verify_chksum; the data sum from a channel alone, and a read with and without its sum.
#include "kelpa.h"

#include "benchutil.h"
#include "sumkernel.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::card;

// ---- the kernels: 64 MiB (main memory) and 256 KiB (the chunk a verification sums) -----------

struct Buffers {
    std::vector<unsigned char> a, b;
    explicit Buffers(size_t n) : a(n), b(n) {
        for (size_t i = 0; i < n; i++) a[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    }
};

Buffers &buffers(size_t n) {
    static Buffers big(size_t(64) << 20), small(size_t(256) << 10);
    return n == big.a.size() ? big : small;
}

void BM_SumMemcpy(benchmark::State &state) {
    auto &s = buffers(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::memcpy(s.b.data(), s.a.data(), s.a.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.a.size()));
}
BENCHMARK(BM_SumMemcpy)->Arg(64 << 20)->Arg(256 << 10)->UseRealTime();

// Arg 0: bytes; arg 1: 0 the scalar reference, 1 the vectorised kernel.
void BM_SumKernel(benchmark::State &state) {
    auto &s = buffers(static_cast<size_t>(state.range(0)));
    kelpa::sum::Kernel k = kelpa::sum::scalar;
#if KELPA_SUM_AVX2
    if (state.range(1) == 1) {
        if (!kelpa::sum::hasavx2()) {
            state.SkipWithError("no AVX2");
            return;
        }
        k = kelpa::sum::avx2;
    }
#endif
    for (auto _ : state) benchmark::DoNotOptimize(k(s.a.data(), s.a.size(), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.a.size()));
}
BENCHMARK(BM_SumKernel)
    ->ArgsProduct({{64 << 20, 256 << 10}, {0, 1}})
    ->ArgNames({"bytes", "avx2"})
    ->UseRealTime();

// ft_checksum itself, the dispatched kernel.
void BM_FtChecksum(benchmark::State &state) {
    auto &s = buffers(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ft_checksum(s.a.data(), s.a.size(), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.a.size()));
}
BENCHMARK(BM_FtChecksum)->Arg(64 << 20)->Arg(256 << 10)->UseRealTime();

// ---- verifying a 512 MiB image HDU -------------------------------------------------------------

constexpr long kSide1 = 16384, kSide2 = 8192; // BITPIX -32: 512 MiB of data
constexpr size_t kDataBytes = size_t(kSide1) * kSide2 * 4;
constexpr size_t kUnitBytes = (kDataBytes + 2879) / 2880 * 2880; // with the fill

// The file, made once: a header with CHECKSUM and DATASUM, then the data. Its bytes come into the
// page cache as it is written, and every benchmark reads it whole at least once before timing.
const char *sumfile() {
    static std::string path = [] {
        std::string p = "/tmp/kelpa-bench-checksum.fits";
        std::vector<unsigned char> chunk(size_t(4) << 20);
        unsigned int datasum = 0;
        FILE *f = std::fopen(p.c_str(), "wb");
        std::string head(2880, ' ');
        std::fwrite(head.data(), 1, head.size(), f); // placeholder, rewritten below
        uint64_t x = 88172645463325252ull;
        for (size_t done = 0; done < kDataBytes; done += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(&chunk[i], &x, 8);
            }
            datasum = ft_checksum(chunk.data(), chunk.size(), datasum);
            std::fwrite(chunk.data(), 1, chunk.size(), f);
        }
        const std::string fill(kUnitBytes - kDataBytes, '\0'); // adds nothing to the sum
        std::fwrite(fill.data(), 1, fill.size(), f);
        std::string cards = card("SIMPLE  =                    T") +
                            card("BITPIX  =                  -32") +
                            card("NAXIS   =                    2") +
                            card("NAXIS1  = %20ld", kSide1) + card("NAXIS2  = %20ld", kSide2);
        FITSHead h = ft_headinit(nullptr, 0);
        for (size_t i = 0; i < cards.size(); i += 80) {
            FITSBuff b;
            std::memcpy(b.c, cards.data() + i, 80);
            ft_cardapp(h, &b);
        }
        ft_syncdata(h);
        ft_headchecksum(h, datasum);
        std::fseek(f, 0, SEEK_SET);
        std::fwrite(h->cards->c, 1, 2880, f);
        ft_headfree(h, 1);
        std::fclose(f);
        return p;
    }();
    return path.c_str();
}

// Arg: bytes per read() call.
void BM_VerifyBaselineRead(benchmark::State &state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<char> buf(chunk);
    int fd = ::open(sumfile(), O_RDONLY);
    for (auto _ : state) {
        size_t total = 0;
        ::lseek(fd, 2880, SEEK_SET);
        for (ssize_t n; (n = ::read(fd, buf.data(), chunk)) > 0;) total += static_cast<size_t>(n);
        if (total != kUnitBytes) state.SkipWithError("short read");
        benchmark::ClobberMemory();
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kUnitBytes));
}
BENCHMARK(BM_VerifyBaselineRead)->Arg(256 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through a binary Tcl channel: Tcl_Read in chunks of the arg's size.
void BM_VerifyBaselineTclRead(benchmark::State &state) {
    const int chunk = static_cast<int>(state.range(0));
    std::vector<char> buf(static_cast<size_t>(chunk));
    Tcl_Channel ch = bench::openbinary(sumfile());
    for (auto _ : state) {
        size_t total = 0;
        Tcl_Seek(ch, 2880, SEEK_SET);
        for (int n; (n = Tcl_Read(ch, buf.data(), chunk)) > 0;) total += static_cast<size_t>(n);
        if (total != kUnitBytes) state.SkipWithError("short read");
        benchmark::ClobberMemory();
    }
    Tcl_Close(nullptr, ch);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kUnitBytes));
}
BENCHMARK(BM_VerifyBaselineTclRead)->Arg(256 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ft_headread and ft_hduverify: the header's structure and sum, the data unit read and summed.
void BM_Verify(benchmark::State &state) {
    Tcl_Channel ch = bench::openbinary(sumfile());
    for (auto _ : state) {
        Tcl_Seek(ch, 0, SEEK_SET);
        FITSHead h = ft_headread(ch);
        FITSVerify v;
        if (!h || ft_hduverify(ch, h, &v) != 1) state.SkipWithError("does not verify");
        ft_headfree(h, 1);
    }
    Tcl_Close(nullptr, ch);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kUnitBytes));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime();

// The data sum from the channel alone: ft_dataskipsum reads the unit and sums it.
void BM_DataSkipSum(benchmark::State &state) {
    Tcl_Channel ch = bench::openbinary(sumfile());
    for (auto _ : state) {
        Tcl_Seek(ch, 0, SEEK_SET);
        FITSHead h = ft_headread(ch);
        unsigned int sum = 0;
        if (!h || ft_dataskipsum(ch, h, nullptr, &sum) != 0) state.SkipWithError("skip failed");
        benchmark::DoNotOptimize(sum);
        ft_headfree(h, 1);
    }
    Tcl_Close(nullptr, ch);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kUnitBytes));
}
BENCHMARK(BM_DataSkipSum)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file's bytes read into one reused buffer, without (arg 0) and with (arg 1) their sum.
void BM_DataReadSum(benchmark::State &state) {
    Tcl_Channel ch = bench::openbinary(sumfile());
    FITSHead h = ft_headread(ch);
    std::vector<char> buf(kUnitBytes);
    for (auto _ : state) {
        ft_dataseek(ch, h);
        unsigned int sum = 0;
        void *r = ft_datareadsum(ch, h, buf.data(), 0, state.range(0) ? &sum : nullptr);
        if (!r) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    ft_headfree(h, 1);
    Tcl_Close(nullptr, ch);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kUnitBytes));
}
BENCHMARK(BM_DataReadSum)
    ->ArgName("sum")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// CFITSIO: open, fits_verify_chksum, close.
void BM_VerifyCfitsio(benchmark::State &state) {
    for (auto _ : state) {
        fitsfile *f = nullptr;
        int st = 0, dataok = 0, hduok = 0;
        fits_open_file(&f, sumfile(), READONLY, &st);
        fits_verify_chksum(f, &dataok, &hduok, &st);
        fits_close_file(f, &st);
        if (st || dataok != 1 || hduok != 1) state.SkipWithError("cfitsio does not verify");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kUnitBytes));
}
BENCHMARK(BM_VerifyCfitsio)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
