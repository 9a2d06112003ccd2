// headfind.cpp -- keyword searches by name and number, and the header's sorted keyword index.
#include "kelpa_int.h"

#include "cardorder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <new>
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

// The index order as a plain two-word key, where that order is a consistent one. Keywords
// that share their first five characters compare by number when both have one, otherwise
// bytewise. When every number in the header starts with a digit 1-9 (no sign, no leading zero),
// the keywords of one five-character prefix without a number sort bytewise either below all the
// numbered ones (a sixth byte below '1': blank, '0', punctuation) or above them (a letter ...),
// so (prefix, sixth to eighth byte or a fixed middle value for a numbered keyword, number) ranks
// them all as keyorder does, and a stable sort by it gives what the merge sort gives. A number
// with a sign or a leading zero places its keyword by number though its bytes sort elsewhere
// (NAXIS05 beside NAXIS0A), the order may then be no consistent one, and the merge sort is kept.
constexpr uint64_t NUMBERED = 0x310000; // between "0\xff\xff" and ":\0\0" in bytes 5-7

// The first word of a keyword's rank; false for a keyword that needs the merge sort. The second
// word is its number (0 without one).
bool rankword(const sortkey &k, uint64_t &a) {
    if (k.number == 0) {
        a = k.word;
        return true;
    }
    const unsigned sixth = (k.word >> 16) & 0xff;
    if (sixth < '1' || sixth > '9') return false;
    a = (k.word & ~0xffffffULL) | NUMBERED;
    return true;
}

// Fills the index (n card pointers, then their sort keys) in rank order, stably: the distinct
// first words gathered through a hash table and sorted (a header holds few: a table's
// thousands of column keywords share eight or so), the cards placed group by group in header
// order, and only a group whose numbers are out of order sorted further. False when some
// keyword needs the merge sort, or memory runs out.
bool rankindex(FITSBuff *cards, int n, FITSCard *index) {
    int slots = 16;
    while (slots < 2 * n) slots *= 2;
    // Scratch, one allocation: the sort keys in header order, each card's group, the hash
    // table, and per group its word, size, place in word order and next free position.
    const size_t bytes =
        sizeof(sortkey) * n + sizeof(int) * (n + slots) + (sizeof(uint64_t) + 3 * sizeof(int)) * n;
    std::unique_ptr<char[]> scratch(new (std::nothrow) char[bytes]);
    if (!scratch) return false;
    auto *src = reinterpret_cast<sortkey *>(scratch.get());
    auto *words = reinterpret_cast<uint64_t *>(src + n);
    int *group = reinterpret_cast<int *>(words + n), *table = group + n, *count = table + slots,
        *order = count + n, *next = order + n;

    std::fill_n(table, slots, -1);
    int ngroups = 0;
    const int shift = 64 - std::countr_zero(static_cast<unsigned>(slots));
    for (int i = 0; i < n; i++) {
        src[i] = sortkeyof(cards + i);
        uint64_t w;
        if (!rankword(src[i], w)) return false;
        size_t h = static_cast<size_t>((w * 0x9E3779B97F4A7C15ULL) >> shift);
        int g;
        while ((g = table[h]) >= 0 && words[g] != w) h = (h + 1) & (slots - 1);
        if (g < 0) {
            g = table[h] = ngroups++;
            words[g] = w;
            count[g] = 0;
        }
        group[i] = g;
        count[g]++;
    }

    for (int g = 0; g < ngroups; g++) order[g] = g;
    std::sort(order, order + ngroups, [words](int x, int y) { return words[x] < words[y]; });
    for (int k = 0, at = 0; k < ngroups; k++) {
        next[order[k]] = at;
        at += count[order[k]];
    }
    sortkey *keys = indexkeys(index, n);
    for (int i = 0; i < n; i++) {
        const int at = next[group[i]]++;
        index[at] = cards + i;
        keys[at] = src[i];
    }

    // Within a group only the numbers differ; they usually come in order already.
    for (int k = 0, at = 0; k < ngroups; k++) {
        const int len = count[order[k]], from = at;
        at += len;
        bool sorted = true;
        for (int i = from + 1; i < at && sorted; i++) sorted = keys[i - 1].number <= keys[i].number;
        if (sorted) continue;
        std::unique_ptr<entry[]> e(new (std::nothrow) entry[len]);
        if (!e) return false;
        for (int i = 0; i < len; i++) e[i] = {keys[from + i], index[from + i]};
        std::stable_sort(e.get(), e.get() + len, [](const entry &x, const entry &y) {
            return x.key.number < y.key.number;
        });
        for (int i = 0; i < len; i++) keys[from + i] = e[i].key, index[from + i] = e[i].card;
    }
    return true;
}

} // namespace

extern "C" void ft_headindex(FITSHead fits) noexcept {
    if (!fits) return;
    dropindex(fits);
    const int n = fits->ncard;
    if (!fits->cards || n <= 0) return;
    auto *index = static_cast<FITSCard *>(std::malloc(indexbytes(n)));
    if (!index) return;
    if (!rankindex(fits->cards, n, index)) {
        auto *entries = static_cast<entry *>(std::malloc(sizeof(entry) * n));
        bool sorted = false;
        if (entries) {
            for (int i = 0; i < n; i++) entries[i] = {sortkeyof(fits->cards + i), fits->cards + i};
            if ((sorted = sortentries(entries, n))) {
                sortkey *keys = indexkeys(index, n);
                for (int i = 0; i < n; i++) index[i] = entries[i].card, keys[i] = entries[i].key;
            }
        }
        std::free(entries);
        if (!sorted) return std::free(index);
    }
    fits->index = index;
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
