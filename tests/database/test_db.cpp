// The device database: the corpus's loaded model (JSON and YAML twins alike), broken documents,
// the limits, value texts and the CAN interface version check answered through the standard-input pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "run/console.h"
#include "database/db.h"
#include "run/main.h"
#include "../../src/database/db_internal.h"
#include "key_spelling.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

const std::string corpus = KR_SOURCE_DIR "/tests/data/db/";

struct loaded {
    bool ok;
    std::string out; // results
    std::string err; // errors and warnings
};

// Runs cmd_db on one path with both standard streams captured, so a test can check what was
// printed. Tests then read the global dev.db right after the load they check.
loaded load(const std::string &path)
{
    CaptureStdout();
    CaptureStderr();
    bool ok = cmd_db(path.c_str());
    // Stdout is taken into a local first so that its capture ends before the braced return reads
    // stderr, and the two texts stay apart.
    std::string out = GetCapturedStdout();
    return {ok, out, GetCapturedStderr()};
}

// Looks an object of the loaded model up by name and throws instead of returning null, so a
// missing object fails the test with its name rather than through a null dereference.
const db_obj_st &obj(const char *name)
{
    db_obj_st *o = db_find_obj(&dev.db, name);
    if (!o) throw std::runtime_error(std::string("no object ") + name);
    return *o;
}

// Walks the singly linked children of an array object, where k = 0 is the first child. It returns
// null once k passes the last one: with three children, k = 3 gives null, as LoadsTheWholeModel
// checks.
const db_array_child_st *child(const db_obj_st &o, int k)
{
    const db_array_child_st *c = o.child_ptr;
    while (c && k-- > 0) c = c->next_sibling;
    return c;
}

// Everything the model holds except where the files were, for comparing the twins.
std::string dump_model()
{
    const db_st &db = dev.db;
    std::ostringstream s;
    // Header line with name, ids, revision and node id. The int cast makes a character-sized field
    // print as digits rather than as a character.
    s << db.dev_name << ' ' << db.vendor_id << ' ' << db.product_code << ' ' << db.revision_number << ' '
      << (int)db.node_id << '\n';
    // One line per object, in buffer order, so two models compare equal only when their objects
    // also come in the same order.
    for (uint16_t i = 0; i < db.objects.len; ++i) {
        const db_obj_st &o = db.objects_buffer[i];
        s << o.name.value_str << ' ' << o.obj.main_index << ':' << (int)o.obj.sub_index << " t" << (int)o.obj.type
          << " p" << (int)o.obj.permissions << ' ' << o.type_str << " r" << o.obj_type << " n" << o.numsys;
        // Each value prints both its integer and its text. A value that agrees in number but not
        // in symbol therefore still shows a difference.
        for (const dbvalue_st *v :
             {&o.value, &o.def, &o.min, &o.max, &o.dataptr, &o.array_max_size, &o.string_len, &o.string_def})
            s << " [" << v->value_int << '|' << v->value_str << ']';
        // Array children follow in list order, each with its name, limits, default and number
        // system.
        for (const db_array_child_st *c = o.child_ptr; c; c = c->next_sibling)
            s << " {" << c->name.value_str << ' ' << c->def.value_str << ' ' << c->min.value_str << ' '
              << c->max.value_str << ' ' << c->numsys << '}';
        s << '\n';
    }
    // Defines are compared by name only; EMCYs as name=value pairs.
    for (uint16_t i = 0; i < db.defines.len; ++i) s << db.defines_buffer[i].name << ' ';
    for (uint16_t i = 0; i < db.emcys.len; ++i) s << db.emcys_buffer[i].name << '=' << db.emcys_buffer[i].value << ' ';
    // Each mapping prints as main:sub/length, so a change in any of the three shows.
    for (uint16_t i = 0; i < db.rxpdos.len; ++i) {
        s << "\nrx " << db.rxpdo_buffer[i].cobid;
        for (const auto &m : db.rxpdo_buffer[i].mappings.mappings)
            s << ' ' << m.main_index << ':' << (int)m.sub_index << '/' << (int)m.length;
    }
    // TXPDOs also carry their inhibit time and event timer.
    for (uint16_t i = 0; i < db.txpdos.len; ++i) {
        const db_txpdo_st &p = db.txpdo_buffer[i];
        s << "\ntx " << p.cobid << ' ' << p.inhibit_time << ' ' << p.event_timer;
        for (const auto &m : p.mappings.mappings)
            s << ' ' << m.main_index << ':' << (int)m.sub_index << '/' << (int)m.length;
    }
    // Revision notes are compared by revision number only, not by their note texts.
    for (uint16_t i = 0; i < db.revnotes.len; ++i) s << "\nrev " << db.revnotes_buffer[i].revision;
    return s.str();
}

// A private folder for generated documents.
struct tmpdir {
    fs::path path;
    tmpdir()
    {
        // mkdtemp replaces the six X's in place, so the template must be a writable array and not
        // a literal. path copies the result before templ goes out of scope.
        char templ[] = "/tmp/krcan_test_db_XXXXXX";
        path = mkdtemp(templ);
    }
    // Removes the folder and everything written into it at scope end, so each test starts from an
    // empty folder and leaves nothing behind.
    ~tmpdir() { fs::remove_all(path); }
    // Creates any parent folders first, so a name such as "sub/x.json" works. Returns the full
    // path, ready to hand to load.
    std::string write(const std::string &name, const std::string &text) const
    {
        fs::create_directories((path / name).parent_path());
        // The temporary ofstream is flushed and closed at the end of this full expression, so the
        // file is complete before its path is returned and loaded.
        std::ofstream(path / name) << text;
        return (path / name).string();
    }
};

// Builds the JSON of a read-only UNSIGNED8 scalar with value 1 and a fixed dataptr. The index is
// written in decimal: scalar("X", 0x2000) gives "index": 8192, sub index 0.
std::string scalar(const std::string &name, unsigned index, unsigned sub = 0)
{
    return "{\"name\": \"" + name + "\", \"index\": " + std::to_string(index) +
           ", \"type\": \"CANOPEN_UNSIGNED8\", \"permissions\": \"CANOPEN_RO\", \"subindex\": " + std::to_string(sub) +
           ", \"value\": 1, \"dataptr\": \"0x100\"}";
}

// Wraps extra root keys and an object list into a root document with DEV "Drive" and NODEID 16. A
// comma follows extra only when it is non-empty, so doc("", o) gives {"DEV": "Drive", "NODEID":
// 16, "OBJ_DICT": [o]}.
std::string doc(const std::string &extra, const std::string &objects)
{
    return "{\"DEV\": \"Drive\", \"NODEID\": 16, " + extra + (extra.empty() ? "" : ", ") + "\"OBJ_DICT\": [" + objects +
           "]}";
}

