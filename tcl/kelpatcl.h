// kelpatcl.h -- what the tcl/ units share: the stubs set-up, the registration of `kelpa` and
// the interpreter's result object.
#ifndef KELPATCL_H
#define KELPATCL_H

#include "kelpa.h"

// Names shared by the tcl/ units but not exported from the library.
#define KELPA_LOCAL __attribute__((visibility("hidden")))

// Takes the stubs table from the interpreter itself and stores it (and its hooks) in the
// process's stubs pointers. 1 on success; 0 with the reason in the interpreter result.
KELPA_LOCAL int MyInitTclStubs(Tcl_Interp *interp) noexcept;

// The one real initialiser: the stubs set-up, then `kelpa` registered with `proc`.
KELPA_LOCAL int kelpa_register(Tcl_Interp *interp, Tcl_ObjCmdProc *proc) noexcept;

// The interpreter's result object, made unshared first when it is shared, so it can be set.
KELPA_LOCAL Tcl_Obj *kelpa_result(Tcl_Interp *interp) noexcept;

#endif
