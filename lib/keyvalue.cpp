// keyvalue.cpp -- a card as the keyword layer reads it: full names (HIERARCH included), free-format
// values, string pieces and their CONTINUE cards; and the value texts the layer writes.
#include "keyword.h"

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>

using namespace kelpa;

namespace {

inline char upper(char ch) {
    return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
}

// Characters of an 8-character keyword.
inline bool keychar(char ch) {
    return (ch >= 'A' && ch <= 'Z') || isdigitc(ch) || ch == '_' || ch == '-';
}

// Characters of a HIERARCH token: printable, not blank, and none that would end the name or
// start a value or a comment.
inline bool tokenchar(char ch) {
    return ch > ' ' && ch <= '~' && ch != '=' && ch != '\'' && ch != '/';
}

// Copies [s, s + n) into out as tokens one blank apart, upper case; returns the length.
int tokens(const char *s, int n, char *out) {
    int len = 0;
    for (int i = 0; i < n; i++) {
        if (s[i] == ' ') {
            if (len > 0 && out[len - 1] != ' ') out[len++] = ' ';
        } else {
            out[len++] = upper(s[i]);
        }
    }
    if (len > 0 && out[len - 1] == ' ') len--;
    out[len] = '\0';
    return len;
}

inline int skipblanks(const char *c, int i, int end) {
    while (i < end && c[i] == ' ') i++;
    return i;
}

// Digits from i: the index after them.
inline int digits(const char *s, int i, int n) {
    while (i < n && isdigitc(s[i])) i++;
    return i;
}

// A real number from i (sign, mantissa with at least one digit, optional exponent): the index
// after it, or -1.
int realat(const char *s, int i, int n) {
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    int a = digits(s, i, n), nd = a - i;
    i = a;
    if (i < n && s[i] == '.') {
        int b = digits(s, i + 1, n);
        nd += b - i - 1;
        i = b;
    }
    if (nd == 0) return -1;
    if (i < n && (s[i] == 'E' || s[i] == 'D' || s[i] == 'e' || s[i] == 'd')) {
        int j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-')) j++;
        int k = digits(s, j, n);
        if (k == j) return -1;
        i = k;
    }
    return i;
}

// The bounds of a complex value's parts: true when [s, s + n) is "(re, im)" with blanks allowed
// around the parts.
bool complexparts(const char *s, int n, int &re0, int &re1, int &im0, int &im1) {
    if (n < 5 || s[0] != '(' || s[n - 1] != ')') return false;
    re0 = skipblanks(s, 1, n);
    re1 = realat(s, re0, n);
    if (re1 < 0) return false;
    int i = skipblanks(s, re1, n);
    if (i >= n || s[i] != ',') return false;
    im0 = skipblanks(s, i + 1, n);
    im1 = realat(s, im0, n);
    if (im1 < 0) return false;
    return skipblanks(s, im1, n) == n - 1;
}

// Trims blanks from both ends of [s, s + n).
void trim(const char *&s, int &n) {
    while (n > 0 && *s == ' ') s++, n--;
    while (n > 0 && s[n - 1] == ' ') n--;
}

} // namespace

bool kelpa::commentaryname(const char *norm) {
    return !*norm || !std::strcmp(norm, "COMMENT") || !std::strcmp(norm, "HISTORY") ||
           !std::strcmp(norm, "CONTINUE");
}

void kelpa::readname(const FITSBuff *card, cardname &out) {
    const char *c = card->c;
    out.hierarch = false;
    out.value = -1;
    if (std::memcmp(c, "HIERARCH ", HIERLEN) == 0) {
        const char *eq = static_cast<const char *>(std::memchr(c + HIERLEN, '=', CARD - HIERLEN));
        if (eq) {
            const int e = static_cast<int>(eq - c);
            bool bad = false;
            for (int i = HIERLEN; i < e; i++) bad |= c[i] == '\'' || c[i] == '/';
            out.len = tokens(c + HIERLEN, e - HIERLEN, out.name);
            if (!bad && out.len > 0) {
                out.hierarch = true;
                out.value = e + 1;
                return;
            }
        }
        std::memcpy(out.name, "HIERARCH", 9);
        out.len = 8;
        return;
    }
    out.len = tokens(c, KEYLEN, out.name);
    if (c[8] == '=' && c[9] == ' ' && !commentaryname(out.name)) out.value = 10;
}

