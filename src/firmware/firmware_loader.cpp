// The firmware loader. A load runs in one task (a job on the command line, "loadbin_task" under the
// window); the boot-up watcher runs in the library task and the progress task "segload update" beside
// the load. Only one RTOS task runs at a time, so the flags they share need no lock.
#include "firmware/firmware_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "report/report.h"
#include "database/db.h"
#include "database/parser.h"
#include "kr_bytes.h"
#include "kr_can.h"
#include "kr_canopen.h"
#include "kr_rtos.h"
#include "system/system.h"
#include "system/package.h"
#include "bus/identity.h"
#include "firmware/interrupt.h"
#include "bus/stale.h"
#include "bus/record.h"
#include "report/job.h"
#include "report/outside_text.h"

load_st dev_load;

namespace {

enum : uint32_t { FLAG_WFR = 1u, FLAG_KR = 2u, FLAG_BLOCK = 4u };

system_job_queue_st load_queue;

// The window's private copy of a package's binary: removed when the load that uses it ends.
std::string window_copy;

constexpr uint32_t ABORT_LENGTH_TOO_HIGH = 0x06070012;

// CiA 301 has no code for a user's cancel: the general error says the client ended the transfer.
constexpr uint32_t CANCEL_ABORT_CODE = 0x08000000;

// ---- The product a package is made for ----

// The load under way flashes a package's firmware: its device is checked before the first frame.
struct expected_st {
    bool set = false;
    bool checked = false; // a system run checked every device before its first download
    package_id_st id{};
    std::string package;
} expected;

constexpr const char *FLASH_SENT = "it is flashed";
constexpr const char *FLASH_OWN_WAY =
    "To flash another product on purpose, give the firmware file itself (--loadbin=FILE).";

// Before the first frame that changes the device; false refuses the load.
bool identity_gate(void)
{
    if (!expected.set || expected.checked) return true;
    expected.checked = true;
    return package_identity_check(&expected.id, expected.package.c_str(), dev_load.nodeid, FLASH_SENT, FLASH_OWN_WAY) !=
           PACKAGE_CHECK_REFUSED;
}

// ---- Documents given as firmware ----

// Plain text reads as YAML too: a document opens with a mapping key ("name:") or a sequence entry ("- ").
bool yaml_shaped(const char *text, size_t n)
{
    size_t at = 0;
    for (;;) { // past comments and the document marker
        if (at < n && text[at] == '#') {
            while (at < n && text[at] != '\n') at++;
        } else if (n - at >= 3 && std::memcmp(text + at, "---", 3) == 0) {
            at += 3;
        } else {
            break;
        }
        while (at < n && std::strchr(" \t\r\n", text[at])) at++;
    }
    if (at < n && text[at] == '-' && (at + 1 == n || text[at + 1] == ' ' || text[at + 1] == '\n')) return true;
    for (size_t k = at; k < n && text[k] != '\n'; k++)
        if (text[k] == ':' && (k + 1 == n || std::strchr(" \t\r\n", text[k + 1]))) return k > at;
    return false;
}

// Whether the bytes are UTF-8 without a NUL: text. A sequence cut by the end of the head is taken as whole.
bool is_text(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        if (c == 0) return false;
        size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        if (more == 4 || (more == 1 && c < 0xC2) || (c > 0xF4)) return false;
        for (size_t k = 1; k <= more && i + k < n; k++)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

// Text in UTF-16 or UTF-32 (either byte order, with or without a byte-order mark) made UTF-8, or false
// when the bytes are no such text: a NUL unit, a lone surrogate or a code point past U+10FFFF. A binary
// image holds NUL units, so it never reads as wide text.
bool wide_text_as_utf8(const unsigned char *p, size_t n, std::vector<char> &out)
{
    struct form {
        unsigned width;
        bool big;
    } const forms[] = {{4, false}, {4, true}, {2, false}, {2, true}};
    for (const form &f : forms) {
        if (n < f.width) continue;
        auto unit = [&](size_t at) {
            uint32_t u = 0;
            for (unsigned k = 0; k < f.width; k++) u |= (uint32_t)p[at + k] << (8 * (f.big ? f.width - 1 - k : k));
            return u;
        };
        out.clear();
        bool ok = true;
        size_t at = unit(0) == 0xFEFF ? f.width : 0;
        // A document opens with an ASCII character (a bracket, a blank, a key): that tells the forms apart.
        if (at + f.width > n || unit(at) == 0 || unit(at) >= 0x80) continue;
        for (; ok && at + f.width <= n; at += f.width) {
            uint32_t cp = unit(at);
            if (f.width == 2 && cp >= 0xD800 && cp <= 0xDBFF) {
                if (at + 4 > n) break; // cut by the end of the head
                const uint32_t lo = unit(at + 2);
                ok = lo >= 0xDC00 && lo <= 0xDFFF;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                at += 2;
            } else if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
                ok = false;
            }
            if (!ok) break;
            if (cp < 0x80) {
                out.push_back((char)cp);
            } else if (cp < 0x800) {
                out.push_back((char)(0xC0 | (cp >> 6)));
                out.push_back((char)(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                out.push_back((char)(0xE0 | (cp >> 12)));
                out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back((char)(0x80 | (cp & 0x3F)));
            } else {
                out.push_back((char)(0xF0 | (cp >> 18)));
                out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
                out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back((char)(0x80 | (cp & 0x3F)));
            }
        }
        if (ok && !out.empty()) return true;
    }
    return false;
}

// What a file that is no firmware image is (a zip archive, a JSON or YAML document), or null. Firmware
// images are binary: text that opens as a document is one, whether it parses or not, in UTF-8 or in
// UTF-16 or UTF-32 (as editors save documents too).
const char *document_kind(FILE *f, uint64_t size)
{
    constexpr size_t HEAD = 65536;
    std::vector<char> head((size_t)std::min<uint64_t>(size, HEAD));
    size_t n = std::fread(head.data(), 1, head.size(), f);
    std::rewind(f);
    if (n >= 4 && (std::memcmp(head.data(), "PK\x03\x04", 4) == 0 || std::memcmp(head.data(), "PK\x05\x06", 4) == 0))
        return "a zip archive";
    std::vector<char> wide;
    if (!is_text((const unsigned char *)head.data(), n)) {
        if (!wide_text_as_utf8((const unsigned char *)head.data(), n, wide)) return nullptr;
        head.swap(wide);
        n = head.size();
    }
    size_t i = 0;
    if (n >= 3 && std::memcmp(head.data(), "\xEF\xBB\xBF", 3) == 0) i = 3;
    while (i < n && std::strchr(" \t\r\n", head[i])) i++;
    if (i < n && (head[i] == '{' || head[i] == '[')) return "a JSON document";
    return yaml_shaped(head.data() + i, n - i) ? "a YAML document" : nullptr;
}

// The refusal of a document given as firmware, or false for an image.
bool refuse_document(const char *path, FILE *f, uint64_t size)
{
    const char *kind = document_kind(f, size);
    if (!kind) return false;
    if (std::strcmp(kind, "a zip archive") == 0)
        job_error("ERROR: firmware file %s is a zip archive: this is a package; name it .krdev. Nothing was "
                  "downloaded.\n",
                  outside_text(stderr, path).c_str());
    else
        job_error("ERROR: firmware file %s is %s, not a firmware image. Nothing was downloaded.\n",
                  outside_text(stderr, path).c_str(), kind);
    return true;
}

// The progress task's handshake with the load (one task runs at a time).
struct update_st {
    bool running;
    bool stop;      // end without another look
    bool last_look; // one more look (the download went through), then end
    uint32_t last_index;
} update_state;

// ---- Watching the node: the bus record ----

// What the record hears of the node is the load's from the watch on: the tick it (re)started tells what
// came after it (a boot-up after a reset, the first heartbeat after a boot-up, a restart under the load).
record_watch_st watch;

// A part begins after every frame the record holds: a boot-up awaited just before, arrived within the
// same tick, is no restart under it.
void watch_begin(void)
{
    record_watch_restart(&watch);
    const uint32_t last = record_node_last_heard(dev_load.nodeid);
    if (last && (int32_t)(last - watch.since) >= 0) watch.since = last + 1;
}

bool since_watch(uint32_t tick) { return tick != 0 && (int32_t)(tick - watch.since) >= 0; }

// A boot-up (a state-0 frame) since the watch began, said once.
bool bootup_heard(void)
{
    load_st &l = dev_load;
    if (!l.response && since_watch(record_node_zero_heard(l.nodeid))) {
        l.response = true;
        say_flushed("done\n");
    }
    return l.response;
}

// How long two heartbeats may take, bounded: a slow heartbeat would otherwise hold the load for minutes.
uint32_t two_heartbeats_ms(uint16_t period)
{
    uint32_t ms = 2u * period + 100u;
    return ms < 5000u ? ms : 5000u;
}

enum class after_reset_e { up, in_bootloader, unknown };

// A bootloader keeps beating state 0 where its application beats another state.
bool beating_zero(uint8_t node, uint16_t period, uint32_t now)
{
    return period && record_watch_state_since(&watch) == 0 &&
           now - record_node_last_heard(node) < two_heartbeats_ms(period);
}

// After the reset that starts the new image: up once the node reports an application's state after a
// state-0 frame (its boot-up, or a bootloader's beat before the reset took; a slow reset beats on). Still
// beating state 0 two heartbeats after a boot-up the record tells, or at the end of the wait: it came back
// in its bootloader. A node without heartbeats shows only its boot-up; one that sends neither cannot be told.
after_reset_e await_new_image(uint8_t node)
{
    const uint16_t period = dev_load.boot_heartbeat_ms;
    const uint32_t limit = LOADWFR_WAIT_TIME_MS + (period ? two_heartbeats_ms(period) : 0u);
    const uint32_t since = kr_rtos_get_tick_count();
    uint32_t booted = 0, now = since; // when the record's boot-up since the reset was first seen
    bool zero = false;
    for (; now - since < limit; now = kr_rtos_get_tick_count()) {
        zero = zero || since_watch(record_node_zero_heard(node));
        if (zero && (!period || record_watch_state_since(&watch) > 0)) return after_reset_e::up;
        if (!booted && record_watch_check(&watch) == RECORD_RESTARTED) booted = now;
        if (booted && now - booted >= two_heartbeats_ms(period) && record_watch_heard_since(&watch, booted + 1) &&
            beating_zero(node, period, now))
            return after_reset_e::in_bootloader;
        kr_rtos_task_delay(1);
    }
    if (beating_zero(node, period, now)) return after_reset_e::in_bootloader;
    if (zero)
        job_warning("WARNING: node 0x%x booted after its reset but sent no heartbeat within %u seconds, so whether it "
                    "runs the new firmware is not known.\n",
                    (unsigned)node, (unsigned)(limit / 1000u));
    else
        job_warning("WARNING: node 0x%x sent no boot-up within %u seconds of its reset; the next command may find "
                    "it still starting.\n",
                    (unsigned)node, (unsigned)(limit / 1000u));
    return after_reset_e::unknown;
}

// The heartbeat period the node keeps in 0x1017; 0 when it sends none or does not say.
uint16_t heartbeat_period(uint8_t node)
{
    uint8_t v[2] = {};
    if (!bus_sdo_read_past_stale(node, CANOPEN_HEARTBEAT_PRODUCER_INDEX, 0, sizeof v, v)) return 0;
    return kr_get_le16(v);
}

const char *nmt_state_name(int state)
{
    switch (state) {
    case 4: return "stopped";
    case 5: return "operational";
    case 127: return "pre-operational";
    default: return "unknown";
    }
}

// Read without writing anything: after its reset a CiA 302 device runs its application, which sends
// its heartbeat in pre-operational or operational; the maker's bootloader keeps sending state 0. A
// node without heartbeats cannot be told, and is taken as it is. False (with the error) when the node
// is not in the maker's bootloader.
bool bootloader_is_makers(void)
{
    load_st &l = dev_load;
    const uint32_t boot = record_node_zero_heard(l.nodeid);
    uint16_t period = heartbeat_period(l.nodeid);
    l.boot_heartbeat_ms = period;
    if (period == 0) return true;
    const uint32_t since = kr_rtos_get_tick_count();
    int state = -1;
    while (!l.cancel && kr_rtos_get_tick_count() - since < two_heartbeats_ms(period)) {
        if (record_node_last_heard(l.nodeid) != boot) {
            state = record_node_last_state(l.nodeid);
            break;
        }
        kr_rtos_task_delay(1);
    }
    if (state <= 0) return true;
    job_error("ERROR: node 0x%x runs its application after the reset (its heartbeat says %s), so it has no "
              "bootloader of the maker's kind: give its firmware to --loadbin. Nothing was downloaded.\n",
              (unsigned)l.nodeid, nmt_state_name(state));
    return false;
}

// ---- A node already in the maker's bootloader ----

enum class bootloader_e { no, makers, unknown };

// The maker's bootloader keeps the pieces it was sent until it loses power, and a reset starts
// whatever it holds. A node in its bootloader before the flash may hold pieces of an earlier,
// interrupted flash: its heartbeat says state 0, or (without heartbeats) it answers for the program
// object that the maker's applications lack. Only reads go out; a transfer a dead run left on the node
// is waited out and closed first. A node that cannot be told is never reset.
bootloader_e in_makers_bootloader(uint8_t node)
{
    load_st &l = dev_load;
    uint8_t v[2] = {};
    uint16_t period = 0;
    if (bus_sdo_read_past_stale(node, CANOPEN_HEARTBEAT_PRODUCER_INDEX, 0, sizeof v, v))
        period = kr_get_le16(v);
    else if (_kr_canopen_sdo_get_error_code() != CANOPEN_SDO_ERROR_OBJECT_DOES_NOT_EXIST)
        return bootloader_e::unknown;
    l.boot_heartbeat_ms = period;
    if (period == 0) {
        uint8_t probe[4] = {};
        if (bus_sdo_read_past_stale(node, CANOPEN_PROGRAM_DATA_INDEX, BOOTLOADER_SUBINDEX, sizeof probe, probe))
            return bootloader_e::makers;
        const uint32_t code = _kr_canopen_sdo_get_error_code();
        return code != CANOPEN_SDO_ERROR_OBJECT_DOES_NOT_EXIST && code != CANOPEN_SDO_ERROR_SDO_PROTOCOL_TIMED_OUT
                   ? bootloader_e::makers
                   : bootloader_e::no;
    }
    const uint32_t since = kr_rtos_get_tick_count();
    int state = -1;
    while (!l.cancel && kr_rtos_get_tick_count() - since < two_heartbeats_ms(period)) {
        if ((int32_t)(record_node_last_heard(node) - since) >= 0 && record_node_last_heard(node)) {
            state = record_node_last_state(node);
            break;
        }
        kr_rtos_task_delay(1);
    }
    return state == 0 ? bootloader_e::makers : bootloader_e::no;
}

// Counts the frames that go to the node being flashed: an SDO request to it, or an NMT command to it
// or to all nodes.
void count_frame_to_node(void *, const kr_can_message_st *msg, uint32_t flags)
{
    if (!(flags & (CAN_SEND_FLAGS_NORMAL | CAN_SEND_FLAGS_SYNC)) || msg->type != CAN_STD) return;
    const uint8_t node = dev_load.nodeid;
    const bool sdo = msg->id == 0x600u + node;
    const bool nmt = msg->id == 0 && msg->data_length >= 2 && (msg->data[1] == node || msg->data[1] == 0);
    if (sdo || nmt) dev_load.frames_to_node = dev_load.frames_to_node + 1;
}

// A cancel before any frame went to the node tried nothing on the device: it is said, and no failure.
void say_cancelled(void)
{
    if (dev_load.frames_to_node == 0)
        say_flushed("Flashing cancelled before anything was sent to node 0x%x.\n", (unsigned)dev_load.nodeid);
    else
        job_error_plain("Flashing cancelled.\n");
}

// How long a device must stay off for its power cycle to tell: longer than the power-on rule's silence.
unsigned keep_off_seconds(uint16_t period) { return (unsigned)((2u * period + 999u) / 1000u); }

// No reset for a bootloader that may hold pieces: its power-on boot-up (which empties it) is awaited,
// as the wait of --krloadbinwfr does. False (said) when cancelled or when it does not come.
bool await_power_on(void)
{
    load_st &l = dev_load;
    const uint16_t period = l.boot_heartbeat_ms;
    record_node_hold_pieces(l.nodeid, period);
    interrupt_say("\nThe flash of node 0x%x was interrupted before anything was downloaded; its old image is "
                  "kept.\n",
                  (unsigned)l.nodeid);
    say_flushed("Node 0x%x is in its bootloader before the flash, so it may hold pieces of an earlier, interrupted "
                "flash, which a reset would start. Switch it off and on: the flash goes on after its boot-up.\n",
                (unsigned)l.nodeid);
    say_flushed("Waiting to receive boot up message from node 0x%x...\n", (unsigned)l.nodeid);
    l.waiting = true;
    const uint32_t since = kr_rtos_get_tick_count();
    uint32_t told = 0;
    while (record_node_may_hold_pieces(l.nodeid) && !l.cancel &&
           (l.window || kr_rtos_get_tick_count() - since < (uint32_t)LOADWFR_WAIT_TIME_MS)) {
        const uint32_t brief = record_node_brief_silence(l.nodeid);
        if (brief && brief != told) {
            told = brief;
            say_flushed("Node 0x%x was heard again after %u ms, too soon to tell a power cycle from its heartbeat: "
                        "keep it off for at least %u seconds, then switch it on.\n",
                        (unsigned)l.nodeid, (unsigned)brief, keep_off_seconds(period));
        }
        kr_rtos_task_delay(1);
    }
    l.waiting = false;
    if (l.cancel) {
        say_cancelled();
        return false;
    }
    if (record_node_may_hold_pieces(l.nodeid)) {
        job_error("ERROR: node 0x%x did not boot up within %u seconds; nothing was downloaded. Switch it off for at "
                  "least %u seconds, start --krloadbinwfr and switch it on.\n",
                  (unsigned)l.nodeid, (unsigned)LOADWFR_WAIT_TIME_MS / 1000u, keep_off_seconds(period));
        return false;
    }
    say_flushed("done\n");
    return true;
}

// Waits for the boot-up frame; false when cancelled.
bool wait_bootup(bool reset_sent)
{
    load_st &l = dev_load;
    say_flushed("Waiting to receive boot up message from node 0x%x...\n", (unsigned)l.nodeid);
    l.waiting = true;
    bool cancelled = false;
    uint32_t last = kr_rtos_get_tick_count();
    while (!bootup_heard()) {
        if (l.cancel) {
            say_cancelled();
            cancelled = true;
            break;
        }
        uint32_t now = kr_rtos_get_tick_count();
        uint32_t step = now - last;
        last = now;
        if (!l.wait_forever && kr_delay(&l.delay, step)) {
            if (reset_sent)
                say_flushed("Couldn't reset node. No response to NMT Reset Node.\n");
            else
                say_flushed("No boot up message from node 0x%x within %u seconds.\n", (unsigned)l.nodeid,
                            (unsigned)(l.wfr ? LOADWFR_WAIT_TIME_MS : RESPONSE_DELAY_MS) / 1000u);
            break;
        }
        kr_rtos_task_delay(1);
    }
    l.waiting = false;
    return !cancelled;
}

// ---- The progress task ----

uint8_t per_cent(uint64_t done, uint64_t total, bool nearest)
{
    if (total == 0) return 100;
    uint64_t p = (done * 100u + (nearest ? total / 2u : 0u)) / total;
    return (uint8_t)(p > 100 ? 100 : p);
}

void update_look(void)
{
    const uint32_t back = kr_canopen_sdo_client_take_back_index();
    uint32_t index = kr_canopen_sdo_client_get_data_index(), count = kr_canopen_sdo_client_get_data_count();
    if (index == update_state.last_index && back == UINT32_MAX) return;
    // The byte the restarted download went back to, not where it has got to since.
    if (back < update_state.last_index)
        say_flushed("The download went back to byte %u: the device did not take what followed, which is sent "
                    "again.\n",
                    (unsigned)back);
    update_state.last_index = index;
    uint8_t p = per_cent(index, count, true);
    say_flushed("downloaded %u / %u bytes (%u %%)\n", (unsigned)index, (unsigned)count, (unsigned)p);
    dev_load.progress = p;
}

// Every byte sent is not yet done: the device may still refuse the end (its CRC), so the task
// looks until the load tells it how the download ended.
void update(void *)
{
    for (;;) {
        if (update_state.stop) break;
        if (update_state.last_look) {
            update_look();
            say_flushed("Loading done!\n");
            break;
        }
        update_look();
        kr_rtos_task_delay(LOAD_UPDATE_PERIOD_MS);
    }
    update_state.running = false;
    kr_rtos_task_delete(nullptr);
}

bool update_start(void)
{
    update_state = update_st{};
    update_state.running = true;
    if (kr_rtos_task_create(update, "segload update", 10240, nullptr, 101, nullptr) != KR_RTOS_PASS) {
        update_state.running = false;
        return false;
    }
    return true;
}

// The task ends before the load reports, so no later transfer is taken for this one.
void update_end(bool success)
{
    if (success)
        update_state.last_look = true;
    else
        update_state.stop = true;
    while (update_state.running) kr_rtos_task_delay(1);
}

// ---- The file ----

// Opens a regular file of at most LOAD_FILE_MAX_BYTES without blocking on a FIFO or a device.
FILE *open_firmware(const char *path, uint64_t *size)
{
    const char *why = nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd < 0) {
        why = std::strerror(errno);
    } else if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if ((uint64_t)st.st_size > LOAD_FILE_MAX_BYTES) {
        why = "it is larger than 4294967295 bytes";
    }
    FILE *f = nullptr;
    if (!why) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        f = fdopen(fd, "rb");
        if (!f) why = std::strerror(errno);
    }
    if (!f) {
        if (fd >= 0) close(fd);
        job_error_plain("Failed to open firmware file %s. (%s)\n", outside_text(stderr, path).c_str(), why);
        return nullptr;
    }
    *size = (uint64_t)st.st_size;
    return f;
}

// ---- The two flavours ----

bool load_pieces(FILE *f, uint32_t size);

// Why a download failed (the cause line names the node), then what became of the device.
void say_download_failed(bool image_kept)
{
    const unsigned node = dev_load.nodeid;
    print_sdo_failure();
    job_error("ERROR: the firmware was not loaded into node 0x%x%s\n", node,
              image_kept ? "; its old image is kept." : ".");
}

// What the record saw of the node since the watch (re)started, said when it is not quiet: a restart or a
// stranger's answer ends the load whatever its transfers said, and is why a transfer failed.
bool say_event(uint32_t sent, uint32_t size)
{
    const record_event_e e = record_watch_check(&watch);
    if (e == RECORD_QUIET) return false;
    char what[256];
    record_event_text(&watch, e, what, sizeof what);
    job_error("ERROR: %s during the flash, after %u of %u bytes were sent: the firmware was not loaded. Flash it "
              "again.\n",
              what, (unsigned)sent, (unsigned)size);
    return true;
}

// Before the reset that starts the image: an answer of the node follows any boot-up it sent before it, so
// the record's word then covers the whole download. The answer is the heartbeat period the reset's outcome
// is judged by.
bool quiet_before_reset(uint32_t size)
{
    const uint8_t node = dev_load.nodeid;
    const uint16_t period = heartbeat_period(node);
    dev_load.boot_heartbeat_ms = period;
    // In a bootloader's state-0 beats a boot-up shows by the beat a period after it: that beat is awaited
    // (bounded), so that a restart just before the answer is told too.
    const uint32_t from = kr_rtos_get_tick_count();
    if (period && record_node_last_state(node) == 0)
        while (!record_watch_heard_since(&watch, from + 1) &&
               kr_rtos_get_tick_count() - from < two_heartbeats_ms(period))
            kr_rtos_task_delay(1);
    return !say_event(size, size);
}

bool load_pieces_after_bootup(FILE *f, uint32_t size)
{
    say_flushed("Now downloading...\n");
    return load_pieces(f, size);
}

bool load_kr(FILE *f, uint32_t size)
{
    load_st &l = dev_load;
    l.boot_heartbeat_ms = 0;
    if (!l.wfr) {
        if (!identity_gate()) return false;
        const bootloader_e b = in_makers_bootloader(l.nodeid);
        if (b == bootloader_e::unknown) {
            char why[320];
            job_error("ERROR: whether node 0x%x holds pieces of an earlier flash in its bootloader could not be told "
                      "(its heartbeat period, 0x1017, could not be read: %s), so it is not reset, which would start "
                      "them. Nothing was downloaded. Switch it off, start --krloadbinwfr and switch it on.\n",
                      (unsigned)l.nodeid, sdo_failure_text(why, sizeof why));
            return false;
        }
        if (b == bootloader_e::makers) {
            if (!await_power_on()) return false;
            return load_pieces_after_bootup(f, size);
        }
    }
    interrupt_say("\nThe flash of node 0x%x was interrupted before anything was downloaded: if it is left in its "
                  "bootloader, switch it off and on before the next flash; its old image is kept.\n",
                  (unsigned)l.nodeid);
    watch_begin(); // before the reset, so a quick boot-up is not missed
    if (!l.wfr) {
        say_flushed("Resetting node 0x%x\n", (unsigned)l.nodeid);
        kr_canopen_nmt_master_send_cmd(l.nodeid, CANOPEN_NMT_CMD_RESET_NODE);
    }
    if (!(wait_bootup(!l.wfr) && (!l.response || bootloader_is_makers()))) return false;
    // Waited for: checked once it is up.
    if (l.wfr && !identity_gate()) return false;
    say_flushed(l.response ? "Reset OK. Now downloading...\n" : "Now downloading...\n");
    if (!l.block_transfer) {
        // No command asks for the maker's bootloader without block transfer.
        job_failed();
        return false;
    }
    return load_pieces(f, size);
}

bool load_pieces(FILE *f, uint32_t size)
{
    load_st &l = dev_load;
    say_flushed("Downloading the firmware as SDO block transfer\n");
    uint8_t piece[BLOCK_SIZE];
    uint32_t sent = 0;
    // The bootloader keeps what it took until it loses power, and a reset would start it.
    auto holds_part = [&] {
        if (sent > 0)
            job_error("ERROR: node 0x%x holds part of an image (%u of %u bytes) in its bootloader: switch it off and "
                      "on before the next flash.\n",
                      (unsigned)l.nodeid, (unsigned)sent, (unsigned)size);
    };
    auto cancelled = [&] {
        l.in_pieces = false;
        say_cancelled();
        holds_part();
        return false;
    };
    interrupt_say("\nThe flash of node 0x%x was interrupted before any piece was downloaded: switch it off and on "
                  "before the next flash; its old image is kept.\n",
                  (unsigned)l.nodeid);
    watch_begin(); // a boot-up from here on is a restart under the flash
    l.in_pieces = true;
    for (uint32_t n = 1; sent < size; n++) {
        if (l.cancel) return cancelled();
        uint32_t len = size - sent < BLOCK_SIZE ? size - sent : BLOCK_SIZE;
        if (std::fread(piece, 1, len, f) != len) {
            l.in_pieces = false;
            job_error("ERROR: Reading file failed at byte %u / %u. Firmware download cancelled.\n", (unsigned)sent,
                      (unsigned)size);
            holds_part();
            return false;
        }
        // From its first piece on, the node holds part of an image until it is powered off and on.
        if (sent == 0) record_node_hold_pieces(l.nodeid, l.boot_heartbeat_ms);
        if (_kr_canopen_sdo_client_block_write(l.nodeid, CANOPEN_PROGRAM_DATA_INDEX, BOOTLOADER_SUBINDEX, len, piece) !=
            ERR_NONE) {
            if (l.cancel) return cancelled();
            l.in_pieces = false;
            job_error_plain("Error while downloading block %u.\n", (unsigned)n);
            if (say_event(sent, size)) return false;
            say_download_failed(sent == 0);
            holds_part();
            return false;
        }
        sent += len;
        if (sent == len)
            interrupt_say("\nThe flash of node 0x%x was interrupted: the device holds part of an image in its "
                          "bootloader and needs a power cycle (switch it off and on) before the next flash.\n",
                          (unsigned)l.nodeid);
        l.progress = per_cent(sent, size, false);
        say_flushed("Block %u downloaded, %u / %u bytes (%u %%)\n", (unsigned)n, (unsigned)sent, (unsigned)size,
                    (unsigned)l.progress);
        // A device that restarted between two pieces took the next one into an emptied bootloader.
        if (say_event(sent, size)) {
            l.in_pieces = false;
            return false;
        }
    }
    l.in_pieces = false;
    return quiet_before_reset(size);
}

// The window does not know a device's bootloader: one that refuses the CiA 302 download as too long
// takes the maker's pieces, and one without the program object is reset into the maker's bootloader.
bool makers_bootloader_answer(uint32_t code)
{
    return code == ABORT_LENGTH_TOO_HIGH || code == CANOPEN_SDO_ERROR_OBJECT_DOES_NOT_EXIST;
}

bool load_makers_instead(FILE *f, uint32_t size)
{
    load_st &l = dev_load;
    const uint32_t code = _kr_canopen_sdo_get_error_code();
    print_sdo_failure();
    std::rewind(f);
    if (code == ABORT_LENGTH_TOO_HIGH) {
        // Already in its bootloader: the same start as the maker's flavour's for such a node.
        say_flushed("Node 0x%x takes the firmware in pieces of %u bytes: it is sent so.\n", (unsigned)l.nodeid,
                    BLOCK_SIZE);
        l.kr = true;
        l.boot_heartbeat_ms = heartbeat_period(l.nodeid);
        if (!await_power_on()) return false;
        return load_pieces_after_bootup(f, size);
    }
    say_flushed("Node 0x%x has no program object: it is reset into its bootloader.\n", (unsigned)l.nodeid);
    l.kr = true;
    l.wfr = false; // it answered: it is up
    l.response = false;
    return load_kr(f, size);
}

bool load_cia(FILE *f, uint32_t size)
{
    load_st &l = dev_load;
    l.boot_heartbeat_ms = 0;
    if (l.wfr) {
        l.response = false;
        watch_begin();
        if (!wait_bootup(false)) return false;
        if (!l.response) {
            job_error("ERROR: node 0x%x sent no boot up message; the firmware was not loaded.\n", (unsigned)l.nodeid);
            return false;
        }
    }
    // Without the wait the node counts as answering (see run_load); after it, it has answered.
    if (l.cancel) {
        say_cancelled();
        return false;
    }
    if (!identity_gate()) return false;
    say_flushed("Now downloading...\n");
    std::vector<uint8_t> data;
    try {
        data.resize(size);
    } catch (const std::bad_alloc &) {
        job_error("ERROR: Reading file failed. Firmware download cancelled.\n");
        return false;
    }
    if (std::fread(data.data(), 1, size, f) != size) {
        job_error("ERROR: Reading file failed. Firmware download cancelled.\n");
        return false;
    }
    interrupt_say("\nThe flash of node 0x%x was interrupted: the firmware was not loaded, its old image is kept.\n",
                  (unsigned)l.nodeid);
    kr_canopen_sdo_client_reset_progress(size);
    watch_begin();
    bool progress = update_start();
    kr_errors_e err;
    if (l.block_transfer) {
        say_flushed("Downloading the firmware as SDO block transfer.\n");
        err = _kr_canopen_sdo_client_block_write(l.nodeid, CANOPEN_PROGRAM_DATA_INDEX, BOOTLOADER_SUBINDEX, size,
                                                 data.data());
    } else {
        say_flushed("Downloading the firmware as SDO segmented transfer\n");
        err = _kr_canopen_sdo_client_write(l.nodeid, CANOPEN_PROGRAM_DATA_INDEX, BOOTLOADER_SUBINDEX, size,
                                           data.data());
    }
    if (progress) update_end(err == ERR_NONE);
    if (err != ERR_NONE && l.cancel) {
        job_error_plain("Flashing cancelled: the download was aborted, so the device keeps its firmware.\n");
        return false;
    }
    if (err != ERR_NONE && l.makers_fallback && makers_bootloader_answer(_kr_canopen_sdo_get_error_code()))
        return load_makers_instead(f, size);
    if (err != ERR_NONE && say_event(kr_canopen_sdo_client_get_data_index(), size)) return false;
    if (err != ERR_NONE) {
        const uint32_t code = _kr_canopen_sdo_get_error_code();
        say_download_failed(true);
        if (code == ABORT_LENGTH_TOO_HIGH)
            job_cause("Node 0x%x refused the image as too long: either it is larger than the device's flash, or the "
                      "device is in the maker's bootloader, which takes its firmware in pieces: --krloadbin is "
                      "that flavour.\n",
                      (unsigned)l.nodeid);
        return false;
    }
    return quiet_before_reset(size);
}

// The reset that starts the new image, and what the node did after it.
bool reset_into_new_image(void)
{
    load_st &l = dev_load;
    l.resetting = true;
    say_flushed("Loading done. Resetting device... OK!\n");
    // The pieces are the whole image now: the reset starts it.
    record_node_drop_pieces(l.nodeid);
    watch_begin();
    kr_canopen_nmt_master_send_cmd(l.nodeid, CANOPEN_NMT_CMD_RESET_NODE);
    interrupt_clear();
    say_flushed("Binary file closed.\n");
    if (await_new_image(l.nodeid) != after_reset_e::in_bootloader) return true;
    job_error("ERROR: node 0x%x came back in its bootloader after the reset that was to start the new firmware (its "
              "heartbeat says state 0): the firmware was not loaded. Flash it again.\n",
              (unsigned)l.nodeid);
    return false;
}

bool run_load(void)
{
    load_st &l = dev_load;
    if (!system_nodeid_valid(l.nodeid)) {
        // Node 0 would reset every node on the bus.
        job_error("ERROR: no node id to flash: select one with --nodeid, a ':<nodeid>' postfix or a device "
                  "package.\n");
        return false;
    }
    uint64_t size64 = 0;
    FILE *f = open_firmware(l.firmware, &size64);
    if (!f) return false;
    uint32_t size = (uint32_t)size64;
    say_flushed("Opened file %s. Size: %u bytes.\n", outside_text(stdout, l.firmware).c_str(), (unsigned)size);
    bool ok = false, watching = false;
    if (size == 0) {
        job_error("ERROR: firmware file %s is empty. Firmware download cancelled.\n",
                  outside_text(stderr, l.firmware).c_str());
    } else if (refuse_document(l.firmware, f, size)) {
        // said
    } else if (!kr_can_is_connected() && (kr_can_set_up(false) != nullptr || !kr_can_is_connected())) {
        job_error("ERROR: the firmware was not loaded: %s\n", bus_port_reason());
    } else {
        l.response = !l.kr;
        // The record hears the node for the load: the boot-ups and states awaited, and any restart.
        record_watch_begin(&watch, l.nodeid, "loadbin");
        watching = true;
        l.frames_to_node = 0;
        kr_can_add_tx_callback(kr_can_get_dev(), count_frame_to_node);
        ok = l.kr ? load_kr(f, size) : load_cia(f, size);
    }
    std::fclose(f);
    if (ok) ok = reset_into_new_image();
    kr_can_add_tx_callback(kr_can_get_dev(), nullptr);
    if (watching) record_watch_end(&watch, "loadbin");
    interrupt_clear();
    return ok;
}

void loadbin_task(void *)
{
    load_step(nullptr);
    kr_rtos_task_delete(nullptr);
}

// The package whose firmware the next load flashes (or none): its device is checked first.
void expect_package(const krdev_st *pkg, const char *path, bool checked)
{
    expected = expected_st{};
    if (!pkg) return;
    expected.set = true;
    expected.checked = checked;
    package_identity_read(pkg, &expected.id);
    char label[1024];
    expected.package = package_label(path, label, sizeof label);
}

bool flash_krdev(const char *path, uint8_t node, bool wfr, bool kr, bool block, bool checked)
{
    krdev_st pkg;
    if (!krdev_open(&pkg, path)) {
        job_error("ERROR: failed to open the device package '%s': %s.\n", outside_text(stderr, path).c_str(),
                  package_error());
        return false;
    }
    bool ok = false;
    if (!pkg.firmware[0]) {
        job_error("ERROR: package '%s' has no FIRMWARE entry in its manifest.\n", outside_text(stderr, path).c_str());
    } else {
        std::string bin = std::string(pkg.dir) + "/" + pkg.firmware;
        say_flushed("Flashing firmware '%s' to node 0x%x%s\n", outside_text(stdout, pkg.firmware).c_str(),
                    (unsigned)node, wfr ? " once it boots up" : "");
        expect_package(&pkg, path, checked);
        ok = flash_bin_sync(bin.c_str(), node, wfr, kr, block);
        expect_package(nullptr, nullptr, false);
    }
    krdev_close(&pkg);
    return ok;
}

// Every device of a system run that answers is checked before the first download: one of another
// product refuses the whole run. A device that is waited for is checked after its boot-up.
bool devices_are_their_products(uint32_t first, uint32_t end)
{
    bool products = true, opened = true;
    for (uint32_t i = first; i < end; i++) {
        const device_st &d = dev_system.devs[i];
        if (!d.filepath[0]) continue;
        const package_check_e c = package_check_node(d.filepath, d.nodeid, FLASH_SENT, FLASH_OWN_WAY);
        if (c == PACKAGE_CHECK_REFUSED) products = false;
        if (c == PACKAGE_CHECK_UNOPENED) opened = false; // named with its reason
    }
    if (!products)
        job_error(
            "ERROR: nothing was flashed: not every device was shown to be the product its package is made for.\n");
    return products && opened;
}

bool flash_argument_file(const char *path, uint8_t node, bool wfr, bool kr, bool block)
{
    say_flushed("Firmware %s selected\n", path);
    return flash_bin_sync(path, node, wfr, kr, block);
}

// A node id postfix names a package's node: a firmware file's node is selected with --nodeid.
void refuse_postfix(const char *arg, const char *file)
{
    uint64_t size = 0;
    const char *kind = nullptr;
    int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size = (uint64_t)st.st_size;
        if (FILE *f = fdopen(fd, "rb")) {
            fd = -1;
            kind = document_kind(f, size);
            std::fclose(f);
        }
    }
    if (fd >= 0) close(fd);
    if (kind && std::strcmp(kind, "a zip archive") == 0)
        job_error("ERROR: '%s': %s is a zip archive: this is a package; name it .krdev. Nothing was downloaded.\n", arg,
                  file);
    else
        job_error("ERROR: '%s': a node id postfix is for a .krdev or .krsys package, and %s is %s. Give a firmware "
                  "file's node with --nodeid. Nothing was downloaded.\n",
                  arg, file, kind ? kind : "no package");
}

