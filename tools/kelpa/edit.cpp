// edit.cpp -- header edits of a file under its lock: every HDU read without fault first, the
// changed headers checked against the cards they had, then written in place when their blocks
// suffice, or the whole file written anew beside the original and renamed over it.
#include "edit.h"

#include "keys.h"
#include "safefile.h"

#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <set>
#include <unistd.h>

namespace tool {

namespace {

struct Edited {
    int index = 0;
    long long seek = 0, headbytes = 0;
    std::string newbytes; // the header as it is to be written, whole blocks
};

// The header's cards in use and blank fill to the end of its last block.
std::string headerbytes(FITSHead fits) {
    size_t n = static_cast<size_t>(fits->ncard) * 80;
    std::string bytes((n + 2879) / 2880 * 2880, ' ');
    std::memcpy(bytes.data(), fits->cards->c, n);
    return bytes;
}

// The name a card belongs to for the check of an edit: its keyword, a HIERARCH name, or that
// of the keyword before it for a continuation card.
std::string ownername(const FITSBuff &card, const std::string &before) {
    std::string key = cardkey(card);
    if (key == "CONTINUE") return before;
    if (key == "HIERARCH") {
        std::string rest(card.c + 8, 72);
        size_t eq = rest.find('=');
        if (eq != std::string::npos) {
            try {
                return keyname(rest.substr(0, eq));
            } catch (const Failure &) {
            }
        }
    }
    return key;
}

// Whether every card of `before` that belongs to no touched keyword is still in the header, in
// the same order: an edit changes what it names and nothing else.
bool keepsothers(const std::string &before, FITSHead after, const std::set<std::string> &touched) {
    const int nold = static_cast<int>(before.size() / 80);
    int j = 0;
    std::string owner;
    for (int i = 0; i < nold; i++) {
        const auto &card = *reinterpret_cast<const FITSBuff *>(before.data() + i * 80);
        owner = ownername(card, owner);
        if (touched.count(owner) || owner.empty() || owner == "END") continue;
        while (j < after->ncard && std::memcmp(after->cards[j].c, card.c, 80) != 0) j++;
        if (j >= after->ncard) return false;
        j++;
    }
    return true;
}

void pwriteall(int fd, const char *buf, size_t n, long long at) {
    while (n > 0) {
        ssize_t w = pwrite(fd, buf, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw std::system_error(errno ? errno : EIO, std::generic_category());
        buf += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
}

// A sink that only sums the bytes into a FITS data sum: 32-bit big-endian words, so bytes left
// over from a chunk wait for the next one, and zeros move the word boundary as bytes do.
class SumSink : public Sink {
  public:
    unsigned int sum = 0;
    void write(const char *buf, size_t n) override {
        written += static_cast<long long>(n);
        if (ncarry) {
            size_t take = std::min<size_t>(4 - ncarry, n);
            std::memcpy(carry + ncarry, buf, take);
            ncarry += take;
            buf += take;
            n -= take;
            if (ncarry < 4) return;
            sum = ft_checksum(carry, 4, sum);
            ncarry = 0;
        }
        size_t whole = n & ~static_cast<size_t>(3);
        sum = ft_checksum(buf, whole, sum);
        ncarry = n - whole;
        std::memcpy(carry, buf + whole, ncarry);
        if (progress) progress->update(written);
    }
    void zeros(long long n) override {
        written += n;
        while (n > 0 && ncarry) {
            carry[ncarry++] = 0;
            n--;
            if (ncarry == 4) {
                sum = ft_checksum(carry, 4, sum);
                ncarry = 0;
            }
        }
        if (n > 0) {
            std::memset(carry, 0, sizeof carry);
            ncarry = static_cast<size_t>(n % 4);
        }
    }
    // The sum with the last bytes counted (a tail of fewer than 4 as if padded with zeros).
    unsigned int total() const { return ncarry ? ft_checksum(carry, ncarry, sum) : sum; }

  private:
    char carry[4] = {};
    size_t ncarry = 0;
};

} // namespace

void edithdus(const std::string &arg, const std::vector<Ext> &exts, const char *cmd,
              const std::vector<std::string> &touchednames,
              const std::function<void(FITSHead, unsigned int)> &change, bool withdata) {
    Target t = splittarget(arg, true);
    std::vector<Ext> chosen = exts;
    if (t.ext) chosen.push_back(*t.ext);
    if (chosen.empty()) chosen.push_back(parseext("0"));
    if (t.path == "-") throw UsageError(fmt::format("{} cannot change standard input", cmd));
    if (t.path.size() > 3 && upper(t.path.substr(t.path.size() - 3)) == ".GZ")
        throw Failure(
            fmt::format("{}: {} cannot change a compressed file; gunzip it first", t.path, cmd));
    std::set<std::string> touched(touchednames.begin(), touchednames.end());
    touched.insert("CHECKSUM");
    touched.insert("DATASUM");

    EditLock lock(t.path);
    int rfd = dup(lock.fd);
    if (rfd < 0) throw Failure(fmt::format("{}: {}", t.path, oserror(errno)));
    auto in = Input::open(t.path, rfd);
    const long long size = lock.st.st_size;
    std::unique_ptr<Progress> progress;
    if (withdata) progress = std::make_unique<Progress>(fmt::format("checksum {}", t.path), size);

    std::vector<Edited> edits;
    std::vector<bool> found(chosen.size());
    Walk walk(*in);
    while (Hdu *h = walk.next()) {
        bool hit = false;
        for (size_t i = 0; i < chosen.size(); i++)
            if (h->is(chosen[i])) hit = found[i] = true;
        if (!hit) continue;
        if (!h->whole)
            throw Failure(fmt::format("{}: HDU {}: header too long to be read whole; not changed",
                                      t.path, h->index));
        unsigned int sum = 0;
        if (withdata) {
            SumSink s;
            s.progress = progress.get();
            s.written = h->data;
            walk.copydata(s);
            sum = s.total();
        }
        std::string before(h->head->cards->c, static_cast<size_t>(h->head->ncard) * 80);
        change(h->head, sum);
        // Checksums that were valid stay valid: CHECKSUM made anew from the edited header and
        // the DATASUM it holds (the data are not changed by an edit).
        if (!withdata && ft_headresum(h->head) < 0)
            throw Failure(fmt::format("{}: HDU {}: {}", t.path, h->index, ft_strerror(ft_error())));
        if (!keepsothers(before, h->head, touched))
            throw Failure(fmt::format("{}: HDU {}: the edit would lose cards; not changed", t.path,
                                      h->index));
        edits.push_back({h->index, h->seek, h->headbytes, headerbytes(h->head)});
    }
    if (!walk.fault().empty())
        throw Failure(fmt::format("{}: {}; not changed", t.path, walk.fault()));
    for (size_t i = 0; i < chosen.size(); i++)
        if (!found[i]) throw Failure(fmt::format("{}: {}", t.path, missing(chosen[i])));
    progress.reset();

    bool inplace = true;
    for (const auto &e : edits)
        if (static_cast<long long>(e.newbytes.size()) != e.headbytes) inplace = false;
    if (inplace) {
        // Only the header blocks are written; a write that fails puts back what it replaced.
        std::vector<std::string> olds;
        for (const auto &e : edits) {
            std::string old(static_cast<size_t>(e.headbytes), ' ');
            if (pread(lock.fd, old.data(), old.size(), e.seek) != static_cast<ssize_t>(old.size()))
                throw Failure(fmt::format("{}: cannot read: {}", t.path, oserror(errno)));
            olds.push_back(std::move(old));
        }
        for (size_t i = 0; i < edits.size(); i++) {
            try {
                pwriteall(lock.fd, edits[i].newbytes.data(), edits[i].newbytes.size(),
                          edits[i].seek);
            } catch (const std::system_error &err) {
                for (size_t k = 0; k <= i; k++) {
                    try {
                        pwriteall(lock.fd, olds[k].data(), olds[k].size(), edits[k].seek);
                    } catch (const std::system_error &) {
                    }
                }
                throw Failure(
                    fmt::format("{}: cannot write: {}", t.path, oserror(err.code().value())));
            }
        }
        if (fdatasync(lock.fd) != 0 && errno != EINVAL)
            throw Failure(fmt::format("{}: cannot write: {}", t.path, oserror(errno)));
        return;
    }
    // Written anew: the bytes between the edited headers copied as they are (holes kept).
    TempFile temp(lock.path);
    FdSink sink(temp.fd, t.path, true);
    Progress rewrite(fmt::format("rewriting {}", t.path), size);
    sink.progress = &rewrite;
    long long at = 0;
    for (const auto &e : edits) {
        copyrange(lock.fd, at, e.seek - at, sink, t.path);
        sink.write(e.newbytes.data(), e.newbytes.size());
        at = e.seek + e.headbytes;
    }
    copyrange(lock.fd, at, size - at, sink, t.path);
    sink.finish();
    temp.commit();
}

void edithdu(const std::string &arg, const std::optional<Ext> &ext, const char *cmd,
             const std::vector<std::string> &touched, const std::function<void(FITSHead)> &change) {
    Target t = splittarget(arg);
    if (t.ext && ext) throw UsageError("the HDU is chosen twice ([EXT] and -e)");
    std::vector<Ext> exts;
    if (ext) exts.push_back(*ext);
    edithdus(
        arg, exts, cmd, touched, [&](FITSHead fits, unsigned int) { change(fits); }, false);
}

} // namespace tool
