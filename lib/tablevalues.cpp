// tablevalues.cpp -- physical values of table cells: the rows (and heap) of a table's data unit
// held in memory, decoded per cell with scaling, nulls, trimmed strings and heap arrays.
#include "unitread.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <new>
#include <string>

using namespace kelpa;

namespace {

// How the elements of a column are decoded.
enum class Dec : unsigned char {
    logical, // L: 'T' 1, 'F' 0, anything else null
    bits,    // X: one value per bit, the first the most significant of the first byte
    text,    // A: strings
    u8,      // B
    i16,     // I
    u16,     // U
    i32,     // J
    u32,     // V
    i64,     // K
    f32,     // E
    f64,     // D
    c64,     // C
    c128,    // M
    atext,   // ASCII Aw
    aint,    // ASCII Iw
    areal    // ASCII Fw.d, Ew.d, Dw.d
};

struct Column {
    std::string name, unit;
    FITSColumnInfo info{};
    Dec dec = Dec::u8;
    int esize = 1;        // bytes per element (X, A: 1)
    long long offset = 0; // the field's first byte in the row
    long long width = 0;  // bytes of the field in the row
    long long repeat = 0; // elements of a fixed field: bits for X, bytes for A
    long long strw = 0;   // A: width of each string when a field splits into several, else 0
    int vla = 0;          // 'P' or 'Q'
    bool scaled = false;  // TSCALn or TZEROn other than 1 and 0
    double scale = 1.0, zero = 0.0;
    bool intzero = false; // scaled by an integer TZEROn alone: integers stay exact
    __int128 izero = 0;   // that TZEROn
    bool hasnull = false; // binary integer columns with a TNULLn
    long long tnull = 0;
    int decimals = 0;      // ASCII F, E, D: d of Fw.d
    bool hasanull = false; // ASCII columns with a TNULLn
    std::string anull;     // that TNULLn without surrounding blanks
};

} // namespace

struct _FITSTableValues {
    std::vector<Column> cols;
    std::vector<char> rows; // nrows x rowlen bytes
    std::vector<char> heap; // the heap, from THEAP on, as far as it was read
    long long rowlen = 0;
    long long first = 0;
    long long nrows = 0;
};

namespace {

bool isblankc(char c) {
    return c == ' ';
}

// [b, e) without leading and trailing blanks.
void trim(const char *&b, const char *&e) {
    while (b < e && isblankc(*b)) b++;
    while (e > b && isblankc(e[-1])) e--;
}

std::string trimmed(const char *s) {
    if (!s) return {};
    const char *b = s, *e = s + std::strlen(s);
    trim(b, e);
    return std::string(b, e);
}

bool iequal(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::toupper(x) != std::toupper(y)) return false;
    }
    return true;
}

// A decimal integer, optionally signed, the whole of [b, e).
bool parseint(const char *b, const char *e, long long &v) {
    if (b < e && *b == '+') b++;
    if (b == e || *b == '+') return false;
    auto [p, ec] = std::from_chars(b, e, v);
    return ec == std::errc() && p == e;
}

// A real number in FITS ASCII-table form, the whole of [b, e): sign, digits with or without a
// point, an exponent after E or D. Without a point the last `decimals` digits are the fraction.
bool parsereal(const char *b, const char *e, int decimals, double &v) {
    const char *p = b;
    std::string mant;
    if (p < e && (*p == '+' || *p == '-')) {
        if (*p == '-') mant += '-';
        p++;
    }
    bool digits = false, point = false;
    for (; p < e; p++) {
        if (isdigitc(*p)) {
            digits = true;
            mant += *p;
        } else if (*p == '.' && !point) {
            point = true;
            mant += '.';
        } else {
            break;
        }
    }
    if (!digits) return false;
    long long exp = 0;
    if (p < e) {
        if (*p != 'E' && *p != 'e' && *p != 'D' && *p != 'd') return false;
        p++;
        if (!parseint(p, e, exp)) return false;
    }
    if (!point) exp -= decimals;
    exp = std::clamp(exp, -100000LL, 100000LL);
    mant += 'e';
    mant += std::to_string(exp);
    const char *m = mant.data(), *me = m + mant.size();
    auto [q, ec] = std::from_chars(m, me, v);
    // Out of range: from_chars leaves v alone; the value is then too small or too large for a
    // double, which strtod would give as 0 or infinity.
    if (ec == std::errc::result_out_of_range) {
        bool neg = mant[0] == '-';
        v = exp > 0 ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
        return true;
    }
    return ec == std::errc() && q == me;
}

