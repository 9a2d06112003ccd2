// kelpamodern.cpp -- the modern subcommands of the object command: typed keywords by full name
// (get, set, unset, exists, comment, keys, dict) on the library's keyword layer, and the data
// unit as a byte array of host-order elements (dataread, datawrite).
#include "kelpatcl.h"
#include "kelpa_int.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace {

// ---- words --------------------------------------------------------------------------------

bool cword(Tcl_Interp *interp, Tcl_Obj *obj, std::string &out, const char *what) {
    return kelpa_cword(interp, obj, out, what);
}

// The usage error of a modern subcommand.
int usage(Tcl_Interp *interp, const char *line) {
    const std::string msg = std::string("wrong # args: should be \"") + line + "\"";
    return kelpa_error(interp, msg.c_str(), "USAGE");
}

// A failure of the keyword layer, with its reason as the errorCode kind.
int keyfailure(Tcl_Interp *interp, const std::string &key) {
    const int code = ft_error();
    const std::string msg = key + ": " + ft_strerror(code);
    return kelpa_error(interp, msg.c_str(), kelpa_kind(code), key.c_str());
}

int nokey(Tcl_Interp *interp, const std::string &key) {
    const std::string msg = "no keyword " + key;
    return kelpa_error(interp, msg.c_str(), "NOKEY", key.c_str());
}

Tcl_Obj *bytesobj(const char *s) {
    return kelpa_newbytes(s ? s : "", s ? std::strlen(s) : 0);
}

