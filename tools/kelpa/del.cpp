// del.cpp -- `kelpa del`: deletes keywords (every card of each) from one header; nothing is
// deleted when one of them is missing.
#include "command.h"
#include "edit.h"
#include "keys.h"

#include <fmt/core.h>
#include <memory>
#include <regex>

namespace tool {

namespace {

struct Options {
    std::string file;
    std::vector<std::string> keys;
    std::string ext;
};

// regex_match must match the whole name, so NAXIS, NAXIS1 and NAXIS12 are refused while TFORM and
// TBCOL need at least one digit after them.
bool structural(const std::string &key) {
    static const std::regex re(
        "SIMPLE|XTENSION|BITPIX|NAXIS[0-9]*|PCOUNT|GCOUNT|GROUPS|TFIELDS|TFORM[0-9]+|TBCOL[0-9]+|"
        "THEAP|END|ZIMAGE|ZBITPIX|ZNAXIS[0-9]*|ZTILE[0-9]+|ZCMPTYPE");
    return std::regex_match(key, re);
}

// Every word is normalised and checked before the file is opened, so one refused name stops the
// command with nothing changed.
int run(const Options &o) {
    std::vector<std::string> names;
    for (const auto &k : o.keys) {
        std::string n = keyname(k);
        if (structural(n))
            throw Failure(fmt::format("{}: describes the data unit; not changed", n));
        if (n == "HIERARCH" || n == "CONTINUE")
            throw Failure(
                fmt::format("{}: not a keyword of its own; name the keyword it belongs to", n));
        names.push_back(n);
    }
    std::optional<Ext> ext;
    if (!o.ext.empty()) ext = parseext(o.ext);
    // The names go as the touched keywords, so the check after the edit lets their cards vanish
    // and no others.
    edithdu(o.file, ext, "del", names, [&](FITSHead fits) {
        // All names are looked up before any is deleted, so a missing one leaves the header as it
        // was; the message repeats the word as typed, not its normalised name.
        for (size_t i = 0; i < names.size(); i++)
            if (!findkey(fits, names[i]))
                throw Failure(fmt::format("{}: no such keyword", o.keys[i]));
        for (const auto &n : names)
            if (ft_keydel(fits, n.c_str(), 1) < 0)
                throw Failure(fmt::format("{}: {}", n, ft_strerror(ft_error())));
        // The last pass fails the edit if any card of a named keyword is still there after
        // ft_keydel.
        for (const auto &n : names)
            if (findkey(fits, n)) throw Failure(fmt::format("{}: cannot delete", n));
    });
    return 0;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("FILE", o->file, "the FITS file (FILE[EXT] chooses the HDU)")->required();
    // KEY takes every remaining positional word, one keyword or more.
    app.add_option("KEY", o->keys, "keywords to delete (every card of each)")->required();
    app.add_option("-e,--ext", o->ext, "the HDU (index, EXTNAME or NAME,VER; default 0)")
        ->type_name("EXT");
    return [o] { return run(*o); };
}

} // namespace

Command cmd_del() {
    return {"del", "delete keywords of a header", setup};
}

} // namespace tool
