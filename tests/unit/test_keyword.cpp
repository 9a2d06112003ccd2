// test_keyword.cpp -- the keyword layer: reading free-format values, long strings over CONTINUE
// cards and HIERARCH names; lookups by full name; typed getters; writing, placing, moving and
// deleting whole keywords; and the classic setters and deleter that now take a long string's
// continuation cards with it.
#include "fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using fx::card;

namespace {

// A key that releases what it holds.
struct Key : FITSKey {
    // Starts all zero, and the destructor hands it to ft_keyclear. Copying is deleted so no two
    // objects release the same fields.
    Key() : FITSKey{} {}
    ~Key() { ft_keyclear(this); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
};

// A header released at the end of the test.
struct Head {
    // Converts to FITSHead so it passes straight into the API, and -> reaches ncard and cards. The
    // header is freed with ft_headfree(h, 1) when the scope ends.
    FITSHead h;
    explicit Head(const std::vector<std::string> &cards) : h(fx::head(cards)) {}
    explicit Head(FITSHead x) : h(x) {}
    ~Head() { ft_headfree(h, 1); }
    operator FITSHead() const { return h; }
    FITSHead operator->() const { return h; }
};

// All the cards in use, END included, as one string of 80-byte cards.
std::string allcards(FITSHead h) {
    // Reads the card slots as one run of 80-byte records from h->cards, so a refused write can be
    // compared byte for byte with the header before it.
    return std::string(h->cards->c, static_cast<size_t>(h->ncard) * 80);
}

// One string per card in use, END last.
std::vector<std::string> cardsof(FITSHead h) {
    std::vector<std::string> out;
    for (int i = 0; i < h->ncard; i++) out.push_back(fx::cardat(h, i));
    return out;
}

// ---- reading ------------------------------------------------------------------------------

struct ValueCase {
    // name is the normalised name expected, value the text after parsing, and hierarch 1 for a
    // HIERARCH card.
    const char *card;
    FITSType type;
    const char *name, *value, *comment;
    int hierarch;
};

TEST(KeyRead, FreeFormatValuesAndNames) {
    // Numbers keep their text as written ("-007", "-1.5D+03"), and a 30-digit integer is still
    // FT_INTEGER. Strings lose their quotes, doubled quotes collapse, trailing blanks go while
    // leading ones stay, and '/' inside quotes is text. An unclosed string runs to the card's end.
    // No value is FT_UNKNOWN; text that fits no type is FT_VALUE. Names are upper-cased, HIERARCH
    // names get their blanks collapsed, and a HIERARCH card with a quoted name or no '=' is
    // commentary.
    const ValueCase cases[] = {
        {"KEY     = 'O''HARA ' / a name", FT_STRING, "KEY", "O'HARA", "a name", 0},
        {"KEY     =           'free'   /c", FT_STRING, "KEY", "free", "c", 0},
        {"KEY     = ''  / null string", FT_STRING, "KEY", "", "null string", 0},
        {"KEY     = '        '", FT_STRING, "KEY", "", "", 0},
        {"KEY     = '  lead'", FT_STRING, "KEY", "  lead", "", 0},
        {"KEY     = 'a/b' / c/d", FT_STRING, "KEY", "a/b", "c/d", 0},
        {"KEY     = 'no closing quote", FT_STRING, "KEY", "no closing quote", "", 0},
        {"KEY     =", FT_UNKNOWN, "KEY", "", "", 0},
        {"KEY     =                      / undefined", FT_UNKNOWN, "KEY", "", "undefined", 0},
        {"KEY     = 123456789012345678901234567890", FT_INTEGER, "KEY",
         "123456789012345678901234567890", "", 0},
        {"KEY     =        -007 / lead", FT_INTEGER, "KEY", "-007", "lead", 0},
        {"KEY     =            -1.5D+03", FT_REAL, "KEY", "-1.5D+03", "", 0},
        {"KEY     = .5E-3", FT_REAL, "KEY", ".5E-3", "", 0},
        {"KEY     = ( 1 , -2.5E3 ) / c", FT_COMPLEX, "KEY", "( 1 , -2.5E3 )", "c", 0},
        {"KEY     = T", FT_LOGICAL, "KEY", "T", "", 0},
        {"KEY     =                    F / no", FT_LOGICAL, "KEY", "F", "no", 0},
        {"KEY     = abc", FT_VALUE, "KEY", "abc", "", 0},
        {"KEY     = 1 2", FT_VALUE, "KEY", "1 2", "", 0},
        {"KEY     = (1, )", FT_VALUE, "KEY", "(1, )", "", 0},
        {"key     = 5", FT_INTEGER, "KEY", "5", "", 0},
        // Without "= " in bytes 9-10 a card is commentary.
        {"KEY     =1", FT_COMMENT, "KEY", "=1", "", 0},
        {"COMMENT = 'x'", FT_COMMENT, "COMMENT", "= 'x'", "", 0},
        {"HISTORY   done", FT_COMMENT, "HISTORY", "  done", "", 0},
        {"", FT_COMMENT, "", "", "", 0},
        {"HIERARCH ESO DET DIT = 1.5 / [s] exposure", FT_REAL, "ESO DET DIT", "1.5", "[s] exposure",
         1},
        {"HIERARCH eso  det   dit=5", FT_INTEGER, "ESO DET DIT", "5", "", 1},
        {"HIERARCH ESO OBS NAME =   'field 1'", FT_STRING, "ESO OBS NAME", "field 1", "", 1},
        {"HIERARCH ESO 'Q' = 1", FT_COMMENT, "HIERARCH", " ESO 'Q' = 1", "", 0},
        {"HIERARCH no value here", FT_COMMENT, "HIERARCH", " no value here", "", 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.card);
        Head h({t.card});
        Key k;
        // The return is the slot after the keyword, so a one-card keyword at slot 0 gives 1.
        ASSERT_EQ(ft_keynext(h, 0, &k), 1);
        EXPECT_EQ(k.type, t.type);
        EXPECT_STREQ(k.name, t.name);
        EXPECT_STREQ(k.value, t.value);
        EXPECT_STREQ(k.comment, t.comment);
        EXPECT_EQ(k.hierarch, t.hierarch);
        EXPECT_EQ(k.ncards, 1);
    }
}

struct LongCase {
    std::vector<std::string> cards;
    const char *value, *comment;
    int ncards;
};

TEST(KeyRead, LongStringsJoinOnlyConformingContinuations) {
    // A string ending in '&' continues only into a CONTINUE card with two blanks after the name,
    // one closed string, and nothing after it but a comment. Each '&' is dropped, the pieces join
    // as they are, and their comments join with one blank: 'abc  &   ' gives "abc  ", then 'def'
    // makes "abc  def". A refused continuation leaves the '&' in the value and the keyword one
    // card long.
    const LongCase cases[] = {
        {{"WEATHER = 'Partly cloudy during the evening f&'",
          "CONTINUE  'ollowed by cloudy skies overnight.&'",
          "CONTINUE  ' Low 21C. Winds NNE at 5 to 10 mph.'"},
         "Partly cloudy during the evening followed by cloudy skies overnight. Low 21C. Winds "
         "NNE at 5 to 10 mph.",
         "",
         3},
        {{"STRKEY  = 'This keyword value is continued &'",
          "CONTINUE  ' over multiple keyword records.&'",
          "CONTINUE  '&' / The comment field for this", "CONTINUE  '&' / keyword is also continued",
          "CONTINUE  '' / over multiple records."},
         "This keyword value is continued  over multiple keyword records.",
         "The comment field for this keyword is also continued over multiple records.",
         5},
        // Blanks after the '&' are not part of the text; blanks before it are.
        {{"K       = 'abc  &   ' / one", "CONTINUE     'def'   /   two  "},
         "abc  def",
         "one two",
         2},
        // A doubled quote on either side of the split.
        {{"K       = 'it''&'", "CONTINUE  '''s'"}, "it''s", "", 2},
        // Not conforming: '=' in byte 9, text after the string, no string, a quote in byte 10.
        {{"K       = 'abc&'", "CONTINUE= 'def'"}, "abc&", "", 1},
        {{"K       = 'abc&'", "CONTINUE  'def' more"}, "abc&", "", 1},
        {{"K       = 'abc&'", "CONTINUE  def"}, "abc&", "", 1},
        {{"K       = 'abc&'", "CONTINUE 'def'"}, "abc&", "", 1},
        {{"K       = 'abc&'", "CONTINUE  'unclosed"}, "abc&", "", 1},
        // A trailing '&' with nothing after it is text; so is one inside the last piece.
        {{"K       = 'AT&'"}, "AT&", "", 1},
        {{"K       = 'a&'", "CONTINUE  'b&c'"}, "ab&c", "", 2},
        // A piece without '&' ends the value: the next CONTINUE is an orphan.
        {{"K       = 'abc'", "CONTINUE  'def'"}, "abc", "", 1},
        // A doubled quote cut in two by its writer (astropy 5.2): "'&'" ends the piece, the
        // next starts with the other half.
        {{"K       = 'abc'&'", "CONTINUE  ''def' / c"}, "abc'def", "c", 2},
        {{"K       = 'abc'&' / c"}, "abc", "c", 1},
        // A HIERARCH keyword continues like any other.
        {{"HIERARCH ESO OBS TARG NAME = 'a very &' / first", "CONTINUE  'long name' / second"},
         "a very long name",
         "first second",
         2},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.cards[0]);
        Head h(t.cards);
        Key k;
        // The keyword starts at slot 0, so the slot after it equals its card count.
        ASSERT_EQ(ft_keynext(h, 0, &k), t.ncards);
        EXPECT_EQ(k.type, FT_STRING);
        EXPECT_STREQ(k.value, t.value);
        EXPECT_STREQ(k.comment, t.comment);
        EXPECT_EQ(k.ncards, t.ncards);
    }
}

TEST(KeyRead, WalkTreatsOrphansAsCommentaryAndSkipsContinuations) {
    Head h(
        {"A       = 'x&'", "CONTINUE  'y&'", "CONTINUE  'z'", "CONTINUE  'orphan'", "B       = 1"});
    std::vector<std::string> seen;
    Key k;
    // ft_keynext reads the keyword at or after s and returns the slot after its cards, or -1 past
    // the end. The walk runs 0 → 3 (A over three cards) → 4 (the orphan) → 5 (B) → 6 (END) → -1;
    // the pass with s = 0 only starts it.
    for (int s = 0; s >= 0; s = ft_keynext(h, s, &k)) {
        if (s > 0) seen.push_back(std::string(k.name) + ":" + k.value);
    }
    const std::vector<std::string> want = {"A:xyz", "CONTINUE:  'orphan'", "B:1", "END:"};
    EXPECT_EQ(seen, want);
    // Starting inside a long string gives the keyword after it.
    EXPECT_EQ(ft_keynext(h, 2, &k), 4);
    EXPECT_STREQ(k.name, "CONTINUE");
    // ncard counts END, so h->ncard lies past the last card.
    EXPECT_EQ(ft_keynext(h, h->ncard, &k), -1);
}

// ---- names and lookups -----------------------------------------------------------------------

TEST(KeyName, NormalisedOrRefused) {
    const struct {
        // 8 means a standard name, upper-cased and trimmed; 1 a HIERARCH name, prefix removed,
        // blanks collapsed, upper-cased; 0 a refusal with FT_EBADKEY. A name over eight characters
        // becomes HIERARCH even without the prefix (LONGNAME9), while "HIERARCH" alone stays an
        // eight-character name. '.' passes only in a HIERARCH name, '-' in both; '=', quotes, '/'
        // and tabs never pass.
        const char *name;
        int kind;
        const char *norm;
    } cases[] = {
        {"naxis1", 8, "NAXIS1"},
        {"DATE-OBS", 8, "DATE-OBS"},
        {"  A_B  ", 8, "A_B"},
        {"", 8, ""},
        {"HIERARCH", 8, "HIERARCH"},
        {"HIERARCH ESO DET DIT", 1, "ESO DET DIT"},
        {"hierarch   eso det  dit ", 1, "ESO DET DIT"},
        {"ESO DET DIT", 1, "ESO DET DIT"},
        {"HIERARCH FOO", 1, "FOO"},
        {"LONGNAME9", 1, "LONGNAME9"},
        {"ESO INS.FILT-1 NAME", 1, "ESO INS.FILT-1 NAME"},
        {"DATE.OBS", 0, nullptr},
        {"A=B C", 0, nullptr},
        {"ESO 'X' Y", 0, nullptr},
        {"ESO A/B", 0, nullptr},
        {"HIERARCH ", 8, "HIERARCH"},
        {"TAB\tNAME", 0, nullptr},
        {nullptr, 0, nullptr},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name ? t.name : "(null)");
        // norm is compared only on success, but ft_error is checked every time, so a success must
        // leave FT_ENONE.
        char norm[80] = "unchanged";
        EXPECT_EQ(ft_keyname(t.name, norm, sizeof norm), t.kind);
        if (t.kind) {
            EXPECT_STREQ(norm, t.norm);
        }
        EXPECT_EQ(ft_error(), t.kind ? FT_ENONE : FT_EBADKEY);
    }
    // 68 characters is the longest HIERARCH name; the buffer must hold the name.
    std::string longest = "ESO " + std::string(64, 'X');
    char norm[80];
    EXPECT_EQ(ft_keyname(longest.c_str(), norm, sizeof norm), 1);
    EXPECT_EQ(ft_keyname((longest + "X").c_str(), norm, sizeof norm), 0);
    EXPECT_EQ(ft_keyname("ESO DET DIT", norm, 11), 0);
    EXPECT_EQ(ft_keyname("ESO DET DIT", norm, 12), 1);
}

