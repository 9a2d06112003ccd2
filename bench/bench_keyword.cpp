// bench_keyword.cpp -- lookups by full name in a header of 5,000 HIERARCH cards, beside the
// classic 8-character lookups an application makes in the same header (with and without the
// keyword index) and the same lookups through CFITSIO.
#include "kelpa.h"

#include "benchutil.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::card;

constexpr int kHier = 5000;
constexpr int kNames = 64; // names looked up in turn

// A primary header: a few 8-character keywords, 5,000 HIERARCH keywords, then a few more
// 8-character keywords, END.
const std::string &headertext() {
    static const std::string text = [] {
        std::string s = card("SIMPLE  =                    T") +
                        card("BITPIX  =                   16") +
                        card("NAXIS   =                    0");
        const char *top[] = {"EXPTIME", "MJD-OBS", "AIRMASS", "RA", "DEC"};
        for (const char *k : top) s += card("%-8s=                  1.5 / a value", k);
        for (int i = 0; i < kHier; i++)
            s += card("HIERARCH ESO DET CHIP%d GAIN = %d.25 / [e-/ADU] gain of chip %d", i, i, i);
        const char *bottom[] = {"DATASUM", "CHECKVAL", "ORIGFILE", "EQUINOX", "PIXSCALE"};
        for (const char *k : bottom) s += card("%-8s=                  2.5 / a value", k);
        s += card("END");
        return bench::pad(s);
    }();
    return text;
}

// The header as Kelpa holds it after reading (no keyword index).
FITSHead header() {
    const std::string &t = headertext();
    auto *buf = static_cast<char *>(std::malloc(t.size()));
    std::memcpy(buf, t.data(), t.size());
    FITSHead h = ft_headinit(buf, -static_cast<int>(t.size()));
    return h;
}

const std::vector<std::string> &plainnames() {
    static const std::vector<std::string> names = {"EXPTIME", "MJD-OBS", "AIRMASS",  "RA",
                                                   "DEC",     "DATASUM", "CHECKVAL", "ORIGFILE",
                                                   "EQUINOX", "PIXSCALE"};
    return names;
}

const std::vector<std::string> &hiernames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (int i = 0; i < kNames; i++)
            v.push_back("ESO DET CHIP" + std::to_string(i * (kHier / kNames) + 37) + " GAIN");
        return v;
    }();
    return names;
}

// Baseline: the classic getter of an application, 8-character names cycling over the top and
// the bottom of the header; without the keyword index (a linear scan) ...
void BM_ClassicGetr_NoIndex(benchmark::State &state) {
    FITSHead h = header();
    const auto &names = plainnames();
    size_t i = 0;
    for (auto _ : state) {
        double v = ft_headgetr(h, names[i++ % names.size()].c_str(), 0, 0, nullptr);
        benchmark::DoNotOptimize(v);
    }
    ft_headfree(h, 1);
}
BENCHMARK(BM_ClassicGetr_NoIndex);

// ... and with it (built once, as a table header's decoding does).
void BM_ClassicGetr_Index(benchmark::State &state) {
    FITSHead h = header();
    ft_headindex(h);
    const auto &names = plainnames();
    size_t i = 0;
    for (auto _ : state) {
        double v = ft_headgetr(h, names[i++ % names.size()].c_str(), 0, 0, nullptr);
        benchmark::DoNotOptimize(v);
    }
    ft_headfree(h, 1);
}
BENCHMARK(BM_ClassicGetr_Index);

// The keyword layer: HIERARCH names (the table of names built by the first lookup) ...
void BM_KeyGetr_Hierarch(benchmark::State &state) {
    FITSHead h = header();
    const auto &names = hiernames();
    size_t i = 0;
    for (auto _ : state) {
        double v = ft_keygetr(h, names[i++ % names.size()].c_str(), 0, nullptr);
        benchmark::DoNotOptimize(v);
    }
    ft_headfree(h, 1);
}
BENCHMARK(BM_KeyGetr_Hierarch);

// ... given with the word HIERARCH, in lower case, with extra blanks ...
void BM_KeyGetr_HierarchLoose(benchmark::State &state) {
    FITSHead h = header();
    std::vector<std::string> names;
    for (const auto &n : hiernames()) {
        std::string l = "hierarch  " + n;
        for (char &c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(l);
    }
    size_t i = 0;
    for (auto _ : state) {
        double v = ft_keygetr(h, names[i++ % names.size()].c_str(), 0, nullptr);
        benchmark::DoNotOptimize(v);
    }
    ft_headfree(h, 1);
}
BENCHMARK(BM_KeyGetr_HierarchLoose);

// ... and the 8-character names of the baseline.
void BM_KeyGetr_Plain(benchmark::State &state) {
    FITSHead h = header();
    const auto &names = plainnames();
    size_t i = 0;
    for (auto _ : state) {
        double v = ft_keygetr(h, names[i++ % names.size()].c_str(), 0, nullptr);
        benchmark::DoNotOptimize(v);
    }
    ft_headfree(h, 1);
}
BENCHMARK(BM_KeyGetr_Plain);

// The first lookup after the cards changed: the table of names is built again.
void BM_KeyGetr_AfterEdit(benchmark::State &state) {
    FITSHead h = header();
    const auto &names = hiernames();
    size_t i = 0;
    for (auto _ : state) {
        ft_headindex(h); // drops the table of names (and builds the classic index)
        double v = ft_keygetr(h, names[i++ % names.size()].c_str(), 0, nullptr);
        benchmark::DoNotOptimize(v);
    }
    ft_headfree(h, 1);
}
BENCHMARK(BM_KeyGetr_AfterEdit);

// What the edit alone costs in the benchmark above.
void BM_HeadIndex(benchmark::State &state) {
    FITSHead h = header();
    for (auto _ : state) {
        ft_headindex(h);
        benchmark::DoNotOptimize(h->index);
    }
    ft_headfree(h, 1);
}
BENCHMARK(BM_HeadIndex);

// A value rewritten in place by full name: the table of names stays.
void BM_KeySet_InPlace(benchmark::State &state) {
    FITSHead h = header();
    const auto &names = hiernames();
    size_t i = 0;
    double x = 0;
    for (auto _ : state) {
        x += 0.5;
        int slot = ft_keyset(h, names[i++ % names.size()].c_str(), FT_REAL, &x, -1, FT_Comment,
                             FT_KEEP, nullptr);
        benchmark::DoNotOptimize(slot);
    }
    ft_headfree(h, 1);
}
BENCHMARK(BM_KeySet_InPlace);

// Peer: CFITSIO reading the same keywords from the same header in memory.
void cfitsioread(benchmark::State &state, const std::vector<std::string> &names) {
    std::string bytes = headertext();
    void *mem = bytes.data();
    size_t size = bytes.size();
    fitsfile *f = nullptr;
    int st = 0;
    fits_open_memfile(&f, "bench", READONLY, &mem, &size, 0, nullptr, &st);
    if (st) {
        state.SkipWithError("CFITSIO cannot open the header");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        double v = 0;
        int s = 0;
        fits_read_key_dbl(f, names[i++ % names.size()].c_str(), &v, nullptr, &s);
        benchmark::DoNotOptimize(v);
    }
    fits_close_file(f, &st);
}
void BM_Cfitsio_Hierarch(benchmark::State &state) {
    cfitsioread(state, hiernames());
}
BENCHMARK(BM_Cfitsio_Hierarch);
void BM_Cfitsio_Plain(benchmark::State &state) {
    cfitsioread(state, plainnames());
}
BENCHMARK(BM_Cfitsio_Plain);

} // namespace
