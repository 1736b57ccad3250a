// `make install` and `make uninstall` (tools/make_install.sh) on this build tree: installs into a
// prefix that holds files of its own and into one that does not exist yet, then one uninstall puts
// both back as they were, keeping a folder that gained a file krcan did not install.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace {

namespace fs = std::filesystem;

// Every path under a folder, relative to it, in order.
std::vector<std::string> listing(const fs::path &root)
{
    std::vector<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(root)) names.push_back(fs::relative(e.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
}

constexpr const char *OTHER_USER = "65534";

// A command run as the other user (nobody), with no groups of root's.
std::vector<std::string> as_other(std::vector<std::string> args)
{
    args.insert(args.begin(),
                {"--reuid=" + std::string(OTHER_USER), "--regid=" + std::string(OTHER_USER), "--clear-groups"});
    return args;
}

// Whether the other user may enter the sandbox (not so when TMPDIR lies under /root).
bool other_user_reaches(const e2e::sandbox &box)
{
    return box.run("/usr/bin/setpriv", as_other({"/usr/bin/test", "-x", box.dir().string()})).exited(0);
}

TEST(MakeInstall, UninstallLeavesEveryPrefixAsItWas)
{
    e2e::sandbox box;
    box.write_file("root/own/bin/other-tool", "not krcan's");
    fs::create_directories(box.path("root/own/share"));
    const std::vector<std::string> before = listing(box.path("root"));

    e2e::options o;
    o.timeout_ms = 120000;
    o.env = {{"KR_INSTALL_RECORD", box.path("installed.txt").string()}};
    auto script = [&](std::vector<std::string> args) {
        args.insert(args.begin(), KR_SOURCE_DIR "/tools/make_install.sh");
        return box.run("/bin/bash", args, o);
    };
    // The same prefix twice: the second install must not forget the folders the first one made.
    for (const std::string prefix : {"root/own", "root/new/deeper", "root/own"}) {
        e2e::result r = script({"install", KR_BIN_DIR, box.path(prefix).string()});
        ASSERT_TRUE(r.exited(0)) << prefix << "\n" << r.out << r.err;
    }
    for (const std::string prefix : {"root/own", "root/new/deeper"}) {
        EXPECT_TRUE(fs::exists(box.path(prefix + "/bin/krcan"))) << prefix;
        EXPECT_TRUE(fs::exists(box.path(prefix + "/lib/krcan/krcan_window.so"))) << prefix;
    }

    e2e::result r = script({"uninstall", KR_BIN_DIR});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(listing(box.path("root")), before) << r.out;
    EXPECT_FALSE(fs::exists(box.path("installed.txt")));

    // A folder the install made that now holds a file of the user's stays, with that file.
    ASSERT_TRUE(script({"install", KR_BIN_DIR, box.path("root/new").string()}).exited(0));
    box.write_file("root/new/lib/krcan/user-plugin.so", "the user's");
    r = script({"uninstall", KR_BIN_DIR});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("Kept " + box.path("root/new/lib/krcan").string() + "/"), std::string::npos) << r.out;
    EXPECT_EQ(listing(box.path("root/new")),
              (std::vector<std::string>{"lib", "lib/krcan", "lib/krcan/user-plugin.so"}));
}

