// The joystick driver: received TXPDO values become the axes and buttons of a virtual controller, a task
// passes changed outputs to the back end every 10 ms; also the catalogue of a device's mappable objects
// and the `joystick` command.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/report.h"
#include "database/db.h"
#include "bus/find.h"
#include "system/package.h"
#include "joystick/joystick.h"
#include "kr_bytes.h"
#include "kr_canopen.h"
#include "kr_rtos.h"
#include "system/system.h"
#include "report/job.h"

namespace {

// The runtime state of one slot. It holds the mapping copied from the configuration, the last
// received value and its tick, and the output last computed and passed on. The CAN listener and
// the task write the volatile members while joystick_get_live reads them.
struct rt_slot_st {
    bool used;
    uint8_t size;
    bool is_signed;
    uint16_t pdo_cobid;
    uint8_t pdo_offset;
    int32_t min;
    int32_t max;
    int32_t threshold;
    bool invert;
    volatile int32_t value;
    volatile uint32_t value_tick; // 0: never
    volatile int32_t out;
    // The task rewrites this on every pass with whether the value was fresh. joystick_get_live
    // reports nothing while it is false.
    volatile bool out_valid;
    // The memset in start clears this, so the first pass sends every used slot to the back end,
    // even one whose output is 0.
    bool sent;
};

// Indices below JOYSTICK_AXIS_COUNT are axes and the rest are buttons. These are the same indices
// as the configuration's slots array.
rt_slot_st slots[JOYSTICK_SLOT_COUNT];
// running is true from a successful start until joystick_stop. task_run asks the task to go on.
// task_alive stays true until the task ends or a stop gives up waiting for it.
volatile bool running = false;
volatile bool task_run = false;
volatile bool task_alive = false;
// Each start has its own number; a task that finds another number current (after a stop that stopped
// waiting for it) ends without touching the back end again.
volatile uint32_t current_start = 0;
// This is the configuration generation the driver last acted on. joystick_step restarts the driver
// only when the generation differs.
uint32_t started_generation = 0;
// joystick_get_status returns this text. Every start, stop and failure rewrites it.
char status[256] = "Joystick driver is not configured";
// cmd_joystick fills this and joystick_job reads it. When it is empty, the job uses the active
// configuration as it stands.
char cmd_file[1024];

// Unsigned subtraction keeps the age right across a wrap of the tick counter: a value_tick of
// 0xFFFFFFF0 and a now of 0x10 give an age of 0x20. Tick 0 is kept for "never", which is why
// joystick_can_rx stores 1 in its place.
bool fresh(const rt_slot_st &s, uint32_t now)
{
    return s.used && s.value_tick != 0 && now - s.value_tick < JOYSTICK_VALUE_TIMEOUT_MS;
}

// An unused or stale slot yields 0. For an axis that is the middle of the clamped range, and for a
// button it means released.
int32_t slot_output(uint32_t index, const rt_slot_st &s, uint32_t now, bool *is_fresh)
{
    *is_fresh = fresh(s, now);
    if (!*is_fresh) return 0;
    if (index < JOYSTICK_AXIS_COUNT) return joystick_axis_output(s.value, s.min, s.max, s.invert);
    return joystick_button_output(s.value, s.threshold, s.invert);
}

// The task checks this before each slot and before the sync, so a stop or a newer start takes
// effect within one slot.
bool owns(uint32_t id) { return task_run && current_start == id; }

// Frames reach the driver only while the heartbeat monitor hears them: while a listen, terminal or
// flash job has them, the values go stale and the outputs return to 0.
void can_listener(void *, const kr_can_message_st *msg)
{
    if (find_monitor_hears()) joystick_can_rx(msg);
}

// The start number arrives through the task parameter. Each pass computes every slot's output from
// its latest value and passes on only what changed.
void joystick_task(void *param)
{
    const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param));
    // kr_rtos_task_delay_until advances wake by one step per pass, so passes keep a fixed period
    // however long the back-end calls take.
    uint32_t wake = kr_rtos_get_tick_count();
    while (owns(id)) {
        uint32_t now = kr_rtos_get_tick_count();
        bool any = false;
        for (uint32_t i = 0; i < JOYSTICK_SLOT_COUNT && owns(id); i++) {
            rt_slot_st &s = slots[i];
            bool is_fresh;
            int32_t out = slot_output(i, s, now, &is_fresh);
            s.out_valid = is_fresh;
            // A used slot is sent on its first pass and afterwards only when its output changes.
            // For example, an axis holding 1200 is passed once and then skipped until it moves.
            if (!s.used || (s.sent && out == s.out)) continue;
            s.out = out;
            s.sent = true;
            any = true;
            // Button slot i becomes button i - JOYSTICK_AXIS_COUNT, and any nonzero output counts
            // as pressed.
            if (i < JOYSTICK_AXIS_COUNT)
                jsdriver_set_axis(static_cast<uint8_t>(i), out);
            else
                jsdriver_set_button(static_cast<uint8_t>(i - JOYSTICK_AXIS_COUNT), out != 0);
        }
        // There is one sync per pass, and only when something was sent, so the back end takes all
        // of a pass's changes together.
        if (any && owns(id)) jsdriver_sync();
        kr_rtos_task_delay_until(&wake, JOYSTICK_STEP_MS);
    }
    // After a stop that gave up waiting, a later start may have set task_alive for its own task. A
    // task whose start number is no longer current must not clear it.
    if (current_start == id) task_alive = false;
    kr_rtos_task_delete(nullptr);
}

