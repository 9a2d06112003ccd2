// test_tablevalues.cpp -- physical table values and image statistics against CFITSIO: tables
// written by CFITSIO (its unsigned and signed-byte conventions, TNULL, NaN, scaled columns,
// bits, complex values, heap arrays, ASCII fields) read cell by cell with ft_tablecell and with
// fits_read_col; an image's statistics from CFITSIO's pixels; statistics and previews of
// images CFITSIO tile-compresses equal to those of the same images written plainly.
#include "interop.h"

#include <algorithm>
#include <string>

using namespace interop;

namespace {

// One comparison of data elements, counted in the summary.
#define ELEMENT_EQ(ok, where)                                                                      \
    do {                                                                                           \
        auto &t_ = ::interop::tally();                                                             \
        t_.elements.compared++;                                                                    \
        if (ok)                                                                                    \
            t_.elements.agreed++;                                                                  \
        else                                                                                       \
            ADD_FAILURE() << (where);                                                              \
    } while (0)

// Seventeen significant digits are enough to print two different doubles differently, so failure
// messages show where values part. Forty bytes hold the sign, digits, point and exponent.
std::string fmt17(double x) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", x);
    return b;
}

// The columns: TTYPE, TFORM as given to CFITSIO, and cards written before the data.
struct Column {
    // Borrowed pointers to string literals, passed to fits_create_tbl through const_cast.
    const char *name, *form;
    std::vector<std::pair<const char *, double>> keys;
};

// The entry order is the column order: writebinary writes to columns by number from 1 to 17, so
// reordering these entries mismatches every write.
const Column kBinary[] = {
    {"U16", "1U", {}}, // CFITSIO: I with TZERO 32768
    {"J", "1J", {{"TNULL", -99}}},
    {"W", "1W", {}}, // CFITSIO: K with TZERO 2^63
    {"S", "1S", {}}, // CFITSIO: B with TZERO -128
    {"E", "1E", {}},
    {"DS", "1D", {{"TSCAL", 2.5}, {"TZERO", -1}}},
    {"JS", "1J", {{"TSCAL", 0.001}, {"TZERO", 5}, {"TNULL", 7}}},
    {"L", "1L", {}},
    {"X", "13X", {}},
    {"A", "10A", {}},
    {"C", "1C", {}},
    {"M", "1M", {}},
    {"I3", "3I", {{"TZERO", 32768}}},
    {"PJ", "1PJ(5)", {{"TNULL", -1}}},
    {"QD", "1QD(4)", {{"TSCAL", 0.5}}},
    {"PA", "1PA(12)", {}},
    {"PB", "1PB(3)", {{"TZERO", -128}}},
};
// Rows in both the binary and the ASCII table.
constexpr long kRows = 40;

// Writes every column's extra cards. Each key root gets the 1-based column number appended, so
// TNULL on the second column becomes TNULL2. CFITSIO calls do nothing once the status is nonzero,
// so a failure here reaches the caller's CF_OK.
void writekeys(fitsfile *f, const Column *cols, int ncols, int *st) {
    for (int c = 0; c < ncols; c++)
        for (auto [key, v] : cols[c].keys) {
            std::string k = key + std::to_string(c + 1);
            // Whole values go out as integer cards, so TNULL stays an integer keyword and TZERO
            // 32768 stays exact. Fractional ones, such as TSCAL 2.5 or 0.001, go out as doubles.
            // TZERO -1 is integral and is written as the integer -1.
            if (v == static_cast<long long>(v)) {
                long long iv = static_cast<long long>(v);
                fits_write_key(f, TLONGLONG, k.c_str(), &iv, nullptr, st);
            } else {
                fits_write_key(f, TDOUBLE, k.c_str(), &v, nullptr, st);
            }
        }
}

