/* The run model: the tool's state record `dev`, the job queue and the entry point. Output and failing
 * are the report layer's (report/report.h), which this includes. C++ (`dev` names its records). */
#ifndef MAIN_H
#define MAIN_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "kr_can.h"
#include "kr_canopen.h"
#include "kr_rtos.h"
#include "kr_utilities.h"
#include "report/limits.h"
#include "bus/listen.h"
#include "bus/sdo.h"
#include "database/db.h"
#include "database/export.h"
#include "firmware/firmware_loader.h"
#include "firmware/media.h"
#include "params/loadparam.h"
#include "params/saveparam.h"
#include "system/system.h"
#include "report/job.h"
#include "report/report.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Job queue ---- */
typedef struct {
    kr_mutex_st mutex;
    void (*step)(void *app); /* receives `dev` */
} task_st;

/* ---- The tool's state ----
 * Each subject owns its record (`dev_db` in database/db.h, ...) and the report layer the command
 * line's values (report/job.h); `dev` names them all for the run model and the window. */
struct tool_state_st {
    char (&can_channel)[KR_CAN_DEV_NAME_LEN];
    uint32_t baudrate;
    char (&srcdest)[DEV_PATH_LEN];
    char (&incdest)[DEV_PATH_LEN];
    task_st task_buffer[TASKS_LEN];
    kr_vector_st tasks;
    load_st &load;
    listen_st &listen;
    db_st &db;
    export_st &export_;
    loadmedia_st &loadmedia;
    sdo_st &sdo;
    loadparam_st &loadparam;
    saveparam_st &saveparam;
    system_st &system;
    kr_data_start_t data_start; /* data_start and data_end form the 32-byte settings record */
    kr_data_end_t data_end;
    char **&nonopt_argv;
    uint32_t &argv_count;
    int32_t argc;
    char **argv;
};

extern struct tool_state_st dev;

void init(struct tool_state_st *d);
void task_step(void *task);
void step(void *app);
/* The entry point's body; src/run/main.cpp calls it. */
int krcan_main(int argc, char **argv);
/* The one point where the whole command line is accepted, before any command runs: whole option
 * names only, every required value present (an option name is no value), every number, value and
 * node-id postfix readable, every loose word taken by exactly one command. False, with the reason
 * said, refuses the line and nothing runs. Also stores the loose words in dev. */
bool cmdline_accept(int argc, char **argv);
/* Then each option's callback in command-line order; false when one refused (said, nothing queued
 * runs and no lasting effect of an earlier one happens, see cmdline_when_accepted). With help on the
 * line only help runs. */
bool cmdline_run(int argc, char **argv);
bool cmdline_help_asked(void);
/* Its parts: standard output line-buffered when not a terminal; after parsing, one task per queued
 * job and "Step", the library start-up and the scheduler (the run ends inside). */
void main_setup_output(void);
/* /dev/null on each of descriptors 0-2 that is closed; first thing of the run. */
void main_open_std_fds(void);
int main_start_run(void);

#ifdef __cplusplus
}
#endif

#endif
