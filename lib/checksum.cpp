// checksum.cpp -- the CHECKSUM and DATASUM keywords: the ones' complement sum of big-endian words,
// its 16-character encoding, the sum of a header, and setting the two keywords so an HDU verifies.
#include "checksum.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace kelpa;

namespace {

// The kernel this processor runs best.
uint32_t kernel(const void *bytes, size_t n, uint32_t sum) {
    return sum::best()(static_cast<const unsigned char *>(bytes), n, sum);
}

// The card comments written with the two keywords.
constexpr const char *CHECKSUMCOMM = "HDU checksum";
constexpr const char *DATASUMCOMM = "data unit checksum";
// The value CHECKSUM holds while the header is summed: the encoding starts from it.
constexpr const char *ZEROS = "0000000000000000";

struct freer {
    void operator()(void *p) const { std::free(p); }
};

} // namespace

// ---- the public sums and their encoding ---------------------------------------------------------

extern "C" unsigned int ft_checksum(const void *bytes, size_t nbytes, unsigned int sum) noexcept {
    if (!bytes || nbytes == 0) return sum;
    return kernel(bytes, nbytes, sum);
}

extern "C" void ft_sumencode(unsigned int sum, int complement, char *ascii) noexcept {
    if (!ascii) return;
    // Characters between the digits and the letters, and between the upper- and lower-case
    // letters, which the encoding avoids.
    auto punct = [](int c) { return (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60); };
    const uint32_t value = complement ? ~sum : sum;
    char text[16];
    for (int i = 0; i < 4; i++) {
        // Each byte, most significant first, becomes four characters whose offsets from '0'
        // add up to it; the remainder of the division goes to the first.
        const int byte = static_cast<int>(value >> (24 - 8 * i)) & 0xff;
        int ch[4];
        for (int &c : ch) c = '0' + byte / 4;
        ch[0] += byte % 4;
        // Punctuation is moved away in pairs, one up and one down, which keeps the total; the
        // first state of a pair without punctuation is the one kept.
        for (int j = 0; j < 4; j += 2)
            while (punct(ch[j]) || punct(ch[j + 1])) {
                ch[j]++;
                ch[j + 1]--;
            }
        for (int j = 0; j < 4; j++) text[4 * j + i] = static_cast<char>(ch[j]);
    }
    // The value starts one byte after a word boundary in the card (column 12): rotate by one.
    for (int i = 0; i < 16; i++) ascii[i] = text[(i + 15) % 16];
    ascii[16] = '\0';
}

extern "C" unsigned int ft_sumdecode(const char *ascii, int complement) noexcept {
    if (!ascii) return 0;
    // Rotated back by one, less the offset of '0'; a shorter text counts as padded with '0'.
    unsigned char bytes[16];
    bool ended = false;
    for (int i = 0; i < 16; i++) {
        ended = ended || ascii[i] == '\0';
        const unsigned char c = ended ? '0' : static_cast<unsigned char>(ascii[i]);
        bytes[(i + 15) % 16] = static_cast<unsigned char>(c - '0');
    }
    const uint32_t value = sum::scalar(bytes, 16, 0);
    return complement ? ~value : value;
}

// ---- headers ------------------------------------------------------------------------------------

uint32_t kelpa::headersum(FITSHead fits) {
    if (!fits->cards || fits->ncard <= 0) return 0;
    const size_t bytes = static_cast<size_t>((fits->ncard + BLOCKCARDS - 1) / BLOCKCARDS) * BLOCK;
    const size_t have = static_cast<size_t>(fits->acard > 0 ? fits->acard : 0) * CARD;
    const size_t from = bytes < have ? bytes : have;
    uint32_t s = ft_checksum(fits->cards->c, from, 0);
    // A caller's block that is not a whole number of blocks is written with blank fill: whole
    // cards, so every one is word-aligned.
    static const FITSBuff blanks = [] {
        FITSBuff b;
        std::memset(b.c, ' ', CARD);
        return b;
    }();
    for (size_t left = bytes - from; left > 0; left -= CARD) s = ft_checksum(blanks.c, CARD, s);
    return s;
}

