/* Reads from a node that a dead run may have left in a transfer: on a slow bus its frames still pass
 * after it ended, and the device may still hold its transfer. Valid C11 and C++. */
#ifndef KRCAN_STALE_H
#define KRCAN_STALE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An SDO read that waits out another client's frames to the node (bounded), then closes the
 * transfer the device may still hold and asks again. False when it still fails; the SDO client's
 * failure says why. */
bool bus_sdo_read_past_stale(uint8_t node, uint16_t index, uint8_t sub, uint32_t len, void *data);

#ifdef __cplusplus
}
#endif

#endif
