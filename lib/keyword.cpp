// keyword.cpp -- keywords by full name: lookup through a table of full names, reading a keyword
// over its CONTINUE cards, typed getters, and edits that write, move and delete whole keywords.
#include "keyword.h"

#include <climits>
#include <cstdlib>
#include <new>
#include <vector>

using namespace kelpa;

// ==== The table of full names ===============================================================
// An open-addressing hash table from full names to the slot of the first keyword of that name,
// built on the first lookup and dropped with the keyword index on every insert or delete. It
// keeps no names: a hit is confirmed by reading the name of the card it points to, so a table
// that an in-place edit outdated gives no wrong card (the library drops it where its own
// in-place edits can rename a card).

namespace {

struct nameentry {
    uint32_t hash; // upper half of the name's hash
    int32_t slot;  // the first keyword of the name; -1: empty entry
};

struct nametable {
    uint32_t mask;    // entries - 1 (a power of two)
    int ncard;        // cards in use when built
    nameentry ent[1]; // mask + 1 entries (allocated past the struct)
};

uint64_t namehash(const char *s, int n) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ULL;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 32);
}

bool samename(const cardname &nm, const char *norm, int len) {
    return nm.len == len && std::memcmp(nm.name, norm, len) == 0;
}

// Whether a card bears the name, read into nm. A card that spells the name exactly as it is
// normalised (upper case, one blank between tokens) is recognised without normalising its own.
bool cardhas(const FITSBuff *card, const char *norm, int len, bool plainchars, cardname &nm) {
    const char *c = card->c;
    if (plainchars && len + HIERLEN < CARD && std::memcmp(c, "HIERARCH ", HIERLEN) == 0 &&
        std::memcmp(c + HIERLEN, norm, len) == 0) {
        int i = HIERLEN + len;
        while (i < CARD && c[i] == ' ') i++;
        if (i < CARD && c[i] == '=') {
            std::memcpy(nm.name, norm, len);
            nm.name[len] = '\0';
            nm.len = len;
            nm.hierarch = true;
            nm.value = i + 1;
            return true;
        }
    }
    readname(card, nm);
    return samename(nm, norm, len);
}

// Builds the table (null when memory runs out: lookups then scan).
nametable *buildnames(FITSHead fits) {
    const int n = fits->ncard;
    uint32_t cap = 16;
    while (cap < static_cast<uint32_t>(n) + static_cast<uint32_t>(n) / 2 + 1) cap *= 2;
    size_t bytes = sizeof(nametable) + (cap - 1) * sizeof(nameentry);
    auto *t = static_cast<nametable *>(std::malloc(bytes));
    if (!t) return nullptr;
    t->mask = cap - 1;
    t->ncard = n;
    for (uint32_t i = 0; i < cap; i++) t->ent[i] = {0, -1};
    cardname nm, other;
    for (int s = 0; s < n; s++) {
        readname(fits->cards + s, nm);
        // CONTINUE cards are continuations or orphans; which one, only a walk can say.
        if (std::strcmp(nm.name, "CONTINUE") == 0) continue;
        uint64_t h = namehash(nm.name, nm.len);
        uint32_t i = static_cast<uint32_t>(h) & t->mask, h32 = static_cast<uint32_t>(h >> 32);
        bool dup = false;
        for (; t->ent[i].slot >= 0; i = (i + 1) & t->mask) {
            if (t->ent[i].hash != h32) continue;
            readname(fits->cards + t->ent[i].slot, other);
            if (samename(other, nm.name, nm.len)) {
                dup = true;
                break;
            }
        }
        if (!dup) t->ent[i] = {h32, s};
    }
    return t;
}

// The first keyword start at or after slot `from` with that name, by walking the keywords (a
// continuation card is never a keyword of its own).
int scanname(FITSHead fits, const char *norm, int len, int from) {
    cardname nm;
    for (int s = from; s < fits->ncard;) {
        readname(fits->cards + s, nm);
        if (samename(nm, norm, len)) return s;
        int n = extent(fits, s);
        s += n > 0 ? n : 1;
    }
    return -1;
}