// The steps run in order: slots, back end, CAN listener, task. Each failure undoes only the steps
// already done, sets the status, warns, and leaves running false.
void start(const joystick_conf_st *conf)
{
    // Zeroing drops the values, ticks and sent flags of an earlier run. A configuration slot with
    // node id 0 stays unused.
    std::memset(slots, 0, sizeof slots);
    unsigned axes = 0, buttons = 0;
    for (uint32_t i = 0; i < JOYSTICK_SLOT_COUNT; i++) {
        const joystick_slot_st &c = conf->slots[i];
        if (!c.nodeid) continue;
        rt_slot_st &s = slots[i];
        s.used = true;
        s.size = c.size;
        s.is_signed = c.is_signed;
        s.pdo_cobid = c.cobid;
        s.pdo_offset = c.offset;
        s.min = c.min;
        s.max = c.max;
        s.threshold = c.threshold;
        s.invert = c.invert;
        if (i < JOYSTICK_AXIS_COUNT)
            axes++;
        else
            buttons++;
    }
    char err[160] = "";
    if (!jsdriver_open(conf->name, err, sizeof err)) {
        std::snprintf(status, sizeof status, "Joystick driver could not start: %s", err);
        job_warning("%s\n", status); // the command fails on it; the window goes on without the controller
        return;
    }
    if (kr_canopen_add_can_listener(can_listener) != ERR_NONE) {
        jsdriver_close();
        std::snprintf(status, sizeof status, "Joystick driver could not start: %s",
                      "the CANopen stack has no room for its CAN listener");
        job_warning("%s\n", status);
        return;
    }
    std::snprintf(status, sizeof status, "Joystick driver running (%s): %u axes, %u buttons", jsdriver_name(), axes,
                  buttons);
    print_text(stdout, "%s.\n", status);
    // The new start number is published before the task exists, so the task's first owns check
    // already matches it.
    uint32_t id = current_start + 1;
    current_start = id;
    // joystick_can_rx ignores frames until running is set, even though the listener is already
    // installed.
    running = true;
    task_run = true;
    task_alive = true;
    if (kr_rtos_task_create(joystick_task, "joystick", 40960, reinterpret_cast<void *>(static_cast<uintptr_t>(id)), 2,
                            nullptr) != KR_RTOS_PASS) {
        // The listener and the back end are undone in the reverse order of their setup.
        task_run = false;
        task_alive = false;
        running = false;
        kr_canopen_remove_can_listener(can_listener);
        jsdriver_close();
        std::snprintf(status, sizeof status, "Joystick driver could not start: %s", "its task could not be created");
        job_warning("%s\n", status);
    }
    std::fflush(stdout);
}

} // namespace

// The value is mapped linearly from min..max onto 65534 steps, shifted down by JOYSTICK_AXIS_MAX
// and clamped to ±JOYSTICK_AXIS_MAX. 64-bit arithmetic keeps wide ranges from overflowing. With
// min 0, max 1000 and value 250, d * 65534 / span is 16383 before the shift. A min above max
// reverses the direction: min 1000, max 0 and value 250 give 49150.
int32_t joystick_axis_output(int32_t value, int32_t min, int32_t max, bool invert)
{
    int64_t span = static_cast<int64_t>(max) - min;
    if (span == 0) return 0;
    int64_t d = static_cast<int64_t>(value) - min;
    int64_t out = d * 65534 / span - JOYSTICK_AXIS_MAX;
    if (out > JOYSTICK_AXIS_MAX) out = JOYSTICK_AXIS_MAX;
    if (out < -JOYSTICK_AXIS_MAX) out = -JOYSTICK_AXIS_MAX;
    return static_cast<int32_t>(invert ? -out : out);
}

