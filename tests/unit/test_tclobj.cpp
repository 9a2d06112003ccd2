// test_tclobj.cpp -- the Tcl value helpers, called as C callers call them, on an interpreter
// that has loaded the package (which sets up the stubs table they call through).
#include "kelpa.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each test gets a fresh interpreter with the package loaded, and every object made by obj() keeps
// one reference until the fixture is destroyed.
class TclObj : public ::testing::Test {
  protected:
    Tcl_Interp *interp = nullptr;
    // An ASSERT in SetUp stops the test before its body runs, so no helper is ever called on an
    // interpreter whose init failed.
    void SetUp() override {
        interp = Tcl_CreateInterp();
        ASSERT_EQ(Kelpa_Init(interp), TCL_OK);
    }
    void TearDown() override { Tcl_DeleteInterp(interp); }
    // Copies the result text, so a later call that replaces the result cannot change a string
    // already taken for comparison.
    std::string result() { return Tcl_GetStringResult(interp); }
    // The reference keeps the object alive across the conversions the setters make on it. The
    // pointer is recorded in held so the destructor can release it.
    Tcl_Obj *obj(const char *s) {
        Tcl_Obj *o = Tcl_NewStringObj(s, -1);
        Tcl_IncrRefCount(o);
        held.push_back(o);
        return o;
    }
    // Runs after TearDown, so the held objects are released only after the interpreter has been
    // deleted.
    ~TclObj() override {
        for (Tcl_Obj *o : held) Tcl_DecrRefCount(o);
    }
    std::vector<Tcl_Obj *> held;
};

// Both getters give fixed six-decimal text, so 1e-7 comes out as "0.000000", not in exponent form.
TEST_F(TclObj, FixedFormatGetters) {
    struct {
        double v;
        const char *text;
    } cases[] = {
        {0.5, "0.500000"}, {-2.0, "-2.000000"}, {1e-7, "0.000000"}, {12345.678, "12345.678000"}};
    for (auto &c : cases) {
        ASSERT_EQ(Get_double(interp, c.v), TCL_OK);
        EXPECT_EQ(result(), c.text);
        ASSERT_EQ(Get_float(interp, c.v), TCL_OK);
        EXPECT_EQ(result(), c.text);
    }
    // Values whose text is long are given whole, not cut.
    for (double v : {1e25, -1e24, DBL_MAX, -DBL_MAX}) {
        // DBL_MAX in %f is a little over 300 characters, so 400 holds it with its sign and six
        // decimals.
        char want[400];
        std::snprintf(want, sizeof want, "%f", v);
        ASSERT_EQ(Get_double(interp, v), TCL_OK);
        EXPECT_EQ(result(), want);
    }
}

// On failure the target keeps its last good value, and the interpreter result carries the standard
// Tcl message naming the bad text.
TEST_F(TclObj, StringSettersConvertOrLeaveTheTargetAlone) {
    double d = 7;
    EXPECT_EQ(Set_double(interp, "2.5e3", &d), TCL_OK);
    EXPECT_EQ(d, 2500.0);
    EXPECT_EQ(Set_double(interp, "abc", &d), TCL_ERROR);
    EXPECT_EQ(d, 2500.0);
    EXPECT_EQ(result(), "expected floating-point number but got \"abc\"");

    int i = 3;
    EXPECT_EQ(Get_int(interp, "-12", &i), TCL_OK);
    EXPECT_EQ(i, -12);
    // "1.5" is refused as an integer rather than truncated to 1.
    EXPECT_EQ(Get_int(interp, "1.5", &i), TCL_ERROR);
    EXPECT_EQ(i, -12);
    EXPECT_EQ(result(), "expected integer but got \"1.5\"");
}

// The string and object setters must agree on every case. 16777217 (2^24+1) has no float and
// rounds to 16777216, 1e39 and -1e300 overflow to infinities, and 1e-50 underflows to zero.
TEST_F(TclObj, FloatSettersRoundToSinglePrecision) {
    struct {
        const char *text;
        float want;
    } cases[] = {
        {"0.1", 0.1f},
        {"16777217", 16777216.0f},
        {"3.4028235e38", FLT_MAX},
        {"3.40282356e38", FLT_MAX}, // below FLT_MAX plus half its spacing: still FLT_MAX
        {"1e39", HUGE_VALF},
        {"-1e300", -HUGE_VALF},
        {"1e-50", 0.0f},
    };
    for (auto &c : cases) {
        float f = 0, g = 0;
        EXPECT_EQ(Set_float(interp, c.text, &f), TCL_OK) << c.text;
        EXPECT_EQ(f, c.want) << c.text;
        EXPECT_EQ(SetObj_float(interp, obj(c.text), &g), TCL_OK) << c.text;
        EXPECT_EQ(g, c.want) << c.text;
    }
    // Both failures leave f at 1.5. The result holds the message from the later, object-setter
    // failure.
    float f = 1.5f;
    EXPECT_EQ(Set_float(interp, "x", &f), TCL_ERROR);
    EXPECT_EQ(SetObj_float(interp, obj("1.0.0"), &f), TCL_ERROR);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(result(), "expected floating-point number but got \"1.0.0\"");
}