// The slot of the first keyword of that (normalised) name, or -1; *found (when given) receives
// the name read from that card.
int findname(FITSHead fits, const char *norm, cardname *found = nullptr) {
    if (!fits->cards || fits->ncard <= 0) return -1;
    const int len = static_cast<int>(std::strlen(norm));
    if (std::strcmp(norm, "CONTINUE") == 0) {
        int s = scanname(fits, norm, len, 0);
        if (s >= 0 && found) readname(fits->cards + s, *found);
        return s;
    }
    auto *t = static_cast<nametable *>(fits->keys);
    if (t && t->ncard != fits->ncard) { // cards changed behind the library's back
        dropnames(fits);
        t = nullptr;
    }
    if (!t) fits->keys = t = buildnames(fits);
    if (!t) {
        int s = scanname(fits, norm, len, 0);
        if (s >= 0 && found) readname(fits->cards + s, *found);
        return s;
    }
    uint64_t h = namehash(norm, len);
    uint32_t h32 = static_cast<uint32_t>(h >> 32);
    cardname own, &nm = found ? *found : own;
    // Names with a quote, a slash or a '=' (taken in by lenient lookups) are never HIERARCH.
    const bool plainchars = !std::strpbrk(norm, "'/=");
    for (uint32_t i = static_cast<uint32_t>(h) & t->mask; t->ent[i].slot >= 0;
         i = (i + 1) & t->mask) {
        const nameentry &e = t->ent[i];
        if (e.hash != h32 || e.slot >= fits->ncard) continue;
        if (cardhas(fits->cards + e.slot, norm, len, plainchars, nm)) return e.slot;
    }
    return -1;
}

// A lookup name: normalised, any printable name accepted (cards written by others may hold
// names this layer would not write). False (FT_EBADKEY) for a name that no card could hold.
bool lookupname(const char *name, char *norm) {
    bool word = false;
    if (normname(name, norm, CARD, &word)) return true;
    // Not writable, but maybe readable: a short name with other printable characters.
    if (!name) return failwith(FT_EBADKEY);
    size_t n = std::strlen(name);
    while (n > 0 && name[n - 1] == ' ') n--;
    while (n > 0 && *name == ' ') name++, n--;
    if (n == 0 || n > KEYLEN || !printable(name, n) || std::memchr(name, ' ', n))
        return failwith(FT_EBADKEY);
    for (size_t i = 0; i < n; i++)
        norm[i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 32) : name[i];
    norm[n] = '\0';
    return true;
}

// ==== Reading a keyword ======================================================================

// The text of a string keyword over its cards: pieces joined (each '&' that asks for the next
// piece dropped), trailing blanks removed; the comments joined with one blank. Returns the cards
// it takes.
int readstring(FITSHead fits, int slot, const valuefield &first, std::string &value,
               std::string *comment) {
    const FITSBuff *cards = fits->cards;
    valuefield v = first;
    int n = 1;
    for (;;) {
        const char *c = cards[slot + n - 1].c;
        size_t mark = value.size();
        appendpiece(value, c, v);
        if (comment) appendcomment(*comment, c, v.comment);
        valuefield next;
        if (!continues(c, v) || slot + n >= fits->ncard || !contcard(cards + slot + n, v, next))
            break;
        if (v.split) {
            value += '\''; // the quote its writer cut in two
        } else {
            // Drop the piece's trailing blanks after the '&', then the '&'.
            while (value.size() > mark && value.back() == ' ') value.pop_back();
            value.pop_back();
        }
        v = next;
        n++;
    }
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return n;
}

char *dupstr(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.data(), s.size() + 1);
    return p;
}

// Fills key with the keyword whose first card is at slot. False when memory runs out.
bool fillkey(FITSHead fits, int slot, FITSKey *key) {
    const char *c = fits->cards[slot].c;
    cardname nm;
    readname(fits->cards + slot, nm);
    std::string value, comment;
    int ncards = 1;
    FITSType type;
    if (nm.value < 0) {
        type = FT_COMMENT;
        int n = CARD - 8;
        while (n > 0 && c[8 + n - 1] == ' ') n--;
        value.assign(c + 8, n);
    } else {
        valuefield v = readvalue(c, nm.value);
        type = v.type;
        if (type == FT_STRING) {
            ncards = readstring(fits, slot, v, value, &comment);
        } else {
            value.assign(c + v.from, v.to - v.from);
            appendcomment(comment, c, v.comment);
        }
    }
    char *val = dupstr(value), *com = dupstr(comment);
    if (!val || !com) {
        std::free(val);
        std::free(com);
        return failwith(FT_ENOMEM);
    }
    ft_keyclear(key);
    key->type = type;
    std::memcpy(key->name, nm.name, nm.len + 1);
    key->hierarch = nm.hierarch;
    key->value = val;
    key->comment = com;
    key->slot = slot;
    key->ncards = ncards;
    return true;
}

// The value field of the first keyword of that name: its slot, or -1 (found set to the code).
int findvalue(FITSHead fits, const char *name, valuefield &v, int *found) {
    char norm[CARD];
    *found = FT_KEYABSENT;
    if (!fits || !lookupname(name, norm)) return -1;
    cardname nm;
    int slot = findname(fits, norm, &nm);
    if (slot < 0) return failwith(FT_ENOKEY), -1;
    if (nm.value < 0) {
        *found = FT_KEYTYPE;
        return failwith(FT_EBADVALUE), -1;
    }
    v = readvalue(fits->cards[slot].c, nm.value);
    return slot;
}

