// get.cpp -- `kelpa get`: values of keywords. One file and one key print the bare value; more
// make a table with a row per file and a column per key.
#include "command.h"
#include "keys.h"

#include <fmt/core.h>
#include <memory>
#include <sys/stat.h>

namespace tool {

namespace {

struct Options {
    std::vector<std::string> args;
    std::string ext;
    Format format = Format::Table;
    bool formatgiven = false;
    bool stored = false;
};

// Whether a word names a file: "-", a path that exists, or FILE[EXT] of one.
bool isfile(const std::string &word) {
    if (word == "-") return true;
    struct stat st;
    if (stat(word.c_str(), &st) == 0) return true;
    Target t = splittarget(word);
    return t.ext && (t.path == "-" || stat(t.path.c_str(), &st) == 0);
}

// The HDU a file argument and -e choose (the primary HDU by default), read whole; a
// tile-compressed image with the header of its image unless `stored`; throws.
std::unique_ptr<Hdu> findhdu(Input &in, const std::optional<Ext> &ext, bool stored) {
    Walk walk(in);
    Ext want = ext ? *ext : parseext("0");
    while (Hdu *h = walk.next()) {
        if (h->is(want)) {
            auto found = std::make_unique<Hdu>();
            found->index = h->index;
            found->extname = h->extname;
            found->head = h->release();
            if (FITSHead img = stored ? nullptr : imageheader(found->head)) {
                ft_headfree(found->head, 1);
                found->head = img;
            }
            return found;
        }
    }
    walk.check();
    throw Failure(missing(want));
}

int run(const Options &o) {
    // Files first, keys after them: the first word is a file, the last a key.
    size_t nfiles = 1;
    while (nfiles + 1 < o.args.size() && isfile(o.args[nfiles])) nfiles++;
    std::vector<std::string> files(o.args.begin(), o.args.begin() + static_cast<long>(nfiles));
    std::vector<std::string> keys(o.args.begin() + static_cast<long>(nfiles), o.args.end());
    std::vector<std::string> norms;
    for (const auto &k : keys) norms.push_back(keyname(k));
    std::optional<Ext> ext;
    if (!o.ext.empty()) ext = parseext(o.ext);

    if (files.size() == 1 && keys.size() == 1 && !o.formatgiven) {
        Target t = splittarget(files[0]);
        if (t.ext && ext) throw UsageError("the HDU is chosen twice ([EXT] and -e)");
        auto in = Input::open(t.path);
        auto h = findhdu(*in, t.ext ? t.ext : ext, o.stored);
        auto k = findkey(h->head, norms[0]);
        if (!k || k->type == FT_COMMENT) throw Failure(fmt::format("{}: no such keyword", keys[0]));
        emit(k->text + "\n");
        return 0;
    }
    std::vector<Column> cols = {{"FILE"}, {"HDU", true}};
    for (const auto &k : keys) cols.push_back({k, false, false, true});
    auto out = makeoutput(o.format, cols);
    int status = 0;
    for (const auto &arg : files) {
        try {
            Target t = splittarget(arg);
            if (t.ext && ext) throw UsageError("the HDU is chosen twice ([EXT] and -e)");
            auto in = Input::open(t.path);
            auto h = findhdu(*in, t.ext ? t.ext : ext, o.stored);
            std::vector<Cell> row = {arg, h->index};
            for (const auto &n : norms) {
                auto k = findkey(h->head, n);
                row.push_back(k && k->type != FT_COMMENT ? k->value() : Cell::null());
            }
            out->row(std::move(row));
        } catch (const Failure &e) {
            report(fmt::format("{}{}", std::string(e.what()).rfind(arg, 0) == 0 ? "" : arg + ": ",
                               e.what()));
            status = 1;
        }
    }
    out->finish();
    return status;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("FILE... KEY...", o->args,
                   "files, then keyword names (HIERARCH names with or without the word)")
        ->required()
        ->expected(2, -1);
    app.add_option("-e,--ext", o->ext, "the HDU (index, EXTNAME or NAME,VER; default 0)")
        ->type_name("EXT");
    app.add_flag("--stored", o->stored,
                 "of a tile-compressed image, the keywords of the table that holds it "
                 "(default: those of the image)");
    addformat(app, o->format);
    CLI::Option *f = app.get_option("--format");
    f->description("output format: table, tsv, csv or json (default: the bare value for one "
                   "file and one key, else a table)");
    return [o, f] {
        o->formatgiven = f->count() > 0;
        return run(*o);
    };
}

} // namespace

Command cmd_get() {
    return {"get", "values of keywords", setup};
}

} // namespace tool
