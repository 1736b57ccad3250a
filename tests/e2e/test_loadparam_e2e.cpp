// Loading parameter files, end to end: krcan against simulated devices on the virtual bus. Each case
// checks what the devices hold and have stored afterwards, their NMT logs and the exit status.
#include <gtest/gtest.h>

#include <tuple>

#include "e2e/e2e.h"
#include "e2e/sim_bench.h"
#include "sim_client.h"
#include "sim_device.h"
#include "sim_hub.h"
#include "sim_nodeid_opdb.h"

namespace {

// A hub and simulated devices, each with the objects the files below write.
class Bench : public simbench::bench {
public:
    // Each node gets the objects the files below write, with starting values the cases compare
    // against. 0x2001 starts at 0x01, so an OR with 0x10 reads 0x11. 0x2002 holds "none", so an
    // untouched string shows. 0x2100 has sub-indexes 1 to 4 for arrays and nested entries.
    explicit Bench(std::vector<uint8_t> nodes, uint32_t can_if = 1) : simbench::bench(nodes, can_if)
    {
        for (uint8_t n : nodes) {
            sim_dev_add_object(runner, n, 0x2000, 0, object(SIM_U32, le(0, 4)));
            sim_dev_add_object(runner, n, 0x2001, 0, object(SIM_U8, {0x01}));
            sim_dev_add_object(runner, n, 0x2002, 0, object(SIM_STR, text("none"), 64));
            sim_dev_add_object(runner, n, 0x2003, 0, object(SIM_U16, le(0, 2)));
            for (uint8_t s = 1; s <= 4; s++) sim_dev_add_object(runner, n, 0x2100, s, object(SIM_U16, le(0, 2)));
            // Written before and after each device's parameters, as the log checks in the first
            // test require.
            sim_dev_add_object(runner, n, 0x2020, 1, object(SIM_U8, {0}));
        }
    }
    // Supplies defaults (no input, 60 s) so most cases pass only the sandbox and the arguments.
    e2e::result krcan(const e2e::sandbox &box, std::vector<std::string> args, const std::string &input = "",
                      int timeout_ms = 60000)
    {
        return simbench::bench::krcan(box, std::move(args), input, timeout_ms);
    }
    // Counts the device's logged writes to one index; 0 for 0x1010 means the device was never
    // stored.
    size_t writes(uint8_t node, uint16_t index) { return sim_dev_write_count(runner, node, index); }
    // Waits for the boot-ups that follow a reset (the device sends one at start).
    bool booted(uint8_t node, uint32_t bootups)
    {
        // Polls up to 1500 times, 20 ms apart (about 30 s), until the device has sent at least
        // bootups boot-ups; 2 means its start plus one reset.
        for (int i = 0; i < 1500; i++) {
            if (sim_dev_bootups(runner, node) >= bootups) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

std::string all(const e2e::result &r) { return r.out + r.err; }

// ---- Forms: the same three-device file in JSON and YAML ----

const char *forms_json = R"({
  "DEVS": [
    {"CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0, "NODEID": "0x20",
     "PARAMS": [
       {"INFO": "max", "MAININDEX": "0x2000", "SUBINDEX": 0, "TYPE": "CANOPEN_UNSIGNED32", "DATA": "0xFFFFFFFF"},
       {"INFO": "flags", "MAININDEX": "0x2001", "TYPE": "CANOPEN_UNSIGNED8", "WRITE": "OR", "DATA": "0x10"},
       {"INFO": "name", "MAININDEX": "0x2002", "TYPE": "CANOPEN_STRING", "DATA": "abc"},
       {"INFO": "table", "MAININDEX": "0x2100", "TYPE": "CANOPEN_ARRAY16", "SUBINDEX_OFFSET": 2, "DATA": [5, 6]}
     ]},
    {"CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0, "NODEID": 33,
     "PARAMS": [
       {"INFO": "group", "MAININDEX": "0x2100", "TYPE": "CANOPEN_UNSIGNED16", "SUBINDEX": 3,
        "DATA": [{"INFO": "first", "SUBINDEX": 1, "DATA": 7}, {"INFO": "second", "DATA": {"SUBINDEX": 2, "DATA": 8}}]},
       {"INFO": "serial", "MAININDEX": "0x2002", "TYPE": "CANOPEN_STRING", "DATA": "12345"}
     ]},
    {"CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0, "NODEID": "0x22",
     "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_SIGNED32", "DATA": -2}]}
  ]
})";

// Holds the same three devices and entries as forms_json, so the test below requires the same
// device state from either parser.
const char *forms_yaml = R"(DEVS:
  - CAN IF VERSION: 1
    CAN IF MINDEX: 0x2fff
    CAN IF SINDEX: 0
    NODEID: 0x20
    PARAMS:
      - INFO: max
        MAININDEX: 0x2000
        SUBINDEX: 0
        TYPE: CANOPEN_UNSIGNED32
        DATA: "0xFFFFFFFF"
      - INFO: flags
        MAININDEX: 0x2001
        TYPE: CANOPEN_UNSIGNED8
        WRITE: OR
        DATA: 0x10
      - INFO: name
        MAININDEX: 0x2002
        TYPE: CANOPEN_STRING
        DATA: abc
      - INFO: table
        MAININDEX: 0x2100
        TYPE: CANOPEN_ARRAY16
        SUBINDEX_OFFSET: 2
        DATA: [5, 6]
  - CAN IF VERSION: 1
    CAN IF MINDEX: 0x2fff
    CAN IF SINDEX: 0
    NODEID: 33
    PARAMS:
      - INFO: group
        MAININDEX: 0x2100
        TYPE: CANOPEN_UNSIGNED16
        SUBINDEX: 3
        DATA:
          - INFO: first
            SUBINDEX: 1
            DATA: 7
          - INFO: second
            DATA:
              SUBINDEX: 2
              DATA: 8
      - INFO: serial
        MAININDEX: 0x2002
        TYPE: CANOPEN_STRING
        DATA: "12345"
  - CAN IF VERSION: 1
    CAN IF MINDEX: 0x2fff
    CAN IF SINDEX: 0
    NODEID: 0x22
    PARAMS:
      - MAININDEX: 0x2000
        TYPE: CANOPEN_SIGNED32
        DATA: -2
)";

