// The dev and sys commands of the krcan binary: postfixes, the 20-device limit, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "system/package_builder.h"

namespace {

TEST(SystemE2e, DevOptionsPostfixesAndLimit)
{
    e2e::sandbox box;
    std::filesystem::create_directories(box.path("pk"));
    for (std::string n : {"c", "d", "e"}) {
        for (int i = 0; i < (n == "e" ? 19 : 1); i++) {
            std::string name = n == "e" ? "e" + std::to_string(i) : n;
            ASSERT_TRUE(pkgtest::write_zip(box.path("pk/" + name + ".krdev").string(),
                                           {pkgtest::file("krdev.json", "{\"VERSION\": \"1\"}")}));
        }
    }
    std::vector<std::string> args = {"--silent", "--dev", "pk/c.krdev:0x14", "--dev", "pk/d.krdev", "--nodeid", "0x15"};
    for (int i = 0; i < 19; i++) args.insert(args.end(), {"--dev", "pk/e" + std::to_string(i) + ".krdev"});
    e2e::result r = box.krcan(args);
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_NE(r.err.find("Added device configuration file 'pk/c.krdev' with node id 0x14\n"), std::string::npos);
    EXPECT_NE(r.err.find("Added device configuration file 'pk/d.krdev' (node id read from file)\n"), std::string::npos);
    EXPECT_NE(r.err.find("Node ID 0x15 assigned to device 'd'\n"), std::string::npos) << r.err;
    // c, d and 18 more fill the system; the 19th extra one does not fit, which stops the run, named
    // even when silent.
    EXPECT_NE(r.err.find("Added device configuration file 'pk/e17.krdev'"), std::string::npos);
    EXPECT_NE(r.err.find("ERROR: device 'pk/e18.krdev' does not fit: a system can hold at most 20 devices.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("command 'dev' returned with FALSE, terminating."), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Finished\n"), std::string::npos);

    // An empty path names no package: refused, and nothing after it runs.
    for (const char *empty : {"", ":0x10"}) {
        r = box.krcan({"--dev", empty, "--version"});
        EXPECT_TRUE(r.exited(1)) << empty;
        EXPECT_NE(r.err.find("--dev needs the path of a device package"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("krcan "), std::string::npos) << "refused: the version is not printed";
    }

    // A package that does not open, or names a database that does not load, is refused with its reason
    // in the jobs' words, even when silent, and the run stops there.
    box.write_file("pk/text.krdev", "not a package");
    box.write_file("pk/empty.krdev", "");
    ASSERT_TRUE(pkgtest::write_zip(box.path("pk/baddb.krdev").string(),
                                   {pkgtest::file("krdev.json", "{\"DATABASE\": \"db.json\"}"),
                                    pkgtest::file("db.json", "{ broken")}));
    struct bad_st {
        const char *arg, *reason;
    };
    for (const bad_st &bad : {bad_st{"pk/missing.krdev", "there is no file 'pk/missing.krdev'"},
                              bad_st{"pk/empty.krdev:0x10", "the file is empty"},
                              bad_st{"pk/text.krdev:0x10", "Unrecognized archive format"},
                              bad_st{"pk/baddb.krdev", "its database 'db.json' was refused"}}) {
        const std::string arg = bad.arg, path = arg.substr(0, arg.find(':'));
        SCOPED_TRACE(arg);
        const std::string refused = "ERROR: failed to add device package '" + path + "': " + bad.reason;
        r = box.krcan({"--silent", "--dev", arg, "--version"});
        EXPECT_TRUE(r.exited(1)) << r.out << r.err;
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("krcan "), std::string::npos) << "refused: the version is not printed";
    }
}

TEST(SystemE2e, SysPackageFailureStopsTheRun)
{
    e2e::sandbox box;
    e2e::result r = box.krcan({"--silent", "--sys", "machine.krsys", "--find"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to extract 'machine.krsys'"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("command 'sys' returned with FALSE, terminating."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Searching"), std::string::npos) << "no job ran";
}

} // namespace
