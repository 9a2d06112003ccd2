// test_longstr.cpp -- long strings (CONTINUE cards) and HIERARCH names between Kelpa's keyword
// layer and the peers: files Kelpa writes read by CFITSIO (fits_read_key_longstr) and astropy,
// files CFITSIO and astropy write read by Kelpa; the same values must come back. Where a peer
// cannot write or read a case, the case is skipped for that peer and counted under its reason.
#include "interop.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace interop;

namespace {

struct Case {
    std::string name, value, comment;
    bool hierarch() const { return name.size() > 8 || name.find(' ') != std::string::npos; }
};

std::string letters(size_t n, size_t from = 0) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + (from + i) % 26);
    return s;
}

// The cases: strings of exactly 68, 69, 200 and 1000 characters; a doubled quote at every
// position around the first and second splits; a trailing '&' that is part of the text; long
// and empty comments; HIERARCH names short and of 60 characters, with short and long values.
std::vector<Case> cases() {
    std::string words;
    for (int i = 0; words.size() < 150; i++) words += (i ? " word" : "word") + std::to_string(i);
    std::vector<Case> v;
    int k = 0;
    auto add = [&](const std::string &value, const std::string &comment) {
        char name[9];
        std::snprintf(name, sizeof name, "LS%03d", k++);
        v.push_back({name, value, comment});
    };
    for (size_t len : {68, 69, 200, 1000}) {
        add(letters(len), "");
        add(letters(len, 3), words);
    }
    for (size_t at = 60; at <= 70; at++) add(letters(at) + "'" + letters(10), "");
    for (size_t at = 128; at <= 138; at++) add(letters(at) + "'" + letters(5), "c");
    add(letters(130) + "''" + letters(5), "two quotes in a row");
    add(std::string(90, '\''), "only quotes");
    add("AT&", "");
    add(letters(66) + "&", "");
    add(letters(67) + "&", "");
    add(letters(100) + "&", "ends in an ampersand");
    add("x &", "");
    const std::string name60 = "ESO " + std::string(25, 'A') + " " + std::string(30, 'B');
    v.push_back({"ESO DET DIT", "short", "[s] integration"});
    v.push_back({name60, "v1", ""});
    v.push_back({"ESO OBS TARG NAME", letters(200, 7), "target"});
    v.push_back({name60, letters(150, 2) + "''", words});
    v.back().name[4] = 'C'; // a second 60-character name
    return v;
}

// ---- small helpers --------------------------------------------------------------------------

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// Blank runs made one blank, outer blanks removed: how the peers differ in joining comments.
std::string squeeze(const std::string &s) {
    std::string out;
    for (char c : s)
        if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Runs /usr/bin/python3 on a script with arguments; its standard output, or false when it
// could not run or failed.
bool python(const std::string &script, const std::vector<std::string> &args, std::string &out,
            const TempDir &dir) {
    const std::string path = dir.path("peer.py");
    std::ofstream(path) << script;
    std::string cmd = "/usr/bin/python3 '" + path + "'";
    for (const auto &a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Whether astropy can be used; the reason when not.
bool astropy(const TempDir &dir, std::string &why) {
    if (access("/usr/bin/python3", X_OK) != 0) return why = "/usr/bin/python3 is missing", false;
    std::string out;
    if (!python("import astropy.io.fits\n", {}, out, dir))
        return why = "astropy is missing for /usr/bin/python3: " + out, false;
    return true;
}

// Lines "name-hex TAB value-hex TAB comment-hex" (or "name-hex TAB SKIP TAB reason").
const char *kAstropyRead = R"(
import sys, warnings
from astropy.io import fits
warnings.simplefilter('ignore')
header = fits.getheader(sys.argv[1])
for line in open(sys.argv[2]):
    name = bytes.fromhex(line.strip()).decode()
    try:
        value, comment = header[name], header.comments[name]
        print(name.encode().hex(), str(value).encode().hex(), comment.encode().hex(), sep='\t')
    except Exception as e:
        print(name.encode().hex(), 'SKIP', str(e).encode().hex(), sep='\t')
)";

const char *kAstropyWrite = R"(
import sys, warnings
from astropy.io import fits
warnings.simplefilter('ignore')
hdu = fits.PrimaryHDU()
for line in open(sys.argv[2]):
    name, value, comment = (bytes.fromhex(f).decode() for f in line.rstrip('\n').split('\t'))
    key = 'HIERARCH ' + name if len(name) > 8 or ' ' in name else name
    try:
        card = fits.Card(key, value, comment)
        card.image  # formats the card: astropy refuses here what it cannot write
        hdu.header.append(card)
    except Exception as e:
        print(name.encode().hex(), 'SKIP', str(e).encode().hex(), sep='\t')
hdu.writeto(sys.argv[1], overwrite=True)
)";

// What a reader gave for each name: value and comment, or the reason it gave none.
struct Got {
    bool ok = false;
    std::string value, comment, why;
};

std::map<std::string, Got> parselines(const std::string &out) {
    std::map<std::string, Got> got;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto f = split(line, '\t');
        if (f.size() != 3) continue;
        Got &g = got[unhex(f[0])];
        if (f[1] == "SKIP") {
            g.why = unhex(f[2]);
        } else {
            g.ok = true;
            g.value = unhex(f[1]);
            g.comment = unhex(f[2]);
        }
    }
    return got;
}

