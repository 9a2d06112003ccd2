// interop.h -- the interoperability suite's shared parts: CFITSIO and fitsverify as independent
// oracles for the files Kelpa reads and writes, Kelpa's conversion rules written out on their
// own, and the tally behind the summary line.
#ifndef KELPA_INTEROP_H
#define KELPA_INTEROP_H

#include "kelpa.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace interop {

constexpr int BLOCK = 2880;

// ---- the tally ------------------------------------------------------------------------------

// One kind of comparison: how many were made, how many agreed, and how many differ where Kelpa
// deliberately follows its own documented rule (checked, each time, that it did). The rest are
// test failures.
struct Count {
    long compared = 0, agreed = 0, rule = 0;
};

// What was compared between Kelpa and the oracles, and the documented rules met on the way.
struct Tally {
    long files = 0, hdus = 0;
    Count cards;                            // header card images, byte for byte
    Count keywords;                         // keyword values and comments, per type read
    Count layout;                           // positions, sizes and description fields
    Count elements;                         // data elements
    std::map<std::string, long> documented; // reason -> how often it applied
};
Tally &tally();
// The one summary line of the run.
std::string summary();
// Records n comparisons of kind c that differ by a documented rule of Kelpa's (doc/interop.md).
void byrule(Count &c, const std::string &reason, long n = 1);
// Records n places where Kelpa read or wrote by a documented rule of its own that the
// comparisons then took into account (no compared value differs).
void noted(const std::string &reason, long n = 1);

// A layout comparison: counted, and a test failure when the two differ.
#define LAYOUT_EQ(kelpa, oracle, where)                                                            \
    do {                                                                                           \
        auto &t_ = ::interop::tally();                                                             \
        t_.layout.compared++;                                                                      \
        if ((kelpa) == (oracle))                                                                   \
            t_.layout.agreed++;                                                                    \
        else                                                                                       \
            ADD_FAILURE() << (where) << ": " #kelpa " = " << (kelpa) << ", CFITSIO: " << (oracle); \
    } while (0)

// ---- files and channels ---------------------------------------------------------------------

// A private directory for the files of one test, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// A file opened as a binary Tcl channel ("r", "w", ...), closed when the object goes.
class Chan {
  public:
    Chan(const std::string &path, const char *mode);
    ~Chan();
    Chan(const Chan &) = delete;
    Chan &operator=(const Chan &) = delete;
    operator Tcl_Channel() const { return ch_; }
    explicit operator bool() const { return ch_ != nullptr; }
    // Closes now (flushing what was written); true when Tcl reports no error.
    bool close();

  private:
    Tcl_Channel ch_ = nullptr;
};

// A header object released when the holder goes.
struct Head {
    FITSHead h = nullptr;
    Head() = default;
    explicit Head(FITSHead x) : h(x) {}
    ~Head() {
        if (h) ft_headfree(h, 1);
    }
    Head(const Head &) = delete;
    Head &operator=(const Head &) = delete;
    FITSHead operator->() const { return h; }
    operator FITSHead() const { return h; }
};

// A CFITSIO file closed when the holder goes.
struct CFile {
    fitsfile *f = nullptr;
    CFile() = default;
    ~CFile();
    CFile(const CFile &) = delete;
    CFile &operator=(const CFile &) = delete;
    operator fitsfile *() const { return f; }
};

std::string readbytes(const std::string &path);
// CFITSIO's text for a status, with its error message stack.
std::string cferror(int status);

// Creates (replacing) a file with CFITSIO; its status goes to *st.
inline fitsfile *cfcreate(const std::string &path, int *st) {
    fitsfile *f = nullptr;
    fits_create_file(&f, ("!" + path).c_str(), st);
    return f;
}

// fitsverify's verdict on a file: its summary counts, and the report for a failure message.
struct Verdict {
    bool ran = false;
    int warnings = -1, errors = -1;
    std::string report;
};
Verdict fitsverify(const std::string &path);

// Checks CFITSIO's status once a file is written (CFITSIO calls do nothing once it is set).
#define CF_OK(st) ASSERT_EQ((st), 0) << ::interop::cferror(st)

// ---- test values ----------------------------------------------------------------------------

// A small linear congruential generator: the same values on every run.
struct Lcg {
    uint64_t s;
    explicit Lcg(uint64_t seed) : s(seed * 2862933555777941757ULL + 3037000493ULL) {}
    uint64_t next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return s >> 11;
    }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; } // [0, 1)
};