// ---- the physical value of one element ------------------------------------------------------

inline void setnull(FITSValue &v) {
    v.kind = FT_VNULL;
}

// A stored integer, scaled; the null test is the caller's.
inline void scaledint(const Column &c, long long raw, FITSValue &v) {
    if (!c.scaled) {
        v.kind = FT_VINT, v.i = raw;
    } else if (c.intzero) {
        __int128 x = static_cast<__int128>(raw) + c.izero;
        if (x >= INT64_MIN && x <= INT64_MAX)
            v.kind = FT_VINT, v.i = static_cast<long long>(x);
        else if (x >= 0 && x <= static_cast<__int128>(UINT64_MAX))
            v.kind = FT_VUINT, v.i = static_cast<long long>(static_cast<unsigned long long>(x));
        else
            v.kind = FT_VREAL, v.re = static_cast<double>(raw) + c.zero;
    } else {
        v.kind = FT_VREAL, v.re = static_cast<double>(raw) * c.scale + c.zero;
    }
}

inline void intvalue(const Column &c, long long raw, FITSValue &v) {
    if (c.hasnull && raw == c.tnull)
        setnull(v);
    else
        scaledint(c, raw, v);
}

inline void realvalue(const Column &c, double x, FITSValue &v) {
    if (std::isnan(x))
        setnull(v);
    else
        v.kind = FT_VREAL, v.re = c.scaled ? x * c.scale + c.zero : x;
}

inline void complexvalue(const Column &c, double re, double im, FITSValue &v) {
    if (std::isnan(re) || std::isnan(im)) return setnull(v);
    v.kind = FT_VCOMPLEX;
    v.re = c.scaled ? re * c.scale + c.zero : re;
    v.im = c.scaled ? im * c.scale : im;
}

// A string of a binary field: up to the first NUL, trailing blanks removed.
inline void textvalue(const char *p, long long n, FITSValue &v) {
    const void *nul = std::memchr(p, '\0', static_cast<size_t>(n));
    const char *e = nul ? static_cast<const char *>(nul) : p + n;
    while (e > p && isblankc(e[-1])) e--;
    v.kind = FT_VSTRING, v.s = p, v.len = e - p;
}

// Decodes the first k of n elements at p of a binary field (fixed, or an array in the heap).
// For A, n is the byte count and the field gives one string, or n / strw strings.
void decodebinary(const Column &c, const char *p, long long n, FITSValue *out, long long k) {
    switch (c.dec) {
    case Dec::logical:
        for (long long j = 0; j < k; j++) {
            if (p[j] == 'T')
                out[j].kind = FT_VLOGICAL, out[j].i = 1;
            else if (p[j] == 'F')
                out[j].kind = FT_VLOGICAL, out[j].i = 0;
            else
                setnull(out[j]);
        }
        break;
    case Dec::bits:
        for (long long j = 0; j < k; j++)
            out[j].kind = FT_VBIT,
            out[j].i = (static_cast<unsigned char>(p[j >> 3]) >> (7 - (j & 7))) & 1;
        break;
    case Dec::text:
        if (c.strw > 0 && !c.vla) {
            for (long long j = 0; j < k; j++) textvalue(p + j * c.strw, c.strw, out[j]);
        } else if (k > 0) {
            textvalue(p, n, out[0]);
        }
        break;
    case Dec::u8:
        for (long long j = 0; j < k; j++) intvalue(c, static_cast<unsigned char>(p[j]), out[j]);
        break;
    case Dec::i16:
        for (long long j = 0; j < k; j++)
            intvalue(c, static_cast<int16_t>(be16(p + 2 * j)), out[j]);
        break;
    case Dec::u16:
        for (long long j = 0; j < k; j++) intvalue(c, be16(p + 2 * j), out[j]);
        break;
    case Dec::i32:
        for (long long j = 0; j < k; j++)
            intvalue(c, static_cast<int32_t>(be32(p + 4 * j)), out[j]);
        break;
    case Dec::u32:
        for (long long j = 0; j < k; j++) intvalue(c, be32(p + 4 * j), out[j]);
        break;
    case Dec::i64:
        for (long long j = 0; j < k; j++)
            intvalue(c, static_cast<int64_t>(be64(p + 8 * j)), out[j]);
        break;
    case Dec::f32:
        for (long long j = 0; j < k; j++) realvalue(c, befloat(p + 4 * j), out[j]);
        break;
    case Dec::f64:
        for (long long j = 0; j < k; j++) realvalue(c, bedouble(p + 8 * j), out[j]);
        break;
    case Dec::c64:
        for (long long j = 0; j < k; j++)
            complexvalue(c, befloat(p + 8 * j), befloat(p + 8 * j + 4), out[j]);
        break;
    case Dec::c128:
        for (long long j = 0; j < k; j++)
            complexvalue(c, bedouble(p + 16 * j), bedouble(p + 16 * j + 8), out[j]);
        break;
    default:
        break;
    }
}