// Counts every occurrence of what in text. The search resumes one past the last hit, so
// overlapping hits count: "aa" occurs 3 times in "aaaa".
size_t e2e_count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Parameterised on a corpus file name, so the JSON and the YAML twin run the same checks.
class DbCorpus : public testing::TestWithParam<const char *> {};

TEST_P(DbCorpus, LoadsTheWholeModel)
{
    // ASSERT stops this test on a failed load and prints its stdout; every check below would be
    // meaningless without a model.
    loaded r = load(corpus + GetParam());
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_TRUE(db_is_loaded(&dev.db));
    // The success line is matched exactly as the program spells it.
    EXPECT_NE(r.out.find("Database parsed succesfully."), std::string::npos);
    const db_st &db = dev.db;
    EXPECT_STREQ(db.dev_name, "Drive");
    EXPECT_STREQ(db.dev_name_upper, "DRIVE");
    EXPECT_EQ(db.vendor_id, 0x31Du);
    EXPECT_EQ(db.product_code, 4660u);
    EXPECT_EQ(db.revision_number, 0xFFFFFFFFu); // 32 bits kept, not saturated
    // The document's NODEID 16 is read back here as 0x10.
    EXPECT_EQ(db_get_nodeid(&dev.db), 0x10);
    // Three revision notes are expected; the second has two notes, and its second note text is
    // checked.
    ASSERT_EQ(db.revnotes.len, 3);
    EXPECT_EQ(db.revnotes_buffer[1].note_count, 2);
    EXPECT_STREQ(db.revnotes_buffer[1].notes[1], "Serial number is read only");

    // Sorted by main index, scalars of one index by sub index; EMCY strings in their block.
    const char *order[] = {"SPEED",
                           "OPERATING_MODE",
                           "SERIAL",
                           "LABEL",
                           "GAINS",
                           "PAINT",
                           "LIMIT_LOW",
                           "LIMIT",
                           "TABLE",
                           "POLE_PAIRS",
                           "TEMPERATURE",
                           "EMCY_OVERTEMP_STR0",
                           "EMCY_OVERTEMP_STR1",
                           "EMCY_OVERTEMP_STR2",
                           "EMCY_UNDERVOLT_STR0",
                           "EMCY_UNDERVOLT_STR1",
                           "IF_VERSION"};
    // sizeof order / sizeof order[0] gives the element count, 17. The length must match before the
    // loop indexes the buffer by it.
    ASSERT_EQ(db.objects.len, sizeof order / sizeof order[0]);
    for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
        EXPECT_STREQ(db.objects_buffer[i].name.value_str, order[i]) << i;

    // Listed twice ("speed", "Speed"): one object, the second entry changed only the default.
    const db_obj_st &speed = obj("SPEED");
    EXPECT_EQ(speed.obj.main_index, 0x2001);
    EXPECT_EQ(speed.obj.type, 2);
    EXPECT_EQ(speed.obj.permissions, 3);
    // Default 20 comes from the second entry. The maximum stays as the first entry set it.
    EXPECT_EQ(speed.def.value_int, 20);
    EXPECT_EQ(speed.max.value_int, 100);
    // The maximum keeps both the resolved number and the symbol text. The symbol is the define's
    // name prefixed with the upper-case device name, as the value cases in DbValues show for
    // MAX_SPEED.
    EXPECT_STREQ(speed.max.value_str, "DRIVE_MAX_SPEED");
    EXPECT_STREQ(speed.dataptr.value_str, "&speed");

    const db_obj_st &mode = obj("OPERATING_MODE");
    // OPERATING_MODE is expected to be a non-volatile parameter.
    EXPECT_EQ(mode.obj_type, DB_OBJ_TYPE_NONVOL_PARAM);
    // The minimum resolves to 0 and keeps the symbol DRIVE_MODE_OFF as its text.
    EXPECT_EQ(mode.min.value_int, 0);
    EXPECT_STREQ(mode.min.value_str, "DRIVE_MODE_OFF");
    EXPECT_EQ(mode.def.value_int, 1); // written "mode_on": the symbol is the header's all the same
    EXPECT_STREQ(mode.def.value_str, "DRIVE_MODE_ON");

    const db_obj_st &serial = obj("SERIAL");
    // value_int holds the 32 bits as a signed integer; DbValues reads 0xFFFFFFFF back as -1.
    // Casting to uint32_t compares the bit pattern.
    EXPECT_EQ((uint32_t)serial.value.value_int, 0xFFFFFFFFu);
    EXPECT_EQ((uint32_t)serial.min.value_int, 0xFFFFFFFFu); // read only: limits from the value
    EXPECT_EQ((uint32_t)serial.max.value_int, 0xFFFFFFFFu);
    // SERIAL is expected to be shown in hex.
    EXPECT_EQ(serial.numsys, DB_OBJ_NUMSYS_HEX);

    const db_obj_st &label = obj("LABEL");
    // A string object keeps its length, 16, and its default text apart from its value.
    EXPECT_EQ(label.string_len.value_int, 16);
    EXPECT_STREQ(label.string_def.value_str, "Drive one");

    const db_obj_st &gains = obj("GAINS");
    // Three children are declared, so child 2 exists and child 3 is null.
    EXPECT_EQ(gains.obj.array_max_size, 3);
    ASSERT_NE(child(gains, 2), nullptr);
    EXPECT_EQ(child(gains, 3), nullptr);
    EXPECT_STREQ(child(gains, 0)->name.value_str, "P");
    // A child default written as a define keeps the symbol text and resolves to the number 100.
    EXPECT_STREQ(child(gains, 1)->def.value_str, "DRIVE_MAX_SPEED");
    EXPECT_EQ(child(gains, 1)->def.value_int, 100);
    EXPECT_EQ(child(gains, 1)->numsys, DB_OBJ_NUMSYS_HEX);
    EXPECT_STREQ(child(gains, 2)->name.value_str, "CHILD3");
    EXPECT_EQ(child(gains, 2)->def.value_int, 0);

    // BLUE follows GREEN = 5: the device gets the value the generated enumeration gives it.
    const db_obj_st &paint = obj("PAINT");
    EXPECT_EQ(paint.def.value_int, 6);
    EXPECT_STREQ(paint.def.value_str, "DRIVE_COLOR_BLUE");
    // The enumeration starts at 0, so its minimum resolves to 0.
    EXPECT_EQ(paint.min.value_int, 0);

    // A container's define resolves to its number: the header never defines it.
    EXPECT_STREQ(obj("POLE_PAIRS").max.value_str, "8");
    // TEMPERATURE's value resolves to 8 through a container define, as the comment above
    // describes.
    EXPECT_EQ(obj("TEMPERATURE").value.value_int, 8);
    // POLES stays out of the root define list, which is expected to hold seven entries.
    EXPECT_EQ(db_define_find(&dev.db, "POLES"), nullptr);
    EXPECT_EQ(db.defines.len, 7);

    EXPECT_STREQ(obj("LIMIT").max.value_str, "DRIVE_ACCEL_MAX");
    EXPECT_EQ(obj("LIMIT_LOW").max.value_int, 100); // a define that copies another
    const db_obj_st &table = obj("TABLE");
    // The top bit alone, read as unsigned through the cast; as int32_t it would be negative.
    EXPECT_EQ((uint32_t)child(table, 1)->def.value_int, 0x80000000u);
    // The array's declared size is kept as a value (2), beside its children.
    EXPECT_EQ(table.array_max_size.value_int, 2);

    ASSERT_EQ(db.emcys.len, 2);
    // The second EMCY's value is expected to be 3. In DbFaults, with blocks one wide, the third
    // EMCY gets 2, so the value follows the block stride.
    EXPECT_EQ(db.emcys_buffer[1].value, 3);
    const db_obj_st &emcy = obj("EMCY_UNDERVOLT_STR1");
    // The second string of the second EMCY. Its index follows the block stride that the first
    // EMCY's three strings set, the rule DbFaults tests.
    EXPECT_EQ(emcy.obj.main_index, 0x2104);
    // Type 17 is a string type: db_type_to_stdint(17) gives "char *" below.
    EXPECT_EQ(emcy.obj.type, 17);
    EXPECT_EQ(emcy.obj_type, DB_OBJ_TYPE_EMCY);
    EXPECT_STREQ(emcy.string_def.value_str, "Check the battery");
    EXPECT_EQ(emcy.string_len.value_int, 18);
    // An EMCY string's dataptr is a generated symbol named after the device, the EMCY and the
    // string number.
    EXPECT_STREQ(emcy.dataptr.value_str, "DRIVE_EMCY_UNDERVOLT_STR1_DEFAULT");
    EXPECT_EQ(obj("IF_VERSION").obj_type, DB_OBJ_TYPE_IF_VERSION);

    ASSERT_EQ(db.rxpdos.len, 4);
    // A COB-ID is kept as the text expression written, not evaluated.
    EXPECT_STREQ(db.rxpdo_buffer[0].cobid, "0x200 + DRIVE_NODEID");
    const auto &rx0 = db.rxpdo_buffer[0].mappings.mappings;
    EXPECT_EQ(rx0[0].main_index, 0x2001);
    // SPEED is expected to take 2 bytes in the mapping.
    EXPECT_EQ(rx0[0].length, 2);
    EXPECT_EQ(rx0[1].main_index, 0x2005);
    EXPECT_EQ(rx0[1].sub_index, 2);
    EXPECT_STREQ(db.rxpdo_buffer[1].cobid, "CANOPEN_PDO_DISABLED");
    EXPECT_EQ(db.rxpdo_buffer[3].mappings.mappings[0].main_index, 0); // a gap
    // The gap still counts its length, 2 bytes, toward the PDO's total.
    EXPECT_EQ(db.rxpdo_buffer[3].mappings.mappings[0].length, 2);
    // The load prints each PDO's byte use; the fourth RXPDO is expected to use 6 of 8 bytes.
    EXPECT_NE(r.out.find("RXPDO 4 used bytes: 6 / 8"), std::string::npos);
    ASSERT_EQ(db.txpdos.len, 1);
    EXPECT_EQ(db.txpdo_buffer[0].inhibit_time, 20);
    // The second mapping of the TXPDO is sub index 2 with a length of 4 bytes.
    EXPECT_EQ(db.txpdo_buffer[0].mappings.mappings[1].sub_index, 2);
    EXPECT_EQ(db.txpdo_buffer[0].mappings.mappings[1].length, 4);

    // Two content files were included; the path of the second ends in sub/sensor.json.
    ASSERT_EQ(db.include_count, 2);
    EXPECT_NE(std::string(db.includes[1]).find("sub/sensor.json"), std::string::npos);
    // filepath keeps the path exactly as passed to the load.
    EXPECT_EQ(std::string(db.filepath), corpus + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Twins, DbCorpus, testing::Values("drive.json", "drive.yaml"));

// Loads each twin and compares the full dump, so any field either reader fills differently shows
// up as a text difference.
TEST(DbCorpusTwins, JsonAndYamlGiveTheSameModel)
{
    ASSERT_TRUE(load(corpus + "drive.json").ok);
    std::string json = dump_model();
    ASSERT_TRUE(load(corpus + "drive.yaml").ok);
    EXPECT_EQ(json, dump_model());
    // db_deinit is expected to clear the loaded flag and empty the object list.
    db_deinit(&dev.db);
    EXPECT_FALSE(db_is_loaded(&dev.db));
    EXPECT_EQ(dev.db.objects.len, 0);
}

TEST(DbBroken, EachFailsWithItsMessage)
{
    struct {
        const char *file;
        const char *message;
    } cases[] = {
        {"missing_content.json", "Failed to open content file '"},
        {"bad_define.json", "DEFINES array 'DEFINES' had an illegal type of value"},
        {"unbalanced.json", "Failed to open database file "},
        {"mapping_over.json", "PDO mapping uses 10 bytes, more than the 8 of a PDO."},
        {"no_such_file.json", "Failed to open database file "},
    };
    // For each broken document: the load fails, no model is left loaded, and stderr holds the
    // expected message.
    for (const auto &c : cases) {
        loaded r = load(corpus + c.file);
        EXPECT_FALSE(r.ok) << c.file;
        EXPECT_FALSE(db_is_loaded(&dev.db)) << c.file;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << ":\n" << r.err;
    }
    // The PDO that does not fit is not in the list, and the load says so.
    loaded r = load(corpus + "mapping_over.json");
    EXPECT_EQ(dev.db.rxpdos.len, 0);
    // The general failure line follows the specific one.
    EXPECT_NE(r.err.find("Parsing the database file failed."), std::string::npos);
}

TEST(DbLimits, DocumentsOverALimitAreRefused)
{
    tmpdir t;
    // objects(n) makes n scalars O0..O(n-1) at indexes 0x2000 + i. Every index and name differs,
    // so no two entries merge into one object.
    auto objects = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + scalar("O" + std::to_string(i), 0x2000 + i);
        return s;
    };
    // 512 objects load; one more is refused, not dropped.
    EXPECT_TRUE(load(t.write("ok.json", doc("", objects(512)))).ok);
    EXPECT_EQ(dev.db.objects.len, 512);
    // 515 objects is three over the limit, so the message below must say "3 objects are not read".
    loaded r = load(t.write("objects.json", doc("", objects(515))));
    EXPECT_FALSE(r.ok);
    // One line for the whole load, with the count.
    size_t first = r.err.find("More than 512 objects");
    EXPECT_NE(first, std::string::npos);
    // Searching again from one past the first hit must find nothing: the limit is reported once
    // per load, not once per extra object.
    EXPECT_EQ(r.err.find("More than 512 objects", first + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 objects are not read"), std::string::npos) << r.err;

    std::string defines, emcys, rx, includes;
    // 129 entries of each kind, one past the limit of 128.
    for (int i = 0; i < 129; ++i) {
        defines += (i ? "," : "") + std::string("{\"D") + std::to_string(i) + "\": " + std::to_string(i) + "}";
        emcys += (i ? "," : "") + std::string("{\"name\": \"E") + std::to_string(i) + "\"}";
        rx += (i ? "," : "") + std::string("{\"cobid\": \"0\", \"transmission\": \"ASYNC\", \"mappings\": []}");
        // Each content file gets one scalar at its own index 0x3000 + i, so only the include count
        // can trip a limit.
        t.write("c" + std::to_string(i) + ".json",
                "{\"content\": [" + scalar("C" + std::to_string(i), 0x3000 + i) + "]}");
        includes += (i ? "," : "") + std::string("{\"content\": \"c") + std::to_string(i) + ".json\"}";
    }
    struct {
        std::string text;
        const char *message;
    } over[] = {
        {doc("\"DEFINES\": [" + defines + "]", objects(1)), "More than 128 defines"},
        {doc("\"EMCY_INDEX\": 8192, \"EMCY\": [" + emcys + "]", objects(1)), "More than 128 EMCYs"},
        {doc("\"RXPDO\": [" + rx + "]", objects(1)), "More than 128 RXPDOs"},
        {doc("", includes), "More than 128 content files"},
    };
    // over.json is rewritten for each case. Each document goes over one limit and keeps one
    // object, so the expected message is the only cause of failure.
    for (auto &o : over) {
        r = load(t.write("over.json", o.text));
        EXPECT_FALSE(r.ok) << o.message;
        EXPECT_NE(r.err.find(o.message), std::string::npos) << r.err.substr(0, 2000);
    }

    // An array of more than 255 elements, a mapping of more than 8 entries.
    r = load(t.write("array.json",
                     doc("", "{\"name\": \"A\", \"index\": 8192, \"type\": \"CANOPEN_ARRAY8\", \"permissions\": "
                             "\"CANOPEN_RO\", \"arraysize\": 256, \"dataptr\": \"a\"}")));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("more than the 255 an array can hold"), std::string::npos);
    std::string nine;
    // Nine gap entries make one mapping more than a PDO's eight.
    for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + std::string("{\"param\": \"\", \"length\": 0}");
    r = load(t.write("nine.json",
                     doc("\"RXPDO\": [{\"cobid\": \"0\", \"transmission\": \"ASYNC\", \"mappings\": [" + nine + "]}]",
                         objects(1))));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("has 9 entries, more than 8"), std::string::npos);

    // A zero-byte gap would end the list early (what follows it is lost); a sub index past 8 bits
    // would map another element. Both are refused, and the PDO is not kept.
    const std::string arr = "{\"name\": \"A\", \"index\": 8192, \"type\": \"CANOPEN_ARRAY8\", \"permissions\": "
                            "\"CANOPEN_RO\", \"arraysize\": 2, \"dataptr\": \"a\", \"data\": [{\"name\": \"E1\", "
                            "\"default\": 1}, {\"name\": \"E2\", \"default\": 2}]}";
    // Three refused mappings: a zero-length gap ahead of a real mapping, and sub indexes 257 and
    // -1 against A's two elements.
    for (const auto &[mapping, message] : std::vector<std::pair<std::string, std::string>>{
             {"{\"param\": \"\", \"length\": 0}, {\"param\": \"A\", \"subindex\": 1}",
              "'length of a mapping gap' 0 is outside 1..8"},
             {"{\"param\": \"A\", \"subindex\": 257}", "'subindex of mapping A' 257 is outside 1..2"},
             {"{\"param\": \"A\", \"subindex\": -1}", "'subindex of mapping A' -1 is outside 1..2"}}) {
        r = load(t.write("map.json", doc("\"RXPDO\": [{\"cobid\": \"0\", \"transmission\": \"ASYNC\", \"mappings\": [" +
                                             mapping + "]}]",
                                         arr)));
        EXPECT_FALSE(r.ok) << mapping;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        // After each refusal no RXPDO is left in the model.
        EXPECT_EQ(dev.db.rxpdos.len, 0) << mapping;
    }
    // An RXPDO writes what it maps: a read-only object there is said, and the PDO kept as written.
    r = load(t.write("ro.json", doc("\"RXPDO\": [{\"cobid\": \"0\", \"transmission\": \"ASYNC\", \"mappings\": "
                                    "[{\"param\": \"A\", \"subindex\": 2}]}]",
                                    arr)));
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_NE(r.err.find("RXPDO 1 maps 'A', which is read only."), std::string::npos) << r.err;
    EXPECT_EQ(dev.db.rxpdos.len, 1);
}

