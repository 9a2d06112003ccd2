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
struct rank {
    uint64_t a, b;
};

constexpr uint64_t NUMBERED = 0x310000; // between "0\xff\xff" and ":\0\0" in bytes 5-7

bool rankof(const sortkey &k, rank &r) {
    if (k.number == 0) {
        r = {k.word, 0};
        return true;
    }
    const unsigned sixth = (k.word >> 16) & 0xff;
    if (sixth < '1' || sixth > '9') return false;
    r = {(k.word & ~0xffffffULL) | NUMBERED, static_cast<uint64_t>(k.number)};
    return true;
}

// Sorts the entries by rank, stably: the distinct first words gathered through a hash table and
// sorted (a header holds few: a table's thousands of column keywords share eight or so), the
// entries placed group by group in header order, and only a group whose numbers are out of
// order sorted further. False when some keyword needs the merge sort, or memory runs out.
bool ranksort(entry *a, int n) {
    if (n < 2) return true;
    std::unique_ptr<rank[]> ranks(new (std::nothrow) rank[n]);
    if (!ranks) return false;
    for (int i = 0; i < n; i++)
        if (!rankof(a[i].key, ranks[i])) return false;

    // Groups of equal first words, numbered in order of appearance.
    int slots = 16;
    while (slots < 2 * n) slots *= 2;
    std::unique_ptr<int[]> table(new (std::nothrow) int[slots]);
    std::unique_ptr<int[]> group(new (std::nothrow) int[n]);
    std::unique_ptr<uint64_t[]> words(new (std::nothrow) uint64_t[n]);
    std::unique_ptr<int[]> count(new (std::nothrow) int[n]);
    if (!table || !group || !words || !count) return false;
    std::fill_n(table.get(), slots, -1);
    int ngroups = 0;
    const int shift = 64 - std::countr_zero(static_cast<unsigned>(slots));
    for (int i = 0; i < n; i++) {
        const uint64_t w = ranks[i].a;
        size_t h = static_cast<size_t>((w * 0x9E3779B97F4A7C15ULL) >> shift);
        for (;; h = (h + 1) & (slots - 1)) {
            const int g = table[h];
            if (g < 0) {
                table[h] = ngroups;
                words[ngroups] = w;
                count[ngroups] = 0;
                group[i] = ngroups++;
                break;
            }
            if (words[g] == w) {
                group[i] = g;
                break;
            }
        }
        count[group[i]]++;
    }

    // The groups in word order, and where each one starts.
    std::unique_ptr<int[]> order(new (std::nothrow) int[ngroups]);
    std::unique_ptr<int[]> start(new (std::nothrow) int[ngroups]);
    std::unique_ptr<entry[]> out(new (std::nothrow) entry[n]);
    std::unique_ptr<uint64_t[]> numbers(new (std::nothrow) uint64_t[n]);
    if (!order || !start || !out || !numbers) return false;
    for (int g = 0; g < ngroups; g++) order[g] = g;
    std::sort(order.get(), order.get() + ngroups,
              [&words](int x, int y) { return words[x] < words[y]; });
    for (int k = 0, at = 0; k < ngroups; k++) {
        start[order[k]] = at;
        at += count[order[k]];
    }
    for (int i = 0; i < n; i++) {
        const int at = start[group[i]]++;
        out[at] = a[i];
        numbers[at] = ranks[i].b;
    }

    // Within a group only the numbers differ; they usually come in order already.
    for (int k = 0, at = 0; k < ngroups; k++) {
        const int len = count[order[k]];
        entry *e = out.get() + at;
        uint64_t *num = numbers.get() + at;
        at += len;
        if (std::is_sorted(num, num + len)) continue;
        std::unique_ptr<int[]> perm(new (std::nothrow) int[len]);
        std::unique_ptr<entry[]> moved(new (std::nothrow) entry[len]);
        if (!perm || !moved) return false;
        for (int i = 0; i < len; i++) perm[i] = i;
        std::stable_sort(perm.get(), perm.get() + len,
                         [num](int x, int y) { return num[x] < num[y]; });
        for (int i = 0; i < len; i++) moved[i] = e[perm[i]];
        std::copy_n(moved.get(), len, e);
    }
    std::copy_n(out.get(), n, a);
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
        if (ranksort(entries, n) || sortentries(entries, n)) {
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
