// Saving parameters, end to end: krcan reads simulated devices on the virtual bus into a parameter
// file, and the loader writes that file back; each case checks what the devices hold afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "e2e/e2e.h"
#include "e2e/sim_bench.h"
#include "sim_client.h"
#include "sim_delay.h"
#include "sim_device.h"
#include "system/package_builder.h"
#include "sim_hub.h"
#include "sim_nodeid_opdb.h"

namespace {

// The device's parameters: 0x2000 u32, 0x2001 u16 (hex), 0x2002 string, 0x2003 u8, 0x2005 i32, the
// array 0x2004 with six u16 elements (the database names four), 0x2006 u8 (not a parameter).
class Bench : public simbench::bench {
public:
    // Adds the same set of objects to every listed node, so a bench with several nodes gets
    // identical values at each one. sizes and bitrate go straight to simbench::bench, and the
    // second argument passed there is always 1.
    explicit Bench(std::vector<uint8_t> nodes, bool sizes = true, uint32_t bitrate = 0)
        : simbench::bench(nodes, 1, sizes, bitrate)
    {
        for (uint8_t n : nodes) {
            // 0x80000001 has its top bit set, so a decimal save must write it as 2147483649; the
            // round-trip test looks for exactly that number.
            sim_dev_add_object(runner, n, 0x2000, 0, object(SIM_U32, le(0x80000001u, 4)));
            sim_dev_add_object(runner, n, 0x2001, 0, object(SIM_U16, le(0xBEEF, 2)));
            sim_dev_add_object(runner, n, 0x2002, 0, object(SIM_STR, text("12345"), 0x10000));
            sim_dev_add_object(runner, n, 0x2003, 0, object(SIM_U8, {200}));
            // All bits set. As a signed 32-bit value this would read -1, and the database types
            // 0x2005 as signed. The round-trip test still expects 4294967295 and no ": -1" in the
            // file.
            sim_dev_add_object(runner, n, 0x2005, 0, object(SIM_I32, le(0xFFFFFFFFu, 4)));
            sim_dev_add_object(runner, n, 0x2006, 0, object(SIM_U8, {7}));
            // Sub-index 0 of the array holds 6, the number of elements the loop below fills. The
            // database's arraysize is 4, so a save has to stop after element 4.
            sim_dev_add_object(runner, n, 0x2004, 0, object(SIM_U8, {6}));
            // Element s holds 100 + s, so elements 1 to 6 read 101 to 106.
            for (uint8_t s = 1; s <= 6; s++) sim_dev_add_object(runner, n, 0x2004, s, object(SIM_U16, le(100u + s, 2)));
            sim_dev_add_object(runner, n, 0x2020, 1, object(SIM_U8, {0}));
        }
    }
    // Reads sub-index 0 as bytes and returns the text before the first NUL. With no NUL, find
    // gives npos and substr keeps the whole value; "12345" followed by a terminator gives "12345".
    // Because of this cut, any text compared through str must contain no NUL of its own.
    std::string str(uint8_t node, uint16_t index)
    {
        bytes v;
        sim_dev_get(runner, node, index, 0, v);
        std::string s(v.begin(), v.end());
        return s.substr(0, s.find('\0'));
    }
    void set(uint8_t node, uint16_t index, uint8_t sub, bytes v) { sim_dev_set(runner, node, index, sub, v); }
    size_t writes(uint8_t node, uint16_t index, uint8_t sub) { return sim_dev_write_count(runner, node, index, sub); }
};

// Joins both output streams, so a failed assertion shows every message krcan printed, whichever
// stream it went to.
std::string all(const e2e::result &r) { return r.out + r.err; }

// Builds one OBJ_DICT entry, always CANOPEN_RW with the same dataptr. extra is pasted in raw after
// dataptr, so it must start with a comma, as nv and sc do. For example, obj("small", "0x2003",
// "CANOPEN_UNSIGNED8", sc) ends in "\"dataptr\": \"&x\", \"subindex\": 0, \"min\": 0, \"max\": 1,
// \"default\": 0}".
std::string obj(const std::string &name, const std::string &index, const std::string &type, const std::string &extra)
{
    return "{\"name\": \"" + name + "\", \"index\": \"" + index + "\", \"type\": \"" + type +
           "\", \"permissions\": \"CANOPEN_RW\", \"dataptr\": \"&x\"" + extra + "}";
}

// The database of the bench's device; with operators its 0x3000 is the operator database.
std::string database(bool operators, uint8_t node = 0x20)
{
    // Marks an entry as a non-volatile parameter. 'volatile' at 0x2006 lacks it, and the
    // round-trip test expects no VOLATILE in the saved file.
    const std::string nv = ", \"data_type\": \"NONVOL_PARAM\"";
    const std::string sc = ", \"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": 0";
    // NODEID defaults to 0x20, which is the 32 that every hand-written parameter file in these
    // tests gives. The text is left with the OBJ_DICT array open; the final return closes it.
    std::string d = "{\"DEV\": \"Bench\", \"NODEID\": " + std::to_string(node) +
                    ", \"REVISIONNUMBER\": 1, \"RXPDO_COUNT\": 1, \"TXPDO_COUNT\": 2, \"OBJ_DICT\": [";
    // 0x2fff is the object the parameter files name as CAN IF MINDEX. An upload fault on it is how
    // the selection test makes the version read fail.
    d += obj("canif", "0x2fff", "CANOPEN_UNSIGNED16", ", \"data_type\": \"CAN_IF\"" + sc) + ",";
    d += obj("big", "0x2000", "CANOPEN_UNSIGNED32", nv + sc) + ",";
    d += obj("word", "0x2001", "CANOPEN_UNSIGNED16", nv + sc + ", \"numsystem\": \"HEX\"") + ",";
    d += obj("label", "0x2002", "CANOPEN_STRING", nv + ", \"stringsize\": 64, \"default\": \"x\"") + ",";
    d += obj("small", "0x2003", "CANOPEN_UNSIGNED8", nv + sc) + ",";
    d += obj("negative", "0x2005", "CANOPEN_SIGNED32", nv + sc) + ",";
    d += obj("volatile", "0x2006", "CANOPEN_UNSIGNED8", sc) + ",";
    // The entry names four elements while the bench's device has six. Element b carries its own
    // HEX numsystem.
    d += obj("table", "0x2004", "CANOPEN_ARRAY16",
             nv + ", \"arraysize\": 4, \"data\": [{\"name\": \"a\"}, {\"name\": \"b\", \"numsystem\": \"HEX\"}, "
                  "{\"name\": \"c\"}, {\"name\": \"d\"}]");
    // These entries match three_operators: 0x3000 and 0x3002 are the indexes given there, so a
    // database built with operators describes the same operator objects the simulated device gets.
    if (operators) {
        d += "," + obj("opdb", "0x3000", "CANOPEN_UNSIGNED8", ", \"data_type\": \"OPDB\"" + sc);
        d += "," + obj("opcount", "0x3001", "CANOPEN_UNSIGNED16", ", \"data_type\": \"OP_COUNT\"" + sc);
        d += "," + obj("current op", "0x3002", "CANOPEN_UNSIGNED8", ", \"data_type\": \"CURRENT_OP\"" + sc);
    }
    // Closes the array and the document. Later tests add entries by inserting at size() - 2, which
    // lands just before this "]}".
    return d + "]}";
}

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// Config for sim_dev_add_opdb with three operators. Its index is 0x3000, one byte wide, and its
// current index is 0x3002. The two keys are 0x2000 and 0x2003, the same two objects operators_file
// writes for each operator.
sim_opdb_config_st three_operators()
{
    sim_opdb_config_st cfg;
    cfg.index = 0x3000;
    cfg.width = 1;
    cfg.count = 3;
    cfg.current_index = 0x3002;
    cfg.keys = {sim_key(0x2000, 0), sim_key(0x2003, 0)};
    return cfg;
}

// A file that gives each of three operators its own 0x2000 and 0x2003; current is 0-based.
std::string operators_file(uint32_t base, int current = 1)
{
    std::string ops;
    // For operator k, 0x2000 gets base + k and 0x2003 gets base % 200 + k, keeping the byte below
    // 256. Base 1000 gives 1001 to 1003 and 1 to 3. Base 2000 also gives 1 to 3 for 0x2003, so the
    // files for 1000 and 2000 differ only in 0x2000.
    for (uint32_t k = 1; k <= 3; k++) {
        ops += std::string(k > 1 ? "," : "") +
               "[{\"MAININDEX\": \"0x2000\", \"TYPE\": \"CANOPEN_UNSIGNED32\", \"DATA\": " + std::to_string(base + k) +
               "}, {\"MAININDEX\": \"0x2003\", \"TYPE\": \"CANOPEN_UNSIGNED8\", \"DATA\": " +
               std::to_string(base % 200 + k) + "}]";
    }
    // CURRENT_OP is 0-based: the default 1 leaves operator 2 active after a load, and 2 leaves
    // operator 3, as sim_dev_opdb_active reports. 12288 is 0x3000 in decimal. PARAMS is empty
    // because every value here sits under an operator.
    return "{\"CAN IF VERSION\": 1, \"CAN IF MINDEX\": \"0x2fff\", \"CAN IF SINDEX\": 0, \"NODEID\": 32, \"PARAMS\": [], "
           "\"OPERATORS\": [" +
           ops + "], \"CURRENT_OP\": " + std::to_string(current) +
           ", \"OPDB_MAININDEX\": 12288, "
           "\"OPDB_TYPE\": \"CANOPEN_UNSIGNED8\"}";
}

TEST(SaveParam, RoundTripInJsonAndYamlBringsEveryValueBack)
{
    // Each format gets a fresh Bench, so changes made during the json pass never reach the yaml
    // pass.
    for (std::string ext : {"json", "yaml"}) {
        SCOPED_TRACE(ext);
        Bench b({0x20});
        e2e::sandbox box;
        box.write_file("db.json", database(false));
        std::string file = "saved." + ext;
        // With no object words after the file name, the save covers every parameter the database
        // marks NONVOL_PARAM, which is what the checks below assume.
        e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", file});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        std::string saved = box.read_file(file);
        // Decimal 32-bit data is unsigned; only the database's parameters are saved; four elements of six.
        EXPECT_TRUE(has(saved, "4294967295")) << saved;
        EXPECT_TRUE(has(saved, "2147483649")) << saved;
        EXPECT_FALSE(has(saved, ":-1") || has(saved, ": -1")) << saved;
        EXPECT_TRUE(has(saved, "0xbeef")) << saved;
        EXPECT_FALSE(has(saved, "VOLATILE")) << saved;
        // Elements hold 101 to 106, so 104 present and 106 absent shows that the database's four
        // elements were saved and the device's sixth was not.
        EXPECT_TRUE(has(saved, "106") == false && has(saved, "104")) << saved;
        EXPECT_TRUE(has(r.err, "All parameters were saved in PARAMS array")) << r.err;

        // The device changes; loading the saved file brings back what it held.
        b.set(0x20, 0x2000, 0, le(5, 4));
        b.set(0x20, 0x2001, 0, le(6, 2));
        b.set(0x20, 0x2002, 0, text("other"));
        b.set(0x20, 0x2003, 0, {1});
        b.set(0x20, 0x2005, 0, le(3, 4));
        for (uint8_t s = 1; s <= 6; s++) b.set(0x20, 0x2004, s, le(0, 2));
        r = b.krcan(box, {"--db", "db.json", "--loadparam", file});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        // For both 32-bit objects, the top-bit case and the all-bits case, value and stored must
        // each equal the number read before the save.
        EXPECT_EQ(b.value(0x20, 0x2000, 0), 0x80000001u);
        EXPECT_EQ(b.stored(0x20, 0x2000, 0), 0x80000001u);
        EXPECT_EQ(b.value(0x20, 0x2001, 0), 0xBEEFu);
        EXPECT_EQ(b.str(0x20, 0x2002), "12345");
        EXPECT_EQ(b.value(0x20, 0x2003, 0), 200u);
        EXPECT_EQ(b.value(0x20, 0x2005, 0), 0xFFFFFFFFu);
        EXPECT_EQ(b.stored(0x20, 0x2005, 0), 0xFFFFFFFFu);
        for (uint8_t s = 1; s <= 4; s++) EXPECT_EQ(b.value(0x20, 0x2004, s), 100u + s) << (int)s;
        // Element 5 was zeroed before the load, and the file holds only four elements, so it stays
        // 0.
        EXPECT_EQ(b.value(0x20, 0x2004, 5), 0u);
    }
}

TEST(SaveParam, OperatorsAreSavedEachAndTheCurrentOneReturns)
{
    for (std::string ext : {"json", "yaml"}) {
        SCOPED_TRACE(ext);
        Bench b({0x20});
        ASSERT_TRUE(sim_dev_add_opdb(b.runner, 0x20, three_operators()));
        e2e::sandbox box;
        box.write_file("db.json", database(true));
        box.write_file("first.json", operators_file(1000));
        box.write_file("second.json", operators_file(2000));
        // Loading first.json with CURRENT_OP 1 leaves operator 2 active; the next assertion pins
        // that before the save starts.
        e2e::result r = b.krcan(box, {"--db", "db.json", "--loadparam", "first.json"});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        ASSERT_EQ(sim_dev_opdb_active(b.runner, 0x20), 2u);

        std::string file = "ops." + ext;
        // The save has to reach each operator's own values, so the active operator is checked
        // again afterwards to see it was put back.
        r = b.krcan(box, {"--db", "db.json", "--saveparam", file});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        EXPECT_EQ(sim_dev_opdb_active(b.runner, 0x20), 2u) << "the saver returns to the saved operator";
        std::string saved = box.read_file(file);
        EXPECT_TRUE(has(saved, "OPERATORS")) << saved;
        EXPECT_FALSE(has(r.out, "All parameters were saved in PARAMS array")) << r.out;

        // second.json sets every operator's 0x2000 to 2001 to 2003, so the following load of the
        // saved file has to restore 1001 to 1003 to pass.
        r = b.krcan(box, {"--db", "db.json", "--loadparam", "second.json"});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        r = b.krcan(box, {"--db", "db.json", "--loadparam", file});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        for (uint32_t op = 1; op <= 3; op++) {
            bytes v, s;
            // sim_dev_opdb_get fills v and s for one operator's object; both must hold 1000 + op
            // for 0x2000.
            ASSERT_TRUE(sim_dev_opdb_get(b.runner, 0x20, op, 0x2000, 0, v, s));
            EXPECT_EQ(v, le(1000 + op, 4)) << op;
            EXPECT_EQ(s, le(1000 + op, 4)) << op;
            ASSERT_TRUE(sim_dev_opdb_get(b.runner, 0x20, op, 0x2003, 0, v, s));
            // 1000 % 200 is 0, so operator op expects 0x2003 to hold just op.
            EXPECT_EQ(v, bytes{(uint8_t)(1000 % 200 + op)}) << op;
        }
        EXPECT_EQ(sim_dev_opdb_active(b.runner, 0x20), 2u);
    }
}

TEST(SaveParam, SelectionsCommunicationObjectsAndAlerts)
{
    Bench b({0x20});
    // 0x5FF7 holds 250000 and 0x1017 holds 500. The saveparamall case expects both as plain
    // decimal DATA, alongside the names baudrate and heartbeat producer.
    sim_dev_add_object(b.runner, 0x20, 0x5FF7, 0, object(SIM_U32, le(250000, 4)));
    sim_dev_add_object(b.runner, 0x20, 0x1017, 0, object(SIM_U16, le(500, 2)));
    sim_dev_add_object(b.runner, 0x20, 0x1016, 0, object(SIM_U8, {1}));
    sim_dev_add_object(b.runner, 0x20, 0x1016, 1, object(SIM_U32, le(0x7F03E8u, 4)));
    // Each PDO object gets sub-index 0 = 2 and two entries built from its own index, so 0x1A01
    // holds 0xC0DE1A01 and 0x11111A01. Only one RPDO pair, 0x1400 and 0x1600, exists, matching the
    // database's RXPDO_COUNT 1.
    for (uint16_t base : {0x1400, 0x1600, 0x1800, 0x1801, 0x1A00, 0x1A01}) {
        sim_dev_add_object(b.runner, 0x20, base, 0, object(SIM_U8, {2}));
        sim_dev_add_object(b.runner, 0x20, base, 1, object(SIM_U32, le(0xC0DE0000u + base, 4)));
        sim_dev_add_object(b.runner, 0x20, base, 2, object(SIM_U32, le(0x11110000u + base, 4)));
    }
    e2e::sandbox box;
    box.write_file("db.json", database(false));
    {
        SCOPED_TRACE("words pick a main index and a name");
        // The words after the file name select objects by main index ("0x2000") or by database
        // name ("small"). The checks show the names saved in upper case and no communication
        // objects.
        e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "some.json", "0x2000", "small"});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        std::string saved = box.read_file("some.json");
        EXPECT_TRUE(has(saved, "\"BIG\"") && has(saved, "\"SMALL\"")) << saved;
        EXPECT_FALSE(has(saved, "\"WORD\"") || has(saved, "\"LABEL\"") || has(saved, "\"TABLE\"")) << saved;
        EXPECT_FALSE(has(saved, "\"nodeid\"")) << saved;
    }
    {
        SCOPED_TRACE("saveparamall adds the communication objects");
        e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparamall", "all.json"});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        std::string saved = box.read_file("all.json");
        for (const char *name : {"\"nodeid\"", "\"baudrate\"", "\"heartbeat producer\"", "\"heartbeat consumer\"",
                                 "\"rxpdo 0 com\"", "\"rxpdo 0 map\"", "\"txpdo 1 com\"", "\"txpdo 1 map\"", "\"BIG\""})
            EXPECT_TRUE(has(saved, name)) << name << "\n" << saved;
        // Only 0x1400 and 0x1600 were added, so the file holds rxpdo 0 and nothing for rxpdo 1.
        EXPECT_FALSE(has(saved, "rxpdo 1")) << saved;
        // Arrays in hexadecimal, as the device reports them; scalars decimal.
        EXPECT_TRUE(has(saved, "\"0xc0de1a01\"") && has(saved, "\"0x11111a01\"")) << saved;
        EXPECT_TRUE(has(saved, "\"DATA\":250000")) << saved;
        EXPECT_TRUE(has(saved, "\"DATA\":500")) << saved;
    }
    {
        SCOPED_TRACE("an unread version: each alert takes a whole line, so the next question gets its own");
        sim_fault_st f;
        // An upload of 0x2FFF, the CAN IF MINDEX object, is answered with an abort code. The
        // version cannot be read, and the run raises two alerts.
        f.index = 0x2FFF;
        f.dir = SIM_DIR_UPLOAD;
        f.code = 0x06020000;
        sim_dev_add_fault(b.runner, 0x20, f);
        box.write_file("q.json", R"({"QUERIES": [{"NAME": "Q", "QUESTION": "Pick?", "ANSWERS": ["one", "two"]}],
          "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0, "NODEID": 32,
          "PARAMS": [{"MAININDEX": "0x2003", "TYPE": "CANOPEN_UNSIGNED8", "Q": [41, 42]}]})");
        // The save runs first and the load of q.json after it, and the input lines are taken in
        // order. "xyz" and "abc" are each consumed whole by one alert. "2" then answers the query
        // by picking its second answer, so 0x2003 gets 42 from the Q list [41, 42].
        e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "v.json", "--loadparam=q.json"},
                                "xyz\nabc\n2\n");
        ASSERT_EQ(r.exit_code, 0) << all(r);
        EXPECT_TRUE(has(r.out, "ALERT: Could not read CAN interface version")) << r.out;
        // The database does define the object: the alert does not say otherwise.
        EXPECT_TRUE(has(r.out, "ALERT: CAN interface version number not confirmed")) << r.out;
        EXPECT_FALSE(has(r.err, "not defined")) << r.err;
        // With the version unread, the saved file must carry no CAN IF VERSION.
        EXPECT_FALSE(has(box.read_file("v.json"), "CAN IF VERSION"));
        EXPECT_EQ(b.value(0x20, 0x2003, 0), 42u);
        // The end of input at either alert is no key press: the save stops and writes no file.
        for (const std::string input : {"", "\n"}) {
            SCOPED_TRACE("end of input after " + std::to_string(input.size()) + " line(s)");
            sim_dev_add_fault(b.runner, 0x20, f);
            r = b.krcan(box, {"--db", "db.json", "--saveparam", "eof.json"}, input);
            EXPECT_EQ(r.exit_code, 1) << all(r);
            EXPECT_TRUE(has(r.err, "Parameter saving stopped: the input ended at a question")) << r.err;
            EXPECT_FALSE(std::filesystem::exists(box.path("eof.json")));
        }
    }
}

