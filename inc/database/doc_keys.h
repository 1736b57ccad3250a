// The keys a document format knows, and how close an unknown key comes to one of them: a key
// written almost right would otherwise be passed over and its default taken without a word.
#ifndef KRCAN_DOC_KEYS_H
#define KRCAN_DOC_KEYS_H

#include <cstddef>
#include <string>
#include <string_view>

struct doc_key_list {
    const char *const *keys;
    size_t count;
};

// Edits that turn a into b: a character inserted, removed, replaced, or two neighbours swapped.
// Counting stops above limit (the result is then limit + 1).
size_t doc_key_distance(std::string_view a, std::string_view b, size_t limit);
// The known key that key can only be a misspelling of, else null: the same letters and digits in
// another case or with other separators (' ', '_', '-', '.') between them, or, where both have five
// letters or more, one letter added, dropped, changed, or two neighbours swapped. Any other unknown
// key may be the user's own (JSON has no comments): it is left out, not refused. A key of the list
// itself is no miss.
const char *doc_key_near_miss(std::string_view key, doc_key_list known);
// The known key worth naming beside an unknown key that is left out (at most one edit in three of
// its letters, marks and case set aside), else null.
const char *doc_key_hint(std::string_view key, doc_key_list known);
// The known key nearest to key, for messages; null for an empty list.
const char *doc_key_nearest(std::string_view key, doc_key_list known);
// Whether key is one of the list, exactly.
bool doc_key_known(std::string_view key, doc_key_list known);
// The 1-based line and column where key is first written as a key in text (JSON or YAML); false
// when it is not found.
bool doc_key_position(std::string_view text, std::string_view key, unsigned *line, unsigned *column);

// A text as it may be printed: printable ASCII as it stands, any other character as <U+XXXX> (its
// code point), a byte that is no UTF-8 as <0xNN>. Refused keys and values are shown this way, so a
// zero-width or look-alike character is seen and no control byte reaches the terminal.
std::string doc_text_escaped(std::string_view text);
// Keys of the tool's documents are printable ASCII. Null when key is; otherwise its first other
// character, escaped as above (a look-alike letter or an invisible one would pass for the key it
// resembles, or for no key at all).
const char *doc_key_foreign(std::string_view key);
// The known value that text misses narrowly (letter case, separators ' ', '_', '-', or one or two
// edits), else null; a value of the list is no miss. Enumerated texts (an object's role, its number
// system) are read through it, as keys are.
const char *doc_value_near_miss(std::string_view text, doc_key_list known);

#endif
