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

int fail(Tcl_Interp *interp, const char *msg) {
    Tcl_SetStringObj(kelpa_result(interp), msg, -1);
    return TCL_ERROR;
}

// A message in three pieces.
int fail(Tcl_Interp *interp, const char *a, const char *b, const char *c) {
    Tcl_Obj *r = kelpa_result(interp);
    Tcl_SetStringObj(r, a, -1);
    Tcl_AppendStringsToObj(r, b, c, static_cast<char *>(nullptr));
    return TCL_ERROR;
}

// Bytes as a Tcl value, one character per byte (card text may hold any byte, NUL included).
void setbytes(Tcl_Interp *interp, const char *bytes, size_t n) {
    Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(bytes),
                                                 static_cast<int>(n)));
}

constexpr const char *UNKNOWN = "\tUnknown command : kelpa ??";

int unknown(Tcl_Interp *interp) {
    Tcl_AppendResult(interp, UNKNOWN, static_cast<char *>(nullptr));
    return TCL_ERROR;
}

// ---- the kelpa command --------------------------------------------------------------------

// Counter of generated object names, shared by every interpreter of the process.
std::atomic<int> NTclObj{0};

// Registers the object command `name`, which takes over the caller's reference to fits.
int makeobject(Tcl_Interp *interp, const char *name, FITSHead fits) {
    if (!Tcl_CreateObjCommand(interp, name, KelpaObjObj, fits, KelpaObjDel)) {
        release(fits);
        return fail(interp, "cannot create command");
    }
    return TCL_OK;
}

