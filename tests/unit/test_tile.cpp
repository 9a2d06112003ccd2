// test_tile.cpp -- tile-compressed images against independent software: files compressed by
// fpack, by CFITSIO's imcopy and by astropy decode to exactly what funpack gives, whole, by
// section, on threads and from pipes; and the header of the image they hold.
#include "fixtures.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

// Deleter for buffers returned by the reading functions, released with std::free.
struct freer {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, freer>;

// The shell's command -v finds the tool on PATH. Only exit status 0 counts as found, and all
// output is discarded.
bool have(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// True only when the command exits with status 0. Its output and errors are discarded, so failures
// are reported by the callers' messages.
bool run(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string &path) {
    std::string s;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// Open or write failures are silent. A missing file shows up later when the next tool or reader
// fails.
void spit(const std::string &path, const std::string &bytes) {
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// A scratch directory, removed with what it holds.
struct Dir {
    std::string path;
    // mkdtemp fills in the X's of the template in place, and the result becomes the directory's
    // path.
    Dir() {
        char tmpl[] = "/tmp/kelpa-tile-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~Dir() { std::filesystem::remove_all(path); }
    // Joins a name onto the directory: dir / "a.fits" gives "<path>/a.fits".
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Builds a fixed-format card: the key padded to 8 columns, "= ", then the value right-justified in
// 20 columns, ending in column 30. Whole values below 1e15 are printed as integers; others use %G
// with 12 digits. For example num("BITPIX", -32) gives "BITPIX  =" followed by -32 ending in
// column 30.
std::string num(const char *key, double v) {
    char buf[81];
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(buf, sizeof buf, "%-8s= %20lld", key, static_cast<long long>(v));
    else
        std::snprintf(buf, sizeof buf, "%-8s= %20.12G", key, v);
    return buf;
}

// A primary image of BITPIX bitpix and these axes whose pixel i is value(i), with extra cards
// after the axes, written big-endian.
void writeimage(const std::string &path, int bitpix, const std::vector<long long> &axes,
                const std::function<double(size_t)> &value,
                const std::vector<std::string> &extra = {}) {
    // SIMPLE, BITPIX, NAXIS and then the NAXISn cards come first, in the order a primary header
    // needs.
    std::vector<std::string> cards = {"SIMPLE  =                    T", num("BITPIX", bitpix),
                                      num("NAXIS", static_cast<double>(axes.size()))};
    // n is the pixel count, the product of the axes: {5,6,7} gives 210.
    size_t n = 1;
    for (size_t k = 0; k < axes.size(); k++) {
        cards.push_back(num(("NAXIS" + std::to_string(k + 1)).c_str(), axes[k]));
        n *= static_cast<size_t>(axes[k]);
    }
    cards.insert(cards.end(), extra.begin(), extra.end());
    std::string bytes = fx::blocks(cards);
    // Bytes per pixel: |BITPIX|/8, so -32 gives 4 and 16 gives 2.
    const int w = std::abs(bitpix) / 8;
    std::string data(n * static_cast<size_t>(w), '\0');
    for (size_t i = 0; i < n; i++) {
        const double v = value(i);
        uint64_t bits = 0;
        switch (bitpix) {
        case 8:
        case 16:
        case 32:
            // Integers wrap to the width (the sources may pass its range).
            bits = static_cast<uint64_t>(static_cast<int64_t>(v));
            break;
        case -32:
            // The float's IEEE bits are taken unchanged, so NaNs are written as NaNs.
            bits = std::bit_cast<uint32_t>(static_cast<float>(v));
            break;
        case -64:
            bits = std::bit_cast<uint64_t>(v);
            break;
        }
        // Big-endian: byte b takes the bits shifted right by 8*(w-1-b). For w = 2, 0x1234 is
        // written as 0x12 then 0x34.
        for (int b = 0; b < w; b++) data[i * w + b] = static_cast<char>(bits >> (8 * (w - 1 - b)));
    }
    // Pads the data with zeros to whole 2880-byte records: 3500 bytes become 5760.
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    spit(path, bytes + data);
}

// Noise from a fixed hash: the same numbers in every run.
double noise(size_t i) {
    // Multiplies and xor-shifts scramble the index, so neighbouring i give unrelated bits. The
    // result depends only on i, so every run sees the same images.
    uint64_t x = i * 0x9E3779B97F4A7C15ull + 12345;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    // A sum of uniforms, roughly normal, mean 0, unit spread.
    double s = 0;
    // Four 16-bit fields, each scaled into [0,1), sum to [0,4) with mean 2. Each has variance
    // 1/12, so the sum's spread is about 0.577, and the factor 1.7 brings it near 0.98. Values lie
    // within about ±3.4.
    for (int k = 0; k < 4; k++) s += static_cast<double>((x >> (16 * k)) & 0xffff) / 65536.0;
    return (s - 2.0) * 1.7;
}

// An image as read: its elements in host order, of pixtype.
struct Image {
    // Owns the pixels. A null pointer means the read failed or found no data.
    Buffer data;
    size_t npix = 0;
    // The type actually read: a request of -1 is replaced by the file's BITPIX, so same() can
    // compare types.
    int pixtype = 0;
};

// The first HDU of the file with data, read by ft_dataread: funpack's output.
Image plainimage(const std::string &path, int pixtype) {
    Image im;
    Tcl_Channel ch = Tcl_OpenFileChannel(nullptr, path.c_str(), "r", 0);
    if (!ch) return im;
    // Binary translation keeps the channel from altering bytes in the data as it reads.
    Tcl_SetChannelOption(nullptr, ch, "-translation", "binary");
    while (FITSHead h = ft_headread(ch)) {
        if (h->basic && h->basic->datapixls > 0) {
            im.pixtype = pixtype == -1 ? h->basic->bitpix : pixtype;
            im.npix = static_cast<size_t>(h->basic->datapixls);
            im.data.reset(static_cast<char *>(ft_dataread(ch, h, nullptr, pixtype)));
            ft_headfree(h, 1);
            break;
        }
        ft_dataskip(ch, h, nullptr);
        ft_headfree(h, 1);
    }
    Tcl_Close(nullptr, ch);
    return im;
}

// Positions a channel at the data of the file's first tile-compressed HDU; its header, or null.
FITSHead findtiles(Tcl_Channel ch) {
    while (FITSHead h = ft_headread(ch)) {
        if (ft_tileimage(h)) return h;
        ft_dataskip(ch, h, nullptr);
        ft_headfree(h, 1);
    }
    return nullptr;
}

// The file's first tile-compressed image read by ft_tileread.
Image tileimage(const std::string &path, int pixtype, int threads = 1) {
    Image im;
    Tcl_Channel ch = Tcl_OpenFileChannel(nullptr, path.c_str(), "r", 0);
    if (!ch) return im;
    Tcl_SetChannelOption(nullptr, ch, "-translation", "binary");
    if (FITSHead h = findtiles(ch)) {
        FITSHead img = ft_tilehead(h);
        if (img && img->basic) {
            im.pixtype = pixtype == -1 ? img->basic->bitpix : pixtype;
            im.npix = static_cast<size_t>(img->basic->datapixls);
        }
        // The read happens even when the image header could not be made. npix then stays 0 and
        // same() reports the mismatch.
        im.data.reset(static_cast<char *>(ft_tileread(ch, h, nullptr, pixtype, threads)));
        if (img) ft_headfree(img, 1);
        ft_headfree(h, 1);
    }
    Tcl_Close(nullptr, ch);
    return im;
}

// Element i of an image as a double (for messages and NaN tests).
double element(const Image &im, size_t i) {
    const char *p = im.data.get() + i * static_cast<size_t>(ft_sizeof(im.pixtype));
    switch (im.pixtype) {
    case 8:
    case 4104:
        return *reinterpret_cast<const uint8_t *>(p);
    case 16:
        return *reinterpret_cast<const int16_t *>(p);
    case 4112:
        return *reinterpret_cast<const uint16_t *>(p);
    case 32:
        return *reinterpret_cast<const int32_t *>(p);
    case 4128:
        return *reinterpret_cast<const uint32_t *>(p);
    case -32:
        return *reinterpret_cast<const float *>(p);
    }
    return *reinterpret_cast<const double *>(p);
}

// Equal element by element: the same bits, or NaN on both sides.
::testing::AssertionResult same(const Image &got, const Image &want) {
    // A null result image means the tile read failed; ft_error gives its reason.
    if (!got.data)
        return ::testing::AssertionFailure() << "read failed: " << ft_strerror(ft_error());
    if (!want.data) return ::testing::AssertionFailure() << "no reference image";
    if (got.npix != want.npix || got.pixtype != want.pixtype)
        return ::testing::AssertionFailure() << got.npix << " pixels of type " << got.pixtype
                                             << ", want " << want.npix << " of " << want.pixtype;
    const size_t w = static_cast<size_t>(ft_sizeof(got.pixtype));
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < got.npix; i++) {
        if (std::memcmp(got.data.get() + i * w, want.data.get() + i * w, w) == 0) continue;
        if (std::isnan(element(got, i)) && std::isnan(element(want, i))) continue;
        if (bad++ == 0) first = i;
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << bad << " of " << got.npix << " pixels differ, first " << first << ": "
           << element(got, first) << " want " << element(want, first);
}

// ---- the source images ----------------------------------------------------------------------

// Each kind of image the table compresses: name, BITPIX, axes, pixel values, extra cards.
struct Source {
    const char *name;
    int bitpix;
    std::vector<long long> axes;
    std::function<double(size_t)> value;
    std::vector<std::string> extra = {};
};

// Built once on first use and shared by every test; cases find entries by name, so order does not
// matter.
const std::vector<Source> &sources() {
    static const std::vector<Source> s = {
        // Sky-like 16-bit counts with a gradient, a few blanks and negative pixels.
        {"i16",
         16,
         {70, 50},
         [](size_t i) { return i % 97 == 5 ? -32768 : 1000 + 30 * noise(i) + (i % 70) - 60; },
         {"BLANK   =               -32768"}},
        // Unsigned 16-bit through BZERO.
        {"u16",
         16,
         {33, 21},
         [](size_t i) { return 20000 * noise(i); },
         {"BZERO   =                32768", "BSCALE  =                    1"}},
        {"i32", 32, {40, 30}, [](size_t i) { return 1e8 * noise(i) + (i % 3 ? 0 : 2e9); }},
        {"u8",
         8,
         {41, 19},
         [](size_t i) { return static_cast<double>(static_cast<uint8_t>(128 + 40 * noise(i))); }},
        {"s8",
         8,
         {30, 20},
         [](size_t i) { return static_cast<double>(static_cast<uint8_t>(60 * noise(i))); },
         {"BZERO   =                 -128"}},
        {"pos16",
         16,
         {64, 24},
         [](size_t i) { return i % 11 < 4 ? 0 : (i / 64) % 5 + 1 + (i % 200 == 7) * 3000; }},
        // Floats: noise, NaNs, exact zeros, a constant band (a tile that cannot be quantized)
        // and a band of huge values.
        {"f32",
         -32,
         {60, 45},
         [](size_t i) {
             // The NaN test comes first, so a pixel that is both a 101st and an 89th is NaN.
             if (i % 101 == 3) return std::nan("");
             if (i % 89 == 1) return 0.0;
             // Rows 30 to 33 (i/60, with 60 pixels a row) are the constant band.
             if (i / 60 >= 30 && i / 60 < 34) return 5.5;
             return 100 + 3 * noise(i);
         }},
        {"f64",
         -64,
         {37, 23},
         [](size_t i) { return i % 50 == 9 ? std::nan("") : -2 + noise(i) * 0.01; }},
        {"big32", -32, {120, 110}, [](size_t i) { return 10 * noise(i); }},
        {"one", 16, {1, 1}, [](size_t) { return -7; }},
        {"tiny", 16, {3, 2}, [](size_t i) { return static_cast<double>(i) * 300 - 600; }},
        {"line", -32, {17}, [](size_t i) { return noise(i); }},
        {"cube", 16, {5, 6, 7}, [](size_t i) { return 300 * noise(i); }},
        {"hsq", 32, {64, 48}, [](size_t i) { return 5000 + 100 * noise(i) + i % 64 * 10; }},
    };
    return s;
}

// An unknown name throws, which fails the test that asked for it.
const Source &source(const std::string &name) {
    for (const Source &s : sources())
        if (name == s.name) return s;
    throw std::runtime_error("no source " + name);
}

// ---- the table ------------------------------------------------------------------------------

// One compressed file: the source image, the command that makes it ({in}, {out}), and a text
// its header must hold (the column or keyword the case is there for), or null.
struct Case {
    const char *source;
    const char *command;
    // Searched for only in the first five 2880-byte records of the compressed file.
    const char *holds = nullptr;
};

// Replaces every {in}, then every {out}. For example "fpack -O {out} {in}" becomes "fpack -O
// <dir>/packed0.fits <dir>/i16.fits".
std::string expand(std::string cmd, const std::string &in, const std::string &out) {
    for (auto [key, val] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
        for (size_t at; (at = cmd.find(key)) != std::string::npos;)
            cmd.replace(at, key.size(), val);
    }
    return cmd;
}

// Compresses, unpacks with funpack, and compares Kelpa's reading of the compressed file with
// ft_dataread of funpack's output, for the image's own type and for doubles.
void checkcases(const std::vector<Case> &cases) {
    // One scratch directory serves every case. Each source image is written once and reused by
    // later cases with the same source, while k gives each case its own packed and plain files.
    Dir dir;
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + ": " + c.command);
        const Source &s = source(c.source);
        const std::string in = dir / (std::string(s.name) + ".fits");
        if (!std::filesystem::exists(in)) writeimage(in, s.bitpix, s.axes, s.value, s.extra);
        const std::string packed = dir / ("packed" + std::to_string(k) + ".fits");
        const std::string plain = dir / ("plain" + std::to_string(k++) + ".fits");
        ASSERT_TRUE(run(expand(c.command, in, packed))) << "compression failed";
        if (c.holds) {
            // substr limits the search to the first five records, where the headers lie; a shorter
            // file is searched whole.
            EXPECT_NE(slurp(packed).substr(0, 5 * 2880).find(c.holds), std::string::npos)
                << "the file has no " << c.holds;
        }
        // funpack's output, read by ft_dataread, is the reference.
        ASSERT_TRUE(run("funpack -O " + plain + " " + packed)) << "funpack failed";
        // -1 compares at the image's own type, and -64 checks the conversion to doubles as well.
        for (int pixtype : {-1, -64}) {
            SCOPED_TRACE("pixtype " + std::to_string(pixtype));
            EXPECT_TRUE(same(tileimage(packed, pixtype), plainimage(plain, pixtype)));
        }
    }
}

// Every test in this fixture is skipped unless all three tools are on PATH.
class TileFunpack : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have("fpack") || !have("funpack") || !have("imcopy"))
            GTEST_SKIP() << "fpack, funpack and imcopy (libcfitsio-bin) are needed";
    }
};

// Each comment names the method or feature the case is there for. The same source appears several
// times with different options.
TEST_F(TileFunpack, FpackMethodsAndTypes) {
    checkcases({
        {"i16", "fpack -O {out} {in}"},           // RICE_1, row tiles, BYTEPIX 2
        {"i32", "fpack -O {out} {in}"},           // RICE_1, BYTEPIX 4
        {"u8", "fpack -O {out} {in}"},            // RICE_1, BYTEPIX 1
        {"s8", "fpack -O {out} {in}"},            // signed bytes through BZERO
        {"u16", "fpack -O {out} {in}"},           // unsigned through BZERO
        {"i16", "fpack -t 31,7 -O {out} {in}"},   // tiles that do not divide the image
        {"i16", "fpack -g1 -O {out} {in}"},       // GZIP_1
        {"i32", "fpack -g2 -O {out} {in}"},       // GZIP_2, shuffled 4-byte integers
        {"u16", "fpack -g2 -O {out} {in}"},       // GZIP_2, 2-byte integers
        {"pos16", "fpack -p -O {out} {in}"},      // PLIO_1
        {"i16", "fpack -h -O {out} {in}"},        // HCOMPRESS_1, lossless
        {"i16", "fpack -h -s 2.5 -O {out} {in}"}, // HCOMPRESS_1, scaled
        {"hsq", "fpack -h -s 4 -O {out} {in}"},   // HCOMPRESS_1, 32-bit
        {"i16", "fpack -d -O {out} {in}"},        // NOCOMPRESS: UNCOMPRESSED_DATA
        {"f32", "fpack -qt 4 -O {out} {in}"},     // SUBTRACTIVE_DITHER_1, NaN, GZIP fallback
        {"f32", "fpack -q0 4 -O {out} {in}"},     // NO_DITHER
        {"f32", "fpack -qzt 2 -O {out} {in}"},    // SUBTRACTIVE_DITHER_2: zeros kept
        {"f64", "fpack -qt 8 -O {out} {in}"},     // quantized doubles
        {"f32", "fpack -g2 -q 0 -O {out} {in}"},  // lossless floats, shuffled
        {"f64", "fpack -g1 -q 0 -O {out} {in}"},  // lossless doubles
        {"f32", "fpack -h -qt 4 -O {out} {in}"},  // HCOMPRESS_1 of quantized floats
        {"big32", "fpack -qt 4 -t 100,100 -O {out} {in}"}, // tiles longer than a dither cycle
    });
}

// The bracketed suffix is CFITSIO's compression specification: a method letter, optional tile
// sizes, and after ';' a quantization level.
TEST_F(TileFunpack, ImcopyTilesAndSmallImages) {
    checkcases({
        {"i16", "imcopy {in} '{out}[compress R 31,7]'"},
        {"i16", "imcopy {in} '{out}[compress G 100,100]'"}, // one tile, larger than the image
        {"i16", "imcopy {in} '{out}[compress H 16,16]'"},
        {"pos16", "imcopy {in} '{out}[compress P 40,1]'"},
        {"cube", "imcopy {in} '{out}[compress R 4,4,2]'"}, // three axes, ragged tiles
        {"cube", "imcopy {in} '{out}[compress G 5,6,1]'"},
        {"one", "imcopy {in} '{out}[compress R]'"},
        {"one", "imcopy {in} '{out}[compress G]'"},
        {"tiny", "imcopy {in} '{out}[compress R 2,1]'"},
        {"line", "imcopy {in} '{out}[compress R 5; q 2]'"},
        {"f64", "imcopy {in} '{out}[compress G 10,10; q 4]'"},
    });
}

// astropy's writer (CompImageHDU): a compressed extension after an empty primary, with its own
// choices of keywords; BLOCKSIZE 16 and SMOOTH are only to be had from it.
TEST_F(TileFunpack, AstropyWrites) {
    // Skipped unless python3 can import astropy.
    if (std::system("/usr/bin/python3 -c 'import astropy' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "astropy (python3-astropy) is needed";
    Dir dir;
    // The script writes eleven files into the directory given as its argument, from a seeded
    // generator so the data repeat each run. 'rice16' has its ZVAL1 set to 16 before writing.
    const std::string script = R"PY(
import sys, numpy as np
from astropy.io import fits
d = sys.argv[1]
rng = np.random.default_rng(7)
i16 = (rng.normal(1000, 40, (50, 70))).astype(np.int16)
i32 = (rng.normal(0, 1e6, (30, 45))).astype(np.int32)
f32 = rng.normal(5, 2, (40, 60)).astype(np.float32)
f32[3, 4] = np.nan; f32[7, 7] = 0
def put(name, data, **kw):
    h = fits.CompImageHDU(data, **kw)
    if name == 'rice16':
        h._header['ZVAL1'] = 16
    h.writeto(d + '/' + name + '.fits', overwrite=True)
put('rice', i16, compression_type='RICE_1')
put('rice16', i16, compression_type='RICE_1')
put('rice32', i32, compression_type='RICE_1', tile_shape=(7, 9))
put('gzip2', i32, compression_type='GZIP_2')
put('plio', np.abs(i16 - 900).astype(np.int16), compression_type='PLIO_1')
put('hsmooth', i16, compression_type='HCOMPRESS_1', hcomp_scale=3, hcomp_smooth=True,
    tile_shape=(20, 35))
put('hcomp', i32, compression_type='HCOMPRESS_1', tile_shape=(10, 45))
put('dither1', f32, compression_type='RICE_1', quantize_method=1, dither_seed=17)
put('dither2', f32, compression_type='RICE_1', quantize_method=2, dither_seed=9999)
put('nodither', f32, compression_type='GZIP_1', quantize_method=-1)
put('floatgz', f32, compression_type='GZIP_2', quantize_level=0.0)
)PY";
    const std::string py = dir / "write.py";
    spit(py, script);
    // The script is run with the scratch directory as its argument.
    ASSERT_TRUE(run("/usr/bin/python3 " + py + " " + dir.path)) << "astropy could not write";
    // Each name matches one put() call in the script; only the image's own type is compared.
    for (const char *name : {"rice", "rice16", "rice32", "gzip2", "plio", "hsmooth", "hcomp",
                             "dither1", "dither2", "nodither", "floatgz"}) {
        SCOPED_TRACE(name);
        const std::string packed = dir / (std::string(name) + ".fits");
        const std::string plain = dir / (std::string(name) + ".plain.fits");
        ASSERT_TRUE(run("funpack -O " + plain + " " + packed)) << "funpack failed";
        EXPECT_TRUE(same(tileimage(packed, -1), plainimage(plain, -1)));
    }
}

// ---- sections, threads, pipes ----------------------------------------------------------------

// The compressed file of a source, made with this imcopy compression.
struct Packed {
    Dir dir;
    std::string file, plain;
    Packed(const char *src, const char *compress) {
        const Source &s = source(src);
        const std::string in = dir / "in.fits";
        writeimage(in, s.bitpix, s.axes, s.value, s.extra);
        file = dir / "c.fits";
        plain = dir / "u.fits";
        if (!run(expand(std::string("imcopy {in} '{out}[compress ") + compress + "]'", in, file)) ||
            !run("funpack -O " + plain + " " + file))
            file.clear();
    }
};

// The box first..last (from 1) of an image of these axes, elements of w bytes.
std::string crop(const Image &im, const std::vector<long long> &axes,
                 const std::vector<long long> &first, const std::vector<long long> &last) {
    const size_t w = static_cast<size_t>(ft_sizeof(im.pixtype));
    std::string out;
    std::vector<long long> idx(first);
    for (;;) {
        size_t at = 0, stride = 1;
        for (size_t k = 0; k < axes.size(); k++) {
            at += static_cast<size_t>(idx[k] - 1) * stride;
            stride *= static_cast<size_t>(axes[k]);
        }
        out.append(im.data.get() + at * w, w);
        size_t k = 0;
        for (; k < axes.size(); k++) {
            if (++idx[k] <= last[k]) break;
            idx[k] = first[k];
        }
        if (k == axes.size()) return out;
    }
}

// Tiles of 2×4×3 on the 5×6×7 cube give 3, 2 and 3 tiles along the axes, the last ones ragged (5 =
// 2+2+1, 6 = 4+2, 7 = 3+3+1). The reference is the funpacked image read as type 32, the type the
// sections are requested in.
TEST_F(TileFunpack, SectionsAndSingleTiles) {
    Packed p("cube", "R 2,4,3");
    ASSERT_FALSE(p.file.empty());
    const std::vector<long long> axes = {5, 6, 7};
    const Image whole = plainimage(p.plain, 32);
    struct Box {
        std::vector<long long> first, last;
    };
    const Box boxes[] = {
        {{1, 1, 1}, {5, 6, 7}}, // everything
        {{3, 2, 4}, {3, 2, 4}}, // one pixel
        {{2, 3, 2}, {5, 6, 5}}, // across tile edges on every axis
        {{1, 5, 7}, {5, 6, 7}}, // the ragged last tiles
        {{3, 1, 1}, {4, 4, 3}}, // exactly one tile (the second along axis 1)
    };
    long long tile[10] = {};
    Tcl_Channel probe = Tcl_OpenFileChannel(nullptr, p.file.c_str(), "r", 0);
    Tcl_SetChannelOption(nullptr, probe, "-translation", "binary");
    FITSHead ph = findtiles(probe);
    ASSERT_NE(ph, nullptr);
    // ft_tileshape gives the number of axes and fills in the tile size of each.
    EXPECT_EQ(ft_tileshape(ph, tile), 3);
    EXPECT_EQ(tile[0], 2);
    EXPECT_EQ(tile[1], 4);
    EXPECT_EQ(tile[2], 3);
    ft_headfree(ph, 1);
    Tcl_Close(nullptr, probe);

    for (const Box &b : boxes) {
        for (bool viapipe : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "box from " << b.first[0] << "," << b.first[1]
                                              << "," << b.first[2] << (viapipe ? " via pipe" : ""));
            // The compressed HDU, then a marker HDU that must be next after the read.
            const std::string bytes =
                slurp(p.file) +
                fx::blocks({"XTENSION= 'IMAGE   '", "BITPIX  =                    8",
                            "NAXIS   =                    0", "MARK    =                   42"});
            // Each box is read both ways fx::Input offers, the second through a pipe.
            fx::Input in(bytes, viapipe);
            FITSHead h = findtiles(in.chan);
            ASSERT_NE(h, nullptr);
            Buffer got(static_cast<char *>(
                ft_tilesection(in.chan, h, b.first.data(), b.last.data(), nullptr, 32, 2)));
            ASSERT_NE(got, nullptr) << ft_strerror(ft_error());
            const std::string want = crop(whole, axes, b.first, b.last);
            // want holds every element of the box at 4 bytes each, and want.size() sets the length
            // compared.
            EXPECT_EQ(std::memcmp(got.get(), want.data(), want.size()), 0);
            FITSHead next = ft_headread(in.chan);
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(ft_headgeti(next, "MARK", 0, 0, nullptr), 42);
            ft_headfree(next, 1);
            ft_headfree(h, 1);
        }
    }
}

// 16×16 tiles on 120×110 give 8 × 7 = 56 tiles, so 1000 threads is far more than there is work
// for. The image must be the same for every count, 0 included.
TEST_F(TileFunpack, ThreadsGiveTheSameImage) {
    Packed p("big32", "R 16,16; q 4");
    ASSERT_FALSE(p.file.empty());
    const Image want = plainimage(p.plain, -1);
    for (int threads : {0, 2, 7, 1000})
        EXPECT_TRUE(same(tileimage(p.file, -1, threads), want)) << threads << " threads";
}

// Conversions and scaling are those of ft_dataread on the unpacked image.
TEST_F(TileFunpack, PixelTypesAndScaling) {
    Packed p("u16", "R 10,10");
    ASSERT_FALSE(p.file.empty());
    for (int pixtype : {8, 16, 32, -32, -64, 4104, 4112, 4128}) {
        SCOPED_TRACE(pixtype);
        EXPECT_TRUE(same(tileimage(p.file, pixtype), plainimage(p.plain, pixtype)));
    }
    Packed f("f32", "R 20,5; q 4");
    ASSERT_FALSE(f.file.empty());
    for (int pixtype : {16, 32, 4112})
        EXPECT_TRUE(same(tileimage(f.file, pixtype), plainimage(f.plain, pixtype))) << pixtype;
}

// ---- the image's header -----------------------------------------------------------------------

std::vector<std::string> texts(FITSHead h) {
    std::vector<std::string> out;
    for (int i = 0; i < h->ncard; i++) {
        std::string c = fx::cardat(h, i);
        c.erase(c.find_last_not_of(' ') + 1);
        out.push_back(c);
    }
    return out;
}

// The expected header maps the Z cards back to image keywords: ZSIMPLE to SIMPLE, ZBITPIX,
// ZNAXISn, ZEXTEND, ZHECKSUM to CHECKSUM and ZDATASUM to DATASUM, comments kept. The table's
// structure and compression cards are dropped, along with its own CHECKSUM, DATASUM and the
// EXTNAME 'COMPRESSED_IMAGE'. BZERO, OBJECT and HISTORY stay in order, and END closes the header.
TEST(TileHeader, KeywordsMappedBackToTheImage) {
    const std::vector<std::string> table = {
        "XTENSION= 'BINTABLE'           / binary table extension",
        "BITPIX  =                    8 / 8-bit bytes",
        "NAXIS   =                    2 / 2-dimensional binary table",
        "NAXIS1  =                   16 / width of table in bytes",
        "NAXIS2  =                    4 / number of rows in table",
        "PCOUNT  =                   99 / size of special data area",
        "GCOUNT  =                    1 / one data group",
        "TFIELDS =                    2 / number of fields in each row",
        "TTYPE1  = 'COMPRESSED_DATA'    / label for field   1",
        "TFORM1  = '1PB(33) '           / data format of field",
        "TTYPE2  = 'ZBLANK  '",
        "TFORM2  = '1J      '",
        "ZIMAGE  =                    T / extension contains compressed image",
        "ZTILE1  =                   10 / size of tiles to be compressed",
        "ZTILE2  =                    1 / size of tiles to be compressed",
        "ZCMPTYPE= 'RICE_1  '           / compression algorithm",
        "ZNAME1  = 'BLOCKSIZE'          / compression block size",
        "ZVAL1   =                   32 / pixels per block",
        "EXTNAME = 'COMPRESSED_IMAGE'",
        "ZSIMPLE =                    T / file does conform to FITS standard",
        "ZBITPIX =                   16 / number of bits per data pixel",
        "ZNAXIS  =                    2 / number of data axes",
        "ZNAXIS1 =                   10 / length of data axis 1",
        "ZNAXIS2 =                    4 / length of data axis 2",
        "ZEXTEND =                    T / FITS dataset may contain extensions",
        "BZERO   =                32768 / offset data range to that of unsigned short",
        "OBJECT  = 'M31     '           / the target",
        "HISTORY kept as it is",
        "ZHECKSUM= 'AaAaAaAaAaAaAaAa'   / image checksum",
        "ZDATASUM= '12345   '           / image data sum",
        "CHECKSUM= 'ZzZzZzZzZzZzZzZz'   / table checksum",
        "DATASUM = '999     '           / table data sum",
    };
    FITSHead t = fx::head(table);
    ASSERT_EQ(ft_tileimage(t), 1);
    FITSHead h = ft_tilehead(t);
    ASSERT_NE(h, nullptr);
    const std::vector<std::string> want = {
        "SIMPLE  =                    T / file does conform to FITS standard",
        "BITPIX  =                   16 / number of bits per data pixel",
        "NAXIS   =                    2 / number of data axes",
        "NAXIS1  =                   10 / length of data axis 1",
        "NAXIS2  =                    4 / length of data axis 2",
        "EXTEND  =                    T / FITS dataset may contain extensions",
        "BZERO   =                32768 / offset data range to that of unsigned short",
        "OBJECT  = 'M31     '           / the target",
        "HISTORY kept as it is",
        "CHECKSUM= 'AaAaAaAaAaAaAaAa'   / image checksum",
        "DATASUM = '12345   '           / image data sum",
        "END",
    };
    EXPECT_EQ(texts(h), want);
    // The new header is parsed as an image: 10 × 4 = 40 pixels, with BZERO taken as the offset.
    ASSERT_NE(h->image, nullptr); // described as the image it is
    EXPECT_EQ(h->basic->bitpix, 16);
    EXPECT_EQ(h->basic->datapixls, 40);
    EXPECT_EQ(h->image->dbzero, 32768.0);
    ft_headfree(h, 1);
    ft_headfree(t, 1);
}

TEST(TileHeader, ExtensionsAndWhatIsNotATiledImage) {
    // An image extension: XTENSION, PCOUNT and GCOUNT from their Z cards or made afresh.
    for (bool zcards : {true, false}) {
        std::vector<std::string> table = {
            "XTENSION= 'BINTABLE'",           "BITPIX  =                    8",
            "NAXIS   =                    2", "NAXIS1  =                    8",
            "NAXIS2  =                    1", "PCOUNT  =                    0",
            "GCOUNT  =                    1", "TFIELDS =                    1",
            "TTYPE1  = 'COMPRESSED_DATA'",    "TFORM1  = '1PB     '",
            "ZIMAGE  =                    T", "ZBITPIX =                  -32",
            "ZNAXIS  =                    1", "ZNAXIS1 =                    5",
            "ZCMPTYPE= 'GZIP_1  '",           "EXTNAME = 'SCI     '"};
        if (zcards) {
            // Index 11 puts ZTENSION just after ZIMAGE, before ZBITPIX.
            table.insert(table.begin() + 11, "ZTENSION= 'IMAGE   '           / image extension");
            table.push_back("ZPCOUNT =                    0 / number of parameters");
            table.push_back("ZGCOUNT =                    1 / number of groups");
        }
        FITSHead t = fx::head(table);
        FITSHead h = ft_tilehead(t);
        ASSERT_NE(h, nullptr);
        const std::vector<std::string> got = texts(h);
        ASSERT_EQ(got.size(), 8u) << zcards;
        EXPECT_EQ(got[0].substr(0, 20), "XTENSION= 'IMAGE   '");
        // Compared whole: BITPIX takes ZBITPIX's card, which has no comment. The other cards are
        // compared by their first columns only, since a comment may follow.
        EXPECT_EQ(got[1], "BITPIX  =                  -32");
        EXPECT_EQ(got[4].substr(0, 30), "PCOUNT  =                    0");
        EXPECT_EQ(got[5].substr(0, 30), "GCOUNT  =                    1");
        EXPECT_EQ(got[6], "EXTNAME = 'SCI     '"); // a name of the image's own is kept
        EXPECT_NE(h->image, nullptr);
        ft_headfree(h, 1);
        ft_headfree(t, 1);
    }
    // Tables without ZIMAGE = T, images, and null are not tiled images.
    for (const std::vector<std::string> &cards :
         {std::vector<std::string>{"XTENSION= 'BINTABLE'", "ZIMAGE  =                    F"},
          std::vector<std::string>{"XTENSION= 'BINTABLE'", "NAXIS   =                    2"},
          std::vector<std::string>{"SIMPLE  =                    T",
                                   "ZIMAGE  =                    T"}}) {
        FITSHead t = fx::head(cards);
        EXPECT_EQ(ft_tileimage(t), 0);
        EXPECT_EQ(ft_tilehead(t), nullptr);
        EXPECT_EQ(ft_error(), FT_EBADHEAD);
        ft_headfree(t, 1);
    }
    EXPECT_EQ(ft_tileimage(nullptr), 0);
}

} // namespace