TEST(SaveParam, FailedSavesWriteNoFileAndFailTheRun)
{
    {
        SCOPED_TRACE("a package of another product: its database does not read the device, no file");
        Bench b({0x21});
        e2e::sandbox box;
        std::string db = database(false, 0x21);
        // Inserting at 1 puts the product code right after the opening brace. display.krdev's
        // database therefore asks for product 0x200, while the device reports product 0x0 in the
        // expected message. motor.krdev gets the database without the code.
        db.insert(1, "\"PRODUCTCODE\": \"0x200\", ");
        for (const char *name : {"display.krdev", "motor.krdev"})
            ASSERT_TRUE(pkgtest::write_zip(box.path(name).string(),
                                           {pkgtest::file("krdev.json", "{\"DATABASE\": \"db.json\"}"),
                                            pkgtest::file("db.json", name[0] == 'd' ? db : database(false, 0x21))}));
        // The system package places display.krdev at node 33, which is 0x21, the bench's only
        // node, so the --dev run and the --sys run meet the same mismatch.
        ASSERT_TRUE(pkgtest::write_zip(box.path("mix.krsys").string(),
                                       {pkgtest::file("krsys.json", "{\"DEVS\": [{\"NODEID\": 33, \"KRDEV\": "
                                                                    "\"display.krdev\"}]}"),
                                        pkgtest::file("display.krdev", box.read_file("display.krdev"))}));
        // Counting transfers before the two failing runs lets the later check bound what they read
        // together: at most four transfers, the identity only.
        const size_t reads = sim_dev_transfers(b.runner, 0x21);
        for (std::vector<std::string> args :
             {std::vector<std::string>{"--dev", "display.krdev:0x21", "--saveparam", "out.json"},
              {"--sys", "mix.krsys", "--saveparamall", "out.json"}}) {
            // "\n\n" answers any prompt the run may raise, so a missing answer cannot be what
            // makes it fail.
            e2e::result r = b.krcan(box, args, "\n\n");
            EXPECT_EQ(r.exit_code, 1) << all(r);
            EXPECT_TRUE(has(r.err, "node 0x21 is vendor 0x31D product 0x0, but package 'display.krdev' is made for "
                                   "vendor 0x31D product 0x200: no parameter was read from it."))
                << r.err;
            EXPECT_FALSE(has(r.err, "downloaded")) << "a save downloads nothing: " << r.err;
            EXPECT_TRUE(has(r.err, "No output file was written.")) << r.err;
            EXPECT_FALSE(std::filesystem::exists(box.path("out.json")));
        }
        // Only the identity was read: no parameter of the device.
        EXPECT_LE(sim_dev_transfers(b.runner, 0x21), reads + 4);
        // The same node loaded through motor.krdev, whose database names no product code, saves
        // normally. This ties the earlier failures to the product check alone.
        e2e::result r = b.krcan(box, {"--dev", "motor.krdev:0x21", "--saveparam", "out.json"}, "\n\n");
        EXPECT_EQ(r.exit_code, 0) << all(r);
        EXPECT_TRUE(std::filesystem::exists(box.path("out.json")));
    }
    {
        SCOPED_TRACE("an abort mid-save leaves an existing file as it was");
        Bench b({0x20});
        sim_fault_st f;
        f.index = 0x2003;
        f.dir = SIM_DIR_UPLOAD;
        f.code = 0x06020000;
        sim_dev_add_fault(b.runner, 0x20, f);
        e2e::sandbox box;
        box.write_file("db.json", database(false));
        // The output path already holds "old"; after the failed read of 0x2003, the check expects
        // it still to read "old".
        box.write_file("out.json", "old");
        e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "out.json"});
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_TRUE(has(r.err, "Error in obj 0x2003")) << r.err;
        EXPECT_TRUE(has(r.err, "No output file was written.")) << r.err;
        EXPECT_EQ(box.read_file("out.json"), "old");
    }
    {
        SCOPED_TRACE("the switch to operator 2 is refused: no file, the device back on its operator");
        Bench b({0x20});
        ASSERT_TRUE(sim_dev_add_opdb(b.runner, 0x20, three_operators()));
        e2e::sandbox box;
        box.write_file("db.json", database(true));
        // CURRENT_OP 2 leaves operator 3 active before the save.
        box.write_file("first.json", operators_file(1000, 2));
        e2e::result r = b.krcan(box, {"--db", "db.json", "--loadparam", "first.json"});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        ASSERT_EQ(sim_dev_opdb_active(b.runner, 0x20), 3u);
        // The save's transfers: version, name, current operator, count, switch to 1, 0x2000, switch to 2.
        sim_fault_st f;
        f.index = 0x3000;
        f.dir = SIM_DIR_DOWNLOAD;
        f.code = 0x08000020;
        // xfer is set seven transfers past the count taken before the save. That aims at the
        // seventh transfer in the list above: the download to 0x3000 that switches to operator 2.
        // Selecting only 0x2000 keeps the save to that sequence.
        f.xfer = sim_dev_transfers(b.runner, 0x20) + 7;
        sim_dev_add_fault(b.runner, 0x20, f);
        box.write_file("ops.json", "old");
        r = b.krcan(box, {"--db", "db.json", "--saveparam", "ops.json", "0x2000"});
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_TRUE(has(r.err, "Changing the active operator to op 2 failed")) << r.err;
        EXPECT_EQ(box.read_file("ops.json"), "old");
        // After the refused switch, the device must still be on operator 3, the one it held before
        // the save.
        EXPECT_EQ(sim_dev_opdb_active(b.runner, 0x20), 3u);
    }
    {
        SCOPED_TRACE("two devices at one node id: no save, and an OR writes neither");
        Bench b({0x20});
        std::string err;
        sim_device_config_st twin;
        twin.node_id = 0x20;
        twin.heartbeat_ms = 0;
        twin.can_if_version = 1;
        // A second runner on the same port and channel gives node 0x20 a twin with the same CAN
        // interface version, so the version read alone cannot tell the two devices apart.
        sim_runner_st *second = sim_runner_start(b.port, "vcan0", {twin}, err);
        ASSERT_NE(second, nullptr) << err;
        // The twin's 0x2000, 0x2001 and 0x2003 all hold 7 as u32, which differs from the bench's
        // values and, for 0x2001 and 0x2003, from their widths.
        for (uint16_t index : {0x2000, 0x2001, 0x2003})
            sim_dev_add_object(second, 0x20, index, 0, object(SIM_U32, le(7, 4)));
        // Real twins answer one frame time apart; two runners on a loaded machine may answer far apart.
        auto pair = std::make_unique<sim_answer_pair_st>();
        ASSERT_TRUE(pair->start(b.port, b.runner, second, 0x20));
        e2e::sandbox box;
        box.write_file("db.json", database(false));
        // Three runs, so detecting the second device cannot hinge on a single lucky timing.
        for (int run = 0; run < 3; run++) {
            e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "twin.json"});
            EXPECT_EQ(r.exit_code, 1) << all(r);
            EXPECT_TRUE(has(all(r), "node 0x20 gave two different answers: two devices share this node id")) << all(r);
            EXPECT_FALSE(std::filesystem::exists(box.path("twin.json")));
        }
        // An OR write of 1 to 0x2003, loaded with no --db and "q\n" as input. The check expects
        // the shared node id to be reported and no write at either device.
        box.write_file("or.json", R"({"CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0, "NODEID": 32,
          "PARAMS": [{"MAININDEX": "0x2003", "TYPE": "CANOPEN_UNSIGNED8", "WRITE": "OR", "DATA": 1}]})");
        e2e::result r = b.krcan(box, {"--loadparam", "or.json"}, "q\n");
        EXPECT_EQ(r.exit_code, 1) << all(r);
        // The load asks the bus record, which saw the second answer.
        EXPECT_TRUE(has(all(r), "two devices share node id 0x20")) << all(r);
        EXPECT_EQ(b.writes(0x20, 0x2003, 0), 0u);
        EXPECT_EQ(sim_dev_write_count(second, 0x20, 0x2003, 0), 0u);
        EXPECT_TRUE(pair->all_paired());
        // The pair is released before its second runner stops. The twin then returns with
        // can_if_version 2.
        pair.reset();
        sim_runner_stop(second);
        // Versions that differ: the save and the load stop at the version read, before anything else.
        twin.can_if_version = 2;
        second = sim_runner_start(b.port, "vcan0", {twin}, err);
        ASSERT_NE(second, nullptr) << err;
        pair = std::make_unique<sim_answer_pair_st>();
        ASSERT_TRUE(pair->start(b.port, b.runner, second, 0x20));
        box.write_file("set.json", R"({"CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff", "CAN IF SINDEX": 0, "NODEID": 32,
          "PARAMS": [{"MAININDEX": "0x2003", "TYPE": "CANOPEN_UNSIGNED8", "DATA": 1}]})");
        // Each argument runs alone in its = form. Both must stop at the differing version, so no
        // file is written and 0x2003 gets no write.
        for (const char *arg : {"--saveparam=twin.json", "--loadparam=set.json"}) {
            r = b.krcan(box, {"--db", "db.json", arg}, "\n\n");
            EXPECT_EQ(r.exit_code, 1) << arg << all(r);
            EXPECT_TRUE(has(all(r), "node 0x20 gave two different answers")) << all(r);
        }
        EXPECT_FALSE(std::filesystem::exists(box.path("twin.json")));
        EXPECT_EQ(b.writes(0x20, 0x2003, 0), 0u);
        EXPECT_EQ(sim_dev_write_count(second, 0x20, 0x2003, 0), 0u);
        EXPECT_TRUE(pair->all_paired());
        pair.reset();
        sim_runner_stop(second);
    }
    {
        SCOPED_TRACE("no database and no devices; a path longer than the field");
        e2e::sandbox box;
        // box.krcan runs without a bench, so there is neither a database nor any device.
        e2e::result r = box.krcan({"--saveparam", "x.json"});
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_TRUE(has(r.err, "Load a database with --db")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(box.path("x.json")));
        box.write_file("db.json", database(false));
        // 300 'p' characters plus ".json" make 305, past the 255 the message names.
        std::string long_path(300, 'p');
        r = box.krcan({"--db", "db.json", "--saveparam", long_path + ".json"});
        EXPECT_EQ(r.exit_code, 1) << all(r);
        EXPECT_TRUE(has(r.err, "is longer than 255 characters")) << r.err;
    }
}

} // namespace