bool kelpa::readdatasum(FITSCard card, uint32_t &out) {
    if (!card) return false;
    char value[CARD + 1];
    FITSType type;
    ft_cardpar(card, &type, value, nullptr, nullptr);
    if (type != FT_STRING && type != FT_INTEGER) return false;
    const char *s = value;
    while (*s == ' ') s++;
    uint64_t v = 0;
    int digits = 0;
    for (; isdigitc(*s); s++, digits++) {
        v = v * 10 + static_cast<unsigned>(*s - '0');
        if (v > 0xffffffffu) return false;
    }
    while (*s == ' ') s++;
    if (digits == 0 || *s) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

namespace {

// Writes the encoding that makes the HDU sum to negative zero into the CHECKSUM card `card`,
// which holds the sixteen zeros in fixed format.
void encodeinto(FITSHead fits, FITSCard card, uint32_t datasum) {
    const uint32_t total = sum::add(headersum(fits), datasum);
    char ascii[17];
    ft_sumencode(total, 1, ascii);
    std::memcpy(card->c + 11, ascii, 16);
}

// A card of keyword `name` with the string value and comment.
FITSBuff stringcard(const char *name, const char *value, const char *comm) {
    FITSBuff b;
    ft_cardclr(&b, 1);
    ft_cardfmt(&b, name, 0, FT_STRING, value, 0, comm);
    return b;
}

} // namespace

extern "C" unsigned int ft_headsum(FITSHead fits) noexcept {
    if (!fits) return 0;
    if (fits->sync) ft_synchead(fits);
    return headersum(fits);
}

extern "C" int ft_headchecksum(FITSHead fits, unsigned int datasum) noexcept {
    if (!fits || !fits->cards) return failwith(FT_EARG);
    if (fits->sync) ft_synchead(fits);
    FITSCard check = ft_headfind(fits, "CHECKSUM", 0, 0);
    FITSCard data = ft_headfind(fits, "DATASUM", 0, 0);
    // Room for the cards that are missing is made sure of before anything changes.
    const int need = (check ? 0 : 1) + (data ? 0 : 1);
    if (need > 0 && fits->mem != 1 && fits->ncard + need > fits->acard) return failwith(FT_ENOROOM);

    char digits[16];
    std::snprintf(digits, sizeof digits, "%u", datasum);
    const FITSBuff checkcard = stringcard("CHECKSUM", ZEROS, CHECKSUMCOMM);
    const FITSBuff datacard = stringcard("DATASUM", digits, DATASUMCOMM);

    // Missing cards go in front of END, CHECKSUM first (as CFITSIO places them). A failed second
    // insertion takes the first back out.
    int checkslot = check ? slotof(fits, check) : -1, dataslot = data ? slotof(fits, data) : -1;
    if (!check) {
        FITSBuff key = checkcard;
        FITSCard c = ft_cardapp(fits, &key);
        if (!c) return failwith(FT_ENOMEM);
        checkslot = slotof(fits, c);
        if (dataslot >= checkslot) dataslot++;
    }
    if (!data) {
        FITSBuff key = datacard;
        FITSCard d = ft_cardapp(fits, &key);
        if (!d) {
            if (!check) ft_carddel(fits, fits->cards + checkslot);
            return failwith(FT_ENOMEM);
        }
        dataslot = slotof(fits, d);
    }
    // The keywords keep their names and places: the index stays valid, the table of full names
    // (which knows nothing of values but may of continuation cards) is dropped.
    ft_cardcpy(fits->cards + dataslot, const_cast<FITSCard>(&datacard));
    ft_cardcpy(fits->cards + checkslot, const_cast<FITSCard>(&checkcard));
    dropnames(fits);
    encodeinto(fits, fits->cards + checkslot, datasum);
    seterror(FT_ENONE);
    return 1;
}

extern "C" int ft_headresum(FITSHead fits) noexcept {
    if (!fits || !fits->cards) {
        seterror(FT_EARG);
        return -1;
    }
    seterror(FT_ENONE);
    FITSCard check = ft_headfind(fits, "CHECKSUM", 0, 0);
    if (!check) return 0;
    uint32_t datasum = 0;
    if (FITSCard data = ft_headfind(fits, "DATASUM", 0, 0)) {
        if (!readdatasum(data, datasum)) return 0;
    } else {
        // Without DATASUM the data sum is known only for an HDU without data: 0.
        FITSBasic b = fits->basic;
        if (!b || b->databytes != 0) return 0;
    }
    if (fits->sync) ft_synchead(fits);
    check = ft_headfind(fits, "CHECKSUM", 0, 0); // storing the descriptions may move cards
    if (!check) return 0;
    const FITSBuff checkcard = stringcard("CHECKSUM", ZEROS, CHECKSUMCOMM);
    ft_cardcpy(check, const_cast<FITSCard>(&checkcard));
    dropnames(fits);
    encodeinto(fits, check, datasum);
    return 1;
}

// ---- data units
// -----------------------------------------------------------------------------------

bool kelpa::unitbytes(FITSHead fits, uint64_t &data, uint64_t &unit) {
    FITSBasic b = fits ? fits->basic : nullptr;
    if (!b) return false;
    const UnitSizes z = unitsizes(b);
    long long bytes;
    if (z.bytes < 0 || z.bloks < 0 || z.bytes / BLOCK + (z.bytes % BLOCK != 0) != z.bloks ||
        __builtin_mul_overflow(z.bloks, static_cast<long long>(BLOCK), &bytes))
        return false;
    data = static_cast<uint64_t>(z.bytes);
    unit = static_cast<uint64_t>(bytes);
    return true;
}

namespace {

// The pass reads this much at a time: large enough that a read costs little besides its copy,
// small enough that the chunk is still in the second-level cache when it is summed.
constexpr size_t CHUNK = size_t(256) << 10;

// The offset of the first byte of [p, p + n) unlike c, or -1.
int64_t firstunlike(const char *p, size_t n, char c) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != c) return static_cast<int64_t>(i);
    return -1;
}

} // namespace