// Stores a getter's code and the reason that goes with it (for an absent keyword the lookup has
// set it): a value of another kind is FT_EBADVALUE, one beyond the range FT_ETOOBIG.
int report(int code, int *found) {
    if (found) *found = code;
    if (code != FT_KEYABSENT)
        seterror(code == FT_KEYTYPE ? FT_EBADVALUE : code == FT_KEYRANGE ? FT_ETOOBIG : FT_ENONE);
    return code;
}

} // namespace

void kelpa::dropnames(FITSHead fits) {
    std::free(fits->keys);
    fits->keys = nullptr;
}

extern "C" int ft_keyname(const char *name, char *norm, int size) noexcept {
    bool word;
    char buf[CARD];
    int kind = normname(name, buf, CARD, &word);
    if (!kind || !norm || static_cast<int>(std::strlen(buf)) + 1 > size) {
        seterror(kind && !norm ? FT_EARG : FT_EBADKEY);
        return 0;
    }
    std::memcpy(norm, buf, std::strlen(buf) + 1);
    seterror(FT_ENONE);
    return kind;
}

extern "C" void ft_keyclear(FITSKey *key) noexcept {
    if (!key) return;
    std::free(key->value);
    std::free(key->comment);
    std::memset(key, 0, sizeof *key);
}

extern "C" int ft_keyfind(FITSHead fits, const char *name, FITSKey *key) noexcept {
    char norm[CARD];
    if (!lookupname(name, norm)) return -1;
    if (!fits || !key) return failwith(FT_EARG), -1;
    int slot = findname(fits, norm);
    if (slot < 0) return failwith(FT_ENOKEY), 0;
    if (!fillkey(fits, slot, key)) return -1;
    seterror(FT_ENONE);
    return 1;
}

extern "C" int ft_keynext(FITSHead fits, int slot, FITSKey *key) noexcept {
    if (!fits || !key || !fits->cards) return failwith(FT_EARG), -1;
    if (slot < 0) slot = 0;
    if (slot >= fits->ncard) return seterror(FT_ENONE), -1;
    if (iscontinuation(fits, slot)) {
        // Forward from the card in front of the CONTINUE run, keyword by keyword, past slot.
        int s = slot - 1;
        while (s > 0 && std::memcmp(fits->cards[s].c, "CONTINUE", 8) == 0) s--;
        while (s <= slot) s += extent(fits, s);
        slot = s;
        if (slot >= fits->ncard) return seterror(FT_ENONE), -1;
    }
    if (!fillkey(fits, slot, key)) return -1;
    seterror(FT_ENONE);
    return slot + key->ncards;
}

// ---- typed values of a keyword read ----------------------------------------------------------

namespace {

int keytext(const FITSKey *key, FITSType want) {
    if (!key || !key->value) return failwith(FT_EARG), FT_KEYABSENT;
    if (key->type == want) return FT_KEYFOUND;
    if (want == FT_REAL && key->type == FT_INTEGER) return FT_KEYFOUND;
    return FT_KEYTYPE;
}

int textl(const char *s, int n, int *v) {
    while (n > 0 && *s == ' ') s++, n--;
    while (n > 0 && s[n - 1] == ' ') n--;
    if (n != 1 || (*s != 'T' && *s != 'F')) return FT_KEYTYPE;
    *v = *s == 'T';
    return FT_KEYFOUND;
}

} // namespace

extern "C" int ft_keyvall(const FITSKey *key, int *v) noexcept {
    int code = keytext(key, FT_LOGICAL);
    if (code != FT_KEYFOUND || !v) return report(code, nullptr);
    return report(textl(key->value, static_cast<int>(std::strlen(key->value)), v), nullptr);
}

extern "C" int ft_keyvalw(const FITSKey *key, long long *v) noexcept {
    int code = keytext(key, FT_INTEGER);
    if (code != FT_KEYFOUND || !v) return report(code, nullptr);
    return report(textw(key->value, static_cast<int>(std::strlen(key->value)), v), nullptr);
}

extern "C" int ft_keyvalr(const FITSKey *key, double *v) noexcept {
    int code = keytext(key, FT_REAL);
    if (code != FT_KEYFOUND || !v) return report(code, nullptr);
    return report(textr(key->value, static_cast<int>(std::strlen(key->value)), v), nullptr);
}

extern "C" int ft_keyvalc(const FITSKey *key, double *re, double *im) noexcept {
    int code = keytext(key, FT_COMPLEX);
    if (code != FT_KEYFOUND || !re || !im) return report(code, nullptr);
    return report(textc(key->value, static_cast<int>(std::strlen(key->value)), re, im), nullptr);
}

extern "C" char *ft_keyvaln(const FITSKey *key) noexcept {
    if (keytext(key, FT_INTEGER) != FT_KEYFOUND) return report(FT_KEYTYPE, nullptr), nullptr;
    char *s = dupstr(textn(key->value, static_cast<int>(std::strlen(key->value))));
    seterror(s ? FT_ENONE : FT_ENOMEM);
    return s;
}

