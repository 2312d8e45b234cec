// The SCSI disk target driven as an adapter drives it: command blocks in,
// completions recorded, data through the request buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vector>

#include "hw/storage/scsi_disk.h"
#include "tests/hw/scsi_fixture.h"

namespace {

// Drives a SCSI disk target through its function pointers over an in-memory disk and compares the
// completions it reports with the expected ones. Commands go in through cmd(), which empties the
// event list first, so a check sees what happened since that command began. Reason 1 says that arg
// bytes are ready or wanted in the request buffer; reason 0 ends the command with arg as its
// status. Disk transfers complete inside memdisk::settle(), so a test calls read_data or
// write_data, settles, looks at the buffer, and calls again to go on.
struct Event {
    int reason;
    uint32_t tag;
    uint32_t arg;
    bool operator==(const Event &o) const { return reason == o.reason && tag == o.tag && arg == o.arg; }
};

void PrintTo(const Event &e, std::ostream *os) { *os << "{" << e.reason << ", " << e.tag << ", " << e.arg << "}"; }

class ScsiDiskTest : public ::testing::Test {
protected:
    // The target goes before the device it uses. The run flag is global and a write error can set
    // it to 0, so it is put back for the next test.
    void TearDown() override
    {
        if (t)
            t->destroy(t);
        if (bs)
            bdrv_destroy_device(bs);
        memdisk::forget();
        vm_run_flag = 1;
    }
    // Overwrites both pointers without freeing them, so a test that calls this again destroys the
    // old target and device first.
    void make(int64_t sectors, int type = BDRV_TYPE_HD, int action = BLOCK_ERR_STOP_ENOSPC, int tcq = 1)
    {
        bs = memdisk::make(sectors, action, "", type);
        t = scsi_disk_create(bs, tcq, record, this);
    }
    static void record(void *opaque, int reason, uint32_t tag, uint32_t arg)
    {
        static_cast<ScsiDiskTest *>(opaque)->events.push_back({reason, tag, arg});
    }
    // Returns the target's byte count: positive for data to read, negative for data to write, 0
    // when the command has already ended. Short blocks are padded with zeros to 16 bytes.
    int32_t cmd(std::vector<uint8_t> cdb, uint32_t tag = 1, int lun = 0)
    {
        cdb.resize(16);
        events.clear();
        return t->send_command(t, tag, cdb.data(), lun);
    }
    // The reply of a command that has one, and its final status.
    std::vector<uint8_t> reply(std::vector<uint8_t> cdb, int *status = nullptr)
    {
        int32_t n = cmd(cdb);
        std::vector<uint8_t> out;
        // Works for replies that are ready without settle(). The first read_data reports the
        // length that sizes the copy; the second ends the command, so the bytes are copied out
        // before it and the last event then holds the status.
        if (n > 0) {
            uint8_t *buf = t->get_buf(t, 1);
            t->read_data(t, 1);
            out.assign(buf, buf + events.back().arg);
            t->read_data(t, 1);
        }
        if (status)
            *status = events.empty() ? -1 : (int)events.back().arg;
        return out;
    }
    // Asking for the sense is itself a command: it clears the recorded events and the stored
    // sense, so tests check the events first. Byte 2 holds the sense key; 0xff stands for a reply
    // too short to have one.
    uint8_t sense()
    {
        std::vector<uint8_t> s = reply({0x03, 0, 0, 0, 18, 0});
        return s.size() > 2 ? s[2] : 0xff;
    }
    BlockDevice *bs = nullptr;
    ScsiTarget *t = nullptr;
    std::vector<Event> events;
};

TEST_F(ScsiDiskTest, CommandBlocksDecodeByGroup)
{
    make(4096);
    // The reads stay below sector 2048, where memdisk keeps its pattern; later sectors read as
    // zeros and would not show a wrong address. In READ(6), bytes 0, 1, 2 give block 0x102 and
    // count 3 gives 1536 bytes.
    const struct {
        std::vector<uint8_t> cdb;
        int32_t result;
        int64_t first_sector;
    } cases[] = {
        {{0x08, 0x00, 0x01, 0x02, 3, 0}, 3 * 512, 0x102},                     // READ(6)
        {{0x28, 0, 0, 0, 0x07, 0xd0, 0, 0, 2, 0}, 2 * 512, 0x7d0},            // READ(10)
        {{0x88, 0, 0, 0, 0, 0, 0, 0, 0x06, 0xa0, 0, 0, 0, 4, 0, 0}, 4 * 512, 0x6a0},   // READ(16)
        {{0x08, 0, 0, 9, 0, 0}, 0, -1},                                       // length 0: good at once
    };
    for (auto &c : cases) {
        int32_t n = cmd(c.cdb);
        ASSERT_EQ(n, c.result) << std::hex << (int)c.cdb[0];
        if (!n) {
            EXPECT_THAT(events, ::testing::ElementsAre(Event{0, 1, 0}));
            continue;
        }
        t->read_data(t, 1);
        memdisk::settle();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), (Event{1, 1, (uint32_t)n}));
        uint8_t *buf = t->get_buf(t, 1);
        EXPECT_EQ(buf[0], memdisk::pattern(c.first_sector, 0));
        // Last byte of the last sector, for READ(6) 0x102 + 3 - 1 = 0x104. It catches a wrong
        // count that the first byte would miss.
        EXPECT_EQ(buf[n - 1], memdisk::pattern(c.first_sector + n / 512 - 1, 511));
        t->read_data(t, 1);
        EXPECT_EQ(events.back(), (Event{0, 1, 0}));
    }
    // Group 3 and vendor groups are refused.
    for (uint8_t op : {0x60, 0xc0, 0xe8}) {
        EXPECT_EQ(cmd({op}), 0);
        EXPECT_THAT(events, ::testing::ElementsAre(Event{0, 1, 2}));
        EXPECT_EQ(sense(), SENSE_ILLEGAL_REQUEST);
    }
}

