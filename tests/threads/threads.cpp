// threads.cpp -- Kelpa on several threads at once: each thread reads headers through the C API
// and through a Tcl interpreter of its own with the package loaded, looks values up and checks
// every one. Run plainly under CTest and, with `make test-tsan`, under ThreadSanitizer.
#include "kelpa.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string card(const std::string &text) {
    std::string c = text.substr(0, 80);
    c.resize(80, ' ');
    return c;
}

// A file of n HDUs: HDU k is an image extension with NAXIS1 = 100 + k, EXTNAME 'HDU<k>' and a
// real KVAL = k / 4, ahead of a data unit of one block.
std::string file(int n) {
    std::string s;
    for (int k = 0; k < n; k++) {
        std::string h =
            k == 0 ? card("SIMPLE  =                    T") : card("XTENSION= 'IMAGE   '");
        char buf[81];
        std::snprintf(buf, sizeof buf, "NAXIS1  = %20d", 100 + k);
        h += card("BITPIX  =                    8") + card("NAXIS   =                    1") +
             card(buf);
        std::snprintf(buf, sizeof buf, "EXTNAME = 'HDU%d'", k);
        h += card(buf);
        std::snprintf(buf, sizeof buf, "KVAL    = %20.2f", k / 4.0);
        h += card(buf) + card("END");
        h.resize(2880, ' ');
        s += h + std::string(2880, '\0');
    }
    return s;
}

constexpr int HDUS = 20;

// Reads the file through the C API `rounds` times; the number of wrong values seen.
int viac(const char *path, int rounds) {
    int wrong = 0;
    for (int r = 0; r < rounds; r++) {
        Tcl_Channel ch = Tcl_OpenFileChannel(nullptr, path, "r", 0);
        if (!ch) return 1;
        Tcl_SetChannelOption(nullptr, ch, "-translation", "binary");
        int k = 0;
        while (FITSHead h = ft_headread(ch)) {
            char want[16];
            std::snprintf(want, sizeof want, "HDU%d", k);
            wrong += ft_headgeti(h, "NAXIS", 1, -1, nullptr) != 100 + k;
            wrong += std::strcmp(ft_headget(h, "EXTNAME", 0, nullptr), want) != 0;
            wrong += ft_headgetr(h, "KVAL", 0, -1, nullptr) != k / 4.0;
            char *name = ft_headgets(h, "EXTNAME", 0, nullptr, nullptr);
            wrong += !name || std::strcmp(name, want) != 0;
            std::free(name);
            wrong += ft_dataskip(ch, h, nullptr) < 0;
            ft_headfree(h, 1);
            k++;
        }
        wrong += k != HDUS || ft_error() != FT_EEOF;
        Tcl_Close(nullptr, ch);
    }
    return wrong;
}

// The same through an interpreter of this thread's own with the package loaded.
int viatcl(const char *path, int rounds) {
    Tcl_Interp *interp = Tcl_CreateInterp();
    int wrong = 0;
    if (Kelpa_Init(interp) != TCL_OK) {
        std::fprintf(stderr, "Kelpa_Init: %s\n", Tcl_GetStringResult(interp));
        wrong = 1;
    } else {
        std::string script = "set wrong 0\nfor {set r 0} {$r < " + std::to_string(rounds) +
                             "} {incr r} {\n"
                             "  set f [open {" +
                             std::string(path) +
                             "} rb]\n"
                             "  set k 0\n"
                             "  while {![catch {kelpa read h $f}]} {\n"
                             "    if {[h naxis 1] != 100 + $k} {incr wrong}\n"
                             "    if {[h headgets EXTNAME] ne \"HDU$k\"} {incr wrong}\n"
                             "    if {[h headgetr KVAL] != $k / 4.0} {incr wrong}\n"
                             "    h dataskip $f\n"
                             "    incr k\n"
                             "  }\n"
                             "  if {$k != " +
                             std::to_string(HDUS) +
                             "} {incr wrong}\n"
                             "  close $f\n"
                             "}\n"
                             "set wrong";
        if (Tcl_Eval(interp, script.c_str()) != TCL_OK) {
            std::fprintf(stderr, "script: %s\n", Tcl_GetStringResult(interp));
            wrong = 1;
        } else {
            wrong = std::atoi(Tcl_GetStringResult(interp));
        }
    }
    Tcl_DeleteInterp(interp);
    return wrong;
}

} // namespace

int main(int argc, char **argv) {
    Tcl_FindExecutable(argv[0]);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    char path[] = "/tmp/kelpa-threads-XXXXXX";
    int fd = mkstemp(path);
    const std::string bytes = file(HDUS);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return 2;
    close(fd);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&wrong, &path, rounds, t] {
            wrong += t % 2 ? viatcl(path, rounds) : viac(path, rounds);
            Tcl_FinalizeThread();
        });
    for (auto &t : threads) t.join();
    std::remove(path);
    std::printf("4 threads x %d rounds x %d HDUs: %d wrong values\n", rounds, HDUS, wrong.load());
    return wrong == 0 ? 0 : 1;
}