// The binary table, written through CFITSIO's own conversions (physical values in, CFITSIO
// applies TZERO and TSCAL): created with its keywords, closed, and reopened for the data so that
// CFITSIO knows the scaling.
void writebinary(const std::string &path) {
    // One status is carried through both scopes, so an error during creation stops every later
    // CFITSIO call.
    int st = 0;
    {
        CFile f;
        f.f = cfcreate(path, &st);
        const int n = static_cast<int>(std::size(kBinary));
        std::vector<char *> ttype, tform;
        for (const Column &c : kBinary) {
            ttype.push_back(const_cast<char *>(c.name));
            tform.push_back(const_cast<char *>(c.form));
        }
        fits_create_tbl(f, BINARY_TBL, kRows, n, ttype.data(), tform.data(), nullptr, "VALUES",
                        &st);
        writekeys(f, kBinary, n, &st);
        CF_OK(st);
    }
    CFile f;
    // The table is HDU 2, the extension after the primary.
    fits_open_file(&f.f, path.c_str(), READWRITE, &st);
    int hdutype;
    fits_movabs_hdu(f, 2, &hdutype, &st);
    Lcg g(7);
    for (long r = 1; r <= kRows; r++) {
        const long k = r - 1;
        // Rows 0 and 1 pin the two ends of the unsigned 16-bit range. The other rows take
        // generator values truncated to 16 bits.
        unsigned short u16 = k == 0 ? 0 : k == 1 ? 65535 : static_cast<unsigned short>(g.next());
        fits_write_col(f, TUSHORT, 1, r, 1, 1, &u16, &st);
        // Rows with k % 7 == 3 (k = 3, 10, 17, ...) store -99, which is TNULL2, so CFITSIO reads
        // them back as undefined.
        int j = k % 7 == 3 ? -99 : static_cast<int>(g.next());
        fits_write_col(f, TINT, 2, r, 1, 1, &j, &st);
        // Row 0 is all ones (2^64 - 1) and row 1 is 0. The others shift a generator value left by
        // 11 and put k into the low bits.
        unsigned long long w = k == 0 ? ~0ULL : k == 1 ? 0 : g.next() << 11 | k;
        fits_write_col(f, TULONGLONG, 3, r, 1, 1, &w, &st);
        // With k = 0 the byte is -128, the bottom of the signed range; with k = 9 it is -11.
        signed char s = static_cast<signed char>(k * 13 - 128);
        fits_write_col(f, TSBYTE, 4, r, 1, 1, &s, &st);
        // Every fifth row from k = 2 is NaN, which CFITSIO flags as null on reading.
        float e = k % 5 == 2 ? std::numeric_limits<float>::quiet_NaN()
                             : static_cast<float>(g.unit() * 1e6 - 5e5);
        fits_write_col(f, TFLOAT, 5, r, 1, 1, &e, &st);
        // The physical value is 2.5k - 1, so with TSCAL 2.5 and TZERO -1 the stored integer is
        // exactly k. For k = 3 the value is 6.5, stored as (6.5 + 1) / 2.5 = 3.
        double ds = 2.5 * static_cast<double>(k) - 1;
        fits_write_col(f, TDOUBLE, 6, r, 1, 1, &ds, &st);
        // Rows with k % 6 == 1 get TNULL7, the stored 7.
        if (k % 6 == 1) {
            fits_write_col_null(f, 7, r, 1, 1, &st);
        } else {
            // The value is k - 15, stored as 1000k - 20000. For k = 3 that is -12, stored as
            // -17000. The stored value is always a multiple of 1000, so it never collides with
            // TNULL 7.
            double js = 5 + 0.001 * static_cast<double>(k * 1000 - 20000);
            fits_write_col(f, TDOUBLE, 7, r, 1, 1, &js, &st);
        }
        // Logicals cycle through true (k % 3 == 0), false (k % 3 == 1) and undefined (k % 3 == 2).
        if (k % 3 == 2) {
            fits_write_col_null(f, 8, r, 1, 1, &st);
        } else {
            char l = k % 3 == 0;
            fits_write_col(f, TLOGICAL, 8, r, 1, 1, &l, &st);
        }
        char bits[13];
        // Bit b takes bit (b mod 7) of k, so bits 7 to 12 repeat bits 0 to 5. TBIT takes one char
        // per bit.
        for (int b = 0; b < 13; b++) bits[b] = (k >> (b % 7)) & 1;
        fits_write_col(f, TBIT, 9, r, 1, 13, bits, &st);
        // Every fourth row is empty. Odd rows end in two blanks and an x, so inner blanks must
        // survive the round trip. For example, k = 1 gives "v1  x" and k = 2 gives "v2".
        std::string a = k % 4 == 0 ? "" : "v" + std::to_string(k) + (k % 2 ? "  x" : "");
        char *ap = a.data();
        fits_write_col(f, TSTRING, 10, r, 1, 1, &ap, &st);
        float c[2] = {static_cast<float>(k), -0.5f * static_cast<float>(k)};
        fits_write_col(f, TCOMPLEX, 11, r, 1, 1, c, &st);
        double m[2] = {g.unit(), -g.unit()};
        fits_write_col(f, TDBLCOMPLEX, 12, r, 1, 1, m, &st);
        // Under TZERO 32768, 65535 and 32768 are stored as 32767 and 0, the top and middle of the
        // signed range.
        unsigned short i3[3] = {static_cast<unsigned short>(k), 65535, 32768};
        fits_write_col(f, TUSHORT, 13, r, 1, 3, i3, &st);
        int pj[5];
        for (int i = 0; i < 5; i++) pj[i] = i == 2 ? -1 : static_cast<int>(k * 10 + i);
        // Writing k % 6 elements sets this row's heap length, and k % 6 == 0 leaves an empty
        // array. Element 3 is -1, TNULL14, so it reads as null whenever the row holds three or
        // more elements.
        fits_write_col(f, TINT, 14, r, 1, k % 6, pj, &st);
        double qd[4] = {0.5 * static_cast<double>(k), -1.5, 2, 1e10};
        // Between 0 and 4 elements, depending on (k + 1) % 5.
        fits_write_col(f, TDOUBLE, 15, r, 1, (k + 1) % 5, qd, &st);
        // The string holds k % 12 copies of one letter, and is empty when k is a multiple of 12.
        std::string pa = std::string(static_cast<size_t>(k % 12), 'a' + k % 26);
        char *pap = pa.data();
        fits_write_col(f, TSTRING, 16, r, 1, 1, &pap, &st);
        signed char pb[3] = {-128, 0, 127};
        // Stores k % 4 of the three bytes. Under TZERO -128 they cover the signed range from -128
        // to 127.
        fits_write_col(f, TSBYTE, 17, r, 1, k % 4, pb, &st);
    }
    // A single check after all the writes, since the status carries any first error through.
    CF_OK(st);
}

