// bench_tablevalues.cpp -- physical values of a 100,000-row, 10-column binary table, beside its
// baselines in the same run: a loop decoding every cell as the classic getrec does (big-endian
// elements, no scaling or nulls), and CFITSIO reading every column with fits_read_col; and the
// same values made into Tcl lists, as a Tcl binding would.
#include "kelpa.h"

#include "benchutil.h"

#include <benchmark/benchmark.h>
#include <fitsio.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::card;
using bench::openbinary;
using bench::pad;

// With the 48-byte rows from rowbytes, the data unit holds 100,000 x 48 = 4,800,000 bytes before
// padding.
constexpr long long kRows = 100000;
constexpr int kCols = 10;

// The columns: letter, repeat, bytes, and extra cards.
struct Col {
    // The TFORM value written for the column.
    const char *form;
    // Picks the CFITSIO read type in BM_TableCfitsioReadCol: 'A' for strings, 'L' for logicals,
    // doubles for the rest.
    char letter;
    // bytes is the width of one cell and is summed by rowbytes, so it must agree with form and
    // with the bytes tablefile writes.
    int repeat, bytes;
    // One whole extra card written after the column's TFORM card; an empty string means none.
    const char *extra;
};
// The order here is the column order in the header and in each row. The number inside each extra
// card must match the entry's position: TZERO2 on the second column, TNULL5 on the fifth, TSCAL9
// on the ninth.
const Col kColumns[kCols] = {
    {"1J", 'J', 1, 4, ""},
    {"1I", 'I', 1, 2, "TZERO2  =                32768"}, // unsigned 16-bit
    {"1E", 'E', 1, 4, ""},
    {"1D", 'D', 1, 8, ""},
    {"1K", 'K', 1, 8, "TNULL5  =                   -1"},
    {"12A", 'A', 12, 12, ""},
    {"1L", 'L', 1, 1, ""},
    {"1B", 'B', 1, 1, ""},
    {"1J", 'J', 1, 4, "TSCAL9  =                 0.01"},
    {"1E", 'E', 1, 4, ""},
};

// Appends v most significant byte first; on a little-endian host the copied bytes are reversed, so
// putbe<int32_t>(s, 7) appends 00 00 00 07.
template <typename T> void putbe(std::string &s, T v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    if (std::endian::native == std::endian::little) std::reverse(b, b + sizeof v);
    s.append(b, sizeof v);
}

// Sums the cell widths: 4+2+4+8+8+12+1+1+4+4 = 48, used both for NAXIS1 and for the row stride of
// the baseline loop.
long long rowbytes() {
    long long n = 0;
    for (const Col &c : kColumns) n += c.bytes;
    return n;
}

