// kelpatcl.cpp -- the `kelpa` command, which makes header objects, and the object command of
// each header: one ordered table of subcommands drives both the dispatch and the usage listing.
#include "kelpatcl.h"
#include "kelpa_int.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// ---- reference counting ------------------------------------------------------------------
// Every holder of a header (an object command, a running subcommand) takes one reference and
// gives it back through these two; the last release frees the header.

void acquire(FITSHead fits) {
    fits->rfcount++;
}
void release(FITSHead fits) {
    ft_headfree(fits, 1);
}

// ---- results -----------------------------------------------------------------------------

// A failure: the message, and errorCode {KELPA kind ?detail?}.
int fail(Tcl_Interp *interp, const char *msg, const char *kind, const char *detail = nullptr) {
    Tcl_SetStringObj(kelpa_result(interp), msg, -1);
    Tcl_SetErrorCode(interp, "KELPA", kind, detail, static_cast<char *>(nullptr));
    return TCL_ERROR;
}

// A message in three pieces.
int fail3(Tcl_Interp *interp, const char *a, const char *b, const char *c, const char *kind,
          const char *detail = nullptr) {
    Tcl_Obj *r = kelpa_result(interp);
    Tcl_SetStringObj(r, a, -1);
    Tcl_AppendStringsToObj(r, b, c, static_cast<char *>(nullptr));
    Tcl_SetErrorCode(interp, "KELPA", kind, detail, static_cast<char *>(nullptr));
    return TCL_ERROR;
}

// A failure of the library: the classic message, and the kind of the reason it gave.
int libfail(Tcl_Interp *interp, const char *msg) {
    const int code = ft_error();
    const char *detail = code == FT_EIO ? Tcl_ErrnoMsg(Tcl_GetErrno()) : ft_strerror(code);
    return fail(interp, msg, kelpa_kind(code), detail);
}

// Bytes as a Tcl value, one character per byte (card text may hold any byte, NUL included).
void setbytes(Tcl_Interp *interp, const char *bytes, size_t n) {
    Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes),
                                                 static_cast<int>(n)));
}

constexpr const char *UNKNOWN = "\tUnknown command : kelpa ??";

int unknown(Tcl_Interp *interp) {
    Tcl_AppendResult(interp, UNKNOWN, static_cast<char *>(nullptr));
    Tcl_SetErrorCode(interp, "KELPA", "USAGE", static_cast<char *>(nullptr));
    return TCL_ERROR;
}

// ---- the kelpa command --------------------------------------------------------------------

// Counter of generated object names, shared by every interpreter of the process.
std::atomic<int> NTclObj{0};

// Registers the object command `name`, which takes over the caller's reference to fits.
int makeobject(Tcl_Interp *interp, const char *name, FITSHead fits) {
    if (!Tcl_CreateObjCommand(interp, name, KelpaObjObj, fits, KelpaObjDel)) {
        release(fits);
        return fail(interp, "cannot create command", "BADARG");
    }
    return TCL_OK;
}

// A header over a copy of the text, so it never points into a Tcl value. The copy is padded
// with blanks to whole blocks (at least one), which bounds the search for END; the header then
// owns and may grow it.
FITSHead headfromtext(const char *text, size_t size) {
    if (size > static_cast<size_t>(INT32_MAX - 2 * kelpa::BLOCK)) return nullptr;
    const int len = static_cast<int>(size);
    int bytes = (len + kelpa::BLOCK - 1) / kelpa::BLOCK * kelpa::BLOCK;
    if (bytes == 0) bytes = kelpa::BLOCK;
    char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(bytes) + 1));
    if (!buf) return nullptr;
    std::memcpy(buf, text, static_cast<size_t>(len));
    std::memset(buf + len, ' ', static_cast<size_t>(bytes - len));
    buf[bytes] = '\0';
    FITSHead fits = ft_headinit(buf, bytes);
    if (!fits) {
        std::free(buf);
        return nullptr;
    }
    fits->mem = 1;
    buf[static_cast<size_t>(fits->acard) * kelpa::CARD] = '\0';
    // Without END the header holds END alone: the rest of the text is not left behind it, to
    // be written out as its fill.
    if (fits->data == 0) ft_cardclr(fits->cards + 1, fits->acard - 1);
    return fits;
}

// ---- the object command: one call ----------------------------------------------------------

using Call = KelpaCall;

constexpr int NEXT = -1; // a handler's answer "not mine": the walk goes on

// ---- ?value? accessors ---------------------------------------------------------------------

enum class Ty : unsigned char {
    integer, // int, Tcl integer (32-bit words only)
    real,    // double
    boolean, // int, read and set as a Tcl boolean
    string,  // malloc'd char *, owned by the record; bytes, one character each
    present, // a description pointer: 1 when there is one; read only
    cards,   // the header's card array as bytes; read only
    count,   // the header's cards in use: 0..acard
    wide,    // a long long with a classic int companion (Field::classic, Field::shown)
};

// How a classic 32-bit field shows its exact 64-bit companion.
enum class Shown : unsigned char {
    none,
    minus1,    // the value when it fits 32 bits, else -1 (positions)
    saturated, // saturated at the 32-bit range (counts)
    unitsize,  // the three sizes of a data unit, -1 together when one passes 32 bits
};

struct Field {
    const char *name;    // the column field's name (column accessors)
    Ty type;             //
    size_t offset;       // byte offset of the field in its record (Ty::wide: the 64-bit one)
    const char *rolabel; // read-only fields: the name in the refusal text; null when settable
    size_t classic = 0;  // Ty::wide: byte offset of the classic 32-bit companion
    Shown shown = Shown::none;
};

// What a classic field shows of an exact value.
int showclassic(long long v, Shown how) {
    if (how == Shown::saturated)
        return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int(v);
    return kelpa::classic32(v);
}

