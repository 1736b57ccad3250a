// The joystick driver: scaling, the catalogue of database files, and the driver under the scheduler with
// a recording back end, fed by TXPDO frames over the virtual bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/db.h"
#include "bus/find.h"
#include "joystick/joystick.h"
#include "run/main.h"
#include "kr_canopen.h"
#include "kr_rtos.h"
#include "sim_setup.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

// The expectations pin the axis scaling: a raw value inside [min, max] maps linearly onto
// -32767..32767, values past either end clamp, and invert swaps the ends. For example, 250 in the
// reversed range 1000..0 is three quarters of the way, giving 16383.
TEST(JoystickScaling, AxesButtonsCobidsAndSlotFilling)
{
    EXPECT_EQ(joystick_axis_output(0, 0, 1000, false), -32767);
    EXPECT_EQ(joystick_axis_output(500, 0, 1000, false), 0);
    EXPECT_EQ(joystick_axis_output(1000, 0, 1000, false), 32767);
    EXPECT_EQ(joystick_axis_output(2000, 0, 1000, false), 32767);
    EXPECT_EQ(joystick_axis_output(-2000, 0, 1000, false), -32767);
    EXPECT_EQ(joystick_axis_output(0, 0, 1000, true), 32767);
    EXPECT_EQ(joystick_axis_output(2000, 0, 1000, true), -32767);
    // An empty range (min equal to max) gives the centre, 0, whatever the raw value is.
    EXPECT_EQ(joystick_axis_output(7, 5, 5, false), 0);
    // The widest possible int32 range must still reach both full-scale ends.
    EXPECT_EQ(joystick_axis_output(INT32_MAX, INT32_MIN, INT32_MAX, false), 32767);
    EXPECT_EQ(joystick_axis_output(INT32_MIN, INT32_MIN, INT32_MAX, false), -32767);
    EXPECT_EQ(joystick_axis_output(0, 1000, 0, false), 32767) << "max below min reverses";
    EXPECT_EQ(joystick_axis_output(250, 1000, 0, false), 16383);
    // A button reads pressed when the raw value is at or above its threshold, and invert flips the
    // result; -3 against threshold -2 is below it and so stays 0.
    EXPECT_EQ(joystick_button_output(0, 1, false), 0);
    EXPECT_EQ(joystick_button_output(1, 1, false), 1);
    EXPECT_EQ(joystick_button_output(5, 1, false), 1);
    EXPECT_EQ(joystick_button_output(0, 1, true), 1);
    EXPECT_EQ(joystick_button_output(-3, -2, false), 0);

    // The back-end conversion sends -32767..32767 to 0..32768, with the centre at 16384.
    EXPECT_EQ(jsdriver_axis_to_device(-32767), 0);
    EXPECT_EQ(jsdriver_axis_to_device(0), 16384);
    EXPECT_EQ(jsdriver_axis_to_device(32767), 32768);

    // A named base TXPDOn plus NODEID resolves with the given node: TXPDO2 is 0x280, plus 0x10
    // gives 0x290. Any *NODEID suffix adds the node, DISABLED or 0 give 0, an unknown TXPDO5 or a
    // base past 0x7FF is refused as 0, and a leading 0 reads as octal (0200 is 0x80).
    EXPECT_EQ(joystick_cobid_from_text("TXPDO2 + NODEID", 0x10), 0x290);
    EXPECT_EQ(joystick_cobid_from_text("0x1A0", 5), 0x1A0);
    EXPECT_EQ(joystick_cobid_from_text("0x1A0 + DRIVE_NODEID", 5), 0x1A5);
    EXPECT_EQ(joystick_cobid_from_text("0x180 + NODEID DISABLED", 5), 0);
    EXPECT_EQ(joystick_cobid_from_text("0", 5), 0);
    EXPECT_EQ(joystick_cobid_from_text("TXPDO5", 5), 0);
    EXPECT_EQ(joystick_cobid_from_text("0x800", 5), 0);
    EXPECT_EQ(joystick_cobid_from_text("0x7FF + NODEID", 5), 0x804) << "the sum may pass 2047";
    EXPECT_EQ(joystick_cobid_from_text("0200", 0), 0x80) << "octal";

    // A package name of 120 characters checks that the slot's device field is cut to 63.
    device_st d{};
    d.nodeid = 0x22;
    std::snprintf(d.name, sizeof d.name, "%s", std::string(120, 'p').c_str());
    joystick_obj_st o{};
    std::snprintf(o.name, sizeof o.name, "lever");
    o.mindex = 0x2100;
    o.sindex = 3;
    o.size = 2;
    o.is_signed = true;
    o.min = -100;
    o.max = 100;
    o.pdo_cobid = 0x1A2;
    o.pdo_offset = 6;
    joystick_slot_st s;
    // Filling the slot with 0xAB shows that joystick_slot_set_obj sets each field the checks below
    // read, whatever was there before.
    std::memset(&s, 0xAB, sizeof s);
    joystick_slot_set_obj(&s, 9, &d, &o);
    EXPECT_EQ(s.nodeid, 0x22);
    EXPECT_EQ(std::string(s.device), std::string(63, 'p')) << "package name, cut";
    EXPECT_STREQ(s.object, "lever");
    EXPECT_EQ(s.cobid, 0x1A2);
    EXPECT_EQ(s.offset, 6);
    EXPECT_EQ(s.threshold, 1);
    EXPECT_FALSE(s.invert);
    // Once devname is set, it is used in place of the package name.
    std::snprintf(d.devname, sizeof d.devname, "Pump");
    o.min = 10;
    o.max = 50;
    joystick_slot_set_obj(&s, 9, &d, &o);
    EXPECT_STREQ(s.device, "Pump");
    // With min 10 and max 50, 1 lies outside the range, so the threshold becomes the maximum. With
    // -50..0 that maximum is 0.
    EXPECT_EQ(s.threshold, 50) << "a range without 1 presses at its maximum";
    o.min = -50;
    o.max = 0;
    joystick_slot_set_obj(&s, 9, &d, &o);
    EXPECT_EQ(s.threshold, 0);
}

