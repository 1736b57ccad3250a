// What a device does in the middle of a job, end to end. Each row is one job on a fresh bench of simulated
// devices and what one of them does while it runs: a power cycle or a stray answer, at a transfer of its own
// or once the job's output reaches a moment. Every row runs on an unpaced bus and at 250 kbit/s, and is
// judged by the run's status and words and by what the devices hold afterwards, whatever krcan said.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/sim_bench.h"
#include "sim_device.h"
#include "sim_media.h"
#include "sim_setup.h"
#include "system/package_builder.h"

namespace {

// The flash bench: one device at 0x30, with the images and the media file in the working folder.
bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b) x = (uint8_t)rng();
    return b;
}

const bytes OLD_IMAGE = random_bytes(512, 1), NEW_IMAGE = random_bytes(8000, 2), MEDIA_FILE = random_bytes(3000, 3);
constexpr uint8_t FLASHED = 0x30;

sim_device_config_st flash_device(uint8_t flavour, uint16_t heartbeat_ms)
{
    sim_device_config_st c;
    c.node_id = FLASHED;
    c.heartbeat_ms = heartbeat_ms;
    c.reset_delay_ms = 30;
    c.program.flavour = flavour;
    c.program.image = OLD_IMAGE;
    c.auto_start = c.start_operational = c.media.enabled = flavour == SIM_BOOT_NONE;
    c.media.block_size = 200;
    return c;
}

// The parameter bench: three devices at 0x20-0x22 with `values` objects each, a file each, files of one
// and two devices, and a system package of the three.
constexpr uint8_t LOADED[] = {0x20, 0x21, 0x22};
constexpr int values = 30; // per device: enough writes that an event lands inside a device's load

char letter(uint8_t node) { return (char)('a' + (node - 0x20)); }
uint32_t file_value(uint8_t node, int i) { return 0x1000u * node + (uint32_t)i + 1; }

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

// `like` gives the devices' reset delay.
std::vector<sim_device_config_st> param_devices(const sim_device_config_st &like)
{
    std::vector<sim_device_config_st> devs;
    for (uint8_t n : LOADED) {
        sim_device_config_st d = like;
        d.node_id = n;
        d.heartbeat_ms = 0;
        devs.push_back(d);
    }
    return devs;
}

void write_param_files(const e2e::sandbox &box, sim_runner_st *devs)
{
    for (uint8_t n : LOADED) {
        for (int i = 0; i < values; i++)
            sim_dev_add_object(devs, n, (uint16_t)(0x2200 + i), 0, object(SIM_U32, le(0, 4)));
        sim_dev_add_object(devs, n, 0x2020, 1, object(SIM_U8, {0}));
    }
    box.write_file("p.json", param_file(0x20));
    std::string moved = param_file(0x20);
    box.write_file("moved.json", moved.replace(moved.find("32"), 2, "37")); // NODEID 0x25: free on the bench
    box.write_file("two.json", R"({"DEVS": [)" + param_file(0x20) + "," + param_file(0x21) + "]}");
    std::string krdev = box.path("unit.krdev").string();
    ASSERT_TRUE(pkgtest::write_zip(krdev, {pkgtest::file("krdev.json", R"({"DATABASE": "db.json", "VERSION": "1"})"),
                                           pkgtest::file("db.json", database)}));
    std::vector<pkgtest::entry> sys = {
        pkgtest::file("krsys.json", R"({"DEVS": [{"NODEID": 32, "KRDEV": "unit.krdev", "PARAM": "a.json"},
                                                  {"NODEID": 33, "KRDEV": "unit.krdev", "PARAM": "b.json"},
                                                  {"NODEID": 34, "KRDEV": "unit.krdev", "PARAM": "c.json"}]})"),
        pkgtest::file("unit.krdev", box.read_file("unit.krdev"))};
    for (uint8_t n : LOADED) sys.push_back(pkgtest::file(std::string(1, letter(n)) + ".json", param_file(n)));
    ASSERT_TRUE(pkgtest::write_zip(box.path("plant.krsys").string(), sys));
}

// What the devices must hold: "" when they do, else what one holds instead.
using holds_fn = std::function<std::string(sim_runner_st *)>;

