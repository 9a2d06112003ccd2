// fuzz_card.cpp -- one card of arbitrary bytes taken apart, and values taken from the input
// composed into a card and read back to the same value.
#include "kelpa.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

FITSBuff cardof(const uint8_t *data, size_t size) {
    FITSBuff b;
    std::memset(b.c, ' ', 80);
    std::memcpy(b.c, data, size < 80 ? size : 80);
    return b;
}

[[noreturn]] void fail(const char *what, const FITSBuff &b) {
    std::fprintf(stderr, "%s: [%.80s]\n", what, b.c);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Any 80 bytes parse, and the parse stays inside the card and its buffers.
    FITSBuff *heap = static_cast<FITSBuff *>(std::malloc(sizeof(FITSBuff)));
    *heap = cardof(data, size);
    char value[73], comm[80];
    FITSType type;
    int index;
    ft_cardpar(heap, &type, value, &index, comm);
    if (std::strlen(value) > 72 || std::strlen(comm) > 79) fail("overlong text", *heap);
    ft_cardgetl(heap);
    ft_cardgeti(heap);
    ft_cardgetr(heap);
    std::free(ft_cardgets(heap));
    std::free(heap);

    if (size < 12) return 0;
    int ivalue;
    double rvalue;
    std::memcpy(&ivalue, data, 4);
    std::memcpy(&rvalue, data + 4, 8);
    int prec = data[0] % 20;
    std::string text(reinterpret_cast<const char *>(data) + 12, size - 12);
    text = text.substr(0, std::strlen(text.c_str())); // up to the first NUL
    const char *comment = text.c_str();

    FITSBuff b;
    std::memset(b.c, ' ', 80);
    ft_cardfmt(&b, "KEY", 0, FT_INTEGER, &ivalue, 0, comment);
    if (ft_cardgeti(&b) != ivalue) fail("integer", b);

    ft_cardfmt(&b, "KEY", 0, FT_LOGICAL, &ivalue, 0, comment);
    if (ft_cardgetl(&b) != (ivalue != 0)) fail("logical", b);

    if (std::isfinite(rvalue)) {
        // Read back within half a unit of the last printed digit (fixed form: of 10^-prec;
        // exponential form: of 10^-prec times the magnitude), plus the rounding of the printed
        // decimal to the nearest double, which matters once prec nears 16 digits.
        ft_cardfmt(&b, "KEY", 0, FT_REAL, &rvalue, prec, nullptr);
        double back = ft_cardgetr(&b), mag = std::fabs(rvalue);
        double tol = 0.5 * std::pow(10.0, -prec) * (mag > 1 ? mag : 1) * (1 + 1e-12) +
                     2 * DBL_EPSILON * mag + 1e-300;
        if (!(std::fabs(back - rvalue) <= tol)) fail("real", b);
    }

    // A string comes back as far as it fitted (inner quotes doubled, the closing quote at
    // byte 79 at the latest), without trailing blanks.
    ft_cardfmt(&b, "KEY", 0, FT_STRING, text.c_str(), 0, nullptr);
    std::string fitted;
    int pos = 11;
    for (char ch : text) {
        int need = ch == '\'' ? 2 : 1;
        if (pos + need > 79) break;
        fitted += ch;
        pos += need;
    }
    while (!fitted.empty() && fitted.back() == ' ') fitted.pop_back();
    char *back = ft_cardgets(&b);
    if (fitted != back) fail("string", b);
    std::free(back);
    return 0;
}
