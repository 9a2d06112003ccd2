// hcompress.cpp -- the decoder of HCOMPRESS_1 tiles: quadtree-coded bit planes of the
// H-transform coefficients, their signs, the scale they were divided by, and the inverse
// transform (with the optional smoothing of the coefficients on the way back).
#include "kelpa_int.h"
#include "tilecodec.h"

#include <algorithm>
#include <array>
#include <new>

using namespace kelpa;

namespace {

// Coefficients of damaged streams may be anything: the arithmetic on them wraps instead of
// overflowing, which is all a valid stream ever needs as well.
inline int64_t add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline int64_t shl(int64_t a, int k) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) << k);
}

// ---- the coded stream ------------------------------------------------------------------------

// The prefix code of the quadtree's 4-bit values: (value, code length) by the next 6 bits.
struct Symbol {
    uint8_t value, length;
};
constexpr auto SYMBOLS = [] {
    struct Code {
        int value, bits, length;
    };
    // Three-bit codes for the four values with one bit set, longer ones for the rest.
    constexpr Code codes[] = {
        {1, 0b000, 3},    {2, 0b001, 3},    {4, 0b010, 3},    {8, 0b011, 3},
        {3, 0b1000, 4},   {5, 0b1001, 4},   {10, 0b1010, 4},  {12, 0b1011, 4},
        {15, 0b1100, 4},  {6, 0b11010, 5},  {7, 0b11011, 5},  {9, 0b11100, 5},
        {11, 0b11101, 5}, {13, 0b11110, 5}, {0, 0b111110, 6}, {14, 0b111111, 6}};
    std::array<Symbol, 64> t{};
    for (const Code &c : codes) {
        const int spread = 6 - c.length;
        for (int k = 0; k < (1 << spread); k++)
            t[(c.bits << spread) | k] = {static_cast<uint8_t>(c.value),
                                         static_cast<uint8_t>(c.length)};
    }
    return t;
}();

struct Stream {
    BitReader br;
    bool ok = true; // false once a read went past the input

    uint32_t bits(int k) {
        uint32_t v = 0;
        if (!br.take(k, v)) ok = false;
        return v;
    }
    // One 4-bit value of the prefix code.
    uint8_t symbol() {
        if (br.n < 6) br.refill();
        const Symbol s = SYMBOLS[br.buf >> 58]; // bits past the input read as zeros
        if (s.length > br.n) {
            ok = false;
            return 0;
        }
        br.skip(s.length);
        return s.value;
    }
};

// ---- quadtrees ---------------------------------------------------------------------------------

// Bit q (0..3) of a 4-bit value says whether one pixel of its 2 x 2 group is set: 8 for
// (x, y), 4 for (x, y + 1), 2 for (x + 1, y), 1 for (x + 1, y + 1); x is the slow axis.
inline int quarter(long long x, long long y) {
    return 3 - static_cast<int>(((x & 1) << 1) | (y & 1));
}

// Spreads the 4-bit values of a (ceil(nx/2) x ceil(ny/2)) into one bit per element of
// b (nx x ny), both packed.
void spread(const uint8_t *a, uint8_t *b, long long nx, long long ny) {
    const long long ny2 = (ny + 1) / 2;
    for (long long x = 0; x < nx; x++)
        for (long long y = 0; y < ny; y++)
            b[x * ny + y] = (a[(x / 2) * ny2 + y / 2] >> quarter(x, y)) & 1;
}

// Sets bit `plane` of the quadrant's elements (nqx x nqy, row stride `stride`) that the 4-bit
// values of codes (ceil(nqx/2) x ceil(nqy/2)) mark.
void setplane(const uint8_t *codes, int64_t *q, long long nqx, long long nqy, long long stride,
              int plane) {
    const long long ny2 = (nqy + 1) / 2;
    const uint64_t one = uint64_t(1) << plane;
    for (long long x = 0; x < nqx; x++) {
        int64_t *row = q + x * stride;
        const uint8_t *c = codes + (x / 2) * ny2;
        for (long long y = 0; y < nqy; y++)
            if ((c[y / 2] >> quarter(x, y)) & 1)
                row[y] = static_cast<int64_t>(static_cast<uint64_t>(row[y]) | one);
    }
}

// The number of times a side of n halves (rounding up) before it is 1.
int levels(long long n) {
    int k = 0;
    while ((1LL << k) < n) k++;
    return k;
}