// Fails a window load that never started.
bool not_started(void)
{
    load_remove_window_copy();
    expect_package(nullptr, nullptr, false);
    dev_load.success = false;
    dev_load.finished = true;
    return false;
}

} // namespace

extern "C" {

void load_remove_window_copy(void)
{
    if (window_copy.empty()) return;
    std::error_code ec;
    std::filesystem::remove(window_copy, ec);
    window_copy.clear();
}

bool load_configure(const char *path, bool wfr, bool kr, bool block)
{
    load_st &l = dev_load;
    if (!path || std::strlen(path) >= sizeof l.firmware) {
        // A cut path could name another file.
        job_error("ERROR: the firmware path '%s' is longer than %u characters; it was not loaded.\n", path ? path : "",
                  (unsigned)sizeof l.firmware - 1);
        return false;
    }
    std::memcpy(l.firmware, path, std::strlen(path) + 1);
    l.response = false;
    l.wfr = wfr;
    l.kr = kr;
    l.block_transfer = block;
    l.nodeid = db_get_nodeid(&dev_db);
    l.cancel = false;
    l.waiting = false;
    l.wait_forever = false;
    l.delay = wfr ? LOADWFR_WAIT_TIME_MS : RESPONSE_DELAY_MS;
    l.makers_fallback = false;
    l.window = false;
    l.in_pieces = false;
    l.frames_to_node = 0;
    return true;
}

void load_step(void *)
{
    load_st &l = dev_load;
    l.finished = false;
    l.success = false;
    l.progress = 0;
    l.resetting = false;
    bool ok = run_load(); // a failure says why as a job error
    load_remove_window_copy();
    expect_package(nullptr, nullptr, false);
    l.success = ok;
    l.finished = true;
    l.resetting = false;
}

bool flash_bin_sync(const char *path, uint8_t node, bool wfr, bool kr, bool block)
{
    if (!load_configure(path, wfr, kr, block)) return false;
    dev_load.nodeid = node;
    dev_load.finished = false;
    load_step(nullptr);
    return dev_load.success;
}

bool flash_krdev_sync(const char *path, uint8_t node, bool wfr, bool kr, bool block)
{
    return flash_krdev(path, node, wfr, kr, block, false);
}

void flash_devices(uint32_t first, uint32_t end, bool wfr, bool kr, bool block)
{
    system_st &s = dev_system;
    if (end > s.dev_count) end = s.dev_count;
    system_apply_forced_nodeid(&s, first, end);
    uint32_t with_package = 0, flashed = 0;
    for (uint32_t i = first; i < end; i++)
        if (s.devs[i].filepath[0]) with_package++;
    const bool checked = !wfr;
    if (checked && !devices_are_their_products(first, end)) {
        say_flushed("\nFlashed 0/%u device(s) successfully.\n", (unsigned)with_package);
        return;
    }
    for (uint32_t i = first; i < end; i++) {
        const device_st &d = s.devs[i];
        if (!d.filepath[0]) {
            job_warning("Skipping device '%s' (node 0x%x): no configuration package.\n",
                        outside_text(stderr, d.name).c_str(), (unsigned)d.nodeid);
            continue;
        }
        say_flushed("\n=== Flashing device %u/%u: '%s' (node 0x%x) ===\n", (unsigned)(i - first + 1),
                    (unsigned)(end - first), outside_text(stdout, d.name).c_str(), (unsigned)d.nodeid);
        if (flash_krdev(d.filepath, d.nodeid, wfr, kr, block, checked)) {
            flashed++;
        } else {
            job_error("Flashing device '%s' (node 0x%x) failed.\n", outside_text(stderr, d.name).c_str(),
                      (unsigned)d.nodeid);
        }
    }
    say_flushed("\nFlashed %u/%u device(s) successfully.\n", (unsigned)flashed, (unsigned)with_package);
}

bool load_dispatch(const char *arg, bool wfr, bool kr, bool block)
{
    uint32_t flags = (wfr ? FLAG_WFR : 0u) | (kr ? FLAG_KR : 0u) | (block ? FLAG_BLOCK : 0u);
    return system_dispatch_queue(&load_queue, arg, flags, load_dispatch_step);
}

void load_dispatch_step(void *)
{
    system_job_st job;
    if (!system_dispatch_take(&load_queue, &job)) return;
    load_st &l = dev_load;
    std::memcpy(l.dispatch_arg, job.arg, sizeof l.dispatch_arg);
    l.dispatch_wfr = job.flags & FLAG_WFR;
    l.dispatch_kr = job.flags & FLAG_KR;
    l.dispatch_block = job.flags & FLAG_BLOCK;
    l.dispatch_nodeids = job.nodeids;
    bool wfr = l.dispatch_wfr, kr = l.dispatch_kr, block = l.dispatch_block;

    system_nodeids_st saved;
    system_dispatch_begin(&job.nodeids, &saved);
    char path[DEV_PATH_LEN];
    const char *file = nullptr;
    system_st &s = dev_system;
    if (!cmdline_load_arg_nodeid(job.arg, path, sizeof path, &file)) {
        // said as an error
    } else if (file && path_ends_with(file, ".krsys")) {
        uint32_t before = s.dev_count;
        if (!system_set_file(&s, file)) {
            job_error("ERROR: failed to load system package '%s': %s.\n", file, package_error());
        } else {
            flash_devices(before, s.dev_count, wfr, kr, block);
        }
    } else if (file && path_ends_with(file, ".krdev")) {
        uint32_t before = s.dev_count;
        if (!system_add_package(&s, file, db_get_nodeid(&dev_db))) {
            job_error("ERROR: failed to add device package '%s': %s.\n", file, package_error());
        } else {
            flash_devices(before, s.dev_count, wfr, kr, block);
        }
    } else if (file && std::strcmp(file, cmdline_load_arg(job.arg)) != 0) {
        refuse_postfix(cmdline_load_arg(job.arg), file);
    } else if (file) {
        flash_argument_file(file, db_get_nodeid(&dev_db), wfr, kr, block);
    } else if (s.dev_count > 0) {
        flash_devices(0, s.dev_count, wfr, kr, block);
    } else if (makekrdev_get_firmware()[0]) {
        flash_argument_file(makekrdev_get_firmware(), db_get_nodeid(&dev_db), wfr, kr, block);
    } else {
        job_error("ERROR: no firmware given. Provide a firmware binary, a .krdev / .krsys package, the binary "
                  "to flash with --firmware, or load devices with --dev / --sys first.\n");
    }
    system_dispatch_end(&saved);
}

bool loadbin(const char *path, uint8_t node, bool wfr, bool kr, bool block)
{
    if (!load_configure(path, wfr, kr, block)) return not_started();
    load_st &l = dev_load;
    l.nodeid = node;
    l.finished = false;
    l.cancel = false;
    l.waiting = false;
    l.wait_forever = wfr;
    l.makers_fallback = !kr;
    l.window = true;
    if (kr_rtos_task_create(loadbin_task, "loadbin_task", 10240, nullptr, 2, nullptr) != KR_RTOS_PASS) {
        job_error("ERROR: the firmware load could not be started.\n");
        return not_started();
    }
    return true;
}

bool load_flash_krdev_to_node(const char *path, uint8_t node, bool wfr)
{
    if (!path || !path[0]) {
        job_error("ERROR: no firmware package given to flash.\n");
        return not_started();
    }
    krdev_st pkg;
    if (!krdev_open(&pkg, path)) {
        job_error("ERROR: failed to open the device package '%s': %s.\n", outside_text(stderr, path).c_str(),
                  package_error());
        return not_started();
    }
    if (!pkg.firmware[0]) {
        job_error("ERROR: package '%s' has no FIRMWARE entry in its manifest.\n", outside_text(stderr, path).c_str());
        krdev_close(&pkg);
        return not_started();
    }
    // A private file of our own, copied without a shell: the manifest's text never reaches a command
    // line, and nothing planted in the temporary folder can redirect the copy.
    load_remove_window_copy();
    system_tmp_first_use();
    std::string src = std::string(pkg.dir) + "/" + pkg.firmware;
    const char *tmp = std::getenv("TMPDIR");
    std::string dest = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/krcan_flash." + std::to_string(getpid()) +
                       ".XXXXXX";
    std::vector<char> name(dest.begin(), dest.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    std::error_code ec;
    bool copied = false;
    if (fd >= 0) {
        close(fd);
        window_copy = name.data();
        copied = std::filesystem::copy_file(src, window_copy, std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (!copied) {
        job_error("ERROR: failed to extract the firmware binary from the package.\n");
        krdev_close(&pkg);
        return not_started();
    }
    say_flushed("Flashing firmware '%s' to node 0x%x%s\n", outside_text(stdout, pkg.firmware).c_str(), (unsigned)node,
                wfr ? " once it boots up" : "");
    std::string copy = window_copy;
    expect_package(&pkg, path, false);
    bool started = loadbin(copy.c_str(), node, wfr, false, true);
    krdev_close(&pkg);
    return started;
}

bool load_flash_device_to_node(const device_st *device, uint8_t node, bool wfr)
{
    if (!device || !device->filepath[0]) {
        job_error("ERROR: the device has no configuration package; assign a .krdev\nfile before flashing "
                  "firmware.\n");
        return not_started();
    }
    return load_flash_krdev_to_node(device->filepath, node, wfr);
}

bool load_flash_device(const device_st *device, bool wfr)
{
    return load_flash_device_to_node(device, device ? device->nodeid : 0, wfr);
}

bool load_firmware(const char *path, bool wfr, bool kr, bool block)
{
    if (!path || !path[0]) {
        job_error("ERROR: Give firmware as a file path to binary file.\n");
        return false;
    }
    say_flushed("Firmware %s selected\n", path);
    if (!load_configure(path, wfr, kr, block) || !add_task(load_step)) return false;
    kr_can_set_up(false);
    return true;
}

void load_cancel(void)
{
    dev_load.cancel = true;
    // A download under way is aborted on the bus at once rather than run to its end.
    // The maker's pieces are small: the one under way ends first, so what the device holds is known.
    if (!dev_load.finished && !dev_load.resetting && !dev_load.in_pieces)
        kr_canopen_sdo_client_cancel(CANCEL_ABORT_CODE);
}

bool load_is_resetting(void) { return dev_load.resetting && !dev_load.finished; }

const char *load_abandon(void)
{
    load_st &l = dev_load;
    if (l.finished) return nullptr;
    l.cancel = true;
    // The process ends now: the transfer under way is closed at the device, whatever piece it is in.
    if (!l.resetting) kr_canopen_sdo_client_cancel(CANCEL_ABORT_CODE);
    kr_can_flush_for_exit();
    return interrupt_current();
}

bool cmd_load(const char *arg) { return load_dispatch(arg, false, false, true); }
bool cmd_loadwfr(const char *arg) { return load_dispatch(arg, true, false, true); }
bool cmd_segload(const char *arg) { return load_dispatch(arg, false, false, false); }
bool cmd_segloadwfr(const char *arg) { return load_dispatch(arg, true, false, false); }
bool cmd_krload(const char *arg) { return load_dispatch(arg, false, true, true); }
bool cmd_krloadwfr(const char *arg) { return load_dispatch(arg, true, true, true); }

} // extern "C"