// A primary HDU without data, then the table.
const char *tablefile() {
    // Built on the first call only; later calls return the same path without writing the file
    // again.
    static std::string path = [] {
        std::string prim = card("SIMPLE  =                    T") +
                           card("BITPIX  =                    8") +
                           card("NAXIS   =                    0") +
                           card("EXTEND  =                    T") + card("END");
        std::string tab = card("XTENSION= 'BINTABLE'") + card("BITPIX  =                    8") +
                          card("NAXIS   =                    2") +
                          card("NAXIS1  = %20lld", rowbytes()) + card("NAXIS2  = %20lld", kRows) +
                          card("PCOUNT  =                    0") +
                          card("GCOUNT  =                    1") + card("TFIELDS = %20d", kCols);
        for (int n = 1; n <= kCols; n++) {
            // %-3d pads the column number to three characters, so TTYPE plus number fills the
            // eight-character keyword field, as in "TTYPE1  ".
            tab += card("TTYPE%-3d= 'COL%d'", n, n);
            tab += card("TFORM%-3d= '%s'", n, kColumns[n - 1].form);
            // An empty extra string has a zero first character and adds no card.
            if (*kColumns[n - 1].extra) tab += card("%s", kColumns[n - 1].extra);
        }
        tab += card("END");
        std::string data;
        data.reserve(static_cast<size_t>(rowbytes() * kRows));
        for (long long r = 0; r < kRows; r++) {
            // Each row is written field by field in the order of kColumns, big-endian, 48 bytes in
            // all. Column 2 stores r % 65536 - 32768, so with TZERO2 = 32768 its physical value is
            // r % 65536; for r = 5 it stores -32763 and reads as 5.
            putbe<int32_t>(data, static_cast<int32_t>(r * 7));
            putbe<int16_t>(data, static_cast<int16_t>(r % 65536 - 32768));
            putbe<float>(data, static_cast<float>(r) * 0.5f);
            putbe<double>(data, static_cast<double>(r) / 3);
            // Every hundredth row, row 0 included, stores -1, which TNULL5 marks as null; the
            // others store r * 1000003, which fits in 64 bits for every r below kRows.
            putbe<int64_t>(data, r % 100 == 0 ? -1 : r * 1000003);
            // "star" and the row number, at most nine characters, padded with blanks to the 12
            // bytes of 12A.
            std::string name = "star" + std::to_string(r);
            name.resize(12, ' ');
            data += name;
            data += r % 3 ? 'T' : 'F';
            data += static_cast<char>(r & 0xff);
            // Column 9 stores r; TSCAL9 = 0.01 makes its physical value r / 100.
            putbe<int32_t>(data, static_cast<int32_t>(r));
            // Every tenth row gets a fixed bit pattern instead of 1.25.
            putbe<float>(data, r % 10 == 0 ? std::bit_cast<float>(0x7fc00000u) : 1.25f);
        }
        // The two headers are padded with blanks and the data unit with zero bytes.
        std::string file = pad(prim, ' ') + pad(tab, ' ') + pad(data, '\0');
        std::string p = "/tmp/kelpa-bench-tablevalues.fits";
        FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
        return p;
    }();
    return path.c_str();
}

// The table's header, and the channel at its data unit.
struct Opened {
    Tcl_Channel ch = nullptr;
    FITSHead head = nullptr;
    // Reads the primary header, skips its data unit and frees that header, so the channel is left
    // at the table header; the table header is then read and the channel stays at the table's data
    // unit.
    Opened() {
        ch = openbinary(tablefile());
        FITSHead prim = ft_headread(ch);
        ft_dataskip(ch, prim, nullptr);
        ft_headfree(prim, 1);
        head = ft_headread(ch);
    }
    ~Opened() {
        ft_headfree(head, 1);
        Tcl_Close(nullptr, ch);
    }
};

// The table values, read once for the decoding-only benchmarks.
FITSTableValues loaded() {
    // Read once on the first call and never freed; every caller gets the same handle, so the
    // decoding-only benchmarks must not free it.
    static FITSTableValues t = [] {
        Opened o;
        return ft_tableread(o.ch, o.head, 0, -1);
    }();
    return t;
}

// Sums what a value holds, so that no decoding is optimised away.
inline double weigh(const FITSValue &v) {
    // Integer and logical values both fall to the default case and are counted by v.i; strings
    // count by length, nulls as zero.
    switch (v.kind) {
    case FT_VREAL:
        return v.re;
    case FT_VSTRING:
        return static_cast<double>(v.len);
    case FT_VNULL:
        return 0;
    default:
        return static_cast<double>(v.i);
    }
}

double decodeall(FITSTableValues t) {
    double sum = 0;
    // Room for 16 values per cell; the k < 16 test keeps the reads inside v even if a cell's count
    // exceeds it.
    FITSValue v[16];
    const long long rows = ft_tablenrows(t);
    for (long long r = 0; r < rows; r++)
        for (int c = 0; c < kCols; c++) {
            long long n = ft_tablecell(t, r, c, v, 16);
            for (long long k = 0; k < n && k < 16; k++) sum += weigh(v[k]);
        }
    return sum;
}