// Where astropy 5.2 is known to read a value of several cards wrongly, the reason; else empty.
// It drops the '&' that ends such a value (taking it for a request for more), and one quote of
// every two in a row.
std::string astropyquirk(const Case &c, int ncards) {
    if (ncards > 1 && !c.value.empty() && c.value.back() == '&')
        return "astropy: drops the '&' ending a value of several cards";
    if (ncards > 1 && c.value.find("''") != std::string::npos)
        return "astropy: reads two quotes in a row as one in a value of several cards";
    return "";
}

// A value and comment compared with what is expected; counted. A known peer misreading
// (`quirk`) is noted instead of failing.
void compare(const std::string &who, const std::string &name, const std::string &value,
             const std::string &want, const std::string &comment, const std::string &wantcomm,
             const std::string &quirk = "", bool commentprefix = false) {
    auto &t = tally().keywords;
    t.compared += 2;
    if (value == want) {
        t.agreed++;
    } else if (!quirk.empty()) {
        noted(quirk);
        t.compared--;
    } else {
        ADD_FAILURE() << who << ": " << name << "\n value " << value << "\n  want " << want;
    }
    // CFITSIO keeps 72 characters of the joined comments: what it gives starts what was written.
    std::string got = squeeze(comment), exp = squeeze(wantcomm);
    bool same = commentprefix ? exp.compare(0, got.size(), got) == 0 &&
                                    (got.size() >= 64 || got.size() == exp.size())
                              : got == exp;
    EXPECT_TRUE(same) << who << ": " << name << "\n comment " << got << "\n    want " << exp;
    t.agreed += same;
}

// A primary header holding the cases, written by Kelpa's keyword layer. What Kelpa reads back
// (its value must be the case's; its comment is what a one-card value kept) goes to *written,
// with the cards each case took.
void kelpawrite(const std::string &path, const std::vector<Case> &cs, std::vector<Case> *written,
                std::vector<int> *ncards) {
    Head h(ft_headinit(nullptr, 0));
    const int t = 1, bitpix = 8, naxis = 0;
    ASSERT_GE(ft_keyset(h, "SIMPLE", FT_LOGICAL, &t, 0, nullptr, FT_KEEP, nullptr), 0);
    ASSERT_GE(ft_keyset(h, "BITPIX", FT_INTEGER, &bitpix, 0, nullptr, FT_KEEP, nullptr), 0);
    ASSERT_GE(ft_keyset(h, "NAXIS", FT_INTEGER, &naxis, 0, nullptr, FT_KEEP, nullptr), 0);
    *written = cs;
    ncards->clear();
    for (Case &c : *written) {
        ASSERT_GE(ft_keyset(h, c.name.c_str(), FT_STRING, c.value.c_str(), 0, c.comment.c_str(),
                            FT_KEEP, nullptr),
                  0)
            << c.name << ": " << ft_strerror(ft_error());
        FITSKey k{};
        ASSERT_EQ(ft_keyfind(h, c.name.c_str(), &k), 1);
        EXPECT_EQ(k.value, c.value);
        c.comment = k.comment;
        ncards->push_back(k.ncards);
        ft_keyclear(&k);
    }
    Chan ch(path, "w");
    ASSERT_EQ(ft_headwrite(ch, h), 1);
    ASSERT_TRUE(ch.close());
    tally().files++;
}

