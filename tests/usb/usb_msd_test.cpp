// USB mass storage over a real raw file: the "disk:" spec forms, malformed
// command wrappers, both data directions with held transactions finished
// from the disk model, short reads, the class requests, cancel and removal
// with a transaction in flight.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "block/block.h"
#include "block/raw.h"
#include "hw/usb/usb.h"
#include "tests/hw/scsi_fixture.h"
#include "tests/support/test_support.h"
#include "tests/usb/usb_helpers.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Valid sectors are 0 to 63, so SECTORS itself serves as the first address past the end.
constexpr int SECTORS = 64;
// The sector number is added because 512 * 7 is a multiple of 256: without it each sector would
// hold the same bytes and a read from the wrong one would pass. Offset 0 gives 0, offset 512 gives
// 1.
uint8_t pattern(int i) { return (uint8_t)(i * 7 + (i >> 9)); }

void ensure_raw()
{
    // Tests share one process, so the format may already be registered.
    if (!bdrv_format_by_name("raw"))
        raw_formats_register();
}

std::string make_image()
{
    std::string path = make_temp_dir() + "/disk.img";
    FILE *f = fopen(path.c_str(), "wb");
    for (int i = 0; i < SECTORS * 512; i++)
        fputc(pattern(i), f);
    fclose(f);
    return path;
}

Bytes cbw(uint32_t tag, uint32_t len, bool in, Bytes cdb, int lun = 0)
{
    // Builds the 31-byte wrapper: 4 signature bytes, tag and length low byte first (8), flags,
    // unit and command length (3), and a 16-byte command field.
    Bytes b = {0x55, 0x53, 0x42, 0x43};
    for (uint32_t v : {tag, len})
        for (int i = 0; i < 4; i++)
            b.push_back((uint8_t)(v >> (8 * i)));
    b.push_back(in ? 0x80 : 0);
    b.push_back((uint8_t)lun);
    // The real command length has to be stored before the resize below pads the command to 16.
    b.push_back((uint8_t)cdb.size());
    cdb.resize(16);
    b.insert(b.end(), cdb.begin(), cdb.end());
    return b;
}

Bytes rw10(uint8_t op, uint32_t lba, uint16_t count)
{
    // SCSI fields are high byte first, unlike the wrapper around them. Writing one block at sector
    // 10 gives 2a 00 00 00 00 0a 00 00 01 00.
    return {op, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0,
            (uint8_t)(count >> 8), (uint8_t)count, 0};
}

// A transaction together with its buffer and a completion count. The device keeps pointers into it
// while holding it, so it must outlive completion or cancel.
struct Held {
    UsbTransaction t{};
    uint8_t buf[64];
    int completed = 0;
    // Counts instead of setting a flag, so a second completion would be noticed as well as a
    // missing one.
    static void done(UsbTransaction *, void *opaque) { ((Held *)opaque)->completed++; }
};

struct UsbMsd : ::testing::Test {
    std::string path;
    UsbDev *d = nullptr;
    void SetUp() override
    {
        ensure_raw();
        path = make_image();
        d = usb_msd_create(("format=raw:" + path).c_str());
        // Stops SetUp here if creation failed; TearDown copes with the null pointer.
        ASSERT_NE(d, nullptr);
        usb_notify_device(d, USB_MSG_ATTACH);
        usb_enumerate(d, 3);
    }
    void TearDown() override
    {
        if (d)
            d->handle_destroy(d);
        memdisk::settle();
    }
    // One bulk transaction; a held one is waited for.
    int bulk(Held &h, int pid, int len)
    {
        // Clearing the whole transaction also drops a cancel hook left from an earlier use.
        h.t = {};
        h.t.pid = pid;
        h.t.address = 3;
        h.t.endpoint = pid == USB_TOKEN_IN ? 1 : 2;
        h.t.data = h.buf;
        h.t.length = len;
        h.t.complete = Held::done;
        h.t.complete_opaque = &h;
        h.completed = 0;
        int r = d->handle_packet(d, &h.t);
        // A result other than ASYNC is final: a byte count or a negative code. For a held
        // transaction the disk model is run until the completion has fired, and the count is then
        // taken from the length field.
        if (r != USB_RESULT_ASYNC)
            return r;
        memdisk::settle();
        EXPECT_EQ(h.completed, 1);
        return h.t.length;
    }
    int out(Bytes b)
    {
        Held h;
        // Packets must not exceed 64 bytes: the copy stops there, while the length passed on is
        // that of the whole vector.
        memcpy(h.buf, b.data(), b.size() < 64 ? b.size() : 64);
        return bulk(h, USB_TOKEN_OUT, (int)b.size());
    }
    Bytes in(int total)
    {
        Bytes got;
        // Reads packets of up to 64 bytes until the total is reached. An error or an empty packet
        // ends the loop, which would otherwise never finish, and the caller sees a short result.
        while ((int)got.size() < total) {
            Held h;
            int r = bulk(h, USB_TOKEN_IN, 64);
            EXPECT_GT(r, 0);
            if (r <= 0)
                break;
            got.insert(got.end(), h.buf, h.buf + r);
        }
        return got;
    }
    // The status wrapper: {tag, residue, status}, or empty after a STALL.
    std::vector<uint32_t> csw()
    {
        Held h;
        int r = bulk(h, USB_TOKEN_IN, 13);
        if (r != 13)
            return {};
        // The top byte is cast before its shift, as moving a value of 0x80 or more up by 24 would
        // overflow an int.
        auto le = [&](int at) { return h.buf[at] | h.buf[at + 1] << 8 | h.buf[at + 2] << 16 | (uint32_t)h.buf[at + 3] << 24; };
        EXPECT_EQ(le(0), 0x53425355u);
        return {le(4), le(8), h.buf[12]};
    }
};

