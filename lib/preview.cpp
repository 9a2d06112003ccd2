// preview.cpp -- grey PNG previews of images: one plane reduced to the picture's size while it
// is read, its values mapped to grey by zscale, min-max or asinh limits, written with libpng.
#include "unitread.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numeric>

using namespace kelpa;

namespace {

constexpr int DEFAULTSIDE = 1024;   // the longer side of a picture of no asked size, at most
constexpr int MAXSIDE = 16384;      // the most pixels on a side of any picture
constexpr long long NSAMPLE = 1000; // pixels sampled for the zscale limits
constexpr double CONTRAST = 0.25;   // zscale's contrast

// ---- zscale -----------------------------------------------------------------------------------

// Fits value = a + b * index to the sorted sample by least squares over the points still
// flagged good, rejecting (and growing the rejection around) points beyond krej sigma, until no
// more are rejected, too few are left, or the rounds run out. Returns the good points left.
long long fitline(const std::vector<double> &s, double &b) {
    constexpr double KREJ = 2.5;
    constexpr int ROUNDS = 5;
    const long long n = static_cast<long long>(s.size());
    const long long minpix = std::max(5LL, n / 2);
    const long long grow = std::max(1LL, std::llround(n * 0.01));
    std::vector<char> good(static_cast<size_t>(n), 1);
    long long ngood = n;
    double a = s[0];
    b = 0;
    for (int round = 0; round < ROUNDS && ngood >= minpix; round++) {
        // Least squares about the means, for accuracy with large indices and values.
        double mx = 0, my = 0;
        for (long long i = 0; i < n; i++)
            if (good[i]) mx += static_cast<double>(i), my += s[i];
        mx /= static_cast<double>(ngood), my /= static_cast<double>(ngood);
        double sxx = 0, sxy = 0;
        for (long long i = 0; i < n; i++)
            if (good[i]) {
                double dx = static_cast<double>(i) - mx;
                sxx += dx * dx, sxy += dx * (s[i] - my);
            }
        b = sxx > 0 ? sxy / sxx : 0;
        a = my - b * mx;

        double sr = 0, scale = 0;
        for (long long i = 0; i < n; i++)
            if (good[i]) {
                sr += s[i] - (a + b * static_cast<double>(i));
                scale = std::max(scale, std::fabs(s[i]));
            }
        const double mean = sr / static_cast<double>(ngood);
        double srr = 0;
        for (long long i = 0; i < n; i++)
            if (good[i]) {
                double r = s[i] - (a + b * static_cast<double>(i)) - mean;
                srr += r * r;
            }
        const double sigma = std::sqrt(srr / static_cast<double>(ngood));
        // Residuals at the rounding error of the values: the line fits, nothing to reject.
        if (!(sigma > 1e-12 * scale)) break;
        const double cut = KREJ * sigma;

        std::vector<char> next = good;
        for (long long i = 0; i < n; i++) {
            if (!good[i]) continue;
            double r = s[i] - (a + b * static_cast<double>(i));
            if (std::fabs(r) > cut)
                for (long long j = std::max(0LL, i - grow); j <= std::min(n - 1, i + grow); j++)
                    next[j] = 0;
        }
        const long long left = std::count(next.begin(), next.end(), 1);
        if (left == ngood) break;
        good.swap(next);
        ngood = left;
    }
    return ngood;
}

bool zscale(std::vector<double> s, double contrast, double &z1, double &z2) {
    s.erase(std::remove_if(s.begin(), s.end(), [](double v) { return !std::isfinite(v); }),
            s.end());
    if (s.empty()) return false;
    std::sort(s.begin(), s.end());
    const long long n = static_cast<long long>(s.size());
    const double zmin = s.front(), zmax = s.back();
    const long long center = (n - 1) / 2;
    const double median = n % 2 ? s[center] : s[center] / 2 + s[center + 1] / 2;
    double slope;
    if (n < 5 || fitline(s, slope) < std::max(5LL, n / 2)) {
        z1 = zmin, z2 = zmax;
        return true;
    }
    slope /= contrast;
    z1 = std::max(zmin, median - static_cast<double>(center) * slope);
    z2 = std::min(zmax, median + static_cast<double>(n - 1 - center) * slope);
    return true;
}

// ---- the picture -----------------------------------------------------------------------------

// The picture's size for an image of nx x ny pixels and an asked box (0: no bound).
void fitsize(long long nx, long long ny, int w, int h, int &ow, int &oh) {
    double f;
    if (w == 0 && h == 0)
        f = std::min(1.0, DEFAULTSIDE / static_cast<double>(std::max(nx, ny)));
    else if (h == 0)
        f = w / static_cast<double>(nx);
    else if (w == 0)
        f = h / static_cast<double>(ny);
    else
        f = std::min(w / static_cast<double>(nx), h / static_cast<double>(ny));
    auto side = [f](long long n, int bound) {
        double v = std::floor(static_cast<double>(n) * f + 0.5);
        if (bound > 0) v = std::min(v, static_cast<double>(bound));
        return static_cast<int>(std::clamp(v, 1.0, static_cast<double>(MAXSIDE)));
    };
    ow = side(nx, w);
    oh = side(ny, h);
}

// The pixels [lo[k], hi[k]) of an axis of n pixels that picture pixel k of m covers: a
// partition when m <= n, single pixels repeated when m > n.
void boxes(long long n, int m, std::vector<long long> &lo, std::vector<long long> &hi) {
    lo.resize(static_cast<size_t>(m));
    hi.resize(static_cast<size_t>(m));
    for (int k = 0; k < m; k++) {
        lo[k] = static_cast<long long>(static_cast<__int128>(k) * n / m);
        hi[k] = std::max(lo[k] + 1, static_cast<long long>(static_cast<__int128>(k + 1) * n / m));
    }
}

// Reduces the rows of one plane to the picture's pixels (the mean of the finite values each
// covers), keeping the least and greatest finite value and a regular sample of the pixels.
struct Reduce final : RowSink {
    long long nx, ny;
    int ow, oh;
    std::vector<long long> xlo, xhi, ylo, yhi;
    std::vector<double> sum, rowsum;
    std::vector<long long> cnt, rowcnt;
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    long long step; // the sample takes every step-th pixel in file order
    std::vector<double> sample;