// An ASCII field's number as its text says it to the nearest double (D exponents read as E),
// then scaled: the field's bytes come from CFITSIO's raw row and its own TBCOL and TSCAL.
double asciireal(fitsfile *f, int col, long long row) {
    int st = 0;
    long rowlen = 0;
    // NAXIS1 is the row width in bytes, so the whole raw row fits in the buffer.
    fits_read_key(f, TLONG, "NAXIS1", &rowlen, nullptr, &st);
    std::vector<unsigned char> bytes(static_cast<size_t>(rowlen));
    fits_read_tblbytes(f, row, 1, rowlen, bytes.data(), &st);
    char ttype[FLEN_VALUE], tunit[FLEN_VALUE], tform[FLEN_VALUE], nulstr[FLEN_VALUE],
        tdisp[FLEN_VALUE];
    long tbcol;
    double scale, zero;
    // tbcol is the 1-based byte where the field starts; scale and zero come from TSCAL and TZERO.
    fits_get_acolparms(f, col, ttype, &tbcol, tunit, tform, &scale, &zero, nulstr, tdisp, &st);
    int typecode, decimals;
    long width;
    // Gets the field width from TFORM; E12.4, for instance, gives 12.
    fits_ascii_tform(tform, &typecode, &width, &decimals, &st);
    // A field outside the row yields NaN, which equals nothing, so the caller's fallback then
    // fails as an ordinary mismatch.
    if (st || tbcol < 1 || tbcol - 1 + width > rowlen)
        return std::numeric_limits<double>::quiet_NaN();
    std::string text(reinterpret_cast<char *>(bytes.data()) + tbcol - 1,
                     static_cast<size_t>(width));
    // strtod knows no Fortran D exponent: "1.5D+03" becomes "1.5E+03", which reads as 1500. strtod
    // skips the leading blanks of a right-aligned field.
    std::replace(text.begin(), text.end(), 'D', 'E');
    return std::strtod(text.c_str(), nullptr) * scale + zero;
}

