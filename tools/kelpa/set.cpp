// set.cpp -- `kelpa set`: writes keywords into one header, each value with the type its text
// says (integer, real, logical, string), keeping comments unless one is given.
#include "command.h"
#include "edit.h"
#include "keys.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fmt/core.h>
#include <memory>
#include <regex>

namespace tool {

namespace {

struct Options {
    std::string file;
    std::vector<std::string> words;
    std::string ext;
    std::string comment;
    bool hascomment = false;
};

struct Edit {
    std::string name;  // normalised
    std::string shown; // as given
    FITSType type;
    std::string text; // strings
    long long integer = 0;
    double real = 0;
    bool logical = false;
};

// Keywords that describe the data unit's layout: changing or deleting them would make the file
// read its data wrongly.
bool structural(const std::string &key) {
    static const std::regex re(
        "SIMPLE|XTENSION|BITPIX|NAXIS[0-9]*|PCOUNT|GCOUNT|GROUPS|TFIELDS|TFORM[0-9]+|TBCOL[0-9]+|"
        "THEAP|END|ZIMAGE|ZBITPIX|ZNAXIS[0-9]*|ZTILE[0-9]+|ZCMPTYPE");
    return std::regex_match(key, re);
}

bool printable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

Edit parseword(const std::string &word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos)
        throw Failure(fmt::format("set: expected KEY=VALUE, not \"{}\"", word));
    Edit e;
    e.shown = word.substr(0, eq);
    e.name = keyname(e.shown);
    std::string v = word.substr(eq + 1);
    if (structural(e.name))
        throw Failure(fmt::format("{}: describes the data unit; not changed", e.name));
    if (e.name == "HISTORY" || e.name == "COMMENT" || e.name == "CONTINUE" || e.name == "HIERARCH")
        throw Failure(fmt::format("{}: commentary cards have no value to set", e.name));
    if (!printable(v))
        throw Failure(fmt::format("{}: only printable ASCII fits in a header", e.name));
    static const std::regex integer("[+-]?[0-9]+");
    static const std::regex real("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eEdD][+-]?[0-9]+)?");
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
        e.type = FT_STRING;
        e.text = v.substr(1, v.size() - 2);
        for (size_t p = 0; (p = e.text.find("''", p)) != std::string::npos; p++) e.text.erase(p, 1);
    } else if (v == "T" || v == "F") {
        e.type = FT_LOGICAL;
        e.logical = v == "T";
    } else if (std::regex_match(v, integer)) {
        e.type = FT_WIDE;
        errno = 0;
        e.integer = std::strtoll(v.c_str(), nullptr, 10);
        if (errno == ERANGE) {
            // Longer than 64 bits: written as the digits stand (no sign +, no leading zeros).
            e.type = FT_VALUE;
            bool neg = v[0] == '-';
            size_t d = v.find_first_not_of("+-0");
            e.text = (neg ? "-" : "") + v.substr(d);
        }
    } else if (std::regex_match(v, real)) {
        e.type = FT_REAL;
        std::string t = v;
        for (char &c : t)
            if (c == 'd' || c == 'D') c = 'E';
        e.real = std::strtod(t.c_str(), nullptr);
        if (!std::isfinite(e.real))
            throw Failure(fmt::format("{}: real {} out of range", e.name, v));
    } else {
        e.type = FT_STRING;
        e.text = v;
    }
    return e;
}

// Writes one keyword through the keyword layer: reals with the fewest digits that read back,
// strings of any length on CONTINUE cards, HIERARCH names as HIERARCH cards.
void apply(FITSHead fits, const Edit &e, const char *comm) {
    const void *value = nullptr;
    int logical = e.logical;
    switch (e.type) {
    case FT_LOGICAL:
        value = &logical;
        break;
    case FT_WIDE:
        value = &e.integer;
        break;
    case FT_REAL:
        value = &e.real;
        break;
    default:
        value = e.text.c_str();
    }
    if (ft_keyset(fits, e.name.c_str(), e.type, value, -1, comm, FT_KEEP, nullptr) < 0)
        throw Failure(fmt::format("{}: {}", e.shown, ft_strerror(ft_error())));
}

int run(const Options &o) {
    std::vector<Edit> edits;
    for (const auto &w : o.words) edits.push_back(parseword(w));
    if (!printable(o.comment)) throw Failure("comment: only printable ASCII fits in a header");
    std::optional<Ext> ext;
    if (!o.ext.empty()) ext = parseext(o.ext);
    std::vector<std::string> names;
    for (const auto &e : edits) names.push_back(e.name);
    edithdu(o.file, ext, "set", names, [&](FITSHead fits) {
        // A keyword keeps its comment unless one is given.
        for (const auto &e : edits)
            apply(fits, e,
                  o.hascomment ? (o.comment.empty() ? nullptr : o.comment.c_str()) : FT_Comment);
    });
    return 0;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("FILE", o->file, "the FITS file (FILE[EXT] chooses the HDU)")->required();
    app.add_option("KEY=VALUE", o->words,
                   "a keyword (HIERARCH names with or without the word) and its value: an "
                   "integer, a real, T or F, or a string of any length ('quotes' make any text "
                   "a string)")
        ->required();
    app.add_option("-e,--ext", o->ext, "the HDU (index, EXTNAME or NAME,VER; default 0)")
        ->type_name("EXT");
    CLI::Option *c = app.add_option("-c,--comment", o->comment, "the comment of the cards set")
                         ->type_name("COMMENT");
    return [o, c] {
        o->hascomment = c->count() > 0;
        return run(*o);
    };
}

} // namespace

Command cmd_set() {
    return {"set", "set keywords of a header in place", setup};
}

} // namespace tool
