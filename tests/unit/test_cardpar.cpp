// test_cardpar.cpp -- taking cards apart: kinds, value texts, comments, keyword numbers and the
// typed conversions.
#include "fixtures.h"

#include <cfloat>
#include <climits>
#include <cstring>

using fx::card;
using fx::keyed;

namespace {

// One case: a card's text and what ft_cardpar should give for it, its kind, its value text and the
// leading part of its comment.
struct Parse {
    std::string card;
    FITSType type;
    std::string value;
    std::string comment;
};

TEST(CardParse, KindsValuesAndComments) {
    const std::string blanks72(72, ' ');
    // Leading blanks of the value are skipped and the rest of the field kept, so -32 comes back
    // with 50 trailing blanks; a quote at byte 11 instead of 10 makes an integer text that keeps
    // its quotes. Cards without '=' at byte 8, END and commentary give bytes 8 to 79 as their
    // value.
    const Parse cases[] = {
        {"SIMPLE  =                    T / conforms", FT_LOGICAL, "T ", " conforms"},
        {"BITPIX  =                  -32", FT_INTEGER, "-32" + std::string(50, ' '), ""},
        {"BSCALE  =              1.5E+03 / scale", FT_REAL, "1.5E+03 ", " scale"},
        {"OBJECT  = 'O''Brien  ' / who", FT_STRING, "O'Brien", " who"},
        {"OBJECT  = '  lead'", FT_STRING, "  lead", ""},
        {"OBJECT  =  'late'", FT_INTEGER, "'late'" + std::string(63, ' '), ""},
        {"OBJECT  = 'unterminated", FT_STRING, "unterminated", ""},
        {"HISTORY a/b text", FT_COMMENT, card("a/b text").substr(0, 72),
         "b text" + std::string(62, ' ')},
        {"END", FT_COMMENT, blanks72, ""},
        {"CONTINUE  'more'", FT_COMMENT, card("  'more'").substr(0, 72), ""},
        {"NOEQUALS  123", FT_COMMENT, card("  123").substr(0, 72), ""},
        {"EMPTY   =", FT_INTEGER, "", ""},
        {"EMPTY   =                      / only a comment", FT_INTEGER, "", " only a comment"},
    };
    for (const auto &c : cases) {
        FITSBuff b = keyed(c.card);
        FITSType type = FT_UNKNOWN;
        char value[73], comm[80];
        int index = -1;
        // The value buffer passed in is also what the call returns.
        EXPECT_EQ(ft_cardpar(&b, &type, value, &index, comm), value);
        EXPECT_EQ(type, c.type) << c.card;
        EXPECT_EQ(std::string(value), c.value) << c.card;
        std::string want = c.comment;
        // Expected comments list only their leading text, padded with blanks to the span after the
        // card's first '/'; in HISTORY a/b text that '/' is at byte 9, so the comment is the 70
        // bytes from byte 10.
        if (!want.empty())
            want.resize(std::string(b.c, 80).size() - (std::string(b.c, 80).find('/') + 1), ' ');
        EXPECT_EQ(std::string(comm), want) << c.card;
    }
}

// The index is the decimal number closing the 8-byte keyword field, so NAXIS010 gives 10; keywords
// without one, and HISTORY whose digits lie past byte 8, give 0.
TEST(CardParse, KeywordNumber) {
    const std::pair<const char *, int> cases[] = {
        {"NAXIS1  = 5", 1},      {"TTYPE12 = 'x'", 12}, {"NAXIS   = 2", 0},  {"END", 0},
        {"TFORM999= '1J'", 999}, {"HISTORY 1234", 0},   {"NAXIS010= 1", 10},
    };
    for (auto [text, n] : cases) {
        FITSBuff b = keyed(text);
        char value[73];
        int index = -1;
        // Type and comment may be null when only the keyword number is wanted.
        ft_cardpar(&b, nullptr, value, &index, nullptr);
        EXPECT_EQ(index, n) << text;
    }
}

TEST(CardParse, TypedGetters) {
    struct Case {
        const char *value; // the value field from byte 10
        int l, i;
        double r;
    };
    // Each getter parses the field on its own: the integer getter stops at the decimal point, so
    // 1.5E+03 gives 1, and both number getters clamp to their type's limits.
    const Case cases[] = {
        {"T", 1, 0, 0.0},
        {"f", 0, 0, 0.0},
        {"010", 0, 10, 10.0}, // decimal, not octal
        {"0x10", 0, 0, 0.0},  // not hexadecimal
        {"-32", 0, -32, -32.0},
        {"1.5E+03", 0, 1, 1500.0},
        {"1.5D+03", 0, 1, 1500.0}, // FORTRAN exponent
        {"2.5d-1", 0, 2, 0.25},
        {"99999999999", 0, INT_MAX, 99999999999.0}, // saturates
        {"-99999999999", 0, INT_MIN, -99999999999.0},
        {"1E999", 0, 1, DBL_MAX}, // saturates too
        {"-1.797693134862316E+308", 0, -1, -DBL_MAX},
        {"'42'", 0, 42, 42.0}, // a quoted number converts
        {"'true'", 1, 0, 0.0},
        {"junk", 0, 0, 0.0},
    };
    for (const auto &c : cases) {
        FITSBuff b = keyed(std::string("KEY     = ") + c.value);
        EXPECT_EQ(ft_cardgetl(&b), c.l) << c.value;
        EXPECT_EQ(ft_cardgeti(&b), c.i) << c.value;
        EXPECT_DOUBLE_EQ(ft_cardgetr(&b), c.r) << c.value;
    }
    // The copy comes back allocated, without quotes and with the doubled quote made single; the
    // caller frees it.
    FITSBuff s = keyed("OBJECT  = 'O''Brien'");
    char *copy = ft_cardgets(&s);
    EXPECT_STREQ(copy, "O'Brien");
    free(copy);
}

TEST(CardParse, NullAndSharedBuffer) {
    EXPECT_STREQ(ft_cardget(nullptr), "");
    EXPECT_EQ(ft_cardgeti(nullptr), 0);
    EXPECT_EQ(ft_cardgetl(nullptr), 0);
    EXPECT_EQ(ft_cardgetr(nullptr), 0.0);
    char *e = ft_cardgets(nullptr);
    EXPECT_STREQ(e, "");
    free(e);
    // ft_cardget hands back one shared buffer: the second call overwrites what the first pointer
    // sees, so both pointers are equal and read two.
    FITSBuff a = keyed("A       = 'one'"), b = keyed("B       = 'two'");
    char *first = ft_cardget(&a);
    char *second = ft_cardget(&b);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "two");
}

TEST(CardParse, ArbitraryBytesStayInsideTheCard) {
    // Cards of NUL and high bytes, quotes and slashes in odd places: the parse reads only the
    // card's 80 bytes (a sanitizer build checks the reads).
    const unsigned char fills[] = {0, 0xff, '\'', '/', '=', ' ', '9', 'T'};
    for (unsigned char f : fills) {
        // The card is allocated alone, exactly one FITSBuff, so any read past its 80 bytes leaves
        // the allocation.
        auto *p = static_cast<FITSBuff *>(std::malloc(sizeof(FITSBuff)));
        std::memset(p->c, f, 80);
        // An '=' at byte 8 and a quote at byte 10 make every fill parse as an opened string, so
        // the search for its end runs over the fill bytes.
        p->c[8] = '=';
        p->c[10] = '\'';
        char value[73], comm[80];
        FITSType type;
        int index;
        ft_cardpar(p, &type, value, &index, comm);
        // These bounds fit the value and comment buffers of 73 and 80 bytes with their NUL.
        EXPECT_LE(std::strlen(value), 72u);
        EXPECT_LE(std::strlen(comm), 79u);
        ft_cardgeti(p);
        ft_cardgetr(p);
        std::free(p);
    }
}

} // namespace
