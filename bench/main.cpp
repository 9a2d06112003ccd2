// main.cpp -- the benchmark driver: Tcl's subsystems are set up once so benchmarks can open
// channels; the console report ends with the table of ratios (other output formats as asked).
// --kelpa_ratios=FILE also writes the ratios as tab-separated lines (see compare.py).
#include "summary.h"

#include <benchmark/benchmark.h>
#include <tcl.h>

#include <cstring>

int main(int argc, char **argv) {
    Tcl_FindExecutable(argv[0]);
    bool console = true;
    const char *ratios = nullptr;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (!std::strncmp(argv[i], "--benchmark_format=", 19))
            console = !std::strcmp(argv[i] + 19, "console");
        if (!std::strncmp(argv[i], "--kelpa_ratios=", 15))
            ratios = argv[i] + 15;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (console)
        benchmark::RunSpecifiedBenchmarks(bench::summaryreporter(ratios));
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