holds_fn runs(const bytes &image, uint8_t mode)
{
    return [image, mode](sim_runner_st *r) {
        const sim_prog_info_st p = sim_dev_program(r, FLASHED);
        return p.image == image && p.mode == mode
                   ? std::string()
                   : "an image of " + std::to_string(p.image.size()) + " bytes, mode " + std::to_string(p.mode);
    };
}

// The media file cut short: the part stored before the event, nothing else.
std::string media_part(sim_runner_st *r)
{
    for (const sim_media_file_st &f : sim_media_files(r, FLASHED))
        if (f.data.size() < MEDIA_FILE.size() && std::equal(f.data.begin(), f.data.end(), MEDIA_FILE.begin()))
            return "";
    return "no part of the file, or all of it";
}

enum held_e { HOLDS_FILE, HOLDS_NOTHING };

// What the dump says the node has stored of its file: all of it, or none (a mix is reported as odd).
std::string held_by(const std::string &dump, uint8_t node, held_e want)
{
    int from_file = 0, untouched = 0;
    for (int i = 0; i < values; i++) {
        bytes v;
        if (!sim_dump_value(dump, node, (uint16_t)(0x2200 + i), 0, v, true)) return "no object";
        if (v == le(file_value(node, i), 4)) from_file++;
        if (v == le(0, 4)) untouched++;
    }
    char t[96];
    if (from_file == values || untouched == values) {
        const held_e got = from_file == values ? HOLDS_FILE : HOLDS_NOTHING;
        if (got == want) return "";
        std::snprintf(t, sizeof t, "0x%x holds %s", (unsigned)node, got == HOLDS_FILE ? "the file" : "nothing");
    } else {
        std::snprintf(t, sizeof t, "0x%x holds %d of the file's values", (unsigned)node, from_file);
    }
    return t;
}

holds_fn stored(std::vector<std::pair<uint8_t, held_e>> held)
{
    return [held](sim_runner_st *r) {
        const std::string dump = sim_runner_dump(r);
        std::string odd;
        for (const auto &[node, want] : held) odd += held_by(dump, node, want);
        return odd;
    };
}

// What a device does, each run on its own: a kr_simdev fault with its moment (xfer=N: after its transfer
// N), or, once krcan's output holds `moment`, a 20 ms power cycle or an answer to a request never sent.
struct event_st {
    std::string fault;
    const char *moment = "";
    uint8_t node = 0;
    bool stray = false;
};
const event_st QUIET{};
event_st fault(const std::string &spec) { return {spec}; }
event_st power_at(const char *moment, uint8_t node) { return {"", moment, node, false}; }
event_st stray_at(const char *moment, uint8_t node) { return {"", moment, node, true}; }
const sim_device_config_st SLOW_RESET = [] {
    sim_device_config_st c;
    c.reset_delay_ms = 1000;
    return c;
}();

enum bench_e { FLASH_BENCH, PARAM_BENCH };

struct event_row {
    const char *name;
    bench_e bench;
    sim_device_config_st device; // the flash bench's device
    std::vector<std::string> job;
    const char *keys; // typed on standard input, which stays open as a terminal's; null: none
    std::vector<event_st> events;
    int status;
    std::vector<std::string> words, never; // in what the job printed
    holds_fn holds;
    std::vector<uint32_t> bitrates = {0, 250000};
    int rounds = 1; // runs of each event at each rate
};

