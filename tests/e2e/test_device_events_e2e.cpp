// What a device does in the middle of a job, end to end: a power cycle between two transfers, power lost
// inside a reset, a restart too short for its heartbeat to show. Each row is one job on a fresh bench, run
// for each of its events on an unpaced bus and at 250 kbit/s; the run's status and words are checked, and
// what the simulated device holds afterwards, whatever krcan said.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "sim_device.h"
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

const bytes OLD_IMAGE = random_bytes(512, 1);
const bytes NEW_IMAGE = random_bytes(8000, 2); // 32 pieces of the maker's bootloader
const bytes MEDIA_FILE = random_bytes(3000, 3);
constexpr uint8_t NODE = 0x30;

sim_device_config_st flashable(uint8_t flavour, uint16_t heartbeat_ms)
{
    sim_device_config_st c;
    c.node_id = NODE;
    c.heartbeat_ms = heartbeat_ms;
    c.reset_delay_ms = 30;
    c.program.flavour = flavour;
    c.program.image = OLD_IMAGE;
    return c;
}

sim_device_config_st display(uint16_t heartbeat_ms)
{
    sim_device_config_st c;
    c.node_id = NODE;
    c.heartbeat_ms = heartbeat_ms;
    c.auto_start = true;
    c.start_operational = true;
    c.media.enabled = true;
    c.media.block_size = 200;
    return c;
}

// What a device must hold after the job: empty when it does, else what it holds instead.
using holds_fn = std::function<std::string(sim_runner_st *)>;

holds_fn runs_image(const bytes &image, uint8_t mode)
{
    return [image, mode](sim_runner_st *r) -> std::string {
        const sim_prog_info_st p = sim_dev_program(r, NODE);
        if (p.image == image && p.mode == mode) return "";
        return "an image of " + std::to_string(p.image.size()) + " bytes (old " + std::to_string(OLD_IMAGE.size()) +
               ", new " + std::to_string(NEW_IMAGE.size()) + ") in mode " + std::to_string(p.mode);
    };
}

// The media file is either whole or a part that was stored before the event, never anything else.
holds_fn media_file(bool whole)
{
    return [whole](sim_runner_st *r) -> std::string {
        for (const sim_media_file_st &f : sim_media_files(r, NODE)) {
            const bool prefix = f.data.size() <= MEDIA_FILE.size() &&
                                std::equal(f.data.begin(), f.data.end(), MEDIA_FILE.begin());
            if (prefix && (f.data.size() == MEDIA_FILE.size()) == whole) return "";
            return "'" + f.name + "' with " + std::to_string(f.data.size()) + " bytes";
        }
        return "no file";
    };
}

struct event_row {
    const char *name;
    std::vector<sim_device_config_st> devices;
    std::vector<std::string> job;    // krcan's command line after --can
    std::vector<std::string> events; // one run each: a fault of kr_simdev, carrying its moment (xfer=N: after
                                     // the device's N-th SDO transfer); "" for none
    int status;
    std::vector<std::string> words;  // on standard output or error
    std::vector<std::string> absent; // nowhere
    holds_fn holds;
};

void PrintTo(const event_row &row, std::ostream *os) { *os << row.name; }

class DeviceEvents : public ::testing::TestWithParam<event_row> {};

void run_row(const event_row &row, uint32_t bitrate, const std::string &event)
{
    SCOPED_TRACE(std::string(row.name) + (bitrate ? " at 250 kbit/s" : " unpaced") + ", event '" + event + "'");
    sim_setup_st bench;
    std::string err;
    std::vector<sim_device_config_st> devs = row.devices;
    if (!event.empty()) {
        sim_fault_st f;
        uint8_t node = 0;
        ASSERT_TRUE(sim_fault_parse(event, f, node, err)) << err;
        for (sim_device_config_st &d : devs) d.faults.push_back(f);
    }
    ASSERT_TRUE(sim_setup_start(bench, devs, bitrate, err)) << err;
    e2e::sandbox box;
    box.write_file("new.bin", std::string(NEW_IMAGE.begin(), NEW_IMAGE.end()));
    box.write_file("pic.png", std::string(MEDIA_FILE.begin(), MEDIA_FILE.end()));
    std::vector<std::string> args = row.job;
    args.insert(args.begin(), {"--can", bench.channel});
    e2e::options o;
    o.timeout_ms = 120000;
    e2e::result r = box.krcan(args, o);
    EXPECT_TRUE(sim_setup_settle(bench)) << "the simulated device did not settle";
    const std::string all = r.out + r.err;
    EXPECT_TRUE(r.exited(row.status)) << r.err;
    for (const std::string &w : row.words) EXPECT_NE(all.find(w), std::string::npos) << "'" << w << "' in\n" << r.err;
    for (const std::string &w : row.absent) EXPECT_EQ(all.find(w), std::string::npos) << "'" << w << "' in\n" << r.err;
    const std::string held = row.holds(bench.devs);
    EXPECT_EQ(held, "") << "the device holds " << held;
    sim_setup_stop(bench);
}