int kelpa::normname(const char *name, char *norm, int size, bool *word) {
    *word = false;
    if (!name || !norm || size <= 0) return 0;
    size_t n = std::strlen(name);
    while (n > 0 && name[n - 1] == ' ') n--;
    if (n > 2 * CARD) return 0; // far longer than any card holds, blanks included
    // One pass: tokens one blank apart, upper case, the word HIERARCH dropped from the front
    // when a token follows it, and what characters the rest holds.
    char out[2 * CARD + 1];
    int len = 0;
    bool keyok = true, tokok = true, blank = false;
    for (size_t i = 0; i < n; i++) {
        char ch = name[i];
        if (ch == ' ') {
            if (len == 0 || out[len - 1] == ' ') continue;
            if (!*word && !blank && len == KEYLEN && std::memcmp(out, "HIERARCH", KEYLEN) == 0) {
                *word = true;
                len = 0;
                keyok = tokok = true;
                continue;
            }
            out[len++] = ' ';
            blank = true;
            continue;
        }
        ch = upper(ch);
        keyok &= keychar(ch);
        tokok &= tokenchar(ch);
        out[len++] = ch;
    }
    int kind = 0;
    if (!*word && !blank && len <= KEYLEN && keyok)
        kind = 8;
    else if ((*word || blank || len > KEYLEN) && len > 0 && len <= NAMEMAX && tokok)
        kind = 1;
    if (kind == 0 || len + 1 > size) return 0;
    std::memcpy(norm, out, len);
    norm[len] = '\0';
    return kind;
}

valuefield kelpa::readvalue(const char *c, int from, bool half) {
    valuefield v{FT_UNKNOWN, from, from, true, false, CARD};
    int i = skipblanks(c, from, CARD);
    if (i == CARD || c[i] == '/') {
        v.from = v.to = i;
        if (i < CARD) v.comment = i + 1;
        return v;
    }
    if (c[i] == '\'') {
        v.type = FT_STRING;
        if (half && (i + 1 >= CARD || c[i + 1] != '\'')) v.clean = false;
        if (half && v.clean) i++; // the cut quote's second half is no delimiter
        v.from = i + 1;
        int j = i + 1;
        while (j < CARD) {
            if (c[j] != '\'') {
                j++;
            } else if (j + 1 < CARD && c[j + 1] == '\'') {
                j += 2;
            } else {
                break;
            }
        }
        if (j >= CARD) { // no closing quote: the text runs to the card's end
            v.to = CARD;
            v.clean = false;
            return v;
        }
        v.to = j;
        if (j + 2 < CARD && c[j + 1] == '&' && c[j + 2] == '\'' &&
            (j + 3 == CARD || c[j + 3] != '\'')) {
            v.split = true;
            j += 2;
        }
        int k = skipblanks(c, j + 1, CARD);
        if (k < CARD && c[k] != '/') {
            v.clean = v.split = false;
            const char *slash = static_cast<const char *>(std::memchr(c + k, '/', CARD - k));
            if (slash) v.comment = static_cast<int>(slash - c) + 1;
        } else if (k < CARD) {
            v.comment = k + 1;
        }
        return v;
    }
    const char *slash = static_cast<const char *>(std::memchr(c + i, '/', CARD - i));
    int end = slash ? static_cast<int>(slash - c) : CARD;
    if (slash) v.comment = end + 1;
    while (end > i && c[end - 1] == ' ') end--;
    v.from = i;
    v.to = end;
    const char *s = c + i;
    const int n = end - i;
    if (n == 1 && (*s == 'T' || *s == 'F'))
        v.type = FT_LOGICAL;
    else if (isinteger(s, n))
        v.type = FT_INTEGER;
    else if (isreal(s, n))
        v.type = FT_REAL;
    else if (iscomplex(s, n))
        v.type = FT_COMPLEX;
    else
        v.type = FT_VALUE;
    return v;
}

bool kelpa::continues(const char *c, const valuefield &v) {
    if (v.type != FT_STRING || !v.clean) return false;
    if (v.split) return true;
    int e = v.to;
    while (e > v.from && c[e - 1] == ' ') e--;
    return e > v.from && c[e - 1] == '&';
}

bool kelpa::contcard(const FITSBuff *card, const valuefield &prev, valuefield &v) {
    const char *c = card->c;
    if (std::memcmp(c, "CONTINUE  ", 10) != 0) return false;
    v = readvalue(c, 10, prev.split);
    return v.type == FT_STRING && v.clean;
}