TEST(KeyLookup, FullNamesCaseAndBlanksAndFirstOfDuplicates) {
    // Both sides are normalised before comparing: the HIERARCH prefix is optional, case and runs
    // of blanks do not matter, "naxis" on a card matches NAXIS, and FOO matches HIERARCH FOO. A
    // duplicate answers with its first card (slot 1, not 5). TEL does not match HIERARCH ESO TEL
    // ALT, and neither a prefix (ESO TEL) nor a longer name matches.
    Head h({"SIMPLE  =                    T", "HIERARCH ESO TEL ALT = 45.0",
            "HIERARCH ESO TEL AZ = 120.0", "HIERARCH ESO   DET  DIT = 2 / odd blanks",
            "naxis   = 0", "HIERARCH ESO TEL ALT = 99.0 / second", "TEL     = 'short'",
            "HIERARCH FOO = 3", "CONTINUE  'orphan'"});
    const struct {
        const char *name;
        int slot;
    } cases[] = {
        {"HIERARCH ESO TEL ALT", 1},
        {"ESO TEL ALT", 1},
        {"eso  tel alt", 1},
        {"ESO TEL AZ", 2},
        {"ESO DET DIT", 3},
        {"NAXIS", 4},
        {"TEL", 6},
        {"FOO", 7},
        {"HIERARCH FOO", 7},
        {"CONTINUE", 8},
        {"ESO TEL", -1},
        {"ESO TEL ALTX", -1},
        {"SIMPLEX", -1},
    };
    for (int pass = 0; pass < 2; pass++) {
        for (const auto &t : cases) {
            SCOPED_TRACE(t.name);
            Key k;
            // On a miss k.slot is 0 and the error is FT_ENOKEY.
            EXPECT_EQ(ft_keyfind(h, t.name, &k), t.slot >= 0 ? 1 : 0);
            EXPECT_EQ(k.slot, t.slot >= 0 ? t.slot : 0);
            EXPECT_EQ(ft_error(), t.slot >= 0 ? FT_ENONE : FT_ENOKEY);
        }
        // The same after the cards move (the table is built afresh).
        ft_headinss(h, "FIRST", 0, "x", nullptr, nullptr);
        // The second pass expects the same slots, so the card inserted here must be the one
        // deleted again. What it checks is that edits to the card list leave no stale lookups
        // behind.
        ft_carddel(h, h->cards + h->ncard - 2);
    }
    Key k;
    // A malformed name gives -1 with FT_EBADKEY, apart from the 0 of a valid absent name; a null
    // header gives -1 too.
    EXPECT_EQ(ft_keyfind(h, "A=B C", &k), -1);
    EXPECT_EQ(ft_error(), FT_EBADKEY);
    EXPECT_EQ(ft_keyfind(nullptr, "NAXIS", &k), -1);
    // A classic setter rewriting a HIERARCH card in place renames it; lookups follow.
    ASSERT_EQ(ft_keyfind(h, "ESO TEL ALT", &k), 1);
    ft_headseti(h, "HIERARCH", 0, 7, nullptr, 0);
    // The first ESO TEL ALT card (slot 1) became "HIERARCH = 7", so the name now finds the
    // duplicate at slot 5, whose comment is "second", and HIERARCH reads 7.
    EXPECT_EQ(ft_keyfind(h, "ESO TEL ALT", &k), 1);
    EXPECT_STREQ(k.comment, "second");
    EXPECT_EQ(ft_keyfind(h, "HIERARCH", &k), 1);
    EXPECT_EQ(ft_keygetw(h, "HIERARCH", 0, nullptr), 7);
}