TEST(LoadParam, FormsInJsonAndYamlReachEachDeviceStoredAndReset)
{
    for (std::string name : {"forms.json", "forms.yaml"}) {
        SCOPED_TRACE(name);
        // A fresh bench for each form, so no value carries over from the JSON run to the YAML one.
        Bench b({0x20, 0x21, 0x22});
        e2e::sandbox box;
        box.write_file(name, name == "forms.json" ? forms_json : forms_yaml);
        e2e::result r = b.krcan(box, {"--loadparam", name});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        // A file without queries, version mismatch or new node id must load without asking
        // anything.
        EXPECT_EQ(e2e::count(all(r), "User input requested"), 0u) << all(r);

        EXPECT_EQ(b.value(0x20, 0x2000, 0), 0xFFFFFFFFu);
        // Stored as well as held, since the store to 0x1010 follows the writes.
        EXPECT_EQ(b.stored(0x20, 0x2000, 0), 0xFFFFFFFFu);
        EXPECT_EQ(b.value(0x20, 0x2001, 0), 0x11u); // OR with the device's 0x01
        EXPECT_NE(r.out.find("|= 0x10 (0x1 -> 0x11)"), std::string::npos) << r.out;
        EXPECT_EQ(b.raw(0x20, 0x2002, 0), text("abc")); // 4 bytes with the NUL
        EXPECT_EQ(b.value(0x20, 0x2100, 3), 5u);        // offset 2: first element to sub 3
        EXPECT_EQ(b.value(0x20, 0x2100, 4), 6u);
        // Sub 1 stays 0: the offset moved the array past it.
        EXPECT_EQ(b.value(0x20, 0x2100, 1), 0u);
        // Nested entries take the parent's index and type but not its sub-index.
        EXPECT_EQ(b.value(0x21, 0x2100, 1), 7u);
        // One nested entry names its sub-index directly and the other inside a DATA object.
        // Neither writes the parent's SUBINDEX 3, so sub 3 stays 0.
        EXPECT_EQ(b.value(0x21, 0x2100, 2), 8u);
        EXPECT_EQ(b.value(0x21, 0x2100, 3), 0u);
        EXPECT_EQ(b.raw(0x21, 0x2002, 0), text("12345")); // digits of a string type stay text
        // -2 under CANOPEN_SIGNED32 reads back as 0xFFFFFFFE, its 32-bit two's complement.
        EXPECT_EQ(b.value(0x22, 0x2000, 0), 0xFFFFFFFEu);
        for (uint8_t n : {0x20, 0x21, 0x22}) {
            EXPECT_TRUE(b.reset(n)) << (int)n;
            // Two boot-ups: the one at start and the one after the reset the tool sent.
            EXPECT_TRUE(b.booted(n, 2)) << (int)n;
            // EMCY suppression (the assumed 0x2020:1) is on before the first parameter and off again
            // before the store.
            auto log = sim_dev_write_log(b.runner, n);
            // The minimum is suppression on, one parameter, suppression off and the store; 0x22,
            // with its single entry, has exactly these four.
            ASSERT_GE(log.size(), 4u);
            EXPECT_EQ(log.front().index, 0x2020);
            EXPECT_EQ(log[log.size() - 2].index, 0x2020);
            EXPECT_EQ(log.back().index, 0x1010);
            // After the switch-back, 0x2020:1 is 0 on every device.
            EXPECT_EQ(b.value(n, 0x2020, 1), 0u);
        }
        // After the reset the stored values are what the devices hold.
        EXPECT_EQ(b.value(0x21, 0x2100, 2), 8u);
    }
}

// ---- Queries answered through a pipe ----

const char *queries_a = R"({
  "QUERIES": [
    {"NAME": "SIZE", "QUESTION": "Which size?", "ANSWERS": ["Small", "Large", "Huge"]},
    {"NAME": "EMPTY", "QUESTION": "Never asked", "ANSWERS": []},
    {"NAME": "COLOUR", "QUESTION": "Which colour?", "ANSWERS": ["Red", "Blue"]}
  ],
  "DEVS": [
    {"COLOUR": {"Red": {"NODEID": "0x20", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
                        "PARAMS": []},
                "Blue": {"NODEID": "0x21", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
                         "PARAMS": [
       {"INFO": "by text", "MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": {"SIZE": {"Small": 1, "Large": 2}}},
       {"INFO": "by index", "MAININDEX": "0x2003", "TYPE": "CANOPEN_UNSIGNED16", "DATA": {"SIZE": [10, 20, 30]}},
       {"INFO": "switch", "MAININDEX": "0x2100", "TYPE": "CANOPEN_UNSIGNED16", "SIZE": [[1], [2, 3], [4]]},
       {"INFO": "short switch", "MAININDEX": "0x2100", "SUBINDEX": 4, "TYPE": "CANOPEN_UNSIGNED16", "SIZE": [7]},
       {"INFO": "keyed index", "MAININDEX": {"SIZE": {"Small": "0x2001"}}, "TYPE": "CANOPEN_UNSIGNED8", "DATA": 9},
       {"INFO": "missing", "MAININDEX": "0x2002", "TYPE": "CANOPEN_STRING", "DATA": {"SIZE": {"Huge": "big"}}}
     ]}}}
  ]
})";

