// The system model: node-id postfixes and lists, adding and removing devices, snapshots around a
// queued step, the forced node id, and the path helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "run/commands.h"
#include "database/db.h"
#include "run/main.h"
#include "system/system.h"

namespace {

// Fixture that puts the shared dev state back to a known start before each test: an empty system,
// no node id selected in the database, and no non-option arguments left from an earlier test.
struct SystemTest : ::testing::Test {
    void SetUp() override
    {
        system_reset(&dev.system);
        // Clears the selected id and both its set and forced flags, which later tests read back
        // through db_get_nodeid_state and db_get_nodeid.
        db_set_nodeid_state(&dev.db, 0, false, false);
        dev.argv_count = 0;
        dev.nonopt_argv = nullptr;
    }
};

// Runs cmdline_parse_nodeid_arg into a buffer prefilled with 'X' and returns its text, so an empty
// result shows that the parser wrote the terminator itself rather than leaving the buffer
// untouched.
std::string parse_arg(const char *text, uint8_t *id, bool *ok, uint32_t size = 1024)
{
    // A size of 0 still allocates one byte so data() has storage, while the parser is passed the
    // original 0.
    std::vector<char> path(size ? size : 1, 'X');
    *ok = cmdline_parse_nodeid_arg(text, path.data(), size, id);
    return std::string(path.data());
}

TEST(SystemParse, NodeIdPostfixOnOneArgument)
{
    // id starts at 99 and ok at false so each expectation shows that the call wrote both.
    uint8_t id = 99;
    bool ok = false;
    // The tail after the colon becomes the id and the path ends before that colon; 0x14 is 20.
    EXPECT_EQ(parse_arg("dir/a.krdev:0x14", &id, &ok), "dir/a.krdev");
    EXPECT_TRUE(ok);
    EXPECT_EQ(id, 0x14);
    EXPECT_EQ(parse_arg("a.krdev:127", &id, &ok), "a.krdev");
    EXPECT_TRUE(ok);
    EXPECT_EQ(id, 127);
    // "017" is read as octal: 1*8+7 = 15.
    EXPECT_EQ(parse_arg("a.krdev:017", &id, &ok), "a.krdev");
    EXPECT_EQ(id, 15) << "leading 0 is octal";

    // Out of range: refused, the path still ends before the colon.
    for (const char *bad :
         {"a.krdev:200", "a.krdev:0", "a.krdev:0x80", "a.krdev:-5", "a.krdev:99999999999999999999999"}) {
        // Resetting id to 99 on each pass shows that a refused postfix still writes id, as 0,
        // instead of leaving the old value.
        id = 99;
        EXPECT_EQ(parse_arg(bad, &id, &ok), "a.krdev") << bad;
        EXPECT_FALSE(ok) << bad;
        EXPECT_EQ(id, 0) << bad;
    }

    // Not a number: no postfix, the colon stays in the path.
    for (const char *keep : {"C:\\dev\\a.krdev", "host:abc", "a.krdev:0x", "a.krdev:", "plain.krdev", ""}) {
        // Here the whole text is the path, ok stays true and id is 0; a drive-letter colon
        // followed by text is not taken as a postfix, and "0x" alone is not a number.
        id = 99;
        EXPECT_EQ(parse_arg(keep, &id, &ok), keep) << keep;
        EXPECT_TRUE(ok) << keep;
        EXPECT_EQ(id, 0) << keep;
    }

    // A path that does not fit is refused, never cut: cut, it would name another file.
    EXPECT_EQ(parse_arg("abcdefgh:0x10", &id, &ok, 5), "");
    // With size 5, "abcdefgh" needs 9 bytes with its terminator, so the parse fails and the buffer
    // holds an empty string rather than "abcd".
    EXPECT_FALSE(ok);
    // 1023 characters plus the terminator exactly fill the 1024-byte buffer, the longest path that
    // fits.
    std::string longpath(1023, 'p');
    EXPECT_EQ(parse_arg((longpath + ":5").c_str(), &id, &ok, 1024).size(), 1023u);
    EXPECT_TRUE(ok);
    // With ".other" the path grows to 1029 characters, which does not fit, so the result is empty
    // and ok false.
    EXPECT_EQ(parse_arg((longpath + ".other:5").c_str(), &id, &ok, 1024), "");
    EXPECT_FALSE(ok);
    // A null buffer of size 0 still lets the call succeed on "a:5", so a caller may ask for the id
    // alone.
    EXPECT_TRUE(cmdline_parse_nodeid_arg("a:5", nullptr, 0, &id));
}

TEST(SystemParse, NodeIdLists)
{
    char path[64];
    uint8_t list[4] = {};
    // count starts at 99 so each call is seen to overwrite it.
    uint32_t count = 99;

    // Each ":id" after the path adds one entry in written order, 0xd then 0x7, up to the capacity
    // of 4.
    ASSERT_TRUE(cmdline_parse_nodeid_list("params.yml:0xd:0x7", path, sizeof path, list, 4, &count));
    EXPECT_STREQ(path, "params.yml");
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0], 0xd);
    EXPECT_EQ(list[1], 0x7);

    // A repeated id stands where it was written last.
    ASSERT_TRUE(cmdline_parse_nodeid_list("params.yml:0xd:0x7:0xd", path, sizeof path, list, 4, &count));
    // The repeated 0xd moves to the end, giving 0x7 then 0xd, and count stays 2.
    EXPECT_STREQ(path, "params.yml");
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0], 0x7);
    EXPECT_EQ(list[1], 0xd);

    // Tails that are not numbers (or too long to be one) end the list and stay in the path.
    ASSERT_TRUE(cmdline_parse_nodeid_list("C:\\p.json:5", path, sizeof path, list, 4, &count));
    // Only the trailing ":5" is taken; the drive-letter colon is followed by non-numeric text, so
    // it stays in the path.
    EXPECT_STREQ(path, "C:\\p.json");
    EXPECT_EQ(count, 1u);
    // The sixteen-digit tail counts as too long to be a number, so nothing is taken and count is
    // 0.
    ASSERT_TRUE(cmdline_parse_nodeid_list("p:0000000000000005", path, sizeof path, list, 4, &count));
    EXPECT_STREQ(path, "p:0000000000000005");
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(cmdline_parse_nodeid_list("p.json", path, sizeof path, list, 4, &count));
    EXPECT_STREQ(path, "p.json");
    EXPECT_EQ(count, 0u);

    // Over capacity, or an id outside 1..127: the whole parse fails.
    std::strcpy(path, "junk");
    // Five distinct ids exceed the capacity of 4; the failure empties the path, which held "junk",
    // and zeroes count.
    EXPECT_FALSE(cmdline_parse_nodeid_list("p:1:2:3:4:5", path, sizeof path, list, 4, &count));
    EXPECT_STREQ(path, "");
    EXPECT_EQ(count, 0u);
    // "1:2:3:4:4" holds only four distinct ids, so it fits the capacity of 4.
    EXPECT_TRUE(cmdline_parse_nodeid_list("p:1:2:3:4:4", path, sizeof path, list, 4, &count))
        << "a repeat takes no room";
    // Each bad list holds an id of 0 or above 127 at a different position; any of them fails the
    // parse and empties the path.
    for (const char *bad : {"p:0", "p:5:200", "p:0x80:5"}) {
        std::strcpy(path, "junk");
        EXPECT_FALSE(cmdline_parse_nodeid_list(bad, path, sizeof path, list, 4, &count)) << bad;
        EXPECT_STREQ(path, "") << bad;
    }
}

