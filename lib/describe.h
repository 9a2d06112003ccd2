// describe.h -- what the description units (headimage, headtable) share: telling a table header
// by its XTENSION value, the table load that ft_syncdata runs on an index it built itself, and
// the decodes by separate lookups that the one-pass decodes are tested against.
#ifndef KELPA_DESCRIBE_H
#define KELPA_DESCRIBE_H

#include "kelpa_int.h"

namespace kelpa {

// 1 for an ASCII table (XTENSION 'TABLE'), 0 for a binary table ('BINTABLE', 'A3DTABLE',
// '3DTABLE'), -1 for any other header.
int tablekind(FITSHead fits);

// The table description of a header of that kind; `indexed`: the header's keyword index is
// already current, so it is not rebuilt.
FITSTable loadtable(FITSHead fits, int kind, bool indexed);

// The same description made the way it was before the one-pass decode: every column keyword
// looked up on its own through the index. Kept as the reference the tests compare loadtable
// with, and so visible outside the library (in no public header).
__attribute__((visibility("default"))) FITSTable loadtablebylookups(FITSHead fits, int kind,
                                                                    bool indexed);

// The basic and image descriptions of the header made the same way, lookup by lookup (the image
// one needs fits->basic, as ft_imageloadhead does): the reference for the one-pass decode.
__attribute__((visibility("default"))) void loadbylookups(FITSHead fits, FITSBasic *basic,
                                                          FITSImage *image);

} // namespace kelpa

#endif
