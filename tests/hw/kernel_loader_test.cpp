// -kernel on the PC: crafted Linux and Multiboot images loaded into the test
// board's RAM (32 MiB), checked against the boot protocol header, the boot
// ROM, the Multiboot information block and the firmware configuration; and
// the pieces that do not fit the memory they go to.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/physmem.h"
#include "hw/pc/fw_cfg.h"
#include "hw/pc/pc_kernel.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"
#include "tests/hw/hw_fixture.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint64_t RAM = 32ull << 20;
constexpr phys_addr_t ROM = 0x60000;   // plain RAM in the test board
constexpr size_t HEADER_BYTES = 8192;

using Bytes = std::vector<uint8_t>;

struct KernelRig {
    FirmwareConfig *fw;
};

KernelRig &rig()
{
    static KernelRig *r;
    if (!r) {
        board();
        ram_addr_t high = allocate_guest_ram(RAM - 0x100000);
        map_physical_range(0x100000, (uint32_t)(RAM - 0x100000), high | PAGE_CODE_RAM, 0);
        r = new KernelRig;
        r->fw = fw_cfg_create(0, 0, 0, 0);
        guest_ram_size = RAM;
    }
    return *r;
}

// A folder per test: a death test's child removes the folders made before it.
std::string test_dir;

std::string write_file(const std::string &name, const Bytes &bytes)
{
    std::string path = test_dir + "/" + name;
    std::ofstream(path, std::ios::binary).write((const char *)bytes.data(), (std::streamsize)bytes.size());
    return path;
}

Bytes guest(phys_addr_t addr, size_t len)
{
    Bytes b(len);
    phys_memory_access(addr, b.data(), (int)len, 0);
    return b;
}
uint32_t g32(phys_addr_t addr) { return phys_load_u32(addr); }
uint32_t g16(phys_addr_t addr) { return phys_load_u16(addr); }
std::string gtext(phys_addr_t addr) { return std::string((const char *)guest(addr, 512).data()); }