// Compares every cell of an opened table HDU (CFITSIO at it, Kelpa's values made) by the kind
// of values Kelpa gives for the column.
void comparecells(fitsfile *f, FITSTableValues t, const std::string &file) {
    int st = 0, hdutype = 0;
    fits_get_hdu_type(f, &hdutype, &st);
    // Used only to allow the ASCII rounding fallback for real values.
    const bool ascii = hdutype == ASCII_TBL;
    for (int c = 0; c < ft_tablencols(t); c++) {
        FITSColumnInfo info;
        ASSERT_EQ(ft_tablecolinfo(t, c, &info), 1);
        for (long long r = 0; r < ft_tablenrows(t); r++) {
            const std::string where =
                file + " column " + info.name + " row " + std::to_string(r + 1);
            // Sixty-four slots exceed the widest cell here, the 13 bits; every string cell counts
            // as one value.
            std::vector<FITSValue> v(64);
            const long long n = ft_tablecell(t, r, c, v.data(), 64);
            ASSERT_GE(n, 0) << where << ": " << ft_strerror(ft_error());
            ASSERT_LE(n, 64);
            // How many elements CFITSIO has in the cell.
            long repeat = 1, width;
            int typecode;
            // The equivalent type reflects TZERO and TSCAL, so the "W" column reports TULONGLONG.
            // repeat is the element count of a fixed-width cell.
            fits_get_eqcoltype(f, c + 1, &typecode, &repeat, &width, &st);
            long long count = repeat;
            // For a variable-length column, the descriptor's length is the real element count of
            // this row.
            if (info.vla) {
                long length, offset;
                fits_read_descript(f, c + 1, r + 1, &length, &offset, &st);
                count = length;
            }
            if (info.kind == FT_VSTRING) {
                // At least two bytes, so even a zero-length heap string has room for its
                // terminator.
                std::string text(std::max<long long>(count, 1) + 1, '\0');
                char *tp = text.data();
                int anynul;
                char isnull = 0;
                fits_read_colnull(f, TSTRING, c + 1, r + 1, 1, 1, &tp, &isnull, &anynul, &st);
                ASSERT_EQ(n, 1) << where;
                // CFITSIO stores an empty string in the heap as one NUL, and reads a string
                // that begins with NUL as undefined.
                if (isnull && info.vla && count == 1 && v[0].kind == FT_VSTRING && v[0].len == 0) {
                    tally().elements.compared++;
                    byrule(tally().elements, "string beginning with NUL read as empty");
                    continue;
                }
                if (isnull) {
                    ELEMENT_EQ(v[0].kind == FT_VNULL, where + ": not null");
                    continue;
                }
                const std::string got(v[0].s, static_cast<size_t>(v[0].len)), want(tp);
                // CFITSIO can hand back blanks where the cell read as an empty string; a string of
                // blanks against an empty string is accepted by rule.
                if (got.empty() && !want.empty() && want.find_first_not_of(' ') == want.npos &&
                    v[0].kind == FT_VSTRING) {
                    tally().elements.compared++;
                    byrule(tally().elements, "blank string read as empty");
                    continue;
                }
                ELEMENT_EQ(v[0].kind == FT_VSTRING && got == want,
                           where + ": '" + got + "' vs '" + want + "'");
                continue;
            }
            // For other kinds, the number of values must match CFITSIO's count: 13 for the bits, 3
            // for I3, and the descriptor length for heap arrays.
            ASSERT_EQ(n, count) << where;
            // An empty heap array has nothing to read or compare.
            if (n == 0) continue;
            std::vector<char> nulls(n);
            int anynul;
            switch (info.kind) {
            case FT_VINT: {
                // Unsigned 64-bit columns read as such; the others as signed.
                std::vector<unsigned long long> u(n);
                std::vector<long long> i(n);
                if (typecode == TULONGLONG)
                    fits_read_colnull(f, TULONGLONG, c + 1, r + 1, 1, n, u.data(), nulls.data(),
                                      &anynul, &st);
                else
                    fits_read_colnull(f, TLONGLONG, c + 1, r + 1, 1, n, i.data(), nulls.data(),
                                      &anynul, &st);
                for (long long k = 0; k < n; k++) {
                    bool ok;
                    if (nulls[k])
                        ok = v[k].kind == FT_VNULL;
                    else if (typecode == TULONGLONG)
                        ok = (v[k].kind == FT_VINT || v[k].kind == FT_VUINT) &&
                             static_cast<unsigned long long>(v[k].i) == u[k];
                    else
                        ok = v[k].kind == FT_VINT && v[k].i == i[k];
                    ELEMENT_EQ(ok, where + " element " + std::to_string(k + 1));
                }
                break;
            }
            case FT_VREAL: {
                std::vector<double> d(n);
                fits_read_colnull(f, TDOUBLE, c + 1, r + 1, 1, n, d.data(), nulls.data(), &anynul,
                                  &st);
                for (long long k = 0; k < n; k++) {
                    // Nulls: CFITSIO flags TNULL and NaN alike.
                    bool ok = nulls[k] || std::isnan(d[k])
                                  ? v[k].kind == FT_VNULL
                                  : v[k].kind == FT_VREAL && v[k].re == d[k];
                    // An ASCII field may be rounded differently by CFITSIO; agreeing with the
                    // field's text, parsed to the nearest double and then scaled, is accepted by
                    // rule.
                    if (!ok && ascii && v[k].kind == FT_VREAL &&
                        v[k].re == asciireal(f, c + 1, r + 1)) {
                        tally().elements.compared++;
                        byrule(tally().elements, "ASCII field read to the nearest double");
                        continue;
                    }
                    ELEMENT_EQ(ok, where + " element " + std::to_string(k + 1) + ": " +
                                       fmt17(v[k].re) + " vs " + fmt17(d[k]));
                }
                break;
            }
            case FT_VLOGICAL: {
                std::vector<char> l(n);
                fits_read_colnull(f, TLOGICAL, c + 1, r + 1, 1, n, l.data(), nulls.data(), &anynul,
                                  &st);
                for (long long k = 0; k < n; k++)
                    ELEMENT_EQ(nulls[k] ? v[k].kind == FT_VNULL
                                        : v[k].kind == FT_VLOGICAL && v[k].i == (l[k] != 0),
                               where);
                break;
            }
            case FT_VBIT: {
                std::vector<char> b(n);
                // Bits have no null value, so no nulval is passed.
                fits_read_col(f, TBIT, c + 1, r + 1, 1, n, nullptr, b.data(), &anynul, &st);
                for (long long k = 0; k < n; k++)
                    ELEMENT_EQ(v[k].kind == FT_VBIT && v[k].i == b[k], where);
                break;
            }
            case FT_VCOMPLEX: {
                std::vector<double> d(2 * n);
                // TDBLCOMPLEX fills interleaved real and imaginary pairs, so 2n doubles are
                // needed; both single- and double-precision columns are read this way.
                fits_read_col(f, TDBLCOMPLEX, c + 1, r + 1, 1, n, nullptr, d.data(), &anynul, &st);
                for (long long k = 0; k < n; k++)
                    ELEMENT_EQ(v[k].kind == FT_VCOMPLEX && v[k].re == d[2 * k] &&
                                   v[k].im == d[2 * k + 1],
                               where);
                break;
            }
            default:
                // A kind with no comparison is a failure, but the remaining columns still run.
                ADD_FAILURE() << where << ": kind " << info.kind;
            }
            // The status builds up across every CFITSIO read of the cell, so the first error is
            // reported here.
            ASSERT_EQ(st, 0) << where << ": " << cferror(st);
        }
    }
}

