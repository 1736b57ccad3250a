// The options that describe a package to be written, and the commands that would write packages:
// writing .krdev and .krsys packages is not supported on this platform, so those only say so.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/report.h"
#include "system/system.h"
#include "system/package.h"
#include "kr_bytes.h"
#include "report/job.h"
#include "kr_rtos.h"

namespace {

// Each accepted 'media' value takes the next row of this table. media_count counts the rows filled
// so far, so rows below it hold text and rows from it onward are unused.
char media_files[MEDIA_MAX_COUNT][1024];
uint32_t media_count = 0;
char media_dir[256] = MEDIA_DIR_DEFAULT;
// Filled side by side with esp32_offsets. Row i here and esp32_offsets[i] come from the same
// 'esp32' option, and esp32_count counts both.
char esp32_files[ESP32_MAX_COUNT][1024];
uint32_t esp32_offsets[ESP32_MAX_COUNT];
uint32_t esp32_count = 0;

char savesys_path[DEV_PATH_LEN];
char savesys_async_path[DEV_PATH_LEN];
// Cleared by savesys_save_async before the work starts and set once savesys_save has returned.
// savesys_is_finished reads it, possibly from another task, which is why it is volatile.
volatile bool savesys_finished = false;

// The bus's monitor, handed in by the bus (package_set_device_finder); without it no device answers.
void no_start(void) {}
// Stands in until package_set_device_finder supplies a monitor. It reports no change, so the wait
// in savesys_step runs until its timeout unless every device already counts as online.
bool no_update(system_st *) { return false; }
void (*finder_start)(void) = no_start;
bool (*finder_update)(system_st *system) = no_update;

void refuse(const char *format, const char *value) { job_error(format, value); }

void savesys_step(void *)
{
    std::printf("Listening for the devices on the bus...\n");
    std::fflush(stdout);
    finder_start();
    finder_update(&dev_system);
    uint32_t start = kr_rtos_get_tick_count();
    // Polls until every device answers or SAVESYS_HEARTBEAT_WAIT_MS has passed since start. Each
    // round sleeps SAVESYS_HEARTBEAT_POLL_MS and then lets the monitor update dev_system.
    while (!all_devs_online(&dev_system) && kr_rtos_get_tick_count() - start < SAVESYS_HEARTBEAT_WAIT_MS) {
        kr_rtos_task_delay(SAVESYS_HEARTBEAT_POLL_MS);
        finder_update(&dev_system);
    }
    // Nothing can be written here: savesys_save says so as an error, so the run does not end as a success.
    savesys_save(savesys_path);
}

void savesys_task(void *)
{
    // Runs in its own task. The flag is set only after savesys_save returns, and then the task
    // ends itself.
    savesys_save(savesys_async_path);
    savesys_finished = true;
    kr_rtos_task_delete(nullptr);
}

} // namespace