TEST(DbFaults, EmcyStrideNodeIdAndRecursion)
{
    tmpdir t;
    // The second EMCY has more strings than the first: they would overlap the next block, so the
    // database is refused.
    loaded r = load(
        t.write("emcy.json",
                doc("\"EMCY_INDEX\": \"0x2100\", \"EMCY\": [{\"name\": \"A\", \"str\": [\"a0\", \"a1\"]}, "
                    "{\"name\": \"B\", \"str\": [\"b0\", \"b1\", \"b2\"]}, {\"name\": \"C\", \"str\": [\"c0\"]}]",
                    scalar("X", 0x2000))));
    EXPECT_FALSE(r.ok) << r.out;
    EXPECT_NE(r.err.find("EMCY 'B' has 3 info strings, but each EMCY has room for 2"), std::string::npos);
    // B's third string is not created, while C still sits at the index its block gives it.
    EXPECT_EQ(db_find_obj(&dev.db, "EMCY_B_STR2"), nullptr);
    EXPECT_EQ(db_find_obj(&dev.db, "EMCY_C_STR0")->obj.main_index, 0x2104);

    // A first EMCY without strings still gives every EMCY a block of its own.
    r = load(t.write("emcy0.json", doc("\"EMCY_INDEX\": 16, \"EMCY\": [{\"name\": \"A\", \"str\": []}, {\"name\": "
                                       "\"B\"}, {\"name\": \"C\"}]",
                                       scalar("X", 0x2000))));
    EXPECT_EQ(dev.db.emcys_buffer[2].value, 2);

    // Node ids outside 1..127 are refused; the one held stays.
    db_set_nodeid_state(&dev.db, 0x22, true, false);
    // The range edges 0 and 128, plus 255 and -1, each refused with its own text in the message.
    for (const char *bad : {"0", "128", "255", "-1"}) {
        r = load(t.write("node.json", "{\"DEV\": \"D\", \"NODEID\": " + std::string(bad) + ", \"OBJ_DICT\": [" +
                                          scalar("X", 0x2000) + "]}"));
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.err.find("'NODEID' " + std::string(bad) + " is outside 1..127"), std::string::npos) << bad;
        // A refused load leaves the id held before it.
        EXPECT_EQ(db_get_nodeid(&dev.db), 0x22) << bad;
    }
    // A forced node id holds over the document's through a load.
    db_set_nodeid_force(&dev.db, 0x30);
    load(t.write("node7.json", "{\"DEV\": \"D\", \"NODEID\": 7, \"OBJ_DICT\": []}"));
    bool set = false, forced = false;
    uint8_t id = 0;
    db_get_nodeid_state(&dev.db, &id, &set, &forced);
    EXPECT_EQ(id, 0x30);
    EXPECT_TRUE(forced);
    // While forced, db_set_nodeid is expected to change nothing.
    db_set_nodeid(&dev.db, 9); // ignored while forced
    EXPECT_EQ(db_get_nodeid(&dev.db), 0x30);
    // Resets the id to unset and unforced so that later tests do not inherit a forced id.
    db_set_nodeid_state(&dev.db, 0, false, false);

    // A content file that includes itself is read once.
    t.write("loop.json", "{\"content\": [" + scalar("L", 0x2001) + ", {\"content\": \"loop.json\"}]}");
    r = load(t.write("top.json", doc("", scalar("X", 0x2000) + ", {\"content\": \"loop.json\"}")));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("includes itself"), std::string::npos);
    // The load fails, yet L is expected in the model: it is read before the self-inclusion is met.
    EXPECT_NE(db_find_obj(&dev.db, "L"), nullptr);
}

