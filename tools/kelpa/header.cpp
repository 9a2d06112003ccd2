// header.cpp -- `kelpa header`: the cards of the chosen HDUs of each file, all or those whose
// keyword matches a glob pattern; as card images in the table format, as keyword records in
// the others.
#include "command.h"
#include "keys.h"

#include <fmt/core.h>
#include <fnmatch.h>
#include <memory>

namespace tool {

namespace {

// The -e words, the -k globs and --stored as given on the command line; the -e words are parsed
// once per run, before any file is read.
struct Options {
    std::vector<std::string> files;
    std::vector<std::string> exts;
    std::vector<std::string> patterns;
    Format format = Format::Table;
    bool stored = false;
};

// Whether a keyword record matches one of the patterns (all without patterns): the keyword,
// or for a HIERARCH card its name with and without the word HIERARCH.
bool wanted(const std::vector<std::string> &patterns, const KeyRecord &k) {
    // With no -k pattern every record passes, the END card included in the table format.
    if (patterns.empty()) return true;
    for (const auto &p : patterns) {
        // FNM_CASEFOLD makes the match ignore case, so "naxis*" matches NAXIS1.
        if (fnmatch(p.c_str(), k.keyword.c_str(), FNM_CASEFOLD) == 0) return true;
        // A HIERARCH record is also tried by its name alone and with the word in front, so both
        // "ESO*" and "HIERARCH ESO*" match HIERARCH ESO DET.
        if (k.hierarch && (fnmatch(p.c_str(), k.name.c_str(), FNM_CASEFOLD) == 0 ||
                           fnmatch(p.c_str(), ("HIERARCH " + k.name).c_str(), FNM_CASEFOLD) == 0))
            return true;
    }
    return false;
}

int run(const Options &o) {
    std::vector<Ext> exts;
    for (const auto &e : o.exts) exts.push_back(parseext(e));
    auto out = makeoutput(o.format, {{"FILE"}, {"HDU", true}, {"KEYWORD"}, {"VALUE"}, {"COMMENT"}});
    const bool table = o.format == Format::Table;
    int status = 0;
    for (const auto &arg : o.files) {
        Target t = splittarget(arg);
        // The -e choices of every file plus this file's own [EXT]; an empty list shows every HDU.
        // found[i] records whether choice i met an HDU.
        std::vector<Ext> chosen = exts;
        if (t.ext) chosen.push_back(*t.ext);
        std::vector<bool> found(chosen.size());
        std::unique_ptr<Input> in;
        // A file that cannot be opened is reported and skipped, with exit status 1; the other
        // files are still printed.
        try {
            in = Input::open(t.path);
        } catch (const Failure &e) {
            report(e.what());
            status = 1;
            continue;
        }
        if (o.files.size() > 1 && table) out->section(arg + ":");
        Walk walk(*in);
        int printed = 0;
        while (Hdu *h = walk.next()) {
            bool hit = chosen.empty();
            for (size_t i = 0; i < chosen.size(); i++)
                if (h->is(chosen[i])) hit = found[i] = true;
            if (!hit) continue;
            // The post-increment puts a rule before every printed HDU but the first. The title is
            // padded with dashes to 80 columns: "---- HDU 2 SCI" is 14 characters, then a blank
            // and 65 dashes. rtrim drops the trailing blank left when EXTNAME is empty.
            if (table && printed++) {
                std::string title = rtrim(fmt::format("---- HDU {} {}", h->index, h->extname));
                out->text(title + " " +
                          std::string(title.size() < 79 ? 79 - title.size() : 0, '-'));
            }
            // A tile-compressed image shows the header of its image unless --stored.
            std::unique_ptr<_FITSHead, void (*)(FITSHead)> img(
                o.stored ? nullptr : imageheader(h->head), [](FITSHead x) { ft_headfree(x, 1); });
            FITSHead shown = img ? img.get() : h->head;
            for (const KeyRecord &k : keyrecords(shown)) {
                if (!wanted(o.patterns, k)) continue;
                if (table) {
                    // A record may span several cards starting at k.slot, and each of them is
                    // printed as its own card image.
                    for (int c = 0; c < k.ncards; c++)
                        out->text(cardline(shown->cards[k.slot + c]));
                } else if (k.keyword != "END") {
                    out->row(
                        {arg, h->index, k.hierarch ? k.name : k.keyword, k.value(), k.comment});
                }
            }
        }
        // Rows are flushed first so that the HDUs read before a fault come out ahead of the
        // message.
        out->flush();
        if (!walk.fault().empty()) {
            report(fmt::format("{}: {}", in->name, walk.fault()));
            status = 1;
        }
        for (size_t i = 0; i < chosen.size(); i++)
            if (!found[i] && walk.fault().empty()) {
                report(o.files.size() > 1 ? fmt::format("{}: {}", arg, missing(chosen[i]))
                                          : missing(chosen[i]));
                status = 1;
            }
    }
    out->finish();
    return status;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("FILE", o->files, "FITS files")->required();
    app.add_option("-e,--ext", o->exts, "an HDU to print (index, EXTNAME or NAME,VER); repeatable")
        ->type_name("EXT")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("-k,--key", o->patterns,
                   "only the cards whose keyword matches this glob pattern (any case); repeatable")
        ->type_name("PATTERN")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all();
    app.add_flag("--stored", o->stored,
                 "of a tile-compressed image, the cards of the table that holds it "
                 "(default: the header of the image)");
    addformat(app, o->format);
    return [o] { return run(*o); };
}

} // namespace

Command cmd_header() {
    return {"header", "the cards of the HDUs of each file", setup};
}

} // namespace tool