    Reduce(long long nx_, long long ny_, int ow_, int oh_) : nx(nx_), ny(ny_), ow(ow_), oh(oh_) {
        boxes(nx, ow, xlo, xhi);
        boxes(ny, oh, ylo, yhi);
        sum.assign(static_cast<size_t>(ow) * static_cast<size_t>(oh), 0.0);
        cnt.assign(sum.size(), 0);
        rowsum.assign(static_cast<size_t>(ow), 0.0);
        rowcnt.assign(static_cast<size_t>(ow), 0);
        // A step prime to the row length walks across the columns instead of down a few.
        const long long npix = nx * ny;
        step = std::max(1LL, npix / NSAMPLE);
        if (nx > 1)
            while (step > 1 && std::gcd(step, nx) != 1) step++;
        sample.reserve(static_cast<size_t>(npix / step + 1));
    }

    void part(long long, long long y, long long x, const double *v, long long n) override {
        for (long long i = 0; i < n; i++)
            if (std::isfinite(v[i])) lo = std::min(lo, v[i]), hi = std::max(hi, v[i]);
        const long long base = y * nx + x;
        for (long long i = (base + step - 1) / step * step; i < base + n; i += step)
            sample.push_back(v[i - base]);
        // The picture columns whose boxes meet columns x .. x + n - 1.
        int k = static_cast<int>(std::upper_bound(xhi.begin(), xhi.end(), x) - xhi.begin());
        for (; k < ow && xlo[k] < x + n; k++) {
            double s = 0;
            long long c = 0;
            for (long long i = std::max(xlo[k], x); i < std::min(xhi[k], x + n); i++)
                if (std::isfinite(v[i - x])) s += v[i - x], c++;
            rowsum[k] += s, rowcnt[k] += c;
        }
    }

