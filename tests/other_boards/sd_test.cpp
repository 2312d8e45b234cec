// SD cards on raw images: "ssi-sd" made by name on an SSI bus and driven with
// an SPI host's byte sequences, and the card in native mode driven by
// commands as a host controller would.
#include "tests/other_boards/boards_fixture.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "block/block.h"
#include "block/drive_table.h"
#include "hw/other_boards/sd.h"
#include "hw/bus/ssi.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<int>;

// Byte at address a of the test images.
uint8_t pattern(uint64_t a) { return (uint8_t)(a * 7 + (a >> 9)); }

// A raw image of size bytes with the pattern in its first MiB (the rest sparse).
BlockDevice *make_image(uint64_t size, bool read_only = false)
{
    static int n;
    std::string path = make_temp_dir() + "/card" + std::to_string(n++) + ".img";
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    std::vector<uint8_t> head(1 << 20);
    for (size_t i = 0; i < head.size(); i++)
        head[i] = pattern(i);
    EXPECT_EQ(write(fd, head.data(), head.size()), (ssize_t)head.size());
    EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
    close(fd);
    BlockDevice *bs = bdrv_new_device(("sd" + std::to_string(n)).c_str());
    EXPECT_EQ(bdrv_open_image(bs, path.c_str(), BLK_OPEN_RW, bdrv_format_by_name("raw")), 0);
    bs->read_only = read_only;   // as a file the process may not write would leave it
    return bs;
}

// The next "sd" drive the adapter takes.
void add_sd_drive(BlockDevice *bs)
{
    static int unit;
    DriveEntry &d = drive_table[drive_count++];
    d = DriveEntry{};
    d.device = bs;
    d.interface = IF_SD;
    d.unit = unit++;
    d.used = 1;
}

class SsiSd : public ::testing::Test {
protected:
    DeviceBus *bus = nullptr;
    void SetUp() override
    {
        boards_setup();
        add_sd_drive(make_image(64 << 20));
        bus = ssi_bus_new(nullptr, "spi");
        ssi_slave_new(bus, "ssi-sd");
    }
    int x(int b) { return (int)ssi_bus_exchange(bus, (uint32_t)b); }
    // Command frame, then the response bytes (n of them); without data to
    // follow, the byte after them that returns the adapter to command mode.
    Bytes cmd(int c, uint32_t arg, int n = 1, bool data_follows = false)
    {
        int frame[6] = {0x40 | c, (int)(arg >> 24), (int)(arg >> 16) & 0xFF, (int)(arg >> 8) & 0xFF,
                        (int)arg & 0xFF, 0x01};
        for (int b : frame)
            EXPECT_EQ(x(b), 0xFF);
        Bytes r;
        for (int i = 0; i < n; i++)
            r.push_back(x(0xFF));
        if (!data_follows) {
            EXPECT_EQ(x(0xFF), 0xFF);
        }
        return r;
    }
    // CMD12 during a read: one stuff byte, its R1, then command mode.
    int stop()
    {
        for (int b : {0x4C, 0x00, 0x00, 0x00, 0x00, 0x01})
            EXPECT_EQ(x(b), 0xFF);
        EXPECT_EQ(x(0xFF), 0xFF);
        int r1 = x(0xFF);
        EXPECT_EQ(x(0xFF), 0xFF);
        return r1;
    }
    void init_card()
    {
        EXPECT_EQ(cmd(0, 0), Bytes{0x01});
        EXPECT_EQ(cmd(8, 0x1AA), Bytes{0x01});
        EXPECT_EQ(cmd(55, 0), Bytes{0x01});
        // R1 reports the state the previous command left: idle until
        // the command after the first ACMD41.
        EXPECT_EQ(cmd(41, 0x40000000), Bytes{0x01});
        EXPECT_EQ(cmd(55, 0), Bytes{0x01});
        EXPECT_EQ(cmd(41, 0x40000000), Bytes{0x00});
    }
    // After R1: one 0xFF, the start token, then n data bytes.
    Bytes data(int n)
    {
        EXPECT_EQ(x(0xFF), 0xFF);
        EXPECT_EQ(x(0xFF), 0xFE);
        Bytes d;
        for (int i = 0; i < n; i++)
            d.push_back(x(0xFF));
        return d;
    }
};

