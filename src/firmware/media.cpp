// Media download: files go to a display device block by block over SDO (name, size, then for each
// block its data, offset and a commit the device confirms), and the device's media storage can be
// cleared. Every wait on the device is bounded, and every failure fails the run while the next
// files still load.
#include "firmware/media.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "report/outside_text.h"
#include "report/report.h"
#include "database/db.h"
#include "bus/find.h"
#include "bus/record.h"
#include "kr_bytes.h"
#include "kr_canopen.h"
#include "system/system.h"
#include "system/package.h"
#include "bus/identity.h"
#include "firmware/interrupt.h"
#include "report/job.h"

// Holds the job's file argument and node ids: loadmedia_dispatch_step and loadmedia_load write it,
// and loadmedia_step reads the file back when it runs.
loadmedia_st dev_loadmedia;

namespace {

// A path is accepted only when its length is below this, so at most 1023 characters, which leaves
// room for the terminator in a char[kPathLen] buffer.
constexpr size_t kPathLen = 1024;        // local paths, a folder's path joined with a name included
// Limit for a package's folder joined with its media entry; such a path is refused when its length
// reaches this value.
constexpr size_t kPackagePathLen = 2048; // a package's extraction folder joined with its MEDIA entry

// A file or package name from outside, as printed on out.
std::string shown(const char *text, FILE *out = stdout) { return outside_text(out, text); }

// Bounds for the commit poll and the clear poll, compared against differences of
// kr_rtos_get_tick_count; loadmedia_set_time_limits replaces them only with nonzero values.
uint32_t commit_wait_ms = LOADMEDIA_COMMIT_WAIT_MS;
uint32_t clear_wait_ms = CLEARMEDIA_WAIT_MS;

// cmd_loadmedia and cmd_clearmedia queue jobs here, and each dispatch step takes one job back out
// before it works.
system_job_queue_st load_queue;
system_job_queue_st clear_queue;

// Handoff to the download task: loadmedia_load_device_async fills the path and node and clears the
// flag before it creates the task, and the task sets the flag when it ends. The flag starts true,
// so a poll before any download reads it as finished.
char async_media_filepath[kPathLen];
uint8_t async_media_nodeid = 0;
std::atomic<bool> async_media_finished{true};

// Node 0 would address no device (and the window's reset after it would reset every node).
bool node_usable(uint8_t node, const char *what)
{
    // Any node that system_nodeid_valid rejects, 0 included, stops the job before a transfer; the
    // error text names 1..127 as the range.
    if (system_nodeid_valid(node)) return true;
    job_error("ERROR: %s needs the device's node id (1..127); select it with --nodeid or a ':<nodeid>' postfix.\n",
              what);
    return false;
}

// Sends the value as four little-endian bytes to subindex 0; for example, 0x200 goes out as 00 02
// 00 00. True only when the client returns ERR_NONE.
bool sdo_write_u32(uint8_t node, uint16_t index, uint32_t value)
{
    uint8_t b[4];
    kr_put_le32(b, value);
    return _kr_canopen_sdo_client_write(node, index, 0, 4, b) == ERR_NONE;
}

// Reads len bytes (1 or 4 here) into a zeroed buffer and joins them little-endian, so a 1-byte
// answer of 0x40 gives 64. On failure *value is left untouched.
bool sdo_read_u32(uint8_t node, uint16_t index, uint32_t len, uint32_t *value)
{
    uint8_t b[4] = {0, 0, 0, 0};
    if (_kr_canopen_sdo_client_read(node, index, 0, len, b) != ERR_NONE) return false;
    *value = kr_get_le(b, len);
    return true;
}

// The four outcomes of a commit; say_commit_failed turns each failure into its own message.
enum class commit_e { stored, write_failed, read_failed, timed_out };

// Asks the device to store the block just sent and waits until it reads 0 (stored).
commit_e commit_block(uint8_t node, uint32_t len)
{
    // Writing the block length to the write-request index starts the store, and the device clears
    // that same index to 0 once the block is stored.
    if (!sdo_write_u32(node, CANOPEN_MEDIA_WRITE_REQ_INDEX, len)) return commit_e::write_failed;
    uint32_t start = kr_rtos_get_tick_count();
    for (;;) {
        uint32_t pending = 1;
        // The answer is read before the time check, so a device that reports 0 on the last poll
        // still counts as stored. Unsigned subtraction keeps the elapsed count right even when the
        // tick counter wraps.
        if (!sdo_read_u32(node, CANOPEN_MEDIA_WRITE_REQ_INDEX, 4, &pending)) return commit_e::read_failed;
        if (pending == 0) return commit_e::stored;
        if (kr_rtos_get_tick_count() - start >= commit_wait_ms) return commit_e::timed_out;
        kr_rtos_task_delay(1);
    }
}

// A timeout adds no SDO details, because no transfer failed; only the two transfer failures print
// print_sdo_failure.
void say_commit_failed(commit_e c, uint8_t node, uint32_t offset)
{
    switch (c) {
    case commit_e::stored: break;
    case commit_e::write_failed:
        job_error_plain("ERROR: node 0x%x refused to store the block at offset %u.\n", node, offset);
        print_sdo_failure();
        break;
    case commit_e::read_failed:
        job_error_plain("ERROR: couldn't read whether node 0x%x stored the block at offset %u.\n", node, offset);
        print_sdo_failure();
        break;
    case commit_e::timed_out:
        job_error_plain("ERROR: node 0x%x did not store the block at offset %u within %u ms.\n", node, offset,
                        commit_wait_ms);
        break;
    }
}

// The record's word on the node since its file began, said when not quiet: a restart or a stranger's
// answer fails the file whatever its transfers said, and is why a transfer failed.
bool say_media_event(const record_watch_st &w, const char *name, uint32_t written, uint64_t size)
{
    // RECORD_QUIET means the record has nothing to report. Any other event is formatted into what
    // (cut to fit 256 bytes) and reported, and the true result tells the caller to skip its own
    // transfer message.
    const record_event_e e = record_watch_check(&w);
    if (e == RECORD_QUIET) return false;
    char what[256];
    record_event_text(&w, e, what, sizeof what);
    job_error("ERROR: %s during the media download of '%s', after %u of %u bytes: the file on the device may be "
              "incomplete. Load it again.\n",
              what, shown(name, stderr).c_str(), (unsigned)written, (unsigned)size);
    return true;
}

// A file's reads are one sequence: the commit poll returns at each answer, and a second device's
// answers are looked for at the file's end, once.
struct sdo_sequence {
    // Judging stays deferred for the whole of load, and the destructor turns it back on at
    // whichever return ends the function.
    sdo_sequence() { kr_canopen_sdo_client_defer_judging(true); }
    ~sdo_sequence() { kr_canopen_sdo_client_defer_judging(false); }
    sdo_sequence(const sdo_sequence &) = delete;
    sdo_sequence &operator=(const sdo_sequence &) = delete;
};

// Closes the file on every exit from load; the null left by a failed fopen is skipped.
struct file_closer {
    FILE *f;
    ~file_closer()
    {
        if (f) std::fclose(f);
    }
};

// Downloads one file to the database's node. False when the file failed (reported here).
bool load(const char *local, const char *name, uint32_t total, uint32_t number)
{
    const std::string shown_name = shown(name);
    // The node is read from the database once, so every transfer for this file goes to the same
    // device.
    uint8_t node = db_get_nodeid(&dev_db);
    file_closer file{std::fopen(local, "rb")};
    bool ok = true;
    // A file that fails to open does not return early: ok gates each later step, and the function
    // still ends with the shared failure line and false.
    if (!file.f) {
        job_error_plain("Failed to open media file %s.\n", shown(name, stderr).c_str());
        ok = false;
    }
    std::vector<uint8_t> data;
    uint64_t size = 0;
    uint32_t block = 0;
    if (ok) {
        struct stat st;
        // fstat runs on the open stream, so the size belongs to the file that was opened and not
        // to whatever the path names later.
        if (fstat(fileno(file.f), &st) != 0 || st.st_size < 0) {
            job_error_plain("ERROR: Reading media file '%s' failed. Firmware download cancelled.\n",
                            shown(name).c_str());
            ok = false;
        } else {
            size = (uint64_t)st.st_size;
            std::printf("Opened file %s. Size: %" PRIu64 " bytes.\n", shown(name).c_str(), size);
        }
    }
    if (ok && size > UINT32_MAX) {
        // The device is told the size in 4 bytes; a cut size would store a cut file.
        job_error("ERROR: media file '%s' is larger than the 4 GiB a device can be told.\n", name);
        ok = false;
    }
    if (ok) {
        try {
            // resize can throw when the size cannot be allocated; the catch fails only this file,
            // and the next files still load.
            data.resize((size_t)size);
        } catch (const std::exception &) {
            job_error("ERROR: media file '%s' does not fit into memory.\n", name);
            ok = false;
        }
    }
    // An empty file skips fread, and its name and size 0 are still sent, but the block loop then
    // runs no round and no commit takes place.
    if (ok && size > 0 && std::fread(data.data(), 1, (size_t)size, file.f) != (size_t)size) {
        job_error_plain("ERROR: Reading media file '%s' failed. Firmware download cancelled.\n", shown(name).c_str());
        ok = false;
    }
    // Built after the local checks but before the first SDO, so even the block-size read belongs
    // to the deferred sequence.
    sdo_sequence sequence;
    record_watch_st watch{};
    // Remembers whether record_watch_begin ran, so record_watch_end is called only to match it.
    const bool watching = ok;
    if (watching) record_watch_begin(&watch, node, "loadmedia");
    auto event = [&](uint32_t written) { return say_media_event(watch, name, written, size); };
    if (ok) {
        uint32_t bs = 0;
        // The block size is one byte, masked to its low 8 bits; a device answering 0x40 gives
        // blocks of 64 bytes. A 0 would keep the loop from advancing, so it fails the file.
        bool read = sdo_read_u32(node, CANOPEN_MEDIA_BLOCK_SIZE_INDEX, 1, &bs);
        if (!read || (bs & 0xFF) == 0) {
            ok = false;
            if (!event(0)) {
                job_error_plain("ERROR: Couldn't read the block size for media transfer.\n");
                if (!read) print_sdo_failure();
            }
        }
        block = bs & 0xFF;
    }
    if (ok) {
        uint8_t size_le[4];
        kr_put_le32(size_le, (uint32_t)size);
        char cause[320] = "";
        // The name goes out with its terminating NUL (strlen + 1). The size write is tried even
        // when the name failed, cause keeps the text of the first failure, and e1 | e2 is printed
        // as the code.
        kr_errors_e e1 = _kr_canopen_sdo_client_write(node, CANOPEN_MEDIA_FILE_NAME_INDEX, 0,
                                                      (uint32_t)std::strlen(name) + 1, name);
        if (e1 != ERR_NONE) sdo_failure_text(cause, sizeof cause);
        kr_errors_e e2 = _kr_canopen_sdo_client_write(node, CANOPEN_MEDIA_FILE_SIZE_INDEX, 0, 4, size_le);
        if (e2 != ERR_NONE && !cause[0]) sdo_failure_text(cause, sizeof cause);
        if (e1 != ERR_NONE || e2 != ERR_NONE) {
            ok = false;
            if (!event(0))
                job_error_plain("Errors (%i) while downloading the media settings. Media download discarded.\n%s\n",
                                (int)(e1 | e2), cause);
        }
    }
    if (ok) {
        // From here the device holds the file under its name, declared whole: a signal says how much of it.
        auto holds = [&](uint32_t written) {
            // The text is stored for the signal cleanup and rewritten after each block, so an
            // interrupt reports the byte count stored so far; holds(0) covers a stop before the
            // first block.
            interrupt_say("\nThe media download to node 0x%x was interrupted: the device holds '%s' with %u of its %u "
                          "bytes. Load it again, or clear the device's media (--clearmedia).\n",
                          (unsigned)node, name, (unsigned)written, (unsigned)size);
        };
        holds(0);
        // Each round sends the data, then its offset, then the commit, and offset advances only
        // after the device reports the block stored. With a size of 1000 and a block of 64, there
        // are 15 full blocks (960 bytes) and a last one of 40.
        for (uint32_t offset = 0; offset < size && ok;) {
            uint32_t left = (uint32_t)size - offset;
            uint32_t len = block < left ? block : left;
            // The data is written before its offset, and either failure ends the loop with offset
            // at the start of the unstored block.
            if (_kr_canopen_sdo_client_write(node, CANOPEN_MEDIA_DATA_INDEX, 0, len, data.data() + offset) !=
                    ERR_NONE ||
                !sdo_write_u32(node, CANOPEN_MEDIA_OFFSET_INDEX, offset)) {
                ok = false;
                if (!event(offset)) {
                    job_error_plain("Error while downloading the media data.\n");
                    print_sdo_failure();
                }
                break;
            }
            const commit_e c = commit_block(node, len);
            if (c != commit_e::stored) {
                ok = false;
                if (!event(offset)) say_commit_failed(c, node, offset);
                break;
            }
            offset += len;
            holds(offset);
            LOG("Loading '%s' %u / %u bytes (%u %%) file %u/%u", shown_name.c_str(), offset, (uint32_t)size,
                (unsigned)((uint64_t)offset * 100 / size), number, total);
            // The record is checked after each block, so a device restart or a stranger's answer
            // ends the file at once rather than at its end.
            if (event(offset)) {
                ok = false;
                break;
            }
        }
        if (ok && !log_line_live) std::printf("\n"); // an empty file's line, as a loaded file's ends
        LOG_END();
        // Cleared on success and failure alike, so a later signal does not report this file as
        // still in progress.
        interrupt_clear();
        // The device's deferred answers are judged only once all blocks went through; a failure
        // there fails the file.
        if (ok && !kr_canopen_sdo_client_confirm(node)) {
            ok = false;
            print_sdo_failure();
        }
        // The confirmation took in what the bus carried after the last answer.
        if (ok && event((uint32_t)size)) ok = false;
    }
    if (watching) record_watch_end(&watch, "loadmedia");
    // Every failure path ends with this same summary line, after the specific message printed
    // earlier.
    if (!ok) job_error_plain("*** ERROR ***:\n    Media file %s loading failed\n", shown(name).c_str());
    std::fflush(stdout);
    return ok;
}

bool is_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Joins a folder and a name; false when the result would not fit a path.
bool join(const char *folder, const char *name, std::string &out)
{
    out = folder;
    // A slash is added unless the folder already ends in one, so "media" and "media/" joined with
    // "a.png" both give "media/a.png".
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    // The result is used only when its size is below kPathLen, so it fits a char[kPathLen]
    // together with its terminator.
    return out.size() < kPathLen;
}

// The recognised media files of a folder, in the order the file system lists them.
std::vector<std::string> folder_media(const char *folder)
{
    std::vector<std::string> names;
    DIR *d = opendir(folder);
    if (!d) return names;
    while (struct dirent *e = readdir(d)) {
        if (!is_known_mediafile(e->d_name)) continue;
        std::string full;
        // A name too long to join is still counted, so that its failure takes its number.
        if (join(folder, e->d_name, full) && !is_regular(full.c_str())) continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

// The regular files of a folder that are not media files.
uint32_t other_files(const char *folder)
{
    // The count serves only the error text for a folder that holds no media.
    uint32_t n = 0;
    DIR *d = opendir(folder);
    if (!d) return 0;
    while (struct dirent *e = readdir(d)) {
        std::string full;
        if (!is_known_mediafile(e->d_name) && join(folder, e->d_name, full) && is_regular(full.c_str())) n++;
    }
    closedir(d);
    return n;
}

bool load_media_path(const char *path, const char *prefix, uint32_t total, uint32_t *number)
{
    // The shown name, which is also the name sent to the device, is the path with the prefix cut
    // off.
    const char *name = media_devname(path, prefix);
    if (is_regular(path)) {
        // A path too long still takes a number, so the later files keep numbers that match the
        // total from count_media_path.
        if (std::strlen(path) >= kPathLen) {
            (*number)++;
            job_error("ERROR: the media path '%s' is longer than %zu characters.\n", shown(name).c_str(), kPathLen - 1);
            return false;
        }
        // The pre-increment numbers the files from 1, so the first file is shown as 1 of total.
        return load(path, name, total, ++*number);
    }
    // A path that is neither file nor folder takes no number, just as count_media_path counted it
    // as 0.
    if (!is_dir(path)) {
        job_error_plain("Unknown file '%s' given to *loadmedia*\n", shown(name).c_str());
        return false;
    }
    const std::vector<std::string> media = folder_media(path);
    if (media.empty()) {
        // Loading nothing is no success: say what the folder held instead.
        job_error("ERROR: the folder '%s' holds no media file to load (%u other file(s)); media files have "
                  ".jpg, .jpeg, .png or .bin in their names, all lower or all upper case.\n",
                  shown(name).c_str(), other_files(path));
        return false;
    }
    bool ok = true;
    for (const std::string &entry : media) {
        std::string full;
        if (!join(path, entry.c_str(), full)) {
            (*number)++;
            job_error("ERROR: the media path '%s/%s' is longer than %zu characters.\n", shown(name).c_str(),
                      shown(entry.c_str()).c_str(), kPathLen - 1);
            ok = false;
            continue;
        }
        // load runs before && ok, so every file in the folder is tried even after an earlier one
        // failed.
        ok = load(full.c_str(), media_devname(full.c_str(), prefix), total, ++*number) && ok;
    }
    return ok;
}

// no_media is kept apart from failed, so loadmedia_devices does not count a package without media
// as one that has some.
enum class krdev_media_e { loaded, no_media, failed };

krdev_media_e load_krdev_media(const char *path, uint8_t node)
{
    if (!node_usable(node, "*loadmedia*")) return krdev_media_e::failed;
    krdev_st krdev;
    if (!krdev_open(&krdev, path)) {
        job_error("Failed to open the device package '%s' for media loading: %s.\n", path, package_error());
        return krdev_media_e::failed;
    }
    krdev_media_e result = krdev_media_e::failed;
    // An empty media entry means the package bundles none, which is only a warning.
    if (krdev.media[0] == '\0') {
        job_warning("WARNING: device package '%s' bundles no media files to load.\n", path);
        result = krdev_media_e::no_media;
    } else {
        // Forcing the database node makes load, which reads the node from the database, address
        // this device.
        db_set_nodeid_force(&dev_db, node);
        wait_node_operational(node);
        std::string full = std::string(krdev.dir) + "/" + krdev.media;
        package_id_st id;
        package_identity_read(&krdev, &id);
        char label[kPathLen];
        package_label(path, label, sizeof label);
        // A refused identity check loads nothing and leaves the result failed; the check printed
        // its own message.
        const bool refused = package_identity_check(&id, label, node, "its media are loaded", nullptr) ==
                             PACKAGE_CHECK_REFUSED;
        if (refused) {
            // said
        } else if (full.size() >= kPackagePathLen)
            job_error("ERROR: the media folder '%s' of '%s' is longer than %zu characters.\n",
                      shown(krdev.media).c_str(), shown(path).c_str(), kPackagePathLen - 1);
        else if (run_media_path(full.c_str(), krdev.dir))
            result = krdev_media_e::loaded;
    }
    // The package is closed on every branch once it has been opened.
    krdev_close(&krdev);
    return result;
}

void loadmedia_device_task(void *)
{
    // The node is reset only after its media loaded in full; a failure leaves it running.
    if (loadmedia_krdev(async_media_filepath, async_media_nodeid)) {
        std::printf("Resetting node 0x%x (NMT reset node) to apply the new media...\n", async_media_nodeid);
        std::fflush(stdout);
        kr_canopen_nmt_master_send_cmd(async_media_nodeid, CANOPEN_NMT_CMD_RESET_NODE);
    } else {
        job_error("ERROR: the media of node 0x%x did not load; the node is not reset.\n", async_media_nodeid);
    }
    // Set on both branches before the task ends, so loadmedia_load_device_is_finished turns true
    // however the download went.
    async_media_finished = true;
    kr_rtos_task_delete(nullptr);
}

} // namespace

extern "C" {

void loadmedia_set_time_limits(uint32_t commit_ms, uint32_t clear_ms)
{
    // A zero argument keeps the current limit.
    if (commit_ms) commit_wait_ms = commit_ms;
    if (clear_ms) clear_wait_ms = clear_ms;
}

bool is_known_mediafile(const char *name)
{
    // strstr matches the extension anywhere in the name, so "logo.png.old" counts, while the
    // mixed-case "a.Png" does not.
    static const char *const kinds[] = {".jpg", ".JPG", ".jpeg", ".JPEG", ".png", ".PNG", ".bin", ".BIN"};
    if (!name) return false;
    for (const char *k : kinds)
        if (std::strstr(name, k)) return true;
    return false;
}

const char *media_devname(const char *path, const char *prefix)
{
    if (!path) return "";
    size_t n = prefix ? std::strlen(prefix) : 0;
    // A prefix that does not match returns the path unchanged. With the prefix "/tmp/x", the path
    // "/tmp/x//img/a.png" gives "img/a.png" once the slashes are skipped.
    if (n == 0 || std::strncmp(path, prefix, n) != 0) return path;
    const char *rest = path + n;
    while (*rest == '/') rest++;
    return rest;
}

uint32_t count_media_path(const char *path)
{
    // Mirrors load_media_path: 1 for a file, the folder's media count (names too long included)
    // for a folder, and 0 otherwise.
    if (is_regular(path)) return 1;
    if (!is_dir(path)) return 0;
    return (uint32_t)folder_media(path).size();
}

bool run_media_paths(const char *const *paths, uint32_t count, const char *prefix)
{
    uint32_t total = 0, number = 0;
    // All paths are counted first, so every progress line shows "file n/total" across the whole
    // command.
    for (uint32_t i = 0; i < count; i++) total += count_media_path(paths[i]);
    bool ok = true;
    // load_media_path runs before && ok, so each path is tried even after a failure.
    for (uint32_t i = 0; i < count; i++) ok = load_media_path(paths[i], prefix, total, &number) && ok;
    return ok;
}

bool run_media_path(const char *path, const char *prefix) { return run_media_paths(&path, 1, prefix); }

void wait_node_operational(uint8_t node)
{
    if (node == 0) return;
    std::printf("Waiting for node 0x%x to become operational...\n", node);
    std::fflush(stdout);
    // A timeout only warns, and the download goes ahead.
    if (find_wait_node_operational(node, LOADMEDIA_OP_WAIT_MS))
        std::printf("Node 0x%x is operational, starting the media download.\n", node);
    else
        job_warning("WARNING: node 0x%x did not report an OPERATIONAL heartbeat in %u seconds; "
                    "loading the media anyway.\n",
                    node, LOADMEDIA_OP_WAIT_MS / 1000);
    std::fflush(stdout);
}

bool loadmedia_krdev(const char *path, uint8_t node) { return load_krdev_media(path, node) == krdev_media_e::loaded; }

void loadmedia_devices(uint32_t first, uint32_t end)
{
    // Forced node ids are applied to the range before any device in it is addressed.
    system_apply_forced_nodeid(&dev_system, first, end);
    uint32_t count = 0, with_media = 0;
    for (uint32_t i = first; i < end && i < dev_system.dev_count; i++) {
        const device_st &d = dev_system.devs[i];
        count++;
        // A device without a package is counted but skipped, and it adds nothing to with_media.
        if (d.filepath[0] == '\0') {
            job_warning("Skipping device '%s' (node 0x%x): no configuration package.\n", shown(d.name).c_str(),
                        d.nodeid);
            continue;
        }
        std::printf("\n=== Loading media to device '%s' (node 0x%x) ===\n", shown(d.name).c_str(), d.nodeid);
        std::fflush(stdout);
        // A package without media only warns; anything else that failed said so as an error.
        if (load_krdev_media(d.filepath, d.nodeid) != krdev_media_e::no_media) with_media++;
    }
    // Loading nothing at all is no success.
    if (with_media == 0)
        job_error("ERROR: none of the %u device(s) has bundled media, so nothing was loaded.\n", (unsigned)count);
}

void loadmedia_dispatch_step(void *)
{
    system_job_st job;
    // A bus that did not open is said once, before any wait on a device or file by file.
    if (!system_dispatch_take(&load_queue, &job) || !bus_ready("loadmedia")) return;
    std::memcpy(dev_loadmedia.file, job.arg, sizeof dev_loadmedia.file);
    dev_loadmedia.nodeids = job.nodeids;
    system_nodeids_st saved;
    // The node ids are saved here and restored by system_dispatch_end, which every branch below
    // reaches.
    system_dispatch_begin(&dev_loadmedia.nodeids, &saved);

    char path[kPathLen];
    const char *p = nullptr;
    // When the argument cannot be split into a path and a node, the error has already been
    // printed, and only the restore follows.
    if (!cmdline_load_arg_nodeid(dev_loadmedia.file, path, sizeof path, &p)) {
        // said as an error
    } else if (p && path_ends_with(p, ".krsys")) {
        // Only the devices the package adds, from the old count to the new one, get media.
        uint32_t before = dev_system.dev_count;
        if (system_set_file(&dev_system, p))
            loadmedia_devices(before, dev_system.dev_count);
        else
            job_error("ERROR: failed to load system package '%s': %s.\n", p, package_error());
    } else if (p && path_ends_with(p, ".krdev")) {
        uint32_t before = dev_system.dev_count;
        if (system_add_package(&dev_system, p, db_get_nodeid(&dev_db)))
            loadmedia_devices(before, dev_system.dev_count);
        else
            job_error("ERROR: failed to add device package '%s': %s.\n", p, package_error());
    } else if (p) {
        // The argument and the command line's other words, in one count.
        std::vector<const char *> paths{p};
        // When the job's argument is empty, the first command-line word is left out of the list.
        uint32_t from = dev_loadmedia.file[0] == '\0' ? 1 : 0;
        for (uint32_t i = from; i < dev_argv_count; i++) paths.push_back(dev_nonopt_argv[i]);
        uint8_t node = db_get_nodeid(&dev_db);
        if (node_usable(node, "*loadmedia*")) {
            wait_node_operational(node);
            run_media_paths(paths.data(), (uint32_t)paths.size(), nullptr);
        }
    } else if (dev_system.dev_count > 0) {
        loadmedia_devices(0, dev_system.dev_count);
    } else {
        job_error("ERROR: no media given. Provide a media file or directory, a .krdev / .krsys package, or load "
                  "devices with --dev / --sys first.\n");
    }
    system_dispatch_end(&saved);
}

// The job is queued with 0 in its flags, so the load does not carry a node chosen at queue time.
bool cmd_loadmedia(const char *arg) { return system_dispatch_queue(&load_queue, arg, 0, loadmedia_dispatch_step); }

bool loadmedia_load(const char *path)
{
    if (!path || !path[0]) {
        PRINT("Give the media file (or a directory of media files) as a file path.\n");
        return false;
    }
    // A path too long for the buffer is refused rather than cut.
    if (std::strlen(path) >= sizeof dev_loadmedia.file) return false;
    kr_copy_text(dev_loadmedia.file, sizeof dev_loadmedia.file, path);
    return add_task(loadmedia_step);
}

void loadmedia_step(void *)
{
    uint8_t node = db_get_nodeid(&dev_db);
    if (!node_usable(node, "*loadmedia*") || !bus_ready("loadmedia")) return;
    wait_node_operational(node);
    run_media_path(dev_loadmedia.file, nullptr);
}

// The node is the one selected before the option, if any; else the one selected when the job runs.
bool cmd_clearmedia(const char *)
{
    // The node id chosen now travels in the job's flags; 0 there means the database's node is read
    // again when the job runs.
    return system_dispatch_queue(&clear_queue, "", db_get_nodeid(&dev_db), clearmedia_step);
}

void clearmedia_step(void *)
{
    system_job_st job;
    if (!system_dispatch_take(&clear_queue, &job)) return;
    // For example, flags of 5 address node 5 even if another node has been selected since.
    uint8_t node = job.flags ? (uint8_t)job.flags : db_get_nodeid(&dev_db);
    if (!node_usable(node, "*clearmedia*") || !bus_ready("clearmedia")) return;
    uint8_t one = 1;
    // Writing 1 starts the clear, and the device sets the same index back to 0 when it is done.
    if (_kr_canopen_sdo_client_write(node, CANOPEN_MEDIA_CLEAR_REQ_INDEX, 0, 1, &one) != ERR_NONE) {
        job_error_plain("Couldn't clear media from node 0x%x\n", node);
        print_sdo_failure();
        return;
    }
    uint32_t start = kr_rtos_get_tick_count();
    for (;;) {
        uint32_t clearing = 0;
        if (!sdo_read_u32(node, CANOPEN_MEDIA_CLEAR_REQ_INDEX, 1, &clearing)) {
            job_error_plain("Error while clearing media.\n");
            print_sdo_failure();
            return;
        }
        if (clearing == 0) break;
        // The time check follows the read, and the message gives whole seconds, so a limit of 2500
        // prints 2.
        if (kr_rtos_get_tick_count() - start >= clear_wait_ms) {
            job_error("\nERROR: node 0x%x did not finish clearing its media within %u seconds.\n", node,
                      clear_wait_ms / 1000);
            return;
        }
        std::printf(".");
        std::fflush(stdout);
        // One dot is printed per poll, with a delay of 1000 between polls.
        kr_rtos_task_delay(1000);
    }
    std::printf("Media cleared from node 0x%x\n", node);
    std::fflush(stdout);
}

void loadmedia_load_device_async(const char *path, uint8_t node)
{
    // The length is checked before the copy, so the task never gets a cut path; every early return
    // sets the flag back, so a poller does not wait forever.
    if (!path || std::strlen(path) >= sizeof async_media_filepath) {
        job_error("ERROR: the package path for the media download is missing or too long.\n");
        async_media_finished = true;
        return;
    }
    if (!node_usable(node, "The media download")) {
        async_media_finished = true;
        return;
    }
    kr_copy_text(async_media_filepath, sizeof async_media_filepath, path);
    async_media_nodeid = node;
    // Cleared before the task is created, so a poll right after this call sees the download as
    // running.
    async_media_finished = false;
    // If the task cannot be created, the flag goes back to finished, because no task exists to set
    // it.
    if (kr_rtos_task_create(loadmedia_device_task, "loadmedia_task", 51200, nullptr, 2, nullptr) != KR_RTOS_PASS) {
        job_error("ERROR: the media download task could not be started.\n");
        async_media_finished = true;
    }
}

bool loadmedia_load_device_is_finished(void) { return async_media_finished; }

} // extern "C"
