// krcan saves a device of 500 32-bit parameters (its database marks each one non-volatile) from a
// simulated device on the hub paced at 250 kbit/s. The time from the first parameter read request to
// the answer of the last one, as the bus saw them (the hub's stamps), is divided by the objects and
// set against the wire time of one expedited read (request and answer). Start-up, the database load
// and the file write are outside the window. Goal: at most 4 ms per object. The whole run's wall time
// is given beside it. With krcan binaries as arguments (another build's, say), each is run in turn,
// three rounds interleaved, and set against the first.
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "sim_setup.h"

namespace {

constexpr uint8_t NODE = 0x20;
constexpr uint32_t OBJECTS = 500;
constexpr uint32_t BITRATE = 250000;

uint16_t index_of(const sim_frame_st &f) { return (uint16_t)(f.data[1] | f.data[2] << 8); }

bool is_param_read(const sim_frame_st &f)
{
    return f.id == 0x600u + NODE && f.len == 8 && f.data[0] == 0x40 && index_of(f) >= 0x3000 &&
           index_of(f) < 0x3000 + OBJECTS;
}

bool is_answer_to(const sim_frame_st &f, uint16_t index)
{
    return f.id == 0x580u + NODE && f.len == 8 && (f.data[0] & 0xE0) == 0x40 && index_of(f) == index;
}

struct save_result {
    bool ok = false;
    double per_ms = 0, window_s = 0, wall_s = 0;
};

save_result save_once(sim_setup_st &bench, const e2e::sandbox &box, const std::string &krcan)
{
    save_result out;
    sim_tap_clear(bench.tap);
    e2e::options o;
    o.stdout_to = e2e::output::null_dev;
    o.timeout_ms = 600000;
    e2e::result r = box.run(krcan,
                            {"--can", bench.channel, "--db", box.path("db.json").string(), "--saveparam",
                             box.path("saved.json").string()},
                            o);
    fputs(r.err.c_str(), stderr);
    sim_setup_settle(bench);
    std::vector<sim_frame_st> frames = sim_tap_frames(bench.tap);

    int64_t first = -1, last = -1;
    uint32_t reads = 0;
    uint16_t pending = 0;
    bool waiting = false;
    for (const auto &f : frames) {
        if (is_param_read(f)) {
            if (first < 0) first = f.stamp_us;
            pending = index_of(f);
            waiting = true;
        } else if (waiting && is_answer_to(f, pending)) {
            last = f.stamp_us;
            reads++;
            waiting = false;
        }
    }
    std::string saved = box.read_file("saved.json");
    // Spot checks of the file: the first and the last object's values.
    bool file_ok = saved.find("\"DATA\":2774138880") != std::string::npos &&
                   saved.find("\"DATA\":" + std::to_string(0xA55A0000u + 499u)) != std::string::npos;
    if (!r.exited(0) || reads != OBJECTS || !file_ok || first < 0) {
        fprintf(stderr, "bench_saveparam: save by %s failed (status %d, %u of %u reads answered, file %s)\n",
                krcan.c_str(), r.exit_code, reads, OBJECTS, file_ok ? "right" : "wrong");
        return out;
    }
    out.ok = true;
    out.window_s = (double)(last - first) / 1e6;
    out.per_ms = out.window_s * 1000.0 / OBJECTS;
    out.wall_s = r.wall_ms / 1000.0;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    e2e::remove_sandboxes_at_signal(); // a benchmark stopped with Ctrl-C leaves no sandbox behind
    std::vector<std::string> bins = {KRCAN_BIN};
    for (int i = 1; i < argc; i++) bins.push_back(argv[i]);
    std::string err;
    sim_device_config_st d;
    d.node_id = NODE;
    d.heartbeat_ms = 0;
    sim_setup_st bench;
    if (!sim_setup_start(bench, {d}, BITRATE, err, true)) {
        fprintf(stderr, "bench_saveparam: %s\n", err.c_str());
        return 1;
    }
    std::string db = "{\"DEV\": \"Bench\", \"NODEID\": 32, \"REVISIONNUMBER\": 1, \"OBJ_DICT\": [{\"name\": \"canif\", "
                     "\"index\": \"0x2fff\", \"type\": \"CANOPEN_UNSIGNED16\", \"permissions\": \"CANOPEN_RO\", "
                     "\"data_type\": \"CAN_IF\", \"subindex\": 0, \"value\": 1, \"dataptr\": \"&v\"}";
    for (uint32_t i = 0; i < OBJECTS; i++) {
        sim_object_st o;
        o.type = SIM_U32;
        o.value = o.stored = o.def = {(uint8_t)i, (uint8_t)(i >> 8), 0x5A, 0xA5};
        sim_dev_add_object(bench.devs, NODE, (uint16_t)(0x3000 + i), 0, o);
        char e[256];
        snprintf(e, sizeof e,
                 ",{\"name\": \"p%u\", \"index\": \"0x%x\", \"type\": \"CANOPEN_UNSIGNED32\", \"permissions\": "
                 "\"CANOPEN_RW\", \"data_type\": \"NONVOL_PARAM\", \"subindex\": 0, \"min\": 0, \"max\": 1, "
                 "\"default\": 0, \"dataptr\": \"&p%u\"}",
                 i, 0x3000 + i, i);
        db += e;
    }
    db += "]}";
    e2e::sandbox box;
    box.write_file("db.json", db);

    // One expedited read on the wire: the request and the answer, 8 data bytes each.
    sim_frame_st one{};
    one.len = 8;
    double read_ms = 2.0 * sim_can_frame_bits(one) / BITRATE * 1000.0;
    const int rounds = bins.size() > 1 ? 3 : 1;
    std::vector<std::vector<save_result>> results(bins.size());
    for (int k = 0; k < rounds; k++)
        for (size_t b = 0; b < bins.size(); b++) results[b].push_back(save_once(bench, box, bins[b]));
    sim_setup_stop(bench);
    bool all_ok = true;
    double first_wall = 0;
    for (size_t b = 0; b < bins.size(); b++) {
        double wall = 0, per = 0;
        for (const save_result &x : results[b]) {
            all_ok = all_ok && x.ok;
            wall += x.wall_s / rounds;
            per += x.per_ms / rounds;
        }
        if (b == 0) first_wall = wall;
        printf("%s: %u objects at %u bit/s: %.2f ms per object from the first read to the last answer against "
               "%.2f ms of bus time for one expedited read (%.1f x); whole run %.3f s",
               bins[b].c_str(), OBJECTS, BITRATE, per, read_ms, per / read_ms, wall);
        if (b > 0) printf(" (this build's run: %.3fx of it)", first_wall / wall);
        printf("; per round:");
        for (const save_result &x : results[b]) printf(" %.3f s", x.wall_s);
        printf("\n");
    }
    if (!all_ok) return 1;
    double per0 = 0;
    for (const save_result &x : results[0]) per0 += x.per_ms / rounds;
    printf("goal at most 4 ms per object\n");
    return per0 <= 4.0 ? 0 : 2;
}
