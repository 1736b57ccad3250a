// The joystick configuration: reading what people write, round trips in both formats, the folder of a
// system package and saving into the package itself.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "joystick/joystick.h"
#include "read_all.h"
#include "system/package.h"
#include "system/package_builder.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own new directory from mkdtemp, and TearDown removes it with everything
// inside.
struct JoystickConf : ::testing::Test {
    fs::path root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kr_jsconf.XXXXXX";
        // An ASSERT in SetUp ends the test before its body runs if the directory cannot be made.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }

    std::string write(const std::string &name, const std::string &text)
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(root / name) << text;
        return (root / name).string();
    }
};

// Lists the entry names of a zip package with libarchive; an archive that cannot be opened yields
// an empty set, and the reader is freed either way.
std::set<std::string> zip_names(const std::string &zip)
{
    std::set<std::string> names;
    struct archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, zip.c_str(), 10240) == ARCHIVE_OK) {
        struct archive_entry *e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.insert(archive_entry_pathname(e));
    }
    archive_read_free(a);
    return names;
}

// Builds a configuration in which every slot is in use, with values that differ from slot to slot,
// so a round trip that swaps or drops a field shows up.
joystick_conf_st full_conf(const std::string &tag)
{
    joystick_conf_st c;
    joystick_conf_reset(&c);
    // snprintf keeps each built string within its field, however long the string is, so the stored
    // text is what a round trip must reproduce.
    std::snprintf(c.name, sizeof c.name, "%s", (tag + std::string(63, 'n')).c_str());
    for (uint32_t i = 0; i < JOYSTICK_SLOT_COUNT; i++) {
        joystick_slot_st &s = c.slots[i];
        // 1 + (i * 3) % 127 keeps every node id within 1 to 127.
        s.nodeid = static_cast<uint8_t>(1 + (i * 3) % 127);
        std::string dev = "dev" + std::to_string(i) + std::string(63, 'd');
        std::string obj = "obj " + std::to_string(i) + std::string(95, 'o');
        std::snprintf(s.device, sizeof s.device, "%s", dev.c_str());
        std::snprintf(s.object, sizeof s.object, "%s", obj.c_str());
        s.mindex = static_cast<uint16_t>(0x2000 + i);
        s.sindex = static_cast<uint8_t>(i);
        // Sizes cycle through 1, 2 and 4 bytes, and offset 8 - size puts each value at the end of
        // 8 data bytes.
        s.size = i % 3 == 0 ? 1 : i % 3 == 1 ? 2 : 4;
        s.is_signed = i % 2;
        s.cobid = static_cast<uint16_t>(0x180 + i);
        s.offset = static_cast<uint8_t>(8 - s.size);
        // Axis slots carry min and max, with max close to INT32_MAX; button slots carry a
        // threshold of i - 20, negative for the lower slots.
        if (i < JOYSTICK_AXIS_COUNT) {
            s.min = -static_cast<int32_t>(i) * 1000 - 7;
            s.max = INT32_MAX - static_cast<int32_t>(i);
        } else {
            s.threshold = static_cast<int32_t>(i) - 20;
        }
        s.invert = i % 4 == 1;
    }
    return c;
}

// Compares field by field, axis slots on min and max and button slots on threshold, matching the
// fields full_conf sets; SCOPED_TRACE names the slot in any failure.
void expect_same(const joystick_conf_st &a, const joystick_conf_st &b)
{
    EXPECT_STREQ(a.name, b.name);
    for (uint32_t i = 0; i < JOYSTICK_SLOT_COUNT; i++) {
        const joystick_slot_st &x = a.slots[i], &y = b.slots[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(x.nodeid, y.nodeid);
        EXPECT_STREQ(x.device, y.device);
        EXPECT_STREQ(x.object, y.object);
        EXPECT_EQ(x.mindex, y.mindex);
        EXPECT_EQ(x.sindex, y.sindex);
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(x.is_signed, y.is_signed);
        EXPECT_EQ(x.cobid, y.cobid);
        EXPECT_EQ(x.offset, y.offset);
        if (i < JOYSTICK_AXIS_COUNT) {
            EXPECT_EQ(x.min, y.min);
            EXPECT_EQ(x.max, y.max);
        } else {
            EXPECT_EQ(x.threshold, y.threshold);
        }
        EXPECT_EQ(x.invert, y.invert);
    }
}

} // namespace

