// kelpatcl.h -- what the tcl/ units share: the stubs set-up, the registration of `kelpa` and
// the interpreter's result object.
#ifndef KELPATCL_H
#define KELPATCL_H

#include "kelpa.h"

#include <string>

// Names shared by the tcl/ units but not exported from the library.
#define KELPA_LOCAL __attribute__((visibility("hidden")))

// Takes the stubs table from the interpreter itself and stores it (and its hooks) in the
// process's stubs pointers. 1 on success; 0 with the reason in the interpreter result.
KELPA_LOCAL int MyInitTclStubs(Tcl_Interp *interp) noexcept;

// The one real initialiser: the stubs set-up, then `kelpa` registered with `proc`.
KELPA_LOCAL int kelpa_register(Tcl_Interp *interp, Tcl_ObjCmdProc *proc) noexcept;

// The interpreter's result object, made unshared first when it is shared, so it can be set.
KELPA_LOCAL Tcl_Obj *kelpa_result(Tcl_Interp *interp) noexcept;

// ---- the object command ----

// One call of an object command: its words and its header.
struct KelpaCall {
    Tcl_Interp *interp;
    int objc;
    Tcl_Obj *const *objv;
    FITSHead fits;
};

// The modern subcommands (kelpamodern.cpp), listed after the classic ones. Each returns a Tcl
// status; the word count is checked by the dispatch.
KELPA_LOCAL int kelpa_get(KelpaCall &c) noexcept;        // get KEY ?DEFAULT?
KELPA_LOCAL int kelpa_set(KelpaCall &c) noexcept;        // set KEY VALUE ?options?
KELPA_LOCAL int kelpa_unset(KelpaCall &c) noexcept;      // unset KEY ?-all?
KELPA_LOCAL int kelpa_exists(KelpaCall &c) noexcept;     // exists KEY
KELPA_LOCAL int kelpa_comment(KelpaCall &c) noexcept;    // comment KEY
KELPA_LOCAL int kelpa_keys(KelpaCall &c) noexcept;       // keys ?PATTERN?
KELPA_LOCAL int kelpa_dict(KelpaCall &c) noexcept;       // dict
KELPA_LOCAL int kelpa_dataread(KelpaCall &c) noexcept;   // dataread CHAN ?-type T? ?-raw?
KELPA_LOCAL int kelpa_datawrite(KelpaCall &c) noexcept;  // datawrite CHAN BYTES ?-type T?
KELPA_LOCAL int kelpa_table(KelpaCall &c) noexcept;      // table CHAN ?options?
KELPA_LOCAL int kelpa_preview(KelpaCall &c) noexcept;    // preview CHAN ?options?
KELPA_LOCAL int kelpa_datasum(KelpaCall &c) noexcept;    // datasum CHAN
KELPA_LOCAL int kelpa_checksum(KelpaCall &c) noexcept;   // checksum ?DATASUM?
KELPA_LOCAL int kelpa_verify(KelpaCall &c) noexcept;     // verify CHAN
KELPA_LOCAL int kelpa_compressed(KelpaCall &c) noexcept; // compressed
KELPA_LOCAL int kelpa_imagehead(KelpaCall &c) noexcept;  // imagehead NAME

// ---- header bytes ----
// Header text is bytes: a Tcl value stands for one byte per character (U+0000 to U+00FF), and
// bytes come back as characters of the same codes.

// The bytes of a value into out; false, with an error {KELPA BADVALUE}, for a character beyond
// U+00FF (what = the argument's name in the message).
KELPA_LOCAL bool kelpa_bytes(Tcl_Interp *interp, Tcl_Obj *obj, std::string &out,
                             const char *what) noexcept;
// kelpa_bytes for a word that the library takes as a C string: one holding a NUL is refused
// (it would end the string early), with an error {KELPA BADVALUE what}.
KELPA_LOCAL bool kelpa_cword(Tcl_Interp *interp, Tcl_Obj *obj, std::string &out,
                             const char *what) noexcept;
// A new value of n bytes, one character each.
KELPA_LOCAL Tcl_Obj *kelpa_newbytes(const char *bytes, size_t n) noexcept;

// ---- errors ----
// Sets the message and errorCode {KELPA kind ?detail?}; returns TCL_ERROR.
KELPA_LOCAL int kelpa_error(Tcl_Interp *interp, const char *msg, const char *kind,
                            const char *detail = nullptr) noexcept;
// The errorCode kind of a library failure reason (ft_error): EOF, TRUNCATED, NOEND, NOTFITS,
// IO, TOOBIG, NOMEM, BADHEAD, BADKEY, BADVALUE, NOKEY, NOROOM, BADDATA, BADARG.
KELPA_LOCAL const char *kelpa_kind(int code) noexcept;
// kelpa_error with the kind of `code`; an IO failure carries the channel's system message.
KELPA_LOCAL int kelpa_failure(Tcl_Interp *interp, const char *msg, int code) noexcept;

// After a failed call: when the error did not come with a {KELPA ...} errorCode (a word that Tcl
// could not convert), gives it {KELPA BADARG}, keeping the message.
KELPA_LOCAL int kelpa_ensurecode(Tcl_Interp *interp, int rc) noexcept;

// ---- words ----
// A 32-bit integer word: Tcl's conversion, and outside the signed 32-bit range the error
// "integer value too large to represent" (Tcl's own integer reading would wrap such a word).
KELPA_LOCAL int kelpa_int32(Tcl_Interp *interp, Tcl_Obj *obj, int *v) noexcept;
// Puts a channel handed over by a script into binary mode, so that FITS bytes pass unchanged.
KELPA_LOCAL int kelpa_binary(Tcl_Interp *interp, Tcl_Channel chan) noexcept;

#endif
