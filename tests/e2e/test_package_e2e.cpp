// Device and system packages through the krcan binary: --sys fills the system that a search then
// sees, bad elements are skipped aloud, temporary folders never outlive the run, and the options
// that would write packages refuse.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "sim_device.h"
#include "sim_setup.h"
#include "system/package_builder.h"

namespace {

namespace fs = std::filesystem;

// Device database shared by the package tests: one device with node 0x30, vendor 0x31D and product
// code 7, holding a single read-only string entry at 0x5FFF.
const char *const device_db =
    "{\"DEV\": \"Motor\", \"VENDORID\": \"0x31D\", \"PRODUCTCODE\": 7, \"NODEID\": \"0x30\", \"OBJ_DICT\": "
    "[{\"name\": \"DEV_NAME\", \"index\": \"0x5FFF\", \"type\": \"CANOPEN_STRING\", \"permissions\": \"CANOPEN_RO\", "
    "\"stringsize\": 64, \"default\": \"Motor X\", \"dataptr\": \"&dev_name\"}]}";

// Builds motor.krdev in the sandbox and then a system package that nests it as devs/motor.krdev.
// The caller passes the DEVS elements already joined by commas and without brackets, because they
// are spliced directly into the array. A failed ASSERT here returns only from this helper.
void write_system(const e2e::sandbox &box, const std::string &name, const std::string &devs)
{
    // motor.krdev is rewritten on every call, and the file stays in the sandbox next to the system
    // package.
    std::string motor = box.path("motor.krdev").string();
    ASSERT_TRUE(
        pkgtest::write_zip(motor, {pkgtest::file("krdev.json", "{\"DATABASE\": \"dev.json\", \"VERSION\": \"2.1\"}"),
                                   pkgtest::file("dev.json", device_db)}));
    // The device package is read back from disk, so the system archive nests the exact bytes of
    // the zip written just above.
    ASSERT_TRUE(pkgtest::write_zip(box.path(name).string(),
                                   {pkgtest::file("krsys.json", "{\"DATE\": \"2026-11-02\", \"DEVS\": [" + devs + "]}"),
                                    pkgtest::file("devs/motor.krdev", box.read_file("motor.krdev"))}));
}

// Lists only the top-level names in the sandbox's temporary folder, without recursing; an empty
// result means no run left a file or folder there.
std::vector<std::string> tmp_entries(const e2e::sandbox &box)
{
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(box.tmp())) v.push_back(e.path().filename().string());
    return v;
}

// The product code equals the node id, so a device found at node 0x40 is reported with product
// code 0x40.
sim_device_config_st device(uint8_t node)
{
    sim_device_config_st c;
    c.node_id = node;
    c.product = node;
    c.heartbeat_ms = 100;
    return c;
}

