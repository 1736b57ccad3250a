/* Text from outside (a device's string object, its terminal output, its name, an EMCY text, a name in
 * a package, a server's answer) on its way to the user. On a terminal (or the window) everything
 * that would steer the display is shown as C escapes of its bytes ("\x1b", "\r", "\xe2\x80\xae"): C0
 * and C1 control characters, DEL, bidirectional overrides, isolates and marks and every other format
 * character (Unicode category Cf), the line and paragraph separators, and bytes that are no UTF-8. So
 * a device, a server or a file cannot retitle, clear, recolour or reorder the user's screen. Into a pipe or a file the
 * bytes go as they came, for scripts. Valid C11 and C++. */
#ifndef KRCAN_OUTSIDE_TEXT_H
#define KRCAN_OUTSIDE_TEXT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The state of one stream of outside text: a character's UTF-8 form may be cut between two pieces.
 * Start zeroed. */
typedef struct {
    unsigned char held[4]; /* the start of a UTF-8 sequence, not yet written */
    unsigned char held_len;
    bool one_line; /* line feed and tab are escaped too (a label, a name inside a message) */
} outside_text_st;

/* Writes n bytes of outside text into dest (always terminated), escaped as above; line feed and tab
 * stay unless st->one_line. Returns the length written; text that does not fit is cut at a whole
 * escape. An unfinished UTF-8 sequence at the end is held in st for the next piece. */
size_t outside_text_escape(outside_text_st *st, const char *text, size_t n, char *dest, size_t dest_len);
/* Ends a stream into dest: what st holds is escaped (an unfinished sequence is no UTF-8). */
size_t outside_text_escape_end(outside_text_st *st, char *dest, size_t dest_len);
/* Whether outside text printed on out is escaped: out is a terminal, or the window's log. */
bool outside_text_escaped_on(FILE *out);
/* Prints n bytes of outside text on out, escaped when outside_text_escaped_on(out). */
void outside_text_put(FILE *out, outside_text_st *st, const char *text, size_t n);
/* Ends a stream: a held unfinished sequence is written, escaped. */
void outside_text_end(FILE *out, outside_text_st *st);
/* A whole text (up to its terminator) for a "%s" on out: the text itself where out gets it raw, else
 * its escaped one-line form in dest. */
const char *outside_text_for(FILE *out, const char *text, char *dest, size_t dest_len);
/* The escaped one-line form of a whole text in dest, whatever the stream: for the window's own labels. */
const char *outside_text_shown(const char *text, char *dest, size_t dest_len);

#ifdef __cplusplus
}

#include <string>

/* outside_text_for without a buffer, for a "%s" in one line: outside_text(stdout, name).c_str(). */
std::string outside_text(FILE *out, const char *text);
/* outside_text_shown without a buffer: for a label of the window. */
std::string outside_text_shown(const char *text);
#endif

#endif
