// fuzz_header.cpp -- a header made over the input (blank-padded to whole blocks), decoded,
// searched by index and by scan, edited with names, values and positions taken from the input,
// copied, put in primary form, merged with itself, written out and read back.
#include "kelpa.h"
#include "memchan.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace {

constexpr int CARD = 80, BLOCK = 2880, BLOCKCARDS = 36;
constexpr int KEEPBLOCKS = 25; // header blocks read before all-HISTORY blocks are dropped

Tcl_Channel devnull;

// Reads a text to its NUL, so that an unterminated one is caught.
void touch(const char *s) {
    static volatile size_t sink;
    sink = std::strlen(s);
}

bool iskeyword(const char *c, const char *key) {
    char k[8];
    std::memset(k, ' ', 8);
    std::memcpy(k, key, std::strlen(key));
    return std::memcmp(c, k, 8) == 0;
}

// A printf format of one conversion and nothing else: "%w.p<conv>" or "%w<conv>".
bool onefield(const char *f) {
    if (*f++ != '%') return false;
    while (*f >= '0' && *f <= '9') f++;
    if (*f == '.')
        for (f++; *f >= '0' && *f <= '9';) f++;
    for (const char *conv : {"s", "u", "f", "e", "d", "lld", "c", "o", "x"})
        if (std::strcmp(f, conv) == 0) return true;
    return false;
}

// The structure every header keeps, whatever was done to it.
void wellformed(FITSHead h) {
    using fz::expect;
    expect(h != nullptr, "null header");
    expect(h->cards != nullptr, "no cards");
    expect(h->ncard >= 0 && h->ncard <= h->acard, "ncard outside 0..acard");
    expect(h->rfcount >= 1, "reference count");
    if (h->index) {
        for (int i = 0; i < h->ncard; i++) {
            std::ptrdiff_t at = h->index[i] - h->cards;
            expect(at >= 0 && at < h->ncard, "index entry outside the cards in use");
        }
    }
    if (FITSBasic b = h->basic) {
        expect(b->naxes >= 0 && b->naxes <= 10, "naxes");
        expect(b->name != nullptr, "basic name");
        touch(b->name);
        if (b->hduname) touch(b->hduname);
        if (b->databytes >= 0) {
            expect(b->databloks >= 0 &&
                       static_cast<long long>(b->databloks) * BLOCK >= b->databytes,
                   "data blocks hold the data bytes");
            expect(b->datapixls >= 0, "data pixels");
        } else {
            expect(b->datapixls == -1 && b->databloks == -1, "too large: all three -1");
        }
    }
    if (FITSTable t = h->table) {
        expect(t->tfields >= 1 && t->tfields <= 999 && t->col, "tfields");
        for (int i = 0; i < t->tfields; i++) {
            const _FITSTCol &c = t->col[i];
            for (const char *s : {c.format, c.vla, c.name, c.unit, c.disp, c.ablank})
                if (s) touch(s);
            expect(c.format != nullptr && onefield(c.format), "column format");
        }
    }
}

// A keyword field of letters, digits, hyphens, underscores and blanks.
bool keychars(const char *c) {
    for (int i = 0; i < 8; i++) {
        unsigned char b = static_cast<unsigned char>(c[i]);
        if (!std::isalnum(b) && b != '-' && b != '_' && b != ' ') return false;
    }
    return true;
}

// A block a reader takes for header text: one card or more with such a keyword field.
bool textblock(const char *blk) {
    for (int i = 0; i < BLOCKCARDS; i++)
        if (keychars(blk + i * CARD)) return true;
    return false;
}

