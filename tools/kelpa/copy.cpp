// copy.cpp -- `kelpa copy`: writes the chosen HDUs (all by default) of a file to a new file,
// standard output, a device or a pipe; data units byte for byte, holes of sparse files kept.
#include "command.h"
#include "edit.h"
#include "safefile.h"

#include <fmt/core.h>
#include <memory>
#include <unistd.h>

namespace tool {

namespace {

struct Options {
    std::string in, out;
    std::vector<std::string> exts;
    bool decompress = false;
};

std::string bytesof(FITSHead fits) {
    size_t n = static_cast<size_t>(fits->ncard) * 80;
    std::string bytes((n + 2879) / 2880 * 2880, ' ');
    std::memcpy(bytes.data(), fits->cards->c, n);
    return bytes;
}

struct HeadFree {
    void operator()(FITSHead h) const { ft_headfree(h, 1); }
};
using HeadPtr = std::unique_ptr<_FITSHead, HeadFree>;

// An IMAGE extension's header in primary form: SIMPLE in place of XTENSION (its comment kept),
// no EXTVER, GCOUNT, PCOUNT, EXTEND, NEXTEND or INHERIT, and EXTEND = T after the axes.
HeadPtr primaryform(FITSHead ext) {
    HeadPtr prim(ft_primary(ext));
    if (!prim) throw Failure("not enough memory");
    for (const char *key : {"EXTVER", "GCOUNT", "PCOUNT", "EXTEND", "NEXTEND", "INHERIT"})
        while (ft_headdel(prim.get(), key, 0)) {
        }
    FITSCard after = ft_headfind(prim.get(), "NAXIS", 0, 0);
    int naxis = ft_headgeti(prim.get(), "NAXIS", 0, 0, nullptr);
    for (int k = 1; k <= naxis; k++)
        if (FITSCard c = ft_headfind(prim.get(), "NAXIS", k, 0); c && c > after) after = c;
    if (!ft_headinsl(prim.get(), "EXTEND", 0, 1, "extensions may follow", after))
        throw Failure("not enough memory");
    ft_syncdata(prim.get());
    // A header that held valid checksums holds them still.
    ft_headresum(prim.get());
    return prim;
}

// An empty primary HDU, for a file whose first HDU written is a table.
HeadPtr emptyprimary() {
    HeadPtr p(ft_headinit(nullptr, 0));
    if (!p || !ft_headappl(p.get(), "SIMPLE", 0, 1, "file conforms to FITS standard") ||
        !ft_headappi(p.get(), "BITPIX", 0, 8, nullptr) ||
        !ft_headappi(p.get(), "NAXIS", 0, 0, "no primary data") ||
        !ft_headappl(p.get(), "EXTEND", 0, 1, "extensions follow"))
        throw Failure("not enough memory");
    return p;
}

int run(const Options &o) {
    Target t = splittarget(o.in);
    std::vector<Ext> exts;
    for (const auto &e : o.exts) exts.push_back(parseext(e));
    if (t.ext) exts.push_back(*t.ext);
    auto in = Input::open(t.path);
    CopyTarget target(o.out);
    Sink &out = target.sink();
    Progress progress(fmt::format("copying {}", t.path), in->size);
    out.progress = &progress;

    std::vector<bool> found(exts.size());
    int written = 0;
    Walk walk(*in);
    while (Hdu *h = walk.next()) {
        bool hit = exts.empty();
        for (size_t i = 0; i < exts.size(); i++)
            if (h->is(exts[i])) hit = found[i] = true;
        if (!hit) continue;
        if (written == 0 && h->index > 0) {
            if (h->xtension == "IMAGE") {
                HeadPtr prim = primaryform(h->head);
                out.write(bytesof(prim.get()).data(), bytesof(prim.get()).size());
                walk.copydata(out);
                written++;
                continue;
            }
            HeadPtr prim = emptyprimary();
            std::string b = bytesof(prim.get());
            out.write(b.data(), b.size());
        }
        if (in->seekable && h->whole) {
            // The header's blocks as the file holds them.
            std::string b(static_cast<size_t>(h->headbytes), ' ');
            if (pread(in->fd, b.data(), b.size(), h->seek) != static_cast<ssize_t>(b.size()))
                throw Failure(fmt::format("{}: {}", t.path, oserror(errno)));
            out.write(b.data(), b.size());
        } else {
            std::string b = bytesof(h->head);
            out.write(b.data(), b.size());
        }
        walk.copydata(out);
        written++;
    }
    walk.check();
    for (size_t i = 0; i < exts.size(); i++)
        if (!found[i]) throw Failure(missing(exts[i]));
    target.commit();
    return 0;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("IN", o->in, "the FITS file read (- for standard input; IN[EXT] for one HDU)")
        ->required();
    app.add_option("OUT", o->out,
                   "the file written (- for standard output; a device or pipe is written through; "
                   ".gz compresses)")
        ->required();
    app.add_option("-e,--ext", o->exts, "an HDU to copy (index, EXTNAME or NAME,VER); repeatable")
        ->type_name("EXT")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all();
    return [o] { return run(*o); };
}

} // namespace

Command cmd_copy() {
    return {"copy", "copy HDUs into a new file", setup};
}

} // namespace tool
