// benchutil.h -- what the benchmark programs share: card text, block padding and binary
// channels.
#ifndef KELPA_BENCHUTIL_H
#define KELPA_BENCHUTIL_H

#include <tcl.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace bench {

// One card from printf-style text, cut or blank-padded to 80 bytes.
inline std::string card(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string card(const char *fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string c(buf);
    c.resize(80, ' ');
    return c;
}

// Pads to whole 2880-byte blocks.
inline std::string pad(std::string s, char fill = ' ') {
    s.resize((s.size() + 2879) / 2880 * 2880, fill);
    return s;
}

// Opens a file as a binary channel.
inline Tcl_Channel openbinary(const char *path, const char *mode = "r") {
    Tcl_Channel ch = Tcl_OpenFileChannel(nullptr, path, mode, 0644);
    if (ch) Tcl_SetChannelOption(nullptr, ch, "-translation", "binary");
    return ch;
}

} // namespace bench

#endif