// The cards a reader gives back for `bytes` written in whole blocks: blocks up to the one with
// the first END, less the all-HISTORY blocks a reader drops after KEEPBLOCKS kept blocks.
// Empty when there is no END, when the first card does not start with a keyword and blanks,
// or when a block before END is not header text.
std::string readback(const std::string &bytes) {
    if (bytes.size() < BLOCK || !keychars(bytes.data())) return {};
    const std::string key(bytes.data(), 8);
    const size_t end = key.find(' ');
    if (end != std::string::npos && key.find_first_not_of(' ', end) != std::string::npos)
        return {};
    std::string kept;
    int nkept = 0;
    for (size_t b = 0; b + BLOCK <= bytes.size(); b += BLOCK) {
        const char *blk = bytes.data() + b;
        if (!textblock(blk)) return {};
        nkept++;
        int hist = 0;
        for (int i = 0; i < BLOCKCARDS; i++) {
            const char *c = blk + i * CARD;
            if (iskeyword(c, "END")) return kept + std::string(blk, (i + 1) * CARD);
            if (std::memcmp(c, "HISTORY", 7) == 0) hist++;
        }
        if (nkept > KEEPBLOCKS && hist == BLOCKCARDS)
            nkept--;
        else
            kept.append(blk, BLOCK);
    }
    return {};
}

// Writes h to /dev/null, to a memory file (and reads it back: the cards a reader must see), and
// to a memory file that fills up after `room` bytes (the write must fail when that is too few).
void writeread(FITSHead h, size_t room) {
    using fz::expect;
    expect(ft_headwrite(devnull, h) == 1, "write to /dev/null");

    fz::Mem out;
    Tcl_Channel w = fz::open(out, TCL_WRITABLE, true);
    int ok = ft_headwrite(w, h);
    Tcl_Close(nullptr, w);
    expect(ok == 1, "write to memory");
    const size_t whole = static_cast<size_t>((h->ncard + BLOCKCARDS - 1) / BLOCKCARDS) * BLOCK;
    expect(out.out.size() == whole, "written size is whole blocks of the cards in use");
    expect(std::memcmp(out.out.data(), h->cards, static_cast<size_t>(h->ncard) * CARD) == 0,
           "written cards");

    std::string want = readback(out.out);
    fz::Mem in;
    in.data = out.out.data();
    in.size = out.out.size();
    Tcl_Channel r = fz::open(in, TCL_READABLE, true);
    FITSHead back = ft_headread(r);
    Tcl_Close(nullptr, r);
    if (want.empty()) {
        expect(back == nullptr, "a header without END reads back");
    } else {
        expect(back != nullptr, "header does not read back");
        wellformed(back);
        expect(static_cast<size_t>(back->ncard) * CARD == want.size() &&
                   std::memcmp(back->cards, want.data(), want.size()) == 0,
               "cards read back differ");
        expect(back->data % BLOCK == 0 && back->data <= static_cast<int>(out.out.size()),
               "data position");
        ft_headfree(back, 1);
    }

    if (room < whole) {
        fz::Mem full;
        full.room = room;
        Tcl_Channel f = fz::open(full, TCL_WRITABLE, true);
        expect(ft_headwrite(f, h) == 0, "a write to a full file reports success");
        Tcl_Close(nullptr, f);
    }
}

// Keyword names the edits use: the described ones, commentary, END, and odd ones.
const char *const NAMES[] = {
    "SIMPLE", "XTENSION", "BITPIX",  "NAXIS",    "NAXIS1", "NAXIS2", "EXTEND",   "EXTNAME",
    "EXTVER", "PCOUNT",   "GCOUNT",  "BSCALE",   "BZERO",  "BLANK",  "TFIELDS",  "TFORM",
    "TTYPE",  "TBCOL",    "TSCAL",   "TZERO",    "TNULL",  "TDISP",  "LTM1_1",   "DTV",
    "GROUPS", "HISTORY",  "COMMENT", "CONTINUE", "",       "END",    "        ", "LONGKEYWORDNAME"};

// Takes a keyword name: one of NAMES, or a text of the input.
std::string takename(FuzzedDataProvider &in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(12);
    return NAMES[in.ConsumeIntegralInRange<size_t>(0, std::size(NAMES) - 1)];
}

int takenumber(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return 0;
    case 1:
        return in.ConsumeIntegralInRange(1, 12);
    default:
        return in.ConsumeIntegral<int>();
    }
}