void put16(Bytes &b, size_t at, uint32_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
void put32(Bytes &b, size_t at, uint32_t v)
{
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// A Linux image: setup_sects, then a protected-mode part of kernel_len
// bytes numbered from 0x11.
Bytes linux_image(uint16_t protocol, int setup_sects, size_t kernel_len, bool high = true)
{
    size_t setup = (size_t)((setup_sects ? setup_sects : 4) + 1) * 512;
    Bytes b(setup + kernel_len);
    b[0x1f1] = (uint8_t)setup_sects;
    put32(b, 0x202, 0x53726448);
    put16(b, 0x206, protocol);
    b[0x211] = high ? 0x01 : 0x00;
    put32(b, 0x22c, 0x37ffffff);
    for (size_t i = 0; i < kernel_len; i++)
        b[setup + i] = (uint8_t)(0x11 + i * 7);
    return b;
}

class KernelLoader : public ::testing::Test {
protected:
    KernelRig &r = rig();
    void SetUp() override { test_dir = make_temp_dir(); }
};

TEST_F(KernelLoader, BzImageLayoutHeaderInitrdAndBootRom)
{
    Bytes k = linux_image(0x20a, 4, 12000);
    Bytes rd(5000);
    for (size_t i = 0; i < rd.size(); i++)
        rd[i] = (uint8_t)(i * 3);
    std::string kf = write_file("bz", k), rf = write_file("initrd", rd);
    pc_kernel_load(r.fw, ROM, kf.c_str(), rf.c_str(), "console=ttyS0 vga=0x317", RAM);

    EXPECT_EQ(gtext(0x20000), "console=ttyS0 vga=0x317");
    EXPECT_EQ(g32(0x10000 + 0x228), 0x20000u);
    EXPECT_EQ(phys_load_u8(0x10000 + 0x210), 0xb0u);
    EXPECT_EQ(phys_load_u8(0x10000 + 0x211), 0x81u);
    EXPECT_EQ(g16(0x10000 + 0x224), 0xfe00u);
    EXPECT_EQ(g16(0x10000 + 0x1fa), 0x317u);
    uint32_t rd_addr = (uint32_t)((RAM - 0x10001 - 5000) & ~4095ull);
    EXPECT_EQ(g32(0x10000 + 0x218), rd_addr);
    EXPECT_EQ(g32(0x10000 + 0x21c), 5000u);
    EXPECT_EQ(guest(rd_addr, rd.size()), rd);
    EXPECT_EQ(guest(0x100000, 12000), Bytes(k.begin() + 2560, k.end()));
    EXPECT_EQ(guest(0x10000 + 0x202, 4), (Bytes{'H', 'd', 'r', 'S'}));

    Bytes rom = guest(ROM, PC_BOOT_ROM_SIZE);
    uint8_t sum = 0;
    for (uint8_t b : rom)
        sum = (uint8_t)(sum + b);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(Bytes(rom.begin(), rom.begin() + 3), (Bytes{0x55, 0xaa, 0x01}));
    EXPECT_EQ(Bytes(rom.begin() + 0x09, rom.begin() + 0x0f), (Bytes{0xc7, 0x06, 0x64, 0x00, 0x16, 0x00}));
    EXPECT_EQ(Bytes(rom.begin() + 0x18, rom.begin() + 0x1d), (Bytes{0xb8, 0x00, 0x10, 0x8e, 0xc0}));
    EXPECT_EQ(Bytes(rom.begin() + 0x49, rom.begin() + 0x4f), (Bytes{0x66, 0xbc, 0xf0, 0xff, 0x00, 0x00}));
    EXPECT_EQ(Bytes(rom.begin() + 0x61, rom.begin() + 0x66), (Bytes{0xea, 0x00, 0x00, 0x20, 0x10}));

    // A reset writes every piece back.
    Bytes junk(64, 0xcc);
    for (phys_addr_t a : {(phys_addr_t)0x10000, (phys_addr_t)0x100000, (phys_addr_t)rd_addr, ROM})
        phys_memory_access(a, junk.data(), (int)junk.size(), 1);
    run_reset_handlers();
    EXPECT_EQ(guest(0x100000, 64), Bytes(k.begin() + 2560, k.begin() + 2560 + 64));
    EXPECT_EQ(guest(rd_addr, 64), Bytes(rd.begin(), rd.begin() + 64));
    EXPECT_EQ(guest(ROM, PC_BOOT_ROM_SIZE), rom);
    EXPECT_EQ(g32(0x10000 + 0x228), 0x20000u);
}

TEST_F(KernelLoader, SetupSizesVideoModesAndOldLayouts)
{
    // setup_sects 0 counts as 4; a setup longer than 8 KiB is read past the buffer.
    struct Row {
        uint16_t protocol;
        int sects;
        bool high;
        const char *cmdline;
        uint32_t real, prot, mode;
    } rows[] = {
        {0x20a, 0, true, "vga=ask", 0x10000, 0x100000, 0xfffd},
        {0x20a, 20, true, "vga=normal", 0x10000, 0x100000, 0xffff},
        {0x202, 4, true, "vga=ext", 0x10000, 0x100000, 0xfffe},
        {0x201, 4, true, "vga=791", 0x90000, 0x100000, 0x317},
        {0x204, 4, false, "", 0x90000, 0x10000, 0},
        {0x1ff, 4, true, "x", 0x90000, 0x10000, 0},   // before 0x200 loadflags mean nothing
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "protocol 0x" << std::hex << row.protocol << " sects "
                                        << std::dec << row.sects);
        Bytes k = linux_image(row.protocol, row.sects, 9000, row.high);
        size_t setup = (size_t)((row.sects ? row.sects : 4) + 1) * 512;
        pc_kernel_load(r.fw, ROM, write_file("k", k).c_str(), nullptr, row.cmdline, RAM);
        EXPECT_EQ(guest(row.prot, 9000), Bytes(k.begin() + (long)setup, k.end()));
        EXPECT_EQ(guest(row.real + 0x24, 0x1f0 - 0x24), Bytes(k.begin() + 0x24, k.begin() + 0x1f0));
        if (setup > HEADER_BYTES) {   // the part read after the first 8 KiB
            EXPECT_EQ(guest(row.real + HEADER_BYTES, setup - HEADER_BYTES),
                      Bytes(k.begin() + HEADER_BYTES, k.begin() + (long)setup));
        }
        EXPECT_EQ(g16(row.real + 0x1fa), row.mode);
        uint32_t cmdline = row.real == 0x10000 ? 0x20000 : 0x9a000 - ((uint32_t)(strlen(row.cmdline) + 16) & ~15u);
        EXPECT_EQ(gtext(cmdline), row.cmdline);
        if (row.protocol < 0x202) {
            EXPECT_EQ(g16(row.real + 0x20), 0xa33fu);
            EXPECT_EQ(g16(row.real + 0x22), cmdline - row.real);
        }
        Bytes rom = guest(ROM, PC_BOOT_ROM_SIZE);
        EXPECT_EQ(rom[0x19] | rom[0x1a] << 8, (int)(row.real >> 4));
        EXPECT_EQ((uint32_t)(rom[0x4b] | rom[0x4c] << 8), cmdline - row.real - 16);
    }
}

TEST_F(KernelLoader, NeitherLinuxNorMultibootLoadsAsZImage)
{
    Bytes k(2560 + 100);
    for (size_t i = 2560; i < k.size(); i++)
        k[i] = (uint8_t)i;
    pc_kernel_load(r.fw, ROM, write_file("plain", k).c_str(), nullptr, "", RAM);
    EXPECT_EQ(guest(0x10000, 100), Bytes(k.begin() + 2560, k.end()));
    EXPECT_EQ(phys_load_u8(ROM + 0x19), 0x00u);
    EXPECT_EQ(phys_load_u8(ROM + 0x1a), 0x90u);   // segment 0x9000
}

TEST_F(KernelLoader, MultibootModulesInfoBlockAndFirmwareItems)
{
    // A flat image with valid address fields, loaded at 1 MiB.
    Bytes k(6000);
    put32(k, 0, 0x1BADB002);
    put32(k, 4, 0x00010000);
    put32(k, 8, (uint32_t)(0xE4524FFE - 0x00010000));
    put32(k, 12, 0x100000);   // header address
    put32(k, 16, 0x100000);   // load address
    put32(k, 28, 0x100020);   // entry
    for (size_t i = 32; i < k.size(); i++)
        k[i] = (uint8_t)(i ^ 0x5a);
    std::string kf = write_file("mb", k);
    Bytes m1(5000, 0xa1), m2(10, 0xb2);
    std::string f1 = write_file("mod1", m1), f2 = write_file("mod2", m2);
    std::string mods = f1 + " arg1 arg2," + f2;
    int roms = option_rom_count;
    pc_kernel_load(r.fw, ROM, kf.c_str(), mods.c_str(), "quiet", RAM);

    EXPECT_EQ(guest(0x100000, k.size()), k);
    EXPECT_EQ(g32(0x9500 + 0x00), 0x4fu);
    EXPECT_EQ(g32(0x9500 + 0x04), 640u);
    EXPECT_EQ(g32(0x9500 + 0x08), (uint32_t)(RAM / 1024));
    EXPECT_EQ(g32(0x9500 + 0x0c), 0x8001ffffu);
    EXPECT_EQ(g32(0x9500 + 0x10), 0x9700u);
    EXPECT_EQ(g32(0x9500 + 0x14), 2u);
    EXPECT_EQ(g32(0x9500 + 0x18), 0x9600u);
    EXPECT_EQ(g32(0x9500 + 0x30), 0x9000u);
    EXPECT_EQ(gtext(0x9700), kf + " quiet");

    uint32_t start1 = (0x100000 + 6000 + 4095) & ~4095u;
    uint32_t start2 = (start1 + 5000 + 4095) & ~4095u;
    EXPECT_EQ(g32(0x9600), start1);
    EXPECT_EQ(g32(0x9604), start1 + 5000);
    EXPECT_EQ(gtext(g32(0x9608)), f1 + " arg1 arg2");
    EXPECT_EQ(g32(0x9610), start2);
    EXPECT_EQ(g32(0x9614), start2 + 10);
    EXPECT_EQ(gtext(g32(0x9618)), f2);
    EXPECT_EQ(g32(0x9618), 0x9800u + (uint32_t)(f1.size() + 11));
    EXPECT_EQ(guest(start1, m1.size()), m1);
    EXPECT_EQ(guest(start2, m2.size()), m2);

    ASSERT_EQ(option_rom_count, roms + 1);
    EXPECT_STREQ(option_roms[roms], "multiboot.bin");
    option_rom_count = roms;
    struct Item { uint16_t key; uint32_t value; } items[] = {{0x07, 0x100020}, {0x0a, 0x9500}, {0x0b, 0x9000}};
    for (const Item &it : items) {
        fw_cfg_select(r.fw, it.key);
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t)fw_cfg_read(r.fw) << (8 * i);
        EXPECT_EQ(v, it.value) << "key " << it.key;
    }
}

