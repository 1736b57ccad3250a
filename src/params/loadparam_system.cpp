// Loading parameters device by device: each device's own file with its package's database, a whole
// system with EMCY messages off and one store and reset at the end, and the window's background jobs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/outside_text.h"
#include "report/console.h"
#include "database/db.h"
#include "bus/bus.h"
#include "bus/find.h"
#include "kr_bytes.h"
#include "kr_can.h"
#include "kr_canopen.h"
#include "kr_memory.h"
#include "kr_rtos.h"
#include "params/loadparam.h"
#include "loadparam_internal.h"
#include "system/package.h"
#include "bus/identity.h"
#include "system/system.h"

namespace {

// Every load in this file, whether run directly or in one of the window's tasks, reads and writes
// this one shared record.
loadparam_st &loadparam_state() { return dev_loadparam; }

// Inputs of the window's jobs, copied before their tasks start.
device_st *async_load_device = nullptr;
// A path that does not fit here is refused by loadparam_load_device_async rather than cut.
char async_load_file[LOADPARAM_ASYNC_FILE_LEN];
// Only the pointers are copied, not the devices, so the devices must stay in place until the task
// has finished.
device_st *async_params_devs[LOADPARAM_SYS_MAX];
uint32_t async_params_count = 0;
// Each finished flag starts true, so polling before any start reports nothing running. The flags
// are volatile because a task sets them and the window reads them.
volatile bool async_params_finished = true;
// Filled only after path_fits has passed every path, so no path is cut.
char async_files[LOADPARAM_BATCH_MAX][LOADPARAM_FILE_LEN];
uint32_t async_file_count = 0;
volatile bool async_files_finished = true;
// Marks a running file job so that loadparam_load_files_cancel acts only while one runs. It is
// cleared when the task ends or when its start fails.
volatile bool async_files_running = false;
device_st *async_sys_devs[LOADPARAM_SYS_MAX];
uint32_t async_sys_count = 0;
volatile bool async_sys_finished = true;

// A name the device reported, or its package gave: outside text, escaped where a terminal would obey it.
const char *dev_label(const device_st *d)
{
    // Sized at four characters per byte of the name plus a terminator. Being static, the returned
    // text holds only until the next call.
    static char shown[4 * sizeof d->name + 1];
    // The name the device reported (devname) wins when it is not empty; otherwise the package's
    // name is used.
    return outside_text_for(stdout, d->devname[0] ? d->devname : d->name, shown, sizeof shown);
}

// Runs on the bus: a file path a slot cannot hold whole is refused, never cut.
bool path_fits(const char *path)
{
    // The length must leave room for the terminator. If LOADPARAM_FILE_LEN were 8, a 7-character
    // path would fit and an 8-character one would be refused.
    if (std::strlen(path) < LOADPARAM_FILE_LEN) return true;
    // After a cancel the refusal is silent, like every other error in these loads.
    if (!loadparam_is_cancelled())
        job_error("ERROR: the parameter file path '%s' is longer than %u characters; it is not loaded.\n", path,
                  (unsigned)LOADPARAM_FILE_LEN - 1);
    return false;
}

// Loads each listed device from its own param_file in list order, each time with that device's
// package database. After a failure it asks whether to go on.
void params_task(void *)
{
    // The query answers are reset once for the whole run, so answers given for the first device
    // are reused for the later ones.
    loadparam_sequence_begin();
    bool stopped = false;
    uint32_t n = async_params_count;
    for (uint32_t i = 0; i < n && !stopped; i++) {
        device_st *d = async_params_devs[i];
        // Null entries and devices without a parameter file are passed over without a message and
        // are not counted as remaining.
        if (!d || !d->param_file[0]) continue;
        job_note("Loading parameters to node 0x%x from '%s'\n", (unsigned)d->nodeid, d->param_file);
        if (loadparam_load_device(d, d->param_file)) continue;
        if (loadparam_is_cancelled())
            job_failed(); // the load's closing message said it was stopped
        else
            job_error("Parameter loading to node 0x%x failed.\n", (unsigned)d->nodeid);
        // Only later devices that have a file count. For devices [A fails, B without a file, C
        // with one], remaining is 1.
        uint32_t remaining = 0;
        for (uint32_t j = i + 1; j < n; j++)
            if (async_params_devs[j] && async_params_devs[j]->param_file[0]) remaining++;
        // With nothing left there is nothing to ask. loadparam_ask_continue also returns false
        // without asking once the load is cancelled.
        stopped = remaining == 0 || !loadparam_ask_continue(d->nodeid, remaining);
    }
    // Ends the sequence before the message, so later loads reset their queries again.
    loadparam_sequence_end();
    if (stopped && !loadparam_is_cancelled()) job_error("Parameter loading stopped.\n");
    // The finished flag is set as the task's last act before it deletes itself; the window polls
    // it.
    async_params_finished = true;
    kr_rtos_task_delete(nullptr);
}

// Loads a batch of parameter files through loadparam_step, with the nodes the files name, without
// loading a package database here.
void files_task(void *)
{
    // The forced node id is saved and cleared so that the files address their own nodes. It is
    // restored once the step returns.
    system_nodeids_st saved;
    system_nodeids_save(&dev_system, &saved);
    system_clear_forced_nodeid(&dev_system);
    loadparam_st &l = loadparam_state();
    // The shared state is reset before the batch is copied in: no file index, no written nodes, no
    // system mode, empty file slots and fresh queries.
    l.current_file = 0;
    l.dev_count = 0;
    l.sys_load_mode = false;
    loadparam_clear_files();
    loadparam_queries_reset();
    for (uint32_t i = 0; i < async_file_count; i++) kr_copy_text(l.files[i], LOADPARAM_FILE_LEN, async_files[i]);
    kr_can_set_up(false);
    // Runs the whole batch; its outcome is left in l.success.
    loadparam_step(nullptr);
    system_nodeids_restore(&dev_system, &saved);
    if (!loadparam_is_cancelled()) {
        // Any failed write the user skipped makes the batch count as stopped, even when l.success
        // is set.
        if (l.success && loadparam_skipped_count() == 0)
            std::printf("All %u parameter file(s) loaded.\n", (unsigned)async_file_count);
        else
            job_error("Parameter loading stopped.\n");
        std::fflush(stdout);
    }
    // Cleared only after the cancel branch above has been decided, so the next run starts
    // uncancelled.
    loadparam_set_cancelled(false);
    // running is cleared before finished, so a cancel that comes in after this finds no job and
    // does nothing.
    async_files_running = false;
    async_files_finished = true;
    kr_rtos_task_delete(nullptr);
}

void device_task(void *)
{
    // A failure has said so, or after a cancel the load's closing message said it was stopped.
    if (!loadparam_load_device(async_load_device, async_load_file) && loadparam_is_cancelled()) job_failed();
    // The finished flag lives in the shared state. loadparam_load_device_async set it false before
    // starting this task.
    loadparam_state().finished = true;
    kr_rtos_task_delete(nullptr);
}

void sys_task(void *)
{
    if (!loadparam_system(async_sys_devs, async_sys_count) && loadparam_is_cancelled()) job_failed();
    async_sys_finished = true;
    kr_rtos_task_delete(nullptr);
}

// Starts fn as a task with a 51200 stack size at priority 2. If creation fails, the caller's
// finished flag is set back to true so a window polling it does not wait forever.
bool start(void (*fn)(void *), const char *name, volatile bool *finished)
{
    if (kr_rtos_task_create(fn, name, 51200, nullptr, 2, nullptr) == KR_RTOS_PASS) return true;
    job_error("ERROR: the parameter load could not be started.\n");
    *finished = true;
    return false;
}

// A null source gives zero devices. A count above LOADPARAM_SYS_MAX is cut to it, so MAX+3 devices
// become the first MAX.
uint32_t copy_devices(device_st **dest, device_st **src, uint32_t count)
{
    if (!src) return 0;
    if (count > LOADPARAM_SYS_MAX) count = LOADPARAM_SYS_MAX;
    for (uint32_t i = 0; i < count; i++) dest[i] = src[i];
    return count;
}

// Whether a node of a loaded device restarted since its part began (told): then it is neither stored
// nor reset, or, once stored, not reset.
bool restarted(const uint8_t *nodes, uint32_t count, bool stored)
{
    // Stops at the first restarted node: only that node is told, and the device as a whole counts
    // as restarted.
    for (uint32_t k = 0; k < count; k++) {
        if (!lp::node_restarted(nodes[k])) continue;
        lp::tell_restart(stored, stored ? "It was not reset, and is not counted as loaded.\n\n"
                                        : "It was neither stored nor reset.\n\n");
        return true;
    }
    return false;
}

// After the resets: a device whose node a second device answered at since its part began holds what
// no one can tell (told).
bool answered_twice(const uint8_t *nodes, uint32_t count)
{
    // As with restarted, the first node found settles the device and is told.
    for (uint32_t k = 0; k < count; k++) {
        if (!lp::answered_twice_after_reset(nodes[k])) continue;
        lp::tell_restart(true, "It is not counted as loaded.\n\n");
        return true;
    }
    return false;
}

} // namespace

