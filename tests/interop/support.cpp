// support.cpp -- the interoperability suite's plumbing: the tally and its summary line, temporary
// directories, channels, CFITSIO handles and error texts, and running fitsverify.
#include "interop.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KELPA_FITSVERIFY
// The default program name when the build leaves KELPA_FITSVERIFY undefined. fitsverify() also
// falls back to it when the defined value is empty or contains NOTFOUND.
#define KELPA_FITSVERIFY "fitsverify"
#endif

namespace interop {

// A function-local static gives the whole test process one tally, created on the first call. Every
// test and helper adds to these same counts, and summary() reads them.
Tally &tally() {
    static Tally t;
    return t;
}

// Counts n comparisons on c as differing by a documented rule and files them under reason. noted()
// files under a reason without touching any Count.
void byrule(Count &c, const std::string &reason, long n) {
    c.rule += n;
    tally().documented[reason] += n;
}

void noted(const std::string &reason, long n) {
    tally().documented[reason] += n;
}

// For each of the four counts, unexplained grows by compared - agreed - rule. For example, 100
// compared, 97 agreed and 2 by rule leave 1 unexplained.
std::string summary() {
    const Tally &t = tally();
    long unexplained = 0;
    std::ostringstream s;
    s << "interop: " << t.files << " files, " << t.hdus << " HDUs";
    auto part = [&](const char *what, const Count &c) {
        s << "; " << c.compared << " " << what << " compared, " << c.agreed << " agreed";
        // The rule clause is printed only when some comparisons differed by rule.
        if (c.rule) s << ", " << c.rule << " differ by documented rule";
        unexplained += c.compared - c.agreed - c.rule;
    };
    part("header cards", t.cards);
    part("keyword values", t.keywords);
    part("layout fields", t.layout);
    part("data elements", t.elements);
    s << "; " << unexplained << " unexplained";
    return s.str();
}

// mkdtemp replaces the six X in place and creates the directory. When it fails it returns null,
// and dir_ falls back to /tmp itself.
TempDir::TempDir() {
    char tmpl[] = "/tmp/kelpa-interop-XXXXXX";
    const char *d = mkdtemp(tmpl);
    dir_ = d ? d : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removal is skipped for the /tmp fallback, so the shared directory is never deleted. The
    // error_code overload keeps remove_all from throwing out of a destructor.
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
}

Chan::Chan(const std::string &path, const char *mode) {
    // With a null interpreter, no error is reported to Tcl, and ch_ stays null on failure. Binary
    // translation passes bytes through without end-of-line or encoding changes.
    ch_ = Tcl_OpenFileChannel(nullptr, path.c_str(), mode, 0644);
    if (ch_) Tcl_SetChannelOption(nullptr, ch_, "-translation", "binary");
}

Chan::~Chan() {
    close();
}

// A second call returns true without closing again. Clearing ch_ stops the destructor from closing
// twice, and the result lets a test check that the final close succeeded.
bool Chan::close() {
    if (!ch_) return true;
    int rc = Tcl_Close(nullptr, ch_);
    ch_ = nullptr;
    return rc == TCL_OK;
}

// CFITSIO's close status is discarded here.
CFile::~CFile() {
    int st = 0;
    if (f) fits_close_file(f, &st);
}

std::string readbytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts with the status's short text, then pops CFITSIO's queued messages until none remain.
// Clearing them keeps them out of the next error text.
std::string cferror(int status) {
    char text[FLEN_STATUS];
    fits_get_errstatus(status, text);
    std::string s = "CFITSIO status " + std::to_string(status) + " (" + text + ")";
    char msg[FLEN_ERRMSG];
    while (fits_read_errmsg(msg)) s += std::string("; ") + msg;
    fits_clear_errmsg();
    return s;
}

Verdict fitsverify(const std::string &path) {
    Verdict v;
    std::string prog = KELPA_FITSVERIFY;
    if (prog.empty() || prog.find("NOTFOUND") != std::string::npos) prog = "fitsverify";
    // The program and path are each placed in single quotes for the shell, and stderr is merged
    // into the captured report.
    std::string cmd = "'" + prog + "' '" + path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    // If popen fails, the Verdict keeps its default state.
    if (!p) return v;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) v.report.append(buf, n);
    int rc = pclose(p);
    // The report ends with "**** Verification found W warning(s) and E error(s). ****".
    size_t at = v.report.rfind("Verification found");
    // ran is set only when both numbers parse from the last summary line. Shell exit status 127
    // marks a command that could not be started, so that report is prefixed.
    if (at != std::string::npos &&
        std::sscanf(v.report.c_str() + at, "Verification found %d warning(s) and %d error(s)",
                    &v.warnings, &v.errors) == 2)
        v.ran = true;
    else if (WIFEXITED(rc) && WEXITSTATUS(rc) == 127)
        v.report = "could not run " + prog + ": " + v.report;
    return v;
}

