// verify.cpp -- verifying one HDU: the structure of its header and data unit, and its CHECKSUM
// and DATASUM keywords, from one pass over the data unit.
#include "checksum.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace kelpa;

namespace {

// Records a structural fault: its bit, and its text when it is the first one.
void fault(FITSVerify *v, int bit, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void fault(FITSVerify *v, int bit, const char *fmt, ...) {
    if (!v->faults) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(v->fault, sizeof v->fault, fmt, ap);
        va_end(ap);
    }
    v->faults |= bit;
}

// The keyword of card `slot` without trailing blanks.
std::string keyof(FITSHead fits, int slot) {
    std::string k(fits->cards[slot].c, KEYLEN);
    k.erase(k.find_last_not_of(' ') + 1);
    return k;
}

// Whether card `slot` (when in use) has keyword name+n.
bool iskey(FITSHead fits, int slot, const char *name, int n = 0) {
    if (slot < 0 || slot >= fits->ncard) return false;
    FITSBuff key;
    return keyword(fits->cards + slot) == keyword(lookupkey(&key, name, n));
}

// The integer value of a card: false when it has none (a real, a string, no value).
bool intvalue(FITSCard card, long long &out) {
    char value[CARD + 1];
    FITSType type;
    ft_cardpar(card, &type, value, nullptr, nullptr);
    if (type != FT_INTEGER) return false;
    const char *s = value;
    while (*s == ' ') s++;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    if (end == s || errno) return false;
    while (*end == ' ') end++;
    if (*end) return false;
    out = v;
    return true;
}

// The string value of a card, trailing blanks removed; false for no string value.
bool strvalue(FITSCard card, std::string &out) {
    char value[CARD + 1];
    FITSType type;
    ft_cardpar(card, &type, value, nullptr, nullptr);
    if (type != FT_STRING) return false;
    out = value;
    return true;
}

// Walks the mandatory keywords in their order, recording the first one missing or wrong.
struct Mandatory {
    FITSHead fits;
    FITSVerify *v;
    int slot = 0;
    bool ok = true;

    void bad(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (ok && !v->faults) {
            va_list ap;
            va_start(ap, fmt);
            std::vsnprintf(v->fault, sizeof v->fault, fmt, ap);
            va_end(ap);
        }
        v->faults |= FT_VKEYS;
        ok = false;
    }

    // The next card must be name+n with an integer value within [lo, hi]; its value goes to out.
    bool next(const char *name, int n, long long lo, long long hi, long long &out) {
        if (!ok) return false;
        char full[24];
        std::snprintf(full, sizeof full, n ? "%s%d" : "%s", name, n);
        if (!iskey(fits, slot, name, n)) {
            bad("card %d is %s, not %s", slot + 1,
                slot < fits->ncard ? ("'" + keyof(fits, slot) + "'").c_str() : "missing", full);
            return false;
        }
        if (!intvalue(fits->cards + slot, out) || out < lo || out > hi) {
            bad("%s has no integer value in %lld..%lld", full, lo, hi);
            return false;
        }
        slot++;
        return true;
    }

