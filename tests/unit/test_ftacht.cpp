// test_ftacht.cpp -- the pixel conversions: every routine of matrix against a scalar model of
// the value rules, the scaled directions, in-place widening, pixtype and ft_acht's dispatch.
#include "ftacht.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// ---- the element types, described independently of the library ------------------------------

struct Kind {
    char letter;
    int bytes;
    bool real;
    bool sign;
};

// Table order: the index of a kind is its row and column in matrix.
constexpr Kind kinds[10] = {{'c', 1, false, true},  {'s', 2, false, true},  {'i', 4, false, true},
                            {'l', 4, false, true},  {'r', 4, true, true},   {'d', 8, true, true},
                            {'t', 1, false, false}, {'u', 2, false, false}, {'v', 4, false, false},
                            {'w', 4, false, false}};

int indexof(char letter) {
    for (int k = 0; k < 10; k++)
        if (kinds[k].letter == letter) return k;
    ADD_FAILURE() << "no element type " << letter;
    return 0;
}

// One element value: an integer (as read from an integer element) or a real.
struct Value {
    bool real;
    long long i;
    double r;
};

Value ival(long long i) {
    return {false, i, 0.0};
}
Value rval(double r) {
    return {true, 0, r};
}

// Stores v into the element at p: integers keep their low bits, reals are rounded to the type.
void store(const Kind &k, unsigned char *p, Value v) {
    if (k.real) {
        double r = v.real ? v.r : static_cast<double>(v.i);
        if (k.bytes == 8) {
            std::memcpy(p, &r, 8);
        } else {
            float f = static_cast<float>(r);
            std::memcpy(p, &f, 4);
        }
        return;
    }
    uint64_t bits = static_cast<uint64_t>(v.i);
    switch (k.bytes) {
    case 1:
        *p = static_cast<uint8_t>(bits);
        break;
    case 2: {
        uint16_t b = static_cast<uint16_t>(bits);
        std::memcpy(p, &b, 2);
        break;
    }
    default: {
        uint32_t b = static_cast<uint32_t>(bits);
        std::memcpy(p, &b, 4);
    }
    }
}

// Reads the element at p: signed kinds sign-extend, unsigned ones zero-extend.
Value load(const Kind &k, const unsigned char *p) {
    if (k.real) {
        if (k.bytes == 8) {
            double d;
            std::memcpy(&d, p, 8);
            return rval(d);
        }
        float f;
        std::memcpy(&f, p, 4);
        return rval(f);
    }
    uint64_t u = 0;
    std::memcpy(&u, p, static_cast<size_t>(k.bytes)); // little-endian host
    int bits = 8 * k.bytes;
    if (k.sign && (u >> (bits - 1)) & 1) u |= ~uint64_t{0} << bits;
    return ival(static_cast<long long>(u));
}

enum Mode { PLAIN, READING, WRITING };

struct Scale {
    Mode mode;
    int direction, hasscale; // as passed to the routine
    double bscale, bzero;
};

// The model: the destination element that the rules give for x.
Value model(const Kind &dst, Value x, Mode mode, double bscale, double bzero) {
    if (mode != PLAIN) {
        double v = x.real ? x.r : static_cast<double>(x.i);
        if (mode == READING) {
            volatile double p = v * bscale; // keep the two roundings apart
            x = rval(p + bzero);
        } else {
            volatile double q = v - bzero;
            x = rval(q / bscale);
        }
    }
    if (dst.real || !x.real) return x; // store() rounds reals and wraps integers
    // A real into an integer type: truncate, then saturate to 32 bits.
    double t = std::trunc(x.r);
    if (dst.bytes == 4 && !dst.sign) {
        if (std::isnan(t)) return ival(0x80000000LL);
        if (t >= 4294967296.0) return ival(0xffffffffLL);
        if (t >= 2147483648.0) return ival(static_cast<long long>(t));
    }
    if (std::isnan(t) || t < -2147483648.0) return ival(INT32_MIN);
    if (t > 2147483647.0) return ival(INT32_MAX);
    return ival(static_cast<long long>(t)); // store() keeps the low bits
}

