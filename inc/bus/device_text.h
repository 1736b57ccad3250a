/* Text a device sent (a string object, its terminal output, its name, an EMCY text) on its way to
 * the user. On a terminal (or the window) control characters are shown as C escapes ("\x1b", "\r"),
 * so a device cannot retitle, clear or overwrite the user's screen; into a pipe or a file the bytes
 * go as the device sent them, for scripts. Valid C11 and C++. */
#ifndef KRCAN_DEVICE_TEXT_H
#define KRCAN_DEVICE_TEXT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The state of one stream of device text: a C1 control character's UTF-8 form may be cut between two
 * pieces. Start zeroed. */
typedef struct {
    bool held_c2; /* the last byte was 0xC2, not yet written */
} device_text_st;

/* Writes n bytes of device text into dest (always terminated), escaped: every control character
 * but line feed and tab, DEL, and the UTF-8 form of a C1 control character. Returns the length
 * written; text that does not fit is cut at a whole escape. */
size_t device_text_escape(device_text_st *st, const char *text, size_t n, char *dest, size_t dest_len);
/* Whether device text printed on out is escaped: out is a terminal, or the window's log. */
bool device_text_escaped_on(FILE *out);
/* Prints n bytes of device text on out, escaped when device_text_escaped_on(out). */
void device_text_put(FILE *out, device_text_st *st, const char *text, size_t n);
/* Ends a stream: a held byte is written. */
void device_text_end(FILE *out, device_text_st *st);
/* A whole text (up to its terminator) for a "%s" on out: the text itself where out gets it raw, else
 * its escaped form in dest. */
const char *device_text_for(FILE *out, const char *text, char *dest, size_t dest_len);

#ifdef __cplusplus
}
#endif

#endif