    // Keyword name+n must be present somewhere.
    void present(const char *name, int n) {
        if (!ok) return;
        if (!ft_headfind(fits, name, n, 0)) bad("%s%d is missing", name, n);
    }
};

// Checks the mandatory keywords of a primary header or an extension. Returns whether the
// header is that of an ASCII table (its data fill is blanks).
bool checkkeys(FITSHead fits, FITSVerify *v) {
    Mandatory m{fits, v};
    long long bitpix = 0, naxis = 0, x = 0;
    std::string xtension;
    const bool primary = iskey(fits, 0, "SIMPLE");
    if (primary) {
        char value[CARD + 1];
        FITSType type;
        ft_cardpar(fits->cards, &type, value, nullptr, nullptr);
        if (type != FT_LOGICAL || std::strchr(value, 'T') == nullptr) m.bad("SIMPLE is not T");
    } else if (!iskey(fits, 0, "XTENSION") || !strvalue(fits->cards, xtension)) {
        m.bad("first card is neither SIMPLE nor XTENSION");
    }
    const size_t lead = xtension.find_first_not_of(' ');
    xtension = lead == std::string::npos ? "" : xtension.substr(lead);
    m.slot = 1;
    if (m.ok && m.next("BITPIX", 0, -64, 64, bitpix) && bitpix != 8 && bitpix != 16 &&
        bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64)
        m.bad("BITPIX %lld is not 8, 16, 32, 64, -32 or -64", bitpix);
    m.next("NAXIS", 0, 0, 999, naxis);
    for (int k = 1; m.ok && k <= naxis; k++) m.next("NAXIS", k, 0, LLONG_MAX, x);
    const bool table = xtension == "TABLE", bintable = xtension == "BINTABLE";
    if (!primary && m.ok) {
        long long pcount = 0, gcount = 0;
        m.next("PCOUNT", 0, 0, LLONG_MAX, pcount);
        m.next("GCOUNT", 0, 0, LLONG_MAX, gcount);
        const bool one = xtension == "IMAGE" || table || bintable;
        if (m.ok && one && gcount != 1) m.bad("GCOUNT is not 1");
        if (m.ok && (xtension == "IMAGE" || table) && pcount != 0) m.bad("PCOUNT is not 0");
    }
    if ((table || bintable) && m.ok) {
        if (bitpix != 8 || naxis != 2) m.bad("a table has BITPIX 8 and NAXIS 2");
        long long tfields = 0;
        m.next("TFIELDS", 0, 0, 999, tfields);
        for (int n = 1; m.ok && n <= tfields; n++) {
            m.present("TFORM", n);
            if (table) m.present("TBCOL", n);
        }
    }
    if (primary && m.ok && ft_headgetl(fits, "GROUPS", 0, 0, nullptr)) {
        if (!ft_headfind(fits, "PCOUNT", 0, 0) || !ft_headfind(fits, "GCOUNT", 0, 0))
            m.bad("random groups without PCOUNT and GCOUNT");
    }
    return table;
}

// Checks END, the blank fill after it and the characters of the cards in use.
void checkcards(FITSHead fits, FITSVerify *v) {
    if (!iskey(fits, fits->ncard - 1, "END")) fault(v, FT_VNOEND, "no END card");
    for (int i = 0; i < fits->ncard; i++) {
        const unsigned char *c = reinterpret_cast<const unsigned char *>(fits->cards[i].c);
        for (int k = 0; k < CARD; k++)
            if (c[k] < 0x20 || c[k] > 0x7e) {
                fault(v, FT_VHEADCHARS, "card %d holds byte 0x%02x", i + 1, c[k]);
                i = fits->ncard;
                break;
            }
    }
    const int blockend = (fits->ncard + BLOCKCARDS - 1) / BLOCKCARDS * BLOCKCARDS;
    const int last = blockend < fits->acard ? blockend : fits->acard;
    for (int i = fits->ncard; i < last; i++)
        for (int k = 0; k < CARD; k++)
            if (fits->cards[i].c[k] != ' ') {
                fault(v, FT_VHEADFILL, "header fill after END is not blank (card %d)", i + 1);
                return;
            }
}

// The sum of the header's bytes read again from the channel (when the read dropped blocks of
// HISTORY, which the cards no longer hold); the channel is put back where it was. False when
// the channel cannot seek or read them.
bool rereadsum(File file, FITSHead fits, uint32_t &out) {
    const Tcl_WideInt here = Tcl_Tell(file);
    const long long from = seekof(fits), bytes = dataof(fits) - from;
    if (here < 0 || Tcl_Seek(file, from, SEEK_SET) < 0) return false;
    std::unique_ptr<char, void (*)(void *)> buf(static_cast<char *>(std::malloc(BLOCK)), std::free);
    sum::Stream s;
    bool ok = buf != nullptr;
    for (long long left = bytes; ok && left > 0; left -= BLOCK) {
        const size_t n = left < BLOCK ? static_cast<size_t>(left) : BLOCK;
        ok = readfull(file, buf.get(), n) == n;
        if (ok) s.add(buf.get(), n);
    }
    out = s.value;
    return Tcl_Seek(file, here, SEEK_SET) >= 0 && ok;
}

// Whether a card has a value that is blank (the keyword's value declared unknown).
bool blankvalue(FITSCard card) {
    char value[CARD + 1];
    FITSType type;
    ft_cardpar(card, &type, value, nullptr, nullptr);
    return ft_isblank(value);
}

} // namespace