// Asks SIZE again, but the answer given for a.json is reused. This file asks nothing and takes
// index 1 of [100, 200, 300], which is 200.
const char *queries_b = R"({
  "QUERIES": [{"NAME": "SIZE", "QUESTION": "Which size?", "ANSWERS": ["Small", "Large", "Huge"]}],
  "NODEID": "0x22", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
  "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": {"SIZE": [100, 200, 300]}}]
})";

TEST(LoadParam, QueriesFromAPipeAreAskedOnceAndSelectValuesAndDevices)
{
    Bench b({0x20, 0x21, 0x22});
    e2e::sandbox box;
    box.write_file("a.json", queries_a);
    box.write_file("b.json", queries_b);
    // Sets 0x21's 0x2100:4 to 0x55 first, so a skipped entry there shows as the unchanged 0x55
    // rather than 0.
    sim_dev_set(b.runner, 0x21, 0x2100, 4, le(0x55, 2));
    // SIZE: 9 is out of range and asked again, then 2 (Large) on an over-long line whose tail ("1")
    // must not answer COLOUR; COLOUR: 2 (Blue). b.json asks nothing.
    e2e::result r = b.krcan(box, {"--loadparam", "a.json", "b.json"}, "9\n2" + std::string(140, ' ') + "1\n2\n");
    ASSERT_EQ(r.exit_code, 0) << all(r);
    // Printed twice because the out-of-range 9 brings the question back; it goes to stdout, not
    // stderr.
    EXPECT_EQ(e2e::count(r.out, "** Which size? **"), 2u) << r.out; // where the one who answers reads
    EXPECT_EQ(e2e::count(r.out, "** Which colour? **"), 1u) << r.out;
    EXPECT_EQ(e2e::count(r.err, "Never asked"), 0u);
    // The query EMPTY, with no answers, is reported as an error yet never asked, and the run still
    // exits 0.
    EXPECT_NE(all(r).find("ERROR in query 'EMPTY'"), std::string::npos);
    EXPECT_NE(r.out.find("Query 'SIZE': selected (2) Large"), std::string::npos) << r.out;

    // The device chosen by COLOUR (Blue: 0x21) is loaded; Red's (0x20) is not.
    EXPECT_EQ(b.value(0x21, 0x2000, 0), 2u);
    // "by index" takes element 1 of [10, 20, 30], giving 20.
    EXPECT_EQ(b.value(0x21, 0x2003, 0), 20u);
    // "switch" takes element 1 of [[1], [2, 3], [4]], and [2, 3] goes to subs 1 and 2.
    EXPECT_EQ(b.value(0x21, 0x2100, 1), 2u);
    EXPECT_EQ(b.value(0x21, 0x2100, 2), 3u);
    EXPECT_EQ(b.value(0x21, 0x2100, 4), 0x55u); // the switch array has no element for Large: skipped
    EXPECT_NE(r.err.find("no value at answer index 1 for 'short switch'"), std::string::npos) << r.err;
    EXPECT_EQ(b.value(0x21, 0x2001, 0), 0x01u); // its index does not resolve for Large: skipped, not 0
    // Nothing went to object 0 in place of the index that did not resolve.
    EXPECT_EQ(b.writes(0x21, 0x0000), 0u);
    EXPECT_EQ(b.raw(0x21, 0x2002, 0), text("none")); // no "Large" key: left as it was
    EXPECT_TRUE(b.reset(0x21));
    EXPECT_FALSE(b.reset(0x20));
    // Red's device gets no write at all, not even to the suppression object.
    EXPECT_EQ(sim_dev_write_log(b.runner, 0x20).size(), 0u);
    // The second file uses the first file's answer.
    EXPECT_EQ(b.value(0x22, 0x2000, 0), 200u);
    EXPECT_EQ(b.stored(0x22, 0x2000, 0), 200u);
}

// ---- Node ids ----

