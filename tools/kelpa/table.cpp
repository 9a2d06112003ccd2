// table.cpp -- `kelpa table`: the rows of a table HDU as physical values (TSCALn and TZEROn
// applied, nulls empty, strings trimmed, variable-length arrays read from the heap), of every
// column or of those chosen, over all rows or a range.
#include "command.h"

#include <charconv>
#include <fmt/core.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace tool {

namespace {

using json = nlohmann::ordered_json;

struct Options {
    std::string file;
    std::string ext;
    std::vector<std::string> columns; // names or numbers, each word may hold several, by commas
    std::string rows;                 // FIRST:COUNT
    Format format = Format::Table;
};

// A whole decimal number of at least 0 (a count or a row number), or -1.
long long number(const std::string &s) {
    long long v = -1;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && v >= 0 ? v : -1;
}

// -r FIRST:COUNT (rows from 1), FIRST: or FIRST alone (to the last row): the first row's index
// from 0 and the count (-1: to the end).
void parserows(const std::string &word, long long &first, long long &count) {
    const size_t colon = word.find(':');
    const long long f = number(word.substr(0, colon));
    count = -1;
    if (colon != std::string::npos && colon + 1 < word.size()) {
        count = number(word.substr(colon + 1));
        if (count < 0) throw UsageError("-r " + word + ": COUNT must be a count from 0");
    }
    if (f < 1) throw UsageError("-r " + word + ": FIRST must be a row number from 1");
    first = f - 1;
}

std::string realtext(double x, bool single) {
    return single ? fmt::format("{}", static_cast<float>(x)) : fmt::format("{}", x);
}

// One value as text (for the table, TSV and CSV formats) and as JSON. In a list, a null is
// shown "-" and a string in quotes.
void element(const FITSValue &v, bool single, bool inlist, std::string &text, json &j) {
    switch (v.kind) {
    case FT_VINT:
        text = std::to_string(v.i), j = v.i;
        break;
    case FT_VUINT:
        text = std::to_string(static_cast<unsigned long long>(v.i));
        j = static_cast<unsigned long long>(v.i);
        break;
    case FT_VREAL:
        text = realtext(v.re, single), j = v.re;
        if (!std::isfinite(v.re)) j = text; // JSON has no infinities
        break;
    case FT_VLOGICAL:
        text = v.i ? "T" : "F", j = v.i != 0;
        break;
    case FT_VBIT:
        text = v.i ? "1" : "0", j = v.i;
        break;
    case FT_VSTRING:
        text.assign(v.s, static_cast<size_t>(v.len));
        j = json(text); // bytes outside UTF-8 are refused by dump below
        if (inlist) text = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
        break;
    case FT_VCOMPLEX:
        text = "(" + realtext(v.re, single) + "," + realtext(v.im, single) + ")";
        j = json::array({v.re, v.im});
        break;
    default:
        text = inlist ? "-" : "", j = nullptr;
    }
}

// A cell of the output from the values of a table cell.
Cell cell(const FITSValue *v, long long n, const FITSColumnInfo &info) {
    const bool single = info.single != 0;
    std::string text;
    json j;
    if (!info.array) {
        if (n < 1 || v[0].kind == FT_VNULL) return Cell::null();
        element(v[0], single, false, text, j);
        if (v[0].kind == FT_VSTRING) return Cell(text);
        if (v[0].kind == FT_VLOGICAL) return Cell::logical(v[0].i != 0);
        return Cell::raw(text, j.dump());
    }
    json list = json::array();
    std::string joined;
    // Bits run together as one word of digits; other values are separated by blanks.
    const char *sep = info.kind == FT_VBIT ? "" : " ";
    for (long long k = 0; k < n; k++) {
        element(v[k], single, true, text, j);
        if (k) joined += sep;
        joined += text;
        list.push_back(std::move(j));
    }
    return Cell::raw(joined, list.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The HDU asked for, or the first table.
Hdu *findtable(Walk &walk, const std::optional<Ext> &ext, const std::string &path) {
    Hdu *h = nullptr;
    while ((h = walk.next()))
        if (ext ? h->is(*ext) : h->index > 0 && h->head->table) break;
    if (!h) {
        walk.check();
        if (ext) throw Failure(missing(*ext));
        throw Failure(fmt::format("{}: no table HDU", path));
    }
    if (!h->head->table) throw Failure(fmt::format("HDU {} is not a table", h->index));
    return h;
}

int run(const Options &o) {
    Target t = splittarget(o.file);
    std::optional<Ext> ext = t.ext;
    if (!o.ext.empty()) {
        if (ext) throw UsageError("the HDU is chosen twice ([EXT] and -e)");
        ext = parseext(o.ext);
    }
    long long first = 0, count = -1;
    if (!o.rows.empty()) parserows(o.rows, first, count);

    auto in = Input::open(t.path);
    Walk walk(*in);
    Hdu *h = findtable(walk, ext, t.path);
    FITSTableValues tv = ft_tableread(in->chan, h->head, first, count);
    walk.taken();
    if (!tv) {
        std::string why = in->readerror();
        throw Failure(fmt::format("{}: HDU {}: {}", t.path, h->index,
                                  why.empty() ? ft_strerror(ft_error()) : why));
    }
    std::unique_ptr<_FITSTableValues, void (*)(FITSTableValues)> hold(tv, ft_tablevaluesfree);

    // The columns asked for, in the order asked, else all.
    std::vector<int> cols;
    for (const std::string &word : o.columns) {
        size_t from = 0;
        while (from <= word.size()) {
            size_t comma = std::min(word.find(',', from), word.size());
            std::string name = word.substr(from, comma - from);
            int c = ft_tablecolfind(tv, name.c_str());
            if (c < 0) throw Failure(fmt::format("HDU {} has no column {}", h->index, name));
            cols.push_back(c);
            from = comma + 1;
        }
    }
    if (o.columns.empty())
        for (int c = 0; c < ft_tablencols(tv); c++) cols.push_back(c);

    std::vector<Column> heads = {{"ROW", true}};
    std::vector<FITSColumnInfo> infos;
    for (int c : cols) {
        FITSColumnInfo info;
        ft_tablecolinfo(tv, c, &info);
        infos.push_back(info);
        Column col{*info.name ? info.name : fmt::format("COL{}", c + 1)};
        col.right = !info.array && info.kind != FT_VSTRING && info.kind != FT_VLOGICAL;
        col.keepcase = true;
        heads.push_back(col);
    }
    auto out = makeoutput(o.format, heads);
    std::vector<FITSValue> values(64);
    const long long nrows = ft_tablenrows(tv), row0 = ft_tablefirstrow(tv);
    for (long long r = 0; r < nrows; r++) {
        std::vector<Cell> line = {row0 + r + 1};
        for (size_t k = 0; k < cols.size(); k++) {
            long long n =
                ft_tablecell(tv, r, cols[k], values.data(), static_cast<long long>(values.size()));
            if (n > static_cast<long long>(values.size())) {
                values.resize(static_cast<size_t>(n));
                n = ft_tablecell(tv, r, cols[k], values.data(), n);
            }
            if (n < 0) {
                out->flush();
                throw Failure(fmt::format("{}: HDU {} row {} column {}: {}", t.path, h->index,
                                          row0 + r + 1, heads[k + 1].heading,
                                          ft_error() == FT_EBADDATA
                                              ? "array descriptor outside the heap"
                                              : ft_strerror(ft_error())));
            }
            line.push_back(cell(values.data(), n, infos[k]));
        }
        out->row(std::move(line));
    }
    out->finish();
    return 0;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("FILE", o->file, "the FITS file (FILE[EXT] chooses the HDU)")->required();
    app.add_option("-e,--ext", o->ext, "the table HDU (default: the first table)")
        ->type_name("EXT");
    app.add_option("-c,--columns", o->columns,
                   "the columns, by TTYPE (any case) or number from 1, separated by commas "
                   "(default: all)")
        ->type_name("COL,...");
    app.add_option("-r,--rows", o->rows,
                   "the rows: FIRST:COUNT, FIRST: or FIRST (from row 1; default: all)")
        ->type_name("FIRST:COUNT");
    addformat(app, o->format);
    return [o] { return run(*o); };
}

} // namespace

Command cmd_table() {
    return {"table", "the rows of a table HDU as physical values", setup};
}

} // namespace tool
