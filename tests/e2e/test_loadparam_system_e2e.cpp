// Whole systems, end to end: a system package of three devices, each with its package database and
// (but one) a parameter file, loaded with EMCY messages off, one store and one reset per device at the
// end; and a device package saved by the parameter saver.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "e2e/e2e.h"
#include "e2e/sim_bench.h"
#include "sim_client.h"
#include "sim_device.h"
#include "sim_hub.h"
#include "system/package_builder.h"

namespace {

// Three devices, at 0x20, 0x21 and 0x22.
class Bench : public simbench::bench {
public:
    // Each of the three nodes gets the same three objects, all starting at zero. 0x2000 is a
    // 4-byte gain, 0x2001 is one byte, and subindex 1 of 0x2020 is the byte the database below
    // names "suppress emcy".
    Bench() : simbench::bench({0x20, 0x21, 0x22})
    {
        for (uint8_t n : {0x20, 0x21, 0x22}) {
            sim_dev_add_object(runner, n, 0x2000, 0, object(SIM_U32, {0, 0, 0, 0}));
            sim_dev_add_object(runner, n, 0x2001, 0, object(SIM_U8, {0}));
            sim_dev_add_object(runner, n, 0x2020, 1, object(SIM_U8, {0}));
        }
    }
    // NMT command 0x81 is the CANopen "reset node" command, so this counts how many times the node
    // was reset.
    size_t resets(uint8_t node) { return sim_dev_nmt_count(runner, node, 0x81); }
    // The objects written, in order.
    std::vector<uint16_t> written(uint8_t node)
    {
        std::vector<uint16_t> w;
        // Only the index of each write is kept, not its subindex, so two writes to 0x2020 show up
        // as two 0x2020 entries in order.
        for (auto &e : sim_dev_write_log(runner, node)) w.push_back(e.index);
        return w;
    }
};

// Failure messages join stdout and stderr so a broken run shows everything krcan printed.
std::string all(const e2e::result &r) { return r.out + r.err; }
bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// The database every device package bundles: a read-only CAN interface object at 0x2fff, the
// non-volatile gain at 0x2000 and the EMCY switch at 0x2020 subindex 1.
const char *db_json = R"({"DEV": "Unit", "NODEID": 16, "REVISIONNUMBER": 1, "OBJ_DICT": [
  {"name": "canif", "index": "0x2fff", "type": "CANOPEN_UNSIGNED16", "permissions": "CANOPEN_RO", "data_type": "CAN_IF",
   "subindex": 0, "value": 1, "dataptr": "&a"},
  {"name": "gain", "index": "0x2000", "type": "CANOPEN_UNSIGNED32", "permissions": "CANOPEN_RW",
   "data_type": "NONVOL_PARAM", "subindex": 0, "min": 0, "max": 1, "default": 0, "dataptr": "&b"},
  {"name": "suppress emcy", "index": "0x2020", "type": "CANOPEN_UNSIGNED8", "permissions": "CANOPEN_RW",
   "subindex": 1, "min": 0, "max": 1, "default": 0, "dataptr": "&c"}]})";

