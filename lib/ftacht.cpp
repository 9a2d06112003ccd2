// ftacht.cpp -- conversion of pixel arrays between the ten element types, plainly or through a
// linear scale: the hundred acht routines, their table matrix, pixtype and ft_acht.
#include "ftacht.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

static_assert(sizeof(signed char) == 1 && sizeof(short) == 2 && sizeof(int) == 4 &&
                  sizeof(_ulong) == 4,
              "the element types must be 8, 16 and 32 bits wide");
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the real element types must be IEEE 754");

// The table index of each letter, from the same list as the routines.
#define KELPA_INDEX_(l, t, ...) ix_##l,
enum : int { KELPA_PIXEL_TYPES(KELPA_INDEX_, ~) ntypes };
#undef KELPA_INDEX_
static_assert(ntypes == 10);

// offset: the scaled modes when bscale is 1 and bzero an integer, for integer sources of at
// most 16 bits. x * 1 + bzero (or x - bzero) is then an exact integer within 32 bits, so adding
// it in integer arithmetic and converting the sum plainly gives the same result as the double
// arithmetic, with none of its conversions to and from double. This is the common case of
// unsigned data stored with BZERO 32768 (or -128 for signed bytes).
enum class Mode { plain, reading, writing, offset };

// A real (double, or a float element taken as it stands) truncated toward zero into a signed
// 32-bit integer, saturating: 2^31 and above (and +inf) give 2^31 - 1; below -2^31, -inf and NaN
// give -2^31. The value is clamped before the cast, which is undefined outside the range; NaN
// fails the comparison and lands on the low bound. Branch-free, so the loops that use it stay
// vectorised; a float is not widened, so four of them fill a vector instead of two.
template <class R> inline int32_t sat32(R x) {
    constexpr R bottom = -2147483648.0; // -2^31, exact in both types
    R y = x > bottom ? x : bottom;
    if constexpr (sizeof(R) == 8) {
        y = y < 2147483647.0 ? y : 2147483647.0;
        return static_cast<int32_t>(y);
    } else {
        // The largest float below 2^31 is 2^31 - 128; from 2^31 up the low 7 bits are set.
        constexpr R below = 2147483520.0;
        y = y < below ? y : below;
        return static_cast<int32_t>(y) | (x >= 2147483648.0f ? 0x7f : 0);
    }
}

// A real into an unsigned 32-bit integer: from 2^31 up the offset from 2^31 saturates, so 2^32
// and above give 4294967295; below 2^31 the signed result keeps its bit pattern (-1.0 gives
// 4294967295; NaN and values below -2^31 give 2^31). x - 2^31 is exact up to 2^32 in either
// type, and above that it saturates all the same.
template <class R> inline uint32_t satu32(R x) {
    constexpr R top = 2147483648.0;
    uint32_t hi = static_cast<uint32_t>(sat32<R>(x - top)) + 0x80000000u;
    uint32_t lo = static_cast<uint32_t>(sat32<R>(x));
    return x >= top ? hi : lo;
}

#if defined(__SSE2__)
// Four floats at once by the rules of sat32 and satu32, for the plain float-to-32-bit loops that
// g++ would otherwise vectorise with a select per bound. cvttps2dq gives 0x80000000 for NaN and
// for every value out of range, which is the saturated result except from 2^31 up, where
// flipping all its bits gives 0x7fffffff.
inline __m128i sat32x4(__m128 x) {
    const __m128 top = _mm_set1_ps(2147483648.0f);
    return _mm_xor_si128(_mm_cvttps_epi32(x), _mm_castps_si128(_mm_cmpge_ps(x, top)));
}

// From 2^31 up, 2^31 is taken off before the conversion (exactly) and put back as the top bit.
inline __m128i satu32x4(__m128 x) {
    const __m128 top = _mm_set1_ps(2147483648.0f);
    const __m128 big = _mm_cmpge_ps(x, top);
    __m128i r = sat32x4(_mm_sub_ps(x, _mm_and_ps(big, top)));
    return _mm_xor_si128(r, _mm_and_si128(_mm_castps_si128(big), _mm_set1_epi32(INT32_MIN)));
}
#endif