namespace {

TEST(SaveParam, EachSaveKeepsItsOwnFileAndAnEmptySelectionWritesNothing)
{
    Bench b({0x20});
    sim_dev_add_object(b.runner, 0x20, 0x5FF7, 0, object(SIM_U32, le(250000, 4)));
    // 0x1016, 0x1400 and 0x1600 get only sub-index 0 = 0, that is, no entries.
    for (uint16_t index : {0x1016, 0x1400, 0x1600}) sim_dev_add_object(b.runner, 0x20, index, 0, object(SIM_U8, {0}));
    e2e::sandbox box;
    box.write_file("db.json", database(false));
    // Two saves in one run. Each writes its own file with its own content: before.json has BIG
    // without nodeid, and after.json has nodeid.
    e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam=before.json", "--saveparamall=after.json"});
    ASSERT_EQ(r.exit_code, 0) << all(r);
    std::string before = box.read_file("before.json");
    EXPECT_TRUE(has(before, "\"BIG\"") && !has(before, "\"nodeid\"")) << before;
    EXPECT_TRUE(has(box.read_file("after.json"), "\"nodeid\"")) << box.read_file("after.json");

    // A word that names no object of the database selects nothing: no empty backup.
    r = b.krcan(box, {"--db", "db.json", "--saveparam", "backup.json", "new.json"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_TRUE(has(r.err, "'new.json'")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(box.path("backup.json")));
}

// Communication objects as CiA 301 gives them: 8-bit transmission type, 16-bit inhibit time and event
// timer, a reserved sub-index 4; the simulated device's own 0x1800 and 0x1A00 are of that kind too.
// A device with the optional objects a bare one lacks: a baud rate, a heartbeat consumer and an RPDO.
void add_optional_objects(Bench &b)
{
    sim_dev_add_object(b.runner, 0x20, 0x5FF7, 0, object(SIM_U32, le(250000, 4)));
    sim_dev_add_object(b.runner, 0x20, 0x1016, 0, object(SIM_U8, {1}));
    sim_dev_add_object(b.runner, 0x20, 0x1016, 1, object(SIM_U32, le(0x7F03E8u, 4)));
    // Sub-index 0 = 5 is the highest sub-index. Sub-index 4 is skipped as the reserved one; 3 and
    // 5 are the 16-bit inhibit time and event timer named in the comment above.
    sim_dev_add_object(b.runner, 0x20, 0x1400, 0, object(SIM_U8, {5}));
    sim_dev_add_object(b.runner, 0x20, 0x1400, 1, object(SIM_U32, le(0x220, 4)));
    // 0xFE is the 8-bit transmission type; the byte-for-byte test changes it to 1.
    sim_dev_add_object(b.runner, 0x20, 0x1400, 2, object(SIM_U8, {0xFE}));
    sim_dev_add_object(b.runner, 0x20, 0x1400, 3, object(SIM_U16, le(0, 2)));
    sim_dev_add_object(b.runner, 0x20, 0x1400, 5, object(SIM_U16, le(0, 2)));
    sim_dev_add_object(b.runner, 0x20, 0x1600, 0, object(SIM_U8, {1}));
    sim_dev_add_object(b.runner, 0x20, 0x1600, 1, object(SIM_U32, le(0x20000008, 4)));
}

TEST(SaveParam, SavedCommunicationObjectsLoadBackByteForByte)
{
    Bench b({0x20});
    add_optional_objects(b);
    // Non-default values, so the reload proves each one was carried: RPDO transmission type 1 and
    // event timer 250, and 0x1801 inhibit time 40 and event timer 1000.
    b.set(0x20, 0x1400, 2, {1});
    b.set(0x20, 0x1400, 5, le(250, 2));
    b.set(0x20, 0x1801, 3, le(40, 2));
    b.set(0x20, 0x1801, 5, le(1000, 2));
    // Covers each width in the communication objects: 8-bit types, 16-bit times, 32-bit
    // identifiers and mappings, and the heartbeat consumer entry.
    const std::vector<std::pair<uint16_t, uint8_t>> subs = {{0x1400, 1}, {0x1400, 2}, {0x1400, 3}, {0x1400, 5},
                                                            {0x1600, 1}, {0x1800, 1}, {0x1800, 2}, {0x1800, 3},
                                                            {0x1800, 5}, {0x1801, 2}, {0x1801, 3}, {0x1801, 5},
                                                            {0x1A00, 1}, {0x1A01, 8}, {0x1016, 1}};
    std::vector<bytes> before;
    // raw gives the exact bytes, so before holds each sub-index at its own width for the
    // byte-for-byte comparison.
    for (auto [index, sub] : subs) before.push_back(b.raw(0x20, index, sub));
    e2e::sandbox box;
    box.write_file("db.json", database(false));
    for (std::string ext : {"json", "yaml"}) {
        SCOPED_TRACE(ext);
        e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparamall", "all." + ext});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        // Each entry is zeroed at its own width, so the load has to write every one of them back.
        for (auto [index, sub] : subs) b.set(0x20, index, sub, bytes(b.raw(0x20, index, sub).size(), 0));
        // The three identifiers are set again before the load, following the note that a valid PDO
        // keeps its identifier. The comparison below still expects them to equal the bytes taken
        // before the save.
        b.set(0x20, 0x1800, 1, le(0x1A0, 4)); // a valid PDO keeps its identifier
        b.set(0x20, 0x1801, 1, le(0x2A0, 4));
        b.set(0x20, 0x1400, 1, le(0x220, 4));
        // The yaml pass starts from the values the json load restored, so before still describes
        // the device.
        r = b.krcan(box, {"--db", "db.json", "--loadparam", "all." + ext});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        for (size_t i = 0; i < subs.size(); i++)
            EXPECT_EQ(b.raw(0x20, subs[i].first, subs[i].second), before[i])
                << std::hex << subs[i].first << ":" << (int)subs[i].second;
    }
}

// A backup of a full device onto a bare one: what the bare one lacks is left out with one line each,
// the rest is restored, stored and reset, and the run succeeds.
TEST(SaveParam, AFullBackupRestoresOntoABareDevice)
{
    e2e::sandbox box;
    box.write_file("db.json", database(false));
    std::vector<bytes> tpdo;
    const std::vector<std::pair<uint16_t, uint8_t>> subs = {{0x1800, 2}, {0x1801, 3}, {0x1801, 5}, {0x2000, 0}};
    {
        // The full bench exists only in this block. The bytes recorded in tpdo are what the bare
        // bench must end up holding.
        Bench full({0x20});
        add_optional_objects(full);
        full.set(0x20, 0x1801, 3, le(40, 2));
        full.set(0x20, 0x1801, 5, le(1000, 2));
        full.set(0x20, 0x2000, 0, le(77, 4));
        e2e::result r = full.krcan(box, {"--db", "db.json", "--saveparamall", "all.json"});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        for (auto [index, sub] : subs) tpdo.push_back(full.raw(0x20, index, sub));
    }
    // bare lacks everything add_optional_objects adds, so the file's baudrate and RPDO 1 have
    // nothing to land on.
    Bench bare({0x20});
    e2e::result r = bare.krcan(box, {"--db", "db.json", "--loadparam", "all.json"});
    EXPECT_EQ(r.exit_code, 0) << all(r);
    // No prompt at all: the missing objects are reported and skipped without asking.
    EXPECT_EQ(e2e::count(r.out + r.err, "User input requested") + e2e::count(r.out + r.err, "Press ENTER"), 0u)
        << r.out << r.err;
    EXPECT_TRUE(has(r.err, "Left out object 'baudrate'")) << r.err;
    EXPECT_TRUE(has(r.err, "Left out PDO RPDO 1 (0x1400/0x1600)")) << r.err;
    EXPECT_TRUE(has(r.err, "3 object(s) of the file that the device(s) do not have were left out")) << r.err;
    for (size_t i = 0; i < subs.size(); i++)
        EXPECT_EQ(bare.raw(0x20, subs[i].first, subs[i].second), tpdo[i])
            << std::hex << subs[i].first << ":" << (int)subs[i].second;
    // 0x1010 sub-index 1 written exactly once is the single store after the restore; reset must
    // report that the device was reset.
    EXPECT_EQ(bare.writes(0x20, 0x1010, 1), 1u);
    EXPECT_TRUE(bare.reset(0x20));
}

// What the saver writes, its loader takes back: long strings, and the width's own type name.
TEST(SaveParam, LongStringsAndTypeNamesLoadBack)
{
    Bench b({0x20});
    // 11000 characters, far beyond the database's stringsize of 64.
    const std::string long_text(11000, 'L');
    for (std::string ext : {"json", "yaml"}) {
        SCOPED_TRACE(ext);
        b.set(0x20, 0x2002, 0, text(long_text));
        e2e::sandbox box;
        box.write_file("db.json", database(false));
        e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "s." + ext});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        std::string saved = box.read_file("s." + ext);
        // The saved file must not name CANOPEN_SIGNED32 anywhere, even though the database gives
        // that type to 'negative'.
        EXPECT_FALSE(has(saved, "CANOPEN_SIGNED32")) << saved;
        b.set(0x20, 0x2002, 0, text("short"));
        r = b.krcan(box, {"--db", "db.json", "--loadparam", "s." + ext});
        ASSERT_EQ(r.exit_code, 0) << all(r);
        EXPECT_EQ(b.str(0x20, 0x2002), long_text);
    }
    // Quotes, backslashes, a slash, a TAB and UTF-8 are saved with their format's escapes and restored as
    // they were.
    for (const std::string &held : {std::string("a\"b"), std::string("Gr\xC3\xBC\xC3\x9F"
                                                                     "e \xE2\x9C\x93 \\ / \t end")}) {
        for (std::string ext : {"json", "yaml"}) {
            SCOPED_TRACE(ext + ": " + held);
            b.set(0x20, 0x2002, 0, text(held));
            e2e::sandbox box;
            box.write_file("db.json", database(false));
            e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "q." + ext});
            ASSERT_EQ(r.exit_code, 0) << all(r);
            b.set(0x20, 0x2002, 0, text("short"));
            r = b.krcan(box, {"--db", "db.json", "--loadparam", "q." + ext});
            ASSERT_EQ(r.exit_code, 0) << all(r);
            EXPECT_EQ(b.str(0x20, 0x2002), held) << box.read_file("q." + ext);
        }
    }
}