// With threshold 1, a value of 0 gives 0, or 1 when inverted. Any value at or above the threshold
// is pressed.
int32_t joystick_button_output(int32_t value, int32_t threshold, bool invert)
{
    bool pressed = value >= threshold;
    return (pressed != invert) ? 1 : 0;
}

// The task is given up to JOYSTICK_STOP_TIMEOUT_MS, polled in 10 ms steps. When nothing is
// running, both blocks are skipped.
void joystick_stop(void)
{
    if (task_alive) {
        task_run = false;
        for (uint32_t waited = 0; task_alive && waited < JOYSTICK_STOP_TIMEOUT_MS; waited += 10) kr_rtos_task_delay(10);
        // A task still inside a back-end call no longer belongs to any start from here on.
        current_start = current_start + 1;
        task_alive = false;
    }
    task_run = false;
    if (running) {
        running = false;
        // running is cleared first so that joystick_can_rx ignores frames that still arrive before
        // the listener is removed and the back end closes.
        kr_canopen_remove_can_listener(can_listener);
        jsdriver_close();
        std::snprintf(status, sizeof status, "Joystick driver stopped");
        print_text(stdout, "%s.\n", status);
        std::fflush(stdout);
    }
}

// This acts only when the generation has moved. Setting any configuration, even the same one
// again, therefore restarts the driver on the next call.
void joystick_step(void)
{
    uint32_t gen = joystick_get_generation();
    if (gen == started_generation) return;
    started_generation = gen;
    joystick_stop();
    if (joystick_has_conf())
        start(joystick_get_conf());
    else
        std::snprintf(status, sizeof status, "Joystick driver is not configured");
}

bool joystick_is_running(void) { return running; }

const char *joystick_get_status(void) { return status; }

// This returns false while stopped, for an out-of-range or unused slot, and until the task has
// seen a fresh value. Either pointer may be null.
bool joystick_get_live(uint8_t slot, int32_t *raw, int32_t *output)
{
    if (!running || slot >= JOYSTICK_SLOT_COUNT || !slots[slot].used || !slots[slot].out_valid) return false;
    if (raw) *raw = slots[slot].value;
    if (output) *output = slots[slot].out;
    return true;
}

// Only standard frames count. Every used slot with a matching COB-ID takes its bytes from the
// frame, so one frame can feed several slots. A frame too short for a slot leaves that slot's
// value, which then goes stale.
void joystick_can_rx(const kr_can_msg_st *msg)
{
    if (!running || !msg || msg->type != CAN_STD) return;
    uint32_t tick = kr_rtos_get_tick_count();
    if (tick == 0) tick = 1;
    for (rt_slot_st &s : slots) {
        if (!s.used || s.pdo_cobid != msg->id || s.pdo_offset + s.size > msg->data_length) continue;
        uint32_t raw = kr_get_le(msg->data + s.pdo_offset, s.size);
        int32_t v;
        // Signed 1- and 2-byte values are sign-extended: raw 0xFF read as signed 8 bit gives -1,
        // and as unsigned gives 255.
        if (s.is_signed && s.size == 1)
            v = static_cast<int8_t>(raw);
        else if (s.is_signed && s.size == 2)
            v = static_cast<int16_t>(raw);
        else
            v = static_cast<int32_t>(raw);
        s.value = v;
        s.value_tick = tick;
    }
}

// ---- Catalogue ----

uint16_t joystick_cobid_from_text(const char *text, uint8_t nodeid)
{
    // A result of 0 means no usable COB-ID. "TXPDOn" for n from 1 to 4 gives 0x80 + n * 0x100, so
    // TXPDO2 with NODEID and node 5 gives 0x285. Any other text goes through strtol's base
    // detection and must fall in 1 ... 2047 before the node id is added.
    if (!text || std::strstr(text, "DISABLED")) return 0;
    bool add_node = std::strstr(text, "NODEID") != nullptr;
    const char *t = std::strstr(text, "TXPDO");
    if (t) {
        // d is the character right after "TXPDO".
        char d = t[5];
        if (d >= '1' && d <= '4') return static_cast<uint16_t>(0x80 + 0x100 * (d - '0') + (add_node ? nodeid : 0));
    }
    char *end = nullptr;
    long v = std::strtol(text, &end, 0);
    if (end == text || v < 1 || v > 2047) return 0;
    return static_cast<uint16_t>(v + (add_node ? nodeid : 0));
}

