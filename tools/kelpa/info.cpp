// info.cpp -- `kelpa info`: one line per HDU of each file (index, name, type, BITPIX,
// dimensions, cards, data bytes, EXTVER); the HDUs read before a fault, then the fault.
#include "command.h"
#include "keys.h"

#include <fmt/core.h>
#include <memory>

namespace tool {

namespace {

struct Options {
    std::vector<std::string> files;
    Format format = Format::Table;
};

// For HDU 0, the type is GROUPS when the GROUPS keyword is true, else IMAGE. For an extension
// without XTENSION, the type is "?".
std::string hdutype(const Hdu &h) {
    if (h.index == 0) return ft_headgetl(h.head, "GROUPS", 0, 0, nullptr) ? "GROUPS" : "IMAGE";
    return h.xtension.empty() ? "?" : h.xtension;
}

// The axes as the file gives them; a table as rows x bytes per row.
Cell dimensions(const Hdu &h, const std::string &type) {
    std::vector<long long> axes = h.axes;
    // A table's NAXIS1 is its bytes per row and NAXIS2 its rows, so NAXIS1=48 and NAXIS2=1000 show
    // as 1000x48.
    if ((type == "BINTABLE" || type == "TABLE") && axes.size() == 2) std::swap(axes[0], axes[1]);
    return Cell::list(std::move(axes), "x");
}

int run(const Options &o) {
    auto out = makeoutput(o.format, {{"FILE", false, true},
                                     {"HDU", true},
                                     {"NAME"},
                                     {"TYPE"},
                                     {"BITPIX", true},
                                     {"DIMENSIONS"},
                                     {"CARDS", true},
                                     {"DATABYTES", true},
                                     {"EXTVER", true}});
    int status = 0;
    for (const auto &arg : o.files) {
        Target t = splittarget(arg);
        std::unique_ptr<Input> in;
        try {
            in = Input::open(t.path);
        } catch (const Failure &e) {
            report(e.what());
            status = 1;
            continue;
        }
        Walk walk(*in);
        bool titled = false, found = false;
        while (Hdu *h = walk.next()) {
            // With FILE[EXT], only the matching HDUs are listed; the others are still walked past.
            if (t.ext && !h->is(*t.ext)) continue;
            found = true;
            // The file's title comes once, before its first listed HDU, and only when there are
            // several files. A file whose [EXT] matches nothing gets no title.
            if (!titled && o.files.size() > 1) out->section(arg + ":");
            titled = true;
            std::string type = hdutype(*h);
            std::string name = h->extname.empty() ? (h->index == 0 ? "PRIMARY" : "-") : h->extname;
            int bitpix = h->head->basic->bitpix;
            Cell dims = dimensions(*h, type);
            // When ft_tilehead yields no header, the stored type, BITPIX and axes are kept. A
            // missing ZCMPTYPE shows as IMAGE(?).
            if (ft_tileimage(h->head)) {
                // A tile-compressed image is shown as the image it holds, its compression named.
                if (FITSHead img = ft_tilehead(h->head)) {
                    auto z = findkey(h->head, "ZCMPTYPE");
                    type = "IMAGE(" + (z ? z->text : std::string("?")) + ")";
                    // A tile header without basic keywords gives BITPIX 0 and keeps the stored
                    // dimensions.
                    bitpix = img->basic ? img->basic->bitpix : 0;
                    if (img->basic)
                        dims = Cell::list(
                            {img->basic->naxis64, img->basic->naxis64 + img->basic->naxes}, "x");
                    ft_headfree(img, 1);
                }
            }
            // CARDS and DATABYTES describe the stored header and data unit even for a compressed
            // image. An absent EXTVER shows as null.
            out->row({arg, h->index, name, type, bitpix, dims, h->head->ncard, h->databytes,
                      h->extver < 0 ? Cell::null() : Cell(h->extver)});
        }
        // A fault is reported after the rows read before it, and it takes the place of a
        // missing-[EXT] message.
        if (!walk.fault().empty()) {
            out->flush();
            report(fmt::format("{}: {}", in->name, walk.fault()));
            status = 1;
        } else if (t.ext && !found) {
            report(fmt::format("{}: {}", in->name, missing(*t.ext)));
            status = 1;
        }
    }
    out->finish();
    return status;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("FILE", o->files, "FITS files (FILE[EXT] lists one HDU)")->required();
    addformat(app, o->format);
    app.footer("Columns: HDU index, name (PRIMARY or EXTNAME), type, BITPIX, dimensions "
               "(rows x row bytes for tables), cards (END included), data bytes without fill, "
               "EXTVER. A tile-compressed image shows as IMAGE(its compression) with the "
               "BITPIX and dimensions of the image it holds.");
    return [o] { return run(*o); };
}

} // namespace

Command cmd_info() {
    return {"info", "one line per HDU of each file", setup};
}

} // namespace tool
