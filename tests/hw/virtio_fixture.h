// Virtio test set-up: a guest driver's view of rings in guest RAM, and the
// virtio PCI functions made once on the test board with BAR 0 decoding.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio_pci.h"
#include "tests/hw/hw_fixture.h"

// A legacy ring laid out by the guest at base for size entries.
struct GuestRing {
    uint64_t base = 0;
    unsigned size = 0;
    uint16_t next_avail = 0;

    GuestRing() = default;
    GuestRing(uint64_t b, unsigned n);   // clears the ring's memory
    uint64_t desc_at(unsigned i) const { return base + 16ull * i; }
    uint64_t avail() const { return base + 16ull * size; }
    uint64_t used() const { return (avail() + 4 + 2ull * size + 4095) & ~4095ull; }
    void set_desc(unsigned i, uint64_t addr, uint32_t len, uint16_t flags = 0, uint16_t next = 0) const;
    // Writes a descriptor into a table at any guest address (indirect tables).
    static void put_desc(uint64_t table, unsigned i, uint64_t addr, uint32_t len, uint16_t flags = 0,
                         uint16_t next = 0);
    void push(uint16_t head);            // makes head available
    void set_avail_idx(uint16_t idx);
    void set_avail_flags(uint16_t flags) const;
    uint16_t used_idx() const;
    uint32_t used_id(unsigned slot) const;
    uint32_t used_len(unsigned slot) const;
};

std::unique_ptr<VirtqueueRequest> new_request();

// Guest RAM through the host pointer of the test board (RAM at 0, 1 MiB).
uint8_t *guest_ptr(uint64_t addr);
void guest_fill(uint64_t addr, int byte, size_t len);

// The virtio functions of the board, made on first use with BAR 0 at io_base.
struct VirtioBoard {
    // Slots, ports and addresses apart from those other board tests use:
    // these functions stay for the whole program.
    VirtioPciFunction *balloon;    // devfn 0xa0, ports 0xd100
    VirtioPciFunction *console;    // devfn 0xa8, ports 0xd200, on a "file:" device
    VirtioPciFunction *vectored;   // devfn 0xb0, ports 0xd300, 2 MSI-X vectors, BAR 1 at 0xfeb00000
    std::string console_file;      // what the console's character device wrote
    CharDevice *console_chr;
};
VirtioBoard &virtio_board();

enum { BALLOON_PORTS = 0xd100, CONSOLE_PORTS = 0xd200, VECTORED_PORTS = 0xd300 };
constexpr uint32_t VECTORED_MSIX_BAR = 0xfeb00000;

// Maps BAR 0 of a function at ports (I/O decoding on).
void map_io_bar(PciFunction *d, uint32_t ports);
// The guest driver's start: reset, place the rings, driver ready.
void driver_start(uint32_t ports, const GuestRing *rings, int count);
std::string read_file(const std::string &path);