// ---- typed values by name ----------------------------------------------------------------------

extern "C" int ft_keygetl(FITSHead fits, const char *name, int dflt, int *found) noexcept {
    valuefield v;
    int code, out = dflt;
    int slot = findvalue(fits, name, v, &code);
    if (slot < 0) return report(code, found), dflt;
    const char *c = fits->cards[slot].c;
    code = v.type == FT_LOGICAL ? textl(c + v.from, v.to - v.from, &out) : FT_KEYTYPE;
    report(code, found);
    return code > 0 ? out : dflt;
}

extern "C" long long ft_keygetw(FITSHead fits, const char *name, long long dflt,
                                int *found) noexcept {
    valuefield v;
    int code;
    long long out = dflt;
    int slot = findvalue(fits, name, v, &code);
    if (slot < 0) return report(code, found), dflt;
    const char *c = fits->cards[slot].c;
    code = v.type == FT_INTEGER ? textw(c + v.from, v.to - v.from, &out) : FT_KEYTYPE;
    report(code, found);
    return code > 0 ? out : dflt;
}

extern "C" double ft_keygetr(FITSHead fits, const char *name, double dflt, int *found) noexcept {
    valuefield v;
    int code;
    double out = dflt;
    int slot = findvalue(fits, name, v, &code);
    if (slot < 0) return report(code, found), dflt;
    const char *c = fits->cards[slot].c;
    code = v.type == FT_INTEGER || v.type == FT_REAL ? textr(c + v.from, v.to - v.from, &out)
                                                     : FT_KEYTYPE;
    report(code, found);
    return code > 0 ? out : dflt;
}

extern "C" int ft_keygetc(FITSHead fits, const char *name, double *re, double *im) noexcept {
    valuefield v;
    int code;
    int slot = findvalue(fits, name, v, &code);
    if (slot < 0) return report(code, nullptr);
    if (!re || !im) return report(FT_KEYTYPE, nullptr);
    const char *c = fits->cards[slot].c;
    return report(v.type == FT_COMPLEX ? textc(c + v.from, v.to - v.from, re, im) : FT_KEYTYPE,
                  nullptr);
}

extern "C" char *ft_keygets(FITSHead fits, const char *name, const char *dflt,
                            int *found) noexcept {
    valuefield v;
    int code;
    int slot = findvalue(fits, name, v, &code);
    if (slot >= 0 && v.type != FT_STRING) code = FT_KEYTYPE, slot = -1;
    std::string value;
    if (slot >= 0) {
        readstring(fits, slot, v, value, nullptr);
        code = FT_KEYFOUND;
    }
    char *out = slot >= 0 ? dupstr(value) : dflt ? dupstr(dflt) : nullptr;
    report(code, found);
    if (!out && (slot >= 0 || dflt)) seterror(FT_ENOMEM);
    return out;
}

extern "C" char *ft_keygetn(FITSHead fits, const char *name, int *found) noexcept {
    valuefield v;
    int code;
    int slot = findvalue(fits, name, v, &code);
    if (slot < 0) return report(code, found), nullptr;
    if (v.type != FT_INTEGER) return report(FT_KEYTYPE, found), nullptr;
    char *out = dupstr(textn(fits->cards[slot].c + v.from, v.to - v.from));
    report(FT_KEYFOUND, found);
    if (!out) seterror(FT_ENOMEM);
    return out;
}

// ==== Writing keywords ========================================================================