// A wide field's value: the exact one, unless a C caller edited the classic one to differ.
long long getwide(const char *base, const Field &f) {
    const long long w = *reinterpret_cast<const long long *>(base + f.offset);
    const int classic = *reinterpret_cast<const int *>(base + f.classic);
    if (f.shown == Shown::unitsize) {
        // The three sizes go together: the exact ones while the classic ones show them.
        const auto *b = reinterpret_cast<const _FITSBasic *>(base);
        const kelpa::UnitSizes z = kelpa::unitsizes(b);
        const size_t at = f.offset;
        return at == offsetof(_FITSBasic, datapixls64)   ? z.pixls
               : at == offsetof(_FITSBasic, databytes64) ? z.bytes
                                                         : z.bloks;
    }
    return classic == showclassic(w, f.shown) ? w : classic;
}

void setwide(char *base, const Field &f, long long v) {
    *reinterpret_cast<long long *>(base + f.offset) = v;
    if (f.shown != Shown::unitsize) {
        *reinterpret_cast<int *>(base + f.classic) = showclassic(v, f.shown);
        return;
    }
    // The classic sizes show the exact ones again, all three together.
    auto *b = reinterpret_cast<_FITSBasic *>(base);
    const bool fits32 = b->databytes64 <= INT32_MAX && b->datapixls64 <= INT32_MAX;
    b->datapixls = fits32 ? static_cast<int>(b->datapixls64) : -1;
    b->databytes = fits32 ? static_cast<int>(b->databytes64) : -1;
    b->databloks = fits32 ? static_cast<int>(b->databloks64) : -1;
}

// Stores a malloc'd copy of the value's bytes in *s, freeing the string it held.
int setstring(Tcl_Interp *ip, Tcl_Obj *value, char **s) {
    std::string bytes;
    if (!kelpa_bytes(ip, value, bytes, "value")) return TCL_ERROR;
    char *copy = strdup(bytes.c_str());
    if (!copy) return fail(ip, "not enough memory", "NOMEM");
    std::free(*s);
    *s = copy;
    return TCL_OK;
}

// Gets (value null) or sets one field of the record at `base`.
int accessfield(Call &c, char *base, const Field &f, Tcl_Obj *value) {
    Tcl_Interp *ip = c.interp;
    char *p = base + f.offset;
    if (!value) {
        switch (f.type) {
        case Ty::integer:
        case Ty::count:
            return GetObj_int(ip, *reinterpret_cast<int *>(p));
        case Ty::wide:
            Tcl_SetWideIntObj(kelpa_result(ip), getwide(base, f));
            return TCL_OK;
        case Ty::real:
            return GetObj_double(ip, *reinterpret_cast<double *>(p));
        case Ty::boolean:
            return GetObj_bool(ip, *reinterpret_cast<int *>(p));
        case Ty::string: {
            const char *str = *reinterpret_cast<char **>(p);
            Tcl_SetObjResult(ip, kelpa_newbytes(str ? str : "", str ? std::strlen(str) : 0));
            return TCL_OK;
        }
        case Ty::present:
            return GetObj_bool(ip, *reinterpret_cast<void **>(p) != nullptr);
        case Ty::cards: {
            // Every allocated card, byte for byte (a NUL inside a card included).
            const char *cards = c.fits->cards ? c.fits->cards->c : nullptr;
            size_t n =
                cards && c.fits->acard > 0 ? static_cast<size_t>(c.fits->acard) * kelpa::CARD : 0;
            setbytes(ip, cards ? cards : "", n);
            return TCL_OK;
        }
        }
        return TCL_ERROR;
    }
    if (f.rolabel) return fail3(ip, "can't set kelpa ", f.rolabel, ": its read only", "READONLY");
    switch (f.type) {
    case Ty::integer:
        return kelpa_int32(ip, value, reinterpret_cast<int *>(p));
    case Ty::wide: {
        Tcl_WideInt v;
        if (Tcl_GetWideIntFromObj(ip, value, &v) != TCL_OK) return TCL_ERROR;
        setwide(base, f, v);
        return TCL_OK;
    }
    case Ty::real:
        return SetObj_double(ip, value, reinterpret_cast<double *>(p));
    case Ty::boolean:
        return SetObj_bool(ip, value, reinterpret_cast<int *>(p));
    case Ty::string:
        return setstring(ip, value, reinterpret_cast<char **>(p));
    case Ty::count: {
        int n;
        if (kelpa_int32(ip, value, &n) != TCL_OK) return TCL_ERROR;
        if (n < 0 || n > c.fits->acard) return fail(ip, "card count out of range", "RANGE");
        // The keyword index holds exactly the cards in use: it goes with the old count.
        kelpa::dropindex(c.fits);
        c.fits->ncard = n;
        return TCL_OK;
    }
    case Ty::present:
    case Ty::cards:
        break;
    }
    return TCL_ERROR;
}

// The column fields reached through `field n NAME ?value?`, in the order NAME is compared.
#define TCOL(m) offsetof(struct _FITSTCol, m)
constexpr Field colfields[] = {
    {"type", Ty::integer, TCOL(type), nullptr},
    {"n", Ty::integer, TCOL(n), nullptr},
    {"size", Ty::integer, TCOL(size), nullptr},
    {"width", Ty::integer, TCOL(width), nullptr},
    {"offset", Ty::integer, TCOL(offset), nullptr},
    {"format", Ty::string, TCOL(format), nullptr},
    {"heap", Ty::integer, TCOL(heap), nullptr},
    {"name", Ty::string, TCOL(name), nullptr},
    {"unit", Ty::string, TCOL(unit), nullptr},
    {"disp", Ty::string, TCOL(disp), nullptr},
    {"prec", Ty::integer, TCOL(prec), nullptr},
    {"has_scale", Ty::boolean, TCOL(has_scale), nullptr},
    {"scale", Ty::real, TCOL(scale), nullptr},
    {"has_zero", Ty::boolean, TCOL(has_zero), nullptr},
    {"zero", Ty::real, TCOL(zero), nullptr},
    {"has_blank", Ty::boolean, TCOL(has_blank), nullptr},
    {"blank", Ty::real, TCOL(dblank), nullptr},
};
#undef TCOL

