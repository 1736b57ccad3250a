/* The heartbeat monitor and the device search: the last heartbeat of every node, the `find`
 * command's two-second search, the window's discovery and live states, the wait for a node to
 * become operational and the following of a device that reboots at another node id.
 * Valid C11 and C++. */
#ifndef KRCAN_FIND_H
#define KRCAN_FIND_H

#include <stdbool.h>
#include <stdint.h>

#include "kr_can.h"
#include "system/system.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FIND_SEARCH_MS 2000u
#define FIND_ONLINE_TICKS 2000u /* silent this long: offline */
#define FIND_NODE_COUNT 128u

bool cmd_find(const char *arg);

typedef void (*find_extra_can_callb_t)(void *app, const kr_can_message_st *msg);

void find_can_callb(void *app, const kr_can_message_st *msg);
void find_start_monitor(void);
void find_reinstall_monitor(void);
/* True while the monitor's listener gets the received frames, not a listen, terminal or flash job's. */
bool find_monitor_hears(void);
void find_set_extra_can_callback(find_extra_can_callb_t callb);
uint8_t find_devices(void);
void find_search_async(void);
bool find_search_is_finished(void);
uint16_t find_search_remaining_ms(void);
bool find_poll_new_devices(void);
bool find_update_device_states(system_st *system);
dev_state_e find_node_get_state(uint8_t node);
bool find_node_is_online(uint8_t node);
bool find_wait_node_operational(uint8_t node, uint32_t timeout_ms);
void find_expect_boot_nodeid(device_st *device, uint8_t node);
/* The same watch after a reset that is to give the device the node id written to it: the device
 * follows only when it answers there within FIND_ONLINE_TICKS, and no other device lives there. */
void find_expect_nodeid_change(device_st *device, uint8_t node);
/* Watches for the node's boot-up after a reset: find_bootup_seen turns true on its boot-up message,
 * or, where a state 0 could be a bootloader's heartbeat, on the state that follows it. Only what the
 * monitor hears counts. */
void find_watch_bootup(uint8_t node);
bool find_bootup_seen(uint8_t node);
void find_unwatch_bootup(uint8_t node);
/* The tick the monitor last heard the node (boot-up or heartbeat); 0 when never. */
uint32_t find_node_last_heard(uint8_t node);
/* The tick of its last state-0 frame (a boot-up, or a bootloader's heartbeat); 0 when never. */
uint32_t find_node_zero_heard(uint8_t node);
/* The state it reported last (top bit cleared), or -1 when never heard. */
int find_node_last_state(uint8_t node);
/* The monitor hears the received frames while a job waits on its record (a listen or terminal job
 * may have them); find_stop_hearing gives them back to whoever had them. */
bool find_hear_frames(const char *job);
void find_stop_hearing(const char *job);

/* The power-on rule: a boot-up after a silence of more than one and a half heartbeat periods is a
 * power-on (every boot-up, for a node without heartbeats). */
bool find_power_on_rule(uint32_t silence_ms, uint16_t period_ms);
/* Whether a boot-up of the node (a state-0 frame that is not the next beat of a bootloader's heartbeat)
 * arrived at or after the tick. A job keeps the tick it started on a node at, hears the frames through
 * the monitor (find_hear_frames) and asks: a boot-up since is a restart of the device under the job.
 * Arrival times, so a frame that came before the job and was handed on late does not count. */
bool find_node_booted_since(uint8_t node, uint32_t tick);
/* A node in the maker's bootloader may hold pieces of an image, which a reset would start. Marked by
 * the loader with the heartbeat period the node keeps there, and by the monitor itself when it hears
 * the node's state-0 heartbeat without having seen it power on since it last ran an application (the
 * pieces may be another run's). The monitor clears the mark when the node powers on (the rule above,
 * the silence counted from arrival times and from the mark at the earliest, and the next frame coming
 * at the node's rhythm, not in the same burst) or reports a state other than 0 (an application runs).
 * find_node_brief_silence gives the silence (ms) before the last boot-up too short to tell from a late
 * or early heartbeat (0: none since the mark). */
void find_node_hold_pieces(uint8_t node, uint16_t heartbeat_ms);
void find_node_drop_pieces(uint8_t node);
bool find_node_may_hold_pieces(uint8_t node);
uint32_t find_node_brief_silence(uint8_t node);
void find_blacklist_node(uint8_t node);
void find_clear_blacklist(void);
uint32_t find_read_device_revision(device_st *device);
device_st *find_device_by_nodeid(uint8_t node);
void find_drop_device(uint8_t node);

/* Heartbeat byte (top bit cleared) to device state. */
dev_state_e nmt_to_dev_state(uint8_t nmt_state);

#ifdef __cplusplus
}
#endif

#endif