// Every key the document format marks required refuses the database when a new object lacks it;
// a later entry of the same name needs none of them.
TEST(DbFaults, MissingRequiredKeysRefuseTheDatabase)
{
    tmpdir t;
    // Required keys of a writable UNSIGNED16 scalar; std::map keeps them in key order, so each
    // document is built the same way every run.
    const std::map<std::string, std::string> writable = {{"index", "8192"},
                                                         {"type", "\"CANOPEN_UNSIGNED16\""},
                                                         {"permissions", "\"CANOPEN_RW\""},
                                                         {"subindex", "0"},
                                                         {"min", "0"},
                                                         {"max", "9"},
                                                         {"default", "1"},
                                                         {"dataptr", "\"&x\""}};
    // Required keys of a read-only string object, which needs stringsize but no limits.
    const std::map<std::string, std::string> text = {
        {"index", "8193"},   {"type", "\"CANOPEN_STRING\""}, {"permissions", "\"CANOPEN_RO\""},
        {"stringsize", "8"}, {"default", "\"ab\""},          {"dataptr", "\"s\""}};
    for (const auto *keys : {&writable, &text}) {
        // For each key, the object is written with every other key and must be refused with a
        // message naming the missing one.
        for (const auto &[missing, unused] : *keys) {
            std::string o = "{\"name\": \"P\"";
            for (const auto &[k, v] : *keys)
                if (k != missing) o += ", \"" + k + "\": " + v;
            loaded r = load(t.write("req.json", doc("", o + "}")));
            EXPECT_FALSE(r.ok) << missing;
            EXPECT_NE(r.err.find("\"" + missing + "\" field not found in parameter \"P\""), std::string::npos)
                << missing << "\n"
                << r.out;
        }
    }
    // Complete, and a second entry that changes only the maximum.
    std::string o = "{\"name\": \"P\"";
    for (const auto &[k, v] : writable) o += ", \"" + k + "\": " + v;
    // "p" differs from "P" only in case and, like SPEED's two entries, is the same object, so it
    // may carry max alone.
    loaded r = load(t.write("req.json", doc("", o + "}, {\"name\": \"p\", \"max\": 8}")));
    EXPECT_TRUE(r.ok) << r.out;
    // A container's defines hold only while its content file is read: beside a content array they
    // would be passed over.
    r = load(
        t.write("cdef.json", doc("", "{\"defines\": [{\"LIMIT\": 5}], \"content\": [" + scalar("X", 0x2000) + "]}")));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("cannot hold \"defines\""), std::string::npos) << r.err;
}

