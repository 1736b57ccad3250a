// The run: start-up defaults, the command-line walk, the job queue and the end of the run.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "online/account.h"
#include "online/krhttp.h"
#include "run/commands.h"
#include "report/console.h"
#include "run/main.h"
#include "system/package.h"
#include "system/simrun.h"
#include "database/db.h"
#include "system/system.h"
#include "kr_bytes.h"
#include "kr_canopen.h"
#include "kr_memory.h"

struct tool_state_st dev = {
    .can_channel = dev_can_channel,
    .baudrate = 0,
    .srcdest = dev_srcdest,
    .incdest = dev_incdest,
    .task_buffer = {},
    .tasks = {},
    .load = dev_load,
    .listen = dev_listen,
    .db = dev_db,
    .export_ = dev_export,
    .loadmedia = dev_loadmedia,
    .sdo = dev_sdo,
    .loadparam = dev_loadparam,
    .saveparam = dev_saveparam,
    .system = dev_system,
    .data_start = {},
    .data_end = {},
    .nonopt_argv = dev_nonopt_argv,
    .argv_count = dev_argv_count,
    .argc = 0,
    .argv = nullptr,
};
// ---- Start-up and the job queue ----

static bool queue_job(void (*step_fn)(void *app));

void init(struct tool_state_st *d)
{
    kr_copy_text(d->can_channel, sizeof d->can_channel, "can0");
    if (d->baudrate == 0) d->baudrate = CONFIG_CAN0_BAUDRATE;
    kr_copy_text(d->srcdest, sizeof d->srcdest, ".");
    kr_copy_text(d->incdest, sizeof d->incdest, ".");
    kr_can_set_baudrate(d->can_channel, d->baudrate);
    kr_can_set_baudrate_asked(false);                 // the default is only a number: the interface keeps its rate
    kr_memory_set_data(&d->data_start, &d->data_end); // the settings record lives in dev
    kr_vector_init(&d->tasks, d->task_buffer, TASKS_LEN, sizeof(task_st));
    job_set_queue(queue_job); // the commands' callbacks hand their steps here
    // The first start finds dev zeroed by the loader; clearing its pages again only costs page faults.
    static bool started = false;
    if (started) system_reset(&d->system);
    started = true;
}

namespace {

// The bus each job runs on: the interface and baud rate that stood when its option was read, as its
// node id does.
struct job_bus_st {
    char channel[sizeof dev.can_channel];
    uint32_t baudrate;
    bool baudrate_asked; // -b came before the job's option: only then is the interface's rate set
};
job_bus_st job_buses[TASKS_LEN];

void select_job_bus(const job_bus_st &bus)
{
    if (std::strcmp(kr_can_get_dev(), bus.channel) == 0 && kr_can_get_baudrate(bus.channel) == bus.baudrate &&
        kr_can_baudrate_asked() == bus.baudrate_asked && std::strcmp(dev.can_channel, bus.channel) == 0)
        return;
    kr_copy_text(dev.can_channel, sizeof dev.can_channel, bus.channel);
    dev.baudrate = bus.baudrate;
    kr_can_set_baudrate(dev.can_channel, dev.baudrate);
    kr_can_set_baudrate_asked(bus.baudrate_asked);
    // A port never opened opens on first use; an open or failed one moves to this job's bus now.
    if (kr_can_get_state() != CAN_STATE_INIT) kr_can_set_up(true);
}

} // namespace

static bool queue_job(void (*step_fn)(void *app))
{
    // The window's job runs until the window closes and the run ends with it.
    if (ui_task_index >= 0) {
        job_error("ERROR: '%s' is given after 'ui', but nothing after 'ui' runs: the run ends when "
                  "the window closes. Give it before 'ui'.\n",
                  cmdline_current_option() ? cmdline_current_option() : "?");
        return false;
    }
    if (dev.tasks.len >= TASKS_LEN) {
        job_error("ERROR: at most %d commands that run on the bus or in a window can be given in one "
                  "run; '%s' would be number %d.\n",
                  TASKS_LEN, cmdline_current_option() ? cmdline_current_option() : "?", (int)dev.tasks.len + 1);
        return false;
    }
    task_st t;
    t.mutex = kr_rtos_sem_create(); // starts taken: the job waits until "Step" releases it
    t.step = step_fn;
    if (!t.mutex || kr_vector_push_back(&dev.tasks, &t) != ERR_NONE) {
        job_error("ERROR: the job could not be queued.\n");
        if (t.mutex) kr_rtos_sem_delete(t.mutex);
        return false;
    }
    job_bus_st &bus = job_buses[dev.tasks.len - 1];
    kr_copy_text(bus.channel, sizeof bus.channel, dev.can_channel);
    bus.baudrate = dev.baudrate;
    bus.baudrate_asked = kr_can_baudrate_asked();
    return true;
}

void task_step(void *task)
{
    task_st *t = (task_st *)task;
    kr_mutex_lock(&t->mutex);
    select_job_bus(job_buses[t - (task_st *)dev.tasks.buffer]);
    t->step(&dev);
    kr_mutex_unlock(&t->mutex);
    kr_rtos_task_delete(nullptr);
}

// Standard output was closed when krcan started: what it prints is lost.
static bool stdout_was_closed = false;