// A real value (a scaled result or a real element) into destination type D. Integer types
// narrower than 32 bits take the low bits of the saturated 32-bit integer: since C++20 the
// narrowing integer conversion is defined to wrap.
template <class D, class R> inline D fromreal(R x) {
    if constexpr (std::numeric_limits<D>::is_iec559)
        return static_cast<D>(x); // rounds to nearest; too large for float gives an infinity
    else if constexpr (sizeof(D) == 4 && !std::numeric_limits<D>::is_signed)
        return satu32<R>(x);
    else
        return static_cast<D>(sat32<R>(x));
}

// One element of type S converted into type D in mode M.
template <class D, class S, Mode M> inline D one(S x, double bscale, double bzero) {
    if constexpr (M == Mode::reading) {
        double y = static_cast<double>(x) * bscale; // rounded before bzero is added
        return fromreal<D>(y + bzero);
    } else if constexpr (M == Mode::writing) {
        double y = static_cast<double>(x) - bzero; // rounded before the division
        return fromreal<D>(y / bscale);
    } else if constexpr (M == Mode::offset) {
        // bzero is the signed offset, checked by the caller to keep the sum within 32 bits.
        const int32_t sum = static_cast<int32_t>(x) + static_cast<int32_t>(bzero);
        return one<D, int32_t, Mode::plain>(sum, bscale, bzero);
    } else if constexpr (std::numeric_limits<S>::is_integer || std::numeric_limits<D>::is_iec559) {
        // Integer to integer wraps modulo 2^width; into a real type the value is rounded to
        // nearest (exact into double). Same type: a copy.
        return static_cast<D>(x);
    } else {
        return fromreal<D>(x); // a float is exact as it stands
    }
}

// Elements per block of the loop below. A fixed count that every vector width divides lets
// g++ vectorise the block at -O2, whose cost model refuses loops that need a scalar remainder.
constexpr size_t BLOCKPIX = 32;

// The loop for arrays that do not overlap: ascending, in whole blocks, then the rest. Plain
// float into 32-bit integers takes four elements at a time with SSE2 where it exists.
template <class D, class S, Mode M>
void run(D *__restrict d, const S *__restrict s, size_t n, double bscale, double bzero) {
    size_t i = 0;
#if defined(__SSE2__)
    if constexpr (M == Mode::plain && std::is_same_v<S, float> && sizeof(D) == 4 &&
                  std::numeric_limits<D>::is_integer) {
        for (; n - i >= 4; i += 4) {
            __m128 x = _mm_loadu_ps(s + i);
            __m128i r = std::numeric_limits<D>::is_signed ? sat32x4(x) : satu32x4(x);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), r);
        }
    }
#endif
    for (; n - i >= BLOCKPIX; i += BLOCKPIX)
        for (size_t k = 0; k < BLOCKPIX; k++) d[i + k] = one<D, S, M>(s[i + k], bscale, bzero);
    for (; i < n; i++) d[i] = one<D, S, M>(s[i], bscale, bzero);
}

// Bytes of source staged per step when the arrays overlap; small enough for the first-level
// cache.
constexpr size_t STAGE = 4096;

template <class D, class S, Mode M>
void convertmode(void *v1, const void *v2, size_t n, double bscale, double bzero) {
    const uintptr_t d0 = reinterpret_cast<uintptr_t>(v1), d1 = d0 + n * sizeof(D);
    const uintptr_t s0 = reinterpret_cast<uintptr_t>(v2), s1 = s0 + n * sizeof(S);
    if (d1 <= s0 || s1 <= d0) {
        run<D, S, M>(static_cast<D *>(v1), static_cast<const S *>(v2), n, bscale, bzero);
        return;
    }
    if (d0 >= s0 && sizeof(D) >= sizeof(S)) {
        // In place, widening or same width: steps from the last element down. Each step copies
        // its source elements aside first; the destination of a step covers only source
        // elements of that step or of the steps above it, which are already converted.
        constexpr size_t per = STAGE / sizeof(S);
        alignas(64) S stage[per];
        for (size_t hi = n; hi > 0;) {
            size_t lo = hi > per ? hi - per : 0;
            std::memcpy(stage, static_cast<const S *>(v2) + lo, (hi - lo) * sizeof(S));
            run<D, S, M>(static_cast<D *>(v1) + lo, stage, hi - lo, bscale, bzero);
            hi = lo;
        }
        return;
    }
    // Any other overlap lies outside the routines' contract; convert element by element from
    // the last, through memcpy, so the loads and stores stay in that order.
    for (size_t i = n; i-- > 0;) {
        S x;
        std::memcpy(&x, static_cast<const S *>(v2) + i, sizeof x);
        D y = one<D, S, M>(x, bscale, bzero);
        std::memcpy(static_cast<D *>(v1) + i, &y, sizeof y);
    }
}

