// Reads past a transfer that a dead run left on a node.
#include "bus/stale.h"

#include "kr_bytes.h"
#include "kr_can.h"
#include "kr_canopen.h"
#include "kr_rtos.h"
#include "report/job.h"
#include "report/report.h"

namespace {

// A paced bus holds at most a few thousand frames of the dead run: a few seconds at the slowest rate.
constexpr uint32_t STALE_WAIT_MS = 10000;
// CiA 301 has no code for it: the general error says the client ended the transfer.
constexpr uint32_t STALE_ABORT_CODE = 0x08000000;

void send_abort(uint8_t node, uint16_t index, uint8_t sub)
{
    kr_can_message_st m = {};
    m.id = 0x600u + node;
    m.type = CAN_STD;
    m.data_length = 8;
    m.data[0] = 0x80;
    m.data[1] = (uint8_t)index;
    m.data[2] = (uint8_t)(index >> 8);
    m.data[3] = sub;
    kr_put_le32(&m.data[4], STALE_ABORT_CODE);
    kr_can_send_flags(dev_can_channel, &m, CAN_SEND_FLAGS_NORMAL);
}

} // namespace

extern "C" bool bus_sdo_read_past_stale(uint8_t node, uint16_t index, uint8_t sub, uint32_t len, void *data)
{
    const uint32_t since = kr_rtos_get_tick_count();
    bool met_other = false;
    for (;;) {
        if (_kr_canopen_sdo_client_read(node, index, sub, len, data) == ERR_NONE) return true;
        if (kr_canopen_sdo_client_met_other_client()) {
            // The dead run's frames still pass: wait until they stop.
            met_other = true;
            if (kr_rtos_get_tick_count() - since > STALE_WAIT_MS) return false;
            kr_rtos_task_delay(CANOPEN_SDO_CLIENT_STALE_QUIET_MS);
            continue;
        }
        if (!met_other) return false;
        // Quiet now, but the device may still hold that transfer and took our request for part of it.
        met_other = false;
        send_abort(node, index, sub);
        kr_rtos_task_delay(CANOPEN_SDO_CLIENT_STALE_QUIET_MS);
    }
}