// Kelpa's reading of every case a peer wrote (those in `skipped` left out), against the value
// written and the comment the peer itself reads back.
void kelparead(const std::string &who, const std::string &path, const std::vector<Case> &cs,
               const std::map<std::string, Got> &own, const std::map<std::string, Got> &skipped,
               bool commentprefix) {
    Chan ch(path, "r");
    Head h(ft_headread(ch));
    ASSERT_NE(h.h, nullptr);
    for (const Case &c : cs) {
        if (skipped.count(c.name)) continue;
        FITSKey k{};
        ASSERT_EQ(ft_keyfind(h, c.name.c_str(), &k), 1) << who << " wrote " << c.name;
        EXPECT_EQ(k.type, FT_STRING);
        auto it = own.find(c.name);
        ASSERT_TRUE(it != own.end() && it->second.ok) << who << " cannot read its " << c.name;
        // What Kelpa reads starts with what the peer keeps of the comment.
        std::string kept = k.comment;
        if (commentprefix) kept = squeeze(kept).substr(0, squeeze(it->second.comment).size());
        compare("Kelpa reading " + who, c.name, k.value, c.value, kept, it->second.comment);
        ft_keyclear(&k);
    }
}

// CFITSIO's reading of the cases in a file, as "value, comment".
std::map<std::string, Got> cfitsioread(const std::string &path, const std::vector<Case> &cs,
                                       const std::map<std::string, Got> &skipped) {
    std::map<std::string, Got> got;
    int st = 0;
    CFile f;
    fits_open_file(&f.f, path.c_str(), READONLY, &st);
    EXPECT_EQ(st, 0) << cferror(st);
    for (const Case &c : cs) {
        if (st || skipped.count(c.name)) continue;
        char *value = nullptr;
        char comment[FLEN_COMMENT] = "";
        fits_read_key_longstr(f, c.name.c_str(), &value, comment, &st);
        EXPECT_EQ(st, 0) << c.name << ": " << cferror(st);
        if (value) got[c.name] = {true, value, comment, ""};
        fits_free_memory(value, &st);
    }
    return got;
}

// ---- Kelpa writes --------------------------------------------------------------------------

TEST(LongStrings, KelpaWritesCfitsioReads) {
    TempDir dir;
    const std::string path = dir.path("kelpa.fits");
    std::vector<Case> written;
    std::vector<int> ncards;
    kelpawrite(path, cases(), &written, &ncards);

    Verdict v = fitsverify(path);
    ASSERT_TRUE(v.ran) << v.report;
    EXPECT_EQ(v.errors, 0) << v.report;
    // Its one warning: LONGSTRN, which the long-string convention once recommended, is absent
    // (FITS 4.0 made the convention part of FITS; Kelpa adds no card it was not asked for).
    EXPECT_EQ(v.warnings, 1) << v.report;
    EXPECT_NE(v.report.find("LONGSTRN"), std::string::npos) << v.report;

    auto got = cfitsioread(path, written, {});
    for (const Case &c : written) {
        const Got &g = got[c.name];
        ASSERT_TRUE(g.ok) << c.name;
        compare("CFITSIO reading Kelpa", c.name, g.value, c.value, g.comment, c.comment, "", true);
    }
}

