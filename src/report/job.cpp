// The command line's values every subject reads; the run model's `dev` names them too. And what the
// run model hands down for the commands' callbacks: its job queue, the option being read, and the
// effects held until the whole line is accepted.
#include "report/job.h"

#include <utility>
#include <vector>

#include "report/report.h"

char dev_can_channel[KR_CAN_DEV_NAME_LEN];
char dev_srcdest[DEV_PATH_LEN];
char dev_incdest[DEV_PATH_LEN];
char **dev_nonopt_argv;
uint32_t dev_argv_count;

namespace {

bool (*job_queue)(void (*step)(void *app)) = nullptr;
const char *current_option = nullptr;

// A callback may still refuse the line after an earlier one acted: what lasts waits for the end.
bool walking = false;
std::vector<std::function<void()>> waiting_effects;

} // namespace

void job_set_queue(bool (*queue)(void (*step)(void *app))) { job_queue = queue; }

bool add_task(void (*step)(void *app))
{
    if (job_queue) return job_queue(step);
    job_error("ERROR: the job could not be queued.\n");
    return false;
}

void cmdline_set_current_option(const char *option) { current_option = option; }
const char *cmdline_current_option(void) { return current_option; }

void cmdline_hold_effects(void)
{
    waiting_effects.clear();
    walking = true;
}

void cmdline_release_effects(bool run)
{
    walking = false;
    std::vector<std::function<void()>> effects;
    effects.swap(waiting_effects);
    if (!run) return;
    for (std::function<void()> &effect : effects) effect();
}

void cmdline_when_accepted(std::function<void()> effect)
{
    if (walking)
        waiting_effects.push_back(std::move(effect));
    else
        effect();
}