// The database has four TXPDOs: pos and dir on 0x180 plus the node, big mapped twice on 0x280,
// keys subindices 2 then 1 on 0x380, and one DISABLED PDO that must add nothing.
TEST(JoystickCatalogue, DatabaseFile)
{
    scratch_dir scratch("kr_jscat.");
    fs::path dir = scratch.path;
    std::ofstream(dir / "db.json") << R"({
    "DEV": "Lever", "NODEID": 16,
    "OBJ_DICT": [
        {"name": "pos", "index": "0x2000", "type": "CANOPEN_UNSIGNED16", "permissions": "CANOPEN_RW",
         "subindex": 0, "min": 0, "max": 1000, "default": 1, "dataptr": "&a"},
        {"name": "dir", "index": "0x2001", "type": "CANOPEN_SIGNED8", "permissions": "CANOPEN_RW",
         "subindex": 0, "min": -128, "max": 127, "default": 0, "dataptr": "&b"},
        {"name": "big", "index": "0x2002", "type": "CANOPEN_UNSIGNED32", "permissions": "CANOPEN_RW",
         "subindex": 0, "min": 0, "max": 4294967295, "default": 0, "dataptr": "&c"},
        {"name": "label", "index": "0x2003", "type": "CANOPEN_STRING", "permissions": "CANOPEN_RW",
         "subindex": 0, "default": "x", "stringsize": 8, "dataptr": "d"},
        {"name": "keys", "index": "0x2010", "type": "CANOPEN_ARRAYSIGNED16", "permissions": "CANOPEN_RO",
         "dataptr": "keys", "data": [{"name": "K1", "default": 0}, {"name": "K2", "default": 0, "min": -5, "max": 5}]}
    ],
    "TXPDO": [
        {"cobid": "0x180 + LEVER_NODEID", "transmission": "ASYNC", "inhibittime": 0, "eventtimer": 0,
         "mappings": [{"param": "pos"}, {"param": "dir"}]},
        {"cobid": "0x280 + LEVER_NODEID", "transmission": "ASYNC", "inhibittime": 0, "eventtimer": 0,
         "mappings": [{"param": "big"}, {"param": "big"}]},
        {"cobid": "0x380 + LEVER_NODEID", "transmission": "ASYNC", "inhibittime": 0, "eventtimer": 0,
         "mappings": [{"param": "keys", "subindex": 2}, {"param": "keys", "subindex": 1}]},
        {"cobid": "DISABLED", "transmission": "ASYNC", "inhibittime": 0, "eventtimer": 0, "mappings": [{"param": "pos"}]}
    ]})";
    // The loader's messages are kept and shown only when the load fails.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool loaded = cmd_db((dir / "db.json").c_str());
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << out;
    // The loader refuses mappings past 8 bytes; one that got there anyway contributes only what fits.
    ASSERT_EQ(dev.db.txpdos.len, 4);
    // A 2-byte mapping of pos is added behind the two 4-byte mappings of big, which already fill
    // the frame's 8 bytes.
    dev.db.txpdo_buffer[1].mappings.mappings[2] = {0x2000, 0, 2};
    uint16_t n = 0;
    // The catalogue is built for node 0x10, so each cobid resolves with it: 0x180 + 0x10 = 0x190.
    // There are six entries: pos, dir, big, big, K2, K1. Names come back in upper case.
    joystick_obj_st *cat = joystick_catalog_from_db(&dev.db, 0x10, &n);
    ASSERT_NE(cat, nullptr);
    ASSERT_EQ(n, 6);
    EXPECT_STREQ(cat[0].name, "POS");
    EXPECT_EQ(cat[0].pdo_cobid, 0x190);
    EXPECT_EQ(cat[0].pdo_offset, 0);
    EXPECT_EQ(cat[0].size, 2);
    EXPECT_FALSE(cat[0].is_signed);
    EXPECT_EQ(cat[0].max, 1000);
    // dir follows the 2-byte pos, so it sits at offset 2.
    EXPECT_EQ(cat[1].pdo_offset, 2);
    EXPECT_EQ(cat[1].size, 1);
    EXPECT_TRUE(cat[1].is_signed);
    EXPECT_EQ(cat[1].min, -128);
    EXPECT_EQ(cat[1].max, 127);
    // Both mappings of big are listed, at offsets 0 and 4, and the UNSIGNED32 maximum 4294967295
    // is clamped.
    for (int i : {2, 3}) {
        EXPECT_EQ(cat[i].mindex, 0x2002);
        EXPECT_EQ(cat[i].pdo_cobid, 0x290);
        EXPECT_EQ(cat[i].min, 0);
        EXPECT_EQ(cat[i].max, INT32_MAX) << "unsigned 32-bit stops at the signed limit";
    }
    EXPECT_EQ(cat[3].pdo_offset, 4) << "pos would pass 8 bytes and is left out";
    // Entries keep the mapping order, so subindex 2 (K2) comes first and carries its own -5..5
    // limits. K1 has no limits and gets the full SIGNED16 range.
    EXPECT_EQ(cat[4].mindex, 0x2010);
    EXPECT_EQ(cat[4].sindex, 2);
    EXPECT_EQ(cat[4].pdo_cobid, 0x390);
    EXPECT_EQ(cat[4].pdo_offset, 0);
    EXPECT_EQ(cat[4].min, -5);
    EXPECT_EQ(cat[4].max, 5);
    EXPECT_NE(std::string(cat[4].name).find("K2"), std::string::npos) << cat[4].name;
    EXPECT_EQ(cat[5].sindex, 1);
    EXPECT_EQ(cat[5].pdo_offset, 2);
    EXPECT_EQ(cat[5].min, -32768);
    EXPECT_EQ(cat[5].max, 32767);
    // The caller frees the catalogue, and the database loaded into the global dev is released so
    // later tests start empty.
    std::free(cat);
    db_deinit(&dev.db);
}