// A header of many HIERARCH keywords: every one is found at its slot through the table.
TEST(KeyLookup, ThousandsOfHierarchNames) {
    // CHIP0 to CHIP2999 differ only in the number. Every seventh name is looked up in lower case,
    // with a default of -1 that would show a miss.
    std::vector<std::string> cards;
    char buf[81];
    for (int i = 0; i < 3000; i++) {
        std::snprintf(buf, sizeof buf, "HIERARCH ESO DET CHIP%d GAIN = %d", i, i);
        cards.push_back(buf);
    }
    Head h(cards);
    for (int i = 0; i < 3000; i += 7) {
        std::snprintf(buf, sizeof buf, "eso det chip%d gain", i);
        int found = 0;
        EXPECT_EQ(ft_keygetw(h, buf, -1, &found), i);
        EXPECT_EQ(found, FT_KEYFOUND);
    }
}

// ---- typed getters ---------------------------------------------------------------------------

TEST(KeyGet, TypedValuesAndFoundCodes) {
    Head h({"BIG     = 123456789012345678901234567890", "NEG     = -9223372036854775809",
            "MAX     = +09223372036854775807", "ZERO    = -000", "DEXP    = 1.5D+03",
            "EEXP    = -2.5e-2", "HUGE    = 1.0E+400", "TINY    = 1.0D-400", "CPLX    = (1.5, -2)",
            "FLAG    = T", "STR     = '12'", "NOVAL   =", "EMPTY   = ''", "COMMENT  text",
            "HIERARCH ESO DET NDIT = 12"});
    int found = 99;
    EXPECT_EQ(ft_keygetw(h, "BIG", 0, &found), std::numeric_limits<long long>::max());
    EXPECT_EQ(found, FT_KEYRANGE);
    EXPECT_EQ(ft_error(), FT_ETOOBIG);
    EXPECT_EQ(ft_keygetw(h, "NEG", 0, &found), std::numeric_limits<long long>::min());
    EXPECT_EQ(found, FT_KEYRANGE);
    EXPECT_EQ(ft_keygetw(h, "MAX", 0, &found), std::numeric_limits<long long>::max());
    EXPECT_EQ(found, FT_KEYFOUND);
    EXPECT_EQ(ft_keygetw(h, "ESO DET NDIT", 0, &found), 12);
    EXPECT_EQ(ft_keygetw(h, "DEXP", 7, &found), 7);
    EXPECT_EQ(found, FT_KEYTYPE);
    EXPECT_EQ(ft_error(), FT_EBADVALUE);
    EXPECT_EQ(ft_keygetw(h, "ABSENT", 7, &found), 7);
    EXPECT_EQ(found, FT_KEYABSENT);
    EXPECT_EQ(ft_error(), FT_ENOKEY);

    // Exact integers as plain decimal text.
    const struct {
        const char *name, *text;
    } texts[] = {{"BIG", "123456789012345678901234567890"},
                 {"NEG", "-9223372036854775809"},
                 {"MAX", "9223372036854775807"},
                 {"ZERO", "0"}};
    // ft_keygetn gives the exact decimal text, which the caller frees with std::free: '+' and
    // leading zeros go, and "-000" becomes "0". A real has no such text, so it gives nullptr with
    // FT_KEYTYPE.
    for (const auto &t : texts) {
        char *s = ft_keygetn(h, t.name, &found);
        EXPECT_STREQ(s, t.text);
        std::free(s);
    }
    EXPECT_EQ(ft_keygetn(h, "DEXP", &found), nullptr);
    EXPECT_EQ(found, FT_KEYTYPE);

    // A D exponent reads like E, and a 30-digit integer rounds to the nearest double. 1.0E+400
    // overflows to the largest double with FT_KEYRANGE, while 1.0D-400 reads as 0.0 counted as
    // found, so the default 1 is not returned. A quoted '12' is not a number.
    EXPECT_DOUBLE_EQ(ft_keygetr(h, "DEXP", 0, &found), 1500.0);
    EXPECT_DOUBLE_EQ(ft_keygetr(h, "EEXP", 0, &found), -0.025);
    EXPECT_DOUBLE_EQ(ft_keygetr(h, "BIG", 0, &found), 1.2345678901234568e29);
    EXPECT_EQ(found, FT_KEYFOUND);
    EXPECT_EQ(ft_keygetr(h, "HUGE", 0, &found), std::numeric_limits<double>::max());
    EXPECT_EQ(found, FT_KEYRANGE);
    EXPECT_EQ(ft_keygetr(h, "TINY", 1, &found), 0.0);
    EXPECT_EQ(found, FT_KEYFOUND);
    EXPECT_EQ(ft_keygetr(h, "STR", -1, &found), -1);
    EXPECT_EQ(found, FT_KEYTYPE);

    double re = 0, im = 0;
    // ft_keygetc returns the code itself and writes both parts; a real is not a complex.
    EXPECT_EQ(ft_keygetc(h, "CPLX", &re, &im), FT_KEYFOUND);
    EXPECT_EQ(re, 1.5);
    EXPECT_EQ(im, -2.0);
    EXPECT_EQ(ft_keygetc(h, "DEXP", &re, &im), FT_KEYTYPE);

    EXPECT_EQ(ft_keygetl(h, "FLAG", 0, &found), 1);
    // A string is not a logical, so the default 5 comes back.
    EXPECT_EQ(ft_keygetl(h, "STR", 5, &found), 5);
    EXPECT_EQ(found, FT_KEYTYPE);

    // No value, an empty string, commentary: three different answers.
    char *s = ft_keygets(h, "NOVAL", "dflt", &found);
    EXPECT_STREQ(s, "dflt");
    EXPECT_EQ(found, FT_KEYTYPE);
    std::free(s);
    s = ft_keygets(h, "EMPTY", "dflt", &found);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(found, FT_KEYFOUND);
    std::free(s);
    // With a nullptr default, the commentary card gives nullptr.
    EXPECT_EQ(ft_keygets(h, "COMMENT", nullptr, &found), nullptr);
    EXPECT_EQ(found, FT_KEYTYPE);
    Key k;
    ASSERT_EQ(ft_keyfind(h, "NOVAL", &k), 1);
    // An empty value reads as FT_UNKNOWN, which is what makes the getter fall back.
    EXPECT_EQ(k.type, FT_UNKNOWN);

    // The same conversions on a key read once.
    ASSERT_EQ(ft_keyfind(h, "BIG", &k), 1);
    // The ft_keyval functions convert a key already read, with the getters' codes and no lookup:
    // BIG is out of range as an integer, found as a real, and not a logical.
    long long w = 0;
    EXPECT_EQ(ft_keyvalw(&k, &w), FT_KEYRANGE);
    double r = 0;
    EXPECT_EQ(ft_keyvalr(&k, &r), FT_KEYFOUND);
    int l = 0;
    EXPECT_EQ(ft_keyvall(&k, &l), FT_KEYTYPE);
    s = ft_keyvaln(&k);
    EXPECT_STREQ(s, "123456789012345678901234567890");
    std::free(s);
    ASSERT_EQ(ft_keyfind(h, "CPLX", &k), 1);
    EXPECT_EQ(ft_keyvalc(&k, &re, &im), FT_KEYFOUND);
}

