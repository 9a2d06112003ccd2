// main.cpp -- the unit test driver: Tcl's subsystems are set up once so tests can open channels.
#include <gtest/gtest.h>
#include <tcl.h>

#include <csignal>

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN); // a test that stops reading a pipe early must not die
    Tcl_FindExecutable(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