const char *one_dev = R"({"NODEID": "0x30", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
  "PARAMS": [{"INFO": "node", "MAININDEX": "0x100B", "TYPE": "CANOPEN_UNSIGNED8", "DATA": "0x30"},
             {"INFO": "value", "MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 77}]})";

TEST(LoadParam, ANewNodeIdIsWrittenOnlyWhenConfirmed)
{
    {
        SCOPED_TRACE("confirmed: the device moves to the file's id after the reset");
        Bench b({0x21});
        e2e::sandbox box;
        box.write_file("one.json", one_dev);
        // The postfix addresses the device now at 0x21, while the file's NODEID is 0x30; the empty
        // line accepts the change.
        e2e::result r = b.krcan(box, {"--loadparam", "one.json:0x21"}, "\n");
        ASSERT_EQ(r.exit_code, 0) << all(r);
        EXPECT_NE(r.out.find("The node id of the device 0x21 will be changed to 0x30."), std::string::npos) << r.out;
        // After the reset the device answers at 0x30, with 0x100B holding and storing 0x30.
        ASSERT_TRUE(b.booted(0x30, 2)) << all(r);
        EXPECT_EQ(b.value(0x30, 0x100B, 0), 0x30u);
        EXPECT_EQ(b.stored(0x30, 0x100B, 0), 0x30u);
        EXPECT_EQ(b.value(0x30, 0x2000, 0), 77u);
    }
    for (std::string input : {"skip\n", ""}) {
        SCOPED_TRACE("refused: '" + input + "'");
        Bench b({0x21});
        e2e::sandbox box;
        box.write_file("one.json", one_dev);
        e2e::result r = b.krcan(box, {"--loadparam", "one.json:0x21"}, input);
        // End of input is no answer: the device is skipped and the run fails.
        EXPECT_EQ(r.exit_code, input.empty() ? 1 : 0) << all(r);
        EXPECT_EQ(sim_dev_write_log(b.runner, 0x21).size(), 0u) << all(r);
        EXPECT_FALSE(b.reset(0x21));
    }
    {
        SCOPED_TRACE("another device answers at the new id");
        // A device already at 0x30 makes the change refused before anything is written to 0x21.
        Bench b({0x21, 0x30});
        e2e::sandbox box;
        box.write_file("one.json", one_dev);
        e2e::result r = b.krcan(box, {"--loadparam", "one.json:0x21"}, "\n");
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_NE(r.err.find("node id 0x30 is taken by another device"), std::string::npos) << r.err;
        EXPECT_EQ(sim_dev_write_log(b.runner, 0x21).size(), 0u) << all(r);
        EXPECT_FALSE(b.reset(0x21));
    }
    {
        SCOPED_TRACE("the new id is refused by the device");
        Bench b({0x21});
        sim_fault_st f;
        // The device refuses the 0x100B write with an abort code. The load of this device stops
        // there, so 0x2000 keeps 0 and nothing is stored to 0x1010.
        f.index = 0x100B;
        f.code = 0x06090030;
        sim_dev_add_fault(b.runner, 0x21, f);
        e2e::sandbox box;
        box.write_file("one.json", one_dev);
        e2e::result r = b.krcan(box, {"--loadparam", "one.json:0x21"}, "\n");
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_NE(r.err.find("Writing the new NODEID 0x30 failed."), std::string::npos) << r.err;
        EXPECT_EQ(b.value(0x21, 0x2000, 0), 0u);
        EXPECT_EQ(b.writes(0x21, 0x1010), 0u);
        EXPECT_FALSE(b.reset(0x21));
    }
    {
        SCOPED_TRACE("--nodeid keeps the node id, also against the file's 0x100B entry");
        Bench b({0x21});
        e2e::sandbox box;
        box.write_file("one.json", one_dev);
        // With --nodeid 0x21 and no postfix, the file's 0x100B entry is passed over, and the
        // device still answers at 0x21 after its reset.
        e2e::result r = b.krcan(box, {"--nodeid", "0x21", "--loadparam", "one.json"});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        EXPECT_EQ(b.writes(0x21, 0x100B), 0u);
        EXPECT_EQ(b.value(0x21, 0x2000, 0), 77u);
        EXPECT_TRUE(b.booted(0x21, 2));
        EXPECT_EQ(b.value(0x21, 0x100B, 0), 0x21u);
    }
}

TEST(LoadParam, NodeIdListsSelectDevicesOfTheFile)
{
    Bench b({0x20, 0x21, 0x22});
    e2e::sandbox box;
    box.write_file("forms.json", forms_json);
    // The postfix list picks 0x20 and 0x22 out of the file's three devices.
    e2e::result r = b.krcan(box, {"--loadparam", "forms.json:0x20:0x22"});
    ASSERT_EQ(r.exit_code, 0) << all(r);
    EXPECT_EQ(b.value(0x20, 0x2000, 0), 0xFFFFFFFFu);
    EXPECT_EQ(b.value(0x22, 0x2000, 0), 0xFFFFFFFEu);
    // The unlisted device gets no write, not even to the suppression object.
    EXPECT_EQ(sim_dev_write_log(b.runner, 0x21).size(), 0u);
    EXPECT_NE(all(r).find("Node 0x21 is not in the given node id list, skipping it."), std::string::npos);
    EXPECT_TRUE(b.reset(0x20));
    EXPECT_FALSE(b.reset(0x21));

    // A listed id that no device of the file has fails the command; the others still load.
    Bench c({0x20, 0x21, 0x22});
    r = c.krcan(box, {"--loadparam", "forms.json:0x21:0x40"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_EQ(c.raw(0x21, 0x2002, 0), text("12345"));
    r = c.krcan(box, {"--loadparam", "forms.json:0x40"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_NE(r.err.find("No device with node id 0x40 was found in 'forms.json'."), std::string::npos) << r.err;
    // A bad list loads nothing.
    r = c.krcan(box, {"--loadparam", "forms.json:0x20:0x80"});
    EXPECT_EQ(r.exit_code, 1) << all(r);

    // A postfix belongs to its own file: the next file's device keeps its own node id.
    Bench d({0x20, 0x21});
    // Nodes 32 and 33 are 0x20 and 0x21, giving one32.json and one33.json. Each file writes its
    // own node id into 0x2000, which shows which file reached which device.
    for (int node : {0x20, 0x21})
        box.write_file("one" + std::to_string(node) + ".json",
                       R"({"CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0, "NODEID": )" +
                           std::to_string(node) +
                           R"(, "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": )" +
                           std::to_string(node) + "}]}");
    // ":0x20" goes with one32.json only; one33.json still loads its own device, 0x21.
    r = d.krcan(box, {"--loadparam", "one32.json:0x20", "one33.json"});
    EXPECT_EQ(r.exit_code, 0) << all(r);
    EXPECT_EQ(d.value(0x20, 0x2000, 0), 0x20u);
    EXPECT_EQ(d.value(0x21, 0x2000, 0), 0x21u);
}

// ---- Failures ----

const char *two_params = R"({"NODEID": "0x20", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
  "PARAMS": [{"INFO": "first", "MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5},
             {"INFO": "second", "MAININDEX": "0x2003", "TYPE": "CANOPEN_UNSIGNED16", "DATA": 6}]})";

TEST(LoadParam, AFailedWriteIsSkippedOrQuitsAsAnswered)
{
    // "\n" and "f" go on past the failed entry, so 0x2003 gets 6 and the device is stored and
    // reset. "q", no input, and an unknown answer followed by "q" end the device with neither
    // store nor reset. The exit is 1 in every case, since a write failed.
    for (std::string input : {"\n", "f\n", "q\n", "", "what\nq\n"}) {
        SCOPED_TRACE("answer '" + input + "'");
        Bench b({0x20});
        sim_fault_st f;
        f.index = 0x2000;
        // The abort code the device sends, which the run must report on stderr as it is.
        f.code = 0x06090030;
        sim_dev_add_fault(b.runner, 0x20, f);
        e2e::sandbox box;
        box.write_file("p.json", two_params);
        e2e::result r = b.krcan(box, {"--loadparam", "p.json"}, input);
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_NE(r.err.find("SDO abort code 0x06090030"), std::string::npos) << r.err;
        // The question is where its answer is typed; its cause is an error.
        EXPECT_NE(r.out.find("Writing the parameter 'first' failed.\nPress ENTER"), std::string::npos) << r.out;
        bool skipped = input == "\n" || input == "f\n";
        EXPECT_EQ(b.value(0x20, 0x2003, 0), skipped ? 6u : 0u);
        EXPECT_EQ(b.writes(0x20, 0x1010), skipped ? 1u : 0u);
        EXPECT_EQ(b.reset(0x20), skipped);
        EXPECT_EQ(b.value(0x20, 0x2020, 1), 0u); // EMCY re-enabled whatever happened
    }
}

TEST(LoadParam, UnsupportedAccessIsRetriedAndAFailedStoreResetsNoDevice)
{
    Bench b({0x20, 0x21});
    sim_fault_st f;
    f.index = 0x2000;
    // The first two 0x2000 writes get this abort and the third succeeds. The run shows this as two
    // retries and then success on retry 2 of 5.
    f.code = 0x06010000;
    f.count = 2;
    sim_dev_add_fault(b.runner, 0x20, f);
    sim_fault_st s;
    // The store on 0x20 fails with another abort, and with that the run resets no device.
    s.index = 0x1010;
    s.code = 0x08000020;
    sim_dev_add_fault(b.runner, 0x20, s);
    e2e::sandbox box;
    box.write_file("p.json", R"({"DEVS": [
      {"NODEID": "0x20", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
       "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5}]},
      {"NODEID": "0x21", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
       "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 6}]}]})");
    e2e::result r = b.krcan(box, {"--loadparam", "p.json"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_EQ(e2e::count(r.err, "with UNSUPPORTED ACCESS TO OBJECT, retrying"), 2u) << r.err;
    EXPECT_NE(r.out.find("succeeded on retry 2/5."), std::string::npos) << r.out;
    EXPECT_EQ(b.value(0x20, 0x2000, 0), 5u);
    EXPECT_EQ(b.stored(0x21, 0x2000, 0), 6u); // the second device is still stored, and says so...
    EXPECT_FALSE(b.reset(0x20));              // ...but neither is reset
    EXPECT_FALSE(b.reset(0x21));
    // Said once, beside the separate line for 0x21, which was stored but not reset.
    EXPECT_EQ(e2e::count(r.err, "was not reset due to errors."), 1u) << r.err;
    EXPECT_NE(r.err.find("The device 0x21 was stored but not reset"), std::string::npos) << r.err;
}

TEST(LoadParam, AnUnreadableFileAfterGoodOnesWritesNothing)
{
    Bench b({0x20, 0x21});
    e2e::sandbox box;
    box.write_file("a.json", R"({"NODEID": "0x20", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
      "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5}]})");
    box.write_file("b.json", R"({"NODEID": "0x21", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
      "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 6}]})");
    // c.json stops after its first key and cannot be parsed, while a.json and b.json are good.
    box.write_file("c.json", "{\"NODEID\": ");
    e2e::result r = b.krcan(box, {"--loadparam", "a.json", "b.json", "c.json"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    // Every file of the line is read before the first write.
    EXPECT_EQ(sim_dev_write_log(b.runner, 0x20).size() + sim_dev_write_log(b.runner, 0x21).size(), 0u) << all(r);
    EXPECT_FALSE(b.reset(0x20));
    EXPECT_NE(r.err.find("Nothing was written"), std::string::npos) << r.err;

    // A path longer than a slot is refused, not cut.
    std::string long_name(300, 'p');
    // A name of 300 characters plus ".json".
    r = b.krcan(box, {"--loadparam", long_name + ".json"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_NE(r.err.find("Nothing was loaded."), std::string::npos) << r.err;
}

TEST(LoadParam, WrongFormatEntriesAreNeverWritten)
{
    // Each row must be refused while loading. "too wide": 70000 is above 65535 for a u16. "index":
    // 0x12000 needs 17 bits. "sub sum": 200 + 60 = 260 is past 255. "array pos": offset 254 puts
    // the two elements at subs 255 and 256. "string": 70000 characters.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"bool", R"({"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": true})"},
        {"null", R"({"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": null})"},
        {"no type", R"({"MAININDEX": "0x2000", "DATA": 5})"},
        {"too wide", R"({"MAININDEX": "0x2003", "TYPE": "CANOPEN_UNSIGNED16", "DATA": 70000})"},
        {"index", R"({"MAININDEX": "0x12000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5})"},
        {"sub sum",
         R"({"MAININDEX": "0x2100", "TYPE": "CANOPEN_UNSIGNED16", "SUBINDEX": 200, "SUBINDEX_OFFSET": 60, "DATA": 5})"},
        {"array pos", R"({"MAININDEX": "0x2100", "TYPE": "CANOPEN_ARRAY16", "SUBINDEX_OFFSET": 254, "DATA": [1, 2]})"},
        {"write", R"({"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "WRITE": ["SET"], "DATA": 5})"},
        {"string", R"({"MAININDEX": "0x2002", "TYPE": "CANOPEN_STRING", "DATA": ")" + std::string(70000, 'x') + "\"}"},
        {"or narrower", R"({"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED8", "WRITE": "OR", "DATA": 1})"},
    };
    // One bench serves every row, and its write log accumulates, so each row's log check also
    // covers the rows before it.
    Bench b({0x20});
    e2e::sandbox box;
    for (const auto &[what, entry] : entries) {
        SCOPED_TRACE(what);
        box.write_file("w.json",
                       R"({"NODEID": "0x20", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
          "PARAMS": [)" + entry +
                           "]}");
        e2e::result r = b.krcan(box, {"--loadparam", "w.json"});
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_NE(r.err.find("Parameter in a wrong format"), std::string::npos) << r.err;
        // The refusal comes from the file's content, not from talking to the device.
        EXPECT_EQ(r.out.find("CANopen communication error"), std::string::npos) << r.out;
        // Entries are refused during the load, after the suppression object may already have been
        // written, so 0x2020 is the only index allowed in the log.
        for (auto &w : sim_dev_write_log(b.runner, 0x20)) EXPECT_EQ(w.index, 0x2020) << std::hex << w.index;
    }
    // A node id of 0x120 would address 0x20 once cut to 8 bits.
    box.write_file("n.json", R"({"NODEID": 288, "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
      "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5}]})");
    e2e::result r = b.krcan(box, {"--loadparam", "n.json"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    // 0x2000 stays 0 and the device is not reset: an id that large reaches no device.
    EXPECT_EQ(b.value(0x20, 0x2000, 0), 0u);
    EXPECT_FALSE(b.reset(0x20));
}

// Files whose fault lies beyond the first device's first entry: nothing of the line reaches a device.
TEST(LoadParam, FilesRefusedBeforeAnyWrite)
{
    // The three CAN IF keys every device of these files carries.
    const std::string head = R"("CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0)";
    // One device at 0x20 with one good entry. It comes first in each row, so a fault later in the
    // file must still keep this device unwritten.
    const std::string good = R"({"NODEID": "0x20", )" + head +
                             R"(, "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5}]})";
    // second lists good first and dev after it; entry places one parameter entry in a device at
    // 0x21 that follows good.
    auto second = [&](const std::string &dev) { return "{\"DEVS\": [" + good + ", " + dev + "]}"; };
    auto entry = [&](const std::string &e) {
        return second(R"({"NODEID": "0x21", )" + head + R"(, "PARAMS": [)" + e + "]}");
    };
    std::string queries;
    // Twenty-one queries, q0 to q20, each with two answers.
    for (int i = 0; i < 21; i++)
        queries += std::string(i ? "," : "") + R"({"NAME": "q)" + std::to_string(i) +
                   R"(", "QUESTION": "?", "ANSWERS": ["a", "b"]})";
    // Each row gives a name, the file text and a message the output must hold. An empty message
    // matches any output, since find("") returns 0, which leaves the other checks to decide the
    // row.
    const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
        {"operators no array", second(R"({"NODEID": "0x21", )" + head + R"(, "PARAMS": [], "OPERATORS": 5,
            "OPDB_MAININDEX": 12288, "CURRENT_OP": 0, "OPDB_TYPE": "CANOPEN_UNSIGNED8"})"),
         ""},
        {"params no array", second(R"({"NODEID": "0x21", )" + head + R"(, "PARAMS": 7})"), ""},
        {"device no object", second("7"), ""},
        {"unknown type", entry(R"({"MAININDEX": "0x2000", "TYPE": "CANOPEN_FOO", "DATA": 5})"), ""},
        {"64-bit type", entry(R"({"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED64", "DATA": 5})"), ""},
        {"21 queries", "{\"QUERIES\": [" + queries + "], \"DEVS\": [" + good + "]}", ""},
        {"key twice", second(R"({"NODEID": "0x21", "NODEID": "0x22", )" + head + R"(, "PARAMS": []})"), ""},
        {"empty data", entry(R"({"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": []})"), ""},
        {"empty params", second(R"({"NODEID": "0x21", )" + head + R"(, "PARAMS": []})"), ""},
        // Passed over, each key would give way to a default: sub-index 0, object 0, SET, offset 0.
        {"near-miss entry key",
         entry(R"({"INFO": "speed", "MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "SUBINDX": 1, "DATA": 5})"),
         "the entry 'speed' has the key \"SUBINDX\", which is no key of a parameter file there but comes close to "
         "\"SUBINDEX\""},
        {"near-miss device key",
         second(R"({"NODEID": "0x21", )" + head +
                R"(, "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5}], "CURRENT-OP": 1})"),
         "device 2 of the parameter file has the key \"CURRENT-OP\", which is no key of a parameter file there but "
         "comes close to \"CURRENT_OP\""},
        // Its values are keyed by it: once the question was answered, each would be refused.
        {"a query named outside ASCII",
         "{\"QUERIES\": [{\"NAME\": \"gr\u00f6\u00dfe\", \"QUESTION\": \"?\", \"ANSWERS\": [\"a\", \"b\"]}], "
         "\"DEVS\": [" +
             good + "]}",
         "query 1 of 'bad.json' is named \"gr<U+00F6><U+00DF>e\", which holds the character <U+00F6>"},
        {"number under a string type",
         entry(R"({"INFO": "ev", "MAININDEX": "0x2000", "TYPE": "CANOPEN_STRING", "DATA": 7})"),
         "\"DATA\" of 'ev' is the number 7 under a string TYPE"},
        {"one object two values",
         entry(R"({"INFO": "a", "MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5},
                  {"INFO": "b", "MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 6})"),
         "'a' and 'b' both write object 0x2000 sub-index 0 of node 0x21, with 5 and 6"},
        {"one node two values",
         "{\"DEVS\": [" + good + ", " + R"({"NODEID": "0x20", )" + head +
             R"(, "PARAMS": [{"INFO": "again", "MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 9}]}]})",
         R"(an entry without "INFO" and 'again' both write)"
         " object 0x2000 sub-index 0 of node 0x20, with 5 and 9"},
    };
    Bench b({0x20, 0x21});
    e2e::sandbox box;
    box.write_file("good.json", good);
    for (const auto &[what, file, says] : rows) {
        SCOPED_TRACE(what);
        box.write_file("bad.json", file);
        e2e::result r = b.krcan(box, {"--loadparam", "bad.json"});
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_NE(all(r).find(says), std::string::npos) << all(r);
        // No row may reach a question before it is refused.
        EXPECT_EQ(e2e::count(all(r), "User input requested"), 0u) << all(r);
        // The run states that it stopped before writing anything.
        EXPECT_NE(r.err.find("Nothing was written"), std::string::npos) << r.err;
        EXPECT_EQ(sim_dev_write_log(b.runner, 0x20).size() + sim_dev_write_log(b.runner, 0x21).size(), 0u) << all(r);
    }
    // A good file before one that cannot be read is not written either.
    e2e::result r = b.krcan(box, {"--loadparam", "good.json", "missing.json"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_EQ(sim_dev_write_log(b.runner, 0x20).size(), 0u) << all(r);
}

// CiA 301 PDO rules on the device: a mapping count naming an object the device lacks is refused
// (0x06040041). Only that PDO is left not valid; the next one is restored whole when the user goes on,
// and left as the device had it when the user quits.
TEST(LoadParam, ARefusedPdoLeavesTheOthersAsTheFileOrTheDeviceHasThem)
{
    // Builds TPDO n. 0x1800+n sub 1 gets the COB-ID 0x180 + 0x100·n + 0x20, sub 2 gets 254, and
    // 0x1A00+n maps the one object given. For n = 1: 0x1801:1 = 0x2A0, and 0x1A01 maps 0x20000020.
    auto pdo = [](unsigned n, const char *mapped) {
        char buf[640];
        snprintf(buf, sizeof buf, R"({"MAININDEX": "0x%x", "TYPE": "CANOPEN_ARRAY32", "DATA": [
            {"SUBINDEX": 1, "TYPE": "CANOPEN_UNSIGNED32", "DATA": "0x%x"},
            {"SUBINDEX": 2, "TYPE": "CANOPEN_UNSIGNED8", "DATA": 254}]},
          {"MAININDEX": "0x%x", "TYPE": "CANOPEN_ARRAY32", "DATA": [
            {"SUBINDEX": 0, "TYPE": "CANOPEN_UNSIGNED8", "DATA": 1},
            {"SUBINDEX": 1, "TYPE": "CANOPEN_UNSIGNED32", "DATA": "%s"}]})",
                 0x1800 + n, 0x180 + 0x100 * n + 0x20, 0x1A00 + n, mapped);
        return std::string(buf);
    };
    for (std::string input : {"\n", "q\n"}) {
        SCOPED_TRACE("answer '" + input + "'");
        Bench b({0x20});
        e2e::sandbox box;
        box.write_file("pdo.json", R"({"NODEID": "0x20", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff",
          "CAN IF SINDEX": 0, "PARAMS": [)" +
                                       pdo(0, "0x29990020") + ", " + pdo(1, "0x20000020") + "]}");
        // Read before the run, so the quit case can require TPDO 2's COB-ID to be unchanged.
        uint32_t cobid2 = b.value(0x20, 0x1801, 1);
        e2e::result r = b.krcan(box, {"--loadparam", "pdo.json"}, input);
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_NE(r.err.find("TPDO 1 (0x1800/0x1a00) is left not valid"), std::string::npos) << r.err;
        // Bit 31 of TPDO 1's COB-ID is set, which in CiA 301 marks the PDO not valid.
        EXPECT_NE(b.value(0x20, 0x1800, 1) & 0x80000000u, 0u);
        if (input == "\n") {
            // Going on restores TPDO 2 as the file gives it: COB-ID 0x2A0 and one mapped object.
            EXPECT_EQ(b.value(0x20, 0x1801, 1), 0x2A0u);
            EXPECT_EQ(b.value(0x20, 0x1A01, 0), 1u);
            EXPECT_EQ(b.value(0x20, 0x1A01, 1), 0x20000020u);
        } else {
            EXPECT_NE(r.err.find("Not restored, left as the device had them: TPDO 2"), std::string::npos) << r.err;
            EXPECT_EQ(b.value(0x20, 0x1801, 1), cobid2);
            // Quitting leaves TPDO 2 untouched: not one write reached 0x1801 or 0x1A01.
            EXPECT_EQ(b.writes(0x20, 0x1801) + b.writes(0x20, 0x1A01), 0u);
        }
    }
}

