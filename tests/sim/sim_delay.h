// A fault of a simulated device: every SDO answer leaves the device only after a delay, so that a
// job can be held in the middle of a transfer. Test code.
#pragma once

#include "sim_client.h"
#include "sim_frame.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct sim_runner_st;

struct sim_delay_st {
    uint32_t ms = 0; // 0: answers leave at once
    std::deque<std::pair<int64_t, sim_frame_st>> held;
    // Offered each answer with its number (from 1) before it leaves; true when the hook took it and
    // sends it itself (a test puts the answers of two devices on one node id on the bus together).
    std::function<bool(uint64_t, const sim_frame_st &)> take_answer;
    uint64_t answers = 0;
};

// True when the frame is held back (a delay is set, or earlier answers still wait: order is kept).
bool sim_delay_hold(sim_delay_st &d, const sim_frame_st &f, int64_t now_ns);
// Sends the held frames that are due, oldest first.
void sim_delay_release(sim_delay_st &d, int64_t now_ns, const std::function<void(const sim_frame_st &)> &send);
// When the next held frame is due; 0 when none waits.
int64_t sim_delay_next(const sim_delay_st &d);

// Sets the delay of one device (node 0: every device) while it runs (sim_device.cpp).
void sim_dev_set_sdo_delay(sim_runner_st *r, uint8_t node, uint32_t ms);
// Sets the hook that is offered each SDO answer of one device (node 0: every device; null: none).
void sim_dev_set_answer_hook(sim_runner_st *r, uint8_t node, std::function<bool(uint64_t, const sim_frame_st &)> take);

// Two devices at one node id, on two runners: each request's two answers go on the bus together, in
// one write (the second device's first), so the tool has both before it can take the first for the
// whole truth, however loaded the machine. Both devices must answer every request from the start on,
// which comes while the bus is quiet. Unhooked by stop() or the destructor.
struct sim_answer_pair_st {
    bool start(uint16_t port, sim_runner_st *first, sim_runner_st *second, uint8_t node);
    void stop();
    ~sim_answer_pair_st() { stop(); }
    bool all_paired(); // no answer waits for the other device's
private:
    struct shared_st {
        std::mutex m;
        sim_client_st out;
        std::map<uint64_t, std::string> held[2];
        uint64_t first[2] = {};
    };
    std::shared_ptr<shared_st> s_;
    sim_runner_st *runners_[2] = {};
    uint8_t node_ = 0;
};