// Generated device texts (every byte 0x01-0xFF, UTF-8, quotes, backslashes, line breaks, text that looks
// like an escape or like YAML syntax) saved by krcan in JSON and YAML and loaded back onto the device:
// each comes back as it was. Fixed seed, so a failure repeats.
TEST(SaveParam, GeneratedTextsComeBackUnchangedInBothFormats)
{
    constexpr int kTexts = 8;
    Bench b({0x20});
    std::string db = database(false);
    for (int k = 0; k < kTexts; k++) {
        // Eight bytes hold "0x2107", the longest index written here, and its NUL.
        char index[8];
        std::snprintf(index, sizeof index, "0x%x", 0x2100 + k);
        sim_dev_add_object(b.runner, 0x20, (uint16_t)(0x2100 + k), 0, object(SIM_STR, text("x"), 0x10000));
        // Each text object's entry goes just before the closing "]}", with stringsize 256 and an
        // empty default.
        db.insert(db.size() - 2,
                  "," + obj("text " + std::to_string(k), index, "CANOPEN_STRING",
                            ", \"data_type\": \"NONVOL_PARAM\", \"stringsize\": 256, \"default\": \"\""));
    }
    const std::vector<std::string> pieces = {"\"",
                                             "'",
                                             "''",
                                             "\\",
                                             "\\\\",
                                             "\\\"",
                                             "\n",
                                             "\r\n",
                                             "\t",
                                             ": ",
                                             " #",
                                             "- ",
                                             "#",
                                             " ",
                                             "---",
                                             "\\u00e9",
                                             "\xC3\xA9",
                                             "\xE2\x9C\x93",
                                             "\xF0\x9F\x98\x80",
                                             "&a",
                                             "*a",
                                             "!!str",
                                             "{",
                                             "]",
                                             "0x1F",
                                             "123"};
    // Fixed seed. The generator keeps running across rounds and formats, so each of the six passes
    // gets new texts.
    std::mt19937 rng(5419);
    for (int round = 0; round < 3; round++) {
        for (std::string ext : {"json", "yaml"}) {
            std::vector<std::string> held;
            for (int k = 0; k < kTexts; k++) {
                std::string t;
                // Each text has 1 to 16 parts.
                const int parts = 1 + (int)(rng() % 16);
                for (int i = 0; i < parts; i++) {
                    // A random byte is 1 + rng() % 255, in 0x01 to 0xFF and never NUL, since str
                    // cuts at the first NUL and would shorten the comparison.
                    if (rng() % 2 != 0)
                        t += (char)(1 + rng() % 255);
                    else
                        t += pieces[rng() % pieces.size()];
                }
                held.push_back(t);
                b.set(0x20, (uint16_t)(0x2100 + k), 0, text(t));
            }
            SCOPED_TRACE(ext + " round " + std::to_string(round));
            e2e::sandbox box;
            box.write_file("db.json", db);
            e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "g." + ext});
            ASSERT_EQ(r.exit_code, 0) << all(r);
            // All eight texts are reset, so each value compared afterwards has to come from the
            // file.
            for (int k = 0; k < kTexts; k++) b.set(0x20, (uint16_t)(0x2100 + k), 0, text("short"));
            r = b.krcan(box, {"--db", "db.json", "--loadparam", "g." + ext});
            ASSERT_EQ(r.exit_code, 0) << all(r) << box.read_file("g." + ext);
            for (int k = 0; k < kTexts; k++)
                EXPECT_EQ(b.str(0x20, (uint16_t)(0x2100 + k)), held[k]) << "text " << k << "\n"
                                                                        << box.read_file("g." + ext);
        }
    }
}