// BITPIX 8 is unsigned, while 16 and 32 are signed. The default covers 64 and also any other
// value, the negative real BITPIX included.
void bitpixrange(int bitpix, long long &lo, long long &hi) {
    switch (bitpix) {
    case 8:
        lo = 0, hi = 255;
        break;
    case 16:
        lo = INT16_MIN, hi = INT16_MAX;
        break;
    case 32:
        lo = INT32_MIN, hi = INT32_MAX;
        break;
    default:
        lo = INT64_MIN, hi = INT64_MAX;
    }
}

// Fixed edge values come first, then Lcg draws until n values exist. Each value is then clamped
// into [lo, hi]: under BITPIX 8, -2 becomes 0 and 256 becomes 255.
std::vector<long long> intvalues(long long lo, long long hi, size_t n, uint64_t seed) {
    std::vector<long long> v = {lo,     hi,    lo + 1, hi - 1, 0,          1,
                                2,      -1,    -2,     100,    127,        128,
                                255,    256,   -127,   -128,   -129,       32767,
                                -32768, 32768, 65535,  65536,  2147483647, -2147483648LL};
    Lcg g(seed);
    while (v.size() < n) {
        uint64_t r = g.next() ^ (g.next() << 21);
        // Small values appear when the draw is divisible by 4: r % 2001 gives 0..2000, then minus
        // 1000 gives -1000..1000.
        if (g.next() % 4 == 0)
            v.push_back(static_cast<long long>(r % 2001) - 1000); // small values, both signs
        else if (lo == INT64_MIN && hi == INT64_MAX)
            v.push_back(static_cast<long long>(r));
        else
            v.push_back(lo + static_cast<long long>(r % (static_cast<uint64_t>(hi - lo) + 1)));
    }
    // When n is below the fixed list's 24 values, the list is truncated.
    v.resize(n);
    for (long long &x : v) x = x < lo ? lo : x > hi ? hi : x;
    return v;
}

// The edge list holds signed zeros, type boundaries, infinities, NaN and 1e-40, which is subnormal
// as a float. Doubles add further extremes.
std::vector<double> realvalues(bool single, size_t n, uint64_t seed) {
    std::vector<double> v = {
        0.0,         -0.0,         1.0,          -1.0,        0.5,         -0.5,     2.5,
        -2.5,        3.7,          -3.7,         127.9,       128.5,       255.5,    256.1,
        -128.5,      32767.5,      -32768.5,     32768.0,     65535.7,     65536.0,  2147483647.,
        2147483648., -2147483648., -2147483649., 4294967295., 4294967296., 3e9,      -3e9,
        1e10,        -1e10,        1e30,         -1e30,       FLT_MAX,     -FLT_MAX, 1e-40,
        HUGE_VAL,    -HUGE_VAL,    NAN,          0.1,         1.0 / 3};
    if (!single) v.insert(v.end(), {1e300, -1e300, DBL_MAX, 5e-324, 0.30000000000000004});
    Lcg g(seed);
    while (v.size() < n) {
        double u = g.unit() * 2 - 1;
        switch (g.next() % 4) {
        case 0:
            v.push_back(u * 300);
            break;
        case 1:
            v.push_back(u * 70000);
            break;
        case 2:
            v.push_back(u * 5e9);
            break;
        default:
            // The exponent g.next() % 200 - 100 lies in -100..99.
            v.push_back(std::ldexp(u, static_cast<int>(g.next() % 200) - 100));
        }
    }
    v.resize(n);
    // Each value is rounded to float precision, so a later conversion to float loses nothing.
    if (single)
        for (double &x : v) x = static_cast<float>(x);
    return v;
}

} // namespace interop
