// headins.cpp -- inserting, appending and deleting keyword cards by name.
#include "keyword.h"

using namespace kelpa;

namespace {

// Composes the card in a blank buffer (so the keep-marker keeps nothing) and inserts it.
FITSCard insert(FITSHead fits, const char *name, int n, FITSType type, const void *value, int prec,
                const char *comm, FITSCard here) {
    // A null header or name inserts nothing and returns null.
    if (!fits || !name) return nullptr;
    FITSBuff card;
    ft_cardclr(&card, 1);
    // The value arrives as an untyped pointer that type says how to read; prec is passed through
    // from ft_headinsr and is 0 for every other type.
    ft_cardfmt(&card, name, n, type, value, prec, comm);
    // A null here appends, which is how each ft_headapp* wrapper below is built.
    return ft_cardins(fits, &card, here);
}

} // namespace

extern "C" FITSCard ft_headinsl(FITSHead fits, const char *name, int n, int lvalue,
                                const char *comm, FITSCard here) noexcept {
    // The address of the local copy is passed, and the card is fully formatted before this call
    // returns.
    return insert(fits, name, n, FT_LOGICAL, &lvalue, 0, comm, here);
}

extern "C" FITSCard ft_headinsi(FITSHead fits, const char *name, int n, int ivalue,
                                const char *comm, FITSCard here) noexcept {
    return insert(fits, name, n, FT_INTEGER, &ivalue, 0, comm, here);
}

extern "C" FITSCard ft_headinsr(FITSHead fits, const char *name, int n, double dvalue, int prec,
                                const char *comm, FITSCard here) noexcept {
    return insert(fits, name, n, FT_REAL, &dvalue, prec, comm, here);
}

extern "C" FITSCard ft_headinss(FITSHead fits, const char *name, int n, const char *svalue,
                                const char *comm, FITSCard here) noexcept {
    // Strings are passed as the pointer itself, not its address.
    return insert(fits, name, n, FT_STRING, svalue, 0, comm, here);
}

extern "C" FITSCard ft_headinsv(FITSHead fits, const char *name, int n, const char *vvalue,
                                const char *comm, FITSCard here) noexcept {
    return insert(fits, name, n, FT_VALUE, vvalue, 0, comm, here);
}

extern "C" FITSCard ft_headappl(FITSHead fits, const char *name, int n, int lvalue,
                                const char *comm) noexcept {
    // Appending is insertion with no position given.
    return ft_headinsl(fits, name, n, lvalue, comm, nullptr);
}

extern "C" FITSCard ft_headappi(FITSHead fits, const char *name, int n, int ivalue,
                                const char *comm) noexcept {
    return ft_headinsi(fits, name, n, ivalue, comm, nullptr);
}

extern "C" FITSCard ft_headappr(FITSHead fits, const char *name, int n, double dvalue, int prec,
                                const char *comm) noexcept {
    return ft_headinsr(fits, name, n, dvalue, prec, comm, nullptr);
}

extern "C" FITSCard ft_headapps(FITSHead fits, const char *name, int n, const char *svalue,
                                const char *comm) noexcept {
    return ft_headinss(fits, name, n, svalue, comm, nullptr);
}

extern "C" FITSCard ft_headappv(FITSHead fits, const char *name, int n, const char *vvalue,
                                const char *comm) noexcept {
    return ft_headinsv(fits, name, n, vvalue, comm, nullptr);
}

// A keyword whose string continues onto CONTINUE cards goes with them.
extern "C" FITSCard ft_headdel(FITSHead fits, const char *name, int n) noexcept {
    // Only the first card of the keyword is deleted; an absent keyword changes nothing and returns
    // null.
    FITSCard card = ft_headfind(fits, name, n, 0);
    if (!card) return nullptr;
    // Each deletion shifts the following cards down, so card + 1 is always the next continuation
    // card: a keyword spanning 3 cards deletes card + 1 twice, then the card itself.
    for (int k = extent(fits, slotof(fits, card)); k > 1; k--) ft_carddel(fits, card + 1);
    return ft_carddel(fits, card);
}