// The value of an ASCII field of w bytes at p.
void decodeascii(const Column &c, const char *p, long long w, FITSValue &v) {
    const char *b = p, *e = p + w;
    trim(b, e);
    if (c.hasanull && static_cast<size_t>(e - b) == c.anull.size() &&
        std::memcmp(b, c.anull.data(), c.anull.size()) == 0)
        return setnull(v);
    if (c.dec == Dec::atext) {
        const char *t = p + w;
        while (t > p && isblankc(t[-1])) t--;
        v.kind = FT_VSTRING, v.s = p, v.len = t - p;
        return;
    }
    if (b == e) return setnull(v);
    long long i;
    double x;
    if (c.dec == Dec::aint && parseint(b, e, i)) {
        scaledint(c, i, v);
    } else if (parsereal(b, e, c.dec == Dec::areal ? c.decimals : 0, x)) {
        v.kind = FT_VREAL, v.re = c.scaled ? x * c.scale + c.zero : x;
    } else {
        v.kind = FT_VSTRING, v.s = b, v.len = e - b; // not a number: its text
    }
}

// ---- columns from the header ---------------------------------------------------------------

bool setdec(Column &c, int letter) {
    struct Kind {
        char letter;
        Dec dec;
        int esize, kind;
    };
    static constexpr Kind kinds[] = {
        {'L', Dec::logical, 1, FT_VLOGICAL}, {'X', Dec::bits, 1, FT_VBIT},
        {'A', Dec::text, 1, FT_VSTRING},     {'B', Dec::u8, 1, FT_VINT},
        {'I', Dec::i16, 2, FT_VINT},         {'U', Dec::u16, 2, FT_VINT},
        {'J', Dec::i32, 4, FT_VINT},         {'V', Dec::u32, 4, FT_VINT},
        {'K', Dec::i64, 8, FT_VINT},         {'E', Dec::f32, 4, FT_VREAL},
        {'D', Dec::f64, 8, FT_VREAL},        {'C', Dec::c64, 8, FT_VCOMPLEX},
        {'M', Dec::c128, 16, FT_VCOMPLEX},
    };
    for (const Kind &k : kinds)
        if (k.letter == letter) {
            c.dec = k.dec, c.esize = k.esize, c.info.kind = k.kind, c.info.type = letter;
            return true;
        }
    return false;
}

bool numeric(Dec d) {
    return d != Dec::logical && d != Dec::bits && d != Dec::text && d != Dec::atext;
}

bool integer(Dec d) {
    return d == Dec::u8 || d == Dec::i16 || d == Dec::u16 || d == Dec::i32 || d == Dec::u32 ||
           d == Dec::i64 || d == Dec::aint;
}

// The element letter of a bare descriptor form rPt or rQt (without its maximum).
int descriptorletter(const std::string &form) {
    size_t i = 0;
    while (i < form.size() && (form[i] == ' ' || isdigitc(form[i]))) i++;
    if (i < form.size() && (form[i] == 'P' || form[i] == 'Q')) i++;
    while (i < form.size() && form[i] == ' ') i++;
    return i < form.size() ? static_cast<unsigned char>(form[i]) : 0;
}