TEST(LongStrings, KelpaWritesAstropyReads) {
    TempDir dir;
    std::string why;
    if (!astropy(dir, why)) GTEST_SKIP() << why;
    const std::string path = dir.path("kelpa.fits"), names = dir.path("names.txt");
    std::vector<Case> written;
    std::vector<int> ncards;
    kelpawrite(path, cases(), &written, &ncards);
    {
        std::ofstream out(names);
        for (const Case &c : written) out << hex(c.name) << "\n";
    }
    std::string out;
    ASSERT_TRUE(python(kAstropyRead, {path, names}, out, dir)) << out;
    auto got = parselines(out);
    for (size_t i = 0; i < written.size(); i++) {
        const Case &c = written[i];
        const Got &g = got[c.name];
        ASSERT_TRUE(g.ok) << c.name << ": " << g.why;
        compare("astropy reading Kelpa", c.name, g.value, c.value, g.comment, c.comment,
                astropyquirk(c, ncards[i]));
    }
}

// ---- peers write -------------------------------------------------------------------------------

TEST(LongStrings, CfitsioWritesKelpaReads) {
    TempDir dir;
    const std::string path = dir.path("cfitsio.fits");
    const auto cs = cases();
    std::map<std::string, Got> skipped;
    int st = 0;
    fitsfile *f = cfcreate(path, &st);
    fits_create_img(f, 8, 0, nullptr, &st);
    fits_write_key_longwarn(f, &st);
    for (const Case &c : cs) {
        // CFITSIO 4.2 lays out the pieces of a HIERARCH long string as if the name took 8
        // characters: the first card is cut, its '&' and some characters lost.
        if (c.hierarch() && c.value.size() > 40) {
            skipped[c.name].why = "CFITSIO cuts the first card of a HIERARCH long string";
            noted("CFITSIO: writes HIERARCH long strings that lose characters (not compared)");
            continue;
        }
        fits_write_key_longstr(f, c.name.c_str(), c.value.c_str(), c.comment.c_str(), &st);
    }
    fits_close_file(f, &st);
    CF_OK(st);
    tally().files++;
    auto own = cfitsioread(path, cs, skipped);
    for (const Case &c : cs) {
        if (skipped.count(c.name) || own[c.name].value == c.value) continue;
        // CFITSIO 4.2 garbles a long run of quotes: the file holds another value.
        skipped[c.name].why = "CFITSIO reads back another value";
        noted("CFITSIO: writes a value it reads back otherwise (not compared)");
    }
    kelparead("CFITSIO", path, cs, own, skipped, true);
}

TEST(LongStrings, AstropyWritesKelpaReads) {
    TempDir dir;
    std::string why;
    if (!astropy(dir, why)) GTEST_SKIP() << why;
    const std::string path = dir.path("astropy.fits"), list = dir.path("cases.txt"),
                      names = dir.path("names.txt");
    const auto cs = cases();
    {
        std::ofstream out(list), nl(names);
        for (const Case &c : cs) {
            out << hex(c.name) << "\t" << hex(c.value) << "\t" << hex(c.comment) << "\n";
            nl << hex(c.name) << "\n";
        }
    }
    std::string out;
    ASSERT_TRUE(python(kAstropyWrite, {path, list}, out, dir)) << out;
    auto skipped = parselines(out);
    for (const auto &[name, g] : skipped) {
        Case c{name, "", ""};
        EXPECT_TRUE(c.hierarch()) << "astropy refused " << name << ": " << g.why;
        noted("astropy: cannot write a HIERARCH long string (not compared)");
    }
    tally().files++;
    // astropy's own reading gives the comments it kept; its values are checked by Kelpa's.
    ASSERT_TRUE(python(kAstropyRead, {path, names}, out, dir)) << out;
    kelparead("astropy", path, cs, parselines(out), skipped, false);
}

} // namespace