// Decodes the bit planes of one quadrant (nqx x nqy elements from q, row stride `stride`).
bool quadrant(Stream &s, int64_t *q, long long nqx, long long nqy, long long stride, int planes,
              HScratch &scr) {
    if (nqx <= 0 || nqy <= 0) return true; // an empty quadrant: nothing coded
    const long long cx = (nqx + 1) / 2, cy = (nqy + 1) / 2;
    const size_t ncodes = static_cast<size_t>(cx * cy);
    // Two arrays of the largest level (ceil(nqx/2) x ceil(nqy/2)): the codes and their spread.
    scr.codes.resize(2 * ncodes);
    uint8_t *cur = scr.codes.data(), *next = cur + ncodes;
    const int depth = levels(std::max(nqx, nqy));
    for (int plane = planes - 1; plane >= 0; plane--) {
        const uint32_t format = s.bits(4);
        if (!s.ok) return false;
        if (format == 0) {
            // The plane's codes written out one 4-bit value each.
            for (size_t i = 0; i < ncodes; i++) cur[i] = static_cast<uint8_t>(s.bits(4));
        } else if (format == 0xf) {
            // The quadtree: one code for the whole plane, then at each finer level a code for
            // every group its parent marks, read from the last group back to the first.
            cur[0] = s.symbol();
            for (int level = 1; level < depth; level++) {
                const int down = depth - level;
                const long long nx = (nqx + (1LL << down) - 1) >> down;
                const long long ny = (nqy + (1LL << down) - 1) >> down;
                spread(cur, next, nx, ny);
                for (long long i = nx * ny - 1; i >= 0; i--)
                    if (next[i]) next[i] = s.symbol();
                std::swap(cur, next);
            }
        } else {
            return false;
        }
        if (!s.ok) return false;
        setplane(cur, q, nqx, nqy, stride, plane);
    }
    return true;
}

// ---- the inverse H-transform -------------------------------------------------------------------

// Interleaves the two halves of n elements (stride apart): the first ceil(n/2) go to the even
// places, the rest to the odd ones.
void interleave(int64_t *a, long long n, long long stride, int64_t *tmp) {
    const long long half = (n + 1) / 2;
    for (long long i = 0; i < n; i++) tmp[i] = a[i * stride];
    for (long long i = 0; i < half; i++) a[2 * i * stride] = tmp[i];
    for (long long i = half; i < n; i++) a[(2 * (i - half) + 1) * stride] = tmp[i];
}

// Rounding of a coefficient to a multiple of 2 x half: half up for non-negative values, one
// less for negative ones, then the low bits cleared by mask.
inline int64_t roundto(int64_t v, int64_t up, int64_t down, int64_t mask) {
    return add(v, v >= 0 ? up : down) & mask;
}

