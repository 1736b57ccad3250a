/* The terminal to a device's command interpreter. Valid C11 and C++. */
#ifndef KRCAN_TERMINAL_H
#define KRCAN_TERMINAL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bus/sdo.h"
#include "kr_can.h"

#ifdef __cplusplus
extern "C" {
#endif

bool cmd_terminal(const char *arg);
bool cmd_zbterminal(const char *arg);

/* A frame of the device's text output: 0x580 + node, 0x42 FF 5F 00, then 1 to 4 characters. */
bool terminal_is_answer(const kr_can_message_st *msg, uint8_t node);
/* Where an answer's characters end: before the NULs that pad it. */
uint8_t terminal_answer_end(const kr_can_message_st *msg);
/* Builds the next frame of a line (0x600 + node, 0x22 FF 5F 00, up to 4 characters); returns how
 * many characters it carries. */
size_t terminal_build_frame(kr_can_message_st *msg, uint8_t node, const char *text, size_t len);

/* A device's name (0x5FFF) as it stood before a terminal's first frame to it: a device without a
 * terminal takes that frame as a write of its name, and the name goes back byte for byte. */
typedef enum {
    TERMINAL_NAME_KEPT,     /* read whole: it can be written back */
    TERMINAL_NAME_UNREAD,   /* the device did not give it (a terminal that answers no reads) */
    TERMINAL_NAME_TOO_LONG, /* longer than the tool holds: it could not be written back, so send nothing */
} terminal_name_e;

typedef struct {
    uint8_t bytes[SDO_STR_MAX_LEN + 4];
    uint32_t len;
    uint32_t size; /* TERMINAL_NAME_TOO_LONG: the announced size, 0 when none was */
    terminal_name_e state;
} terminal_name_st;

typedef enum {
    TERMINAL_RESTORE_NOT_TAKEN, /* 0x5FFF does not hold what was sent: nothing to write back */
    TERMINAL_RESTORE_DONE,      /* the name was written back as it was */
    TERMINAL_RESTORE_UNKEPT,    /* the device took the frame as its name, which was not kept */
    TERMINAL_RESTORE_FAILED,    /* writing it back failed (the SDO client has the cause) */
} terminal_restore_e;

/* Reads node's name before the first frame, with a short time-out, since a terminal may answer no
 * reads. */
void terminal_name_save(terminal_name_st *name, uint8_t node);
/* After the device answered a terminal frame as a download: writes its name back when 0x5FFF holds
 * the sent characters (sent, sent_len), exactly the bytes saved and nothing else. */
terminal_restore_e terminal_name_restore(const terminal_name_st *name, uint8_t node, const uint8_t *sent,
                                         size_t sent_len);
/* The name for a message: its escaped text up to its first NUL and at most 120 bytes, quoted, with
 * its length after it when that is not the whole name. */
const char *terminal_name_text(const terminal_name_st *name, char *dest, size_t dest_len);

#ifdef __cplusplus
}
#endif

#endif
