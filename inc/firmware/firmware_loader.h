/* The firmware loader: a binary downloaded into 0x1F50:1 of a node through a CiA 302 bootloader or the
 * maker's own (reset first, boot-up, 256-byte pieces), then the node reset to start it. Six queued
 * commands on the command line; background loads for the window. Valid C11 and C++. */
#ifndef KRCAN_LOAD_H
#define KRCAN_LOAD_H

#include <stdbool.h>
#include <stdint.h>

#include "kr_utilities.h"
#include "report/limits.h"
#include "system/system.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLOCK_SIZE 256u
#define RESPONSE_DELAY_MS 2000
#define LOADWFR_WAIT_TIME_MS 10000
#define BOOTLOADER_SUBINDEX 1u
#define LOAD_UPDATE_PERIOD_MS 20u
#define LOAD_FILE_MAX_BYTES 0xFFFFFFFFull /* the SDO size field holds 32 bits */

/* `dev_load`: the load under way and the queued commands' next job. */
typedef struct {
    char firmware[256];
    kr_delay_st delay;
    bool response;
    bool wfr;
    bool kr;
    bool block_transfer;
    uint8_t nodeid;
    uint8_t progress;
    bool finished;
    volatile bool cancel;
    volatile bool waiting;
    bool wait_forever;
    bool success;
    char dispatch_arg[DEV_PATH_LEN];
    bool dispatch_wfr;
    bool dispatch_kr;
    bool dispatch_block;
    system_nodeids_st dispatch_nodeids;
    /* The heartbeat period of the node being loaded (0: none or not known). */
    uint16_t boot_heartbeat_ms;
    bool in_pieces;       /* sending the maker's pieces: a cancel waits for the piece under way */
    bool resetting;       /* the download went through and the reset that starts it is under way */
    bool makers_fallback; /* a window load: a device with the maker's bootloader is flashed its way */
    bool window;          /* a window load: waits that the command line bounds last until cancelled */
    /* Frames the load sent to its node (SDO, NMT): 0 means nothing was tried on the device. */
    volatile uint32_t frames_to_node;
} load_st;

/* The run's one load_st record (the run model's `dev_load` names it too). */
extern load_st dev_load;

/* The queued commands. */
bool cmd_load(const char *arg);
bool cmd_loadwfr(const char *arg);
bool cmd_segload(const char *arg);
bool cmd_segloadwfr(const char *arg);
bool cmd_krload(const char *arg);
bool cmd_krloadwfr(const char *arg);
bool load_dispatch(const char *arg, bool wfr, bool kr, bool block);
void load_dispatch_step(void *app);
void flash_devices(uint32_t first, uint32_t end, bool wfr, bool kr, bool block);
bool flash_krdev_sync(const char *path, uint8_t node, bool wfr, bool kr, bool block);
bool flash_bin_sync(const char *path, uint8_t node, bool wfr, bool kr, bool block);

/* One load. load_configure refuses (false, with a message) a path that does not fit `firmware`. */
bool load_configure(const char *path, bool wfr, bool kr, bool block);
void load_step(void *arg);

/* The window's entry points: each starts "loadbin_task" and returns; the window polls
 * dev_load.finished, .waiting, .progress and .success. False when nothing was started (then
 * `finished` is set and `success` clear). */
bool loadbin(const char *path, uint8_t node, bool wfr, bool kr, bool block);
bool load_flash_device_to_node(const device_st *device, uint8_t node, bool wfr);
bool load_flash_device(const device_st *device, bool wfr);
bool load_flash_krdev_to_node(const char *path, uint8_t node, bool wfr);
/* Removes the private firmware copy of the window's flash, if any (also when the process ends mid-flash). */
void load_remove_window_copy(void);
bool load_firmware(const char *path, bool wfr, bool kr, bool block);
/* Cancels the running load: a boot-up wait ends, a download under way is aborted on the bus (SDO
 * abort 0x08000000) and the load fails without resetting the device. */
void load_cancel(void);
/* The download went through and the reset that starts the new image is being sent: it cannot be
 * cancelled any more. */
bool load_is_resetting(void);
/* The process ends during the load (the window closed by force): the transfer under way is aborted on
 * the bus at once, and the text (a line starting with a line end) says what the device holds now; null
 * when no load runs. */
const char *load_abandon(void);

/* The binary set with the `firmware` option (empty when none). */
const char *makekrdev_get_firmware(void);

#ifdef __cplusplus
}
#endif

#endif
