// keys.cpp -- keyword records of a header and the matching of names given by the user.
#include "keys.h"

#include "fitsio.h"

#include <fmt/core.h>

namespace tool {

namespace {

std::string collapse(const std::string &s) {
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (c == ' ') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// The value and comment of the text after a value indicator: a quoted string (doubled quotes
// undone, trailing blanks removed) or a token up to the slash.
void parsevalue(const std::string &v, KeyRecord &k) {
    size_t i = v.find_first_not_of(' ');
    if (i == std::string::npos) {
        k.type = FT_UNKNOWN;
        return;
    }
    size_t from;
    if (v[i] == '\'') {
        k.type = FT_STRING;
        std::string s;
        size_t j = i + 1;
        from = v.size();
        while (j < v.size()) {
            if (v[j] == '\'') {
                if (j + 1 < v.size() && v[j + 1] == '\'') {
                    s += '\'';
                    j += 2;
                    continue;
                }
                from = j + 1;
                break;
            }
            s += v[j++];
        }
        k.text = rtrim(s);
    } else {
        size_t slash = v.find('/', i);
        from = slash == std::string::npos ? v.size() : slash;
        std::string t = rtrim(v.substr(i, from - i));
        k.text = t;
        if (t.empty())
            k.type = FT_UNKNOWN;
        else if (t[0] == 'T' || t[0] == 'F')
            k.type = FT_LOGICAL;
        else if (t.find_first_of(".EeDd") != std::string::npos)
            k.type = t[0] == '(' ? FT_COMPLEX : FT_REAL;
        else
            k.type = t[0] == '(' ? FT_COMPLEX : FT_INTEGER;
    }
    size_t slash = v.find('/', from);
    if (slash != std::string::npos) {
        std::string c = v.substr(slash + 1);
        size_t a = c.find_first_not_of(' ');
        k.comment = a == std::string::npos ? "" : rtrim(c.substr(a));
    }
}

} // namespace

std::vector<KeyRecord> keyrecords(FITSHead fits) {
    std::vector<KeyRecord> keys;
    keys.reserve(static_cast<size_t>(fits->ncard));
    for (int i = 0; i < fits->ncard; i++) {
        const FITSBuff &card = fits->cards[i];
        KeyRecord k;
        k.slot = i;
        k.keyword = cardkey(card);
        k.name = k.keyword;
        std::string rest(card.c + 8, 72);
        if (k.keyword == "HIERARCH") {
            size_t eq = rest.find('=');
            if (eq != std::string::npos) {
                k.hierarch = true;
                k.name = collapse(rest.substr(0, eq));
                parsevalue(rest.substr(eq + 1), k);
                keys.push_back(std::move(k));
                continue;
            }
        }
        if (card.c[8] == '=' && card.c[9] == ' ' && k.keyword != "COMMENT" &&
            k.keyword != "HISTORY" && !k.keyword.empty() && k.keyword != "CONTINUE") {
            parsevalue(rest.substr(2), k);
        } else if (k.keyword != "END") {
            k.type = FT_COMMENT;
            k.text = rtrim(rest);
        }
        keys.push_back(std::move(k));
    }
    return keys;
}

bool ishierarch(const std::string &norm) {
    return norm.size() > 8 || norm.find(' ') != std::string::npos;
}

std::string keyname(const std::string &name) {
    std::string n = collapse(name);
    if (n.rfind("HIERARCH ", 0) == 0) n = n.substr(9);
    bool ok = !n.empty() && n.size() <= 70;
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
              (c == ' ' && ishierarch(n)) || (c == '.' && ishierarch(n))))
            ok = false;
    if (!ok) throw Failure(fmt::format("{}: not a FITS keyword", name));
    return n;
}

std::optional<KeyRecord> findkey(FITSHead fits, const std::string &norm) {
    if (!ishierarch(norm)) {
        FITSCard c = ft_headfind(fits, norm.c_str(), 0, 0);
        if (!c) return std::nullopt;
        int slot = static_cast<int>(c - fits->cards);
        // One card: its record.
        std::vector<KeyRecord> one;
        KeyRecord k;
        k.slot = slot;
        k.keyword = k.name = cardkey(*c);
        std::string rest(c->c + 8, 72);
        if (c->c[8] == '=' && c->c[9] == ' ' && k.keyword != "COMMENT" && k.keyword != "HISTORY")
            parsevalue(rest.substr(2), k);
        else {
            k.type = FT_COMMENT;
            k.text = rtrim(rest);
        }
        return k;
    }
    for (KeyRecord &k : keyrecords(fits))
        if (k.hierarch && k.name == norm) return k;
    return std::nullopt;
}

} // namespace tool
