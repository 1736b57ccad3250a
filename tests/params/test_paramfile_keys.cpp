// The keys of the parameter file format, in process: a key of an entry or a device that can only be a
// misspelling of one of the format's (fixed seed) is refused by the check that runs before the first
// write, naming the key it misses; any other is left out with one warning.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "params/loadparam.h"
#include "run/main.h"
#include "../../src/params/loadparam_internal.h"
#include "key_spelling.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Result of one check run: whether it passed, and all it printed, with standard output placed
// before standard error rather than in the order written.
struct checked {
    bool ok;
    std::string out;
};

// Checks one path while both streams are captured. Joining the streams loses their relative order,
// so callers only search the output for substrings.
checked check(const std::string &path)
{
    const char *paths[] = {path.c_str()};
    CaptureStdout();
    CaptureStderr();
    bool ok = loadparam_check_files(paths, 1);
    std::string out = GetCapturedStdout();
    return {ok, out + GetCapturedStderr()};
}

TEST(ParamFileKeys, MisspeltKeysAreRefusedBeforeAnyWriteAndOthersLeftOut)
{
    // A file that passes, with two markers. @ENTRY sits inside the single parameter entry. @DEVICE
    // sits in the device object after PARAMS.
    const std::string base = R"({"DEVS": [{"NODEID": 32, "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff",
      "CAN IF SINDEX": 0, "PARAMS": [{"INFO": "e", "MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5
      @ENTRY}] @DEVICE}]})";
    // Each marker is found once. The one named by slot becomes `, "KEY": 1` and the other is
    // deleted. For example, fill("@DEVICE", "X") ends the device with `], "X": 1}]}`, and fill("",
    // "") gives the plain file.
    auto fill = [&](const std::string &slot, const std::string &key) {
        std::string text = base;
        for (const std::string s : {"@ENTRY", "@DEVICE"})
            text.replace(text.find(s), s.size(), s == slot ? ", \"" + key + "\": 1" : "");
        return text;
    };
    char dir[] = "/tmp/krcan_test_keys_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/p.json";
    // The temporary stream truncates and closes at the end of the statement, so each call replaces
    // the whole file before the next check reads it.
    auto write = [&](const std::string &text) { std::ofstream(path) << text; };
    write(fill("", ""));
    checked r = check(path);
    // The plain file must pass first, so that any later refusal can only come from the inserted
    // key.
    ASSERT_TRUE(r.ok) << r.out;

    // A fixed seed gives the same edited keys, and so the same counts, on every run.
    std::mt19937 rng(76);
    unsigned refused = 0, left = 0;
    for (const auto &[slot, keys] : {std::pair{"@ENTRY", lp::entry_keys}, std::pair{"@DEVICE", lp::device_keys}}) {
        // The expected outcome of each key comes from this rule over the same key table, not from
        // the code under test.
        const misspellings rule(keys);
        std::vector<std::string> tried = {"COMMENT", "comment", "NOTE", "ID", "REV", "_INFO", "// TYPE", "DESCRIPTION"};
        // Each format key yields six variants, each with one to three random edits. A table of 10
        // keys adds 60 candidates to the eight fixed ones.
        for (size_t i = 0; i < keys.count; ++i)
            for (int n = 0; n < 6; ++n) {
                std::string k = keys.keys[i];
                for (int e = 0, edits = 1 + (int)(rng() % 3); e < edits; ++e) k = key_edit(rng, k);
                tried.push_back(k);
            }
        for (const std::string &key : tried) {
            // An edit can land back on a real key or empty the string; neither case tests
            // anything, so both are skipped.
            if (rule.known.count(key) || key.empty()) continue;
            write(fill(slot, key));
            r = check(path);
            const bool refuses = rule.refuses(key);
            EXPECT_EQ(r.ok, !refuses) << "'" << key << "' in " << slot << "\n" << r.out;
            // The refusal message must appear exactly when the rule refuses, and must name the
            // key.
            const bool said = r.out.find("has the key \"" + key +
                                         "\", which is no key of a parameter file there but comes close to") !=
                              std::string::npos;
            EXPECT_EQ(said, refuses) << "'" << key << "' in " << slot << "\n" << r.out;
            if (refuses) {
                EXPECT_NE(r.out.find("Nothing was written"), std::string::npos) << r.out;
            } else {
                EXPECT_NE(r.out.find("has the key \"" + key +
                                     "\", which is no key of a parameter file there; it is "
                                     "left out"),
                          std::string::npos)
                    << r.out;
            }
            // Both counters must grow past 30 below, which shows that the edits reach both
            // outcomes.
            ++(refuses ? refused : left);
        }
    }
    EXPECT_GT(refused, 30u);
    EXPECT_GT(left, 30u);
    // Told once a file, however many devices carry it.
    write(R"({"DEVS": [{"NODEID": 32, "COMMENT": "a", "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED8",
      "DATA": 1}]}, {"NODEID": 33, "COMMENT": "b", "PARAMS": [{"MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED8",
      "DATA": 1}]}]})");
    r = check(path);
    EXPECT_TRUE(r.ok) << r.out;
    size_t told = 0;
    // Searching again from at + 1 counts each occurrence once. Two devices carry COMMENT, yet
    // exactly one mention is expected.
    for (size_t at = r.out.find("\"COMMENT\""); at != std::string::npos; at = r.out.find("\"COMMENT\"", at + 1)) ++told;
    EXPECT_EQ(told, 1u) << r.out;
    // A key holding a character outside printable ASCII is refused, the character shown escaped.
    for (const auto &[slot, key] : {std::pair{"@ENTRY", "MAIN\u200bINDEX"}, std::pair{"@DEVICE", "N\u041eDEID"}}) {
        write(fill(slot, key));
        r = check(path);
        EXPECT_FALSE(r.ok) << key;
        EXPECT_NE(r.out.find("which holds the character <U+"), std::string::npos) << r.out;
        // The raw bytes of the key must not appear anywhere in the output, only their escaped
        // form.
        EXPECT_EQ(r.out.find(key), std::string::npos) << "printed raw: " << r.out;
    }
    // Deletes the file and the temporary directory that mkdtemp filled in.
    std::filesystem::remove_all(dir);
}

} // namespace
