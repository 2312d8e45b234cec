// -kernel on the PC: a Linux kernel (boot protocol header "HdrS") started by
// a generated boot ROM, or a Multiboot kernel with its modules handed to the
// "multiboot.bin" option ROM through the firmware configuration device.
#pragma once
#include <cstdint>

#include "engine/physmem.h"

struct FirmwareConfig;

// Places the kernel, its command line and initrd (for Multiboot: a
// comma-separated module list, each "file [arguments]") in guest memory and
// keeps copies that every machine reset writes back. rom_addr is where the
// Linux boot ROM goes (0xc0000 + the option-ROM area used so far);
// ram_below is the RAM below 4 GiB. A Multiboot kernel appends
// "multiboot.bin" to the option-ROM list. Every failure (unreadable files,
// or pieces that do not fit the memory they go to) prints a message and ends
// the program with exit code 1.
void pc_kernel_load(FirmwareConfig *fw_cfg, phys_addr_t rom_addr, const char *kernel_file,
                    const char *initrd, const char *cmdline, uint64_t ram_below);

// The fixed places of the Multiboot pieces. Where a load segment or module
// covers any of them, the whole area moves, page aligned, after the last one.
enum : uint32_t {
    MULTIBOOT_STACK_PAGE = 0x8000,    // the boot ROM's stack, just below the map
    MULTIBOOT_MMAP_ADDR = 0x9000,     // memory map the boot ROM builds
    MULTIBOOT_INFO_ADDR = 0x9500,     // Multiboot information block
    MULTIBOOT_MODS_ADDR = 0x9600,     // module table, 16 bytes a module
    MULTIBOOT_CMDLINE_ADDR = 0x9700,
    MULTIBOOT_MOD_STRINGS = 0x9800,
    MULTIBOOT_AREA_END = 0x9a00,      // the kept range ends here
    PC_BOOT_ROM_SIZE = 512,
};