// A FITSKey that releases what it owns.
struct Key : FITSKey {
    Key() : FITSKey{} {}
    ~Key() { ft_keyclear(this); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
};

// A name as the keyword layer compares it: ASCII letters upper case, trailing blanks removed.
std::string upper(const std::string &name) {
    std::string up;
    for (char ch : name) up.push_back(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    while (!up.empty() && up.back() == ' ') up.pop_back();
    return up;
}

// Commentary keywords whose cards `get` gives as a list.
bool commentary(const std::string &name) {
    const std::string up = upper(name);
    return up == "HISTORY" || up == "COMMENT";
}

// The texts of every commentary card of that name, in header order.
Tcl_Obj *commentlist(FITSHead fits, const std::string &name, int &count) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    count = 0;
    const std::string up = upper(name);
    Key key;
    for (int slot = 0; (slot = ft_keynext(fits, slot, &key)) >= 0;) {
        if (key.type == FT_COMMENT && up == key.name) {
            Tcl_ListObjAppendElement(nullptr, list, bytesobj(key.value));
            count++;
        }
    }
    return list;
}

// A keyword's value as a Tcl value of its FITS type.
Tcl_Obj *valueobj(const FITSKey &key) {
    switch (key.type) {
    case FT_INTEGER: {
        long long w;
        if (ft_keyvalw(&key, &w) == FT_KEYFOUND) return Tcl_NewWideIntObj(w);
        // Past 64 bits: the exact decimal text, which Tcl reads as an integer of any size.
        char *digits = ft_keyvaln(&key);
        Tcl_Obj *obj = digits ? Tcl_NewStringObj(digits, -1) : bytesobj(key.value);
        std::free(digits);
        return obj;
    }
    case FT_REAL: {
        double r = 0;
        ft_keyvalr(&key, &r);
        return Tcl_NewDoubleObj(r);
    }
    case FT_LOGICAL: {
        int l = 0;
        ft_keyvall(&key, &l);
        return Tcl_NewBooleanObj(l);
    }
    case FT_COMPLEX: {
        double re = 0, im = 0;
        ft_keyvalc(&key, &re, &im);
        Tcl_Obj *parts[2] = {Tcl_NewDoubleObj(re), Tcl_NewDoubleObj(im)};
        return Tcl_NewListObj(2, parts);
    }
    case FT_UNKNOWN:
        return Tcl_NewObj();
    default: // strings, and value texts that are no FITS value
        return bytesobj(key.value);
    }
}

// Keywords that the descriptions are decoded from: a change to one of them decodes them again,
// so that the accessors show what the cards say.
bool described(std::string_view name) {
    static constexpr std::string_view exact[] = {
        "SIMPLE",  "XTENSION", "BITPIX", "PCOUNT", "GCOUNT", "GROUPS",  "EXTNAME",
        "HDUNAME", "EXTVER",   "BSCALE", "BZERO",  "BLANK",  "TFIELDS", "THEAP"};
    static constexpr std::string_view prefixes[] = {"NAXIS", "TTYPE", "TFORM", "TUNIT", "TSCAL",
                                                    "TZERO", "TNULL", "TDISP", "TBCOL", "LTM",
                                                    "LTV",   "DTM",   "DTV",   "ATM",   "ATV"};
    for (std::string_view e : exact)
        if (name == e) return true;
    for (std::string_view p : prefixes)
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

void resync(FITSHead fits, const char *normname) {
    if (described(normname)) ft_syncdata(fits);
}

} // namespace

// ---- get, set, unset ---------------------------------------------------------------------------

// obj get KEY ?DEFAULT?
int kelpa_get(KelpaCall &c) noexcept {
    std::string name;
    if (!cword(c.interp, c.objv[2], name, "key")) return TCL_ERROR;
    if (commentary(name)) {
        int count;
        Tcl_Obj *list = commentlist(c.fits, name, count);
        if (count == 0 && c.objc == 4) {
            Tcl_DecrRefCount(list);
            Tcl_SetObjResult(c.interp, c.objv[3]);
            return TCL_OK;
        }
        if (count == 0) {
            Tcl_DecrRefCount(list);
            return nokey(c.interp, name);
        }
        Tcl_SetObjResult(c.interp, list);
        return TCL_OK;
    }
    Key key;
    const int found = ft_keyfind(c.fits, name.c_str(), &key);
    if (found < 0 && ft_error() != FT_EBADKEY) return keyfailure(c.interp, name);
    if (found <= 0) {
        if (c.objc == 4) {
            Tcl_SetObjResult(c.interp, c.objv[3]);
            return TCL_OK;
        }
        return found < 0 ? keyfailure(c.interp, name) : nokey(c.interp, name);
    }
    if (key.type == FT_COMMENT) {
        int count;
        Tcl_SetObjResult(c.interp, commentlist(c.fits, key.name, count));
        return TCL_OK;
    }
    Tcl_SetObjResult(c.interp, valueobj(key));
    return TCL_OK;
}

namespace {

// How `set` writes a value: the type given, or one taken from the value.
enum class Want { infer, integer, real, boolean, string };

// True for a word of decimal digits with an optional sign: an integer of any length.
bool decimal(std::string_view s) {
    size_t i = s.size() > 0 && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i >= s.size()) return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

} // namespace

// obj set KEY VALUE ?-comment TEXT? ?-type int|real|bool|string? ?-after KEY|-before KEY?
int kelpa_set(KelpaCall &c) noexcept {
    static const char *const line =
        "obj set KEY VALUE ?-comment TEXT? ?-type int|real|bool|string? ?-after KEY|-before KEY?";
    Tcl_Interp *ip = c.interp;
    std::string name, comment, rel;
    bool hascomment = false;
    int where = FT_KEEP;
    Want want = Want::infer;
    if (!cword(ip, c.objv[2], name, "key")) return TCL_ERROR;
    for (int i = 4; i < c.objc; i += 2) {
        const std::string_view opt = Tcl_GetString(c.objv[i]);
        if (i + 1 >= c.objc) return usage(ip, line);
        Tcl_Obj *arg = c.objv[i + 1];
        if (opt == "-comment") {
            if (!cword(ip, arg, comment, "comment")) return TCL_ERROR;
            hascomment = true;
        } else if (opt == "-type") {
            const std::string_view t = Tcl_GetString(arg);
            want = t == "int"      ? Want::integer
                   : t == "real"   ? Want::real
                   : t == "bool"   ? Want::boolean
                   : t == "string" ? Want::string
                                   : Want::infer;
            if (want == Want::infer) {
                const std::string msg =
                    "bad type \"" + std::string(t) + "\": must be int, real, bool or string";
                return kelpa_error(ip, msg.c_str(), "BADARG");
            }
        } else if (opt == "-after" || opt == "-before") {
            if (where != FT_KEEP) return usage(ip, line);
            if (!cword(ip, arg, rel, "key")) return TCL_ERROR;
            where = opt == "-after" ? FT_AFTER : FT_BEFORE;
        } else {
            return usage(ip, line);
        }
    }

    // The value, of the type given or taken from the value: integers (of any length) and reals
    // by their form, the words true and false as logicals, anything else a string.
    Tcl_Obj *v = c.objv[3];
    std::string text;
    Tcl_WideInt w = 0;
    double r = 0;
    int l = 0;
    FITSType type = FT_STRING;
    const void *value = nullptr;
    if (!cword(ip, v, text, "value")) return TCL_ERROR;
    if (want == Want::infer) {
        std::string lower;
        for (char ch : text) lower.push_back(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        if (decimal(text))
            want = Want::integer;
        else if (Tcl_GetDoubleFromObj(nullptr, v, &r) == TCL_OK && std::isfinite(r))
            want = Want::real;
        else if (lower == "true" || lower == "false")
            want = Want::boolean;
        else
            want = Want::string;
    }
    switch (want) {
    case Want::integer:
        if (Tcl_GetWideIntFromObj(nullptr, v, &w) == TCL_OK) {
            type = FT_WIDE, value = &w;
        } else if (decimal(text)) {
            type = FT_VALUE, value = text.c_str(); // past 64 bits: the digits as they stand
        } else {
            const std::string msg = "expected integer but got \"" + text + "\"";
            return kelpa_error(ip, msg.c_str(), "BADVALUE", name.c_str());
        }
        break;
    case Want::real:
        if (Tcl_GetDoubleFromObj(nullptr, v, &r) != TCL_OK || !std::isfinite(r)) {
            const std::string msg = name + ": \"" + text + "\" is not a finite real";
            return kelpa_error(ip, msg.c_str(), "BADVALUE", name.c_str());
        }
        type = FT_REAL, value = &r;
        break;
    case Want::boolean:
        if (Tcl_GetBooleanFromObj(nullptr, v, &l) != TCL_OK) {
            const std::string msg = name + ": \"" + text + "\" is not a boolean";
            return kelpa_error(ip, msg.c_str(), "BADVALUE", name.c_str());
        }
        type = FT_LOGICAL, value = &l;
        break;
    default:
        type = FT_STRING, value = text.c_str();
        break;
    }
    // HISTORY and COMMENT take their text as a new card of their own.
    if (commentary(name)) type = FT_COMMENT, value = text.c_str();
    const char *comm = hascomment ? comment.c_str() : FT_Comment;
    if (ft_keyset(c.fits, name.c_str(), type, value, -1, comm, where,
                  where == FT_KEEP ? nullptr : rel.c_str()) < 0) {
        if (ft_error() == FT_ENOKEY) return nokey(ip, rel);
        return keyfailure(ip, name);
    }
    char norm[80];
    if (ft_keyname(name.c_str(), norm, sizeof norm)) resync(c.fits, norm);
    Tcl_ResetResult(ip);
    return TCL_OK;
}

// obj unset KEY ?-all?: the number of keywords removed.
int kelpa_unset(KelpaCall &c) noexcept {
    std::string name;
    if (!cword(c.interp, c.objv[2], name, "key")) return TCL_ERROR;
    int all = 0;
    if (c.objc == 4) {
        if (std::string_view(Tcl_GetString(c.objv[3])) != "-all")
            return usage(c.interp, "obj unset KEY ?-all?");
        all = 1;
    }
    const int n = ft_keydel(c.fits, name.c_str(), all);
    if (n < 0) return keyfailure(c.interp, name);
    char norm[80];
    if (n > 0 && ft_keyname(name.c_str(), norm, sizeof norm)) resync(c.fits, norm);
    Tcl_SetObjResult(c.interp, Tcl_NewIntObj(n));
    return TCL_OK;
}

// ---- exists, comment, keys, dict ---------------------------------------------------------------

// obj exists KEY
int kelpa_exists(KelpaCall &c) noexcept {
    std::string name;
    if (!cword(c.interp, c.objv[2], name, "key")) return TCL_ERROR;
    bool there;
    if (commentary(name)) {
        int count;
        Tcl_DecrRefCount(commentlist(c.fits, name, count));
        there = count > 0;
    } else {
        Key key;
        there = ft_keyfind(c.fits, name.c_str(), &key) > 0;
    }
    Tcl_SetObjResult(c.interp, Tcl_NewBooleanObj(there));
    return TCL_OK;
}

// obj comment KEY
int kelpa_comment(KelpaCall &c) noexcept {
    std::string name;
    if (!cword(c.interp, c.objv[2], name, "key")) return TCL_ERROR;
    Key key;
    const int found = ft_keyfind(c.fits, name.c_str(), &key);
    if (found < 0) return keyfailure(c.interp, name);
    if (found == 0) return nokey(c.interp, name);
    Tcl_SetObjResult(c.interp, bytesobj(key.comment));
    return TCL_OK;
}

namespace {

// Calls f(key) for the first occurrence of each keyword that has a value, in header order,
// whose name matches the pattern (case-insensitive glob; null: all).
template <typename F> void eachkey(FITSHead fits, const char *pattern, F f) {
    std::unordered_set<std::string> seen;
    Key key;
    for (int slot = 0; (slot = ft_keynext(fits, slot, &key)) >= 0;) {
        if (key.type == FT_COMMENT || key.type == FT_UNKNOWN) continue;
        if (pattern && !Tcl_StringCaseMatch(key.name, pattern, TCL_MATCH_NOCASE)) continue;
        if (!seen.insert(key.name).second) continue;
        f(key);
    }
}

} // namespace

// obj keys ?PATTERN?
int kelpa_keys(KelpaCall &c) noexcept {
    std::string pattern;
    if (c.objc == 3 && !cword(c.interp, c.objv[2], pattern, "pattern")) return TCL_ERROR;
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    eachkey(c.fits, c.objc == 3 ? pattern.c_str() : nullptr, [&](const FITSKey &key) {
        Tcl_ListObjAppendElement(nullptr, list, bytesobj(key.name));
    });
    Tcl_SetObjResult(c.interp, list);
    return TCL_OK;
}

// obj dict: KEY -> value as get gives it, first occurrence.
int kelpa_dict(KelpaCall &c) noexcept {
    Tcl_Obj *dict = Tcl_NewDictObj();
    eachkey(c.fits, nullptr, [&](const FITSKey &key) {
        Tcl_DictObjPut(nullptr, dict, bytesobj(key.name), valueobj(key));
    });
    Tcl_SetObjResult(c.interp, dict);
    return TCL_OK;
}

// ---- dataread, datawrite -----------------------------------------------------------------------

namespace {

// The element types of dataread and datawrite, in host order.
enum class Elem { u8, i16, i32, i64, f32, f64, none };

struct ElemInfo {
    const char *name;
    int bytes;
};
constexpr ElemInfo ELEMS[] = {{"uint8", 1}, {"int16", 2},   {"int32", 4},
                              {"int64", 8}, {"float32", 4}, {"float64", 8}};

Elem elemnamed(std::string_view name) {
    for (int i = 0; i < 6; i++)
        if (name == ELEMS[i].name) return static_cast<Elem>(i);
    return Elem::none;
}

// The stored element type of a BITPIX.
Elem stored(int bitpix) {
    switch (bitpix) {
    case 8:
        return Elem::u8;
    case 16:
        return Elem::i16;
    case 32:
        return Elem::i32;
    case 64:
        return Elem::i64;
    case -32:
        return Elem::f32;
    case -64:
        return Elem::f64;
    default:
        return Elem::none;
    }
}

// What a data unit's elements mean: BSCALE, BZERO and the stored BLANK.
struct Scale {
    bool scaled = false;
    double bscale = 1, bzero = 0;
    bool hasblank = false;
    long long blank = 0;
};

Scale scaleof(FITSHead fits, bool raw) {
    Scale s;
    FITSImage im = fits->image;
    if (!im || raw) return s;
    s.scaled = im->has_bscale || im->has_bzero;
    s.bscale = im->dbscale;
    s.bzero = im->dbzero;
    // BLANK is read exactly (a 64-bit image may use any value).
    FITSCard card = nullptr;
    s.blank = ft_headgetw(fits, "BLANK", 0, 0, &card);
    s.hasblank = card != nullptr && fits->basic && fits->basic->bitpix > 0;
    return s;
}

template <typename T> T loadbe(const unsigned char *p) {
    using U = std::conditional_t<
        sizeof(T) == 1, uint8_t,
        std::conditional_t<sizeof(T) == 2, uint16_t,
                           std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    U u = 0;
    for (size_t k = 0; k < sizeof(T); k++) u = static_cast<U>(u << 8 | p[k]);
    T v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

template <typename T> void storebe(unsigned char *p, T v) {
    using U = std::conditional_t<
        sizeof(T) == 1, uint8_t,
        std::conditional_t<sizeof(T) == 2, uint16_t,
                           std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    U u;
    std::memcpy(&u, &v, sizeof u);
    for (size_t k = sizeof(T); k-- > 0;) {
        p[k] = static_cast<unsigned char>(u & 0xff);
        u = static_cast<U>(u >> 8);
    }
}

// A real into an integer type: truncated toward zero and saturated at the type's range; NaN
// gives the type's least value (as the classic conversions do for 32 bits).
template <typename T> T toint(double x) {
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (std::isnan(x) || x <= lo) return std::numeric_limits<T>::min();
    if (x >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(x);
}

template <typename T> T fromreal(double x) {
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(x);
    else
        return toint<T>(x);
}

// Stored elements S (big-endian, n of them at in) into host elements D at out: scaled when the
// scale says so, BLANK as NaN in a real result.
template <typename S, typename D>
void readloop(const unsigned char *in, unsigned char *out, size_t n, const Scale &sc) {
    D *d = reinterpret_cast<D *>(out);
    for (size_t i = 0; i < n; i++) {
        const S v = loadbe<S>(in + i * sizeof(S));
        D x;
        if constexpr (std::is_integral_v<S>) {
            if (sc.hasblank && static_cast<long long>(v) == sc.blank &&
                std::is_floating_point_v<D>) {
                x = std::numeric_limits<D>::quiet_NaN();
            } else if (sc.scaled) {
                x = fromreal<D>(static_cast<double>(v) * sc.bscale + sc.bzero);
            } else if constexpr (std::is_integral_v<D>) {
                x = static_cast<D>(v); // unscaled integers wrap, as the classic conversions do
            } else {
                x = static_cast<D>(v);
            }
        } else {
            x = fromreal<D>(sc.scaled ? static_cast<double>(v) * sc.bscale + sc.bzero
                                      : static_cast<double>(v));
        }
        std::memcpy(d + i, &x, sizeof x);
    }
}

// Host elements D into stored elements S (big-endian): unscaled when the scale says so, NaN as
// BLANK into an integer type that has one.
template <typename D, typename S>
void writeloop(const unsigned char *in, unsigned char *out, size_t n, const Scale &sc) {
    for (size_t i = 0; i < n; i++) {
        D x;
        std::memcpy(&x, in + i * sizeof(D), sizeof x);
        S v;
        if constexpr (std::is_floating_point_v<D>) {
            if (std::is_integral_v<S> && sc.hasblank && std::isnan(x)) {
                v = static_cast<S>(sc.blank);
            } else {
                const double phys = static_cast<double>(x);
                v = fromreal<S>(sc.scaled ? (phys - sc.bzero) / sc.bscale : phys);
            }
        } else if (sc.scaled) {
            v = fromreal<S>((static_cast<double>(x) - sc.bzero) / sc.bscale);
        } else {
            v = static_cast<S>(x);
        }
        storebe<S>(out + i * sizeof(S), v);
    }
}

// The conversion for a pair of element types, chosen once per call.
template <bool Reading> auto pick(Elem file, Elem mem) {
    using F = void (*)(const unsigned char *, unsigned char *, size_t, const Scale &);
    auto row = [](auto s) -> std::array<F, 6> {
        using S = decltype(s);
        if constexpr (Reading)
            return {readloop<S, uint8_t>, readloop<S, int16_t>, readloop<S, int32_t>,
                    readloop<S, int64_t>, readloop<S, float>,   readloop<S, double>};
        else
            return {writeloop<uint8_t, S>, writeloop<int16_t, S>, writeloop<int32_t, S>,
                    writeloop<int64_t, S>, writeloop<float, S>,   writeloop<double, S>};
    };
    static const std::array<std::array<F, 6>, 6> table = {row(uint8_t{}), row(int16_t{}),
                                                          row(int32_t{}), row(int64_t{}),
                                                          row(float{}),   row(double{})};
    return table[static_cast<int>(file)][static_cast<int>(mem)];
}

// Parses ?-type T? ?-raw? ?-threads N? from word `from` on (raw, threads: null when the
// subcommand does not take them).
bool dataoptions(KelpaCall &c, int from, Elem &type, bool *raw, int *threads, const char *line) {
    for (int i = from; i < c.objc; i++) {
        const std::string_view opt = Tcl_GetString(c.objv[i]);
        if (opt == "-raw" && raw) {
            *raw = true;
        } else if (opt == "-threads" && threads && i + 1 < c.objc) {
            if (kelpa_int32(c.interp, c.objv[++i], threads) != TCL_OK) return false;
            if (*threads < 1 || *threads > 64) {
                kelpa_error(c.interp, "threads out of range (1 to 64)", "RANGE");
                return false;
            }
        } else if (opt == "-type" && i + 1 < c.objc) {
            const char *t = Tcl_GetString(c.objv[++i]);
            type = elemnamed(t);
            if (type == Elem::none) {
                const std::string msg = std::string("bad type \"") + t +
                                        "\": must be uint8, int16, int32, int64, float32 or "
                                        "float64";
                kelpa_error(c.interp, msg.c_str(), "BADARG");
                return false;
            }
        } else {
            usage(c.interp, line);
            return false;
        }
    }
    return true;
}

// The channel named by word 2, put into binary mode.
Tcl_Channel datachannel(KelpaCall &c) {
    const char *name = Tcl_GetString(c.objv[2]);
    Tcl_Channel chan = Tcl_GetChannel(c.interp, name, nullptr);
    if (!chan) {
        kelpa_error(c.interp, (std::string("can not find channel named \"") + name + "\"").c_str(),
                    "NOCHANNEL", name);
        return nullptr;
    }
    return kelpa_binary(c.interp, chan) == TCL_OK ? chan : nullptr;
}

// The data unit's shape as dataread and datawrite use it (of the image a tile-compressed HDU
// holds, when `image` is its header), or false (with the error).
bool unitshape(KelpaCall &c, FITSHead image, Elem &file, long long &npix) {
    FITSBasic b = image->basic;
    if (!b) return kelpa_error(c.interp, "header does not describe its data", "BADHEAD"), false;
    file = stored(b->bitpix);
    if (file == Elem::none)
        return kelpa_error(c.interp, "header does not describe its data", "BADHEAD"), false;
    const kelpa::UnitSizes z = kelpa::unitsizes(b);
    if (z.pixls < 0 || z.bytes < 0)
        return kelpa_error(c.interp, ft_strerror(FT_ETOOBIG), "TOOBIG"), false;
    npix = z.pixls;
    return true;
}

// A header released when the holder goes.
struct HeadHolder {
    FITSHead h = nullptr;
    ~HeadHolder() { ft_headfree(h, 1); }
};

// The stored values of a tile-compressed image, decoded on `threads` threads, as big-endian
// elements of its BITPIX (the form of a plain data unit's bytes), in a new buffer.
char *tileunit(Tcl_Channel chan, FITSHead fits, int bitpix, long long npix, int threads) {
    char *buf = static_cast<char *>(ft_tileread(chan, fits, nullptr, 0, threads));
    if (!buf) return nullptr;
    const size_t bytes = static_cast<size_t>(npix) * static_cast<size_t>(std::abs(bitpix) / 8);
    constexpr size_t STEP = size_t(1) << 30; // ft_dataswap counts bytes in an int
    for (size_t at = 0; at < bytes; at += STEP) {
        const size_t n = bytes - at < STEP ? bytes - at : STEP;
        ft_dataswap(buf + at, buf + at, static_cast<int>(n), bitpix);
    }
    return buf;
}

// The element type a physical read gives by default: float32 for 8- and 16-bit data, float64
// for any other.
Elem physical(Elem file) {
    return file == Elem::u8 || file == Elem::i16 ? Elem::f32 : Elem::f64;
}

} // namespace

// obj dataread CHAN ?-type T? ?-raw?: the data unit from the channel's position as a byte array
// of host-order elements; the channel is left after the data unit.
int kelpa_dataread(KelpaCall &c) noexcept {
    Elem type = Elem::none;
    bool raw = false;
    int threads = 1;
    if (!dataoptions(c, 3, type, &raw, &threads,
                     "obj dataread CHAN ?-type uint8|int16|int32|int64|float32|float64? ?-raw? "
                     "?-threads N?"))
        return TCL_ERROR;
    Tcl_Channel chan = datachannel(c);
    if (!chan) return TCL_ERROR;
    // A tile-compressed image reads as the image it holds, described by its own header.
    HeadHolder image;
    if (ft_tileimage(c.fits) && !(image.h = ft_tilehead(c.fits)))
        return kelpa_failure(c.interp, "cannot read data", ft_error());
    FITSHead described = image.h ? image.h : c.fits;
    Elem file;
    long long npix;
    if (!unitshape(c, described, file, npix)) return TCL_ERROR;
    if (type == Elem::none) type = raw ? file : physical(file);
    const size_t size = static_cast<size_t>(ELEMS[static_cast<int>(type)].bytes);
    if (npix > static_cast<long long>(INT32_MAX / size))
        return kelpa_error(c.interp, "data unit too large for a Tcl value", "TOOBIG");

    // The unit's stored values as big-endian bytes, then converted into the result in one pass.
    std::unique_ptr<char, decltype(&std::free)> unit(
        image.h ? tileunit(chan, c.fits, described->basic->bitpix, npix, threads)
                : static_cast<char *>(ft_dataread(chan, c.fits, nullptr, 0)),
        &std::free);
    if (!unit) return kelpa_failure(c.interp, "cannot read data", ft_error());
    Tcl_Obj *result = Tcl_NewByteArrayObj(nullptr, 0);
    unsigned char *out = Tcl_SetByteArrayLength(result, static_cast<int>(npix * size));
    pick<true>(file, type)(reinterpret_cast<const unsigned char *>(unit.get()), out,
                           static_cast<size_t>(npix), scaleof(described, raw));
    Tcl_SetObjResult(c.interp, result);
    return TCL_OK;
}

// obj datawrite CHAN BYTES ?-type T?: the elements of BYTES (host order, of type T, by default
// what dataread gives) written as the data unit, fill included.
int kelpa_datawrite(KelpaCall &c) noexcept {
    Elem type = Elem::none;
    if (!dataoptions(c, 4, type, nullptr, nullptr,
                     "obj datawrite CHAN BYTES ?-type uint8|int16|int32|int64|float32|float64?"))
        return TCL_ERROR;
    if (ft_tileimage(c.fits))
        return kelpa_error(c.interp, "a tile-compressed image cannot be written", "BADHEAD");
    Tcl_Channel chan = datachannel(c);
    if (!chan) return TCL_ERROR;
    Elem file;
    long long npix;
    if (!unitshape(c, c.fits, file, npix)) return TCL_ERROR;
    if (type == Elem::none) type = physical(file);
    const long long size = ELEMS[static_cast<int>(type)].bytes;
    int len = 0;
    const unsigned char *bytes = Tcl_GetByteArrayFromObj(c.objv[3], &len);
    if (static_cast<long long>(len) != npix * size) {
        const std::string msg = "BYTES holds " + std::to_string(len) +
                                " bytes; the data unit takes " + std::to_string(npix) +
                                " elements of " + std::to_string(size);
        return kelpa_error(c.interp, msg.c_str(), "BADVALUE", "BYTES");
    }
    const size_t fsize = static_cast<size_t>(ELEMS[static_cast<int>(file)].bytes);
    std::vector<unsigned char> out;
    try {
        out.resize(static_cast<size_t>(npix) * fsize);
    } catch (...) {
        return kelpa_error(c.interp, "not enough memory", "NOMEM");
    }
    pick<false>(file, type)(bytes, out.data(), static_cast<size_t>(npix), scaleof(c.fits, false));
    if (!ft_datawrite(chan, c.fits, out.data(), 0))
        return kelpa_failure(c.interp, "cannot write data", ft_error());
    return TCL_OK;
}

// ---- table, preview ----------------------------------------------------------------------------

namespace {

// One value of a table cell as a Tcl value: nulls as the empty string.
Tcl_Obj *cellvalue(const FITSValue &v) {
    switch (v.kind) {
    case FT_VINT:
    case FT_VLOGICAL:
    case FT_VBIT:
        return Tcl_NewWideIntObj(v.i);
    case FT_VUINT: {
        // Past the signed 64-bit range: its decimal text, which Tcl reads as an integer.
        const std::string digits = std::to_string(static_cast<unsigned long long>(v.i));
        return Tcl_NewStringObj(digits.c_str(), -1);
    }
    case FT_VREAL:
        return Tcl_NewDoubleObj(v.re);
    case FT_VCOMPLEX: {
        Tcl_Obj *parts[2] = {Tcl_NewDoubleObj(v.re), Tcl_NewDoubleObj(v.im)};
        return Tcl_NewListObj(2, parts);
    }
    case FT_VSTRING:
        return kelpa_newbytes(v.s, static_cast<size_t>(v.len));
    default:
        return Tcl_NewObj();
    }
}

// Whether a table has the column: its number from 1, or its TTYPE compared without case and
// trailing blanks (as ft_tablecolfind finds it).
bool hascolumn(FITSTable t, const std::string &name) {
    if (decimal(name)) {
        const long long n = std::strtoll(name.c_str(), nullptr, 10);
        return n >= 1 && n <= t->tfields;
    }
    std::string want = name;
    while (!want.empty() && want.back() == ' ') want.pop_back();
    for (int k = 0; k < t->tfields; k++) {
        std::string have = t->col[k].name ? t->col[k].name : "";
        while (!have.empty() && have.back() == ' ') have.pop_back();
        if (strcasecmp(have.c_str(), want.c_str()) == 0) return true;
    }
    return false;
}

struct TableValues {
    FITSTableValues t = nullptr;
    ~TableValues() { ft_tablevaluesfree(t); }
};

} // namespace

// obj table CHAN ?-columns LIST? ?-rows FIRST COUNT?: the table's data unit as a dict of column
// name -> list of physical values (a cell of several values, or an array, as a list); rows from
// 0. Leaves the channel after the data unit.
int kelpa_table(KelpaCall &c) noexcept {
    static const char *const line = "obj table CHAN ?-columns LIST? ?-rows FIRST COUNT?";
    Tcl_Interp *ip = c.interp;
    if (!c.fits->table) return kelpa_error(ip, "this HDU is not a table", "NOTTABLE");
    Tcl_Obj *columns = nullptr;
    Tcl_WideInt first = 0, count = -1;
    for (int i = 3; i < c.objc; i++) {
        const std::string_view opt = Tcl_GetString(c.objv[i]);
        if (opt == "-columns" && i + 1 < c.objc) {
            columns = c.objv[++i];
        } else if (opt == "-rows" && i + 2 < c.objc) {
            if (Tcl_GetWideIntFromObj(ip, c.objv[i + 1], &first) != TCL_OK ||
                Tcl_GetWideIntFromObj(ip, c.objv[i + 2], &count) != TCL_OK)
                return TCL_ERROR;
            if (first < 0 || count < 0) return kelpa_error(ip, "row number out of range", "RANGE");
            i += 2;
        } else {
            return usage(ip, line);
        }
    }
    // The columns asked for, by name or number, checked against the description before
    // anything is read, so that a wrong name leaves the channel where it was.
    std::vector<std::string> names;
    if (columns) {
        int n;
        Tcl_Obj **words;
        if (Tcl_ListObjGetElements(ip, columns, &n, &words) != TCL_OK) return TCL_ERROR;
        for (int k = 0; k < n; k++) {
            std::string name;
            if (!cword(ip, words[k], name, "column")) return TCL_ERROR;
            if (!hascolumn(c.fits->table, name)) {
                const std::string msg = "no column " + name;
                return kelpa_error(ip, msg.c_str(), "BADARG", name.c_str());
            }
            names.push_back(std::move(name));
        }
    }
    Tcl_Channel chan = datachannel(c);
    if (!chan) return TCL_ERROR;
    TableValues tv;
    tv.t = ft_tableread(chan, c.fits, first, count);
    if (!tv.t) return kelpa_failure(ip, "cannot read table", ft_error());
    std::vector<int> cols;
    if (columns) {
        for (const std::string &name : names) {
            const int col = ft_tablecolfind(tv.t, name.c_str());
            if (col < 0) return kelpa_error(ip, ("no column " + name).c_str(), "BADARG");
            cols.push_back(col);
        }
    } else {
        for (int col = 0; col < ft_tablencols(tv.t); col++) cols.push_back(col);
    }

    const long long rows = ft_tablenrows(tv.t);
    std::vector<FITSValue> values(16);
    Tcl_Obj *dict = Tcl_NewDictObj();
    for (int col : cols) {
        FITSColumnInfo info;
        ft_tablecolinfo(tv.t, col, &info);
        Tcl_Obj *key = info.name && *info.name ? bytesobj(info.name)
                                               : Tcl_NewIntObj(col + 1); // an unnamed column
        Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
        for (long long row = 0; row < rows; row++) {
            long long n =
                ft_tablecell(tv.t, row, col, values.data(), static_cast<long long>(values.size()));
            if (n > static_cast<long long>(values.size())) {
                try {
                    values.resize(static_cast<size_t>(n));
                } catch (...) {
                    Tcl_DecrRefCount(list);
                    Tcl_DecrRefCount(dict);
                    return kelpa_error(ip, "not enough memory", "NOMEM");
                }
                n = ft_tablecell(tv.t, row, col, values.data(), n);
            }
            if (n < 0) {
                Tcl_DecrRefCount(list);
                Tcl_DecrRefCount(dict);
                return kelpa_failure(ip, "cannot read table", ft_error());
            }
            Tcl_Obj *cell;
            if (info.array) {
                cell = Tcl_NewListObj(0, nullptr);
                for (long long k = 0; k < n; k++)
                    Tcl_ListObjAppendElement(nullptr, cell, cellvalue(values[k]));
            } else {
                cell = n > 0 ? cellvalue(values[0]) : Tcl_NewObj();
            }
            Tcl_ListObjAppendElement(nullptr, list, cell);
        }
        Tcl_DictObjPut(nullptr, dict, key, list);
    }
    Tcl_SetObjResult(ip, dict);
    return TCL_OK;
}

// obj preview CHAN ?-scale zscale|minmax|asinh? ?-size WxH? ?-plane N?: an 8-bit grey PNG of the
// image, as bytes (what `image create photo -data` takes). Leaves the channel after the data.
int kelpa_preview(KelpaCall &c) noexcept {
    static const char *const line =
        "obj preview CHAN ?-scale zscale|minmax|asinh? ?-size WxH? ?-plane N?";
    Tcl_Interp *ip = c.interp;
    FITSPreview opts{};
    opts.scale = FT_ZSCALE;
    for (int i = 3; i < c.objc; i += 2) {
        if (i + 1 >= c.objc) return usage(ip, line);
        const std::string_view opt = Tcl_GetString(c.objv[i]);
        const std::string arg = Tcl_GetString(c.objv[i + 1]);
        if (opt == "-scale") {
            opts.scale = arg == "zscale"   ? FT_ZSCALE
                         : arg == "minmax" ? FT_MINMAX
                         : arg == "asinh"  ? FT_ASINH
                                           : -1;
            if (opts.scale < 0)
                return kelpa_error(
                    ip, ("bad scale \"" + arg + "\": must be zscale, minmax or asinh").c_str(),
                    "BADARG");
        } else if (opt == "-size") {
            int w = 0, h = 0;
            char x = 0, extra = 0;
            if (std::sscanf(arg.c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || x != 'x' ||
                w < 0 || h < 0)
                return kelpa_error(ip, ("bad size \"" + arg + "\": must be WxH").c_str(), "BADARG");
            opts.width = w, opts.height = h;
        } else if (opt == "-plane") {
            Tcl_WideInt plane;
            if (Tcl_GetWideIntFromObj(ip, c.objv[i + 1], &plane) != TCL_OK) return TCL_ERROR;
            if (plane < 1) return kelpa_error(ip, "plane number out of range", "RANGE");
            opts.plane = plane;
        } else {
            return usage(ip, line);
        }
    }
    Tcl_Channel chan = datachannel(c);
    if (!chan) return TCL_ERROR;
    size_t nbytes = 0;
    unsigned char *png = ft_preview(chan, c.fits, &opts, &nbytes);
    if (!png) {
        const int code = ft_error();
        if (code == FT_EARG) return kelpa_error(ip, "plane number out of range", "RANGE");
        return kelpa_failure(ip, "cannot make a preview", code);
    }
    Tcl_SetObjResult(ip, Tcl_NewByteArrayObj(png, static_cast<int>(nbytes)));
    std::free(png);
    return TCL_OK;
}

// ---- checksums ---------------------------------------------------------------------------------

namespace {

const char *sumstatus(int status) {
    switch (status) {
    case FT_SUMOK:
        return "ok";
    case FT_SUMBAD:
        return "bad";
    case FT_SUMABSENT:
        return "absent";
    default:
        return "unknown";
    }
}

} // namespace

// obj datasum CHAN: the data unit's sum (fill included), read from the channel's position; the
// channel is left after the data unit.
int kelpa_datasum(KelpaCall &c) noexcept {
    Tcl_Channel chan = datachannel(c);
    if (!chan) return TCL_ERROR;
    unsigned int sum = 0;
    if (ft_dataskipsum(chan, c.fits, nullptr, &sum) < 0)
        return kelpa_failure(c.interp, "cannot read data", ft_error());
    Tcl_SetObjResult(c.interp, Tcl_NewWideIntObj(sum));
    return TCL_OK;
}

// obj checksum ?DATASUM?: sets CHECKSUM (and DATASUM, when given) so that the HDU verifies; with
// no DATASUM the stored one is used. Returns the CHECKSUM value.
int kelpa_checksum(KelpaCall &c) noexcept {
    Tcl_Interp *ip = c.interp;
    if (c.objc == 3) {
        Tcl_WideInt sum;
        if (Tcl_GetWideIntFromObj(ip, c.objv[2], &sum) != TCL_OK) return TCL_ERROR;
        if (sum < 0 || sum > 0xffffffffLL)
            return kelpa_error(ip, "a data sum is a 32-bit unsigned integer", "RANGE");
        if (!ft_headchecksum(c.fits, static_cast<unsigned int>(sum)))
            return kelpa_failure(ip, "cannot set CHECKSUM", ft_error());
    } else {
        const int rc = ft_headresum(c.fits);
        if (rc < 0) return kelpa_failure(ip, "cannot set CHECKSUM", ft_error());
        if (rc == 0) {
            // Without a stored DATASUM (or CHECKSUM to update) the data must be summed first.
            FITSCard card = nullptr;
            char *stored = ft_headgets(c.fits, "DATASUM", 0, nullptr, &card);
            const bool number = stored && decimal(stored);
            std::free(stored);
            if (!number)
                return kelpa_error(ip, "no DATASUM to checksum with: give the data sum", "NOKEY",
                                   "DATASUM");
            if (!ft_headchecksum(c.fits, static_cast<unsigned int>(
                                             ft_headgetw(c.fits, "DATASUM", 0, 0, nullptr))))
                return kelpa_failure(ip, "cannot set CHECKSUM", ft_error());
        }
    }
    ft_syncdata(c.fits);
    char *value = ft_headgets(c.fits, "CHECKSUM", 0, "", nullptr);
    Tcl_SetObjResult(ip, bytesobj(value));
    std::free(value);
    return TCL_OK;
}

// obj verify CHAN: reads the data unit from the channel's position and gives a dict of what
// verification found: checksum and datasum (ok, bad, absent, unknown), faults (a list of
// words), fault (the first one's text), hdusum, datasum value read (dsum), bytes read.
int kelpa_verify(KelpaCall &c) noexcept {
    Tcl_Channel chan = datachannel(c);
    if (!chan) return TCL_ERROR;
    FITSVerify v{};
    const int rc = ft_hduverify(chan, c.fits, &v);
    if (rc < 0 && !(v.faults & FT_VNODATA))
        return kelpa_failure(c.interp, "cannot verify", ft_error());
    static constexpr std::pair<int, const char *> FAULTS[] = {
        {FT_VNOEND, "noend"},   {FT_VHEADFILL, "headfill"}, {FT_VHEADCHARS, "headchars"},
        {FT_VKEYS, "keywords"}, {FT_VNODATA, "nodata"},     {FT_VTRUNC, "truncated"},
        {FT_VFILL, "fill"}};
    Tcl_Obj *faults = Tcl_NewListObj(0, nullptr);
    for (const auto &[bit, word] : FAULTS)
        if (v.faults & bit) Tcl_ListObjAppendElement(nullptr, faults, Tcl_NewStringObj(word, -1));
    Tcl_Obj *d = Tcl_NewDictObj();
    auto put = [d](const char *k, Tcl_Obj *v) {
        Tcl_DictObjPut(nullptr, d, Tcl_NewStringObj(k, -1), v);
    };
    put("ok", Tcl_NewBooleanObj(rc == 1));
    put("checksum", Tcl_NewStringObj(sumstatus(v.checksum), -1));
    put("datasum", Tcl_NewStringObj(sumstatus(v.datasum), -1));
    put("faults", faults);
    put("fault", Tcl_NewStringObj(v.fault, -1));
    put("hdusum", Tcl_NewWideIntObj(v.hdusum));
    put("dsum", Tcl_NewWideIntObj(v.dsum));
    put("bytes", Tcl_NewWideIntObj(v.readbytes));
    Tcl_SetObjResult(c.interp, d);
    return TCL_OK;
}

// ---- tile-compressed images --------------------------------------------------------------------

// obj compressed: the compression of a tile-compressed image (its ZCMPTYPE), or "" for any
// other HDU.
int kelpa_compressed(KelpaCall &c) noexcept {
    if (!ft_tileimage(c.fits)) {
        Tcl_ResetResult(c.interp);
        return TCL_OK;
    }
    char *algo = ft_headgets(c.fits, "ZCMPTYPE", 0, "", nullptr);
    std::string text = algo ? algo : "";
    std::free(algo);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    Tcl_SetObjResult(c.interp, kelpa_newbytes(text.data(), text.size()));
    return TCL_OK;
}

// obj imagehead NAME: a new header object NAME of the image a tile-compressed HDU holds (its
// own keywords: BITPIX from ZBITPIX, NAXISn from ZNAXISn ...).
int kelpa_imagehead(KelpaCall &c) noexcept {
    if (!ft_tileimage(c.fits))
        return kelpa_error(c.interp, "this HDU is not a tile-compressed image", "BADHEAD");
    FITSHead image = ft_tilehead(c.fits);
    if (!image) return kelpa_failure(c.interp, "cannot make the image's header", ft_error());
    const char *name = Tcl_GetString(c.objv[2]);
    if (!Tcl_CreateObjCommand(c.interp, name, KelpaObjObj, image, KelpaObjDel)) {
        ft_headfree(image, 1);
        return kelpa_error(c.interp, "cannot create command", "BADARG");
    }
    Tcl_SetObjResult(c.interp, c.objv[2]);
    return TCL_OK;
}
