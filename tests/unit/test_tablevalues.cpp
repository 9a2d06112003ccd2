// test_tablevalues.cpp -- physical values of table cells: scaling, nulls, strings, bits,
// complex values and heap arrays of binary tables, ASCII fields parsed from text, row ranges
// read through files and pipes, and the refusals of damaged tables.
#include "fixtures.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Turns table bytes into physical cell values and checks them as text. ft_tablebytes builds a
// values object from a header and bytes in memory, and ft_tableread does so from a header already
// read off a Tcl channel. ft_tablecell, ft_tablecolinfo and ft_tablecolfind query that object
// until ft_tablevaluesfree releases it. The helpers spell cards, write big-endian data with be,
// and render cells so whole rows compare as strings. A failure shows as a null object or a -1
// count, with its reason in ft_error.
std::string intcard(const std::string &key, long long v) {
    char buf[81];
    std::snprintf(buf, sizeof buf, "%-8s= %20lld", key.c_str(), v);
    return buf;
}

std::string strcard(const std::string &key, const std::string &v) {
    char buf[81];
    std::snprintf(buf, sizeof buf, "%-8s= '%s'", key.c_str(), v.c_str());
    return buf;
}

std::string realcard(const std::string &key, const char *v) {
    char buf[81];
    // The value text goes in unparsed, so spellings like 9223372036854775808 reach the library's
    // parser exactly as written.
    std::snprintf(buf, sizeof buf, "%-8s= %20s", key.c_str(), v);
    return buf;
}

// Big-endian bytes of a value.
template <typename T> std::string be(T v) {
    std::string s(sizeof v, '\0');
    std::memcpy(s.data(), &v, sizeof v);
    // On little-endian hosts the native bytes are reversed into the big-endian order table data
    // uses: be<int16_t>(5) gives 00 05.
    if (std::endian::native == std::endian::little) std::reverse(s.begin(), s.end());
    return s;
}

// A table header: XTENSION, the sizes, TFIELDS and then the given column cards.
std::vector<std::string> tablecards(const char *xtension, long long rowlen, long long nrows,
                                    int tfields, const std::vector<std::string> &cols,
                                    long long pcount = 0) {
    // rowlen and nrows become NAXIS1 and NAXIS2, and pcount counts the bytes stored after the
    // rows.
    std::vector<std::string> c = {strcard("XTENSION", xtension), intcard("BITPIX", 8),
                                  intcard("NAXIS", 2),           intcard("NAXIS1", rowlen),
                                  intcard("NAXIS2", nrows),      intcard("PCOUNT", pcount),
                                  intcard("GCOUNT", 1),          intcard("TFIELDS", tfields)};
    c.insert(c.end(), cols.begin(), cols.end());
    return c;
}

// A cell as text: null "-", integers and reals in decimal (reals %.17g), logicals T/F, bits
// 0/1, strings in quotes, complex "(re,im)"; a list column's cell in brackets.
std::string render(FITSTableValues t, long long row, int col) {
    FITSValue v[64];
    // The count is the whole cell even when it exceeds the buffer, so only the first 64 elements
    // are rendered; a negative count is an error.
    long long n = ft_tablecell(t, row, col, v, 64);
    if (n < 0) return "error " + std::to_string(ft_error());
    FITSColumnInfo info;
    ft_tablecolinfo(t, col, &info);
    std::string out;
    char buf[80];
    for (long long i = 0; i < std::min(n, 64LL); i++) {
        if (i) out += ' ';
        switch (v[i].kind) {
        case FT_VNULL:
            out += '-';
            break;
        case FT_VINT:
        case FT_VBIT:
            out += std::to_string(v[i].i);
            break;
        case FT_VUINT:
            // A trailing u keeps an unsigned value above INT64_MAX, such as 18446744073709551615u,
            // apart from a signed one.
            out += std::to_string(static_cast<unsigned long long>(v[i].i)) + "u";
            break;
        case FT_VLOGICAL:
            out += v[i].i ? 'T' : 'F';
            break;
        case FT_VREAL:
            std::snprintf(buf, sizeof buf, "%.17g", v[i].re);
            out += buf;
            break;
        case FT_VCOMPLEX:
            std::snprintf(buf, sizeof buf, "(%.17g,%.17g)", v[i].re, v[i].im);
            out += buf;
            break;
        case FT_VSTRING:
            out += "'" + std::string(v[i].s, static_cast<size_t>(v[i].len)) + "'";
            break;
        default:
            out += "?";
        }
    }
    // Brackets follow the column's array flag, not the count: a one-element array shows brackets,
    // and a character array read as one string shows none.
    return info.array ? "[" + out + "]" : out;
}

