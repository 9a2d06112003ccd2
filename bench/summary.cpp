// summary.cpp -- the table of ratios printed after every run: each Kelpa workload beside the
// peer or baseline measured in the same run, and the ratio the project aims for.
#include "summary.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

namespace {

// One workload: the Kelpa benchmark, its peer, and the least ratio aimed for (time of the peer
// over time of Kelpa, so above 1 is ahead; 0: none set beyond keeping the last one). Names are
// the benchmarks' full names, arguments included.
struct Pair {
    // Several pairs can share one workload text; each pair still gets its own row, so the header
    // walk appears three times, once per peer.
    const char *workload;
    // Names must match a run's full name exactly, suffixes such as "/real_time" included. A name
    // that matches no run gives a time of 0, and the pair is then left out of the table.
    const char *kelpa;
    const char *peer;
    // Printed in the peer column and written as the second field of each tab-separated line.
    const char *peerwhat;
    // Shown as ">= %.2fx" when above zero, and a row whose ratio falls under it gets the "below
    // target" mark. For example, 1 / 1.2 is shown as ">= 0.83x", which allows Kelpa up to 1.2
    // times the peer's time. Zero prints "-" and is written as 0.0000 to the file.
    double target;
};

// clang-format off
const Pair PAIRS[] = {
    // bench_header.cpp
    {"header walk, 2000 HDUs x 150 cards (read + skip)", "BM_WalkKelpa", "BM_WalkTclRead",
     "Tcl_Read of the same bytes, same channel", 1 / 1.2},
    {"header walk, 2000 HDUs x 150 cards (read + skip)", "BM_WalkKelpa", "BM_WalkTclReadRaw",
     "Tcl_ReadRaw of each header's blocks at once", 0},
    {"header walk, 2000 HDUs x 150 cards (read + skip)", "BM_WalkKelpa", "BM_WalkCfitsio",
     "CFITSIO open + move through every HDU", 1},
    {"typed lookups, integers and reals, 600 cards, index", "BM_LookupMixedIndexed/kind:0",
     "BM_LookupMixedCfitsio/kind:0", "fits_read_key (TINT, TDOUBLE)", 150},
    {"typed lookups, integers and reals, 600 cards, no index", "BM_LookupMixedLinear/kind:0",
     "BM_LookupMixedCfitsio/kind:0", "fits_read_key (TINT, TDOUBLE)", 100},
    {"typed lookups, integers only, 600 cards, index", "BM_LookupMixedIndexed/kind:1",
     "BM_LookupMixedCfitsio/kind:1", "fits_read_key (TINT)", 0},
    {"typed lookups, reals only, 600 cards, index", "BM_LookupMixedIndexed/kind:2",
     "BM_LookupMixedCfitsio/kind:2", "fits_read_key (TDOUBLE)", 0},
    {"typed lookups, integers only, 600 cards, no index", "BM_LookupMixedLinear/kind:1",
     "BM_LookupMixedCfitsio/kind:1", "fits_read_key (TINT)", 0},
    {"typed lookups, reals only, 600 cards, no index", "BM_LookupMixedLinear/kind:2",
     "BM_LookupMixedCfitsio/kind:2", "fits_read_key (TDOUBLE)", 0},
    {"integer lookups KEYAn/KEYBn, 600 cards, index", "BM_LookupIndexed/iterations:1000000",
     "BM_LookupCfitsio/iterations:100000", "fits_read_key (TINT)", 0},
    {"integer lookups KEYAn/KEYBn, 600 cards, no index", "BM_LookupLinear/iterations:1000000",
     "BM_LookupCfitsio/iterations:100000", "fits_read_key (TINT)", 0},
    // bench_table.cpp
    {"999-column table: open + read + decode", "BM_TableReadDecode", "BM_TableCfitsioTypes",
     "CFITSIO open + move + column types", 3},
    {"999-column table: open + read + decode", "BM_TableReadDecode", "BM_TableCfitsioQuery",
     "CFITSIO open + move + names, forms, units, types", 3},
    {"999-column table: decode of the header in memory", "BM_TableDecode",
     "BM_TableCfitsioMemTypes", "CFITSIO memory file open + move + column types", 3},
    {"999-column table: decode of the header in memory", "BM_TableDecode",
     "BM_TableCfitsioMemQuery", "CFITSIO memory file + names, forms, units, types", 3},
    // bench_data.cpp
    {"image 4096^2 BITPIX 16 into float, BZERO (caller's buffer)",
     "BM_DataRead/pixtype:-32/callerbuf:1/chanbuf:4096", "BM_CfitsioReadFloat/newbuf:0",
     "fits_read_img TFLOAT", 1},
    {"image 4096^2 BITPIX 16 into float, BZERO (new buffer)",
     "BM_DataRead/pixtype:-32/callerbuf:0/chanbuf:4096", "BM_CfitsioReadFloat/newbuf:1",
     "fits_read_img TFLOAT", 1},
    {"image 4096^2 raw bytes (caller's buffer)", "BM_DataRead/pixtype:0/callerbuf:1/chanbuf:4096",
     "BM_ReadTclRead/newbuf:0/chanbuf:4096", "Tcl_Read of the same bytes", 0},
    {"byte order, 64 MiB of 16-bit", "BM_DataSwap64MiB/type:16/inplace:0", "BM_Memcpy64MiB",
     "memcpy of the same bytes", 0},
    {"byte order, 64 MiB of 64-bit", "BM_DataSwap64MiB/type:-64/inplace:0", "BM_Memcpy64MiB",
     "memcpy of the same bytes", 0},
    {"data skip of a 32 MiB unit", "BM_DataSkipSeek/11651", "BM_SeekBaseline",
     "Tcl_Seek to the same place", 0},
    // bench_acht.cpp
    {"short to float kernel, scaled, 16M elements", "BM_AchtShortToFloatScaled",
     "BM_CfitsioShortToFloatScaled", "CFITSIO fffi2r4", 1},
    {"short to float kernel, scaled, 16M elements", "BM_AchtShortToFloatScaled",
     "BM_AchtPlainLoopShortToFloatScaled", "a plain loop", 0},
    {"int to double kernel, 16M elements", "BM_AchtIntToDouble", "BM_AchtPlainLoopIntToDouble",
     "a plain loop", 0},
    // bench_keyword.cpp
    {"HIERARCH lookups by full name, 5000 cards", "BM_KeyGetr_Hierarch", "BM_Cfitsio_Hierarch",
     "fits_read_key_dbl", 0},
    {"8-character lookups by full name, 5000 cards", "BM_KeyGetr_Plain", "BM_Cfitsio_Plain",
     "fits_read_key_dbl", 0},
    // bench_tablevalues.cpp
    {"table values, 100,000 rows x 10 columns: open + read + decode", "BM_TableValuesReadAll",
     "BM_TableCfitsioReadCol", "CFITSIO open + fits_read_col of every column", 0},
    {"table values: every cell decoded from the rows in memory", "BM_TableValuesCells",
     "BM_TableGetrecLoop", "a plain loop doing what getrec does", 0},
    {"table values as Tcl lists of rows", "BM_TableValuesTclLists", "BM_TableValuesCells",
     "the cells decoded, no Tcl values", 0},
    // bench_tcl.cpp
    {"Tcl program: 100,000-row table into lists (h table)", "BM_TclTable",
     "BM_TclTableAstropy/iterations:3/manual_time", "astropy reading the same (python3)", 0},
    {"Tcl program: 4096^2 scaled image into floats (h dataread)", "BM_TclDataread",
     "BM_TclDatareadAstropy/iterations:3/manual_time", "astropy reading the same (python3)", 0},
    // bench_preview.cpp
    {"image statistics, 4096^2 float", "BM_ImageStats", "BM_ImageReadDoubles",
     "the unit read into doubles", 0},
    {"zscale preview, 4096^2 float", "BM_ImagePreviewZscale", "BM_ImageReadDoubles",
     "the unit read into doubles", 0},
    // bench_checksum.cpp
    {"checksum verification, 512 MiB image HDU", "BM_Verify/real_time",
     "BM_VerifyCfitsio/real_time", "fits_verify_chksum", 0},
    {"checksum verification, 512 MiB image HDU", "BM_Verify/real_time",
     "BM_VerifyBaselineTclRead/262144/real_time", "Tcl_Read of the same bytes", 0},
    {"checksum kernel, 64 MiB", "BM_FtChecksum/67108864/real_time",
     "BM_SumMemcpy/67108864/real_time", "memcpy of the same bytes", 0},
    {"data unit read with its sum", "BM_DataReadSum/sum:1/real_time",
     "BM_DataReadSum/sum:0/real_time", "the same read without the sum", 0},
    // bench_tile.cpp
    {"tile decompression, RICE_1 16-bit 4096^2, one thread", "BM_TileRice16Kelpa/threads:1/real_time",
     "BM_TileRice16Cfitsio/real_time", "CFITSIO fits_read_img", 0},
    {"tile decompression, RICE_1 16-bit 4096^2, two threads",
     "BM_TileRice16Kelpa/threads:2/real_time", "BM_TileRice16Cfitsio/real_time",
     "CFITSIO fits_read_img", 0},
    {"tile decompression, quantized float 2048^2, one thread",
     "BM_TileQuantized32Kelpa/threads:1/real_time", "BM_TileQuantized32Cfitsio/real_time",
     "CFITSIO fits_read_img", 0},
};
// clang-format on

// Per-iteration CPU and real seconds of a run.
struct Times {
    double cpu, real;
};
// Divides the accumulated times by the iteration count. For example, 0.5 s of real time over 10
// iterations gives 0.05 s. A run with no iterations gives {0, 0}, which Finalize treats like a
// benchmark that did not run.
Times seconds(const benchmark::BenchmarkReporter::Run &r) {
    const double n = r.iterations > 0 ? static_cast<double>(r.iterations) : 0;
    return n > 0 ? Times{r.cpu_accumulated_time / n, r.real_accumulated_time / n} : Times{0, 0};
}

// Benchmarks that time themselves by the clock (UseRealTime: work on several threads, or
// waits) carry it in their name; a pair is compared by the clock when either side is.
bool byclock(const char *name) {
    // Matches by substring, so the suffix may appear anywhere after a slash. A manual_time
    // benchmark such as the astropy ones counts as timed by the clock because its CPU time covers
    // only this process and not the python3 child.
    return std::strstr(name, "/real_time") || std::strstr(name, "/manual_time");
}

// Wraps the console reporter. ReportRuns records each run's per-iteration times as they arrive and
// passes the runs on unchanged. Finalize then looks up both sides of every entry in PAIRS and
// prints the ratio table after the normal report.
class Summary : public benchmark::ConsoleReporter {
  public:
    explicit Summary(std::string tsv) : tsv_(std::move(tsv)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // A run that called SkipWithError records nothing, so every pair that needs it drops
            // out of the table.
            if (r.error_occurred) continue;
            const std::string name = r.run_name.str();
            // Of the aggregates, only the median is kept; the mean and deviation rows are ignored.
            // Plain runs are appended, one entry per repetition.
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") median_[name] = seconds(r);
            } else {
                times_[name].push_back(seconds(r));
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        // The base report is finished first, so the table comes after it.
        ConsoleReporter::Finalize();
        struct Row {
            std::string workload, peer, ratio, target, mark;
        };
        std::vector<Row> rows;
        for (const Pair &p : PAIRS) {
            // When either side is timed by the clock, both sides use real time, so the ratio never
            // mixes CPU time with real time.
            const bool clock = byclock(p.kelpa) || byclock(p.peer);
            const double k = time(p.kelpa, clock), q = time(p.peer, clock);
            // A side that did not run in this invocation, was filtered out, or failed yields 0,
            // and the workload is then omitted.
            if (k <= 0 || q <= 0) continue;
            // Peer time over Kelpa time. For example, a peer at 12 ms and Kelpa at 10 ms gives
            // "1.20x"; with a target of 1 there is no mark, but a ratio of 0.90 would be marked.
            const double ratio = q / k;
            char r[32], t[32] = "-";
            std::snprintf(r, sizeof r, "%.2fx", ratio);
            if (p.target > 0) std::snprintf(t, sizeof t, ">= %.2fx", p.target);
            rows.push_back({p.workload, p.peerwhat, r, t,
                            p.target > 0 && ratio < p.target ? "  below target" : ""});
        }
        // The file is written only when a name was given. It recomputes the same times as the
        // table, and a file that cannot be opened is silently skipped.
        if (!tsv_.empty()) {
            // workload, peer, ratio, target: one line each, for comparing runs (compare.py).
            if (std::FILE *f = std::fopen(tsv_.c_str(), "w")) {
                for (const Pair &p : PAIRS) {
                    const bool clock = byclock(p.kelpa) || byclock(p.peer);
                    const double k = time(p.kelpa, clock), q = time(p.peer, clock);
                    if (k > 0 && q > 0)
                        std::fprintf(f, "%s\t%s\t%.4f\t%.4f\n", p.workload, p.peerwhat, q / k,
                                     p.target);
                }
                std::fclose(f);
            }
        }
        // When no pair matched, nothing is printed, not even the heading line.
        if (rows.empty()) return;
        Row head{"workload", "peer or baseline (same run)", "ratio", "target", ""};
        // Column widths start at the heading's widths and grow to the longest cell. The mark
        // column is last and is left unpadded.
        size_t w[4] = {head.workload.size(), head.peer.size(), head.ratio.size(),
                       head.target.size()};
        for (const Row &r : rows) {
            w[0] = std::max(w[0], r.workload.size());
            w[1] = std::max(w[1], r.peer.size());
            w[2] = std::max(w[2], r.ratio.size());
            w[3] = std::max(w[3], r.target.size());
        }
        std::FILE *out = stdout;
        std::fprintf(out, "\nRatios: time of the peer over time of Kelpa, CPU time (real time for "
                          "benchmarks timed by the clock), medians when repeated; above 1 Kelpa "
                          "is faster.\n");
        // Text columns are left-aligned and the ratio column is right-aligned, so the "x" suffixes
        // line up.
        auto line = [&](const Row &r) {
            std::fprintf(out, "%-*s | %-*s | %*s | %-*s%s\n", int(w[0]), r.workload.c_str(),
                         int(w[1]), r.peer.c_str(), int(w[2]), r.ratio.c_str(), int(w[3]),
                         r.target.c_str(), r.mark.c_str());
        };
        line(head);
        // A rule of dashes as wide as each column, with "-|-" where the cell separators fall.
        std::fprintf(out, "%s-|-%s-|-%s-|-%s\n", std::string(w[0], '-').c_str(),
                     std::string(w[1], '-').c_str(), std::string(w[2], '-').c_str(),
                     std::string(w[3], '-').c_str());
        for (const Row &r : rows) line(r);
        std::fflush(out);
    }

