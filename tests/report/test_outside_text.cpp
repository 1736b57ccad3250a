// The one rule for outside text on a display: what would steer a terminal or the window's labels is
// shown as C escapes of its bytes; the rest goes as it came.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "report/outside_text.h"

namespace {

std::string escaped(const std::string &text, bool one_line = false)
{
    outside_text_st st = {};
    st.one_line = one_line;
    std::string out(4 * text.size() + 1, '\0');
    size_t n = outside_text_escape(&st, text.data(), text.size(), out.data(), out.size());
    n += outside_text_escape_end(&st, out.data() + n, out.size() - n);
    out.resize(n);
    return out;
}

std::string utf8(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | cp >> 6), s += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += (char)(0xE0 | cp >> 12), s += (char)(0x80 | ((cp >> 6) & 0x3F)), s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xF0 | cp >> 18), s += (char)(0x80 | ((cp >> 12) & 0x3F));
        s += (char)(0x80 | ((cp >> 6) & 0x3F)), s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

std::string hex_escape(const std::string &bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    return out;
}

TEST(OutsideText, EveryClassThatSteersADisplayIsEscaped)
{
    struct row_st {
        const char *what;
        std::string in, out;
        bool one_line;
    };
    const row_st rows[] = {
        {"plain text and UTF-8 letters", "pump \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "", false},
        {"C0 and DEL", std::string("a\x1b[31m\r\a\x7f\0z", 11), "a\\x1b[31m\\r\\a\\x7f\\x00z", false},
        {"line feed and tab in a stream", "a\nb\tc", "a\nb\tc", false},
        {"line feed and tab in a label", "a\nb\tc", "a\\nb\\tc", true},
        {"C1 in UTF-8",
         "X\xc2\x9b"
         "1m",
         "X\\xc2\\x9b1m", false},
        {"a lone C1 byte",
         "X\x9b"
         "31m",
         "X\\x9b31m", false},
        {"a stray continuation and bytes no UTF-8 starts with", "\x80\xc0\xaf\xff", "\\x80\\xc0\\xaf\\xff", false},
        {"an overlong form and a surrogate", "\xe0\x80\xaf\xed\xa0\x80", "\\xe0\\x80\\xaf\\xed\\xa0\\x80", false},
        {"a sequence broken off",
         "\xe2\x80"
         "A",
         "\\xe2\\x80A", false},
        {"a sequence unfinished at the end", "A\xe2\x80", "A\\xe2\\x80", false},
        {"right-to-left override",
         "abc\xe2\x80\xae"
         "fdp.exe",
         "abc\\xe2\\x80\\xaefdp.exe", false},
        {"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9", false},
        {"marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c", false},
        {"other format characters",
         "a\xe2\x80\x8b"
         "b\xef\xbb\xbf",
         "a\\xe2\\x80\\x8bb\\xef\\xbb\\xbf", false},
        {"a tag character", "\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81", false},
        {"line separator",
         "a\xe2\x80\xa8"
         "b",
         "a\\xe2\\x80\\xa8b", false},
    };
    for (const row_st &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(escaped(r.in, r.one_line), r.out.empty() ? r.in : r.out);
    }
}

// Random code points, some of them broken, cut into random pieces: each character comes out either as
// it went in or as the escape of its own bytes, whatever the cut, and never a byte that steers a
// terminal (C0 but line feed and tab, DEL, C1, the bidirectional controls) comes out raw.
TEST(OutsideText, RandomTextInRandomPiecesKeepsOneRule)
{
    std::mt19937 rng(7114);
    std::uniform_int_distribution<uint32_t> plane(0, 3), low(0, 0xFFFF), any(0, 0x10FFFF), byte(0, 255);
    for (int round = 0; round < 2000; round++) {
        std::string text;
        std::vector<std::string> chars;
        for (int i = 0; i < 12; i++) {
            const uint32_t kind = plane(rng);
            std::string c;
            if (kind == 0) {
                c = std::string(1, (char)byte(rng)); // any byte, alone
            } else {
                uint32_t cp = kind == 1 ? low(rng) % 0x300 : kind == 2 ? low(rng) : any(rng);
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x41;
                c = utf8(cp);
            }
            chars.push_back(c);
            text += c;
        }
        const std::string whole = escaped(text);
        outside_text_st st = {};
        std::string pieces;
        char buf[256];
        for (size_t at = 0; at < text.size();) {
            size_t n = 1 + rng() % 5;
            if (n > text.size() - at) n = text.size() - at;
            pieces += std::string(buf, outside_text_escape(&st, text.data() + at, n, buf, sizeof buf));
            at += n;
        }
        pieces += std::string(buf, outside_text_escape_end(&st, buf, sizeof buf));
        ASSERT_EQ(pieces, whole) << "cut into pieces it reads as whole";
        for (size_t i = 0; i < whole.size(); i++) {
            const unsigned char c = (unsigned char)whole[i];
            ASSERT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) << hex_escape(text);
        }
        for (const char *bidi : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x80\x8f", "\xd8\x9c"})
            ASSERT_EQ(whole.find(bidi), std::string::npos) << hex_escape(text);
        // Every character is kept or escaped as its own bytes, in order, up to the first C escape.
        size_t at = 0;
        for (const std::string &c : chars) {
            const unsigned char first = (unsigned char)c[0];
            if (c.size() == 1 && (first < 0x20 || first == 0x7f)) break; // "\r", "\x1b": checked above
            if (whole.compare(at, c.size(), c) == 0) {
                at += c.size();
            } else if (whole.compare(at, 4 * c.size(), hex_escape(c)) == 0) {
                at += 4 * c.size();
            } else {
                ADD_FAILURE() << hex_escape(c) << " at " << at << " of " << whole;
                break;
            }
        }
    }
}

} // namespace