// n integers within [lo, hi]: the extremes and their neighbours, small values of both signs,
// the limits of the narrower integer types, then values spread over the whole range.
std::vector<long long> intvalues(long long lo, long long hi, size_t n, uint64_t seed);
// The range of the stored integers of a BITPIX (8, 16, 32, 64).
void bitpixrange(int bitpix, long long &lo, long long &hi);
// n reals: zeros of both signs, fractions, values at and beyond the integer types' limits,
// infinities, NaN, float limits and a subnormal, then values over many magnitudes; rounded to
// float when `single`.
std::vector<double> realvalues(bool single, size_t n, uint64_t seed);

// ---- Kelpa's conversion rules, independent of lib/ ------------------------------------------

template <typename T> constexpr bool isint = std::is_integral_v<T>;

// A real value into a signed 32-bit integer: truncated toward zero, saturating, NaN the minimum.
inline int32_t trunc32(double x) {
    if (std::isnan(x) || x < -2147483648.0) return INT32_MIN;
    if (x >= 2147483648.0) return INT32_MAX;
    return static_cast<int32_t>(x);
}

// A real value (a scaled result, or a float or double element) into element type T.
template <typename T> T fromreal(double x) {
    if constexpr (std::is_same_v<T, double>) {
        return x;
    } else if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(x);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        if (x >= 2147483648.0)
            return static_cast<uint32_t>(trunc32(x - 2147483648.0)) + 2147483648u;
        return static_cast<uint32_t>(trunc32(x));
    } else {
        // 8-, 16- and signed 32-bit types keep the low bits of the signed 32-bit integer.
        return static_cast<T>(static_cast<uint32_t>(trunc32(x)));
    }
}

// An integer into element type T without scale: two's complement wrap-around for integer
// types, the nearest value for reals.
template <typename T> T fromint(long long v) {
    if constexpr (isint<T>)
        return static_cast<T>(static_cast<unsigned long long>(v));
    else
        return static_cast<T>(v);
}

// Whether a real value lies within the range of type T (NaN does not).
template <typename T> bool inrange(double x) {
    if (std::isnan(x)) return false;
    if constexpr (std::is_same_v<T, double>)
        return true;
    else
        return x >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
               x <= static_cast<double>(std::numeric_limits<T>::max());
}

// Equality of two elements; reals compare by bit pattern, so NaN equals NaN and 0 is not -0.
template <typename T> bool same(T a, T b) {
    if constexpr (isint<T>) {
        return a == b;
    } else {
        return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
    }
}

// A stored value of BITPIX type, as exact as CFITSIO can read it: integers for integer BITPIX
// (the 64-bit ones included), reals otherwise.
struct Stored {
    long long i = 0;
    double d = 0;
};

// Kelpa's reading rule for one stored element into type T: value x bscale + bzero (two
// roundings, no fused multiply-add) when a scale applies, the plain conversion otherwise.
template <typename T>
T readrule(const Stored &s, int bitpix, bool hasscale, double bscale, double bzero) {
    double x = bitpix > 0 ? static_cast<double>(s.i) : s.d;
    if (hasscale) {
        volatile double p = x * bscale; // rounded before the zero is added
        return fromreal<T>(p + bzero);
    }
    return bitpix > 0 ? fromint<T>(s.i) : fromreal<T>(x);
}

// Kelpa's writing rule for one memory element v into the stored type S: (v - bzero) / bscale
// (difference rounded before the division) when a scale applies, the plain conversion otherwise.
template <typename S, typename M> S writerule(M v, bool hasscale, double bscale, double bzero) {
    if (hasscale) {
        volatile double d = static_cast<double>(v) - bzero;
        return fromreal<S>(d / bscale);
    }
    if constexpr (isint<M>)
        return fromint<S>(static_cast<long long>(v));
    else
        return fromreal<S>(static_cast<double>(v));
}

// ---- comparing files ------------------------------------------------------------------------

// Reads a FITS file with both Kelpa and CFITSIO and compares, HDU by HDU: the header cards;
// every keyword value and comment in the types integer, double, logical and string; positions,
// sizes and the basic, image and table descriptions; image data in every pixel type; table
// fields located by Kelpa's column descriptions against CFITSIO's column reads. Returns the
// number of HDUs both found (-1 when a reader failed to open the file).
int comparefile(const std::string &path);

} // namespace interop

#endif