// A device's file: 0x2000 from the answer to query "GAIN" (asked once per system), then `extra`.
std::string param_file(int node, const std::string &extra = "")
{
    // The GAIN array gives one value per answer, so answer 1 ("low") loads 11 and answer 2
    // ("high") loads 12. `extra` is spliced inside the PARAMS array, which is why entries passed
    // there begin with a comma.
    return R"({"QUERIES": [{"NAME": "GAIN", "QUESTION": "Which gain?", "ANSWERS": ["low", "high"]}],
  "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0, "NODEID": )" +
           std::to_string(node) + R"(, "PARAMS": [
  {"INFO": "gain", "MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "GAIN": [11, 12]})" +
           extra + "]}";
}

// The device refuses it (read-only): a failure, unlike an object the device lacks, which is left out.
const std::string bad_entry =
    R"(, {"INFO": "vendor", "MAININDEX": "0x1018", "SUBINDEX": 1, "TYPE": "CANOPEN_UNSIGNED32", "DATA": 1})";

// A system package: 0x20 and 0x22 with files, 0x21 without.
void write_system(const e2e::sandbox &box, const std::string &a, const std::string &c, const std::string &db = db_json)
{
    // The device package must be zipped first, because its bytes are read back below and embedded
    // in the system package. If any ASSERT fails, this void helper returns at once.
    std::string krdev = box.path("unit.krdev").string();
    ASSERT_TRUE(pkgtest::write_zip(krdev, {pkgtest::file("krdev.json", R"({"DATABASE": "db.json", "VERSION": "1"})"),
                                           pkgtest::file("db.json", db)}));
    std::string unit = box.read_file("unit.krdev");
    // NODEID 32, 33 and 34 are the bench's 0x20, 0x21 and 0x22 in decimal; only 33 has no PARAM
    // file.
    ASSERT_TRUE(pkgtest::write_zip(
        box.path("plant.krsys").string(),
        {pkgtest::file("krsys.json", R"({"DEVS": [{"NODEID": 32, "KRDEV": "unit.krdev", "PARAM": "a.json"},
                                                  {"NODEID": 33, "KRDEV": "unit.krdev"},
                                                  {"NODEID": 34, "KRDEV": "unit.krdev", "PARAM": "c.json"}]})"),
         pkgtest::file("unit.krdev", unit), pkgtest::file("a.json", a), pkgtest::file("c.json", c)}));
}

TEST(LoadParamSystem, ASystemLoadsWithEmcyOffAndOneStoreAndResetEach)
{
    Bench b;
    e2e::sandbox box;
    write_system(box, param_file(32), param_file(34));
    // Stdin answers the one GAIN query with "2", so both devices with files get 12.
    e2e::result r = b.krcan(box, {"--loadparam", "plant.krsys"}, "2\n");
    ASSERT_EQ(r.exit_code, 0) << all(r);
    EXPECT_TRUE(has(r.out, "Loaded parameters to 2/2 device(s).\n")) << r.out;
    EXPECT_TRUE(has(r.err, "(node 0x21) has no bundled parameters; skipping.")) << r.err;
    size_t asked = 0;
    // Advancing p past each match counts every occurrence once. A count of 1 shows the query
    // shared by both files is asked once per system.
    for (size_t p = 0; (p = r.out.find("Which gain?", p)) != std::string::npos; p++) asked++;
    EXPECT_EQ(asked, 1u) << r.out;
    for (uint8_t n : {0x20, 0x22}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(b.value(n, 0x2000), 12u);
        // Suppressed before the first parameter, re-enabled before the one store.
        std::vector<uint16_t> want = {0x2020, 0x2000, 0x2020, 0x1010};
        EXPECT_EQ(b.written(n), want);
        EXPECT_EQ(b.value(n, 0x2020), 0u);
        EXPECT_EQ(b.resets(n), 1u);
    }
    // Node 0x21 was skipped for lack of a file, so it sees no writes and no reset.
    EXPECT_TRUE(b.written(0x21).empty());
    EXPECT_EQ(b.resets(0x21), 0u);
}

// A device's file that also writes another node switches that node's EMCY messages off and on like the
// rest; a device the user skips leaves the run successful, as in a run of files.
TEST(LoadParamSystem, AFileOfTwoDevicesAndASkippedDevice)
{
    Bench b;
    e2e::sandbox box;
    std::string two = param_file(32);
    std::string second = param_file(33);
    // Builds one file with a DEVS array. It keeps the shared QUERIES prefix, then wraps each
    // device's body from "CAN IF VERSION" onward in braces. The trailing "]}" closes DEVS and the
    // outer object. The first device entry targets node 32 and the second targets node 33.
    two = two.substr(0, two.find("\"CAN IF VERSION\"")) + "\"DEVS\": [{" + two.substr(two.find("\"CAN IF VERSION\"")) +
          ", {" + second.substr(second.find("\"CAN IF VERSION\"")) + "]}";
    write_system(box, two,
                 R"({"NODEID": 34, "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5}]})");
    // "2" answers the query. "skip" answers a later prompt, and the expectations show that node
    // 0x22 then got only its EMCY off/on writes and kept 0x2000 at 0.
    e2e::result r = b.krcan(box, {"--loadparam", "plant.krsys"}, "2\nskip\n");
    EXPECT_EQ(r.exit_code, 0) << all(r);
    std::vector<uint16_t> want = {0x2020, 0x2000, 0x2020, 0x1010};
    EXPECT_EQ(b.written(0x21), want) << all(r);
    EXPECT_EQ(b.value(0x21, 0x2000), 12u);
    EXPECT_EQ(b.written(0x22), (std::vector<uint16_t>{0x2020, 0x2020})) << "suppressed and re-enabled only";
    EXPECT_EQ(b.value(0x22, 0x2000), 0u);
}

