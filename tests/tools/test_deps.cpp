// tools/deps.sh, which `make` uses for the package lists, with dpkg-query, apt-get, sudo and id stood in
// for: a package counts as present only when fully installed, `check` (make install) installs
// nothing and names the command, `install` touches apt only for what is missing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "e2e/e2e.h"

namespace {

struct deps_case {
    const char *name;
    const char *mode;
    const char *uid;
    const char *status; // what dpkg knows, "STATE PACKAGE" a line
    int exit_code;
    const char *calls;    // what apt-get and sudo were called with
    const char *err_part; // part of standard error
};

// The list is "a", "b # comment" and "c"; "b" appears twice.
const deps_case kCases[] = {
    {"all installed, check", "check", "1000", "ii a\nii b\nii c\n", 0, "", ""},
    {"all installed, install", "install", "1000", "ii a\nii b\nii c\n", 0, "", ""},
    // Removed with its configuration left, half configured, never heard of: all three are missing.
    {"check names them", "check", "1000", "rc a\niF b\n", 1, "",
     "needed and not installed: a b c\nInstall them with:\n  sudo apt-get install --no-install-recommends a b c\n"},
    {"check as root", "check", "0", "ii a\nii b\n", 1, "", "  apt-get install --no-install-recommends c\n"},
    {"install the missing", "install", "1000", "ii a\nrc c\n", 0,
     "sudo apt-get update\napt-get update\n"
     "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends b c\n"
     "apt-get install -y --no-install-recommends b c\n",
     ""},
    {"install as root", "install", "0", "ii a\nii b\n", 0,
     "apt-get update\napt-get install -y --no-install-recommends c\n", ""},
};

void script(const e2e::sandbox &box, const std::string &rel, const std::string &text)
{
    box.write_file(rel, "#!/bin/bash\n" + text);
    chmod(box.path(rel).c_str(), 0755);
}

TEST(Deps, ListsAgainstWhatDpkgHas)
{
    for (const deps_case &c : kCases) {
        SCOPED_TRACE(c.name);
        e2e::sandbox box;
        const std::string log = box.path("calls.log").string();
        box.write_file("status", c.status);
        box.write_file("list", "# header\na\n  b   # comment\n\nc\nb\n");
        // dpkg-query -W -f=FORMAT PACKAGE...: known packages as "STATE PACKAGE", unknown ones fail.
        script(box, "bin/dpkg-query",
               "shift 2; rc=0\nfor p in \"$@\"; do\n"
               "  l=$(awk -v p=\"$p\" '$2 == p' \"" +
                   box.path("status").string() +
                   "\")\n"
                   "  if [ -n \"$l\" ]; then echo \"$l\"; else echo \"no packages found matching $p\" >&2; rc=1; fi\n"
                   "done\nexit $rc\n");
        script(box, "bin/apt-get", "echo \"apt-get $*\" >>\"" + log + "\"\n");
        script(box, "bin/sudo", "echo \"sudo $*\" >>\"" + log + "\"\nexec \"$@\"\n");
        script(box, "bin/id", std::string("echo ") + c.uid + "\n");
        e2e::options o;
        o.path_prepend = {box.path("bin").string()};
        e2e::result r = box.run("/bin/bash", {KR_SOURCE_DIR "/tools/deps.sh", c.mode, box.path("list").string()}, o);
        EXPECT_TRUE(r.exited(c.exit_code)) << r.out << r.err;
        EXPECT_EQ(box.read_file("calls.log"), c.calls);
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
}

} // namespace