// Keys at every place a key stands, made from the format's own (letter case, separators, edits,
// marks before and after, fixed seed) and the words people annotate with: a key that can only be a
// misspelling refuses the database naming it; any other loads, told once and left out.
TEST(DbKeys, MisspeltKeysOfEveryListAreRefusedAndOthersLeftOut)
{
    // One document with a slot at each place of the format.
    const std::string slots[DB_KEYS_COUNT] = {"@ROOT",   "@REVNOTE", "@OBJECT", "@CONTAINER", "@ELEMENT",
                                              "@DEFINE", "@EMCY",    "@RXPDO",  "@TXPDO",     "@MAPPING"};
    // Each marker sits right after the last key of its place, so replacing it with ', "key": 1'
    // adds one key there. The document is one line, with no newlines.
    const std::string base =
        "{\"DEV\": \"Drive\", \"NODEID\": 16 @ROOT, \"REVISION_NOTES\": [{\"revision\": 1, \"notes\": [\"a\"] "
        "@REVNOTE}], \"EMCY_INDEX\": 12288, \"EMCY\": [{\"name\": \"E\", \"str\": [\"x\"] @EMCY}], \"DEFINES\": "
        "[{\"name\": \"D\", \"value\": 1 @DEFINE}], \"OBJ_DICT\": [{\"name\": \"A\", \"index\": 8192, \"type\": "
        "\"CANOPEN_UNSIGNED8\", \"permissions\": \"CANOPEN_RW\", \"subindex\": 0, \"min\": 0, \"max\": 9, "
        "\"default\": 1, \"dataptr\": \"&a\" @OBJECT}, {\"content\": [" +
        scalar("B", 0x2001) +
        "] @CONTAINER}, {\"name\": \"ARR\", \"index\": 8448, \"type\": \"CANOPEN_ARRAY8\", \"permissions\": "
        "\"CANOPEN_RW\", \"dataptr\": \"arr\", \"data\": [{\"name\": \"e\", \"default\": 1 @ELEMENT}]}], "
        "\"RXPDO\": [{\"cobid\": \"0x200\", \"transmission\": \"ASYNC\", \"mappings\": [{\"param\": \"A\" "
        "@MAPPING}] @RXPDO}], \"TXPDO\": [{\"cobid\": \"0x180\", \"transmission\": \"ASYNC\", \"inhibittime\": 1, "
        "\"eventtimer\": 1, \"mappings\": [{\"param\": \"A\"}] @TXPDO}]}";
    // fill(at, key) erases every marker except the one at index at, which gets the key. fill(-1,
    // "") is the clean document; fill(2, "note") puts "note" into object A.
    auto fill = [&](int at, const std::string &key) {
        std::string text = base;
        for (int k = 0; k < DB_KEYS_COUNT; ++k) {
            // Each marker appears exactly once in base, so find always succeeds.
            size_t p = text.find(slots[k]);
            text.replace(p, slots[k].size(), k == at ? ", \"" + key + "\": 1" : "");
        }
        return text;
    };
    tmpdir t;
    // The clean document must load, or no later verdict means anything.
    loaded r = load(t.write("base.json", fill(-1, "")));
    ASSERT_TRUE(r.ok) << r.out;

    // A fixed seed gives the same keys every run, so a failure can be repeated.
    std::mt19937 rng(76);
    // pick(n) gives a number in 0..n-1.
    auto pick = [&](size_t n) { return (size_t)(rng() % n); };
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    // One random edit of a key: insert a letter at any position, delete one (only from keys longer
    // than 2), replace one, or swap two neighbours. i is drawn before the choice, so every call
    // draws at least twice.
    auto edit = [&](std::string k) {
        const size_t i = pick(k.size());
        switch (pick(4)) {
        case 0: k.insert(k.begin() + (long)pick(k.size() + 1), letters[pick(letters.size())]); break;
        case 1:
            if (k.size() > 2) k.erase(i, 1);
            break;
        case 2: k[i] = letters[pick(letters.size())]; break;
        default:
            if (i + 1 < k.size()) std::swap(k[i], k[i + 1]);
        }
        return k;
    };
    const std::vector<std::string> annotations = {"comment",  "note",      "id",     "REV",   "description",
                                                  "_comment", "author",    "unit",   "notes", "todo",
                                                  "Comment",  "# comment", "remark", "label"};
    unsigned refused = 0, left = 0;
    // Every key place of the format is tried in turn.
    for (int ctx = 0; ctx < DB_KEYS_COUNT; ++ctx) {
        const doc_key_list keys = db_keys((db_key_context)ctx);
        // The misspellings rule from key_spelling.h gives the expected verdict for each key and
        // the set of keys already known.
        const misspellings rule(keys);
        std::vector<std::string> tried = annotations;
        for (size_t i = 0; i < keys.count; ++i)
            for (int n = 0; n < 6; ++n) {
                std::string k = keys.keys[i];
                for (int e = 0, edits = 1 + (int)pick(3); e < edits; ++e) k = key_edit(rng, k);
                tried.push_back(k);
            }
        for (const std::string &key : tried) {
            // A key of the list itself changes what the document means; an empty one names nothing.
            if (rule.known.count(key) || key.empty()) continue;
            r = load(t.write("miss.json", fill(ctx, key)));
            // The rule's verdict is the expectation: a refused key fails the load, any other
            // loads.
            const bool refuses = rule.refuses(key);
            EXPECT_EQ(r.ok, !refuses) << "'" << key << "' in list " << ctx << "\n" << r.err;
            // A refusal must say the key comes close to a real one; the check below makes this
            // hold only for refused keys.
            const bool said = r.err.find("has the key \"" + key +
                                         "\", which is not a key of the database but comes "
                                         "close to") != std::string::npos;
            EXPECT_EQ(said, refuses) << "'" << key << "' in list " << ctx << "\n" << r.err;
            if (!refuses) {
                // A key that is left out must be reported exactly once.
                EXPECT_EQ(e2e_count(r.err, "the key \"" + key + "\" (in "), 1u) << key << "\n" << r.err;
            }
            // Tallies each verdict for the checks after the loop.
            ++(refuses ? refused : left);
        }
    }
    // Both verdicts are reached often enough for the rule's edges to be met.
    EXPECT_GT(refused, 100u);
    EXPECT_GT(left, 100u);
    // A nearest key is named only where the unknown one is near it: "note" is no hint of "name".
    for (const auto &[word, said] : std::map<std::string, std::string>{
             {"note", "."}, {"id", "."}, {"_default", " (the nearest key is \"default\")."}}) {
        r = load(t.write("notes.json", fill(2, word)));
        EXPECT_NE(r.err.find("the key \"" + word + "\" (in object 'A') is not a key of the database; it is left out" +
                             said),
                  std::string::npos)
            << r.err;
    }
    // A character outside printable ASCII anywhere in a key (invisible, a look-alike letter, a
    // full-width one) is refused, shown escaped: counted in bytes it would be no near miss at all.
    const std::pair<std::string, std::string> foreign[] = {{"\u200b", "<U+200B>"}, {"\u200d", "<U+200D>"},
                                                           {"\ufeff", "<U+FEFF>"}, {"\u0421", "<U+0421>"},
                                                           {"\uff30", "<U+FF30>"}, {"\u00a0", "<U+00A0>"}};
    for (int ctx = 0; ctx < DB_KEYS_COUNT; ++ctx) {
        const doc_key_list keys = db_keys((db_key_context)ctx);
        for (size_t i = 0; i < keys.count; ++i) {
            // A random one of the six characters, with the escape it must be shown as.
            const auto &[ch, shown] = foreign[pick(std::size(foreign))];
            std::string key = keys.keys[i];
            // The insert position may be either end of the key or any place inside it.
            const size_t at = pick(key.size() + 1);
            key.insert(at, ch);
            r = load(t.write("foreign.json", fill(ctx, key)));
            EXPECT_FALSE(r.ok) << keys.keys[i] << " in list " << ctx;
            EXPECT_NE(r.err.find("which holds the character " + shown), std::string::npos) << r.err;
            // The raw bytes of the character must appear in neither stream; only the escaped form
            // is printed.
            EXPECT_EQ((r.out + r.err).find(ch), std::string::npos) << "printed raw: " << r.out << r.err;
        }
    }
    // Enumerated texts: a near miss of a role (case, separators, an edit or two) is refused naming
    // it; a text far from every role keeps its reading with a warning naming the object.
    const doc_key_list roles = db_objtype_names();
    // Each role is tried lower-cased, with one edit and with two. Any variant that is itself a
    // known role is skipped.
    for (size_t i = 0; i < roles.count; ++i) {
        std::string lower = roles.keys[i];
        for (char &c : lower) c = (char)std::tolower((unsigned char)c);
        for (const std::string &miss : {lower, edit(roles.keys[i]), edit(edit(roles.keys[i]))}) {
            if (doc_key_known(miss, roles)) continue;
            std::string text = fill(-1, "");
            // 15 is the length of "dataptr": "&a" including its quotes. Only object A has that
            // dataptr, so data_type is added to A.
            text.replace(text.find("\"dataptr\": \"&a\""), 15, "\"dataptr\": \"&a\", \"data_type\": \"" + miss + "\"");
            r = load(t.write("role.json", text));
            EXPECT_FALSE(r.ok) << miss;
            EXPECT_NE(r.err.find("Object 'A': \"data_type\" '" + miss +
                                 "' is not a value the database knows but comes "
                                 "close to"),
                      std::string::npos)
                << r.err;
        }
    }
    // SCRATCH is far from every role: the load succeeds with a warning, and A's role stays
    // undefined.
    std::string role = fill(-1, "");
    role.replace(role.find("\"dataptr\": \"&a\""), 15, "\"dataptr\": \"&a\", \"data_type\": \"SCRATCH\"");
    r = load(t.write("role.json", role));
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_NE(r.err.find("Object 'A': \"data_type\" 'SCRATCH' is none of the values"), std::string::npos) << r.err;
    EXPECT_EQ(db_find_obj(&dev.db, "A")->obj_type, DB_OBJ_TYPE_UNDEFINED);
    // The size said is the file's, not the text's once the reader has compacted it.
    const std::string spaced = t.write("spaced.json", "{\n    \"PRODUCTCODE\": \"0256\",\n" + fill(-1, "").substr(1));
    r = load(spaced);
    ASSERT_TRUE(r.ok) << r.out;
    // The size printed must equal the file's bytes on disk, spaces and newline included.
    EXPECT_NE(r.out.find("file size: " + std::to_string(fs::file_size(spaced)) + " bytes"), std::string::npos) << r.out;
    // "0256" as octal is 2·64 + 5·8 + 6 = 174 = 0xAE.
    EXPECT_EQ(dev.db.product_code, 0xAEu); // a leading 0 is octal, as for every number of the database
    // Far from every key: passed over with a warning naming its place, once for the whole load.
    std::string far = fill(2, "description");
    // 11 is the length of "name": "e" including its quotes. The first such text is the array
    // element, because the EMCY is named with an upper-case E.
    far.replace(far.find("\"name\": \"e\""), 11, "\"name\": \"e\", \"description\": 2");
    r = load(t.write("far.json", far));
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_NE(r.err.find("far.json:1:"), std::string::npos) << r.err;
    // "description" stands in two places, yet it is reported only once for the load.
    EXPECT_EQ(e2e_count(r.err, "the key \"description\""), 1u) << r.err;
}

