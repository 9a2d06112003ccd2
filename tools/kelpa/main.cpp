// main.cpp -- the kelpa command: the table of commands (commands.def), argument parsing with
// CLI11, help and version, and the exit status (0 success, 1 failure, 2 usage).
#include "command.h"
#include "safefile.h"

#include <cstdio>
#include <fmt/core.h>
#include <map>
#include <unistd.h>

#ifndef KELPA_VERSION
#define KELPA_VERSION "0"
#endif

namespace tool {

// The callback sets format to the entry matching the word in any letter case. The IsMember check
// with ignore_case rejects any other word, so format keeps its default when --format is not given.
void addformat(CLI::App &app, Format &format) {
    std::vector<std::string> words;
    for (const auto &w : formatwords()) words.push_back(w.first);
    app.add_option_function<std::string>(
           "--format",
           [&format](const std::string &word) {
               for (const auto &[w, f] : formatwords())
                   if (upper(w) == upper(word)) format = f;
           },
           "output format: table, tsv, csv or json (default table)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember(words, CLI::ignore_case));
}

// Standard output is flushed first, so records already emitted come out ahead of the error message
// on standard error.
void report(const std::string &message) {
    emitflush();
    std::fputs(("kelpa: " + message + "\n").c_str(), stderr);
}

} // namespace tool

namespace {

using namespace tool;

// The commands, in the order help lists them.
const Command commands[] = {
#define KELPA_COMMAND(name) cmd_##name(),
#include "commands.def"
#undef KELPA_COMMAND
};

// Names are padded to 9 columns. help and version come after the table's commands because run
// handles them itself before CLI11 sees the arguments.
std::string listing() {
    std::string s = "usage: kelpa COMMAND [ARGUMENT...]\n\ncommands:\n";
    for (const auto &c : commands) s += fmt::format("  {:<9} {}\n", c.name, c.summary);
    s += fmt::format("  {:<9} {}\n", "help", "this list, or the help of one command");
    s += fmt::format("  {:<9} {}\n", "version", "the version of Kelpa");
    s += "\n`kelpa COMMAND --help` describes a command and its options.\n"
         "FILE is a path, FILE[EXT] for one HDU of it, or - for standard input (a .gz file is\n"
         "read through gunzip); EXT is an HDU index from 0, an EXTNAME, or NAME,VER.\n"
         "Exit status: 0 success, 1 failure, 2 wrong usage.\n";
    return s;
}

// Every wrong use ends here with exit status 2. The hint names the command's own help once a
// command was recognised, else the general list.
int usage(const std::string &message, const std::string &cmd) {
    emitflush();
    std::string hint = cmd.empty() ? "kelpa help" : "kelpa " + cmd + " --help";
    std::fputs(fmt::format("kelpa: {}\n(`{}` tells how to use it)\n", message, hint).c_str(),
               stderr);
    return 2;
}

int run(int argc, char **argv) {
    // Without a command the listing goes to standard error, not output, and counts as wrong usage.
    if (argc < 2) {
        std::fputs(listing().c_str(), stderr);
        return 2;
    }
    std::string first = argv[1];
    if (first == "help" || first == "--help" || first == "-h") {
        if (argc == 2) {
            emit(listing());
            return 0;
        }
        if (argc > 3) return usage("help takes one command at most", "");
        first = argv[2];
        if (first == "help" || first == "version" || first == "--help" || first == "-h") {
            emit(listing());
            return 0;
        }
        // `kelpa help CMD` is rewritten as `kelpa CMD --help` and run again. The flag is held in a
        // char array because argv entries must be writable char pointers.
        char helpflag[] = "--help";
        char *words[] = {argv[0], argv[2], helpflag, nullptr};
        return run(3, words);
    }
    if (first == "version" || first == "--version") {
        if (argc > 2 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
            emit(listing());
            return 0;
        }
        if (argc > 2) return usage("version takes no arguments", "");
        emit(std::string(KELPA_VERSION) + "\n");
        return 0;
    }

    CLI::App app{"kelpa: list, print, edit, check and copy the HDUs of FITS files", "kelpa"};
    app.require_subcommand(1, 1);
    // Called with no arguments, set_help_flag removes the top-level help flag, so only the
    // subcommands get -h and --help.
    app.set_help_flag();
    std::map<std::string, Action> actions;
    std::string cmdname;
    // Every command is registered, not only the chosen one, so CLI11 parses against the full
    // table. An unknown first word is caught before parsing.
    for (const auto &c : commands) {
        if (c.name == first) cmdname = c.name;
        CLI::App *sub = app.add_subcommand(c.name, c.summary);
        sub->set_help_flag("-h,--help", "this help");
        actions[c.name] = c.setup(*sub);
    }
    if (cmdname.empty()) return usage(fmt::format("unknown command \"{}\"", first), "");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        emit(app.get_subcommand(cmdname)->help("kelpa"));
        return 0;
    } catch (const CLI::ParseError &e) {
        return usage(fmt::format("{}: {}", cmdname, e.what()), cmdname);
    }
    try {
        // The action's own status is replaced by 1 when any write to standard output failed,
        // checked after the final flush.
        int status = actions[cmdname]();
        emitflush();
        if (outputfailed()) return 1;
        return status;
    } catch (const UsageError &e) {
        return usage(fmt::format("{}: {}", cmdname, e.what()), cmdname);
    } catch (const Failure &e) {
        report(e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char **argv) {
    // The channel layer needs Tcl's encodings and notifier; no interpreter is made.
    Tcl_FindExecutable(argv[0]);
    installsignals();
    int status;
    try {
        status = run(argc, argv);
    } catch (const std::exception &e) {
        report(e.what());
        status = 1;
    }
    emitflush();
    // A reader that went away (kelpa header f | head) is a failure, but nothing to report.
    if (outputfailed() && status == 0) status = 1;
    std::fflush(stderr);
    // _exit skips atexit handlers and static destructors. That is why standard error is flushed by
    // hand just above and standard output through emitflush.
    _exit(status);
}