int kelpa::extent(FITSHead fits, int slot) {
    if (!fits || !fits->cards || slot < 0 || slot >= fits->ncard) return 0;
    if (slot + 1 == fits->ncard || std::memcmp(fits->cards[slot + 1].c, "CONTINUE", 8) != 0)
        return 1;
    cardname nm;
    readname(fits->cards + slot, nm);
    if (nm.value < 0) return 1;
    valuefield v = readvalue(fits->cards[slot].c, nm.value);
    int n = 1;
    while (continues(fits->cards[slot + n - 1].c, v) && slot + n < fits->ncard &&
           contcard(fits->cards + slot + n, v, v))
        n++;
    return n;
}

bool kelpa::iscontinuation(FITSHead fits, int slot) {
    if (!fits || !fits->cards || slot <= 0 || slot >= fits->ncard) return false;
    // Back over the CONTINUE cards to the card in front of them, then forward: a CONTINUE card
    // continues when the card before it asks for it (a string piece ending in '&') and it
    // conforms; an orphan asks for nothing, so the chain breaks there.
    int first = slot - 1;
    while (first > 0 && std::memcmp(fits->cards[first].c, "CONTINUE", 8) == 0) first--;
    cardname nm;
    readname(fits->cards + first, nm);
    bool asks = false;
    valuefield v{};
    if (nm.value >= 0) {
        v = readvalue(fits->cards[first].c, nm.value);
        asks = continues(fits->cards[first].c, v);
    }
    for (int s = first + 1; s <= slot; s++) {
        bool cont = asks && contcard(fits->cards + s, v, v);
        if (s == slot) return cont;
        asks = cont && continues(fits->cards[s].c, v);
    }
    return false;
}

void kelpa::appendpiece(std::string &out, const char *c, const valuefield &v) {
    for (int i = v.from; i < v.to; i++) {
        out += c[i];
        if (c[i] == '\'' && i + 1 < v.to && c[i + 1] == '\'') i++;
    }
}

void kelpa::appendcomment(std::string &out, const char *c, int from) {
    if (from >= CARD) return;
    const char *s = c + from;
    int n = CARD - from;
    trim(s, n);
    if (n == 0) return;
    if (!out.empty()) out += ' ';
    out.append(s, n);
}

bool kelpa::isinteger(const char *s, int n) {
    int i = (n > 0 && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    return i < n && digits(s, i, n) == n;
}

bool kelpa::isreal(const char *s, int n) {
    return realat(s, 0, n) == n;
}

bool kelpa::iscomplex(const char *s, int n) {
    int a, b, c, d;
    return complexparts(s, n, a, b, c, d);
}

int kelpa::textw(const char *s, int n, long long *v) {
    trim(s, n);
    if (!isinteger(s, n)) return FT_KEYTYPE;
    bool neg = s[0] == '-';
    int i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    unsigned long long x = 0;
    const unsigned long long limit = neg ? static_cast<unsigned long long>(LLONG_MAX) + 1
                                         : static_cast<unsigned long long>(LLONG_MAX);
    bool over = false;
    for (; i < n; i++) {
        unsigned d = static_cast<unsigned>(s[i] - '0');
        if (x > (limit - d) / 10) {
            over = true;
            break;
        }
        x = x * 10 + d;
    }
    if (over) x = limit;
    *v = neg ? static_cast<long long>(0 - x) : static_cast<long long>(x);
    return over ? FT_KEYRANGE : FT_KEYFOUND;
}

int kelpa::textr(const char *s, int n, double *v) {
    trim(s, n);
    if (!isreal(s, n) || n > CARD) return FT_KEYTYPE;
    char buf[CARD + 1];
    int len = 0;
    bool neg = s[0] == '-';
    for (int i = (s[0] == '+' || s[0] == '-') ? 1 : 0; i < n; i++)
        buf[len++] = (s[i] == 'D' || s[i] == 'd') ? 'E' : s[i];
    buf[len] = '\0';
    double x = 0;
    auto r = std::from_chars(buf, buf + len, x, std::chars_format::general);
    int code = FT_KEYFOUND;
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the double range, or below its smallest magnitude: which one from the decimal
        // exponent of the first significant digit.
        const char *e = std::strchr(buf, 'E');
        if (!e) e = std::strchr(buf, 'e');
        long long ex = 0;
        if (e) {
            const char *p = e + 1;
            bool eneg = *p == '-';
            if (*p == '+' || *p == '-') p++;
            for (; isdigitc(*p); p++)
                if (ex < 100000) ex = ex * 10 + (*p - '0');
            if (eneg) ex = -ex;
        }
        const char *p = buf;
        long long lead = 0; // decimal exponent of the first significant digit, without E
        const char *dot = std::strchr(buf, '.');
        const char *stop = e ? e : buf + len;
        if (!dot || dot > stop) dot = stop;
        while (p < stop && (*p == '0' || *p == '.')) p++;
        lead = p < dot ? dot - p - 1 : -(p - dot);
        if (ex + lead > 0) {
            x = DBL_MAX;
            code = FT_KEYRANGE;
        } else {
            x = 0;
        }
    } else if (r.ec != std::errc() || r.ptr != buf + len) {
        return FT_KEYTYPE;
    }
    *v = neg ? -x : x;
    return code;
}

