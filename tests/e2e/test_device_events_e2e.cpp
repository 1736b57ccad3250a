// Device events during a job, end to end: a job runs against simulated devices, one device restarts or
// answers what it was not asked at a moment the job's output marks, and the row says how the job ends and
// what every device holds afterwards (its stored values, from the devices' dump). Each row runs several times, on a bus paced at
// 250 kbit/s and on an unpaced one.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/sim_bench.h"
#include "sim_device.h"
#include "sim_setup.h"
#include "system/package_builder.h"

namespace {

constexpr uint8_t nodes[] = {0x20, 0x21, 0x22};
constexpr int values = 30; // per device: enough writes that an event lands inside a device's load

char letter(uint8_t node) { return (char)('a' + (node - 0x20)); }
uint32_t file_value(uint8_t node, int i) { return 0x1000u * node + (uint32_t)i + 1; }

// One device's file: `values` 32-bit entries named a0.., b0.., c0.. by node.
std::string param_file(uint8_t node)
{
    std::string params;
    for (int i = 0; i < values; i++)
        params += std::string(i ? "," : "") + R"({"INFO": ")" + letter(node) + std::to_string(i) +
                  R"(", "MAININDEX": )" + std::to_string(0x2200 + i) + R"(, "TYPE": "CANOPEN_UNSIGNED32", "DATA": )" +
                  std::to_string(file_value(node, i)) + "}";
    return R"({"NODEID": )" + std::to_string(node) +
           R"(, "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0, "PARAMS": [)" + params + "]}";
}

const char *const database = R"({"DEV": "Unit", "NODEID": 32, "REVISIONNUMBER": 1, "OBJ_DICT": [
  {"name": "canif", "index": "0x2fff", "type": "CANOPEN_UNSIGNED16", "permissions": "CANOPEN_RO", "data_type": "CAN_IF",
   "subindex": 0, "value": 1, "dataptr": "&a"},
  {"name": "suppress emcy", "index": "0x2020", "type": "CANOPEN_UNSIGNED8", "permissions": "CANOPEN_RW",
   "subindex": 1, "min": 0, "max": 1, "default": 0, "dataptr": "&c"}]})";

// p.json for 0x20 alone, two.json for 0x20 and 0x21, and plant.krsys with the three devices and a file
// each.
void write_files(const e2e::sandbox &box)
{
    box.write_file("p.json", param_file(0x20));
    box.write_file("two.json", R"({"DEVS": [)" + param_file(0x20) + "," + param_file(0x21) + "]}");
    std::string krdev = box.path("unit.krdev").string();
    ASSERT_TRUE(pkgtest::write_zip(krdev, {pkgtest::file("krdev.json", R"({"DATABASE": "db.json", "VERSION": "1"})"),
                                           pkgtest::file("db.json", database)}));
    std::vector<pkgtest::entry> sys = {
        pkgtest::file("krsys.json", R"({"DEVS": [{"NODEID": 32, "KRDEV": "unit.krdev", "PARAM": "a.json"},
                                                  {"NODEID": 33, "KRDEV": "unit.krdev", "PARAM": "b.json"},
                                                  {"NODEID": 34, "KRDEV": "unit.krdev", "PARAM": "c.json"}]})"),
        pkgtest::file("unit.krdev", box.read_file("unit.krdev"))};
    for (uint8_t n : nodes) sys.push_back(pkgtest::file(std::string(1, letter(n)) + ".json", param_file(n)));
    ASSERT_TRUE(pkgtest::write_zip(box.path("plant.krsys").string(), sys));
}

enum held_e { HOLDS_FILE, HOLDS_NOTHING };
// What the device does at the moment: power off for 20 ms and boot, or answer a request it was not sent.
enum event_e { POWER_CYCLE, STRAY_ANSWER };

// clang-format off
struct row_st {
    const char *name;
    std::vector<std::string> job;  // the command line after --can
    const char *keys;              // typed on standard input, which stays open as a terminal's; null: none
    const char *moment;            // the event comes once standard output holds this ("": none)
    uint8_t node;                  // the device it happens to
    event_e event;
    int status;
    std::vector<std::string> words;   // in what the job printed
    std::vector<std::string> never;   // not in it
    std::vector<std::pair<uint8_t, held_e>> held; // what each device has stored afterwards
};

const std::string restarted = " values written before it are lost; load the file again.";
const std::string ask_failed = "Press ENTER (empty line) to skip it";