// ---- writing -----------------------------------------------------------------------------------

// Writes a string keyword into an empty header and reads it back: the text comes back exactly,
// and so does the comment of a value of several cards (one card cuts it at its end: what comes
// back starts it; a word longer than a card's room is cut with a blank between its parts); and
// the cards keep the rules: at most 68 characters between the quotes, every piece but the last
// ends in '&' and the last is not blank, a CONTINUE card everywhere after the first, nothing
// outside printable ASCII.
void roundtrip(const std::string &name, const std::string &value, const std::string &comm) {
    SCOPED_TRACE("name [" + name + "] value [" + value + "] comment [" + comm + "]");
    // ft_headinit(nullptr, 0) gives a header of END only, so the keyword lands at slot 0 and every
    // card but END belongs to it.
    Head h(ft_headinit(nullptr, 0));
    int slot =
        ft_keyset(h, name.c_str(), FT_STRING, value.c_str(), 0, comm.c_str(), FT_KEEP, nullptr);
    ASSERT_EQ(slot, 0) << ft_strerror(ft_error());
    Key k;
    ASSERT_EQ(ft_keyfind(h, name.c_str(), &k), 1);
    std::string want = value;
    while (!want.empty() && want.back() == ' ') want.pop_back();
    EXPECT_EQ(k.value, want);
    if (k.ncards > 1) {
        std::string got = k.comment;
        if (comm.find(' ') == std::string::npos)
            got.erase(std::remove(got.begin(), got.end(), ' '), got.end());
        EXPECT_EQ(got, comm);
    } else {
        // On one card the comment may be cut off at the card's end, so what comes back must begin
        // comm.
        EXPECT_EQ(comm.compare(0, std::strlen(k.comment), k.comment), 0) << k.comment;
    }
    EXPECT_EQ(k.ncards, h->ncard - 1);
    for (int i = 0; i < k.ncards; i++) {
        std::string c = fx::cardat(h, i);
        for (char ch : c) ASSERT_TRUE(ch >= ' ' && ch <= '~') << c;
        if (i > 0) {
            ASSERT_EQ(c.substr(0, 10), "CONTINUE  ") << c;
        }
        // Scans from the opening quote to the closing one, stepping over doubled quotes two bytes
        // at a time; 'it''s' closes at the quote after s, and the close must lie on the card.
        size_t q = c.find('\''), e = q + 1;
        while (e < 80 && (c[e] != '\'' || (e + 1 < 80 && c[e + 1] == '\'')))
            e += c[e] == '\'' ? 2 : 1;
        ASSERT_LT(e, 80u) << c;
        std::string piece = c.substr(q + 1, e - q - 1);
        EXPECT_LE(piece.size(), 68u) << c;
        if (i + 1 < k.ncards) {
            EXPECT_EQ(piece.back(), '&') << c;
        } else if (i > 0) { // CFITSIO ends a value at a blank last piece
            EXPECT_NE(piece.find_first_not_of(' '), std::string::npos) << c;
        }
    }
}

