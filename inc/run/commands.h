/* The command table: one row per command-line option, its help text and its callback. Valid C11 and C++. */
#ifndef COMMANDS_H
#define COMMANDS_H

#include <stdbool.h>
#include <stdint.h>

#include "report/job.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { ARG_NONE = 0, ARG_REQUIRE = 1, ARG_OPTIONAL = 2 } argument_e;

typedef struct {
    const char *cmd_long;
    char cmd_short;  /* 0 for none; only lower-case letters become short options */
    const char *str; /* help text; '*' runs toggle bold */
    argument_e args;
    bool (*callback)(const char *arg); /* false stops the run */
} commands_st;

#define COMMANDS_COUNT 60

extern const commands_st commands[COMMANDS_COUNT];
uint32_t commands_count(void);
const commands_st *find_command(const char *word);
void print_command(const commands_st *row);
void print_description(const char *text);
bool str_equals_nocase(const char *a, const char *b);

void select_cmdline_device(uint8_t nodeid);
void sim_monitor(void);

/* State of this module's callbacks. */
extern bool can_given;
extern bool ui_given;
extern int32_t ui_task_index;
extern int32_t sim_task_index;
extern volatile bool sim_commands_follow;
extern volatile bool sim_ready;
extern volatile bool sim_started;
extern volatile bool sim_keeper_done;

/* The run model's own callbacks; every other subject declares its commands in its own header. */
bool cmd_help(const char *arg);
bool cmd_ui(const char *arg);
bool cmd_can(const char *arg);
bool cmd_baud(const char *arg);
bool cmd_srcdest(const char *arg);
bool cmd_incdest(const char *arg);
bool cmd_node(const char *arg);
bool cmd_forcenode(const char *arg);
bool cmd_sim(const char *arg);
bool cmd_silent(const char *arg);

#ifdef __cplusplus
}
#endif

#endif
