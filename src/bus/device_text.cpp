// Device text on its way to the user: escaped where a terminal would obey it.
#include "bus/device_text.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "report/console.h"

namespace {

// The C escape of one byte, or null when the byte goes as it is.
const char *escape_of(unsigned char c, char *buf)
{
    switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case 0x1b: return "\\x1b";
    default: break;
    }
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        static const char hex[] = "0123456789abcdef";
        buf[0] = '\\', buf[1] = 'x', buf[2] = hex[c >> 4], buf[3] = hex[c & 15], buf[4] = '\0';
        return buf;
    }
    return nullptr;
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
};

} // namespace

extern "C" {

size_t device_text_escape(device_text_st *st, const char *text, size_t n, char *dest, size_t dest_len)
{
    if (!dest || dest_len == 0) return 0;
    dest[0] = '\0';
    sink_st out{dest, dest_len};
    char buf[8];
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (st->held_c2) {
            st->held_c2 = false;
            // U+0080..U+009F, the C1 controls (CSI among them), which some terminals obey.
            if (c >= 0x80 && c <= 0x9f) {
                static const char hex[] = "0123456789abcdef";
                char e[9] = {'\\', 'x', 'c', '2', '\\', 'x', hex[c >> 4], hex[c & 15], '\0'};
                out.add(e, 8);
                continue;
            }
            out.add("\xc2", 1);
        }
        if (c == 0xc2) {
            st->held_c2 = true;
            continue;
        }
        if (const char *e = escape_of(c, buf))
            out.add(e, std::strlen(e));
        else
            out.add((const char *)&c, 1);
    }
    return out.at;
}

bool device_text_escaped_on(FILE *out) { return isatty(fileno(out)) || logcap_is_started(); }

void device_text_put(FILE *out, device_text_st *st, const char *text, size_t n)
{
    if (!device_text_escaped_on(out)) {
        std::fwrite(text, 1, n, out);
        return;
    }
    // Each byte takes at most 8 characters escaped.
    char buf[8 * 64 + 1];
    while (n > 0) {
        size_t piece = n < 64 ? n : 64;
        size_t len = device_text_escape(st, text, piece, buf, sizeof buf);
        std::fwrite(buf, 1, len, out);
        text += piece;
        n -= piece;
    }
}

void device_text_end(FILE *out, device_text_st *st)
{
    if (!st->held_c2) return;
    st->held_c2 = false;
    std::fputc(0xc2, out);
}

const char *device_text_for(FILE *out, const char *text, char *dest, size_t dest_len)
{
    if (!device_text_escaped_on(out)) return text;
    device_text_st st = {};
    size_t n = device_text_escape(&st, text, std::strlen(text), dest, dest_len);
    if (st.held_c2 && n + 2 <= dest_len) dest[n++] = (char)0xc2, dest[n] = '\0';
    return dest;
}

} // extern "C"
