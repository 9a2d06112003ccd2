// summary.h -- the console reporter that ends a run with the table of ratios.
#ifndef KELPA_BENCH_SUMMARY_H
#define KELPA_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

namespace bench {

// The console report, then one line per workload whose benchmark and peer both ran: the ratio
// of their times and its target; the same lines as tab-separated text into the file tsv when
// it is not null.
benchmark::BenchmarkReporter *summaryreporter(const char *tsv);

} // namespace bench

#endif
