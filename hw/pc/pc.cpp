// The PC board: RAM, BIOS and option ROMs, CMOS contents, the firmware's
// debug ports and every board device in its fixed order.
#include "hw/pc/pc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block/block_media.h"
#include "block/drive_table.h"
#include "engine/exec.h"
#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/pc/acpi_piix4.h"
#include "hw/storage/fdc.h"
#include "hw/pc/fw_cfg.h"
#include "hw/pc/hpet.h"
#include "hw/bus/i2c.h"
#include "hw/pc/i8254.h"
#include "hw/pc/i8259.h"
#include "hw/storage/ide.h"
#include "hw/pc/ioapic.h"
#include "hw/bus/irq.h"
#include "hw/pc/loader.h"
#include "hw/pc/isa_devices.h"
#include "hw/pc/mc146818rtc.h"
#include "hw/pc/pc_chipset.h"
#include "hw/pc/pc_hooks.h"
#include "hw/pc/pc_kernel.h"
#include "hw/pc/pci_hotplug.h"
#include "hw/sound/pcspk.h"
#include "hw/usb/usb.h"
#include "hw/sound/soundhw.h"
#include "hw/bus/pci.h"
#include "hw/pc/smbios.h"
#include "hw/bus/vdev.h"
#include "hw/bus/vdev_props.h"
#include "hw/display/vga.h"
#include "hw/display/cirrus_vga.h"
#include "hw/display/vmware_vga.h"
#include "hw/pc/vmport.h"
#include "hw/pc/watchdog_select.h"
#include "monitor/monitor.h"
#include "net/net_config.h"
#include "runtime/cutils.h"
#include "runtime/input.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

// ---- RAM -----------------------------------------------------------------------------
void pc_ram_split(uint64_t ram_size, uint64_t *below, uint64_t *above)
{
    *below = ram_size < PC_RAM_HOLE_START ? ram_size : PC_RAM_HOLE_START;
    *above = ram_size >= PC_RAM_HOLE_START ? ram_size - PC_RAM_HOLE_START : 0;
}

// ---- ROM copies restored at every reset ------------------------------------------------
struct RomRestoreRecord {
    uint8_t *data;        // host copy of the guest bytes
    phys_addr_t addr;     // guest physical address
    uint32_t size;        // bytes
};

// Reset handler: opaque is the RomRestoreRecord that pc_rom_keep registered. The record and its
// data have to stay allocated as long as the handler is registered, because each reset writes the
// same copy again.
static void pc_rom_restore(void *opaque)
{
    RomRestoreRecord *r = static_cast<RomRestoreRecord *>(opaque);
    write_rom_bytes(r->addr, r->data, (int)r->size);
}

// Copies [addr, addr + size) of guest memory aside and writes it back at
// every machine reset, so a guest that scribbles over a ROM gets it back.
static void pc_rom_keep(phys_addr_t addr, uint32_t size)
{
    // An empty ROM file rounds to 0 bytes and gets here; it needs neither a copy nor a reset
    // handler.
    if (!size)
        return;
    RomRestoreRecord *r = mem_new_zeroed<RomRestoreRecord>();
    r->data = static_cast<uint8_t *>(mem_alloc(size));
    r->addr = addr;
    r->size = size;
    // The final 0 makes this a read from guest memory into data. The image must already be in
    // place at addr, since whatever is there now is what later resets put back.
    phys_memory_access(addr, r->data, (int)size, 0);
    reset_handler_add(pc_rom_restore, r);
}

uint32_t pc_option_rom_load(const char *name, phys_addr_t addr)
{
    char *path = find_data_file(DATA_FILE_BIOS, name);
    if (!path) {
        fprintf(stderr, "Could not load option rom '%s'\n", name);
        exit(1);
    }
    int64_t size = image_file_size(path);
    // The sum is taken in 64 bits, so a huge file cannot wrap past the check. A 4096-byte file at
    // 0xdf800 would end at 0xe0800 and is refused. A size of 0 or less passes here and is left to
    // the load result below.
    if (size > 0 && addr + (uint64_t)size > PC_OPTION_ROM_END) {
        fprintf(stderr, "Not enough space to load option rom '%s'\n", name);
        exit(1);
    }
    // The test on addr comes first because the room left is an unsigned difference, which would
    // wrap to a huge limit for an addr past the end.
    int64_t loaded = addr < PC_OPTION_ROM_END
                         ? load_image_to_guest(path, addr, (int64_t)(PC_OPTION_ROM_END - addr))
                         : -1;
    mem_free(path);
    if (loaded < 0) {
        fprintf(stderr, "Could not load option rom '%s'\n", name);
        exit(1);
    }
    // Rounds up to the 2 KiB step at which a PC BIOS looks for option ROMs: 5000 bytes become
    // 6144, and 2048 stay 2048. Callers add the result to their offset, so the next ROM starts on
    // such a step if this one did.
    uint32_t rounded = ((uint32_t)loaded + 2047) & ~2047u;
    pc_rom_keep(addr, rounded);
    return rounded;
}