extern "C" int ft_hduverify(File file, FITSHead fits, FITSVerify *v) noexcept {
    if (!v) {
        seterror(FT_EARG);
        return -1;
    }
    std::memset(v, 0, sizeof *v);
    v->checksum = v->datasum = FT_SUMABSENT;
    if (!file || !fits || !fits->cards || fits->ncard <= 0) {
        seterror(FT_EARG);
        return -1;
    }

    checkcards(fits, v);
    const bool ascii = checkkeys(fits, v);

    uint64_t data = 0, unit = 0;
    if (!unitbytes(fits, data, unit)) {
        fault(v, FT_VNODATA, "header does not describe its data unit");
        seterror(FT_EBADHEAD);
        return -1;
    }
    v->unitbytes = static_cast<long long>(unit);

    // The header's sum: from the cards, unless its read dropped blocks that only the channel
    // still has.
    const long long inmemory =
        static_cast<long long>((fits->ncard + BLOCKCARDS - 1) / BLOCKCARDS) * BLOCK;
    bool hknown = true;
    const bool seekable = seekof(fits) >= 0;
    if (seekable && dataof(fits) - seekof(fits) > inmemory)
        hknown = rereadsum(file, fits, v->hsum);
    else
        v->hsum = headersum(fits);

    const Pass pass = passunit(file, data, unit, nullptr, ascii ? ' ' : 0, true);
    v->readbytes = static_cast<long long>(pass.got);
    v->dsum = pass.sum;
    v->hdusum = sum::add(v->hsum, v->dsum);
    if (pass.eof)
        fault(v, FT_VTRUNC, "data unit ends after %llu of %llu bytes",
              static_cast<unsigned long long>(pass.got), static_cast<unsigned long long>(unit));
    if (pass.badfill >= 0)
        fault(v, FT_VFILL, "data fill byte %lld (of the unit's %llu) is not %s",
              static_cast<long long>(pass.badfill), static_cast<unsigned long long>(unit),
              ascii ? "blank" : "zero");

    // Without positions a header of KEEPBLOCKS blocks or more may have lost some: a sum that
    // does not verify then proves nothing.
    if (!seekable && inmemory >= static_cast<long long>(KEEPBLOCKS) * BLOCK &&
        v->hdusum != 0xffffffffu)
        hknown = false;
    if (FITSCard c = ft_headfind(fits, "CHECKSUM", 0, 0); c && !blankvalue(c))
        v->checksum = !hknown ? FT_SUMUNKNOWN : v->hdusum == 0xffffffffu ? FT_SUMOK : FT_SUMBAD;
    if (FITSCard d = ft_headfind(fits, "DATASUM", 0, 0); d && !blankvalue(d)) {
        uint32_t stored = 0;
        const bool number = readdatasum(d, stored);
        v->stored = stored;
        v->datasum = number && stored == v->dsum ? FT_SUMOK : FT_SUMBAD;
    }

    if (pass.nomem || pass.readerr) {
        seterror(pass.nomem ? FT_ENOMEM : FT_EIO);
        return -1;
    }
    seterror(FT_ENONE);
    return v->faults == 0 && v->checksum != FT_SUMBAD && v->datasum != FT_SUMBAD ? 1 : 0;
}
