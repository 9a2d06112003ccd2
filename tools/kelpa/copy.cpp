// copy.cpp -- `kelpa copy`: writes the chosen HDUs (all by default) of a file to a new file,
// standard output, a device or a pipe; data units byte for byte, holes of sparse files kept.
#include "command.h"
#include "edit.h"
#include "safefile.h"

#include <fmt/core.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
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

// The image a tile-compressed HDU holds, written as a plain image: its header (in primary
// form when it comes first), then its pixels as the file stores them (scaling undone) and fill.
void decompress(Walk &walk, Hdu &h, Sink &out, bool first) {
    HeadPtr img(ft_tilehead(h.head));
    if (!img || !img->basic)
        throw Failure(fmt::format("HDU {}: {}", h.index, ft_strerror(ft_error())));
    bool simple = std::memcmp(img->cards[0].c, "SIMPLE  ", 8) == 0;
    if (!first && simple) {
        // A primary image after other HDUs goes as an IMAGE extension.
        int zero = 0, one = 1;
        std::string last = fmt::format("NAXIS{}", img->basic->naxes);
        if (img->basic->naxes == 0) last = "NAXIS";
        if (ft_keyset(img.get(), "XTENSION", FT_STRING, "IMAGE", 0, "image extension", FT_BEFORE,
                      "SIMPLE") < 0 ||
            ft_keydel(img.get(), "SIMPLE", 1) < 0 || ft_keydel(img.get(), "EXTEND", 1) < 0 ||
            ft_keyset(img.get(), "PCOUNT", FT_INTEGER, &zero, 0, nullptr, FT_AFTER, last.c_str()) <
                0 ||
            ft_keyset(img.get(), "GCOUNT", FT_INTEGER, &one, 0, nullptr, FT_AFTER, "PCOUNT") < 0)
            throw Failure(fmt::format("HDU {}: {}", h.index, ft_strerror(ft_error())));
        ft_syncdata(img.get());
    }
    HeadPtr head = first && !simple ? primaryform(img.get()) : std::move(img);
    if (!first) ft_headresum(head.get());
    const FITSBasic b = head->basic;
    const FITSImage im = head->image;
    const int bitpix = b->bitpix;
    const long long n = b->datapixls64;
    const bool scaled = im && (im->has_bscale || im->has_bzero);
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<void, decltype(&std::free)> pix(
        ft_tileread(walk.channel(), h.head, nullptr, scaled ? -64 : -1, static_cast<int>(threads)),
        &std::free);
    if (!pix) throw Failure(fmt::format("HDU {}: {}", h.index, ft_strerror(ft_error())));
    walk.consumed(false);
    std::string bytes = bytesof(head.get());
    out.write(bytes.data(), bytes.size());
    const size_t width = static_cast<size_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
    constexpr long long CHUNK = 1 << 20;
    std::vector<char> file(static_cast<size_t>(CHUNK) * width);
    for (long long at = 0; at < n; at += CHUNK) {
        int count = static_cast<int>(std::min(CHUNK, n - at));
        if (scaled)
            ft_acht(bitpix, file.data(), -64, static_cast<const double *>(pix.get()) + at, count, 0,
                    1, im->dbscale, im->dbzero);
        else
            std::memcpy(file.data(), static_cast<const char *>(pix.get()) + at * width,
                        static_cast<size_t>(count) * width);
        ft_dataswap(file.data(), file.data(), count * static_cast<int>(width), bitpix);
        out.write(file.data(), static_cast<size_t>(count) * width);
    }
    long long bytesn = n * static_cast<long long>(width);
    out.zeros((2880 - bytesn % 2880) % 2880);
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
    std::string held; // an empty primary header not yet written (--decompress)
    Walk walk(*in);
    while (Hdu *h = walk.next()) {
        bool hit = exts.empty();
        for (size_t i = 0; i < exts.size(); i++)
            if (h->is(exts[i])) hit = found[i] = true;
        if (!hit) continue;
        if (o.decompress && h->index == 0 && h->databytes == 0) {
            // An empty primary HDU may only hold the place of a compressed primary image that
            // follows (as fpack writes it): kept back until the next HDU tells.
            held = bytesof(h->head);
            continue;
        }
        if (o.decompress && ft_tileimage(h->head)) {
            bool primary = !held.empty() && ft_keygetl(h->head, "ZSIMPLE", 0, nullptr);
            if (!primary && !held.empty()) {
                out.write(held.data(), held.size());
                written++;
            }
            held.clear();
            decompress(walk, *h, out, written == 0);
            written++;
            continue;
        }
        if (!held.empty()) {
            out.write(held.data(), held.size());
            held.clear();
            written++;
        }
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
    if (!held.empty()) out.write(held.data(), held.size());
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
    app.add_flag("--decompress", o->decompress,
                 "write tile-compressed images as plain images (the first as the primary HDU)");
    return [o] { return run(*o); };
}

} // namespace

Command cmd_copy() {
    return {"copy", "copy HDUs into a new file", setup};
}

} // namespace tool