// ---- the subcommand table ---------------------------------------------------------------

// Descriptions a run of entries needs; without it (and with a subcommand given) they are
// passed over.
enum class Group : unsigned char { none, basic, image, table };
// The record a ?value? accessor reaches.
enum class Rec : unsigned char { head, basic, image, table };

struct Sub;
using Handler = int (*)(Call &, const Sub &);
using Modern = int (*)(Call &) noexcept;

struct Sub {
    const char *word; // the subcommand, compared exactly
    const char *args; // the arguments text of its usage line
    int minw, maxw;   // word counts accepted, the object's name included
    Group group;
    Handler run;
    bool value;  // a ?value? accessor: a wrong count is "Too many args", not the usage line
    Rec rec;     // ?value? accessors: the record of the field
    Field field; // ?value? accessors: the field
    char letter; // keyword subcommands: the value type (l i r s v)
    Modern mrun = nullptr; // the modern subcommands' handler, run in place of `run`
    bool yields = false;   // passes the call on to a later entry of the same word when word 2
                           // names a channel (the classic `table` before `table CHAN ...`)
};

char *record(const Call &c, Rec r) {
    switch (r) {
    case Rec::head:
        return reinterpret_cast<char *>(c.fits);
    case Rec::basic:
        return reinterpret_cast<char *>(c.fits->basic);
    case Rec::image:
        return reinterpret_cast<char *>(c.fits->image);
    case Rec::table:
        return reinterpret_cast<char *>(c.fits->table);
    }
    return nullptr;
}

bool described(const FITSHead fits, Group g) {
    switch (g) {
    case Group::none:
        return true;
    case Group::basic:
        return fits->basic != nullptr;
    case Group::image:
        return fits->image != nullptr;
    case Group::table:
        return fits->table != nullptr;
    }
    return false;
}

// obj W: get; obj W value: set.
int accessor(Call &c, const Sub &s) {
    char *base = record(c, s.rec);
    if (!base) return unknown(c.interp);
    return accessfield(c, base, s.field, c.objc == 3 ? c.objv[2] : nullptr);
}

// ---- header and card subcommands ---------------------------------------------------------

// obj nth n: card n (from 1) as its 80 characters.
int nth(Call &c, const Sub &) {
    int n;
    if (kelpa_int32(c.interp, c.objv[2], &n) != TCL_OK) return TCL_ERROR;
    FITSHead f = c.fits;
    if (!f->cards || n < 1 || n > f->ncard || n > f->acard)
        return fail(c.interp, "card number out of range", "RANGE");
    setbytes(c.interp, f->cards[n - 1].c, kelpa::CARD);
    return TCL_OK;
}

// The words of a keyword subcommand as the library takes them: header text is bytes, so each
// text word is turned into its bytes first (a character beyond U+00FF is refused).
struct Words {
    std::string name, text, comm;
    bool hascomm = false;
    int i = 0;
    double r = 0;
};

bool cstring(Call &c, Tcl_Obj *obj, std::string &out, const char *what) {
    return kelpa_cword(c.interp, obj, out, what);
}

// The name (word 2) and the value (word 3) by type letter.
int getwords(Call &c, char letter, Words &w) {
    if (!cstring(c, c.objv[2], w.name, "name")) return TCL_ERROR;
    Tcl_Obj *obj = c.objv[3];
    switch (letter) {
    case 'l':
        return Tcl_GetBooleanFromObj(c.interp, obj, &w.i);
    case 'i':
        return kelpa_int32(c.interp, obj, &w.i);
    case 'r':
        return Tcl_GetDoubleFromObj(c.interp, obj, &w.r);
    default:
        return cstring(c, obj, w.text, "value") ? TCL_OK : TCL_ERROR;
    }
}

int getcomment(Call &c, int at, Words &w) {
    if (!cstring(c, c.objv[at], w.comm, "comment")) return TCL_ERROR;
    w.hascomm = true;
    return TCL_OK;
}

constexpr const char *NOTFOUND = "card not found";

// obj headgetX name ?default?: the keyword's value; without a default a missing card fails.
int headget(Call &c, const Sub &s) {
    const bool dflt = c.objc == 4;
    Words w;
    if (!cstring(c, c.objv[2], w.name, "name")) return TCL_ERROR;
    if (dflt) {
        Tcl_Obj *obj = c.objv[3];
        int rc = s.letter == 'l'                      ? Tcl_GetBooleanFromObj(c.interp, obj, &w.i)
                 : s.letter == 'i'                    ? kelpa_int32(c.interp, obj, &w.i)
                 : s.letter == 'r'                    ? Tcl_GetDoubleFromObj(c.interp, obj, &w.r)
                 : cstring(c, obj, w.text, "default") ? TCL_OK
                                                      : TCL_ERROR;
        if (rc != TCL_OK) return TCL_ERROR;
    }
    const char *name = w.name.c_str();
    FITSCard card = nullptr;
    auto missing = [&] { return fail(c.interp, NOTFOUND, "NOKEY", name); };
    switch (s.letter) {
    case 'l': {
        int v = ft_headgetl(c.fits, name, 0, w.i, &card);
        return !card && !dflt ? missing() : GetObj_bool(c.interp, v);
    }
    case 'i': {
        int v = ft_headgeti(c.fits, name, 0, w.i, &card);
        return !card && !dflt ? missing() : GetObj_int(c.interp, v);
    }
    case 'r': {
        double v = ft_headgetr(c.fits, name, 0, w.r, &card);
        return !card && !dflt ? missing() : GetObj_double(c.interp, v);
    }
    default: {
        char *v = ft_headgets(c.fits, name, 0, dflt ? w.text.c_str() : nullptr, &card);
        if (!card && !dflt) {
            std::free(v);
            return missing();
        }
        Tcl_SetObjResult(c.interp, kelpa_newbytes(v ? v : "", v ? std::strlen(v) : 0));
        std::free(v);
        return TCL_OK;
    }
    }
}