// ---- Operators ----

TEST(LoadParam, OperatorsAreCreatedLoadedAndStoredEach)
{
    Bench b({0x20});
    sim_opdb_config_st cfg;
    // The operator database sits at 0x3000 (the file's OPDB_MAININDEX 12288) and keys operators on
    // 0x2000:0.
    cfg.index = 0x3000;
    cfg.keys = {sim_key(0x2000, 0)};
    ASSERT_TRUE(sim_dev_add_opdb(b.runner, 0x20, cfg));
    e2e::sandbox box;
    box.write_file("ops.json", R"({"NODEID": "0x20", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
      "PARAMS": [{"MAININDEX": "0x2003", "TYPE": "CANOPEN_UNSIGNED16", "DATA": 9}],
      "OPERATORS": [[{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 11}],
                    [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 22}],
                    [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 33}]],
      "CURRENT_OP": 1, "OPDB_MAININDEX": 12288, "OPDB_TYPE": "CANOPEN_UNSIGNED8"})");
    e2e::result r = b.krcan(box, {"--loadparam", "ops.json"});
    ASSERT_EQ(r.exit_code, 0) << all(r);
    EXPECT_EQ(sim_dev_opdb_count(b.runner, 0x20), 3u);
    // Operator op holds and has stored 11·op, that is 11, 22 and 33, the DATA of the file's three
    // operators.
    for (uint32_t op = 1; op <= 3; op++) {
        bytes v, s;
        ASSERT_TRUE(sim_dev_opdb_get(b.runner, 0x20, op, 0x2000, 0, v, s));
        EXPECT_EQ(v, le(11 * op, 4)) << op;
        EXPECT_EQ(s, le(11 * op, 4)) << op;
    }
    EXPECT_TRUE(b.booted(0x20, 2));
    // CURRENT_OP 1 in the file ends with sim_dev_opdb_active reading 2 and 0x2000 holding operator
    // 2's 22.
    EXPECT_EQ(sim_dev_opdb_active(b.runner, 0x20), 2u);
    EXPECT_EQ(b.value(0x20, 0x2000, 0), 22u);

    // A failed creation fails the device before any operator's values are written.
    Bench c({0x20});
    ASSERT_TRUE(sim_dev_add_opdb(c.runner, 0x20, cfg));
    sim_fault_st f;
    f.index = 0x3000;
    // The fault at 0x3000:3 is what fails the creation: no 0x2000 write follows, and nothing is
    // reset.
    f.sub = 3;
    sim_dev_add_fault(c.runner, 0x20, f);
    r = c.krcan(box, {"--loadparam", "ops.json"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_EQ(c.writes(0x20, 0x2000), 0u);
    EXPECT_FALSE(c.reset(0x20));

    // A refused switch to operator 2 fails the device: operator 1 keeps what its entries set (and
    // stored), operator 2 gets nothing, and nothing is reset.
    Bench e({0x20});
    sim_opdb_config_st refusing = cfg;
    // The device refuses only the switch to operator 2, after operator 1 has been loaded and
    // stored.
    refusing.refuse_switch_to = 2;
    ASSERT_TRUE(sim_dev_add_opdb(e.runner, 0x20, refusing));
    r = e.krcan(box, {"--loadparam", "ops.json"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    bytes v1, s1, v2, s2;
    ASSERT_TRUE(sim_dev_opdb_get(e.runner, 0x20, 1, 0x2000, 0, v1, s1));
    ASSERT_TRUE(sim_dev_opdb_get(e.runner, 0x20, 2, 0x2000, 0, v2, s2));
    EXPECT_EQ(v1, le(11, 4));
    EXPECT_EQ(s1, le(11, 4));
    EXPECT_EQ(v2, le(0, 4));
    // Operator 1 stays active, since the switch never happened.
    EXPECT_EQ(sim_dev_opdb_active(e.runner, 0x20), 1u);
    EXPECT_FALSE(e.reset(0x20));
    // Operator 1's store was made with EMCY messages on, and the closing message says it was made.
    EXPECT_EQ(e.stored(0x20, 0x2020, 1), 0u);
    EXPECT_NE(r.err.find("operator 1 of device 0x20"), std::string::npos) << r.err;

    // Operators with a key missing load nothing and fail, naming the key.
    Bench d({0x20});
    // A file with OPERATORS but no CURRENT_OP.
    box.write_file("bad.json", R"({"NODEID": "0x20", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
      "PARAMS": [], "OPERATORS": [[]], "OPDB_MAININDEX": 12288, "OPDB_TYPE": "CANOPEN_UNSIGNED8"})");
    r = d.krcan(box, {"--loadparam", "bad.json"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_NE(r.err.find("\"CURRENT_OP\" is missing"), std::string::npos) << r.err;
}

} // namespace

// A device switched off and on in the middle of a load has lost every value written to it before:
// the load stops at once, says so, and neither stores nor resets anything.
TEST(LoadParam, ADeviceThatRestartsMidLoadEndsItWithoutStoreOrReset)
{
    Bench b({0x20});
    std::string params;
    // Forty extra objects, 0x2200 to 0x2227, each written 7 by an entry p<i>. MAININDEX is given
    // as a decimal number, e.g. 8704 for 0x2200.
    for (int i = 0; i < 40; i++) {
        sim_dev_add_object(b.runner, 0x20, (uint16_t)(0x2200 + i), 0, object(SIM_U32, le(0, 4)));
        params += std::string(i ? "," : "") + R"({"INFO": "p)" + std::to_string(i) + R"(", "MAININDEX": )" +
                  std::to_string(0x2200 + i) + R"(, "TYPE": "CANOPEN_UNSIGNED32", "DATA": 7})";
    }
    e2e::sandbox box;
    box.write_file("p.json", R"({"NODEID": "0x20", "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0,
      "PARAMS": [)" + params + "]}");
    e2e::background run(box, KRCAN_BIN, {"--can", b.channel(), "--loadparam", "p.json"});
    // Once 'p10' is being written, the earlier values are already on the device; then it is
    // switched off and on.
    ASSERT_TRUE(run.wait_for_output("Writing 'p10'", 60000)) << run.out() << run.err();
    ASSERT_TRUE(sim_dev_power(b.runner, 0x20, 50));
    e2e::result r = e2e::wait_end(run, 60000);
    // Lets the bench settle after the restart before the device is read.
    ASSERT_TRUE(sim_setup_settle(b.setup));
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_NE(r.err.find("node 0x20 restarted during the load: the "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" values written before it are lost; load the file again."), std::string::npos) << r.err;
    // No store was attempted, not merely one that failed.
    EXPECT_EQ(r.out.find("Saving the parameters"), std::string::npos) << r.out;
    EXPECT_EQ(b.writes(0x20, 0x1010), 0u);
    EXPECT_FALSE(b.reset(0x20));
    // Neither stored nor held: the restart cleared 0x2200, and no store followed.
    EXPECT_EQ(b.stored(0x20, 0x2200, 0), 0u);
    EXPECT_EQ(b.value(0x20, 0x2200, 0), 0u) << "the value written before the restart is gone";
}
