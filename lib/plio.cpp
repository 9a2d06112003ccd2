// plio.cpp -- the decoder of PLIO_1 tiles: an IRAF line list, a header of 16-bit words and then
// instructions that zero pixels, repeat a running "high value" or change it.
#include "kelpa_int.h"
#include "tilecodec.h"

#include <algorithm>

using namespace kelpa;

namespace {

// The instructions: a 3-bit code above 12 bits of data (the word's top bit is not used).
enum Op {
    ZERO_RUN = 0,  // the next `data` pixels are zero
    SET_HIGH = 1,  // high value = next word x 4096 + data
    INC_HIGH = 2,  // high value += data
    DEC_HIGH = 3,  // high value -= data
    HIGH_RUN = 4,  // the next `data` pixels take the high value
    ZERO_THEN = 5, // data - 1 zero pixels, then one of the high value
    INC_STEP = 6,  // high value += data, then one pixel of it
    DEC_STEP = 7   // high value -= data, then one pixel of it
};

struct Words {
    const uint8_t *in;
    size_t n;
    int word(size_t i) const { return static_cast<int16_t>(in[2 * i] << 8 | in[2 * i + 1]); }
};

} // namespace

template <typename T> int kelpa::pliodecode(const uint8_t *in, size_t size, T *out, size_t npix) {
    const Words w{in, size / 2};
    std::fill(out, out + npix, T(0));
    // The header: the old form keeps the list's length in word 2; the present one marks word 2
    // negative, has its own length in word 1 and the list's length in words 3 (low 15 bits) and
    // 4. Lengths count words from the start of the list, header included.
    if (w.n < 3) return FT_EBADDATA;
    long long first, length;
    if (w.word(2) > 0) {
        first = 3;
        length = w.word(2);
    } else {
        if (w.n < 5) return FT_EBADDATA;
        first = w.word(1);
        length = static_cast<long long>(w.word(4)) * 32768 + w.word(3);
    }
    if (first < 3 || length < first || static_cast<unsigned long long>(length) > w.n)
        return FT_EBADDATA;

    uint32_t high = 1; // wraps as the list's arithmetic does
    size_t x = 0;      // next output pixel
    auto run = [&](size_t count, T v) {
        if (count > npix - x) return false;
        std::fill(out + x, out + x + count, v);
        x += count;
        return true;
    };
    for (long long ip = first; ip < length; ip++) {
        const int word = w.word(static_cast<size_t>(ip));
        const int op = (word >> 12) & 7;
        const uint32_t data = static_cast<uint32_t>(word & 0x0fff);
        bool ok = true;
        switch (op) {
        case ZERO_RUN:
            ok = run(data, T(0));
            break;
        case SET_HIGH:
            if (++ip >= length) return FT_EBADDATA;
            high = static_cast<uint32_t>(w.word(static_cast<size_t>(ip))) * 4096u + data;
            break;
        case INC_HIGH:
            high += data;
            break;
        case DEC_HIGH:
            high -= data;
            break;
        case HIGH_RUN:
            ok = run(data, static_cast<T>(static_cast<int32_t>(high)));
            break;
        case ZERO_THEN:
            if (data > 0)
                ok = run(data - 1, T(0)) && run(1, static_cast<T>(static_cast<int32_t>(high)));
            break;
        case INC_STEP:
        case DEC_STEP:
            high = op == INC_STEP ? high + data : high - data;
            ok = run(1, static_cast<T>(static_cast<int32_t>(high)));
            break;
        }
        if (!ok) return FT_EBADDATA;
    }
    return FT_ENONE;
}

template int kelpa::pliodecode<uint8_t>(const uint8_t *, size_t, uint8_t *, size_t);
template int kelpa::pliodecode<int16_t>(const uint8_t *, size_t, int16_t *, size_t);
template int kelpa::pliodecode<int32_t>(const uint8_t *, size_t, int32_t *, size_t);