// A header over a copy of the text, so it never points into a Tcl value. The copy is padded
// with blanks to whole blocks (at least one), which bounds the search for END; the header then
// owns and may grow it.
FITSHead headfromtext(const char *text, int len) {
    if (len < 0 || len > INT32_MAX - 2 * kelpa::BLOCK) return nullptr;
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

struct Call {
    Tcl_Interp *interp;
    int objc;
    Tcl_Obj *const *objv;
    FITSHead fits;
};

constexpr int NEXT = -1; // a handler's answer "not mine": the walk goes on

// ---- ?value? accessors ---------------------------------------------------------------------

enum class Ty : unsigned char {
    integer, // int, Tcl integer
    real,    // double
    boolean, // int, read and set as a Tcl boolean
    string,  // malloc'd char *, owned by the record
    present, // a description pointer: 1 when there is one; read only
    cards,   // the header's card array as text; read only
    count,   // the header's cards in use: 0..acard
};

struct Field {
    const char *name;    // the column field's name (column accessors)
    Ty type;             //
    size_t offset;       // byte offset of the field in its record
    const char *rolabel; // read-only fields: the name in the refusal text; null when settable
};

// Gets (value null) or sets one field of the record at `base`.
int accessfield(Call &c, char *base, const Field &f, Tcl_Obj *value) {
    Tcl_Interp *ip = c.interp;
    char *p = base + f.offset;
    if (!value) {
        switch (f.type) {
        case Ty::integer:
        case Ty::count:
            return GetObj_int(ip, *reinterpret_cast<int *>(p));
        case Ty::real:
            return GetObj_double(ip, *reinterpret_cast<double *>(p));
        case Ty::boolean:
            return GetObj_bool(ip, *reinterpret_cast<int *>(p));
        case Ty::string:
            return GetObj_string(ip, *reinterpret_cast<char **>(p));
        case Ty::present:
            return GetObj_bool(ip, *reinterpret_cast<void **>(p) != nullptr);
        case Ty::cards: {
            // Every allocated card, up to the NUL that ends the array.
            const char *cards = c.fits->cards ? c.fits->cards->c : nullptr;
            size_t n = cards && c.fits->acard > 0
                           ? strnlen(cards, static_cast<size_t>(c.fits->acard) * kelpa::CARD)
                           : 0;
            setbytes(ip, cards ? cards : "", n);
            return TCL_OK;
        }
        }
        return TCL_ERROR;
    }
    if (f.rolabel) return fail(ip, "can't set kelpa ", f.rolabel, ": its read only");
    switch (f.type) {
    case Ty::integer:
        return SetObj_int(ip, value, reinterpret_cast<int *>(p));
    case Ty::real:
        return SetObj_double(ip, value, reinterpret_cast<double *>(p));
    case Ty::boolean:
        return SetObj_bool(ip, value, reinterpret_cast<int *>(p));
    case Ty::string:
        return SetObj_string(ip, value, reinterpret_cast<char **>(p));
    case Ty::count: {
        int n;
        if (SetObj_int(ip, value, &n) != TCL_OK) return TCL_ERROR;
        if (n < 0 || n > c.fits->acard) return fail(ip, "card count out of range");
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
    if (Tcl_GetIntFromObj(c.interp, c.objv[2], &n) != TCL_OK) return TCL_ERROR;
    FITSHead f = c.fits;
    if (!f->cards || n < 1 || n > f->ncard || n > f->acard)
        return fail(c.interp, "card number out of range");
    setbytes(c.interp, f->cards[n - 1].c, kelpa::CARD);
    return TCL_OK;
}

// A keyword value converted by type letter; the strings live in the call's words.
struct Val {
    int i = 0;
    double r = 0;
    const char *s = nullptr;
};

int getvalue(Call &c, Tcl_Obj *obj, char letter, Val &v) {
    switch (letter) {
    case 'l':
        return Tcl_GetBooleanFromObj(c.interp, obj, &v.i);
    case 'i':
        return Tcl_GetIntFromObj(c.interp, obj, &v.i);
    case 'r':
        return Tcl_GetDoubleFromObj(c.interp, obj, &v.r);
    default:
        v.s = Tcl_GetString(obj);
        return TCL_OK;
    }
}

constexpr const char *NOTFOUND = "card not found";

// obj headgetX name ?default?: the keyword's value; without a default a missing card fails.
int headget(Call &c, const Sub &s) {
    const char *name = Tcl_GetString(c.objv[2]);
    const bool dflt = c.objc == 4;
    Val d;
    if (dflt && getvalue(c, c.objv[3], s.letter, d) != TCL_OK) return TCL_ERROR;
    FITSCard card = nullptr;
    switch (s.letter) {
    case 'l': {
        int v = ft_headgetl(c.fits, name, 0, d.i, &card);
        return !card && !dflt ? fail(c.interp, NOTFOUND) : GetObj_bool(c.interp, v);
    }
    case 'i': {
        int v = ft_headgeti(c.fits, name, 0, d.i, &card);
        return !card && !dflt ? fail(c.interp, NOTFOUND) : GetObj_int(c.interp, v);
    }
    case 'r': {
        double v = ft_headgetr(c.fits, name, 0, d.r, &card);
        return !card && !dflt ? fail(c.interp, NOTFOUND) : GetObj_double(c.interp, v);
    }
    default: {
        char *v = ft_headgets(c.fits, name, 0, d.s, &card);
        int rc = !card && !dflt ? fail(c.interp, NOTFOUND) : GetObj_string(c.interp, v);
        std::free(v);
        return rc;
    }
    }
}

// obj headsetX name value ?comment? (headsetr: name value ?prec ?comment??): the keyword's card
// rewritten in place, or made; a set without a comment drops the card's comment.
int headset(Call &c, const Sub &s) {
    const char *name = Tcl_GetString(c.objv[2]);
    Val v;
    int prec = 6;
    const char *comm = nullptr;
    if (getvalue(c, c.objv[3], s.letter, v) != TCL_OK) return TCL_ERROR;
    if (s.letter == 'r') {
        if (c.objc >= 5 && Tcl_GetIntFromObj(c.interp, c.objv[4], &prec) != TCL_OK)
            return TCL_ERROR;
        if (c.objc == 6) comm = Tcl_GetString(c.objv[5]);
    } else if (c.objc == 5) {
        comm = Tcl_GetString(c.objv[4]);
    }
    FITSCard card = nullptr;
    switch (s.letter) {
    case 'l':
        card = ft_headsetl(c.fits, name, 0, v.i, comm, 1);
        break;
    case 'i':
        card = ft_headseti(c.fits, name, 0, v.i, comm, 1);
        break;
    case 'r':
        card = ft_headsetr(c.fits, name, 0, v.r, prec, comm, 1);
        break;
    default:
        card = ft_headsets(c.fits, name, 0, v.s, comm, 1);
        break;
    }
    return card ? TCL_OK : fail(c.interp, NOTFOUND);
}

FITSCard insert(FITSHead f, char letter, const char *name, const Val &v, int prec, const char *comm,
                FITSCard here) {
    switch (letter) {
    case 'l':
        return ft_headinsl(f, name, 0, v.i, comm, here);
    case 'i':
        return ft_headinsi(f, name, 0, v.i, comm, here);
    case 'r':
        return ft_headinsr(f, name, 0, v.r, prec, comm, here);
    default:
        return ft_headinsv(f, name, 0, v.s, comm, here);
    }
}

// obj headinsX name value ?comment? here (headinsr: name value prec ?comment? here): a new card
// after card `here` (from 1); 0 puts it first, beyond the cards in use it goes before END.
int headins(Call &c, const Sub &s) {
    const char *name = Tcl_GetString(c.objv[2]);
    Val v;
    int prec = 0, here;
    const int opt = s.letter == 'r' ? 5 : 4; // the comment's place, when given
    if (getvalue(c, c.objv[3], s.letter, v) != TCL_OK) return TCL_ERROR;
    if (s.letter == 'r' && Tcl_GetIntFromObj(c.interp, c.objv[4], &prec) != TCL_OK)
        return TCL_ERROR;
    if (Tcl_GetIntFromObj(c.interp, c.objv[c.objc - 1], &here) != TCL_OK) return TCL_ERROR;
    if (here < 0) return fail(c.interp, "card position out of range");
    const char *comm = c.objc == opt + 2 ? Tcl_GetString(c.objv[opt]) : FT_Comment;

    FITSHead f = c.fits;
    if (here == 0 && f->ncard > 0) {
        // The library inserts only after a card: insert after the first, then swap the two.
        FITSCard card = insert(f, s.letter, name, v, prec, comm, f->cards);
        if (card == f->cards + 1) {
            FITSBuff first;
            ft_cardcpy(&first, f->cards);
            ft_cardcpy(f->cards, card);
            ft_cardcpy(card, &first);
        }
    } else {
        insert(f, s.letter, name, v, prec, comm,
               here >= 1 && here <= f->ncard ? f->cards + here - 1 : nullptr);
    }
    return TCL_OK;
}

// obj headappX name value ?comment? (headappr: name value prec ?comment?): a new card before END.
int headapp(Call &c, const Sub &s) {
    const char *name = Tcl_GetString(c.objv[2]);
    Val v;
    int prec = 0;
    const int opt = s.letter == 'r' ? 5 : 4;
    if (getvalue(c, c.objv[3], s.letter, v) != TCL_OK) return TCL_ERROR;
    if (s.letter == 'r' && Tcl_GetIntFromObj(c.interp, c.objv[4], &prec) != TCL_OK)
        return TCL_ERROR;
    const char *comm = c.objc == opt + 1 ? Tcl_GetString(c.objv[opt]) : nullptr;
    FITSHead f = c.fits;
    switch (s.letter) {
    case 'l':
        ft_headappl(f, name, 0, v.i, comm);
        break;
    case 'i':
        ft_headappi(f, name, 0, v.i, comm);
        break;
    case 'r':
        ft_headappr(f, name, 0, v.r, prec, comm);
        break;
    case 's':
        ft_headapps(f, name, 0, v.s, comm);
        break;
    default:
        ft_headappv(f, name, 0, v.s, comm);
        break;
    }
    return TCL_OK;
}

// obj headdel name
int headdel(Call &c, const Sub &) {
    ft_headdel(c.fits, Tcl_GetString(c.objv[2]), 0);
    return TCL_OK;
}

// obj cardapp card: the text, blank-padded or cut to 80 characters, as a new card before END.
int cardapp(Call &c, const Sub &) {
    int len;
    const char *text = Tcl_GetStringFromObj(c.objv[2], &len);
    FITSBuff card;
    ft_cardclr(&card, 1);
    std::memcpy(card.c, text, static_cast<size_t>(len < kelpa::CARD ? len : kelpa::CARD));
    ft_cardapp(c.fits, &card);
    return TCL_OK;
}

// obj headwrite channel: the header in whole blocks.
int headwrite(Call &c, const Sub &) {
    Tcl_Channel chan = Tcl_GetChannel(c.interp, Tcl_GetString(c.objv[2]), nullptr);
    if (!chan) return TCL_ERROR;
    FITSHead f = c.fits;
    if (f->sync) ft_synchead(f);
    // A channel may run scripts while it is written to (a reflected channel), and those may
    // edit or delete this object: what is written is a copy of the cards.
    size_t size = static_cast<size_t>(f->acard > 0 ? f->acard : 0) * kelpa::CARD;
    char *copy = static_cast<char *>(std::malloc(size + 1));
    if (!copy) return fail(c.interp, "cannot write header");
    if (f->cards) std::memcpy(copy, f->cards->c, size);
    copy[size] = '\0';
    struct _FITSHead shot = *f;
    shot.cards = reinterpret_cast<FITSCard>(copy);
    shot.index = nullptr;
    shot.sync = 0;
    shot.basic = nullptr;
    shot.image = nullptr;
    shot.table = nullptr;
    shot.primary = nullptr;
    int ok = f->cards ? ft_headwrite(chan, &shot) : 0;
    std::free(copy);
    return ok ? TCL_OK : fail(c.interp, "cannot write header");
}

// obj dataskip channel ?copychannel?: past the data unit (copying it); the position reached
// on a seekable channel, else 0.
int dataskip(Call &c, const Sub &) {
    Tcl_Channel in = Tcl_GetChannel(c.interp, Tcl_GetString(c.objv[2]), nullptr);
    if (!in) return TCL_ERROR;
    Tcl_Channel out = nullptr;
    if (c.objc == 4 && !(out = Tcl_GetChannel(c.interp, Tcl_GetString(c.objv[3]), nullptr)))
        return TCL_ERROR;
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
    shot.image = nullptr;
    shot.table = nullptr;
    shot.primary = nullptr;
    off_t at = ft_dataskip(in, &shot, out);
    if (at < 0) return fail(c.interp, "cannot copy data");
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
    if (Tcl_GetIntFromObj(c.interp, c.objv[2], &axis) != TCL_OK) return TCL_ERROR;
    if (axis == 0) return GetObj_int(c.interp, b->naxes);
    constexpr int maxaxes = sizeof b->naxis / sizeof b->naxis[0];
    if (axis < 0 || axis > b->naxes || axis > maxaxes)
        return fail(c.interp, "axis number out of range");
    return GetObj_int(c.interp, b->naxis[axis - 1]);
}

constexpr const char *NOTTABLE = "this HDU is not a table";

// obj field n NAME ?value?: get or set field NAME of column n (from 1).
int field(Call &c, const Sub &) {
    int n;
    if (Tcl_GetIntFromObj(c.interp, c.objv[2], &n) != TCL_OK) return TCL_ERROR;
    FITSTable t = c.fits->table;
    if (!t) return fail(c.interp, NOTTABLE);
    if (n < 1 || n > t->tfields || !t->col) return fail(c.interp, "field number out of range");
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
        return fail(c.interp, "element number out of range");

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
        return fail(c.interp, "field is not in this record");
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
    if (!t) return fail(c.interp, NOTTABLE);
    int rec, fld, ele = 1;
    if (Tcl_GetIntFromObj(nullptr, c.objv[3], &rec) != TCL_OK)
        return fail(c.interp, "can't convert record number to int");
    const long long rowlen = c.fits->basic ? c.fits->basic->naxis[0] : -1;
    if (rec < 0 || rowlen < 0 || (rec + 1LL) * rowlen > length)
        return fail(c.interp, "record # is not in this data block");
    if (Tcl_GetIntFromObj(nullptr, c.objv[4], &fld) != TCL_OK)
        return fail(c.interp, "can't convert field number to int");
    if (fld < 0 || fld >= t->tfields || !t->col) return fail(c.interp, "field number out of range");
    if (c.objc == 6 && Tcl_GetIntFromObj(nullptr, c.objv[5], &ele) != TCL_OK)
        return fail(c.interp, "can't convert element number to int");
    // Fetched again: converting a word that is this same value may have dropped its bytes.
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(c.objv[2], &length);
    return decode(c, t->col[fld], bytes + rec * rowlen, rowlen, ele);
}

// ---- the table ---------------------------------------------------------------------------

constexpr Sub value(const char *word, Group g, Rec rec, Ty ty, size_t off,
                    const char *ro = nullptr) {
    return Sub{word, "?value?", 2, 3, g, accessor, true, rec, Field{word, ty, off, ro}, 0};
}

constexpr Sub cmd(const char *word, const char *args, int minw, int maxw, Handler run,
                  char letter = 0, Group g = Group::none) {
    return Sub{word, args, minw, maxw, g, run, false, Rec::head, Field{}, letter};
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
    value("table", none, Rec::head, Ty::present, HEAD(table), "table"),
    value("cards", none, Rec::head, Ty::cards, HEAD(cards), "cards"),
    value("ncard", none, Rec::head, Ty::count, HEAD(ncard)),
    value("data", none, Rec::head, Ty::integer, HEAD(data)),
    value("seek", none, Rec::head, Ty::integer, HEAD(seek)),
    cmd("nth", "card", 3, 3, nth),

    value("simple", basic, Rec::basic, Ty::integer, BASIC(simple)),
    value("name", basic, Rec::basic, Ty::string, BASIC(name)),
    value("extn", basic, Rec::basic, Ty::integer, BASIC(extn)),
    value("bitpix", basic, Rec::basic, Ty::integer, BASIC(bitpix)),
    value("pcount", basic, Rec::basic, Ty::integer, BASIC(pcount)),
    value("gcount", basic, Rec::basic, Ty::integer, BASIC(gcount)),
    value("databytes", basic, Rec::basic, Ty::integer, BASIC(databytes)),
    value("datapixels", basic, Rec::basic, Ty::integer, BASIC(datapixls)),
    value("datablocks", basic, Rec::basic, Ty::integer, BASIC(databloks)),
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
};
static_assert(std::size(subs) == 50);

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
        if (c.objc < s.minw || c.objc > s.maxw) {
            if (s.value) return fail(c.interp, "Too many args: kelpa ", s.word, " ?value?");
            usage(c.interp, s);
            continue;
        }
        int rc = s.run(c, s);
        if (rc != NEXT) return rc;
    }
    return unknown(c.interp);
}

} // namespace

