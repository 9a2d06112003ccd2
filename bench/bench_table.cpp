// bench_table.cpp -- decoding a 999-column binary-table header, beside its baselines in the same
// run: the 7 x 999 indexed keyword lookups the decode was once made of, and CFITSIO opening the
// same HDU and describing every column.
#include "kelpa.h"

#include "benchutil.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bench::card;
using bench::openbinary;
using bench::pad;

constexpr int kColumns = 999;
constexpr int kRows = 2;

// A primary HDU without data, then the table: TTYPE, TFORM, TUNIT, TSCAL, TZERO and TNULL for
// every column, integer columns of five kinds in turn.
const char *tablefile() {
    static std::string path = [] {
        const char *forms[] = {"1J", "1I", "1K", "1B", "2J"};
        const int widths[] = {4, 2, 8, 1, 8};
        int row = 0;
        for (int n = 0; n < kColumns; n++) row += widths[n % 5];

        std::string prim = card("SIMPLE  =                    T") +
                           card("BITPIX  =                    8") +
                           card("NAXIS   =                    0") +
                           card("EXTEND  =                    T") + card("END");
        std::string tab = card("XTENSION= 'BINTABLE'") + card("BITPIX  =                    8") +
                          card("NAXIS   =                    2") + card("NAXIS1  = %20d", row) +
                          card("NAXIS2  = %20d", kRows) + card("PCOUNT  =                    0") +
                          card("GCOUNT  =                    1") + card("TFIELDS = %20d", kColumns);
        for (int n = 1; n <= kColumns; n++) {
            char k[9];
            auto key = [&](const char *stem) {
                std::snprintf(k, sizeof k, "%s%d", stem, n);
                return k;
            };
            tab += card("%-8s= 'COL%04d '", key("TTYPE"), n);
            tab += card("%-8s= '%-8s'", key("TFORM"), forms[(n - 1) % 5]);
            tab += card("%-8s= 'count   '", key("TUNIT"));
            tab += card("%-8s=                  1.5", key("TSCAL"));
            tab += card("%-8s=                 10.0", key("TZERO"));
            tab += card("%-8s=                  -99", key("TNULL"));
        }
        tab += card("END");
        std::string file =
            pad(prim, ' ') + pad(tab, ' ') + pad(std::string(row * kRows, '\0'), '\0');
        std::string p = "/tmp/kelpa-bench-table.fits";
        FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
        return p;
    }();
    return path.c_str();
}

// Reads the primary header and the table header that follows it.
FITSHead readtable(const char *path) {
    Tcl_Channel ch = openbinary(path);
    FITSHead prim = ft_headread(ch);
    FITSHead tab = prim ? ft_headread(ch) : nullptr;
    Tcl_Close(nullptr, ch);
    ft_headfree(prim, 1);
    return tab;
}

FITSHead &tablehead() {
    static FITSHead h = readtable(tablefile());
    return h;
}

// ft_syncdata of the table header: index, basic, image and table descriptions.
void BM_TableDecode(benchmark::State &state) {
    FITSHead h = tablehead();
    for (auto _ : state) {
        ft_syncdata(h);
        benchmark::DoNotOptimize(h->table);
    }
    if (!h->table || h->table->tfields != kColumns) state.SkipWithError("no table");
    state.SetItemsProcessed(state.iterations() * kColumns);
}
BENCHMARK(BM_TableDecode)->Unit(benchmark::kMicrosecond);