TEST(TableValues, BinaryTableWrittenByCfitsio) {
    TempDir dir;
    const std::string path = dir.path("values.fits");
    ASSERT_NO_FATAL_FAILURE(writebinary(path));
    tally().files++;

    Chan ch(path, "r");
    Head prim(ft_headread(ch));
    ASSERT_TRUE(prim.h);
    // Skips the primary's data so that the next header read is the table extension.
    ft_dataskip(ch, prim, nullptr);
    Head h(ft_headread(ch));
    ASSERT_TRUE(h.h);
    FITSTableValues t = ft_tableread(ch, h, 0, -1);
    ASSERT_NE(t, nullptr) << ft_strerror(ft_error());
    ASSERT_EQ(ft_tablenrows(t), kRows);

    CFile f;
    int st = 0, hdutype;
    fits_open_file(&f.f, path.c_str(), READONLY, &st);
    fits_movabs_hdu(f, 2, &hdutype, &st);
    CF_OK(st);
    comparecells(f, t, "values.fits");
    tally().hdus++;

    // The conventions whose values CFITSIO's doubles could not tell apart exactly.
    FITSValue v;
    // A double cannot hold 2^64 - 1 exactly, and W's row 0 stored it, so the kind and full value
    // are checked directly.
    ASSERT_EQ(ft_tablecell(t, 0, ft_tablecolfind(t, "W"), &v, 1), 1);
    EXPECT_EQ(v.kind, FT_VUINT);
    EXPECT_EQ(static_cast<unsigned long long>(v.i), ~0ULL);
    // U16's row 1 holds 65535; it fits a signed integer, so Kelpa is expected to give FT_VINT.
    ASSERT_EQ(ft_tablecell(t, 1, ft_tablecolfind(t, "U16"), &v, 1), 1);
    EXPECT_EQ(v.kind, FT_VINT);
    EXPECT_EQ(v.i, 65535);
    ft_tablevaluesfree(t);
}