void run_event(const event_row &row, uint32_t bitrate, const event_st &ev)
{
    std::vector<sim_device_config_st> devs = row.bench == FLASH_BENCH ? std::vector{row.device}
                                                                      : param_devices(row.device);
    std::string err;
    if (!ev.fault.empty()) {
        sim_fault_st f;
        uint8_t node = 0;
        ASSERT_TRUE(sim_fault_parse(ev.fault, f, node, err)) << err;
        devs[0].faults.push_back(f);
    }
    sim_setup_st bench;
    ASSERT_TRUE(sim_setup_start(bench, devs, bitrate, err)) << err;
    e2e::sandbox box;
    if (row.bench == PARAM_BENCH) {
        write_param_files(box, bench.devs);
    } else {
        box.write_file("new.bin", std::string(NEW_IMAGE.begin(), NEW_IMAGE.end()));
        box.write_file("pic.png", std::string(MEDIA_FILE.begin(), MEDIA_FILE.end()));
    }
    std::vector<std::string> args = {"--can", bench.channel};
    args.insert(args.end(), row.job.begin(), row.job.end());
    e2e::options o;
    if (row.keys) o.stdin_text = row.keys;
    e2e::background run(box, KRCAN_BIN, args, o);
    if (ev.moment[0]) {
        EXPECT_TRUE(run.wait_for_output(ev.moment, 60000)) << run.out() << run.err();
        if (ev.stray)
            EXPECT_TRUE(
                sim_dev_send_raw(bench.devs, ev.node, sim_frame_std(0x580u + ev.node, {0x60, 0, 0x22, 0, 0, 0, 0, 0})));
        else
            EXPECT_TRUE(sim_dev_power(bench.devs, ev.node, 20));
    }
    // A question left waiting for the keyboard is a fault of its own: the job would never end.
    EXPECT_TRUE(run.wait_end(120000)) << "the job waits: " << run.out() << run.err();
    const e2e::result r = run.stop();
    EXPECT_TRUE(sim_setup_settle(bench));
    const std::string said = r.out + r.err;
    EXPECT_TRUE(r.exited(row.status)) << said;
    for (const std::string &w : row.words) EXPECT_NE(said.find(w), std::string::npos) << w << " in\n" << said;
    for (const std::string &w : row.never) EXPECT_EQ(said.find(w), std::string::npos) << w << " in\n" << said;
    EXPECT_EQ(row.holds(bench.devs), "") << said;
    sim_setup_stop(bench);
}

const std::vector<std::string> KR = {"--nodeid", "0x30", "--krloadbin=new.bin"},
                               CIA = {"--nodeid", "0x30", "--loadbin=new.bin"},
                               MEDIA = {"--nodeid", "0x30", "--loadmedia=pic.png"};
const std::string RESTARTED = "ERROR: node 0x30 restarted during the flash, after ";
const std::string IN_BOOTLOADER =
    "ERROR: node 0x30 came back in its bootloader after the reset that was to start the new firmware";
const std::string LOST = " values written before it are lost; load the file again.";
const std::string ASK_FAILED = "Press ENTER (empty line) to skip it";