TEST(UsbMsdCreate, SpecForms)
{
    ensure_raw();
    std::string img = make_image();
    // The out field is the exact text expected on standard output. A missing image file fails
    // without printing, unlike the faulty specs.
    struct Case {
        std::string spec, out;
        bool ok;
    } cases[] = {
        {"format=raw:" + img, "", true},
        {":" + img, "", true},
        {img, "", true},
        {"cache=off:" + img, "unrecognized USB mass-storage option cache=off:" + img + "\n", false},
        {"format=xyz:" + img, "invalid format xyz\n", false},
        {"", "block device specification needed\n", false},
        {"format=raw:", "block device specification needed\n", false},
        {"format=raw:" + img + ".missing", "", false},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        UsbDev *d = usb_msd_create(c.spec.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.spec;
        EXPECT_EQ(d != nullptr, c.ok) << c.spec;
        if (!d)
            continue;
        // The name uses the first 16 characters of the image path, without the option prefix, so
        // the three accepted forms agree. That makes 13 + 16 + 1 = 30 characters, within the limit
        // of 31.
        EXPECT_EQ(std::string(d->product_name), ("VEXA USB MSD(" + img.substr(0, 16) + ")").substr(0, 31));
        EXPECT_STREQ(bdrv_device_name(usb_msd_get_drive(d)), "usb");
        EXPECT_EQ(usb_msd_get_drive(d)->sector_count, SECTORS);
        d->handle_destroy(d);
    }
}

TEST_F(UsbMsd, MalformedCommandWrappersStallAndLeaveTheDeviceReady)
{
    Bytes good = cbw(1, 0, false, {0});
    // The first variant is one byte short (30 instead of 31) and the last addresses unit 1; both
    // are otherwise valid, so each fails one check.
    Bytes shorter(good.begin(), good.end() - 1), bad_sig = good, lun1 = cbw(1, 0, false, {0}, 1);
    // The signature is read low byte first, so these bytes appear in the message as 12345678.
    bad_sig[0] = 0x78, bad_sig[1] = 0x56, bad_sig[2] = 0x34, bad_sig[3] = 0x12;
    struct Case {
        Bytes block;
        const char *err;
    } cases[] = {
        {shorter, "usb-msd: Bad CBW size"},
        {bad_sig, "usb-msd: Bad signature 12345678\n"},
        {lun1, "usb-msd: Bad LUN 1\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(out(c.block), USB_RESULT_STALL);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    // Still expecting a command: a status read stalls, TEST UNIT READY works.
    EXPECT_EQ(csw(), std::vector<uint32_t>{});
    EXPECT_EQ(out(good), 31);
    EXPECT_EQ(csw(), (std::vector<uint32_t>{1, 0, 0}));
}

TEST_F(UsbMsd, ReadAndShortRead)
{
    // Two sectors from sector 3: the first IN waits for the file.
    EXPECT_EQ(out(cbw(7, 1024, true, rw10(0x28, 3, 2))), 31);
    // Sixteen INs of 64 bytes; the helper waits for any that the device holds.
    Bytes got = in(1024);
    ASSERT_EQ(got.size(), 1024u);
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(got[i], pattern(3 * 512 + i)) << i;
    EXPECT_EQ(csw(), (std::vector<uint32_t>{7, 0, 0}));
    // One sector asked for with a 1024-byte data phase: data, zeros, residue.
    EXPECT_EQ(out(cbw(8, 1024, true, rw10(0x28, 0, 1))), 31);
    got = in(1024);
    ASSERT_EQ(got.size(), 1024u);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(got[i], pattern(i)) << i;
    EXPECT_EQ(Bytes(got.begin() + 512, got.end()), Bytes(512, 0));
    // The residue is 1024 - 512 = 512. A short read is still a success, so the status is 0 and
    // only the residue tells real data from padding.
    EXPECT_EQ(csw(), (std::vector<uint32_t>{8, 512, 0}));
}

TEST_F(UsbMsd, FailedReadEndsAsZerosAndStatusOne)
{
    // Sector 64 is one past the end. The data phase still runs to its full length, and the failure
    // shows only in the status wrapper: nothing transferred, so residue 512, and status 1.
    EXPECT_EQ(out(cbw(9, 512, true, rw10(0x28, SECTORS, 1))), 31);
    EXPECT_EQ(in(512), Bytes(512, 0));
    EXPECT_EQ(csw(), (std::vector<uint32_t>{9, 512, 1}));
}

TEST_F(UsbMsd, WriteReachesTheFileAndTheStatusReadWaitsForIt)
{
    EXPECT_EQ(out(cbw(5, 512, false, rw10(0x2a, 10, 1))), 31);
    // Eight packets, each filled with its own value from 0xa0 to 0xa7, so lost or swapped packets
    // would show.
    for (int at = 0; at < 512; at += 64)
        EXPECT_EQ(out(Bytes(64, (uint8_t)(0xa0 + at / 64))), 64);
    EXPECT_EQ(csw(), (std::vector<uint32_t>{5, 0, 0}));
    // The check reads the image file itself, not the device, so data still waiting in the device
    // would not pass. It has to come after the status read.
    int fd = open(path.c_str(), O_RDONLY);
    uint8_t buf[512];
    ASSERT_EQ(pread(fd, buf, 512, 10 * 512), 512);
    close(fd);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(buf[i], 0xa0 + i / 64) << i;
    // A data OUT longer than what is left stalls.
    EXPECT_EQ(out(cbw(6, 32, false, rw10(0x2a, 10, 1))), 31);
    EXPECT_EQ(out(Bytes(64, 1)), USB_RESULT_STALL);
}

TEST_F(UsbMsd, ClassRequestsOnlyWithTypeZero)
{
    int r = 0;
    usb_control_read(d, 0xa1, 0xfe, 0, 0, 1, &r, 3);
    EXPECT_EQ(r, USB_RESULT_STALL);
    EXPECT_EQ(usb_control_write(d, 0x21, 0xff, 0, 0, 3), USB_RESULT_STALL);
    // Called directly, with the request type in the high byte and the request in the low one. The
    // single byte returned is the highest unit number, 0.
    EXPECT_EQ(d->handle_control(d, 0x00fe, 0, 0, 1, d->data_buffer), 1);
    EXPECT_EQ(d->data_buffer[0], 0);
    // Mass Storage Reset in its accepted form returns to the command phase.
    EXPECT_EQ(out(cbw(2, 512, true, rw10(0x28, 0, 1))), 31);
    EXPECT_EQ(usb_control_write(d, 0x00, 0xff, 0, 0, 3), 0);
    EXPECT_EQ(out(cbw(3, 0, false, {0})), 31);
    EXPECT_EQ(csw(), (std::vector<uint32_t>{3, 0, 0}));
}

TEST_F(UsbMsd, CancelAndRemovalWithATransactionHeld)
{
    EXPECT_EQ(out(cbw(4, 1024, true, rw10(0x28, 0, 2))), 31);
    Held h;
    // Filled in by hand because bulk() would wait for completion, and here the transaction has to
    // stay held.
    h.t.pid = USB_TOKEN_IN, h.t.address = 3, h.t.endpoint = 1, h.t.data = h.buf, h.t.length = 64;
    h.t.complete = Held::done, h.t.complete_opaque = &h;
    ASSERT_EQ(d->handle_packet(d, &h.t), USB_RESULT_ASYNC);
    // The device installs the cancel hook itself when it holds a transaction.
    ASSERT_NE(h.t.cancel, nullptr);
    h.t.cancel(&h.t, h.t.cancel_opaque);
    memdisk::settle();
    // The disk request may still finish after the cancel, but it must not complete the withdrawn
    // transaction.
    EXPECT_EQ(h.completed, 0);
    // Again, then the device goes away while holding it.
    usb_notify_device(d, USB_MSG_RESET);
    // The reset put the device back at address 0, so address 3 has to be assigned again.
    usb_control_write(d, 0x00, 0x05, 3, 0);
    EXPECT_EQ(out(cbw(5, 1024, true, rw10(0x28, 0, 2))), 31);
    Held g;
    g.t = h.t;
    // The copied transaction still points at the first one's buffer and counter, so these are
    // redirected. The cancel hook is cleared too, so a leftover value isn't carried over.
    g.t.data = g.buf, g.t.complete_opaque = &g, g.t.cancel = nullptr;
    ASSERT_EQ(d->handle_packet(d, &g.t), USB_RESULT_ASYNC);
    d->handle_destroy(d);
    d = nullptr;
    // Lets the disk side run with the device already gone: no completion may arrive, and the hook
    // must be null so that nothing can call into the destroyed device.
    memdisk::settle();
    EXPECT_EQ(g.completed, 0);
    EXPECT_EQ(g.t.cancel, nullptr);
}

} // namespace