// ---- The driver under the scheduler ----

struct call_st {
    char kind; // o(pen) c(lose) a(xis) b(utton) s(ync)
    // For axes this is the axis number and for buttons the button number counted from 0; it is 0
    // for open, close and sync.
    int index;
    int32_t value;
    // The tick at recording time, used to measure the stale-input timeout.
    uint32_t tick;
    // The task that made the call, which tells an old driver task from its replacement.
    kr_rtos_task_handle_t task;
};
// Every back-end call in order, appended by the driver task and scanned by driver_job.
std::vector<call_st> calls;
// When set, rec_open refuses with a message, which must then appear in the driver status.
bool fail_open = false;
// A one-shot delay: the next axis call sleeps this long and then records 'A'.
uint32_t block_axis_ms = 0;
// The name passed to open, checked against the configuration's name.
std::string opened_name;

void rec(char kind, int index, int32_t value)
{
    calls.push_back({kind, index, value, kr_rtos_get_tick_count(), kr_rtos_current_task()});
}
// The name is stored even on refusal, but only a successful open records an 'o'.
bool rec_open(const char *name, char *err, size_t len)
{
    opened_name = name;
    if (fail_open) {
        std::snprintf(err, len, "the recorder refuses");
        return false;
    }
    rec('o', 0, 0);
    return true;
}
void rec_close(void) { rec('c', 0, 0); }
const char *rec_name(void) { return "recorder"; }
// The delay is cleared before sleeping, so exactly one axis call blocks and the next generation's
// calls run at once.
void rec_axis(uint8_t axis, int32_t value)
{
    rec('a', axis, value);
    if (block_axis_ms) {
        uint32_t ms = block_axis_ms;
        block_axis_ms = 0;
        kr_rtos_task_delay(ms);
        rec('A', axis, value); // the call returned
    }
}
void rec_button(uint8_t index, bool pressed) { rec('b', index, pressed); }
void rec_sync(void) { rec('s', 0, 0); }
// The member order is open, close, name, axis, button, sync. The name "recorder" appears in the
// driver's status text.
const jsdriver_ops_st recorder = {rec_open, rec_close, rec_name, rec_axis, rec_button, rec_sync};