namespace {

// How a keyword's cards are laid out.
struct layout {
    const char *name; // normalised
    int len;
    bool hierarch; // written as HIERARCH NAME = value
};

// The first card's head (keyword and value indicator); returns the byte where the value goes.
// tight: "NAME= " instead of "NAME = " for a HIERARCH card.
int puthead(FITSBuff &card, const layout &k, bool tight) {
    std::memset(card.c, ' ', CARD);
    if (!k.hierarch) {
        std::memcpy(card.c, k.name, k.len);
        card.c[8] = '=';
        return 10;
    }
    std::memcpy(card.c, "HIERARCH ", HIERLEN);
    std::memcpy(card.c + HIERLEN, k.name, k.len);
    int at = HIERLEN + k.len + (tight ? 0 : 1);
    card.c[at] = '=';
    return at + 2;
}

// Where the value goes on the first card of a HIERARCH keyword: with a blank before the '='
// when `need` bytes of value still fit, else without.
int hierstart(const layout &k, bool &tight) {
    tight = HIERLEN + k.len + 3 > CARD;
    return HIERLEN + k.len + (tight ? 2 : 3);
}

// The longest start of comment text that fits in room bytes, ended at a blank where one lets it
// (the blank then dropped); the rest goes to *rest without leading blanks.
std::string chunk(const std::string &text, size_t room, std::string *rest) {
    if (text.size() <= room) {
        if (rest) rest->clear();
        return text;
    }
    size_t cut = text.rfind(' ', room);
    size_t next = cut;
    if (cut == std::string::npos || cut == 0) cut = next = room;
    std::string head = text.substr(0, cut);
    while (!head.empty() && head.back() == ' ') head.pop_back();
    while (next < text.size() && text[next] == ' ') next++;
    if (rest) *rest = text.substr(next);
    return head;
}

// Writes " / comment" after byte `end` (cut at the card's end) when any of it fits.
void putcomment(FITSBuff &card, int end, const std::string &comm) {
    if (comm.empty() || end + 3 >= CARD) return;
    card.c[end + 1] = '/';
    size_t n = comm.size() < static_cast<size_t>(CARD - end - 3)
                   ? comm.size()
                   : static_cast<size_t>(CARD - end - 3);
    std::memcpy(card.c + end + 3, comm.data(), n);
}

// A quoted piece at byte `at`; returns the byte after the closing quote.
int putpiece(FITSBuff &card, int at, const std::string &piece) {
    card.c[at] = '\'';
    std::memcpy(card.c + at + 1, piece.data(), piece.size());
    card.c[at + 1 + piece.size()] = '\'';
    return at + 2 + static_cast<int>(piece.size());
}

// The cards of a keyword with a value other than a string.
bool composevalue(const layout &k, FITSType type, const std::string &text, const std::string &comm,
                  std::vector<FITSBuff> &out) {
    FITSBuff card;
    int end;
    if (!k.hierarch) {
        int at = puthead(card, k, false);
        if (text.size() > static_cast<size_t>(CARD - at)) return failwith(FT_EBADVALUE);
        if (type != FT_UNKNOWN && text.size() <= 20)
            at = 30 - static_cast<int>(text.size()); // fixed format: right-justified to column 30
        std::memcpy(card.c + at, text.data(), text.size());
        end = at + static_cast<int>(text.size());
        if (end < 30) end = 30;
    } else {
        bool tight;
        int at = hierstart(k, tight);
        if (!tight && at + text.size() > static_cast<size_t>(CARD)) tight = true, at--;
        if (at + text.size() > static_cast<size_t>(CARD)) return failwith(FT_EBADVALUE);
        puthead(card, k, tight);
        std::memcpy(card.c + at, text.data(), text.size());
        end = at + static_cast<int>(text.size());
    }
    putcomment(card, end, comm);
    out.push_back(card);
    return true;
}

// The pieces of encoded units [0, n) laid out over cards, the first with room0 characters
// between its quotes, the others 68; every piece ends in '&' when `cont`, else all but the last.
// A doubled quote is one unit, never split.
std::vector<std::string> pieces(const std::vector<std::string> &units, size_t n, int room0,
                                bool cont) {
    std::vector<std::string> out;
    size_t i = 0;
    for (bool first = true;; first = false) {
        const size_t room = first ? room0 : STRROOM;
        size_t rest = 0;
        for (size_t j = i; j < n; j++) rest += units[j].size();
        if (!cont && !first && rest <= room) {
            std::string p;
            for (; i < n; i++) p += units[i];
            out.push_back(p);
            return out;
        }
        std::string p;
        for (; i < n && p.size() + units[i].size() <= room - 1; i++) p += units[i];
        out.push_back(p + "&");
        if (cont && i == n) return out;
    }
}

// The cards of a string keyword. One card when the value fits, a longer comment cut at its end.
// Else pieces of the value over CONTINUE cards, every one but the last ending in '&', a doubled
// quote never split, the comment after the last piece. A comment too long for that card takes
// cards of its own: the value's last characters move onto them one a card, each card taking a
// part of the comment split at blanks, so that the last piece still holds the value's end (a
// last piece that is empty or blank ends the value early for CFITSIO 4). A value ending in '&'
// keeps that '&' at the end of its last piece, which a reader takes as text when no CONTINUE
// card follows; `nextcont` says one will, and then the value ends with an empty piece instead.
bool composestring(const layout &k, const std::string &value, const std::string &comm,
                   bool nextcont, std::vector<FITSBuff> &out) {
    std::string s = value;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::vector<std::string> units;
    size_t enclen = 0;
    for (char ch : s) {
        units.emplace_back(ch == '\'' ? 2 : 1, ch);
        enclen += units.back().size();
    }

    FITSBuff card;
    bool tight = false;
    int at = k.hierarch ? hierstart(k, tight) : 10;
    int room0 = CARD - at - 2; // between the quotes of the first card
    const bool guard = !s.empty() && s.back() == '&' && nextcont;
    if (k.hierarch && !tight && enclen > static_cast<size_t>(room0) &&
        enclen <= static_cast<size_t>(room0 + 1) && !guard)
        tight = true, at--, room0++; // one byte more lets it fit on one card
    if (k.hierarch && room0 < 1 && !tight) tight = true, at--, room0++;
    if (room0 < 0 || (room0 < 1 && !s.empty())) return failwith(FT_EBADVALUE);

    if (enclen <= static_cast<size_t>(room0) && !guard) {
        std::string piece;
        for (const auto &u : units) piece += u;
        // Fixed format pads short strings to eight characters, as readers have long expected.
        if (!k.hierarch && !piece.empty() && piece.size() < 8) piece.resize(8, ' ');
        puthead(card, k, tight);
        int end = putpiece(card, at, piece);
        // Comments of fixed-format cards start in column 32, as those of numbers do.
        if (!k.hierarch && end < 30 && !comm.empty()) end = 30;
        putcomment(card, end, comm);
        out.push_back(card);
        return true;
    }

    // The comment's room on a card holding a piece: 0 when too little to be worth a part.
    auto room = [&](size_t card, const std::string &piece) {
        int r = CARD - (card == 0 ? at : 10) - 2 - static_cast<int>(piece.size()) - 3;
        return r > 0 ? static_cast<size_t>(r) : 0;
    };
    const size_t n = units.size();
    std::vector<std::string> ps, notes;
    for (size_t tail = 0;; tail++) {
        // `tail` last units of the value, one a card, after the pieces of the rest.
        std::string rest = comm;
        if (guard || tail > n) {
            // An empty last piece, the comment on cards of '&' pieces before it.
            ps = pieces(units, n, room0, true);
            notes.assign(ps.size(), "");
            const size_t last = ps.size() - 1;
            if (!rest.empty() && room(last, ps[last]) >= 16)
                notes[last] = chunk(rest, room(last, ps[last]), &rest);
            while (rest.size() > 65) {
                ps.emplace_back("&");
                notes.push_back(chunk(rest, 64, &rest));
            }
            ps.emplace_back();
            notes.push_back(rest);
            break;
        }
        ps = pieces(units, n - tail, room0, tail > 0);
        for (size_t j = n - tail; j < n; j++) ps.push_back(units[j] + (j + 1 < n ? "&" : ""));
        notes.assign(ps.size(), "");
        // Parts of the comment from the card of the last piece of the rest on, the last card
        // taking all that is left.
        const size_t from = ps.size() - 1 - tail;
        for (size_t c = from; c < ps.size() && !rest.empty(); c++) {
            size_t r = room(c, ps[c]);
            if (c + 1 == ps.size()) {
                if (rest.size() <= r) notes[c] = rest, rest.clear();
            } else if (r >= 16) {
                notes[c] = chunk(rest, r, &rest);
            }
        }
        if (rest.empty()) break;
    }

    for (size_t p = 0; p < ps.size(); p++) {
        int from;
        if (p == 0) {
            puthead(card, k, tight);
            from = at;
        } else {
            std::memset(card.c, ' ', CARD);
            std::memcpy(card.c, "CONTINUE", 8);
            from = 10;
        }
        putcomment(card, putpiece(card, from, ps[p]), notes[p]);
        out.push_back(card);
    }
    return true;
}

// Commentary cards (COMMENT, HISTORY, blank): the text from byte 8, 72 characters a card.
void composecommentary(const layout &k, const std::string &text, std::vector<FITSBuff> &out) {
    size_t i = 0;
    do {
        FITSBuff card;
        std::memset(card.c, ' ', CARD);
        std::memcpy(card.c, k.name, k.len);
        size_t n = text.size() - i < 72 ? text.size() - i : 72;
        std::memcpy(card.c + 8, text.data() + i, n);
        i += n;
        out.push_back(card);
    } while (i < text.size());
}

// ---- splicing cards ---------------------------------------------------------------------------

// The slot of END (the last card when it is END, else ncard) and the first of the blank cards
// right in front of it.
void reserved(FITSHead fits, int &end, int &blank) {
    end = fits->ncard;
    if (end > 0 && std::memcmp(fits->cards[end - 1].c, "END     ", 8) == 0) end--;
    blank = end;
    static const char blanks[CARD + 1] =
        "                                                                                ";
    while (blank > 0 && std::memcmp(fits->cards[blank - 1].c, blanks, CARD) == 0) blank--;
}

// Room for `need` cards in use: the array grows (one block at a time) when the header owns it.
bool reserve(FITSHead fits, long long need) {
    if (need <= fits->acard) return true;
    if (fits->mem != 1) return failwith(FT_ENOROOM);
    if (need > INT_MAX / CARD - BLOCKCARDS) return failwith(FT_ETOOBIG);
    int acard = static_cast<int>((need + BLOCKCARDS - 1) / BLOCKCARDS * BLOCKCARDS);
    auto *grown =
        static_cast<FITSBuff *>(std::realloc(fits->cards, static_cast<size_t>(acard) * CARD + 1));
    if (!grown) return failwith(FT_ENOMEM);
    ft_cardclr(grown + fits->acard, acard - fits->acard);
    reinterpret_cast<char *>(grown)[static_cast<size_t>(acard) * CARD] = '\0';
    fits->cards = grown;
    fits->acard = acard;
    setdata(fits, static_cast<long long>(acard) * CARD);
    return true;
}

// How many reserved blank cards an edit that replaces [at, at + remove) with nadd cards uses
// up (at most maxeat): those after the edited cards, as many as the header would grow by.
int eatable(FITSHead fits, int at, int remove, int nadd, int maxeat) {
    int end, blank;
    reserved(fits, end, blank);
    int from = blank > at + remove ? blank : at + remove;
    int avail = end > from ? end - from : 0, grow = nadd - remove;
    int eat = grow < avail ? grow : avail;
    if (eat > maxeat) eat = maxeat;
    return eat > 0 ? eat : 0;
}

// Replaces cards [at, at + remove) by add[0 .. nadd), first removing `eat` reserved blank cards
// in front of END. Room must have been reserved.
void splice(FITSHead fits, int at, int remove, const FITSBuff *add, int nadd, int eat) {
    FITSBuff *cards = fits->cards;
    const int before = fits->ncard;
    if (eat > 0) {
        int end, blank;
        reserved(fits, end, blank);
        std::memmove(cards + end - eat, cards + end, static_cast<size_t>(fits->ncard - end) * CARD);
        fits->ncard -= eat;
    }
    // Cards replaced one for one under the same keywords (a value rewritten in place) leave the
    // keyword index and the table of full names as they are.
    bool same = eat == 0 && nadd == remove;
    for (int i = 0; same && i < nadd; i++) same = keyword(cards + at + i) == keyword(add + i);
    std::memmove(cards + at + nadd, cards + at + remove,
                 static_cast<size_t>(fits->ncard - at - remove) * CARD);
    if (nadd) std::memcpy(cards + at, add, static_cast<size_t>(nadd) * CARD);
    fits->ncard += nadd - remove;
    if (fits->ncard < before) ft_cardclr(cards + fits->ncard, before - fits->ncard);
    if (!same) dropindex(fits);
}

// Where a new keyword goes: after its numbered relative with the greatest number below its own,
// else before the one with the smallest number above; -1 when it has none (a name not ending in
// digits has none).
int besiderelatives(FITSHead fits, const char *norm) {
    int len = static_cast<int>(std::strlen(norm)), root = len;
    while (root > 0 && isdigitc(norm[root - 1])) root--;
    if (root == len || root == 0 || len - root > 9) return -1;
    const long number = std::strtol(norm + root, nullptr, 10);
    int below = -1, above = -1;
    long nbelow = -1, nabove = 0;
    cardname nm;
    for (int s = 0; s < fits->ncard;) {
        readname(fits->cards + s, nm);
        int n = extent(fits, s);
        if (nm.len >= root && nm.len - root <= 9 && std::memcmp(nm.name, norm, root) == 0) {
            int d = root;
            while (d < nm.len && isdigitc(nm.name[d])) d++;
            if (d == nm.len && !commentaryname(nm.name)) {
                long k = nm.len > root ? std::strtol(nm.name + root, nullptr, 10) : 0;
                if (k < number && k >= nbelow) below = s + n, nbelow = k;
                if (k > number && (above < 0 || k < nabove)) above = s, nabove = k;
            }
        }
        s += n > 0 ? n : 1;
    }
    return below >= 0 ? below : above;
}

} // namespace

