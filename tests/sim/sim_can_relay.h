// The virtual bus beside a SocketCAN interface: every frame of one bus of the hub goes out on the
// interface and every frame the interface receives goes onto that bus, so simulated devices answer
// through the kernel's CAN stack and a real adapter. Test code.
#pragma once

#include <cstdint>
#include <string>

struct sim_can_relay_st;

// Joins bus `bus` of the hub at 127.0.0.1:port and opens `ifname` (which must be up); nullptr with
// the reason in err.
sim_can_relay_st *sim_can_relay_start(uint16_t port, const std::string &bus, const std::string &ifname,
                                      std::string &err);
// Frames relayed each way, and frames the interface would not take within its time.
struct sim_can_relay_stats_st {
    uint64_t to_can = 0;
    uint64_t from_can = 0;
    uint64_t dropped = 0;
};
sim_can_relay_stats_st sim_can_relay_stats(sim_can_relay_st *r);
void sim_can_relay_stop(sim_can_relay_st *r);