// Texts a package gives (the system file's date and a device's version, printed; a refused device's path,
// in a message) are shown escaped on a terminal and kept byte for byte in a pipe.
TEST(PackageE2e, PackageTextIsEscapedOnlyOnATerminal)
{
    // The same text in three forms: the JSON escapes as written in a manifest, the bytes they
    // decode to, and how a terminal shows those bytes, with control bytes as \x1b or \a and each
    // byte of the multibyte character as its own \x escape.
    const std::string json = "\\u001b]0;owned\\u0007\\u202e"; // as the manifests write it
    const std::string raw = "\x1b]0;owned\x07\xe2\x80\xae";
    const std::string escaped = "\\x1b]0;owned\\a\\xe2\\x80\\xae";
    e2e::sandbox box;
    ASSERT_TRUE(pkgtest::write_zip(box.path("motor.krdev").string(),
                                   {pkgtest::file("krdev.json",
                                                  "{\"DATABASE\": \"dev.json\", \"VERSION\": \"2.1" + json + "\"}"),
                                    pkgtest::file("dev.json", device_db)}));
    const std::string motor = box.read_file("motor.krdev");
    // good.krsys carries the text in its DATE, and its device package carries the text in VERSION,
    // so both printed lines contain it.
    ASSERT_TRUE(pkgtest::write_zip(box.path("good.krsys").string(),
                                   {pkgtest::file("krsys.json", "{\"DATE\": \"2026" + json +
                                                                    "\", \"DEVS\": [{\"NODEID\": \"0x14\", "
                                                                    "\"KRDEV\": \"devs/motor.krdev\"}]}"),
                                    pkgtest::file("devs/motor.krdev", motor)}));
    // bad.krsys names a KRDEV path that starts with "../" and contains the text, so the refusal
    // message quotes it.
    ASSERT_TRUE(pkgtest::write_zip(box.path("bad.krsys").string(),
                                   {pkgtest::file("krsys.json", "{\"DEVS\": [{\"NODEID\": \"0x14\", \"KRDEV\": \"../" +
                                                                    json + ".krdev\"}]}"),
                                    pkgtest::file("devs/motor.krdev", motor)}));
    struct row_st {
        const char *file;
        int status;
        // Each expected line holds exactly one '@', which is replaced below by the raw or escaped
        // form.
        std::vector<std::string> says; // with the text in place of @
    };
    // The good package exits with 0; the refused one exits with 1.
    const row_st rows[] = {
        {"good.krsys", 0, {"System file saved on 2026@\n", "(node 0x14, version 2.1@) from the system file.\n"}},
        {"bad.krsys", 1, {"names the KRDEV path '../@.krdev'"}},
    };
    for (const row_st &row : rows)
        for (bool pty : {true, false}) {
            // Labels each failure with the package and the output mode, since every row runs once
            // on a pty and once on a pipe.
            SCOPED_TRACE(std::string(row.file) + (pty ? " pty" : " pipe"));
            e2e::options o;
            o.pty = pty;
            // The refusal message goes to standard error, so that stream has to be a terminal too
            // for it to be escaped.
            o.pty_stderr = pty; // errors come on standard error
            e2e::result r = box.krcan({"--sys", row.file}, o);
            EXPECT_TRUE(r.exited(row.status)) << r.out << r.err;
            for (std::string says : row.says) {
                // The first '@' becomes the escaped form on a pty and the raw bytes on a pipe.
                says.replace(says.find('@'), 1, pty ? escaped : raw);
                // Errors come on standard error, the rest on standard output.
                EXPECT_NE((r.out + r.err).find(says), std::string::npos) << says << "\n" << r.out << r.err;
            }
            if (pty) {
                // The leading ESC is dropped from the search, so output that escaped only the ESC
                // but let the later control and multibyte bytes through still fails.
                EXPECT_EQ((r.out + r.err).find(raw.substr(1)), std::string::npos) << r.out << r.err;
            }
        }
}

