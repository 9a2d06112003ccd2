// cardins.cpp -- blanking and copying cards, and inserting cards into and deleting them from a
// header's card array (which grows one block at a time when the header owns it).
#include "kelpa_int.h"

#include <cstdlib>

using namespace kelpa;

void kelpa::dropindex(FITSHead fits) {
    std::free(fits->index);
    fits->index = nullptr;
    dropnames(fits);
}

extern "C" FITSCard ft_cardclr(FITSCard card, int ncards) noexcept {
    if (card && ncards > 0) std::memset(card->c, ' ', static_cast<size_t>(ncards) * CARD);
    return card;
}

extern "C" FITSCard ft_cardcpy(FITSCard card1, FITSCard card2) noexcept {
    if (card1 && card2) std::memmove(card1->c, card2->c, CARD);
    return card1;
}

extern "C" int ft_isblank(const char *s) noexcept {
    if (!s) return 1;
    for (; *s; s++)
        if (*s != ' ') return 0;
    return 1;
}

extern "C" FITSCard ft_cardins(FITSHead fits, FITSCard card, FITSCard here) noexcept {
    if (!fits || !fits->cards || !card) return nullptr;
    int after = -1; // slot of `here`; -1: in front of the last card
    if (here) {
        after = slotof(fits, here);
        if (after < 0) return nullptr; // not a card of this header: nothing to insert after
    }
    // The card may lie in this very array, which may move: take a copy first.
    FITSBuff copy;
    std::memcpy(copy.c, card->c, CARD);

    dropindex(fits);
    if (fits->ncard + 1 > fits->acard) {
        if (fits->mem != 1) return nullptr;
        int acard = fits->acard + BLOCKCARDS;
        auto *grown = static_cast<FITSBuff *>(
            std::realloc(fits->cards, static_cast<size_t>(acard) * CARD + 1));
        if (!grown) return nullptr;
        ft_cardclr(grown + fits->acard, acard - fits->acard);
        reinterpret_cast<char *>(grown)[static_cast<size_t>(acard) * CARD] = '\0';
        fits->cards = grown;
        fits->acard = acard;
        setdata(fits, static_cast<long long>(acard) * CARD);
    }
    int slot = here ? after + 1 : (fits->ncard > 0 ? fits->ncard - 1 : 0);
    FITSBuff *cards = fits->cards;
    std::memmove(cards + slot + 1, cards + slot, static_cast<size_t>(fits->ncard - slot) * CARD);
    std::memcpy(cards[slot].c, copy.c, CARD);
    fits->ncard++;
    return cards + slot;
}

extern "C" FITSCard ft_cardapp(FITSHead fits, FITSCard card) noexcept {
    return ft_cardins(fits, card, nullptr);
}

extern "C" FITSCard ft_carddel(FITSHead fits, FITSCard card) noexcept {
    int slot = slotof(fits, card);
    if (slot < 0) return nullptr;
    dropindex(fits);
    FITSBuff *cards = fits->cards;
    std::memmove(cards + slot, cards + slot + 1,
                 static_cast<size_t>(fits->ncard - slot - 1) * CARD);
    fits->ncard--;
    ft_cardclr(cards + fits->ncard, 1);
    return card;
}