// The test's own client on the virtual bus, through which the TXPDO frames are injected.
sim_client_st g_peer;

// Ends the whole child process with code 1, which EXPECT_EXIT reports as a failure. Before that it
// dumps every recorded call for diagnosis.
[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "FAIL: %s\n", why.c_str());
    for (const call_st &c : calls) std::fprintf(stderr, "  %c %d %d @%u\n", c.kind, c.index, (int)c.value, c.tick);
    std::fflush(stderr);
    std::_Exit(1);
}
#define CHECK(cond)               \
    do {                          \
        if (!(cond)) fail(#cond); \
    } while (0)

void send(uint32_t id, std::vector<uint8_t> bytes, bool ext = false)
{
    sim_frame_st f = sim_frame_make(id, bytes.data(), static_cast<uint8_t>(bytes.size()));
    // Marks the frame as extended, which the driver must ignore even when the id matches a slot.
    if (ext) f.kind = SIM_FRAME_EXT;
    if (!sim_client_send(g_peer, f)) fail("send");
}

// Waits until the calls from index `from` on hold a call of this kind and index; its position or -1.
int wait_call(size_t from, char kind, int index, uint32_t timeout_ms = 5000)
{
    // Polls every 5 ms and returns the first match at or after from. A timeout of 0 checks exactly
    // once.
    for (uint32_t waited = 0; waited <= timeout_ms; waited += 5) {
        for (size_t i = from; i < calls.size(); i++)
            if (calls[i].kind == kind && calls[i].index == index) return static_cast<int>(i);
        kr_rtos_task_delay(5);
    }
    return -1;
}

// Every test slot is on node 0x10 with range 0..1000 and threshold 1, so 1000 is full deflection.
joystick_slot_st slot(uint16_t cobid, uint8_t offset, uint8_t size, bool is_signed)
{
    joystick_slot_st s{};
    s.nodeid = 0x10;
    s.cobid = cobid;
    s.offset = offset;
    s.size = size;
    s.is_signed = is_signed;
    s.min = 0;
    s.max = 1000;
    s.threshold = 1;
    return s;
}

// Runs as a scheduler task and plays the whole scenario in sequence. Each stage builds on the
// driver state the one before left, and success is _Exit(0).
void driver_job(void *)
{
    // A null return means the CAN set-up succeeded.
    if (kr_can_set_up(true) != nullptr) fail("CAN");
    find_start_monitor();
    joystick_conf_st c;
    joystick_conf_reset(&c);
    std::snprintf(c.name, sizeof c.name, "pit lever");
    // Slots 0 and 1 read the same two bytes, with 1 inverted, so one value drives the two axes to
    // opposite ends.
    c.slots[0] = slot(0x190, 0, 2, false);
    c.slots[1] = slot(0x190, 0, 2, false);
    c.slots[1].invert = true;
    c.slots[2] = slot(0x290, 4, 4, false);
    // Slots from 8 on are buttons, numbered from 0 at the back end, so slot 8 is button index 0.
    c.slots[8] = slot(0x190, 2, 1, true); // button 1
    c.slots[9] = slot(0x190, 3, 2, true); // button 2, threshold -1
    c.slots[9].threshold = -1;
    c.slots[10] = slot(0x190, 2, 1, false); // button 3, threshold 200, inverted
    c.slots[10].threshold = 200;
    c.slots[10].invert = true;
    // Setting the configuration alone starts nothing; the following step applies it.
    joystick_set_conf(&c);
    joystick_step();
    CHECK(joystick_is_running());
    // Slots 0 to 2 make the 3 axes and slots 8 to 10 the 3 buttons.
    CHECK(std::string(joystick_get_status()) == "Joystick driver running (recorder): 3 axes, 3 buttons");
    CHECK(opened_name == "pit lever");

    // The first pass sends every used slot once, centred and released, then one sync.
    CHECK(wait_call(0, 's', 0) >= 0);
    // This pause lets any extra call arrive before the exact sequence is compared.
    kr_rtos_task_delay(100);
    {
        std::vector<char> kinds;
        for (const call_st &k : calls) kinds.push_back(k.kind);
        CHECK((kinds == std::vector<char>{'o', 'a', 'a', 'a', 'b', 'b', 'b', 's'}));
        // Axis 0 is centred, and both button 1 and the inverted button 3 start released, so the
        // first pass ignores invert.
        CHECK(calls[1].value == 0 && calls[4].value == 0 && calls[6].value == 0);
    }

    // One frame feeds five slots: 1000 unsigned; 0xFF signed is -1; 0xFFFE signed is -2.
    size_t mark = calls.size();
    // Values are read little-endian: E8 03 is 1000 at offset 0, FF at offset 2 is -1 signed or 255
    // unsigned, and FE FF at offset 3 is -2 signed.
    send(0x190, {0xE8, 0x03, 0xFF, 0xFE, 0xFF, 0, 0, 0});
    int sync = wait_call(mark, 's', 0);
    CHECK(sync >= 0);
    kr_rtos_task_delay(100);
    {
        // axis 0 up, axis 1 (inverted) down, button 1 stays released (-1 < 1), button 2 (-2 < -1) stays
        // released, button 3 (255 >= 200, inverted) released: only the two axes change.
        std::vector<call_st> got(calls.begin() + static_cast<long>(mark), calls.end());
        // Only outputs that changed are sent, followed by one sync.
        CHECK(got.size() == 3);
        CHECK(got[0].kind == 'a' && got[0].index == 0 && got[0].value == 32767);
        CHECK(got[1].kind == 'a' && got[1].index == 1 && got[1].value == -32767);
        CHECK(got[2].kind == 's');
        int32_t raw, out;
        CHECK(joystick_get_live(8, &raw, &out) && raw == -1 && out == 0);
        CHECK(joystick_get_live(9, &raw, &out) && raw == -2 && out == 0);
        CHECK(joystick_get_live(10, &raw, &out) && raw == 255 && out == 0);
        // Slot 3 has no configuration and 40 is past the slots, so both report no live value.
        CHECK(!joystick_get_live(3, &raw, &out)); // unused
        CHECK(!joystick_get_live(40, &raw, &out));
    }

    // Too short for offset 4 size 4, and an extended frame: nothing. Then a full frame moves axis 2.
    mark = calls.size();
    // Six bytes cannot hold 4 bytes at offset 4, which needs 8.
    send(0x290, {1, 2, 3, 4, 0xE8, 0x03});
    send(0x190, {0, 0, 0, 0, 0, 0, 0, 0}, true);
    send(0x290, {0, 0, 0, 0, 0xE8, 0x03, 0, 0});
    // The bus keeps the order: the full frame's call is the first after the two.
    CHECK(wait_call(mark, 'a', 2) == static_cast<int>(mark));
    CHECK(calls[static_cast<size_t>(wait_call(mark, 'a', 2))].value == 32767);

    // Button 2 pressed by a value at its threshold; keep it fresh for a while, then go silent: 1 s after
    // the last frame everything is centred and released, inverted ones included.
    mark = calls.size();
    uint32_t last = 0;
    for (int i = 0; i < 5; i++) {
        // Byte 05 presses button 1 (5 >= 1) and, being below 200, presses inverted button 3. FF FF
        // at offset 3 is -1, which meets button 2's threshold of -1.
        send(0x190, {0xE8, 0x03, 0x05, 0xFF, 0xFF, 0, 0, 0});
        last = kr_rtos_get_tick_count();
        kr_rtos_task_delay(100);
    }
    int b2 = wait_call(mark, 'b', 1);
    CHECK(b2 >= 0 && calls[static_cast<size_t>(b2)].value == 1);
    int b1 = wait_call(mark, 'b', 0);
    CHECK(b1 >= 0 && calls[static_cast<size_t>(b1)].value == 1);
    size_t before_stale = calls.size();
    // After the frames stop, the driver must re-send axis 0 centred within 3 s. The check below
    // puts this between 990 and 1500 ms after the last frame.
    int centred = wait_call(before_stale, 'a', 0, 3000);
    CHECK(centred >= 0);
    uint32_t after = calls[static_cast<size_t>(centred)].tick - last;
    if (after < 990 || after > 1500) fail("centred after " + std::to_string(after) + " ms");
    kr_rtos_task_delay(100);
    // Every output sent after the timeout is 0: axes centred and buttons released.
    for (size_t i = before_stale; i < calls.size(); i++)
        if (calls[i].kind == 'a' || calls[i].kind == 'b') CHECK(calls[i].value == 0);
    CHECK(wait_call(before_stale, 'a', 1) >= 0); // inverted axis back to 0 as well
    CHECK(wait_call(before_stale, 'b', 0) >= 0);

    // A new generation whose open fails stays stopped, also at the next step.
    fail_open = true;
    joystick_set_conf(&c);
    joystick_step();
    CHECK(!joystick_is_running());
    CHECK(std::string(joystick_get_status()) == "Joystick driver could not start: the recorder refuses");
    fail_open = false;
    // A step without a new configuration does not retry the failed open.
    joystick_step();
    CHECK(!joystick_is_running());

    // A back end stuck 3 s in a call: the stop gives up after 2 s, the next start's task runs, and the old
    // task never calls the back end again once it wakes.
    joystick_set_conf(&c);
    // The new generation's first axis call will stay inside the back end for 3 s.
    block_axis_ms = 3000;
    joystick_step();
    CHECK(joystick_is_running());
    // With a timeout of 0 this checks once that the blocked call has not yet returned.
    CHECK(wait_call(0, 'A', 0, 0) < 0);
    kr_rtos_task_delay(100);
    kr_rtos_task_handle_t old_task = nullptr;
    // The last axis call recorded is the blocked one, so its task is the old driver task.
    for (const call_st &k : calls)
        if (k.kind == 'a') old_task = k.task;
    mark = calls.size();
    joystick_set_conf(&c);
    uint32_t t0 = kr_rtos_get_tick_count();
    joystick_step();
    uint32_t waited = kr_rtos_get_tick_count() - t0;
    // Stopping the stuck generation must give up after about 2 s, inside a 1900 to 2900 ms window,
    // and then start the new one.
    if (waited < 1900 || waited > 2900) fail("stop waited " + std::to_string(waited));
    CHECK(joystick_is_running());
    int returned = wait_call(mark, 'A', 0, 3000);
    CHECK(returned >= 0);
    // After the old call returns, each later call must come from another task.
    kr_rtos_task_delay(300);
    for (size_t i = static_cast<size_t>(returned) + 1; i < calls.size(); i++) CHECK(calls[i].task != old_task);
    // The new task is alive: a frame still moves the axes.
    mark = calls.size();
    // FA 00 is 250, a quarter of 0..1000, which drives axis 0 to -16384.
    send(0x190, {0xFA, 0x00, 0, 0, 0, 0, 0, 0});
    int a0 = wait_call(mark, 'a', 0);
    CHECK(a0 >= 0 && calls[static_cast<size_t>(a0)].value == -16384 && calls[static_cast<size_t>(a0)].task != old_task);

    // An unused configuration stops the driver and closes the back end.
    joystick_conf_st empty;
    joystick_conf_reset(&empty);
    joystick_set_conf(&empty);
    joystick_step();
    CHECK(!joystick_is_running());
    // The back end is closed last when the driver stops.
    CHECK(calls.back().kind == 'c');
    CHECK(std::string(joystick_get_status()) == "Joystick driver is not configured");
    // The scheduler does not return, so success ends the child here with the code EXPECT_EXIT
    // expects.
    std::_Exit(0);
}

[[noreturn]] void run_driver()
{
    silent = true;
    std::string err;
    sim_setup_st bench;
    // Starts the simulated bench and connects the peer client to its port on vcan0. Exit code 30
    // marks a failed set-up.
    if (!sim_setup_start(bench, {}, 0, err) || !sim_client_connect(g_peer, "127.0.0.1", bench.port, "vcan0"))
        std::_Exit(30);
    // Static, so its address stays valid while the scheduler runs.
    static int app;
    kr_init(&app);
    // The baud rate is set on the bench channel before driver_job brings CAN up.
    kr_can_set_baudrate(bench.channel.c_str(), 250000);
    // The recorder is installed before any driver task can call a back end.
    jsdriver_set_backend(&recorder);
    // Standard output is discarded, but standard error stays open for fail's dump.
    std::freopen("/dev/null", "w", stdout);
    kr_rtos_task_create(driver_job, "job", 51200, nullptr, 2, nullptr);
    kr_rtos_start_scheduler();
    // Reached only if the scheduler returns, which is reported as code 31.
    std::_Exit(31);
}

TEST(JoystickDriver, FollowsTxpdosThroughARecordingBackEnd)
{
    // Runs the scenario in a forked child, and only an exit code of 0 passes.
    EXPECT_EXIT(run_driver(), ::testing::ExitedWithCode(0), "");
}

} // namespace
