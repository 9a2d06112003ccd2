// main.cpp -- the interoperability suite's driver: Tcl is set up for channels, the tests run,
// and one summary line reports what was compared and how much agreed.
#include "interop.h"

#include <tcl.h>

#include <cstdio>

int main(int argc, char **argv) {
    Tcl_FindExecutable(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    const interop::Tally &t = interop::tally();
    std::printf("%s\n", interop::summary().c_str());
    if (!t.documented.empty()) std::printf("documented rules applied (doc/interop.md):\n");
    for (const auto &[reason, n] : t.documented) std::printf("  %8ld  %s\n", n, reason.c_str());
    return rc;
}
