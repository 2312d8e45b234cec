// Firmware configuration device: items the board prepares at start-up that
// the guest firmware reads through a select and a data register (ports
// 0x510/0x511 on the PC, or two memory-mapped registers).
#pragma once
#include <cstdint>

#include "engine/physmem.h"

enum {
    FW_CFG_SIGNATURE = 0x00,
    FW_CFG_ID = 0x01,
    FW_CFG_UUID = 0x02,
    FW_CFG_RAM_SIZE = 0x03,
    FW_CFG_NOGRAPHIC = 0x04,
    FW_CFG_NB_CPUS = 0x05,
    FW_CFG_KERNEL_ENTRY = 0x07,
    FW_CFG_MB_INFO = 0x0a,
    FW_CFG_MB_MMAP = 0x0b,
    FW_CFG_NUMA = 0x0d,
    FW_CFG_BOOT_MENU = 0x0e,
    FW_CFG_ACPI_TABLES = 0x8000,
    FW_CFG_SMBIOS_ENTRIES = 0x8001,

    FW_CFG_WRITE_CHANNEL = 0x4000,   // key bit 14: the guest may write the item
    FW_CFG_ARCH_LOCAL = 0x8000,      // key bit 15: the architecture-local table
    FW_CFG_ENTRY_MASK = 0x3fff,
    FW_CFG_MAX_ENTRY = 16,           // valid indexes 0-15
    FW_CFG_INVALID = 0xffff,         // the key while nothing is selected
    FW_CFG_MAX_LENGTH = 0xffff,      // an item's length is a 16-bit field
};

typedef void FwCfgWriteCallback(void *opaque, uint8_t *data);

struct FirmwareConfigEntry {
    uint16_t length;                 // bytes
    uint8_t *data;                   // owned by whoever supplied it, or null
    void *callback_opaque;           // writable items
    FwCfgWriteCallback *callback;    // runs when the last byte is written; or null
};

struct FirmwareConfig {
    FirmwareConfigEntry entries[2][FW_CFG_MAX_ENTRY];   // [0] generic, [1] arch-local
    uint16_t cur_entry;              // selected key, FW_CFG_INVALID = none
    uint16_t cur_offset;             // byte position within the item
};

// Zeroed device with the select register (16-bit write) at select_port and
// the data register (8-bit read and write) at data_port, or the same as
// two-byte memory regions at the MMIO addresses; 0 leaves one out. Installs
// the signature, UUID, display, CPU-count and boot-menu items, the "fw_cfg"
// section and the reset handler; key 0 is selected.
FirmwareConfig *fw_cfg_create(uint32_t select_port, uint32_t data_port, phys_addr_t select_addr,
                              phys_addr_t data_addr);

// 1, or 0 when the key's index exceeds 15 or the length does not fit the
// 16-bit length field (a message on standard error; nothing is installed).
// The data stays the caller's and must live as long as the device.
int fw_cfg_put_blob(FirmwareConfig *s, uint16_t key, uint8_t *data, uint32_t length);
// Little-endian copies in new buffers; 1 or 0 as fw_cfg_put_blob.
int fw_cfg_put_u16(FirmwareConfig *s, uint16_t key, uint16_t value);
int fw_cfg_put_u32(FirmwareConfig *s, uint16_t key, uint32_t value);
int fw_cfg_put_u64(FirmwareConfig *s, uint16_t key, uint64_t value);
// A guest-writable item: 1, or 0 unless key bit 14 is set, the index is at
// most 15 and the length at most 0xffff.
int fw_cfg_put_writable(FirmwareConfig *s, uint16_t key, FwCfgWriteCallback *callback,
                        void *opaque, uint8_t *data, uint32_t length);

// The register semantics, also reached through the ports and MMIO regions.
void fw_cfg_select(FirmwareConfig *s, uint16_t key);
uint8_t fw_cfg_read(FirmwareConfig *s);
void fw_cfg_write(FirmwareConfig *s, uint8_t value);