// obj headsetX name value ?comment? (headsetr: name value ?prec ?comment??): the keyword's card
// rewritten in place, or made; a set without a comment drops the card's comment.
int headset(Call &c, const Sub &s) {
    Words w;
    int prec = 6;
    if (getwords(c, s.letter, w) != TCL_OK) return TCL_ERROR;
    if (s.letter == 'r') {
        if (c.objc >= 5 && kelpa_int32(c.interp, c.objv[4], &prec) != TCL_OK) return TCL_ERROR;
        if (c.objc == 6 && getcomment(c, 5, w) != TCL_OK) return TCL_ERROR;
    } else if (c.objc == 5 && getcomment(c, 4, w) != TCL_OK) {
        return TCL_ERROR;
    }
    const char *name = w.name.c_str();
    const char *comm = w.hascomm ? w.comm.c_str() : nullptr;
    FITSCard card = nullptr;
    switch (s.letter) {
    case 'l':
        card = ft_headsetl(c.fits, name, 0, w.i, comm, 1);
        break;
    case 'i':
        card = ft_headseti(c.fits, name, 0, w.i, comm, 1);
        break;
    case 'r':
        card = ft_headsetr(c.fits, name, 0, w.r, prec, comm, 1);
        break;
    default:
        card = ft_headsets(c.fits, name, 0, w.text.c_str(), comm, 1);
        break;
    }
    return card ? TCL_OK : fail(c.interp, NOTFOUND, "NOROOM", name);
}

FITSCard insert(FITSHead f, char letter, const Words &w, int prec, const char *comm,
                FITSCard here) {
    const char *name = w.name.c_str();
    switch (letter) {
    case 'l':
        return ft_headinsl(f, name, 0, w.i, comm, here);
    case 'i':
        return ft_headinsi(f, name, 0, w.i, comm, here);
    case 'r':
        return ft_headinsr(f, name, 0, w.r, prec, comm, here);
    default:
        return ft_headinsv(f, name, 0, w.text.c_str(), comm, here);
    }
}

// obj headinsX name value ?comment? here (headinsr: name value prec ?comment? here): a new card
// after card `here` (from 1); 0 puts it first, beyond the cards in use it goes before END.
int headins(Call &c, const Sub &s) {
    Words w;
    int prec = 0, here;
    const int opt = s.letter == 'r' ? 5 : 4; // the comment's place, when given
    if (getwords(c, s.letter, w) != TCL_OK) return TCL_ERROR;
    if (s.letter == 'r' && kelpa_int32(c.interp, c.objv[4], &prec) != TCL_OK) return TCL_ERROR;
    if (kelpa_int32(c.interp, c.objv[c.objc - 1], &here) != TCL_OK) return TCL_ERROR;
    if (here < 0) return fail(c.interp, "card position out of range", "RANGE");
    if (c.objc == opt + 2 && getcomment(c, opt, w) != TCL_OK) return TCL_ERROR;
    const char *comm = w.hascomm ? w.comm.c_str() : FT_Comment;

    FITSHead f = c.fits;
    if (here == 0 && f->ncard > 0) {
        // The library inserts only after a card: insert after the first, then swap the two.
        FITSCard card = insert(f, s.letter, w, prec, comm, f->cards);
        if (card == f->cards + 1) {
            FITSBuff first;
            ft_cardcpy(&first, f->cards);
            ft_cardcpy(f->cards, card);
            ft_cardcpy(card, &first);
        }
    } else {
        insert(f, s.letter, w, prec, comm,
               here >= 1 && here <= f->ncard ? f->cards + here - 1 : nullptr);
    }
    return TCL_OK;
}

// obj headappX name value ?comment? (headappr: name value prec ?comment?): a new card before END.
int headapp(Call &c, const Sub &s) {
    Words w;
    int prec = 0;
    const int opt = s.letter == 'r' ? 5 : 4;
    if (getwords(c, s.letter, w) != TCL_OK) return TCL_ERROR;
    if (s.letter == 'r' && kelpa_int32(c.interp, c.objv[4], &prec) != TCL_OK) return TCL_ERROR;
    if (c.objc == opt + 1 && getcomment(c, opt, w) != TCL_OK) return TCL_ERROR;
    const char *name = w.name.c_str();
    const char *comm = w.hascomm ? w.comm.c_str() : nullptr;
    FITSHead f = c.fits;
    switch (s.letter) {
    case 'l':
        ft_headappl(f, name, 0, w.i, comm);
        break;
    case 'i':
        ft_headappi(f, name, 0, w.i, comm);
        break;
    case 'r':
        ft_headappr(f, name, 0, w.r, prec, comm);
        break;
    case 's':
        ft_headapps(f, name, 0, w.text.c_str(), comm);
        break;
    default:
        ft_headappv(f, name, 0, w.text.c_str(), comm);
        break;
    }
    return TCL_OK;
}

// obj headdel name
int headdel(Call &c, const Sub &) {
    std::string name;
    if (!cstring(c, c.objv[2], name, "name")) return TCL_ERROR;
    ft_headdel(c.fits, name.c_str(), 0);
    return TCL_OK;
}

// obj cardapp card: the bytes, blank-padded or cut to 80, as a new card before END.
int cardapp(Call &c, const Sub &) {
    std::string text;
    if (!kelpa_bytes(c.interp, c.objv[2], text, "card")) return TCL_ERROR;
    FITSBuff card;
    ft_cardclr(&card, 1);
    std::memcpy(card.c, text.data(), text.size() < kelpa::CARD ? text.size() : kelpa::CARD);
    ft_cardapp(c.fits, &card);
    return TCL_OK;
}