namespace {

// This is a growable array whose caller frees items. Capacity runs 256, 512, ... 32768; the next
// doubling would pass 65535, so push sets full and refuses. That caps the count at 32768, which
// fits the uint16 count returned to callers.
struct obj_list {
    joystick_obj_st *items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    bool full = false;
    bool push(const joystick_obj_st &o)
    {
        if (full) return false;
        if (count == capacity) {
            uint32_t next = capacity ? capacity * 2 : 256;
            if (next > 65535) {
                full = true;
                return false;
            }
            void *p = std::realloc(items, next * sizeof *items);
            if (!p) {
                full = true;
                return false;
            }
            items = static_cast<joystick_obj_st *>(p);
            capacity = next;
        }
        items[count++] = o;
        return true;
    }
};

// These are the full range of the type. A 4-byte unsigned maximum is held at INT32_MAX because the
// limits are int32.
void default_limits(uint8_t size, bool is_signed, int32_t *min, int32_t *max)
{
    if (size == 1) {
        *min = is_signed ? -128 : 0;
        *max = is_signed ? 127 : 255;
    } else if (size == 2) {
        *min = is_signed ? -32768 : 0;
        *max = is_signed ? 32767 : 65535;
    } else {
        *min = is_signed ? INT32_MIN : 0;
        *max = INT32_MAX;
    }
}

// The database keeps an integer as its decimal text beside the value; any other text is not one.
int32_t db_int(const dbvalue_st &v, int32_t fallback)
{
    if (!dbvalue_is_set(&v) || !v.value_str) return fallback;
    char text[16];
    // A value_int of 42 stored beside "42" gives 42. Beside text such as "0x2A", the result is the
    // fallback.
    std::snprintf(text, sizeof text, "%" PRIi32, v.value_int);
    return std::strcmp(text, v.value_str) == 0 ? v.value_int : fallback;
}

} // namespace

// The first pass collects every 1-, 2- or 4-byte object that is not a string, with array members
// at sub-indices from 1. The second walks each TXPDO's mappings and keeps each mapped candidate
// with its COB-ID and byte offset. The caller frees the result; it is nullptr with a count of 0
// when nothing is mapped.
joystick_obj_st *joystick_catalog_from_db(const db_st *db, uint8_t nodeid, uint16_t *count)
{
    if (count) *count = 0;
    if (!db) return nullptr;
    obj_list cand, result;
    const db_obj_st *objs = db->objects_buffer;
    for (uint32_t i = 0; i < db->objects.len && !cand.full; i++) {
        const db_obj_st &o = objs[i];
        uint8_t size = canopen_type_width(o.obj.type);
        if (o.obj.type == CANOPEN_STRING || (size != 1 && size != 2 && size != 4)) continue;
        joystick_obj_st c{};
        c.size = size;
        c.is_signed = std::strstr(o.type_str, "SIGNED") && !std::strstr(o.type_str, "UNSIGNED");
        c.mindex = o.obj.main_index;
        int32_t dmin, dmax;
        default_limits(size, c.is_signed, &dmin, &dmax);
        const char *name = o.name.type == DBVALUE_STRING && o.name.value_str ? o.name.value_str : "";
        if (canopen_type_is_array(o.obj.type)) {
            uint32_t sub = 1;
            // Sub-indices run from 1 up to 255, and any further children are not listed.
            for (const db_array_child_st *ch = o.child_ptr; ch && sub <= 255; ch = ch->next_sibling, sub++) {
                joystick_obj_st m = c;
                const char *mname = ch->name.type == DBVALUE_STRING && ch->name.value_str ? ch->name.value_str : "";
                std::snprintf(m.name, sizeof m.name, "%s: %s", name, mname);
                m.sindex = static_cast<uint8_t>(sub);
                m.min = db_int(ch->min, dmin);
                m.max = db_int(ch->max, dmax);
                if (!cand.push(m)) break;
            }
        } else {
            kr_copy_text(c.name, sizeof c.name, name);
            c.sindex = o.obj.sub_index;
            c.min = db_int(o.min, dmin);
            c.max = db_int(o.max, dmax);
            cand.push(c);
        }
    }
    for (uint32_t p = 0; p < db->txpdos.len && !result.full; p++) {
        const db_txpdo_st &pdo = db->txpdo_buffer[p];
        uint16_t cobid = joystick_cobid_from_text(pdo.cobid, nodeid);
        if (cobid == 0) continue;
        uint32_t offset = 0;
        // Mapping lengths are compared with object sizes in bytes, and offsets accumulate: lengths
        // 2, 2 and 1 place objects at 0, 2 and 4. A zero length, or one reaching past 8 bytes,
        // ends that PDO.
        for (const canopen_pdo_mapping_st &m : pdo.mappings.mappings) {
            if (m.length == 0 || offset + m.length > 8) break;
            // The first matching candidate is taken. An object mapped into two PDOs yields two
            // entries.
            for (uint32_t c = 0; c < cand.count; c++) {
                const joystick_obj_st &o = cand.items[c];
                if (o.mindex != m.main_index || o.sindex != m.sub_index || o.size != m.length) continue;
                joystick_obj_st r = o;
                r.pdo_cobid = cobid;
                r.pdo_offset = static_cast<uint8_t>(offset);
                result.push(r);
                break;
            }
            offset += m.length;
        }
    }
    std::free(cand.items);
    if (result.count == 0) {
        std::free(result.items);
        return nullptr;
    }
    if (count) *count = static_cast<uint16_t>(result.count);
    return result.items;
}