// A domain that is no text with one terminator (NULs inside, no terminator, nothing at all) is
// saved as its bytes and written back byte for byte; a text stays a text.
TEST(SaveParam, DomainsLoadBackByteForByte)
{
    Bench b({0x20});
    // The contents are: NULs inside along with 0xFE and 0xFF; nothing; text without its
    // terminator, per the comment above; a byte 0xFF followed by NUL; and plain text with its
    // terminator.
    const std::vector<bytes> contents = {
        {0x00, 0x01, 0x02, 0x03, 0xFE, 0xFF}, {}, text("no end", false), {0x41, 0xFF, 0x00}, text("plain")};
    for (std::string ext : {"json", "yaml"}) {
        for (const bytes &content : contents) {
            SCOPED_TRACE(ext + " " + std::to_string(content.size()) + " bytes");
            b.set(0x20, 0x2002, 0, content);
            e2e::sandbox box;
            box.write_file("db.json", database(false));
            // Only "label", object 0x2002, is saved.
            e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "d." + ext, "label"});
            ASSERT_EQ(r.exit_code, 0) << all(r);
            b.set(0x20, 0x2002, 0, text("something else"));
            r = b.krcan(box, {"--db", "db.json", "--loadparam", "d." + ext});
            ASSERT_EQ(r.exit_code, 0) << all(r) << box.read_file("d." + ext);
            // Compared through raw rather than str, so inner NULs and a missing terminator count
            // too.
            EXPECT_EQ(b.raw(0x20, 0x2002, 0), content) << box.read_file("d." + ext);
        }
    }
}