TEST_F(KernelLoader, MultibootElfKernel)
{
    // ELF32 with one segment at 2 MiB and the Multiboot header inside the first 8 KiB.
    Bytes e(0x1000 + 64);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::copy(ident, ident + sizeof(ident), e.begin());
    put16(e, 16, 2);            // executable
    put16(e, 18, 3);            // i386
    put32(e, 20, 1);
    put32(e, 24, 0x200010);     // entry
    put32(e, 28, 52);           // program headers
    put16(e, 40, 52);
    put16(e, 42, 32);
    put16(e, 44, 1);
    put32(e, 52 + 0, 1);        // PT_LOAD
    put32(e, 52 + 4, 0x1000);   // offset
    put32(e, 52 + 8, 0x200000);
    put32(e, 52 + 12, 0x200000);
    put32(e, 52 + 16, 64);      // file size
    put32(e, 52 + 20, 0x2000);  // memory size
    put32(e, 0x100, 0x1BADB002);
    put32(e, 0x104, 0);
    put32(e, 0x108, 0xE4524FFE);
    for (int i = 0; i < 64; i++)
        e[0x1000 + i] = (uint8_t)(0xc0 + i);
    Bytes dirt(0x2000, 0xee);
    phys_memory_access(0x200000, dirt.data(), (int)dirt.size(), 1);
    int roms = option_rom_count;
    pc_kernel_load(r.fw, ROM, write_file("mb.elf", e).c_str(), nullptr, "", RAM);
    option_rom_count = roms;
    EXPECT_EQ(guest(0x200000, 64), Bytes(e.begin() + 0x1000, e.end()));
    EXPECT_EQ(guest(0x200040, 0x2000 - 64), Bytes(0x2000 - 64, 0));   // the bss
    EXPECT_EQ(g32(0x9514), 0u);
    fw_cfg_select(r.fw, FW_CFG_KERNEL_ENTRY);
    EXPECT_EQ(fw_cfg_read(r.fw), 0x10);
}