// Every cell of the values, row by row, columns separated by " | ".
std::vector<std::string> renderall(FITSTableValues t) {
    std::vector<std::string> rows;
    // Rows count from 0 within the loaded values; ft_tablefirstrow gives the file row of row 0.
    for (long long r = 0; r < ft_tablenrows(t); r++) {
        std::string line;
        for (int c = 0; c < ft_tablencols(t); c++) line += (c ? " | " : "") + render(t, r, c);
        rows.push_back(line);
    }
    return rows;
}

// Frees the values object when a test leaves scope, including after a failed ASSERT; each test
// still frees its header.
struct Values {
    FITSTableValues t;
    explicit Values(FITSTableValues v) : t(v) {}
    ~Values() { ft_tablevaluesfree(t); }
};

// ---- binary tables ------------------------------------------------------------------------------

TEST(TableValues, BinaryColumnsGivePhysicalValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each column with the cards that make its values physical.
    const std::vector<std::string> cols = {
        strcard("TFORM1", "1I"),
        strcard("TTYPE1", "USHORT"),
        realcard("TZERO1", "32768"),
        intcard("TNULL1", 0), // compared with the stored value, before TZERO
        strcard("TFORM2", "1J"),
        intcard("TNULL2", -1),
        strcard("TFORM3", "1K"),
        realcard("TZERO3", "9223372036854775808"),
        strcard("TFORM4", "1B"),
        realcard("TZERO4", "-128"),
        strcard("TFORM5", "1E"),
        strcard("TFORM6", "1E"),
        realcard("TSCAL6", "2.0"),
        realcard("TZERO6", "1.0"),
        strcard("TFORM7", "1J"),
        realcard("TSCAL7", "0.5"),
        intcard("TNULL7", 7),
        strcard("TFORM8", "1L"),
        strcard("TFORM9", "10X"),
        strcard("TFORM10", "8A"),
        strcard("TTYPE10", "name"),
        strcard("TFORM11", "1C"),
        strcard("TFORM12", "3I"),
        strcard("TFORM13", "1D"),
        strcard("TFORM14", "6A3"), // two strings of three
        strcard("TFORM15", "1M"),
    };
    // Lays out one row at the forms' widths: 2 + 4 + 8 + 1 + 4 + 4 + 4 + 1 + 2 + 8 + 8 + 6 + 8 + 6
    // + 16 = 82 bytes. The ten bits of 10X are the top bits of the 16-bit value, so 0xA5C0 reads
    // 1010010111.
    auto row = [&](int16_t i, int32_t j, int64_t k, uint8_t b, float e, float e2, int32_t j2,
                   char l, uint16_t bits, const std::string &a, float cre, float cim,
                   std::array<int16_t, 3> arr, double d, const std::string &a3, double mre) {
        std::string s = be(i) + be(j) + be(k) + std::string(1, static_cast<char>(b)) + be(e) +
                        be(e2) + be(j2) + std::string(1, l) + be(bits) + a + be(cre) + be(cim);
        for (int16_t x : arr) s += be(x);
        return s + be(d) + a3 + be(mre) + be(-mre);
    };
    // Row 1: 7232 + 32768 = 40000; INT64_MAX + 2^63 = 2^64 - 1 comes out unsigned; 0 - 128 = -128;
    // 3 x 2 + 1 = 7; 9 x 0.5 = 4.5. The 8A string stops at its NUL and drops trailing blanks, and
    // 6A3 splits "ab cd " into ab and cd.
    const std::string r1 =
        row(7232, 5, INT64_MAX, 0, 1.5f, 3.0f, 9, 'T', 0xA5C0, std::string("abc  \0xy", 8), 1.0f,
            -2.0f, {1, -2, 3}, 0.1, "ab cd ", 2.5);
    // Row 2: stored 0 and -1 equal TNULL1 and TNULL2, so both are null though 0 + 32768 is not;
    // NaN floats and a NaN real part are null, 7 equals TNULL7, -1 + 2^63 fits a signed value, and
    // 255 - 128 = 127.
    const std::string r2 =
        row(0, -1, -1, 255, static_cast<float>(nan), static_cast<float>(nan), 7, 'F', 0x0040,
            "        ", static_cast<float>(nan), 0.0f, {0, 0, 0}, -0.0, "      ", 0.0);
    // Row 3: -32768 + 32768 and INT64_MIN + 2^63 both give 0, a logical byte 0 is null, and 0xFFC0
    // sets all ten bits.
    const std::string r3 = row(-32768, 0, INT64_MIN, 128, -0.25f, 0.0f, -3, '\0', 0xFFC0,
                               "full8chr", 0.5f, 0.25f, {32767, -32768, 0}, 1e300, "xyz123", -1);
    const long long rowlen = static_cast<long long>(r1.size());
    FITSHead h = fx::head(tablecards("BINTABLE", rowlen, 3, 15, cols));
    const std::string data = r1 + r2 + r3;
    Values v(ft_tablebytes(h, data.data(), static_cast<long long>(data.size())));
    ASSERT_NE(v.t, nullptr) << ft_strerror(ft_error());
    EXPECT_EQ(ft_tablenrows(v.t), 3);
    EXPECT_EQ(ft_tablefirstrow(v.t), 0);
    ASSERT_EQ(ft_tablencols(v.t), 15);

    const std::vector<std::string> want = {
        "40000 | 5 | 18446744073709551615u | -128 | 1.5 | 7 | 4.5 | T | [1 0 1 0 0 1 0 1 1 1] | "
        "'abc' | (1,-2) | [1 -2 3] | 0.10000000000000001 | ['ab' 'cd'] | (2.5,-2.5)",
        "- | - | 9223372036854775807 | 127 | - | - | - | F | [0 0 0 0 0 0 0 0 0 1] | '' | - | "
        "[0 0 0] | -0 | ['' ''] | (0,-0)",
        "0 | 0 | 0 | 0 | -0.25 | 1 | -1.5 | - | [1 1 1 1 1 1 1 1 1 1] | 'full8chr' | "
        "(0.5,0.25) | [32767 -32768 0] | 1.0000000000000001e+300 | ['xyz' '123'] | (-1,1)",
    };
    EXPECT_EQ(renderall(v.t), want);

    // What the columns say of their values.
    struct Info {
        int col, type, kind, array, vla;
        long long repeat;
        int single;
        const char *name;
    };
    // single is set for E and C columns without TSCAL or TZERO and cleared once TSCAL6 applies; a
    // J column with TSCAL reads as reals; X and 6A3 are arrays of repeat 10 and 2; a missing TUNIT
    // reports "".
    const Info infos[] = {
        {0, 'I', FT_VINT, 0, 0, 1, 0, "USHORT"}, {4, 'E', FT_VREAL, 0, 0, 1, 1, ""},
        {5, 'E', FT_VREAL, 0, 0, 1, 0, ""},      {6, 'J', FT_VREAL, 0, 0, 1, 0, ""},
        {8, 'X', FT_VBIT, 1, 0, 10, 0, ""},      {9, 'A', FT_VSTRING, 0, 0, 1, 0, "name"},
        {10, 'C', FT_VCOMPLEX, 0, 0, 1, 1, ""},  {11, 'I', FT_VINT, 1, 0, 3, 0, ""},
        {13, 'A', FT_VSTRING, 1, 0, 2, 0, ""},
    };
    for (const Info &w : infos) {
        FITSColumnInfo ci;
        ASSERT_EQ(ft_tablecolinfo(v.t, w.col, &ci), 1);
        EXPECT_EQ(ci.type, w.type) << w.col;
        EXPECT_EQ(ci.kind, w.kind) << w.col;
        EXPECT_EQ(ci.array, w.array) << w.col;
        EXPECT_EQ(ci.vla, w.vla) << w.col;
        EXPECT_EQ(ci.repeat, w.repeat) << w.col;
        EXPECT_EQ(ci.single, w.single) << w.col;
        EXPECT_STREQ(ci.name, w.name) << w.col;
        EXPECT_STREQ(ci.unit, "");
    }

    // Counting alone, and a buffer shorter than the cell.
    EXPECT_EQ(ft_tablecell(v.t, 0, 8, nullptr, 0), 10);
    FITSValue two[2];
    // Two slots for a three-element cell: the count is still 3 and the slots hold the first two
    // elements.
    EXPECT_EQ(ft_tablecell(v.t, 0, 11, two, 2), 3);
    EXPECT_EQ(two[1].i, -2);
    ft_headfree(h, 1);
}