// Whether the destination element at got holds want (any NaN matches any NaN).
::testing::AssertionResult same(const Kind &k, const unsigned char *got, Value want) {
    unsigned char w[8] = {};
    store(k, w, want);
    if (std::memcmp(got, w, static_cast<size_t>(k.bytes)) == 0)
        return ::testing::AssertionSuccess();
    Value g = load(k, got);
    if (k.real && std::isnan(g.r) && std::isnan(load(k, w).r)) return ::testing::AssertionSuccess();
    auto text = [](Value v) { return v.real ? std::to_string(v.r) : std::to_string(v.i); };
    return ::testing::AssertionFailure() << "got " << text(g) << ", want " << text(load(k, w));
}

// ---- edge inputs ------------------------------------------------------------------------------

const std::vector<long long> &intedges() {
    static const std::vector<long long> v = {0,
                                             1,
                                             -1,
                                             7,
                                             -7,
                                             127,
                                             128,
                                             -128,
                                             -129,
                                             255,
                                             256,
                                             32767,
                                             32768,
                                             -32768,
                                             -32769,
                                             40000,
                                             65535,
                                             65536,
                                             100000,
                                             16777217,
                                             2147483647,
                                             -2147483647 - 1,
                                             4294967295LL,
                                             0x12345678,
                                             -0x12345678};
    return v;
}

const std::vector<double> &realedges() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    static const std::vector<double> v = {
        0.0,          -0.0,          0.5,           -0.5,          3.9,          -3.9,
        7.0,          -7.0,          127.5,         -128.5,        255.5,        300.0,
        -1.0,         40000.7,       65535.9,       65536.0,       16777217.0,   1e10,
        -1e10,        3e9,           5e9,           -3e9,          2147483647.0, 2147483647.5,
        2147483648.0, -2147483648.0, -2147483648.5, -2147483649.0, 4294967295.0, 4294967295.5,
        4294967296.0, 1e300,         -1e300,        1e-300,        1.4e-45,      3.4028235e38,
        nan,          -nan,          inf,           -inf};
    return v;
}

// The source values for a kind: its own edge list, repeated and cut so that the array is longer
// than a few vector blocks and ends with a partial one.
std::vector<Value> sources(const Kind &k) {
    std::vector<Value> one;
    if (k.real)
        for (double r : realedges()) one.push_back(rval(r));
    else
        for (long long i : intedges()) one.push_back(ival(i));
    std::vector<Value> all;
    while (all.size() < 101)
        for (const Value &v : one) all.push_back(v);
    all.resize(101);
    return all;
}

const Scale scales[] = {
    {PLAIN, 0, 0, 1.0, 0.0},
    {PLAIN, 1, 0, 0.0, NAN}, // hasscale 0: direction and scale are
                             // not looked at
    {READING, 1, 1, 1.0, 32768.0},
    {READING, 7, 2, 0.5, 0.0},
    {READING, 1, 1, 2.5, -3.25},
    {READING, -1, 1, -1.5, 1e9},
    {READING, 1, 1, 1e-3, 0.1},
    {WRITING, 0, 1, 1.0, 32768.0},
    {WRITING, 0, 1, 0.5, 0.0},
    {WRITING, 0, 3, 2.5, -3.25},
    {WRITING, 0, 1, -1.5, 1e9},
    {WRITING, 0, 1, 0.0, 0.0}, // bscale 0: infinities and NaN, converted by the same rules
    {WRITING, 0, 1, 0.0, 1.0},
    // bscale 1 and an integer bzero: small integer sources take integer arithmetic up to the
    // largest offset that keeps every sum within 32 bits, and double arithmetic beyond it.
    {READING, 1, 1, 1.0, -128.0},
    {READING, 1, 1, 1.0, 2147483647.0 - 65535.0},
    {READING, 1, 1, 1.0, 2147483648.0},
    {READING, 1, 1, 1.0, 0.5},
    {WRITING, 0, 1, 1.0, -(2147483647.0 - 65535.0)},
    {WRITING, 0, 1, 1.0, -2147483648.0},
};

