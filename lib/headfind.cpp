// headfind.cpp -- keyword searches by name and number, and the header's sorted keyword index.
#include "kelpa_int.h"

#include "cardorder.h"

#include <cstdlib>
#include <utility>

using namespace kelpa;

namespace {

struct entry {
    sortkey key;
    FITSCard card;
};

// Bottom-up merge sort. A merge never leaves its runs, so even keyword orders that are not
// transitive (odd numbered keywords such as NAXIS0A beside NAXIS05) cannot make it read outside
// the array; equal keywords keep their header order.
bool sortentries(entry *a, int n) {
    auto *tmp = static_cast<entry *>(std::malloc(sizeof(entry) * n));
    if (!tmp) return false;
    entry *src = a, *dst = tmp;
    for (int width = 1; width < n; width *= 2) {
        for (int lo = 0; lo < n; lo += 2 * width) {
            int mid = lo + width < n ? lo + width : n;
            int hi = lo + 2 * width < n ? lo + 2 * width : n;
            int i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                dst[k++] = keyorder(src[j].key, src[i].key) < 0 ? src[j++] : src[i++];
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        std::swap(src, dst);
    }
    if (src != a) std::memcpy(a, src, sizeof(entry) * n);
    std::free(tmp);
    return true;
}

} // namespace

extern "C" void ft_headindex(FITSHead fits) noexcept {
    if (!fits) return;
    dropindex(fits);
    const int n = fits->ncard;
    if (!fits->cards || n <= 0) return;
    auto *entries = static_cast<entry *>(std::malloc(sizeof(entry) * n));
    auto *index = static_cast<FITSCard *>(std::malloc(indexbytes(n)));
    if (entries && index) {
        for (int i = 0; i < n; i++) entries[i] = {sortkeyof(fits->cards + i), fits->cards + i};
        if (sortentries(entries, n)) {
            sortkey *keys = indexkeys(index, n);
            for (int i = 0; i < n; i++) index[i] = entries[i].card, keys[i] = entries[i].key;
            fits->index = index;
            index = nullptr;
        }
    }
    std::free(entries);
    std::free(index);
}

extern "C" FITSCard ft_headfind(FITSHead fits, const char *name, int n, int add) noexcept {
    if (!fits || !name) return nullptr;
    FITSBuff key;
    if (add) return ft_cardfind(fits, makekey(&key, name, n), add);
    return ft_cardfind(fits, lookupkey(&key, name, n), 0);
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
