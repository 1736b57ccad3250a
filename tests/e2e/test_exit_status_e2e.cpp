// How a run ends as a shell sees it, end to end: lost output, signals, and a device at the tool's own
// node id (one rule for every job).
#include <gtest/gtest.h>

#include <signal.h>

#include "e2e/e2e.h"
#include "kr_memory.h"
#include "online/selfupdate.h"
#include "sim_setup.h"

namespace {

// A device at 0x10 that sends heartbeats, which a listen prints.
class ExitStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<sim_device_config_st> devs(1);
        devs[0].node_id = 0x10;
        devs[0].heartbeat_ms = 100;
        std::string err;
        ASSERT_TRUE(sim_setup_start(bench, devs, 0, err)) << err;
    }
    void TearDown() override { sim_setup_stop(bench); }

    e2e::sandbox box;
    sim_setup_st bench;
};

} // namespace

// Each way a run can end, with the status the shell gets: a value that was never printed fails the run,
// and a signal ends krcan by that signal after its clean-up (130 for Ctrl-C, 143 for SIGTERM).
TEST_F(ExitStatus, EveryEndHasItsStatus)
{
    enum class out_e { captured, closed, full };
    struct row_st {
        const char *what;
        std::vector<std::string> args;
        out_e out;
        int signal;      // sent once the listen printed a frame; 0: none
        int want_status; // exit status, or -1 with want_signal
        int want_signal;
        const char *want_err;
    };
    const std::vector<std::string> read = {"--can",  bench.channel, "-n", "0x10",     "--mindex",
                                           "0x1018", "--sindex",    "1",  "--sdoread"};
    const std::vector<std::string> listen = {"--can", bench.channel, "--listen"};
    const row_st rows[] = {
        {"value read", read, out_e::captured, 0, 0, 0, ""},
        {"standard output closed", read, out_e::closed, 0, 1, 0, "standard output is closed"},
        {"standard output full", read, out_e::full, 0, 1, 0, "could not be written"},
        {"closed, nothing to print", {"--can", bench.channel}, out_e::closed, 0, 0, 0, ""},
        {"Ctrl-C", listen, out_e::captured, SIGINT, -1, SIGINT, "Caught signal, terminating"},
        {"SIGTERM", listen, out_e::captured, SIGTERM, -1, SIGTERM, "Caught signal, terminating"},
        {"SIGHUP", listen, out_e::captured, SIGHUP, -1, SIGHUP, "Caught signal, terminating"},
        {"SIGQUIT, no core", listen, out_e::captured, SIGQUIT, -1, SIGQUIT, "Caught signal, terminating"},
    };
    for (const row_st &row : rows) {
        SCOPED_TRACE(row.what);
        e2e::options o;
        o.stdout_to = row.out == out_e::closed ? e2e::output::closed
                      : row.out == out_e::full ? e2e::output::full_dev
                                               : e2e::output::captured;
        e2e::result r;
        if (row.signal) {
            e2e::background k(box, KRCAN_BIN, row.args, o);
            ASSERT_TRUE(k.wait_for_output("ID: 0x710", 30000)) << k.out() << k.err();
            kill(k.pid(), row.signal);
            ASSERT_TRUE(k.wait_end(30000));
            r = k.stop();
        } else {
            r = box.krcan(row.args, o);
        }
        if (row.want_status >= 0)
            EXPECT_TRUE(r.exited(row.want_status)) << r.exit_code << " " << r.signal << r.out << r.err;
        else
            EXPECT_TRUE(r.ended_by(row.want_signal)) << r.exit_code << " " << r.signal << r.err;
        EXPECT_NE(r.err.find(row.want_err), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(box.path("core"))) << "no core file";
}

// A shell loop over devices stops at Ctrl-C: krcan ends by the signal, so the shell stops too.
TEST_F(ExitStatus, CtrlCStopsAShellLoop)
{
    e2e::options o;
    o.sigint_on_output = "ID: 0x710";
    o.timeout_ms = 60000;
    const std::string cmd = "for n in 0x10 0x11 0x12; do echo \"next $n\"; '" + std::string(KRCAN_BIN) + "' --can '" +
                            bench.channel + "' --listen; done; echo 'loop ended'";
    e2e::result r = box.run("/bin/bash", {"-c", cmd}, o);
    EXPECT_TRUE(r.ended_by(SIGINT)) << r.exit_code << " " << r.signal << r.out;
    EXPECT_NE(r.out.find("next 0x10"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("next 0x11"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("loop ended"), std::string::npos) << r.out;
}

namespace {

// The settings file with the tool's own node id, as the README tells how to write it.
std::string settings_record(uint16_t node)
{
    uint8_t rec[KR_MEMORY_RECORD_SIZE] = {};
    rec[8] = (uint8_t)node;
    rec[9] = (uint8_t)(node >> 8);
    const uint32_t baud = 250000;
    for (int i = 0; i < 4; i++) rec[12 + i] = (uint8_t)(baud >> (8 * i));
    rec[20] = (uint8_t)(1000 & 0xFF);
    rec[21] = (uint8_t)(1000 >> 8);
    const uint16_t crc = kr_memory_calc_crc(rec, 28);
    rec[28] = (uint8_t)crc;
    rec[29] = (uint8_t)(crc >> 8);
    return std::string((const char *)rec, sizeof rec);
}

} // namespace

// A device at node 1, krcan's own node id by default: every job refuses it with one message that says
// how to move krcan's own node id, nothing is sent to it and the run is not ended by a reset of its
// own; once the settings file moves krcan to 0x7f, the device answers.
TEST(OwnNodeId, OneRuleForEveryJob)
{
    std::vector<sim_device_config_st> devs(1);
    devs[0].node_id = 1;
    devs[0].heartbeat_ms = 100;
    devs[0].start_operational = true;
    sim_setup_st bench;
    std::string err;
    ASSERT_TRUE(sim_setup_start(bench, devs, 0, err, true)) << err;
    e2e::sandbox box;
    box.write_file("fw.bin", std::string(64, 'f'));
    box.write_file("p.json",
                   R"({"DEVS": [{"NODEID": "0x1", "PARAMS": [)"
                   R"({"MAININDEX": "0x1017", "SUBINDEX": 0, "TYPE": "CANOPEN_UNSIGNED16", "DATA": 500}]}]})");
    const std::string rule = "is krcan's own node id on the bus, so krcan cannot reach a device there";
    const std::string how = "move krcan's own node id in its settings file ./kr03_can_";
    struct row_st {
        const char *what;
        std::vector<std::string> args;
        int status;
    };
    const row_st rows[] = {
        {"read", {"-n", "1", "--mindex", "0x1018", "--sindex", "1", "--sdoread"}, 1},
        {"terminal", {"-n", "1", "--terminal", "status"}, 1},
        {"parameter load", {"--loadparam=p.json"}, 1},
        {"firmware", {"-n", "1", "--loadbin=fw.bin"}, 1},
        {"search", {"--find"}, 0},
    };
    for (const row_st &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {"--can", bench.channel};
        args.insert(args.end(), row.args.begin(), row.args.end());
        e2e::options o;
        o.stdin_text = "";
        e2e::result r = box.krcan(args, o);
        EXPECT_TRUE(r.exited(row.status)) << r.exit_code << " " << r.signal << r.out << r.err;
        std::string all = r.out + r.err;
        EXPECT_NE(all.find(rule), std::string::npos) << all;
        EXPECT_NE(all.find(how), std::string::npos) << all;
        EXPECT_EQ(all.find("got an NMT reset"), std::string::npos) << all;
        EXPECT_EQ(all.find("Found Korvane device at node 0x1 "), std::string::npos) << all;
    }
    ASSERT_TRUE(sim_setup_settle(bench));
    for (const sim_frame_st &f : sim_tap_frames(bench.tap)) {
        EXPECT_NE(f.id, 0x601u) << "a request went to the device at node 1: " << sim_frame_str(f);
        EXPECT_FALSE(f.id == 0 && f.data[1] == 1) << "an NMT command went to node 1";
    }

    box.write_file("kr03_can_" + std::string(selfupdate_this_name()) + ".nvconf", settings_record(0x7F));
    e2e::result r = box.krcan({"--can", bench.channel, "-n", "1", "--mindex", "0x1018", "--sindex", "1", "--sdoread"});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(r.out, "0x31d\n");
    sim_setup_stop(bench);
}
