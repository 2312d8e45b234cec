// MSI-X capability, vector table page and message delivery
#include "hw/bus/msix.h"
#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/pci.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Gives a PCI function MSI-X interrupts. msix_setup allocates a zeroed page, registers it as
// dword-only I/O memory and writes a capability telling the guest which BAR and offset hold it;
// msix_bar_map places the page once that BAR is mapped. A device takes a vector with
// msix_vector_use and fires it with msix_signal_vector, which stores the message to memory or, for
// a masked entry, sets a pending bit that a later unmasking write delivers.
int msix_supported;

enum {
    MSIX_CONTROL = 2,              // message control word in the capability
    MSIX_TABLE = 4,
    MSIX_PBA = 8,
    MSIX_CAP_SIZE = 12,
    MSIX_ENABLE_BIT = 0x80,        // in byte 3 of the capability
    MSIX_ENTRY_SIZE = 16,
    MSIX_ENTRY_DATA = 8,
    MSIX_ENTRY_CTRL = 12,
    MSIX_CTRL_MASKED = 0x1,
};

// The page is kept little-endian byte by byte, so neither the host's byte order nor alignment
// matters.
static uint32_t page_u32(const uint8_t *page, unsigned off)
{
    return (uint32_t)page[off] | (uint32_t)page[off + 1] << 8 | (uint32_t)page[off + 2] << 16 |
           (uint32_t)page[off + 3] << 24;
}

static void page_put_u32(uint8_t *page, unsigned off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        page[off + i] = (uint8_t)(v >> (8 * i));
}

static bool entry_masked(PciFunction *d, unsigned v)
{
    return page_u32(d->msix_table_page, v * MSIX_ENTRY_SIZE + MSIX_ENTRY_CTRL) & MSIX_CTRL_MASKED;
}

// One bit per vector, low bit first: vector 10 is bit 2 of the byte at 0x801.
static uint8_t *pending_byte(PciFunction *d, unsigned v)
{
    return &d->msix_table_page[MSIX_PAGE_PENDING + v / 8];
}

static void deliver(PciFunction *d, unsigned v)
{
    // A masked vector is only remembered, and msix_page_write sends it once the guest clears the
    // mask bit. Repeated signals in the meantime collapse into one message.
    if (entry_masked(d, v)) {
        *pending_byte(d, v) |= (uint8_t)(1 << (v % 8));
        return;
    }
    const uint8_t *e = d->msix_table_page + v * MSIX_ENTRY_SIZE;
    uint64_t addr = (uint64_t)page_u32(e, 4) << 32 | page_u32(e, 0);
    phys_store_u32(addr, page_u32(e, MSIX_ENTRY_DATA));
}

// ---- The page ------------------------------------------------------------------

// A dword whose offset lies in the last three bytes of the page would run past
// it: such accesses read 0 and are dropped.
static bool dword_in_page(unsigned off) { return off <= MSIX_PAGE_SIZE - 4; }

static uint32_t msix_page_read(void *opaque, phys_addr_t addr)
{
    PciFunction *d = (PciFunction *)opaque;
    // Only the low 12 bits count, so the page repeats through the whole mapped range.
    unsigned off = addr & (MSIX_PAGE_SIZE - 1);
    return dword_in_page(off) ? page_u32(d->msix_table_page, off) : 0;
}

static uint32_t msix_page_read_narrow(void *, phys_addr_t)
{
    fprintf(stderr, "MSI-X: only dword read is allowed!\n");
    return 0;
}

static void msix_page_write(void *opaque, phys_addr_t addr, uint32_t val)
{
    PciFunction *d = (PciFunction *)opaque;
    unsigned off = addr & (MSIX_PAGE_SIZE - 1);
    if (!dword_in_page(off))
        return;
    page_put_u32(d->msix_table_page, off, val);
    unsigned v = off / MSIX_ENTRY_SIZE;
    // Only table entries have pending bits: offsets past the table are the
    // pending array itself (and entries beyond the count never fire).
    if (v >= (unsigned)d->msix_entries_nr)
        return;
    // A write to any dword of the entry gets here, not just one to its control dword, so the test
    // looks at the state after the write: unmasked, with a message pending.
    if (entry_masked(d, v) || !(*pending_byte(d, v) & (1 << (v % 8))))
        return;
    *pending_byte(d, v) &= (uint8_t)~(1 << (v % 8));
    // The pending bit is gone by now even if the device has given up the vector; its message is
    // then dropped.
    if (d->msix_entry_used[v])
        deliver(d, v);
}