TEST(DbValues, TextsResolveToIntegersAndSymbols)
{
    tmpdir t;
    // MAX_SPEED is a number, MODE an enumeration of OFF and ON, BASE a hex text, and S a text that
    // names another word.
    ASSERT_TRUE(
        load(t.write("v.json", doc("\"DEFINES\": [{\"MAX_SPEED\": 100}, {\"name\": \"MODE\", \"value\": [\"OFF\", "
                                   "\"ON\"]}, {\"BASE\": \"0x40\"}, {\"S\": \"OFFSET + 1\"}]",
                                   scalar("X", 0x2000))))
            .ok);
    dbvalue_st v;
    dbvalue_init(&v);
    // A freshly initialised value counts as not set.
    EXPECT_FALSE(dbvalue_is_set(&v));
    struct {
        const char *text;
        int32_t value;
        const char *out;
    } cases[] = {
        {"0x1A", 26, "26"},
        {"0xFFFFFFFF", -1, "4294967295"},
        {"0x1G", 0, "0x1G"},
        {"MAX_SPEED", 100, "DRIVE_MAX_SPEED"},
        {"drive_max_speed", 100, "DRIVE_MAX_SPEED"},
        {"MODE_ON", 1, "DRIVE_MODE_ON"},
        {"BASE", 0x40, "DRIVE_BASE"},
        {"UNKNOWN", 0, "UNKNOWN"},
    };
    for (const auto &c : cases) {
        dbvalue_set_string(&v, c.text, std::strlen(c.text));
        EXPECT_TRUE(dbvalue_is_set(&v));
        EXPECT_EQ(v.value_int, c.value) << c.text;
        EXPECT_STREQ(v.value_str, c.out) << c.text;
    }
    CaptureStdout();
    CaptureStderr();
    // MODE names the enumeration itself, not a member, and MODE_HALF names no member of it. Each
    // reports its own message.
    dbvalue_set_string(&v, "MODE", 4);
    dbvalue_set_string(&v, "MODE_HALF", 9);
    std::string out = (GetCapturedStdout() + GetCapturedStderr());
    EXPECT_NE(out.find("Define with ENUM type not found with a name of 'MODE'"), std::string::npos);
    EXPECT_NE(out.find("No ENUM define found with name of 'MODE_HALF' for define 'MODE'"), std::string::npos);
    // Only the first len characters count.
    dbvalue_set_string(&v, "0x10zz", 4);
    EXPECT_EQ(v.value_int, 16);
    // After dbvalue_free the value counts as not set again.
    dbvalue_free(&v);
    EXPECT_FALSE(dbvalue_is_set(&v));
}