// want -1 marks text that must be refused, with v left at its starting 42. Any other integer
// counts as true, so "7" gives 1, and the words match without regard to case.
TEST_F(TclObj, ObjSettersConvertOrLeaveTheTargetAlone) {
    struct {
        const char *text;
        int want; // -1: refused
    } bools[] = {{"yes", 1},  {"off", 0}, {"1", 1}, {"0", 0},
                 {"TRUE", 1}, {"f", 0},   {"7", 1}, {"maybe", -1}};
    for (auto &c : bools) {
        int v = 42;
        int rc = SetObj_bool(interp, obj(c.text), &v);
        EXPECT_EQ(rc, c.want < 0 ? TCL_ERROR : TCL_OK) << c.text;
        EXPECT_EQ(v, c.want < 0 ? 42 : c.want) << c.text;
    }
    EXPECT_EQ(result(), "expected boolean value but got \"maybe\"");

    int i = 5;
    // Hex text is accepted (0x10 is 16). 99999999999 is beyond a 32-bit int and is refused,
    // leaving i unchanged.
    EXPECT_EQ(SetObj_int(interp, obj("0x10"), &i), TCL_OK);
    EXPECT_EQ(i, 16);
    EXPECT_EQ(SetObj_int(interp, obj("99999999999"), &i), TCL_ERROR);
    EXPECT_EQ(i, 16);

    double d = 1;
    EXPECT_EQ(SetObj_double(interp, obj("-0.25"), &d), TCL_OK);
    EXPECT_EQ(d, -0.25);
    // The empty string is not a number.
    EXPECT_EQ(SetObj_double(interp, obj(""), &d), TCL_ERROR);
    EXPECT_EQ(d, -0.25);
}

// Each call stores a new copy in *s and releases the one already there. The test releases the last
// copy with std::free, so the copies are expected to come from the C allocator.
TEST_F(TclObj, StringSetterReplacesItsCopy) {
    char *s = nullptr;
    EXPECT_EQ(SetObj_string(interp, obj("first"), &s), TCL_OK);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "first");
    // The old copy is freed (a leak here shows under valgrind and the sanitizers).
    EXPECT_EQ(SetObj_string(interp, obj("second"), &s), TCL_OK);
    EXPECT_STREQ(s, "second");
    // Setting the same text again checks the case where the old and new copies match.
    EXPECT_EQ(SetObj_string(interp, obj("second"), &s), TCL_OK);
    EXPECT_STREQ(s, "second");
    EXPECT_EQ(SetObj_string(interp, obj(""), &s), TCL_OK);
    EXPECT_STREQ(s, "");
    std::free(s);
}

// Unlike Get_double's fixed format, these set a Tcl object result. Booleans come out as 0 or 1 (5
// gives "1"), doubles and floats in Tcl's short form ("0.5", "2.0"), and a null string gives an
// empty result.
TEST_F(TclObj, ResultGetters) {
    EXPECT_EQ(GetObj_int(interp, -7), TCL_OK);
    EXPECT_EQ(result(), "-7");
    EXPECT_EQ(GetObj_bool(interp, 5), TCL_OK);
    EXPECT_EQ(result(), "1");
    EXPECT_EQ(GetObj_bool(interp, 0), TCL_OK);
    EXPECT_EQ(result(), "0");
    EXPECT_EQ(GetObj_double(interp, 0.5), TCL_OK);
    EXPECT_EQ(result(), "0.5");
    EXPECT_EQ(GetObj_float(interp, 2.0), TCL_OK);
    EXPECT_EQ(result(), "2.0");
    EXPECT_EQ(GetObj_string(interp, "text"), TCL_OK);
    EXPECT_EQ(result(), "text");
    EXPECT_EQ(GetObj_string(interp, nullptr), TCL_OK);
    EXPECT_EQ(result(), "");
}

// The fixture holds a reference to the result object, so it is shared. A new result must replace
// it, not overwrite it in place, and so its text stays "keep".
TEST_F(TclObj, ResultGettersLeaveASharedResultObjectAlone) {
    Tcl_Obj *shared = obj("keep");
    Tcl_SetObjResult(interp, shared);
    EXPECT_EQ(GetObj_int(interp, 3), TCL_OK);
    EXPECT_EQ(result(), "3");
    EXPECT_STREQ(Tcl_GetString(shared), "keep");
}

} // namespace
