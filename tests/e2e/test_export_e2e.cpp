// krcan --db FILE --incdest D --srcdest D --export NAME: the files it writes compile as C11; an
// export without a database writes nothing and ends the run with status 1.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e.h"

namespace fs = std::filesystem;

namespace {

const std::string corpus = KR_SOURCE_DIR "/tests/data/db/";

using e2e::on_path;

TEST(ExportE2e, WritesFilesThatCompile)
{
    e2e::sandbox box;
    fs::create_directories(box.path("inc"));
    fs::create_directories(box.path("src"));
    e2e::result r = box.krcan(
        {"--db", corpus + "drive.yaml", "--incdest", "inc", "--srcdest", "src/", "--export", "drive_od"});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("Creating header symbols for PDO counts\n"), std::string::npos);
    EXPECT_NE(r.out.find("Exporting done.\n"), std::string::npos);
    ASSERT_TRUE(fs::exists(box.path("inc/drive_od.h")));
    ASSERT_TRUE(fs::exists(box.path("src/drive_od.c")));
    e2e::result cc = box.run(on_path("gcc"),
                             {"-std=c11", "-Wall", "-Wextra", "-Werror", "-c", "-I" KR_SOURCE_DIR "/hal/kr_hal/inc",
                              "-I" + corpus + "firmware", "-Iinc", "-DCONFIG_CANOPEN_RXPDO_COUNT=4",
                              "-DCONFIG_CANOPEN_TXPDO_COUNT=1", "src/drive_od.c", "-o", "drive_od.o"});
    EXPECT_TRUE(cc.exited(0)) << cc.err;
    EXPECT_TRUE(fs::exists(box.path("drive_od.o")));
}

// Texts holding bidirectional controls, isolates, invisible and accented characters (before a digit,
// where a hex escape would run on): the files compile under gcc and clang with -Werror, and a program
// built on the header prints each text byte for byte.
TEST(ExportE2e, TextsOutsideAsciiCompileAndKeepTheirBytes)
{
    const std::vector<std::pair<std::string, std::string>> texts = {{"S1", "left\u202eright"},
                                                                    {"S2", "\u2066isolated\u2069 and \u2066open"},
                                                                    {"S3", "\u200b1"},
                                                                    {"S4", "\u00e97 \u00ff"},
                                                                    {"EMCY_HOT_STR0", "too \u202ehot"},
                                                                    {"EMCY_HOT_STR1", "a\u200bb\u2066"}};
    std::string objects;
    for (size_t i = 0; i < 4; ++i)
        objects += std::string(i ? ", " : "") + "{\"name\": \"" + texts[i].first +
                   "\", \"index\": " + std::to_string(0x2000 + i) +
                   ", \"type\": \"CANOPEN_STRING\", \"permissions\": \"CANOPEN_RO\", \"stringsize\": 40, "
                   "\"default\": \"" +
                   texts[i].second + "\", \"dataptr\": \"0x100\"}";
    e2e::sandbox box;
    box.write_file("t.json", "{\"DEV\": \"Drive\", \"NODEID\": 5, \"EMCY_INDEX\": 12288, \"EMCY\": [{\"name\": "
                             "\"hot\", \"str\": [\"" +
                                 texts[4].second + "\", \"" + texts[5].second + "\"]}], \"OBJ_DICT\": [" + objects +
                                 "]}");
    fs::create_directories(box.path("out"));
    e2e::result r = box.krcan({"--db", "t.json", "--incdest", "out", "--srcdest", "out", "--export", "t"});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    std::string program = "#include <stdio.h>\n#include \"t.h\"\nint main(void) {\n";
    std::string expected;
    for (const auto &[name, text] : texts) {
        program += "    fputs(DRIVE_" + name + "_DEFAULT \"|\", stdout);\n";
        expected += text + "|";
    }
    box.write_file("p.c", program + "    return 0;\n}\n");
    for (const char *cc : {"gcc", "clang"}) {
        if (std::string(cc) == "clang" && e2e::on_path(cc) == cc) continue; // clang where it is installed
        SCOPED_TRACE(cc);
        e2e::result c = box.run(e2e::on_path(cc),
                                {"-std=c11", "-Wall", "-Wextra", "-Werror", "-c", "-I" KR_SOURCE_DIR "/hal/kr_hal/inc",
                                 "-I" + corpus + "firmware", "-Iout", "-DCONFIG_CANOPEN_RXPDO_COUNT=0",
                                 "-DCONFIG_CANOPEN_TXPDO_COUNT=0", "out/t.c", "-o", "t.o"});
        EXPECT_TRUE(c.exited(0)) << c.err;
        c = box.run(e2e::on_path(cc), {"-std=c11", "-Wall", "-Wextra", "-Werror", "-Iout", "p.c", "-o", "p"});
        ASSERT_TRUE(c.exited(0)) << c.err;
        EXPECT_EQ(box.run(box.path("p").string(), {}).out, expected);
    }
    // The header itself is ASCII: no editor or review tool shows its texts other than they are.
    for (unsigned char c : box.read_file("out/t.h")) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << (int)c;
    // A file name that would carry a bidirectional control into the source's #include is refused.
    r = box.krcan({"--db", "t.json", "--incdest", "out", "--srcdest", "out", "--export", "t\u202e"});
    EXPECT_TRUE(r.exited(1)) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot name the exported files"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(box.path("out/t\u202e.h")));
}

TEST(ExportE2e, WithoutADatabaseNothingIsWritten)
{
    e2e::sandbox box;
    e2e::result r = box.krcan({"--export", "x", "--version"});
    EXPECT_TRUE(r.exited(1)) << r.out;
    EXPECT_NE(r.err.find("No device database is loaded"), std::string::npos);
    EXPECT_NE(r.out.find("(build "), std::string::npos) << "the run goes on";
    EXPECT_FALSE(fs::exists(box.path("x.h")));
    EXPECT_FALSE(fs::exists(box.path("x.c")));
}

} // namespace
