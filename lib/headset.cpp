// headset.cpp -- keyword setters: rewrite the keyword's card in place, or create the keyword next
// to its numbered relatives (or in front of END) and write it there.
#include "keyword.h"

using namespace kelpa;

namespace {

// The card to write: the keyword's card (the continuation cards of a long string it held
// removed, since the value written replaces all of it), or a new card for it.
FITSCard target(FITSHead fits, const char *name, int n) {
    FITSCard card = ft_headfind(fits, name, n, 1);
    if (!card) return nullptr;
    const int slot = slotof(fits, card);
    for (int k = extent(fits, slot); k > 1; k--) ft_carddel(fits, card + 1);
    // Rewriting a HIERARCH card renames it: the table of full names would point past it.
    if (std::memcmp(card->c, "HIERARCH", KEYLEN) == 0) dropnames(fits);
    return card;
}

} // namespace

extern "C" FITSCard ft_headsetl(FITSHead fits, const char *name, int n, int lvalue,
                                const char *comm, int append) noexcept {
    if (FITSCard card = target(fits, name, n)) return ft_cardsetl(card, lvalue, comm);
    return append ? ft_headappl(fits, name, n, lvalue, comm) : nullptr;
}

extern "C" FITSCard ft_headseti(FITSHead fits, const char *name, int n, int ivalue,
                                const char *comm, int append) noexcept {
    if (FITSCard card = target(fits, name, n)) return ft_cardseti(card, ivalue, comm);
    return append ? ft_headappi(fits, name, n, ivalue, comm) : nullptr;
}

extern "C" FITSCard ft_headsetw(FITSHead fits, const char *name, int n, long long wvalue,
                                const char *comm, int append) noexcept {
    if (FITSCard card = target(fits, name, n)) return ft_cardsetw(card, wvalue, comm);
    if (!append) return nullptr;
    FITSBuff b;
    ft_cardclr(&b, 1);
    ft_cardfmt(&b, name, n, FT_WIDE, &wvalue, 0, comm);
    return ft_cardapp(fits, &b);
}

extern "C" FITSCard ft_headsetr(FITSHead fits, const char *name, int n, double rvalue, int prec,
                                const char *comm, int append) noexcept {
    if (FITSCard card = target(fits, name, n)) return ft_cardsetr(card, rvalue, prec, comm);
    return append ? ft_headappr(fits, name, n, rvalue, prec, comm) : nullptr;
}

extern "C" FITSCard ft_headsets(FITSHead fits, const char *name, int n, const char *svalue,
                                const char *comm, int append) noexcept {
    if (FITSCard card = target(fits, name, n)) return ft_cardsets(card, svalue, comm);
    return append ? ft_headapps(fits, name, n, svalue, comm) : nullptr;
}
