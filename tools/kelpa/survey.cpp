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

// The FITS files of a directory (and of its subdirectories with -r), sorted.
std::vector<std::string> filesof(const std::string &dir, const Options &o, int &status) {
    std::error_code ec;
    std::vector<std::string> found;
    auto take = [&](const fs::directory_entry &e) {
        std::error_code e2;
        if (e.is_regular_file(e2) && fitsname(e.path().filename().string()))
            found.push_back(e.path().string());
    };
    auto opts = fs::directory_options::skip_permission_denied;
    if (o.recursive) {
        for (auto it = fs::recursive_directory_iterator(dir, opts, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            take(*it);
    } else {
        for (auto it = fs::directory_iterator(dir, opts, ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            take(*it);
    }
    if (ec) {
        report(fmt::format("{}: {}", dir, ec.message()));
        status = 1;
    }
    std::sort(found.begin(), found.end());
    return found;
}

using Row = std::vector<Cell>;

// The rows of one file: its HDUs' values of the keys, or the reason it could not be read.
// A directory named on the command line gives no rows here and sets *dir: its files are
// surveyed once every named path has been opened (which tells directories from files without
// asking the file system twice about each path).
std::vector<Row> surveyfile(const std::string &arg, const std::vector<std::string> &norms,
                            const std::optional<Ext> &ext, bool *dir) {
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
        std::error_code ec;
        if (dir && arg != "-" && fs::is_directory(arg, ec))
            *dir = true;
        else
            failed(Cell::null(), e.what());
    }
    return rows;
}

// The rows of every file, the files read in parallel; dirs[i] set for a path that is a
// directory (when dirs is given).
std::vector<std::vector<Row>> surveyall(const std::vector<std::string> &files,
                                        const std::vector<std::string> &norms,
                                        const std::optional<Ext> &ext, int jobsasked,
                                        std::vector<char> *dirs) {
    std::vector<std::vector<Row>> results(files.size());
    if (dirs) dirs->assign(files.size(), 0);
    std::atomic<size_t> next{0}, done{0};
    auto one = [&](size_t i) {
        bool dir = false;
        results[i] = surveyfile(files[i], norms, ext, dirs ? &dir : nullptr);
        if (dir) (*dirs)[i] = 1;
        done++;
    };
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    size_t jobs = jobsasked > 0 ? static_cast<size_t>(jobsasked) : std::min<size_t>(hw, 16);
    jobs = std::max<size_t>(1, std::min(jobs, files.size() / 16 + 1));
    std::vector<std::thread> threads;
    for (size_t j = 1; j < jobs; j++)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < files.size();) one(i);
            Tcl_FinalizeThread(); // the channel layer's per-thread state
        });
    {
        Progress progress("surveying", static_cast<long long>(files.size()));
        for (size_t i; (i = next++) < files.size();) {
            one(i);
            progress.update(static_cast<long long>(done));
        }
        for (auto &t : threads) t.join();
    }
    return results;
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
    std::vector<char> dirs;
    auto results = surveyall(o.paths, norms, ext, o.jobs, &dirs);
    // The files of the directories named, surveyed in their turn and put in their place.
    if (std::find(dirs.begin(), dirs.end(), 1) != dirs.end()) {
        std::vector<std::string> files;
        std::vector<size_t> from(o.paths.size() + 1, 0);
        for (size_t i = 0; i < o.paths.size(); i++) {
            from[i] = files.size();
            if (dirs[i])
                for (auto &f : filesof(o.paths[i], o, status)) files.push_back(std::move(f));
        }
        from[o.paths.size()] = files.size();
        auto inner = surveyall(files, norms, ext, o.jobs, nullptr);
        std::vector<std::vector<Row>> all;
        for (size_t i = 0; i < o.paths.size(); i++) {
            if (!dirs[i]) {
                all.push_back(std::move(results[i]));
                continue;
            }
            for (size_t k = from[i]; k < from[i + 1]; k++) all.push_back(std::move(inner[k]));
        }
        results = std::move(all);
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