// A position to insert after: none, a card in use, or pointers that are not a card in use (the
// library must refuse those).
FITSCard takehere(FuzzedDataProvider &in, FITSHead h, FITSBuff &stray, bool &valid) {
    valid = true;
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
        return nullptr;
    case 1:
        valid = false;
        return &stray;
    case 2:
        valid = false;
        return h->cards + h->ncard; // the first slot not in use
    case 3:
        valid = false;
        return reinterpret_cast<FITSCard>(h->cards->c + 1); // inside a card
    default:
        if (h->ncard == 0) return nullptr;
        return h->cards + in.ConsumeIntegralInRange(0, h->ncard - 1);
    }
}

// One edit; an edit that fails must leave the cards as they were.
void edit(FuzzedDataProvider &in, FITSHead h) {
    using fz::expect;
    const int before = h->ncard;
    const std::string cards(h->cards->c, static_cast<size_t>(h->acard) * CARD);

    std::string name = takename(in);
    int n = takenumber(in);
    std::string text = in.ConsumeRandomLengthString(90);
    const char *comm = nullptr;
    std::string commtext;
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 1:
        comm = FT_Comment;
        break;
    case 2:
        commtext = in.ConsumeRandomLengthString(90);
        comm = commtext.c_str();
        break;
    }
    int ivalue = in.ConsumeIntegral<int>();
    double rvalue = in.ConsumeFloatingPoint<double>();
    int prec = in.ConsumeIntegralInRange(-5, 70);
    FITSBuff stray;
    std::memset(stray.c, ' ', CARD);
    bool valid = true;

    FITSCard got = nullptr;
    bool adds = false; // the edit adds a card when it succeeds (and is not a rewrite)
    const char *nm = name.c_str();
    const int op = in.ConsumeIntegralInRange(0, 17);
    switch (op) {
    case 0:
        got = ft_headsetl(h, nm, n, ivalue, comm, in.ConsumeBool());
        break;
    case 1:
        got = ft_headseti(h, nm, n, ivalue, comm, in.ConsumeBool());
        break;
    case 2:
        got = ft_headsetr(h, nm, n, rvalue, prec, comm, in.ConsumeBool());
        break;
    case 3:
        got = ft_headsets(h, nm, n, text.c_str(), comm, in.ConsumeBool());
        break;
    case 4:
        got = ft_headinsl(h, nm, n, ivalue, comm, takehere(in, h, stray, valid)), adds = true;
        break;
    case 5:
        got = ft_headinsi(h, nm, n, ivalue, comm, takehere(in, h, stray, valid)), adds = true;
        break;
    case 6:
        got = ft_headinsr(h, nm, n, rvalue, prec, comm, takehere(in, h, stray, valid)), adds = true;
        break;
    case 7:
        got = ft_headinss(h, nm, n, text.c_str(), comm, takehere(in, h, stray, valid)), adds = true;
        break;
    case 8:
        got = ft_headinsv(h, nm, n, text.c_str(), comm, takehere(in, h, stray, valid)), adds = true;
        break;
    case 9:
        got = ft_headappr(h, nm, n, rvalue, prec, comm), adds = true;
        break;
    case 10:
        got = ft_headapps(h, nm, n, text.c_str(), comm), adds = true;
        break;
    case 11:
        got = ft_headappv(h, nm, n, text.c_str(), comm), adds = true;
        break;
    case 12:
        got = ft_headdel(h, nm, n);
        if (got) expect(h->ncard == before - 1, "a delete removes one card");
        break;
    case 13: {
        // A raw card of the input, placed after a position.
        FITSBuff raw;
        std::memset(raw.c, ' ', CARD);
        std::memcpy(raw.c, text.data(), text.size() < 80 ? text.size() : 80);
        got = ft_cardins(h, &raw, takehere(in, h, stray, valid)), adds = true;
        if (got) expect(std::memcmp(got->c, raw.c, CARD) == 0, "inserted card text");
        break;
    }
    case 14: {
        // A card of the header itself, inserted again (it may move while the array grows).
        if (h->ncard == 0) break;
        FITSCard c = h->cards + in.ConsumeIntegralInRange(0, h->ncard - 1);
        FITSBuff copy = *c;
        got = ft_cardins(h, c, takehere(in, h, stray, valid)), adds = true;
        if (got) expect(std::memcmp(got->c, copy.c, CARD) == 0, "self insert text");
        break;
    }
    case 15: {
        FITSCard c = takehere(in, h, stray, valid);
        got = ft_carddel(h, c);
        if (!c || !valid) expect(got == nullptr, "delete of a card not in use");
        break;
    }
    case 16:
        got = ft_headfind(h, nm, n, 1);
        break;
    case 17: {
        // Lookups in both forms agree on an exact match.
        int m1 = 0, m2 = 0;
        FITSCard a = ft_headfindseq(h, nm, n, &m1);
        FITSCard b = ft_headfindidx(h, nm, n, &m2);
        if (a) expect(a >= h->cards && a < h->cards + h->ncard, "scan result in use");
        if (b) expect(b >= h->cards && b < h->cards + h->ncard, "index result in use");
        if (m2) expect(b && std::memcmp(b->c, a ? a->c : b->c, 5) == 0, "index match");
        return;
    }
    }
    if (!valid && adds) expect(got == nullptr, "insert after a card not in use");
    if (got) {
        // A delete gives the slot of the card deleted, which is past the cards in use when that
        // card was the last.
        const bool del = op == 12 || op == 15;
        expect(got >= h->cards && got < h->cards + h->ncard + (del ? 1 : 0),
               "result is a card in use");
        if (adds) expect(h->ncard == before + 1, "an insert adds one card");
    } else {
        // Nothing done: not one byte changed.
        expect(h->ncard == before, "failed edit changed the card count");
        expect(static_cast<size_t>(h->acard) * CARD == cards.size() &&
                   std::memcmp(h->cards->c, cards.data(), cards.size()) == 0,
               "failed edit changed the cards");
    }
    wellformed(h);
}

