// unitread.cpp -- parts of a data unit read in order from a channel, skipping the rest; the
// shape of an image HDU taken from its cards, and its rows read as physical values.
#include "unitread.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

using namespace kelpa;

namespace {

// Bytes read or dropped at a time.
constexpr size_t CHUNK = size_t(1) << 20;

} // namespace

bool UnitReader::skipto(long long at) {
    if (at < pos_) return failwith(FT_EARG);
    if (at == pos_) return true;
    if (seekable_) {
        if (Tcl_Seek(file_, at - pos_, SEEK_CUR) < 0) return failwith(FT_EIO);
        pos_ = at;
        return true;
    }
    std::vector<char> scratch(static_cast<size_t>(std::min<long long>(at - pos_, CHUNK)));
    while (pos_ < at) {
        size_t n = static_cast<size_t>(std::min<long long>(at - pos_, CHUNK));
        Short why;
        if (readfull(file_, scratch.data(), n, &why) != n)
            return failwith(shortcode(why, FT_EDATATRUNC));
        pos_ += static_cast<long long>(n);
    }
    return true;
}

bool UnitReader::read(char *buf, size_t n) {
    Short why;
    size_t got = readfull(file_, buf, n, &why);
    pos_ += static_cast<long long>(got);
    return got == n || failwith(shortcode(why, FT_EDATATRUNC));
}

bool UnitReader::read(std::vector<char> &out, long long n) {
    try {
        while (n > 0) {
            size_t k = static_cast<size_t>(std::min<long long>(n, CHUNK));
            out.resize(out.size() + k);
            if (!read(out.data() + out.size() - k, k)) return false;
            n -= static_cast<long long>(k);
        }
        return true;
    } catch (const std::bad_alloc &) {
        return failwith(FT_ENOMEM);
    } catch (const std::length_error &) {
        return failwith(FT_ETOOBIG);
    }
}

void UnitReader::finish(long long end) {
    if (end <= pos_) return;
    if (seekable_) {
        // A seek past the end of a file is allowed, and leaves the channel at its end there.
        if (Tcl_Seek(file_, end - pos_, SEEK_CUR) >= 0) pos_ = end;
        return;
    }
    char scratch[BLOCK];
    while (pos_ < end) {
        size_t n = static_cast<size_t>(std::min<long long>(end - pos_, BLOCK));
        size_t got = readfull(file_, scratch, n);
        pos_ += static_cast<long long>(got);
        if (got != n) return;
    }
}

