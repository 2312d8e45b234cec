// The disk bytes the board writes into the CMOS for the BIOS.
#include "tests/storage/ide_fixture.h"

#include "engine/ioport.h"
#include "hw/pc/pc.h"

namespace {

int cmos_read(int index)
{
    port_write_byte(nullptr, 0x70, (uint32_t)index);
    return (int)port_read_byte(nullptr, 0x71);
}

TEST_F(IdeTest, CmosDescribesTheFirstTwoDisksAndEveryTranslation)
{
    CmosRtc *rtc = rtc_rig().rtc;
    BlockDevice *d0 = pattern_image(dir, "a.img", 100);
    BlockDevice *d1 = pattern_image(dir, "b.img", 100);
    BlockDevice *d3 = pattern_image(dir, "d.img", 100);
    devices = {d0, d1, d3};
    // As -hdachs 2000,16,63 with translation lba, an automatic 20 x 4 x 17
    // disk, and a large disk whose geometry asks for translation.
    bdrv_store_chs_hint(d0, 2000, 16, 63);
    bdrv_store_translation_hint(d0, BIOS_ATA_TRANSLATION_LBA);
    bdrv_store_chs_hint(d1, 20, 4, 17);
    bdrv_store_chs_hint(d3, 4000, 16, 63);
    PcCmosConfig cfg{};
    cfg.below = 32 << 20;
    cfg.boot_order = "c";
    cfg.cpu_count = 1;
    cfg.floppy_kind[0] = cfg.floppy_kind[1] = -1;
    cfg.ide_disks[0] = d0;
    cfg.ide_disks[1] = d1;
    cfg.ide_disks[3] = d3;
    pc_cmos_init(rtc, &cfg);
    const std::map<int, int> expect = {
        {0x12, 0xff}, {0x19, 47}, {0x1a, 47},
        // disk 0: 2000 = 0x7d0 cylinders, 16 heads, 63 sectors
        {0x1b, 0xd0}, {0x1c, 0x07}, {0x1d, 16}, {0x1e, 0xff}, {0x1f, 0xff}, {0x20, 0xc8},
        {0x21, 0xd0}, {0x22, 0x07}, {0x23, 63},
        // disk 1: 20 cylinders, 4 heads, 17 sectors
        {0x24, 20}, {0x25, 0}, {0x26, 4}, {0x29, 0xc0}, {0x2a, 20}, {0x2c, 17},
        // lba (1) for disk 0; automatic: none for the small disk 1, lba for disk 3
        {0x39, 0x01 | 0x00 << 2 | 0x01 << 6},
    };
    for (auto [index, value] : expect)
        EXPECT_EQ(cmos_read(index), value) << "CMOS 0x" << std::hex << index;

    PcCmosConfig none = cfg;
    none.ide_disks[0] = none.ide_disks[1] = none.ide_disks[3] = nullptr;
    pc_cmos_init(rtc, &none);
    EXPECT_EQ(cmos_read(0x12), 0);
    EXPECT_EQ(cmos_read(0x39), 0);
}

}  // namespace