TEST(TableValues, AsciiTableWrittenByCfitsio) {
    TempDir dir;
    const std::string path = dir.path("ascii.fits");
    const Column cols[] = {
        {"I", "I8", {{"TZERO", 100}}}, {"F", "F10.3", {}}, {"E", "E12.4", {{"TSCAL", 2}}},
        {"D", "D20.10", {}},           {"A", "A8", {}},
    };
    const int n = static_cast<int>(std::size(cols));
    int st = 0;
    {
        CFile f;
        f.f = cfcreate(path, &st);
        std::vector<char *> ttype, tform;
        for (const Column &c : cols) {
            ttype.push_back(const_cast<char *>(c.name));
            tform.push_back(const_cast<char *>(c.form));
        }
        fits_create_tbl(f, ASCII_TBL, kRows, n, ttype.data(), tform.data(), nullptr, "ASCII", &st);
        writekeys(f, cols, n, &st);
        // ASCII tables take TNULL as a string. Each column gets "*NULL*", which
        // fits_write_col_null then writes into the field.
        for (int c = 1; c <= n; c++) {
            std::string k = "TNULL" + std::to_string(c);
            fits_write_key(f, TSTRING, k.c_str(), const_cast<char *>("*NULL*"), nullptr, &st);
        }
        CF_OK(st);
    }
    {
        CFile f;
        int hdutype;
        fits_open_file(&f.f, path.c_str(), READWRITE, &st);
        fits_movabs_hdu(f, 2, &hdutype, &st);
        Lcg g(11);
        for (long r = 1; r <= kRows; r++) {
            const long k = r - 1;
            // Rows k = 4, 13, 22 and 31 are null in every column.
            if (k % 9 == 4) {
                for (int c = 1; c <= n; c++) fits_write_col_null(f, c, r, 1, 1, &st);
                continue;
            }
            // Values run from -200000 at k = 0 to 281455 at k = 39, all within the 8-character
            // field.
            long long i = k * 12345 - 200000;
            fits_write_col(f, TLONGLONG, 1, r, 1, 1, &i, &st);
            double x = g.unit() * 1000 - 300;
            fits_write_col(f, TDOUBLE, 2, r, 1, 1, &x, &st);
            // Magnitudes span 10^-10 to 10^9, so E12.4 rounds heavily; this is where the ASCII
            // fallback is tested.
            double e = (g.unit() - 0.5) * std::pow(10.0, static_cast<double>(k % 20) - 10);
            fits_write_col(f, TDOUBLE, 3, r, 1, 1, &e, &st);
            // Values up to 1e30 exercise the D exponent of D20.10.
            double d = g.unit() * 1e30;
            fits_write_col(f, TDOUBLE, 4, r, 1, 1, &d, &st);
            std::string a = "s" + std::to_string(k * 7);
            char *ap = a.data();
            fits_write_col(f, TSTRING, 5, r, 1, 1, &ap, &st);
        }
        CF_OK(st);
    }
    tally().files++;

    Chan ch(path, "r");
    Head prim(ft_headread(ch));
    ft_dataskip(ch, prim, nullptr);
    Head h(ft_headread(ch));
    ASSERT_TRUE(h.h);
    FITSTableValues t = ft_tableread(ch, h, 0, -1);
    ASSERT_NE(t, nullptr) << ft_strerror(ft_error());
    CFile f;
    int hdutype;
    fits_open_file(&f.f, path.c_str(), READONLY, &st);
    fits_movabs_hdu(f, 2, &hdutype, &st);
    CF_OK(st);
    comparecells(f, t, "ascii.fits");
    tally().hdus++;
    ft_tablevaluesfree(t);
}

