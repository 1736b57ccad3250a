// The bus record: what each node sent on 0x700 + node, kept with arrival times, and what the jobs ask
// of it. The monitor's listener writes it in the library task and the readers run in job tasks; the
// kernel runs one task at a time and every field is one byte or one aligned word, so no lock is needed.
#include "bus/record.h"

#include <algorithm>
#include <cstdio>

#include "bus/bus.h"
#include "bus/find.h"
#include "kr_canopen.h"
#include "kr_rtos.h"
#include "system/system.h"

namespace {

// What the record knows of each node. Index 0 is never set.
struct node_record_st {
    uint8_t state;                      // the last heartbeat state, top bit cleared
    uint32_t heard;                     // the tick it arrived; 0 = never or forgotten (a tick of 0 is stored as 1)
    uint16_t heard_clock;               // the port's rx_clock then: the offset its ticks were taken with
    uint32_t zero_heard;                // the tick of the last state-0 frame (a boot-up, or a bootloader's heartbeat)
    uint32_t last_bootup;               // when its last boot-up arrived: a state-0 frame that is no bootloader's beat
    bool watch, watch_zero, watch_seen; // a boot watch (record_watch_bootup): armed, a state 0 heard, done
    // May hold pieces of an image in the maker's bootloader: set by the loader, or when the node is heard in
    // its bootloader without a power-on seen since it last ran an application; cleared by a power-on (the
    // power-on rule) or by a state other than 0 (an application runs). period_ms is the heartbeat period the
    // loader read (0: none, or not read: beat_ms, learned from the beats heard in the bootloader, stands in).
    bool may_hold_pieces;
    bool seen_empty; // a power-on seen since it last ran an application: its bootloader holds nothing
    bool period_read;
    uint16_t period_ms;
    uint16_t beat_ms;
    uint16_t beat_gaps[2];  // the last two gaps beat_ms was learned from, the latest first
    uint8_t beats_learned;  // how many gaps it was learned from, up to 3
    uint32_t brief_silence; // a state-0 frame's silence that its rhythm told nothing of (ms)
    uint32_t held_since;    // the tick the loader marked it (0: marked by the record)
    // A state-0 frame after state 0 that may be a boot-up, until the next frame tells: its tick, the
    // silence before it and the frame before it.
    uint32_t boot_at;
    uint32_t boot_silence;
    uint32_t before_boot;
    bool boot_by_silence; // after the power-on rule's silence: a next frame that is not early confirms it
    bool after_burst;     // the last frame came in a burst, or across a move of the port's clock past any stall
};
node_record_st nodes[FIND_NODE_COUNT];
// The stray-answer count of each node at its last clear of "two devices".
uint32_t strays_cleared[FIND_NODE_COUNT];

constexpr uint32_t FIND_MIN_BEAT_MS = 20;
// How late a beat may come behind a block of frames on a busy bus.
constexpr uint32_t RECORD_BUS_DELAY_MS = 35;
constexpr int32_t RECORD_MAX_CLOCK_MOVE_MS = 10000;

// A heartbeat received at tick 0 is stored as 1: read at tick 0 it is fresh, not 49 days old.
uint32_t tick_age(uint32_t now, uint32_t tick) { return tick == 1 && now == 0 ? 0 : now - tick; }

// A boot-up is state 0 after another state (or after silence). A maker's bootloader sends its heartbeats
// with state 0 too: after those only the state that follows the next state 0 shows that the node is up.
void boot_watch_hear(node_record_st &r, uint8_t state, uint32_t now)
{
    if (!r.watch || r.watch_seen) return;
    if (state != 0) {
        if (r.watch_zero) r.watch_seen = true;
        return;
    }
    const bool other_before = r.heard == 0 || tick_age(now, r.heard) >= FIND_ONLINE_TICKS || r.state != 0;
    if (other_before) r.watch_seen = true;
    r.watch_zero = true;
}

uint32_t since_tick(uint32_t at, uint32_t from) { return (int32_t)(at - from) > 0 ? at - from : 0; }

uint16_t pieces_period(const node_record_st &r) { return r.period_read ? r.period_ms : r.beat_ms; }

// A period learned from fewer than three gaps tells no rhythm yet: one late beat among them skews it.
uint16_t rhythm_period(const node_record_st &r) { return r.period_read || r.beats_learned >= 3 ? pieces_period(r) : 0; }

// Found in its bootloader without having seen it empty: another run may have left pieces there.
void mark_found(node_record_st &r)
{
    r.may_hold_pieces = true;
    r.period_read = false;
    r.held_since = 0;
    r.brief_silence = 0;
}

// Within a fifth of the period of the node's rhythm.
bool on_rhythm(uint32_t gap, uint16_t p) { return (uint64_t)gap * 5u >= p * 4u && (uint64_t)gap * 5u <= p * 6u; }

// Some whole number of periods, within a fifth of one: the beats went on at their old rhythm.
bool on_old_rhythm(uint32_t gap, uint16_t p)
{
    const uint32_t r = gap % p;
    return gap >= p - p / 5u && ((uint64_t)r * 5u <= p || (uint64_t)r * 5u >= p * 4u);
}

// Within a bus delay of the old rhythm: beats held back behind other frames, not restarted ones.
bool near_old_rhythm(uint32_t gap, uint16_t p)
{
    const uint32_t slack = p / 2u < RECORD_BUS_DELAY_MS ? p / 2u : RECORD_BUS_DELAY_MS;
    const uint32_t r = gap % p;
    return gap + slack >= p && (r <= slack || p - r <= slack);
}

// A boot-up proven after the fact: the node powered on at the tick, and its bootloader holds nothing.
void restarted_at(node_record_st &r, uint32_t tick)
{
    if (r.last_bootup == 0 || (int32_t)(tick - r.last_bootup) > 0) r.last_bootup = tick;
    // A boot-up before the loader's mark empties nothing it sent after.
    if (r.held_since != 0 && (int32_t)(tick - r.held_since) < 0) return;
    r.may_hold_pieces = false;
    r.seen_empty = true;
    r.brief_silence = 0;
}

// A bootloader's boot-up and its heartbeats both carry state 0: a boot-up shows by the rhythm of the
// frames after it. A state-0 frame after a silence (the power-on rule) or out of the rhythm is a
// boot-up only once the next frame comes one period after it (after a silence: no earlier): the beats
// started anew there. A server that held frames hands them on late, alone (the next frame keeps the old
// rhythm) or together (a burst: no device sends two beats that close); the gap after a burst measures
// nothing, and neither does one across a move of the port's clock past any stall. A frame that the next
// one neither confirms nor shows late leaves its silence for the waiter to tell of.
void rhythm_hear(node_record_st &r, uint8_t state, uint32_t at, bool measured)
{
    const uint16_t p = rhythm_period(r);
    if (state != 0 || r.heard == 0 || r.state != 0 || p == 0) {
        r.boot_at = 0;
        r.after_burst = false;
        return;
    }
    const uint32_t gap = since_tick(at, r.heard);
    // Frames handed on together come a frame time or so apart; a beat or a boot-up may well come 100 ms
    // after the one before.
    const uint32_t burst_ms = p / 4u < FIND_MIN_BEAT_MS ? p / 4u : FIND_MIN_BEAT_MS;
    if (!measured || gap < burst_ms) {
        r.boot_at = 0;
        r.after_burst = true;
        return;
    }
    if (r.boot_at) {
        const uint32_t boot = r.boot_at;
        r.boot_at = 0;
        // After a silence the next beat may come late, but not early: a frame held past the silence and
        // handed on is followed early by the next one at the old rhythm.
        if (r.boot_by_silence ? (uint64_t)gap * 5u >= p * 4u
                              : on_rhythm(gap, p) && !near_old_rhythm(since_tick(at, r.before_boot), p)) {
            restarted_at(r, boot);
            return;
        }
        if (r.may_hold_pieces && !on_old_rhythm(since_tick(at, r.before_boot), p))
            r.brief_silence = r.boot_silence ? r.boot_silence : 1;
        // Its own gap tells no rhythm, but a silence before it is one all the same.
        r.after_burst = true;
    }
    // The gap after a burst tells no rhythm, but a silence after it is one all the same.
    const bool rhythm_known = !r.after_burst;
    r.after_burst = false;
    r.boot_by_silence = gap >= FIND_ONLINE_TICKS || record_power_on_rule(gap, p);
    if (r.boot_by_silence || (rhythm_known && !on_rhythm(gap, p))) {
        r.boot_at = at;
        r.boot_silence = gap;
        r.before_boot = r.heard;
    }
}

// The period a bootloader beats at, from the gaps between its beats: the longer of the first two (a
// period learned too short would take the next beat for a boot-up), then the middle one of the last
// three. One beat stamped late makes a long gap and then a short one; a period learned from the long one
// would take the next beat on the grid for a restart's, so the rhythm is judged from the third gap on.
void learn_beat(node_record_st &r, uint16_t gap)
{
    const uint16_t a = r.beat_gaps[0], b = r.beat_gaps[1];
    r.beat_gaps[1] = a;
    r.beat_gaps[0] = gap;
    if (r.beats_learned < 3) r.beats_learned++;
    if (b == 0)
        r.beat_ms = std::max(gap, r.beat_ms);
    else
        r.beat_ms = std::max(std::min(a, b), std::min(std::max(a, b), gap));
}

// The pieces a maker's bootloader holds are gone once it was powered off and on (rhythm_hear), or runs
// an application. Its heartbeats in the bootloader tell its period when the loader did not read it,
// and that it may hold pieces when no power-on was seen since it last ran an application.
void pieces_hear(node_record_st &r, uint8_t state, uint32_t at, bool measured)
{
    if (state != 0) {
        r.may_hold_pieces = false;
        r.seen_empty = false;
        return;
    }
    // Without heartbeats every state-0 frame is a boot-up.
    if (r.period_read && r.period_ms == 0) {
        if (r.heard) restarted_at(r, at);
        return;
    }
    if (r.heard == 0 || r.state != 0) return;
    const uint32_t gap = since_tick(at, r.heard);
    // Two beats closer than no heartbeat comes were held and handed on together (the first frames of a
    // connection among them), and a gap across a move of the port's clock past any stall tells no period:
    // a period learned too short would take the next beat for a boot-up.
    const uint16_t p = pieces_period(r);
    if (measured && (p == 0 || !record_power_on_rule(gap, p)) && gap < FIND_ONLINE_TICKS && !r.period_read &&
        gap >= FIND_MIN_BEAT_MS)
        learn_beat(r, (uint16_t)gap);
    if (r.beat_ms && !r.may_hold_pieces && !r.seen_empty) mark_found(r);
}

// A boot-up heard at once: a state-0 frame after another state, or after a silence from a node whose
// period is not known. After state 0 with a known period, rhythm_hear tells it.
bool is_bootup(const node_record_st &r, uint8_t state, uint32_t at)
{
    if (state != 0) return false;
    if (r.heard == 0 || r.state != 0) return true;
    return pieces_period(r) == 0 && since_tick(at, r.heard) >= FIND_ONLINE_TICKS;
}

// A tick moved by the port's clock, 0 staying "none".
void shift_tick(uint32_t &tick, int32_t by)
{
    if (tick == 0) return;
    tick += (uint32_t)by;
    if (tick == 0) tick = 1;
}

void hear_frame(node_record_st &r, uint8_t state, uint32_t at, uint16_t clock)
{
    if (!at) at = 1;
    // The port's offset moved since this node's last frame: its ticks move with it, so the gaps measure
    // the bus again. A move past anything a stall explains (a clock set) measures nothing.
    const int32_t moved = (int16_t)(uint16_t)(clock - r.heard_clock);
    const bool measured = r.heard == 0 || (moved > -RECORD_MAX_CLOCK_MOVE_MS && moved < RECORD_MAX_CLOCK_MOVE_MS);
    if (r.heard != 0 && moved != 0 && measured) {
        shift_tick(r.heard, moved);
        shift_tick(r.before_boot, moved);
        shift_tick(r.boot_at, moved);
    }
    if (is_bootup(r, state, at)) r.last_bootup = at;
    boot_watch_hear(r, state, at);
    rhythm_hear(r, state, at, measured);
    pieces_hear(r, state, at, measured);
    r.state = state;
    r.heard = at;
    r.heard_clock = clock;
    if (state == 0) r.zero_heard = r.heard;
}

} // namespace

