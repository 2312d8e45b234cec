// The PC board's own pieces: CMOS contents for RAM sizes, boot orders and
// CPU counts, the run-time boot-order hook, the firmware's shutdown port,
// and option-ROM placement with its restore at reset.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/pc/pc.h"
#include "runtime/main_loop.h"
#include "tests/hw/hw_fixture.h"
#include "tests/hw/isa_timer_fixture.h"
#include "tests/support/test_support.h"

namespace {

int cmos_read(int index)
{
    port_write_byte(nullptr, 0x70, (uint32_t)index);
    return (int)port_read_byte(nullptr, 0x71);
}

struct CmosCase {
    const char *name;
    uint64_t ram;
    const char *boot;
    int fd_boot_check;
    int cpus;
    std::map<int, int> expect;   // CMOS index -> value
    int boot_menu = 0;
};

class PcCmosTest : public ::testing::TestWithParam<CmosCase> {};

TEST_P(PcCmosTest, BytesTheBiosReads)
{
    const CmosCase &c = GetParam();
    CmosRtc *rtc = rtc_rig().rtc;
    // Stale high-memory bytes must not survive a machine without them.
    for (int i : {0x5b, 0x5c, 0x5d})
        rtc_cmos_set_byte(rtc, i, 0);
    PcCmosConfig cfg{};
    pc_ram_split(c.ram, &cfg.below, &cfg.above);
    cfg.boot_order = c.boot;
    cfg.fd_boot_check = c.fd_boot_check;
    cfg.boot_menu = c.boot_menu;
    cfg.cpu_count = c.cpus;
    cfg.floppy_kind[0] = cfg.floppy_kind[1] = -1;
    pc_cmos_init(rtc, &cfg);
    for (auto [index, value] : c.expect)
        EXPECT_EQ(cmos_read(index), value) << "CMOS 0x" << std::hex << index;
}

constexpr uint64_t MiB = 1ull << 20;

INSTANTIATE_TEST_SUITE_P(
    Machines, PcCmosTest,
    ::testing::Values(
        // 128 MiB: the KiB count above 1 MiB saturates; 0x700 64-KiB units above 16 MiB.
        CmosCase{"m128_cad", 128 * MiB, "cad", 1, 1,
                 {{0x15, 0x80}, {0x16, 0x02}, {0x17, 0xff}, {0x18, 0xff}, {0x30, 0xff},
                  {0x31, 0xff}, {0x34, 0x00}, {0x35, 0x07}, {0x3d, 0x12}, {0x38, 0x30},
                  {0x5f, 0x00}, {0x10, 0x00}, {0x14, 0x06}, {0x12, 0x00}, {0x5b, 0x00}, {0x3f, 0x01}}},
        // Exactly 16 MiB: nothing above 16 MiB.
        CmosCase{"m16", 16 * MiB, "c", 1, 1,
                 {{0x17, 0x00}, {0x18, 0x3c}, {0x34, 0x00}, {0x35, 0x00}, {0x3d, 0x02}, {0x38, 0x00}}},
        // "cda": hard disk, CD-ROM, floppy; the boot-signature check switched off.
        CmosCase{"cda_nofdcheck", 64 * MiB, "cda", 0, 1, {{0x3d, 0x32}, {0x38, 0x11}}},
        CmosCase{"cda", 64 * MiB, "cda", 1, 1, {{0x3d, 0x32}, {0x38, 0x10}}},
        // -boot menu=on: the BIOS offers its menu only when bit 0 of 0x3f is clear.
        CmosCase{"menu_on", 64 * MiB, "cad", 1, 1, {{0x3f, 0x00}}, 1},
        CmosCase{"network_first", 64 * MiB, "nd", 1, 4, {{0x3d, 0x34}, {0x38, 0x00}, {0x5f, 0x03}}},
        // 3.5 GiB and more: the extended fields saturate, the rest lies above 4 GiB.
        CmosCase{"m4096", 4096 * MiB, "cad", 1, 1,
                 {{0x17, 0xff}, {0x18, 0xff}, {0x30, 0xff}, {0x31, 0xff}, {0x34, 0x00},
                  {0x35, 0xdf}, {0x5b, 0x00}, {0x5c, 0x20}, {0x5d, 0x00}}},
        CmosCase{"m3600", 3600 * MiB, "cad", 1, 1, {{0x35, 0xdf}, {0x5b, 0x00}, {0x5c, 0x01}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PcBoard, RamSplitAtTheHole)
{
    uint64_t below, above;
    pc_ram_split(128 * MiB, &below, &above);
    EXPECT_EQ(below, 128 * MiB);
    EXPECT_EQ(above, 0u);
    pc_ram_split(0xe0000000ull, &below, &above);
    EXPECT_EQ(below, 0xe0000000ull);
    EXPECT_EQ(above, 0u);
    pc_ram_split(4096 * MiB, &below, &above);
    EXPECT_EQ(below, 0xe0000000ull);
    EXPECT_EQ(above, 0x20000000ull);
}

TEST(PcBoard, BootOrderHookChangesOnlyValidOrders)
{
    CmosRtc *rtc = rtc_rig().rtc;
    ASSERT_EQ(pc_boot_order_set(rtc, "dc"), 0);
    EXPECT_EQ(cmos_read(0x3d), 0x23);
    EXPECT_EQ(cmos_read(0x38), 0x00);
    ASSERT_EQ(pc_boot_order_set(rtc, "nab"), 0);
    EXPECT_EQ(cmos_read(0x3d), 0x14);
    EXPECT_EQ(cmos_read(0x38), 0x10);

    testing::internal::CaptureStderr();
    EXPECT_EQ(pc_boot_order_set(rtc, "cdan"), 1);
    EXPECT_EQ(pc_boot_order_set(rtc, "cx"), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Too many boot devices for PC\n"), std::string::npos);
    EXPECT_NE(err.find("Invalid boot device for PC: 'x'\n"), std::string::npos);
    // Refused orders leave the CMOS alone.
    EXPECT_EQ(cmos_read(0x3d), 0x14);
    EXPECT_EQ(cmos_read(0x38), 0x10);
}

TEST(PcBoard, ShutdownPortMatchesTheWholeWordOnly)
{
    take_shutdown_request();
    auto send = [](const char *bytes) {
        for (const char *p = bytes; *p; p++)
            pc_bios_port_write(nullptr, 0x8900, (uint8_t)*p);
    };
    send("ShutXdown");
    EXPECT_EQ(take_shutdown_request(), 0);
    EXPECT_EQ(pc_shutdown_match_position(), 0);
    send("SS");   // the second 'S' breaks the match and does not start a new one
    EXPECT_EQ(pc_shutdown_match_position(), 0);
    send("Shutdow");
    EXPECT_EQ(pc_shutdown_match_position(), 7);
    EXPECT_EQ(take_shutdown_request(), 0);
    send("n");
    EXPECT_NE(take_shutdown_request(), 0);
    EXPECT_EQ(pc_shutdown_match_position(), 0);
}

TEST(PcBoardDeathTest, FirmwarePanicsEndTheProgram)
{
    EXPECT_EXIT(pc_bios_port_write(nullptr, 0x400, 1234), testing::ExitedWithCode(1),
                "BIOS panic at rombios.c, line 1234\n");
    EXPECT_EXIT(pc_bios_port_write(nullptr, 0x502, 77), testing::ExitedWithCode(1),
                "VGA BIOS panic, line 77\n");
}

// ---- Option ROMs ---------------------------------------------------------------------
std::string write_rom_file(const std::string &dir, const char *name, size_t size, uint8_t fill)
{
    std::string path = dir + "/" + name;
    std::vector<uint8_t> bytes(size, fill);
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

uint8_t guest_byte(phys_addr_t addr)
{
    uint8_t b;
    phys_memory_access(addr, &b, 1, 0);
    return b;
}

// The option-ROM area as writable RAM for one test; the board fixture's own
// mapping of those pages comes back afterwards.
class PcOptionRom : public ::testing::Test {
protected:
    std::vector<uint32_t> saved;
    void SetUp() override
    {
        board();
        for (uint32_t a = PC_OPTION_ROM_START; a < PC_OPTION_ROM_END; a += 4096)
            saved.push_back(physical_page_code(a));
        ram_addr_t ram = allocate_guest_ram(PC_OPTION_ROM_AREA);
        map_physical_range(PC_OPTION_ROM_START, PC_OPTION_ROM_AREA, ram | PAGE_CODE_RAM, 0);
    }
    void TearDown() override
    {
        for (size_t i = 0; i < saved.size(); i++)
            map_physical_range(PC_OPTION_ROM_START + 4096 * (uint32_t)i, 4096, saved[i], 0);
    }
};

TEST_F(PcOptionRom, PlacedRoundedAndRestoredAtReset)
{
    std::string dir = make_temp_dir();
    std::string rom = write_rom_file(dir, "a.rom", 3000, 0x5a);
    uint32_t size = pc_option_rom_load(rom.c_str(), 0xc8000);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(guest_byte(0xc8000), 0x5a);
    EXPECT_EQ(guest_byte(0xc8000 + 2999), 0x5a);

    // A guest that overwrites the ROM gets it back at the next reset.
    uint8_t junk = 0;
    phys_memory_access(0xc8010, &junk, 1, 1);
    ASSERT_EQ(guest_byte(0xc8010), 0);
    run_reset_handlers();
    EXPECT_EQ(guest_byte(0xc8010), 0x5a);
}

TEST(PcOptionRomDeathTest, MissingOrTooLargeRomsAreRefused)
{
    std::string dir = make_temp_dir();
    std::string rom = write_rom_file(dir, "big.rom", 0x10000, 0x11);
    EXPECT_EXIT(pc_option_rom_load(rom.c_str(), 0xd8000), testing::ExitedWithCode(1),
                "Not enough space to load option rom '.*big.rom'\n");
    std::string missing = dir + "/none.rom";
    EXPECT_EXIT(pc_option_rom_load(missing.c_str(), 0xc8000), testing::ExitedWithCode(1),
                "Could not load option rom '.*none.rom'\n");
}

}  // namespace
