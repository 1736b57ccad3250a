// The version, update check and update commands: what this krcan is and whether a newer one is published.
#include <cstdio>

#include "online/selfupdate.h"
#include "report/job.h"
#include "report/outside_text.h"
#include "report/report.h"

bool cmd_version(const char *)
{
    std::printf("krcan %s (build %u)\n", selfupdate_this_name(), selfupdate_this_version());
    std::fflush(stdout);
    return true;
}

// Text from the manifest goes through outside_text before printing; this build's own name and
// numbers do not.
static void check_for_update(void)
{
    selfupdate_info_st info = {};
    bool newer = false;
    char err[256] = "";
    if (!selfupdate_check(&info, &newer, err, sizeof err)) {
        job_error_plain("%s\n", err);
    } else if (newer) {
        std::printf("krcan %s (build %u) is available; this is %s (build %u).\n",
                    outside_text(stdout, info.name).c_str(), info.version, selfupdate_this_name(),
                    selfupdate_this_version());
        if (info.released[0]) std::printf("  released %s\n", outside_text(stdout, info.released).c_str());
        if (info.notes[0]) std::printf("  %s\n", outside_text(stdout, info.notes).c_str());
        // selfupdate_can_apply returns false here, so a newer build is only reported.
        job_warning("This krcan cannot install it itself: %s.\n", SELFUPDATE_INSTEAD);
    } else {
        std::printf("krcan %s (build %u) is the newest published version.\n", selfupdate_this_name(),
                    selfupdate_this_version());
    }
    std::fflush(stdout);
}

// The request goes out once the whole command line is accepted.
bool cmd_checkupdate(const char *)
{
    cmdline_when_accepted(check_for_update);
    return true;
}

// Like check_for_update, but tries selfupdate_apply when a newer build exists. That call always
// fails as shown, so that path prints SELFUPDATE_APPLY_TEXT as an error.
static void update_task(void *)
{
    selfupdate_info_st info = {};
    bool newer = false;
    char err[256] = "";
    if (!selfupdate_check(&info, &newer, err, sizeof err)) {
        job_error_plain("%s\n", err);
    } else if (!newer) {
        std::printf("krcan %s (build %u) is already the newest published version.\n", selfupdate_this_name(),
                    selfupdate_this_version());
    } else if (selfupdate_apply(&info, err, sizeof err)) {
        std::printf("Updated to krcan %s (build %u). Restart krcan to use it.\n",
                    outside_text(stdout, info.name).c_str(), info.version);
    } else {
        job_error_plain("%s\n", err);
    }
    std::fflush(stdout);
}

// Returns whatever add_task returns; the check itself runs in update_task.
bool cmd_update(const char *) { return add_task(update_task); }