// Smooths the coefficients of one level (nx x ny in use, row stride n) toward what the
// neighbouring groups' means suggest, by at most half the scale the stream was divided by;
// edge groups are left as they are.
void smooth(int64_t *a, long long nx, long long ny, long long n, int64_t scale) {
    const int64_t most = scale >> 1;
    if (most <= 0) return;
    auto clampstep = [most](int64_t s) { return std::max(std::min(s, most), -most); };
    // Round a quotient by 2^k toward zero, as a division would.
    auto divide = [](int64_t s, int k) {
        return s >= 0 ? s >> k : add(s, (int64_t(1) << k) - 1) >> k;
    };
    // The slope along x (hx at (i + 1, j)) from the means of the groups before and after.
    for (long long i = 2; i < nx - 2; i += 2) {
        for (long long j = 0; j < ny; j += 2) {
            const int64_t h0 = a[i * n + j], hm = a[(i - 2) * n + j], hp = a[(i + 2) * n + j];
            const int64_t up = sub(hp, h0), dn = sub(h0, hm);
            const int64_t hi = shl(std::max(std::min(up, dn), int64_t(0)), 2);
            const int64_t lo = shl(std::min(std::max(up, dn), int64_t(0)), 2);
            if (lo < hi) {
                const int64_t d = std::max(std::min(sub(hp, hm), hi), lo);
                int64_t &hx = a[(i + 1) * n + j];
                hx = add(hx, clampstep(divide(sub(d, shl(hx, 3)), 3)));
            }
        }
    }
    // The slope along y (hy at (i, j + 1)).
    for (long long i = 0; i < nx; i += 2) {
        for (long long j = 2; j < ny - 2; j += 2) {
            const int64_t h0 = a[i * n + j], hm = a[i * n + j - 2], hp = a[i * n + j + 2];
            const int64_t up = sub(hp, h0), dn = sub(h0, hm);
            const int64_t hi = shl(std::max(std::min(up, dn), int64_t(0)), 2);
            const int64_t lo = shl(std::min(std::max(up, dn), int64_t(0)), 2);
            if (lo < hi) {
                const int64_t d = std::max(std::min(sub(hp, hm), hi), lo);
                int64_t &hy = a[i * n + j + 1];
                hy = add(hy, clampstep(divide(sub(d, shl(hy, 3)), 3)));
            }
        }
    }
    // The curvature (hc at (i + 1, j + 1)) from the four diagonal neighbours.
    for (long long i = 2; i < nx - 2; i += 2) {
        for (long long j = 2; j < ny - 2; j += 2) {
            const int64_t h0 = a[i * n + j];
            const int64_t hmm = a[(i - 2) * n + j - 2], hpm = a[(i + 2) * n + j - 2];
            const int64_t hmp = a[(i - 2) * n + j + 2], hpp = a[(i + 2) * n + j + 2];
            const int64_t hx2 = shl(a[(i + 1) * n + j], 1), hy2 = shl(a[i * n + j + 1], 1);
            const int64_t zero = 0;
            const int64_t a1 = sub(hpp, h0), a2 = sub(h0, hpm), a3 = sub(h0, hmp),
                          a4 = sub(hmm, h0);
            const int64_t hi = shl(std::min(std::min(sub(sub(std::max(a1, zero), hx2), hy2),
                                                     sub(add(std::max(a2, zero), hx2), hy2)),
                                            std::min(add(sub(std::max(a3, zero), hx2), hy2),
                                                     add(add(std::max(a4, zero), hx2), hy2))),
                                   4);
            const int64_t lo = shl(std::max(std::max(sub(sub(std::min(a1, zero), hx2), hy2),
                                                     sub(add(std::min(a2, zero), hx2), hy2)),
                                            std::max(add(sub(std::min(a3, zero), hx2), hy2),
                                                     add(add(std::min(a4, zero), hx2), hy2))),
                                   4);
            if (lo < hi) {
                const int64_t d = std::max(std::min(sub(add(hpp, hmm), add(hmp, hpm)), hi), lo);
                int64_t &hc = a[(i + 1) * n + j + 1];
                hc = add(hc, clampstep(divide(sub(d, shl(hc, 6)), 6)));
            }
        }
    }
}

// Undoes the H-transform of a (nx x ny, y fast) in place, level by level from the single sum
// down to the pixels. Each level keeps exact integers: its rounding puts back the low bits
// that the forward transform moved between the coefficients.
void inverse(int64_t *a, long long nx, long long ny, bool smoothing, int64_t scale, int64_t *tmp) {
    const int depth = levels(std::max(nx, ny));
    if (depth == 0) return; // one pixel: the sum is the pixel
    // Rounding of the current level: bit0 for hc, bit1 for hx and hy, bit2 for h0.
    int64_t bit0 = int64_t(1) << (depth - 1), bit1 = bit0 << 1;
    int64_t mask0 = -bit0, mask1 = mask0 * 2;
    int64_t up0 = bit0 >> 1, up1 = bit1 >> 1;
    int64_t down0 = up0 - 1, down1 = up1 - 1;
    {
        const int64_t bit2 = bit0 << 2, up2 = bit2 >> 1;
        a[0] = roundto(a[0], up2, up2 - 1, -bit2);
    }
    for (int k = depth - 1; k >= 0; k--) {
        const long long tx = (nx + (1LL << k) - 1) >> k, ty = (ny + (1LL << k) - 1) >> k;
        int shift = 1;
        if (k == 0) {
            // The last level divides by 4 and rounds negative hc like positive.
            down0 = 0;
            shift = 2;
        }
        for (long long i = 0; i < tx; i++) interleave(a + i * ny, ty, 1, tmp);
        for (long long j = 0; j < ty; j++) interleave(a + j, tx, ny, tmp);
        if (smoothing) smooth(a, tx, ty, ny, scale);

        const long long ex = tx & ~1LL, ey = ty & ~1LL; // ends of the whole 2 x 2 groups
        for (long long i = 0; i < ex; i += 2) {
            int64_t *r0 = a + i * ny, *r1 = r0 + ny;
            for (long long j = 0; j < ey; j += 2) {
                int64_t h0 = r0[j];
                int64_t hx = roundto(r1[j], up1, down1, mask1);
                int64_t hy = roundto(r0[j + 1], up1, down1, mask1);
                const int64_t hc = roundto(r1[j + 1], up0, down0, mask0);
                // bit0 of hc belongs to hx and hy, bits 0 and 1 of all three to h0.
                const int64_t low0 = hc & bit0;
                hx = hx >= 0 ? sub(hx, low0) : add(hx, low0);
                hy = hy >= 0 ? sub(hy, low0) : add(hy, low0);
                const int64_t low1 = (hc ^ hx ^ hy) & bit1;
                h0 = h0 >= 0 ? sub(add(h0, low0), low1)
                             : add(h0, low0 == 0 ? low1 : sub(low0, low1));
                r1[j + 1] = add(add(h0, hx), add(hy, hc)) >> shift;
                r1[j] = sub(add(h0, hx), add(hy, hc)) >> shift;
                r0[j + 1] = add(sub(h0, hx), sub(hy, hc)) >> shift;
                r0[j] = add(sub(sub(h0, hx), hy), hc) >> shift;
            }
            if (ey < ty) {
                // An odd row length: the last group has only h0 and hx.
                int64_t h0 = r0[ey];
                const int64_t hx = roundto(r1[ey], up1, down1, mask1);
                const int64_t low1 = hx & bit1;
                h0 = h0 >= 0 ? sub(h0, low1) : add(h0, low1);
                r1[ey] = add(h0, hx) >> shift;
                r0[ey] = sub(h0, hx) >> shift;
            }
        }
        if (ex < tx) {
            // An odd column length: the last row's groups have only h0 and hy.
            int64_t *r0 = a + ex * ny;
            for (long long j = 0; j < ey; j += 2) {
                int64_t h0 = r0[j];
                const int64_t hy = roundto(r0[j + 1], up1, down1, mask1);
                const int64_t low1 = hy & bit1;
                h0 = h0 >= 0 ? sub(h0, low1) : add(h0, low1);
                r0[j + 1] = add(h0, hy) >> shift;
                r0[j] = sub(h0, hy) >> shift;
            }
            if (ey < ty) r0[ey] = r0[ey] >> shift;
        }
        // The next level rounds at half these bits.
        bit1 = bit0;
        bit0 >>= 1;
        mask1 = mask0;
        mask0 >>= 1;
        up1 = up0;
        up0 >>= 1;
        down1 = down0;
        down0 = up0 - 1;
    }
}

