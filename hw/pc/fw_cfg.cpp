// Firmware configuration device (select and data register)
#include "hw/pc/fw_cfg.h"

#include <cerrno>
#include <cstdio>

#include "engine/ioport.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

// Serves numbered byte items to the guest through a selected key and a running offset. Port and
// memory handlers all end in fw_cfg_select, fw_cfg_read and fw_cfg_write, which share cur_entry
// and cur_offset, so both routes move one cursor. The put functions fill the two tables; the
// integer ones allocate their own buffer, the others store the caller's pointer. Reset moves the
// cursor and leaves the items installed.
static const uint8_t fw_cfg_signature[4] = {'V', 'E', 'X', 'A'};

// Masking drops bits 14 and 15 first: 0x8001 is checked as index 1 and passes, while 0x0010 is
// index 16 and fails.
static bool fw_cfg_key_valid(uint16_t key)
{
    return (key & FW_CFG_ENTRY_MASK) < FW_CFG_MAX_ENTRY;
}

// Does no range check, so the key must already have passed fw_cfg_key_valid. Bit 14 plays no part
// in the lookup: 0x4003 and 0x0003 reach the same entry.
static FirmwareConfigEntry *fw_cfg_entry(FirmwareConfig *s, uint16_t key)
{
    return &s->entries[(key & FW_CFG_ARCH_LOCAL) ? 1 : 0][key & FW_CFG_ENTRY_MASK];
}

// ---- register decode ---------------------------------------------------------------
void fw_cfg_select(FirmwareConfig *s, uint16_t key)
{
    // The offset rewinds even for a refused key, and selecting the current key again restarts its
    // item.
    s->cur_offset = 0;
    s->cur_entry = fw_cfg_key_valid(key) ? key : (uint16_t)FW_CFG_INVALID;
}

uint8_t fw_cfg_read(FirmwareConfig *s)
{
    // Must come before the lookup: 0xffff would turn into row 1, index 0x3fff, far outside the
    // table.
    if (s->cur_entry == FW_CFG_INVALID)
        return 0;
    FirmwareConfigEntry *e = fw_cfg_entry(s, s->cur_entry);
    if (!e->data || s->cur_offset >= e->length)
        return 0;   // past the end: no wrap
    return e->data[s->cur_offset++];
}

void fw_cfg_write(FirmwareConfig *s, uint8_t value)
{
    // Bit 14 is tested in the key as selected; without it the byte is dropped and the offset stays
    // put.
    if (s->cur_entry == FW_CFG_INVALID || !(s->cur_entry & FW_CFG_WRITE_CHANNEL))
        return;
    FirmwareConfigEntry *e = fw_cfg_entry(s, s->cur_entry);
    if (!e->data || s->cur_offset >= e->length)
        return;
    e->data[s->cur_offset++] = value;
    // With a length of 4, the fourth byte moves the offset from 3 to 4, the callback sees the full
    // buffer, and the next byte written starts again at 0. Reads, in contrast, stay at the end.
    if (s->cur_offset == e->length) {
        if (e->callback)
            e->callback(e->callback_opaque, e->data);
        s->cur_offset = 0;
    }
}

static void fw_cfg_select_write(void *opaque, uint32_t port, uint32_t value)
{
    fw_cfg_select(static_cast<FirmwareConfig *>(opaque), (uint16_t)value);
}

static uint32_t fw_cfg_data_read(void *opaque, uint32_t port)
{
    return fw_cfg_read(static_cast<FirmwareConfig *>(opaque));
}

static void fw_cfg_data_write(void *opaque, uint32_t port, uint32_t value)
{
    fw_cfg_write(static_cast<FirmwareConfig *>(opaque), (uint8_t)value);
}

// The address is ignored; the position comes from cur_offset alone.
static uint32_t fw_cfg_mem_data_read(void *opaque, phys_addr_t addr)
{
    return fw_cfg_read(static_cast<FirmwareConfig *>(opaque));
}

static void fw_cfg_mem_data_write(void *opaque, phys_addr_t addr, uint32_t value)
{
    fw_cfg_write(static_cast<FirmwareConfig *>(opaque), (uint8_t)value);
}

static void fw_cfg_mem_select_write(void *opaque, phys_addr_t addr, uint32_t value)
{
    fw_cfg_select(static_cast<FirmwareConfig *>(opaque), (uint16_t)value);
}

// ---- state section ---------------------------------------------------------------------
enum { FW_CFG_SECTION_VERSION = 1 };

// Only the cursor travels. The items are not in the stream, so the loading side must have
// installed its own.
static void fw_cfg_state_walk(StateStream *f, FirmwareConfig *s, StateDir dir)
{
    walk_u16(f, dir, &s->cur_entry);
    walk_u16(f, dir, &s->cur_offset);
}

static void fw_cfg_state_save(StateStream *f, void *opaque)
{
    fw_cfg_state_walk(f, static_cast<FirmwareConfig *>(opaque), STATE_SAVE);
}

// The key comes from the stream: one that names no entry would index past
// the tables on the next read, so it is refused.
static int fw_cfg_state_load(StateStream *f, void *opaque, int version)
{
    if (version > FW_CFG_SECTION_VERSION)
        return -EINVAL;
    FirmwareConfig *s = static_cast<FirmwareConfig *>(opaque);
    // Loading into a copy leaves the live cursor untouched when the key is refused.
    FirmwareConfig loaded = *s;
    fw_cfg_state_walk(f, &loaded, STATE_LOAD);
    // FW_CFG_INVALID fails the range check but is a legitimate "nothing selected" state, so it is
    // let through. The offset needs no check here, since reads and writes compare it with the
    // item's length first.
    if (loaded.cur_entry != FW_CFG_INVALID && !fw_cfg_key_valid(loaded.cur_entry))
        return -EINVAL;
    s->cur_entry = loaded.cur_entry;
    s->cur_offset = loaded.cur_offset;
    return 0;
}

