// imagestats.cpp -- statistics of an image's physical pixel values: count, undefined pixels,
// least, greatest, mean, median and deviation, over the whole image or a section.
#include "unitread.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

using namespace kelpa;

namespace {

// Collects the defined values of the rows it is handed and counts the others.
struct Collect final : RowSink {
    std::vector<double> values;
    long long count = 0, nulls = 0;
    void rowdone(long long, long long) override {}
    void part(long long, long long, long long, const double *v, long long n) override {
        count += n;
        for (long long i = 0; i < n; i++) {
            if (std::isnan(v[i]))
                nulls++;
            else
                values.push_back(v[i]);
        }
    }
};

// Sum with Neumaier's compensation: the mean of many values keeps its last digits.
double sum(const std::vector<double> &v, double shift) {
    double s = 0, c = 0;
    for (double x : v) {
        x -= shift;
        double t = s + x;
        c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
        s = t;
    }
    return s + c;
}

// Fills st from the defined values (reordered), the count and the undefined ones.
void summarise(std::vector<double> &v, long long count, long long nulls, FITSStats *st) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    st->count = count;
    st->nulls = nulls;
    st->min = st->max = st->mean = st->median = st->stddev = nan;
    if (v.empty()) return;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    st->min = *lo;
    st->max = *hi;
    const double n = static_cast<double>(v.size());
    st->mean = sum(v, 0.0) / n;
    double sq = 0, c = 0; // deviations from the mean, squared, compensated
    for (double x : v) {
        double d = (x - st->mean) * (x - st->mean), t = sq + d;
        c += sq >= d ? (sq - t) + d : (d - t) + sq;
        sq = t;
    }
    st->stddev = std::sqrt((sq + c) / n);
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    const double upper = v[mid];
    if (v.size() % 2 == 1) {
        st->median = upper;
    } else {
        const double lower = *std::max_element(v.begin(), v.begin() + static_cast<long>(mid));
        st->median = lower / 2 + upper / 2;
    }
}

} // namespace

extern "C" int ft_pixelstats(const double *values, long long n, FITSStats *stats) noexcept {
    if (!stats || n < 0 || (n > 0 && !values)) return failwith(FT_EARG), 0;
    try {
        std::vector<double> v;
        v.reserve(static_cast<size_t>(n));
        for (long long i = 0; i < n; i++)
            if (!std::isnan(values[i])) v.push_back(values[i]);
        summarise(v, n, n - static_cast<long long>(v.size()), stats);
    } catch (const std::bad_alloc &) {
        return failwith(FT_ENOMEM), 0;
    }
    seterror(FT_ENONE);
    return 1;
}

extern "C" int ft_imagestats(File file, FITSHead fits, const long long *section,
                             FITSStats *stats) noexcept {
    if (!file || !fits || !stats) return failwith(FT_EARG), 0;
    ImageShape s;
    if (!imageshape(fits, s)) return 0;
    Window w{0, s.nx, 0, s.ny, 0, s.planes};
    if (section) {
        long long x1 = std::min(section[0], section[1]), x2 = std::max(section[0], section[1]);
        long long y1 = std::min(section[2], section[3]), y2 = std::max(section[2], section[3]);
        if (x1 < 1 || x2 > s.nx || y1 < 1 || y2 > s.ny) return failwith(FT_EARG), 0;
        w.x0 = x1 - 1, w.x1 = x2, w.y0 = y1 - 1, w.y1 = y2;
    }
    try {
        Collect c;
        if (!readrows(file, s, w, c)) return 0;
        summarise(c.values, c.count, c.nulls, stats);
    } catch (const std::bad_alloc &) {
        return failwith(FT_ENOMEM), 0;
    }
    seterror(FT_ENONE);
    return 1;
}