// ---- exported ------------------------------------------------------------------------------

extern "C" int KelpaObjCmd(ClientData, Tcl_Interp *interp, int objc,
                           Tcl_Obj *const objv[]) noexcept {
    if (objc < 2) return fail(interp, "Too few args: kelpa");
    const char *sub = Tcl_GetString(objv[1]);

    if (std::strcmp(sub, "new") == 0) {
        if (objc != 2 && objc != 3) return fail(interp, "Too few arguments: kelpa new ...");
        char generated[32];
        const char *name = generated;
        if (objc == 3)
            name = Tcl_GetString(objv[2]);
        else
            std::snprintf(generated, sizeof generated, "%s%d", "kelpa", NTclObj.fetch_add(1));
        FITSHead fits = ft_headinit(nullptr, 0);
        if (!fits) return fail(interp, "cannot init data block");
        if (makeobject(interp, name, fits) != TCL_OK) return TCL_ERROR;
        return GetObj_string(interp, name);
    }
    if (std::strcmp(sub, "init") == 0 && objc == 4) {
        int len;
        const char *text = Tcl_GetStringFromObj(objv[3], &len);
        FITSHead fits = headfromtext(text, len);
        if (!fits) return fail(interp, "cannot init data block");
        if (makeobject(interp, Tcl_GetString(objv[2]), fits) != TCL_OK) return TCL_ERROR;
        Tcl_SetObjResult(interp, objv[2]);
        return TCL_OK;
    }
    if (std::strcmp(sub, "read") == 0 && objc == 4) {
        Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(objv[3]), nullptr);
        FITSHead fits = chan ? ft_headread(chan) : nullptr;
        if (!fits) return fail(interp, "cannot read file");
        if (makeobject(interp, Tcl_GetString(objv[2]), fits) != TCL_OK) return TCL_ERROR;
        Tcl_SetObjResult(interp, objv[2]);
        return TCL_OK;
    }
    return fail(interp, "Unknown command : kelpa ??");
}

extern "C" int KelpaObjObj(ClientData data, Tcl_Interp *interp, int objc,
                           Tcl_Obj *const objv[]) noexcept {
    auto fits = static_cast<FITSHead>(data);
    if (!fits) return unknown(interp);
    // The call holds a reference of its own, so the header outlives a deletion of this command
    // by a script that runs during the call (a channel's handler).
    acquire(fits);
    Call c{interp, objc, objv, fits};
    int rc = dispatch(c);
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
