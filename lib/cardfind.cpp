// cardfind.cpp -- finding a card by keyword: the linear scan, the scan of one block, the
// bisection of the sorted index, the keyword order of that index, and insert-if-missing.
#include "kelpa_int.h"

#include "cardorder.h"

using namespace kelpa;

extern "C" int ft_compare(const void *a, const void *b) noexcept {
    return cardorder(*static_cast<const FITSCard *>(a), *static_cast<const FITSCard *>(b));
}

extern "C" FITSCard ft_cardfindseq(FITSHead fits, FITSCard key, int *match) noexcept {
    if (!fits || !key) return nullptr;
    if (match) *match = 0;
    if (!fits->cards) return nullptr;
    const uint64_t keyw = keyword(key);
    const uint64_t mask = prefixmask();
    FITSCard near = nullptr;
    FITSBuff *card = fits->cards, *end = card + fits->ncard;
    for (; card < end; card++) {
        uint64_t w = keyword(card);
        if (w == keyw) {
            if (match) *match = 1;
            return card;
        }
        if (((w ^ keyw) & mask) == 0 && nearmatch(card, keyw)) near = card;
    }
    return near;
}

extern "C" FITSCard ft_cardfindblok(FITSCard cards, FITSCard key, int *match, int *nhist) noexcept {
    if (match) *match = 0;
    if (nhist) *nhist = 0;
    if (!cards || !key) return nullptr;
    const uint64_t keyw = keyword(key);
    FITSCard near = nullptr;
    int hist = 0;
    for (FITSBuff *card = cards; card < cards + BLOCKCARDS; card++) {
        if (keyword(card) == keyw) {
            if (match) *match = 1;
            if (nhist) *nhist = hist;
            return card;
        }
        if (nearmatch(card, keyw)) near = card;
        if (std::memcmp(card->c, "HISTORY", 7) == 0) hist++;
    }
    if (nhist) *nhist = hist;
    return near;
}

extern "C" FITSCard ft_cardfindidx(FITSHead fits, FITSCard key, int *match) noexcept {
    if (!fits || !key) return nullptr;
    if (match) *match = 0;
    if (!fits->cards || fits->ncard <= 0) return nullptr;
    if (!fits->index) ft_headindex(fits);
    if (!fits->index) return nullptr;

    // Branch-free bisection over the sort keys for the first entry not before the key; an
    // equal entry is the exact match, otherwise the entry before it (or the first entry) is the
    // near candidate.
    const int n = fits->ncard;
    const sortkey k = sortkeyof(key);
    const sortkey *keys = indexkeys(fits->index, n), *first = keys;
    for (int len = n; len > 1;) {
        int half = len / 2;
        first += keyafter(k, first[half - 1]) ? half : 0;
        len -= half;
    }
    first += keyafter(k, *first);
    const int pos = static_cast<int>(first - keys);
    FITSCard *index = fits->index;
    if (pos < n && keyorder(k, keys[pos]) == 0) {
        if (match) *match = 1;
        return index[pos];
    }
    // No exact match: the greatest entry before the key (or the first) when its first five
    // characters agree with the key's.
    FITSCard near = index[pos > 0 ? pos - 1 : 0];
    return std::memcmp(near->c, key->c, 5) == 0 ? near : nullptr;
}

namespace {

// The first card whose keyword is exactly the key's: the scan of a plain lookup, which needs no
// near match.
// Descriptions look up many keywords that are absent, so the whole array is often scanned: four
// cards are tested per step with one branch.
FITSCard findexact(FITSHead fits, uint64_t keyw) {
    if (!fits->cards) return nullptr;
    FITSBuff *card = fits->cards, *end = card + fits->ncard;
    for (; end - card >= 4; card += 4) {
        int hits = int(keyword(card) == keyw) + int(keyword(card + 1) == keyw) +
                   int(keyword(card + 2) == keyw) + int(keyword(card + 3) == keyw);
        if (hits) break;
    }
    for (; card < end; card++)
        if (keyword(card) == keyw) return card;
    return nullptr;
}

} // namespace

extern "C" FITSCard ft_cardfind(FITSHead fits, FITSCard key, int add) noexcept {
    if (!fits || !key) return nullptr;
    if (!add && !fits->index) return findexact(fits, keyword(key));
    int match = 0;
    FITSCard card =
        fits->index ? ft_cardfindidx(fits, key, &match) : ft_cardfindseq(fits, key, &match);
    if (match) return card;
    if (!add) return nullptr;
    return ft_cardins(fits, key, card);
}
