// tclobj.cpp -- the value helpers: single values moved between native storage and the
// interpreter (Tcl values in, interpreter results out).
#include "kelpatcl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A double rounded to the nearest float, without the undefined conversion of values beyond the
// float range: from FLT_MAX plus half its spacing on, round-to-nearest-even gives infinity.
float tofloat(double d) {
    constexpr double limit = 0x1.ffffffp+127;
    if (std::fabs(d) >= limit) return d > 0 ? HUGE_VALF : -HUGE_VALF;
    return static_cast<float>(d);
}

// "%f" of a double as the string result. The buffer holds the longest such text (DBL_MAX has
// 309 integer digits).
int setfixed(Tcl_Interp *interp, double d) {
    if (!interp) return TCL_ERROR;
    char buf[400];
    std::snprintf(buf, sizeof buf, "%f", d);
    Tcl_SetResult(interp, buf, TCL_VOLATILE);
    return TCL_OK;
}

} // namespace

Tcl_Obj *kelpa_result(Tcl_Interp *interp) noexcept {
    Tcl_Obj *r = Tcl_GetObjResult(interp);
    if (Tcl_IsShared(r)) {
        r = Tcl_NewObj();
        Tcl_SetObjResult(interp, r);
    }
    return r;
}

extern "C" int Set_double(Tcl_Interp *interp, const char *str, double *d) noexcept {
    double v;
    if (!str || !d || Tcl_GetDouble(interp, str, &v) != TCL_OK) return TCL_ERROR;
    *d = v;
    return TCL_OK;
}

extern "C" int Get_double(Tcl_Interp *interp, double d) noexcept {
    return setfixed(interp, d);
}

extern "C" int Set_float(Tcl_Interp *interp, const char *str, float *f) noexcept {
    double v;
    if (!str || !f || Tcl_GetDouble(interp, str, &v) != TCL_OK) return TCL_ERROR;
    *f = tofloat(v);
    return TCL_OK;
}

extern "C" int Get_float(Tcl_Interp *interp, double f) noexcept {
    return setfixed(interp, f);
}

extern "C" int Get_int(Tcl_Interp *interp, const char *obj, int *i) noexcept {
    int v;
    if (!obj || !i || Tcl_GetInt(interp, obj, &v) != TCL_OK) return TCL_ERROR;
    *i = v;
    return TCL_OK;
}

extern "C" int SetObj_bool(Tcl_Interp *interp, Tcl_Obj *obj, int *i) noexcept {
    int v;
    if (!obj || !i || Tcl_GetBooleanFromObj(interp, obj, &v) != TCL_OK) return TCL_ERROR;
    *i = v != 0;
    return TCL_OK;
}

extern "C" int SetObj_int(Tcl_Interp *interp, Tcl_Obj *obj, int *i) noexcept {
    int v;
    if (!obj || !i || Tcl_GetIntFromObj(interp, obj, &v) != TCL_OK) return TCL_ERROR;
    *i = v;
    return TCL_OK;
}

extern "C" int SetObj_string(Tcl_Interp *interp, Tcl_Obj *obj, char **s) noexcept {
    if (!obj || !s) return TCL_ERROR;
    int len = 0;
    const char *text = Tcl_GetStringFromObj(obj, &len);
    // The copy is made before the old string goes, so a failed allocation changes nothing.
    char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (!copy) {
        if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj("not enough memory", -1));
        return TCL_ERROR;
    }
    std::memcpy(copy, text, static_cast<size_t>(len) + 1);
    std::free(*s);
    *s = copy;
    return TCL_OK;
}

extern "C" int SetObj_double(Tcl_Interp *interp, Tcl_Obj *obj, double *d) noexcept {
    double v;
    if (!obj || !d || Tcl_GetDoubleFromObj(interp, obj, &v) != TCL_OK) return TCL_ERROR;
    *d = v;
    return TCL_OK;
}

extern "C" int SetObj_float(Tcl_Interp *interp, Tcl_Obj *obj, float *f) noexcept {
    double v;
    if (!obj || !f || Tcl_GetDoubleFromObj(interp, obj, &v) != TCL_OK) return TCL_ERROR;
    *f = tofloat(v);
    return TCL_OK;
}

extern "C" int GetObj_double(Tcl_Interp *interp, double d) noexcept {
    if (!interp) return TCL_ERROR;
    Tcl_SetDoubleObj(kelpa_result(interp), d);
    return TCL_OK;
}

extern "C" int GetObj_float(Tcl_Interp *interp, double d) noexcept {
    return GetObj_double(interp, d);
}

extern "C" int GetObj_bool(Tcl_Interp *interp, int i) noexcept {
    if (!interp) return TCL_ERROR;
    Tcl_SetBooleanObj(kelpa_result(interp), i);
    return TCL_OK;
}

extern "C" int GetObj_int(Tcl_Interp *interp, int i) noexcept {
    if (!interp) return TCL_ERROR;
    Tcl_SetIntObj(kelpa_result(interp), i);
    return TCL_OK;
}

extern "C" int GetObj_string(Tcl_Interp *interp, const char *s) noexcept {
    if (!interp) return TCL_ERROR;
    Tcl_SetStringObj(kelpa_result(interp), s ? s : "", -1);
    return TCL_OK;
}