std::string describe(int row, int col, const Scale &s) {
    return std::string("acht") + kinds[row].letter + kinds[col].letter +
           " direction=" + std::to_string(s.direction) + " hasscale=" + std::to_string(s.hasscale) +
           " bscale=" + std::to_string(s.bscale) + " bzero=" + std::to_string(s.bzero);
}

// Converts n elements with matrix[row][col] from separate arrays, one element off alignment,
// and checks each against the model and that nothing around the destination changed.
void checkpair(int row, int col, const Scale &s) {
    const Kind &dk = kinds[row], &sk = kinds[col];
    const std::vector<Value> in = sources(sk);
    const size_t n = in.size(), db = static_cast<size_t>(dk.bytes),
                 sb = static_cast<size_t>(sk.bytes);
    std::vector<unsigned char> src((n + 1) * sb), dst((n + 2) * db, 0xa5);
    for (size_t k = 0; k < n; k++) store(sk, &src[(k + 1) * sb], in[k]);
    matrix[row][col](&dst[db], &src[sb], static_cast<int>(n), s.direction, s.hasscale, s.bscale,
                     s.bzero);
    SCOPED_TRACE(describe(row, col, s));
    for (size_t k = 0; k < n; k++) {
        Value x = load(sk, &src[(k + 1) * sb]);
        ASSERT_TRUE(same(dk, &dst[(k + 1) * db], model(dk, x, s.mode, s.bscale, s.bzero)))
            << "element " << k;
    }
    for (size_t b = 0; b < db; b++) {
        ASSERT_EQ(dst[b], 0xa5) << "written before the destination";
        ASSERT_EQ(dst[(n + 1) * db + b], 0xa5) << "written past the destination";
    }
}

TEST(Acht, EveryPairAndModeFollowsTheModel) {
    for (int row = 0; row < 10; row++)
        for (int col = 0; col < 10; col++)
            for (const Scale &s : scales) {
                checkpair(row, col, s);
                if (HasFatalFailure()) return; // one failing pair is enough to read
            }
}

// Conversion with v1 == v2 for every pair whose destination is at least as wide as its source,
// over more elements than the routines stage at once.
TEST(Acht, InPlaceWideningAndSameWidth) {
    for (int row = 0; row < 10; row++)
        for (int col = 0; col < 10; col++) {
            const Kind &dk = kinds[row], &sk = kinds[col];
            if (dk.bytes < sk.bytes) continue;
            std::vector<Value> one = sources(sk);
            std::vector<Value> in;
            while (in.size() < 5003) in.insert(in.end(), one.begin(), one.end());
            in.resize(5003);
            const size_t n = in.size(), db = static_cast<size_t>(dk.bytes),
                         sb = static_cast<size_t>(sk.bytes);
            for (const Scale &s : {scales[0], scales[2], scales[4], scales[9]}) {
                std::vector<unsigned char> buf(n * db + 8, 0x5a);
                for (size_t k = 0; k < n; k++) store(sk, &buf[k * sb], in[k]);
                std::vector<unsigned char> orig(buf.begin(),
                                                buf.begin() + static_cast<long>(n * sb));
                matrix[row][col](buf.data(), buf.data(), static_cast<int>(n), s.direction,
                                 s.hasscale, s.bscale, s.bzero);
                SCOPED_TRACE(describe(row, col, s) + " in place");
                for (size_t k = 0; k < n; k++) {
                    Value x = load(sk, &orig[k * sb]);
                    ASSERT_TRUE(same(dk, &buf[k * db], model(dk, x, s.mode, s.bscale, s.bzero)))
                        << "element " << k;
                }
                for (size_t b = n * db; b < buf.size(); b++) ASSERT_EQ(buf[b], 0x5a);
            }
        }
}

// Calls the routine for two letters on one element.
template <class D, class S>
D conv1(char dl, char sl, S x, int direction = 0, int hasscale = 0, double bscale = 1.0,
        double bzero = 0.0) {
    D out{};
    matrix[indexof(dl)][indexof(sl)](&out, &x, 1, direction, hasscale, bscale, bzero);
    return out;
}