TEST(SystemParse, PathHelpers)
{
    // The suffix match ignores case: "B.KRSYS" matches ".krsys".
    EXPECT_TRUE(path_ends_with("a/B.KRSYS", ".krsys"));
    // A string shorter than the suffix never matches, and null on either side gives false.
    EXPECT_FALSE(path_ends_with("krsys", ".krsys"));
    EXPECT_FALSE(path_ends_with(nullptr, ".krsys"));
    EXPECT_FALSE(path_ends_with("a.krsys", nullptr));

    char name[16];
    // The name is the text after the last '/' up to the last '.', so "motor.v2.krdev" keeps its
    // inner dot.
    name_from_path("/x/y/motor.v2.krdev", name, sizeof name);
    EXPECT_STREQ(name, "motor.v2");
    // Backslashes are not separators, so a drive-letter path keeps its directories in the name.
    name_from_path("C:\\pk\\motor.krdev", name, sizeof name);
    EXPECT_STREQ(name, "C:\\pk\\motor") << "only '/' separates the name";
    name_from_path("/x/noext", name, sizeof name);
    EXPECT_STREQ(name, "noext");
    // With a 16-byte buffer the name is cut to 15 characters plus the terminator.
    name_from_path("/x/a_very_long_device_name.krdev", name, sizeof name);
    EXPECT_STREQ(name, "a_very_long_dev");
}