// Lookup matches TTYPE ignoring case and trailing blanks and tries names before 1-based numbers,
// so "3" finds the column named 3 at index 1. Out-of-range numbers, empty or unmatched text give
// -1. NAXIS1 6 is 4 + 1 + 1, and with no rows empty bytes suffice.
TEST(TableValues, ColumnsByNameOrNumber) {
    FITSHead h = fx::head(
        tablecards("BINTABLE", 6, 0, 3,
                   {strcard("TFORM1", "1J"), strcard("TTYPE1", "Flux"), strcard("TFORM2", "1B"),
                    strcard("TTYPE2", "3"), strcard("TFORM3", "1B")}));
    Values v(ft_tablebytes(h, "", 0));
    ASSERT_NE(v.t, nullptr);
    EXPECT_EQ(ft_tablenrows(v.t), 0);
    const std::pair<const char *, int> cases[] = {
        {"flux", 0}, {"FLUX  ", 0}, {"3", 1}, {"1", 0},   {"2", 1}, // a name before a number
        {"4", -1},   {"0", -1},     {"", -1}, {"-1", -1}, {"x", -1},
    };
    for (auto [name, want] : cases) EXPECT_EQ(ft_tablecolfind(v.t, name), want) << name;
    FITSColumnInfo ci;
    EXPECT_EQ(ft_tablecolinfo(v.t, 3, &ci), 0);
    EXPECT_EQ(ft_error(), FT_EARG);
    FITSValue x;
    EXPECT_EQ(ft_tablecell(v.t, 0, 0, &x, 1), -1); // no rows
    ft_headfree(h, 1);
}

