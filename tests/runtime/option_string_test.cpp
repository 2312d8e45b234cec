// Key=value option texts and creation options.
#include "runtime/option_string.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <string>

// Checks the parser for key=value texts and, on top of it, the typed creation options. In the
// texts a single comma ends a value and a doubled one stands for a comma inside it; lookups return
// the stored length, with 0 for absent. The creation options start from a template table that is
// copied, filled from text or by the setters, printed and freed. Parse errors are judged by the
// null result together with the exact text captured from stderr.
TEST(OptionText, ValuesFollowTheCommaRule)
{
    struct Row {
        const char *text, *key;
        int len;
        const char *value;
    } rows[] = {
        {"file=a,,b.img,if=ide", "file", 7, "a,b.img"},
        {"file=a,,b.img,if=ide", "if", 3, "ide"},
        {"file=x,if=ide", "media", 0, ""},
        {"node,mem=512", "mem", 0, ""}, // the first key read is "node,mem"
        {"mem=,cpus=1", "mem", 0, ""},  // an empty value counts as absent
        {"a=1,b", "b", 0, ""},          // a key without '=' ends the search
        {"a=,,,,b=2", "b", 0, ""},      // ",,,," is two commas inside a's value
        {"a=,,,b=2", "b", 1, "2"},
    };
    for (const Row &r : rows) {
        char out[64] = "junk";
        EXPECT_EQ(option_value_get(out, sizeof(out), r.key, r.text), r.len)
            << r.text << " " << r.key;
        if (r.len) {
            EXPECT_STREQ(out, r.value) << r.text;
        }
    }
}

TEST(OptionText, CursorWalksRepeatedKeysAndSkipsThePrefix)
{
    const char *text = "node,mem=512";
    // Skips "node,". Searched from the start, the first key would be read as "node,mem" and mem
    // would not be found.
    const char *cursor = text + 5;
    char out[16];
    EXPECT_EQ(option_value_next(out, sizeof(out), "mem", &cursor), 3);
    EXPECT_STREQ(out, "512");
    // After the last value the cursor rests on the terminator, so a further call has nothing left
    // to read.
    EXPECT_EQ(*cursor, '\0');

    const char *fwd = "hostfwd=a,hostfwd=b,,c,x=1";
    cursor = fwd;
    // A hit moves the cursor past the value it returned, so calling again with the same key finds
    // the next occurrence.
    ASSERT_EQ(option_value_next(out, sizeof(out), "hostfwd", &cursor), 1);
    EXPECT_STREQ(out, "a");
    ASSERT_EQ(option_value_next(out, sizeof(out), "hostfwd", &cursor), 3);
    EXPECT_STREQ(out, "b,c");
    const char *before = cursor;
    EXPECT_EQ(option_value_next(out, sizeof(out), "hostfwd", &cursor), 0);
    // A failed search leaves the cursor where it was, so the caller can go on to look for another
    // key from the same place.
    EXPECT_EQ(cursor, before);
}

TEST(OptionText, CopiesStopAtTheBufferSize)
{
    char out[4];
    // Only three characters and the terminator fit, but the whole value is still consumed: the
    // returned pointer is at the comma after "abcdef", not at "d".
    const char *end = option_copy_value(out, sizeof(out), "abcdef,g");
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(*end, ',');
    end = option_copy_name(out, sizeof(out), "longkey=1", '=');
    EXPECT_STREQ(out, "lon");
    EXPECT_EQ(*end, '=');
    // The length is that of the stored text, 3, not the 6 characters of the full value.
    EXPECT_EQ(option_value_get(out, sizeof(out), "k", "k=123456"), 3);
    EXPECT_STREQ(out, "123");
}

TEST(OptionText, KeysCheck)
{
    static const char *const keys[] = {"order", "once", "menu", nullptr};
    char buf[32];
    EXPECT_EQ(option_keys_check(buf, sizeof(buf), keys, "order=dc,menu=on"), 0);
    EXPECT_EQ(option_keys_check(buf, sizeof(buf), keys, ""), 0);
    // The doubled comma belongs to the value, so "b" is not taken for a key.
    EXPECT_EQ(option_keys_check(buf, sizeof(buf), keys, "order=a,,b,once=c"), 0);
    EXPECT_EQ(option_keys_check(buf, sizeof(buf), keys, "order=dc,boot=c"), -1);
    // On an unknown key the buffer holds that key, ready for an error message.
    EXPECT_STREQ(buf, "boot");
    EXPECT_EQ(option_keys_check(buf, sizeof(buf), keys, "order"), -1);
}

namespace
{
// The row without a name ends the table. The order matters because tests reach size as opts[0] and
// backing_file as opts[1]. The missing description of encryption is there for the help test.
CreationOption templ[] = {
    {"size", CREATION_SIZE, {}, "Virtual disk size"},
    {"backing_file", CREATION_STRING, {}, "File name of a base image"},
    {"encryption", CREATION_FLAG, {}, nullptr},
    {"cluster_size", CREATION_NUMBER, {}, "cluster size"},
    {nullptr, 0, {}, nullptr},
};
}