// A device that gives no upload size: a value whose bytes past the database's width are zero is
// saved at that width with one warning for the device; one whose bytes are not is refused naming
// both widths, as is an upload longer than any integer.
TEST(SaveParam, UnconfirmedWidthsAreCheckedAndSaid)
{
    // With sizes false, the device gives no upload size.
    Bench b({0x20}, false);
    e2e::sandbox box;
    box.write_file("db.json", database(false));
    e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "ok.json", "word", "small"});
    ASSERT_EQ(r.exit_code, 0) << all(r);
    EXPECT_TRUE(has(box.read_file("ok.json"), "0xbeef")) << box.read_file("ok.json");
    // The warning must appear exactly once. A second search from just past the first hit must
    // fail, even though both word and small were read without a size.
    size_t first = r.err.find("gave no size");
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("gave no size", first + 1), std::string::npos) << r.err;

    // 0x2001 is 16 bits in the database; the device holds 32.
    sim_dev_add_object(b.runner, 0x20, 0x2001, 0, object(SIM_U32, le(0x12345671u, 4)));
    box.write_file("w.json", "old");
    r = b.krcan(box, {"--db", "db.json", "--saveparam", "w.json", "word"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_TRUE(has(r.err, "is 4 bytes on the device (0x12345671, its size not given) but 2 in the database")) << r.err;
    EXPECT_EQ(box.read_file("w.json"), "old");
    // Eight bytes, all of them received, for a 32-bit object.
    sim_dev_add_object(b.runner, 0x20, 0x2000, 0, object(SIM_DOMAIN, {1, 2, 3, 4, 5, 6, 7, 8}));
    r = b.krcan(box, {"--db", "db.json", "--saveparam", "w.json", "big"});
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_TRUE(has(r.err, "is 8 bytes on the device but 4 in the database")) << r.err;
    EXPECT_EQ(box.read_file("w.json"), "old");
}

} // namespace