// Variable-length arrays: P and Q descriptors into a heap after a gap (THEAP), scaled and
// null-checked elements, strings and bits, empty arrays, and descriptors that leave the heap.
TEST(TableValues, HeapArrays) {
    const std::vector<std::string> cols = {
        strcard("TFORM1", "1PI(3)"), realcard("TZERO1", "32768"),
        intcard("TNULL1", 5),        strcard("TFORM2", "1QD(2)"),
        strcard("TFORM3", "PA(5)"),  strcard("TFORM4", "1PX"), // bare: no maximum
        intcard("THEAP", 128),
    };
    // The heap: three I at 0, two D at 6, "hello" at 22, one byte of bits at 27.
    const std::string heap = be<int16_t>(-32768) + be<int16_t>(5) + be<int16_t>(7232) + be(1.5) +
                             be(-2.0) + "hello" + "\xA0";
    // A P descriptor is a 32-bit count then offset, a Q descriptor the same in 64 bits, so a row
    // is 8 + 16 + 8 + 8 = 40 bytes.
    auto desc = [](int32_t n, int32_t at) { return be(n) + be(at); };
    auto qdesc = [](int64_t n, int64_t at) { return be(n) + be(at); };
    const std::string r1 = desc(3, 0) + qdesc(2, 6) + desc(5, 22) + desc(3, 27);
    const std::string r2 = desc(0, 0) + qdesc(0, 999) + desc(0, 0) + desc(0, 0);
    const std::string r3 = desc(1, 4) + qdesc(1, 14) + desc(2, 25) + desc(9, 27); // 9 bits: out
    const long long rowlen = static_cast<long long>(r1.size());                   // 40
    std::string data = r1 + r2 + r3;
    // Three rows fill 120 bytes, and eight zero bytes reach THEAP.
    data.resize(128, '\0'); // rows of 40 bytes, then a gap up to THEAP
    data += heap;
    // PCOUNT covers gap and heap: 156 - 120 = 36.
    const long long pcount = static_cast<long long>(data.size()) - 3 * rowlen;
    FITSHead h = fx::head(tablecards("BINTABLE", rowlen, 3, 4, cols, pcount));

    Values v(ft_tablebytes(h, data.data(), static_cast<long long>(data.size())));
    ASSERT_NE(v.t, nullptr) << ft_strerror(ft_error());
    // The stored 5 matches TNULL1 and is null before the offset applies; -32768 and 7232 plus
    // 32768 give 0 and 40000.
    EXPECT_EQ(render(v.t, 0, 0), "[0 - 40000]");
    EXPECT_EQ(render(v.t, 0, 1), "[1.5 -2]");
    EXPECT_EQ(render(v.t, 0, 2), "'hello'"); // an array of characters is one string
    EXPECT_EQ(render(v.t, 0, 3), "[1 0 1]");
    EXPECT_EQ(renderall(v.t)[1], "[] | [] | '' | []");
    // Row 3 points into the same heap: byte 4 holds 7232, byte 14 holds -2.0 and byte 25 starts
    // lo; nine bits from byte 27 need two bytes but the heap ends after one.
    EXPECT_EQ(render(v.t, 2, 0), "[40000]");
    EXPECT_EQ(render(v.t, 2, 1), "[-2]");
    EXPECT_EQ(render(v.t, 2, 2), "'lo'");
    EXPECT_EQ(render(v.t, 2, 3), "error " + std::to_string(FT_EBADDATA));

    FITSColumnInfo ci;
    ft_tablecolinfo(v.t, 0, &ci);
    EXPECT_EQ(ci.vla, 'P');
    EXPECT_EQ(ci.type, 'I');
    EXPECT_EQ(ci.repeat, 3);
    ft_tablecolinfo(v.t, 1, &ci);
    EXPECT_EQ(ci.vla, 'Q');
    ft_tablecolinfo(v.t, 3, &ci);
    EXPECT_EQ(ci.type, 'X');
    EXPECT_EQ(ci.repeat, 0);

    // Bytes that stop inside the heap: arrays past the end are refused, the others read.
    Values cut(ft_tablebytes(h, data.data(), 128 + 10));
    ASSERT_NE(cut.t, nullptr);
    EXPECT_EQ(render(cut.t, 0, 0), "[0 - 40000]");
    EXPECT_EQ(render(cut.t, 0, 1), "error " + std::to_string(FT_EBADDATA));
    ft_headfree(h, 1);
}

