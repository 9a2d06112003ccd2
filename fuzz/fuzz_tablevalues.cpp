// fuzz_tablevalues.cpp -- the input as a FITS file whose HDUs are decoded as physical values:
// every cell of a table (ft_tableread through a seekable and a non-seekable channel, and
// ft_tablebytes of the raw unit), the statistics and a small preview of an image (a
// tile-compressed one too). A cell's count
// must not depend on the buffer it is decoded into, and every value must be of a known kind.
#include "kelpa.h"
#include "memchan.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int BLOCK = 2880;
constexpr long long MAXCELLS = 20000; // cells decoded per table at most

void cells(FITSTableValues t) {
    using fz::expect;
    FITSValue v[8];
    long long done = 0;
    for (long long r = 0; r < ft_tablenrows(t) && done < MAXCELLS; r++)
        for (int c = 0; c < ft_tablencols(t) && done < MAXCELLS; c++, done++) {
            const long long n = ft_tablecell(t, r, c, v, 8);
            expect(ft_tablecell(t, r, c, nullptr, 0) == n, "count depends on the buffer");
            for (long long k = 0; k < n && k < 8; k++) {
                expect(v[k].kind >= FT_VNULL && v[k].kind <= FT_VCOMPLEX, "kind");
                if (v[k].kind == FT_VSTRING) {
                    expect(v[k].len >= 0, "string length");
                    // Every byte of the string is readable (the sanitizer checks the reads).
                    volatile char sink = 0;
                    for (long long i = 0; i < v[k].len; i++) sink = sink ^ v[k].s[i];
                }
            }
            FITSColumnInfo info;
            expect(ft_tablecolinfo(t, c, &info) == 1, "column info");
            expect(info.array || n == 1 || n == -1, "a one-value column gives one value");
        }
}

// Statistics of an image HDU, then (seekable) a small preview of it, each from the data
// unit's first byte; false when the statistics could not be taken.
bool image(Tcl_Channel ch, FITSHead h, int hdu, bool seekable) {
    const long long at = Tcl_Tell(ch);
    FITSStats st;
    const long long section[4] = {1, 2, 2, 1};
    const int ok = ft_imagestats(ch, h, hdu % 2 ? section : nullptr, &st);
    if (ok) fz::expect(st.nulls >= 0 && st.nulls <= st.count, "null count");
    if (seekable && ok && Tcl_Seek(ch, at, SEEK_SET) == at) {
        FITSPreview o{};
        o.scale = hdu % 3;
        o.width = 48, o.height = 32;
        size_t n = 0;
        unsigned char *png = ft_preview(ch, h, &o, &n);
        if (png) fz::expect(n > 8 && std::memcmp(png + 1, "PNG", 3) == 0, "a PNG");
        std::free(png);
    }
    return ok != 0;
}

// One walk over the HDUs: tables decoded, images summarised and previewed.
void walk(const char *data, size_t size, bool seekable) {
    fz::Mem m;
    m.data = data;
    m.size = size;
    Tcl_Channel ch = fz::open(m, TCL_READABLE, seekable);
    for (int hdu = 0; hdu < 50; hdu++) {
        FITSHead h = ft_headread(ch);
        if (!h) break;
        if (h->table) {
            const long long at = Tcl_Tell(ch);
            // A row range first, then (seekable) everything, and the raw bytes.
            FITSTableValues t = ft_tableread(ch, h, hdu % 3, 5);
            if (t) cells(t);
            ft_tablevaluesfree(t);
            if (seekable && t && Tcl_Seek(ch, at, SEEK_SET) == at) {
                FITSTableValues all = ft_tableread(ch, h, 0, -1);
                if (all) cells(all);
                ft_tablevaluesfree(all);
                const size_t left = size - static_cast<size_t>(at);
                FITSTableValues raw = ft_tablebytes(h, data + at, static_cast<long long>(left));
                if (raw) cells(raw);
                ft_tablevaluesfree(raw);
                // A tile-compressed image is also read as the image it holds.
                if (ft_tileimage(h) && Tcl_Seek(ch, at, SEEK_SET) == at) image(ch, h, hdu, true);
                Tcl_Seek(ch, at, SEEK_SET);
                ft_dataskip(ch, h, nullptr);
            }
            if (!t) {
                ft_headfree(h, 1);
                break;
            }
        } else {
            if (!image(ch, h, hdu, seekable)) {
                ft_headfree(h, 1);
                break;
            }
        }
        ft_headfree(h, 1);
    }
    Tcl_Close(nullptr, ch);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fz::defaultmaxlen(argc, argv, 8 * BLOCK);
    Tcl_FindExecutable((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *bytes = reinterpret_cast<const char *>(data);
    walk(bytes, size, true);
    walk(bytes, size, false);
    return 0;
}