const row_st rows[] = {
    {"quiet load, keyboard", {"--loadparam", "p.json"}, "", "", 0, POWER_CYCLE, 0,
     {"Resetting the device 0x20... OK"}, {ask_failed}, {{0x20, HOLDS_FILE}, {0x21, HOLDS_NOTHING}}},
    {"quiet load, no input", {"--loadparam", "p.json"}, nullptr, "", 0, POWER_CYCLE, 0,
     {"Resetting the device 0x20... OK"}, {ask_failed}, {{0x20, HOLDS_FILE}}},
    {"quiet system load, keyboard", {"--loadparam", "plant.krsys"}, "", "", 0, POWER_CYCLE, 0,
     {"Loaded parameters to 3/3 device(s).\n"}, {ask_failed},
     {{0x20, HOLDS_FILE}, {0x21, HOLDS_FILE}, {0x22, HOLDS_FILE}}},
    {"quiet system load, no input", {"--loadparam", "plant.krsys"}, nullptr, "", 0, POWER_CYCLE, 0,
     {"Loaded parameters to 3/3 device(s).\n"}, {ask_failed},
     {{0x20, HOLDS_FILE}, {0x21, HOLDS_FILE}, {0x22, HOLDS_FILE}}},
    // Someone at the keyboard is asked nothing about the values after a restart: the load ends.
    {"load, restart mid-load, keyboard", {"--loadparam", "p.json"}, "", "Writing 'a10'", 0x20, POWER_CYCLE, 1,
     {"node 0x20 restarted during the load: the ", restarted}, {ask_failed, "Saving the parameters"},
     {{0x20, HOLDS_NOTHING}}},
    // The second device restarts after its own values were written, while the third loads.
    {"system load, second restarts while the third loads", {"--loadparam", "plant.krsys"}, nullptr, "Writing 'c3'",
     0x21, POWER_CYCLE, 1, {"node 0x21 restarted during the load: the ", restarted, "Loaded parameters to 2/3 device(s).\n"},
     {"Loaded parameters to 3/3"}, {{0x20, HOLDS_FILE}, {0x21, HOLDS_NOTHING}, {0x22, HOLDS_FILE}}},
    // A second device at the node id answers too: what the device holds cannot be told.
    {"load, stray answer mid-load", {"--loadparam", "p.json"}, nullptr, "Writing 'a10'", 0x20, STRAY_ANSWER, 1,
     {"two devices share node id 0x20", "load the file again"}, {"Saving the parameters"}, {{0x20, HOLDS_NOTHING}}},
    // The second device restarts while the first is stored: the run stores and resets only the first.
    {"load of two devices, second restarts during the first's store", {"--loadparam", "two.json"}, nullptr,
     "Saving the parameters to dev 0x20", 0x21, POWER_CYCLE, 1,
     {"node 0x21 restarted during the load: the ", "Resetting the device 0x20... OK"}, {"dev 0x21"},
     {{0x20, HOLDS_FILE}, {0x21, HOLDS_NOTHING}}},
    // Stored, then restarted before the reset: the device holds the file but is neither reset nor counted.
    {"system load, first restarts after its store", {"--loadparam", "plant.krsys"}, nullptr,
     "Saving the parameters to dev 0x21", 0x20, POWER_CYCLE, 1,
     {"node 0x20 restarted after its parameters were stored", "Loaded parameters to 2/3 device(s).\n"}, {},
     {{0x20, HOLDS_FILE}, {0x21, HOLDS_FILE}, {0x22, HOLDS_FILE}}},
    // A restart ends the device's part without a question about its values; the user is asked whether
    // the next device is to be loaded.
    {"system load, second restarts during its part, keyboard", {"--loadparam", "plant.krsys"}, "\n",
     "Writing 'b10'", 0x21, POWER_CYCLE, 1,
     {"node 0x21 restarted during the load: the ", "failed (the device restarted during the load)",
      "Loaded parameters to 2/3 device(s).\n"}, {ask_failed, "aborted by the user"},
     {{0x20, HOLDS_FILE}, {0x21, HOLDS_NOTHING}, {0x22, HOLDS_FILE}}},
    // The third device restarts while the first is stored: its values were never stored.
    {"system load, third restarts during the stores", {"--loadparam", "plant.krsys"}, nullptr,
     "Saving the parameters to dev 0x20", 0x22, POWER_CYCLE, 1,
     {"node 0x22 restarted during the load: the ", "Loaded parameters to 2/3 device(s).\n"}, {},
     {{0x20, HOLDS_FILE}, {0x21, HOLDS_FILE}, {0x22, HOLDS_NOTHING}}},
};
// clang-format on