// Output that could not be written is a failed run: standard output on a full disk, a closed pipe,
// a closed descriptor.
static bool stdout_lost(void)
{
    bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
    if (lost) {
        std::fprintf(stderr, stdout_was_closed ? "krcan: standard output is closed: the output could not be written.\n"
                                               : "krcan: the output could not be written to standard output.\n");
        std::fflush(stderr);
    }
    return lost;
}

void main_open_std_fds(void)
{
    // A closed standard descriptor would be taken by the next socket or file, and printf would then
    // write into it: CAN frames made of text, or a damaged output file.
    // A closed standard output takes /dev/full, so that anything printed fails to write and the run
    // says so instead of ending with success.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (fd == 1) stdout_was_closed = true;
        int n = fd == 1 ? open("/dev/full", O_WRONLY) : -1;
        if (n < 0) n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

// What the run ends with, once every job has returned.
static int end_status(void)
{
    // The signal handler is ending the run with the signal's status: leave the end to it.
    while (kr_signal_ending()) pause();
    // A run that never read a database (its lists never set up) has nothing to free: its pages stay
    // untouched.
    if (dev.db.objects.buffer) db_deinit(&dev.db);
    PRINT("Finished\n");
    bool lost = stdout_lost();
    std::fflush(stderr);
    return main_run_failed() || lost ? 1 : 0;
}

void step(void *)
{
    task_st *tasks = (task_st *)dev.tasks.buffer;
    for (uint16_t i = 0; i < dev.tasks.len; i++) {
        kr_mutex_unlock(&tasks[i].mutex);
        kr_rtos_task_delay(1);          // lets the job's task take its mutex
        kr_mutex_lock(&tasks[i].mutex); // returns once the job's step has returned
    }
    sim_monitor();
    kr_deinit();
    if (!kr_rtos_idle_task_set()) std::exit(end_status());
    PRINT("step done\n");
    for (;;) kr_rtos_task_delay(1);
}

// ---- The entry point ----

void main_setup_output(void)
{
    // Nothing printed before a Ctrl-C may be lost, also when standard output is a pipe or a file.
    // With a buffer of its own the mode also takes on a stream that was already written to.
    static char line_buffer[BUFSIZ];
    if (isatty(1)) return;
    std::fflush(stdout);
    setvbuf(stdout, line_buffer, _IOLBF, sizeof line_buffer);
}

int main_start_run(void)
{
    // Without a job (--version, --help) the kernel's threads would start only to be stopped, which
    // takes longer than the rest of such a run. The settings file is read all the same, so a broken
    // one is reported by every run.
    if (dev.tasks.len == 0) {
        kr_memory_load(MEMORY_COM_PARAMS);
        std::exit(end_status()); // as the kernel's run ends, exit handlers and all
    }
    // Nothing runs after the window, so the setters given after --ui still choose its bus.
    if (ui_task_index >= 0 && ui_task_index < (int32_t)dev.tasks.len) {
        job_bus_st &bus = job_buses[ui_task_index];
        kr_copy_text(bus.channel, sizeof bus.channel, dev.can_channel);
        bus.baudrate = dev.baudrate;
        bus.baudrate_asked = kr_can_baudrate_asked();
    }
    task_st *tasks = (task_st *)dev.tasks.buffer;
    for (uint16_t i = 0; i < dev.tasks.len; i++) {
        if (kr_rtos_task_create(task_step, "task", 51200, &tasks[i], 2, nullptr) != KR_RTOS_PASS) {
            job_error("ERROR: the task of job %u could not be created.\n", (unsigned)i + 1);
            return 1;
        }
    }
    if (kr_rtos_task_create(step, "Step", 10240, &dev, 2, nullptr) != KR_RTOS_PASS) {
        job_error("ERROR: the task \"Step\" could not be created.\n");
        return 1;
    }
    kr_init(&dev);
    kr_rtos_start_scheduler();
    return main_run_failed() ? 1 : 0;
}

// A signal's message goes on a line of its own, not at the end of an open progress line.
static void end_open_line_on_signal(void)
{
    std::atomic_ref<bool> live(log_line_live);
    if (!live.load(std::memory_order_relaxed)) return;
    ssize_t r = write(STDOUT_FILENO, "\n", 1);
    (void)r;
    live.store(false, std::memory_order_relaxed);
}

// What the CAN port has to say although it opened: the job goes on, the user must know.
static void can_notice(const char *text) { job_warning("%s\n", text); }

// The library's own errors and warnings take the report layer's road too.
static void library_error(const char *text) { job_error("%s", text); }
static void library_warning(const char *text) { job_warning("%s", text); }

int krcan_main(int argc, char **argv)
{
    // Each run is judged by its own jobs, not by commands called in this process before it.
    main_clear_run_failed();
    main_open_std_fds();
    main_setup_output();
    kr_set_signal_preamble(end_open_line_on_signal);
    // Commands read while the command line is walked may already run curl.
    kr_install_signal_handler();
    kr_can_set_notice(can_notice);
    kr_set_report_sinks(library_error, library_warning);
    init(&dev);
    dev.argc = argc;
    dev.argv = argv;
    system_init_tmp_cleanup();
    krhttp_set_tmp_first_use(system_tmp_first_use);
    simrun_init();
    credentials_init();

    if (!cmdline_accept(argc, argv) || !cmdline_run(argc, argv) || stdout_lost()) return 1;
    if (cmdline_help_asked()) return main_run_failed() ? 1 : 0;
    return main_start_run();
}