TEST(ImageStatistics, PixelsReadByCfitsio) {
    TempDir dir;
    const std::string path = dir.path("image.fits");
    const long nx = 61, ny = 47;
    int st = 0;
    {
        CFile f;
        f.f = cfcreate(path, &st);
        long axes[2] = {nx, ny};
        fits_create_img(f, SHORT_IMG, 2, axes, &st);
        double bscale = 0.5, bzero = 1000;
        int blank = -32768;
        fits_write_key(f, TDOUBLE, "BSCALE", &bscale, nullptr, &st);
        fits_write_key(f, TDOUBLE, "BZERO", &bzero, nullptr, &st);
        fits_write_key(f, TINT, "BLANK", &blank, nullptr, &st);
        // With scaling set to identity, the stored shorts go out as given despite the BSCALE and
        // BZERO cards.
        fits_set_bscale(f, 1.0, 0.0, &st); // the stored values below are written as they stand
        std::vector<short> px(nx * ny);
        Lcg g(3);
        for (size_t i = 0; i < px.size(); i++)
            px[i] = i % 17 == 5 ? -32768 : static_cast<short>(g.next() % 20000 - 10000);
        fits_write_img(f, TSHORT, 1, nx * ny, px.data(), &st);
        CF_OK(st);
    }
    tally().files++;
    CFile f;
    fits_open_file(&f.f, path.c_str(), READONLY, &st);
    std::vector<double> px(nx * ny);
    int anynul;
    double nan = std::numeric_limits<double>::quiet_NaN();
    // BLANK pixels are read as NaN, and the others as physical values 0.5 * stored + 1000.
    fits_read_img(f, TDOUBLE, 1, nx * ny, &nan, px.data(), &anynul, &st);
    CF_OK(st);

    // The whole image and a section, from CFITSIO's physical pixels.
    const long long sections[][4] = {{1, nx, 1, ny}, {10, 20, 40, 5}};
    for (const auto &sec : sections) {
        std::vector<double> sub;
        for (long y = std::min(sec[2], sec[3]); y <= std::max(sec[2], sec[3]); y++)
            for (long x = sec[0]; x <= sec[1]; x++) sub.push_back(px[(y - 1) * nx + x - 1]);
        FITSStats want, got;
        // The expected statistics are computed from CFITSIO's pixels, NaNs included, for the same
        // section.
        ASSERT_EQ(ft_pixelstats(sub.data(), static_cast<long long>(sub.size()), &want), 1);
        Chan ch(path, "r");
        Head h(ft_headread(ch));
        // A fresh channel for each section, so its header is read from the start of the file.
        ASSERT_EQ(ft_imagestats(ch, h, sec, &got), 1) << ft_strerror(ft_error());
        // Exact equality with no tolerance: both paths must give bit-identical statistics.
        ELEMENT_EQ(got.count == want.count && got.nulls == want.nulls && got.min == want.min &&
                       got.max == want.max && got.mean == want.mean && got.median == want.median &&
                       got.stddev == want.stddev,
                   "statistics of section " + std::to_string(sec[0]));
        // Both sections hold BLANK pixels, since every 17th pixel is one.
        EXPECT_GT(got.nulls, 0);
    }
    tally().hdus++;
}

} // namespace