static void msix_page_write_narrow(void *, phys_addr_t, uint32_t)
{
    fprintf(stderr, "MSI-X: only dword write is allowed!\n");
}

static void msix_free(PciFunction *d)
{
    // With a count of 0 the vector calls return before they touch the freed arrays.
    d->msix_entries_nr = 0;
    release_io_slot(d->msix_mmio_index);
    d->msix_mmio_index = -1;
    mem_free(d->msix_entry_used);
    mem_free(d->msix_table_page);
    d->msix_entry_used = nullptr;
    d->msix_table_page = nullptr;
}

int msix_setup(PciFunction *d, unsigned nentries, unsigned bar_nr, unsigned bar_size)
{
    if (!msix_supported)
        return -4096;
    if (nentries > MSIX_MAX_ENTRIES)
        return -EINVAL;
    d->msix_entry_used = mem_new_zeroed<unsigned>(MSIX_MAX_ENTRIES);
    d->msix_table_page = mem_new_zeroed<uint8_t>(MSIX_PAGE_SIZE);
    IoMemReadFn *const reads[3] = {msix_page_read_narrow, msix_page_read_narrow, msix_page_read};
    IoMemWriteFn *const writes[3] = {msix_page_write_narrow, msix_page_write_narrow, msix_page_write};
    d->msix_mmio_index = register_io_slot(reads, writes, d);
    if (d->msix_mmio_index == -1) {
        msix_free(d);
        return -EBUSY;
    }
    d->msix_entries_nr = (int)nentries;
    int ret;
    if (nentries == 0) {
        ret = -EINVAL;
    } else if (bar_size > 0x80000000u) {
        ret = -ENOSPC;
    } else {
        uint32_t table_offset, new_size;
        if (bar_size == 0) {
            table_offset = 0;
            new_size = MSIX_PAGE_SIZE;
        } else if (bar_size < MSIX_PAGE_SIZE) {
            // The device's own registers keep the lower part of the BAR and the page goes above
            // them: 0x100 bytes give a table at 0x1000 in a BAR of 0x2000, and 0x4000 bytes give
            // one at 0x4000 in 0x8000. Doubling keeps a power of two, which pci_declare_bar
            // insists on.
            table_offset = MSIX_PAGE_SIZE;
            new_size = 2 * MSIX_PAGE_SIZE;
        } else {
            table_offset = bar_size;
            new_size = bar_size * 2;
        }
        d->msix_bar_size = new_size;
        ret = pci_add_capability(d, PCI_CAP_ID_MSIX, MSIX_CAP_SIZE);
        if (ret >= 0) {
            uint8_t off = (uint8_t)ret;
            // The control word holds the count less one: 32 vectors are stored as 31.
            pci_config_set_u16(d, off + MSIX_CONTROL, (uint16_t)(nentries - 1));
            // The low three bits of both offset dwords carry the BAR number; msix_bar_map takes
            // them apart again.
            uint32_t table = table_offset | bar_nr;
            uint32_t pba = (table_offset + MSIX_PAGE_PENDING) | bar_nr;
            for (int i = 0; i < 4; i++) {
                d->config[off + MSIX_TABLE + i] = (uint8_t)(table >> (8 * i));
                d->config[off + MSIX_PBA + i] = (uint8_t)(pba >> (8 * i));
            }
            // pci_add_capability made the whole capability read-only, so the enable bit is the one
            // bit of it the guest can change.
            d->wmask[off + MSIX_CONTROL + 1] |= MSIX_ENABLE_BIT;
            d->msix_cap = off;
            d->cap_present |= PCI_CAP_PRESENT_MSIX;
            return 0;
        }
    }
    d->msix_bar_size = 0;
    msix_free(d);
    return ret;
}

static uint32_t table_offset_of(PciFunction *d)
{
    return pci_config_u32(d, d->msix_cap + MSIX_TABLE);
}

