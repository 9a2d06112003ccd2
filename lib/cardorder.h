// cardorder.h -- the keyword order of the index: numbered keywords that share their first five
// characters sort by number (NAXIS2 before NAXIS10), all others bytewise by keyword; and the
// layout of the index, whose sort keys sit after its card pointers.
#ifndef KELPA_CARDORDER_H
#define KELPA_CARDORDER_H

#include "kelpa_int.h"

namespace kelpa __attribute__((visibility("hidden"))) {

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

    // What the order looks at in a card, worked out once: the keyword as a big-endian word (so that
    // integer order is bytewise order) and its number (0 when byte 5 is blank or there is none).
    struct sortkey {
        uint64_t word;
        long long number;
    };

    inline sortkey sortkeyof(const FITSBuff *card) {
        return {__builtin_bswap64(keyword(card)), card->c[5] != ' ' ? ordernumber(card->c) : 0};
    }

    inline int keyorder(const sortkey &a, const sortkey &b) {
        if (a.number != 0 && b.number != 0 && (a.word >> 24) == (b.word >> 24))
            return a.number < b.number ? -1 : a.number > b.number;
        return a.word < b.word ? -1 : a.word > b.word;
    }

    // keyorder(a, b) > 0, without branches: the test of each bisection step.
    inline bool keyafter(const sortkey &a, const sortkey &b) {
        bool numeric = (a.number != 0) & (b.number != 0) & ((a.word >> 24) == (b.word >> 24));
        return numeric ? a.number > b.number : a.word > b.word;
    }

    inline int cardorder(const FITSBuff *a, const FITSBuff *b) {
        return keyorder(sortkeyof(a), sortkeyof(b));
    }

    // The index is one allocation: ncard card pointers in keyword order, then the sort key of each,
    // so that a bisection touches only this array and reaches a card once, at the end. Every change
    // of ncard drops the index, so ncard always counts its entries.
    inline sortkey *indexkeys(FITSCard * index, int ncard) {
        return reinterpret_cast<sortkey *>(index + ncard);
    }

    inline size_t indexbytes(int ncard) {
        return static_cast<size_t>(ncard) * (sizeof(FITSCard) + sizeof(sortkey));
    }

} // namespace )

#endif
