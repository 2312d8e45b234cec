// The PC board: pc_init1 builds a PC from the start-up settings (CPUs, RAM,
// BIOS and option ROMs, the board devices in their fixed order, the CMOS).
#pragma once
#include <cstdint>

#include "engine/physmem.h"

struct CmosRtc;
struct GuestCpuState;
struct IrqLine;
struct NicConfig;
struct PciBusState;

// The board routine of "pc-0.11", "pc-0.10" (pci_enabled 1) and "isapc" (0).
// Every configuration error prints its message and exits 1.
void pc_init1(uint64_t ram_size, const char *boot_order, const char *kernel_file,
              const char *kernel_cmdline, const char *initrd_file, const char *cpu_model,
              int pci_enabled);

enum : uint64_t { PC_RAM_HOLE_START = 0xe0000000 };   // RAM above it goes to 4 GiB
enum : uint32_t {
    PC_OPTION_ROM_START = 0xc0000,
    PC_OPTION_ROM_END = 0xe0000,
    PC_OPTION_ROM_AREA = 0x20000,
    PC_BIOS_LOW_MAX = 0x20000,        // at most this much of the BIOS shows below 1 MiB
};

// RAM below and above the hole that starts at 0xe0000000.
void pc_ram_split(uint64_t ram_size, uint64_t *below, uint64_t *above);

// Boot letter to CMOS code: 'a'/'b' 1, 'c' 2, 'd' 3, 'n' 4, anything else 0 (none).
int pc_boot_device_code(char letter);
// The run-time boot-order hook (opaque: the RTC). 0, or 1 after a message
// (more than 3 letters, or a letter without code) with the CMOS unchanged.
int pc_boot_order_set(void *opaque, const char *boot_order);

// What the board knows of the machine when it writes the CMOS. Drives that
// the board has not made are absent (0 floppies, no IDE disks).
struct BlockDevice;
struct PcCmosConfig {
    uint64_t below;            // RAM below 4 GiB, bytes
    uint64_t above;            // RAM mapped from 4 GiB, bytes
    const char *boot_order;    // checked by the caller (at most 3 letters with codes)
    int fd_boot_check;         // 0: -no-fd-bootchk
    int boot_menu;             // 1: -boot menu=on
    int cpu_count;
    int floppy_kind[2];        // fdctrl_drive_kind values; anything but 0-2 is no drive
    BlockDevice *ide_disks[4]; // bus 0 unit 0, bus 0 unit 1, bus 1 unit 0, bus 1 unit 1
};
// Writes every CMOS byte the board owns.
void pc_cmos_init(CmosRtc *rtc, const PcCmosConfig *cfg);

// Loads an option ROM from the data folder at addr (below 0xe0000) and keeps a
// copy that every machine reset writes back. Returns the size rounded up to
// 2048; a missing file or one that does not fit ends the program (exit 1).
uint32_t pc_option_rom_load(const char *name, phys_addr_t addr);

// Boot ROMs "pxe-MODEL.bin" of the bootable NICs, one after the other from
// PC_OPTION_ROM_START + rom_used; returns the new used size.
uint32_t pc_nic_boot_roms_load(uint32_t rom_used);
// Every configured NIC: on the PCI bus, or (no bus, or model "ne2k_isa") an
// ISA NE2000 in the next of six fixed port/IRQ slots.
void pc_nics_create(PciBusState *bus, IrqLine **isa);
// The ISA NE2000 registers itself here; without it ISA NICs are refused.
typedef void PcIsaNicCreateFn(uint32_t io_base, IrqLine *irq, NicConfig *nd);
void pc_isa_nic_creator_set(PcIsaNicCreateFn *fn);

// The firmware's debug ports (0x400/0x401, 0x402/0x403, 0x500-0x503, 0x8900).
void pc_bios_port_write(void *opaque, uint32_t port, uint32_t value);
// The "Shutdown" match position of port 0x8900 (0-7).
int pc_shutdown_match_position(void);

// ---- word-size dependent parts (hw/pc/pc_cpu.cpp) ------------------------------------
// Fills pc_cpu_hooks with the x86 CPU's functions.
void pc_cpu_hooks_install(void);
// One board CPU of the model (nullptr: the program's default model): its
// local APIC when the model has the APIC feature or with_apic, else
// reset_x86_cpu as its reset handler. An unknown model ends the program with
// "Unable to find x86 CPU definition\n" (exit 1).
GuestCpuState *pc_cpu_create(const char *cpu_model, int with_apic);
// The 32-bit-guest build cannot address RAM above 4 GiB: a hardware error.
void pc_check_high_ram(uint64_t above);
// Start-up: the NUMA node a CPU belongs to.
void pc_cpu_set_numa_node(GuestCpuState *cpu, int node);