// ---- items -------------------------------------------------------------------------------
int fw_cfg_put_blob(FirmwareConfig *s, uint16_t key, uint8_t *data, uint32_t length)
{
    if (!fw_cfg_key_valid(key))
        return 0;
    // Compared while still 32 bits wide: the cast below would turn 0x10000 into a length of 0.
    if (length > FW_CFG_MAX_LENGTH) {
        fprintf(stderr, "fw_cfg: item 0x%04x of %u bytes does not fit (at most %u)\n", key,
                length, (unsigned)FW_CFG_MAX_LENGTH);
        return 0;
    }
    FirmwareConfigEntry *e = fw_cfg_entry(s, key);
    e->data = data;
    e->length = (uint16_t)length;
    return 1;
}

static int fw_cfg_put_le(FirmwareConfig *s, uint16_t key, uint64_t value, int size)
{
    uint8_t *copy = static_cast<uint8_t *>(mem_alloc((size_t)size));
    // Shifting gives the same layout on any host: 0x1234 with size 2 is stored as 34 12.
    for (int i = 0; i < size; i++)
        copy[i] = (uint8_t)(value >> (8 * i));
    if (fw_cfg_put_blob(s, key, copy, (uint32_t)size))
        return 1;
    // On success the entry keeps the buffer; after a refusal nothing points to it, so it is freed
    // here.
    mem_free(copy);
    return 0;
}

int fw_cfg_put_u16(FirmwareConfig *s, uint16_t key, uint16_t value) { return fw_cfg_put_le(s, key, value, 2); }
int fw_cfg_put_u32(FirmwareConfig *s, uint16_t key, uint32_t value) { return fw_cfg_put_le(s, key, value, 4); }
int fw_cfg_put_u64(FirmwareConfig *s, uint16_t key, uint64_t value) { return fw_cfg_put_le(s, key, value, 8); }

int fw_cfg_put_writable(FirmwareConfig *s, uint16_t key, FwCfgWriteCallback *callback,
                        void *opaque, uint8_t *data, uint32_t length)
{
    if (!(key & FW_CFG_WRITE_CHANNEL) || length > FW_CFG_MAX_LENGTH || !fw_cfg_key_valid(key))
        return 0;
    // Guest bytes land directly in the caller's buffer, which is also what the callback receives.
    FirmwareConfigEntry *e = fw_cfg_entry(s, key);
    e->data = data;
    e->length = (uint16_t)length;
    e->callback_opaque = opaque;
    e->callback = callback;
    return 1;
}

// ---- reset and creation ---------------------------------------------------------------------
static void fw_cfg_reset(void *opaque)
{
    // Selecting also rewinds, so after a reset the first data read returns the first signature
    // byte.
    fw_cfg_select(static_cast<FirmwareConfig *>(opaque), FW_CFG_SIGNATURE);
}

FirmwareConfig *fw_cfg_create(uint32_t select_port, uint32_t data_port, phys_addr_t select_addr,
                              phys_addr_t data_addr)
{
    // Zeroing leaves each entry with null data, so a key nobody fills reads as 0.
    FirmwareConfig *s = mem_new_zeroed<FirmwareConfig>();
    if (select_port)
        register_ioport_write(select_port, 1, 2, fw_cfg_select_write, s);
    if (data_port) {
        register_ioport_read(data_port, 1, 1, fw_cfg_data_read, s);
        register_ioport_write(data_port, 1, 1, fw_cfg_data_write, s);
    }
    if (select_addr) {
        // The three slots go by access width, 8, 16 and 32 bits: select is handled as a 16-bit
        // write, data as single bytes.
        IoMemReadFn *const reads[3] = {nullptr, nullptr, nullptr};
        IoMemWriteFn *const writes[3] = {nullptr, fw_cfg_mem_select_write, nullptr};
        map_physical_range(select_addr, 2, (uint32_t)register_io_slot(reads, writes, s), 0);
    }
    if (data_addr) {
        IoMemReadFn *const reads[3] = {fw_cfg_mem_data_read, nullptr, nullptr};
        IoMemWriteFn *const writes[3] = {fw_cfg_mem_data_write, nullptr, nullptr};
        map_physical_range(data_addr, 2, (uint32_t)register_io_slot(reads, writes, s), 0);
    }
    fw_cfg_put_blob(s, FW_CFG_SIGNATURE, const_cast<uint8_t *>(fw_cfg_signature), 4);
    // The item points at machine_uuid itself, so later changes to it show through.
    fw_cfg_put_blob(s, FW_CFG_UUID, machine_uuid, 16);
    // These three values are copied now; changing the settings after creation does not alter the
    // items.
    fw_cfg_put_u16(s, FW_CFG_NOGRAPHIC, display_kind == DISPLAY_NONE ? 1 : 0);
    fw_cfg_put_u16(s, FW_CFG_NB_CPUS, (uint16_t)cpu_count);
    fw_cfg_put_u16(s, FW_CFG_BOOT_MENU, boot_menu ? 1 : 0);
    register_state_section("fw_cfg", -1, FW_CFG_SECTION_VERSION, fw_cfg_state_save,
                           fw_cfg_state_load, s);
    reset_handler_add(fw_cfg_reset, s);
    fw_cfg_reset(s);
    return s;
}
