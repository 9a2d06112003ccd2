// edit.h -- changing the header of one HDU of a file safely, for set, del and checksum.
#ifndef KELPA_TOOL_EDIT_H
#define KELPA_TOOL_EDIT_H

#include "fitsio.h"

#include <functional>
#include <string>
#include <vector>

namespace tool {

// Changes the header of the HDU `ext` chooses (the primary one by default) of the file `arg`
// (FILE[EXT] allowed) with `change`, and writes it back, under an exclusive lock of the file:
// in place when it keeps its blocks, otherwise through a temporary file renamed over the
// original. Refuses, with the file untouched, a file it cannot read without fault, a header it
// did not read whole, and a change that would lose any card other than those of the keywords
// named in `touched` (normalised names). cmd names the command in messages. Throws Failure.
void edithdu(const std::string &arg, const std::optional<Ext> &ext, const char *cmd,
             const std::vector<std::string> &touched, const std::function<void(FITSHead)> &change);

// The same for every HDU the choice names (all of them with -e all), each change applied to the
// header of its HDU; used by checksum, which also reads the data units (`withdata`: change gets
// the data sum of its HDU's data unit).
void edithdus(const std::string &arg, const std::vector<Ext> &exts, const char *cmd,
              const std::vector<std::string> &touched,
              const std::function<void(FITSHead, unsigned int datasum)> &change, bool withdata);

} // namespace tool

#endif
