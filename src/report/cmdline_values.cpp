// The readers of the command line's numbers and values, and the refusal of a value that is none:
// pure parsers that every subject's callback and the run model's check share.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "report/job.h"
#include "report/report.h"

namespace {

// The blank, if any, that text starts with: its length in bytes, else 0.
size_t blank_at(const char *text)
{
    switch (text[0]) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '\v':
    case '\f': return 1;
    case '\xC2': return text[1] == '\xA0' ? 2 : 0; // no-break space in UTF-8
    default: return 0;
    }
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// The words of the options that take a number, with its range and what the number is.
struct option_number_st {
    const char *option;
    int64_t min, max;
    const char *what;
};
const option_number_st option_numbers[] = {
    {"nodeid", 0, 127, "node id"},
    {"forcenodeid", 0, 127, "node id"},
    {"mindex", 0, 0xFFFF, "main index"},
    {"sindex", 0, 0xFF, "sub index"},
    {"datalen", 0, UINT32_MAX, "data length"},
    {"baud", 1, UINT32_MAX, "baud rate"},
    {"listen", 0, (UINT32_MAX - 1) / 1000, "listening time in seconds"}, // 0xFFFFFFFF ms means endless
    {"remotelist", 1, UINT32_MAX / 1000, "listening time in seconds"},
};

const option_number_st *option_number(const char *option)
{
    for (const option_number_st &n : option_numbers)
        if (option && std::strcmp(n.option, option) == 0) return &n;
    return nullptr;
}

} // namespace

namespace {

// The word that is left of text once the blanks around it are dropped: [*begin, *end).
void drop_blanks(const char *text, const char **begin, const char **end)
{
    const char *p = text;
    while (size_t n = blank_at(p)) p += n;
    const char *e = p + std::strlen(p);
    for (bool trimmed = true; trimmed && e > p;) {
        trimmed = false;
        if (e - p >= 2 && e[-2] == '\xC2' && e[-1] == '\xA0') {
            e -= 2;
            trimmed = true;
        } else if (blank_at(e - 1) == 1) {
            e--;
            trimmed = true;
        }
    }
    *begin = p;
    *end = e;
}

bool printable_ascii(char c) { return c >= ' ' && c <= '~'; }

// The character that starts at p: its code point (or the lone byte of broken UTF-8) and its length.
uint32_t utf8_at(const char *p, const char *end, size_t *len)
{
    unsigned char c = (unsigned char)*p;
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t i = 1; i < n; i++) {
        if (p + i >= end || ((unsigned char)p[i] & 0xC0) != 0x80) n = 0;
        if (n == 0) break;
        cp = cp << 6 | ((unsigned char)p[i] & 0x3Fu);
    }
    *len = n ? n : 1;
    return n ? cp : 0x110000u + c; // above Unicode: a byte that starts no character
}

// The name a user can look the character up by.
std::string char_name(uint32_t cp)
{
    char buf[24];
    if (cp >= 0x110000u)
        std::snprintf(buf, sizeof buf, "byte 0x%02X", (unsigned)(cp - 0x110000u));
    else
        std::snprintf(buf, sizeof buf, "U+%04X", (unsigned)cp);
    return buf;
}

const char *char_kind(uint32_t cp)
{
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return "a control character";
    if (cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF || cp == 0xAD)
        return "an invisible format character";
    if (cp == 0xA0 || cp == 0x2007 || cp == 0x202F || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A))
        return "a space that is no ASCII space";
    if (cp >= 0xFF10 && cp <= 0xFF19) return "a full-width digit";
    if (cp >= 0x110000u) return "no character of UTF-8";
    return "no ASCII character";
}

} // namespace

bool cmdline_read_number(const char *text, int64_t min, int64_t max, int64_t *out)
{
    if (!text) return false;
    const char *p, *end;
    drop_blanks(text, &p, &end);
    bool negative = p < end && *p == '-';
    if (negative) {
        if (min >= 0) return false;
        p++;
    }
    int base = 10;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (end - p >= 2 && p[0] == '0') {
        base = 8;
        p++;
    }
    if (p == end) return false;
    // The magnitude of INT64_MIN is the largest any range here can need.
    const uint64_t limit = (uint64_t)INT64_MAX + 1;
    uint64_t v = 0;
    for (; p < end; p++) {
        int d = digit_value(*p);
        if (d >= base) return false;
        if (v > (limit - (uint64_t)d) / (uint64_t)base) return false;
        v = v * (uint64_t)base + (uint64_t)d;
    }
    int64_t value;
    if (negative)
        value = v == limit ? INT64_MIN : -(int64_t)v;
    else if (v > (uint64_t)INT64_MAX)
        return false;
    else
        value = (int64_t)v;
    if (value < min || value > max) return false;
    *out = value;
    return true;
}

bool cmdline_option_has_number(const char *option) { return option_number(option) != nullptr; }

bool cmdline_option_number(const char *option, const char *arg, int64_t *out)
{
    const option_number_st *n = option_number(option);
    if (n && cmdline_read_number(arg, n->min, n->max, out)) return true;
    job_error("ERROR: invalid %s '%s' for --%s: give one whole number from %lld to %lld (0x%llx).\n",
              n ? n->what : "number", arg ? arg : "", option ? option : "?", n ? (long long)n->min : 0LL,
              n ? (long long)n->max : 0LL, n ? (unsigned long long)n->max : 0ULL);
    return false;
}

bool cmdline_read_value(const char *text, bool text_only, int64_t *value, bool *is_text)
{
    *is_text = false;
    if (text_only) {
        *is_text = true;
        return true;
    }
    if (cmdline_read_number(text, INT32_MIN, UINT32_MAX, value)) return true;
    // Text only for a word of printable ASCII with a letter that does not start as a number: "1O0",
    // "25 x", a full-width digit or an invisible character pasted before "0x10" would otherwise
    // reach a numeric object as text.
    const char *p, *end;
    drop_blanks(text, &p, &end);
    for (const char *c = p; c < end; c++)
        if (!printable_ascii(*c)) return false;
    if (p < end && (*p == '-' || *p == '+')) p++;
    if (p < end && *p >= '0' && *p <= '9') return false;
    for (; p < end; p++)
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) {
            *is_text = true;
            return true;
        }
    return false;
}

void cmdline_refuse_value(const char *option, const char *text)
{
    if (!text) text = "";
    const char *p, *end;
    drop_blanks(text, &p, &end);
    // The value as given, each character that is not printable ASCII shown by its name.
    std::string shown;
    std::string odd;
    size_t position = 0, odd_position = 0;
    for (const char *c = text; *c;) {
        size_t len = 1;
        uint32_t cp = printable_ascii(*c) ? (uint32_t)(unsigned char)*c : utf8_at(c, c + std::strlen(c), &len);
        position++;
        if (printable_ascii(*c)) {
            shown += *c;
        } else {
            shown += "<" + char_name(cp) + ">";
            if (odd.empty() && c >= p && c < end) {
                odd = char_name(cp) + " (" + char_kind(cp) + ")";
                odd_position = position;
            }
        }
        c += len;
    }
    if (!odd.empty())
        job_error("ERROR: invalid value '%s' for --%s: character %zu is %s, which belongs to no number; "
                  "nothing was run. Give a whole number from -2147483648 to 4294967295 (0xffffffff), or write "
                  "text with --sdowritestr.\n",
                  shown.c_str(), option, odd_position, odd.c_str());
    else
        job_error("ERROR: invalid value '%s' for --%s: give one whole number from -2147483648 to 4294967295 "
                  "(0xffffffff), or write text with --sdowritestr.\n",
                  shown.c_str(), option);
}
