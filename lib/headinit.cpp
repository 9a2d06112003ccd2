// headinit.cpp -- making header objects (empty, over a caller's block, adopting a buffer) and
// releasing them by reference count.
#include "kelpa_int.h"

#include <cstdlib>

using namespace kelpa;

namespace {

// A header of its own blank card array of `acard` slots holding only END.
FITSHead emptyhead(FITSHead fits, int acard) {
    char *cards = static_cast<char *>(std::calloc(static_cast<size_t>(acard) * CARD + 1, 1));
    if (!cards) {
        std::free(fits);
        return nullptr;
    }
    fits->cards = reinterpret_cast<FITSCard>(cards);
    ft_cardclr(fits->cards, acard);
    fits->acard = acard;
    fits->data = acard * CARD;
    ft_cardkey(fits->cards, "END", 0);
    fits->ncard = 1;
    return fits;
}

} // namespace

extern "C" FITSHead ft_headinit(void *data, int bytes) noexcept {
    auto *fits = static_cast<FITSHead>(std::calloc(1, sizeof(struct _FITSHead)));
    if (!fits) return nullptr;
    fits->mem = 1;
    fits->rfcount = 1;

    if (!data || (bytes > 0 && bytes < CARD)) {
        // Empty header; a caller's block too small for one card gets one of its own.
        if (!data && bytes <= 0) bytes = BLOCK;
        int acard = data ? BLOCKCARDS : bytes / CARD;
        if (acard == 0) acard = BLOCKCARDS;
        if (!emptyhead(fits, acard)) return nullptr;
    } else if (bytes > 0) {
        // Over the caller's block: never grown, never released. Insertions may use only the
        // slots the block really has.
        fits->cards = static_cast<FITSCard>(data);
        fits->mem = 4;
        fits->acard = fits->ncard = bytes / CARD;
        int match = 0;
        FITSCard end = ft_headfindseq(fits, "END", 0, &match);
        if (end && match) {
            fits->ncard = static_cast<int>(end - fits->cards) + 1;
            int whole = (fits->ncard + BLOCKCARDS - 1) / BLOCKCARDS * BLOCKCARDS;
            fits->data = whole * CARD;
            if (whole < fits->acard) fits->acard = whole;
            fits->last = fits->cards;
            ft_syncdata(fits);
        } else {
            ft_cardkey(fits->cards, "END", 0);
            fits->ncard = 1;
        }
    } else {
        // Adopting the caller's buffer of |bytes| / 80 slots.
        fits->cards = static_cast<FITSCard>(data);
        fits->acard = fits->ncard = (bytes == INT32_MIN ? INT32_MAX : -bytes) / CARD;
    }
    fits->last = fits->cards;
    return fits;
}

extern "C" void ft_headfree(FITSHead fits, int freecards) noexcept {
    if (!fits) return;
    if (--fits->rfcount > 0) return;
    dropindex(fits);
    if (fits->basic) ft_basicfree(fits->basic);
    if (fits->image) ft_imagefree(fits->image);
    if (fits->table) ft_tablefree(fits->table);
    if (fits->mem == 1 && freecards && fits->cards) std::free(fits->cards);
    ft_headfree(fits->primary, 1);
    std::free(fits);
}