// The maker's flavour reads 0x1017, probes 0x1F50 (without heartbeats) and reads 0x1017 in the bootloader
// before its pieces: piece n is transfer n + 3 (n + 2 with heartbeats), 32 pieces. A media file's transfers
// are the block size, name and size, then per block its data, offset, commit and the commit's read.
// clang-format off
const event_row rows[] = {
    {"quiet CiA 302 flash judged by its heartbeat", FLASH_BENCH, flash_device(SIM_BOOT_CIA302, 200), CIA, nullptr,
     {QUIET}, 0, {"OK!"}, {"WARNING", "ERROR"}, runs(NEW_IMAGE, SIM_MODE_APP)},
    {"power cycle between two pieces", FLASH_BENCH, flash_device(SIM_BOOT_KR, 0), KR, nullptr,
     {fault("restart:xfer=4,ms=0"), fault("restart:xfer=12,ms=0"), fault("restart:xfer=35,ms=0")}, 1,
     {RESTARTED}, {"OK!", "holds part of an image"}, runs(OLD_IMAGE, SIM_MODE_BOOT)},
    {"restart shorter than its heartbeat shows", FLASH_BENCH, flash_device(SIM_BOOT_KR, 1000), KR, nullptr,
     {fault("restart:xfer=10,ms=100")}, 1, {RESTARTED}, {"OK!", "holds part of an image", "did not answer"},
     runs(OLD_IMAGE, SIM_MODE_BOOT)},
    // Unpaced the pieces all go within a bus delay of the beat before them: no restart there can be told.
    // A boot-up within a fifth of a period of a due beat reads as that beat; the paced download takes
    // about 1.7 s, up to twice that on a loaded machine, all before 4/5 of this period.
    {"restart right after the last piece, told by the next beat", FLASH_BENCH, flash_device(SIM_BOOT_KR, 4000), KR,
     nullptr, {fault("restart:xfer=34,ms=0")}, 1, {RESTARTED}, {"OK!"}, runs(OLD_IMAGE, SIM_MODE_BOOT), {250000}},
    {"power lost inside the final reset", FLASH_BENCH, flash_device(SIM_BOOT_KR, 200), KR, nullptr,
     {fault("cutreset:ms=500")}, 1, {IN_BOOTLOADER}, {"sent no boot-up"}, runs(OLD_IMAGE, SIM_MODE_BOOT)},
    {"power lost inside the final reset of a CiA 302 flash", FLASH_BENCH, flash_device(SIM_BOOT_CIA302, 200), CIA,
     nullptr, {fault("cutreset:ms=500")}, 1, {IN_BOOTLOADER}, {"sent no boot-up"}, runs(OLD_IMAGE, SIM_MODE_BOOT)},
    {"restart in the middle of a media file", FLASH_BENCH, flash_device(SIM_BOOT_NONE, 200), MEDIA, nullptr,
     {fault("restart:xfer=8,ms=0"), fault("restart:xfer=13,ms=20")}, 1,
     {"ERROR: node 0x30 restarted during the media download of 'pic.png', after "}, {}, media_part},

    {"quiet load, keyboard", PARAM_BENCH, {}, {"--silent", "--loadparam", "p.json"}, "", {QUIET}, 0,
     {"Resetting the device 0x20... OK"}, {ASK_FAILED}, stored({{0x20, HOLDS_FILE}, {0x21, HOLDS_NOTHING}}), {0, 250000}, 3},
    {"quiet load, no input", PARAM_BENCH, {}, {"--silent", "--loadparam", "p.json"}, nullptr, {QUIET}, 0,
     {"Resetting the device 0x20... OK"}, {ASK_FAILED}, stored({{0x20, HOLDS_FILE}}), {0, 250000}, 3},
    {"quiet system load, keyboard", PARAM_BENCH, {}, {"--silent", "--loadparam", "plant.krsys"}, "", {QUIET}, 0,
     {"Loaded parameters to 3/3 device(s).\n"}, {ASK_FAILED},
     stored({{0x20, HOLDS_FILE}, {0x21, HOLDS_FILE}, {0x22, HOLDS_FILE}}), {0, 250000}, 3},
    {"quiet system load, no input", PARAM_BENCH, {}, {"--silent", "--loadparam", "plant.krsys"}, nullptr, {QUIET}, 0,
     {"Loaded parameters to 3/3 device(s).\n"}, {ASK_FAILED},
     stored({{0x20, HOLDS_FILE}, {0x21, HOLDS_FILE}, {0x22, HOLDS_FILE}}), {0, 250000}, 3},
    // Someone at the keyboard is asked nothing about the values after a restart: the load ends.
    {"load, restart mid-load, keyboard", PARAM_BENCH, {}, {"--silent", "--loadparam", "p.json"}, "",
     {power_at("Writing 'a10'", 0x20)}, 1, {"node 0x20 restarted during the load: the ", LOST},
     {ASK_FAILED, "Saving the parameters"}, stored({{0x20, HOLDS_NOTHING}}), {0, 250000}, 3},
    // The second device restarts after its own values were written, while the third loads.
    {"system load, second restarts while the third loads", PARAM_BENCH, {}, {"--silent", "--loadparam", "plant.krsys"},
     nullptr, {power_at("Writing 'c3'", 0x21)}, 1,
     {"node 0x21 restarted during the load: the ", LOST, "Loaded parameters to 2/3 device(s).\n"},
     {"Loaded parameters to 3/3"}, stored({{0x20, HOLDS_FILE}, {0x21, HOLDS_NOTHING}, {0x22, HOLDS_FILE}}),
     {0, 250000}, 3},
    // A second device at the node id answers too: what the device holds cannot be told.
    {"load, stray answer mid-load", PARAM_BENCH, {}, {"--silent", "--loadparam", "p.json"}, nullptr,
     {stray_at("Writing 'a10'", 0x20)}, 1, {"two devices share node id 0x20", "load the file again"},
     {"Saving the parameters"}, stored({{0x20, HOLDS_NOTHING}}), {0, 250000}, 3},
    // The second device restarts while the first is stored: the run stores and resets only the first.
    {"load of two devices, second restarts during the first's store", PARAM_BENCH, {},
     {"--silent", "--loadparam", "two.json"}, nullptr, {power_at("Saving the parameters to dev 0x20", 0x21)}, 1,
     {"node 0x21 restarted during the load: the ", "Resetting the device 0x20... OK"}, {"dev 0x21"},
     stored({{0x20, HOLDS_FILE}, {0x21, HOLDS_NOTHING}}), {0, 250000}, 3},
    // Stored, then restarted before the reset: the device holds the file but is neither reset nor counted.
    {"system load, first restarts after its store", PARAM_BENCH, {}, {"--silent", "--loadparam", "plant.krsys"},
     nullptr, {power_at("Saving the parameters to dev 0x21", 0x20)}, 1,
     {"node 0x20 restarted after its parameters were stored", "Loaded parameters to 2/3 device(s).\n"}, {},
     stored({{0x20, HOLDS_FILE}, {0x21, HOLDS_FILE}, {0x22, HOLDS_FILE}}), {0, 250000}, 3},
    // A restart ends the device's part without a question about its values; the user is asked whether
    // the next device is to be loaded.
    {"system load, second restarts during its part, keyboard", PARAM_BENCH, {},
     {"--silent", "--loadparam", "plant.krsys"}, "\n", {power_at("Writing 'b10'", 0x21)}, 1,
     {"node 0x21 restarted during the load: the ", "failed (the device restarted during the load)",
      "Loaded parameters to 2/3 device(s).\n"}, {ASK_FAILED, "aborted by the user"},
     stored({{0x20, HOLDS_FILE}, {0x21, HOLDS_NOTHING}, {0x22, HOLDS_FILE}}), {0, 250000}, 3},
    // The third device restarts while the first is stored: its values were never stored.
    {"system load, third restarts during the stores", PARAM_BENCH, {}, {"--silent", "--loadparam", "plant.krsys"},
     nullptr, {power_at("Saving the parameters to dev 0x20", 0x22)}, 1,
     {"node 0x22 restarted during the load: the ", "Loaded parameters to 2/3 device(s).\n"}, {},
     stored({{0x20, HOLDS_FILE}, {0x21, HOLDS_FILE}, {0x22, HOLDS_NOTHING}}), {0, 250000}, 3},
    // The new node id is lost with the values to a restart right after its write.
    {"new node id, restart right after its write", PARAM_BENCH, {}, {"--silent", "--loadparam", "moved.json:0x20"},
     "\n", {fault("restart:index=0x100b,ms=0")}, 1, {"node 0x20 restarted during the load: the ", LOST},
     {"Saving the parameters"}, stored({{0x20, HOLDS_NOTHING}})},
    // A second device's answer that comes after the reset: what was stored there cannot be told.
    {"load, stray answer after the reset", PARAM_BENCH, SLOW_RESET, {"--silent", "--loadparam", "p.json"}, nullptr,
     {stray_at("Resetting the device 0x20", 0x20)}, 1, {"two devices share node id 0x20"}, {},
     stored({{0x20, HOLDS_FILE}}), {0, 250000}, 3},
    {"system load, stray answer after the resets", PARAM_BENCH, SLOW_RESET,
     {"--silent", "--loadparam", "plant.krsys"}, nullptr, {stray_at("Saving the parameters to dev 0x22... OK", 0x21)}, 1,
     {"two devices share node id 0x21", "Loaded parameters to 2/3 device(s).\n"}, {"Loaded parameters to 3/3"},
     stored({{0x20, HOLDS_FILE}, {0x21, HOLDS_FILE}, {0x22, HOLDS_FILE}}), {0, 250000}, 3},
};
// clang-format on

