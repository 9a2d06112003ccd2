// bench_tcl.cpp -- what a Tcl program pays: a 100,000-row, 10-column table read into Tcl lists
// with `h table`, and a scaled 4096 x 4096 16-bit image read into floats with `h dataread`, each
// beside astropy doing the same (a python3 process that times only its own read and convert).
#include "kelpa.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// An interpreter with the package loaded, in which the files are made once.
struct Tcl {
    Tcl_Interp *interp = Tcl_CreateInterp();
    Tcl() {
        if (Kelpa_Init(interp) != TCL_OK) std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
    }
    ~Tcl() { Tcl_DeleteInterp(interp); }
    bool eval(const std::string &script) {
        if (Tcl_Eval(interp, script.c_str()) == TCL_OK) return true;
        std::fprintf(stderr, "bench_tcl: %s\n", Tcl_GetStringResult(interp));
        return false;
    }
};

Tcl &tcl() {
    static Tcl t;
    return t;
}

// The files, written by a Tcl script: a binary table of 100,000 rows of ten columns (integers,
// an unsigned 16-bit column, reals, a 64-bit column with TNULL, text, logicals, bytes, a scaled
// column), and a 4096 x 4096 16-bit image with BSCALE, BZERO and BLANK.
const char *const MAKE = R"TCL(
proc card {t} {format %-80.80s $t}
proc header {cards} {
    set s ""
    foreach c $cards {append s [card $c]}
    append s [card END]
    append s [string repeat " " [expr {(2880 - [string length $s] % 2880) % 2880}]]
}
proc fill {s} {append s [string repeat \0 [expr {(2880 - [string length $s] % 2880) % 2880}]]}
set tab [file join $dir table.fits]
set f [open $tab wb]
puts -nonewline $f [header {{SIMPLE  =                    T} {BITPIX  =                    8}
    {NAXIS   =                    0} {EXTEND  =                    T}}]
set cards {{XTENSION= 'BINTABLE'} {BITPIX  =                    8} {NAXIS   =                    2}
    {NAXIS1  =                   48} {NAXIS2  =               100000} {PCOUNT  =                    0}
    {GCOUNT  =                    1} {TFIELDS =                   10}}
foreach {n form extra} {1 1J {} 2 1I {TZERO2  =                32768} 3 1E {} 4 1D {}
        5 1K {TNULL5  =                   -1} 6 12A {} 7 1L {} 8 1B {}
        9 1J {TSCAL9  =                 0.01} 10 1E {}} {
    lappend cards [format {TTYPE%-3d= 'C%d'} $n $n] [format {TFORM%-3d= '%s'} $n $form]
    if {$extra ne ""} {lappend cards $extra}
}
puts -nonewline $f [header $cards]
set rows ""
for {set r 0} {$r < 100000} {incr r} {
    append rows [binary format ISRQWa12a1cIR $r [expr {$r % 65536 - 32768}] [expr {$r * 0.5}] \
        [expr {$r * 0.25}] [expr {$r % 7 ? $r : -1}] "obj$r" [expr {$r % 2 ? "T" : "F"}] \
        [expr {$r % 256 - 128}] [expr {$r * 3}] [expr {$r / 3.0}]]
}
puts -nonewline $f [fill $rows]
close $f
set img [file join $dir image.fits]
set f [open $img wb]
puts -nonewline $f [header {{SIMPLE  =                    T} {BITPIX  =                   16}
    {NAXIS   =                    2} {NAXIS1  =                 4096} {NAXIS2  =                 4096}
    {BSCALE  =                  0.5} {BZERO   =              32768.0} {BLANK   =               -32768}}]
set row ""
for {set i 0} {$i < 4096} {incr i} {lappend row [expr {$i * 13 % 65536 - 32768}]}
set row [binary format S* $row]
puts -nonewline $f [fill [string repeat $row 4096]]
close $f
)TCL";

std::string &dir() {
    static std::string d = [] {
        char tmpl[] = "/tmp/kelpa-bench-tcl-XXXXXX";
        std::string path = mkdtemp(tmpl) ? tmpl : "/tmp";
        Tcl_SetVar(tcl().interp, "dir", path.c_str(), 0);
        tcl().eval(MAKE);
        return path;
    }();
    return d;
}

// Seconds that a python3 script reports for its own work (the interpreter's start and astropy's
// import are not counted); negative when astropy is not there.
double astropy(const std::string &script) {
    const std::string cmd = "/usr/bin/python3 -c '" + script + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double seconds = -1;
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    pclose(p);
    return seconds;
}

void BM_TclTable(benchmark::State &state) {
    const std::string path = dir() + "/table.fits";
    const std::string script = "set f [open {" + path +
                               "} rb]; kelpa read h $f; h dataskip $f; kelpa read h $f; "
                               "set t [h table $f]; close $f; dict size $t";
    for (auto _ : state) {
        if (!tcl().eval(script)) state.SkipWithError("h table failed");
        tcl().eval("unset t");
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_TclTable)->Unit(benchmark::kMillisecond);

// Each iteration's time is what the astropy script reports for its own work (the start of
// python3 left out).
void timeastropy(benchmark::State &state, const std::string &script) {
    for (auto _ : state) {
        const double s = astropy(script);
        if (s < 0) {
            state.SkipWithError("astropy not available");
            break;
        }
        state.SetIterationTime(s);
    }
}

void BM_TclTableAstropy(benchmark::State &state) {
    const std::string path = dir() + "/table.fits";
    const std::string script =
        "import time\nfrom astropy.io import fits\nt0 = time.perf_counter()\n"
        "d = fits.getdata(\"" +
        path +
        "\", 1)\n"
        "cols = {n: d[n].tolist() for n in d.columns.names}\n"
        "print(time.perf_counter() - t0)";
    timeastropy(state, script);
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_TclTableAstropy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TclDataread(benchmark::State &state) {
    const std::string path = dir() + "/image.fits";
    const std::string script = "set f [open {" + path +
                               "} rb]; kelpa read h $f; set px [h dataread $f]; close $f; "
                               "string length $px";
    for (auto _ : state) {
        if (!tcl().eval(script)) state.SkipWithError("h dataread failed");
        tcl().eval("unset px");
    }
    state.SetBytesProcessed(state.iterations() * 4096LL * 4096 * 4);
}
BENCHMARK(BM_TclDataread)->Unit(benchmark::kMillisecond);

void BM_TclDatareadAstropy(benchmark::State &state) {
    const std::string path = dir() + "/image.fits";
    const std::string script = "import time\nfrom astropy.io import fits\n"
                               "t0 = time.perf_counter()\n"
                               "d = fits.getdata(\"" +
                               path +
                               "\")\n"
                               "s = float(d[0, 0])\n"
                               "print(time.perf_counter() - t0)";
    timeastropy(state, script);
    state.SetBytesProcessed(state.iterations() * 4096LL * 4096 * 4);
}
BENCHMARK(BM_TclDatareadAstropy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