// Each 1QD(1) cell points into an 8-byte heap holding 1.0 at offset 0. Every pair is a count and
// offset that is negative, ends past byte 8 or overflows, as INT64_MAX / 4 elements of 8 bytes do.
// Each must read as FT_EBADDATA, though the object itself loads.
TEST(TableValues, DescriptorsOutsideTheHeap) {
    // Negative counts and offsets, and offsets and lengths whose sum overflows.
    const std::pair<int64_t, int64_t> bad[] = {
        {-1, 0}, {1, -8}, {1, 8}, {2, 0}, {INT64_MAX, 0}, {1, INT64_MAX}, {INT64_MAX / 4, 8},
    };
    for (auto [n, at] : bad) {
        std::string data = be(n) + be(at) + be(1.0);
        FITSHead h = fx::head(tablecards("BINTABLE", 16, 1, 1, {strcard("TFORM1", "1QD(1)")}, 8));
        Values v(ft_tablebytes(h, data.data(), static_cast<long long>(data.size())));
        ASSERT_NE(v.t, nullptr);
        EXPECT_EQ(render(v.t, 0, 0), "error " + std::to_string(FT_EBADDATA)) << n << " " << at;
        ft_headfree(h, 1);
    }
}

// ---- ASCII tables -------------------------------------------------------------------------------