TEST(KeyWrite, LongStringsRoundTrip) {
    // Forty "a'" pairs hold 40 quotes, each doubled when written. Prefixing 0 to 69 x's slides
    // them, so a doubled quote meets every split position of a piece.
    std::string quotes;
    for (int i = 0; i < 40; i++) quotes += "a'";
    std::string words;
    for (int i = 0; i < 30; i++) words += "word" + std::to_string(i) + " ";
    words.pop_back();
    const std::vector<std::string> comments = {"", "short", words.substr(0, 59), words,
                                               std::string(150, 'c')};
    // An eight-character name, a HIERARCH name, and "ESO " plus 56 N's, a 60-character name that
    // leaves the first card little room. Lengths sit on both sides of where another card becomes
    // needed. Comments run from none to 150 letters with no blank, a word longer than any card has
    // room for.
    for (const std::string &name : {std::string("LONGSTR"), std::string("ESO OBS TARG NAME"),
                                    "ESO " + std::string(56, 'N')}) {
        for (int len : {0, 1, 8, 66, 67, 68, 69, 135, 136, 137, 200, 1000}) {
            std::string v;
            for (int i = 0; i < len; i++) v += static_cast<char>('A' + i % 26);
            for (const auto &c : comments) roundtrip(name, v, c);
        }
        // A doubled quote at every split position, and values ending in quotes and '&'.
        for (int shift = 0; shift < 70; shift++) {
            roundtrip(name, std::string(shift, 'x') + quotes, "");
            // A value ending in '&', with a comment on every other shift.
            roundtrip(name, std::string(shift, 'x') + "&", shift % 2 ? "note" : "");
        }
        // A quote as the 68th character, a value of quotes only, "AT&", trailing blanks, and '&'
        // mixed with blanks after a full 68-character piece.
        roundtrip(name, std::string(67, 'x') + "'", words);
        roundtrip(name, std::string(200, '\''), "");
        roundtrip(name, "AT&", "");
        roundtrip(name, "trailing blanks   ", "c");
        roundtrip(name, std::string(68, 'x') + " &   & ", "c");
    }
}

