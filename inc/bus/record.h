/* The bus record: what each node sent, with arrival times (its boot-ups and heartbeat states, whether
 * a maker's bootloader may hold pieces of an image), and what the jobs ask of it: did the node restart,
 * answer what we did not ask, or report a state since a job's part on it began.
 * The heartbeat monitor's listener (find_can_callb) feeds it. Valid C11 and C++. */
#ifndef KRCAN_RECORD_H
#define KRCAN_RECORD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes in one frame of the node on 0x700 + node: its state (top bit cleared), the tick it arrived and
 * the port's rx_clock then. */
void record_hear(uint8_t node, uint8_t state, uint32_t at, uint16_t clock);
/* Forgets when the node was last heard, so that a stale frame cannot satisfy a wait. */
void record_node_forget(uint8_t node);

/* Watches for the node's boot-up after a reset: record_bootup_seen turns true on its boot-up message,
 * or, where a state 0 could be a bootloader's heartbeat, on the state that follows it. Only what the
 * monitor hears counts. */
void record_watch_bootup(uint8_t node);
bool record_bootup_seen(uint8_t node);
void record_unwatch_bootup(uint8_t node);
/* The tick the node was last heard (boot-up or heartbeat); 0 when never. */
uint32_t record_node_last_heard(uint8_t node);
/* The tick of its last state-0 frame (a boot-up, or a bootloader's heartbeat); 0 when never. */
uint32_t record_node_zero_heard(uint8_t node);
/* The state it reported last (top bit cleared), or -1 when never heard. */
int record_node_last_state(uint8_t node);
/* The monitor hears the received frames while a job waits on the record (a listen or terminal job
 * may have them); record_stop_hearing gives them back to whoever had them. */
bool record_hear_frames(const char *job);
void record_stop_hearing(const char *job);

/* The power-on rule: a boot-up after a silence of more than one and a half heartbeat periods is a
 * power-on (every boot-up, for a node without heartbeats). */
bool record_power_on_rule(uint32_t silence_ms, uint16_t period_ms);
/* Whether a boot-up of the node (a state-0 frame that is not the next beat of a bootloader's heartbeat)
 * arrived at or after the tick. Arrival times, so a frame that came before the job and was handed on
 * late does not count. A bootloader's boot-up counts once its next beat has told it (below). */
bool record_node_booted_since(uint8_t node, uint32_t tick);
/* A node in the maker's bootloader may hold pieces of an image, which a reset would start. Marked by
 * the loader with the heartbeat period the node keeps there, and by the record itself when it hears
 * the node's state-0 heartbeat without having seen it power on since it last ran an application (the
 * pieces may be another run's). The mark is cleared when the node reports a state other than 0 (an
 * application runs) or restarts. A bootloader's boot-up and heartbeats both carry state 0: a state-0
 * frame after a silence or out of the heartbeat's rhythm is a boot-up once the next frame comes one
 * period after it (record_node_boot_pending meanwhile); frames a stalled server handed on late, alone
 * or together, keep the old rhythm or come in a burst, and are no restart.
 * record_node_brief_silence gives the silence (ms) before the last state-0 frame out of the rhythm that
 * the next frame neither confirmed nor showed late (0: none since the mark). */
void record_node_hold_pieces(uint8_t node, uint16_t heartbeat_ms);
void record_node_drop_pieces(uint8_t node);
bool record_node_may_hold_pieces(uint8_t node);
uint32_t record_node_brief_silence(uint8_t node);
/* A state-0 frame that may be a bootloader's boot-up waits for the next frame to tell. */
bool record_node_boot_pending(uint8_t node);

/* One job's part on one node: what the record saw of it from the tick the part began. */
typedef struct {
    uint8_t node;
    uint32_t since;  /* tick the part began */
    uint32_t strays; /* the node's stray-answer count then */
    bool hearing;    /* the part borrowed the frames for the record */
} record_watch_st;
typedef enum { RECORD_QUIET = 0, RECORD_RESTARTED = 1, RECORD_STRAY_ANSWER = 2 } record_event_e;
void record_watch_begin(record_watch_st *w, uint8_t node, const char *job); /* borrows the frames */
void record_watch_end(record_watch_st *w, const char *job);                 /* gives them back */
/* A new part on the same node: since = now, strays = now. */
void record_watch_restart(record_watch_st *w);
/* A boot-up wins over a stray answer. */
record_event_e record_watch_check(const record_watch_st *w);
/* Whether the node answered what we did not ask since the part began, boot-ups aside: after a reset
 * its expected boot-up does not hide a second device at the node id. */
bool record_watch_stray_since(const record_watch_st *w);
/* The state the node reported since the part began, -1 none. */
int record_watch_state_since(const record_watch_st *w);
bool record_watch_heard_since(const record_watch_st *w, uint32_t tick);
/* What happened, as the end of a sentence: "node 0x10 answered a request of ours twice: two devices
 * share node id 0x10" and the like; "" for RECORD_QUIET. */
const char *record_event_text(const record_watch_st *w, record_event_e e, char *buf, size_t len);
/* Whether the record saw two devices at the node id (two different answers, or a stray answer) since the
 * last clear; the window and the search ask this one thing. */
bool record_node_two_devices(uint8_t node);
void record_node_clear_two_devices(uint8_t node);

#ifdef __cplusplus
}
#endif

#endif
