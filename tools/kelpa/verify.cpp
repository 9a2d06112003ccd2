// verify.cpp -- `kelpa verify`: for each HDU of each file its checksums (ok, bad, absent) and
// its structure (END, fill, mandatory keywords, a whole data unit), a line each and a summary;
// status 0 only when everything present verifies.
#include "command.h"

#include <fmt/core.h>
#include <memory>

namespace tool {

namespace {

// Checks every HDU of each named file and, unless quiet, writes one row per HDU (checksum states
// and the first structural fault) and then a summary line. For each file, run walks the HDUs with
// Walk and calls ft_hduverify on each. It then passes walk.consumed whether that call failed or
// found the data cut short, before asking for the next HDU. A file that cannot be opened is
// reported and skipped, but it still makes the exit status 1.
struct Options {
    std::vector<std::string> files;
    bool quiet = false;
    Format format = Format::Table;
};

// Any status other than the three named ones is shown as "absent".
Cell sumword(int status) {
    switch (status) {
    case FT_SUMOK:
        return "ok";
    case FT_SUMBAD:
        return "bad";
    case FT_SUMUNKNOWN:
        return "unknown";
    default:
        return "absent";
    }
}

int run(const Options &o) {
    auto out = makeoutput(
        o.format,
        {{"FILE", false, true}, {"HDU", true}, {"NAME"}, {"CHECKSUM"}, {"DATASUM"}, {"STRUCTURE"}});
    // bad counts the HDUs that did not verify plus each file whose walk ended in a fault. The
    // summary's fault count can therefore exceed the number of bad HDUs.
    int status = 0, hdus = 0, bad = 0, files = 0;
    for (const auto &arg : o.files) {
        std::unique_ptr<Input> in;
        try {
            in = Input::open(arg);
        } catch (const Failure &e) {
            if (!o.quiet) report(e.what());
            status = 1;
            continue;
        }
        files++;
        if (!o.quiet && o.files.size() > 1) out->section(arg + ":");
        Progress progress(fmt::format("verifying {}", arg), in->size);
        Walk walk(*in);
        while (Hdu *h = walk.next()) {
            FITSVerify v{};
            int r = ft_hduverify(in->chan, h->head, &v);
            walk.consumed(r < 0 || (v.faults & FT_VTRUNC));
            hdus++;
            // Only a return of 1 counts as verified; 0 or a negative return marks the HDU bad.
            bool good = r == 1;
            if (!good) bad++;
            std::string name = h->extname.empty() ? (h->index == 0 ? "PRIMARY" : "-") : h->extname;
            // A negative return with no fault text falls back to the library's error message.
            std::string structure = v.faults == 0 && r >= 0 ? "ok" : v.fault;
            if (r < 0 && structure.empty()) structure = ft_strerror(ft_error());
            if (!o.quiet)
                out->row({arg, h->index, name, sumword(v.checksum), sumword(v.datasum), structure});
            // Progress is advanced only when the file size is known and the HDU has a data offset.
            if (in->size > 0 && h->data >= 0) progress.update(h->data + v.readbytes);
        }
        if (!walk.fault().empty()) {
            bad++;
            if (!o.quiet) {
                // Flushing first keeps the rows already written ahead of the reported walk fault.
                out->flush();
                report(fmt::format("{}: {}", arg, walk.fault()));
            }
        }
    }
    if (bad) status = 1;
    if (!o.quiet) {
        // When bad is 0 but a file failed to open, status is 1, so the second message prints, e.g.
        // "2 HDUs in 1 file: 0 with faults…".
        if (bad == 0 && status == 0)
            out->text(fmt::format("{} HDU{} in {} file{}: every checksum present verifies, the "
                                  "structure is sound",
                                  hdus, hdus == 1 ? "" : "s", files, files == 1 ? "" : "s"));
        else
            out->text(fmt::format("{} HDU{} in {} file{}: {} with faults or wrong checksums", hdus,
                                  hdus == 1 ? "" : "s", files, files == 1 ? "" : "s", bad));
        out->finish();
    }
    return status;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("FILE", o->files, "FITS files (- for standard input)")->required();
    app.add_flag("-q,--quiet", o->quiet, "print nothing: the exit status alone tells");
    addformat(app, o->format);
    app.footer("Per HDU: CHECKSUM and DATASUM (ok, bad, absent; unknown when the header could "
               "not be summed), and the structure: ok, or the first fault (no END, fill after "
               "END, bytes outside ASCII, mandatory keywords missing or out of order, a data "
               "unit cut short, fill that is not zero). The exit status is 0 only when "
               "everything present verifies.");
    return [o] { return run(*o); };
}

} // namespace

Command cmd_verify() {
    return {"verify", "check the checksums and structure of each HDU", setup};
}

} // namespace tool