TEST_F(SsiSd, HostSequenceReadsTheImage)
{
    init_card();
    EXPECT_EQ(cmd(58, 0, 5), (Bytes{0x01, 0x80, 0xFF, 0xFF, 0x00}));   // OCR
    EXPECT_EQ(cmd(9, 0, 1, true), Bytes{0x00});
    Bytes csd = data(16);
    // 64 MiB + 1 byte: C_SIZE 255.
    int c = (csd[6] & 3) << 10 | csd[7] << 2 | csd[8] >> 6;
    EXPECT_EQ(c, 255);
    uint8_t raw[16];
    for (int i = 0; i < 16; i++)
        raw[i] = (uint8_t)csd[i];
    EXPECT_EQ(csd[15], sd_crc7(raw, 15) << 1 | 1);
    EXPECT_EQ(x(0xFF), 0xFF);                 // back in command mode
    EXPECT_EQ(x(0xFF), 0xFF);

    EXPECT_EQ(cmd(17, 0x200, 1, true), Bytes{0x00});
    Bytes block = data(512);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(block[i], pattern(0x200 + i)) << i;
    EXPECT_EQ(x(0xFF), 0xFF);

    // CMD18, stopped by CMD12 in the middle of the third block.
    EXPECT_EQ(cmd(18, 0x1000, 1, true), Bytes{0x00});
    Bytes run = data(1024 + 100);
    for (int i = 0; i < 1124; i++)
        ASSERT_EQ(run[i], pattern(0x1000 + i)) << i;
    EXPECT_EQ(stop(), 0x00);
    EXPECT_EQ(cmd(13, 0, 2), (Bytes{0x00, 0x00}));   // transfer state, no error
}

TEST_F(SsiSd, RefusedCommandsAndAddresses)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(cmd(0, 0), Bytes{0x01});
    EXPECT_EQ(cmd(17, 0), Bytes{0x04});       // wrong state before initialisation
    EXPECT_EQ(cmd(2, 0), Bytes{0x04});        // native only
    init_card();
    EXPECT_EQ(cmd(24, 0), Bytes{0x04});       // writes are not done in SPI mode
    EXPECT_EQ(cmd(60, 0), Bytes{0x04});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SD: CMD17 in a wrong state\n"), std::string::npos) << err;
    EXPECT_NE(err.find("SD: Unknown CMD2\n"), std::string::npos);
    EXPECT_NE(err.find("SD: CMD24 not implemented in SPI mode\n"), std::string::npos);
    EXPECT_NE(err.find("SD: Unknown CMD60\n"), std::string::npos);

    // Start plus block length past the card, also where 32 bits would wrap.
    for (uint32_t a : {0x04000000u, 0xFFFFFF00u}) {
        EXPECT_EQ(cmd(17, a, 1, true), Bytes{0x20}) << a;   // address error
        EXPECT_EQ(data(4), (Bytes{0, 0, 0, 0}));
        stop();
    }
    // CMD18 from the last block ends with an address error after it.
    EXPECT_EQ(cmd(18, (64 << 20) - 512, 1, true), Bytes{0x00});
    Bytes last = data(512 + 2);
    EXPECT_EQ(last[511], 0);                  // beyond the pattern: the sparse zeros
    EXPECT_EQ(last[512], 0);
    EXPECT_EQ(stop(), 0x20);
}

TEST_F(SsiSd, FramingEdgesAndState)
{
    EXPECT_EQ(x(0xFF), 0xFF);                 // idle
    EXPECT_EQ(cmd(0, 0), Bytes{0x01});
    DeviceState *dev = bus->devices;
    for (int b : {0x51, 0x00})                // mid-argument
        x(b);
    std::vector<uint8_t> saved = save_of("ssi_sd", dev);
    ASSERT_EQ(saved.size(), 14u * 4);
    EXPECT_EQ(saved[3], 1);                   // mode: argument
    EXPECT_EQ(saved[7], 17);
    EXPECT_EQ(saved[47], 1);                  // one argument byte
    ASSERT_EQ(load_of("ssi_sd", dev, saved, 1), 0);
    EXPECT_EQ(save_of("ssi_sd", dev), saved);

    struct Crafted {
        size_t at;
        uint8_t v;
    };
    const Crafted bad[] = {{3, 5}, {47, 5}, {51, 6}, {0, 0x80}};
    for (const Crafted &c : bad) {
        std::vector<uint8_t> b = saved;
        b[c.at] = c.v;
        EXPECT_EQ(load_of("ssi_sd", dev, b, 1), -EINVAL) << c.at;
    }
    std::vector<uint8_t> resp = saved;
    resp[3] = 2;                              // in the response, five bytes are fine
    resp[47] = 5;
    EXPECT_EQ(load_of("ssi_sd", dev, resp, 1), 0);
    EXPECT_EQ(load_of("ssi_sd", dev, saved, 2), -EINVAL);
}