// Letter, width and decimals of an ASCII TFORMn "Tw.d".
bool asciiform(const std::string &form, int &letter, long long &w, int &d) {
    const char *b = form.data(), *e = b + form.size();
    trim(b, e);
    if (b == e) return false;
    letter = static_cast<unsigned char>(*b++);
    const char *dot = std::find(b, e, '.');
    if (!parseint(b, dot, w) || w <= 0) return false;
    d = 0;
    if (dot < e) {
        long long dd;
        if (!parseint(dot + 1, e, dd) || dd < 0 || dd > 1000) return false;
        d = static_cast<int>(dd);
    }
    return true;
}

// Builds the decoder of column n (from 1) of a table of rows of rowlen bytes. False with the
// reason set for a column that cannot be decoded.
bool makecolumn(FITSHead fits, int n, long long rowlen, Column &c) {
    const _FITSTCol &d = fits->table->col[n - 1];
    const bool ascii = fits->table->tabtype == 1;
    c.name = trimmed(d.name);
    c.unit = trimmed(d.unit);
    FITSCard card;
    const char *text = ft_headget(fits, "TFORM", n, &card);
    if (!card) return failwith(FT_EBADHEAD);
    const std::string form = text;

    if (ascii) {
        int letter;
        if (!asciiform(form, letter, c.width, c.decimals)) return failwith(FT_EBADHEAD);
        switch (letter) {
        case 'A':
            c.dec = Dec::atext, c.info.kind = FT_VSTRING;
            break;
        case 'I':
            c.dec = Dec::aint, c.info.kind = FT_VINT;
            break;
        case 'F':
        case 'E':
        case 'D':
            c.dec = Dec::areal, c.info.kind = FT_VREAL;
            break;
        default:
            return failwith(FT_EBADHEAD);
        }
        c.info.type = letter;
        c.offset = d.offset;
        c.repeat = 1;
        c.hasanull = d.has_blank != 0;
        c.anull = trimmed(d.ablank);
    } else {
        c.offset = d.offset;
        c.width = d.width;
        if (d.vla || d.heap) {
            c.vla = d.type == 'J' ? 'P' : 'Q';
            if (!setdec(c, d.vla ? d.vla_type : descriptorletter(form)))
                return failwith(FT_EBADHEAD);
            c.repeat = d.vla_max > 0 ? d.vla_max : 0;
            if (c.width != (c.vla == 'P' ? 8 : 16)) return failwith(FT_EBADHEAD);
        } else {
            if (!setdec(c, d.type) || d.n < 0) return failwith(FT_EBADHEAD);
            c.repeat = d.n;
            const long long need = c.dec == Dec::bits ? (c.repeat + 7) / 8 : c.repeat * c.esize;
            if (need > c.width) return failwith(FT_EBADHEAD);
            if (c.dec == Dec::text && d.prec > 0 && d.prec < d.n) c.strw = d.prec;
        }
        if (d.has_blank && d.ablank) {
            const char *b = d.ablank, *e = b + std::strlen(b);
            trim(b, e);
            c.hasnull = parseint(b, e, c.tnull);
        }
    }
    if (c.offset < 0 || c.width < 0 || c.offset + c.width > rowlen) return failwith(FT_EBADHEAD);

    if (numeric(c.dec)) {
        c.scale = d.has_scale ? d.scale : 1.0;
        c.zero = d.has_zero ? d.zero : 0.0;
        c.scaled = c.scale != 1.0 || c.zero != 0.0;
        constexpr double TWO63 = 9223372036854775808.0;
        c.intzero = c.scaled && c.scale == 1.0 && c.zero == std::floor(c.zero) &&
                    std::fabs(c.zero) <= TWO63 && integer(c.dec);
        if (c.intzero) c.izero = static_cast<__int128>(c.zero);
        if (c.scaled && !c.intzero && c.info.kind == FT_VINT) c.info.kind = FT_VREAL;
    }
    if (!integer(c.dec) || ascii) c.hasnull = false;

    c.info.vla = c.vla;
    c.info.single = !ascii && !c.scaled && (c.dec == Dec::f32 || c.dec == Dec::c64);
    if (c.vla) {
        c.info.array = c.dec != Dec::text;
        c.info.repeat = c.repeat;
    } else if (c.dec == Dec::text) {
        c.info.array = c.strw > 0;
        c.info.repeat = c.strw > 0 ? c.repeat / c.strw : 1;
    } else {
        c.info.array = !ascii && (c.dec == Dec::bits || c.repeat != 1);
        c.info.repeat = c.repeat;
    }
    return true;
}

