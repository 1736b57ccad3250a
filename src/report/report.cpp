// The report layer: every job's output and the one road by which a job fails the run.
#include "report/report.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kr_canopen.h"
#include "kr_memory.h"
#include "report/console.h"
#include "report/outside_text.h"

static std::atomic<bool> run_failed{false};

void main_set_run_failed(void) { run_failed = true; }
void main_clear_run_failed(void) { run_failed = false; }
bool main_run_failed(void) { return run_failed; }

// ---- Output ----

bool log_line_live = false;

// Colours and progress lines rewritten in place only where someone watches the output as it comes:
// a terminal, or the window's log strip, which draws the colours and redraws a line after a carriage
// return. A pipe or a log file gets plain text, as ls and grep give it.
static bool watched(FILE *out) { return isatty(fileno(out)) || logcap_is_started(); }

const char *console_colour(FILE *out, const char *colour) { return watched(out) ? colour : ""; }

// Prints a formatted text on out. Its arguments may carry outside text (a name from a device, a package,
// a database or a server): where out reaches a screen, what would steer it is shown escaped.
static void vput(FILE *out, const char *format, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string big;
    const char *text = small;
    if ((size_t)n >= sizeof small) {
        big.resize((size_t)n + 1);
        std::vsnprintf(big.data(), big.size(), format, ap);
        text = big.data();
    }
    outside_text_st st = {};
    outside_text_put(out, &st, text, (size_t)n);
    outside_text_end(out, &st);
}

void print_text(FILE *out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vput(out, format, ap);
    va_end(ap);
}

void log_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (watched(stdout)) {
        std::fputs("\r", stdout);
        vput(stdout, format, ap);
        std::fputs("\033[K", stdout);
    } else {
        if (log_line_live) std::fputs("\n", stdout);
        vput(stdout, format, ap);
    }
    va_end(ap);
    // Open before it is seen: a signal that follows the text at once must still end the line.
    log_line_live = true;
    std::fflush(stdout);
}

void say_flushed(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vput(stdout, format, ap);
    va_end(ap);
    std::fflush(stdout);
}

// A message on out, flushed, after the open progress line is ended; in colour unless colour is null
// or nobody watches out. What standard output holds goes first, so a console that shows both streams
// shows them in the order they were written.
static void vsay(FILE *out, const char *colour, const char *format, va_list ap)
{
    log_end();
    // Under the window's capture each stream has its pipe: the log keeps this order only when what
    // the other stream holds is taken first, and this message before what follows on the other.
    if (out != stdout) logcap_drain(stdout);
    if (colour && !watched(out)) colour = nullptr;
    if (colour) std::fputs(colour, out);
    vput(out, format, ap);
    if (colour) std::fputs(PRINT_RESET, out);
    if (out == stderr)
        logcap_drain(stderr);
    else
        std::fflush(out);
}

void vjob_cause(const char *format, va_list ap) { vsay(stderr, PRINT_BOLDRED, format, ap); }

void job_cause(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vjob_cause(format, ap);
    va_end(ap);
}

const char *own_node_rule(unsigned node)
{
    static char text[400];
    std::snprintf(text, sizeof text,
                  "node id 0x%x is krcan's own node id on the bus, so krcan cannot reach a device there. Give the "
                  "device another node id, or move krcan's own node id in its settings file %s (the README says "
                  "how, under \"krcan's own node id\").",
                  node, kr_memory_get_nonvol_filepath());
    return text;
}