TEST_F(JoystickConf, ReadingTakesWhatPeopleWriteAndDropsWhatDoesNotFit)
{
    // The document mixes the accepted spellings of numbers, hex, octal and decimal strings, plain
    // numbers and a boolean, with entries that must be rejected.
    std::string p = write("j.json", R"({"NAME": "pit",
      "AXES": [
        {"AXIS": "x", "NODEID": "0x10", "COBID": "0x190", "OFFSET": 0, "TYPE": "UINT16", "MIN": -5, "MAX": 5, "INVERT": true},
        {"AXIS": "Slider2", "NODEID": 16, "COBID": 400},
        {"AXIS": "rz", "NODEID": "16", "COBID": 1, "TYPE": "CANOPEN_SIGNED8", "OFFSET": 7},
        {"AXIS": "ry", "NODEID": "010", "COBID": 2047},
        {"AXIS": "rx", "NODEID": true, "COBID": 5},
        {"AXIS": "W", "NODEID": 2, "COBID": 5},
        {"AXIS": "Y", "NODEID": 200, "COBID": 5},
        {"AXIS": "Z", "NODEID": "0x110", "COBID": 5}
      ],
      "BUTTONS": [
        {"BUTTON": 0, "NODEID": 2, "COBID": 5},
        {"BUTTON": 33, "NODEID": 2, "COBID": 5},
        {"BUTTON": 32, "NODEID": 3, "COBID": "0x183", "OFFSET": 3, "THRESHOLD": 40},
        {"BUTTON": 1, "NODEID": 4, "COBID": 0},
        {"BUTTON": 2, "NODEID": 4, "COBID": "0x800"},
        {"BUTTON": 3, "NODEID": 4, "COBID": "0x10180"},
        {"BUTTON": 4, "NODEID": 4, "COBID": 5, "TYPE": "CANOPEN_UNSIGNED32", "OFFSET": 5},
        {"BUTTON": 5, "NODEID": 4, "COBID": 5, "OFFSET": 260, "TYPE": "CANOPEN_UNSIGNED8"},
        {"BUTTON": 6, "NODEID": 4, "COBID": 5, "OFFSET": -1, "TYPE": "CANOPEN_UNSIGNED8"}
      ]})");
    joystick_conf_st c;
    testing::internal::CaptureStderr();
    // Skipped entries do not fail the read; they are reported on stderr and the rest is still
    // used.
    ASSERT_TRUE(joystick_conf_read(&c, p.c_str()));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("unknown axis 'W' skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("button 0 is out of the range 1 ... 32, skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("button 33 is out of the range 1 ... 32, skipped"), std::string::npos) << out;
    EXPECT_STREQ(c.name, "pit");

    // Axis x is slot 0: the string 0x10 is read as hex, and UINT16 gives a 2-byte unsigned value.
    const joystick_slot_st &x = c.slots[0];
    EXPECT_EQ(x.nodeid, 16);
    EXPECT_EQ(x.cobid, 0x190);
    EXPECT_EQ(x.size, 2);
    EXPECT_FALSE(x.is_signed) << "UINT16 holds 16 but not SIGNED";
    EXPECT_EQ(x.min, -5);
    EXPECT_EQ(x.max, 5);
    EXPECT_TRUE(x.invert);
    // Slider2 is slot 7; with no TYPE, MIN, MAX or INVERT it gets a 4-byte signed value, the range
    // 0 to 1000 and no inversion.
    const joystick_slot_st &s2 = c.slots[7];
    EXPECT_EQ(s2.nodeid, 16);
    EXPECT_EQ(s2.size, 4) << "no TYPE: signed 32-bit";
    EXPECT_TRUE(s2.is_signed);
    EXPECT_EQ(s2.min, 0);
    EXPECT_EQ(s2.max, 1000);
    EXPECT_FALSE(s2.invert);
    // rz, slot 5, takes a decimal string and a 1-byte type at offset 7, the last of the 8 bytes.
    EXPECT_EQ(c.slots[5].nodeid, 16);
    EXPECT_EQ(c.slots[5].offset, 7);
    EXPECT_EQ(c.slots[4].nodeid, 8) << "a leading 0 is octal";
    EXPECT_EQ(c.slots[3].nodeid, 1) << "true is node 1";
    // Y and Z name nodes 200 and 0x110, so their slots keep node 0, which marks a slot unused.
    EXPECT_EQ(c.slots[1].nodeid, 0) << "node 200 is out of range";
    EXPECT_EQ(c.slots[2].nodeid, 0) << "node 0x110 must not be cut to 0x10";

    // Button n lands in slot 7 + n, after the axis slots, so button 32 is slot 39.
    const joystick_slot_st &b32 = c.slots[39];
    EXPECT_EQ(b32.nodeid, 3);
    EXPECT_EQ(b32.cobid, 0x183);
    EXPECT_EQ(b32.offset, 3);
    EXPECT_EQ(b32.threshold, 40);
    // Buttons 1 to 6 each carry a COBID, or an OFFSET with its TYPE, that does not fit, so none of
    // them gets a node id.
    for (int b = 1; b <= 6; b++) EXPECT_EQ(c.slots[7 + b].nodeid, 0) << "button " << b;
    EXPECT_EQ(c.slots[7 + 4].cobid, 5) << "an invalid slot keeps what was read";
    for (int b = 7; b <= 31; b++) EXPECT_EQ(c.slots[7 + b].nodeid, 0);
    // One valid slot is enough for the configuration to count as used.
    EXPECT_TRUE(joystick_conf_is_used(&c));

    // A document that cannot be read leaves a reset configuration and names the parser's error.
    std::string bad = write("bad.json", "{\"NAME\": \"x\", \"AXES\": [");
    EXPECT_FALSE(joystick_conf_read(&c, bad.c_str()));
    out = joystick_conf_read_failure();
    // The message starts with the path and goes on with a non-empty reason from the parser; the
    // configuration is reset to the default name and counts as unused.
    EXPECT_EQ(out.rfind("Failed to read the joystick configuration '" + bad + "': ", 0), 0u) << out;
    EXPECT_GT(out.size(), ("Failed to read the joystick configuration '" + bad + "': ").size()) << out;
    EXPECT_STREQ(c.name, JOYSTICK_DEFAULT_NAME);
    EXPECT_FALSE(joystick_conf_is_used(&c));
}