TEST_F(KernelLoader, TheMultibootTestGuestLoadsAsElf)
{
    std::string path = std::string(VEXA_GUEST_DIR) + "/multiboot_info.bin";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int roms = option_rom_count;
    pc_kernel_load(r.fw, ROM, path.c_str(), nullptr, "console", RAM);
    option_rom_count = roms;
    EXPECT_EQ(guest(0x100000, image.size()), image);   // the segment covers the whole file
    fw_cfg_select(r.fw, FW_CFG_KERNEL_ENTRY);
    uint32_t entry = 0;
    for (int i = 0; i < 4; i++)
        entry |= (uint32_t)fw_cfg_read(r.fw) << (8 * i);
    EXPECT_EQ(entry, (uint32_t)(image[24] | image[25] << 8 | image[26] << 16 | image[27] << 24));
    EXPECT_EQ(gtext(0x9700), path + " console");
}

// Pieces that do not fit where they go end the program instead of
// overwriting what lies beyond.
TEST(KernelLoaderDeathTest, SizesAreCheckedAgainstTheirMemory)
{
    // The files live in a folder that an exiting child would remove: each
    // child runs the test afresh up to its statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rig();
    test_dir = make_temp_dir();
    std::string bz = write_file("bz2", linux_image(0x20a, 4, 1000));
    std::string zimage_big = write_file("zbig", linux_image(0x1ff, 4, 0x80001));
    std::string zimage = write_file("zimg", linux_image(0x1ff, 4, 1000));
    std::string huge_setup = write_file("bigsetup", linux_image(0x20a, 200, 1000));
    Bytes big_rd(RAM);
    std::string rd = write_file("rd_big", big_rd);
    std::string long_cmdline(4096, 'x');

    EXPECT_EXIT(pc_kernel_load(rig().fw, ROM, bz.c_str(), rd.c_str(), "", RAM),
                testing::ExitedWithCode(1), "initial ram disk .* does not fit");
    EXPECT_EXIT(pc_kernel_load(rig().fw, ROM, bz.c_str(), nullptr, long_cmdline.c_str(), RAM),
                testing::ExitedWithCode(1), "kernel command line too long");
    EXPECT_EXIT(pc_kernel_load(rig().fw, ROM, zimage_big.c_str(), nullptr, "", RAM),
                testing::ExitedWithCode(1), "kernel .* does not fit below 0x90000");
    EXPECT_EXIT(pc_kernel_load(rig().fw, ROM, bz.c_str(), nullptr, "", 0x100000 + 999),
                testing::ExitedWithCode(1), "does not fit below");
    EXPECT_EXIT(pc_kernel_load(rig().fw, ROM, huge_setup.c_str(), nullptr, "", RAM),
                testing::ExitedWithCode(1), "real-mode part of 102912 bytes does not fit");
    EXPECT_EXIT(pc_kernel_load(rig().fw, ROM, zimage.c_str(), rd.c_str(), "", RAM),
                testing::ExitedWithCode(1), "vexa: linux kernel too old to load a ram disk\n");
    EXPECT_EXIT(pc_kernel_load(rig().fw, ROM, "/nonexistent", nullptr, "", RAM),
                testing::ExitedWithCode(1), "vexa: could not load kernel '/nonexistent'\n");

    Bytes mb(64);
    put32(mb, 0, 0x1BADB002);
    put32(mb, 4, 0x00010000);
    put32(mb, 8, (uint32_t)(0xE4524FFE - 0x00010000));
    put32(mb, 12, 0x100000);
    put32(mb, 16, 0x100000);
    put32(mb, 28, 0x100000);
    std::string mbf = write_file("mb2", mb);
    std::string many;
    for (int i = 0; i < 17; i++)
        many += (i ? "," : "") + bz;
    EXPECT_EXIT(pc_kernel_load(rig().fw, ROM, mbf.c_str(), rd.c_str(), "", RAM),
                testing::ExitedWithCode(1), "multiboot module .* does not fit");
    EXPECT_EXIT(pc_kernel_load(rig().fw, ROM, mbf.c_str(), many.c_str(), "", RAM),
                testing::ExitedWithCode(1), "too many multiboot modules");
    EXPECT_EXIT(pc_kernel_load(rig().fw, ROM, mbf.c_str(), bz.c_str(), std::string(300, 'a').c_str(), RAM),
                testing::ExitedWithCode(1), "multiboot command line too long");
}

} // namespace
