// keys.h -- keywords as the tool shows and finds them: a record per keyword of a header (its
// name, HIERARCH names included, typed value text and comment, the cards it takes) and the
// rules for names given on the command line.
#ifndef KELPA_TOOL_KEYS_H
#define KELPA_TOOL_KEYS_H

#include "kelpa.h"
#include "output.h"

#include <optional>
#include <string>
#include <vector>

namespace tool {

struct KeyRecord {
    std::string keyword; // bytes 0-7 of its first card, trailing blanks removed
    std::string name;    // the full name: the keyword, or a HIERARCH name without the word
    bool hierarch = false;
    int type = FT_UNKNOWN; // FITSType of the value
    std::string text;      // the value: strings unquoted, numbers as written; commentary text
    std::string comment;
    int slot = 0;   // its first card
    int ncards = 1; // with its continuation cards
    Cell value() const { return Cell::fits(type, text); }
};

// Every keyword of the header in order, commentary cards and END included.
std::vector<KeyRecord> keyrecords(FITSHead fits);

// A name as the user writes it, normalised by the keyword layer: upper case, HIERARCH names
// without the word and with one blank between tokens. Throws Failure("NAME: not a FITS
// keyword").
std::string keyname(const std::string &name);
// Whether a normalised name is a HIERARCH one (longer than 8 characters or of several tokens).
bool ishierarch(const std::string &norm);

// The first keyword of that normalised name.
std::optional<KeyRecord> findkey(FITSHead fits, const std::string &norm);

} // namespace tool

#endif