TEST(KeyWrite, CardLayouts) {
    // Strings are padded to eight characters inside the quotes, though the empty string is not;
    // integers, logicals and short reals end in column 30. prec -1 writes the shortest text,
    // 3.14159, and prec 2 rounds to 3.14. FT_VALUE text is trimmed and its exponent letter
    // upper-cased, and a value too long for column 30 starts right after "= ". HIERARCH cards read
    // "name = value / comment" with single blanks.
    const double pi = 3.14159, cplx[2] = {1.5, -2.0};
    const int one = 1, t = 1;
    const long long big = -1234567890123LL;
    const std::string history(80, 'h');
    const struct {
        const char *name;
        FITSType type;
        const void *value;
        int prec;
        const char *comm;
        std::vector<std::string> cards;
    } cases[] = {
        {"object", FT_STRING, "M31", 0, "target", {"OBJECT  = 'M31     '           / target"}},
        {"EMPTY", FT_STRING, "", 0, nullptr, {"EMPTY   = ''"}},
        {"NAXIS", FT_INTEGER, &one, 0, nullptr, {"NAXIS   =                    1"}},
        {"WIDE", FT_WIDE, &big, 0, "c", {"WIDE    =       -1234567890123 / c"}},
        {"SIMPLE", FT_LOGICAL, &t, 0, nullptr, {"SIMPLE  =                    T"}},
        {"PI", FT_REAL, &pi, -1, nullptr, {"PI      =              3.14159"}},
        {"PI", FT_REAL, &pi, 2, nullptr, {"PI      =                 3.14"}},
        {"Z", FT_COMPLEX, cplx, -1, nullptr, {"Z       =          (1.5, -2.0)"}},
        {"UNDEF", FT_UNKNOWN, nullptr, 0, "none", {"UNDEF   =                      / none"}},
        {"HUGE",
         FT_VALUE,
         " 123456789012345678901234567890 ",
         0,
         nullptr,
         {"HUGE    = 123456789012345678901234567890"}},
        {"DEXP", FT_VALUE, "1.5d3", 0, nullptr, {"DEXP    =                1.5D3"}},
        {"ESO DET DIT", FT_REAL, &pi, -1, "s", {"HIERARCH ESO DET DIT = 3.14159 / s"}},
        {"hierarch eso  tel alt", FT_INTEGER, &one, 0, nullptr, {"HIERARCH ESO TEL ALT = 1"}},
        // Tight: the blank before '=' goes when that lets the value fit on one card.
        {"ESO "
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         FT_STRING,
         "abcd",
         0,
         nullptr,
         {"HIERARCH ESO AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= 'abcd'"}},
        {"ESO "
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         FT_INTEGER,
         &one,
         0,
         "cut",
         {"HIERARCH ESO AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= 1"}},
        // A HIERARCH long string: the first piece as long as the card lets it be.
        {"ESO OBS NAME",
         FT_STRING,
         "0123456789012345678901234567890123456789012345678901234567890123456789",
         0,
         "c",
         {"HIERARCH ESO OBS NAME = '01234567890123456789012345678901234567890123456789012&'",
          "CONTINUE  '34567890123456789' / c"}},
        // The comment moves to cards of its own when it does not fit after the last piece.
        {"LONG",
         FT_STRING,
         "0123456789012345678901234567890123456789012345678901234567890123456789",
         0,
         "a comment that is too long to sit beside the last piece of the value",
         {"LONG    = '0123456789012345678901234567890123456789012345678901234567890123456&'",
          "CONTINUE  '78&' / a comment that is too long to sit beside the last piece of the",
          "CONTINUE  '9' / value"}},
        {"COMMENT", FT_COMMENT, "some text", 0, nullptr, {"COMMENT some text"}},
        {"HISTORY",
         FT_COMMENT,
         history.c_str(),
         0,
         nullptr,
         {"HISTORY " + std::string(72, 'h'), "HISTORY hhhhhhhh"}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Head h(ft_headinit(nullptr, 0));
        // In the tight cases, "HIERARCH ESO " plus 59 A's is 72 characters, and "= 'abcd'" makes
        // exactly 80, where " = " would not fit. With 64 A's, "= 1" ends at column 80, so the
        // comment "cut" is dropped. In the HIERARCH long string, 25 characters precede the quote,
        // leaving room for 53 digits and "&'", and CONTINUE takes the other 17.
        ASSERT_EQ(ft_keyset(h, t.name, t.type, t.value, t.prec, t.comm, FT_KEEP, nullptr), 0)
            << ft_strerror(ft_error());
        std::vector<std::string> want;
        // Expected cards are padded to 80 bytes, and END follows them.
        for (const auto &c : t.cards) want.push_back(card(c));
        want.push_back(card("END"));
        EXPECT_EQ(cardsof(h), want);
    }
}

TEST(KeyWrite, RefusedWithNothingChanged) {
    // Each refusal returns -1, sets its error, and leaves every byte of the header as it was. Bad
    // characters, an over-long HIERARCH name, and CONTINUE or HISTORY given a value give
    // FT_EBADKEY. NaN, infinity (real or complex), tabs, bytes outside printable ASCII, a newline
    // in the comment, FT_VALUE text that is no number or is quoted, and a number with no room
    // after a long name give FT_EBADVALUE.
    Head h({"A       = 1", "B       = 'x'"});
    const double nan = std::nan(""), inf = INFINITY, cnan[2] = {1, NAN};
    const int one = 1;
    const struct {
        const char *name;
        FITSType type;
        const void *value;
        const char *comm;
        int where;
        const char *rel;
        int error;
    } cases[] = {
        {"DATE.OBS", FT_INTEGER, &one, nullptr, FT_KEEP, nullptr, FT_EBADKEY},
        {"A=B C", FT_INTEGER, &one, nullptr, FT_KEEP, nullptr, FT_EBADKEY},
        {"ESO "
         "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
         FT_INTEGER, &one, nullptr, FT_KEEP, nullptr, FT_EBADKEY},
        {"CONTINUE", FT_STRING, "x", nullptr, FT_KEEP, nullptr, FT_EBADKEY},
        {"HISTORY", FT_STRING, "x", nullptr, FT_KEEP, nullptr, FT_EBADKEY},
        {"C", FT_REAL, &nan, nullptr, FT_KEEP, nullptr, FT_EBADVALUE},
        {"A", FT_REAL, &inf, nullptr, FT_KEEP, nullptr, FT_EBADVALUE},
        {"A", FT_COMPLEX, cnan, nullptr, FT_KEEP, nullptr, FT_EBADVALUE},
        {"B", FT_STRING, "tab\there", nullptr, FT_KEEP, nullptr, FT_EBADVALUE},
        {"B", FT_STRING, "caf\xc3\xa9", nullptr, FT_KEEP, nullptr, FT_EBADVALUE},
        {"B", FT_STRING, "ok", "new\nline", FT_KEEP, nullptr, FT_EBADVALUE},
        {"C", FT_VALUE, "12abc", nullptr, FT_KEEP, nullptr, FT_EBADVALUE},
        {"C", FT_VALUE, "'quoted'", nullptr, FT_KEEP, nullptr, FT_EBADVALUE},
        {"ESO "
         "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
         FT_VALUE, "12345", nullptr, FT_KEEP, nullptr, FT_EBADVALUE},
        {"C", FT_INTEGER, &one, nullptr, FT_AFTER, "ABSENT", FT_ENOKEY},
        {"C", FT_INTEGER, &one, nullptr, FT_AFTER, nullptr, FT_EARG},
        {"C", FT_COMMENT, "text", nullptr, FT_KEEP, nullptr, FT_EARG},
        {"C", FT_STRING, nullptr, nullptr, FT_KEEP, nullptr, FT_EARG},
    };
    const std::string before = allcards(h);
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(ft_keyset(h, t.name, t.type, t.value, 0, t.comm, t.where, t.rel), -1);
        EXPECT_EQ(ft_error(), t.error);
        EXPECT_EQ(allcards(h), before);
    }
    // A null header is refused too.
    EXPECT_EQ(ft_keyset(nullptr, "A", FT_INTEGER, &one, 0, nullptr, FT_KEEP, nullptr), -1);

    // A caller's block that is full cannot take a longer value.
    std::string block = fx::blocks({"A       = 1"});
    // 36 cards fill one 2880-byte block: A, K1 to K34, and END. The header is built on the test's
    // buffer and cannot grow, so a 100-character value needing two cards is refused with
    // FT_ENOROOM, while "fits" replaces the one card in place.
    for (int i = 1; i < 35; i++) block.replace(i * 80, 80, card("K" + std::to_string(i) + " = 1"));
    block.replace(35 * 80, 80, card("END"));
    FITSHead full = ft_headinit(block.data(), static_cast<int>(block.size()));
    ASSERT_EQ(full->ncard, 36);
    const std::string fullbefore = allcards(full);
    EXPECT_EQ(ft_keyset(full, "A", FT_STRING, std::string(100, 'v').c_str(), 0, nullptr, FT_KEEP,
                        nullptr),
              -1);
    EXPECT_EQ(ft_error(), FT_ENOROOM);
    EXPECT_EQ(allcards(full), fullbefore);
    EXPECT_EQ(ft_keyset(full, "A", FT_STRING, "fits", 0, nullptr, FT_KEEP, nullptr), 0);
    // The second argument is 0 here, unlike elsewhere; block holds these cards.
    ft_headfree(full, 0);
}