TEST(PackageE2e, SystemPackageFillsTheSystemForTheSearch)
{
    e2e::sandbox box;
    // Three elements that load: a hex node id string, the integer 32 (node 0x20), and one with no
    // NODEID, which takes the package's own 0x30.
    std::string good = "{\"NODEID\": \"0x14\", \"KRDEV\": \"devs/motor.krdev\"},"
                       "{\"NODEID\": 32, \"KRDEV\": \"devs/motor.krdev\"},"
                       "{\"KRDEV\": \"devs/motor.krdev\"}";
    write_system(box, "machine.krsys", good);
    // Four bad elements follow the three good ones, and the messages count from zero. Device 3 has
    // no KRDEV, device 4 has 0x114 (276), device 5 has an unparsable id, and device 6 has a path
    // leaving the package.
    write_system(box, "bad.krsys",
                 good + ",{\"NODEID\": 7},"
                        "{\"NODEID\": \"0x114\", \"KRDEV\": \"devs/motor.krdev\"},"
                        "{\"NODEID\": \"0x14zz\", \"KRDEV\": \"devs/motor.krdev\"},"
                        "{\"KRDEV\": \"../../motor.krdev\"}");
    sim_setup_st bench;
    std::string err;
    // Nodes 0x14, 0x20 and 0x30 match the good system, and 0x40 does not, so the search later
    // reports only 0x40 as new.
    ASSERT_TRUE(sim_setup_start(bench, {device(0x14), device(0x20), device(0x30), device(0x40)}, 0, err)) << err;
    // Elements that cannot become devices: each is named, even when silent, and the run stops before
    // its first job.
    e2e::result r = box.krcan({"--silent", "--can", bench.channel, "--sys", "bad.krsys", "--find"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.err.find("System file device 3 has no KRDEV package.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("System file device 4 ('devs/motor.krdev') has the node id 276, outside 0..127"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("System file device 5 ('devs/motor.krdev') has the node id '0x14zz'"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("System file device 6 names the KRDEV path '../../motor.krdev'"), std::string::npos) << r.err;
    // The summary names the first three refused devices and counts the fourth as "1 more".
    EXPECT_NE(r.err.find(
                  "ERROR: failed to load system package 'bad.krsys': its device 3, device 4 ('devs/motor.krdev'), "
                  "device 5 ('devs/motor.krdev') and 1 more cannot be taken into the system.\n"),
              std::string::npos)
        << r.out;
    // No "Searching" line shows that --find never started.
    EXPECT_EQ(r.out.find("Searching"), std::string::npos) << "no job ran";

    r = box.krcan({"--can", bench.channel, "--sys", "machine.krsys", "--find"});
    // The bench is stopped as soon as the last run that needs it has finished.
    sim_setup_stop(bench);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("System file saved on 2026-11-02\n"
                         "Loaded device 'devs/motor.krdev' (node 0x14, version 2.1) from the system file.\n"
                         "Loaded device 'devs/motor.krdev' (node 0x20, version 2.1) from the system file.\n"
                         "Loaded device 'devs/motor.krdev' (node 0x30, version 2.1) from the system file.\n"),
              std::string::npos)
        << r.out;
    // Devices already in the loaded system are not reported as found; only node 0x40 is.
    EXPECT_EQ(e2e::count(r.out, "Found Korvane device"), 1u) << r.out;
    EXPECT_NE(r.out.find("Found Korvane device at node 0x40 (vendor 0x31d, product code 0x40)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Device search finished: 1 new device(s) found.\n"), std::string::npos) << r.out;
    // The folder the package was extracted into has been removed by the time the process exits.
    EXPECT_TRUE(tmp_entries(box).empty()) << "removed at exit";
}

TEST(PackageE2e, FullSystemAndTemporaryFoldersOfEveryEnd)
{
    e2e::sandbox box;
    std::string devs;
    // 25 devices with node ids 0x50 to 0x68.
    for (int i = 0; i < 25; i++)
        devs += std::string(i ? "," : "") + "{\"NODEID\": " + std::to_string(0x50 + i) +
                ", \"KRDEV\": \"devs/motor.krdev\"}";
    write_system(box, "big.krsys", devs);

    // More devices than a system holds: those left over are named and the run stops.
    e2e::result r = box.krcan({"--sys", "big.krsys"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    // The first 20 load; devices 20 to 24 are each refused, and 24 is the last index.
    EXPECT_EQ(e2e::count(r.out, "Loaded device"), 20u) << r.out;
    EXPECT_EQ(e2e::count(r.err, "does not fit: a system can hold at most 20 devices."), 5u) << r.err;
    EXPECT_NE(r.err.find("System file device 24 ('devs/motor.krdev') does not fit"), std::string::npos) << r.err;
    EXPECT_TRUE(tmp_entries(box).empty()) << "refused package";
    // Cuts the list just before the element with node 0x64 (0x50 + 20), leaving 20 devices from
    // 0x50 to 0x63. The last of them is the 0x63 checked below.
    write_system(box, "big.krsys", devs.substr(0, devs.find(",{\"NODEID\": " + std::to_string(0x50 + 20))));
    r = box.krcan({"--sys", "big.krsys"});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("(node 0x63, version 2.1)"), std::string::npos) << r.out;
    EXPECT_TRUE(tmp_entries(box).empty()) << "normal run";

    // A job that fails: nothing listens on the channel's port.
    r = box.krcan({"--can", "socketcand://127.0.0.1:1/vcan0", "--sys", "big.krsys", "--find"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_TRUE(tmp_entries(box).empty()) << "failed job";

    // A run refused while the command line is read.
    r = box.krcan({"--sys", "big.krsys", "--makekrdev", "out.krdev"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_TRUE(tmp_entries(box).empty()) << "refused run";

    // A package that does not open stops the run, with the reason when not silent.
    r = box.krcan({"--silent", "--sys", "missing.krsys", "--find"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.err.find("Refusing 'missing.krsys': it could not be opened: No such file or directory.\n"
                         "Failed to extract 'missing.krsys'. Is it a valid .krsys package and is the extraction "
                         "tool (libarchive) available?\n"),
              std::string::npos)
        << r.err;
    // Even with --silent, the line naming the failed 'sys' command appears on standard output.
    EXPECT_NE(r.out.find("command 'sys' returned with FALSE, terminating."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Searching"), std::string::npos) << "no job ran";
    EXPECT_TRUE(tmp_entries(box).empty());

    // More system packages than any fixed registry would hold: every folder goes at exit.
    std::vector<std::string> many;
    // Twenty --sys options, each extracting big.krsys into its own folder.
    for (int i = 0; i < 20; i++) many.insert(many.end(), {"--sys", "big.krsys"});
    r = box.krcan(many);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_TRUE(tmp_entries(box).empty()) << "twenty packages";

    // Left behind by runs that ended on a signal: a dead run's files and folders go at the next start;
    // a live run's, and a name without a pid, stay.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    // The live name carries this test's own pid, so it belongs to a running process.
    std::string d = std::to_string(dead), live = "krcan_krsys." + std::to_string(getpid()) + ".a1b2c3";
    fs::create_directories(box.tmp() / ("krcan_krdev." + d + ".a1b2c3") / "fw");
    fs::create_directories(box.tmp() / live);
    // Two files and one nested file carry the dead pid, and the last name has no pid at all.
    for (const std::string &f : {"krcan_http_cfg_" + d + "_a1b2c3", "krcan_su_manifest_" + d + "_a1b2c3",
                                 "krcan_krdev." + d + ".a1b2c3/fw/x.bin", std::string("krcan_http_cfg_a1b2c3")})
        std::ofstream(box.tmp() / f) << "x";
    // A run that makes no temporary folder leaves the folder unread.
    r = box.krcan({"--can", "socketcand://127.0.0.1:1/vcan0", "--version"});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(tmp_entries(box).size(), 5u);
    // This run makes a temporary folder, so it sweeps the dead run's entries and removes its own
    // at exit.
    r = box.krcan({"--sys", "big.krsys"});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    std::vector<std::string> left = tmp_entries(box);
    std::sort(left.begin(), left.end());
    // After sorting, "krcan_http_cfg_a1b2c3" comes before the live "krcan_krsys..." name.
    EXPECT_EQ(left, (std::vector<std::string>{"krcan_http_cfg_a1b2c3", live}));
}

// Why a package was refused is in the error line itself, whatever the message setting.
TEST(PackageE2e, RefusedPackagesSayWhy)
{
    e2e::sandbox box;
    // The firmware entry's name climbs out of the extraction folder with "../".
    ASSERT_TRUE(
        pkgtest::write_zip(box.path("slip.krdev").string(), {pkgtest::file("krdev.json", "{\"FIRMWARE\": \"fw.bin\"}"),
                                                             pkgtest::file("../fw.bin", "x")}));
    // A file that is not an archive at all, given a .krsys name.
    box.write_file("random.krsys", "no zip archive at all");
    e2e::result r = box.krcan({"--can", "socketcand://127.0.0.1:1/vcan0", "--loadbin=slip.krdev:0x70"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR: failed to add device package 'slip.krdev': the entry '../fw.bin' would land "
                         "outside the folder.\n"),
              std::string::npos)
        << r.out;
    // Exactly one ERROR line: the extraction reason stands alone, with no follow-up error.
    EXPECT_EQ(e2e::count(r.err, "ERROR"), 1u) << "one reason, not a second one about products:\n" << r.err;
    r = box.krcan({"--sys", "random.krsys"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR: failed to load system package 'random.krsys': Unrecognized archive format.\n"),
              std::string::npos)
        << r.out;

    // A manifest naming a key twice: neither entry is taken.
    ASSERT_TRUE(pkgtest::write_zip(box.path("twice.krdev").string(),
                                   {pkgtest::file("krdev.json", "{\"FIRMWARE\": \"a.bin\", \"FIRMWARE\": \"b.bin\"}"),
                                    pkgtest::file("a.bin", "a"), pkgtest::file("b.bin", "b")}));
    ASSERT_TRUE(pkgtest::write_zip(box.path("twice.krsys").string(),
                                   {pkgtest::file("krsys.json", "{\"DEVS\": [], \"DEVS\": []}")}));
    r = box.krcan({"--can", "socketcand://127.0.0.1:1/vcan0", "--loadbin=twice.krdev:0x70"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.err.find("'twice.krdev': its manifest is refused: it names FIRMWARE twice"), std::string::npos)
        << r.out;
    r = box.krcan({"--sys", "twice.krsys"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.err.find("'twice.krsys': the system file names DEVS twice"), std::string::npos) << r.err;
}

TEST(PackageE2e, WritingOptionsRefuse)
{
    e2e::sandbox box;
    // The message is a substring expected on standard error. The command is the one whose FALSE
    // line should appear; it is empty when the whole command line is refused before any command
    // runs.
    struct refusal {
        std::vector<std::string> args;
        std::string message;
        std::string command;
    };
    std::vector<std::string> media;
    // 33 media options, one more than the limit of 32.
    for (int i = 0; i < 33; i++) media.insert(media.end(), {"--media", "m" + std::to_string(i) + ".png"});
    std::vector<std::string> esp;
    // 17 images at offsets 0x1000 to 0x17000, one more than the limit of 16.
    for (int i = 0; i < 17; i++) esp.insert(esp.end(), {"--esp32", "0x" + std::to_string(i + 1) + "000=e.bin"});
    // The 0x100000000 case is one more than fits in 32 bits.
    std::vector<refusal> cases = {
        {{"--makekrdev", "out.krdev"}, "ERROR: writing .krdev packages is not supported on Linux.\n", "makekrdev"},
        {{"--savesys", "out.krsys"},
         "ERROR: no devices to save. Give them with --dev or --sys before --savesys.\n",
         "savesys"},
        {media, "At most 32 'media' options can be given.\n", "media"},
        {{"--mediadir", "/abs"},
         "Give the 'mediadir' option a directory name inside the package, not an absolute path.\n",
         "mediadir"},
        {{"--mediadir", std::string(300, 'd')}, "The value given for the 'mediadir' option is too long.\n", "mediadir"},
        // Refused with the whole command line, before any command.
        {{"--esp32", "0x1000"}, "ERROR: invalid offset in '0x1000' for --esp32", ""},
        {{"--esp32", "=e.bin"}, "invalid offset in '=e.bin'", ""},
        {{"--esp32", "0x10zz=e.bin"}, "invalid offset in '0x10zz=e.bin'", ""},
        {{"--esp32", "0x100000000=e.bin"}, "invalid offset in '0x100000000=e.bin'", ""},
        {{"--esp32", "0x1000="}, "Give a value for the 'esp32' option.\n", "esp32"},
        {esp, "At most 16 'esp32' options can be given.\n", "esp32"},
    };
    for (const refusal &c : cases) {
        // --silent comes first and --find last: the refusal must still be reported, and the search
        // must never start.
        std::vector<std::string> args = {"--silent"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--find");
        e2e::result r = box.krcan(args);
        EXPECT_TRUE(r.exited(1)) << c.message << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The FALSE line must appear exactly when the case names a command.
        EXPECT_EQ(r.out.find("command '" + c.command + "' returned with FALSE, terminating.\n") != std::string::npos,
                  !c.command.empty())
            << r.out;
        EXPECT_EQ(r.out.find("Searching"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(box.path("out.krdev")));

    // Accepted forms confirm themselves when not silent.
    e2e::result r = box.krcan({"--silent", "--media", "a.png", "--mediadir", "media_hd", "--esp32",
                               "0x60000=esp-at.bin", "--esp32", "010=b.bin"});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_NE(r.err.find("Added 'a.png' to the media of the package\n"
                         "The media directory of the package set to 'media_hd'\n"
                         "Added ESP32 image 'esp-at.bin' at 0x60000 to the package\n"
                         "Added ESP32 image 'b.bin' at 0x8 to the package\n"),
              std::string::npos)
        << r.err;
}

TEST(PackageE2e, SavesysListensThenFailsTheRun)
{
    e2e::sandbox box;
    write_system(box, "machine.krsys", "{\"NODEID\": \"0x14\", \"KRDEV\": \"devs/motor.krdev\"}");
    sim_setup_st bench;
    std::string err;
    // One simulated node at 0x14, the device the system holds.
    ASSERT_TRUE(sim_setup_start(bench, {device(0x14)}, 0, err)) << err;
    e2e::result r = box.krcan({"--can", bench.channel, "--sys", "machine.krsys", "--savesys", "out.krsys"});
    sim_setup_stop(bench);
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    // --savesys listens on the bus before it refuses to write.
    EXPECT_NE(r.out.find("Listening for the devices on the bus...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("ERROR: writing .krsys packages is not supported on Linux.\n"), std::string::npos) << r.err;
    // No package file is written, and no temporary folder is left behind.
    EXPECT_FALSE(fs::exists(box.path("out.krsys")));
    EXPECT_TRUE(tmp_entries(box).empty());
}

} // namespace