TEST_F(ScsiDiskTest, TransfersPastTheMediumOrTooLargeEndBeforeAnyIo)
{
    make(int64_t(1) << 34);   // 8 TiB: counts that pass the medium check still must fit
    // Block 2^34 - 1 with a count of two starts on the last sector and ends one past it. The two
    // oversized cases start at block 0 and fit the medium, so their size alone is refused:
    // 0x400000 blocks of 512 bytes are 2^31 bytes, one more than an int32_t can hold.
    const struct {
        std::vector<uint8_t> cdb;
        uint8_t sense;
    } cases[] = {
        // Last block past the end though the first is on the medium.
        {{0x28, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0}, SENSE_NO_SENSE},   // fits: ends at 2^32
        {{0x88, 0, 0, 0, 0, 0x03, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 2, 0, 0}, SENSE_HARDWARE_ERROR},
        {{0x8a, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, SENSE_HARDWARE_ERROR},   // first block past
        // 2^32 - 1 blocks: wraps in 32 bits; 0x80000000 blocks: negative as an int.
        {{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0}, SENSE_ILLEGAL_REQUEST},
        {{0x8a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x40, 0x00, 0x00, 0, 0}, SENSE_ILLEGAL_REQUEST},
    };
    for (auto &c : cases) {
        int32_t n = cmd(c.cdb);
        if (c.sense == SENSE_NO_SENSE) {
            EXPECT_EQ(n, 1024);
            // The accepted read still holds tag 1; cancelling it frees the tag for the next case.
            t->cancel_io(t, 1);
            continue;
        }
        EXPECT_EQ(n, 0) << std::hex << (int)c.cdb[5];
        EXPECT_THAT(events, ::testing::ElementsAre(Event{0, 1, 2}));
        EXPECT_EQ(sense(), c.sense);
    }
    EXPECT_EQ(memdisk::writes, 0);
}

TEST_F(ScsiDiskTest, InquiryLengthsPagesAndLuns)
{
    make(100);
    int status;
    EXPECT_TRUE(reply({0x12, 0, 0, 0, 4, 0}, &status).empty());
    EXPECT_EQ(status, 2);
    std::vector<uint8_t> r20 = reply({0x12, 0, 0, 0, 20, 0}, &status);
    ASSERT_EQ(r20.size(), 20u);
    EXPECT_EQ(status, 0);
    // Counts the bytes after byte 4: 20 - 5 = 15 here, 256 - 5 = 251 for the longer reply.
    EXPECT_EQ(r20[4], 15);
    EXPECT_EQ(std::string(r20.begin() + 8, r20.begin() + 16), std::string("VEXA   \0", 8));
    std::vector<uint8_t> r300 = reply({0x12, 0, 0, 1, 0x2c, 0});
    ASSERT_EQ(r300.size(), 256u);
    EXPECT_EQ(r300[0], 0);
    EXPECT_EQ(r300[4], 251);
    EXPECT_EQ(r300[7], 0x12);   // tagged queueing
    // The literal is split so that \0 and the following 0 are not read as one octal escape, which
    // would lose that digit. The explicit length keeps the embedded zero byte.
    EXPECT_EQ(std::string(r300.begin() + 16, r300.begin() + 36), std::string("VEXA HARDDISK  \0" "0.11", 20));
    // Vital product data: page list, serial (none given: "0"), device name.
    EXPECT_EQ(reply({0x12, 1, 0x00, 0, 0xff, 0}), (std::vector<uint8_t>{0, 0, 0, 3, 0, 0x80, 0x83}));
    EXPECT_EQ(reply({0x12, 1, 0x80, 0, 0xff, 0}), (std::vector<uint8_t>{0, 0x80, 0, 1, '0'}));
    EXPECT_EQ(reply({0x12, 1, 0x83, 0, 0xff, 0}).size(), 8u);
    EXPECT_TRUE(reply({0x12, 1, 0x81, 0, 0xff, 0}, &status).empty());
    EXPECT_EQ(status, 2);
    // Another LUN: INQUIRY answers "no device there", other commands fail.
    cmd({0x12, 0, 0, 0, 36, 0}, 1, 2);
    // Done by hand because reply() always uses LUN 0. The buffer is checked before the second
    // read_data, which ends the command.
    t->read_data(t, 1);
    EXPECT_EQ(t->get_buf(t, 1)[0], 0x7f);
    EXPECT_EQ(t->get_buf(t, 1)[16], 0);
    t->read_data(t, 1);
    EXPECT_EQ(cmd({0x00}, 1, 2), 0);
    EXPECT_EQ(events.back().arg, 2u);
}

TEST_F(ScsiDiskTest, RequestSenseAfterTestUnitReadyOnAnEmptyDrive)
{
    make(100, BDRV_TYPE_CDROM);
    EXPECT_EQ(cmd({0x00}), 0);
    EXPECT_THAT(events, ::testing::ElementsAre(Event{0, 1, 0}));
    ASSERT_EQ(bdrv_eject_medium(bs, 1), 0);
    EXPECT_EQ(cmd({0x00}), 0);
    EXPECT_THAT(events, ::testing::ElementsAre(Event{0, 1, 2}));
    // The failed TEST UNIT READY left this sense behind. Byte 7 counts the bytes after itself: 18
    // - 8 = 10.
    std::vector<uint8_t> s = reply({0x03, 0, 0, 0, 18, 0});
    ASSERT_EQ(s.size(), 18u);
    EXPECT_EQ(s[0], 0xf0);
    EXPECT_EQ(s[2], SENSE_NOT_READY);
    EXPECT_EQ(s[7], 10);
    EXPECT_EQ(s[12], 0x3a);
    EXPECT_EQ(reply({0x03, 0, 0, 0, 18, 0}).size(), 4u);   // the last one cleared it
    int status;
    reply({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &status);
    EXPECT_EQ(status, 2);
}

TEST_F(ScsiDiskTest, CapacityPastTwoToThe32Blocks)
{
    make((int64_t(1) << 32) + 10);
    // The last block is 2^32 + 9, too big for the 4-byte field, so that field reads 0xffffffff;
    // the 16-byte form returns it whole, as 1 and 9 in two 32-bit halves.
    std::vector<uint8_t> c10 = reply({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(c10, (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0}));
    std::vector<uint8_t> c16 = reply({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0});
    ASSERT_EQ(c16.size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(c16.begin(), c16.begin() + 12),
              (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 2, 0}));
    // REPORT LUNS: a group 5 block, its length in bytes 6-9.
    EXPECT_EQ(reply({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}),
              (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    int status;
    EXPECT_TRUE(reply({0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 0, 0}, &status).empty());
    EXPECT_EQ(status, 2);
}

TEST_F(ScsiDiskTest, ModeSensePages)
{
    make(16 * 63 * 20);   // geometry 20/16/63
    // A length is 4 header bytes plus the pages, and a page takes its second byte plus 2: page 8
    // is 0x12 + 2 = 20, so 24. Page 0x3f returns page 8 and, on a CD-ROM, page 0x2a too: 4 + 20 +
    // 22 = 46.
    const struct {
        uint8_t page;
        int cdrom;
        size_t len;
        std::vector<uint8_t> head;   // the first page's first bytes
    } cases[] = {
        {4, 0, 28, {4, 0x16, 0, 0, 20, 16}},
        {5, 0, 36, {5, 0x1e, 0x13, 0x88, 16, 63, 2}},
        {8, 0, 24, {8, 0x12, 4}},
        {0x2a, 0, 4, {}},                       // not a CD-ROM: nothing
        {0x2a, 1, 26, {0x2a, 0x14, 3, 0, 0x7f, 0xff, 0x2d}},
        {0x3f, 1, 46, {8, 0x12, 4}},
        {0x3f, 0, 24, {8, 0x12, 4}},
    };
    for (auto &c : cases) {
        if (t) {
            t->destroy(t);
            bdrv_destroy_device(bs);
        }
        make(16 * 63 * 20, c.cdrom ? BDRV_TYPE_CDROM : BDRV_TYPE_HD);
        if (!c.cdrom)
            bdrv_store_chs_hint(bs, 20, 16, 63);
        std::vector<uint8_t> r = reply({0x1a, 0, c.page, 0, 0xff, 0});
        ASSERT_EQ(r.size(), c.len) << (int)c.page;
        EXPECT_EQ(r[0], c.len - 4);
        EXPECT_EQ(r[2], c.cdrom ? 0x80 : 0);
        for (size_t i = 0; i < c.head.size(); i++)
            EXPECT_EQ(r[4 + i], c.head[i]) << (int)c.page << " byte " << i;
    }
    // The transfer length cuts the reply.
    EXPECT_EQ(reply({0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 10, 0}).size(), 10u);
}

TEST_F(ScsiDiskTest, ATagInUseCancelsTheFirstCommandWithoutACompletion)
{
    make(4096);
    ASSERT_EQ(cmd({0x28, 0, 0, 0, 0, 8, 0, 0, 4, 0}, 7), 2048);
    t->read_data(t, 7);   // outstanding
    // cmd() empties the events before sending, so a completion of the first command, during the
    // cancel or later in settle(), would show up in the list below.
    ASSERT_EQ(cmd({0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0}, 7), 512);
    t->read_data(t, 7);
    memdisk::settle();
    EXPECT_THAT(events, ::testing::ElementsAre(Event{1, 7, 512}));
    EXPECT_EQ(t->get_buf(t, 7)[0], memdisk::pattern(16, 0));
    t->read_data(t, 7);
    EXPECT_EQ(events.back(), (Event{0, 7, 0}));
    EXPECT_EQ(t->get_buf(t, 7), nullptr);
}

TEST_F(ScsiDiskTest, WritesAskForDataInPiecesAndNeverTwiceOnOneBuffer)
{
    make(4096);
    // 0x012c = 300 blocks, 153600 bytes, go in two pieces: 131072 bytes (256 sectors) and 22528
    // (44 sectors). The first write_data starts no write; it asks for the first piece.
    ASSERT_EQ(cmd({0x2a, 0, 0, 0, 0, 10, 0, 1, 0x2c, 0}), -300 * 512);
    EXPECT_EQ(t->write_data(t, 1), 0);
    EXPECT_THAT(events, ::testing::ElementsAre(Event{1, 1, 131072}));
    memset(t->get_buf(t, 1), 0xa5, 131072);
    EXPECT_EQ(t->write_data(t, 1), 0);
    EXPECT_EQ(t->write_data(t, 1), 0);   // still in flight: nothing more
    memdisk::settle();
    EXPECT_EQ(memdisk::writes, 1);
    EXPECT_EQ(events.back(), (Event{1, 1, 300 * 512 - 131072}));
    EXPECT_EQ(memdisk::data[10 * 512], 0xa5);
    EXPECT_EQ(memdisk::data[(10 + 256) * 512], memdisk::pattern(266, 0));
    memset(t->get_buf(t, 1), 0x5a, 300 * 512 - 131072);
    t->write_data(t, 1);
    memdisk::settle();
    EXPECT_EQ(events.back(), (Event{0, 1, 0}));
    EXPECT_EQ(memdisk::data[(10 + 299) * 512 + 511], 0x5a);
    EXPECT_EQ(t->write_data(t, 1), 1);   // no such tag any more
}

TEST_F(ScsiDiskTest, WriteErrorActions)
{
    for (int action : {BLOCK_ERR_STOP_ENOSPC, BLOCK_ERR_REPORT, BLOCK_ERR_IGNORE}) {
        if (t) {
            t->destroy(t);
            bdrv_destroy_device(bs);
        }
        make(64, BDRV_TYPE_HD, action);
        vm_run_flag = 1;
        ASSERT_EQ(cmd({0x0a, 0, 0, 5, 1, 0}), -512);
        t->write_data(t, 1);
        memset(t->get_buf(t, 1), 0x77, 512);
        memdisk::fail_writes = 1;
        t->write_data(t, 1);
        memdisk::settle();
        if (action == BLOCK_ERR_STOP_ENOSPC) {
            EXPECT_EQ(vm_run_flag, 0);
            EXPECT_EQ(events.back(), (Event{1, 1, 512}));   // kept, no status yet
            // Cleared before resuming, because resuming retries the kept write and it would fail
            // again.
            memdisk::fail_writes = 0;
            vm_resume();
            memdisk::settle();
            EXPECT_EQ(memdisk::data[5 * 512], 0x77);
            EXPECT_EQ(events.back(), (Event{0, 1, 0}));
        } else {
            EXPECT_EQ(vm_run_flag, 1) << action;
            EXPECT_EQ(events.back(), (Event{0, 1, action == BLOCK_ERR_REPORT ? 2u : 0u})) << action;
        }
    }
    // The last round ignored its error, so no sense may be left from it.
    EXPECT_EQ(sense(), SENSE_NO_SENSE);
}

} // namespace
