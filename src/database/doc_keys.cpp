// Near-miss keys of the documents the tool reads (the device database, parameter files).
#include "database/doc_keys.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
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

static bool is_separator(char c) { return c == ' ' || c == '_' || c == '-' || c == '.'; }

// A key's letters and digits in lower case, its separators dropped; empty for a key that is more
// than words between separators: one opened or closed by a separator, or holding other marks
// ("_default", "//name"), was set apart on purpose.
static std::string spelling(std::string_view key)
{
    if (key.empty() || is_separator(key.front()) || is_separator(key.back())) return "";
    std::string out;
    for (char c : key) {
        if (std::isalnum((unsigned char)c))
            out += (char)std::tolower((unsigned char)c);
        else if (!is_separator(c))
            return "";
    }
    return out;
}

static std::string letters(std::string_view key)
{
    std::string out;
    for (char c : key)
        if (std::isalnum((unsigned char)c)) out += (char)std::tolower((unsigned char)c);
    return out;
}

const char *doc_key_near_miss(std::string_view key, doc_key_list known)
{
    if (doc_key_known(key, known)) return nullptr;
    const std::string k = spelling(key);
    if (k.empty()) return nullptr;
    const char *edited = nullptr;
    for (size_t i = 0; i < known.count; ++i) {
        const std::string w = spelling(known.keys[i]);
        if (w == k) return known.keys[i];
        // Below five letters one edit turns a key into a word of its own ("id", "note", "REV").
        if (!edited && k.size() >= 5 && w.size() >= 5 && doc_key_distance(k, w, 1) == 1) edited = known.keys[i];
    }
    return edited;
}

const char *doc_key_hint(std::string_view key, doc_key_list known)
{
    const std::string k = letters(key);
    const char *best = nullptr;
    size_t best_d = 3;
    for (size_t i = 0; i < known.count; ++i) {
        const std::string w = letters(known.keys[i]);
        const size_t d = doc_key_distance(k, w, 2);
        // At most one edit in three letters: "note" is no hint of "name", nor "id" of "min".
        if (d < best_d && 3 * d <= std::min(k.size(), w.size())) {
            best_d = d;
            best = known.keys[i];
        }
    }
    return best;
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

// The code point of the UTF-8 sequence at p, or -1 (with n = 1) for a byte that starts none.
static long utf8_at(const unsigned char *p, size_t avail, size_t *n)
{
    const unsigned c = p[0];
    const size_t len = c < 0x80                 ? 1
                       : c >= 0xC2 && c <= 0xDF ? 2
                       : c >= 0xE0 && c <= 0xEF ? 3
                       : c >= 0xF0 && c <= 0xF4 ? 4
                                                : 0;
    *n = 1;
    if (len == 0 || len > avail) return -1;
    unsigned long cp = len == 1 ? c : c & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (p[k] & 0x3Fu);
    }
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return -1;
    *n = len;
    return (long)cp;
}

static std::string escaped_at(const unsigned char *p, size_t avail, size_t *n)
{
    const long cp = utf8_at(p, avail, n);
    char buf[32];
    if (cp < 0)
        std::snprintf(buf, sizeof buf, "<0x%02X>", (unsigned)p[0]);
    else if (cp >= 0x20 && cp < 0x7F)
        return std::string(1, (char)cp);
    else
        std::snprintf(buf, sizeof buf, "<U+%04lX>", (unsigned long)cp);
    return buf;
}

std::string doc_text_escaped(std::string_view text)
{
    std::string out;
    const unsigned char *p = (const unsigned char *)text.data();
    for (size_t i = 0, n = 0; i < text.size(); i += n) out += escaped_at(p + i, text.size() - i, &n);
    return out;
}

const char *doc_key_foreign(std::string_view key)
{
    static std::string shown;
    const unsigned char *p = (const unsigned char *)key.data();
    for (size_t i = 0; i < key.size(); ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F) continue;
        size_t n = 0;
        shown = escaped_at(p + i, key.size() - i, &n);
        return shown.c_str();
    }
    return nullptr;
}

const char *doc_value_near_miss(std::string_view text, doc_key_list known)
{
    if (doc_key_known(text, known)) return nullptr;
    // Separators are one family: "CAN-IF" and "CAN IF" miss "CAN_IF" by no more than letter case does.
    auto plain = [](std::string_view s) {
        std::string out;
        for (char c : s) out += (c == ' ' || c == '-') ? '_' : c;
        return out;
    };
    const std::string t = folded(plain(text));
    const char *best = nullptr;
    size_t best_d = 3;
    for (size_t i = 0; i < known.count; ++i) {
        // Both sides with one separator: "OPERATOR_DATABASE" is no edit away from "OPERATOR DATABASE".
        const size_t d = doc_key_distance(t, folded(plain(known.keys[i])), 2);
        if (d < best_d) {
            best_d = d;
            best = known.keys[i];
        }
    }
    return best;
}
