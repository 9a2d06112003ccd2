// main.cpp -- the unit test driver: Tcl's subsystems are set up once so tests can open channels.
#include <gtest/gtest.h>
#include <tcl.h>

int main(int argc, char **argv) {
    Tcl_FindExecutable(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
