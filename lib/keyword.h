// keyword.h -- what the keyword layer's units share: a card as the keyword layer reads it (full
// name, free-format value field, string pieces), the extent of a keyword over its CONTINUE cards,
// and the value texts it writes.
#ifndef KELPA_KEYWORD_H
#define KELPA_KEYWORD_H

#include "kelpa_int.h"

#include <string>

namespace kelpa __attribute__((visibility("hidden"))) {

    constexpr int HIERLEN = 9;  // "HIERARCH "
    constexpr int STRROOM = 68; // characters between the quotes of a string from byte 10
    constexpr int NAMEMAX = 68; // longest HIERARCH name written: "HIERARCH " + name + "= " + 1

    // A card's name as the keyword layer reads it.
    struct cardname {
        char name[CARD]; // upper case, tokens one blank apart, NUL-terminated
        int len;         // bytes of name
        bool hierarch;   // a HIERARCH card with a value indicator
        int value;       // byte after the value indicator, or -1: a commentary card (no value)
    };
    // Reads the name of a card: bytes 1-8 of a plain card (a value card when bytes 9-10 are "= "
    // and the name is not COMMENT, HISTORY, CONTINUE or blank), or the tokens between "HIERARCH "
    // and the first '=' of a HIERARCH card (without a '=', or with a quote before it, the card is
    // commentary named HIERARCH).
    void readname(const FITSBuff *card, cardname &out);

    // Normalises a caller's name into norm (size bytes): upper case, the word HIERARCH dropped,
    // one blank between tokens. 8: a legal 8-character keyword (or blank); 1: a HIERARCH name
    // (given with the word, longer than 8 characters, or of several tokens); 0: neither (too
    // long, characters that no keyword holds, an empty HIERARCH name). *word: given with the
    // word HIERARCH.
    int normname(const char *name, char *norm, int size, bool *word);

    // Whether a normalised name is one of the commentary keywords (COMMENT, HISTORY, CONTINUE,
    // blank), which have no value.
    bool commentaryname(const char *norm);

    // The value field of a value card, read from byte `from`.
    struct valuefield {
        FITSType type; // FT_UNKNOWN (no value), FT_LOGICAL, FT_INTEGER, FT_REAL, FT_COMPLEX,
                       // FT_STRING, or FT_VALUE (text that is none of these)
        int from, to;  // the value's bytes [from, to); for strings those between the quotes
        bool clean;    // strings: closed by a quote with only blanks up to the comment or end
        bool split;    // strings: ends "'&'", a doubled quote cut in two by its writer (astropy
                       // 5.2 does so): text, a quote, continued by a piece that starts "''"
        int comment;   // first byte of the comment (after the '/'), or CARD: none
    };
    // half: the string is the piece after a split one, its first quote the cut quote's half.
    valuefield readvalue(const char *c, int from, bool half = false);

    // Whether a clean string piece asks for continuation: its text ends, before any trailing
    // blanks, in '&'.
    bool continues(const char *c, const valuefield &v);
    // Whether the card is a conforming continuation card ("CONTINUE", two blanks, a clean
    // string anywhere after them, an optional comment) of the piece `prev`; v receives its
    // string piece (v may be prev).
    bool contcard(const FITSBuff *card, const valuefield &prev, valuefield &v);
    // The cards of the keyword whose first card is at slot: 1 and the continuation cards that
    // follow it.
    int extent(FITSHead fits, int slot);
    // Whether the card at slot continues the string of a keyword before it.
    bool iscontinuation(FITSHead fits, int slot);

    // Appends the text of a string piece with its doubled quotes undone.
    void appendpiece(std::string & out, const char *c, const valuefield &v);
    // Appends a comment (from byte `from` to the card's end) without its leading and trailing
    // blanks, after one blank when out already holds text.
    void appendcomment(std::string & out, const char *c, int from);

    // Whether the text [s, s + n) is a FITS integer, real (E or D exponent), complex value or
    // logical.
    bool isinteger(const char *s, int n);
    bool isreal(const char *s, int n);
    bool iscomplex(const char *s, int n);

    // The found codes of the typed getters (FT_KEYFOUND, FT_KEYRANGE ...) for an integer text
    // (surrounding blanks allowed): saturated into *v.
    int textw(const char *s, int n, long long *v);
    // ... for a real text (an integer too), saturated at the largest double.
    int textr(const char *s, int n, double *v);
    // ... for a complex text.
    int textc(const char *s, int n, double *re, double *im);
    // An integer text in plain decimal: no '+', no leading zeros, "0" for zero.
    std::string textn(const char *s, int n);

    // The value text ft_keyset writes for a typed value (not for strings), or false (with the
    // reason set) for a value FITS cannot hold.
    bool valuetext(FITSType type, const void *value, int prec, std::string &out);
    // Whether every byte is printable ASCII (32 to 126).
    bool printable(const char *s, size_t n);

} // namespace )

#endif
