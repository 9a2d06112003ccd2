// headget.cpp -- typed keyword getters: find the card by name and number, convert its value or
// give the caller's default.
#include "kelpa_int.h"

#include <cstdlib>

using namespace kelpa;

// The found card, or null when the keyword is absent, goes to *card whenever card is non-null, so
// a caller can tell a stored value from a missing one; the same holds for every getter below.
extern "C" char *ft_headget(FITSHead fits, const char *name, int n, FITSCard *card) noexcept {
    FITSCard found = ft_headfind(fits, name, n, 0);
    if (card) *card = found;
    return ft_cardget(found);
}

extern "C" int ft_headgetl(FITSHead fits, const char *name, int n, int ldefault,
                           FITSCard *card) noexcept {
    FITSCard found = ft_headfind(fits, name, n, 0);
    if (card) *card = found;
    // The default is returned only when no card is found; a card that is present always goes
    // through ft_cardgetl, whatever its value text.
    return found ? ft_cardgetl(found) : ldefault;
}

extern "C" int ft_headgeti(FITSHead fits, const char *name, int n, int idefault,
                           FITSCard *card) noexcept {
    FITSCard found = ft_headfind(fits, name, n, 0);
    if (card) *card = found;
    return found ? ft_cardgeti(found) : idefault;
}

// The 64-bit getter, for counts such as NAXISn that can pass the range of int.
extern "C" long long ft_headgetw(FITSHead fits, const char *name, int n, long long wdefault,
                                 FITSCard *card) noexcept {
    FITSCard found = ft_headfind(fits, name, n, 0);
    if (card) *card = found;
    return found ? ft_cardgetw(found) : wdefault;
}

extern "C" double ft_headgetr(FITSHead fits, const char *name, int n, double ddefault,
                              FITSCard *card) noexcept {
    FITSCard found = ft_headfind(fits, name, n, 0);
    if (card) *card = found;
    return found ? ft_cardgetr(found) : ddefault;
}

extern "C" char *ft_headgets(FITSHead fits, const char *name, int n, const char *sdefault,
                             FITSCard *card) noexcept {
    FITSCard found = ft_headfind(fits, name, n, 0);
    if (card) *card = found;
    if (found) return ft_cardgets(found);
    // The default is copied with strdup, so the caller gets a separately allocated string either
    // way, and a null default gives null.
    return sdefault ? strdup(sdefault) : nullptr;
}
