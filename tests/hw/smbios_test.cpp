// -smbios and -uuid entries: the blob the firmware reads, the conflicts
// between fields and whole tables, and the limits that end the program.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hw/pc/smbios.h"
#include "runtime/settings.h"
#include "tests/support/test_support.h"

namespace {

std::string smbios_dir()
{
    static std::string dir = make_temp_dir();
    return dir;
}

std::string table_file(const char *name, const std::string &bytes)
{
    std::string path = smbios_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The entries every test sees (the blob only grows).
void smbios_setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    ASSERT_EQ(smbios_option_add("type=1,manufacturer=M,uuid=12345678-9abc-def0-1234-56789abcdef0,family=F"), 0);
    EXPECT_EQ(machine_uuid[0], 0x12);   // the UUID is the machine's too
    EXPECT_EQ(machine_uuid[15], 0xf0);
    ASSERT_EQ(smbios_option_add("type=1,manufacturer=N"), 0);
    ASSERT_EQ(smbios_option_add("type=0x0,release=2.5"), 0);
    ASSERT_EQ(smbios_option_add(("file=" + table_file("t3.bin", std::string("\x03\x04\x00\x01", 4))).c_str()), 0);
}

std::vector<uint8_t> blob()
{
    size_t len = 0;
    uint8_t *b = smbios_blob_get(&len);
    return b ? std::vector<uint8_t>(b, b + len) : std::vector<uint8_t>{};
}

std::vector<uint8_t> field(int type, int offset, const std::string &data)
{
    size_t len = data.size() + 6;
    std::vector<uint8_t> e(len);
    e[0] = (uint8_t)len;
    e[1] = (uint8_t)(len >> 8);
    e[3] = (uint8_t)type;
    e[4] = (uint8_t)offset;
    e[5] = (uint8_t)(offset >> 8);
    std::copy(data.begin(), data.end(), e.begin() + 6);
    return e;
}

TEST(Smbios, EntriesInTheOrderGiven)
{
    smbios_setup();
    std::vector<uint8_t> want = {7, 0};   // entry count
    auto add = [&](const std::vector<uint8_t> &e) { want.insert(want.end(), e.begin(), e.end()); };
    add(field(1, 4, std::string("M\0", 2)));
    add(field(1, 8, "\x12\x34\x56\x78\x9a\xbc\xde\xf0\x12\x34\x56\x78\x9a\xbc\xde\xf0"));
    add(field(1, 26, std::string("F\0", 2)));
    add(field(1, 4, std::string("N\0", 2)));
    add(field(0, 20, "\x02"));
    add(field(0, 21, "\x05"));
    add({7, 0, 1, 3, 4, 0, 1});           // the whole table from the file
    EXPECT_EQ(blob(), want);
}

TEST(SmbiosDeathTest, ConflictsAndBadInput)
{
    // The files live in a folder that an exiting child would remove: each
    // child runs the test afresh up to its statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    smbios_setup();
    std::string t0 = table_file("t0.bin", std::string("\x00\x04\x00\x00", 4));
    std::string tiny = table_file("tiny.bin", "abc");
    std::string big = table_file("big.bin", std::string(0x10000, '\x05'));
    struct Row {
        std::string text;
        std::string message;
    } rows[] = {
        {"file=" + t0, "SMBIOS type 0 field already defined, cannot add table\n"},
        {"file=" + tiny, "Cannot read smbios file .*tiny.bin\n"},
        {"file=/nonexistent", "Cannot read smbios file /nonexistent\n"},
        {"file=" + big, "too large"},
        {"type=2", "Don't know how to build fields for SMBIOS type 2\n"},
        {"type=1,uuid=12345678-9abc-def0-1234-56789abcdefX", "Invalid SMBIOS UUID string\n"},
    };
    for (const Row &r : rows)
        EXPECT_EXIT(smbios_option_add(r.text.c_str()), testing::ExitedWithCode(1), r.message.c_str()) << r.text;
    // A field of a type loaded as a whole table.
    EXPECT_EXIT(smbios_field_append(3, 4, 1, "x"), testing::ExitedWithCode(1),
                "SMBIOS type 3 table already defined, cannot add field\n");
    // Type-4 tables must match the CPU count.
    std::string t4 = table_file("t4.bin", std::string("\x04\x04\x00\x00", 4));
    EXPECT_EXIT(
        {
            cpu_count = 2;
            smbios_option_add(("file=" + t4).c_str());
            size_t len;
            smbios_blob_get(&len);
            exit(0);
        },
        testing::ExitedWithCode(1), "Number of SMBIOS Type 4 tables must match cpu count.\n");
}

TEST(Smbios, MissingTypeIsTheOptionsError)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(smbios_option_add("vendor=x"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "smbios: must specify type= or file=\n");
}

} // namespace