bool kelpa::imageshape(FITSHead fits, ImageShape &s) {
    s = ImageShape{};
    if (ft_tileimage(fits)) {
        FITSHead img = ft_tilehead(fits);
        if (!img) return failwith(ft_error() != FT_ENONE ? ft_error() : FT_EBADHEAD);
        const bool ok = !ft_tileimage(img) && imageshape(img, s);
        ft_headfree(img, 1);
        s.tiled = ok;
        return ok;
    }
    FITSCard card;
    const char *x = ft_headget(fits, "XTENSION", 0, &card);
    if (card) {
        if (std::strcmp(x, "IMAGE") != 0) return failwith(FT_EBADHEAD);
    } else if (!ft_headgetl(fits, "SIMPLE", 0, 0, nullptr)) {
        return failwith(FT_EBADHEAD);
    }
    s.bitpix = ft_headgeti(fits, "BITPIX", 0, 0, nullptr);
    switch (s.bitpix) {
    case 8:
    case 16:
    case 32:
    case 64:
    case -32:
    case -64:
        break;
    default:
        return failwith(FT_EBADHEAD);
    }
    s.naxes = ft_headgeti(fits, "NAXIS", 0, -1, nullptr);
    if (s.naxes < 0 || s.naxes > 999) return failwith(FT_EBADHEAD);
    if (s.naxes > 10) return failwith(FT_ETOOBIG);
    long long npix = s.naxes > 0 ? 1 : 0, planes = 1;
    for (int k = 0; k < s.naxes; k++) {
        long long n = ft_headgetw(fits, "NAXIS", k + 1, -1, nullptr);
        if (n < 0) return failwith(FT_EBADHEAD);
        s.axis[k] = n;
        if (__builtin_mul_overflow(npix, n, &npix)) return failwith(FT_ETOOBIG);
        if (k >= 2 && __builtin_mul_overflow(planes, n, &planes)) return failwith(FT_ETOOBIG);
    }
    // Random groups (NAXIS1 = 0 with GROUPS = T) are not an image.
    if (s.naxes > 0 && s.axis[0] == 0 && ft_headgetl(fits, "GROUPS", 0, 0, nullptr))
        return failwith(FT_EBADHEAD);
    s.nx = s.naxes >= 1 ? s.axis[0] : 0;
    s.ny = s.naxes >= 2 ? s.axis[1] : s.naxes == 1 ? 1 : 0;
    s.planes = s.naxes >= 1 ? planes : 0;
    s.npix = npix;
    if (__builtin_mul_overflow(npix, std::abs(s.bitpix) / 8, &s.bytes)) return failwith(FT_ETOOBIG);
    if (s.bitpix > 0) {
        s.blank = ft_headgetw(fits, "BLANK", 0, 0, &card);
        s.hasblank = card != nullptr;
    }
    s.bscale = ft_headgetr(fits, "BSCALE", 0, 1.0, nullptr);
    s.bzero = ft_headgetr(fits, "BZERO", 0, 0.0, nullptr);
    s.scaled = s.bscale != 1.0 || s.bzero != 0.0;
    return true;
}

namespace {

// n stored elements at raw (big-endian, BITPIX type) as physical values in out.
template <typename T, typename Load>
void physical(const ImageShape &s, const char *raw, long long n, double *out, Load load) {
    constexpr bool integral = std::is_integral_v<T>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (long long i = 0; i < n; i++) {
        T r = load(raw + i * static_cast<long long>(sizeof(T)));
        if (integral && s.hasblank && static_cast<long long>(r) == s.blank)
            out[i] = nan;
        else
            out[i] =
                s.scaled ? static_cast<double>(r) * s.bscale + s.bzero : static_cast<double>(r);
    }
}

void tophysical(const ImageShape &s, const char *raw, long long n, double *out) {
    switch (s.bitpix) {
    case 8:
        physical<uint8_t>(s, raw, n, out, [](const char *p) { return static_cast<uint8_t>(*p); });
        break;
    case 16:
        physical<int16_t>(s, raw, n, out,
                          [](const char *p) { return static_cast<int16_t>(be16(p)); });
        break;
    case 32:
        physical<int32_t>(s, raw, n, out,
                          [](const char *p) { return static_cast<int32_t>(be32(p)); });
        break;
    case 64:
        physical<int64_t>(s, raw, n, out,
                          [](const char *p) { return static_cast<int64_t>(be64(p)); });
        break;
    case -32:
        physical<float>(s, raw, n, out, befloat);
        break;
    default:
        physical<double>(s, raw, n, out, bedouble);
        break;
    }
}

// Rows converted at a time when they lie back to back.
constexpr long long ROWBYTES = 1 << 20;

} // namespace

