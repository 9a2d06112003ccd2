// preview.cpp -- `kelpa preview`: an 8-bit grey PNG of an image HDU (one plane of a cube),
// scaled by zscale, min-max or asinh, FITS row 1 at the bottom.
#include "command.h"
#include "pixels.h"
#include "safefile.h"

#include <charconv>
#include <cstdlib>
#include <fmt/core.h>
#include <memory>
#include <unistd.h>

namespace tool {

namespace {

// CLI11 fills these in setup and run reads them; the defaults here are the ones the help texts
// name.
struct Options {
    std::string file;
    std::string ext;
    std::string out;
    std::string scale = "zscale";
    std::string size;
    long long plane = 1;
    Format format = Format::Table;
};

const std::pair<const char *, int> kScales[] = {
    {"zscale", FT_ZSCALE}, {"minmax", FT_MINMAX}, {"asinh", FT_ASINH}};

// --size WxH: the box the picture fits in (0 on a side: no bound there).
void parsesize(const std::string &word, int &w, int &h) {
    const size_t x = word.find_first_of("xX");
    auto num = [](const std::string &s, int &v) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Each side is 0 to 16384, and 0 leaves that side free, but 0x0 is refused.
        return ec == std::errc() && p == s.data() + s.size() && v >= 0 && v <= 16384;
    };
    if (x == std::string::npos || !num(word.substr(0, x), w) || !num(word.substr(x + 1), h) ||
        (w == 0 && h == 0))
        throw UsageError("--size " + word + ": not WxH (pixels, up to 16384 a side)");
}

// The picture's default name: the file's name without its directory and FITS and compression
// suffixes, then .png, in the present directory.
std::string defaultname(const std::string &path) {
    if (path == "-") return "kelpa.png";
    std::string name = path.substr(path.find_last_of('/') + 1);
    // Suffixes are tried in this order, so "m31.fits.gz" loses .gz and then .fits, giving m31.png.
    for (const char *end : {".gz", ".fz", ".fits", ".fit", ".fts", ".FITS", ".FIT", ".FTS"}) {
        const size_t n = std::strlen(end);
        if (name.size() > n && name.compare(name.size() - n, n, end) == 0)
            name.erase(name.size() - n);
    }
    return name + ".png";
}

// The HDU asked for, or the first image with pixels.
Hdu *findimage(Walk &walk, const std::optional<Ext> &ext, const std::string &path,
               ImageInfo &info) {
    Hdu *h = nullptr;
    while ((h = walk.next())) {
        info = imageinfo(*h);
        // With an HDU chosen, the walk stops there whatever it holds, and the checks below reject
        // it if needed. Without one, it stops at the first image or tiled image that has pixels.
        if (ext ? h->is(*ext) : (info.image || info.tiled) && info.pixels()) break;
    }
    if (!h) {
        walk.check();
        if (ext) throw Failure(missing(*ext));
        throw Failure(fmt::format("{}: no image HDU with pixels", path));
    }
    if (!info.image && !info.tiled) throw Failure(fmt::format("HDU {} is not an image", h->index));
    if (!info.pixels()) throw Failure(fmt::format("HDU {} has no pixels", h->index));
    return h;
}

int run(const Options &o) {
    Target t = splittarget(o.file);
    std::optional<Ext> ext = t.ext;
    if (!o.ext.empty()) {
        if (ext) throw UsageError("the HDU is chosen twice ([EXT] and -e)");
        ext = parseext(o.ext);
    }
    FITSPreview opts{};
    // -1 marks that no kScales word matched, so an unknown --scale word is caught just below.
    opts.scale = -1;
    for (const auto &[word, code] : kScales)
        if (o.scale == word) opts.scale = code;
    if (opts.scale < 0) throw UsageError("--scale " + o.scale + ": not zscale, minmax or asinh");
    if (!o.size.empty()) parsesize(o.size, opts.width, opts.height);
    if (o.plane < 1) throw UsageError("--plane must be a plane number from 1");
    opts.plane = o.plane;
    const std::string outname = o.out.empty() ? defaultname(t.path) : o.out;
    // Only a terminal is refused for the binary PNG; a pipe or file on standard output is
    // accepted.
    if (outname == "-" && isatty(STDOUT_FILENO))
        throw UsageError("a PNG is not written to a terminal (-o FILE)");

    auto in = Input::open(t.path);
    Walk walk(*in);
    ImageInfo info;
    Hdu *h = findimage(walk, ext, t.path, info);
    long long planes = 1;
    // Axes after the second multiply into planes: {512,512,3,2} has 6, and a 2-D image has 1.
    for (size_t k = 2; k < info.axes.size(); k++) planes *= info.axes[k];
    if (o.plane > planes)
        throw Failure(
            fmt::format("HDU {} has {} plane{}", h->index, planes, planes == 1 ? "" : "s"));

    size_t n = 0;
    // The PNG bytes from ft_preview are released with std::free when png leaves scope, on every
    // path out of run.
    std::unique_ptr<unsigned char, decltype(&std::free)> png(
        ft_preview(in->chan, h->head, &opts, &n), &std::free);
    if (!png) {
        // The reader's own error text is preferred to the library's error code whenever it has
        // one.
        std::string why = in->readerror();
        throw Failure(fmt::format("{}: HDU {}: {}", t.path, h->index,
                                  why.empty() ? ft_strerror(ft_error()) : why));
    }
    walk.taken();
    // The target is created only after the PNG exists, so none of the failures above reach it.
    CopyTarget target(outname);
    target.sink().write(reinterpret_cast<const char *>(png.get()), n);
    target.commit();

    // The summary row is skipped when the PNG goes to standard output, so that stream holds only
    // the PNG.
    if (outname != "-") {
        auto out = makeoutput(o.format, {{"OUTPUT"},
                                         {"HDU", true},
                                         {"PLANE", true},
                                         {"WIDTH", true},
                                         {"HEIGHT", true},
                                         {"SCALE"},
                                         {"Z1", true},
                                         {"Z2", true}});
        // The size and the Z1 and Z2 range are taken from opts as ft_preview left them.
        out->row({outname, h->index, o.plane, opts.outwidth, opts.outheight, o.scale,
                  Cell::number(fmt::format("{}", opts.z1)),
                  Cell::number(fmt::format("{}", opts.z2))});
        out->finish();
    }
    return 0;
}

Action setup(CLI::App &app) {
    // Options is shared with the returned action, so the values CLI11 writes into it still exist
    // when the action runs after parsing.
    auto o = std::make_shared<Options>();
    app.add_option("FILE", o->file, "the FITS file (FILE[EXT] chooses the HDU)")->required();
    app.add_option("-e,--ext", o->ext, "the image HDU (default: the first image with pixels)")
        ->type_name("EXT");
    app.add_option("-o,--output", o->out,
                   "the PNG file (default: FILE's name with .png, here; - for standard output)")
        ->type_name("OUT.png");
    app.add_option("--scale", o->scale, "zscale (default), minmax or asinh")->type_name("SCALE");
    app.add_option("--size", o->size,
                   "the box the picture fits in, aspect kept (default: the image's size, the "
                   "longer side at most 1024)")
        ->type_name("WxH");
    app.add_option("--plane", o->plane, "the plane of a cube, from 1 (default 1)")->type_name("N");
    addformat(app, o->format);
    return [o] { return run(*o); };
}

} // namespace

Command cmd_preview() {
    return {"preview", "a grey PNG picture of an image HDU", setup};
}

} // namespace tool