int kelpa::textc(const char *s, int n, double *re, double *im) {
    trim(s, n);
    int a, b, c, d;
    if (!complexparts(s, n, a, b, c, d)) return FT_KEYTYPE;
    double x, y;
    int r1 = textr(s + a, b - a, &x), r2 = textr(s + c, d - c, &y);
    if (r1 < 0 || r2 < 0) return FT_KEYTYPE;
    *re = x;
    *im = y;
    return r1 == FT_KEYRANGE || r2 == FT_KEYRANGE ? FT_KEYRANGE : FT_KEYFOUND;
}

std::string kelpa::textn(const char *s, int n) {
    trim(s, n);
    if (!isinteger(s, n)) return std::string();
    bool neg = s[0] == '-';
    int i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    while (i < n - 1 && s[i] == '0') i++;
    std::string out = neg && !(n - i == 1 && s[i] == '0') ? "-" : "";
    out.append(s + i, n - i);
    return out;
}

bool kelpa::printable(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (s[i] < ' ' || s[i] > '~') return false;
    return true;
}

namespace {

// A finite real as FITS text: prec digits after the point, in the form ft_cardfmt chooses; or,
// for a negative prec, the fewest digits that read back to the same double, with a point or an
// exponent so that it reads as a real.
std::string realtext(double v, int prec) {
    if (prec >= 0) {
        FITSBuff scratch;
        ft_cardclr(&scratch, 1);
        ft_cardfmt(&scratch, "X", 0, FT_REAL, &v, prec, nullptr);
        const char *s = scratch.c + 10;
        int n = CARD - 10;
        trim(s, n);
        return std::string(s, n);
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string t(buf, r.ptr);
    size_t e = t.find('e');
    std::string mant = t.substr(0, e), ex = e == std::string::npos ? "" : t.substr(e + 1);
    if (mant.find('.') == std::string::npos) mant += ".0";
    if (ex.empty()) return mant;
    return mant + "E" + ex;
}

} // namespace

bool kelpa::valuetext(FITSType type, const void *value, int prec, std::string &out) {
    char buf[32];
    if (type != FT_UNKNOWN && !value) return failwith(FT_EARG);
    switch (type) {
    case FT_UNKNOWN:
        out.clear();
        return true;
    case FT_LOGICAL:
        out = *static_cast<const int *>(value) ? "T" : "F";
        return true;
    case FT_INTEGER:
        std::snprintf(buf, sizeof buf, "%d", *static_cast<const int *>(value));
        out = buf;
        return true;
    case FT_WIDE:
        std::snprintf(buf, sizeof buf, "%lld", *static_cast<const long long *>(value));
        out = buf;
        return true;
    case FT_REAL: {
        double v = *static_cast<const double *>(value);
        if (!std::isfinite(v)) return failwith(FT_EBADVALUE);
        out = realtext(v, prec);
        return true;
    }
    case FT_COMPLEX: {
        const double *v = static_cast<const double *>(value);
        if (!std::isfinite(v[0]) || !std::isfinite(v[1])) return failwith(FT_EBADVALUE);
        out = "(" + realtext(v[0], prec) + ", " + realtext(v[1], prec) + ")";
        return true;
    }
    case FT_VALUE: {
        const char *s = static_cast<const char *>(value);
        size_t len = std::strlen(s);
        if (len > 2 * CARD) return failwith(FT_EBADVALUE);
        int n = static_cast<int>(len);
        trim(s, n);
        if (!printable(s, n) ||
            !((n == 1 && (*s == 'T' || *s == 'F')) || isreal(s, n) || iscomplex(s, n)))
            return failwith(FT_EBADVALUE);
        out.assign(s, n);
        for (char &ch : out) // exponent letters are upper case in FITS
            if (ch == 'e' || ch == 'd') ch = upper(ch);
        return true;
    }
    default:
        return failwith(FT_EARG);
    }
}
