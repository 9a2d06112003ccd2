// command.h -- what a command of the tool is: its name, a line for `kelpa help`, and a set-up
// that adds its arguments to its CLI11 subcommand and gives back the action that runs it.
// A command is one file defining cmd_<name>() plus one line in commands.def.
#ifndef KELPA_TOOL_COMMAND_H
#define KELPA_TOOL_COMMAND_H

#include "fitsio.h"
#include "output.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace tool {

// The action of a command: 0 when everything succeeded, 1 after a failure it reported.
// It may also throw Failure (reported by main, status 1) or UsageError (status 2).
using Action = std::function<int()>;

struct Command {
    const char *name;
    const char *summary;            // one line for `kelpa help`
    Action (*setup)(CLI::App &app); // adds the arguments; the action reads them when it runs
};

// The --format option of a command that prints records.
void addformat(CLI::App &app, Format &format);

// Reports a failure of one file among several: "kelpa: MESSAGE" on standard error, after what
// standard output holds so far.
void report(const std::string &message);

// The commands' set-ups, one per file.
#define KELPA_COMMAND(name) Command cmd_##name();
#include "commands.def"
#undef KELPA_COMMAND

} // namespace tool

#endif