namespace {

// The physical value that a BLANK pixel becomes when a reader scales it as ft_dataread does
// (x * bscale + bzero, rounded before the addition).
double blankvalue(const ImageShape &s) {
    const double x = static_cast<double>(s.blank);
    if (!s.scaled) return x;
    volatile double p = x * s.bscale;
    return p + s.bzero;
}

// The window of a tile-compressed image: its tiles decoded as physical doubles by
// ft_tilesection (only those that meet the window), handed out row by row.
bool tilerows(File file, FITSHead fits, const ImageShape &s, const Window &w, RowSink &sink) {
    const long long span = w.x1 - w.x0, nrows = w.y1 - w.y0, nplanes = w.p1 - w.p0;
    if (span <= 0 || nrows <= 0 || nplanes <= 0) {
        // Nothing wanted: the unit is passed all the same.
        return ft_dataskip(file, fits, nullptr) >= 0 || failwith(FT_EDATATRUNC);
    }
    long long first[10], last[10];
    first[0] = w.x0 + 1, last[0] = w.x1;
    if (s.naxes >= 2) first[1] = w.y0 + 1, last[1] = w.y1;
    if (nplanes == s.planes) {
        for (int k = 2; k < s.naxes; k++) first[k] = 1, last[k] = s.axis[k];
    } else if (nplanes == 1) {
        // One plane: its place along each axis from 3 on.
        long long p = w.p0;
        for (int k = 2; k < s.naxes; k++) {
            first[k] = last[k] = p % s.axis[k] + 1;
            p /= s.axis[k];
        }
    } else {
        return failwith(FT_EARG);
    }
    auto *px = static_cast<double *>(ft_tilesection(file, fits, first, last, nullptr, -64, 1));
    if (!px) return false;
    std::unique_ptr<double, decltype(&std::free)> hold(px, &std::free);
    if (s.hasblank) {
        const double blank = blankvalue(s), nan = std::numeric_limits<double>::quiet_NaN();
        for (long long i = 0; i < span * nrows * nplanes; i++)
            if (px[i] == blank) px[i] = nan;
    }
    for (long long j = 0; j < nplanes; j++)
        for (long long y = 0; y < nrows; y++) {
            sink.part(w.p0 + j, w.y0 + y, w.x0, px + (j * nrows + y) * span, span);
            sink.rowdone(w.p0 + j, w.y0 + y);
        }
    return true;
}

} // namespace

bool kelpa::readrows(File file, FITSHead fits, const ImageShape &s, const Window &w,
                     RowSink &sink) {
    if (s.tiled) {
        try {
            return tilerows(file, fits, s, w, sink);
        } catch (const std::bad_alloc &) {
            return failwith(FT_ENOMEM);
        }
    }
    const long long esize = std::abs(s.bitpix) / 8;
    const long long span = w.x1 - w.x0;
    // At most this many elements are read and converted at a time, however long a row the
    // header claims: whole rows together when they lie back to back, else a row or a piece.
    const long long maxel = ROWBYTES / esize;
    const long long piece = std::min(span, maxel);
    const long long per =
        span > 0 && piece == span && w.x0 == 0 && w.x1 == s.nx ? std::max(1LL, maxel / span) : 1;
    UnitReader r(file);
    try {
        if (span > 0 && w.y1 > w.y0) {
            const size_t most = static_cast<size_t>(std::min(per, w.y1 - w.y0) * piece);
            std::vector<char> raw(most * static_cast<size_t>(esize));
            std::vector<double> vals(most);
            for (long long p = w.p0; p < w.p1; p++) {
                for (long long y = w.y0; y < w.y1; y += per) {
                    const long long k = std::min(per, w.y1 - y);
                    const long long row = (p * s.ny + y) * s.nx;
                    for (long long off = 0; off < span; off += piece) {
                        const long long m = k > 1 ? k * span : std::min(piece, span - off);
                        if (!r.skipto((row + w.x0 + off) * esize)) return false;
                        if (!r.read(raw.data(), static_cast<size_t>(m * esize))) return false;
                        tophysical(s, raw.data(), m, vals.data());
                        if (k > 1) {
                            for (long long j = 0; j < k; j++) {
                                sink.part(p, y + j, w.x0, vals.data() + j * span, span);
                                sink.rowdone(p, y + j);
                            }
                        } else {
                            sink.part(p, y, w.x0 + off, vals.data(), m);
                        }
                    }
                    if (k == 1) sink.rowdone(p, y);
                }
            }
        }
    } catch (const std::bad_alloc &) {
        return failwith(FT_ENOMEM);
    }
    r.finish(unitend(s.bytes));
    return true;
}
