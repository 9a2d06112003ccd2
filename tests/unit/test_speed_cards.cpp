// test_speed_cards.cpp -- the card parser and the typed getters with their fast paths, against
// plain models of the value rules (byte by byte, strtod and strtoll on the value text) over
// random cards: numbers of every form, strings with doubled quotes, slashes, odd bytes.
#include "fixtures.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace {

// The value text and its kind, byte by byte.
std::string modelvalue(const char *c, FITSType &kind, std::string &comment) {
    std::string v;
    int from;
    // HISTORY, COMMENT, the blank keyword and CONTINUE followed by a blank are commentary even
    // when byte 8 holds '='. A card reading "CONTINUE=" does not match the 9-byte compare, so it
    // is read as a keyed card.
    const bool commentary = !std::memcmp(c, "HISTORY ", 8) || !std::memcmp(c, "COMMENT ", 8) ||
                            !std::memcmp(c, "CONTINUE ", 9) || !std::memcmp(c, "        ", 8);
    // For commentary, the value is the 72 bytes after the keyword, cut at the first NUL.
    if (c[8] != '=' || commentary) {
        kind = FT_COMMENT;
        v.assign(c + 8, 72);
        v = v.c_str(); // the text ends at its first NUL, as a C string
        // The comment search then starts at byte 0, so any '/' in the card, even one inside the
        // text, starts the comment.
        from = 0;
    } else if (c[10] == '\'') {
        kind = FT_STRING;
        // An unclosed string keeps `from` at 80, so that card gets no comment at all.
        from = 80;
        int i = 11;
        while (i < 80) {
            if (c[i] == '\'') {
                // A doubled quote stands for one quote. For example, 'ab''c' reads as ab'c. The i
                // < 79 test keeps the look-ahead inside the 80 bytes.
                if (i < 79 && c[i + 1] == '\'') {
                    v += '\'';
                    i += 2;
                    continue;
                }
                from = i;
                break;
            }
            v += c[i++];
        }
        while (!v.empty() && v.back() == ' ') v.pop_back();
    } else {
        // An unquoted value is an integer unless its first non-blank byte is T, F, t or f
        // (logical) or any byte before the '/' is '.' (real). So "1e5" stays an integer and "1.5x"
        // is a real.
        kind = FT_INTEGER;
        int i = 10;
        while (i < 80 && c[i] == ' ') i++;
        // strchr also matches the terminating NUL, so the c[i] test keeps a NUL byte from counting
        // as logical.
        if (i < 80 && std::strchr("TFtf", c[i]) && c[i]) kind = FT_LOGICAL;
        // The value runs from the first non-blank byte up to the first '/' or byte 80, and keeps
        // its trailing blanks.
        for (; i < 80 && c[i] != '/'; i++) {
            if (c[i] == '.') kind = FT_REAL;
            v += c[i];
        }
        from = i;
    }
    // The comment is everything after the first '/' at or past `from`, up to byte 79. For a
    // string, `from` is the closing quote, so slashes inside the quotes are not comments.
    comment.clear();
    for (int i = from; i < 80; i++)
        if (c[i] == '/') {
            comment.assign(c + i + 1, 79 - i);
            break;
        }
    return v;
}

double modelreal(std::string v) {
    // The text is first cut at its first NUL. Then any 'x' or 'X' ends it, so "0x1p3" reads as 0
    // and "1.5x" as 1.5.
    v = v.c_str();
    const size_t hex = v.find_first_of("xX");
    if (hex != std::string::npos) v.resize(hex);
    char *end;
    errno = 0;
    double x = std::strtod(v.c_str(), &end);
    // strtod stops at a Fortran D exponent. The D is rewritten as E in place and the whole text is
    // parsed again, so "1.0D-2" gives 0.01.
    if (*end == 'D' || *end == 'd') {
        *end = 'E';
        errno = 0;
        x = std::strtod(v.c_str(), nullptr);
    }
    // Overflow clamps to the largest double with its sign: "1e400" gives DBL_MAX and "-1e400"
    // gives -DBL_MAX. "inf" sets no ERANGE and stays infinite, and underflow keeps what strtod
    // gave.
    if (errno == ERANGE && std::isinf(x)) x = std::copysign(DBL_MAX, x);
    return x;
}

// Blanks are skipped (tabs are not), then an optional sign, then digits until the first non-digit,
// so "1.5" gives 1. The result saturates: "99999999999999999999" gives LLONG_MAX.
long long modelwide(const std::string &v) {
    const char *p = v.c_str();
    while (*p == ' ') p++;
    const bool neg = *p == '-';
    if (*p == '-' || *p == '+') p++;
    unsigned long long x = 0;
    bool over = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (x > (ULLONG_MAX - 9) / 10)
            over = true;
        else
            x = x * 10 + static_cast<unsigned>(*p - '0');
    }
    // Negating the unsigned magnitude wraps, so x = LLONG_MAX + 1 gives exactly LLONG_MIN.
    // "-9223372036854775809" goes past that bound and is clamped to LLONG_MIN.
    if (neg) return over || x > static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN : -x;
    return over || x > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : x;
}

// strtoll already saturates at the long long range; the result is then clamped to int, so
// "3000000000" gives INT_MAX.
int modelint(const std::string &v) {
    const long long x = std::strtoll(v.c_str(), nullptr, 10);
    return x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : static_cast<int>(x);
}

