// Bounded text, allocation, scatter-gather vectors, time and UUID helpers.
#include "runtime/cutils.h"
#include "runtime/settings.h"

#include <gtest/gtest.h>
#include <cstring>

TEST(BoundedText, CopyAndAppendNeverPassTheSize)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // With a size of 1 there is room for the terminator alone, so the result is an empty string.
    text_copy_bounded(buf, 1, "abc");
    EXPECT_STREQ(buf, "");
    text_copy_bounded(buf, 8, "abcdefghij");
    EXPECT_STREQ(buf, "abcdefg");
    text_append_bounded(buf, 8, "zz");
    EXPECT_STREQ(buf, "abcdefg");   // already full
    text_copy_bounded(buf, 8, "ab");
    // The size is that of the whole buffer, not of the free part: after "ab", five more characters
    // and the terminator fit into 8.
    text_append_bounded(buf, 8, "cdefghij");
    EXPECT_STREQ(buf, "abcdefg");
    // A size of 0 must write nothing, not even a terminator. The q would be overwritten otherwise.
    buf[0] = 'q';
    text_copy_bounded(buf, 0, "abc");
    EXPECT_EQ(buf[0], 'q');
}

TEST(BoundedText, PrefixesAndLengths)
{
    const char *rest = nullptr;
    EXPECT_EQ(text_starts_with("tcp:host", "tcp:", &rest), 1);
    EXPECT_STREQ(rest, "host");
    // A text shorter than the prefix does not match, and the pointer to the rest may be null when
    // the caller does not need it.
    EXPECT_EQ(text_starts_with("tc", "tcp:", nullptr), 0);
    EXPECT_EQ(text_starts_with_nocase("COM1", "com", &rest), 1);
    EXPECT_STREQ(rest, "1");
    EXPECT_EQ(text_len_bounded("hello", 3), 3);
    EXPECT_EQ(text_len_bounded("hello", 0), 0);
    // Bits count from 1, which leaves 0 free to mean that no bit is set.
    EXPECT_EQ(find_last_set_bit(0), 0);
    EXPECT_EQ(find_last_set_bit(1), 1);
    EXPECT_EQ(find_last_set_bit(0x80000000u), 32);
    EXPECT_STREQ(path_basename("a/b\\c.img"), "c.img");
    EXPECT_EQ(path_basename(nullptr), nullptr);
    // The limit counts characters without the terminator. The copy belongs to the caller, who
    // releases it with mem_free.
    char *d = text_dup_bounded("abcdef", 3);
    EXPECT_STREQ(d, "abc");
    mem_free(d);
}

TEST(Allocation, ZeroSizeAborts)
{
    EXPECT_DEATH(mem_alloc(0), "");
    EXPECT_DEATH(mem_alloc_zeroed(0), "");
    EXPECT_DEATH(mem_realloc(nullptr, 0), "");
}

TEST(IoVectorTest, GrowsScattersAndGathers)
{
    IoVector v;
    io_vector_init(&v, 1);
    char a[4], b[4], c[4];
    io_vector_append(&v, a, 4);
    EXPECT_EQ(v.nalloc, 1);
    io_vector_append(&v, b, 4);
    // Growth goes to twice the old capacity plus one: 1, 3, 7. Empty entries add no bytes but
    // still use a slot, so the fourth append outgrows 3.
    EXPECT_EQ(v.nalloc, 3);
    io_vector_append(&v, c, 0);
    io_vector_append(&v, c, 0);
    EXPECT_EQ(v.nalloc, 7);
    EXPECT_EQ(v.size, 8);
    memset(c, 0, 4);
    // Ten bytes are offered to a vector of 8. The last two are dropped, as the empty entries at
    // the end can't take them.
    io_vector_scatter(&v, "0123456789", 10);
    EXPECT_EQ(memcmp(a, "0123", 4), 0);
    EXPECT_EQ(memcmp(b, "4567", 4), 0);
    char out[8];
    io_vector_gather(&v, out);
    EXPECT_EQ(memcmp(out, "01234567", 8), 0);
    io_vector_free(&v);

    struct iovec iov[1] = { { a, 4 } };
    IoVector w;
    // A wrapped vector uses the caller's array and marks this with a capacity of -1. Appending
    // would have to grow an array it does not own, so it asserts.
    io_vector_wrap(&w, iov, 1);
    EXPECT_EQ(w.size, 4);
    EXPECT_DEATH(io_vector_append(&w, a, 1), "nalloc != -1");
}

TEST(GuestTime, UtcConversionAndStartDate)
{
    struct tm t = {};
    // Years count from 1900 and months from 0, so this is 2006-06-17 16:01:21.
    t.tm_year = 106, t.tm_mon = 5, t.tm_mday = 17, t.tm_hour = 16, t.tm_min = 1, t.tm_sec = 21;
    EXPECT_EQ(tm_to_utc_seconds(&t), 1150560081);
    struct tm epoch = {};
    epoch.tm_year = 70, epoch.tm_mday = 1;
    EXPECT_EQ(tm_to_utc_seconds(&epoch), 0);

    // With a start date the guest clock begins there.
    long saved = rtc_start_offset;
    // The offset is subtracted from the current time. Just the date is compared below, since a
    // second may pass between the two clock readings.
    rtc_start_offset = (long)time(nullptr) - 1150560081;
    struct tm now;
    guest_time_of_day(&now, 0);
    EXPECT_EQ(now.tm_year, 106);
    EXPECT_EQ(now.tm_mon, 5);
    EXPECT_EQ(now.tm_mday, 17);
    rtc_start_offset = saved;
}

TEST(Uuid, ParsesOnlyTheExactForm)
{
    uint8_t u[16] = {};
    EXPECT_EQ(uuid_parse_text("12345678-9abc-def0-1234-56789abcdef0", u), 0);
    EXPECT_EQ(u[0], 0x12);
    EXPECT_EQ(u[15], 0xf0);
    // In turn: one digit short, a final g that is not hexadecimal, the right length of 36 with
    // misplaced hyphens, and empty text.
    const char *bad[] = { "12345678-9abc-def0-1234-56789abcdef", "12345678-9abc-def0-1234-56789abcdefg",
                          "123456789abc-def0-1234-56789abcdef0-", "" };
    for (const char *b : bad)
        EXPECT_EQ(uuid_parse_text(b, u), -1) << b;
}

TEST(DataFiles, LooksUpKeymapsUnderTheirFolder)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/vexa-df-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    ASSERT_EQ(system(("mkdir -p " + dir + "/keymaps && touch " + dir + "/keymaps/en-us " + dir +
                      "/bios.bin").c_str()), 0);
    const char *saved = data_dir;
    data_dir = tmpl;
    char *p = find_data_file(DATA_FILE_KEYMAP, "en-us");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), dir + "/keymaps/en-us");
    mem_free(p);
    p = find_data_file(DATA_FILE_BIOS, "bios.bin");
    ASSERT_NE(p, nullptr);
    mem_free(p);
    // The file exists, but under keymaps; a BIOS lookup does not search there.
    EXPECT_EQ(find_data_file(DATA_FILE_BIOS, "en-us"), nullptr);
    // The global must not keep pointing at the local array after the test returns.
    data_dir = saved;
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}