// Keywords whose index order is total: numbered ones (byte 5 a digit 1-9, digits then blanks,
// no digit right after the keyword) and the rest with byte 5 neither a digit nor a sign.
bool plainkeyword(const char *c) {
    char b5 = c[5];
    if (b5 == '+' || b5 == '-' || b5 == '0') return false;
    if (b5 >= '1' && b5 <= '9') {
        int i = 5;
        while (i < 8 && c[i] >= '0' && c[i] <= '9') i++;
        for (int j = i; j < 8; j++)
            if (c[j] != ' ') return false;
        if (i == 8 && c[8] >= '0' && c[8] <= '9') return false;
    }
    return true;
}

// Every card in use found by the index, and by the index as by the scan when the keyword order
// is total.
void lookups(FITSHead h) {
    using fz::expect;
    ft_headindex(h);
    wellformed(h);
    bool total = true;
    for (int i = 0; i < h->ncard; i++) total &= plainkeyword(h->cards[i].c);
    const int limit = h->ncard < 400 ? h->ncard : 400;
    for (int i = 0; i < limit; i++) {
        FITSCard key = h->cards + i;
        int mi = 0, ms = 0;
        FITSCard a = ft_cardfindidx(h, key, &mi);
        FITSCard b = ft_cardfindseq(h, key, &ms);
        expect(ms == 1 && b && std::memcmp(b->c, key->c, 8) == 0, "scan misses a card in use");
        if (a) {
            expect(a >= h->cards && a < h->cards + h->ncard, "index result in use");
            if (mi) {
                FITSCard pa = a, pk = key;
                expect(ft_compare(&pa, &pk) == 0, "index match of another keyword");
            }
        }
        if (total) expect(mi == 1 && a == b, "index and scan disagree");
    }
}

// Typed getters of the keywords every description reads.
void getters(FITSHead h) {
    static const char *const keys[] = {"SIMPLE",  "XTENSION", "BITPIX",  "NAXIS",   "EXTEND",
                                       "EXTNAME", "EXTVER",   "HDUNAME", "PCOUNT",  "GCOUNT",
                                       "BSCALE",  "BZERO",    "BLANK",   "TFIELDS", "GROUPS",
                                       "END",     "HISTORY",  "COMMENT", ""};
    FITSCard card;
    for (const char *k : keys) {
        for (int n : {0, 2, -1}) {
            ft_headgetl(h, k, n, 0, &card);
            ft_headgeti(h, k, n, 0, &card);
            ft_headgetr(h, k, n, 0.0, &card);
            std::free(ft_headgets(h, k, n, nullptr, &card));
            std::free(ft_headgets(h, k, n, "dflt", nullptr));
            const char *v = ft_headget(h, k, n, &card);
            fz::expect(std::strlen(v) <= 72, "value text longer than a card");
        }
    }
}