TEST(LoadParamSystem, FailuresAbortsAndFailedStores)
{
    {
        SCOPED_TRACE("the last device fails: stopped without a question, the first stored and reset");
        Bench b;
        e2e::sandbox box;
        // Answer 1 loads gain 11. The read-only 0x1018 entry makes node 0x22 fail, and "q" answers
        // the prompt that follows.
        write_system(box, param_file(32), param_file(34, bad_entry));
        e2e::result r = b.krcan(box, {"--loadparam", "plant.krsys"}, "1\nq\n");
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_TRUE(has(r.out, "Loaded parameters to 1/2 device(s). The load was aborted by the user.")) << r.out;
        // The failing device is the last one, so no note about devices still to load is printed.
        EXPECT_FALSE(has(r.out + r.err, "have not been loaded yet")) << r.out;
        EXPECT_EQ(b.value(0x20, 0x2000), 11u);
        EXPECT_EQ(b.resets(0x20), 1u);
        EXPECT_EQ(b.resets(0x22), 0u);
        std::vector<uint16_t> w = b.written(0x22);
        EXPECT_EQ(std::count(w.begin(), w.end(), 0x1010), 0) << "nothing stored on the failed device";
        EXPECT_EQ(b.value(0x22, 0x2020), 0u) << "EMCY re-enabled";
    }
    {
        SCOPED_TRACE("'abort' after the first device leaves the later one untouched");
        Bench b;
        e2e::sandbox box;
        write_system(box, param_file(32, bad_entry), param_file(34));
        // Here the first device fails. After "q", "abort" answers the question about the one
        // device still pending, so node 0x22 is never written.
        e2e::result r = b.krcan(box, {"--loadparam", "plant.krsys"}, "1\nq\nabort\n");
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_TRUE(has(r.out, "1 device(s) of this load have not been loaded yet")) << r.out;
        EXPECT_TRUE(has(r.out, "Loaded parameters to 0/2 device(s). The load was aborted by the user.")) << r.out;
        EXPECT_EQ(b.value(0x22, 0x2000), 0u);
        EXPECT_EQ(b.resets(0x20) + b.resets(0x22), 0u);
    }
    {
        SCOPED_TRACE("the second device's file is refused before the first device is touched");
        Bench b;
        e2e::sandbox box;
        // PARAMS must be an array, so this file is refused while the files are read, before
        // anything is written to either device.
        write_system(box, param_file(32), R"({"NODEID": 34, "PARAMS": 7})");
        e2e::result r = b.krcan(box, {"--loadparam", "plant.krsys"}, "1\n");
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_TRUE(has(r.err, "Nothing was written to the device(s).")) << r.err;
        EXPECT_TRUE(b.written(0x20).empty() && b.written(0x22).empty()) << all(r);
    }
    {
        SCOPED_TRACE("a package made for another product: nothing is written to its devices");
        Bench b;
        e2e::sandbox box;
        std::string other = db_json;
        // Naming a vendor and product in the database makes the package demand them. The simulated
        // devices report product 0, so every node of the package is refused.
        other.insert(other.find("\"NODEID\""), "\"VENDORID\": \"0x31D\", \"PRODUCTCODE\": \"0x100\", ");
        write_system(box, param_file(32), param_file(34), other);
        e2e::result r = b.krcan(box, {"--loadparam", "plant.krsys"}, "2\n");
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_TRUE(has(r.err,
                        "ERROR: node 0x20 is vendor 0x31D product 0x0, but package 'unit.krdev' is made for vendor "
                        "0x31D product 0x100: nothing was downloaded to it.\n"))
            << r.err;
        for (uint8_t n : {0x20, 0x22}) {
            EXPECT_TRUE(b.written(n).empty()) << (int)n;
            EXPECT_EQ(b.resets(n), 0u);
        }
    }
    {
        SCOPED_TRACE("end of input at the query: no answer is taken, nothing is written");
        Bench b;
        e2e::sandbox box;
        write_system(box, param_file(32), param_file(34));
        // Empty stdin leaves the GAIN query unanswered. The same load is given here as --sys
        // followed by a bare --loadparam.
        e2e::result r = b.krcan(box, {"--sys", "plant.krsys", "--loadparam"}, "");
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_TRUE(has(r.err, "got no answer")) << r.err;
        for (uint8_t n : {0x20, 0x22}) {
            EXPECT_TRUE(b.written(n).empty()) << (int)n;
            EXPECT_EQ(b.resets(n), 0u);
        }
    }
    {
        SCOPED_TRACE("a failed store: that device is neither reset nor counted");
        Bench b;
        // Every SDO download to 0x1010 on node 0x20 is aborted with this code, so that device's
        // store fails.
        sim_fault_st f;
        f.index = 0x1010;
        f.dir = SIM_DIR_DOWNLOAD;
        f.code = 0x08000020;
        f.count = -1;
        sim_dev_add_fault(b.runner, 0x20, f);
        e2e::sandbox box;
        write_system(box, param_file(32), param_file(34));
        e2e::result r = b.krcan(box, {"--loadparam", "plant.krsys"}, "2\n");
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_TRUE(has(r.err, "Manual reset is necessary")) << r.err;
        // Only node 0x22 stored, so the run reports 1/2 and resets that node alone.
        EXPECT_TRUE(has(r.out, "Loaded parameters to 1/2 device(s).\n")) << r.out;
        EXPECT_EQ(b.resets(0x20), 0u);
        EXPECT_EQ(b.resets(0x22), 1u);
    }
}

