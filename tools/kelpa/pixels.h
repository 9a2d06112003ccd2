// pixels.h -- what the stats and preview commands share: which HDUs hold images and of what
// axes, and the words of sections.
#ifndef KELPA_TOOL_PIXELS_H
#define KELPA_TOOL_PIXELS_H

#include "fitsio.h"

#include <array>
#include <string>
#include <vector>

namespace tool {

// What an HDU holds for the pixel commands.
struct ImageInfo {
    bool image = false;          // a primary HDU or IMAGE extension (random groups are not)
    bool tiled = false;          // a tile-compressed image: a binary table with ZIMAGE = T
    std::vector<long long> axes; // NAXISn (ZNAXISn of a tile-compressed image)
    // Whether it has pixels: at least one axis, none of length 0.
    bool pixels() const;
};
ImageInfo imageinfo(const Hdu &h);

// A section of columns and rows, from 1; 0 for a whole axis.
struct Section {
    long long x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};
// "x1:x2,y1:y2" (either order; "*" for a whole axis; in brackets or not). Throws UsageError.
Section parsesection(const std::string &word);
// The section as ft_imagestats takes it for an image of these axes; throws Failure naming the
// HDU when it reaches outside.
std::array<long long, 4> resolve(const Section &s, const std::vector<long long> &axes, int hdu);

} // namespace tool

#endif