    void rowdone(long long, long long y) override {
        // The picture rows whose boxes hold row y.
        int k = static_cast<int>(std::upper_bound(yhi.begin(), yhi.end(), y) - yhi.begin());
        for (; k < oh && ylo[k] <= y; k++) {
            double *ps = sum.data() + static_cast<size_t>(k) * ow;
            long long *pc = cnt.data() + static_cast<size_t>(k) * ow;
            for (int j = 0; j < ow; j++) ps[j] += rowsum[j], pc[j] += rowcnt[j];
        }
        std::fill(rowsum.begin(), rowsum.end(), 0.0);
        std::fill(rowcnt.begin(), rowcnt.end(), 0);
    }
};

// Grey levels of the reduced picture, top row first (FITS row 1 at the bottom), PNG-encoded.
unsigned char *encode(const Reduce &r, FITSPreview *opts, size_t *nbytes) {
    double z1, z2;
    if (r.lo > r.hi) {
        z1 = z2 = 0; // no finite value: all black
    } else if (opts->scale == FT_ZSCALE) {
        if (!zscale(r.sample, CONTRAST, z1, z2)) z1 = r.lo, z2 = r.hi;
    } else {
        z1 = r.lo, z2 = r.hi;
    }
    opts->z1 = z1, opts->z2 = z2;
    opts->outwidth = r.ow, opts->outheight = r.oh;

    const bool asinhmap = opts->scale == FT_ASINH;
    const double range = z2 - z1, norm = std::asinh(10.0);
    std::vector<unsigned char> grey(static_cast<size_t>(r.ow) * static_cast<size_t>(r.oh));
    for (int k = 0; k < r.oh; k++) {
        unsigned char *out = grey.data() + static_cast<size_t>(r.oh - 1 - k) * r.ow;
        for (int j = 0; j < r.ow; j++) {
            const size_t at = static_cast<size_t>(k) * r.ow + j;
            if (r.cnt[at] == 0) {
                out[j] = 0;
                continue;
            }
            if (!(range > 0) || !std::isfinite(range)) {
                out[j] = 128;
                continue;
            }
            double t = (r.sum[at] / static_cast<double>(r.cnt[at]) - z1) / range;
            t = std::clamp(t, 0.0, 1.0);
            if (asinhmap) t = std::asinh(10.0 * t) / norm;
            out[j] = static_cast<unsigned char>(std::lround(t * 255.0));
        }
    }

    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(r.ow);
    img.height = static_cast<png_uint_32>(r.oh);
    img.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(img);
    auto *png = static_cast<unsigned char *>(std::malloc(size));
    if (!png) return failwith(FT_ENOMEM), nullptr;
    if (!png_image_write_to_memory(&img, png, &size, 0, grey.data(), 0, nullptr)) {
        png_image_free(&img);
        std::free(png);
        return failwith(FT_ENOMEM), nullptr;
    }
    if (auto *shrunk = static_cast<unsigned char *>(std::realloc(png, size ? size : 1)))
        png = shrunk;
    *nbytes = size;
    return png;
}

bool checkopts(const FITSPreview *opts, const size_t *nbytes) {
    if (!opts || !nbytes) return failwith(FT_EARG);
    if (opts->scale != FT_ZSCALE && opts->scale != FT_MINMAX && opts->scale != FT_ASINH)
        return failwith(FT_EARG);
    if (opts->width < 0 || opts->height < 0 || opts->width > MAXSIDE || opts->height > MAXSIDE ||
        opts->plane < 0)
        return failwith(FT_EARG);
    return true;
}

} // namespace

extern "C" int ft_zscale(const double *values, long long n, double contrast, double *z1,
                         double *z2) noexcept {
    if (!values || n <= 0 || !z1 || !z2 || !(contrast > 0)) return failwith(FT_EARG), 0;
    try {
        if (!zscale(std::vector<double>(values, values + n), contrast, *z1, *z2))
            return failwith(FT_EARG), 0;
    } catch (const std::bad_alloc &) {
        return failwith(FT_ENOMEM), 0;
    }
    seterror(FT_ENONE);
    return 1;
}

extern "C" unsigned char *ft_previewpixels(const double *pixels, long long nx, long long ny,
                                           FITSPreview *opts, size_t *nbytes) noexcept {
    if (!checkopts(opts, nbytes) || !pixels || nx <= 0 || ny <= 0 || opts->plane > 1)
        return failwith(FT_EARG), nullptr;
    long long npix;
    if (__builtin_mul_overflow(nx, ny, &npix)) return failwith(FT_ETOOBIG), nullptr;
    try {
        int ow, oh;
        fitsize(nx, ny, opts->width, opts->height, ow, oh);
        Reduce r(nx, ny, ow, oh);
        for (long long y = 0; y < ny; y++) {
            r.part(0, y, 0, pixels + y * nx, nx);
            r.rowdone(0, y);
        }
        unsigned char *png = encode(r, opts, nbytes);
        if (png) seterror(FT_ENONE);
        return png;
    } catch (const std::bad_alloc &) {
        return failwith(FT_ENOMEM), nullptr;
    }
}

extern "C" unsigned char *ft_preview(File file, FITSHead fits, FITSPreview *opts,
                                     size_t *nbytes) noexcept {
    if (!file || !fits || !checkopts(opts, nbytes)) return failwith(FT_EARG), nullptr;
    ImageShape s;
    if (!imageshape(fits, s)) return nullptr;
    if (s.nx <= 0 || s.ny <= 0 || s.planes <= 0) return failwith(FT_EBADHEAD), nullptr;
    const long long plane = std::max(1LL, opts->plane) - 1;
    if (plane >= s.planes) return failwith(FT_EARG), nullptr;
    try {
        int ow, oh;
        fitsize(s.nx, s.ny, opts->width, opts->height, ow, oh);
        Reduce r(s.nx, s.ny, ow, oh);
        if (!readrows(file, fits, s, Window{0, s.nx, 0, s.ny, plane, plane + 1}, r)) return nullptr;
        unsigned char *png = encode(r, opts, nbytes);
        if (png) seterror(FT_ENONE);
        return png;
    } catch (const std::bad_alloc &) {
        return failwith(FT_ENOMEM), nullptr;
    }
}
