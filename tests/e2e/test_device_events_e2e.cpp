// What a device does in the middle of a job, end to end. Each row is one job on a fresh bench, run once
// per event on an unpaced bus and at 250 kbit/s; checked are the run's status and words, and what the
// simulated device holds afterwards, whatever krcan said.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "e2e/e2e.h"
#include "sim_media.h"
#include "sim_setup.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b) x = (uint8_t)rng();
    return b;
}

const bytes OLD_IMAGE = random_bytes(512, 1), NEW_IMAGE = random_bytes(8000, 2), MEDIA_FILE = random_bytes(3000, 3);
constexpr uint8_t NODE = 0x30;

sim_device_config_st device(uint8_t flavour, uint16_t heartbeat_ms)
{
    sim_device_config_st c;
    c.node_id = NODE;
    c.heartbeat_ms = heartbeat_ms;
    c.reset_delay_ms = 30;
    c.program.flavour = flavour;
    c.program.image = OLD_IMAGE;
    c.auto_start = c.start_operational = c.media.enabled = flavour == SIM_BOOT_NONE;
    c.media.block_size = 200;
    return c;
}

// What the device must hold: "" when it does, else what it holds instead.
using holds_fn = std::function<std::string(sim_runner_st *)>;

holds_fn runs(const bytes &image, uint8_t mode)
{
    return [image, mode](sim_runner_st *r) {
        const sim_prog_info_st p = sim_dev_program(r, NODE);
        return p.image == image && p.mode == mode
                   ? std::string()
                   : "an image of " + std::to_string(p.image.size()) + " bytes, mode " + std::to_string(p.mode);
    };
}

// The media file cut short: the part stored before the event, nothing else.
std::string media_part(sim_runner_st *r)
{
    for (const sim_media_file_st &f : sim_media_files(r, NODE))
        if (f.data.size() < MEDIA_FILE.size() && std::equal(f.data.begin(), f.data.end(), MEDIA_FILE.begin()))
            return "";
    return "no part of the file, or all of it";
}

struct event_row {
    const char *name;
    sim_device_config_st device;
    std::vector<std::string> job;    // krcan's command line after --can
    std::vector<std::string> events; // a kr_simdev fault each, with its moment (xfer=N: after transfer N)
    int status;
    std::vector<std::string> words, absent; // in krcan's output
    holds_fn holds;
    std::vector<uint32_t> bitrates = {0, 250000};
};

void PrintTo(const event_row &row, std::ostream *os) { *os << row.name; }

void run_row(const event_row &row, uint32_t bitrate, const std::string &event)
{
    SCOPED_TRACE(std::string(row.name) + (bitrate ? " at 250 kbit/s" : " unpaced") + ", event '" + event + "'");
    sim_device_config_st d = row.device;
    sim_fault_st f;
    uint8_t node = 0;
    std::string err;
    if (!event.empty()) {
        ASSERT_TRUE(sim_fault_parse(event, f, node, err)) << err;
        d.faults.push_back(f);
    }
    sim_setup_st bench;
    ASSERT_TRUE(sim_setup_start(bench, {d}, bitrate, err)) << err;
    e2e::sandbox box;
    box.write_file("new.bin", std::string(NEW_IMAGE.begin(), NEW_IMAGE.end()));
    box.write_file("pic.png", std::string(MEDIA_FILE.begin(), MEDIA_FILE.end()));
    std::vector<std::string> args = row.job;
    args.insert(args.begin(), {"--can", bench.channel, "--nodeid", "0x30"});
    e2e::options o;
    o.timeout_ms = 120000;
    e2e::result r = box.krcan(args, o);
    EXPECT_TRUE(sim_setup_settle(bench));
    const std::string all = r.out + r.err;
    EXPECT_TRUE(r.exited(row.status)) << r.err;
    for (const std::string &w : row.words) EXPECT_NE(all.find(w), std::string::npos) << w << " in\n" << r.err;
    for (const std::string &w : row.absent) EXPECT_EQ(all.find(w), std::string::npos) << w << " in\n" << r.err;
    EXPECT_EQ(row.holds(bench.devs), "");
    sim_setup_stop(bench);
}