namespace {

// The statistics and the preview of an image HDU read from a file (HDU `hdu`).
struct Seen {
    // Zero-initialised, so a missing HDU returns empty statistics.
    FITSStats st{};
    std::string png;
    // The display limits the preview chose, copied from its options after the call.
    double z1 = 0, z2 = 0;
};
// Each pass reopens the file, the first for statistics and the second for the preview, since each
// reads the data from the stream. The loop reads hdu + 1 headers, skipping and freeing each one
// before the target. If a header is missing, the result is left with an empty png, which then
// fails the preview check.
Seen seeimage(const std::string &path, int hdu, int scale) {
    Seen s;
    for (int pass = 0; pass < 2; pass++) {
        Chan ch(path, "r");
        FITSHead h = nullptr;
        for (int k = 0; k <= hdu; k++) {
            if (h) {
                ft_dataskip(ch, h, nullptr);
                ft_headfree(h, 1);
            }
            h = ft_headread(ch);
            if (!h) return s;
        }
        // Takes ownership of the target header; the headers skipped in the loop were freed there.
        Head held(h);
        if (pass == 0) {
            EXPECT_EQ(ft_imagestats(ch, h, nullptr, &s.st), 1)
                << path << ": " << ft_strerror(ft_error());
        } else {
            // Only the scale is set; z1 and z2 are read back from the options after ft_preview.
            FITSPreview o{};
            o.scale = scale;
            size_t n = 0;
            unsigned char *png = ft_preview(ch, h, &o, &n);
            EXPECT_NE(png, nullptr) << path << ": " << ft_strerror(ft_error());
            if (png) s.png.assign(reinterpret_cast<char *>(png), n);
            std::free(png);
            s.z1 = o.z1, s.z2 = o.z2;
        }
    }
    return s;
}

TEST(ImageStatistics, TileCompressedAsPlain) {
    // The same pixels written plainly and tile-compressed (lossless) by CFITSIO: statistics and
    // pictures agree exactly.
    struct Case {
        const char *name;
        int bitpix, comp;
        bool blank;
        double bscale, bzero;
    };
    // One case per compression algorithm, with and without BLANK and scaling; the float case is
    // compressed losslessly.
    const Case cases[] = {
        {"i16_rice_blank", SHORT_IMG, RICE_1, true, 1, 0},
        {"i16_gzip_scaled", SHORT_IMG, GZIP_1, false, 0.5, 1000},
        {"i32_gzip2_blank_scaled", LONG_IMG, GZIP_2, true, 2, -3},
        {"u8_plio", BYTE_IMG, PLIO_1, false, 1, 0},
        {"f32_gzip_lossless", FLOAT_IMG, GZIP_1, false, 1, 0},
    };
    TempDir dir;
    const long nx = 57, ny = 33, n = nx * ny;
    for (const Case &c : cases) {
        const std::string plain = dir.path(std::string(c.name) + ".fits");
        const std::string packed = dir.path(std::string(c.name) + ".fz.fits");
        Lcg g(21);
        std::vector<double> px(n);
        for (long i = 0; i < n; i++) {
            // Values 0 to 199 fit every BITPIX here, including unsigned bytes.
            px[i] = static_cast<double>(g.next() % 200);
            // In the float case every 13th pixel from index 6 is NaN; in blank cases every 11th
            // from index 2 is -99, the BLANK value.
            if (c.bitpix == FLOAT_IMG && i % 13 == 6)
                px[i] = std::numeric_limits<double>::quiet_NaN();
            if (c.blank && i % 11 == 2) px[i] = -99;
        }
        for (const std::string &path : {plain, packed}) {
            int st = 0;
            CFile f;
            f.f = cfcreate(path, &st);
            long axes[2] = {nx, ny};
            if (path == packed) {
                fits_set_compression_type(f, c.comp, &st);
                // In CFITSIO, a quantize level of 0 means the floats are compressed without
                // quantizing, so they come back unchanged.
                if (c.bitpix == FLOAT_IMG) fits_set_quantize_level(f, 0.0, &st);
            }
            fits_create_img(f, c.bitpix, 2, axes, &st);
            if (c.blank) {
                long blank = -99;
                fits_write_key(f, TLONG, "BLANK", &blank, nullptr, &st);
            }
            if (c.bscale != 1 || c.bzero != 0) {
                fits_write_key(f, TDOUBLE, "BSCALE", const_cast<double *>(&c.bscale), nullptr, &st);
                fits_write_key(f, TDOUBLE, "BZERO", const_cast<double *>(&c.bzero), nullptr, &st);
                // Identity scaling again, so the small stored values are not converted through
                // BSCALE and BZERO.
                fits_set_bscale(f, 1.0, 0.0, &st); // stored values written as they stand
            }
            // The element type of the image: CFITSIO converts nothing into compressed images.
            switch (c.bitpix) {
            case BYTE_IMG: {
                std::vector<unsigned char> v(px.begin(), px.end());
                fits_write_img(f, TBYTE, 1, n, v.data(), &st);
                break;
            }
            case SHORT_IMG: {
                std::vector<short> v(px.begin(), px.end());
                fits_write_img(f, TSHORT, 1, n, v.data(), &st);
                break;
            }
            case LONG_IMG: {
                std::vector<int> v(px.begin(), px.end());
                fits_write_img(f, TINT, 1, n, v.data(), &st);
                break;
            }
            default: {
                std::vector<float> v(px.begin(), px.end());
                fits_write_img(f, TFLOAT, 1, n, v.data(), &st);
            }
            }
            CF_OK(st);
            tally().files++;
        }
        // HDUs are counted from 0, so the compressed image is the first extension, while the plain
        // image is HDU 0.
        const int hdu = 1; // CFITSIO puts a compressed image in an extension
        for (int scale : {FT_ZSCALE, FT_ASINH}) {
            Seen a = seeimage(plain, 0, scale), b = seeimage(packed, hdu, scale);
            ELEMENT_EQ(a.st.count == b.st.count && a.st.nulls == b.st.nulls &&
                           a.st.min == b.st.min && a.st.max == b.st.max && a.st.mean == b.st.mean &&
                           a.st.median == b.st.median && a.st.stddev == b.st.stddev,
                       std::string(c.name) + ": statistics differ");
            ELEMENT_EQ(!a.png.empty() && a.png == b.png && a.z1 == b.z1 && a.z2 == b.z2,
                       std::string(c.name) + ": previews differ");
            // Indices 2 mod 11 in 0 to n-1 number (n + 8) / 11, which is 171 for n = 1881. Indices
            // 6 mod 13 number (n + 6) / 13, which is 145.
            EXPECT_EQ(a.st.nulls, c.blank                 ? (n + 8) / 11
                                  : c.bitpix == FLOAT_IMG ? (n + 6) / 13
                                                          : 0)
                << c.name;
        }
        // Each case compares two HDUs, the plain one and the packed one.
        tally().hdus += 2;
    }
}

} // namespace