uint32_t pc_nic_boot_roms_load(uint32_t rom_used)
{
    // rom_used is an offset from PC_OPTION_ROM_START, not an address. Each ROM goes where the
    // previous one ended, so the order of nic_table decides the layout.
    for (NicConfig &nd : nic_table) {
        if (!nd.used || !nd.bootable)
            continue;
        char name[96];
        // A NIC without a model uses the ne2k_pci ROM, the same default that pc_nics_create passes
        // for cards on the PCI bus.
        snprintf(name, sizeof(name), "pxe-%s.bin", nd.model ? nd.model : "ne2k_pci");
        rom_used += pc_option_rom_load(name, PC_OPTION_ROM_START + rom_used);
    }
    return rom_used;
}

// Null until pc_isa_nic_creator_set is called, which has to happen before pc_nics_create meets an
// ISA card.
static PcIsaNicCreateFn *isa_nic_create;

void pc_isa_nic_creator_set(PcIsaNicCreateFn *fn) { isa_nic_create = fn; }

void pc_nics_create(PciBusState *bus, IrqLine **isa)
{
    // Ports and lines are paired by index: the third ISA card gets port 0x340 and IRQ 11. Both
    // tables must keep the same length as the limit tested in the loop.
    static const uint32_t isa_ports[6] = {0x300, 0x320, 0x340, 0x360, 0x280, 0x380};
    static const int isa_lines[6] = {9, 10, 11, 3, 4, 5};
    int isa_count = 0;
    for (NicConfig &nd : nic_table) {
        if (!nd.used)
            continue;
        // With a bus, a NIC that names no model also goes to PCI; only an explicit "ne2k_isa" is
        // kept off it. Without a bus every used NIC takes the ISA path, whatever its model.
        if (bus && !(nd.model && !strcmp(nd.model, "ne2k_isa"))) {
            pci_nic_create(&nd, "ne2k_pci", nullptr);
            continue;
        }
        // Once the six slots are taken, further ISA cards are skipped without a message. The loop
        // goes on, because later entries may still be PCI cards.
        if (isa_count == 6)
            continue;
        // The list of accepted models is empty, so no model can match. The call through
        // isa_nic_create below relies on nic_model_validate not returning in this case.
        if (!isa_nic_create) {
            static const char *const none[] = {nullptr};
            nic_model_validate(&nd, none, "ne2k_isa");
        }
        ioport_set_claimant("network card 'ne2k_isa'");   // named if a card wants its ports
        isa_nic_create(isa_ports[isa_count], isa[isa_lines[isa_count]], &nd);
        // Cleared at once, so that ports registered later by other devices are not reported under
        // this card's name.
        ioport_set_claimant(nullptr);
        isa_count++;
    }
}

// The BIOS image in a RAM chunk of its own: its RAM offset and size. A file
// that is empty, not a multiple of 64 KiB or unreadable ends the program.
static ram_addr_t pc_bios_load(uint32_t *size_out)
{
    // The default is stored in the global itself, so the error message below also has a name to
    // print.
    if (!bios_name)
        bios_name = "bios.bin";
    char *path = find_data_file(DATA_FILE_BIOS, bios_name);
    int64_t size = path ? image_file_size(path) : -1;
    // Sizes up to 1 GiB in whole 64 KiB steps pass: 131072 is accepted, 100000 is not. A file that
    // was not found has size -1 and fails the first test, so path is not null wherever ok is true.
    bool ok = size > 0 && size % 65536 == 0 && size <= 0x40000000;
    ram_addr_t offset = 0;
    if (ok) {
        offset = allocate_guest_ram((uint64_t)size);
        // A short read counts as a failure too: the number of bytes loaded must equal the file
        // size found above.
        ok = load_image_to_buffer(path, host_ptr_of_ram_offset(offset)) == size;
    }
    mem_free(path);
    if (!ok) {
        fprintf(stderr, "vexa: could not load PC BIOS '%s'\n", bios_name);
        exit(1);
    }
    *size_out = (uint32_t)size;
    return offset;
}

// ---- Firmware debug ports -------------------------------------------------------------
static const char shutdown_word[] = "Shutdown";
static int shutdown_position;   // letters of shutdown_word matched so far

int pc_shutdown_match_position(void) { return shutdown_position; }