// ---- The card in native mode ------------------------------------------------

class SdNative : public ::testing::Test {
protected:
    SdCard *sd = nullptr;
    BlockDevice *bs = nullptr;
    uint16_t rca = 0;
    void SetUp() override { boards_setup(); }
    void make(uint64_t size = 16 << 20, bool ro = false)
    {
        bs = make_image(size, ro);
        sd = sd_card_new(bs, 0);
    }
    // The response bytes.
    Bytes c(int cmd, uint32_t arg)
    {
        SdRequest req = {cmd, arg};
        uint8_t r[16];
        int n = sd_card_command(sd, &req, r);
        return Bytes(r, r + n);
    }
    static uint32_t be32(const Bytes &b) { return b.size() < 4 ? 0xDEAD : (uint32_t)(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]); }
    void select()
    {
        c(0, 0);
        EXPECT_EQ(be32(c(8, 0x1AA)), 0x1AAu);
        c(55, 0);
        EXPECT_EQ(be32(c(41, 0x00FF8000)), 0x80FFFF00u);   // R3: OCR
        Bytes cid = c(2, 0);
        ASSERT_EQ(cid.size(), 16u);
        EXPECT_EQ(cid[0], 0xAA);
        EXPECT_EQ(std::string(cid.begin() + 3, cid.begin() + 8), "VEXA!");
        Bytes r6 = c(3, 0);
        ASSERT_EQ(r6.size(), 4u);
        rca = (uint16_t)(r6[0] << 8 | r6[1]);
        EXPECT_EQ(rca, 0x4567);
        c(7, (uint32_t)rca << 16);
    }
    uint32_t status() { return be32(c(13, (uint32_t)rca << 16)); }
    void write_block(uint32_t addr, uint8_t fill)
    {
        c(24, addr);
        for (int i = 0; i < 512; i++)
            sd_write_data(sd, fill);
    }
    Bytes read_block(uint32_t addr, int n = 512)
    {
        c(17, addr);
        Bytes out;
        for (int i = 0; i < n; i++)
            out.push_back(sd_read_data(sd));
        if (sd_card_sending(sd))
            c(12, 0);
        return out;
    }
};

enum : uint32_t { ST_ADDRESS = 1u << 30, ST_BLOCK_LEN = 1u << 29, ST_WP = 1u << 26,
                  ST_LOCKED = 1u << 25, ST_ILLEGAL = 1u << 22, ST_ERASE_SKIP = 1u << 15 };

TEST_F(SdNative, IdentificationWritesAndReads)
{
    make();
    EXPECT_EQ(c(8, 0x3AA), Bytes{});          // two voltage bits: not accepted
    select();
    status();                                 // R1 shows the state before the command
    EXPECT_EQ((status() >> 9) & 0xF, 4u);     // transfer
    write_block(0x400, 0x5A);
    EXPECT_EQ(read_block(0x400), Bytes(512, 0x5A));
    EXPECT_EQ(read_block(0x600, 4), (Bytes{pattern(0x600), pattern(0x601), pattern(0x602), pattern(0x603)}));

    c(25, 0x800);                             // two blocks, then stop
    for (int i = 0; i < 1024; i++)
        sd_write_data(sd, (uint8_t)(i >> 9 ? 0x22 : 0x11));
    c(12, 0);
    EXPECT_EQ(read_block(0x800, 1)[0], 0x11);
    EXPECT_EQ(read_block(0xA00, 1)[0], 0x22);
    c(55, (uint32_t)rca << 16);
    c(22, 0);                                 // ACMD22: blocks written
    Bytes written = {sd_read_data(sd), sd_read_data(sd), sd_read_data(sd), sd_read_data(sd)};
    EXPECT_EQ(written, (Bytes{2, 0, 0, 0}));

    // A partial block straddling two sectors keeps the bytes around it.
    c(16, 8);
    c(24, 0x1000 - 4);
    for (int i = 0; i < 8; i++)
        sd_write_data(sd, 0xEE);
    c(16, 512);
    Bytes around = read_block(0x1000 - 8, 16);
    EXPECT_EQ(around[3], pattern(0x1000 - 5));
    EXPECT_EQ(around[4], 0xEE);
    EXPECT_EQ(around[11], 0xEE);
    EXPECT_EQ(around[12], pattern(0x1000 + 4));

    EXPECT_EQ(be32(c(16, 1024)) & ST_BLOCK_LEN, ST_BLOCK_LEN);
    c(17, 0);
    for (int i = 0; i < 512; i++)
        sd_read_data(sd);
    EXPECT_FALSE(sd_card_sending(sd));        // the length stayed 512
    c(55, (uint32_t)rca << 16);
    EXPECT_EQ(read_block(0x200, 1)[0], pattern(0x200));   // CMD17 after CMD55 runs as CMD17
}