// A container's own define holds over a root define of the same name while its file is read, and
// a string define rewrites neither a name that holds it nor a longer word.
TEST(DbValues, ScopedDefinesHoldAndNamesStayAsWritten)
{
    tmpdir t;
    // part.json's object uses LIM as its index and LIM_MAX2 as its value, and its name LIM_MAX
    // contains the define MAX.
    t.write("part.json",
            "{\"content\": [{\"name\": \"LIM_MAX\", \"index\": \"LIM\", \"type\": \"CANOPEN_UNSIGNED8\", "
            "\"permissions\": \"CANOPEN_RO\", \"subindex\": 0, \"value\": \"LIM_MAX2\", \"dataptr\": \"0x100\"}]}");
    // The root defines LIM as 8192 (0x2000) and the container as 12288 (0x3000). X sits at 0x3000
    // sub 1, so LIM_MAX at sub 0 does not collide with it.
    ASSERT_TRUE(load(t.write("s.json", doc("\"DEFINES\": [{\"LIM\": 8192}, {\"MAX\": \"7\"}, {\"LIM_MAX2\": 3}]",
                                           scalar("X", 0x3000, 1) +
                                               ", {\"content\": \"part.json\", \"defines\": [{\"LIM\": 12288}]}")))
                    .ok);
    db_obj_st *o = db_find_obj(&dev.db, "LIM_MAX");
    ASSERT_NE(o, nullptr) << "the name is not rewritten by the define MAX";
    // 0x3000 shows the container's LIM held while part.json was read.
    EXPECT_EQ(o->obj.main_index, 0x3000);
    EXPECT_EQ(o->value.value_int, 3) << "LIM_MAX2 is not the define MAX inside another word";
}

