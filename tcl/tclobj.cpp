// tclobj.cpp -- the value helpers: single values moved between native storage and the
// interpreter (Tcl values in, interpreter results out).
#include "kelpatcl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace {

// A double rounded to the nearest float, without the undefined conversion of values beyond the
// float range: from FLT_MAX plus half its spacing on, round-to-nearest-even gives infinity.
float tofloat(double d) {
    // The smallest double that rounds to float infinity. At exactly this value the tie goes to the
    // even neighbour, which is infinity, so the test is >=. For example, 1e39 yields HUGE_VALF and
    // -1e39 yields -HUGE_VALF.
    constexpr double limit = 0x1.ffffffp+127;
    if (std::fabs(d) >= limit) return d > 0 ? HUGE_VALF : -HUGE_VALF;
    // A NaN fails the test above and converts to a float NaN. Every other value that reaches here
    // lies within float range and rounds to nearest.
    return static_cast<float>(d);
}

// "%f" of a double as the string result. The buffer holds the longest such text (DBL_MAX has
// 309 integer digits).
int setfixed(Tcl_Interp *interp, double d) {
    // A null interpreter gives TCL_ERROR, and nothing is written.
    if (!interp) return TCL_ERROR;
    char buf[400];
    // Six decimals are always printed, so 0.1 gives 0.100000 and 1e-7 gives 0.000000. Digits
    // beyond the sixth decimal are lost, unlike with the GetObj_ setters below.
    std::snprintf(buf, sizeof buf, "%f", d);
    // TCL_VOLATILE makes Tcl take its own copy of the text, which the stack buffer would not
    // outlive.
    Tcl_SetResult(interp, buf, TCL_VOLATILE);
    return TCL_OK;
}

} // namespace

// Fills out with the value's bytes and returns true. On failure it leaves a KELPA error in interp,
// returns false, and out may hold a partial prefix. Because the function is noexcept, exceptions
// from string growth are turned into a NOMEM error.
bool kelpa_bytes(Tcl_Interp *interp, Tcl_Obj *obj, std::string &out, const char *what) noexcept {
    // A value made from bytes is taken as it stands; any other is read character by character.
    static const Tcl_ObjType *const bytearray = Tcl_GetObjType("bytearray");
    try {
        // The string representation is null only when the bytes are the sole form of the value.
        // Otherwise the text form is decoded character by character below.
        if (obj->typePtr == bytearray && obj->bytes == nullptr) {
            int n = 0;
            const unsigned char *b = Tcl_GetByteArrayFromObj(obj, &n);
            out.assign(reinterpret_cast<const char *>(b), static_cast<size_t>(n));
            return true;
        }
        // Tcl holds text in its own UTF-8, where a NUL character takes two bytes. So len counts
        // bytes, and each loop step decodes one whole character.
        int len = 0;
        const char *s = Tcl_GetStringFromObj(obj, &len);
        const char *end = s + len;
        // out is cleared only here, after the byte-array branch, so both paths replace any earlier
        // content.
        out.clear();
        out.reserve(static_cast<size_t>(len));
        while (s < end) {
            Tcl_UniChar ch = 0;
            s += Tcl_UtfToUniChar(s, &ch);
            // Each character must fit one byte. "é" (U+00E9) becomes byte 0xE9, while "€" (U+20AC)
            // stops the read with BADVALUE.
            if (ch > 0xff) {
                std::string msg = std::string(what) + " holds a character beyond \\u00ff: "
                                                      "header text is bytes";
                kelpa_error(interp, msg.c_str(), "BADVALUE", what);
                return false;
            }
            out.push_back(static_cast<char>(ch));
        }
        return true;
    } catch (...) {
        kelpa_error(interp, "not enough memory", "NOMEM");
        return false;
    }
}

bool kelpa_cword(Tcl_Interp *interp, Tcl_Obj *obj, std::string &out, const char *what) noexcept {
    if (!kelpa_bytes(interp, obj, out, what)) return false;
    if (out.find('\0') == std::string::npos) return true;
    // Building the message can throw; the fallback still leaves an error in interp and returns
    // false.
    try {
        const std::string msg = std::string(what) + " holds a NUL byte, which cannot be written";
        kelpa_error(interp, msg.c_str(), "BADVALUE", what);
    } catch (...) {
        kelpa_error(interp, "not enough memory", "NOMEM");
    }
    return false;
}

// Wraps n bytes in a new byte-array value; n is narrowed to int for the Tcl call.
Tcl_Obj *kelpa_newbytes(const char *bytes, size_t n) noexcept {
    return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes), static_cast<int>(n));
}