// Passed to every package check of this file as what would happen to the device.
constexpr const char *PARAMS_SENT = "its parameters are loaded";

extern "C" {

// Opens the device's package and loads the database it names from inside the package's folder. If
// the device has a node id, that id is forced on the database.
bool load_device_db(device_st *device)
{
    // A device without a package has no database to load.
    if (!device || !device->filepath[0]) return false;
    krdev_st k;
    if (!krdev_open(&k, device->filepath)) return false;
    bool ok = false;
    char cwd[1024];
    // The database is loaded only when the package names one, the current folder can be read and
    // the switch into the package folder works. Otherwise ok stays false.
    if (k.database[0] && getcwd(cwd, sizeof cwd) && chdir(k.dir) == 0) {
        ok = cmd_db_in_package(k.database);
        // Later relative paths would resolve in the package's folder, which is removed.
        if (chdir(cwd) != 0) {
            if (!loadparam_is_cancelled()) job_error("ERROR: could not change back into the folder '%s'.\n", cwd);
            // Failing to return makes the whole load fail, even though the database loaded.
            ok = false;
        }
    }
    // Reached on every path once the package has opened.
    krdev_close(&k);
    // A node id of 0 leaves the database's own node id in force.
    if (ok && device->nodeid != 0) {
        db_set_nodeid_force(&dev_db, device->nodeid);
        dev_system.forced_nodeid_set = true;
        dev_system.forced_nodeid = device->nodeid;
        dev_system.forcenodeid = false;
    }
    return ok;
}

// The single-device path. In sys_mode the product check is skipped (the system run checked every
// device before its first write) and l.sys_load_mode is set for the step only.
bool loadparam_load_device_ex(device_st *device, const char *file, bool sys_mode)
{
    // Checks run before any shared state is touched. After a cancel they fail silently.
    if (!device || !file || !file[0]) {
        if (!loadparam_is_cancelled()) job_error("ERROR: loadparam_load_device: no device or file given.\n");
        return false;
    }
    if (!device->filepath[0]) {
        if (!loadparam_is_cancelled())
            job_error("ERROR: the device has no configuration package; assign a .krdev\nfile before loading "
                      "parameters.\n");
        return false;
    }
    if (!path_fits(file)) return false;
    loadparam_st &l = loadparam_state();
    l.current_file = 0;
    l.dev_count = 0;
    l.success = false;
    loadparam_clear_files();
    loadparam_queries_reset();
    // A single-device run uses only file slot 0.
    kr_copy_text(l.files[0], LOADPARAM_FILE_LEN, file);
    // The node id the database forces lasts for this run only.
    system_nodeids_st saved;
    system_nodeids_save(&dev_system, &saved);
    // Every exit after the save deinitialises the database and restores the node ids, as this
    // branch does.
    if (!load_device_db(device)) {
        if (!loadparam_is_cancelled()) job_error("Failed to load the database of '%s'.\n", device->filepath);
        db_deinit(&dev_db);
        system_nodeids_restore(&dev_system, &saved);
        loadparam_clear_files();
        return false;
    }
    kr_can_set_up(false);
    // The parameters are the package's product's: checked before the first write (a system run checked
    // every device before its first).
    if (!sys_mode &&
        package_check_refused(package_check_node(device->filepath, db_get_nodeid(&dev_db), PARAMS_SENT, nullptr))) {
        db_deinit(&dev_db);
        system_nodeids_restore(&dev_system, &saved);
        loadparam_clear_files();
        return false;
    }
    // Set just around the step and cleared after it, so a later single-device load does not run in
    // system mode.
    l.sys_load_mode = sys_mode;
    loadparam_step(nullptr);
    db_deinit(&dev_db);
    system_nodeids_restore(&dev_system, &saved);
    l.sys_load_mode = false;
    // A skipped failed write fails the device even when the step reported success, because the
    // device does not hold the whole file.
    if (loadparam_skipped_count() > 0) {
        if (!loadparam_is_cancelled())
            job_error("%u failed parameter(s) were skipped: the device does not hold the whole file.\n",
                      (unsigned)loadparam_skipped_count());
        return false;
    }
    return l.success;
}

bool loadparam_load_device(device_st *device, const char *file)
{
    return loadparam_load_device_ex(device, file, false);
}

// Copies the first min(dev_count, capacity) written node ids. With dev_count 3 and capacity 2 it
// copies and returns 2. A null dest returns the count only.
uint32_t loadparam_written_nodes(uint8_t *dest, uint32_t capacity)
{
    uint32_t n = loadparam_state().dev_count < capacity ? loadparam_state().dev_count : capacity;
    if (dest) std::memcpy(dest, loadparam_state().modified_dev_nodeids, n);
    return n;
}

// keep_queries is off during the reset and on after it, so the answers gathered during the
// sequence are kept until loadparam_sequence_end.
void loadparam_sequence_begin(void)
{
    loadparam_state().keep_queries = false;
    loadparam_queries_reset();
    loadparam_state().keep_queries = true;
}

void loadparam_sequence_end(void) { loadparam_state().keep_queries = false; }

// Asks whether to go on after a failed device. The reason shown is chosen in order: an unusable
// file, then a told restart, else a failed CANopen transfer.
bool loadparam_ask_continue(uint8_t nodeid, uint32_t remaining)
{
    // After a cancel nothing is asked, and the answer is to stop.
    if (loadparam_is_cancelled()) return false;
    PROMPT("\n\nLoading the parameters to node 0x%x failed (%s).\n%u device(s) of this load have not been loaded "
           "yet.\n\nType 'abort' to stop the whole load and leave the remaining devices untouched,\nor press "
           "anything to continue with the next device.\n\n",
           (unsigned)nodeid,
           loadparam_state().file_invalid ? "the parameter file cannot be used"
           : lp::restarts.told            ? "the device restarted during the load"
                                          : "a CANopen transfer failed",
           (unsigned)remaining);
    char line[LOADPARAM_ANSWER_LEN];
    if (!loadparam_read_answer(line, sizeof line)) {
        // Nobody is there to agree to touching more devices.
        job_note("End of input: abort the whole parameter load\n");
        return false;
    }
    // Any answer containing "abort", such as "no abort", stops the load. Everything else, an empty
    // line included, goes on.
    if (std::strstr(line, "abort")) {
        job_note("User selected: abort the whole parameter load\n");
        return false;
    }
    job_note("User selected: continue with the next device\n");
    return true;
}

// Loads the device's database to find its EMCY suppression object and writes value there. The node
// is marked only after a successful write of a nonzero value. The result says whether the object
// was found, not whether the write succeeded.
bool loadparam_emcy_suppress_device(device_st *device, uint32_t value, emcy_suppress_st *out)
{
    // Without a package or a node id there is no object to write.
    if (!device || !device->filepath[0] || device->nodeid == 0) return false;
    system_nodeids_st saved;
    system_nodeids_save(&dev_system, &saved);
    bool found = false;
    if (load_device_db(device)) {
        emcy_suppress_st s{};
        found = emcy_suppress_find(&s);
        if (found) {
            if (emcy_suppress_write(&s, device->nodeid, value) && value != 0) emcy_suppress_mark(device->nodeid, &s);
            if (out) *out = s;
        }
    }
    // Runs whether or not the database loaded, undoing what load_device_db set.
    db_deinit(&dev_db);
    system_nodeids_restore(&dev_system, &saved);
    return found;
}

// Runs a whole system: all checks first, then EMCY off, then each device's file, then EMCY back
// on, then stores, then resets, then waiting for boot-ups. Only devices that were written, stored
// and reset cleanly are counted.
bool loadparam_system(device_st **devices, uint32_t count)
{
    if (count > LOADPARAM_SYS_MAX) count = LOADPARAM_SYS_MAX;
    struct per_dev_st {
        bool has_file;
        bool suppressed;
        emcy_suppress_st emcy;
        bool loaded;
        uint8_t nodes[LOADPARAM_MODIFIED_MAX];
        uint32_t node_count;
    };
    // Static, so the array is not on the task's stack. It is cleared on every call.
    static per_dev_st st[LOADPARAM_SYS_MAX];
    std::memset(st, 0, sizeof st);

    kr_can_set_up(false);
    // Nothing is read or written when the bus is not ready.
    if (!bus_ready("the system parameter load")) return false;
    // Every device's file is read, asked and checked before the first device is touched.
    const char *files[LOADPARAM_SYS_MAX];
    uint32_t file_count = 0;
    for (uint32_t i = 0; i < count; i++)
        if (devices[i] && devices[i]->param_file[0]) files[file_count++] = devices[i]->param_file;
    loadparam_sequence_begin();
    // A file that fails the check stops the run before any device is touched.
    if (!loadparam_check_files(files, file_count)) {
        loadparam_sequence_end();
        return false;
    }
    // Every device is its package's product, or none is touched. A package that did not open was named
    // with its reason: it is no question of products.
    bool products = true, opened = true;
    for (uint32_t i = 0; i < count; i++) {
        if (!devices[i] || !devices[i]->param_file[0]) continue;
        const package_check_e c = package_check_node(devices[i]->filepath, devices[i]->nodeid, PARAMS_SENT, nullptr);
        if (c == PACKAGE_CHECK_REFUSED) products = false;
        if (c == PACKAGE_CHECK_UNOPENED) opened = false;
    }
    // An unopened package ends the run without a further line, because its reason was already
    // given.
    if (!products || !opened) {
        loadparam_sequence_end();
        if (!products)
            job_error("Nothing was written to the device(s): not every device was shown to be the product its package "
                      "is made for.\n");
        return false;
    }
    loadparam_set_title("Loading system: suppressing EMCY messages...");
    job_note("Suppressing EMCY messages on all devices...\n");
    // Clears the marks of earlier runs before any node is switched off.
    emcy_suppress_begin();
    uint32_t with_file = 0;
    for (uint32_t i = 0; i < count; i++) {
        device_st *d = devices[i];
        if (!d) continue;
        if (!d->param_file[0]) {
            job_warning("Device '%s' (node 0x%x) has no bundled parameters; skipping.\n", d->name, (unsigned)d->nodeid);
            continue;
        }
        st[i].has_file = true;
        with_file++;
        // Writes 1 to switch EMCY messages off. The object used is kept in st[i].emcy.
        st[i].suppressed = loadparam_emcy_suppress_device(d, 1, &st[i].emcy);
        if (!st[i].suppressed)
            job_warning("Device '%s' (node 0x%x) defines no \"suppress emcy messages\" parameter.\nIts parameters are "
                        "loaded without suppressing EMCY messages.\n",
                        d->name, (unsigned)d->nodeid);
    }
    if (with_file == 0) {
        loadparam_sequence_end();
        emcy_suppress_end();
        loadparam_reset_title();
        // Writing nothing is no success.
        job_error("ERROR: none of the %u device(s) has bundled parameters, so nothing was loaded. A .krdev package "
                  "carries none: give a parameter file, or a .krsys package whose devices have one.\n",
                  (unsigned)count);
        return false;
    }

    // Each device is watched from the start of its part until after its reset.
    lp::restarts_system_begin();
    bool aborted = false, failed = false;
    uint32_t position = 0, skipped = 0;
    for (uint32_t i = 0; i < count && !aborted; i++) {
        if (!st[i].has_file) continue;
        device_st *d = devices[i];
        // Counts devices with a file only, so the title reads "device 2/3" when one of four has
        // none.
        position++;
        char title[256];
        std::snprintf(title, sizeof title, "Loading system: parameters to device %u/%u (%s)", (unsigned)position,
                      (unsigned)with_file, dev_label(d));
        loadparam_set_title(title);
        job_note("\nLoading parameters to node 0x%x from '%s'\n", (unsigned)d->nodeid, d->param_file);
        if (loadparam_load_device_ex(d, d->param_file, true)) {
            // The nodes this device's load wrote to, up to LOADPARAM_MODIFIED_MAX. These, and not
            // just the device's own node, are stored and reset below.
            st[i].node_count = loadparam_written_nodes(st[i].nodes, LOADPARAM_MODIFIED_MAX);
            // A device the user skipped was not written: it is neither counted, stored nor reset.
            st[i].loaded = st[i].node_count > 0;
            if (!st[i].loaded) job_note("Nothing was written to node 0x%x.\n", (unsigned)d->nodeid);
            // Skipping is the user's choice, as in a run of files: it does not fail the run.
            skipped += !st[i].loaded;
            continue;
        }
        failed = true;
        if (!loadparam_is_cancelled()) job_error("Loading the parameters to node 0x%x failed.\n", (unsigned)d->nodeid);
        uint32_t remaining = 0;
        // has_file adds 0 or 1, so this counts the later devices that have a file.
        for (uint32_t j = i + 1; j < count; j++) remaining += st[j].has_file;
        aborted = remaining == 0 || !loadparam_ask_continue(d->nodeid, remaining);
    }
    loadparam_sequence_end();
    if (aborted && !loadparam_is_cancelled())
        job_error("System load stopped. The devices which were already written are stored and reset below.\n");

    // Every node switched off: the devices' own and those their files addressed.
    emcy_suppress_end();

    loadparam_set_title("Loading system: storing parameters...");
    // Parts are over. From here restarts are judged per device by restarted() before each store
    // and each reset.
    lp::restarts_unwatch();
    bool reset_any = false;
    for (uint32_t i = 0; i < count; i++) {
        if (!st[i].loaded) continue;
        // A device whose node restarted during its part is neither stored nor reset, and the run
        // fails.
        if (restarted(st[i].nodes, st[i].node_count, false)) {
            st[i].loaded = false;
            failed = true;
            continue;
        }
        for (uint32_t k = 0; k < st[i].node_count; k++) {
            uint8_t node = st[i].nodes[k];
            LOG("Saving the parameters to dev 0x%x...", (unsigned)node);
            kr_errors_e e = loadparam_sdo_store_params(node, MEMORY_ALL_PARAMS);
            // Pauses 300 ms after each store, whether it succeeded or not.
            kr_rtos_task_delay(300);
            if (e == ERR_NONE) {
                LOG_OK();
                continue;
            }
            // A device whose store failed keeps running unreset: its parameters are not in place.
            if (!loadparam_is_cancelled()) job_sdo_cause();
            job_error("The device 0x%x was not reset due to errors. \nManual reset is necessary.\n\n", (unsigned)node);
            // Dropping loaded keeps the device out of the resets and the count below.
            st[i].loaded = false;
            failed = true;
        }
        reset_any = reset_any || st[i].loaded;
    }
    loadparam_set_title("Loading system: resetting devices...");
    if (reset_any) job_note("Resetting all devices...\n");
    // Indexed by node id. A zero entry means the node was not reset and is not waited for.
    uint32_t reset_at[CANOPEN_NODE_ID_MAX + 1] = {};
    for (uint32_t i = 0; i < count; i++) {
        if (!st[i].loaded) continue;
        if (restarted(st[i].nodes, st[i].node_count, true)) {
            st[i].loaded = false;
            failed = true;
            continue;
        }
        for (uint32_t k = 0; k < st[i].node_count; k++) {
            const uint8_t node = st[i].nodes[k];
            // Marks the node as reset by the load before the NMT command, so the boot-up that
            // follows is not taken as a restart.
            lp::node_reset(node);
            if (node >= CANOPEN_NODE_ID_MIN && node <= CANOPEN_NODE_ID_MAX) reset_at[node] = kr_rtos_get_tick_count();
            kr_canopen_nmt_master_send_cmd(node, CANOPEN_NMT_CMD_RESET_NODE);
        }
    }
    // Waits for the boot-up of each reset node, all within one shared limit of 2000 ms.
    lp::await_bootups(reset_at);
    uint32_t loaded = 0;
    // A device counts only if it is still loaded and none of its nodes was answered by a second
    // device. answered_twice tells each such device.
    for (uint32_t i = 0; i < count; i++) loaded += st[i].loaded && !answered_twice(st[i].nodes, st[i].node_count);
    lp::restarts_system_end();
    std::printf("\nLoaded parameters to %u/%u device(s).%s\n", (unsigned)loaded, (unsigned)with_file,
                aborted ? " The load was aborted by the user." : "");
    std::fflush(stdout);
    loadparam_reset_title();
    // A clean run needs every device with a file either loaded or skipped. With 3 files, 2 loaded
    // and 1 skipped, and no failure or abort, the result is true.
    return !failed && !aborted && loaded + skipped == with_file;
}

// Loads devices start to end-1 of the system. With 5 devices, start 2 and end 100, end is clipped
// to 5 and 3 devices are loaded. The range is also capped at LOADPARAM_SYS_MAX.
bool loadparam_devices(uint32_t start, uint32_t end)
{
    if (end > dev_system.dev_count) end = dev_system.dev_count;
    if (start >= end) {
        job_error("ERROR: no devices to load parameters to.\n");
        return false;
    }
    if (end - start > LOADPARAM_SYS_MAX) end = start + LOADPARAM_SYS_MAX;
    system_apply_forced_nodeid(&dev_system, start, end);
    device_st *list[LOADPARAM_SYS_MAX];
    for (uint32_t i = start; i < end; i++) list[i - start] = &dev_system.devs[i];
    return loadparam_system(list, end - start);
}

// Compares the CAN IF VERSION of the parameter file with the revision the device reports. When
// either is 0 (unknown) the result is no mismatch.
bool loadparam_can_if_mismatch(device_st *device, uint32_t *file_if, uint32_t *dev_if)
{
    uint32_t fv = 0;
    if (device && device->param_file[0]) {
        char *text = nullptr;
        parser_node_st root = parser_read_file(device->param_file, &text);
        // An unusable file is only warned about here, and its version stays 0.
        if (!parser_node_is_valid(root)) {
            job_warning("The parameter file '%s' cannot be used: %s.\n", device->param_file, parser_last_error());
        } else {
            parser_node_st obj = root;
            parser_node_st devs = parser_find_child(root, "DEVS");
            if (parser_get_type(devs) == PARSER_ARRAY) {
                // In a DEVS array the element whose NODEID matches the device is used; if none
                // matches, the first element is used.
                obj = parser_array_at(devs, 0);
                uint32_t n = parser_array_get_size(devs);
                parser_node_st el = obj;
                for (uint32_t i = 0; i < n; i++, el = parser_array_next(el)) {
                    parser_node_st id = parser_find_child(el, "NODEID");
                    if (parser_get_type(id) == PARSER_INT && parser_get_int(id) == device->nodeid) {
                        obj = el;
                        break;
                    }
                }
            }
            parser_node_st v = parser_find_child(obj, "CAN IF VERSION");
            if (parser_get_type(v) == PARSER_INT) fv = (uint32_t)parser_get_int(v);
        }
        // Freed whether or not the file parsed.
        std::free(text);
    }
    uint32_t dv = find_read_device_revision(device);
    if (file_if) *file_if = fv;
    if (dev_if) *dev_if = dv;
    return dv != 0 && fv != 0 && dv != fv;
}

// The window's log strip shows the run's progress; without a window the title goes nowhere.
namespace {
// Without hooks, setting or resetting the title does nothing.
void (*title_set)(const char *title) = nullptr;
void (*title_reset)(void) = nullptr;
} // namespace

void loadparam_set_title_hooks(void (*set)(const char *title), void (*reset)(void))
{
    title_set = set;
    title_reset = reset;
}

void loadparam_set_title(const char *title)
{
    if (title_set) title_set(title);
}

void loadparam_reset_title(void)
{
    if (title_reset) title_reset();
}

bool loadparam_load_device_async(device_st *device, const char *file)
{
    // An over-long path sets the shared finished flag at once, so the window does not wait for a
    // task that never starts.
    if (file && std::strlen(file) >= sizeof async_load_file) {
        job_error("ERROR: the parameter file path '%s' is longer than %u characters; it is not loaded.\n", file,
                  (unsigned)sizeof async_load_file - 1);
        loadparam_state().finished = true;
        return false;
    }
    async_load_device = device;
    kr_copy_text(async_load_file, sizeof async_load_file, file);
    loadparam_state().finished = false;
    return start(device_task, "loadparam_task", &loadparam_state().finished);
}

bool loadparam_load_params_async(device_st **devices, uint32_t count)
{
    async_params_count = copy_devices(async_params_devs, devices, count);
    async_params_finished = false;
    return start(params_task, "loadparams_task", &async_params_finished);
}

bool loadparam_load_files_async(const char *const *files, uint32_t count)
{
    // The batch is cut to LOADPARAM_BATCH_MAX. One null or over-long path refuses the whole batch
    // before anything is copied.
    if (count > LOADPARAM_BATCH_MAX) count = LOADPARAM_BATCH_MAX;
    for (uint32_t i = 0; i < count; i++)
        if (!files || !files[i] || !path_fits(files[i])) {
            async_files_finished = true;
            return false;
        }
    for (uint32_t i = 0; i < count; i++) kr_copy_text(async_files[i], LOADPARAM_FILE_LEN, files[i]);
    async_file_count = count;
    // Cleared before the task starts, so a cancel left over from an earlier run does not stop this
    // one.
    loadparam_set_cancelled(false);
    async_files_finished = false;
    async_files_running = true;
    if (start(files_task, "loadfiles_task", &async_files_finished)) return true;
    // A task that failed to start leaves no running job to cancel.
    async_files_running = false;
    return false;
}

bool loadparam_load_system_async(device_st **devices, uint32_t count)
{
    async_sys_count = copy_devices(async_sys_devs, devices, count);
    async_sys_finished = false;
    return start(sys_task, "loadsys_task", &async_sys_finished);
}

bool loadparam_load_params_is_finished(void) { return async_params_finished; }
bool loadparam_load_files_is_finished(void) { return async_files_finished; }
bool loadparam_load_system_is_finished(void) { return async_sys_finished; }

void loadparam_load_files_cancel(void)
{
    // Acts only on a running file job, and only once per cancel.
    if (!async_files_running || loadparam_is_cancelled()) return;
    std::printf("Stopping the parameter load...\n");
    std::fflush(stdout);
    loadparam_set_cancelled(true);
    // A newline fed to a pending read lets a question waiting for input return. The question then
    // sees the cancel and stops.
    if (kr_stdin_is_waiting()) kr_stdin_feed("\n");
}

} // extern "C"