extern "C" {

void package_set_device_finder(void (*start)(void), bool (*update)(system_st *system))
{
    // A null callback puts back the matching no-op. This means savesys_step can call both pointers
    // without checking them.
    finder_start = start ? start : no_start;
    finder_update = update ? update : no_update;
}

bool set_arg(const char *value, char *dest, uint32_t size, const char *name)
{
    if (!value || !value[0]) {
        refuse("Give a value for the '%s' option.\n", name);
        return false;
    }
    // The length must leave room for the terminator. With size 1024, a 1023-character value fits
    // and a 1024-character one is refused. A null dest is also refused here.
    if (!dest || std::strlen(value) >= size) {
        refuse("The value given for the '%s' option is too long.\n", name);
        return false;
    }
    std::memcpy(dest, value, std::strlen(value) + 1);
    return true;
}

bool cmd_media(const char *arg)
{
    if (media_count >= MEDIA_MAX_COUNT) {
        job_error("At most %u 'media' options can be given.\n", (unsigned)MEDIA_MAX_COUNT);
        return false;
    }
    // media_count grows only after the copy succeeds, so a refused value leaves the same row free
    // for the next try.
    if (!set_arg(arg, media_files[media_count], sizeof media_files[0], "media")) return false;
    PRINT("Added '%s' to the media of the package\n", media_files[media_count]);
    media_count++;
    return true;
}

bool cmd_mediadir(const char *arg)
{
    if (arg && arg[0] == '/') {
        job_error("Give the 'mediadir' option a directory name inside the package, not an absolute "
                  "path.\n");
        return false;
    }
    char value[sizeof media_dir];
    // The value is read into a local buffer first. An empty or too-long value is refused and
    // media_dir keeps its previous name.
    if (!set_arg(arg, value, sizeof value, "mediadir")) return false;
    std::memcpy(media_dir, value, sizeof media_dir);
    PRINT("The media directory of the package set to '%s'\n", media_dir);
    return true;
}

bool cmd_esp32(const char *arg)
{
    // "<offset>=<file>": the offset a whole number of at most 32 bits, the file not empty.
    const char *eq = arg ? std::strchr(arg, '=') : nullptr;
    int64_t given = 0;
    // For '0x60000=esp-at.bin', the text before '=' ('0x60000') must read as a number in
    // 0..UINT32_MAX. A missing '=' or a null arg fails this form check before the count is looked
    // at.
    bool form = eq && cmdline_read_number(std::string(arg, (size_t)(eq - arg)).c_str(), 0, UINT32_MAX, &given);
    unsigned long long offset = (unsigned long long)given;
    if (!form) {
        refuse("Give the 'esp32' option as <offset>=<file>, e.g. '0x60000=esp-at.bin', not '%s'.\n", arg ? arg : "");
        return false;
    }
    if (esp32_count >= ESP32_MAX_COUNT) {
        job_error("At most %u 'esp32' options can be given.\n", (unsigned)ESP32_MAX_COUNT);
        return false;
    }
    // The file name is the text after '='. An empty one, as in '0x60000=', is refused by set_arg,
    // and then neither the offset nor the count changes.
    if (!set_arg(eq + 1, esp32_files[esp32_count], sizeof esp32_files[0], "esp32")) return false;
    esp32_offsets[esp32_count] = (uint32_t)offset;
    PRINT("Added ESP32 image '%s' at 0x%lx to the package\n", esp32_files[esp32_count], (unsigned long)offset);
    esp32_count++;
    return true;
}

bool cmd_makekrdev(const char *)
{
    job_error("ERROR: writing .krdev packages is not supported on Linux.\n");
    return false;
}

bool cmd_savesys(const char *arg)
{
    if (!arg || !arg[0]) {
        job_error("ERROR: give the .krsys file to save the system to.\n");
        return false;
    }
    // Devices must already be in dev_system when this option is read. The path is kept in
    // savesys_path for the queued savesys_step.
    if (dev_system.dev_count == 0) {
        job_error("ERROR: no devices to save. Give them with --dev or --sys before --savesys.\n");
        return false;
    }
    kr_copy_text(savesys_path, sizeof savesys_path, arg);
    if (!add_task(savesys_step)) return false;
    kr_can_set_up(false);
    return true;
}

bool savesys_save(const char *path)
{
    if (!path || !path[0])
        job_error("ERROR: savesys_save: no output file given.\n");
    else
        job_error("ERROR: writing .krsys packages is not supported on Linux.\n");
    std::fflush(stdout);
    return false;
}

void savesys_save_async(const char *path)
{
    kr_copy_text(savesys_async_path, sizeof savesys_async_path, path);
    savesys_finished = false;
    // If the task cannot be created, the save runs at once in the caller and the flag is set. A
    // caller polling savesys_is_finished then still sees the work end.
    if (kr_rtos_task_create(savesys_task, "savesys_task", 51200, nullptr, 2, nullptr) != KR_RTOS_PASS) {
        savesys_save(savesys_async_path);
        savesys_finished = true;
    }
}

bool savesys_is_finished(void) { return savesys_finished; }

} // extern "C"