TEST_F(SystemTest, AddRemoveAndCapacity)
{
    ASSERT_NE(system_add_found_device(&dev.system, 0x10, 797, 1), nullptr);
    ASSERT_NE(system_add_found_device(&dev.system, 0x11, 5, 2), nullptr);
    // A found device is named "Node 0x.." and counts as loaded, while an empty one is named after
    // its slot number counted from 1, here "Device 3", and is not loaded.
    device_st *blank = system_add_empty_device(&dev.system);
    ASSERT_NE(blank, nullptr);
    EXPECT_STREQ(blank->name, "Device 3");
    EXPECT_FALSE(blank->loaded);
    EXPECT_EQ(dev.system.devs[0].state, DEV_STATE_OP);
    EXPECT_STREQ(dev.system.devs[1].name, "Node 0x11");
    EXPECT_TRUE(dev.system.devs[1].loaded);

    // Node id 0 would broadcast, 128 and above index past the node tables.
    EXPECT_EQ(system_add_found_device(&dev.system, 0, 797, 1), nullptr);
    // 0x80 and 0xFF, like 0, are refused, and the count stays at the three added.
    EXPECT_EQ(system_add_found_device(&dev.system, 0x80, 797, 1), nullptr);
    EXPECT_EQ(system_add_found_device(&dev.system, 0xFF, 797, 1), nullptr);
    EXPECT_EQ(dev.system.dev_count, 3);

    // last_cmdline_dev counts from 1 with 0 for none, so 3 names devs[2]; removing devs[0] moves
    // it to 2.
    dev.system.last_cmdline_dev = 3;
    // Removal shifts the later devices down one slot, so devs[0] now holds node 0x11.
    ASSERT_TRUE(system_remove_device(&dev.system, &dev.system.devs[0]));
    EXPECT_EQ(dev.system.dev_count, 2);
    EXPECT_EQ(dev.system.devs[0].nodeid, 0x11);
    EXPECT_STREQ(dev.system.devs[1].name, "Device 3");
    EXPECT_EQ(dev.system.last_cmdline_dev, 2) << "the command line's device moved down with the others";
    // The slot freed at the old end is compared bytewise with a value-initialized device_st.
    device_st zero{};
    EXPECT_EQ(std::memcmp(&dev.system.devs[2], &zero, sizeof zero), 0) << "the freed slot is all zero";

    device_st outside{};
    // Removal is refused for a device outside the array, for a slot at or past dev_count, and for
    // null.
    EXPECT_FALSE(system_remove_device(&dev.system, &outside));
    EXPECT_FALSE(system_remove_device(&dev.system, &dev.system.devs[2])) << "a free slot is not a device";
    EXPECT_FALSE(system_remove_device(&dev.system, nullptr));
    // Removing the slot that last_cmdline_dev names sets it to 0.
    ASSERT_TRUE(system_remove_device(&dev.system, &dev.system.devs[1]));
    EXPECT_EQ(dev.system.last_cmdline_dev, 0) << "the command line's device is gone";

    while (dev.system.dev_count < SYSTEM_MAX_DEVICES) ASSERT_NE(system_add_empty_device(&dev.system), nullptr);
    // Once SYSTEM_MAX_DEVICES are held, every add path refuses: empty, found, and a package by
    // path.
    EXPECT_EQ(system_add_empty_device(&dev.system), nullptr);
    EXPECT_EQ(system_add_found_device(&dev.system, 0x30, 797, 1), nullptr);
    // The output of the refused add is captured and discarded.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(system_add_device(&dev.system, "x.krdev", 5));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev.system.dev_count, SYSTEM_MAX_DEVICES);

    // Clearing sets the count to 0 and zeroes the first slot.
    system_clear_devices(&dev.system);
    EXPECT_EQ(dev.system.dev_count, 0);
    EXPECT_EQ(std::memcmp(&dev.system.devs[0], &zero, sizeof zero), 0);
}

