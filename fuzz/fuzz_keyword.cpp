// fuzz_keyword.cpp -- the keyword layer on arbitrary cards: a header made of the input's cards
// (blank-padded, in a caller's block and in a copy that can grow) walked keyword by keyword and
// every keyword looked up by its full name and read in every type; then keywords written, moved
// and deleted by names, values and comments taken from the input, each write read back.
#include "kelpa.h"
#include "memchan.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int CARD = 80, BLOCK = 2880;

using fz::expect;

// The header's cards in use, as bytes.
std::string cardsof(FITSHead h) {
    return std::string(h->cards->c, static_cast<size_t>(h->ncard) * CARD);
}

// Walks every keyword: the walk covers each card once, and each keyword is found again by its
// name at its own slot or at an earlier keyword of the same name.
void walk(FITSHead h) {
    FITSKey k{}, again{};
    int cards = 0;
    for (int s = 0, next; (next = ft_keynext(h, s, &k)) >= 0; s = next) {
        expect(k.slot >= s && k.ncards >= 1 && next == k.slot + k.ncards && next <= h->ncard,
               "walk out of step");
        expect(k.value && k.comment && std::strlen(k.name) < 80, "key fields");
        cards += k.ncards;
        long long w;
        double r, re, im;
        int l;
        ft_keyvalw(&k, &w);
        ft_keyvalr(&k, &r);
        ft_keyvall(&k, &l);
        ft_keyvalc(&k, &re, &im);
        std::free(ft_keyvaln(&k));
        // A name holding a NUL cannot be asked for by its text.
        const bool nul = std::memchr(h->cards[k.slot].c, '\0', CARD) != nullptr;
        // A HIERARCH name is asked for with its word HIERARCH, which a lookup takes off once:
        // the name of "HIERARCH HIERARCH A B" is "HIERARCH A B", and that text alone asks for
        // the keyword "A B".
        const std::string ask = k.hierarch ? std::string("HIERARCH ") + k.name : k.name;
        if (!nul && ft_keyfind(h, ask.c_str(), &again) == 1) {
            expect(again.slot <= k.slot && std::strcmp(again.name, k.name) == 0,
                   "lookup finds another name, or a later keyword");
            if (again.slot == k.slot)
                expect(std::strcmp(again.value, k.value) == 0 && again.ncards == k.ncards,
                       "lookup and walk read the keyword differently");
        }
        int found;
        ft_keygetw(h, k.name, 0, &found);
        ft_keygetr(h, k.name, 0, &found);
        ft_keygetl(h, k.name, 0, &found);
        ft_keygetc(h, k.name, &re, &im);
        std::free(ft_keygets(h, k.name, nullptr, &found));
        std::free(ft_keygetn(h, k.name, &found));
    }
    expect(cards == h->ncard, "the walk misses cards");
    ft_keyclear(&k);
    ft_keyclear(&again);
}

// A text from the input, printable or not, up to its first NUL (as the routines see it).
std::string text(FuzzedDataProvider &in, size_t most) {
    std::string s = in.ConsumeRandomLengthString(most);
    return s.substr(0, std::strlen(s.c_str()));
}

// One edit by names, values and comments from the input. A write that succeeds reads back; one
// that fails changes nothing.
void edit(FuzzedDataProvider &in, FITSHead h) {
    const std::string name = text(in, 90), value = text(in, 400), comm = text(in, 120);
    const std::string before = cardsof(h);
    const int op = in.ConsumeIntegralInRange(0, 5);
    const int where = in.ConsumeIntegralInRange(-1, 1);
    const std::string rel = where ? text(in, 20) : std::string();
    if (op == 5) {
        const bool all = in.ConsumeBool();
        int n = ft_keydel(h, name.c_str(), all);
        if (n < 0) expect(cardsof(h) == before, "a refused delete changed the header");
        // Every one gone (CONTINUE cards aside: a deletion can leave others that continue
        // nothing).
        FITSKey k{};
        if (n >= 0 && all && ft_keyfind(h, name.c_str(), &k) == 1)
            expect(!std::strcmp(k.name, "CONTINUE"), "a keyword deleted in full is found");
        ft_keyclear(&k);
        return;
    }
    const FITSType types[] = {FT_STRING, FT_INTEGER, FT_REAL, FT_VALUE, FT_UNKNOWN};
    const FITSType type = types[op];
    const int ivalue = in.ConsumeIntegral<int>();
    const double rvalue = in.ConsumeFloatingPoint<double>();
    const void *v = type == FT_STRING || type == FT_VALUE ? static_cast<const void *>(value.c_str())
                    : type == FT_INTEGER                  ? static_cast<const void *>(&ivalue)
                    : type == FT_REAL                     ? static_cast<const void *>(&rvalue)
                                                          : nullptr;
    const char *c = in.ConsumeBool() ? comm.c_str() : in.ConsumeBool() ? FT_Comment : nullptr;
    int slot = ft_keyset(h, name.c_str(), type, v, in.ConsumeIntegralInRange(-1, 17), c, where,
                         where ? rel.c_str() : nullptr);
    if (slot < 0) {
        expect(cardsof(h) == before, "a refused write changed the header");
        return;
    }
    expect(slot < h->ncard && h->ncard <= h->acard, "write outside the cards");
    FITSKey k{};
    expect(ft_keyfind(h, name.c_str(), &k) == 1, "a keyword written is not found");
    if (k.slot == slot && type == FT_STRING) {
        std::string want = value;
        while (!want.empty() && want.back() == ' ') want.pop_back();
        expect(want == k.value, "a string written reads back otherwise");
    }
    if (k.slot == slot && type == FT_INTEGER) {
        long long w = 0;
        expect(ft_keyvalw(&k, &w) == FT_KEYFOUND && w == ivalue, "an integer reads back otherwise");
    }
    ft_keyclear(&k);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16 * BLOCK) return 0;
    // The cards: the input, blanks to whole blocks, END after it when it has none.
    const size_t bytes = (size / BLOCK + 1) * BLOCK;
    char *block = static_cast<char *>(std::malloc(bytes));
    std::memset(block, ' ', bytes);
    std::memcpy(block, data, size);
    FITSHead h = ft_headinit(block, static_cast<int>(bytes));
    expect(h && h->ncard >= 1, "no header");
    walk(h);
    FITSHead copy = ft_headcopy(h);
    walk(copy);

    FuzzedDataProvider in(data, size);
    for (int k = in.ConsumeIntegralInRange(0, 8); k > 0 && in.remaining_bytes() > 0; k--) {
        FITSHead which = in.ConsumeBool() ? h : copy;
        edit(in, which);
        walk(which);
    }
    ft_headfree(copy, 1);
    ft_headfree(h, 0);
    std::free(block);
    return 0;
}