// Every cell's physical value from the loaded rows.
void BM_TableValuesCells(benchmark::State &state) {
    FITSTableValues t = loaded();
    if (!t) return state.SkipWithError("no table values");
    // Only decoding is timed; the values were read by loaded before the loop.
    for (auto _ : state) benchmark::DoNotOptimize(decodeall(t));
    // Each iteration decodes 100,000 x 10 = 1,000,000 cells.
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_TableValuesCells)->Unit(benchmark::kMillisecond);

// The same, from opening the file: headers, the data unit read, every cell decoded.
void BM_TableValuesReadAll(benchmark::State &state) {
    for (auto _ : state) {
        Opened o;
        // Each iteration opens the file, reads both headers and the data unit, and frees the
        // values before o's destructor closes the channel.
        FITSTableValues t = ft_tableread(o.ch, o.head, 0, -1);
        // On failure the early return also skips SetItemsProcessed.
        if (!t) return state.SkipWithError("no table values");
        benchmark::DoNotOptimize(decodeall(t));
        ft_tablevaluesfree(t);
    }
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_TableValuesReadAll)->Unit(benchmark::kMillisecond);

// Baseline: what getrec does per cell, in a plain loop over the data unit's bytes in memory:
// the element by its letter from the description, big-endian, unscaled; strings trimmed.
void BM_TableGetrecLoop(benchmark::State &state) {
    Opened o;
    // Read once outside the timing; the loop decodes the bytes itself as big-endian elements.
    auto *bytes = static_cast<char *>(ft_dataread(o.ch, o.head, nullptr, 0));
    FITSTable tab = o.head->table;
    if (!bytes || !tab) return state.SkipWithError("no data");
    // The stride of 48 bytes must equal NAXIS1, or every row after the first would be read from
    // the wrong place.
    const long long rowlen = rowbytes();
    // Cells start at offsets such as 6 (the E column, after 4 + 2 bytes), so they are copied with
    // memcpy before the byte swap instead of being read through a cast pointer.
    auto be32 = [](const char *p) {
        uint32_t x;
        std::memcpy(&x, p, 4);
        return __builtin_bswap32(x);
    };
    auto be64 = [](const char *p) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        return __builtin_bswap64(x);
    };
    for (auto _ : state) {
        double sum = 0;
        for (long long r = 0; r < kRows; r++) {
            const char *row = bytes + r * rowlen;
            for (int c = 0; c < kCols; c++) {
                // offset and type come from Kelpa's decoded description of the table, not from
                // kColumns.
                const _FITSTCol &col = tab->col[c];
                const char *p = row + col.offset;
                switch (col.type) {
                case 'L':
                    sum += *p == 'T';
                    break;
                case 'B':
                    sum += static_cast<unsigned char>(*p);
                    break;
                case 'I': {
                    uint16_t x;
                    std::memcpy(&x, p, 2);
                    // The raw 16-bit value, without the TZERO2 offset that Kelpa and CFITSIO
                    // apply.
                    sum += static_cast<int16_t>(__builtin_bswap16(x));
                    break;
                }
                case 'J':
                    sum += static_cast<int32_t>(be32(p));
                    break;
                case 'K':
                    sum += static_cast<double>(static_cast<int64_t>(be64(p)));
                    break;
                case 'E':
                    sum += std::bit_cast<float>(be32(p));
                    break;
                case 'D':
                    sum += std::bit_cast<double>(be64(p));
                    break;
                // Trailing blanks and zero bytes are trimmed, so "star5" padded to 12 counts 5.
                default: { // 'A'
                    long long len = col.width;
                    while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\0')) len--;
                    sum += static_cast<double>(len);
                }
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    std::free(bytes);
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_TableGetrecLoop)->Unit(benchmark::kMillisecond);

// Peer: CFITSIO opening the file and reading every column with fits_read_col (doubles for
// numbers, with a null flag array; strings; logicals), scaling and nulls applied.
void BM_TableCfitsioReadCol(benchmark::State &state) {
    const char *path = tablefile();
    // Buffers are made once outside the timing; each string holds 13 bytes, 12 characters and a
    // terminating zero.
    std::vector<double> d(kRows);
    std::vector<char> nulls(kRows), logicals(kRows);
    std::vector<std::string> store(kRows, std::string(13, '\0'));
    std::vector<char *> strings(kRows);
    for (long long r = 0; r < kRows; r++) strings[r] = store[r].data();
    for (auto _ : state) {
        fitsfile *f = nullptr;
        int status = 0, hdutype = 0, anynul = 0;
        fits_open_file(&f, path, READONLY, &status);
        fits_movabs_hdu(f, 2, &hdutype, &status);
        double sum = 0;
        // The loop stops at the first column that sets status.
        for (int c = 1; c <= kCols && !status; c++) {
            const char letter = kColumns[c - 1].letter;
            if (letter == 'A') {
                fits_read_col(f, TSTRING, c, 1, 1, kRows, nullptr, strings.data(), &anynul,
                              &status);
                for (long long r = 0; r < kRows; r++)
                    sum += static_cast<double>(strlen(strings[r]));
            } else if (letter == 'L') {
                fits_read_colnull(f, TLOGICAL, c, 1, 1, kRows, logicals.data(), nulls.data(),
                                  &anynul, &status);
                for (long long r = 0; r < kRows; r++) sum += logicals[r];
            } else {
                // Read as doubles with scaling applied; cells flagged in nulls are left out of the
                // sum.
                fits_read_colnull(f, TDOUBLE, c, 1, 1, kRows, d.data(), nulls.data(), &anynul,
                                  &status);
                for (long long r = 0; r < kRows; r++)
                    if (!nulls[r]) sum += d[r];
            }
        }
        if (status) state.SkipWithError("CFITSIO failed");
        // Status is cleared before closing so that fits_close_file runs after a failed read.
        status = 0;
        fits_close_file(f, &status);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_TableCfitsioReadCol)->Unit(benchmark::kMillisecond);

// The values as a Tcl binding returns them: a list of rows, each a list of cells (integers,
// doubles, strings, booleans; nulls as empty strings), from the loaded rows.
void BM_TableValuesTclLists(benchmark::State &state) {
    FITSTableValues t = loaded();
    if (!t) return state.SkipWithError("no table values");
    for (auto _ : state) {
        Tcl_Obj *table = Tcl_NewListObj(0, nullptr);
        Tcl_IncrRefCount(table);
        FITSValue v[16];
        Tcl_Obj *cells[kCols];
        for (long long r = 0; r < kRows; r++) {
            for (int c = 0; c < kCols; c++) {
                // Only v[0], the first value of each cell, is made into a Tcl object.
                ft_tablecell(t, r, c, v, 16);
                switch (v[0].kind) {
                case FT_VINT:
                    cells[c] = Tcl_NewWideIntObj(v[0].i);
                    break;
                case FT_VREAL:
                    cells[c] = Tcl_NewDoubleObj(v[0].re);
                    break;
                case FT_VLOGICAL:
                    cells[c] = Tcl_NewBooleanObj(static_cast<int>(v[0].i));
                    break;
                case FT_VSTRING:
                    cells[c] = Tcl_NewStringObj(v[0].s, static_cast<int>(v[0].len));
                    break;
                // Any other kind, such as a null, becomes an empty object, shown as an empty
                // string.
                default:
                    cells[c] = Tcl_NewObj();
                }
            }
            // Each row list is appended to table, so the rows and their cells are all held through
            // table's reference.
            Tcl_ListObjAppendElement(nullptr, table, Tcl_NewListObj(kCols, cells));
        }
        // Dropping the one reference taken above frees the table list along with every row and
        // cell made in this iteration.
        Tcl_DecrRefCount(table);
    }
    state.SetItemsProcessed(state.iterations() * kRows * kCols);
}
BENCHMARK(BM_TableValuesTclLists)->Unit(benchmark::kMillisecond);

} // namespace
