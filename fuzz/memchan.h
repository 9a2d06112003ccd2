// memchan.h -- Tcl channels over memory for the fuzz targets: a source that gives the input's
// bytes (seekable like a file, or not, like a pipe) and a sink that keeps what is written to it
// and can be made to fail past a given size, like a full disk.
#ifndef KELPA_FUZZ_MEMCHAN_H
#define KELPA_FUZZ_MEMCHAN_H

#include "kelpa.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fz {

struct Mem {
    const char *data = nullptr; // source bytes
    size_t size = 0;
    size_t pos = 0;
    std::string out;                 // what was written
    size_t room = std::string::npos; // writes beyond this many bytes fail with ENOSPC
};

inline int memclose(ClientData, Tcl_Interp *) {
    return 0;
}

inline int meminput(ClientData cd, char *buf, int want, int *err) {
    auto *m = static_cast<Mem *>(cd);
    *err = 0;
    size_t n = m->size - m->pos < static_cast<size_t>(want) ? m->size - m->pos : want;
    if (n) std::memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return static_cast<int>(n);
}

inline int memoutput(ClientData cd, const char *buf, int n, int *err) {
    auto *m = static_cast<Mem *>(cd);
    if (m->out.size() + static_cast<size_t>(n) > m->room) {
        *err = ENOSPC;
        return -1;
    }
    *err = 0;
    m->out.append(buf, static_cast<size_t>(n));
    return n;
}

inline Tcl_WideInt memwideseek(ClientData cd, Tcl_WideInt off, int mode, int *err) {
    auto *m = static_cast<Mem *>(cd);
    Tcl_WideInt base = mode == SEEK_SET   ? 0
                       : mode == SEEK_CUR ? static_cast<Tcl_WideInt>(m->pos)
                                          : static_cast<Tcl_WideInt>(m->size);
    Tcl_WideInt at = base + off;
    if (at < 0) {
        *err = EINVAL;
        return -1;
    }
    *err = 0;
    // Like a file, a position past the end reads nothing.
    m->pos = static_cast<size_t>(at) < m->size ? static_cast<size_t>(at) : m->size;
    return at;
}

inline int memseek(ClientData cd, long off, int mode, int *err) {
    return static_cast<int>(memwideseek(cd, off, mode, err));
}

inline void memwatch(ClientData, int) {}

inline const Tcl_ChannelType *chantype(bool seekable) {
    static Tcl_ChannelType types[2];
    static bool made = false;
    if (!made) {
        for (int k = 0; k < 2; k++) {
            Tcl_ChannelType &t = types[k];
            std::memset(&t, 0, sizeof t);
            t.typeName = k ? "memfile" : "mempipe";
            t.version = TCL_CHANNEL_VERSION_5;
            t.closeProc = memclose;
            t.inputProc = meminput;
            t.outputProc = memoutput;
            t.watchProc = memwatch;
            if (k) {
                t.seekProc = memseek;
                t.wideSeekProc = memwideseek;
            }
        }
        made = true;
    }
    return &types[seekable ? 1 : 0];
}

// A binary channel over m: TCL_READABLE and/or TCL_WRITABLE. Close it with Tcl_Close(nullptr, ch)
// while m is still alive.
inline Tcl_Channel open(Mem &m, int mask, bool seekable) {
    static int count = 0;
    char name[32];
    std::snprintf(name, sizeof name, "mem%d", count++);
    Tcl_Channel ch = Tcl_CreateChannel(chantype(seekable), name, &m, mask);
    Tcl_SetChannelOption(nullptr, ch, "-translation", "binary");
    return ch;
}

[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void expect(bool ok, const char *what) {
    if (!ok) fail(what);
}

// Adds -max_len=<bytes> to the fuzzer's arguments unless one was given: the default, derived
// from the largest seed, would be too small for inputs of several blocks.
inline void defaultmaxlen(int *argc, char ***argv, int bytes) {
    for (int i = 1; i < *argc; i++)
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return;
    static std::string flag = "-max_len=" + std::to_string(bytes);
    static char **args =
        static_cast<char **>(std::calloc(static_cast<size_t>(*argc) + 2, sizeof(char *)));
    if (!args) return;
    args[0] = (*argv)[0];
    args[1] = flag.data();
    for (int i = 1; i < *argc; i++) args[i + 1] = (*argv)[i];
    *argc += 1;
    *argv = args;
}

} // namespace fz

#endif
