// Outside text on its way to the user: escaped where a terminal or the window would obey it.
#include "report/outside_text.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "report/console.h"

namespace {

// Code points that steer a display rather than show: C1 controls, the line and paragraph separators,
// and the format characters (category Cf), the bidirectional overrides, isolates and marks among them.
bool steers_display(uint32_t cp)
{
    struct range_st {
        uint32_t lo, hi;
    };
    // clang-format off
    static const range_st ranges[] = {
        {0x80, 0x9F},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
        {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},
        {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    // clang-format on
    for (const range_st &r : ranges)
        if (cp >= r.lo && cp <= r.hi) return true;
    return false;
}

// The C escape of one ASCII byte, or null when the byte goes as it is.
const char *escape_of(unsigned char c, bool one_line, char *buf)
{
    switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '\n': return one_line ? "\\n" : nullptr;
    case '\t': return one_line ? "\\t" : nullptr;
    default: break;
    }
    if (c < 0x20 || c >= 0x7f) {
        static const char hex[] = "0123456789abcdef";
        buf[0] = '\\', buf[1] = 'x', buf[2] = hex[c >> 4], buf[3] = hex[c & 15], buf[4] = '\0';
        return buf;
    }
    return nullptr;
}

// How many bytes a sequence with this lead byte has, or 0 when no well-formed sequence starts so.
unsigned sequence_len(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether c may follow the held bytes: the second byte's range rules out overlong forms, surrogates
// and code points past U+10FFFF.
bool continues(const unsigned char *held, unsigned held_len, unsigned char c)
{
    if (c < 0x80 || c > 0xBF) return false;
    if (held_len != 1) return true;
    switch (held[0]) {
    case 0xE0: return c >= 0xA0;
    case 0xED: return c <= 0x9F;
    case 0xF0: return c >= 0x90;
    case 0xF4: return c <= 0x8F;
    default: return true;
    }
}

uint32_t decode(const unsigned char *s, unsigned n)
{
    uint32_t cp = s[0] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (unsigned i = 1; i < n; i++) cp = (cp << 6) | (s[i] & 0x3F);
    return cp;
}

struct sink_st {
    char *dest;
    size_t len;
    size_t at = 0;
    bool full = false;
    // Appends a piece whole or not at all.
    void add(const char *s, size_t n)
    {
        if (full || at + n + 1 > len) {
            full = true;
            return;
        }
        std::memcpy(dest + at, s, n);
        at += n;
        dest[at] = '\0';
    }
    void add_escaped(const unsigned char *s, size_t n)
    {
        static const char hex[] = "0123456789abcdef";
        char e[16];
        size_t k = 0;
        for (size_t i = 0; i < n; i++) {
            e[k++] = '\\', e[k++] = 'x', e[k++] = hex[s[i] >> 4], e[k++] = hex[s[i] & 15];
        }
        add(e, k); // a sequence's escape goes whole or not at all
    }
};

void add_byte(sink_st &out, unsigned char c, bool one_line)
{
    char buf[8];
    if (const char *e = escape_of(c, one_line, buf))
        out.add(e, std::strlen(e));
    else
        out.add((const char *)&c, 1);
}

void take(outside_text_st *st, sink_st &out, unsigned char c)
{
    if (st->held_len > 0) {
        if (continues(st->held, st->held_len, c)) {
            st->held[st->held_len++] = c;
            const unsigned n = sequence_len(st->held[0]);
            if (st->held_len < n) return;
            st->held_len = 0;
            if (steers_display(decode(st->held, n)))
                out.add_escaped(st->held, n);
            else
                out.add((const char *)st->held, n);
            return;
        }
        // Broken off: the bytes so far are no UTF-8; c starts afresh.
        out.add_escaped(st->held, st->held_len);
        st->held_len = 0;
    }
    if (c < 0x80) {
        add_byte(out, c, st->one_line);
    } else if (sequence_len(c) != 0) {
        st->held[0] = c;
        st->held_len = 1;
    } else {
        out.add_escaped(&c, 1); // a stray continuation byte (a lone 0x9B among them) or no lead at all
    }
}

const char *escape_whole(const char *text, char *dest, size_t dest_len)
{
    outside_text_st st = {};
    st.one_line = true;
    size_t n = outside_text_escape(&st, text, std::strlen(text), dest, dest_len);
    outside_text_escape_end(&st, dest + n, dest_len - n);
    return dest;
}

} // namespace

extern "C" {

size_t outside_text_escape(outside_text_st *st, const char *text, size_t n, char *dest, size_t dest_len)
{
    if (!dest || dest_len == 0) return 0;
    dest[0] = '\0';
    sink_st out{dest, dest_len};
    for (size_t i = 0; i < n; i++) take(st, out, (unsigned char)text[i]);
    return out.at;
}

size_t outside_text_escape_end(outside_text_st *st, char *dest, size_t dest_len)
{
    if (!dest || dest_len == 0) return 0;
    dest[0] = '\0';
    sink_st out{dest, dest_len};
    if (st->held_len > 0) out.add_escaped(st->held, st->held_len);
    st->held_len = 0;
    return out.at;
}

bool outside_text_escaped_on(FILE *out) { return isatty(fileno(out)) || logcap_is_started(); }

void outside_text_put(FILE *out, outside_text_st *st, const char *text, size_t n)
{
    if (!outside_text_escaped_on(out)) {
        std::fwrite(text, 1, n, out);
        return;
    }
    // Each byte takes at most 4 characters escaped, a held sequence's 16.
    char buf[4 * 64 + 16 + 1];
    while (n > 0) {
        size_t piece = n < 64 ? n : 64;
        size_t len = outside_text_escape(st, text, piece, buf, sizeof buf);
        std::fwrite(buf, 1, len, out);
        text += piece;
        n -= piece;
    }
}

void outside_text_end(FILE *out, outside_text_st *st)
{
    char buf[17];
    size_t len = outside_text_escape_end(st, buf, sizeof buf);
    std::fwrite(buf, 1, len, out);
}

const char *outside_text_for(FILE *out, const char *text, char *dest, size_t dest_len)
{
    if (!outside_text_escaped_on(out)) return text;
    return escape_whole(text, dest, dest_len);
}

const char *outside_text_shown(const char *text, char *dest, size_t dest_len)
{
    if (!dest || dest_len == 0) return "";
    return escape_whole(text, dest, dest_len);
}

} // extern "C"

std::string outside_text_shown(const char *text)
{
    std::string shown(4 * std::strlen(text) + 1, '\0'); // each byte escapes to at most 4 characters
    shown.resize(std::strlen(escape_whole(text, shown.data(), shown.size())));
    return shown;
}

std::string outside_text(FILE *out, const char *text)
{
    return outside_text_escaped_on(out) ? outside_text_shown(text) : std::string(text);
}