TEST(TableValues, AsciiFieldsParsedFromText) {
    // TBCOLn 1, 7, 15, 25, 31 and 35 give fields of 6, 8, 10, 6, 4 and 6 bytes in a 40-byte row;
    // column 5 is scaled by 0.5 and column 6 offset by 1000.
    const std::vector<std::string> cols = {
        strcard("TFORM1", "I6"),    intcard("TBCOL1", 1),    strcard("TNULL1", "***"),
        strcard("TFORM2", "F8.2"),  intcard("TBCOL2", 7),    strcard("TFORM3", "E10.3"),
        intcard("TBCOL3", 15),      strcard("TFORM4", "A6"), intcard("TBCOL4", 25),
        strcard("TTYPE4", "label"), strcard("TFORM5", "I4"), intcard("TBCOL5", 31),
        realcard("TSCAL5", "0.5"),  strcard("TFORM6", "I6"), intcard("TBCOL6", 35),
        realcard("TZERO6", "1000"),
    };
    // The fields of each row, at their widths 6, 8, 10, 6, 4 and 6.
    const std::vector<std::vector<std::string>> rows = {
        {"    42", " 12345.6", "   1.5D+02", "  ab  ", "   8", "    -1"},
        {"   ***", "    1234", "   -2.5e-1", " x y  ", "  -3", "   abc"},
        {"      ", "    -0.5", "  1234E+10", "  *** ", "    ", "    +7"},
        {"+12   ", "1.      ", ".5E1      ", "\"q\"   ", "    ", "     ?"},
    };
    std::string data;
    for (const auto &r : rows)
        for (const std::string &field : r) data += field;
    ASSERT_EQ(data.size(), 160u);
    FITSHead h = fx::head(tablecards("TABLE", 40, 4, 6, cols));
    Values v(ft_tablebytes(h, data.data(), static_cast<long long>(data.size())));
    ASSERT_NE(v.t, nullptr) << ft_strerror(ft_error());
    // Row 1: D serves as exponent (1.5D+02 = 150), A keeps leading blanks but drops trailing ones,
    // 8 x 0.5 = 4 and -1 + 1000 = 999. Row 3: E10.3 without a point implies three decimals,
    // 1.234E+10 = 12340000000, and 7 + 1000 = 1007. Row 4: leading signs, trailing blanks and a
    // bare or leading point all parse.
    const std::vector<std::string> want = {
        "42 | 12345.6 | 150 | '  ab' | 4 | 999",
        // F8.2 without a point: two implied decimals; a field that is no number keeps its text.
        "- | 12.34 | -0.25 | ' x y' | -1.5 | 'abc'",
        // Blank numbers are null; TNULL1 belongs to its own column alone.
        "- | -0.5 | 12340000000 | '  ***' | - | 1007",
        "12 | 1 | 5 | '\"q\"' | - | '?'",
    };
    EXPECT_EQ(renderall(v.t), want);

    FITSColumnInfo ci;
    const std::pair<int, std::pair<int, int>> kinds[] = {
        {0, {'I', FT_VINT}},    {1, {'F', FT_VREAL}}, {2, {'E', FT_VREAL}},
        {3, {'A', FT_VSTRING}}, {4, {'I', FT_VREAL}}, {5, {'I', FT_VINT}},
    };
    for (auto [col, tk] : kinds) {
        ASSERT_EQ(ft_tablecolinfo(v.t, col, &ci), 1);
        EXPECT_EQ(ci.type, tk.first) << col;
        EXPECT_EQ(ci.kind, tk.second) << col;
        EXPECT_EQ(ci.array, 0);
    }
    ft_headfree(h, 1);
}