TEST_F(SdNative, WriteProtectionAndErase)
{
    make();
    select();
    EXPECT_EQ(be32(c(28, 0x200000)) & ST_ADDRESS, 0u);   // protect group 1
    c(30, 0);
    Bytes bits = {sd_read_data(sd), sd_read_data(sd), sd_read_data(sd), sd_read_data(sd)};
    EXPECT_EQ(bits, (Bytes{0x02, 0, 0, 0}));
    EXPECT_EQ(be32(c(24, 0x200000)) & ST_WP, ST_WP);
    for (int i = 0; i < 512; i++)
        sd_write_data(sd, 0x77);              // refused, though the response cleared the bit
    c(12, 0);
    EXPECT_EQ(read_block(0x200000, 1)[0], 0);             // (sparse) unchanged
    // Past the card: address errors, the group table untouched.
    EXPECT_EQ(be32(c(28, 0xFFFFF000)) & ST_ADDRESS, ST_ADDRESS);
    EXPECT_EQ(be32(c(24, 0xFFFFFE00)) & (ST_ADDRESS | ST_WP), ST_ADDRESS);
    c(12, 0);
    c(32, 0x100000);
    c(33, 0xFFFFFFFF);                        // an erase range reaching past the table
    EXPECT_EQ(be32(c(38, 0)) & ST_ERASE_SKIP, ST_ERASE_SKIP);
    c(29, 0x200000);
    write_block(0x200000, 0x77);
    EXPECT_EQ(read_block(0x200000, 1)[0], 0x77);
}

TEST_F(SdNative, ReadOnlyMediumRefusesWrites)
{
    make(16 << 20, true);
    select();
    EXPECT_EQ(be32(c(24, 0)) & ST_WP, ST_WP);
    for (int i = 0; i < 512; i++)
        sd_write_data(sd, 0x99);
    c(12, 0);
    EXPECT_EQ(read_block(0, 1)[0], pattern(0));
}