// One test per row and bit rate, so that CI runs them side by side.
std::vector<std::pair<size_t, uint32_t>> row_rates()
{
    std::vector<std::pair<size_t, uint32_t>> v;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
        for (uint32_t rate : rows[i].bitrates) v.emplace_back(i, rate);
    return v;
}

class DeviceEvents : public testing::TestWithParam<std::pair<size_t, uint32_t>> {};

TEST_P(DeviceEvents, EndAsTheDeviceDid)
{
    const event_row &row = rows[GetParam().first];
    for (const event_st &ev : row.events)
        for (int round = 0; round < row.rounds; round++) {
            SCOPED_TRACE(std::string(row.name) + ", event '" + ev.fault + ev.moment + "', round " +
                         std::to_string(round));
            run_event(row, GetParam().second, ev);
            if (HasFailure()) return;
        }
}

std::string row_name(const testing::TestParamInfo<DeviceEvents::ParamType> &p)
{
    std::string n;
    for (const char *c = rows[p.param.first].name; *c; c++) n += std::isalnum((unsigned char)*c) ? *c : '_';
    return n + (p.param.second ? "_paced" : "_unpaced");
}

INSTANTIATE_TEST_SUITE_P(Jobs, DeviceEvents, testing::ValuesIn(row_rates()), row_name);

} // namespace