class DeviceEvents : public ::testing::TestWithParam<event_row> {};

TEST_P(DeviceEvents, EndAsTheDeviceDid)
{
    for (uint32_t bitrate : GetParam().bitrates)
        for (const std::string &event : GetParam().events) run_row(GetParam(), bitrate, event);
}

const std::vector<std::string> KR = {"--krloadbin=new.bin"}, CIA = {"--loadbin=new.bin"},
                               MEDIA = {"--loadmedia=pic.png"};
const std::string RESTARTED = "ERROR: node 0x30 restarted during the flash, after ";
const std::string IN_BOOTLOADER =
    "ERROR: node 0x30 came back in its bootloader after the reset that was to start the new firmware";

// The maker's flavour reads 0x1017, probes 0x1F50 (without heartbeats) and reads 0x1017 in the bootloader
// before its pieces: piece n is transfer n + 3 (n + 2 with heartbeats), 32 pieces. A media file's transfers
// are the block size, name and size, then per block its data, offset, commit and the commit's read.
INSTANTIATE_TEST_SUITE_P(
    Jobs, DeviceEvents,
    ::testing::Values(
        event_row{"quiet CiA 302 flash judged by its heartbeat",
                  device(SIM_BOOT_CIA302, 200),
                  CIA,
                  {""},
                  0,
                  {"OK!"},
                  {"WARNING", "ERROR"},
                  runs(NEW_IMAGE, SIM_MODE_APP)},
        event_row{"power cycle between two pieces",
                  device(SIM_BOOT_KR, 0),
                  KR,
                  {"restart:xfer=4,ms=0", "restart:xfer=12,ms=0", "restart:xfer=35,ms=0"},
                  1,
                  {RESTARTED},
                  {"OK!", "holds part of an image"},
                  runs(OLD_IMAGE, SIM_MODE_BOOT)},
        event_row{"restart shorter than its heartbeat shows",
                  device(SIM_BOOT_KR, 1000),
                  KR,
                  {"restart:xfer=10,ms=100"},
                  1,
                  {RESTARTED},
                  {"OK!", "holds part of an image", "did not answer"},
                  runs(OLD_IMAGE, SIM_MODE_BOOT)},
        // Unpaced the pieces all go within a bus delay of the beat before them: no restart there can be told.
        event_row{"restart right after the last piece, told by the next beat",
                  device(SIM_BOOT_KR, 1000),
                  KR,
                  {"restart:xfer=34,ms=0"},
                  1,
                  {RESTARTED},
                  {"OK!"},
                  runs(OLD_IMAGE, SIM_MODE_BOOT),
                  {250000}},
        event_row{"power lost inside the final reset",
                  device(SIM_BOOT_KR, 200),
                  KR,
                  {"cutreset:ms=500"},
                  1,
                  {IN_BOOTLOADER},
                  {"sent no boot-up"},
                  runs(OLD_IMAGE, SIM_MODE_BOOT)},
        event_row{"power lost inside the final reset of a CiA 302 flash",
                  device(SIM_BOOT_CIA302, 200),
                  CIA,
                  {"cutreset:ms=500"},
                  1,
                  {IN_BOOTLOADER},
                  {"sent no boot-up"},
                  runs(OLD_IMAGE, SIM_MODE_BOOT)},
        event_row{"restart in the middle of a media file",
                  device(SIM_BOOT_NONE, 200),
                  MEDIA,
                  {"restart:xfer=8,ms=0", "restart:xfer=13,ms=20"},
                  1,
                  {"ERROR: node 0x30 restarted during the media download of 'pic.png', after "},
                  {},
                  media_part}),
    [](const ::testing::TestParamInfo<event_row> &i) {
        std::string n;
        for (const char *c = i.param.name; *c; c++) n += std::isalnum((unsigned char)*c) ? *c : '_';
        return n;
    });

} // namespace
