/* The report layer: how every job prints and fails. Output macros, the console colours, the
 * `job_error` family and the run's failed status, below every subject and above the library only.
 * Valid C11 and C++. */
#ifndef KRCAN_REPORT_H
#define KRCAN_REPORT_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "kr_utilities.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The console colours: only this layer writes them (console_colour drops them where nobody watches). */
#define PRINT_RESET "\033[0m"
#define PRINT_BLACK "\033[30m"
#define PRINT_RED "\033[31m"
#define PRINT_GREEN "\033[32m"
#define PRINT_YELLOW "\033[33m"
#define PRINT_BLUE "\033[34m"
#define PRINT_MAGENTA "\033[35m"
#define PRINT_CYAN "\033[36m"
#define PRINT_WHITE "\033[37m"
#define PRINT_BOLD "\033[1m"
#define PRINT_BOLDBLACK "\033[1m\033[30m"
#define PRINT_BOLDRED "\033[1m\033[31m"
#define PRINT_BOLDGREEN "\033[1m\033[32m"
#define PRINT_BOLDYELLOW "\033[1m\033[33m"
#define PRINT_BOLDBLUE "\033[1m\033[34m"
#define PRINT_BOLDMAGENTA "\033[1m\033[35m"
#define PRINT_BOLDCYAN "\033[1m\033[36m"
#define PRINT_BOLDWHITE "\033[1m\033[37m"

/* Prints a formatted text on out. Its arguments may carry outside text (a name from a device, a package, a
 * database or a server): where out reaches a screen, what would steer it is shown escaped. */
void print_text(FILE *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Progress and diagnostics: standard error, only while not silent. */
#define PRINT(...)                           \
    do {                                     \
        if (!silent) {                       \
            print_text(stderr, __VA_ARGS__); \
        }                                    \
    } while (0)

/* Any job or command that fails sets this; the run then ends with status 1. */
void main_set_run_failed(void);
bool main_run_failed(void);
/* A new run in this process starts unfailed: each run is judged by its own jobs. */
void main_clear_run_failed(void);

/* ---- Output ---- */
extern bool log_line_live;

void log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_end(void);
/* A message on standard output, flushed at once (a job's progress reaches the log as it happens). */
void say_flushed(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The one road for failures and warnings. Each ends an open progress line first (and flushes
 * standard output), prints flushed on standard error whatever silent says, in colour only where
 * standard error is a terminal or the window's log, and only these fail the run. Standard output
 * carries results and progress alone.
 *
 * A job's error, in bold red; the run fails, so no error is shown on a run that then ends with
 * status 0. What a job passes over is a warning. */
void job_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vjob_error(const char *format, va_list ap);
/* The same for a fixed uncoloured text: printed as it stands, the run fails. */
void job_error_plain(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* A failure already told to the user another way (a dialog, the device's own answer): the run fails,
 * nothing is printed. */
void job_failed(void);
/* How many job errors the run has printed: a step that printed one has failed. */
unsigned job_error_count(void);
/* The text of error `number` (counted from 0) while it is one of the last four, else "". */
const char *job_error_text(unsigned number);
/* A warning: bold yellow; the run goes on. */
void job_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vjob_warning(const char *format, va_list ap);
/* A cause line under an error, warning or question (an SDO abort code, why esptool or a terminal
 * frame failed), in bold red: the caller's own line says what became of the job. */
void job_cause(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vjob_cause(const char *format, va_list ap);
/* A progress note of a job: standard error, flushed, only while not silent; an open progress line is
 * ended first. It neither fails nor warns. */
void job_note(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* A step that came right in the end, on a line of its own: the text in green, then " OK" as LOG_OK. */
void log_ok_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* A success worth noticing (an update installed), in bold green; ends an open progress line. */
void say_success(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_ok(void);
/* A colour sequence for out: itself on a terminal and in the window's log, "" in a pipe or a file. */
const char *console_colour(FILE *out, const char *colour);
/* Bold for the help's marks: the escapes on a terminal, "" when standard output is none. */
const char *bold_on(void);
const char *bold_off(void);

#define LOG(...) log_printf(__VA_ARGS__)
#define LOG_END() log_end()
#define LOG_OK() log_ok()
/* The cause line of the SDO transfer that just failed (job_sdo_cause). */
#define LOG_SDO_ERROR() job_sdo_cause()
/* A question that waits for an answer, with the lines that explain it: standard output, where the one
 * who answers reads (standard error may well go to a file), in bold where watched. */
#define PROMPT(...)                                         \
    do {                                                    \
        log_end();                                          \
        fputs(console_colour(stdout, PRINT_BOLD), stdout);  \
        print_text(stdout, __VA_ARGS__);                    \
        fputs(console_colour(stdout, PRINT_RESET), stdout); \
        fflush(stdout);                                     \
    } while (0)
#define PROMPTSTR(text) PROMPT("%s", (text))

/* ---- SDO failures: the one place that words why an SDO transfer failed ---- */
/* The line a user reads for the result err of the SDO client's last call, in dest (no line end):
 * - "SDO abort code 0x%08x: TEXT (node 0x%x)" for the device's abort;
 * - "SDO transfer failed: " and the reason when it was not the device's answer: two different
 *   answers, the tool's own node id, no answer within the time-out, a lost port, a stopped own node,
 *   another client, a cancel, a device that fell silent, a busy client.
 * Every caller that tells why a transfer failed prints this line. */
const char *sdo_cause_line(kr_errors_e err, char *dest, size_t dest_len);
/* The cause line of the SDO transfer that just failed, as job_cause, indented by two blanks. */
void job_sdo_cause(void);
/* The one rule for a device at the tool's own node id, as one sentence: no job reaches it there, and
 * how to move the tool's own node id (its settings file). */
const char *own_node_rule(unsigned node);
/* The cause line of the SDO transfer that just failed, uncoloured, on standard error with the error
 * it explains. */
void print_sdo_failure(void);
/* The same line without its line end, in dest (sdo_cause_line of a failed call). */
const char *sdo_failure_text(char *dest, size_t dest_len);

#ifdef __cplusplus
}
#endif

#endif
