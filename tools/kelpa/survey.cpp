// survey.cpp -- `kelpa survey`: chosen keywords of many files, one row per file (or per HDU),
// read from the header blocks alone, files in parallel; a file that cannot be read gets its
// reason in the ERROR column and the survey goes on.
#include "command.h"
#include "keys.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fmt/core.h>
#include <memory>
#include <thread>

namespace tool {

namespace {

namespace fs = std::filesystem;

struct Options {
    std::vector<std::string> paths;
    std::vector<std::string> keys;
    std::string ext;
    bool recursive = false;
    int jobs = 0;
    Format format = Format::Table;
};

// Names a directory walk takes: FITS files, plain or compressed.
bool fitsname(const std::string &name) {
    std::string n = upper(name);
    for (const char *end : {".FITS", ".FIT", ".FTS", ".FZ", ".FITS.GZ", ".FIT.GZ", ".FTS.GZ"}) {
        size_t len = std::strlen(end);
        if (n.size() > len && n.compare(n.size() - len, len, end) == 0) return true;
    }
    return false;
}

std::vector<std::string> collect(const Options &o, int &status) {
    std::vector<std::string> files;
    for (const auto &p : o.paths) {
        std::error_code ec;
        if (p == "-" || !fs::is_directory(p, ec)) {
            files.push_back(p);
            continue;
        }
        std::vector<std::string> found;
        auto take = [&](const fs::directory_entry &e) {
            std::error_code e2;
            if (e.is_regular_file(e2) && fitsname(e.path().filename().string()))
                found.push_back(e.path().string());
        };
        auto opts = fs::directory_options::skip_permission_denied;
        if (o.recursive) {
            for (auto it = fs::recursive_directory_iterator(p, opts, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                take(*it);
        } else {
            for (auto it = fs::directory_iterator(p, opts, ec);
                 !ec && it != fs::directory_iterator(); it.increment(ec))
                take(*it);
        }
        if (ec) {
            report(fmt::format("{}: {}", p, ec.message()));
            status = 1;
        }
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

using Row = std::vector<Cell>;

// The rows of one file: its HDUs' values of the keys, or the reason it could not be read.
std::vector<Row> surveyfile(const std::string &arg, const std::vector<std::string> &norms,
                            const std::optional<Ext> &ext) {
    std::vector<Row> rows;
    auto failed = [&](const Cell &hdu, std::string why) {
        // The reason without the path, which the FILE column shows.
        if (why.rfind(arg + ": ", 0) == 0) why = why.substr(arg.size() + 2);
        Row r = {arg};
        if (ext) r.push_back(hdu);
        r.resize(r.size() + norms.size());
        r.push_back(why);
        rows.push_back(std::move(r));
    };
    try {
        Target t = splittarget(arg);
        std::optional<Ext> want = t.ext ? t.ext : ext;
        auto in = Input::open(t.path);
        Walk walk(*in);
        bool found = false;
        while (Hdu *h = walk.next()) {
            if (want ? !h->is(*want) : h->index != 0) continue;
            found = true;
            Row r = {arg};
            if (ext) r.push_back(h->index);
            for (const auto &n : norms) {
                auto k = findkey(h->head, n);
                r.push_back(k && k->type != FT_COMMENT ? k->value() : Cell::null());
            }
            r.push_back(Cell::null());
            rows.push_back(std::move(r));
            if (!want || !want->all) break;
        }
        if (!walk.fault().empty())
            failed(Cell::null(), walk.fault());
        else if (!found)
            failed(Cell::null(), missing(want ? *want : parseext("0")));
    } catch (const std::exception &e) {
        failed(Cell::null(), e.what());
    }
    return rows;
}

int run(const Options &o) {
    std::vector<std::string> names, norms;
    for (const auto &k : o.keys) {
        size_t from = 0;
        // KEY[,KEY...]: HIERARCH names hold blanks, never commas.
        while (from <= k.size()) {
            size_t comma = k.find(',', from);
            std::string one =
                k.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            if (!one.empty()) {
                names.push_back(one);
                norms.push_back(keyname(one));
            }
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    if (norms.empty()) throw UsageError("no keyword to survey (-k KEY)");
    std::optional<Ext> ext;
    if (!o.ext.empty()) ext = parseext(o.ext, true);
    int status = 0;
    std::vector<std::string> files = collect(o, status);

    std::vector<std::vector<Row>> results(files.size());
    std::atomic<size_t> next{0}, done{0};
    auto work = [&] {
        for (size_t i; (i = next++) < files.size();) {
            results[i] = surveyfile(files[i], norms, ext);
            done++;
        }
    };
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    size_t jobs = o.jobs > 0 ? static_cast<size_t>(o.jobs) : std::min<size_t>(hw, 16);
    jobs = std::max<size_t>(1, std::min(jobs, files.size() / 16 + 1));
    std::vector<std::thread> threads;
    for (size_t j = 1; j < jobs; j++)
        threads.emplace_back([&] {
            work();
            Tcl_FinalizeThread(); // the channel layer's per-thread state
        });
    {
        Progress progress("surveying", static_cast<long long>(files.size()));
        for (size_t i; (i = next++) < files.size();) {
            results[i] = surveyfile(files[i], norms, ext);
            done++;
            progress.update(static_cast<long long>(done));
        }
        for (auto &t : threads) t.join();
    }

    std::vector<Column> cols = {{"FILE"}};
    if (ext) cols.push_back({"HDU", true});
    for (const auto &n : names) cols.push_back({n, false, false, true});
    cols.push_back({"ERROR"});
    auto out = makeoutput(o.format, cols, "\t");
    for (auto &rows : results)
        for (auto &r : rows) {
            if (r.back().kind != Cell::Null) status = 1;
            out->row(std::move(r));
        }
    out->finish();
    return status;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("PATH", o->paths,
                   "FITS files, or directories of them (*.fits, *.fit, *.fts, "
                   "*.fz, and those with .gz)")
        ->required();
    app.add_option("-k,--key", o->keys, "keywords, by name or KEY,KEY...; repeatable")
        ->type_name("KEY[,KEY...]")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all()
        ->required();
    app.add_option("-e,--ext", o->ext, "the HDU surveyed (default 0), or all for a row per HDU")
        ->type_name("EXT");
    app.add_flag("-r,--recursive", o->recursive, "walk directories down to every level");
    app.add_option("-j,--jobs", o->jobs, "files read at once (default: one per processor)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
    addformat(app, o->format);
    app.footer("The table format is aligned and TAB-separated (cut -f works); missing keywords "
               "show as -. A file that cannot be read has its reason in the ERROR column, and "
               "makes the exit status 1.");
    return [o] { return run(*o); };
}

} // namespace

Command cmd_survey() {
    return {"survey", "chosen keywords of many files, a row each", setup};
}

} // namespace tool
