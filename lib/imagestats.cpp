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

// The sum of f(x) over v: blocks of a few hundred values summed in eight independent
// accumulators (which the processor overlaps), the block sums added with Neumaier's
// compensation, so that the mean of many values keeps its last digits.
template <typename F> double sum(const std::vector<double> &v, F f) {
    constexpr size_t BLOCKLEN = 512, LANES = 8;
    double s = 0, c = 0;
    for (size_t b = 0; b < v.size(); b += BLOCKLEN) {
        const size_t e = std::min(v.size(), b + BLOCKLEN);
        double acc[LANES] = {};
        size_t i = b;
        for (; i + LANES <= e; i += LANES)
            for (size_t k = 0; k < LANES; k++) acc[k] += f(v[i + k]);
        for (; i < e; i++) acc[0] += f(v[i]);
        double x =
            ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
        double t = s + x;
        c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
        s = t;
    }
    return s + c;
}

// The k-th smallest (from 0) of the values at v (none NaN; at least k + 1 of them). Rounds of a
// histogram over the candidates' range narrow them down to the bucket that holds the k-th,
// streaming over the data, until few are left for nth_element.
double select(const std::vector<double> &v, size_t k) {
    constexpr size_t BUCKETS = 65536, FEW = 65536;
    const double *cur = v.data();
    size_t n = v.size();
    std::vector<double> kept;
    std::vector<size_t> hist(BUCKETS);
    while (n > FEW) {
        const auto [lo, hi] = std::minmax_element(cur, cur + n);
        const double base = *lo, range = *hi - *lo;
        if (range == 0) return base;
        if (!std::isfinite(range)) break;
        const double scale = BUCKETS / range;
        auto bucket = [base, scale](double x) {
            // Through a signed conversion, which the processor does in one instruction.
            return std::min(BUCKETS - 1,
                            static_cast<size_t>(static_cast<long long>((x - base) * scale)));
        };
        std::fill(hist.begin(), hist.end(), 0);
        for (size_t i = 0; i < n; i++) hist[bucket(cur[i])]++;
        size_t b = 0;
        while (k >= hist[b]) k -= hist[b++];
        if (hist[b] == n) break; // no narrower
        std::vector<double> next;
        next.reserve(hist[b]);
        for (size_t i = 0; i < n; i++)
            if (bucket(cur[i]) == b) next.push_back(cur[i]);
        kept.swap(next);
        cur = kept.data();
        n = kept.size();
    }
    std::vector<double> last(cur, cur + n);
    std::nth_element(last.begin(), last.begin() + static_cast<long>(k), last.end());
    return last[k];
}

// Fills st from the defined values, the count and the undefined ones.
void summarise(const std::vector<double> &v, long long count, long long nulls, FITSStats *st) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    st->count = count;
    st->nulls = nulls;
    st->min = st->max = st->mean = st->median = st->stddev = nan;
    if (v.empty()) return;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    st->min = *lo;
    st->max = *hi;
    const double n = static_cast<double>(v.size());
    const double mean = sum(v, [](double x) { return x; }) / n;
    st->mean = mean;
    st->stddev = std::sqrt(sum(v, [mean](double x) { return (x - mean) * (x - mean); }) / n);
    const size_t mid = v.size() / 2;
    const double upper = select(v, mid);
    if (v.size() % 2) {
        st->median = upper;
        return;
    }
    // The value before it: the greatest value below it, unless it occurs there itself.
    size_t below = 0;
    double lower = -HUGE_VAL;
    // Without a branch: half the values are below, in no order a predictor could learn.
    for (double x : v) {
        below += x < upper;
        lower = x < upper ? std::max(lower, x) : lower;
    }
    st->median = below < mid ? upper : lower / 2 + upper / 2;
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
        if (!readrows(file, fits, s, w, c)) return 0;
        summarise(c.values, c.count, c.nulls, stats);
    } catch (const std::bad_alloc &) {
        return failwith(FT_ENOMEM), 0;
    }
    seterror(FT_ENONE);
    return 1;
}