// Worked examples of the rules, independent of the model.
TEST(Acht, WorkedExamples) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Reals into 16 and 8 bits: truncate, saturate to 32 bits, keep the low bits.
    for (auto [x, want] : std::vector<std::pair<double, short>>{
             {40000.7, -25536}, {1e10, -1}, {-1e10, 0}, {nan, 0}, {3.9, 3}, {-3.9, -3}})
        EXPECT_EQ(conv1<short>('s', 'd', x), want) << x;
    EXPECT_EQ(conv1<_uchar>('t', 'd', -1.0), 255);
    EXPECT_EQ(conv1<_uchar>('t', 'd', 300.0), 44);
    // Into 32-bit signed: saturation, NaN at the bottom.
    for (char dl : {'i', 'l'})
        for (auto [x, want] : std::vector<std::pair<double, int>>{
                 {1e10, INT_MAX}, {-1e10, INT_MIN}, {nan, INT_MIN}, {-2147483648.9, INT_MIN}})
            EXPECT_EQ(conv1<int>(dl, 'd', x), want) << dl << " " << x;
    // Into 32-bit unsigned.
    for (char dl : {'v', 'w'})
        for (auto [x, want] : std::vector<std::pair<double, unsigned>>{{3e9, 3000000000u},
                                                                       {5e9, 4294967295u},
                                                                       {-1.0, 4294967295u},
                                                                       {-3e9, 2147483648u},
                                                                       {nan, 2147483648u},
                                                                       {4294967295.9, 4294967295u}})
            EXPECT_EQ(conv1<unsigned>(dl, 'd', x), want) << dl << " " << x;
    // Integers: sign- or zero-extended, then wrapped.
    EXPECT_EQ(conv1<unsigned>('v', 'c', static_cast<signed char>(-1)), 4294967295u);
    EXPECT_EQ(conv1<short>('s', 't', static_cast<_uchar>(255)), 255);
    EXPECT_EQ(conv1<short>('s', 'w', 0xfffe8000u), -32768);
    EXPECT_EQ(conv1<float>('r', 'i', 16777217), 16777216.0f);
    EXPECT_EQ(conv1<float>('r', 'v', 4294967295u), 4294967296.0f);
    EXPECT_EQ(conv1<double>('d', 'w', 4294967295u), 4294967295.0);
    EXPECT_TRUE(std::isinf(conv1<float>('r', 'd', 1e300)));
    // Scaled: reading short to short with bscale 0.5 truncates toward zero.
    EXPECT_EQ(conv1<short>('s', 's', short{7}, 1, 1, 0.5, 0.0), 3);
    EXPECT_EQ(conv1<short>('s', 's', short{-7}, 1, 1, 0.5, 0.0), -3);
}

// The reading direction rounds the product before adding bzero: a fused multiply-add would leave
// 2^-60 here instead of 0.
TEST(Acht, ReadingRoundsTheProductFirst) {
    const double x = 1.0 + std::ldexp(1.0, -30);
    const double bzero = -(1.0 + std::ldexp(1.0, -29));
    EXPECT_EQ(conv1<double>('d', 'd', x, 1, 1, x, bzero), 0.0);
}

TEST(Acht, NothingForNoElements) {
    for (int row = 0; row < 10; row++)
        for (int col = 0; col < 10; col++)
            for (int npix : {0, -1, INT_MIN}) {
                double dst[2] = {1.5, 2.5}, src[2] = {7.0, 8.0};
                matrix[row][col](dst, src, npix, 1, 1, 2.0, 3.0);
                EXPECT_EQ(dst[0], 1.5);
                EXPECT_EQ(dst[1], 2.5);
                matrix[row][col](nullptr, nullptr, npix, 0, 0, 1.0, 0.0); // touches nothing
            }
}

// ---- pixel type codes -------------------------------------------------------------------------

struct Code {
    int code;
    char letter; // 0: unknown
};

