// bench_header.cpp -- header walks and keyword lookups, each beside its baseline in the same run:
// Tcl_Read of the same bytes, and the same work through CFITSIO.
#include "kelpa.h"

#include "benchutil.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::card;
using bench::openbinary;
using bench::pad;

// --- a file of 2000 image HDUs of about 150 cards each ---------------------------------------

constexpr int kHdus = 2000;
// 149 cards plus END make 150 cards of 80 bytes, which is 12000 bytes; that rounds up to 5 blocks
// of 2880. walkbytes reads exactly this many blocks per header, so the card count and this
// constant must change together.
constexpr int kHeadBlocks = 5; // 150 cards
// 32 x 32 pixels of 2 bytes is 2048 bytes, which fits in one 2880-byte block.
constexpr int kDataBlocks = 1; // a 32 x 32 16-bit image

// Each HDU's header holds the mandatory cards, then KEYnnnnn filler cards until it has 149 cards,
// then END, and is followed by one zeroed data block. The first HDU is primary, with SIMPLE and
// EXTEND; every later HDU is an IMAGE extension, with PCOUNT and GCOUNT. The file is built once,
// inside the static's initialiser, and its path is reused.
const char *walkfile() {
    static std::string path = [] {
        std::string p = "/tmp/kelpa-bench-walk.fits";
        std::string all;
        for (int h = 0; h < kHdus; h++) {
            std::string s = card(h ? "XTENSION= 'IMAGE   '" : "SIMPLE  =                    T");
            s += card("BITPIX  =                   16");
            s += card("NAXIS   =                    2");
            s += card("NAXIS1  =                   32");
            s += card("NAXIS2  =                   32");
            if (h)
                s +=
                    card("PCOUNT  =                    0") + card("GCOUNT  =                    1");
            else
                s += card("EXTEND  =                    T");
            char buf[81];
            // The mandatory cards count toward the 149: the primary header has 6 of them and gets
            // 143 fillers, and each extension has 7 and gets 142.
            for (int i = 0; static_cast<int>(s.size()) < 149 * 80; i++) {
                // "KEY%05d" is exactly 8 characters, so the '=' falls in column 9, as a value card
                // needs.
                std::snprintf(buf, sizeof buf, "KEY%05d=             %8d / keyword number %d", i,
                              i * 7, i);
                s += card("%s", buf);
            }
            s += card("END");
            s = pad(s);
            s += std::string(kDataBlocks * 2880, '\0');
            all += s;
        }
        FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(all.data(), 1, all.size(), f);
        std::fclose(f);
        return p;
    }();
    return path.c_str();
}

// Opening and closing the channel are timed with the walk. The loop ends when ft_headread returns
// null. A count other than kHdus marks the run as an error rather than reporting a wrong rate.
void BM_WalkKelpa(benchmark::State &state) {
    const char *path = walkfile();
    for (auto _ : state) {
        Tcl_Channel ch = openbinary(path);
        int n = 0;
        while (FITSHead h = ft_headread(ch)) {
            ft_dataskip(ch, h, nullptr);
            ft_headfree(h, 1);
            n++;
        }
        Tcl_Close(nullptr, ch);
        if (n != kHdus) state.SkipWithError("wrong HDU count");
    }
    state.SetItemsProcessed(state.iterations() * kHdus);
}
BENCHMARK(BM_WalkKelpa)->Unit(benchmark::kMillisecond);

// Baselines: the same bytes read with Tcl_Read a block at a time (through the channel's
// buffer), or with one Tcl_ReadRaw per header (straight from the driver), the data seeked over,
// no parsing.
void walkbytes(benchmark::State &state, bool raw) {
    const char *path = walkfile();
    std::vector<char> buf(kHeadBlocks * 2880);
    for (auto _ : state) {
        Tcl_Channel ch = openbinary(path);
        for (int h = 0; h < kHdus; h++) {
            // The raw path reads each whole header with one driver call. The other path makes
            // kHeadBlocks buffered 2880-byte reads.
            if (raw)
                Tcl_ReadRaw(ch, buf.data(), kHeadBlocks * 2880);
            else
                for (int b = 0; b < kHeadBlocks; b++) Tcl_Read(ch, buf.data() + b * 2880, 2880);
            // This seek assumes each data unit is exactly kDataBlocks blocks; if walkfile's layout
            // changes, the offsets drift and the reads land in the wrong place.
            Tcl_Seek(ch, kDataBlocks * 2880, SEEK_CUR);
        }
        Tcl_Close(nullptr, ch);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * kHdus);
}
void BM_WalkTclRead(benchmark::State &state) {
    walkbytes(state, false);
}
BENCHMARK(BM_WalkTclRead)->Unit(benchmark::kMillisecond);
void BM_WalkTclReadRaw(benchmark::State &state) {
    walkbytes(state, true);
}
BENCHMARK(BM_WalkTclReadRaw)->Unit(benchmark::kMillisecond);