// ---- placing, replacing, moving, deleting ----------------------------------------------------

TEST(KeySet, WhereKeywordsGo) {
    // With FT_KEEP a new keyword goes after its relatives (NAXIS3 after NAXIS2), in front of the
    // next higher-numbered one (TTYPE1 before TTYPE2), or after the bare root (NAXIS1 after
    // NAXIS). Otherwise it takes the blank card right after the last keyword, and failing that
    // goes in front of END. FT_AFTER a long string places it after the continuation cards. An
    // existing keyword given FT_AFTER or FT_BEFORE moves, and blank cards are kept.
    const int v = 9;
    const struct {
        const char *what;
        std::vector<std::string> cards;
        const char *name;
        int where;
        const char *rel;
        std::vector<std::string> keys; // the keywords afterwards (blank for a blank card)
    } cases[] = {
        {"beside relatives",
         {"NAXIS   = 2", "NAXIS1  = 1", "NAXIS2  = 1", "OBJECT  = 'x'"},
         "NAXIS3",
         FT_KEEP,
         nullptr,
         {"NAXIS", "NAXIS1", "NAXIS2", "NAXIS3", "OBJECT", "END"}},
        {"below the next higher",
         {"TTYPE2  = 'b'", "OBJECT  = 'x'", "TTYPE5  = 'e'"},
         "TTYPE1",
         FT_KEEP,
         nullptr,
         {"TTYPE1", "TTYPE2", "OBJECT", "TTYPE5", "END"}},
        {"after the bare root",
         {"NAXIS   = 2", "OBJECT  = 'x'"},
         "NAXIS1",
         FT_KEEP,
         nullptr,
         {"NAXIS", "NAXIS1", "OBJECT", "END"}},
        {"reserved blanks",
         {"A       = 1", "", "B       = 2", "", ""},
         "NEW",
         FT_KEEP,
         nullptr,
         {"A", "", "B", "NEW", "", "END"}},
        {"in front of END", {"A       = 1"}, "NEW", FT_KEEP, nullptr, {"A", "NEW", "END"}},
        {"after a long string",
         {"L       = 'x&'", "CONTINUE  'y'", "B       = 1"},
         "NEW",
         FT_AFTER,
         "L",
         {"L", "CONTINUE", "NEW", "B", "END"}},
        {"before", {"A       = 1", "B       = 2"}, "NEW", FT_BEFORE, "B", {"A", "NEW", "B", "END"}},
        {"moving down",
         {"A       = 1", "B       = 2", "C       = 3", ""},
         "A",
         FT_AFTER,
         "C",
         {"B", "C", "A", "", "END"}},
        {"moving up",
         {"A       = 1", "B       = 2", "C       = 3"},
         "C",
         FT_BEFORE,
         "A",
         {"C", "A", "B", "END"}},
        {"in place",
         {"A       = 1", "B       = 2", ""},
         "A",
         FT_KEEP,
         nullptr,
         {"A", "B", "", "END"}},
        {"beside itself", {"A       = 1", "B       = 2"}, "A", FT_AFTER, "A", {"A", "B", "END"}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        Head h(t.cards);
        int slot = ft_keyset(h, t.name, FT_INTEGER, &v, 0, nullptr, t.where, t.rel);
        ASSERT_GE(slot, 0) << ft_strerror(ft_error());
        // keywords lists the names, with "" for a blank card.
        EXPECT_EQ(fx::keywords(h), t.keys);
        EXPECT_EQ(ft_keygetw(h, t.name, 0, nullptr), 9);
    }
}

TEST(KeySet, ReplacingResizesTheKeywordAndUsesReservedBlanks) {
    // A one-card value grows to three cards: two reserved blank cards are used up.
    Head h({"A       = 'x'", "B       = 2", "", "", ""});
    const std::string longv(150, 'v');
    ASSERT_EQ(ft_keyset(h, "A", FT_STRING, longv.c_str(), 0, FT_Comment, FT_KEEP, nullptr), 0);
    EXPECT_EQ(fx::keywords(h),
              (std::vector<std::string>{"A", "CONTINUE", "CONTINUE", "B", "", "END"}));
    // A value rewritten over the same cards keeps the keyword index; a resize drops it.
    ft_headindex(h);
    const int three = 3;
    ASSERT_EQ(ft_keyset(h, "B", FT_INTEGER, &three, 0, nullptr, FT_KEEP, nullptr), 3);
    EXPECT_NE(h->index, nullptr);
    EXPECT_EQ(ft_headgeti(h, "B", 0, 0, nullptr), 3);
    // And shrinks back: its continuation cards go, no blanks come back.
    ASSERT_EQ(ft_keyset(h, "A", FT_STRING, "short", 0, "c", FT_KEEP, nullptr), 0);
    // The two continuation cards go and the cards after them close up; only the one blank left
    // before remains.
    EXPECT_EQ(fx::keywords(h), (std::vector<std::string>{"A", "B", "", "END"}));
    EXPECT_EQ(h->index, nullptr);
    EXPECT_EQ(fx::cardat(h, 0), card("A       = 'short   '           / c"));
    // A present HIERARCH keyword keeps its form, named either way; FT_Comment keeps the comment
    // of all its cards.
    Head e({"HIERARCH ESO OBS NAME = 'first &' / one", "CONTINUE  'part' / two", "X       = 1"});
    ASSERT_EQ(
        ft_keyset(e, "HIERARCH ESO OBS NAME", FT_STRING, "other", 0, FT_Comment, FT_KEEP, nullptr),
        0);
    EXPECT_EQ(fx::cardat(e, 0), card("HIERARCH ESO OBS NAME = 'other' / one two"));
    EXPECT_EQ(fx::keywords(e), (std::vector<std::string>{"HIERARCH", "X", "END"}));
    // A short name given as HIERARCH matches the 8-character keyword and keeps that form.
    ASSERT_EQ(ft_keyset(e, "HIERARCH X", FT_LOGICAL, &(const int &)1, 0, nullptr, FT_KEEP, nullptr),
              1);
    EXPECT_EQ(fx::cardat(e, 1), card("X       =                    T"));
    // A value ending in '&' written in front of a CONTINUE card ends with an empty piece, so
    // that the CONTINUE card stays an orphan.
    Head o({"A       = 1", "CONTINUE  'orphan'"});
    // A lone 'AT&' would continue into the orphan. Writing 'AT&&' and an empty CONTINUE piece
    // makes the first '&' text and the second a continuation that ends at ''. The value then reads
    // back "AT&", and the orphan, now at slot 3, still reads as commentary with its raw text.
    ASSERT_EQ(ft_keyset(o, "AMP", FT_STRING, "AT&", 0, nullptr, FT_BEFORE, "CONTINUE"), 1);
    EXPECT_EQ(fx::cardat(o, 1), card("AMP     = 'AT&&'"));
    EXPECT_EQ(fx::cardat(o, 2), card("CONTINUE  ''"));
    char *s = ft_keygets(o, "AMP", nullptr, nullptr);
    EXPECT_STREQ(s, "AT&");
    std::free(s);
    Key k;
    EXPECT_EQ(ft_keyfind(o, "CONTINUE", &k), 1);
    EXPECT_STREQ(k.value, "  'orphan'");
}

TEST(KeyDel, WholeKeywordsFirstOrAll) {
    // A last argument of 0 deletes the first match and 1 deletes all; the return counts keywords,
    // each deleted with its continuation cards. Deleting L takes three cards. The second L ('d'
    // has no '&') is one card, so the CONTINUE after it is an orphan, deleted on its own. "eso a"
    // matches both HIERARCH cards, since blanks are collapsed.
    Head h({"L       = 'a&'", "CONTINUE  'b&'", "CONTINUE  'c'", "X       = 1", "L       = 'd'",
            "CONTINUE  'orphan'", "HIERARCH ESO A = 1", "HIERARCH ESO  A = 2"});
    EXPECT_EQ(ft_keydel(h, "L", 0), 1);
    EXPECT_EQ(fx::keywords(h),
              (std::vector<std::string>{"X", "L", "CONTINUE", "HIERARCH", "HIERARCH", "END"}));
    EXPECT_EQ(ft_keydel(h, "eso a", 1), 2);
    EXPECT_EQ(ft_keydel(h, "CONTINUE", 1), 1);
    EXPECT_EQ(fx::keywords(h), (std::vector<std::string>{"X", "L", "END"}));
    EXPECT_EQ(ft_keydel(h, "ABSENT", 1), 0);
    EXPECT_EQ(ft_keydel(h, "A=B C", 0), -1);
    EXPECT_EQ(ft_error(), FT_EBADKEY);
    EXPECT_EQ(ft_keygetw(h, "X", 0, nullptr), 1);
    // ncard counts END, so h->cards[h->ncard] is the first slot past it, cleared after the deletes
    // moved END up.
    EXPECT_EQ(h->cards[h->ncard].c[0], ' '); // slots past the cards in use are blank
}

// ---- the classic routines and long strings ----------------------------------------------------

TEST(ClassicLongStrings, SettersAndDeleterTakeTheContinuationCards) {
    // Given a long string's first card, the classic setters and the deleter also remove its
    // CONTINUE cards. After a set, LONGSTR is one card followed by NEXT; after the delete, the
    // returned card is at slot 0, now NEXT.
    const std::vector<std::string> cards = {"LONGSTR = 'first &'", "CONTINUE  'second&'",
                                            "CONTINUE  'third'", "NEXT    = 1"};
    {
        Head h(cards);
        FITSCard c = ft_headsets(h, "LONGSTR", 0, "short", nullptr, 0);
        EXPECT_EQ(fx::slot(h, c), 0);
        EXPECT_EQ(fx::keywords(h), (std::vector<std::string>{"LONGSTR", "NEXT", "END"}));
    }
    {
        Head h(cards);
        ft_headseti(h, "LONGSTR", 0, 5, nullptr, 0);
        EXPECT_EQ(fx::keywords(h), (std::vector<std::string>{"LONGSTR", "NEXT", "END"}));
    }
    {
        Head h(cards);
        FITSCard c = ft_headdel(h, "LONGSTR", 0);
        EXPECT_EQ(fx::slot(h, c), 0);
        EXPECT_EQ(fx::keywords(h), (std::vector<std::string>{"NEXT", "END"}));
    }
    // What stays classic: CONTINUE read as commentary, 8-character names, 68-character strings,
    // and a CONTINUE card that continues nothing left alone.
    Head h({"A       = 'x'", "CONTINUE  'orphan'", "NEXT    = 1"});
    ft_headsets(h, "A", 0, "y", nullptr, 0);
    ft_headdel(h, "A", 0);
    EXPECT_EQ(fx::keywords(h), (std::vector<std::string>{"CONTINUE", "NEXT", "END"}));
    FITSType type;
    char value[80], comm[80];
    ft_cardpar(h->cards, &type, value, nullptr, comm);
    EXPECT_EQ(type, FT_COMMENT);
    // The classic setter keeps the eight-character limit, writing LONGNAME9 as LONGNAME, and cuts
    // the string at 68 characters.
    FITSCard c = ft_headsets(h, "LONGNAME9", 0, std::string(100, 's').c_str(), nullptr, 1);
    EXPECT_EQ(fx::text(c), card("LONGNAME= '" + std::string(68, 's') + "'"));
}

} // namespace