TEST(DbConversions, TypeAndPermissionTexts)
{
    char s[64];
    // Type names map to numbers, with aliases such as "uint16".
    EXPECT_EQ(db_str_to_type("CANOPEN_SIGNED16"), 2);
    EXPECT_EQ(db_str_to_type("CANOPEN_ARRAYSIGNED32"), 68);
    EXPECT_EQ(db_str_to_type("uint16"), 1);
    EXPECT_STREQ(db_type_to_str(66, s), "CANOPEN_ARRAY16");
    // Number 3 has no type name, so the text is "UNKNOWN".
    EXPECT_STREQ(db_type_to_str(3, s), "UNKNOWN");
    EXPECT_STREQ(db_type_to_stdint(68, s), "uint32_t");
    EXPECT_STREQ(db_type_to_stdint(17, s), "char *");
    EXPECT_STREQ(db_permission_to_str(3, s), "CANOPEN_RW");
    EXPECT_STREQ(db_permission_to_longstr(2, s), "Write only");
    // Transmission 1 is expected to name itself as unknown.
    EXPECT_STREQ(db_transmission_to_str(1, s), "CANOPEN_PDO_TRANSMISSION_UNKNOWN");
    char name[] = "a b,c:d=e\tf";
    // Spaces, commas, colons, equals signs and tabs each become an underscore, and letters go
    // upper case. The array is changed in place.
    EXPECT_STREQ(str_to_upper_nonspace(name), "A_B_C_D_E_F");
    char ident[32];
    // "mé-x\"1": m becomes M, the two bytes of é become two underscores, '-' and '"' become
    // underscores, and x becomes X, giving "M___X_1".
    db_c_ident("mé-x\"1", ident, sizeof ident);
    EXPECT_STREQ(ident, "M___X_1"); // two bytes of UTF-8
    // A buffer size of 8 keeps 7 characters and the terminator.
    db_c_ident("0123456789abcdef", ident, 8);
    EXPECT_STREQ(ident, "0123456");
}

// The version check reads its answers from the standard-input pipe, as under the window.
class DbVersionCheck : public testing::Test {
protected:
    // Runs once for the suite, so every question reads its answers from the pipe that
    // kr_stdin_feed fills.
    static void SetUpTestSuite() { kr_stdin_use_pipe(); }
    // Feeds answers unless null, then asks about interface version 3 in the file against 5 on the
    // device, with both streams captured. A null feed leaves the question to read whatever earlier
    // feeds left over.
    kr_errors_e ask(const char *answers, bool *skip_all, std::string *out, std::string *err)
    {
        if (answers) kr_stdin_feed(answers);
        CaptureStdout();
        CaptureStderr();
        kr_errors_e e = db_check_can_if_version(&dev.db, 3, 5, "file", "device", skip_all);
        *out = GetCapturedStdout();
        *err = GetCapturedStderr();
        return e;
    }
};

TEST_F(DbVersionCheck, AnswersWithADatabase)
{
    ASSERT_TRUE(load(corpus + "drive.json").ok);
    std::string out, err;
    uint32_t prompts = kr_stdin_get_prompt_count();
    CaptureStdout();
    // Equal versions are expected to report the version and return without a prompt.
    EXPECT_EQ(db_check_can_if_version(&dev.db, 4, 4, "file", "device", nullptr), ERR_NONE);
    EXPECT_NE(GetCapturedStdout().find("CAN interface version 4"), std::string::npos);
    EXPECT_EQ(kr_stdin_get_prompt_count(), prompts); // equal versions ask nothing

    // An empty answer continues.
    EXPECT_EQ(ask("", nullptr, &out, &err), ERR_NONE);
    EXPECT_NE(out.find("CAN interface revision mismatch: file (3) vs device (5)"), std::string::npos);
    EXPECT_NE(out.find("User selected: continue"), std::string::npos);
    // Notes of revisions in (3, 5] only, with the question they explain.
    EXPECT_NE(out.find("rev 5:"), std::string::npos);
    EXPECT_NE(out.find("    - Interface version 5"), std::string::npos);
    EXPECT_EQ(out.find("rev 3:"), std::string::npos);
    // With skip_all null, the skipall choice is not offered.
    EXPECT_EQ(out.find("skipall"), std::string::npos);

    // The answer "please skip" is expected to count as a skip.
    EXPECT_EQ(ask("please skip", nullptr, &out, &err), ERR_SKIPPED);
    EXPECT_NE(out.find("User selected: skip device"), std::string::npos);
    bool skip_all = false;
    // With a skip_all pointer, "skipall" skips and sets the flag, and the prompt offers it.
    EXPECT_EQ(ask("skipall", &skip_all, &out, &err), ERR_SKIPPED);
    EXPECT_TRUE(skip_all);
    EXPECT_NE(out.find("or 'skipall' to skip the rest of the parameter file"), std::string::npos);
    // A long answer is read to its end: the next question gets the next line.
    EXPECT_EQ(ask((std::string(600, 'x') + "\nskip").c_str(), nullptr, &out, &err), ERR_NONE);
    EXPECT_EQ(ask(nullptr, nullptr, &out, &err), ERR_SKIPPED);
}

TEST_F(DbVersionCheck, WithoutADatabaseLoadsOneFromTheAnswer)
{
    db_deinit(&dev.db);
    std::string out, err;
    // Without a model, the first line answers the path prompt. The empty second line then answers
    // the version question: continue.
    EXPECT_EQ(ask((corpus + "drive.yaml\n\n").c_str(), nullptr, &out, &err), ERR_NONE);
    EXPECT_NE(out.find("Loading database from '" + corpus + "drive.yaml'"), std::string::npos);
    EXPECT_NE(out.find("enter path to database JSON file"), std::string::npos);
    EXPECT_NE(out.find("rev 5:"), std::string::npos);
    EXPECT_TRUE(db_is_loaded(&dev.db));
    db_deinit(&dev.db);
    // "skip" at the path prompt skips the device, and no load is made.
    EXPECT_EQ(ask("skip", nullptr, &out, &err), ERR_SKIPPED);
    bool skip_all = false;
    // A path that cannot be opened fails its load; the next line, "skipall", skips and sets the
    // flag.
    EXPECT_EQ(ask("nowhere.json\nskipall", &skip_all, &out, &err), ERR_SKIPPED);
    EXPECT_NE(err.find("Failed to open database file"), std::string::npos);
    EXPECT_TRUE(skip_all);
}

} // namespace
