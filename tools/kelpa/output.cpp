// output.cpp -- the four record formatters (aligned table, TSV, CSV after RFC 4180, one JSON
// document), standard output with its failure kept, and the progress line.
#include "output.h"

#include "kelpa.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace tool {

// The list is built once, on the first call, and the same vector is returned to every caller.
const std::vector<std::pair<std::string, Format>> &formatwords() {
    static const std::vector<std::pair<std::string, Format>> words = {{"table", Format::Table},
                                                                      {"tsv", Format::Tsv},
                                                                      {"csv", Format::Csv},
                                                                      {"json", Format::Json}};
    return words;
}

// ---- cells -----------------------------------------------------------------------------------

Cell Cell::number(std::string written) {
    Cell c(std::move(written));
    c.kind = Number;
    return c;
}

Cell Cell::logical(bool b) {
    Cell c(b ? "T" : "F");
    c.kind = Bool;
    c.truth = b;
    return c;
}

// An empty list shows as "-". {24,16} with sep "x" shows as "24x16" and goes to JSON as [24,16].
Cell Cell::list(std::vector<long long> v, const char *sep) {
    std::string text;
    for (size_t i = 0; i < v.size(); i++) text += (i ? sep : "") + std::to_string(v[i]);
    Cell c(text.empty() ? std::string("-") : text);
    c.kind = Numbers;
    c.values = std::move(v);
    return c;
}

Cell Cell::raw(std::string text, std::string jsontext) {
    Cell c(std::move(text));
    c.kind = Json;
    c.jsontext = std::move(jsontext);
    return c;
}

// Only the first character decides a logical, so "T" or "t" is true and anything else, the empty
// text included, is false. An unknown type becomes a null cell, and other types such as strings
// and commentary stay text.
Cell Cell::fits(int type, std::string value) {
    switch (type) {
    case FT_LOGICAL:
        return logical(!value.empty() && (value[0] == 'T' || value[0] == 't'));
    case FT_INTEGER:
    case FT_WIDE:
    case FT_REAL:
        return number(std::move(value));
    case FT_UNKNOWN:
        return null();
    default:
        return Cell(std::move(value));
    }
}