TEST_F(JoystickConf, FullConfigurationsRoundTripInBothFormatsAndEmptyOnesWriteEmptyArrays)
{
    // The file extension picks the format, and a.YML shows the check ignores case.
    for (const char *name : {"a.json", "a.yaml", "a.YML"}) {
        SCOPED_TRACE(name);
        joystick_conf_st c = full_conf(name), back;
        std::string p = (root / name).string();
        ASSERT_TRUE(joystick_conf_write(&c, p.c_str()));
        ASSERT_TRUE(joystick_conf_read(&back, p.c_str()));
        expect_same(c, back);
    }
    joystick_conf_st empty;
    joystick_conf_reset(&empty);
    std::string p = (root / "e.json").string();
    ASSERT_TRUE(joystick_conf_write(&empty, p.c_str()));
    // A reset configuration still writes the AXES key with an empty array, and no slot entries at
    // all, as the missing NODEID shows.
    std::string text = read_all(p);
    EXPECT_NE(text.find("\"AXES\""), std::string::npos) << text;
    EXPECT_NE(text.find("[]"), std::string::npos) << text;
    EXPECT_EQ(text.find("NODEID"), std::string::npos) << text;
}

TEST_F(JoystickConf, FolderPrefersJsonAndAFailedWriteKeepsTheYamlDocument)
{
    joystick_conf_st a = full_conf("json"), b = full_conf("yaml");
    ASSERT_TRUE(joystick_conf_write(&a, (root / "joystick.json").c_str()));
    ASSERT_TRUE(joystick_conf_write(&b, (root / "joystick.yaml").c_str()));
    uint32_t gen = joystick_get_generation();
    // With both documents in the folder the JSON one is loaded, and a successful load raises the
    // generation by one.
    ASSERT_TRUE(joystick_load_from_dir(root.c_str()));
    EXPECT_EQ(joystick_get_generation(), gen + 1);
    EXPECT_STREQ(joystick_get_conf()->name, a.name);

    // Folder with only the YAML document and a folder in the JSON document's place: the write fails
    // and the YAML document is still there.
    fs::remove(root / "joystick.json");
    // A directory now stands where the JSON document would be written, so the write must fail.
    fs::create_directories(root / "joystick.json" / "inside");
    joystick_set_conf(&a);
    testing::internal::CaptureStdout();
    char name[32] = "";
    EXPECT_FALSE(joystick_write_to_dir(root.c_str(), name, sizeof name));
    // The captured stdout is discarded; capturing it only keeps the test output quiet.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(root / "joystick.yaml"));
    fs::remove_all(root / "joystick.json");
    // With the JSON path cleared, loading the folder falls back to the YAML document.
    ASSERT_TRUE(joystick_load_from_dir(root.c_str()));
    EXPECT_STREQ(joystick_get_conf()->name, b.name);

    // A good write replaces the YAML ones.
    std::ofstream(root / "joystick.yml") << "NAME: old\n";
    // The write saves the active configuration, b since the load above, as joystick.json, reports
    // that name in the buffer and removes both YAML spellings.
    ASSERT_TRUE(joystick_write_to_dir(root.c_str(), name, sizeof name));
    EXPECT_STREQ(name, "joystick.json");
    EXPECT_FALSE(fs::exists(root / "joystick.yaml"));
    EXPECT_FALSE(fs::exists(root / "joystick.yml"));

    // An unusable document leaves the active configuration alone.
    std::ofstream(root / "joystick.json") << "{\"AXES\": [";
    gen = joystick_get_generation();
    testing::internal::CaptureStderr();
    // Loading fails with a warning on stderr, the generation stays the same and b stays active.
    EXPECT_FALSE(joystick_load_from_dir(root.c_str()));
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_NE(warned.find("; the joystick configuration is skipped.\n"), std::string::npos) << warned;
    EXPECT_EQ(joystick_get_generation(), gen);
    EXPECT_STREQ(joystick_get_conf()->name, b.name);
}