const char *sdo_cause_line(kr_errors_e err, char *dest, size_t dest_len)
{
    if (!dest || dest_len == 0) return dest;
    const unsigned node = kr_canopen_sdo_client_get_node();
    const kr_sdo_error_codes_e code = _kr_canopen_sdo_get_error_code();
    char why[256];
    if (kr_canopen_sdo_client_answers_differ((uint8_t)node, false))
        std::snprintf(dest, dest_len,
                      "SDO transfer failed: node 0x%x gave two different answers: two devices share this node id",
                      node);
    else if (kr_canopen_sdo_client_refused_own_node())
        std::snprintf(dest, dest_len, "SDO transfer failed: %s", own_node_rule(node));
    else if (err == ERR_NONE)
        dest[0] = '\0';
    else if (err == ERR_HW_BUSY)
        std::snprintf(dest, dest_len, "SDO transfer failed: the SDO client was busy with another transfer");
    else if (err != ERR_ABORTED)
        std::snprintf(dest, dest_len, "SDO transfer failed: error %u of the SDO client", (unsigned)err);
    else if (kr_canopen_sdo_client_failure(why, sizeof why))
        std::snprintf(dest, dest_len, "SDO transfer failed: %s", why);
    else if (kr_canopen_sdo_client_timed_out()) // ours, not an abort the device sent
        std::snprintf(dest, dest_len, "SDO transfer failed: node 0x%x did not answer within %u s", node,
                      (unsigned)CONFIG_CANOPEN_SDO_TIMEOUT_MS / 1000u);
    else
        std::snprintf(dest, dest_len, "SDO abort code 0x%08x: %s (node 0x%x)", (unsigned)code,
                      kr_canopen_sdo_error_code_to_str(code), node);
    return dest;
}

void job_sdo_cause(void)
{
    char line[512];
    job_cause("  %s\n", sdo_failure_text(line, sizeof line));
}

void job_note(const char *format, ...)
{
    if (silent) return;
    log_end();
    logcap_drain(stdout);
    va_list ap;
    va_start(ap, format);
    vput(stderr, format, ap);
    va_end(ap);
    logcap_drain(stderr);
}

const char *sdo_failure_text(char *dest, size_t dest_len) { return sdo_cause_line(ERR_ABORTED, dest, dest_len); }

static void say_plain_stderr(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say_plain_stderr(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsay(stderr, nullptr, format, ap);
    va_end(ap);
}

void print_sdo_failure(void)
{
    char line[512];
    say_plain_stderr("%s\n", sdo_failure_text(line, sizeof line));
}

static std::atomic<unsigned> job_errors{0};
// The texts of the last few errors, for a caller that silenced standard output while a step ran.
static char error_texts[4][256];

unsigned job_error_count(void) { return job_errors; }

const char *job_error_text(unsigned number)
{
    return number < job_errors && number + 4 >= job_errors ? error_texts[number % 4] : "";
}

// Counts the error, keeps its text and prints it: the run fails.
static void vfail(FILE *out, const char *colour, const char *format, va_list ap)
{
    main_set_run_failed();
    va_list copy;
    va_copy(copy, ap);
    std::vsnprintf(error_texts[job_errors % 4], sizeof error_texts[0], format, copy);
    va_end(copy);
    ++job_errors;
    vsay(out, colour, format, ap);
}

// Errors and warnings go to standard error, results alone to standard output: a script that reads a
// result never reads an error as one, and 2>file keeps every error.
void vjob_error(const char *format, va_list ap) { vfail(stderr, PRINT_BOLDRED, format, ap); }

void job_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vjob_error(format, ap);
    va_end(ap);
}

void job_error_plain(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfail(stderr, nullptr, format, ap);
    va_end(ap);
}

void job_failed(void) { main_set_run_failed(); }

void vjob_warning(const char *format, va_list ap) { vsay(stderr, PRINT_BOLDYELLOW, format, ap); }

void job_warning(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vjob_warning(format, ap);
    va_end(ap);
}

void say_success(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsay(stdout, PRINT_BOLDGREEN, format, ap);
    va_end(ap);
}

const char *bold_on(void) { return console_colour(stdout, PRINT_BOLD); }

const char *bold_off(void) { return console_colour(stdout, PRINT_RESET); }

void log_end(void)
{
    if (!log_line_live) return;
    std::fputs("\n", stdout);
    log_line_live = false;
}

void log_ok(void)
{
    if (!log_line_live) return;
    std::fprintf(stdout, "%s OK%s\n", console_colour(stdout, PRINT_BOLDGREEN), console_colour(stdout, PRINT_RESET));
    std::fflush(stdout);
    log_line_live = false;
}

void log_ok_line(const char *format, ...)
{
    log_end();
    va_list ap;
    va_start(ap, format);
    std::fputs(console_colour(stdout, PRINT_GREEN), stdout);
    std::vprintf(format, ap);
    std::fputs(console_colour(stdout, PRINT_RESET), stdout);
    va_end(ap);
    log_line_live = true;
    log_ok();
}
