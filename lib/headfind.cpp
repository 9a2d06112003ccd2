// headfind.cpp -- keyword searches by name and number, and the header's sorted keyword index.
#include "kelpa_int.h"

#include "cardorder.h"

#include <cstdlib>

using namespace kelpa;

namespace {

// Bottom-up merge sort of card pointers. A merge never leaves its runs, so even keyword orders
// that are not transitive (strange numbered keywords such as NAXIS0A beside NAXIS05) cannot make
// it read outside the array; equal keywords keep their header order.
bool sortcards(FITSCard *a, int n) {
    FITSCard *tmp = static_cast<FITSCard *>(std::malloc(sizeof(FITSCard) * n));
    if (!tmp) return false;
    FITSCard *src = a, *dst = tmp;
    for (int width = 1; width < n; width *= 2) {
        for (int lo = 0; lo < n; lo += 2 * width) {
            int mid = lo + width < n ? lo + width : n;
            int hi = lo + 2 * width < n ? lo + 2 * width : n;
            int i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                dst[k++] = cardorder(src[j], src[i]) < 0 ? src[j++] : src[i++];
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        FITSCard *t = src;
        src = dst;
        dst = t;
    }
    if (src != a) std::memcpy(a, src, sizeof(FITSCard) * n);
    std::free(tmp);
    return true;
}

} // namespace

extern "C" void ft_headindex(FITSHead fits) noexcept {
    if (!fits) return;
    dropindex(fits);
    if (!fits->cards || fits->ncard <= 0) return;
    auto *index = static_cast<FITSCard *>(std::malloc(sizeof(FITSCard) * fits->ncard));
    if (!index) return;
    for (int i = 0; i < fits->ncard; i++) index[i] = fits->cards + i;
    if (!sortcards(index, fits->ncard)) {
        std::free(index);
        return;
    }
    fits->index = index;
}

extern "C" FITSCard ft_headfind(FITSHead fits, const char *name, int n, int add) noexcept {
    if (!fits || !name) return nullptr;
    FITSBuff key;
    return ft_cardfind(fits, makekey(&key, name, n), add);
}

extern "C" FITSCard ft_headfindseq(FITSHead fits, const char *name, int n, int *match) noexcept {
    if (!fits || !name) return nullptr;
    FITSBuff key;
    return ft_cardfindseq(fits, makekey(&key, name, n), match);
}

extern "C" FITSCard ft_headfindidx(FITSHead fits, const char *name, int n, int *match) noexcept {
    if (!fits || !name) return nullptr;
    FITSBuff key;
    return ft_cardfindidx(fits, makekey(&key, name, n), match);
}
