// stats.cpp -- `kelpa stats`: statistics of the physical pixel values (BSCALE and BZERO applied,
// BLANK and NaN left out) of the image HDUs of a file, whole or over a section.
#include "command.h"
#include "pixels.h"

#include <cmath>
#include <fmt/core.h>
#include <memory>

namespace tool {

namespace {

struct Options {
    std::string file;
    std::vector<std::string> exts;
    std::string section;
    Format format = Format::Table;
};

// A value as its shortest exact text; none (NaN) is null.
Cell value(double x) {
    // "{}" prints the shortest text that reads back to the same double: 0.1 prints as "0.1", not
    // 0.1000000000000000055.
    return std::isnan(x) ? Cell::null() : Cell::number(fmt::format("{}", x));
}
// A computed value (mean, deviation) to ten digits.
Cell computed(double x) {
    // Ten significant digits: 1/3 prints as 0.3333333333.
    return std::isnan(x) ? Cell::null() : Cell::number(fmt::format("{:.10g}", x));
}

int run(const Options &o) {
    Target t = splittarget(o.file);
    std::vector<Ext> exts;
    // An HDU named in FILE[EXT] and each -e are all requests alike; with none, every image HDU
    // with pixels is shown.
    if (t.ext) exts.push_back(*t.ext);
    for (const auto &e : o.exts) exts.push_back(parseext(e));
    std::optional<Section> section;
    if (!o.section.empty()) section = parsesection(o.section);

    auto in = Input::open(t.path);
    Walk walk(*in);
    auto out = makeoutput(o.format, {{"HDU", true},
                                     {"NAME"},
                                     {"COUNT", true},
                                     {"NULLS", true},
                                     {"MIN", true},
                                     {"MAX", true},
                                     {"MEAN", true},
                                     {"MEDIAN", true},
                                     {"STDDEV", true}});
    // found[k] records whether request k matched any HDU; unmatched requests are reported after
    // the walk.
    std::vector<bool> found(exts.size());
    int status = 0, shown = 0;
    while (Hdu *h = walk.next()) {
        bool asked = false;
        for (size_t k = 0; k < exts.size(); k++)
            if (h->is(exts[k])) asked = found[k] = true;
        if (!exts.empty() && !asked) continue;
        const ImageInfo info = imageinfo(*h);
        // A non-image HDU is an error only when it was asked for; otherwise it is passed over
        // silently.
        if (!info.image && !info.tiled) {
            if (asked) {
                report(fmt::format("{}: HDU {} is not an image", t.path, h->index));
                status = 1;
            }
            continue;
        }
        if (!asked && !info.pixels()) continue; // an empty primary HDU, say
        try {
            std::array<long long, 4> sec{};
            // A section is resolved only against an image with pixels; otherwise a null section
            // asks for the whole image.
            if (section && info.pixels()) sec = resolve(*section, info.axes, h->index);
            FITSStats st;
            if (!ft_imagestats(in->chan, h->head, section && info.pixels() ? sec.data() : nullptr,
                               &st)) {
                // The input's own read error is preferred over the library's message, since it
                // names the real cause.
                std::string why = in->readerror();
                throw Failure(fmt::format("{}: HDU {}: {}", t.path, h->index,
                                          why.empty() ? ft_strerror(ft_error()) : why));
            }
            walk.taken();
            std::string name = h->extname.empty() ? (h->index == 0 ? "PRIMARY" : "-") : h->extname;
            out->row({h->index, name, st.count, st.nulls, value(st.min), value(st.max),
                      computed(st.mean), value(st.median), computed(st.stddev)});
            shown++;
        } catch (const Failure &e) {
            // Rows already produced are flushed before the error, so the output and the message
            // appear in order.
            out->flush();
            report(e.what());
            status = 1;
            if (walk.fault().empty() && !in->seekable) break; // the stream's place is lost
        }
    }
    out->finish();
    // A fault in the walk itself returns 1 at once, without reporting unmatched requests.
    if (!walk.fault().empty()) {
        report(fmt::format("{}: {}", in->name, walk.fault()));
        return 1;
    }
    for (size_t k = 0; k < exts.size(); k++)
        if (!found[k]) {
            report(fmt::format("{}: {}", in->name, missing(exts[k])));
            status = 1;
        }
    // The message that no image HDU had pixels is given only when nothing else was reported, so an
    // earlier error does not bring a second one.
    if (exts.empty() && shown == 0 && status == 0) {
        report(fmt::format("{}: no image HDU with pixels", in->name));
        status = 1;
    }
    return status;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("FILE", o->file, "the FITS file (FILE[EXT] chooses an HDU)")->required();
    app.add_option("-e,--ext", o->exts,
                   "an image HDU, again for more (default: every image HDU with pixels)")
        ->type_name("EXT");
    app.add_option("--section", o->section,
                   "columns x1..x2 and rows y1..y2 of every plane, from 1 (* for a whole axis)")
        ->type_name("x1:x2,y1:y2");
    addformat(app, o->format);
    return [o] { return run(*o); };
}

} // namespace

Command cmd_stats() {
    return {"stats", "statistics of the pixel values of image HDUs", setup};
}

} // namespace tool
