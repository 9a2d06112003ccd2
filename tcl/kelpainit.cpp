// kelpainit.cpp -- the package entry points: the Tcl stubs table taken from the loading
// interpreter, and the registration of the `kelpa` command.
#include "kelpatcl.h"

#include <mutex>

// The process-wide stubs pointers through which every Tcl call of the binding goes. They are
// this library's own (hidden), so other extensions' copies never stand in for them.
extern "C" {
KELPA_LOCAL const TclStubs *tclStubsPtr = nullptr;
KELPA_LOCAL const TclPlatStubs *tclPlatStubsPtr = nullptr;
KELPA_LOCAL const struct TclIntStubs *tclIntStubsPtr = nullptr;
KELPA_LOCAL const struct TclIntPlatStubs *tclIntPlatStubsPtr = nullptr;
}

namespace {

constexpr unsigned STUBMAGIC = 0xFCA3BACFu; // first word of a Tcl 8 stubs table

// The leading members of every Tcl 8 interpreter record: the stubs table follows the string
// result, its free procedure and the error line.
struct InterpHead {
    char *result;
    void (*freeProc)(char *);
    int errorLine;
    const TclStubs *stubTable;
};

} // namespace

int MyInitTclStubs(Tcl_Interp *interp) noexcept {
    if (!interp) return 0;
    auto *head = reinterpret_cast<InterpHead *>(interp);
    const TclStubs *stubs = head->stubTable;
    if (!stubs || static_cast<unsigned>(stubs->magic) != STUBMAGIC) {
        // No table to call through: the only way to leave a message is the string result.
        head->result = const_cast<char *>("This extension requires stubs-support.");
        head->freeProc = nullptr;
        return 0;
    }
    // Any Tcl 8 from 8.1 on; the table kept is the interpreter's own, not the package data.
    if (!stubs->tcl_PkgRequireEx(interp, "Tcl", "8.1", 0, nullptr)) return 0;
    // Interpreters of several threads load the library: the pointers are written once, under a
    // lock, and a later load that finds the same table leaves them alone, so no thread writes
    // them while another calls through them.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    if (tclStubsPtr != stubs) {
        tclStubsPtr = stubs;
        if (const TclStubHooks *hooks = stubs->hooks) {
            tclPlatStubsPtr = hooks->tclPlatStubs;
            tclIntStubsPtr = hooks->tclIntStubs;
            tclIntPlatStubsPtr = hooks->tclIntPlatStubs;
        }
    }
    return 1;
}

int kelpa_register(Tcl_Interp *interp, Tcl_ObjCmdProc *proc) noexcept {
    if (!MyInitTclStubs(interp)) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "kelpa", proc, nullptr, nullptr);
    return TCL_OK;
}

extern "C" int ns_Kelpa_Init(Tcl_Interp *interp) noexcept {
    return kelpa_register(interp, tcl_kelpa);
}

extern "C" int Kelpa_Init(Tcl_Interp *interp) noexcept {
    if (!MyInitTclStubs(interp)) return TCL_ERROR;
    return ns_Kelpa_Init(interp) != TCL_OK ? TCL_ERROR : TCL_OK;
}

// Safe interpreters get the same command: it opens no file and reaches only the channels that
// the interpreter itself holds (those its master shares or transfers to it).
extern "C" int Kelpa_SafeInit(Tcl_Interp *interp) noexcept {
    return Kelpa_Init(interp);
}

extern "C" int tcl_kelpa(ClientData cd, Tcl_Interp *ip, int objc, Tcl_Obj *const objv[]) noexcept {
    return KelpaObjCmd(cd, ip, objc, objv);
}
