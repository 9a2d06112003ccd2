// cardpar.cpp -- taking a card image apart: the kind of value, its text, the keyword number and
// the comment, and the typed conversions of the value text.
#include "kelpa_int.h"

#include <cerrno>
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

extern "C" char *ft_cardpar(FITSCard card, FITSType *type, char *value, int *index,
                            char *comm) noexcept {
    value[0] = '\0';
    if (!card) return value;
    const char *c = card->c;
    if (index) *index = keynumber(c);

    FITSType kind;
    int from; // where the comment search starts
    if (c[8] != '=' || iscommentary(card)) {
        kind = FT_COMMENT;
        std::memcpy(value, c + 8, 72);
        value[72] = '\0';
        from = 0;
    } else if (c[10] == '\'') {
        kind = FT_STRING;
        int n = 0, i = 11;
        from = CARD;
        while (i < CARD) {
            if (c[i] == '\'') {
                if (i < 79 && c[i + 1] == '\'') {
                    value[n++] = '\'';
                    i += 2;
                    continue;
                }
                from = i;
                break;
            }
            value[n++] = c[i++];
        }
        while (n > 0 && value[n - 1] == ' ') n--;
        value[n] = '\0';
    } else {
        kind = FT_INTEGER;
        int i = 10;
        while (i < CARD && c[i] == ' ') i++;
        if (i < CARD && (c[i] == 'T' || c[i] == 'F' || c[i] == 't' || c[i] == 'f'))
            kind = FT_LOGICAL;
        int n = 0;
        for (; i < CARD && c[i] != '/'; i++) {
            if (c[i] == '.') kind = FT_REAL;
            value[n++] = c[i];
        }
        value[n] = '\0';
        from = i;
    }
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
    if (card && card->c[8] == '=' && card->c[10] != '\'' && !iscommentary(card)) {
        const char *c = card->c;
        int i = 10;
        uint64_t w;
        while (i + 8 <= CARD && (std::memcpy(&w, c + i, 8), w == 0x2020202020202020ULL)) i += 8;
        while (i < CARD && c[i] == ' ') i++;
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
    const char *v = ft_cardget(card);
    while (*v == ' ') v++;
    bool neg = *v == '-';
    if (*v == '-' || *v == '+') v++;
    unsigned long long x = 0;
    bool over = false;
    for (; isdigitc(*v); v++) {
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
    char *v = ft_cardget(card);
    char *hex = std::strpbrk(v, "xX");
    if (hex) *hex = '\0';
    char *end;
    errno = 0;
    double x = std::strtod(v, &end);
    if (*end == 'D' || *end == 'd') {
        *end = 'E';
        errno = 0;
        x = std::strtod(v, nullptr);
    }
    if (errno == ERANGE && std::isinf(x)) x = std::copysign(DBL_MAX, x);
    return x;
}

extern "C" char *ft_cardgets(FITSCard card) noexcept {
    return strdup(ft_cardget(card));
}
