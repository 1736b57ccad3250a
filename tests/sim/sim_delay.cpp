// Delayed SDO answers of a simulated device. Test code.
#include "sim_delay.h"

bool sim_delay_hold(sim_delay_st &d, const sim_frame_st &f, int64_t now_ns)
{
    // Without a delay and with nothing waiting, the answer leaves at once. Once anything is held,
    // even after ms is set back to 0, new answers queue behind it so the order on the bus stays
    // the same.
    if (d.ms == 0 && d.held.empty())
        return false;
    // Due time in nanoseconds, for example ms 20 at now 1 000 000 000 gives 1 020 000 000. Release
    // pops only from the front, so a later answer with a shorter delay still waits for the ones
    // before it.
    d.held.emplace_back(now_ns + (int64_t)d.ms * 1000000, f);
    return true;
}

void sim_delay_release(sim_delay_st &d, int64_t now_ns, const std::function<void(const sim_frame_st &)> &send)
{
    while (!d.held.empty() && d.held.front().first <= now_ns) {
        sim_frame_st f = d.held.front().second;
        d.held.pop_front();
        send(f);
    }
}

int64_t sim_delay_next(const sim_delay_st &d)
{
    return d.held.empty() ? 0 : d.held.front().first;
}

bool sim_answer_pair_st::start(uint16_t port, sim_runner_st *first, sim_runner_st *second, uint8_t node)
{
    s_ = std::make_shared<shared_st>();
    if (!sim_client_connect(s_->out, "127.0.0.1", port, "vcan0"))
        return false;
    runners_[0] = first;
    runners_[1] = second;
    node_ = node;
    for (int mine = 0; mine < 2; mine++) {
        std::shared_ptr<shared_st> s = s_;
        // The hook keeps its own copy of the shared pointer, so the state it locks stays alive for
        // as long as a runner holds the hook.
        sim_dev_set_answer_hook(runners_[mine], node, [s, mine](uint64_t n, const sim_frame_st &f) {
            std::lock_guard<std::mutex> l(s->m);
            // Counted from each device's first answer since the start: one may have answered more before.
            if (!s->first[mine])
                s->first[mine] = n;
            // For example, if a device's first hooked answer arrives as 3, first becomes 3 and
            // that answer is 0, the next one 1, so both devices' first answers pair under 0.
            n -= s->first[mine];
            auto &theirs = s->held[1 - mine];
            auto it = theirs.find(n);
            if (it == theirs.end()) {
                // There is no partner yet, so the text waits under its number, and true tells the
                // device not to send this answer itself.
                s->held[mine][n] = sim_format_send(f);
                return true;
            }
            // Device index 1's text always comes first in the string, whichever of the two arrived
            // last.
            std::string both = mine ? sim_format_send(f) + it->second : it->second + sim_format_send(f);
            theirs.erase(it);
            return sim_client_send_text(s->out, both);
        });
    }
    return true;
}

void sim_answer_pair_st::stop()
{
    for (sim_runner_st *&r : runners_) {
        if (r)
            sim_dev_set_answer_hook(r, node_, nullptr);
        r = nullptr;
    }
    if (!s_)
        return;
    std::lock_guard<std::mutex> l(s_->m);
    sim_client_close(s_->out);
}

bool sim_answer_pair_st::all_paired()
{
    // Dereferences s_, so it needs a successful start().
    std::lock_guard<std::mutex> l(s_->m);
    return s_->held[0].empty() && s_->held[1].empty();
}
