// fixtures.h -- test helpers: headers from readable card text, temporary files and pipes opened
// as binary Tcl channels.
#ifndef KELPA_TEST_FIXTURES_H
#define KELPA_TEST_FIXTURES_H

#include "kelpa.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fx {

// One card: the text cut or blank-padded to 80 bytes.
inline std::string card(const std::string &text) {
    std::string c = text.substr(0, 80);
    c.resize(80, ' ');
    return c;
}

// One card as a standalone buffer.
inline FITSBuff keyed(const std::string &text) {
    FITSBuff b;
    std::string t = card(text);
    std::copy(t.begin(), t.end(), b.c);
    return b;
}

// The 2880-byte blocks of a header made of these cards (and an END card unless end is false).
inline std::string blocks(const std::vector<std::string> &cards, bool end = true) {
    std::string s;
    for (const auto &c : cards) s += card(c);
    if (end) s += card("END");
    s.resize((s.size() + 2879) / 2880 * 2880, ' ');
    if (s.empty()) s.assign(2880, ' ');
    return s;
}

// A header that owns its cards, holding these cards and END, with its descriptions decoded.
inline FITSHead head(const std::vector<std::string> &cards) {
    FITSHead h = ft_headinit(nullptr, 0);
    for (const auto &c : cards) {
        FITSBuff b;
        std::string t = card(c);
        std::copy(t.begin(), t.end(), b.c);
        ft_cardapp(h, &b);
    }
    ft_syncdata(h);
    return h;
}

// The text of card i (0-based) of a header.
inline std::string cardat(FITSHead h, int i) {
    return std::string(h->cards[i].c, 80);
}
inline std::string text(FITSCard c) {
    return c ? std::string(c->c, 80) : std::string("<null>");
}

// The keyword of each card in use, without trailing blanks.
inline std::vector<std::string> keywords(FITSHead h) {
    std::vector<std::string> out;
    for (int i = 0; i < h->ncard; i++) {
        std::string k(h->cards[i].c, 8);
        k.erase(k.find_last_not_of(' ') + 1);
        out.push_back(k);
    }
    return out;
}

// Slot number of a card within its header.
inline int slot(FITSHead h, FITSCard c) {
    return c ? static_cast<int>(c - h->cards) : -1;
}

// Writes all of bytes to fd (short writes continued), then closes it.
inline void writeall(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    ::close(fd);
}

// A temporary file, removed when the object goes.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &bytes = "") {
        char tmpl[] = "/tmp/kelpa-test-XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) writeall(fd, bytes);
    }
    ~TempFile() { std::remove(path.c_str()); }
    // Opens the file as a binary channel ("r", "w", "r+", ...).
    Tcl_Channel open(const char *mode = "r") const {
        Tcl_Channel ch = Tcl_OpenFileChannel(nullptr, path.c_str(), mode, 0644);
        if (ch) Tcl_SetChannelOption(nullptr, ch, "-translation", "binary");
        return ch;
    }
    std::string contents() const {
        std::string s;
        if (FILE *f = std::fopen(path.c_str(), "rb")) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
            std::fclose(f);
        }
        return s;
    }
};

// The read end of a pipe, as a binary (non-seekable) channel, fed with `bytes` by a thread that
// then closes the write end. Close the channel with Tcl_Close(nullptr, ch) and join() after.
struct Pipe {
    Tcl_Channel chan = nullptr;
    std::thread writer;
    explicit Pipe(std::string bytes) {
        int fds[2];
        if (pipe(fds) != 0) return;
        writer = std::thread([fd = fds[1], bytes = std::move(bytes)] { writeall(fd, bytes); });
        chan = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(fds[0])),
                                   TCL_READABLE);
        Tcl_RegisterChannel(nullptr, chan);
        Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
    }
    ~Pipe() {
        if (chan) Tcl_UnregisterChannel(nullptr, chan);
        if (writer.joinable()) writer.join();
    }
};

// The bytes as a readable binary channel: a temporary file (seekable) or a pipe (not), so one
// test body covers both. The channel is closed when the object goes.
struct Input {
    TempFile file;
    Pipe pipe;
    Tcl_Channel chan;
    Input(const std::string &bytes, bool viapipe)
        : file(viapipe ? std::string() : bytes), pipe(viapipe ? bytes : std::string()),
          chan(viapipe ? pipe.chan : file.open()) {}
    ~Input() {
        if (chan && chan != pipe.chan) Tcl_Close(nullptr, chan);
    }
};

} // namespace fx

#endif