// obj headwrite channel: the header in whole blocks.
int headwrite(Call &c, const Sub &) {
    Tcl_Channel chan = Tcl_GetChannel(c.interp, Tcl_GetString(c.objv[2]), nullptr);
    if (!chan || kelpa_binary(c.interp, chan) != TCL_OK) return TCL_ERROR;
    FITSHead f = c.fits;
    if (f->sync) ft_synchead(f);
    // A channel may run scripts while it is written to (a reflected channel), and those may
    // edit or delete this object: what is written is a copy of the cards.
    size_t size = static_cast<size_t>(f->acard > 0 ? f->acard : 0) * kelpa::CARD;
    char *copy = static_cast<char *>(std::malloc(size + 1));
    if (!copy) return fail(c.interp, "cannot write header", "NOMEM");
    if (f->cards) std::memcpy(copy, f->cards->c, size);
    copy[size] = '\0';
    struct _FITSHead shot = *f;
    shot.cards = reinterpret_cast<FITSCard>(copy);
    shot.index = nullptr;
    shot.keys = nullptr;
    shot.sync = 0;
    shot.basic = nullptr;
    shot.image = nullptr;
    shot.table = nullptr;
    shot.primary = nullptr;
    int ok = f->cards ? ft_headwrite(chan, &shot) : 0;
    std::free(copy);
    return ok ? TCL_OK : libfail(c.interp, "cannot write header");
}

// obj dataskip channel ?copychannel?: past the data unit (copying it); the position reached
// on a seekable channel, else 0.
int dataskip(Call &c, const Sub &) {
    Tcl_Channel in = Tcl_GetChannel(c.interp, Tcl_GetString(c.objv[2]), nullptr);
    if (!in || kelpa_binary(c.interp, in) != TCL_OK) return TCL_ERROR;
    Tcl_Channel out = nullptr;
    if (c.objc == 4 && !(out = Tcl_GetChannel(c.interp, Tcl_GetString(c.objv[3]), nullptr)))
        return TCL_ERROR;
    if (out && kelpa_binary(c.interp, out) != TCL_OK) return TCL_ERROR;
    // As for headwrite, the channels may run scripts: the skip works on a copy of what it
    // reads from the header (its positions and the basic description).
    FITSHead f = c.fits;
    struct _FITSHead shot = *f;
    struct _FITSBasic basic {};
    if (f->basic) {
        basic = *f->basic;
        shot.basic = &basic;
    }
    shot.index = nullptr;
    shot.keys = nullptr;
    shot.image = nullptr;
    shot.table = nullptr;
    shot.primary = nullptr;
    off_t at = ft_dataskip(in, &shot, out);
    if (at < 0) return libfail(c.interp, "cannot copy data");
    Tcl_SetWideIntObj(kelpa_result(c.interp), static_cast<Tcl_WideInt>(at));
    return TCL_OK;
}

int synchead(Call &c, const Sub &) {
    ft_synchead(c.fits);
    return TCL_OK;
}

int syncdata(Call &c, const Sub &) {
    ft_syncdata(c.fits);
    return TCL_OK;
}

// ---- description subcommands ---------------------------------------------------------------

// obj naxis ?axis?: the number of axes, or the length of axis `axis` (from 1; 0: the number).
int naxis(Call &c, const Sub &) {
    FITSBasic b = c.fits->basic;
    if (c.objc == 2) return GetObj_int(c.interp, b->naxes);
    int axis;
    if (kelpa_int32(c.interp, c.objv[2], &axis) != TCL_OK) return TCL_ERROR;
    if (axis == 0) return GetObj_int(c.interp, b->naxes);
    constexpr int maxaxes = sizeof b->naxis / sizeof b->naxis[0];
    if (axis < 0 || axis > b->naxes || axis > maxaxes)
        return fail(c.interp, "axis number out of range", "RANGE");
    // The exact length, unless a C caller edited the classic one to something else.
    const long long exact = b->naxis64[axis - 1];
    const int shown = exact > INT32_MAX ? INT32_MAX : exact < INT32_MIN ? INT32_MIN : int(exact);
    Tcl_SetWideIntObj(kelpa_result(c.interp),
                      b->naxis[axis - 1] == shown ? exact : b->naxis[axis - 1]);
    return TCL_OK;
}

constexpr const char *NOTTABLE = "this HDU is not a table";

// obj field n NAME ?value?: get or set field NAME of column n (from 1).
int field(Call &c, const Sub &) {
    int n;
    if (kelpa_int32(c.interp, c.objv[2], &n) != TCL_OK) return TCL_ERROR;
    FITSTable t = c.fits->table;
    if (!t) return fail(c.interp, NOTTABLE, "NOTTABLE");
    if (n < 1 || n > t->tfields || !t->col)
        return fail(c.interp, "field number out of range", "RANGE");
    const char *name = Tcl_GetString(c.objv[3]);
    for (const Field &f : colfields)
        if (std::strcmp(name, f.name) == 0)
            return accessfield(c, reinterpret_cast<char *>(&t->col[n - 1]), f,
                               c.objc == 5 ? c.objv[4] : nullptr);
    return unknown(c.interp);
}

// Big-endian integers of 2, 4 and 8 bytes.
uint64_t bigend(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; k++) v = v << 8 | p[k];
    return v;
}

