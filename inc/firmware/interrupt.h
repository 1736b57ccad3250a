/* What a device holds when the run ends by a signal during a job that changes it: the job keeps one
 * line up to date, which the signal handler writes. Valid C11 and C++. */
#ifndef KRCAN_INTERRUPT_H
#define KRCAN_INTERRUPT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the line (it starts with a line end, as it may cut a progress line); a null format clears it. */
void interrupt_say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void interrupt_clear(void);
/* The line set now, or null. */
const char *interrupt_current(void);

#ifdef __cplusplus
}
#endif

#endif