// The device database is loaded into the shared dev_db and released again whatever the catalogue's
// result.
joystick_obj_st *joystick_catalog_build(device_st *device, uint16_t *count)
{
    if (count) *count = 0;
    if (!device || !system_load_device_database(device)) return nullptr;
    joystick_obj_st *r = joystick_catalog_from_db(&dev_db, device->nodeid, count);
    db_deinit(&dev_db);
    return r;
}

// The memset comes first, so a null device or object leaves the slot unused, with node id 0. The
// second parameter is not used.
void joystick_slot_set_obj(joystick_slot_st *slot, uint8_t, const device_st *device, const joystick_obj_st *obj)
{
    if (!slot) return;
    std::memset(slot, 0, sizeof *slot);
    if (!device || !obj) return;
    slot->nodeid = device->nodeid;
    // The label is cut to the field. The memset leaves its terminator in place.
    const char *label = device->devname[0] ? device->devname : device->name;
    size_t n = std::min(std::strlen(label), sizeof slot->device - 1);
    std::memcpy(slot->device, label, n);
    kr_copy_text(slot->object, sizeof slot->object, obj->name);
    slot->mindex = obj->mindex;
    slot->sindex = obj->sindex;
    slot->size = obj->size;
    slot->is_signed = obj->is_signed;
    slot->min = obj->min;
    slot->max = obj->max;
    slot->cobid = obj->pdo_cobid;
    slot->offset = obj->pdo_offset;
    // A range that spans 1, such as 0 ... 255, gets threshold 1. Otherwise the maximum is the
    // threshold: 10 ... 20 gives 20.
    slot->threshold = (obj->min < 1 && obj->max > 0) ? 1 : obj->max;
    slot->invert = false;
}

// ---- The `joystick` command ----

namespace {

void joystick_job(void *)
{
    if (cmd_file[0]) {
        // This is static, so the large structure does not sit on the job task's stack.
        // joystick_set_conf copies it.
        static joystick_conf_st conf;
        if (!joystick_conf_read(&conf, cmd_file)) {
            job_error("ERROR: %s; the joystick driver does not start.\n", joystick_conf_read_failure());
            return;
        }
        joystick_set_conf(&conf);
    }
    if (!joystick_has_conf()) {
        job_error_plain("No joystick configuration: give a system file with one (--sys) or a joystick configuration "
                        "file.\n");
        return;
    }
    // An earlier listen, terminal or flash job may have the frames; without the monitor's the driver
    // would hear nothing.
    find_start_monitor();
    find_reinstall_monitor();
    joystick_step();
    if (!joystick_is_running()) {
        // The driver said why it could not start; in the window that is no failed job.
        job_failed();
        return;
    }
    std::printf("Press Ctrl-C to stop.\n");
    std::fflush(stdout);
    // The job stays here while the driver runs; the driver's own task does the work.
    for (;;) kr_rtos_task_delay(100);
}

} // namespace

// An over-long name is refused rather than cut short. The job runs later on its own task and reads
// cmd_file then.
bool cmd_joystick(const char *arg)
{
    if (arg && std::strlen(arg) >= sizeof cmd_file) {
        job_error("ERROR: the joystick configuration file name is longer than %u characters.\n",
                  static_cast<unsigned>(sizeof cmd_file - 1));
        return false;
    }
    kr_copy_text(cmd_file, sizeof cmd_file, arg);
    return add_task(joystick_job);
}

// A system package carries the joystick configuration: the package reads it through this.
[[maybe_unused]] const bool joystick_package_hooked = (package_set_joystick_loader(joystick_load_from_dir), true);