// The sizes of a table's data unit from its cards.
struct TableSize {
    long long rowlen, nrows, pcount, main, bytes, theap;
};

bool tablesize(FITSHead fits, TableSize &s) {
    s.rowlen = ft_headgetw(fits, "NAXIS1", 0, -1, nullptr);
    s.nrows = ft_headgetw(fits, "NAXIS2", 0, -1, nullptr);
    s.pcount = ft_headgetw(fits, "PCOUNT", 0, 0, nullptr);
    if (s.rowlen < 0 || s.nrows < 0 || s.pcount < 0) return failwith(FT_EBADHEAD);
    if (__builtin_mul_overflow(s.rowlen, s.nrows, &s.main) ||
        __builtin_add_overflow(s.main, s.pcount, &s.bytes) || s.bytes > LLONG_MAX - BLOCK)
        return failwith(FT_ETOOBIG);
    s.theap = ft_headgetw(fits, "THEAP", 0, s.main, nullptr);
    return true;
}

// Table values with their columns, no bytes yet.
_FITSTableValues *newvalues(FITSHead fits, const TableSize &size, bool &needheap) {
    if (!fits || !fits->table || !fits->table->col || fits->table->tfields <= 0)
        return failwith(FT_EARG), nullptr;
    auto *t = new (std::nothrow) _FITSTableValues;
    if (!t) return failwith(FT_ENOMEM), nullptr;
    try {
        t->rowlen = size.rowlen;
        t->cols.resize(static_cast<size_t>(fits->table->tfields));
        needheap = false;
        for (int n = 1; n <= fits->table->tfields; n++) {
            Column &c = t->cols[n - 1];
            if (!makecolumn(fits, n, size.rowlen, c)) {
                delete t;
                return nullptr;
            }
            c.info.name = c.name.c_str();
            c.info.unit = c.unit.c_str();
            needheap |= c.vla != 0;
        }
    } catch (const std::bad_alloc &) {
        delete t;
        return failwith(FT_ENOMEM), nullptr;
    }
    // The heap may not begin inside the rows.
    if (needheap && size.theap < size.main) {
        delete t;
        return failwith(FT_EBADHEAD), nullptr;
    }
    return t;
}

} // namespace

extern "C" FITSTableValues ft_tableread(File file, FITSHead fits, long long first,
                                        long long count) noexcept {
    if (!file || !fits || !fits->table || first < 0) return failwith(FT_EARG), nullptr;
    TableSize size;
    if (!tablesize(fits, size)) return nullptr;
    bool needheap;
    _FITSTableValues *t = newvalues(fits, size, needheap);
    if (!t) return nullptr;

    first = std::min(first, size.nrows);
    if (count < 0 || count > size.nrows - first) count = size.nrows - first;
    t->first = first;
    t->nrows = count;

    UnitReader r(file);
    bool ok = r.skipto(first * size.rowlen) && r.read(t->rows, count * size.rowlen);
    if (ok && needheap && size.theap < size.bytes)
        ok = r.skipto(size.theap) && r.read(t->heap, size.bytes - size.theap);
    if (!ok) {
        delete t;
        return nullptr;
    }
    r.finish(unitend(size.bytes));
    seterror(FT_ENONE);
    return t;
}