// Whether a scale may run as Mode::offset for a source type S: an integer of at most 16 bits
// (|x| <= 65535), bscale exactly 1 and bzero an integer small enough that x + bzero and x - bzero
// stay within 32 bits. NaN and the infinities fail the test.
template <class S> bool integeroffset(double bscale, double bzero) {
    if constexpr (std::numeric_limits<S>::is_integer && sizeof(S) <= 2) {
        constexpr double limit = 2147483647.0 - 65535.0;
        return bscale == 1.0 && bzero >= -limit && bzero <= limit &&
               bzero == static_cast<double>(static_cast<int32_t>(bzero));
    } else {
        return false;
    }
}

// The body of every acht routine: the mode is chosen once per call.
template <class D, class S>
void convert(void *v1, const void *v2, int npix, int direction, int hasscale, double bscale,
             double bzero) noexcept {
    if (npix <= 0) return;
    const size_t n = static_cast<size_t>(npix);
    if (!hasscale)
        convertmode<D, S, Mode::plain>(v1, v2, n, bscale, bzero);
    else if (integeroffset<S>(bscale, bzero))
        convertmode<D, S, Mode::offset>(v1, v2, n, bscale, direction ? bzero : -bzero);
    else if (direction)
        convertmode<D, S, Mode::reading>(v1, v2, n, bscale, bzero);
    else
        convertmode<D, S, Mode::writing>(v1, v2, n, bscale, bzero);
}

} // namespace

// The hundred routines, one per ordered pair of element types.
#define KELPA_ACHT_DEFINE_(dl, dt, sl, st)                                                         \
    extern "C" void acht##dl##sl(void *v1, const void *v2, int npix, int direction, int hasscale,  \
                                 double bscale, double bzero) noexcept {                           \
        convert<dt, st>(v1, v2, npix, direction, hasscale, bscale, bzero);                         \
    }
KELPA_PIXEL_PAIRS(KELPA_ACHT_DEFINE_)
#undef KELPA_ACHT_DEFINE_

// The pairs come row by row, so the flat list fills the rows in order.
#define KELPA_ACHT_ENTRY_(dl, dt, sl, st) acht##dl##sl,
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmissing-braces"
#endif
extern "C" constexpr vector matrix[10][10] = {KELPA_PIXEL_PAIRS(KELPA_ACHT_ENTRY_)};
#ifdef __clang__
#pragma clang diagnostic pop
#endif
#undef KELPA_ACHT_ENTRY_

namespace {
// The pixel type codes: BITPIX values, and 4096 + bits for the unsigned integers. BITPIX 8 is
// unsigned already, so 8 and 4104 agree. No code selects c, l or w.
constexpr struct {
    int code, index;
} codes[] = {{8, ix_t},   {16, ix_s},   {32, ix_i},   {-32, ix_r},
             {-64, ix_d}, {4104, ix_t}, {4112, ix_u}, {4128, ix_v}};
} // namespace

extern "C" int pixtype(int type) noexcept {
    for (const auto &c : codes)
        if (c.code == type) return c.index;
    return -1;
}

extern "C" void ft_acht(int type1, void *v1, int type2, const void *v2, int npix, int direction,
                        int hasscale, double bscale, double bzero) noexcept {
    const int row = pixtype(type1), col = pixtype(type2);
    if (row < 0 || col < 0) return;
    matrix[row][col](v1, v2, npix, direction, hasscale, bscale, bzero);
}
