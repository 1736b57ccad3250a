/* What a subject's command and job get from the run: the words and bus of the command line, the
 * readers of an option's value, and queueing the job. Here, below every subject, so that a subject
 * needs no header nor function of the run model: the run model hands its queue and the option it
 * reads down to this layer, and the values below are owned here and named by its `dev` too. */
#ifndef KRCAN_JOB_H
#define KRCAN_JOB_H

#include <stdbool.h>
#include <stdint.h>

#include "kr_can.h"
#include "report/limits.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The CAN interface the next job runs on, the export's destination folders, and the words left after
 * the options (`dev.can_channel`, `dev.srcdest`, `dev.incdest`, `dev.nonopt_argv`, `dev.argv_count`). */
extern char dev_can_channel[KR_CAN_DEV_NAME_LEN];
extern char dev_srcdest[DEV_PATH_LEN];
extern char dev_incdest[DEV_PATH_LEN];
extern char **dev_nonopt_argv;
extern uint32_t dev_argv_count;

/* Queues a job: hands its step to the queue the run model set. False (with a message) when the queue
 * is full: the command is refused. The job keeps the CAN interface and baud rate that stand now: it
 * runs on that bus. */
bool add_task(void (*step)(void *app));
/* The run model's queue, set at its start-up; without one no job is queued. */
void job_set_queue(bool (*queue)(void (*step)(void *app)));

/* The long name of the option whose callback runs now, or null outside the command-line walk; the run
 * model sets it as it walks. */
const char *cmdline_current_option(void);
void cmdline_set_current_option(const char *option);

/* The one reader of the command line's numbers. Blanks around the word (space, tab, CR, LF, VT, FF,
 * no-break space) are dropped; what is left must be one whole number with base detection (0x
 * hexadecimal, leading 0 octal, else decimal), a '-' only when min is below 0, no '+', within
 * min..max. False for anything else, and *out is left alone. */
bool cmdline_read_number(const char *text, int64_t min, int64_t max, int64_t *out);
/* Whether the option (its long name) takes a number, and that number read in the option's own range;
 * a refused one is reported (job_error) naming the argument. */
bool cmdline_option_has_number(const char *option);
bool cmdline_option_number(const char *option, const char *arg, int64_t *out);
/* The value of sdowrite (text_only false) or sdowritestr (true): a number from -2^31 to 2^32-1, or
 * text when text_only or when, once the blanks around it are dropped, it is printable ASCII holding a
 * letter that does not start as a number. False refuses it. */
bool cmdline_read_value(const char *text, bool text_only, int64_t *value, bool *is_text);
/* Reports a value cmdline_read_value refused (job_error): the first character inside it that is no
 * printable ASCII by its code point and position, and that text goes through sdowritestr. */
void cmdline_refuse_value(const char *option, const char *text);

/* How the command now being read uses the words left after the options (`cmdline_take_words`). */
enum {
    CMDLINE_WORDS_FIRST = 1, /* only the first word (else every word) */
    CMDLINE_WORDS_PATHS = 2, /* the words are paths, which must fit DEV_PATH_LEN */
    CMDLINE_WORDS_FILE = 4,  /* the command was given no file of its own and takes the first word as it */
};
/* Called from a command's callback while the command line is read. After the walk the command line is
 * refused, before any job, when words are left that no command takes, when two commands would take
 * them, or when a path among them does not fit. */
void cmdline_take_words(unsigned how);

#ifdef __cplusplus
}

#include <functional>

/* A lasting effect of a command (a file written, a request sent): while the command line is walked it
 * waits until every later command has accepted the line too, and then runs in command-line order; a
 * refused line drops it. Outside the walk it runs at once. */
void cmdline_when_accepted(std::function<void()> effect);
/* The run model's walk: from hold on, effects wait; release runs them in order (run true) or drops them. */
void cmdline_hold_effects(void);
void cmdline_release_effects(bool run);
#endif

#endif
