// The line a signal handler writes when the run ends during a job that changes a device.
#include "firmware/interrupt.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kr_rtos.h"

namespace {

// Two buffers, so the one the handler may be reading is never rewritten.
char text[2][320];
std::atomic<const char *> line{nullptr};
std::atomic<size_t> length{0};
unsigned slot = 0;
bool hooked = false;

// Runs in the signal handler: write() only.
void cleanup(void)
{
    const char *l = line.load();
    if (!l) return;
    ssize_t w = write(STDOUT_FILENO, l, length.load());
    (void)w;
}

} // namespace

extern "C" {

void interrupt_say(const char *format, ...)
{
    if (!hooked) kr_add_signal_cleanup(cleanup);
    hooked = true;
    if (!format) {
        line = nullptr;
        return;
    }
    slot ^= 1u;
    char *buf = text[slot];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof text[0], format, ap);
    va_end(ap);
    line = nullptr;
    length = std::strlen(buf);
    line = buf;
}

void interrupt_clear(void) { interrupt_say(nullptr); }

const char *interrupt_current(void) { return line.load(); }

} // extern "C"