TEST_F(SdNative, PasswordLock)
{
    make();
    select();
    auto lock_cmd = [&](Bytes block) {
        c(16, (uint32_t)block.size());
        c(42, 0);
        for (int b : block)
            sd_write_data(sd, (uint8_t)b);
    };
    lock_cmd({0x01, 2, 'a', 'b'});            // set the password
    EXPECT_EQ(status() & (ST_LOCKED | (1u << 24)), 0u);
    lock_cmd({0x04, 2, 'a', 'b'});            // lock
    EXPECT_EQ(status() & ST_LOCKED, ST_LOCKED);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c(17, 0), Bytes{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SD: Card is locked\n");
    lock_cmd({0x00, 2, 'x', 'y'});            // wrong password
    EXPECT_EQ(status() & (ST_LOCKED | (1u << 24)), ST_LOCKED | (1u << 24));
    lock_cmd({0x00, 2, 'a', 'b'});            // unlock
    EXPECT_EQ(status() & ST_LOCKED, 0u);
    c(16, 512);
    EXPECT_EQ(read_block(0, 1)[0], pattern(0));
}

TEST_F(SdNative, SizesAndCrc)
{
    const uint8_t cmd0[5] = {0x40, 0, 0, 0, 0}, cmd8[5] = {0x48, 0, 0, 1, 0xAA};
    EXPECT_EQ(sd_crc7(cmd0, 5), 0x4A);        // the well-known 0x95 and 0x87 frame bytes
    EXPECT_EQ(sd_crc7(cmd8, 5), 0x43);
    make((1ull << 30) + (1 << 20));
    c(0, 0);
    c(55, 0);
    c(41, 1);
    c(2, 0);
    c(3, 0);
    Bytes csd = c(9, 0x4567u << 16);
    ASSERT_EQ(csd.size(), 16u);
    EXPECT_EQ((csd[6] & 3) << 10 | csd[7] << 2 | csd[8] >> 6, 4095);   // capped at 1 GiB
}

// ---- A FAT file system made by the host tools --------------------------------

std::string shell(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = p ? pclose(p) : -1;
    if (status)
        *status = st;
    return out;
}

std::string file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class SdFat : public SsiSd {
protected:
    std::string img, text;
    BlockDevice *fat = nullptr;
    void SetUp() override
    {
        boards_setup();
        std::string dir = make_temp_dir();
        img = dir + "/fat.img";
        for (int i = 0; text.size() < 3000; i++)
            text += "line " + std::to_string(i) + " of the file the host put on the card\n";
        std::ofstream(dir + "/notes.txt") << text;
        int st;
        shell("mkfs.vfat -C " + img + " 65536 >/dev/null 2>&1", &st);
        ASSERT_EQ(st, 0) << "mkfs.vfat (dosfstools) is needed";
        shell("mcopy -i " + img + " " + dir + "/notes.txt ::NOTES.TXT", &st);
        ASSERT_EQ(st, 0) << "mcopy (mtools) is needed";
        fat = bdrv_new_device("fatcard");
        ASSERT_EQ(bdrv_open_image(fat, img.c_str(), BLK_OPEN_RW, bdrv_format_by_name("raw")), 0);
        add_sd_drive(fat);
        bus = ssi_bus_new(nullptr, "spi");
        ssi_slave_new(bus, "ssi-sd");
    }
};

TEST_F(SdFat, SpiReadsAndNativeWritesAgreeWithTheHostTools)
{
    init_card();
    EXPECT_EQ(cmd(9, 0, 1, true), Bytes{0x00});
    Bytes csd = data(16);
    x(0xFF);
    EXPECT_EQ((csd[6] & 3) << 10 | csd[7] << 2 | csd[8] >> 6, (64 << 20) / 0x40000 - 1);

    std::string image = file_bytes(img);
    EXPECT_EQ(cmd(17, 0, 1, true), Bytes{0x00});
    Bytes boot = data(512);
    x(0xFF);
    EXPECT_EQ(std::string(boot.begin(), boot.end()), image.substr(0, 512));

    size_t at = image.find(text.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(at % 512, 0u);
    int blocks = (int)(text.size() + 511) / 512;
    EXPECT_EQ(cmd(18, (uint32_t)at, 1, true), Bytes{0x00});
    Bytes run = data(blocks * 512);
    EXPECT_EQ(stop(), 0x00);
    std::string shown = shell("mtype -i " + img + " ::NOTES.TXT");
    EXPECT_EQ(shown, text);
    EXPECT_EQ(std::string(run.begin(), run.begin() + (long)text.size()), shown);

    // The same clusters rewritten through the native protocol: CMD24 for the
    // first block, CMD25 for the rest.
    std::string upper = text;
    for (char &ch : upper)
        ch = (char)toupper(ch);
    std::string padded = upper + image.substr(at + text.size(), blocks * 512 - text.size());
    SdCard *card = sd_card_new(fat, 0);
    auto c = [&](int n, uint32_t arg) {
        SdRequest req = {n, arg};
        uint8_t r[16];
        return sd_card_command(card, &req, r);
    };
    c(0, 0);
    c(55, 0);
    c(41, 0x00FF8000);
    c(2, 0);
    c(3, 0);
    c(7, 0x4567u << 16);
    c(24, (uint32_t)at);
    for (int i = 0; i < 512; i++)
        sd_write_data(card, (uint8_t)padded[i]);
    c(25, (uint32_t)at + 512);
    for (int i = 512; i < blocks * 512; i++)
        sd_write_data(card, (uint8_t)padded[i]);
    c(12, 0);
    EXPECT_EQ(shell("mtype -i " + img + " ::NOTES.TXT"), upper);
    int st;
    std::string fsck = shell("fsck.vfat -n " + img + " 2>&1", &st);
    EXPECT_EQ(st, 0) << fsck;
}

TEST_F(SsiSd, FailedHostReadGivesZerosAndError)
{
    init_card();
    // The image shrinks under the card: reads past its new end fail on the host.
    BlockDevice *bs = drive_table[drive_count - 1].device;
    ASSERT_EQ(truncate(bs->file_name, 4096), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cmd(17, 0x10000, 1, true), Bytes{0x00});
    Bytes d = data(512);
    x(0xFF);
    EXPECT_EQ(d, Bytes(512, 0));              // not the bytes of an earlier sector
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sd_blk_read: read error on host side\n");
    EXPECT_EQ(cmd(13, 0, 2), (Bytes{0x40, 0x04}));   // ERROR, reported once
    EXPECT_EQ(cmd(13, 0, 2), (Bytes{0x00, 0x00}));
}

} // namespace