extern "C" {

void record_hear(uint8_t node, uint8_t state, uint32_t at, uint16_t clock)
{
    if (system_nodeid_valid(node)) hear_frame(nodes[node], state, at, clock);
}

void record_node_forget(uint8_t node)
{
    if (system_nodeid_valid(node)) nodes[node].heard = 0;
}

bool record_power_on_rule(uint32_t silence_ms, uint16_t period_ms)
{
    // Without heartbeats every boot-up is one; with them, one heartbeat missed is a late frame, while one
    // and a half periods of silence do not happen to a node that kept its power.
    return period_ms == 0 || (uint64_t)silence_ms * 2u > (uint64_t)period_ms * 3u;
}

void record_watch_bootup(uint8_t node)
{
    if (!system_nodeid_valid(node)) return;
    nodes[node].watch = true;
    nodes[node].watch_seen = false;
    // A state 0 heard just before (the reset's boot-up came quickly, or a bootloader's heartbeat):
    // the state that follows it shows the node up.
    const uint32_t t = nodes[node].heard;
    if (t != 0 && tick_age(kr_rtos_get_tick_count(), t) < FIND_ONLINE_TICKS && nodes[node].state == 0)
        nodes[node].watch_zero = true;
    else
        nodes[node].watch_zero = false;
}

bool record_bootup_seen(uint8_t node) { return system_nodeid_valid(node) && nodes[node].watch_seen; }

void record_unwatch_bootup(uint8_t node)
{
    if (!system_nodeid_valid(node)) return;
    nodes[node].watch = false;
    nodes[node].watch_seen = false;
    nodes[node].watch_zero = false;
}

uint32_t record_node_last_heard(uint8_t node) { return system_nodeid_valid(node) ? nodes[node].heard : 0; }

uint32_t record_node_zero_heard(uint8_t node) { return system_nodeid_valid(node) ? nodes[node].zero_heard : 0; }

int record_node_last_state(uint8_t node)
{
    return system_nodeid_valid(node) && nodes[node].heard ? nodes[node].state : -1;
}

bool record_hear_frames(const char *job) { return bus_borrow_frames(job, find_can_callb); }

void record_stop_hearing(const char *job) { bus_give_back_frames(job, find_can_callb); }

void record_node_hold_pieces(uint8_t node, uint16_t heartbeat_ms)
{
    if (!system_nodeid_valid(node)) return;
    node_record_st &r = nodes[node];
    r.period_ms = heartbeat_ms;
    r.period_read = true;
    r.seen_empty = false;
    r.brief_silence = 0;
    r.boot_at = 0; // judged by another period
    r.may_hold_pieces = true;
    const uint32_t now = kr_rtos_get_tick_count();
    r.held_since = now ? now : 1;
}

void record_node_drop_pieces(uint8_t node)
{
    if (system_nodeid_valid(node)) nodes[node].may_hold_pieces = false;
}

bool record_node_may_hold_pieces(uint8_t node) { return system_nodeid_valid(node) && nodes[node].may_hold_pieces; }

uint32_t record_node_brief_silence(uint8_t node) { return system_nodeid_valid(node) ? nodes[node].brief_silence : 0; }

bool record_node_boot_pending(uint8_t node) { return system_nodeid_valid(node) && nodes[node].boot_at != 0; }

bool record_node_booted_since(uint8_t node, uint32_t tick)
{
    if (!system_nodeid_valid(node) || nodes[node].last_bootup == 0) return false;
    return (int32_t)(nodes[node].last_bootup - tick) >= 0;
}

void record_watch_begin(record_watch_st *w, uint8_t node, const char *job)
{
    w->node = node;
    w->hearing = record_hear_frames(job);
    record_watch_restart(w);
}

void record_watch_end(record_watch_st *w, const char *job)
{
    if (w->hearing) record_stop_hearing(job);
    w->hearing = false;
}

void record_watch_restart(record_watch_st *w)
{
    const uint32_t now = kr_rtos_get_tick_count();
    w->since = now ? now : 1;
    w->strays = kr_canopen_sdo_client_stray_answers(w->node);
}

record_event_e record_watch_check(const record_watch_st *w)
{
    if (record_node_booted_since(w->node, w->since)) return RECORD_RESTARTED;
    return record_watch_stray_since(w) ? RECORD_STRAY_ANSWER : RECORD_QUIET;
}

bool record_watch_stray_since(const record_watch_st *w)
{
    return kr_canopen_sdo_client_stray_answers(w->node) != w->strays;
}

int record_watch_state_since(const record_watch_st *w)
{
    return record_watch_heard_since(w, w->since) ? record_node_last_state(w->node) : -1;
}

bool record_watch_heard_since(const record_watch_st *w, uint32_t tick)
{
    const uint32_t heard = record_node_last_heard(w->node);
    return heard != 0 && (int32_t)(heard - tick) >= 0;
}

const char *record_event_text(const record_watch_st *w, record_event_e e, char *buf, size_t len)
{
    if (!buf || len == 0) return "";
    const unsigned node = w ? w->node : 0;
    switch (e) {
    case RECORD_RESTARTED: std::snprintf(buf, len, "node 0x%x restarted", node); break;
    case RECORD_STRAY_ANSWER:
        std::snprintf(buf, len, "node 0x%x answered a request of ours twice: two devices share node id 0x%x", node,
                      node);
        break;
    default: buf[0] = '\0'; break;
    }
    return buf;
}

bool record_node_two_devices(uint8_t node)
{
    if (!system_nodeid_valid(node)) return false;
    return kr_canopen_sdo_client_answers_differ(node, false) ||
           kr_canopen_sdo_client_stray_answers(node) != strays_cleared[node];
}

void record_node_clear_two_devices(uint8_t node)
{
    if (!system_nodeid_valid(node)) return;
    kr_canopen_sdo_client_answers_differ(node, true);
    strays_cleared[node] = kr_canopen_sdo_client_stray_answers(node);
}

} // extern "C"