TEST_F(SystemTest, UnreadablePackageKeepsPathAndLeavesNodeSelectionAlone)
{
    // Marks 0x20 as set and forced before loading, so the test can check afterward that the load
    // left that selection alone.
    db_set_nodeid_state(&dev.db, 0x20, true, true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The package cannot be read here, yet the device is still added with its path, a name taken
    // from the path, loaded set and the given id 0x14; vendor id and default id stay 0.
    ASSERT_TRUE(system_add_device(&dev.system, "/pk/motor.krdev", 0x14));
    // An id of 0x80 refuses the add with a message naming the range 1..127, and the count stays 1.
    EXPECT_FALSE(system_add_device(&dev.system, "/pk/motor.krdev", 0x80));
    std::string out = (testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr());
    EXPECT_NE(out.find("outside 1..127"), std::string::npos) << out;

    ASSERT_EQ(dev.system.dev_count, 1);
    const device_st &d = dev.system.devs[0];
    EXPECT_STREQ(d.filepath, "/pk/motor.krdev");
    EXPECT_STREQ(d.name, "motor");
    EXPECT_TRUE(d.loaded);
    EXPECT_EQ(d.nodeid, 0x14);
    EXPECT_EQ(d.vendor_id, 0u);
    EXPECT_EQ(d.default_nodeid, 0);

    uint8_t id = 0;
    bool set = false, forced = false;
    db_get_nodeid_state(&dev.db, &id, &set, &forced);
    EXPECT_EQ(id, 0x20);
    EXPECT_TRUE(set && forced) << "reading a package does not change which node the command line selected";

    // Reassigning: an offline device takes the package's default (none readable here), a live one keeps its id.
    dev.system.devs[0].state = DEV_STATE_OP;
    testing::internal::CaptureStdout();
    system_set_device_file(&dev.system.devs[0], "/pk/other.krdev");
    EXPECT_EQ(dev.system.devs[0].nodeid, 0x14);
    dev.system.devs[0].state = DEV_STATE_OFFLINE;
    system_set_device_file(&dev.system.devs[0], "/pk/other.krdev");
    EXPECT_EQ(system_read_file_nodeid("/pk/other.krdev"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dev.system.devs[0].nodeid, 0);
    EXPECT_STREQ(dev.system.devs[0].name, "other");
}

TEST_F(SystemTest, SnapshotsAroundAQueuedStep)
{
    system_add_found_device(&dev.system, 0x10, 797, 0);
    system_add_found_device(&dev.system, 0x11, 797, 0);
    // Selecting with true forces 0x22; the snapshot records the ids of the two devices held then.
    commands_select_nodeid(0x22, true);
    system_nodeids_st parse_time;
    system_nodeids_save(&dev.system, &parse_time);
    EXPECT_EQ(parse_time.count, 2);

    // Later options change the context before the step runs.
    system_clear_forced_nodeid(&dev.system);
    // Each change here alters one part of what was saved: the force is cleared, the database id
    // becomes 0x33 unforced, devs[0] is renumbered and a third device is added.
    db_set_nodeid_state(&dev.db, 0x33, true, false);
    dev.system.devs[0].nodeid = 0x40;
    system_add_found_device(&dev.system, 0x12, 797, 0);

    system_nodeids_st saved;
    // Begin stores the current state in saved and brings back parse_time: devs[0] returns to 0x10
    // and the force on 0x22 returns, while the third device keeps 0x12.
    system_dispatch_begin(&parse_time, &saved);
    EXPECT_EQ(dev.system.devs[0].nodeid, 0x10);
    EXPECT_EQ(dev.system.devs[2].nodeid, 0x12) << "a device added later is outside the snapshot";
    EXPECT_TRUE(dev.system.forcenodeid);
    EXPECT_EQ(dev.system.forced_nodeid, 0x22);
    EXPECT_EQ(db_get_nodeid(&dev.db), 0x22);

    // The step forces its id on one device and then ends.
    system_apply_forced_nodeid(&dev.system, 1, 2);
    EXPECT_EQ(dev.system.devs[1].nodeid, 0x22);
    // End brings back what begin stored, so devs[1] drops the forced 0x22 for 0x11, devs[0]
    // returns to 0x40, and the database id is 0x33 again with no force.
    system_dispatch_end(&saved);
    EXPECT_EQ(dev.system.devs[0].nodeid, 0x40);
    EXPECT_EQ(dev.system.devs[1].nodeid, 0x11);
    EXPECT_FALSE(dev.system.forcenodeid);
    EXPECT_EQ(db_get_nodeid(&dev.db), 0x33);

    // Restoring into fewer devices than the snapshot held touches only those.
    system_remove_device(&dev.system, &dev.system.devs[2]);
    system_remove_device(&dev.system, &dev.system.devs[1]);
    // parse_time holds two ids but only one device remains; devs[0] is written and the zeroed free
    // slot devs[1] stays 0.
    system_nodeids_restore(&dev.system, &parse_time);
    EXPECT_EQ(dev.system.devs[0].nodeid, 0x10);
    EXPECT_EQ(dev.system.devs[1].nodeid, 0);
}

// A step that does nothing, since these tests only check what is queued and taken.
void no_step(void *) {}

TEST_F(SystemTest, EachQueuedJobKeepsItsOwnArgumentAndSnapshot)
{
    // init prepares dev, including dev.tasks, whose len later counts the queued jobs.
    init(&dev);
    system_job_queue_st queue{};
    commands_select_nodeid(0x10, false);
    // Each job holds its own copy of the argument, the flags and a snapshot taken when queued, so
    // the job queued after selecting 0x20 holds db_nodeid 0x20 while the first keeps 0x10.
    ASSERT_TRUE(system_dispatch_queue(&queue, "a.bin:0x10", 1, no_step));
    commands_select_nodeid(0x20, false);
    ASSERT_TRUE(system_dispatch_queue(&queue, "b.bin", 2, no_step));
    // A null argument is queued and comes back as an empty string.
    ASSERT_TRUE(system_dispatch_queue(&queue, nullptr, 0, no_step));

    // An argument that would be cut is refused and queues nothing.
    std::string long_arg(SYSTEM_JOB_ARG_LEN, 'x');
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // SYSTEM_JOB_ARG_LEN characters plus a terminator do not fit, so the call fails with a message
    // and dev.tasks.len stays at the three queued.
    EXPECT_FALSE(system_dispatch_queue(&queue, long_arg.c_str(), 0, no_step));
    EXPECT_NE(
        (testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr()).find("longer than 1023"),
        std::string::npos);
    // One character shorter is the longest argument that fits, queued at the end.
    long_arg.pop_back();
    EXPECT_EQ(dev.tasks.len, 3u);

    system_job_st job;
    // Jobs come out in the order queued, and taking from an empty queue returns false.
    ASSERT_TRUE(system_dispatch_take(&queue, &job));
    EXPECT_STREQ(job.arg, "a.bin:0x10");
    EXPECT_EQ(job.flags, 1u);
    EXPECT_EQ(job.nodeids.db_nodeid, 0x10);
    ASSERT_TRUE(system_dispatch_take(&queue, &job));
    EXPECT_STREQ(job.arg, "b.bin");
    EXPECT_EQ(job.flags, 2u);
    EXPECT_EQ(job.nodeids.db_nodeid, 0x20);
    ASSERT_TRUE(system_dispatch_take(&queue, &job));
    EXPECT_STREQ(job.arg, "");
    EXPECT_FALSE(system_dispatch_take(&queue, &job));

    // The longest argument that fits is kept whole.
    ASSERT_TRUE(system_dispatch_queue(&queue, long_arg.c_str(), 0, no_step));
    ASSERT_TRUE(system_dispatch_take(&queue, &job));
    EXPECT_EQ(std::string(job.arg), long_arg);
}

TEST_F(SystemTest, ForcedNodeIdOverARange)
{
    for (uint8_t id : {0x10, 0x11, 0x12}) system_add_found_device(&dev.system, id, 797, 0);
    commands_select_nodeid(0x20, true);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Over three devices a single forced id cannot name one of them, so the first call warns and
    // drops the force; the second finds no force and warns no more.
    system_apply_forced_nodeid(&dev.system, 0, 3);
    system_apply_forced_nodeid(&dev.system, 0, 3);
    std::string out = (testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr());
    EXPECT_NE(out.find("(0x20) cannot name any one of the 3 devices"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), out.rfind("WARNING")) << "warned once, then the forced id is gone";
    EXPECT_FALSE(dev.system.forcenodeid);
    EXPECT_FALSE(dev.system.forced_nodeid_set);
    EXPECT_EQ(dev.system.devs[0].nodeid, 0x10);

    // An empty or reversed range, or a range past the devices held, changes nothing.
    commands_select_nodeid(0x20, true);
    // A range whose start equals its end, or one starting past dev_count, leaves the force in
    // place.
    system_apply_forced_nodeid(&dev.system, 2, 2);
    system_apply_forced_nodeid(&dev.system, 5, 9);
    EXPECT_TRUE(dev.system.forcenodeid);
    // The range 2..9 is clipped to the last device, so only devs[2] takes 0x20.
    system_apply_forced_nodeid(&dev.system, 2, 9);
    EXPECT_EQ(dev.system.devs[2].nodeid, 0x20) << "the range ends at the last device";

    // A forced id of 0 would address every device on the bus.
    dev.system.devs[2].nodeid = 0x12;
    // A forced 0 over one device is refused with a range message, devs[2] keeps 0x12, and the
    // force is dropped.
    commands_select_nodeid(0, true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    system_apply_forced_nodeid(&dev.system, 2, 3);
    out = (testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr());
    EXPECT_EQ(dev.system.devs[2].nodeid, 0x12);
    EXPECT_NE(out.find("outside 1..127"), std::string::npos) << out;
    EXPECT_FALSE(dev.system.forcenodeid);
}

TEST_F(SystemTest, QueuedArgumentResolution)
{
    char path[64];
    // ptr starts as a non-null string so the first call is seen to set it to null.
    const char *ptr = "unset";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cmdline_load_arg_nodeid("", path, sizeof path, &ptr));
    EXPECT_EQ(ptr, nullptr) << "no argument works on the whole system";

    // The postfix is stripped into path, ptr points at path, and the id becomes both the forced id
    // and the database id.
    ASSERT_TRUE(cmdline_load_arg_nodeid("fw.bin:0x14", path, sizeof path, &ptr));
    EXPECT_EQ(ptr, path);
    EXPECT_STREQ(path, "fw.bin");
    EXPECT_TRUE(dev.system.forcenodeid);
    EXPECT_EQ(dev.system.forced_nodeid, 0x14);
    EXPECT_EQ(db_get_nodeid(&dev.db), 0x14);

    // With a null argument, the text comes from nonopt_argv, here one word, and is parsed the same
    // way.
    char *words[] = {(char *)"from_words.krsys:0x30"};
    dev.nonopt_argv = words;
    dev.argv_count = 1;
    ASSERT_TRUE(cmdline_load_arg_nodeid(nullptr, path, sizeof path, &ptr));
    EXPECT_STREQ(ptr, "from_words.krsys");
    EXPECT_EQ(dev.system.forced_nodeid, 0x30);

    // A postfix of 0 fails: ptr is null, path is empty, an error naming the argument is printed,
    // and the forced id 0x30 set earlier stays.
    EXPECT_FALSE(cmdline_load_arg_nodeid("fw.bin:0", path, sizeof path, &ptr));
    EXPECT_EQ(ptr, nullptr);
    EXPECT_STREQ(path, "");
    std::string out = (testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr());
    EXPECT_NE(out.find("Selected Node ID 0x14\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: invalid node id in 'fw.bin:0'; it must be in the range 1..127"), std::string::npos)
        << out;
    EXPECT_EQ(dev.system.forced_nodeid, 0x30) << "a refused postfix selects nothing";

    // The command line's device takes a later node id, within 0..127 only.
    system_add_found_device(&dev.system, 0x10, 797, 0);
    // Slot 1 names devs[0]: 0x80 is refused and leaves 0x10, 0x15 is taken, and slot 2 holds no
    // device, so the call returns null.
    dev.system.last_cmdline_dev = 1;
    EXPECT_EQ(system_set_cmdline_dev_nodeid(&dev.system, 0x80), nullptr);
    EXPECT_EQ(dev.system.devs[0].nodeid, 0x10);
    ASSERT_NE(system_set_cmdline_dev_nodeid(&dev.system, 0x15), nullptr);
    EXPECT_EQ(dev.system.devs[0].nodeid, 0x15);
    dev.system.last_cmdline_dev = 2;
    EXPECT_EQ(system_set_cmdline_dev_nodeid(&dev.system, 0x15), nullptr) << "no device in that slot";
}

} // namespace
