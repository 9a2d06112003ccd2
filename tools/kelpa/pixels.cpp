// pixels.cpp -- which HDUs the stats and preview commands read as images, and sections.
#include "pixels.h"

#include <algorithm>
#include <charconv>
#include <fmt/core.h>

namespace tool {

bool ImageInfo::pixels() const {
    return !axes.empty() &&
           std::none_of(axes.begin(), axes.end(), [](long long n) { return n <= 0; });
}

ImageInfo imageinfo(const Hdu &h) {
    ImageInfo info;
    const char *naxis = "NAXIS";
    if (h.index == 0) {
        // A primary HDU is an image unless GROUPS is true and NAXIS1 is 0, the random-groups
        // layout.
        info.image = !(ft_headgetl(h.head, "GROUPS", 0, 0, nullptr) &&
                       ft_headgetw(h.head, "NAXIS1", 0, -1, nullptr) == 0);
    } else if (h.xtension == "IMAGE") {
        info.image = true;
    } else if (h.xtension == "BINTABLE" && ft_headgetl(h.head, "ZIMAGE", 0, 0, nullptr)) {
        info.tiled = true;
        // For a tile-compressed image the axes come from ZNAXIS and ZNAXISn, the image's own, not
        // the table's.
        naxis = "ZNAXIS";
    }
    if (!info.image && !info.tiled) return info;
    const long long n = ft_headgetw(h.head, naxis, 0, 0, nullptr);
    // At most 999 axes are read. An HDU that is neither an image nor tiled has already returned
    // above with no axes.
    for (int k = 1; k <= n && k <= 999; k++)
        info.axes.push_back(ft_headgetw(h.head, naxis, k, 0, nullptr));
    return info;
}

namespace {

// "a:b" or "*": a range from 1 (0, 0 for the whole axis).
bool range(const std::string &w, long long &a, long long &b) {
    // The comma operator sets both ends to 0, the whole-axis mark, and returns true.
    if (w == "*") return a = b = 0, true;
    const size_t colon = w.find(':');
    if (colon == std::string::npos) return false;
    auto num = [](const std::string &s, long long &v) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Each end must be a whole decimal of at least 1 with nothing after it, so "0:5" and "3:"
        // both fail.
        return ec == std::errc() && p == s.data() + s.size() && v >= 1;
    };
    return num(w.substr(0, colon), a) && num(w.substr(colon + 1), b);
}

} // namespace

Section parsesection(const std::string &word) {
    std::string w = word;
    // Surrounding brackets are removed, so "[1:10,*]" and "1:10,*" parse alike.
    if (w.size() >= 2 && w.front() == '[' && w.back() == ']') w = w.substr(1, w.size() - 2);
    const size_t comma = w.find(',');
    Section s;
    if (comma == std::string::npos || !range(w.substr(0, comma), s.x1, s.x2) ||
        !range(w.substr(comma + 1), s.y1, s.y2))
        throw UsageError("--section " + word + ": not x1:x2,y1:y2 (from 1, * for a whole axis)");
    return s;
}

std::array<long long, 4> resolve(const Section &s, const std::vector<long long> &axes, int hdu) {
    // A 1-D image counts as one row. For example, axes {100,50} with "*,10:20" resolve to
    // {1,100,10,20}, and an x2 of 101 is refused.
    const long long nx = axes.empty() ? 0 : axes[0], ny = axes.size() >= 2 ? axes[1] : 1;
    std::array<long long, 4> r = {s.x1 ? s.x1 : 1, s.x1 ? s.x2 : nx, s.y1 ? s.y1 : 1,
                                  s.y1 ? s.y2 : ny};
    if (std::max(r[0], r[1]) > nx || std::max(r[2], r[3]) > ny)
        throw Failure(fmt::format("HDU {}: section {}:{},{}:{} outside the image of {} x {}", hdu,
                                  r[0], r[1], r[2], r[3], nx, ny));
    return r;
}

} // namespace tool