// Sets msg as the result and the error code to the list KELPA kind detail, then returns TCL_ERROR
// so callers can return it directly. Tcl_SetErrorCode stops at the first null argument, so a null
// detail gives the two-element code {KELPA kind}.
int kelpa_error(Tcl_Interp *interp, const char *msg, const char *kind,
                const char *detail) noexcept {
    if (!interp) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
    Tcl_SetErrorCode(interp, "KELPA", kind, detail, static_cast<char *>(nullptr));
    return TCL_ERROR;
}

// Maps a Kelpa failure code to the second word of the error code. Both truncation codes share
// TRUNCATED, and any code not listed falls to BADARG.
const char *kelpa_kind(int code) noexcept {
    switch (code) {
    case FT_EEOF:
        return "EOF";
    case FT_EHEADTRUNC:
    case FT_EDATATRUNC:
        return "TRUNCATED";
    case FT_ENOEND:
        return "NOEND";
    case FT_ENOTFITS:
        return "NOTFITS";
    case FT_EIO:
        return "IO";
    case FT_ETOOBIG:
        return "TOOBIG";
    case FT_ENOMEM:
        return "NOMEM";
    case FT_EBADHEAD:
        return "BADHEAD";
    case FT_EBADKEY:
        return "BADKEY";
    case FT_EBADVALUE:
        return "BADVALUE";
    case FT_ENOKEY:
        return "NOKEY";
    case FT_ENOROOM:
        return "NOROOM";
    case FT_EBADDATA:
        return "BADDATA";
    default:
        return "BADARG";
    }
}

// For FT_EIO the detail is the system message for the errno Tcl last recorded; every other code
// takes ft_strerror's text.
int kelpa_failure(Tcl_Interp *interp, const char *msg, int code) noexcept {
    const char *detail = code == FT_EIO ? Tcl_ErrnoMsg(Tcl_GetErrno()) : ft_strerror(code);
    return kelpa_error(interp, msg, kelpa_kind(code), detail);
}

// Passes any return code through unchanged, but makes sure a TCL_ERROR carries a KELPA error code.
// A code already set by kelpa_error is kept; any other code, for instance one left by a failed Tcl
// conversion of an argument, is replaced by KELPA BADARG. The message in the result is not
// changed.
int kelpa_ensurecode(Tcl_Interp *interp, int rc) noexcept {
    if (rc != TCL_ERROR || !interp) return rc;
    // The options dictionary comes back with no references. Holding one here and dropping it at
    // the end frees the dictionary.
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, rc);
    Tcl_IncrRefCount(options);
    Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1), *code = nullptr;
    Tcl_IncrRefCount(key);
    // Passing null interpreters keeps these lookups from touching the result being inspected. A
    // missing -errorcode leaves code null.
    Tcl_DictObjGet(nullptr, options, key, &code);
    Tcl_Obj *first = nullptr;
    // Only the first list element is checked, so {KELPA NOMEM} and {KELPA IO ...} alike count as
    // already set.
    const bool ours = code && Tcl_ListObjIndex(nullptr, code, 0, &first) == TCL_OK && first &&
                      std::strcmp(Tcl_GetString(first), "KELPA") == 0;
    Tcl_DecrRefCount(key);
    Tcl_DecrRefCount(options);
    if (!ours) Tcl_SetErrorCode(interp, "KELPA", "BADARG", static_cast<char *>(nullptr));
    return rc;
}

// Accepts any integer Tcl can read, then keeps it only if it fits 32 bits. 2147483647 passes,
// while 2147483648 gives a KELPA RANGE error. *v is written only on success.
int kelpa_int32(Tcl_Interp *interp, Tcl_Obj *obj, int *v) noexcept {
    Tcl_WideInt w;
    // A non-integer leaves Tcl's own message and error code in interp.
    if (Tcl_GetWideIntFromObj(interp, obj, &w) != TCL_OK) return TCL_ERROR;
    if (w < INT32_MIN || w > INT32_MAX)
        return kelpa_error(interp, "integer value too large to represent", "RANGE");
    *v = static_cast<int>(w);
    return TCL_OK;
}

// Binary translation turns off end-of-line conversion and character encoding, so reads and writes
// see the file's bytes as they stand.
int kelpa_binary(Tcl_Interp *interp, Tcl_Channel chan) noexcept {
    return Tcl_SetChannelOption(interp, chan, "-translation", "binary");
}