void pc_bios_port_write(void *opaque, uint32_t port, uint32_t value)
{
    switch (port) {
    case 0x400: // BIOS panic
    case 0x401:
        // The value written to a panic port is the firmware source line, and the emulator ends
        // here with status 1.
        fprintf(stderr, "BIOS panic at rombios.c, line %d\n", (int)value);
        exit(1);
    case 0x501: // VGA BIOS panic
    case 0x502:
        fprintf(stderr, "VGA BIOS panic, line %d\n", (int)value);
        exit(1);
    case 0x8900: // shutdown sequence
        // One letter is compared per write, and the position carries over between writes. Writing
        // 'S' then 'h' moves it from 0 to 2.
        if ((int)value == shutdown_word[shutdown_position]) {
            shutdown_position++;
            // The word has eight letters. Going back to 0 before the request keeps the index
            // within 0-7, so the terminating zero is never compared, and a guest can send the word
            // again.
            if (shutdown_position == 8) {
                shutdown_position = 0;
                request_shutdown();
            }
        } else {
            // The byte that broke the match is dropped, not tried as a new first letter: after
            // "SS" the position is 0, and the word has to start over with another 'S'.
            shutdown_position = 0;
        }
        break;
    // Firmware text sent to these ports is accepted and discarded.
    case 0x402: // debug and info output
    case 0x403:
    case 0x500:
    case 0x503:
        break;
    }
}

// Takes the BIOS progress codes written to port 0x80 and drops them.
static void pc_port80_write(void *opaque, uint32_t port, uint32_t value) {}

static void pc_bios_ports_create(void)
{
    // The panic ports are registered for 16-bit writes, since a line number can exceed 255; the
    // text and shutdown ports take single bytes.
    register_ioport_write(0x400, 1, 2, pc_bios_port_write, nullptr);
    register_ioport_write(0x401, 1, 2, pc_bios_port_write, nullptr);
    register_ioport_write(0x402, 1, 1, pc_bios_port_write, nullptr);
    register_ioport_write(0x403, 1, 1, pc_bios_port_write, nullptr);
    register_ioport_write(0x8900, 1, 1, pc_bios_port_write, nullptr);
    register_ioport_write(0x501, 1, 2, pc_bios_port_write, nullptr);
    register_ioport_write(0x502, 1, 2, pc_bios_port_write, nullptr);
    register_ioport_write(0x500, 1, 1, pc_bios_port_write, nullptr);
    register_ioport_write(0x503, 1, 1, pc_bios_port_write, nullptr);
}

// ---- Boot order and CMOS ----------------------------------------------------------------
int pc_boot_device_code(char letter)
{
    // Code 0 has two uses: it marks an empty slot in the CMOS boot order, and it tells boot_codes
    // that a letter is invalid.
    switch (letter) {
    case 'a':
    case 'b':
        return 1;   // floppy
    case 'c':
        return 2;   // hard disk
    case 'd':
        return 3;   // CD-ROM
    case 'n':
        return 4;   // network
    default:
        return 0;
    }
}

// 0 with the three codes, or 1 after the message (through report).
static int boot_codes(const char *order, int codes[3], void (*report)(const char *fmt, ...))
{
    // Slots past the end of a short order stay 0, meaning no device. An empty order is valid and
    // gives three zeros.
    codes[0] = codes[1] = codes[2] = 0;
    int n = (int)strlen(order);
    // This must come before the loop, which would otherwise write past codes[2].
    if (n > 3) {
        report("Too many boot devices for PC\n");
        return 1;
    }
    for (int i = 0; i < n; i++) {
        codes[i] = pc_boot_device_code(order[i]);
        if (!codes[i]) {
            report("Invalid boot device for PC: '%c'\n", order[i]);
            return 1;
        }
    }
    return 0;
}