void msix_bar_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    if (!msix_present(d))
        return;
    uint32_t table = table_offset_of(d);
    uint32_t offset = table & ~(uint32_t)(MSIX_PAGE_SIZE - 1);
    if ((uint32_t)region != (table & 7) || offset >= size)
        return;
    map_physical_range(addr + offset, size - offset, (uint32_t)d->msix_mmio_index, 0);
}

void msix_config_write(PciFunction *d, uint32_t addr, uint32_t val, int len)
{
    if (!msix_present(d))
        return;
    uint32_t enable_byte = d->msix_cap + MSIX_CONTROL + 1u;
    // Goes on only if the write covers the enable byte: with the capability at 0x40 that is 0x43,
    // hit by 4 bytes at 0x40 but not by 1 byte at 0x42.
    if (addr > enable_byte || addr + (uint32_t)len <= enable_byte)
        return;
    // Reads config, so the caller must have stored the write already. Once MSI-X is on, pin 0 is
    // lowered so that it does not stay asserted.
    if (msix_enabled(d))
        irq_line_set(d->irq[0], 0);
}

int msix_present(PciFunction *d) { return (d->cap_present & PCI_CAP_PRESENT_MSIX) != 0; }

int msix_enabled(PciFunction *d)
{
    return msix_present(d) && (d->config[d->msix_cap + MSIX_CONTROL + 1] & MSIX_ENABLE_BIT);
}

uint32_t msix_bar_size(PciFunction *d) { return msix_present(d) ? d->msix_bar_size : 0; }

int msix_vector_use(PciFunction *d, unsigned vector)
{
    if (vector >= (unsigned)d->msix_entries_nr)
        return -EINVAL;
    // A count rather than a flag, so several users can share a vector and each pairs its use with
    // an unuse.
    d->msix_entry_used[vector]++;
    return 0;
}

void msix_vector_unuse(PciFunction *d, unsigned vector)
{
    if (vector < (unsigned)d->msix_entries_nr && d->msix_entry_used[vector])
        d->msix_entry_used[vector]--;
}

void msix_signal_vector(PciFunction *d, unsigned vector)
{
    if (vector >= (unsigned)d->msix_entries_nr || !d->msix_entry_used[vector])
        return;
    deliver(d, vector);
}

void msix_reset(PciFunction *d)
{
    if (!msix_present(d))
        return;
    // The use counts go too, so the device has to take its vectors again after a reset.
    memset(d->msix_entry_used, 0, sizeof(unsigned) * MSIX_MAX_ENTRIES);
    d->config[d->msix_cap + MSIX_CONTROL + 1] &= (uint8_t)~MSIX_ENABLE_BIT;
    memset(d->msix_table_page, 0, MSIX_PAGE_SIZE);
}

void msix_state_save(PciFunction *d, StateStream *f)
{
    if (!msix_present(d))
        return;
    unsigned n = (unsigned)d->msix_entries_nr;
    // Only the entries in use are stored, not the page: 10 vectors make 160 table bytes and 2
    // pending bytes.
    stream_put_buffer(f, d->msix_table_page, (int)(n * MSIX_ENTRY_SIZE));
    stream_put_buffer(f, d->msix_table_page + MSIX_PAGE_PENDING, (int)((n + 7) / 8));
}

void msix_state_load(PciFunction *d, StateStream *f)
{
    if (!msix_present(d))
        return;
    unsigned n = (unsigned)d->msix_entries_nr;
    // Use counts are not in the stream; signals are dropped until the device takes its vectors
    // again.
    memset(d->msix_entry_used, 0, sizeof(unsigned) * MSIX_MAX_ENTRIES);
    stream_get_buffer(f, d->msix_table_page, (int)(n * MSIX_ENTRY_SIZE));
    stream_get_buffer(f, d->msix_table_page + MSIX_PAGE_PENDING, (int)((n + 7) / 8));
}

int msix_teardown(PciFunction *d)
{
    if (!msix_present(d))
        return 0;
    pci_remove_capability(d, PCI_CAP_ID_MSIX, MSIX_CAP_SIZE);
    d->msix_cap = 0;
    msix_free(d);
    // From here on msix_present is false, which turns saves, loads, resets and BAR maps into
    // no-ops.
    d->cap_present &= ~(uint32_t)PCI_CAP_PRESENT_MSIX;
    return 0;
}