// Baseline: the decode's own lookups alone, seven per column through the index built once.
void BM_TableLookups7x999(benchmark::State &state) {
    FITSHead h = tablehead();
    ft_headindex(h);
    for (auto _ : state) {
        double sum = 0;
        for (int n = 1; n <= kColumns; n++) {
            FITSCard c;
            std::free(ft_headgets(h, "TTYPE", n, nullptr, &c));
            std::free(ft_headgets(h, "TUNIT", n, nullptr, &c));
            sum += ft_headgetr(h, "TSCAL", n, 1.0, &c);
            sum += ft_headgetr(h, "TZERO", n, 0.0, &c);
            std::free(ft_headgets(h, "TNULL", n, nullptr, &c));
            sum += ft_headget(h, "TFORM", n, &c)[0];
            std::free(ft_headgets(h, "TDISP", n, nullptr, &c));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kColumns);
}
BENCHMARK(BM_TableLookups7x999)->Unit(benchmark::kMicrosecond);

// Reading both headers from a channel and decoding them, from opening the file to closing it.
void BM_TableReadDecode(benchmark::State &state) {
    const char *path = tablefile();
    for (auto _ : state) {
        FITSHead h = readtable(path);
        if (!h || !h->table) state.SkipWithError("no table");
        ft_headfree(h, 1);
    }
    state.SetItemsProcessed(state.iterations() * kColumns);
}
BENCHMARK(BM_TableReadDecode)->Unit(benchmark::kMicrosecond);

// Peer: CFITSIO opening the file, moving to the table and describing every column.
void BM_TableCfitsio(benchmark::State &state) {
    const char *path = tablefile();
    for (auto _ : state) {
        fitsfile *f = nullptr;
        int status = 0, hdutype = 0;
        fits_open_file(&f, path, READONLY, &status);
        fits_movabs_hdu(f, 2, &hdutype, &status);
        double sum = 0;
        for (int n = 1; n <= kColumns && !status; n++) {
            char ttype[FLEN_VALUE], tunit[FLEN_VALUE], dtype[FLEN_VALUE], tdisp[FLEN_VALUE];
            long repeat = 0, nulval = 0;
            double scale = 0, zero = 0;
            fits_get_bcolparms(f, n, ttype, tunit, dtype, &repeat, &scale, &zero, &nulval, tdisp,
                               &status);
            sum += scale + zero + repeat + nulval;
        }
        if (status) state.SkipWithError("CFITSIO failed");
        status = 0;
        fits_close_file(f, &status);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kColumns);
}
BENCHMARK(BM_TableCfitsio)->Unit(benchmark::kMicrosecond);

// What a CFITSIO application does to learn the columns that Kelpa's description holds: the
// type, repeat and width of each from the records that moving to the HDU filled (with the
// scaling and null values; the least it can do), and also the names, forms and units of all
// columns in one call that reads them from the header. Peers of the read and decode, from a
// file ...
struct Columns {
    std::vector<std::array<char, FLEN_VALUE>> ttype, tform, tunit;
    std::vector<char *> pt, pf, pu;
    Columns() : ttype(kColumns), tform(kColumns), tunit(kColumns) {
        for (int n = 0; n < kColumns; n++) {
            pt.push_back(ttype[n].data());
            pf.push_back(tform[n].data());
            pu.push_back(tunit[n].data());
        }
    }
};

// names: also the names, forms and units; otherwise only the types from CFITSIO's records.
double querycolumns(fitsfile *f, Columns &c, bool names, int &status) {
    int hdutype = 0, tfields = kColumns;
    fits_movabs_hdu(f, 2, &hdutype, &status);
    LONGLONG rows = 0, pcount = 0;
    char extname[FLEN_VALUE];
    if (names)
        fits_read_btblhdrll(f, kColumns, &rows, &tfields, c.pt.data(), c.pf.data(), c.pu.data(),
                            extname, &pcount, &status);
    double sum = 0;
    for (int n = 1; n <= tfields && !status; n++) {
        int typecode = 0;
        long repeat = 0, width = 0;
        fits_get_coltype(f, n, &typecode, &repeat, &width, &status);
        sum += typecode + repeat + width + c.ttype[n - 1][0] + c.tunit[n - 1][0];
    }
    if (tfields != kColumns) status = status ? status : BAD_TFIELDS;
    return sum;
}

// CFITSIO opening the table with `open` (which sets f and status) and querying every column.
template <class Open> void cfitsioquery(benchmark::State &state, bool names, Open open) {
    Columns c;
    for (auto _ : state) {
        fitsfile *f = nullptr;
        int status = 0;
        open(&f, &status);
        double sum = querycolumns(f, c, names, status);
        if (status) state.SkipWithError("CFITSIO failed");
        status = 0;
        fits_close_file(f, &status);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kColumns);
}

void cfitsiofile(benchmark::State &state, bool names) {
    const char *path = tablefile();
    cfitsioquery(state, names,
                 [path](fitsfile **f, int *status) { fits_open_file(f, path, READONLY, status); });
}
void BM_TableCfitsioTypes(benchmark::State &state) {
    cfitsiofile(state, false);
}
void BM_TableCfitsioQuery(benchmark::State &state) {
    cfitsiofile(state, true);
}
BENCHMARK(BM_TableCfitsioTypes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableCfitsioQuery)->Unit(benchmark::kMicrosecond);

// ... and from the file's bytes in memory, the peer of the decode of a header in memory.
void cfitsiomem(benchmark::State &state, bool names) {
    std::string bytes;
    if (FILE *fp = std::fopen(tablefile(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) bytes.append(buf, n);
        std::fclose(fp);
    }
    // CFITSIO keeps the addresses of the pointer and the size until the file is closed.
    void *mem = nullptr;
    size_t size = 0;
    cfitsioquery(state, names, [&](fitsfile **f, int *status) {
        mem = bytes.data();
        size = bytes.size();
        fits_open_memfile(f, "table", READONLY, &mem, &size, 0, nullptr, status);
    });
}
void BM_TableCfitsioMemTypes(benchmark::State &state) {
    cfitsiomem(state, false);
}
void BM_TableCfitsioMemQuery(benchmark::State &state) {
    cfitsiomem(state, true);
}
BENCHMARK(BM_TableCfitsioMemTypes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableCfitsioMemQuery)->Unit(benchmark::kMicrosecond);

// Peer, lower bound: CFITSIO opening the file and moving to the table only. Moving there
// already parses every column's TFORM, TSCAL, TZERO and TNULL into CFITSIO's own records; the
// per-column calls above add the names, units and display formats.
void BM_TableCfitsioOpen(benchmark::State &state) {
    const char *path = tablefile();
    for (auto _ : state) {
        fitsfile *f = nullptr;
        int status = 0, hdutype = 0;
        fits_open_file(&f, path, READONLY, &status);
        fits_movabs_hdu(f, 2, &hdutype, &status);
        if (status || hdutype != BINARY_TBL) state.SkipWithError("CFITSIO failed");
        status = 0;
        fits_close_file(f, &status);
    }
    state.SetItemsProcessed(state.iterations() * kColumns);
}
BENCHMARK(BM_TableCfitsioOpen)->Unit(benchmark::kMicrosecond);

} // namespace