// Returns an unshared object that is the interpreter's result, so the Tcl_Set*Obj calls below may
// change it in place. Tcl will not modify a shared object, so a shared result is first replaced by
// a fresh empty one.
Tcl_Obj *kelpa_result(Tcl_Interp *interp) noexcept {
    Tcl_Obj *r = Tcl_GetObjResult(interp);
    if (Tcl_IsShared(r)) {
        r = Tcl_NewObj();
        Tcl_SetObjResult(interp, r);
    }
    return r;
}

// Parses text into a double. *d is left untouched when str or d is null or when the text is not a
// number; in that last case Tcl_GetDouble leaves its message in interp, if there is one.
extern "C" int Set_double(Tcl_Interp *interp, const char *str, double *d) noexcept {
    double v;
    if (!str || !d || Tcl_GetDouble(interp, str, &v) != TCL_OK) return TCL_ERROR;
    *d = v;
    return TCL_OK;
}

// Gives fixed notation through setfixed; for example, 1234.5 becomes 1234.500000.
extern "C" int Get_double(Tcl_Interp *interp, double d) noexcept {
    return setfixed(interp, d);
}

// Parses the text as a double and narrows it with tofloat, so "1e40" stores infinity instead of
// being refused.
extern "C" int Set_float(Tcl_Interp *interp, const char *str, float *f) noexcept {
    double v;
    if (!str || !f || Tcl_GetDouble(interp, str, &v) != TCL_OK) return TCL_ERROR;
    *f = tofloat(v);
    return TCL_OK;
}

// The float arrives widened to double and prints the same way as in Get_double.
extern "C" int Get_float(Tcl_Interp *interp, double f) noexcept {
    return setfixed(interp, f);
}

// Parses text into a C int with Tcl_GetInt, which refuses text outside the int range; *i changes
// only on success.
extern "C" int Get_int(Tcl_Interp *interp, const char *obj, int *i) noexcept {
    int v;
    if (!obj || !i || Tcl_GetInt(interp, obj, &v) != TCL_OK) return TCL_ERROR;
    *i = v;
    return TCL_OK;
}

// Any Tcl boolean spelling is accepted, and the stored value is normalized to exactly 0 or 1.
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

// *s must be null or a block from malloc, because its old value is freed on success. The copy
// takes len + 1 bytes so the terminating NUL comes along, and Tcl's text holds no raw NUL inside.
extern "C" int SetObj_string(Tcl_Interp *interp, Tcl_Obj *obj, char **s) noexcept {
    if (!obj || !s) return TCL_ERROR;
    int len = 0;
    const char *text = Tcl_GetStringFromObj(obj, &len);
    // The copy is made before the old string goes, so a failed allocation changes nothing.
    char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    // On allocation failure *s keeps its old string, and only a plain message is set, with no
    // KELPA error code.
    if (!copy) {
        if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj("not enough memory", -1));
        return TCL_ERROR;
    }
    std::memcpy(copy, text, static_cast<size_t>(len) + 1);
    std::free(*s);
    *s = copy;
    return TCL_OK;
}

// Has the same contract as Set_double, but reads the value from a Tcl object instead of text.
extern "C" int SetObj_double(Tcl_Interp *interp, Tcl_Obj *obj, double *d) noexcept {
    double v;
    if (!obj || !d || Tcl_GetDoubleFromObj(interp, obj, &v) != TCL_OK) return TCL_ERROR;
    *d = v;
    return TCL_OK;
}

// Out-of-range doubles become a signed infinity through tofloat.
extern "C" int SetObj_float(Tcl_Interp *interp, Tcl_Obj *obj, float *f) noexcept {
    double v;
    if (!obj || !f || Tcl_GetDoubleFromObj(interp, obj, &v) != TCL_OK) return TCL_ERROR;
    *f = tofloat(v);
    return TCL_OK;
}

// Stores the full double as a numeric result, unlike the six-decimal text of Get_double.
extern "C" int GetObj_double(Tcl_Interp *interp, double d) noexcept {
    if (!interp) return TCL_ERROR;
    Tcl_SetDoubleObj(kelpa_result(interp), d);
    return TCL_OK;
}

// The float arrives widened, so its result is the double of the same value.
extern "C" int GetObj_float(Tcl_Interp *interp, double d) noexcept {
    return GetObj_double(interp, d);
}

// Any non-zero i gives the result 1.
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

// A null string gives an empty result; the length of -1 lets Tcl measure the text up to its NUL.
extern "C" int GetObj_string(Tcl_Interp *interp, const char *s) noexcept {
    if (!interp) return TCL_ERROR;
    Tcl_SetStringObj(kelpa_result(interp), s ? s : "", -1);
    return TCL_OK;
}