const Code codes[] = {{8, 't'},    {16, 's'},   {32, 'i'},   {-32, 'r'},   {-64, 'd'},
                      {4104, 't'}, {4112, 'u'}, {4128, 'v'}, {64, 0},      {-16, 0},
                      {0, 0},      {-1, 0},     {-8, 0},     {4096, 0},    {4160, 0},
                      {-4112, 0},  {4105, 0},   {1, 0},      {INT_MIN, 0}, {INT_MAX, 0}};

TEST(Pixtype, CodesToIndexes) {
    for (const Code &c : codes)
        EXPECT_EQ(pixtype(c.code), c.letter ? indexof(c.letter) : -1) << c.code;
}

TEST(Acht, ReachesTheNamedRoutines) {
    EXPECT_EQ(matrix[indexof('s')][indexof('d')], &achtsd);
    EXPECT_EQ(matrix[indexof('d')][indexof('s')], &achtds);
    EXPECT_EQ(matrix[indexof('w')][indexof('c')], &achtwc);
    EXPECT_EQ(matrix[indexof('c')][indexof('w')], &achtcw);
}

// ft_acht over every pair of codes, known or not: known pairs convert as the model of their
// letters says; an unknown code on either side leaves both arrays as they were.
TEST(FtAcht, DispatchesByCode) {
    for (const Code &dc : codes)
        for (const Code &sc : codes)
            for (const Scale &s : {scales[0], scales[2], scales[7]}) {
                const Kind &dk = kinds[dc.letter ? indexof(dc.letter) : 5];
                const Kind &sk = kinds[sc.letter ? indexof(sc.letter) : 5];
                std::vector<Value> in = sources(sk);
                const size_t n = in.size();
                std::vector<unsigned char> src(n * 8), dst(n * 8, 0x33);
                for (size_t k = 0; k < n; k++)
                    store(sk, &src[k * static_cast<size_t>(sk.bytes)], in[k]);
                const std::vector<unsigned char> src0 = src;
                ft_acht(dc.code, dst.data(), sc.code, src.data(), static_cast<int>(n), s.direction,
                        s.hasscale, s.bscale, s.bzero);
                SCOPED_TRACE("ft_acht " + std::to_string(dc.code) + " <- " +
                             std::to_string(sc.code));
                ASSERT_EQ(src, src0);
                if (!dc.letter || !sc.letter) {
                    ASSERT_EQ(dst, std::vector<unsigned char>(n * 8, 0x33));
                    continue;
                }
                for (size_t k = 0; k < n; k++) {
                    Value x = load(sk, &src[k * static_cast<size_t>(sk.bytes)]);
                    ASSERT_TRUE(same(dk, &dst[k * static_cast<size_t>(dk.bytes)],
                                     model(dk, x, s.mode, s.bscale, s.bzero)))
                        << "element " << k;
                }
            }
}

// The unsigned 16-bit pairing with BZERO 32768 in both directions.
TEST(FtAcht, UnsignedShortThroughBzero) {
    short in[3] = {-32768, 0, 32767};
    _ushort out[3] = {};
    ft_acht(4112, out, 16, in, 3, 1, 1, 1.0, 32768.0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 32768);
    EXPECT_EQ(out[2], 65535);
    _ushort phys[2] = {65535, 0};
    short back[2] = {};
    ft_acht(16, back, 4112, phys, 2, 0, 1, 1.0, 32768.0);
    EXPECT_EQ(back[0], 32767);
    EXPECT_EQ(back[1], -32768);
}

// A short image read into double in the buffer that holds it.
TEST(FtAcht, WidensShortToDoubleInPlace) {
    std::vector<double> buf(3000);
    short *s = reinterpret_cast<short *>(buf.data());
    for (int k = 0; k < 3000; k++) s[k] = static_cast<short>(k * 37 - 30000);
    ft_acht(-64, buf.data(), 16, buf.data(), 3000, 1, 1, 2.0, 0.5);
    for (int k = 0; k < 3000; k++)
        ASSERT_EQ(buf[static_cast<size_t>(k)], static_cast<short>(k * 37 - 30000) * 2.0 + 0.5) << k;
}

} // namespace