// Used at start-up by pc_init1. The format attribute lets the compiler check arguments here, but
// not in calls made through boot_codes' report pointer.
__attribute__((format(printf, 1, 2))) static void report_stderr(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Run-time changes come from the monitor: its messages go there (standard
// error when there is no monitor).
__attribute__((format(printf, 1, 2))) static void report_monitor(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (monitor_current)
        monitor_vprint(monitor_current, fmt, ap);
    else
        vfprintf(stderr, fmt, ap);
    va_end(ap);
}

int pc_boot_order_set(void *opaque, const char *boot_order)
{
    CmosRtc *rtc = static_cast<CmosRtc *>(opaque);
    int codes[3];
    // All letters are checked before the first CMOS write, so a rejected order leaves the previous
    // one whole.
    if (boot_codes(boot_order, codes, report_monitor))
        return 1;
    // The first device sits in the low nibble and the second in the high one; the third goes to
    // the high nibble of 0x38. "dca" has codes 3, 2, 1 and gives 0x23 here and 0x10 there.
    rtc_cmos_set_byte(rtc, 0x3d, codes[1] << 4 | codes[0]);
    rtc_cmos_set_byte(rtc, 0x38, codes[2] << 4);
    return 0;
}

// The nine-byte geometry block of a type-47 disk.
static void pc_cmos_disk_geometry(CmosRtc *rtc, int at, BlockDevice *bs)
{
    int c, h, sec;
    bdrv_geometry_hint(bs, &c, &h, &sec);
    // In order: cylinders low and high, heads, write precompensation 0xffff (none), a control byte
    // that marks more than 8 heads, landing zone (the cylinder count again), sectors. 16383/16/63
    // gives ff 3f 10 ff ff c8 ff 3f 3f.
    const int bytes[9] = {c & 0xff, (c >> 8) & 0xff, h, 0xff, 0xff, h <= 8 ? 0xc0 : 0xc8,
                          c & 0xff, (c >> 8) & 0xff, sec};
    for (int i = 0; i < 9; i++)
        rtc_cmos_set_byte(rtc, at + i, bytes[i]);
}

// Maps the controller's drive kind to the CMOS drive type, which fits in one nibble of byte 0x10.
static int floppy_cmos_type(int kind)
{
    switch (kind) {
    case 0:
        return 4;   // 1.44 MB
    case 1:
        return 5;   // 2.88 MB
    case 2:
        return 2;   // 1.2 MB
    default:
        return 0;   // no drive
    }
}

void pc_cmos_init(CmosRtc *rtc, const PcCmosConfig *cfg)
{
    // Memory: 640 KiB base, extended memory in KiB above 1 MiB, and in
    // 64 KiB units above 16 MiB.
    rtc_cmos_set_byte(rtc, 0x15, 0x80);
    // Together with 0x15 this reads 0x0280, or 640, low byte first. It is fixed and does not
    // depend on cfg->below.
    rtc_cmos_set_byte(rtc, 0x16, 0x02);
    // The test keeps the unsigned subtraction from wrapping when RAM is 1 MiB or less. With 32 MiB
    // the result is 31744 KiB (0x7c00); from about 65 MiB on it stays at 0xffff, and the 64 KiB
    // units below carry the real size.
    uint64_t ext = cfg->below / 1024 > 1024 ? cfg->below / 1024 - 1024 : 0;
    if (ext > 0xffff)
        ext = 0xffff;
    rtc_cmos_set_byte(rtc, 0x17, (int)(ext & 0xff));
    rtc_cmos_set_byte(rtc, 0x18, (int)(ext >> 8));
    rtc_cmos_set_byte(rtc, 0x30, (int)(ext & 0xff));
    rtc_cmos_set_byte(rtc, 0x31, (int)(ext >> 8));
    // The 256 units taken off are the first 16 MiB. With 128 MiB this is 2048 - 256 = 1792
    // (0x700), so 0x34 gets 0x00 and 0x35 gets 0x07.
    uint64_t m = cfg->below > (16u << 20) ? cfg->below / 65536 - 256 : 0;
    if (m > 0xffff)
        m = 0xffff;
    rtc_cmos_set_byte(rtc, 0x34, (int)(m & 0xff));
    rtc_cmos_set_byte(rtc, 0x35, (int)(m >> 8));
    if (cfg->above) {
        // RAM from 4 GiB is also counted in 64 KiB units, hence the shift by 16: 1 GiB is 0x4000
        // units, stored as 0x00 and 0x40.
        rtc_cmos_set_byte(rtc, 0x5b, (int)((cfg->above >> 16) & 0xff));
        rtc_cmos_set_byte(rtc, 0x5c, (int)((cfg->above >> 24) & 0xff));
        rtc_cmos_set_byte(rtc, 0x5d, 0);
    }
    // Holds the number of CPUs besides the first, so a single-CPU machine stores 0.
    rtc_cmos_set_byte(rtc, 0x5f, cfg->cpu_count - 1);

    // Boot order (validated by the caller).
    int codes[3] = {0, 0, 0};
    for (int i = 0; i < 3 && cfg->boot_order[i]; i++)
        codes[i] = pc_boot_device_code(cfg->boot_order[i]);
    rtc_cmos_set_byte(rtc, 0x3d, codes[1] << 4 | codes[0]);
    // Bit 0 set tells the BIOS to skip the floppy boot signature check. It shares the byte with
    // the third boot device.
    rtc_cmos_set_byte(rtc, 0x38, codes[2] << 4 | (cfg->fd_boot_check ? 0 : 1));
    // The BIOS offers its boot menu, and waits seconds for the key, unless
    // bit 0 here says there is none.
    rtc_cmos_set_byte(rtc, 0x3f, cfg->boot_menu ? 0 : 1);

    // Floppy drives and the equipment byte.
    int fd0 = floppy_cmos_type(cfg->floppy_kind[0]);
    int fd1 = floppy_cmos_type(cfg->floppy_kind[1]);
    // Drive 0 is the high nibble: a lone 1.44 MB first drive gives 0x40.
    rtc_cmos_set_byte(rtc, 0x10, fd0 << 4 | fd1);
    int drives = (fd0 != 0) + (fd1 != 0);
    // 0x06 reports the FPU and the PS/2 mouse. Bit 0 says that floppies exist, and bits 6-7 hold
    // their number minus one, so one drive gives 0x07 and two give 0x47.
    rtc_cmos_set_byte(rtc, 0x14, 0x06 | (drives == 1 ? 0x01 : drives == 2 ? 0x41 : 0));

    // IDE disks: the first two as type 47 with their geometry, all four's
    // translation.
    BlockDevice *const *hd = cfg->ide_disks;
    // Nibble 0xf means that the real type is in an extended byte, 0x19 or 0x1a, where 47 is the
    // user-defined type whose geometry is stored in CMOS.
    rtc_cmos_set_byte(rtc, 0x12, (hd[0] ? 0xf0 : 0) | (hd[1] ? 0x0f : 0));
    if (hd[0]) {
        rtc_cmos_set_byte(rtc, 0x19, 47);
        pc_cmos_disk_geometry(rtc, 0x1b, hd[0]);
    }
    if (hd[1]) {
        rtc_cmos_set_byte(rtc, 0x1a, 47);
        // The second block starts at 0x24, directly after the nine bytes of the first (0x1b-0x23).
        pc_cmos_disk_geometry(rtc, 0x24, hd[1]);
    }
    int trans = 0;
    for (int i = 0; i < 4; i++) {
        if (!hd[i])
            continue;
        int t = bdrv_translation_hint(hd[i]);
        int v;
        if (t != BIOS_ATA_TRANSLATION_AUTO) {
            // An explicit hint is stored less one, so hint 2 becomes 1. The result has to fit in
            // two bits, or it would spill into the next disk's field.
            v = t - 1;
        } else {
            int c, h, sec;
            bdrv_geometry_hint(hd[i], &c, &h, &sec);
            // Without a hint, translation is turned on only if the geometry exceeds a limit:
            // 1024/16/63 gives 0, 16383/16/63 gives 1.
            v = c > 1024 || h > 16 || sec > 63;
        }
        // Two bits per disk, with disk 0 lowest: value 1 for disk 2 adds 0x10.
        trans |= v << (2 * i);
    }
    rtc_cmos_set_byte(rtc, 0x39, trans);
}

// ---- Firmware configuration ---------------------------------------------------------------
// The NUMA item: node count, each CPU's node (the first whose mask holds it),
// each node's memory size; u64 little-endian words.
static uint8_t *pc_numa_blob(uint32_t *length)
{
    // One word for the count, one per CPU, one per node: 4 CPUs and 2 nodes take 7 words, or 56
    // bytes. Without nodes the count and the CPU words are still present, all zero.
    uint32_t words = 1 + (uint32_t)cpu_count + (uint32_t)numa_node_count;
    uint8_t *blob = static_cast<uint8_t *>(mem_alloc_zeroed(words * 8));
    // Storing byte by byte gives little-endian words on any host.
    auto put = [blob](uint32_t i, uint64_t v) {
        for (int b = 0; b < 8; b++)
            blob[i * 8 + b] = (uint8_t)(v >> (8 * b));
    };
    put(0, (uint64_t)numa_node_count);
    for (int cpu = 0; cpu < cpu_count; cpu++) {
        // A CPU that no mask holds is reported in node 0. So is CPU 64 or above, because the masks
        // are not shifted that far.
        int node = 0;
        for (int j = 0; j < numa_node_count; j++)
            if (cpu < 64 && (numa_node_cpus[j] >> cpu) & 1) {
                node = j;
                break;
            }
        put(1 + (uint32_t)cpu, (uint64_t)node);
    }
    for (int j = 0; j < numa_node_count; j++)
        put(1 + (uint32_t)cpu_count + (uint32_t)j, numa_node_mem[j]);
    *length = words * 8;
    return blob;
}

static FirmwareConfig *pc_fw_cfg_create(uint64_t ram_size)
{
    // Ports 0x510 (selector) and 0x511 (data) are where PC firmware looks for this interface, so
    // they cannot move without changing the BIOS.
    FirmwareConfig *fw_cfg = fw_cfg_create(0x510, 0x511, 0, 0);
    fw_cfg_put_u32(fw_cfg, FW_CFG_ID, 1);
    fw_cfg_put_u64(fw_cfg, FW_CFG_RAM_SIZE, ram_size);
    fw_cfg_put_blob(fw_cfg, FW_CFG_ACPI_TABLES, acpi_table_blob, (uint32_t)acpi_table_blob_len);
    size_t smbios_len = 0;
    uint8_t *smbios = smbios_blob_get(&smbios_len);
    // Without SMBIOS data the item is left out altogether, whereas the NUMA item is always added.
    if (smbios)
        fw_cfg_put_blob(fw_cfg, FW_CFG_SMBIOS_ENTRIES, smbios, (uint32_t)smbios_len);
    uint32_t numa_len;
    uint8_t *numa = pc_numa_blob(&numa_len);
    fw_cfg_put_blob(fw_cfg, FW_CFG_NUMA, numa, numa_len);
    return fw_cfg;
}

// ---- The board ----------------------------------------------------------------------------
static const KbcBoardHooks pc_kbc_hooks = {
    .set_a20 = pc_set_a20,
    .a20_state = pc_a20_state,
};

// The VGA the board builds: the adapters that exist so far.
static int pc_vga_kind(void)
{
    int k = video_card_kind;
    // Any other card kind becomes VIDEO_NONE, so pc_init1 neither loads a VGA BIOS nor creates an
    // adapter for it.
    return k == VIDEO_STD || k == VIDEO_CIRRUS || k == VIDEO_VMWARE ? k : VIDEO_NONE;
}

// The order of the steps matters: memory is mapped before ROMs are loaded into it, the interrupt
// lines exist before the devices that take them, and the CMOS is written once the RTC and the
// drives are known. A null pci_bus stands for a machine without PCI throughout.
void pc_init1(uint64_t ram_size, const char *boot_order, const char *kernel_file,
              const char *kernel_cmdline, const char *initrd_file, const char *cpu_model,
              int pci_enabled)
{
    uint64_t below, above;
    // With 4 GiB of RAM, below is 0xe0000000 and above is 0x20000000 (512 MiB).
    pc_ram_split(ram_size, &below, &above);

    // The boot order is checked before anything is built.
    int codes[3];
    // Only the check counts here; codes is not used again, and pc_cmos_init works the values out
    // for itself.
    if (boot_codes(boot_order, codes, report_stderr))
        exit(1);

    // CPUs and their reset handlers (through the local APIC when there is one).
    pc_cpu_hooks_install();
    kbc_board_hooks_install(&pc_kbc_hooks);
    for (int i = 0; i < cpu_count; i++)
        pc_cpu_create(cpu_model, cpu_count > 1);

    vmport_create();

    // RAM: 640 KiB at 0, the 0xa0000-0xfffff hole (allocated, unmapped), the
    // rest from 1 MiB, and what does not fit below the PCI hole from 4 GiB.
    uint64_t low_chunk = below > 0x100000 ? below : 0x100000;
    // At least 1 MiB is allocated even for smaller machines, so that an offset in the chunk equals
    // the guest address. That is why extended RAM can be mapped at ram + 0x100000.
    ram_addr_t ram = allocate_guest_ram(low_chunk);
    map_physical_range(0, below < 0xa0000 ? (uint32_t)below : 0xa0000, ram | PAGE_CODE_RAM, 0);
    if (below > 0x100000)
        map_physical_range(0x100000, (uint32_t)(below - 0x100000), (ram + 0x100000) | PAGE_CODE_RAM, 0);
    pc_check_high_ram(above);
    if (above) {
        ram_addr_t high = allocate_guest_ram(above);
        map_physical_range(0x100000000ull, (uint32_t)above, high | PAGE_CODE_RAM, 0);
    }

    // BIOS: its last 128 KiB (at most) below 1 MiB, read-only.
    uint32_t bios_size = 0;
    ram_addr_t bios = pc_bios_load(&bios_size);
    // A 256 KiB image shows its upper 128 KiB from 0xe0000; a 64 KiB image shows whole from
    // 0xf0000. The end is what has to line up with 1 MiB, so the offset mapped below is counted
    // back from the end of the image.
    uint32_t isa_bios_size = bios_size < PC_BIOS_LOW_MAX ? bios_size : PC_BIOS_LOW_MAX;
    map_physical_range(0x100000 - isa_bios_size, isa_bios_size,
                       (bios + bios_size - isa_bios_size) | PAGE_CODE_ROM, 0);

    // Option ROM area, writable; the VGA BIOS comes first when there is a VGA.
    ram_addr_t option_rom = allocate_guest_ram(PC_OPTION_ROM_AREA);
    // This must precede every pc_option_rom_load, which writes the image through guest addresses
    // and then reads it back for the reset copy.
    map_physical_range(PC_OPTION_ROM_START, PC_OPTION_ROM_AREA, option_rom | PAGE_CODE_RAM, 0);
    // The first 32 KiB are set aside even without a VGA BIOS, so other ROMs start at 0xc8000 or
    // higher. A VGA BIOS of 40 KiB moves that start to 0xca000.
    uint32_t rom_used = 0x8000;
    int vga = pc_vga_kind();
    if (vga == VIDEO_STD || vga == VIDEO_CIRRUS || vga == VIDEO_VMWARE) {
        const char *vga_bios = vga == VIDEO_CIRRUS ? "vgabios-cirrus.bin" : "vgabios.bin";
        uint32_t size = pc_option_rom_load(vga_bios, PC_OPTION_ROM_START);
        rom_used = size > 0x8000 ? size : 0x8000;
    }

    // The whole BIOS just below 4 GiB, where the reset vector points.
    map_physical_range(0x100000000ull - bios_size, bios_size, bios | PAGE_CODE_ROM, 0);

    pc_bios_ports_create();

    FirmwareConfig *fw_cfg = pc_fw_cfg_create(ram_size);

    if (kernel_file) {
        pc_kernel_load(fw_cfg, PC_OPTION_ROM_START + rom_used, kernel_file, initrd_file,
                       kernel_cmdline, below);
        // Reserves one 2 KiB slot at the address just handed to pc_kernel_load, so the ROMs that
        // follow do not overlap it.
        rom_used += 2048;
    }

    for (int i = 0; i < option_rom_count; i++)
        rom_used += pc_option_rom_load(option_roms[i], PC_OPTION_ROM_START + rom_used);
    rom_used = pc_nic_boot_roms_load(rom_used);

    // Interrupts: the PIC pair drives the CPUs through pc_cpu_irq_handler.
    IrqLine **cpu_irq = irq_lines_new(pc_cpu_irq_handler, nullptr, 1);
    // The array is indexed by ISA IRQ number from here on: isa[8] goes to the RTC, isa[14] to the
    // first IDE channel.
    IrqLine **isa = pic_pair_create(cpu_irq[0]);
    pc_board_fpu_error_irq = isa[13];

    PciBusState *pci_bus = nullptr;
    int piix3_devfn = -1;
    if (pci_enabled) {
        pci_bus = i440fx_create(&pc_board_i440fx, isa);
        // The functions of this chip are addressed relative to its devfn: +1 is IDE, +2 USB and +3
        // power management.
        piix3_devfn = piix3_create(pci_bus, -1);
    }

    register_ioport_write(0x80, 1, 1, pc_port80_write, nullptr);
    register_ioport_write(0xf0, 1, 1, pc_portf0_write, nullptr);

    // VGA (pc_vga_kind).
    if (vga == VIDEO_STD) {
        if (pci_enabled)
            vga_create_pci(pci_bus, 0, 0);
        else
            vga_create_isa();
    } else if (vga == VIDEO_CIRRUS) {
        if (pci_enabled)
            cirrus_create_pci(pci_bus);
        else
            cirrus_create_isa();
    } else if (vga == VIDEO_VMWARE) {
        if (pci_enabled)
            vmsvga_create_pci(pci_bus);
        else
            fprintf(stderr, "%s: vmware_vga: no PCI bus\n", "pc_init1");
    }

    CmosRtc *rtc = rtc_create(0x70, isa[8], 2000);
    pc_board_rtc = rtc;
    // rtc is registered as the opaque pointer because pc_boot_order_set casts it back to CmosRtc.
    boot_set_handler_set(pc_boot_order_set, rtc);
    register_ioport_read(0x92, 1, 1, pc_port92_read, nullptr);
    register_ioport_write(0x92, 1, 1, pc_port92_write, nullptr);

    IoApic *ioapic = pci_enabled ? ioapic_create() : nullptr;

    PitDevice *pit = pit_create(0x40, isa[0]);
    pcspk_attach_pit(pit);
    if (!hpet_disabled)
        hpet_create(isa);
    // Uses the same condition as the creation of ioapic, so a null one is not passed on.
    if (pci_enabled)
        pic_set_alternate_output(isa_pic_pair, ioapic_pin_handler, ioapic);

    static const uint32_t serial_ports[MAX_SERIAL_PORTS] = {0x3f8, 0x2f8, 0x3e8, 0x2e8};
    // The first and third ports share IRQ 4, the second and fourth IRQ 3. Each port belongs to its
    // index, so a lone second device still appears at 0x2f8.
    static const int serial_lines[MAX_SERIAL_PORTS] = {4, 3, 4, 3};
    for (int i = 0; i < MAX_SERIAL_PORTS; i++)
        if (serial_devices[i])
            serial_create(serial_ports[i], isa[serial_lines[i]], 115200, serial_devices[i]);
    static const uint32_t parallel_ports[MAX_PARALLEL_PORTS] = {0x378, 0x278, 0x3bc};
    for (int i = 0; i < MAX_PARALLEL_PORTS; i++)
        if (parallel_devices[i])
            parallel_create(parallel_ports[i], isa[7], parallel_devices[i]);

    watchdog_board_init(pci_bus);

    pc_nics_create(pci_bus, isa);

    acpi_hotplug_ports_create();
    pci_hotplug_install();

    // The board has two IDE channels of two drives each, so bus numbers 0 and 1 are the only ones
    // accepted.
    if (drive_highest_bus(IF_IDE) > 1) {
        fprintf(stderr, "vexa: too many IDE bus\n");
        exit(1);
    }
    BlockDevice *ide_disks[4] = {};
    for (int i = 0; i < 4; i++) {
        // i / 2 is the bus and i % 2 the unit: slot 3 is bus 1, unit 1. Slots without a drive stay
        // null.
        int index = drive_find_index(IF_IDE, i / 2, i % 2);
        if (index >= 0)
            ide_disks[i] = drive_table[index].device;
    }
    if (pci_enabled) {
        ide_piix3_create(pci_bus, ide_disks, piix3_devfn + 1, isa);
    } else {
        ide_isa_create(0x1f0, 0x3f6, isa[14], ide_disks[0], ide_disks[1]);
        ide_isa_create(0x170, 0x376, isa[15], ide_disks[2], ide_disks[3]);
    }

    kbd_controller_create(isa[1], isa[12], 0x60);
    // Comes before the sound cards and the floppy controller, which transfer data through ISA DMA
    // channels.
    dma_controllers_create(0);

    soundhw_create_cards(isa, pci_bus);

    // Floppy: the drives of bus 0, units 0 and 1.
    BlockDevice *floppies[2];
    for (int unit = 0; unit < 2; unit++) {
        int i = drive_find_index(IF_FLOPPY, 0, unit);
        floppies[unit] = i >= 0 ? drive_table[i].device : nullptr;
    }
    FloppyController *fdc = fdctrl_create(isa[6], 2, 0, 0x3f0, floppies);

    PcCmosConfig cmos = {
        .below = below,
        .above = above,
        .boot_order = boot_order,
        .fd_boot_check = fd_boot_check,
        .boot_menu = boot_menu,
        .cpu_count = cpu_count,
        .floppy_kind = {fdctrl_drive_kind(fdc, 0), fdctrl_drive_kind(fdc, 1)},
        .ide_disks = {ide_disks[0], ide_disks[1], ide_disks[2], ide_disks[3]},
    };
    // Has to follow fdctrl_create, because the floppy kinds are read back from the controller and
    // not from the drive table.
    pc_cmos_init(rtc, &cmos);

    if (pci_enabled && usb_enabled)
        uhci_create_piix3(pci_bus, piix3_devfn + 2);

    if (pci_enabled && acpi_enabled) {
        // One zeroed buffer holds eight EEPROMs of 256 bytes. Each device gets a pointer to its
        // own part, so the buffer must outlive them: number 3 answers at address 0x53 and starts
        // at byte 768.
        uint8_t *eeprom_buf = static_cast<uint8_t *>(mem_alloc_zeroed(8 * 256));
        I2cBusState *smbus = piix4_pm_create(pci_bus, piix3_devfn + 3, 0xb100, isa[9]);
        for (int i = 0; i < 8; i++) {
            DeviceState *eeprom = vdev_new(&smbus->qbus, "smbus-eeprom");
            vdev_prop_put_u32(eeprom, "address", 0x50 + (uint32_t)i);
            vdev_prop_put_ptr(eeprom, "data", eeprom_buf + 256 * i);
            vdev_run_init(eeprom);
        }
    }

    if (pc_board_i440fx)
        i440fx_snapshot_low_memory();

    if (pci_enabled) {
        // Creates one adapter for each bus number up to the highest in use, including empty ones
        // in between: drives on bus 2 alone give three adapters.
        for (int bus = 0; bus <= drive_highest_bus(IF_SCSI); bus++)
            pci_create_and_init(pci_bus, -1, "lsi53c895a");
        // Stops at the first unit number without a drive, so virtio drives have to be numbered
        // from 0 without gaps.
        for (int unit = 0;; unit++) {
            int i = drive_find_index(IF_VIRTIO, 0, unit);
            if (i < 0)
                break;
            vdev_run_init(pci_create_at_address("virtio-blk-pci", drive_table[i].address));
        }
        if (balloon_enabled)
            vdev_run_init(pci_create_at_address("virtio-balloon-pci", balloon_addr));
        if (virtio_consoles[0])
            pci_create_and_init(pci_bus, -1, "virtio-console-pci");
    }
}