// The number of cards a merge of h with itself appends: its commentary cards (not the last
// card, nor a leading SIMPLE or XTENSION).
int commentary(FITSHead h) {
    int k = 0;
    for (int i = 0; i < h->ncard - 1; i++) {
        const char *c = h->cards[i].c;
        if (i == 0 && (std::memcmp(c, "SIMPLE  ", 8) == 0 || std::memcmp(c, "XTENSION", 8) == 0))
            continue;
        if (std::memcmp(c, "HISTORY ", 8) == 0 || std::memcmp(c, "COMMENT ", 8) == 0 ||
            std::memcmp(c, "CONTINUE ", 9) == 0 || std::memcmp(c, "        ", 8) == 0)
            k++;
    }
    return k;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fz::defaultmaxlen(argc, argv, 8 * BLOCK);
    Tcl_FindExecutable((*argv)[0]);
    devnull = Tcl_OpenFileChannel(nullptr, "/dev/null", "w", 0644);
    if (!devnull) fz::fail("cannot open /dev/null");
    Tcl_SetChannelOption(nullptr, devnull, "-translation", "binary");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using fz::expect;
    if (size > 64 * BLOCK) return 0;
    // The caller's block: the input, blanks to whole blocks, nothing after it.
    const size_t bytes = size ? (size + BLOCK - 1) / BLOCK * BLOCK : BLOCK;
    char *block = static_cast<char *>(std::malloc(bytes));
    std::memset(block, ' ', bytes);
    if (size) std::memcpy(block, data, size);

    FITSHead h = ft_headinit(block, static_cast<int>(bytes));
    wellformed(h);
    expect(h->mem == 4 && static_cast<size_t>(h->acard) * CARD <= bytes, "header over the block");
    expect(h->ncard >= 1 && iskeyword(h->cards[h->ncard - 1].c, "END"), "END closes the header");

    ft_syncdata(h);
    wellformed(h);
    getters(h);
    lookups(h);

    // A copy owns its cards and can grow: the edits run on both.
    FITSHead copy = ft_headcopy(h);
    wellformed(copy);
    expect(copy->ncard == h->ncard && copy->acard == h->acard &&
               std::memcmp(copy->cards, h->cards, static_cast<size_t>(h->acard) * CARD) == 0,
           "copy differs");
    expect(copy->mem == 1, "copy owns its cards");

    FuzzedDataProvider in(data, size);
    for (int k = in.ConsumeIntegralInRange(0, 12); k > 0 && in.remaining_bytes() > 0; k--) {
        edit(in, in.ConsumeBool() ? h : copy);
    }
    ft_synchead(h);
    wellformed(h);
    ft_syncdata(h);
    wellformed(h);
    ft_synchead(copy);
    ft_syncdata(copy);
    wellformed(copy);
    getters(copy);
    lookups(copy);

    FITSHead prim = ft_primary(copy);
    wellformed(prim);
    ft_syncdata(prim);
    wellformed(prim);

    FITSHead merged = ft_headmerge(copy, copy, in.ConsumeBool());
    wellformed(merged);
    expect(merged->ncard == copy->ncard + commentary(copy),
           "merge with itself adds only commentary");

    // A merge with a header that does not own its cards, in the other direction.
    FITSHead both = ft_headmerge(h, prim, in.ConsumeBool());
    wellformed(both);

    const size_t room = in.ConsumeIntegralInRange<size_t>(0, 6 * BLOCK);
    for (FITSHead x : {h, copy, prim, merged, both}) writeread(x, room);

    for (FITSHead x : {both, merged, prim, copy, h}) ft_headfree(x, 1);
    std::free(block);
    return 0;
}