// A device switched off and on while it is read would give a file of two states (its running values
// before the boot-up, its stored ones after): no file is written and the run fails.
TEST(SaveParam, ADeviceThatRestartsMidSaveWritesNoFile)
{
    Bench b({0x20});
    // Each SDO answer from node 0x20 is delayed by 100, leaving time to act while the save is
    // still reading.
    sim_dev_set_sdo_delay(b.runner, 0x20, 100);
    e2e::sandbox box;
    box.write_file("db.json", database(false));
    // Runs krcan in the background so the test can act mid-save. Waiting for "Reading WORD" places
    // the power cycle after the read of 0x2001 has started.
    e2e::background run(box, KRCAN_BIN, {"--can", b.channel(), "--db", "db.json", "--saveparam", "out.json"});
    ASSERT_TRUE(run.wait_for_output("Reading WORD", 60000)) << run.out() << run.err();
    // sim_dev_power with 50 switches the device off and on while the save is in progress.
    ASSERT_TRUE(sim_dev_power(b.runner, 0x20, 50));
    e2e::result r = e2e::wait_end(run, 60000);
    // sim_setup_settle must succeed before the results are checked.
    ASSERT_TRUE(sim_setup_settle(b.setup));
    EXPECT_EQ(r.exit_code, 1) << all(r);
    EXPECT_TRUE(has(r.err, "node 0x20 restarted during the save")) << r.err;
    EXPECT_TRUE(has(r.err, "No output file was written.")) << r.err;
    EXPECT_FALSE(has(r.out, "All parameters stored successfully")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(box.dir() / "out.json"));
}

