// Which unknown keys of a document can only be misspellings of a format's keys, worked out apart from
// the tool's reading: every one-edit spelling of each key is listed, no distance is measured. Test
// code.
#pragma once

#include <cctype>
#include <cstddef>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "database/doc_keys.h"

// A key can only be a misspelling when it is words of letters and digits between separators (' ',
// '_', '-', '.') which, in lower case without separators, are a known key's letters, or one edit
// from them where both have five letters or more.
struct misspellings {
    std::set<std::string> known, spelt;

    static bool words(const std::string &k)
    {
        return std::regex_match(k, std::regex("[A-Za-z0-9]+([ _.-]+[A-Za-z0-9]+)*"));
    }
    static std::string bare(const std::string &k)
    {
        std::string out;
        for (char c : k)
            if (std::isalnum((unsigned char)c)) out += (char)std::tolower((unsigned char)c);
        return out;
    }
    explicit misspellings(doc_key_list keys)
    {
        const std::string abc = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (size_t i = 0; i < keys.count; ++i) {
            known.insert(keys.keys[i]);
            const std::string w = bare(keys.keys[i]);
            spelt.insert(w);
            if (w.size() < 5) continue;
            std::set<std::string> one;
            for (size_t p = 0; p <= w.size(); ++p)
                for (char c : abc) one.insert(w.substr(0, p) + c + w.substr(p));
            for (size_t p = 0; p < w.size(); ++p) {
                one.insert(w.substr(0, p) + w.substr(p + 1));
                for (char c : abc) one.insert(w.substr(0, p) + c + w.substr(p + 1));
                if (p + 1 < w.size()) one.insert(w.substr(0, p) + w[p + 1] + w[p] + w.substr(p + 2));
            }
            for (const std::string &m : one)
                if (m.size() >= 5) spelt.insert(m);
        }
    }
    bool refuses(const std::string &k) const { return !known.count(k) && words(k) && spelt.count(bare(k)); }
};

// One change of a key as people make them: a character added, dropped, changed or two swapped, a
// letter's case, a separator added or changed, or a mark that sets the key apart.
inline std::string key_edit(std::mt19937 &rng, std::string k)
{
    const std::string abc = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", seps = " _-.";
    auto pick = [&](size_t n) { return (size_t)(rng() % n); };
    if (k.empty()) return k;
    const size_t i = pick(k.size());
    switch (pick(8)) {
    case 0: k.insert(k.begin() + (long)pick(k.size() + 1), abc[pick(abc.size())]); break;
    case 1: k.erase(i, 1); break;
    case 2: k[i] = abc[pick(abc.size())]; break;
    case 3:
        if (i + 1 < k.size()) std::swap(k[i], k[i + 1]);
        break;
    case 4: k[i] = (char)(std::islower((unsigned char)k[i]) ? std::toupper(k[i]) : std::tolower(k[i])); break;
    case 5: k.insert(k.begin() + (long)pick(k.size() + 1), seps[pick(seps.size())]); break;
    case 6:
        for (char &c : k)
            if (seps.find(c) != std::string::npos) c = seps[pick(seps.size())];
        break;
    default: k = std::string(pick(2) ? "_" : "//") + k;
    }
    return k;
}
