// Near-miss keys of the documents the tool reads (the device database, parameter files).
#include "database/doc_keys.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

static std::string folded(std::string_view s)
{
    std::string out(s);
    for (char &c : out) c = (char)std::tolower((unsigned char)c);
    return out;
}

size_t doc_key_distance(std::string_view a, std::string_view b, size_t limit)
{
    const size_t n = a.size(), m = b.size();
    if ((n > m ? n - m : m - n) > limit) return limit + 1;
    // Damerau-Levenshtein (a swapped pair may be edited further), rows of m + 2 with a border of
    // n + m, and for each byte the last row of a that held it.
    const size_t inf = n + m;
    std::vector<size_t> d((n + 2) * (m + 2));
    auto at = [&](size_t i, size_t j) -> size_t & { return d[i * (m + 2) + j]; };
    size_t last_row[256] = {};
    at(0, 0) = inf;
    for (size_t i = 0; i <= n; ++i) {
        at(i + 1, 0) = inf;
        at(i + 1, 1) = i;
    }
    for (size_t j = 0; j <= m; ++j) {
        at(0, j + 1) = inf;
        at(1, j + 1) = j;
    }
    for (size_t i = 1; i <= n; ++i) {
        size_t last_col = 0;
        for (size_t j = 1; j <= m; ++j) {
            const size_t i1 = last_row[(unsigned char)b[j - 1]], j1 = last_col;
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            if (cost == 0) last_col = j;
            at(i + 1, j + 1) = std::min(
                {at(i, j) + cost, at(i + 1, j) + 1, at(i, j + 1) + 1, at(i1, j1) + (i - i1 - 1) + 1 + (j - j1 - 1)});
        }
        last_row[(unsigned char)a[i - 1]] = i;
    }
    return std::min(at(n + 1, m + 1), limit + 1);
}

bool doc_key_known(std::string_view key, doc_key_list known)
{
    for (size_t i = 0; i < known.count; ++i)
        if (key == known.keys[i]) return true;
    return false;
}

// The known key closest to key in folded letters, counted up to limit edits; farther than below: none.
static const char *closest_key(std::string_view key, doc_key_list known, size_t limit, size_t below)
{
    const std::string k = folded(key);
    const char *best = nullptr;
    size_t best_d = below;
    for (size_t i = 0; i < known.count; ++i) {
        const size_t d = doc_key_distance(k, folded(known.keys[i]), limit);
        if (d < best_d) {
            best_d = d;
            best = known.keys[i];
        }
    }
    return best;
}

const char *doc_key_near_miss(std::string_view key, doc_key_list known)
{
    if (doc_key_known(key, known)) return nullptr;
    return closest_key(key, known, 2, 3);
}

const char *doc_key_nearest(std::string_view key, doc_key_list known) { return closest_key(key, known, 64, SIZE_MAX); }

bool doc_key_position(std::string_view text, std::string_view key, unsigned *line, unsigned *column)
{
    if (key.empty()) return false;
    for (size_t p = text.find(key); p != std::string_view::npos; p = text.find(key, p + 1)) {
        // Opened by a quote, or the first thing on its line (after blanks and a list's "- ") or after { or ,.
        size_t b = p;
        char quote = 0;
        if (b > 0 && (text[b - 1] == '"' || text[b - 1] == '\'')) quote = text[--b];
        size_t s = b;
        while (s > 0 && (text[s - 1] == ' ' || text[s - 1] == '\t')) --s;
        if (s > 0 && text[s - 1] == '-' && !quote) {
            --s;
            while (s > 0 && (text[s - 1] == ' ' || text[s - 1] == '\t')) --s;
        }
        const bool opened = quote || s == 0 || text[s - 1] == '\n' || text[s - 1] == '{' || text[s - 1] == ',';
        if (!opened) continue;
        size_t e = p + key.size();
        if (quote) {
            if (e >= text.size() || text[e] != quote) continue;
            ++e;
        }
        while (e < text.size() && (text[e] == ' ' || text[e] == '\t')) ++e;
        if (e >= text.size() || text[e] != ':') continue;
        unsigned l = 1, c = 1;
        for (size_t i = 0; i < b; ++i) {
            if (text[i] == '\n') {
                ++l;
                c = 1;
            } else if (((unsigned char)text[i] & 0xC0) != 0x80) {
                ++c;
            }
        }
        *line = l;
        *column = c;
        return true;
    }
    return false;
}