float bigfloat(const unsigned char *p) {
    uint32_t u = static_cast<uint32_t>(bigend(p, 4));
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

double bigdouble(const unsigned char *p) {
    uint64_t u = bigend(p, 8);
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

Tcl_Obj *pair(Tcl_Obj *a, Tcl_Obj *b) {
    Tcl_Obj *v[2] = {a, b};
    return Tcl_NewListObj(2, v);
}

// The element bytes a column type defines (X: bits, handled apart); 0 for types not decoded.
int elementwidth(int type) {
    switch (type) {
    case 'L':
    case 'B':
    case 'A':
        return 1;
    case 'I':
    case 'U':
        return 2;
    case 'J':
    case 'V':
    case 'E':
        return 4;
    case 'K':
    case 'D':
    case 'C':
    case 'P':
        return 8;
    case 'M':
    case 'Q':
        return 16;
    case 'X':
        return 1;
    default:
        return 0;
    }
}

// One value of column `col` in `row` (rowlen bytes): element `ele` (from 1), or the whole field
// for A, P and Q. NEXT for a type not decoded.
int decode(Call &c, const struct _FITSTCol &col, const unsigned char *row, long long rowlen,
           int ele) {
    // An array descriptor (a vla text, or heap set for the bare form) is loaded as a pair of
    // 32- or 64-bit integers; it reads as its {count offset} pair.
    const bool descriptor = col.vla || col.heap;
    const int type = !descriptor       ? col.type
                     : col.type == 'J' ? 'P'
                     : col.type == 'K' ? 'Q'
                                       : col.type;
    const int w = elementwidth(type);
    if (w == 0) return NEXT;
    const bool whole = type == 'A' || type == 'P' || type == 'Q';
    if (whole ? ele != 1 : ele < 1 || ele > col.n)
        return fail(c.interp, "element number out of range", "RANGE");

    long long at, len; // the bytes read, from the start of the row
    if (type == 'X') {
        at = col.offset + static_cast<long long>(ele - 1) / 8;
        len = 1;
    } else if (type == 'A') {
        at = col.offset;
        len = col.width;
    } else {
        at = col.offset + static_cast<long long>(ele - 1) * w;
        len = w;
    }
    // Both the field and the bytes read must lie in the row (the column's fields may have been
    // set to anything).
    auto inrow = [rowlen](long long from, long long n) {
        return from >= 0 && n >= 0 && from + n <= rowlen;
    };
    if (!inrow(col.offset, col.width) || !inrow(at, len))
        return fail(c.interp, "field is not in this record", "RANGE");
    const unsigned char *p = row + at;

    Tcl_Obj *v;
    switch (type) {
    case 'L':
        v = Tcl_NewBooleanObj(*p == 'T');
        break;
    case 'X':
        v = Tcl_NewIntObj(*p >> (7 - (ele - 1) % 8) & 1);
        break;
    case 'B':
        v = Tcl_NewIntObj(*p);
        break;
    case 'I':
        v = Tcl_NewIntObj(static_cast<int16_t>(bigend(p, 2)));
        break;
    case 'U':
        v = Tcl_NewIntObj(static_cast<uint16_t>(bigend(p, 2)));
        break;
    case 'J':
        v = Tcl_NewIntObj(static_cast<int32_t>(bigend(p, 4)));
        break;
    case 'V':
        v = Tcl_NewWideIntObj(static_cast<uint32_t>(bigend(p, 4)));
        break;
    case 'K':
        v = Tcl_NewWideIntObj(static_cast<int64_t>(bigend(p, 8)));
        break;
    case 'E':
        v = Tcl_NewDoubleObj(bigfloat(p));
        break;
    case 'D':
        v = Tcl_NewDoubleObj(bigdouble(p));
        break;
    case 'C':
        v = pair(Tcl_NewDoubleObj(bigfloat(p)), Tcl_NewDoubleObj(bigfloat(p + 4)));
        break;
    case 'M':
        v = pair(Tcl_NewDoubleObj(bigdouble(p)), Tcl_NewDoubleObj(bigdouble(p + 8)));
        break;
    case 'P':
        v = pair(Tcl_NewIntObj(static_cast<int32_t>(bigend(p, 4))),
                 Tcl_NewIntObj(static_cast<int32_t>(bigend(p + 4, 4))));
        break;
    case 'Q':
        v = pair(Tcl_NewWideIntObj(static_cast<int64_t>(bigend(p, 8))),
                 Tcl_NewWideIntObj(static_cast<int64_t>(bigend(p + 8, 8))));
        break;
    default: { // 'A': the text without its trailing blanks and NULs
        while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\0')) len--;
        v = Tcl_NewByteArrayObj(p, static_cast<int>(len));
        break;
    }
    }
    Tcl_SetObjResult(c.interp, v);
    return TCL_OK;
}

// obj getrec data rec fld ?ele?: one value of row `rec` (from 0) of the table data in `data`,
// column `fld` (from 0).
int getrec(Call &c, const Sub &) {
    int length;
    Tcl_GetByteArrayFromObj(c.objv[2], &length);
    FITSTable t = c.fits->table;
    if (!t) return fail(c.interp, NOTTABLE, "NOTTABLE");
    int rec, fld, ele = 1;
    if (Tcl_GetIntFromObj(nullptr, c.objv[3], &rec) != TCL_OK)
        return fail(c.interp, "can't convert record number to int", "BADARG");
    const long long rowlen = c.fits->basic ? c.fits->basic->naxis[0] : -1;
    if (rec < 0 || rowlen < 0 || (rec + 1LL) * rowlen > length)
        return fail(c.interp, "record # is not in this data block", "RANGE");
    if (Tcl_GetIntFromObj(nullptr, c.objv[4], &fld) != TCL_OK)
        return fail(c.interp, "can't convert field number to int", "BADARG");
    if (fld < 0 || fld >= t->tfields || !t->col)
        return fail(c.interp, "field number out of range", "RANGE");
    if (c.objc == 6 && Tcl_GetIntFromObj(nullptr, c.objv[5], &ele) != TCL_OK)
        return fail(c.interp, "can't convert element number to int", "BADARG");
    // Fetched again: converting a word that is this same value may have dropped its bytes.
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(c.objv[2], &length);
    return decode(c, t->col[fld], bytes + rec * rowlen, rowlen, ele);
}

// ---- the table ---------------------------------------------------------------------------

constexpr Sub value(const char *word, Group g, Rec rec, Ty ty, size_t off,
                    const char *ro = nullptr) {
    return Sub{word, "?value?", 2, 3, g, accessor, true, rec, Field{word, ty, off, ro}, 0};
}

// A ?value? accessor of an exact 64-bit field and its classic companion.
constexpr Sub widevalue(const char *word, Group g, Rec rec, size_t off, size_t classic,
                        Shown shown) {
    return Sub{word, "?value?", 2,
               3,    g,         accessor,
               true, rec,       Field{word, Ty::wide, off, nullptr, classic, shown},
               0};
}

constexpr Sub cmd(const char *word, const char *args, int minw, int maxw, Handler run,
                  char letter = 0, Group g = Group::none) {
    return Sub{word, args, minw, maxw, g, run, false, Rec::head, Field{}, letter};
}

// A modern subcommand; maxw -1: any number of words from minw on.
constexpr Sub modern(const char *word, const char *args, int minw, int maxw, Modern run) {
    return Sub{word, args, minw, maxw, Group::none, nullptr, false, Rec::head, Field{}, 0, run};
}

// The classic `table ?value?`, which gives way to the modern `table CHAN ...` when its word is
// a channel.
constexpr Sub tablepresence() {
    Sub s = Sub{"table",
                "?value?",
                2,
                3,
                Group::none,
                accessor,
                true,
                Rec::head,
                Field{"table", Ty::present, offsetof(struct _FITSHead, table), "table"},
                0};
    s.yields = true;
    return s;
}

#define HEAD(m)  offsetof(struct _FITSHead, m)
#define BASIC(m) offsetof(struct _FITSBasic, m)
#define IMAGE(m) offsetof(struct _FITSImage, m)
#define TABLE(m) offsetof(struct _FITSTable, m)
using enum Group;

// The subcommands in the order they are tested and listed.
constexpr Sub subs[] = {
    value("basic", none, Rec::head, Ty::present, HEAD(basic), "basic"),
    value("image", none, Rec::head, Ty::present, HEAD(image), "image"),
    tablepresence(),
    value("cards", none, Rec::head, Ty::cards, HEAD(cards), "cards"),
    value("ncard", none, Rec::head, Ty::count, HEAD(ncard)),
    widevalue("data", none, Rec::head, HEAD(data64), HEAD(data), Shown::minus1),
    widevalue("seek", none, Rec::head, HEAD(seek64), HEAD(seek), Shown::minus1),
    cmd("nth", "card", 3, 3, nth),

    value("simple", basic, Rec::basic, Ty::integer, BASIC(simple)),
    value("name", basic, Rec::basic, Ty::string, BASIC(name)),
    value("extn", basic, Rec::basic, Ty::integer, BASIC(extn)),
    value("bitpix", basic, Rec::basic, Ty::integer, BASIC(bitpix)),
    widevalue("pcount", basic, Rec::basic, BASIC(pcount64), BASIC(pcount), Shown::saturated),
    widevalue("gcount", basic, Rec::basic, BASIC(gcount64), BASIC(gcount), Shown::saturated),
    widevalue("databytes", basic, Rec::basic, BASIC(databytes64), BASIC(databytes),
              Shown::unitsize),
    widevalue("datapixels", basic, Rec::basic, BASIC(datapixls64), BASIC(datapixls),
              Shown::unitsize),
    widevalue("datablocks", basic, Rec::basic, BASIC(databloks64), BASIC(databloks),
              Shown::unitsize),
    cmd("naxis", "[axis]", 2, 3, naxis, 0, basic),

    value("hasbscale", image, Rec::image, Ty::integer, IMAGE(has_bscale), "image->has_bscale"),
    value("bscale", image, Rec::image, Ty::real, IMAGE(dbscale)),
    value("hasbzero", image, Rec::image, Ty::integer, IMAGE(has_bzero), "image->has_bzero"),
    value("bzero", image, Rec::image, Ty::real, IMAGE(dbzero)),
    value("hasblank", image, Rec::image, Ty::integer, IMAGE(has_blank), "image->has_blank"),
    value("blank", image, Rec::image, Ty::integer, IMAGE(blank)),

    value("tfields", table, Rec::table, Ty::integer, TABLE(tfields), "table->tfields"),
    cmd("field", "n name [value]", 4, 5, field),
    cmd("getrec", "data n field element", 5, 6, getrec),

    cmd("headwrite", "file", 3, 3, headwrite),
    cmd("dataskip", "file [file2]", 3, 4, dataskip),
    cmd("headgetl", "name [default]", 3, 4, headget, 'l'),
    cmd("headgeti", "name [default]", 3, 4, headget, 'i'),
    cmd("headgetr", "name [default]", 3, 4, headget, 'r'),
    cmd("headgets", "name [default]", 3, 4, headget, 's'),
    cmd("headsetl", "name value [comment]", 4, 5, headset, 'l'),
    cmd("headseti", "name value [comment]", 4, 5, headset, 'i'),
    cmd("headsetr", "name value [prec [comment]]", 4, 6, headset, 'r'),
    cmd("headsets", "name value [comment]", 4, 5, headset, 's'),
    cmd("headinsl", "name value [comment] here", 5, 6, headins, 'l'),
    cmd("headinsi", "name value [comment] here", 5, 6, headins, 'i'),
    cmd("headinsr", "name value prec [comment] here", 6, 7, headins, 'r'),
    cmd("headinsv", "name value [comment] here", 5, 6, headins, 'v'),
    cmd("headappl", "name value [comment]", 4, 5, headapp, 'l'),
    cmd("headappi", "name value [comment]", 4, 5, headapp, 'i'),
    cmd("headappr", "name value prec [comment]", 5, 6, headapp, 'r'),
    cmd("headapps", "name value [comment]", 4, 5, headapp, 's'),
    cmd("headappv", "name value [comment]", 4, 5, headapp, 'v'),
    cmd("headdel", "name", 3, 3, headdel),
    cmd("cardapp", "card", 3, 3, cardapp),
    cmd("synchead", "", 2, 2, synchead),
    cmd("syncdata", "", 2, 2, syncdata),

    // The modern subcommands, after the classic 50.
    modern("get", "KEY ?DEFAULT?", 3, 4, kelpa_get),
    modern("set", "KEY VALUE ?-comment TEXT? ?-type int|real|bool|string? ?-after KEY|-before KEY?",
           4, 10, kelpa_set),
    modern("unset", "KEY ?-all?", 3, 4, kelpa_unset),
    modern("exists", "KEY", 3, 3, kelpa_exists),
    modern("comment", "KEY", 3, 3, kelpa_comment),
    modern("keys", "?PATTERN?", 2, 3, kelpa_keys),
    modern("dict", "", 2, 2, kelpa_dict),
    modern("dataread", "CHAN ?-type uint8|int16|int32|int64|float32|float64? ?-raw? ?-threads N?",
           3, 8, kelpa_dataread),
    modern("datawrite", "CHAN BYTES ?-type uint8|int16|int32|int64|float32|float64?", 4, 6,
           kelpa_datawrite),
    modern("table", "CHAN ?-columns LIST? ?-rows FIRST COUNT?", 3, 8, kelpa_table),
    modern("preview", "CHAN ?-scale zscale|minmax|asinh? ?-size WxH? ?-plane N?", 3, 9,
           kelpa_preview),
    modern("datasum", "CHAN", 3, 3, kelpa_datasum),
    modern("checksum", "?DATASUM?", 2, 3, kelpa_checksum),
    modern("verify", "CHAN", 3, 3, kelpa_verify),
    modern("compressed", "", 2, 2, kelpa_compressed),
    modern("imagehead", "name", 3, 3, kelpa_imagehead),
};
// The classic subcommands come first, in their order; the modern ones follow.
constexpr size_t CLASSIC = 50;
static_assert(std::size(subs) > CLASSIC && std::string_view(subs[CLASSIC - 1].word) == "syncdata");

#undef HEAD
#undef BASIC
#undef IMAGE
#undef TABLE

void usage(Tcl_Interp *interp, const Sub &s) {
    Tcl_AppendResult(interp, "\tkelpa ", s.word, " ", s.args, "\n", static_cast<char *>(nullptr));
}

// The walk: the first entry whose word matches runs, unless its description is missing.
int dispatch(Call &c) {
    const bool listing = c.objc < 2;
    int len = 0;
    const char *word = listing ? nullptr : Tcl_GetStringFromObj(c.objv[1], &len);
    for (const Sub &s : subs) {
        if (listing) {
            usage(c.interp, s);
            continue;
        }
        if (!described(c.fits, s.group)) continue;
        if (std::strlen(s.word) != static_cast<size_t>(len) || std::memcmp(word, s.word, len) != 0)
            continue;
        if (s.yields && c.objc >= 3) {
            if (Tcl_GetChannel(c.interp, Tcl_GetString(c.objv[2]), nullptr)) continue;
            Tcl_ResetResult(c.interp);
        }
        if (c.objc < s.minw || c.objc > s.maxw) {
            if (s.value)
                return fail3(c.interp, "Too many args: kelpa ", s.word, " ?value?", "USAGE");
            usage(c.interp, s);
            continue;
        }
        int rc = s.mrun ? s.mrun(c) : s.run(c, s);
        if (rc != NEXT) return rc;
    }
    return unknown(c.interp);
}

} // namespace

// ---- exported ------------------------------------------------------------------------------

extern "C" int KelpaObjCmd(ClientData, Tcl_Interp *interp, int objc,
                           Tcl_Obj *const objv[]) noexcept {
    if (objc < 2) return fail(interp, "Too few args: kelpa", "USAGE");
    const char *sub = Tcl_GetString(objv[1]);

    if (std::strcmp(sub, "new") == 0) {
        if (objc != 2 && objc != 3)
            return fail(interp, "Too few arguments: kelpa new ...", "USAGE");
        char generated[32];
        const char *name = generated;
        if (objc == 3)
            name = Tcl_GetString(objv[2]);
        else
            std::snprintf(generated, sizeof generated, "%s%d", "kelpa", NTclObj.fetch_add(1));
        FITSHead fits = ft_headinit(nullptr, 0);
        if (!fits) return fail(interp, "cannot init data block", "NOMEM");
        if (makeobject(interp, name, fits) != TCL_OK) return TCL_ERROR;
        return GetObj_string(interp, name);
    }
    if (std::strcmp(sub, "init") == 0 && objc == 4) {
        // The value's characters are the header's bytes.
        std::string bytes;
        if (!kelpa_bytes(interp, objv[3], bytes, "data")) return TCL_ERROR;
        FITSHead fits = headfromtext(bytes.data(), bytes.size());
        if (!fits) return fail(interp, "cannot init data block", "NOMEM");
        if (makeobject(interp, Tcl_GetString(objv[2]), fits) != TCL_OK) return TCL_ERROR;
        Tcl_SetObjResult(interp, objv[2]);
        return TCL_OK;
    }
    if (std::strcmp(sub, "read") == 0 && objc == 4) {
        const char *chname = Tcl_GetString(objv[3]);
        Tcl_Channel chan = Tcl_GetChannel(interp, chname, nullptr);
        if (!chan) return fail(interp, "cannot read file", "NOCHANNEL", chname);
        if (kelpa_binary(interp, chan) != TCL_OK) return TCL_ERROR;
        FITSHead fits = ft_headread(chan);
        if (!fits) return libfail(interp, "cannot read file");
        if (makeobject(interp, Tcl_GetString(objv[2]), fits) != TCL_OK) return TCL_ERROR;
        Tcl_SetObjResult(interp, objv[2]);
        return TCL_OK;
    }
    return fail(interp, "Unknown command : kelpa ??", "USAGE");
}

extern "C" int KelpaObjObj(ClientData data, Tcl_Interp *interp, int objc,
                           Tcl_Obj *const objv[]) noexcept {
    auto fits = static_cast<FITSHead>(data);
    if (!fits) return unknown(interp);
    // The call holds a reference of its own, so the header outlives a deletion of this command
    // by a script that runs during the call (a channel's handler).
    acquire(fits);
    Call c{interp, objc, objv, fits};
    int rc = kelpa_ensurecode(interp, dispatch(c));
    release(fits);
    return rc;
}

extern "C" void KelpaObjDel(ClientData data) noexcept {
    release(static_cast<FITSHead>(data));
}

extern "C" int Kelpatcl_Init(Tcl_Interp *interp) noexcept {
    return kelpa_register(interp, KelpaObjCmd);
}

extern "C" int Kelpatcl_SafeInit(Tcl_Interp *interp) noexcept {
    return Kelpatcl_Init(interp);
}