// `sudo make install` in a user's clone: root's git refuses the user's repository ("dubious
// ownership"), and the build it runs must keep the version the tree was built with. Afterwards the
// user's `make uninstall` cannot remove root's files: it stops, says to run it as root, and keeps the
// record for that.
TEST(MakeInstall, ARootInstallKeepsTheVersionAndItsUninstallSaysHow)
{
    e2e::sandbox box;
    fs::permissions(box.dir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const bool root = geteuid() == 0;
    if (root && !other_user_reaches(box))
        GTEST_SKIP() << "the other user cannot enter " << box.dir() << ": give TMPDIR a folder it may enter";
    // Root: a repository of another user, which git refuses; a user: no repository at all.
    fs::create_directories(box.path("clone"));
    if (root) {
        for (std::vector<std::string> git :
             std::vector<std::vector<std::string>>{{"init", "-q"},
                                                   {"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-q",
                                                    "--allow-empty", "-m", "c"}}) {
            git.insert(git.begin(), {"-C", box.path("clone").string()});
            ASSERT_TRUE(box.run("/usr/bin/git", git).exited(0));
        }
        ASSERT_TRUE(
            box.run("/bin/chown", {"-R", std::string(OTHER_USER) + ":" + OTHER_USER, box.path("clone").string()})
                .exited(0));
    }
    const std::string built = "/* Generated at build time from git; do not edit. */\n#define KR_VERSION_NAME "
                              "\"338-gabcd\"\n#define KR_BUILD_NUMBER 338u\n";
    box.write_file("kr_version.h", built);
    e2e::result v = box.run("/usr/bin/cmake",
                            {"-DSRC=" + box.path("clone").string(), "-DOUT=" + box.path("kr_version.h").string(), "-P",
                             KR_SOURCE_DIR "/cmake/version.cmake"});
    ASSERT_TRUE(v.exited(0)) << v.out << v.err;
    EXPECT_EQ(box.read_file("kr_version.h"), built) << "the version the tree was built with";

    // An install the uninstalling user may not remove: root's, or (as a user) one in a folder made
    // read-only.
    e2e::options o;
    o.timeout_ms = 120000;
    o.env = {{"KR_INSTALL_RECORD", box.path("installed.txt").string()}};
    // The other user runs a copy: the source folder may lie where only root may enter (/root).
    fs::copy_file(KR_SOURCE_DIR "/tools/make_install.sh", box.path("make_install.sh"));
    const std::string script = box.path("make_install.sh").string();
    ASSERT_TRUE(box.run("/bin/bash", {script, "install", KR_BIN_DIR, box.path("prefix").string()}, o).exited(0));
    fs::permissions(box.path("installed.txt"), fs::perms::others_read, fs::perm_options::add);
    e2e::result u;
    if (root) {
        u = box.run("/usr/bin/setpriv", as_other({"/bin/bash", script, "uninstall", KR_BIN_DIR}), o);
    } else {
        fs::permissions(box.path("prefix/bin"), fs::perms::owner_read | fs::perms::owner_exec);
        u = box.run("/bin/bash", {script, "uninstall", KR_BIN_DIR}, o);
        fs::permissions(box.path("prefix/bin"), fs::perms::owner_all);
    }
    EXPECT_TRUE(u.exited(1)) << u.out << u.err;
    EXPECT_NE(u.err.find("Could not remove " + box.path("prefix/bin/krcan").string()), std::string::npos) << u.err;
    EXPECT_NE(u.err.find("An install made as root is removed as root: sudo make uninstall"), std::string::npos)
        << u.err;
    EXPECT_EQ(u.err.find("Permission denied"), std::string::npos) << "rm's own words: " << u.err;
    EXPECT_TRUE(fs::exists(box.path("prefix/bin/krcan")));
    ASSERT_TRUE(fs::exists(box.path("installed.txt"))) << "the record stays for the uninstall as root";
    e2e::result again = box.run("/bin/bash", {script, "uninstall", KR_BIN_DIR}, o);
    EXPECT_TRUE(again.exited(0)) << again.out << again.err;
    EXPECT_FALSE(fs::exists(box.path("prefix")));
}

// `sudo make install` and `sudo make release` in a clone its user never built, with the tree's own Makefile
// and scripts on a stand-in project whose one target writes the version header and whose install is that
// header: the install carries the clone's version, nothing in the clone is root's (not even what root left
// before), the user's own build works, and after the user's clean root's uninstall still finds its record.
// A user's install where it may not write, and root's make where the user may not, stop before building.
TEST(MakeInstall, RootsMakeLeavesTheUserTheirClone)
{
    if (geteuid() != 0) GTEST_SKIP() << "installs as root from another user's clone";
    e2e::sandbox box;
    fs::permissions(box.dir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (!other_user_reaches(box))
        GTEST_SKIP() << "the other user cannot enter " << box.dir() << ": give TMPDIR a folder it may enter";
    const fs::path clone = box.path("clone");
    for (const char *f : {"Makefile", "tools/make_install.sh", "tools/deps.sh", "cmake/version.cmake"}) {
        fs::create_directories((clone / f).parent_path());
        fs::copy_file(fs::path(KR_SOURCE_DIR) / f, clone / f);
    }
    box.write_file("clone/.ci/packages", "");
    box.write_file("clone/CMakeLists.txt",
                   "cmake_minimum_required(VERSION 3.25)\nproject(stand_in NONE)\n"
                   "set(V ${CMAKE_BINARY_DIR}/kr_version.h)\n"
                   "add_custom_target(krcan ALL COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${V} "
                   "-P ${CMAKE_SOURCE_DIR}/cmake/version.cmake BYPRODUCTS ${V})\n"
                   "install(FILES ${V} DESTINATION share/krcan)\n");
    for (std::vector<std::string> git : std::vector<std::vector<std::string>>{
             {"init", "-q"}, {"add", "-A"}, {"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-q", "-m", "c"}}) {
        git.insert(git.begin(), {"-C", clone.string()});
        ASSERT_TRUE(box.run("/usr/bin/git", git).exited(0));
    }
    ASSERT_TRUE(box.run("/bin/chown", {"-R", std::string(OTHER_USER) + ":" + OTHER_USER, clone.string()}).exited(0));
    fs::create_directories(box.path("shared-tmp"));
    fs::permissions(box.path("shared-tmp"), fs::perms::all | fs::perms::sticky_bit);

    e2e::options o;
    o.timeout_ms = 120000;
    o.env = {{"TMPDIR", box.path("shared-tmp").string()}, {"MAKEFLAGS", ""}, {"MAKELEVEL", ""}, {"JOBS", "2"}};
    auto make = [&](bool as_user, const std::vector<std::string> &args) {
        std::vector<std::string> cmd = {"/usr/bin/make", "-C", clone.string()};
        cmd.insert(cmd.end(), args.begin(), args.end());
        return as_user ? box.run("/usr/bin/setpriv", as_other(cmd), o)
                       : box.run(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), o);
    };

    box.write_file("clone/build/left-by-root", "");
    e2e::result r = make(false, {"install", "PREFIX=" + box.path("system").string()});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    r = make(false, {"release"});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    const std::string version = box.read_file("system/share/krcan/kr_version.h");
    EXPECT_NE(version.find("#define KR_BUILD_NUMBER 1u"), std::string::npos) << "the clone's one commit:\n" << version;
    for (const auto &e : fs::recursive_directory_iterator(clone)) {
        struct stat st {};
        EXPECT_TRUE(lstat(e.path().c_str(), &st) == 0 && st.st_uid != 0) << "root's, in the user's clone: " << e.path();
    }
    r = make(true, {"release"});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    r = make(true, {"clean"});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    // Nothing may be built for an install that cannot be made.
    r = make(true, {"install", "PREFIX=" + box.path("system/elsewhere").string()});
    EXPECT_TRUE(r.exited(2)) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot install to " + box.path("system/elsewhere").string() + ": nobody may not write to " +
                         box.path("system").string() + ". Install as root (sudo make install)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(clone / "build-release")) << "built before the prefix was checked";
    fs::permissions(box.dir(), fs::perms::others_exec, fs::perm_options::remove);
    r = make(false, {"release"});
    fs::permissions(box.dir(), fs::perms::others_exec, fs::perm_options::add);
    EXPECT_TRUE(r.exited(2) && r.err.find("Cannot build in " + clone.string() + " as its owner nobody") == 0) << r.err;

    r = make(false, {"uninstall"});
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_FALSE(fs::exists(box.path("system"))) << "the clean dropped root's record:\n" << r.out;
}

} // namespace