Pass kelpa::passunit(File in, uint64_t data, uint64_t unit, File out, int fill, bool sum) {
    Pass r;
    if (unit == 0) return r;
    const size_t size = unit < CHUNK ? static_cast<size_t>(unit) : CHUNK;
    std::unique_ptr<char, freer> buf(static_cast<char *>(std::malloc(size)));
    if (!buf) {
        r.nomem = true;
        return r;
    }
    const bool direct = directreadable(in);
    sum::Stream s;
    while (r.got < unit) {
        const size_t ask = unit - r.got < size ? static_cast<size_t>(unit - r.got) : size;
        Short why = Short::none;
        const size_t n = readdata(in, buf.get(), ask, direct, &why);
        if (n > 0) {
            if (sum) s.add(buf.get(), n);
            if (fill >= 0 && r.badfill < 0 && r.got + n > data) {
                const uint64_t from = data > r.got ? data - r.got : 0;
                int64_t at = firstunlike(buf.get() + from, n - from, static_cast<char>(fill));
                if (at >= 0) r.badfill = static_cast<int64_t>(r.got + from) + at;
            }
            r.got += n;
            if (out && !writeall(out, buf.get(), n)) {
                r.writeerr = true;
                break;
            }
        }
        if (n < ask) {
            // A channel that stops giving bytes without an error has ended, as far as the
            // unit goes.
            (why == Short::error ? r.readerr : r.eof) = true;
            break;
        }
    }
    r.sum = s.value;
    return r;
}

bool kelpa::writeall(File file, const char *buf, size_t n) {
    while (n > 0) {
        const int ask = n < INT_MAX ? static_cast<int>(n) : INT_MAX;
        if (Tcl_Write(file, buf, ask) != ask) return false;
        buf += ask;
        n -= static_cast<size_t>(ask);
    }
    return true;
}
