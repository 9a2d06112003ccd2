// kelpa_int.h -- what the lib/ units share: block and card geometry, card slot arithmetic and
// the keyword comparisons used by the searches.
#ifndef KELPA_INT_H
#define KELPA_INT_H

#include "kelpa.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace kelpa __attribute__((visibility("hidden"))) {

    constexpr int CARD = 80;       // bytes in a card image
    constexpr int BLOCK = 2880;    // bytes in a FITS block
    constexpr int BLOCKCARDS = 36; // cards in a block
    constexpr int KEYLEN = 8;      // bytes of the keyword field
    // ft_headread keeps a header's first this many blocks; a later block of nothing but HISTORY
    // is read over rather than kept.
    constexpr int KEEPBLOCKS = 25;

    // The first 8 bytes of a card as one word, so a keyword compares in one instruction.
    inline uint64_t keyword(const FITSBuff *card) {
        uint64_t w;
        std::memcpy(&w, card->c, sizeof w);
        return w;
    }

    // Bytes 0-4 of the keyword word, masked by memory order.
    constexpr uint64_t prefixmask() {
        return std::endian::native == std::endian::little ? 0x000000ffffffffffULL
                                                          : 0xffffffffff000000ULL;
    }

    inline bool isdigitc(char c) {
        return c >= '0' && c <= '9';
    }

    // Near match of a card to a key: the first 5 bytes agree and bytes 5-7 of the card are each a
    // decimal digit or a blank.
    inline bool nearmatch(const FITSBuff *card, uint64_t keyw) {
        if (((keyword(card) ^ keyw) & prefixmask()) != 0) return false;
        for (int i = 5; i < KEYLEN; i++) {
            char c = card->c[i];
            if (c != ' ' && !isdigitc(c)) return false;
        }
        return true;
    }

    // Commentary keyword: the card begins with "HISTORY ", "COMMENT ", "CONTINUE " or 8 blanks.
    inline bool iscommentary(const FITSBuff *card) {
        const char *c = card->c;
        return std::memcmp(c, "HISTORY ", 8) == 0 || std::memcmp(c, "COMMENT ", 8) == 0 ||
               std::memcmp(c, "CONTINUE ", 9) == 0 || std::memcmp(c, "        ", 8) == 0;
    }

    // Slot number of `card` within the header's cards in use, or -1 when it is not one of them.
    inline int slotof(FITSHead fits, const FITSBuff *card) {
        if (!fits || !fits->cards || !card) return -1;
        const char *base = fits->cards->c, *p = card->c;
        if (p < base) return -1;
        std::uintptr_t off =
            reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(base);
        if (off % CARD != 0 || off / CARD >= static_cast<std::uintptr_t>(fits->ncard)) return -1;
        return static_cast<int>(off / CARD);
    }

    // Writes the keyword (name + n in decimal when n != 0, cut to 8 bytes) into bytes 0-7, blank
    // padded. Shared by card composition and key making.
    void putkeyword(FITSBuff * card, const char *name, int n);

    // A search key: the keyword, then blanks (what ft_cardkey makes, without the general composer).
    inline FITSCard makekey(FITSBuff * key, const char *name, int n) {
        std::memset(key->c + KEYLEN, ' ', CARD - KEYLEN);
        putkeyword(key, name, n);
        return key;
    }

    // A key for a plain lookup, which is never inserted: only the keyword, and a blank after it
    // to end the keyword's number.
    inline FITSCard lookupkey(FITSBuff * key, const char *name, int n) {
        std::memset(key->c + KEYLEN, ' ', 8);
        putkeyword(key, name, n);
        return key;
    }

    // A new copy of a card's value text (what ft_cardgets gives for a card), or null when memory
    // runs out.
    char *valuecopy(const FITSBuff *card);

    // How a read that gave fewer bytes than it asked for ended.
    enum class Short {
        none,    // it did not end short
        eof,     // the channel is at its end
        stalled, // the channel gives no more bytes but is not at its end (a damaged stream)
        error,   // the channel reported an error
    };

    // Reads n bytes unless the channel ends, fails or stops giving bytes first; returns the bytes
    // read, and in *why how a short read ended. A channel in non-blocking mode is read as a
    // blocking one (waiting for its bytes) and left in its mode.
    size_t readfull(File file, char *buf, size_t n, Short *why = nullptr);

    // Whether data may be read from file past its buffer, straight from its driver, and come out
    // as Tcl_Read would give them: a blocking channel with nothing stacked on it or under it that
    // reads binary (no encoding, no end-of-line translation, no end-of-file character).
    bool directreadable(File file);

    // Like readfull; with `direct` (only where directreadable holds), once the channel's buffered
    // input is used up the rest comes from the driver into buf without the copy through the
    // channel's buffer, and without reading ahead of what was asked for.
    size_t readdata(File file, char *buf, size_t n, bool direct, Short *why = nullptr);

    // Whether a channel holds at least `end` bytes, when that can be known: for a plain file its
    // size says; any other channel (a pipe, a socket, a transform) is taken to hold them.
    bool present(File file, long long end);

    // The failure reason of a short read: FT_EIO for a channel error, else `truncated`.
    int shortcode(Short why, int truncated);

    // A 64-bit size or position as a classic 32-bit field holds it: itself when it fits, else -1.
    inline int classic32(long long v) {
        return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int>(v) : -1;
    }

    // The header's positions, exact. The classic 32-bit field wins when a caller has set it to
    // something other than what the exact one shows there.
    inline long long seekof(const _FITSHead *fits) {
        return fits->seek == classic32(fits->seek64) ? fits->seek64 : fits->seek;
    }
    inline long long dataof(const _FITSHead *fits) {
        return fits->data == classic32(fits->data64) ? fits->data64 : fits->data;
    }
    inline void setseek(FITSHead fits, long long at) {
        fits->seek64 = at;
        fits->seek = classic32(at);
    }
    inline void setdata(FITSHead fits, long long at) {
        fits->data64 = at;
        fits->data = classic32(at);
    }

    // The data unit's sizes as the library works with them: the exact 64-bit ones, unless a
    // caller has edited the classic 32-bit fields to something other than what they showed, in
    // which case those count. -1 marks a size that cannot be described.
    struct UnitSizes {
        long long pixls, bytes, bloks;
    };
    inline UnitSizes unitsizes(const _FITSBasic *b) {
        const bool fits32 = b->databytes64 <= INT32_MAX && b->datapixls64 <= INT32_MAX;
        const bool untouched = b->datapixls == (fits32 ? b->datapixls64 : -1) &&
                               b->databytes == (fits32 ? b->databytes64 : -1) &&
                               b->databloks == (fits32 ? b->databloks64 : -1);
        if (untouched) return {b->datapixls64, b->databytes64, b->databloks64};
        return {b->datapixls, b->databytes, b->databloks};
    }

    // Drops the keyword index of a header (and the keyword layer's table of full names).
    void dropindex(FITSHead fits);

    // Drops the keyword layer's table of full names (fits->keys), which any change of the cards
    // in use outdates.
    void dropnames(FITSHead fits);

    // Records why the calling thread's present call failed (FT_ENONE: it succeeded); ft_error
    // gives it back.
    void seterror(int code);

    // Returns false after recording the reason: `return failwith(FT_EIO);` in a routine that
    // answers with a flag.
    inline bool failwith(int code) {
        seterror(code);
        return false;
    }

} // namespace )

#endif
