// keys.cpp -- keyword records of a header and names given by the user, through the library's
// keyword layer (full names, HIERARCH, long strings on CONTINUE cards).
#include "keys.h"

#include "fitsio.h"

#include <fmt/core.h>

namespace tool {

namespace {

KeyRecord record(FITSHead fits, const FITSKey &key) {
    KeyRecord k;
    k.keyword = cardkey(fits->cards[key.slot]);
    k.name = key.name;
    k.hierarch = key.hierarch != 0;
    k.type = key.type;
    k.text = key.value ? key.value : "";
    k.comment = key.comment ? key.comment : "";
    k.slot = key.slot;
    k.ncards = key.ncards;
    return k;
}

} // namespace

std::vector<KeyRecord> keyrecords(FITSHead fits) {
    std::vector<KeyRecord> keys;
    FITSKey key{};
    for (int slot = 0; (slot = ft_keynext(fits, slot, &key)) >= 0;)
        keys.push_back(record(fits, key));
    ft_keyclear(&key);
    return keys;
}

std::string keyname(const std::string &name) {
    char norm[80];
    if (ft_keyname(name.c_str(), norm, sizeof norm) == 0)
        throw Failure(fmt::format("{}: not a FITS keyword", name));
    return norm;
}

bool ishierarch(const std::string &norm) {
    char again[80];
    return ft_keyname(norm.c_str(), again, sizeof again) == 1;
}

std::optional<KeyRecord> findkey(FITSHead fits, const std::string &norm) {
    FITSKey key{};
    if (norm.size() <= 8 && norm.find(' ') == std::string::npos) {
        // An 8-character keyword: the classic index finds its card (and its absence) without
        // the table of full names; the keyword layer reads the value there.
        FITSCard c = ft_headfind(fits, norm.c_str(), 0, 0);
        if (!c) return std::nullopt;
        int slot = static_cast<int>(c - fits->cards);
        if (ft_keynext(fits, slot, &key) < 0 || key.slot != slot) {
            ft_keyclear(&key);
            return std::nullopt;
        }
    } else if (ft_keyfind(fits, norm.c_str(), &key) != 1) {
        return std::nullopt;
    }
    KeyRecord k = record(fits, key);
    ft_keyclear(&key);
    return k;
}

} // namespace tool