namespace {

using json = nlohmann::ordered_json;

// A FITS number as JSON: an integer when it is one that fits 64 bits, else a finite real;
// anything else (a complex pair, an integer of a hundred digits) stays text.
json numberjson(const std::string &text) {
    std::string t = text;
    // FITS may write a real's exponent with D, which becomes E so strtod can read it. "1.5D3"
    // fails strtoll at the dot, then reads as 1500.0.
    for (char &c : t)
        if (c == 'D' || c == 'd') c = 'E';
    const char *s = t.c_str();
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(s, &end, 10);
    // The whole text must be consumed: "42" becomes the integer 42. An integer out of range sets
    // errno and falls through to the real reading.
    if (end != s && *end == '\0' && errno == 0) return n;
    errno = 0;
    double d = std::strtod(s, &end);
    if (end != s && *end == '\0' && errno == 0 && std::isfinite(d)) return d;
    // Text that neither reading accepts, such as a complex pair or an infinity, goes out
    // unchanged, with any D kept.
    return text;
}

json celljson(const Cell &c) {
    switch (c.kind) {
    case Cell::Null:
        return nullptr;
    case Cell::Number:
        return numberjson(c.text);
    case Cell::Bool:
        return c.truth;
    case Cell::Numbers:
        return json(c.values);
    case Cell::Json:
        // The Json kind's text is parsed here, and json::parse throws on text that is not JSON.
        return json::parse(c.jsontext);
    default:
        return c.text;
    }
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class TableOut : public Output {
  public:
    TableOut(std::vector<Column> cols, std::string sep)
        : cols(std::move(cols)), sep(std::move(sep)) {}
    // Rows are only held here; they reach standard output when print runs from section, text,
    // flush or finish.
    void row(std::vector<Cell> cells) override { rows.push_back(std::move(cells)); }
    // A blank line separates this title from anything printed before it, so the first title of the
    // run gets none.
    void section(const std::string &title) override {
        print();
        if (printed) emit("\n");
        emit(title + "\n");
        printed = true;
    }
    void text(const std::string &line) override {
        print();
        emit(line + "\n");
        printed = true;
    }
    void finish() override { print(); }
    void flush() override { print(); }

  private:
    std::vector<Column> cols;
    std::string sep;
    std::vector<std::vector<Cell>> rows;
    bool printed = false;

    static const std::string &shown(const Cell &c) {
        static const std::string dash = "-";
        return c.kind == Cell::Null ? dash : c.text;
    }

    // Widths cover headings and held cells, hidden columns included, though hidden ones are
    // skipped when lines are built. For example, heading "HDU" with cells "0" and "12" gives width
    // 3, and a right-aligned column pads "0" to "  0".
    void print() {
        if (rows.empty()) return;
        std::vector<size_t> width(cols.size());
        for (size_t i = 0; i < cols.size(); i++) width[i] = cols[i].heading.size();
        for (const auto &r : rows)
            for (size_t i = 0; i < cols.size() && i < r.size(); i++)
                width[i] = std::max(width[i], shown(r[i]).size());
        auto line = [&](auto cell) {
            std::string out;
            bool first = true;
            for (size_t i = 0; i < cols.size(); i++) {
                if (cols[i].tablehide) continue;
                if (!first) out += sep;
                first = false;
                const std::string &v = cell(i);
                std::string pad(width[i] > v.size() ? width[i] - v.size() : 0, ' ');
                out += cols[i].right ? pad + v : v + pad;
            }
            // Trailing padding and separators are cut, so a left-aligned last column leaves no
            // blanks at the end of the line.
            out.erase(out.find_last_not_of(" \t") + 1);
            emit(out + "\n");
        };
        line([&](size_t i) -> const std::string & { return cols[i].heading; });
        static const std::string none;
        for (const auto &r : rows)
            line(
                [&](size_t i) -> const std::string & { return i < r.size() ? shown(r[i]) : none; });
        // Clearing the rows makes the next print a new aligned block with its own heading line and
        // widths.
        rows.clear();
        printed = true;
    }
};

// Text by lines: a heading line, then one line per record, each made by `line` from the texts
// of its cells (a null cell as an empty text).
class LinesOut : public Output {
  public:
    using Encode = std::string (*)(const std::vector<std::string> &);
    // The heading line is emitted at construction, so TSV and CSV print it even when no row
    // follows.
    LinesOut(const std::vector<Column> &cols, Encode line) : line(line) {
        std::vector<std::string> h;
        for (const auto &c : cols) h.push_back(c.heading);
        emit(line(h));
    }
    void row(std::vector<Cell> cells) override {
        std::vector<std::string> v;
        for (const auto &c : cells) v.push_back(c.kind == Cell::Null ? "" : c.text);
        emit(line(v));
    }
    void finish() override {}

  private:
    Encode line;
};

// A TSV line: a TAB, newline, carriage return or backslash inside a value is written as \t, \n,
// \r or \\.
std::string tsvline(const std::vector<std::string> &v) {
    std::string line;
    for (size_t i = 0; i < v.size(); i++) {
        if (i) line += '\t';
        for (char c : v[i]) {
            switch (c) {
            case '\t':
                line += "\\t";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\\':
                line += "\\\\";
                break;
            default:
                line += c;
            }
        }
    }
    return line + "\n";
}

// A CSV record after RFC 4180: it ends in CRLF, a field holding a comma, quote, CR or LF is
// quoted with its quotes doubled.
std::string csvline(const std::vector<std::string> &v) {
    std::string line;
    for (size_t i = 0; i < v.size(); i++) {
        if (i) line += ',';
        if (v[i].find_first_of(",\"\r\n") == std::string::npos) {
            line += v[i];
            continue;
        }
        line += '"';
        // A value holding a quote or comma, such as a"b,c, is written as "a""b,c".
        for (char c : v[i]) line += c == '"' ? std::string("\"\"") : std::string(1, c);
        line += '"';
    }
    return line + "\r\n";
}

// JSON: one array of objects, one per record, keys in column order.
class JsonOut : public Output {
  public:
    explicit JsonOut(std::vector<Column> cols) : cols(std::move(cols)), doc(json::array()) {}
    void row(std::vector<Cell> cells) override {
        json obj = json::object();
        for (size_t i = 0; i < cols.size() && i < cells.size(); i++)
            obj[cols[i].keepcase ? cols[i].heading : lower(cols[i].heading)] = celljson(cells[i]);
        doc.push_back(std::move(obj));
    }
    void finish() override {
        // Header text is ASCII; a stray byte that is no UTF-8 becomes U+FFFD, not a failure.
        emit(doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
        doc = json::array();
    }

  private:
    std::vector<Column> cols;
    json doc;
};

// Set by the first failed write or flush. From then on emit writes nothing, and main turns the
// flag into exit status 1.
bool failed = false;

} // namespace

std::unique_ptr<Output> makeoutput(Format f, std::vector<Column> columns, const std::string &sep) {
    switch (f) {
    case Format::Tsv:
        return std::make_unique<LinesOut>(columns, tsvline);
    case Format::Csv:
        return std::make_unique<LinesOut>(columns, csvline);
    case Format::Json:
        return std::make_unique<JsonOut>(std::move(columns));
    default:
        return std::make_unique<TableOut>(std::move(columns), sep);
    }
}

void emit(const std::string &s) {
    if (failed) return;
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) failed = true;
}

void emitflush() {
    if (!failed && std::fflush(stdout) != 0) failed = true;
}

bool outputfailed() {
    // ferror also reports an error the C library recorded on stdout outside emit and emitflush.
    return failed || std::ferror(stdout);
}

// ---- progress --------------------------------------------------------------------------------

std::string humanbytes(long long n) {
    static const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    // Below 1024 the count is shown exactly. Above that it is divided by 1024 until under 1024 or
    // at PiB, so 5368709120 gives 5.0 GiB and 1536 gives 1.5 KiB.
    if (n < 1024) return fmt::format("{} B", n);
    double v = static_cast<double>(n);
    int u = -1;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        u++;
    }
    return fmt::format("{:.1f} {}", v, units[u]);
}

// Whether standard error is a terminal is fixed at construction. start also seeds last, so the
// first line waits the full second.
Progress::Progress(std::string what, long long total)
    : what(std::move(what)), total(total), tty(isatty(STDERR_FILENO) == 1),
      start(std::chrono::steady_clock::now()), last(start) {}

Progress::~Progress() {
    // \r returns to column 0 and ESC [K clears to the end of the line, removing the progress text.
    // Nothing is written when no line was ever shown.
    if (shown) std::fputs("\r\033[K", stderr);
}

void Progress::update(long long done) {
    if (!tty) return;
    auto now = std::chrono::steady_clock::now();
    // Nothing is shown in the first second, then at most one line per 100 ms.
    if (now - start < std::chrono::seconds(1) || now - last < std::chrono::milliseconds(100))
        return;
    last = now;
    shown = true;
    // 50 done of 200 gives 25%, while a total of 0 or less shows 0% instead of dividing by it.
    int pct = total > 0
                  ? static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total))
                  : 0;
    std::fputs(fmt::format("\rkelpa: {} {}%\033[K", what, pct).c_str(), stderr);
    std::fflush(stderr);
}

} // namespace tool