// ---- through channels ---------------------------------------------------------------------------

// A file: the table HDU with a heap, then a marked HDU; the table header is read first.
struct TableFile {
    std::string bytes;
    long long rowlen = 12, nrows = 50;

    TableFile() {
        std::string data, heap;
        for (int r = 0; r < nrows; r++) {
            // Row r: J r, then a heap array of r % 4 elements I.
            data += be<int32_t>(r) + be<int32_t>(r % 4) +
                    be<int32_t>(static_cast<int32_t>(heap.size()));
            for (int k = 0; k < r % 4; k++) heap += be<int16_t>(static_cast<int16_t>(100 * r + k));
        }
        data += heap;
        const long long pcount = static_cast<long long>(heap.size());
        bytes =
            fx::blocks(tablecards("BINTABLE", rowlen, nrows, 2,
                                  {strcard("TFORM1", "1J"), strcard("TFORM2", "1PI(3)")}, pcount));
        // Rows and heap, 600 + 146 = 746 bytes, pad to one 2880-byte block.
        data.resize((data.size() + 2879) / 2880 * 2880, '\0');
        bytes += data;
        bytes += fx::blocks({strcard("XTENSION", "IMAGE"), intcard("BITPIX", 8),
                             intcard("NAXIS", 0), intcard("MARK", 42)});
    }
};

// Finding MARK 42 in the next header shows the table read left the channel at the start of the
// following unit, whatever rows it read.
bool atnext(Tcl_Channel ch) {
    FITSHead h = ft_headread(ch);
    bool ok = h && ft_headgeti(h, "MARK", 0, 0, nullptr) == 42;
    ft_headfree(h, 1);
    return ok;
}

TEST(TableValues, RowRangesFromFilesAndPipes) {
    const TableFile f;
    struct Case {
        long long first, count, wantfirst, wantrows;
    };
    // A count of -1 reads to the end, a range past the end stops at row 50 (48 + 10 gives 2), and
    // a first row at or past 50 gives none, with first row 50.
    const Case cases[] = {
        {0, -1, 0, 50}, {10, 3, 10, 3}, {48, 10, 48, 2}, {50, 1, 50, 0}, {70, -1, 50, 0},
    };
    // Each range is read from a seekable file and from a pipe, which reads only forward.
    for (bool viapipe : {false, true}) {
        for (const Case &c : cases) {
            fx::Input in(f.bytes, viapipe);
            FITSHead h = ft_headread(in.chan);
            ASSERT_NE(h, nullptr);
            Values v(ft_tableread(in.chan, h, c.first, c.count));
            ASSERT_NE(v.t, nullptr) << ft_strerror(ft_error());
            EXPECT_EQ(ft_tablefirstrow(v.t), c.wantfirst);
            ASSERT_EQ(ft_tablenrows(v.t), c.wantrows);
            for (long long r = 0; r < c.wantrows; r++) {
                const long long n = c.wantfirst + r;
                std::string arr;
                for (long long k = 0; k < n % 4; k++)
                    arr += (k ? " " : "") + std::to_string(100 * n + k);
                // Row n holds n and 100n + k for each k below n % 4: row 11 gives [1100 1101
                // 1102].
                EXPECT_EQ(renderall(v.t)[r], std::to_string(n) + " | [" + arr + "]");
            }
            EXPECT_TRUE(atnext(in.chan)) << "pipe " << viapipe << " first " << c.first;
            ft_headfree(h, 1);
        }
    }
}

