// The keys of the parameter file format, in process: a key written almost right (another letter case,
// one or two edits, fixed seed) in an entry or a device is refused by the check that runs before the
// first write, naming the key and the nearest known one.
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

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct checked {
    bool ok;
    std::string out;
};

checked check(const std::string &path)
{
    const char *paths[] = {path.c_str()};
    CaptureStdout();
    CaptureStderr();
    bool ok = loadparam_check_files(paths, 1);
    std::string out = GetCapturedStdout();
    return {ok, out + GetCapturedStderr()};
}

TEST(ParamFileKeys, NearMissKeysOfEntriesAndDevicesAreRefusedBeforeAnyWrite)
{
    const std::string base = R"({"DEVS": [{"NODEID": 32, "CAN IF VERSION": 1, "CAN IF MINDEX": "0x2fff",
      "CAN IF SINDEX": 0, "PARAMS": [{"INFO": "e", "MAININDEX": "0x2000", "TYPE": "CANOPEN_UNSIGNED32", "DATA": 5
      @ENTRY}] @DEVICE}]})";
    auto fill = [&](const std::string &slot, const std::string &key) {
        std::string text = base;
        for (const std::string s : {"@ENTRY", "@DEVICE"})
            text.replace(text.find(s), s.size(), s == slot ? ", \"" + key + "\": 1" : "");
        return text;
    };
    char dir[] = "/tmp/krcan_test_keys_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/p.json";
    auto write = [&](const std::string &text) { std::ofstream(path) << text; };
    write(fill("", ""));
    checked r = check(path);
    ASSERT_TRUE(r.ok) << r.out;

    std::mt19937 rng(63);
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_ ";
    auto pick = [&](size_t n) { return (size_t)(rng() % n); };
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
    unsigned tried = 0;
    for (const auto &[slot, keys] : {std::pair{"@ENTRY", lp::entry_keys}, std::pair{"@DEVICE", lp::device_keys}}) {
        for (size_t i = 0; i < keys.count; ++i) {
            std::string key = keys.keys[i], lower = key;
            for (char &c : lower) c = (char)std::tolower((unsigned char)c);
            for (const std::string &miss : {lower, edit(key), edit(key), edit(edit(key)), edit(edit(key))}) {
                // An edit may land on another key of the list, or give a key twice.
                if (doc_key_known(miss, keys) || doc_key_known(miss, lp::entry_keys) ||
                    doc_key_known(miss, lp::device_keys))
                    continue;
                ++tried;
                write(fill(slot, miss));
                r = check(path);
                EXPECT_FALSE(r.ok) << "'" << miss << "' for '" << key << "'";
                EXPECT_NE(r.out.find("has the key \"" + miss +
                                     "\", which is no key of a parameter file there (the "
                                     "nearest is"),
                          std::string::npos)
                    << miss << "\n"
                    << r.out;
                EXPECT_NE(r.out.find("Nothing was written"), std::string::npos) << r.out;
            }
        }
    }
    EXPECT_GT(tried, 60u);
    // A key holding a character outside printable ASCII is refused, the character shown escaped.
    for (const auto &[slot, key] : {std::pair{"@ENTRY", "MAIN\u200bINDEX"}, std::pair{"@DEVICE", "N\u041eDEID"}}) {
        write(fill(slot, key));
        r = check(path);
        EXPECT_FALSE(r.ok) << key;
        EXPECT_NE(r.out.find("which holds the character <U+"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(key), std::string::npos) << "printed raw: " << r.out;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