  private:
    // Empty when no ratios file was asked for.
    std::string tsv_;

    // The median CPU time (clock: real time) of a benchmark's repetitions (the reported one,
    // else of the runs seen), or 0.
    double time(const std::string &name, bool clock) const {
        // A median aggregate recorded under this name wins. Otherwise the median is taken over the
        // recorded repetitions, for example {3, 1, 2} sorts to 1, 2, 3 and gives 2, while {1, 2,
        // 3, 4} gives (2 + 3) / 2 = 2.5.
        if (auto m = median_.find(name); m != median_.end())
            return clock ? m->second.real : m->second.cpu;
        auto t = times_.find(name);
        // An unknown name yields 0, which callers read as "not run".
        if (t == times_.end() || t->second.empty()) return 0;
        std::vector<double> v;
        for (const Times &x : t->second) v.push_back(clock ? x.real : x.cpu);
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    // Run name to its median aggregate's per-iteration times.
    std::map<std::string, Times> median_;
    // Run name to the times of every non-aggregate run, one entry per repetition.
    std::map<std::string, std::vector<Times>> times_;
};

} // namespace

benchmark::BenchmarkReporter *summaryreporter(const char *tsv) {
    // One static instance, built on the first call; later calls return it with the file name from
    // that first call. A null tsv becomes the empty string, so no file is written.
    static Summary s(tsv ? tsv : "");
    return &s;
}

} // namespace bench