// Peer: CFITSIO opening the file and moving through every HDU.
void BM_WalkCfitsio(benchmark::State &state) {
    const char *path = walkfile();
    for (auto _ : state) {
        fitsfile *f = nullptr;
        int status = 0, n = 1;
        fits_open_file(&f, path, READONLY, &status);
        while (!status && fits_movrel_hdu(f, 1, nullptr, &status) == 0) n++;
        status = 0;
        fits_close_file(f, &status);
        if (n != kHdus) state.SkipWithError("wrong HDU count");
    }
    state.SetItemsProcessed(state.iterations() * kHdus);
}
BENCHMARK(BM_WalkCfitsio)->Unit(benchmark::kMillisecond);

// --- typed lookups of random present keywords in a 600-card header -------------------------

struct Lookups {
    FITSHead head;
    std::string path;
    std::vector<int> order; // keyword numbers in random order
    Lookups() {
        head = ft_headinit(nullptr, 0);
        ft_headappl(head, "SIMPLE", 0, 1, nullptr);
        ft_headappi(head, "BITPIX", 0, 8, nullptr);
        ft_headappi(head, "NAXIS", 0, 0, nullptr);
        for (int i = 1; i <= 300; i++) {
            ft_headappi(head, "KEYA", i, i, "an integer");
            ft_headappi(head, "KEYB", i, -i, "another");
        }
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> pick(1, 600);
        for (int i = 0; i < 1 << 16; i++) order.push_back(pick(rng));
        path = "/tmp/kelpa-bench-lookup.fits";
        Tcl_Channel ch = openbinary(path.c_str(), "w");
        ft_headwrite(ch, head);
        Tcl_Close(nullptr, ch);
    }
};

Lookups &lookups() {
    static Lookups l;
    return l;
}