TEST(CreationOptions, SizeSuffixes)
{
    // Suffixes are powers of 1024 in either case, and fractions are allowed: 1.5G is 1.5 * 2^30 =
    // 1610612736. Exactly one suffix letter may follow, so 4GB fails. 20000000T is about 2.2e19
    // and does not fit below 2^64, about 1.8e19.
    struct Row {
        const char *text;
        bool ok;
        uint64_t bytes;
    } rows[] = {
        {"1.5G", true, 1610612736ull},
        {"10M", true, 10485760ull},
        {"512", true, 512},
        {"4k", true, 4096},
        {"4K", true, 4096},
        {"2T", true, 2ull << 40},
        {"7b", true, 7},
        {"4x", false, 0},
        {"4GB", false, 0},
        {"-1", false, 0}, // would wrap to a huge size
        {"-1M", false, 0},
        {"1e30", false, 0}, // beyond 64 bits
        {"20000000T", false, 0},
        {"nan", false, 0},
        {"inf", false, 0},
    };
    for (const Row &r : rows) {
        CreationOption *opts = creation_options_parse("", templ, nullptr);
        ASSERT_NE(opts, nullptr);
        // A marker value: after a refused text it must still be 99, which shows that a failed set
        // does not touch the option.
        opts[0].value.n = 99;
        testing::internal::CaptureStderr();
        int rc = creation_option_set(opts, "size", r.text);
        std::string err = testing::internal::GetCapturedStderr();
        if (r.ok) {
            EXPECT_EQ(rc, 0) << r.text;
            EXPECT_EQ(opts[0].value.n, r.bytes) << r.text;
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(rc, -1) << r.text;
            EXPECT_EQ(opts[0].value.n, 99u) << r.text;
            EXPECT_EQ(err, "Option 'size' needs size as parameter\n"
                           "You may use k, M, G or T suffixes for kilobytes, megabytes, "
                           "gigabytes and terabytes.\n")
                << r.text;
        }
        creation_options_free(opts);
    }
}

TEST(CreationOptions, ParseFillsAFreshCopy)
{
    // A flag named without a value, as encryption is here, is switched on.
    CreationOption *opts =
        creation_options_parse("size=1G,backing_file=a,,b.img,encryption", templ, nullptr);
    ASSERT_NE(opts, nullptr);
    EXPECT_NE(opts, templ);
    EXPECT_EQ(creation_option_find(opts, "size")->value.n, 1ull << 30);
    EXPECT_STREQ(creation_option_find(opts, "backing_file")->value.s, "a,b.img");
    EXPECT_EQ(creation_option_find(opts, "encryption")->value.n, 1u);
    EXPECT_EQ(templ[0].value.n, 0u); // the template is untouched
    EXPECT_EQ(creation_option_set_number(opts, "cluster_size", 65536), 0);
    // The numeric setter refuses a string option instead of converting the number.
    EXPECT_EQ(creation_option_set_number(opts, "backing_file", 1), -1);
    // A repeated string keeps the last value.
    EXPECT_EQ(creation_option_set(opts, "backing_file", "c.img"), 0);
    EXPECT_STREQ(opts[1].value.s, "c.img");

    testing::internal::CaptureStdout();
    creation_options_print(opts);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "size=1073741824 backing_file='c.img' encryption=on cluster_size=65536 ");
    creation_options_free(opts);
}

TEST(CreationOptions, ErrorsAndTheirMessages)
{
    // The last row shows that an option of type CREATION_NUMBER cannot be set from text;
    // creation_option_set_number() is the way in.
    struct Row {
        const char *text, *err;
    } rows[] = {
        {"size=1G,bogus=1", "Unknown option 'bogus'\n"},
        {"encryption=yes", "Option 'encryption': Use 'on' or 'off'\n"},
        {"size", "Option 'size' needs a parameter\n"},
        {"backing_file", "Option 'backing_file' needs a parameter\n"},
        {"cluster_size=4096", "Bug: Option 'cluster_size' has an unknown type\n"},
    };
    for (const Row &r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(creation_options_parse(r.text, templ, nullptr), nullptr) << r.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err) << r.text;
    }
    EXPECT_EQ(creation_options_parse("size=1", nullptr, nullptr), nullptr);

    // Into a caller's array: what was set before the error stays.
    CreationOption *dest = creation_options_parse("", templ, nullptr);
    testing::internal::CaptureStderr();
    // Options are applied from left to right: size is already 2097152 when the unknown zz stops
    // the parse.
    EXPECT_EQ(creation_options_parse("encryption=off,size=2M,zz", templ, dest), nullptr);
    // Takes the expected message out of the test log; its text is covered by the rows above.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dest[0].value.n, 2u << 20);
    creation_options_free(dest);
}

TEST(CreationOptions, PrintSkipsUnsetStringsAndHelpNamesEveryRow)
{
    CreationOption *opts = creation_options_parse("encryption=off", templ, nullptr);
    testing::internal::CaptureStdout();
    creation_options_print(opts);
    // backing_file has no string and is left out, while unset numbers still print as 0.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "size=0 encryption=off cluster_size=0 ");
    testing::internal::CaptureStdout();
    creation_options_print_help(opts);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Supported options:\n"
                                                      "size             Virtual disk size\n"
                                                      "backing_file     File name of a base image\n"
                                                      "encryption       No description available\n"
                                                      "cluster_size     cluster size\n");
    creation_options_free(opts);
}
