// Hostile device databases, end to end: every document here would once have been cut, wrapped,
// misread or exported as C that does something else. Each must be refused (by --db, or by the
// export) with status 1, a message naming the problem, and the export folder left as it was; what
// is accepted compiles.
#include <gtest/gtest.h>

#include <map>

#include "e2e/e2e.h"
#include "system/package_builder.h"

namespace {

// Builds one JSON object-dictionary entry by pasting its arguments in verbatim, so index can be
// quoted text ("\"0x2000\""), a bare number ("8192"), or a bare word that breaks the JSON on
// purpose (the n3 row). obj("A", "\"0x2000\"") gives an RW UNSIGNED8 named A at 0x2000, sub-index
// 0, limits 0..1, default 0, with "dataptr": "&A" appended after extra.
std::string obj(const std::string &name, const std::string &index, const std::string &type = "CANOPEN_UNSIGNED8",
                const std::string &extra = "\"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": 0")
{
    // A data pointer of its own in extra is the only one: a key given twice would be refused for that.
    const bool own_pointer = extra.find("\"dataptr\"") != std::string::npos;
    // Name and extra are not escaped. Callers pass text that is already valid inside a JSON string
    // or object, or text that is broken on purpose.
    return "{\"name\": \"" + name + "\", \"index\": " + index + ", \"type\": \"" + type +
           "\", \"permissions\": \"CANOPEN_RW\", " + extra + (own_pointer ? "" : ", \"dataptr\": \"&" + name + "\"") +
           "}";
}

// Wraps a list of object entries in a root whose DEV is "Hostile" and whose NODEID is 16. The DEV
// gives the HOSTILE_ prefix seen in exported and define symbols, even when the export name is "h".
std::string doc(const std::string &objects, const std::string &extra = "")
{
    // Extra root keys sit between NODEID and OBJ_DICT, and the comma is added only when there are
    // any. doc("X", "\"VENDORID\": 1") gives {"DEV": "Hostile", "NODEID": 16, "VENDORID": 1,
    // "OBJ_DICT": [X]}.
    return "{\"DEV\": \"Hostile\", \"NODEID\": 16, " + extra + (extra.empty() ? "" : ", ") + "\"OBJ_DICT\": [" +
           objects + "]}";
}

// Makes a YAML document whose single object sits inside depth layers of "{content: [ ... ]}". Each
// layer opens two flow collections, so depth 2000 opens 4000.
std::string nested_yaml(int depth)
{
    // The innermost object is a complete, valid entry, so the only fault left in the document is
    // the nesting itself.
    std::string s = "{name: X, index: 0x2000, type: CANOPEN_UNSIGNED8, permissions: CANOPEN_RW, subindex: 0, min: 0, "
                    "max: 1, default: 0, dataptr: \"&x\"}";
    // Each layer adds 11 characters before the object. Layer k's '{' lands at column 5 + 11(k-1),
    // which makes it collection number 2k-1. The 65th collection, the first past the limit of 64,
    // is layer 33's '{' at column 5 + 11*32 = 357. That is the 4:357 the n.yaml row expects.
    for (int i = 0; i < depth; i++) s = "{content: [" + s + "]}";
    return "DEV: \"Hostile\"\nNODEID: 16\nOBJ_DICT:\n  - " + s + "\n";
}

// Builds an RW ARRAY8 named ARR at 0x2100 that points at the firmware array arr, with no '&' since
// the array name serves as the address. Extra lands before dataptr and carries arraysize and data.
std::string array8(const std::string &extra)
{
    // The index here is quoted hexadecimal text, so array rows test only what extra changes.
    return "{\"name\": \"ARR\", \"index\": \"0x2100\", \"type\": \"CANOPEN_ARRAY8\", \"permissions\": \"CANOPEN_RW\", " +
           extra + ", \"dataptr\": \"arr\"}";
}

// Builds a read-only STRING named T at 0x2200 that points at the firmware buffer t. Extra supplies
// stringsize and default.
std::string str_obj(const std::string &extra)
{
    return "{\"name\": \"T\", \"index\": \"0x2200\", \"type\": \"CANOPEN_STRING\", \"permissions\": \"CANOPEN_RO\", " +
           extra + ", \"dataptr\": \"t\"}";
}

// One refusal row. The file name's extension matches the syntax of text, .json or .yaml. says must
// appear as a substring of the tool's error output.
struct hostile {
    const char *what;
    std::string file;
    std::string text;
    const char *says;
    bool at_export = false; // the database loads; its export is refused
};

// Exports file into out/ and compiles the source as a firmware without PDOs would.
e2e::result export_and_compile(const e2e::sandbox &box, const std::string &file)
{
    // Source and header both go to out/ under the export name hostile, giving out/hostile.c and
    // out/hostile.h. The caller reads the header afterwards.
    e2e::result r = box.krcan({"--srcdest", "out", "--incdest", "out", "--db", file, "--export", "hostile"});
    // A failed export is recorded here, but the compile still runs, so the returned result reports
    // only the compiler.
    EXPECT_TRUE(r.exited(0)) << file << ":\n" << r.out;
    // Compiles without linking, with -Werror, so any warning in the generated C fails the row.
    // -Ifw supplies the sandbox's main.h, and the two PDO counts are defined as 0. KR_SOURCE_DIR
    // is pasted into the include flag by string-literal concatenation.
    return box.run(e2e::on_path("gcc"),
                   {"-std=c11", "-Wall", "-Wextra", "-Werror", "-c", "-I" KR_SOURCE_DIR "/hal/kr_hal/inc", "-Ifw",
                    "-Iout", "-DCONFIG_CANOPEN_RXPDO_COUNT=0", "-DCONFIG_CANOPEN_TXPDO_COUNT=0", "out/hostile.c", "-o",
                    "hostile.o"});
}

// First exports a faultless document to fix the contents of out/. Then it runs every row against
// the same export command and requires status 1, the expected message, and an out/ identical to
// that snapshot.
TEST(DbHostile, EveryHostileDocumentIsRefusedAndNothingIsExported)
{
    // A valid UNSIGNED8 A at 0x2000, sub-index 0, pointing at &A, which fw/main.h declares. Rows
    // whose fault lies in root keys or in a second object pair it with this entry.
    const std::string good = obj("A", "\"0x2000\"");
    // Some rows need numbers to be worked out before the fault shows. In dup.json, B's index 8192
    // is 0x2000 written in decimal. In w.json, three strings from 0xFFFE take 0xFFFE, 0xFFFF and
    // 0x10000, so the third (STR2) is the one out of range. In n9 and n23, an entry named "a" or
    // "arr" is taken as the same object as A or ARR. Rows with at_export set load the database and
    // fail only while writing C.
    const std::vector<hostile> cases = {
        {"index past 16 bits", "i.json", doc(obj("BIG", "\"0x12000\"")), "Object 'BIG': \"index\" 0x12000 is outside"},
        {"index_offset past 16 bits", "o.json",
         doc("{\"name\": \"OFF\", \"index\": \"0xFFFF\", \"index_offset\": 2, \"type\": \"CANOPEN_UNSIGNED8\", "
             "\"permissions\": \"CANOPEN_RO\", \"subindex\": 0, \"value\": 1, \"dataptr\": \"0x100\"}"),
         "Object 'OFF': index 0xffff with \"index_offset\" 2 is outside"},
        {"sub-index past 8 bits", "s.json",
         doc(obj("SUB", "\"0x2000\"", "CANOPEN_UNSIGNED8",
                 "\"subindex\": 256, \"min\": 0, \"max\": 1, \"default\": 0")),
         "Object 'SUB': \"subindex\" 256 is outside"},
        {"default past UNSIGNED8", "d.json",
         doc(obj("D", "\"0x2000\"", "CANOPEN_UNSIGNED8", "\"subindex\": 0, \"min\": 0, \"max\": 10, \"default\": 300")),
         "Object 'D': \"default\" 300 is outside 0..255"},
        {"min below UNSIGNED16", "m.json",
         doc(obj("M", "\"0x2000\"", "CANOPEN_UNSIGNED16", "\"subindex\": 0, \"min\": -1, \"max\": 10, \"default\": 0")),
         "Object 'M': \"min\" -1 is outside 0..65535"},
        {"max past SIGNED8", "x.json",
         doc(obj("S", "\"0x2000\"", "CANOPEN_SIGNED8",
                 "\"subindex\": 0, \"min\": -5, \"max\": \"0xFF\", \"default\": 0")),
         "Object 'S': \"max\" 255 is outside -128..127"},
        {"max past UNSIGNED32", "u.json",
         doc(obj("U", "\"0x2000\"", "CANOPEN_UNSIGNED32",
                 "\"subindex\": 0, \"min\": 0, \"max\": \"0x100000000\", \"default\": 0")),
         "Object 'U': \"max\" 4294967296 is outside 0..4294967295"},
        {"vendor id past 32 bits", "v.json", doc(good, "\"VENDORID\": \"0x1FFFFFFFF\""),
         "'VENDORID' 0x1FFFFFFFF is outside 0..4294967295"},
        {"two objects at one index and sub-index", "dup.json", doc(good + ", " + obj("B", "8192")),
         "Objects 'A' and 'B' both take index 0x2000 sub-index 0"},
        {"a string over a scalar's index", "dup2.json",
         doc(good + ", {\"name\": \"T\", \"index\": \"0x2000\", \"type\": \"CANOPEN_STRING\", \"permissions\": "
                    "\"CANOPEN_RO\", \"default\": \"hi\", \"dataptr\": \"t\"}"),
         "both take index 0x2000"},
        {"EMCY index past 16 bits", "e.json", doc(good, "\"EMCY_INDEX\": \"0x10000\", \"EMCY\": [{\"name\": \"E\"}]"),
         "'EMCY_INDEX' 0x10000 is outside"},
        {"EMCY strings wrapping past 0xFFFF", "w.json",
         doc(good, "\"EMCY_INDEX\": \"0xFFFE\", \"EMCY\": [{\"name\": \"E\", \"str\": [\"a\", \"b\", \"c\"]}]"),
         "EMCY string object 'EMCY_E_STR2' would be at index 0x10000"},
        {"negative arraysize", "a1.json",
         doc("{\"name\": \"ARR\", \"index\": \"0x2100\", \"type\": \"CANOPEN_ARRAY8\", \"permissions\": \"CANOPEN_RW\", "
             "\"arraysize\": -1, \"data\": [{\"name\": \"a\"}], \"dataptr\": \"arr\"}"),
         "\"arraysize\" -1 is outside"},
        {"arraysize below its data", "a2.json",
         doc("{\"name\": \"ARR\", \"index\": \"0x2100\", \"type\": \"CANOPEN_ARRAY8\", \"permissions\": \"CANOPEN_RW\", "
             "\"arraysize\": 1, \"data\": [{\"name\": \"a\"}, {\"name\": \"b\"}], \"dataptr\": \"arr\"}"),
         "\"arraysize\" 1 does not hold its 2"},
        {"empty array", "a3.json",
         doc("{\"name\": \"ARR\", \"index\": \"0x2100\", \"type\": \"CANOPEN_ARRAY8\", \"permissions\": \"CANOPEN_RW\", "
             "\"arraysize\": 0, \"data\": [], \"dataptr\": \"arr\"}"),
         "an array needs one"},
        {"object without a type", "t.json",
         doc("{\"name\": \"NT\", \"index\": \"0x2000\", \"permissions\": \"CANOPEN_RO\", \"subindex\": 0, \"value\": 1, "
             "\"dataptr\": \"0x100\"}"),
         "\"type\" field not found in parameter \"NT\""},
        {"object without permissions", "p.json",
         doc("{\"name\": \"NP\", \"index\": \"0x2000\", \"type\": \"CANOPEN_UNSIGNED8\", \"subindex\": 0, \"value\": 1, "
             "\"dataptr\": \"0x100\"}"),
         "\"permissions\" field not found in parameter \"NP\""},
        {"an error inside a content file", "c.json", doc(good + ", {\"content\": \"part.json\"}"),
         "Content file './part.json' has errors"},
        {"a quote cut by the end of the file", "q.yaml", "DEV: \"Hostile\"\nNODEID: 16\nOBJ_DICT:\n  - name: \"A\n",
         "Failed to open database file q.yaml"},
        {"containers nested without end", "n.yaml", nested_yaml(2000),
         "n.yaml:4:357: flow collections nested deeper than 64 levels"},
        {"code through a data pointer", "p1.json",
         doc(obj(
             "A", "\"0x2000\"", "CANOPEN_UNSIGNED8",
             "\"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": 0, "
             "\"dataptr\": \"0}}; int injected(void){return 42;} const canopen_object_st more[] = {{.data_ptr = 0\"")),
         "is not an address"},
        {"code through a define used as a data pointer", "p2.json",
         doc(obj("A", "\"0x2000\"", "CANOPEN_UNSIGNED8",
                 "\"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": 0, \"dataptr\": \"PTR\""),
             "\"DEFINES\": [{\"PTR\": \"&x; int y = 2\"}]"),
         "\"dataptr\" '&x; int y = 2' is not an address"},
        {"an index naming no define", "r1.json",
         doc(obj("A", "\"BASE_INDX\""), "\"DEFINES\": [{\"BASE_INDEX\": 8192}]"),
         "Object 'A': \"index\" 'BASE_INDX' is no number and names no define"},
        {"a YAML alias as an index", "r2.yaml",
         "DEV: Hostile\nNODEID: 16\nOBJ_DICT:\n  - {name: A, index: *idx, type: CANOPEN_UNSIGNED8, permissions: "
         "CANOPEN_RW, subindex: 0, min: 0, max: 1, default: 0, dataptr: \"&a\"}\n",
         "r2.yaml:4:22: an alias ('*'), which the reader does not support"},
        {"a sub-index naming no define", "r3.json",
         doc(obj("A", "\"0x2000\"", "CANOPEN_UNSIGNED8",
                 "\"subindex\": \"SUB\", \"min\": 0, \"max\": 1, \"default\": 0")),
         "\"subindex\" 'SUB' is no number"},
        {"an unknown type", "y1.json", doc(obj("A", "\"0x2000\"", "CANOPEN_UNSIGNED_16")),
         "\"type\" 'CANOPEN_UNSIGNED_16' is not a type"},
        {"a type given as a number", "y2.json",
         doc("{\"name\": \"A\", \"index\": 8192, \"type\": 2, \"permissions\": \"CANOPEN_RO\", \"subindex\": 0, "
             "\"value\": 1, \"dataptr\": \"0x100\"}"),
         "\"type\" '(not a text)' is not a type"},
        {"unknown permissions", "y3.json",
         doc("{\"name\": \"A\", \"index\": 8192, \"type\": \"CANOPEN_UNSIGNED8\", \"permissions\": "
             "\"CANOPEN_READWRITE\", \"subindex\": 0, \"value\": 1, \"dataptr\": \"0x100\"}"),
         "\"permissions\" 'CANOPEN_READWRITE' is none of"},
        {"an index past 16 bits through a define", "g1.json",
         doc(obj("A", "\"BIG\""), "\"DEFINES\": [{\"BIG\": 74565}]"), "\"index\" 'BIG' (74565) is outside"},
        {"a default past UNSIGNED8 through a define", "g2.json",
         doc(obj("A", "\"0x2000\"", "CANOPEN_UNSIGNED8",
                 "\"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": \"TOP\""),
             "\"DEFINES\": [{\"TOP\": 300}]"),
         "\"default\" 'HOSTILE_TOP' (300) is outside 0..255"},
        {"an array element past its type", "g3.json", doc(array8("\"data\": [{\"name\": \"a\", \"default\": 300}]")),
         "Object 'ARR A': \"default\" 300 is outside 0..255"},
        {"a negative string size", "g4.json", doc(str_obj("\"stringsize\": -5, \"default\": \"x\"")),
         "\"stringsize\" -5 is outside 1..65535"},
        {"a string size past 16 bits", "g5.json", doc(str_obj("\"stringsize\": 70000, \"default\": \"x\"")),
         "\"stringsize\" 70000 is outside"},
        {"a string default longer than its size", "g6.json",
         doc(str_obj("\"stringsize\": 4, \"default\": \"sixteen chars...\"")),
         "the default of 16 characters and its terminator do not fit \"stringsize\" 4"},
        {"a product code past 32 bits", "g7.json", doc(good, "\"PRODUCTCODE\": \"0x1FFFFFFFF\""),
         "'PRODUCTCODE' 0x1FFFFFFFF is outside"},
        {"a revision number past 32 bits", "g8.yaml",
         "DEV: Hostile\nNODEID: 16\nREVISIONNUMBER: 4294967296\nOBJ_DICT:\n  - " + good + "\n",
         "'REVISIONNUMBER' 4294967296 is outside"},
        {"an array default that is no number", "c1.json",
         doc(array8("\"data\": [{\"name\": \"a\", \"default\": \"1) + (2\"}]")), "\"default\" '1) + (2' is no number"},
        {"an enumeration past INT32_MAX", "c2.json", doc(good, "\"DEFINES\": [{\"E\": [\"A = 2147483647\", \"B\"]}]"),
         "member 'B' would follow 2147483647"},
        {"a device named NULL", "c3.json", "{\"DEV\": \"NULL\", \"NODEID\": 16, \"OBJ_DICT\": [" + good + "]}",
         "'the device name' gives the C symbol NULL, which the library's headers declare", true},
        {"a device named UINT8_MAX", "c4.json",
         "{\"DEV\": \"UINT8_MAX\", \"NODEID\": 16, \"OBJ_DICT\": [" + good + "]}", "gives the C symbol UINT8_MAX",
         true},
        {"an array without size or data", "c5.json", doc(array8("\"arraysize\": 0")), "should define children count"},
        {"an array size naming no define", "c6.json", doc(array8("\"arraysize\": \"NOPE\"")),
         "\"arraysize\" 'NOPE' is no number"},
        {"a device name redefining the library's", "l1.json",
         "{\"DEV\": \"CANOPEN\", \"NODEID\": 16, \"DEFINES\": [{\"RW\": 1}], \"OBJ_DICT\": [" + good + "]}",
         "gives the C symbol CANOPEN_RW, which the library's headers declare", true},
        {"a source refused after its header was built", "h1.json",
         doc(good, "\"RXPDO\": [{\"cobid\": \"FOO + 1\", \"transmission\": 255, \"mappings\": []}]"),
         "The COB-ID 'FOO + 1' of RXPDO 1", true},
        {"a missing comma between objects", "j0.json", "{\"DEV\": \"x\", \"OBJ_DICT\": [" + good + "\n " + good + "]}",
         "j0.json:2:2: '{' where ',' or ']' was expected"},
        {"a JSON syntax error", "j1.json", "{\"DEV\": \"x\", \"OBJ_DICT\": [}",
         "j1.json:1:27: '}' where a value was expected"},
        {"a device name past 127 characters", "k1.json",
         "{\"DEV\": \"" + std::string(128, 'D') + "\", \"NODEID\": 16, \"OBJ_DICT\": [" + good + "]}",
         "is longer than 127 characters"},
        {"an EMCY text past 127 characters", "k2.json",
         doc(good,
             "\"EMCY_INDEX\": \"0x3000\", \"EMCY\": [{\"name\": \"E\", \"str\": [\"" + std::string(128, 'e') + "\"]}]"),
         "EMCY 'E': info string 0 is longer than 127 characters"},
        // Each family below was once exported: the check now runs on what reaches the source.
        {"code through a define's header symbol as a data pointer", "n1.json",
         doc(obj("A", "\"0x2000\"", "CANOPEN_UNSIGNED8",
                 "\"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": 0, \"dataptr\": \"HOSTILE_EVIL_PTR\""),
             "\"DEFINES\": [{\"EVIL-PTR\": \"0}}; int injected(void){return 42;}\"}]"),
         "is not an address once its defines are put in"},
        {"code through a define's header symbol as a COB-ID", "n2.json",
         doc(good, "\"DEFINES\": [{\"EVIL-PTR\": \"0}}; int injected(void){return 42;}\"}], \"TXPDO\": [{\"cobid\": "
                   "\"HOSTILE_EVIL_PTR\", \"transmission\": \"ASYNC\", \"inhibittime\": 1, \"eventtimer\": 1, "
                   "\"mappings\": [{\"param\": \"A\"}]}]"),
         "The COB-ID 'HOSTILE_EVIL_PTR' of TXPDO 1 is not an expression C reads", true},
        {"a JSON name where a number belongs", "n3.json",
         doc(obj("A", "BASE_INDEX"), "\"DEFINES\": [{\"BASE_INDEX\": 8192}]"),
         "n3.json:1:105: 'B' where a value was expected"},
        {"a JSON number with an exponent", "n4.json", doc(good, "\"VENDORID\": 1e3"), "'VENDORID' '1e3' is no number"},
        {"a zero-padded decimal", "n5.yaml",
         "DEV: Hostile\nNODEID: 16\nOBJ_DICT:\n  - {name: A, index: 0x2000, type: CANOPEN_UNSIGNED8, permissions: "
         "CANOPEN_RW, subindex: 08, min: 0, max: 1, default: 0, dataptr: \"&A\"}\n",
         "\"subindex\" '08' is no number (a leading 0 makes it octal"},
        {"array data that is neither object nor number", "n6.json", doc(array8("\"data\": [10, true]")),
         "element 2 of \"data\" is neither an object nor a number"},
        {"a PDO timer that is no number", "n7.json",
         doc(good, "\"TXPDO\": [{\"cobid\": \"0x180\", \"transmission\": \"ASYNC\", \"inhibittime\": \"1e3\", "
                   "\"eventtimer\": 3000000000, \"mappings\": [{\"param\": \"A\"}]}]"),
         "'eventtimer of TXPDO 1' 3000000000 is outside 0..65535"},
        {"a PDO count that is a text", "n8.json", doc(good, "\"RXPDO_COUNT\": \"TWO\""),
         "'RXPDO_COUNT' 'TWO' is no number"},
        {"a second entry that re-types the object", "n9.json",
         doc(obj("A", "\"0x2000\"", "CANOPEN_UNSIGNED32",
                 "\"subindex\": 0, \"min\": 0, \"max\": 70000, \"default\": 70000") +
             ", {\"name\": \"a\", \"type\": \"CANOPEN_UNSIGNED8\"}"),
         "Object 'A': \"default\" 70000 is outside 0..255"},
        {"a define past a SIGNED32", "n10.json",
         doc(obj("A", "\"0x2000\"", "CANOPEN_SIGNED32",
                 "\"subindex\": 0, \"min\": 0, \"max\": \"BIG\", \"default\": 0"),
             "\"DEFINES\": [{\"BIG\": \"0xFFFFFFFF\"}]"),
         "\"max\" 'HOSTILE_BIG' (4294967295) is outside -2147483648..2147483647"},
        {"a device name the compiler reserves", "n11.json",
         "{\"DEV\": \"__LINE__\", \"NODEID\": 16, \"OBJ_DICT\": [" + good + "]}",
         "gives the C symbol __LINE__, which is reserved to the compiler", true},
        {"a device name of the library's own", "n12.json",
         "{\"DEV\": \"_kr\", \"NODEID\": 16, \"OBJ_DICT\": [" + good + "]}",
         "gives the C symbol _KR, which is reserved", true},
        {"a C keyword as a data pointer", "n13.json",
         doc(obj("A", "\"0x2000\"", "CANOPEN_UNSIGNED8",
                 "\"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": 0, \"dataptr\": \"sizeof\"")),
         "\"dataptr\" 'sizeof' is a keyword of C"},
        {"a COB-ID the library does not define", "n14.json",
         doc(good, "\"RXPDO\": [{\"cobid\": \"CANOPEN_NOTHING\", \"transmission\": 255, \"mappings\": []}]"),
         "The COB-ID 'CANOPEN_NOTHING' of RXPDO 1", true},
        {"a COB-ID that C does not read", "n22.json",
         doc(good, "\"RXPDO\": [{\"cobid\": \"0x200 + (1\", \"transmission\": 255, \"mappings\": []}]"),
         "The COB-ID '0x200 + (1' of RXPDO 1", true},
        {"an EMCY with more strings than the first", "n15.json",
         doc(good, "\"EMCY_INDEX\": \"0x3000\", \"EMCY\": [{\"name\": \"E\", \"str\": [\"a\"]}, {\"name\": \"F\", "
                   "\"str\": [\"b\", \"c\"]}]"),
         "EMCY 'F' has 2 info strings, but each EMCY has room for 1"},
        {"a node id past 127", "n16.json", "{\"DEV\": \"Hostile\", \"NODEID\": 300, \"OBJ_DICT\": [" + good + "]}",
         "'NODEID' 300 is outside 1..127"},
        {"a key given twice", "n17.json", doc(good, "\"VENDORID\": 1, \"VENDORID\": 2"),
         "gives the key 'VENDORID' twice"},
        {"a second YAML document", "n18.yaml",
         "DEV: Hostile\nNODEID: 16\nOBJ_DICT:\n  - " + good + "\n---\nDEV: Other\n",
         "n18.yaml:5:1: several documents in one file"},
        {"an enumeration member whose value is no integer", "n19.json",
         doc(good, "\"DEFINES\": [{\"E\": [\"A = x\"]}]"),
         "Enumeration 'E' has a member that is no name, or no name '=' an integer"},
        {"an object with an empty name", "n20.json", doc(good + ", " + obj("", "\"0x2001\"")),
         "Object with an empty \"name\""},
        {"a transmission type the database does not know", "n21.json",
         doc(good, "\"RXPDO\": [{\"cobid\": \"0x200\", \"transmission\": \"SYNC\", \"mappings\": []}]"),
         "\"transmission\" of RXPDO 1 is 'SYNC'"},
        {"a later entry that makes an array a number", "n23.json",
         doc(array8("\"data\": [{\"name\": \"e\", \"default\": 7}]") +
             ", {\"name\": \"arr\", \"type\": \"CANOPEN_UNSIGNED8\"}"),
         "Object 'ARR': a later entry makes it a number, but it is an array"},
        {"string defines that name each other, as a data pointer", "n24.json",
         doc(obj("A", "\"0x2000\"", "CANOPEN_UNSIGNED8",
                 "\"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": 0, \"dataptr\": \"HOSTILE_P1\""),
             "\"DEFINES\": [{\"P1\": \"HOSTILE_P2\"}, {\"P2\": \"HOSTILE_P1\"}]"),
         "\"dataptr\" 'HOSTILE_P1' names string defines that name each other without end"},
        {"a string define that names itself", "n25.json", doc(good, "\"DEFINES\": [{\"SELF\": \"HOSTILE_SELF + 1\"}]"),
         "Define 'SELF' names itself through string defines", true},
        {"a YAML block scalar", "n26.yaml",
         "DEV: Hostile\nNODEID: 16\nOBJ_DICT:\n  - name: T\n    index: 0x2200\n    type: CANOPEN_STRING\n    "
         "permissions: CANOPEN_RO\n    stringsize: 20\n    default: |\n      hello\n    dataptr: \"0x100\"\n",
         "n26.yaml:9:14: a block scalar ('|')"},
        {"a number naming a define that is a text", "n27.json",
         doc(obj("A", "\"S\""), "\"DEFINES\": [{\"S\": \"hello\"}]"),
         "\"index\" 'S' names a define that is no number (it gives 'hello')"},
        {"a hexadecimal prefix without digits", "n28.json", doc(obj("A", "\"0x\"")), "\"index\" '0x' is no number"},
        // Once exported as NULL, "0", a default the limits refuse, or a key's default.
        {"a null data pointer", "z1.json",
         doc(obj("A", "\"0x2000\"", "CANOPEN_UNSIGNED8",
                 "\"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": 0, \"dataptr\": null")),
         "Object 'A': \"dataptr\" is null; it must name where the object's value lives"},
        {"an empty data pointer", "z2.yaml",
         "DEV: Hostile\nNODEID: 16\nOBJ_DICT:\n  - {name: A, index: 0x2000, type: CANOPEN_UNSIGNED8, permissions: "
         "CANOPEN_RW, subindex: 0, min: 0, max: 1, default: 0, dataptr: \"\"}\n",
         "Object 'A': \"dataptr\" is an empty text"},
        {"a string default that is no text", "z3.json", doc(str_obj("\"stringsize\": 8, \"default\": [\"x\"]")),
         "Object 'T': the string's \"default\" is an array, not a text"},
        {"a string default of false", "z4.yaml",
         "DEV: Hostile\nNODEID: 16\nOBJ_DICT:\n  - {name: T, index: 0x2200, type: CANOPEN_STRING, permissions: "
         "CANOPEN_RO, stringsize: 8, default: false, dataptr: t}\n",
         "Object 'T': the string's \"default\" is false, not a text"},
        {"a default outside its limits", "z5.json",
         doc(obj("A", "\"0x2000\"", "CANOPEN_UNSIGNED8", "\"subindex\": 0, \"min\": 1, \"max\": 5, \"default\": 9")),
         "Object 'A': \"default\" 9 is outside its limits 1..5"},
        {"a minimum above its maximum", "z6.json",
         doc(array8("\"data\": [{\"name\": \"a\", \"min\": 5, \"max\": 1, \"default\": 3}]")),
         "Object 'ARR A': \"min\" 5 is above its \"max\" 1"},
        {"a near-miss root key", "z7.json", doc(good, "\"PRODUCT_CODE\": 7"),
         "the document's root has the key \"PRODUCT_CODE\", which is not a key of the database but comes close to "
         "\"PRODUCTCODE\""},
        {"a near-miss object key", "z8.yaml",
         "DEV: Hostile\nNODEID: 16\nOBJ_DICT:\n  - name: A\n    index: 0x2000\n    type: CANOPEN_UNSIGNED8\n    "
         "permissions: CANOPEN_RW\n    subindex: 0\n    min: 0\n    max: 1\n    default: 0\n    dataptr: \"&A\"\n"
         "    data_typ: NONVOL_PARAM\n",
         "z8.yaml:13:5: object 'A' has the key \"data_typ\", which is not a key of the database but comes close to "
         "\"data_type\""},
        // A data pointer whose value is zero in any of C's spellings would export a null pointer.
        {"a zero data pointer (octal)", "p00.json",
         doc("{\"name\": \"Z\", \"index\": 8192, \"type\": \"CANOPEN_UNSIGNED8\", \"permissions\": \"CANOPEN_RO\", "
             "\"subindex\": 0, \"value\": 1, \"dataptr\": \"00\"}"),
         "Object 'Z': \"dataptr\" '0' is zero, a null pointer"},
        {"a zero data pointer (suffixed)", "p0l.json",
         doc("{\"name\": \"Z\", \"index\": 8192, \"type\": \"CANOPEN_UNSIGNED8\", \"permissions\": \"CANOPEN_RO\", "
             "\"subindex\": 0, \"value\": 1, \"dataptr\": \"0L\"}"),
         "Object 'Z': \"dataptr\" '0L' is zero, a null pointer"},
        {"a zero data pointer (negative number)", "pm0.json",
         doc("{\"name\": \"Z\", \"index\": 8192, \"type\": \"CANOPEN_UNSIGNED8\", \"permissions\": \"CANOPEN_RO\", "
             "\"subindex\": 0, \"value\": 1, \"dataptr\": -0}"),
         "is zero, a null pointer"},
        // An enumerated text written almost right would lose its meaning (the object's role in a save).
        {"a near-miss role", "role.json",
         doc(obj("R", "8192", "CANOPEN_UNSIGNED8",
                 "\"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": 0, \"data_type\": \"CAN-IF\"")),
         "Object 'R': \"data_type\" 'CAN-IF' is not a value the database knows but comes close to 'CAN_IF'"},
        // A key with an invisible or look-alike character would be passed over, its default taken.
        {"a key with a zero-width space", "zw.json", doc(good, "\"PRODUCT\u200bCODE\": 256"),
         "has the key \"PRODUCT<U+200B>CODE\", which holds the character <U+200B>"},
        {"a key with Cyrillic letters", "cy.json", doc(good, "\"PR\u041eDU\u0421TCODE\": 256"),
         "holds the character <U+041E>"},
    };
    // Every relative path below (files written, --db arguments, out/) resolves inside this
    // sandbox's folder.
    e2e::sandbox box;
    // The content file that c.json pulls in holds P at 0x12345, past 16 bits. Its own error makes
    // the including file fail with "Content file './part.json' has errors".
    box.write_file("part.json", "{\"content\": [" + obj("P", "\"0x12345\"") + "]}");
    // Declares the variables that the exported data pointers &A and &B name, so the generated
    // source compiles when it reaches this header through -Ifw.
    box.write_file("fw/main.h", "extern unsigned char A, B;\n");
    // The export folder exists before any run, so the snapshot and every comparison look at the
    // same folder.
    std::filesystem::create_directories(box.path("out"));
    // The same document without its faults loads and exports, with numbers past 31 bits kept whole
    // in JSON and YAML alike; an earlier export of it is what every refusal must leave alone.
    box.write_file("good.json", doc(good + ", " +
                                        obj("B", "8192", "CANOPEN_UNSIGNED32",
                                            "\"subindex\": 1, \"min\": 0, \"max\": 4294967295, \"default\": 0"),
                                    "\"PRODUCTCODE\": 4294967295"));
    // The same PRODUCTCODE, 4294967295, as a plain YAML scalar, to check that the YAML reader also
    // keeps a value past 31 bits whole.
    box.write_file("good.yaml", "DEV: Hostile\nNODEID: 16\nPRODUCTCODE: 4294967295\nOBJ_DICT:\n  - " + good + "\n");
    // good.json is exported last, so out/ ends up holding its export. That export is the one
    // checked for B and snapshotted below.
    for (const char *file : {"good.yaml", "good.json"}) {
        e2e::result cc = export_and_compile(box, file);
        EXPECT_TRUE(cc.exited(0)) << file << ":\n" << cc.err;
        // The header is read after each export because each export replaces it.
        std::string h = box.read_file("out/hostile.h");
        EXPECT_NE(h.find("HOSTILE_PRODUCT_CODE"), std::string::npos);
        // The product code must appear in the header as 0xffffffff at the end of a line, that is,
        // the full 32-bit value as written in the document.
        EXPECT_NE(h.find(" 0xffffffff\n"), std::string::npos) << file << ":\n" << h;
    }
    // Only good.json defines B, with max 4294967295, so this checks that out/ holds the JSON
    // export.
    EXPECT_NE(box.read_file("out/hostile.h").find("HOSTILE_B_MAX"), std::string::npos);
    // A map from file name to contents. Comparing it later catches any file that was added,
    // removed or rewritten.
    const auto before = e2e::folder_files(box.path("out"));

    for (const hostile &h : cases) {
        // Each row has its own file name. c.json additionally relies on part.json, written
        // earlier.
        box.write_file(h.file, h.text);
        e2e::options o;
        // Bounds each run, which matters for rows such as the 2000-layer nesting, so that a row
        // that never returns cannot stall the whole test.
        o.timeout_ms = 20000;
        // Same destinations and export name as the good export, so any output written by a refused
        // run would land on the snapshotted files.
        e2e::result r = box.krcan({"--srcdest", "out", "--incdest", "out", "--db", h.file, "--export", "hostile"}, o);
        // Status 1 is required, not just a nonzero status, so a crash or timeout counts as a
        // failure.
        EXPECT_TRUE(r.exited(1)) << h.what << ":\n" << r.out << r.err;
        EXPECT_NE(r.err.find(h.says), std::string::npos) << h.what << ":\n" << r.err;
        // Rows refused at export pass the db command and print the parse-success line. All other
        // rows must fail in db and never print that line. These two checks tell the two stages
        // apart.
        EXPECT_EQ(r.out.find("command 'db' returned with FALSE") == std::string::npos, h.at_export) << h.what;
        EXPECT_EQ(r.out.find("Database parsed succesfully") != std::string::npos, h.at_export) << h.what;
        // No row, at either stage, may reach the end of the export.
        EXPECT_EQ(r.out.find("Exporting done"), std::string::npos) << h.what;
        // Rows that left out/ untouched go straight to the next row.
        if (e2e::folder_files(box.path("out")) == before) continue;
        ADD_FAILURE() << h.what << ": the export folder changed";
        // Restores the snapshot, so one row's leftover files cannot make later rows fail or pass.
        std::filesystem::remove_all(box.path("out")); // so that the next row is judged on its own
        for (const auto &[name, text] : before) box.write_file("out/" + name, text);
    }
}

// What was once cut, wrapped or failed with an export written: legitimate documents export with
// status 0 and mean what they say; a pair of files whose second cannot be placed leaves the first.
TEST(DbHostile, LegitimateDocumentsExportAsWrittenAndAPairIsPlacedWhole)
{
    // Exports one document full of values that are easy to misread, compiles and runs a program
    // that prints them, and then checks two exports that must fail without leaving files behind.
    e2e::sandbox box;
    // Declares every data pointer target that ok.json names, with t and arr sized to their
    // stringsize 40 and three data elements.
    box.write_file("fw/main.h", "extern unsigned char A, B, t[40], arr[3], mode;\n");
    // out and three exist before their runs. The folder two is created later by writing its old
    // header.
    for (const char *d : {"out", "three"}) std::filesystem::create_directories(box.path(d));
    const std::string objects =
        obj("mode", "\"0x2000\"", "CANOPEN_UNSIGNED8",
            "\"subindex\": 0, \"min\": 0, \"max\": 1, \"default\": \"MODE_EXTRA_Y\"") +
        ", " +
        obj("B", "\"0x2001\"", "CANOPEN_UNSIGNED32",
            "\"subindex\": 0, \"min\": 0, \"max\": \"BIG\", \"default\": 0, \"comment\": \"x\", \"note\": 1, \"id\": 2") +
        ", " +
        obj("A", "\"0x2002\"", "CANOPEN_SIGNED32",
            "\"subindex\": 0, \"min\": \"-0x80000000\", \"max\": 0, \"default\": 0") +
        ", " + array8("\"data\": [10, 20, \"0x1E\"]") + ", " +
        str_obj("\"stringsize\": 40, \"default\": \"say \\\"hi\\\" a?\?(b?\?=c?\?/ \\\\\"") +
        // A string's default is its text as written; only a define's exact name stands for it.
        ", {\"name\": \"U\", \"index\": \"0x2300\", \"type\": \"CANOPEN_STRING\", \"permissions\": "
        "\"CANOPEN_RO\", \"stringsize\": 8, \"default\": \"0x1A2B\", \"dataptr\": \"0x100\"}, {\"name\": \"W\", \"index\": "
        "\"0x2301\", \"type\": \"CANOPEN_STRING\", \"permissions\": \"CANOPEN_RO\", \"stringsize\": 8, \"default\": "
        "\"mode_x\", \"dataptr\": \"0x100\"}, {\"name\": \"V\", \"index\": \"0x2302\", \"type\": "
        "\"CANOPEN_STRING\", \"permissions\": \"CANOPEN_RO\", \"stringsize\": 8, \"default\": \"PAD\", \"dataptr\": \"0x100\"}";
    // String defines that read as numbers are numbers with their sign; one C does not read as a
    // number is a text.
    box.write_file(
        "ok.json",
        doc(objects,
            "\"REV\": \"B\", \"DEFINES\": [{\"name\": \"MODE\", \"value\": [\"X\"]}, {\"name\": \"MODE_EXTRA\", "
            "\"value\": [\"X\", \"Y\"]}, {\"BIG\": 4294967295}, {\"NEG\": \"-0x80000000\"}, "
            "{\"PAD\": \"12kg\"}]"));
    // A node id given before --db holds over the document's, and the run says so.
    e2e::options terminal; // errors show in red there
    // Runs the tool on a pseudo-terminal, so it writes the colour codes it would show a user.
    terminal.pty = true;
    // The -n 0x20 given before --db sets node id 32 over the document's 16. HOSTILE_NODEID must
    // then print 32.
    e2e::result r =
        box.krcan({"-n", "0x20", "--srcdest", "out", "--incdest", "out", "--db", "ok.json", "--export", "h"}, terminal);
    ASSERT_TRUE(r.exited(0)) << r.out;
    // The escape sequence is bold red. The notes about annotation keys must not be shown as
    // errors.
    EXPECT_EQ(r.out.find("\033[1m\033[31m"), std::string::npos) << r.out;
    // Keys that are no misspelling of the format's annotate the document: each is left out and told.
    for (const char *key : {"REV", "comment", "note", "id"})
        EXPECT_NE(r.err.find(std::string("the key \"") + key + "\""), std::string::npos) << key << "\n" << r.err;
    // The tool reports the override, giving both numbers in decimal.
    EXPECT_NE(r.out.find("The node id 32 given before --db holds over the document's 16."), std::string::npos) << r.out;
    // The program includes the generated source h.c directly and defines the variables that main.h
    // only declares, so it links. It prints each value in question, separated by '|', and then
    // walks hostile_arr_defaults.
    box.write_file(
        "p.c",
        "#include <stdio.h>\n#include \"h.c\"\nunsigned char A, B, t[40], arr[3], mode;\nint main(void) {\n"
        "    printf(\"%d %lld %lld %lld %s %d %s|\", HOSTILE_MODE_DEFAULT, (long long)HOSTILE_B_MAX,\n"
        "           (long long)HOSTILE_A_MIN, (long long)HOSTILE_NEG, HOSTILE_PAD, HOSTILE_NODEID,\n"
        "           HOSTILE_T_DEFAULT);\n"
        "    printf(\"%s %s %s|\", HOSTILE_U_DEFAULT, HOSTILE_W_DEFAULT, HOSTILE_V_DEFAULT);\n"
        "    for (unsigned i = 0; i < hostile_arr_defaults_size(); i++) printf(\" %u\", hostile_arr_defaults[i]);\n"
        "    return 0;\n}\n");
    // Unlike export_and_compile, this compiles and links, so every symbol the generated source
    // uses must be defined.
    e2e::result cc = box.run(e2e::on_path("gcc"),
                             {"-std=c11", "-Wall", "-Wextra", "-Werror", "-I" KR_SOURCE_DIR "/hal/kr_hal/inc", "-Ifw",
                              "-Iout", "-DCONFIG_CANOPEN_RXPDO_COUNT=0", "-DCONFIG_CANOPEN_TXPDO_COUNT=0", "p.c", "-o",
                              "p"});
    ASSERT_TRUE(cc.exited(0)) << cc.err;
    // Trace: MODE_EXTRA_Y gives 1. BIG gives 4294967295. "-0x80000000" gives -2147483648 for both
    // A's min and NEG. PAD's "12kg" is not a number to C, so it stays the text 12kg. Node id 32.
    // T's text comes out verbatim. U "0x1A2B" and W "mode_x" stay as written, while V "PAD"
    // becomes 12kg. "0x1E" gives 30.
    EXPECT_EQ(box.run(box.path("p").string(), {}).out,
              "1 4294967295 -2147483648 -2147483648 12kg 32 say \"hi\" a?\?(b?\?=c?\?/ \\|0x1A2B mode_x 12kg| 10 20 "
              "30");

    // The source cannot be placed (its name is a folder): the header it replaced comes back.
    box.write_file("two/h.h", "old header\n");
    // A folder named h.c keeps the source from being written, after the header two/h.h has already
    // been replaced.
    std::filesystem::create_directories(box.path("two/h.c"));
    // Same document as before. Only the destination differs, so the failure comes from placing the
    // source.
    r = box.krcan({"--srcdest", "two", "--incdest", "two", "--db", "ok.json", "--export", "h"});
    EXPECT_TRUE(r.exited(1)) << r.out;
    // The header that was replaced must come back with its old contents.
    EXPECT_EQ(box.read_file("two/h.h"), "old header\n");
    // Exactly h.h and the h.c folder remain, so no temporary or partial file is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(box.path("two")), {}), 2) << "no stray files";
    // A name whose header the source would include in place of the firmware's own.
    r = box.krcan({"--srcdest", "three", "--incdest", "three", "--db", "ok.json", "--export", "main"});
    // Exporting as main would produce three/main.h, which the source's include of main.h could
    // pick up through -Iout instead of the firmware's header.
    EXPECT_TRUE(r.exited(1));
    // The refusal happens before anything is written, so not even the header appears.
    EXPECT_FALSE(std::filesystem::exists(box.path("three/main.h")));
}

// A package's database reads no file outside the package, and a device whose node id cannot be
// one is refused rather than dropped.
TEST(DbHostile, PackagesKeepTheirContentInsideAndBadNodeIdsFail)
{
    // Builds two packages that differ only in their database, then loads one that reaches outside
    // itself and one with node ids out of range.
    e2e::sandbox box;
    // A real, valid content file placed outside any package. Refusing the escaping package
    // therefore depends on the path alone, not on a missing file.
    box.write_file("tmp/x/outside.json", "{\"content\": [" + obj("OUT", "\"0x2001\"") + "]}");
    // The content path climbs out of the package's own folder.
    const std::string escaping = doc(obj("A", "\"0x2000\"") + ", {\"content\": \"../x/outside.json\"}");
    // Each zip holds a krdev.json manifest that names db.json as its database. The first letter
    // picks the database: the plain document for p.krdev, the escaping one for esc.krdev.
    for (const char *name : {"p.krdev", "esc.krdev"})
        ASSERT_TRUE(
            pkgtest::write_zip(box.path(name).string(),
                               {pkgtest::file("krdev.json", "{\"DATABASE\": \"db.json\", \"VERSION\": \"1\"}"),
                                pkgtest::file("db.json", name[0] == 'p' ? doc(obj("A", "\"0x2000\"")) : escaping)}));
    // Loading esc.krdev must fail as a whole rather than load without the outside content.
    e2e::result r = box.krcan({"--dev", "esc.krdev"});
    EXPECT_TRUE(r.exited(1)) << r.out;
    // The summary names both the package and its database file.
    EXPECT_NE(r.err.find("ERROR: failed to add device package 'esc.krdev': its database 'db.json' was refused.\n"),
              std::string::npos)
        << r.err;
    // The database's own load runs without its usual output, yet the refusal reason still reaches
    // stderr, with the path shown relative to "./".
    EXPECT_NE(r.err.find("was refused: Content file './../x/outside.json' lies outside the package"), std::string::npos)
        << "the silenced load still says why:\n"
        << r.err;
    // The node id follows the package after ':'. 200 is past 127 and 0 is below 1, and both must
    // end the run with status 1 instead of being dropped.
    for (const char *arg : {"p.krdev:200", "p.krdev:0"}) {
        r = box.krcan({"--dev", arg});
        EXPECT_TRUE(r.exited(1)) << arg << ":\n" << r.out;
        // The message quotes the argument exactly as given, with package name and node id.
        EXPECT_NE(r.err.find("invalid node id in '" + std::string(arg) + "' for --dev"), std::string::npos) << r.err;
    }
    // 0x10, which is 16 in hexadecimal, is a valid node id, so the same package loads once its
    // number is in range.
    EXPECT_TRUE(box.krcan({"--dev", "p.krdev:0x10"}).exited(0));
}

} // namespace