namespace {

// Answers put on the bus by a test, each after its own delay (a second device's lag).
struct later_st {
    // m serializes both the appends to sends and the frames sent on out.
    std::mutex m;
    sim_client_st out;
    std::vector<std::thread> sends;
    // Joins every thread before closing out, so no delayed frame goes to a closed client.
    // Destruction therefore waits for the longest pending delay.
    ~later_st()
    {
        for (std::thread &t : sends) t.join();
        sim_client_close(out);
    }
    // Called from the answer hooks. Each frame gets its own thread, which sleeps ms and then sends
    // the copy of f it captured by value. The thread uses this, so the object must outlive it,
    // which the destructor's join keeps.
    void send(const sim_frame_st &f, uint32_t ms)
    {
        std::lock_guard<std::mutex> l(m);
        sends.emplace_back([this, f, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            std::lock_guard<std::mutex> l2(m);
            sim_client_send(out, f);
        });
    }
};

// True for an SDO frame whose first byte has 010 in its top three bits and whose next bytes give
// index 0x2001 (0x01, 0x20, little-endian) and sub-index 0: an answer to a read of 'word'.
bool answers_word(const sim_frame_st &f)
{
    return (f.data[0] & 0xE0) == 0x40 && f.data[1] == 0x01 && f.data[2] == 0x20 && f.data[3] == 0;
}

} // namespace

// A second device at the node id answers one object early in a save of 200 and nothing else: late, 2 to
// 60 ms behind the device with the same value, or first with its own value while the device's answer
// comes after the read ended. Either way the file could hold a stranger's value: no file, status 1.
TEST(SaveParam, ASecondAnswerAnywhereInTheSaveWritesNoFile)
{
    std::string db = database(false);
    // Two hundred u32 parameters p0x2100 to p0x21c7, so the doubled 0x2001 answer comes early in a
    // long save. The eight-byte buffer fits "0x21c7" and its NUL.
    for (uint16_t i = 0; i < 200; i++) {
        char index[8];
        std::snprintf(index, sizeof index, "0x%x", 0x2100 + i);
        db.insert(db.size() - 2, "," + obj(std::string("p") + index, index, "CANOPEN_UNSIGNED32",
                                           ", \"data_type\": \"NONVOL_PARAM\", \"subindex\": 0, "
                                           "\"min\": 0, \"max\": 1, \"default\": 0"));
    }
    // The whole case runs twice, with bitrate 0 and 250000 given to the bench.
    for (uint32_t bitrate : {0u, 250000u}) {
        Bench b({0x20}, true, bitrate);
        for (uint16_t i = 0; i < 200; i++) sim_dev_add_object(b.runner, 0x20, 0x2100 + i, 0, object(SIM_U32, le(i, 4)));
        std::string err;
        sim_device_config_st twin;
        twin.node_id = 0x20;
        twin.heartbeat_ms = 0;
        twin.can_if_version = 1;
        sim_runner_st *second = sim_runner_start(b.port, "vcan0", {twin}, err);
        ASSERT_NE(second, nullptr) << err;
        e2e::sandbox box;
        box.write_file("db.json", db);
        // When first is false, the twin answers late with the device's own 0xBEEF. When it is
        // true, the twin answers at once with 0x7777 and the device's answer is delayed instead.
        for (bool first : {false, true}) {
            sim_dev_add_object(second, 0x20, 0x2001, 0, object(SIM_U16, le(first ? 0x7777 : 0xBEEF, 2)));
            for (uint32_t lag : {2u, 9u, 25u, 60u}) {
                SCOPED_TRACE(std::to_string(bitrate) + (first ? " first, device " : " late ") + std::to_string(lag));
                // A fresh later_st per case, shared by both hooks so that it lives as long as
                // either hook can still send.
                auto later = std::make_shared<later_st>();
                ASSERT_TRUE(sim_client_connect(later->out, "127.0.0.1", b.port, "vcan0"));
                // The twin's answer to 'word' goes out through later: after lag when it is late,
                // at once when it goes first.
                sim_dev_set_answer_hook(second, 0x20, [later, first, lag](uint64_t, const sim_frame_st &f) {
                    if (answers_word(f)) later->send(f, first ? 0 : lag);
                    return true;
                });
                // The device's hook acts only when the twin goes first. The device's own answer to
                // 'word' is then sent through later after lag.
                sim_dev_set_answer_hook(b.runner, 0x20, [later, first, lag](uint64_t, const sim_frame_st &f) {
                    if (!first || !answers_word(f)) return false;
                    later->send(f, lag);
                    return true;
                });
                e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "out.json"});
                // Both hooks are cleared before later is released, so no hook can reach it
                // afterwards; its destructor then waits for any send still pending.
                sim_dev_set_answer_hook(second, 0x20, nullptr);
                sim_dev_set_answer_hook(b.runner, 0x20, nullptr);
                later.reset();
                EXPECT_EQ(r.exit_code, 1) << all(r);
                EXPECT_TRUE(has(r.err, "two devices share node id 0x20")) << r.err;
                EXPECT_TRUE(has(r.err, "No output file was written.")) << r.err;
                EXPECT_FALSE(std::filesystem::exists(box.path("out.json"))) << box.read_file("out.json");
                // Removes any file a failed case left, so the next case's existence check starts
                // clean.
                std::filesystem::remove(box.path("out.json"));
            }
        }
        sim_runner_stop(second);
        // The device alone: its file, status 0.
        e2e::result r = b.krcan(box, {"--db", "db.json", "--saveparam", "out.json"});
        EXPECT_EQ(r.exit_code, 0) << all(r);
        EXPECT_TRUE(std::filesystem::exists(box.path("out.json")));
    }
}
