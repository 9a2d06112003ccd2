// test_speed_index.cpp -- the keyword index built by ranking against the merge sort by
// ft_compare it replaced, on random headers whose keywords share prefixes and numbers, with and
// without the signed or zero-led numbers that keep the merge sort.
#include "fixtures.h"

#include <random>
#include <string>
#include <vector>

namespace {

// The bottom-up merge sort by ft_compare that built the index before: equal keywords keep their
// header order, and the merge never leaves its runs whatever the order does.
std::vector<FITSCard> mergesorted(FITSHead h) {
    std::vector<FITSCard> a(h->ncard), tmp(h->ncard);
    for (int i = 0; i < h->ncard; i++) a[i] = h->cards + i;
    const int n = h->ncard;
    for (int width = 1; width < n; width *= 2) {
        for (int lo = 0; lo < n; lo += 2 * width) {
            const int mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            int i = lo, j = mid, k = lo;
            while (i < mid && j < hi) tmp[k++] = ft_compare(&a[j], &a[i]) < 0 ? a[j++] : a[i++];
            while (i < mid) tmp[k++] = a[i++];
            while (j < hi) tmp[k++] = a[j++];
        }
        a.swap(tmp);
    }
    return a;
}

TEST(IndexRanking, SameOrderAsTheMergeSort) {
    std::mt19937 rng(7);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Stems of five characters and shorter ones, so that numbers share prefixes with letters.
    const char *stems[] = {"NAXIS", "TFORM", "TTYPE", "KEY", "A", "CD1_", "HISTORY", "", "TFORMX"};
    const char *tails[] = {"",  "0",  "00", "0A", "A", "1A", "_1",  " 1",
                           "9", "10", "2",  "99", "+", ",0", "1 2", ":"};
    for (int trial = 0; trial < 400; trial++) {
        const bool odd = trial % 2; // signed and zero-led numbers too
        std::vector<std::string> cards;
        const int ncards = 1 + pick(trial < 50 ? 12 : 300);
        for (int i = 0; i < ncards; i++) {
            std::string key = stems[pick(9)];
            switch (pick(odd ? 5 : 3)) {
            case 0:
                key += tails[pick(16)];
                break;
            case 1:
            case 2:
                key += std::to_string(1 + pick(1200));
                break;
            case 3:
                key += "0" + std::to_string(pick(30));
                break;
            default:
                key += (pick(2) ? "+" : "-") + std::to_string(pick(30));
                break;
            }
            if (pick(40) == 0) key = std::string(1, static_cast<char>(0x80 + pick(128))) + key;
            key.resize(8, ' ');
            cards.push_back(key + "= " + std::to_string(i));
        }
        FITSHead h = fx::head(cards);
        ft_headindex(h);
        ASSERT_NE(h->index, nullptr);
        const std::vector<FITSCard> want = mergesorted(h);
        for (int i = 0; i < h->ncard; i++) {
            ASSERT_EQ(h->index[i], want[i])
                << "trial " << trial << " entry " << i << ": "
                << fx::text(h->index[i]).substr(0, 12) << " where the merge sort has "
                << fx::text(want[i]).substr(0, 12);
        }
        ft_headfree(h, 1);
    }
}

} // namespace