extern "C" FITSTableValues ft_tablebytes(FITSHead fits, const void *bytes,
                                         long long nbytes) noexcept {
    if (!fits || !fits->table || (!bytes && nbytes > 0) || nbytes < 0)
        return failwith(FT_EARG), nullptr;
    TableSize size;
    if (!tablesize(fits, size)) return nullptr;
    if (nbytes < size.main) return failwith(FT_EDATATRUNC), nullptr;
    bool needheap;
    _FITSTableValues *t = newvalues(fits, size, needheap);
    if (!t) return nullptr;
    const char *b = static_cast<const char *>(bytes);
    try {
        t->rows.assign(b, b + size.main);
        if (needheap && size.theap < std::min(nbytes, size.bytes))
            t->heap.assign(b + size.theap, b + std::min(nbytes, size.bytes));
    } catch (const std::bad_alloc &) {
        delete t;
        return failwith(FT_ENOMEM), nullptr;
    }
    t->nrows = size.nrows;
    seterror(FT_ENONE);
    return t;
}

extern "C" void ft_tablevaluesfree(FITSTableValues t) noexcept {
    delete t;
}

extern "C" long long ft_tablenrows(FITSTableValues t) noexcept {
    return t ? t->nrows : 0;
}

extern "C" long long ft_tablefirstrow(FITSTableValues t) noexcept {
    return t ? t->first : 0;
}

extern "C" int ft_tablencols(FITSTableValues t) noexcept {
    return t ? static_cast<int>(t->cols.size()) : 0;
}

extern "C" int ft_tablecolinfo(FITSTableValues t, int col, FITSColumnInfo *info) noexcept {
    if (!t || !info || col < 0 || col >= static_cast<int>(t->cols.size()))
        return failwith(FT_EARG), 0;
    *info = t->cols[col].info;
    return 1;
}

extern "C" int ft_tablecolfind(FITSTableValues t, const char *name) noexcept {
    if (!t || !name) return failwith(FT_EARG), -1;
    try {
        const std::string want = trimmed(name);
        for (size_t i = 0; i < t->cols.size(); i++)
            if (!want.empty() && iequal(t->cols[i].name, want)) return static_cast<int>(i);
        long long n;
        if (parseint(want.data(), want.data() + want.size(), n) && want[0] != '-' && n >= 1 &&
            n <= static_cast<long long>(t->cols.size()))
            return static_cast<int>(n - 1);
    } catch (const std::bad_alloc &) {
        return failwith(FT_ENOMEM), -1;
    }
    return failwith(FT_EARG), -1;
}

extern "C" long long ft_tablecell(FITSTableValues t, long long row, int col, FITSValue *values,
                                  long long nvalues) noexcept {
    if (!t || row < 0 || row >= t->nrows || col < 0 || col >= static_cast<int>(t->cols.size()) ||
        nvalues < 0 || (nvalues > 0 && !values))
        return failwith(FT_EARG), -1;
    const Column &c = t->cols[col];
    const char *field = t->rows.data() + row * t->rowlen + c.offset;

    if (c.dec >= Dec::atext) {
        if (nvalues > 0) decodeascii(c, field, c.width, values[0]);
        return 1;
    }
    if (!c.vla) {
        long long n = c.dec != Dec::text ? c.repeat : c.strw > 0 ? c.repeat / c.strw : 1;
        decodebinary(c, field, c.repeat, values, std::min(n, nvalues));
        return n;
    }

    // A descriptor: element count, then byte offset from the heap's start.
    long long n, at;
    if (c.vla == 'P') {
        n = static_cast<int32_t>(be32(field));
        at = static_cast<int32_t>(be32(field + 4));
    } else {
        n = static_cast<int64_t>(be64(field));
        at = static_cast<int64_t>(be64(field + 8));
    }
    if (n < 0 || (n > 0 && at < 0)) return failwith(FT_EBADDATA), -1;
    long long bytes;
    if (c.dec == Dec::bits)
        bytes = n / 8 + (n % 8 != 0);
    else if (__builtin_mul_overflow(n, static_cast<long long>(c.esize), &bytes))
        return failwith(FT_EBADDATA), -1;
    const long long heap = static_cast<long long>(t->heap.size());
    if (n > 0 && (at > heap || bytes > heap - at)) return failwith(FT_EBADDATA), -1;
    const long long count = c.dec == Dec::text ? 1 : n;
    if (n > 0 || c.dec == Dec::text)
        decodebinary(c, n > 0 ? t->heap.data() + at : field, n, values, std::min(count, nvalues));
    return count;
}