void lookupwith(benchmark::State &state, bool indexed) {
    Lookups &l = lookups();
    // Lookups is one shared static, so an index built by the indexed benchmark survives into the
    // linear one. It must be freed and nulled here, or the linear benchmark would still use it.
    if (indexed)
        ft_headindex(l.head);
    else if (l.head->index) {
        free(l.head->index);
        l.head->index = nullptr;
    }
    size_t i = 0;
    long long sum = 0;
    for (auto _ : state) {
        // Masking with 0xffff cycles through the 65536 entries of order. Numbers above 300 name
        // KEYB cards: k = 450 asks for KEYB150, whose value is -150.
        int k = l.order[i++ & 0xffff];
        sum += ft_headgeti(l.head, k > 300 ? "KEYB" : "KEYA", k > 300 ? k - 300 : k, 0, nullptr);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_LookupIndexed(benchmark::State &state) {
    lookupwith(state, true);
}
void BM_LookupLinear(benchmark::State &state) {
    lookupwith(state, false);
}
// Fixed iteration counts give the indexed and linear runs the same sequence of keywords from
// order.
BENCHMARK(BM_LookupIndexed)->Iterations(1000000);
BENCHMARK(BM_LookupLinear)->Iterations(1000000);

void BM_LookupCfitsio(benchmark::State &state) {
    Lookups &l = lookups();
    fitsfile *f = nullptr;
    int status = 0;
    fits_open_file(&f, l.path.c_str(), READONLY, &status);
    // The names are built before timing, so string formatting is not counted. Index 0 stays empty
    // because keyword numbers run from 1 to 600.
    std::vector<std::string> names(601);
    for (int k = 1; k <= 600; k++)
        names[k] = (k > 300 ? "KEYB" : "KEYA") + std::to_string(k > 300 ? k - 300 : k);
    size_t i = 0;
    long long sum = 0;
    for (auto _ : state) {
        int v = 0;
        // Status is cleared before every call, since CFITSIO calls do nothing when status is
        // already nonzero.
        status = 0;
        fits_read_key(f, TINT, names[l.order[i++ & 0xffff]].c_str(), &v, nullptr, &status);
        sum += v;
    }
    benchmark::DoNotOptimize(sum);
    fits_close_file(f, &status);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCfitsio)->Iterations(100000);

// --- typed lookups of random present keywords, integers and reals, in a 600-card header ------
// What an application asks: names of many kinds (not one stem with numbers), given whole, each
// read with the getter of its type, half of them reals that must be converted.

struct Mixed {
    FITSHead head;
    std::string path;
    std::vector<std::string> names; // 600 keywords, the first 300 integers
    std::vector<int> order;         // keyword numbers in random order
    Mixed() {
        head = ft_headinit(nullptr, 0);
        ft_headappl(head, "SIMPLE", 0, 1, nullptr);
        ft_headappi(head, "BITPIX", 0, -32, nullptr);
        ft_headappi(head, "NAXIS", 0, 0, nullptr);
        std::mt19937 rng(7);
        const char *stems[] = {"EXP",  "GAIN", "CRPIX", "CD",  "DET",  "RA",
                               "TEMP", "FOC",  "AIR",   "MJD", "OFFS", "PSF"};
        std::vector<std::string> taken;
        // Each name is a random stem plus a random suffix, for example CRPIX + 12 gives CRPIX12,
        // and TEMP + 3_4 gives TEMP3_4. A candidate that is a duplicate, or longer than 8
        // characters, is discarded and drawn again until there are 600 names.
        while (names.size() < 600) {
            std::string n = stems[rng() % 12];
            switch (rng() % 4) {
            case 0:
                n += std::to_string(rng() % 100);
                break; // CRPIX12
            case 1:
                n += "_" + std::to_string(rng() % 10);
                break;
            case 2:
                n += std::string(1, 'A' + rng() % 26) + char('A' + rng() % 26);
                break;
            default:
                n += std::to_string(rng() % 10) + "_" + std::to_string(rng() % 10);
                break;
            }
            if (n.size() > 8 || std::find(names.begin(), names.end(), n) != names.end()) continue;
            names.push_back(n);
        }
        // Names 0..299 are appended as integers and 300..599 as reals, in shuffled order, so the
        // two kinds are interleaved through the header rather than lying in two halves.
        std::vector<int> place(600);
        for (int i = 0; i < 600; i++) place[i] = i;
        std::shuffle(place.begin(), place.end(), rng); // integers and reals interleaved
        std::uniform_real_distribution<double> real(-1e4, 1e4);
        for (int i : place) {
            if (i < 300)
                ft_headappi(head, names[i].c_str(), 0, static_cast<int>(rng() % 2000000) - 1000000,
                            "an integer");
            else
                ft_headappr(head, names[i].c_str(), 0, real(rng), 10, "a real");
        }
        std::uniform_int_distribution<int> pick(0, 599);
        for (int i = 0; i < 1 << 16; i++) order.push_back(pick(rng));
        path = "/tmp/kelpa-bench-mixed.fits";
        Tcl_Channel ch = openbinary(path.c_str(), "w");
        ft_headwrite(ch, head);
        Tcl_Close(nullptr, ch);
    }
};

Mixed &mixed() {
    static Mixed m;
    return m;
}

// The keyword a lookup asks for: arg 0 of the benchmark picks both kinds (0), only the integers
// (1) or only the reals (2), so that what the conversion of reals costs shows.
int mixedkey(const Mixed &m, const benchmark::State &state, size_t i) {
    // Kinds 1 and 2 fold each draw into one half with % 300: a draw of 450 becomes 150 for
    // integers and stays 450 for reals. Both kinds therefore keep the same random pattern.
    const int k = m.order[i & 0xffff];
    switch (state.range(0)) {
    case 1:
        return k % 300;
    case 2:
        return 300 + k % 300;
    default:
        return k;
    }
}

void mixedwith(benchmark::State &state, bool indexed) {
    Mixed &m = mixed();
    // As in lookupwith, the shared header keeps its index between benchmarks, so the linear case
    // must free it first.
    if (indexed) {
        ft_headindex(m.head);
    } else if (m.head->index) {
        free(m.head->index);
        m.head->index = nullptr;
    }
    size_t i = 0;
    double sum = 0;
    for (auto _ : state) {
        const int k = mixedkey(m, state, i++);
        // The index alone decides the getter: below 300 the keyword was appended as an integer,
        // otherwise as a real.
        if (k < 300)
            sum += ft_headgeti(m.head, m.names[k].c_str(), 0, 0, nullptr);
        else
            sum += ft_headgetr(m.head, m.names[k].c_str(), 0, 0.0, nullptr);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_LookupMixedIndexed(benchmark::State &state) {
    mixedwith(state, true);
}
void BM_LookupMixedLinear(benchmark::State &state) {
    mixedwith(state, false);
}
BENCHMARK(BM_LookupMixedIndexed)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_LookupMixedLinear)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

void BM_LookupMixedCfitsio(benchmark::State &state) {
    Mixed &m = mixed();
    fitsfile *f = nullptr;
    int status = 0;
    fits_open_file(&f, m.path.c_str(), READONLY, &status);
    size_t i = 0;
    double sum = 0;
    for (auto _ : state) {
        const int k = mixedkey(m, state, i++);
        status = 0;
        if (k < 300) {
            int v = 0;
            fits_read_key(f, TINT, m.names[k].c_str(), &v, nullptr, &status);
            sum += v;
        } else {
            double v = 0;
            fits_read_key(f, TDOUBLE, m.names[k].c_str(), &v, nullptr, &status);
            sum += v;
        }
        // Every name in names was appended to the header, so a nonzero status here means the
        // lookup failed rather than the keyword being absent.
        if (status) state.SkipWithError("keyword not found");
    }
    benchmark::DoNotOptimize(sum);
    fits_close_file(f, &status);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupMixedCfitsio)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

} // namespace