class DeviceEvents : public testing::TestWithParam<std::tuple<size_t, uint32_t>> {};

std::string held_text(uint8_t node, held_e h)
{
    char t[32];
    std::snprintf(t, sizeof t, "0x%x holds %s", (unsigned)node, h == HOLDS_FILE ? "the file" : "nothing");
    return t;
}

// What the dump says the node has stored for the file's objects.
held_e held_by(const std::string &dump, uint8_t node, std::string &odd)
{
    int from_file = 0, untouched = 0;
    for (int i = 0; i < values; i++) {
        bytes v;
        if (!sim_dump_value(dump, node, (uint16_t)(0x2200 + i), 0, v, true)) {
            odd = "no object";
            return HOLDS_NOTHING;
        }
        if (v == le(file_value(node, i), 4)) from_file++;
        if (v == le(0, 4)) untouched++;
    }
    if (from_file == values) return HOLDS_FILE;
    if (untouched != values) odd = std::to_string(from_file) + " of the file's values";
    return HOLDS_NOTHING;
}

TEST_P(DeviceEvents, EndsAsTheDeviceHoldsIt)
{
    const row_st &row = rows[std::get<0>(GetParam())];
    const uint32_t bitrate = std::get<1>(GetParam());
    SCOPED_TRACE(row.name);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        sim_setup_st s;
        std::string err;
        std::vector<sim_device_config_st> devs;
        for (uint8_t n : nodes) {
            sim_device_config_st d;
            d.node_id = n;
            d.heartbeat_ms = 0;
            devs.push_back(d);
        }
        ASSERT_TRUE(sim_setup_start(s, devs, bitrate, err)) << err;
        for (uint8_t n : nodes) {
            for (int i = 0; i < values; i++)
                sim_dev_add_object(s.devs, n, (uint16_t)(0x2200 + i), 0, object(SIM_U32, le(0, 4)));
            sim_dev_add_object(s.devs, n, 0x2020, 1, object(SIM_U8, {0}));
        }
        e2e::sandbox box;
        write_files(box);
        std::vector<std::string> args = {"--silent", "--can", s.channel};
        args.insert(args.end(), row.job.begin(), row.job.end());
        e2e::options o;
        if (row.keys) o.stdin_text = row.keys;
        e2e::background run(box, KRCAN_BIN, args, o);
        if (row.moment[0]) {
            EXPECT_TRUE(run.wait_for_output(row.moment, 60000)) << run.out() << run.err();
            if (row.event == POWER_CYCLE)
                EXPECT_TRUE(sim_dev_power(s.devs, row.node, 20));
            else
                EXPECT_TRUE(sim_dev_send_raw(s.devs, row.node,
                                             sim_frame_std(0x580u + row.node, {0x60, 0, 0x22, 0, 0, 0, 0, 0})));
        }
        // A question left waiting for the keyboard is a fault of its own: the job would never end.
        EXPECT_TRUE(run.wait_end(90000)) << "the job waits: " << run.out() << run.err();
        e2e::result r = run.stop();
        ASSERT_TRUE(sim_setup_settle(s));
        const std::string said = r.out + r.err;
        EXPECT_EQ(r.exit_code, row.status) << said;
        for (const std::string &w : row.words) EXPECT_NE(said.find(w), std::string::npos) << w << "\n" << said;
        for (const std::string &w : row.never) EXPECT_EQ(said.find(w), std::string::npos) << w << "\n" << said;
        const std::string dump = sim_runner_dump(s.devs);
        for (const auto &[node, want] : row.held) {
            std::string odd;
            held_e got = held_by(dump, node, odd);
            EXPECT_EQ(held_text(node, got), held_text(node, want)) << odd << "\n" << said;
            EXPECT_TRUE(odd.empty()) << "node " << (int)node << " holds " << odd;
        }
        sim_setup_stop(s);
        if (HasFailure()) return;
    }
}

std::string row_name(const testing::TestParamInfo<DeviceEvents::ParamType> &p)
{
    std::string n;
    for (const char *c = rows[std::get<0>(p.param)].name; *c; c++) n += std::isalnum((unsigned char)*c) ? *c : '_';
    return n + (std::get<1>(p.param) ? "_paced" : "_unpaced");
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceEvents,
                         testing::Combine(testing::Range<size_t>(0, sizeof rows / sizeof rows[0]),
                                          testing::Values(0u, 250000u)),
                         row_name);

} // namespace
