// cardpar.cpp -- taking a card image apart: the kind of value, its text, the keyword number and
// the comment, and the typed conversions of the value text.
#include "kelpa_int.h"

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdlib>

using namespace kelpa;

namespace {

// The value text of the typed getters; valid until the next getter call in the same thread.
thread_local char ft_value[CARD + 1];

// The number in the keyword, read in decimal from byte 5 (NAXIS12 gives 12; none gives 0).
int keynumber(const char *c) {
    int i = 5, sign = 1;
    while (i < CARD && (c[i] == ' ' || c[i] == '\t')) i++;
    if (i < CARD && (c[i] == '+' || c[i] == '-')) sign = c[i++] == '-' ? -1 : 1;
    long long v = 0;
    for (; i < CARD && isdigitc(c[i]); i++)
        if (v <= INT_MAX) v = v * 10 + (c[i] - '0');
    v *= sign;
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

} // namespace

namespace {

// The value text of a card into value (at least 73 bytes), its kind, and where the search for
// the comment starts; returns the text's length. Spans are found with memchr and copied whole:
// every lookup of a value comes through here.
int valuetext(const char *c, char *value, FITSType &kind, int &from) {
    if (c[8] != '=' || iscommentary(reinterpret_cast<const FITSBuff *>(c))) {
        kind = FT_COMMENT;
        std::memcpy(value, c + 8, 72);
        value[72] = '\0';
        from = 0;
        return 72;
    }
    if (c[10] == '\'') {
        // A quoted string: doubled quotes stand for one, and the first single quote ends it (or
        // the card's end does).
        kind = FT_STRING;
        int n = 0, i = 11;
        from = CARD;
        while (i < CARD) {
            const char *q = static_cast<const char *>(std::memchr(c + i, '\'', CARD - i));
            const int stop = q ? static_cast<int>(q - c) : CARD;
            std::memcpy(value + n, c + i, stop - i);
            n += stop - i;
            i = stop;
            if (i == CARD) break;
            if (i < CARD - 1 && c[i + 1] == '\'') {
                value[n++] = '\'';
                i += 2;
                continue;
            }
            from = i;
            break;
        }
        while (n > 0 && value[n - 1] == ' ') n--;
        value[n] = '\0';
        return n;
    }
    // Anything else: the text from the first non-blank up to a slash or the card's end.
    int i = 10;
    uint64_t w;
    while (i + 8 <= CARD && (std::memcpy(&w, c + i, 8), w == 0x2020202020202020ULL)) i += 8;
    while (i < CARD && c[i] == ' ') i++;
    kind = FT_INTEGER;
    if (i < CARD && (c[i] == 'T' || c[i] == 'F' || c[i] == 't' || c[i] == 'f')) kind = FT_LOGICAL;
    const char *slash =
        i < CARD ? static_cast<const char *>(std::memchr(c + i, '/', CARD - i)) : nullptr;
    const int end = slash ? static_cast<int>(slash - c) : CARD;
    const int n = end - i;
    std::memcpy(value, c + i, n);
    value[n] = '\0';
    if (std::memchr(value, '.', n)) kind = FT_REAL;
    from = end;
    return n;
}

// For a card whose value is no string (a '=' in byte 8, not commentary, no quote in byte 10):
// true, with the position of the value text's first non-blank byte in *at (CARD when there is
// none). The typed getters read such values straight from the card, as the value text would
// give them.
bool plainvalue(const FITSBuff *card, int *at) {
    if (!card || card->c[8] != '=' || card->c[10] == '\'' || iscommentary(card)) return false;
    const char *c = card->c;
    int i = 10;
    uint64_t w;
    while (i + 8 <= CARD && (std::memcpy(&w, c + i, 8), w == 0x2020202020202020ULL)) i += 8;
    while (i < CARD && c[i] == ' ') i++;
    *at = i;
    return true;
}

} // namespace

extern "C" char *ft_cardpar(FITSCard card, FITSType *type, char *value, int *index,
                            char *comm) noexcept {
    value[0] = '\0';
    if (!card) return value;
    const char *c = card->c;
    if (index) *index = keynumber(c);
    FITSType kind;
    int from; // where the comment search starts
    valuetext(c, value, kind, from);
    if (type) *type = kind;
    if (comm) {
        const char *slash = from < CARD
                                ? static_cast<const char *>(std::memchr(c + from, '/', CARD - from))
                                : nullptr;
        int n = slash ? static_cast<int>(c + CARD - slash - 1) : 0;
        if (n) std::memcpy(comm, slash + 1, n);
        comm[n] = '\0';
    }
    return value;
}

char *kelpa::valuecopy(const FITSBuff *card) {
    char text[CARD + 1];
    FITSType kind;
    int from;
    const int n = valuetext(card->c, text, kind, from);
    // As strdup would copy it: up to a NUL byte the card may hold.
    const size_t len = strnlen(text, static_cast<size_t>(n));
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

extern "C" char *ft_cardget(FITSCard card) noexcept {
    return ft_cardpar(card, nullptr, ft_value, nullptr, nullptr);
}

extern "C" int ft_cardgetl(FITSCard card) noexcept {
    const char *v = ft_cardget(card);
    return v[0] == 'T' || v[0] == 't';
}

// FITS integers are decimal: leading zeros do not make octal, and values beyond the 32-bit
// range saturate instead of wrapping.
extern "C" int ft_cardgeti(FITSCard card) noexcept {
    // Fast path for the common card, a plain number after '=': the digits are read straight
    // from the card, as the value text would give them.
    int i;
    if (plainvalue(card, &i)) {
        const char *c = card->c;
        bool neg = i < CARD && c[i] == '-';
        int d = i + (i < CARD && (c[i] == '-' || c[i] == '+'));
        if (d < CARD && isdigitc(c[d])) {
            long long x = 0;
            for (; d < CARD && isdigitc(c[d]); d++)
                if (x <= INT_MAX) x = x * 10 + (c[d] - '0');
            if (neg) x = -x;
            return x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : static_cast<int>(x);
        }
    }
    const char *v = ft_cardget(card);
    errno = 0;
    long long x = std::strtoll(v, nullptr, 10);
    return x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : static_cast<int>(x);
}

// As ft_cardgeti, over the 64-bit range.
extern "C" long long ft_cardgetw(FITSCard card) noexcept {
    // A plain value is read from the card itself (its digits end before any slash); any other
    // through the value text.
    int at;
    const char *v, *end;
    if (plainvalue(card, &at)) {
        v = card->c + at, end = card->c + CARD;
    } else {
        v = ft_cardget(card), end = v + std::strlen(v);
    }
    while (v < end && *v == ' ') v++;
    const bool neg = v < end && *v == '-';
    if (v < end && (*v == '-' || *v == '+')) v++;
    unsigned long long x = 0;
    bool over = false;
    for (; v < end && isdigitc(*v); v++) {
        if (x > (ULLONG_MAX - 9) / 10)
            over = true;
        else
            x = x * 10 + static_cast<unsigned>(*v - '0');
    }
    if (neg)
        return over || x > static_cast<unsigned long long>(LLONG_MAX) + 1
                   ? LLONG_MIN
                   : static_cast<long long>(0 - x);
    return over || x > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX
                                                                  : static_cast<long long>(x);
}

// Reals are decimal and may carry a FORTRAN D exponent (1.5D+03), converted as E; a hexadecimal
// form is not a FITS number and reads only up to its "0x". Magnitudes beyond the double range
// saturate at the largest double, like the integers at theirs (a value printed near it may round
// just past it).
extern "C" double ft_cardgetr(FITSCard card) noexcept {
    // Fast path: a plain decimal number read from the card with from_chars, which rounds as
    // strtod does. A D exponent, a value beyond the double range, or text that does not start
    // like a number take the path through the value text.
    int i;
    if (plainvalue(card, &i)) {
        const char *c = card->c, *end = c + CARD;
        const bool neg = i < CARD && c[i] == '-';
        const char *p = c + i + (i < CARD && (c[i] == '-' || c[i] == '+'));
        if (p < end && (isdigitc(*p) || (*p == '.' && p + 1 < end && isdigitc(p[1])))) {
            // Up to 15 digits with a point and no exponent: the digits as an integer over a
            // power of ten, both exact in a double, so the one division rounds as strtod does.
            constexpr double TENS[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
            int64_t m = 0;
            int digits = 0, decimals = 0;
            const char *q = p;
            for (; q < end && isdigitc(*q) && digits < 16; q++, digits++) m = m * 10 + (*q - '0');
            if (q < end && *q == '.') {
                for (q++; q < end && isdigitc(*q) && digits < 16; q++, digits++, decimals++)
                    m = m * 10 + (*q - '0');
            }
            if (digits <= 15 && (q == end || (!isdigitc(*q) && *q != '.' && *q != 'E' &&
                                              *q != 'e' && *q != 'D' && *q != 'd'))) {
                const double x = static_cast<double>(m) / TENS[decimals];
                return neg ? -x : x;
            }
            double x;
            const auto r = std::from_chars(p, end, x, std::chars_format::general);
            if (r.ec == std::errc() && (r.ptr == end || (*r.ptr != 'D' && *r.ptr != 'd')))
                return neg ? -x : x;
        }
    }
    char *v = ft_cardget(card);
    char *hex = std::strpbrk(v, "xX");
    if (hex) *hex = '\0';
    char *stop;
    errno = 0;
    double x = std::strtod(v, &stop);
    if (*stop == 'D' || *stop == 'd') {
        *stop = 'E';
        errno = 0;
        x = std::strtod(v, nullptr);
    }
    if (errno == ERANGE && std::isinf(x)) x = std::copysign(DBL_MAX, x);
    return x;
}

extern "C" char *ft_cardgets(FITSCard card) noexcept {
    return card ? valuecopy(card) : strdup("");
}