// A random value field: a number in one of many spellings, a string, a logical, or bytes.
std::string randomvalue(std::mt19937_64 &rng) {
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    char buf[128];
    // A 53-bit random mantissa is scaled by 2 to a power from -1100 to 1099. Values therefore run
    // from subnormals to past DBL_MAX, where ldexp gives infinity.
    const double mag = std::ldexp(static_cast<double>(rng() >> 11), pick(2200) - 1100);
    const double x = pick(2) ? mag : -mag;
    switch (pick(12)) {
    case 0:
        std::snprintf(buf, sizeof buf, "%.17g", x);
        break;
    case 1:
        std::snprintf(buf, sizeof buf, "%.*E", pick(20), x);
        break;
    case 2:
        // Shifting a random 64-bit signed value right by 0 to 63 gives integers of every length,
        // down to 0 and -1.
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(rng()) >> pick(64));
        break;
    case 3:
        // fmod keeps fixed notation below 1e6 in magnitude, so the %f text stays short.
        std::snprintf(buf, sizeof buf, "%.*f", pick(8), std::fmod(x, 1e6));
        break;
    case 4: {
        std::snprintf(buf, sizeof buf, "%.10E", x);
        // This case gives the Fortran D exponent, upper or lower case at random, that modelreal
        // rewrites.
        if (char *e = std::strchr(buf, 'E')) *e = pick(2) ? 'D' : 'd';
        break;
    }
    case 5: {
        const char *odd[] = {"+1.5",
                             ".5",
                             "-.25",
                             "1.",
                             "1e5",
                             "1E",
                             "1.5e+",
                             "0x1p3",
                             "1.5x",
                             "inf",
                             "nan",
                             "-0",
                             "1e400",
                             "-1e400",
                             "1e-400",
                             "4.9e-324",
                             "T",
                             "F",
                             "t",
                             "",
                             "+",
                             "99999999999999999999",
                             "-9223372036854775809",
                             "1 2",
                             "  7  "};
        std::snprintf(buf, sizeof buf, "%s", odd[pick(25)]);
        break;
    }
    case 6: {
        std::string s = "'";
        // String bytes include single quotes (two adjacent in the pool, so doubled quotes arise
        // too), blanks and slashes. The closing quote is left off one time in three.
        for (int k = pick(70); k > 0; k--) s += "ab ''/x"[pick(7)];
        if (pick(3)) s += "'";
        return s;
    }
    case 7: {
        std::string s;
        for (int k = pick(70); k > 0; k--) s += "0123456789.+-EDedxX /'\tT\x01"[pick(26)];
        return s;
    }
    default:
        // Cases 8 to 11 all land here: the number is right-justified in 20 columns with 1 to 17
        // significant digits.
        std::snprintf(buf, sizeof buf, "%20.*g", 1 + pick(17), x);
        break;
    }
    return buf;
}

TEST(CardValues, FastPathsReadAsTheValueText) {
    std::mt19937_64 rng(99);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The prefixes give '=' in byte 8 with the value from byte 10, '=' with the value from byte 9,
    // no '=', commentary, and "CONTINUE=". The plain key appears twice so it is drawn more often.
    const char *keys[] = {"KEY     = ", "KEY     =",  "KEY      ", "HISTORY = ",
                          "        = ", "CONTINUE= ", "KEY     = "};
    for (int trial = 0; trial < 20000; trial++) {
        std::string text =
            keys[pick(7)] + std::string(pick(3) ? 0 : pick(30), ' ') + randomvalue(rng);
        if (pick(2)) text += pick(2) ? " / a comment" : "/";
        // The card is padded or cut to exactly 80 bytes, so long values lose their tail and the
        // comment with it.
        text.resize(80, ' ');
        // One card in 20 gets a NUL somewhere in bytes 10 to 79.
        if (pick(20) == 0) text[10 + pick(70)] = '\0';
        FITSBuff card = fx::keyed(text);
        // The shown text stops at the NUL so the failure message stays printable.
        const std::string shown = "card [" + text.substr(0, text.find('\0')) + "]";

        FITSType kind, want;
        std::string comment;
        const std::string value = modelvalue(card.c, want, comment);
        char got[81], comm[81];
        int index = -7;
        ft_cardpar(&card, &kind, got, &index, comm);
        // The parser writes C strings, so the model's value is compared only up to its first NUL.
        ASSERT_EQ(std::string(got), value.c_str()) << shown;
        ASSERT_EQ(kind, want) << shown;
        ASSERT_EQ(std::string(comm), comment.c_str()) << shown;

        const double r = ft_cardgetr(&card), rm = modelreal(value);
        // NaN never equals itself, so two NaNs count as a match.
        ASSERT_TRUE(r == rm || (std::isnan(r) && std::isnan(rm))) << shown << " " << r << " " << rm;
        // The sign bit is compared separately so that -0 and 0 are told apart.
        ASSERT_EQ(std::signbit(r), std::signbit(rm)) << shown;
        ASSERT_EQ(ft_cardgetw(&card), modelwide(value)) << shown;
        ASSERT_EQ(ft_cardgeti(&card), modelint(value)) << shown;
        ASSERT_STREQ(ft_cardget(&card), value.c_str()) << shown;
        char *copy = ft_cardgets(&card);
        ASSERT_STREQ(copy, value.c_str()) << shown;
        // The copy is the caller's to free.
        std::free(copy);
    }
}

} // namespace