inline uint64_t be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

} // namespace

int kelpa::hdecode(const uint8_t *in, size_t size, int64_t *out, size_t npix, int smoothing,
                   HScratch &scr) {
    // Header: the code 0xdd99, nx and ny (y fast), the scale, the sum of all pixels and the
    // number of bit planes of the three kinds of quadrant.
    constexpr size_t HEAD = 2 + 4 + 4 + 4 + 8 + 3;
    if (size < HEAD || in[0] != 0xdd || in[1] != 0x99) return FT_EBADDATA;
    const long long nx = static_cast<int32_t>(be(in + 2, 4));
    const long long ny = static_cast<int32_t>(be(in + 6, 4));
    const int64_t scale = static_cast<int32_t>(be(in + 10, 4));
    const int64_t sum = static_cast<int64_t>(be(in + 14, 8));
    const int planes[3] = {in[22], in[23], in[24]};
    if (nx <= 0 || ny <= 0 || static_cast<unsigned long long>(nx) * ny != npix) return FT_EBADDATA;
    for (int p : planes)
        if (p > 64) return FT_EBADDATA;

    try {
        std::fill(out, out + npix, int64_t(0));
        Stream s{BitReader(in + HEAD, size - HEAD)};
        const long long nx2 = (nx + 1) / 2, ny2 = (ny + 1) / 2;
        if (!quadrant(s, out, nx2, ny2, ny, planes[0], scr) ||
            !quadrant(s, out + ny2, nx2, ny / 2, ny, planes[1], scr) ||
            !quadrant(s, out + nx2 * ny, nx / 2, ny2, ny, planes[1], scr) ||
            !quadrant(s, out + nx2 * ny + ny2, nx / 2, ny / 2, ny, planes[2], scr))
            return FT_EBADDATA;
        // A zero nibble closes the planes; the signs of the non-zero coefficients follow from
        // the next byte on.
        if (s.bits(4) != 0 || !s.ok) return FT_EBADDATA;
        s.br.align();
        for (size_t i = 0; i < npix; i++)
            if (out[i] != 0 && s.bits(1)) out[i] = sub(0, out[i]);
        if (!s.ok) return FT_EBADDATA;

        out[0] = sum;
        if (scale > 1)
            for (size_t i = 0; i < npix; i++) out[i] = mul(out[i], scale);
        scr.half.resize(static_cast<size_t>(std::max(nx, ny)));
        inverse(out, nx, ny, smoothing != 0, scale, scr.half.data());
    } catch (const std::exception &) {
        return FT_ENOMEM;
    }
    return FT_ENONE;
}
