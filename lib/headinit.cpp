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
    setdata(fits, static_cast<long long>(acard) * CARD);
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
            setdata(fits, static_cast<long long>(whole) * CARD);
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

// ==== Header copy, merge and primary form ===================================================
// New headers made from existing ones (an independent copy, the primary form of an extension,
// the merge of two headers) and the links a header holds: its primary and its card array.

namespace {

// A separately owned copy of fits's card array and fields, without descriptions or index,
// holding its own reference on the primary; an empty header for a null fits.
FITSHead copyhead(FITSHead fits) {
    if (!fits) return ft_headinit(nullptr, 0);
    auto *copy = static_cast<FITSHead>(std::calloc(1, sizeof(struct _FITSHead)));
    if (!copy) return nullptr;
    const size_t slots = fits->acard > 0 ? static_cast<size_t>(fits->acard) : 0;
    auto *cards = static_cast<char *>(std::calloc(slots * CARD + 1, 1));
    if (!cards) {
        std::free(copy);
        return nullptr;
    }
    if (fits->cards) std::memcpy(cards, fits->cards, slots * CARD);
    *copy = *fits;
    copy->cards = reinterpret_cast<FITSCard>(cards);
    copy->last = copy->cards; // never the source's cards, which may go first
    copy->index = nullptr;
    copy->keys = nullptr;
    copy->basic = nullptr, copy->image = nullptr, copy->table = nullptr;
    copy->mmap_here = nullptr, copy->mmap_size = 0;
    copy->mem = 1;
    copy->rfcount = 1;
    copy->primary = nullptr;
    ft_primlink(fits->primary, copy);
    return copy;
}

} // namespace

extern "C" FITSHead ft_headcopy(FITSHead fits) noexcept {
    FITSHead copy = copyhead(fits);
    if (!copy || !fits) return copy;
    ft_syncdata(copy);
    // The decoding indexes a table header; a copy keeps an index only when its source had one.
    if (!fits->index) dropindex(copy);
    return copy;
}

extern "C" FITSHead ft_primary(FITSHead fits) noexcept {
    FITSHead prim = ft_headcopy(fits);
    if (!prim || prim->ncard < 1) return prim;
    static const int one = 1;
    if (std::memcmp(prim->cards[0].c, "END     ", KEYLEN) != 0) {
        // The first card (XTENSION in an extension) becomes SIMPLE; the index no longer
        // matches that card's keyword.
        ft_cardfmt(prim->cards, "SIMPLE", 0, FT_LOGICAL, &one, 0, FT_Comment);
        dropindex(prim);
    } else if (prim->ncard == 1) {
        // A header of END alone keeps its END: SIMPLE goes in front of it.
        ft_headinsl(prim, "SIMPLE", 0, 1, nullptr, nullptr);
    }
    static const char *const extensionkeys[] = {"EXTVER", "GCOUNT",  "PCOUNT",
                                                "EXTEND", "NEXTEND", "INHERIT"};
    for (const char *key : extensionkeys) ft_headdel(prim, key, 0);
    return prim;
}

extern "C" FITSHead ft_headmerge(FITSHead fits1, FITSHead fits2, int copy) noexcept {
    FITSHead merged = copyhead(fits1);
    if (!merged) return nullptr;
    if (fits2 && fits2->cards) {
        // Every card of fits2 but its last (END) and a leading SIMPLE or XTENSION card.
        for (int i = 0; i < fits2->ncard - 1; i++) {
            FITSCard c = fits2->cards + i;
            if (i == 0 && (std::memcmp(c->c, "SIMPLE  ", KEYLEN) == 0 ||
                           std::memcmp(c->c, "XTENSION", KEYLEN) == 0))
                continue;
            int match = 0;
            FITSCard at = ft_cardfindseq(merged, c, &match);
            if (!at)
                ft_cardapp(merged, c);
            else if (!match)
                ft_cardins(merged, c, at); // joins its numbered relatives
            else if (iscommentary(c))
                ft_cardapp(merged, c); // the commentary of both headers stays
            else if (copy)
                ft_cardcpy(at, c);
        }
    }
    ft_syncdata(merged);
    return merged;
}

extern "C" void ft_primlink(FITSHead prim, FITSHead fits) noexcept {
    // A header that were its own primary could never be released.
    if (!prim || !fits || prim == fits) return;
    // A primary linked before is left alone: callers may have set the field without taking a
    // reference, and releasing one they never gave could free a header still in use.
    prim->rfcount++;
    fits->primary = prim;
}

extern "C" void ft_setcards(FITSHead fits, FITSCard cards) noexcept {
    if (fits) fits->cards = cards;
}