TEST(TableValues, TruncatedAndRefusedUnits) {
    const TableFile f;
    // The file ends inside the rows, or inside the heap: no values.
    for (size_t keep : {size_t(2880 + 100), size_t(2880 + 600 + 10)}) {
        for (bool viapipe : {false, true}) {
            fx::Input in(f.bytes.substr(0, keep), viapipe);
            FITSHead h = ft_headread(in.chan);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(ft_tableread(in.chan, h, 0, -1), nullptr);
            EXPECT_EQ(ft_error(), FT_EDATATRUNC);
            ft_headfree(h, 1);
        }
    }
    // Headers that describe no readable table.
    struct Case {
        std::vector<std::string> cards;
        int error;
    };
    // A primary header is an argument error. FT_EBADHEAD covers two 1J fields in a 4-byte row,
    // THEAP 8 inside 2 x 8 = 16 bytes of rows, and I4 at TBCOL 8 ending at byte 11 of 10. NAXIS1 x
    // NAXIS2 = 1.6e25 bytes is FT_ETOOBIG.
    const Case cases[] = {
        {{"SIMPLE  =                    T", intcard("BITPIX", 8), intcard("NAXIS", 0)}, FT_EARG},
        // A field past the end of the row.
        {tablecards("BINTABLE", 4, 1, 2, {strcard("TFORM1", "1J"), strcard("TFORM2", "1J")}),
         FT_EBADHEAD},
        // An element type that is no type, a descriptor of descriptors.
        {tablecards("BINTABLE", 4, 1, 1, {strcard("TFORM1", "4Y")}), FT_EBADHEAD},
        {tablecards("BINTABLE", 8, 1, 1, {strcard("TFORM1", "1PP(2)")}), FT_EBADHEAD},
        // The heap would begin inside the rows.
        {tablecards("BINTABLE", 8, 2, 1, {strcard("TFORM1", "1PB(2)"), intcard("THEAP", 8)}, 8),
         FT_EBADHEAD},
        // ASCII fields without a width, of no numeric kind, or past the row.
        {tablecards("TABLE", 10, 1, 1, {strcard("TFORM1", "I"), intcard("TBCOL1", 1)}),
         FT_EBADHEAD},
        {tablecards("TABLE", 10, 1, 1, {strcard("TFORM1", "L4"), intcard("TBCOL1", 1)}),
         FT_EBADHEAD},
        {tablecards("TABLE", 10, 1, 1, {strcard("TFORM1", "I4"), intcard("TBCOL1", 8)}),
         FT_EBADHEAD},
        // Sizes beyond 64 bits.
        {tablecards("BINTABLE", 4000000000000, 4000000000000, 1, {strcard("TFORM1", "1J")}),
         FT_ETOOBIG},
    };
    const std::string bytes(64, '\0');
    for (const Case &c : cases) {
        FITSHead h = fx::head(c.cards);
        EXPECT_EQ(ft_tablebytes(h, bytes.data(), 64), nullptr) << c.cards.back();
        EXPECT_EQ(ft_error(), c.error) << c.cards.back();
        ft_headfree(h, 1);
    }
    // Bytes that end inside the rows; arguments.
    FITSHead h = fx::head(tablecards("BINTABLE", 4, 20, 1, {strcard("TFORM1", "1J")}));
    EXPECT_EQ(ft_tablebytes(h, bytes.data(), 64), nullptr);
    EXPECT_EQ(ft_error(), FT_EDATATRUNC);
    // Null arguments give null, -1 or zero columns, and freeing null values is accepted.
    EXPECT_EQ(ft_tablebytes(nullptr, bytes.data(), 64), nullptr);
    EXPECT_EQ(ft_tableread(nullptr, h, 0, 1), nullptr);
    EXPECT_EQ(ft_tablecell(nullptr, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(ft_tablencols(nullptr), 0);
    ft_tablevaluesfree(nullptr);
    ft_headfree(h, 1);
}

} // namespace