TEST_P(DeviceEvents, EndAsTheDeviceDid)
{
    const event_row &row = GetParam();
    for (uint32_t bitrate : {0u, 250000u})
        for (const std::string &event : row.events) run_row(row, bitrate, event);
}

const std::vector<std::string> KR_FLASH = {"--nodeid", "0x30", "--krloadbin=new.bin"};
const std::vector<std::string> CIA_FLASH = {"--nodeid", "0x30", "--loadbin=new.bin"};
const std::vector<std::string> MEDIA = {"--nodeid", "0x30", "--loadmedia=pic.png"};

// The maker's flavour without heartbeats reads 0x1017, probes 0x1F50 and reads 0x1017 again in its
// bootloader before its pieces: piece n is transfer n + 3 (32 pieces).
INSTANTIATE_TEST_SUITE_P(
    Jobs, DeviceEvents,
    ::testing::Values(
        event_row{"quiet flash",
                  {flashable(SIM_BOOT_KR, 200)},
                  KR_FLASH,
                  {""},
                  0,
                  {"Loading done. Resetting device... OK!"},
                  {"WARNING"},
                  runs_image(NEW_IMAGE, SIM_MODE_APP)},
        event_row{"quiet CiA 302 flash",
                  {flashable(SIM_BOOT_CIA302, 200)},
                  CIA_FLASH,
                  {""},
                  0,
                  {"Loading done. Resetting device... OK!"},
                  {"WARNING"},
                  runs_image(NEW_IMAGE, SIM_MODE_APP)},
        event_row{"power cycle between two pieces",
                  {flashable(SIM_BOOT_KR, 0)},
                  KR_FLASH,
                  {"restart:xfer=4,ms=0", "restart:xfer=12,ms=0", "restart:xfer=35,ms=0"},
                  1,
                  {"ERROR: node 0x30 restarted during the flash, after "},
                  {"OK!", "holds part of an image"},
                  runs_image(OLD_IMAGE, SIM_MODE_BOOT)},
        event_row{"restart shorter than its heartbeat shows, mid-flash",
                  {flashable(SIM_BOOT_KR, 1000)},
                  KR_FLASH,
                  {"restart:xfer=10,ms=100"},
                  1,
                  {"ERROR: node 0x30 restarted during the flash, after "},
                  {"OK!", "holds part of an image", "did not answer"},
                  runs_image(OLD_IMAGE, SIM_MODE_BOOT)},
        event_row{"power lost inside the final reset",
                  {flashable(SIM_BOOT_KR, 200)},
                  KR_FLASH,
                  {"cutreset:ms=500"},
                  1,
                  {"ERROR: node 0x30 came back in its bootloader after the reset that was to start the new firmware"},
                  {"sent no boot-up"},
                  runs_image(OLD_IMAGE, SIM_MODE_BOOT)},
        event_row{"power lost inside the final reset of a CiA 302 flash",
                  {flashable(SIM_BOOT_CIA302, 200)},
                  CIA_FLASH,
                  {"cutreset:ms=500"},
                  1,
                  {"ERROR: node 0x30 came back in its bootloader after the reset that was to start the new firmware"},
                  {"sent no boot-up"},
                  runs_image(OLD_IMAGE, SIM_MODE_BOOT)},
        event_row{"quiet media file",
                  {display(200)},
                  MEDIA,
                  {""},
                  0,
                  {"Loading 'pic.png' 3000 / 3000 bytes (100 %)"},
                  {"ERROR"},
                  media_file(true)},
        // Per block: data, offset, commit, commit read, after the block size, name and size.
        event_row{"restart in the middle of a media file",
                  {display(200)},
                  MEDIA,
                  {"restart:xfer=8,ms=0", "restart:xfer=13,ms=20"},
                  1,
                  {"ERROR: node 0x30 restarted during the media download of 'pic.png', after "},
                  {},
                  media_file(false)}),
    [](const ::testing::TestParamInfo<event_row> &i) {
        std::string n;
        for (const char *c = i.param.name; *c; c++) n += std::isalnum((unsigned char)*c) ? *c : '_';
        return n;
    });

} // namespace