extern "C" int ft_keyset(FITSHead fits, const char *name, FITSType type, const void *value,
                         int prec, const char *comm, int where, const char *rel) noexcept {
    try {
        if (!fits || !fits->cards || fits->ncard <= 0) return failwith(FT_EARG), -1;
        bool word;
        char norm[CARD];
        const int kind = normname(name, norm, CARD, &word);
        if (!kind) return failwith(FT_EBADKEY), -1;
        const bool commentary = commentaryname(norm);
        if (commentary != (type == FT_COMMENT) || !std::strcmp(norm, "CONTINUE"))
            return failwith(type == FT_COMMENT && !commentary ? FT_EARG : FT_EBADKEY), -1;
        if (where != FT_KEEP && where != FT_AFTER && where != FT_BEFORE)
            return failwith(FT_EARG), -1;

        // The keyword present, and the one it goes beside.
        const int present = commentary ? -1 : findname(fits, norm);
        const int pcards = present >= 0 ? extent(fits, present) : 0;
        int target = -1; // where the cards go when the keyword moves or is new
        if (where != FT_KEEP) {
            char relnorm[CARD];
            if (!rel) return failwith(FT_EARG), -1;
            if (!lookupname(rel, relnorm)) return -1;
            int r = findname(fits, relnorm);
            if (r < 0) return failwith(FT_ENOKEY), -1;
            target = where == FT_AFTER ? r + extent(fits, r) : r;
        }

        // The comment: the present one kept, or the caller's.
        std::string comment;
        if (comm == FT_Comment) {
            if (present >= 0) {
                FITSKey old{};
                if (!fillkey(fits, present, &old)) return -1;
                comment = old.comment;
                ft_keyclear(&old);
            }
        } else if (comm) {
            size_t n = std::strlen(comm);
            if (!printable(comm, n)) return failwith(FT_EBADVALUE), -1;
            comment = comm;
            while (!comment.empty() && comment.back() == ' ') comment.pop_back();
            comment.erase(0, comment.find_first_not_of(' ') == std::string::npos
                                 ? comment.size()
                                 : comment.find_first_not_of(' '));
        }

        // Where it goes: in place, at the target, beside its relatives, or in front of END (in
        // the reserved blank cards).
        const bool moving = present >= 0 && target >= 0;
        int at, remove = 0;
        if (present >= 0 && target < 0) {
            at = present, remove = pcards;
        } else if (target >= 0) {
            at = target;
        } else {
            int end, blank;
            reserved(fits, end, blank);
            at = commentary ? -1 : besiderelatives(fits, norm);
            if (at < 0) at = blank;
        }
        int nextslot = moving ? target : at + remove;
        if (moving && nextslot >= present && nextslot <= present + pcards)
            nextslot = present + pcards; // beside itself: what follows it now follows it then
        const bool nextcont =
            nextslot < fits->ncard && std::memcmp(fits->cards[nextslot].c, "CONTINUE", 8) == 0;

        // The cards.
        cardname old;
        if (present >= 0) readname(fits->cards + present, old);
        layout k{norm, static_cast<int>(std::strlen(norm)),
                 present >= 0 ? old.hierarch : kind == 1};
        std::vector<FITSBuff> cards;
        if (type == FT_STRING || type == FT_COMMENT) {
            if (!value) return failwith(FT_EARG), -1;
            const char *s = static_cast<const char *>(value);
            size_t n = std::strlen(s);
            if (!printable(s, n)) return failwith(FT_EBADVALUE), -1;
            if (type == FT_COMMENT)
                composecommentary(k, std::string(s, n), cards);
            else if (!composestring(k, std::string(s, n), comment, nextcont, cards))
                return -1;
        } else {
            std::string text;
            if (!valuetext(type, value, prec, text)) return -1;
            if (!composevalue(k, type, text, comment, cards)) return -1;
        }
        const int nadd = static_cast<int>(cards.size());

        // Room first, so that nothing changes when there is none.
        const int grow = nadd - remove - (moving ? pcards : 0);
        int eat;
        if (moving) {
            // Out of the old place, then into the new one. The reserved blank cards lie past
            // the keyword, so removing it leaves as many of them after the target.
            int t = target >= present + pcards ? target - pcards : target;
            if (target >= present && target <= present + pcards) t = present; // beside itself
            eat = eatable(fits, target, 0, nadd, grow);
            if (!reserve(fits, static_cast<long long>(fits->ncard) + grow - eat)) return -1;
            splice(fits, present, pcards, nullptr, 0, 0);
            splice(fits, t, 0, cards.data(), nadd, eat);
            at = t;
        } else {
            eat = eatable(fits, at, remove, nadd, nadd);
            if (!reserve(fits, static_cast<long long>(fits->ncard) + nadd - remove - eat))
                return -1;
            splice(fits, at, remove, cards.data(), nadd, eat);
        }
        seterror(FT_ENONE);
        return at;
    } catch (const std::bad_alloc &) {
        return failwith(FT_ENOMEM), -1;
    }
}

extern "C" int ft_keydel(FITSHead fits, const char *name, int all) noexcept {
    char norm[CARD];
    if (!lookupname(name, norm)) return -1;
    if (!fits || !fits->cards) return failwith(FT_EARG), -1;
    const int len = static_cast<int>(std::strlen(norm));
    int removed = 0;
    if (!all) {
        int slot = findname(fits, norm);
        if (slot >= 0) {
            splice(fits, slot, extent(fits, slot), nullptr, 0, 0);
            removed = 1;
        }
    } else {
        // One pass: the keywords kept move down over the ones removed.
        FITSBuff *cards = fits->cards;
        const int before = fits->ncard;
        int out = 0;
        cardname nm;
        for (int s = 0; s < before;) {
            int n = extent(fits, s);
            if (n <= 0) n = 1;
            readname(cards + s, nm);
            if (samename(nm, norm, len)) {
                removed++;
            } else {
                if (out != s) std::memmove(cards + out, cards + s, static_cast<size_t>(n) * CARD);
                out += n;
            }
            s += n;
        }
        if (removed) {
            fits->ncard = out;
            ft_cardclr(cards + out, before - out);
            dropindex(fits);
        }
    }
    seterror(FT_ENONE);
    return removed;
}