TEST(LoadParamSystem, ADevicePackageIsSavedAndLoadsBack)
{
    Bench b;
    e2e::sandbox box;
    write_system(box, param_file(32), param_file(34));
    // Little-endian bytes for 0x12345678, which is 305419896 in decimal, the number looked for in
    // the saved file below.
    sim_dev_set(b.runner, 0x21, 0x2000, 0, {0x78, 0x56, 0x34, 0x12});
    // The same package is used at two node ids, and the saved file must keep each device under its
    // own NODEID.
    e2e::result r = b.krcan(box, {"--dev", "unit.krdev:0x21", "--dev", "unit.krdev:0x22", "--saveparam", "unit.json"});
    ASSERT_EQ(r.exit_code, 0) << all(r);
    std::string saved = box.read_file("unit.json");
    EXPECT_TRUE(has(saved, "\"NODEID\":\"0x21\"")) << saved;
    EXPECT_TRUE(has(saved, "\"NODEID\":\"0x22\"")) << saved;
    // One device's node id does not hold over the next device's database.
    EXPECT_FALSE(has(all(r), "holds over")) << all(r);
    EXPECT_TRUE(has(saved, "305419896")) << saved;
    EXPECT_TRUE(has(r.err, "Saving parameters for device")) << r.err;
    // Clearing the value first means the later load is what puts 0x12345678 back.
    sim_dev_set(b.runner, 0x21, 0x2000, 0, {0, 0, 0, 0});
    // A standalone copy of the database for --db, which is outside the package.
    box.write_file("db.json", db_json);
    r = b.krcan(box, {"--db", "db.json", "--loadparam", "unit.json"});
    ASSERT_EQ(r.exit_code, 0) << all(r);
    EXPECT_EQ(b.value(0x21, 0x2000), 0x12345678u);
    EXPECT_EQ(b.resets(0x21), 1u);
}

} // namespace
