// cardorder.h -- the keyword order of the index: numbered keywords that share their first five
// characters sort by number (NAXIS2 before NAXIS10), all others bytewise by keyword.
#ifndef KELPA_CARDORDER_H
#define KELPA_CARDORDER_H

#include "kelpa_int.h"

namespace kelpa {

// The integer read from byte 5 on, as atoi would read it (sign, then digits), kept inside the
// card and saturated instead of overflowing.
inline long long ordernumber(const char *c) {
    int i = 5, sign = 1;
    if (c[i] == '+' || c[i] == '-') sign = c[i++] == '-' ? -1 : 1;
    long long v = 0;
    for (; i < CARD && isdigitc(c[i]); i++)
        if (v < (1LL << 40)) v = v * 10 + (c[i] - '0');
    return sign * v;
}

// Bytewise order of two keyword words, as memcmp of the 8 bytes orders them.
inline int bytewise(uint64_t a, uint64_t b) {
    if (a == b) return 0;
    return __builtin_bswap64(a) < __builtin_bswap64(b) ? -1 : 1;
}

inline int cardorder(const FITSBuff *a, const FITSBuff *b) {
    uint64_t wa = keyword(a), wb = keyword(b);
    if (((wa ^ wb) & prefixmask()) == 0 && a->c[5] != ' ' && b->c[5] != ' ') {
        long long na = ordernumber(a->c), nb = ordernumber(b->c);
        if (na != 0 && nb != 0) return na < nb ? -1 : na > nb ? 1 : 0;
    }
    return bytewise(wa, wb);
}

// A search key with its word and number worked out once for a whole bisection.
struct orderkey {
    const FITSBuff *card;
    uint64_t word;
    long long number; // 0 when byte 5 is blank or there is no number
    explicit orderkey(const FITSBuff *key)
        : card(key), word(keyword(key)), number(key->c[5] != ' ' ? ordernumber(key->c) : 0) {}
    int compare(const FITSBuff *b) const {
        uint64_t wb = keyword(b);
        if (number != 0 && ((word ^ wb) & prefixmask()) == 0 && b->c[5] != ' ') {
            long long nb = ordernumber(b->c);
            if (nb != 0) return number < nb ? -1 : number > nb ? 1 : 0;
        }
        return bytewise(word, wb);
    }
};

} // namespace kelpa

#endif
