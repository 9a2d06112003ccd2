// cardfmt.cpp -- composing card images: keyword, typed value and comment, laid out in place.
#include "kelpa_int.h"

#include <cmath>
#include <cstdio>

using namespace kelpa;

extern "C" {
char FT_comment = ' ';
char *FT_Comment = &FT_comment;
}

void kelpa::putkeyword(FITSBuff *card, const char *name, int n) {
    char *c = card->c;
    std::memset(c, ' ', KEYLEN);
    int len = 0;
    while (len < KEYLEN && name[len]) len++;
    std::memcpy(c, name, len);
    if (n != 0 && len < KEYLEN) {
        // Decimal digits of n, written by hand: keys are made on every lookup.
        char digits[12];
        int nd = 0;
        unsigned u = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
        do digits[nd++] = static_cast<char>('0' + u % 10), u /= 10;
        while (u);
        if (n < 0) digits[nd++] = '-';
        for (int i = nd - 1; i >= 0 && len < KEYLEN; i--) c[len++] = digits[i];
    }
}

namespace {

// Writes a quoted string from byte 10: inner quotes doubled, the closing quote at byte 79 at the
// latest (a doubled quote is never split) and never before byte 19. Returns the byte after it.
int putstring(char *c, const char *s) {
    int pos = 11;
    c[10] = '\'';
    for (; *s; s++) {
        int need = *s == '\'' ? 2 : 1;
        if (pos + need > 79) break;
        c[pos++] = *s;
        if (need == 2) c[pos++] = '\'';
    }
    if (pos < 19) pos = 19;
    c[pos] = '\'';
    return pos + 1;
}

// Prints a real right-justified to byte 29 (running on to the right when longer), choosing the
// exponential form for small magnitudes and for those the fixed form would print too long.
// The precision is lowered when the text would not fit in the card. Returns the end.
int putreal(char *c, double v, int prec) {
    if (prec > 60) prec = 60; // more digits than a card can hold
    if (prec < 0) prec = -1;  // the C default of 6 digits, as for any negative precision
    int p = 18 - prec < 12 ? 18 - prec : 12;
    bool expo = (v > 0 && v < 0.1) || (v > -0.1 && v <= 0) || std::fabs(v) >= std::pow(10.0, p);
    char buf[400];
    int len;
    for (;;) {
        len = std::snprintf(buf, sizeof buf, expo ? "%#20.*E" : "%#20.*f", prec, v);
        if (len < 0) len = 0;
        if (len <= 70 || prec <= 0) break;
        prec -= len - 70 > prec ? prec : len - 70;
    }
    if (len > 70) len = 70; // only a fixed form of a huge value at precision 0 can get here
    std::memcpy(c + 10, buf, len);
    return 10 + len < 30 ? 30 : 10 + len;
}

// Writes the value bytes of a card of this type (with the '=' of value cards) into c, which
// is blank from byte 8. Returns the byte after the value, where a comment may start.
int putvalue(char *c, FITSType type, const void *value, int prec) {
    int end = 30;
    switch (type) {
    case FT_LOGICAL:
        c[8] = '=';
        c[29] = *static_cast<const int *>(value) ? 'T' : 'F';
        break;
    case FT_INTEGER:
    case FT_WIDE: {
        char buf[24];
        int len =
            type == FT_WIDE
                ? std::snprintf(buf, sizeof buf, "%20lld", *static_cast<const long long *>(value))
                : std::snprintf(buf, sizeof buf, "%20d", *static_cast<const int *>(value));
        c[8] = '=';
        std::memcpy(c + 10, buf, len);
        end = 10 + len;
        break;
    }
    case FT_REAL:
        c[8] = '=';
        end = putreal(c, *static_cast<const double *>(value), prec);
        break;
    case FT_STRING:
        c[8] = '=';
        end = putstring(c, static_cast<const char *>(value));
        break;
    case FT_VALUE: {
        c[8] = '=';
        int pos = 10;
        for (const char *s = static_cast<const char *>(value); *s && pos < 80; s++)
            if (*s != '\'') c[pos++] = *s;
        end = pos < 29 ? 29 : pos;
        break;
    }
    case FT_COMMENT: {
        const char *s = static_cast<const char *>(value);
        for (int pos = 8; pos < 80 && *s; pos++) c[pos] = *s++;
        break;
    }
    default:
        break;
    }
    return end;
}

} // namespace

