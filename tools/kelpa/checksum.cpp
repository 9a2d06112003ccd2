// checksum.cpp -- `kelpa checksum`: adds or updates CHECKSUM and DATASUM of the chosen HDUs
// (all by default), each data unit read once, the file changed as set changes it.
#include "command.h"
#include "edit.h"

#include <fmt/core.h>
#include <memory>

namespace tool {

namespace {

struct Options {
    std::vector<std::string> files;
    std::vector<std::string> exts;
};

int run(const Options &o) {
    std::vector<Ext> exts;
    for (const auto &e : o.exts) exts.push_back(parseext(e, true));
    if (exts.empty()) exts.push_back(parseext("all", true));
    for (const auto &f : o.files)
        edithdus(
            f, exts, "checksum", {},
            [](FITSHead fits, unsigned int datasum) {
                if (!ft_headchecksum(fits, datasum))
                    throw Failure(
                        fmt::format("cannot set the checksums: {}", ft_strerror(ft_error())));
            },
            true);
    return 0;
}

Action setup(CLI::App &app) {
    auto o = std::make_shared<Options>();
    app.add_option("FILE", o->files, "FITS files to change")->required();
    app.add_option("-e,--ext", o->exts,
                   "an HDU (index, EXTNAME or NAME,VER; default all); repeatable")
        ->type_name("EXT")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all();
    return [o] { return run(*o); };
}

} // namespace

Command cmd_checksum() {
    return {"checksum", "add or update CHECKSUM and DATASUM", setup};
}

} // namespace tool
