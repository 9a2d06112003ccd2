// columns.cpp -- `kelpa columns`: the columns of a table HDU (the first one by default).
#include "command.h"

#include <fmt/core.h>
#include <memory>

namespace tool {

namespace {

// Filled by CLI11 in setup before run reads it; ext holds the -e word and stays empty when -e is
// not given, which run takes as no choice.
struct Options {
    std::string file;
    std::string ext;
    Format format = Format::Table;
};

// A null pointer or an empty C string becomes a null cell, so a column without a name, unit or
// display format prints as null rather than as an empty string.
Cell text(const char *s) {
    return s && *s ? Cell(s) : Cell::null();
}

// The HDU may be chosen by FILE[EXT] or by -e, never both; with neither, the loop stops at the
// first HDU past the primary one whose header has a table description.
int run(const Options &o) {
    Target t = splittarget(o.file);
    std::optional<Ext> ext = t.ext;
    if (!o.ext.empty()) {
        if (ext) throw UsageError("the HDU is chosen twice ([EXT] and -e)");
        ext = parseext(o.ext);
    }
    auto in = Input::open(t.path);
    Walk walk(*in);
    Hdu *h = nullptr;
    while ((h = walk.next())) {
        if (ext ? h->is(*ext) : h->index > 0 && h->head->table) break;
    }
    // No HDU matched: check throws the walk's fault first, so a damaged file reports its damage
    // rather than "no table HDU".
    if (!h) {
        walk.check();
        if (ext) throw Failure(missing(*ext));
        throw Failure(fmt::format("{}: no table HDU", t.path));
    }
    FITSTable tab = h->head->table;
    // A chosen HDU can be the primary one or an image, so the table test is repeated here for the
    // -e and [EXT] case.
    if (h->index == 0 || !tab) throw Failure(fmt::format("HDU {} is not a table", h->index));
    auto out = makeoutput(o.format, {{"COL", true},
                                     {"NAME"},
                                     {"TYPE"},
                                     {"REPEAT", true},
                                     {"OFFSET", true},
                                     {"WIDTH", true},
                                     {"UNIT"},
                                     {"FORMAT"},
                                     {"TFORM"}});
    // Columns are numbered from 1 but the col array from 0: column 3 reads col[2] and the keyword
    // TFORM3.
    for (int n = 1; n <= tab->tfields; n++) {
        const _FITSTCol &c = tab->col[n - 1];
        // The TFORMn text as written in the header, trailing blanks cut; the string is freed with
        // std::free, and a missing keyword gives an empty string, printed as null.
        char *tform = ft_headgets(h->head, "TFORM", n, nullptr, nullptr);
        std::string form = tform ? rtrim(tform) : "";
        std::free(tform);
        out->row({n, text(c.name), std::string(1, static_cast<char>(c.type)), c.n, c.offset,
                  c.width, text(c.unit), text(c.format), text(form.c_str())});
    }
    out->finish();
    return 0;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("FILE", o->file, "the FITS file (FILE[EXT] chooses the HDU)")->required();
    app.add_option("-e,--ext", o->ext, "the table HDU (default: the first table)")
        ->type_name("EXT");
    addformat(app, o->format);
    return [o] { return run(*o); };
}

} // namespace

Command cmd_columns() {
    return {"columns", "the columns of a table HDU", setup};
}

} // namespace tool