extern "C" FITSCard ft_cardfmt(FITSCard card, const char *name, int n, FITSType type,
                               const void *value, int prec, const char *comm) noexcept {
    if (!card) return nullptr;
    char *c = card->c;

    // Keep-marker: save the present comment (after the first '/' from byte 8), without its
    // trailing blanks so that it lines up again after the new value.
    char saved[80];
    if (comm == FT_Comment) {
        int len = 0;
        const char *slash = static_cast<const char *>(std::memchr(c + 8, '/', 72));
        if (slash) {
            len = static_cast<int>(c + 80 - (slash + 1));
            std::memcpy(saved, slash + 1, len);
            while (len > 0 && saved[len - 1] == ' ') len--;
        }
        saved[len] = '\0';
        comm = saved;
    }

    std::memset(c + 8, ' ', 72);
    const FITSType asked = type;
    if (name) {
        putkeyword(card, name, n);
        if (n == 0 && (ft_isblank(name) || !std::strcmp(name, "HISTORY") ||
                       !std::strcmp(name, "CONTINUE") || !std::strcmp(name, "COMMENT")))
            type = FT_COMMENT;
    }

    // A commentary name takes a typed number as the text it would show in a value field.
    char numtext[80];
    if (type == FT_COMMENT && value &&
        (asked == FT_LOGICAL || asked == FT_INTEGER || asked == FT_WIDE || asked == FT_REAL)) {
        FITSBuff scratch;
        std::memset(scratch.c, ' ', 80);
        int stop = putvalue(scratch.c, asked, value, prec);
        int from = 10;
        while (from < stop && scratch.c[from] == ' ') from++;
        std::memcpy(numtext, scratch.c + from, stop - from);
        numtext[stop - from] = '\0';
        value = numtext;
    }
    int end = value ? putvalue(c, type, value, prec) : 30; // the byte after the value

    if (comm) {
        while (*comm == ' ') comm++;
        int len = static_cast<int>(std::strlen(comm));
        if (len > 0) {
            if (end + len + 3 > 80) len = 77 - end;
            if (len > 0) {
                if (end <= 29 && end + len + 3 <= 79) end = 77 - len < 30 ? 77 - len : 30;
                c[end + 1] = '/';
                std::memcpy(c + end + 3, comm, len);
            }
        }
    }
    return card;
}

extern "C" FITSCard ft_cardkey(FITSCard card, const char *name, int n) noexcept {
    return ft_cardfmt(card, name, n, FT_UNKNOWN, nullptr, 0, nullptr);
}

extern "C" FITSCard ft_cardset(FITSCard card, FITSType type, const void *value, int prec,
                               const char *comm) noexcept {
    return ft_cardfmt(card, nullptr, 0, type, value, prec, comm);
}

extern "C" FITSCard ft_cardsetl(FITSCard card, int lvalue, const char *comm) noexcept {
    return ft_cardfmt(card, nullptr, 0, FT_LOGICAL, &lvalue, 0, comm);
}

extern "C" FITSCard ft_cardseti(FITSCard card, int ivalue, const char *comm) noexcept {
    return ft_cardfmt(card, nullptr, 0, FT_INTEGER, &ivalue, 0, comm);
}

extern "C" FITSCard ft_cardsetw(FITSCard card, long long wvalue, const char *comm) noexcept {
    return ft_cardfmt(card, nullptr, 0, FT_WIDE, &wvalue, 0, comm);
}

extern "C" FITSCard ft_cardsetr(FITSCard card, double rvalue, int prec, const char *comm) noexcept {
    return ft_cardfmt(card, nullptr, 0, FT_REAL, &rvalue, prec, comm);
}

extern "C" FITSCard ft_cardsets(FITSCard card, const char *svalue, const char *comm) noexcept {
    return ft_cardfmt(card, nullptr, 0, FT_STRING, svalue, 0, comm);
}