TEST_F(JoystickConf, SavingIntoASystemPackage)
{
    std::string pkg = (root / "m.krsys").string();
    fs::path dir = root / "x";
    fs::create_directories(dir);
    // The extracted folder and the package start with the same two files, a system document and an
    // old YAML joystick document.
    std::ofstream(dir / "krsys.json") << "{\"DEVS\": []}";
    std::ofstream(dir / "joystick.yaml") << "NAME: old\n";
    ASSERT_TRUE(pkgtest::write_zip(pkg, {pkgtest::file("krsys.json", "{\"DEVS\": []}"),
                                         pkgtest::file("joystick.yaml", "NAME: old\n")}));
    system_st sys{};
    std::snprintf(sys.filepath, sizeof sys.filepath, "%s", pkg.c_str());
    std::snprintf(sys.extract_dir, sizeof sys.extract_dir, "%s", dir.c_str());
    // Saving is refused while sys.loaded is false.
    EXPECT_FALSE(joystick_save_to_system(&sys)) << "not loaded";
    sys.loaded = true;

    joystick_conf_st c = full_conf("pkg");
    joystick_set_conf(&c);
    testing::internal::CaptureStdout();
    // The save writes joystick.json into the package in place of joystick.yaml and prints the
    // package's canonical path.
    ASSERT_TRUE(joystick_save_to_system(&sys));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Saved the joystick configuration into '" + fs::canonical(pkg).string() + "'."),
              std::string::npos)
        << out;
    EXPECT_EQ(zip_names(pkg), (std::set<std::string>{"krsys.json", "joystick.json"}));
    fs::path back = root / "back";
    fs::create_directories(back);
    // Extracting into a separate folder and reading the document back checks the saved content,
    // not only the entry name.
    ASSERT_TRUE(archive_extract(pkg.c_str(), back.c_str()));
    joystick_conf_st reread;
    ASSERT_TRUE(joystick_conf_read(&reread, (back / "joystick.json").c_str()));
    expect_same(c, reread);

    // Unused: every joystick document goes, from the folder and the package.
    std::ofstream(dir / "joystick.yml") << "NAME: stray\n";
    // A stray joystick.yml is put into both the folder and the package, so the removal must cover
    // every joystick spelling.
    ASSERT_TRUE(archive_put_file(pkg.c_str(), dir.c_str(), "joystick.yml"));
    joystick_conf_st empty;
    joystick_conf_reset(&empty);
    // A reset configuration counts as unused, so saving it removes the joystick documents instead
    // of writing one.
    joystick_set_conf(&empty);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(joystick_save_to_system(&sys));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Removed the joystick configuration from"), std::string::npos) << out;
    EXPECT_EQ(zip_names(pkg), (std::set<std::string>{"krsys.json"}));
    EXPECT_FALSE(fs::exists(dir / "joystick.json"));
    EXPECT_FALSE(fs::exists(dir / "joystick.yml"));

    // A document that cannot be deleted ends the removal with false instead of looping.
    fs::create_directories(dir / "joystick.yml" / "sub");
    // A directory named joystick.yml cannot be deleted as a file; the save returns false, names
    // that file in its output and prints no removal message.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(joystick_save_to_system(&sys));
    out = (testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr());
    EXPECT_NE(out.find("joystick.yml"), std::string::npos) << out;
    EXPECT_EQ(out.find("Removed the joystick"), std::string::npos) << out;
    fs::remove_all(dir / "joystick.yml");

    // A package that moved away.
    fs::rename(pkg, root / "moved.krsys");
    // The full configuration is made active again so the save has something to write.
    joystick_set_conf(&c);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(joystick_save_to_system(&sys));
    out = testing::internal::GetCapturedStderr();
    // sys.filepath still holds the old path, and the message quotes it.
    EXPECT_NE(out.find("The system file '" + pkg + "' is gone; the joystick configuration was not saved into it."),
              std::string::npos)
        << out;
}
