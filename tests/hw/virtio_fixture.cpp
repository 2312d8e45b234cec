// Virtio test set-up shared by the virtio tests.
#include "tests/hw/virtio_fixture.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/ioport.h"
#include "hw/bus/msix.h"
#include "runtime/chardev.h"
#include "runtime/settings.h"
#include "tests/support/test_support.h"

// Plays the guest driver's part for the virtio tests. GuestRing computes where a legacy ring's
// descriptor table, available ring and used ring lie and reads or writes them in guest RAM, while
// driver_start hands the ring bases to a device through its I/O ports. The first virtio_board call
// builds the shared functions and maps their BARs, so it has to come before any port access to
// them.
GuestRing::GuestRing(uint64_t b, unsigned n) : base(b), size(n)
{
    // Clears through the last used entry, alignment gap included: 8 entries at 0x60000 put the
    // used ring at 0x61000, so 0x1044 bytes are zeroed.
    guest_fill(base, 0, used() + 4 + 8ull * n - base);
}

void GuestRing::put_desc(uint64_t table, unsigned i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next)
{
    uint64_t d = table + 16ull * i;
    phys_store_u64(d, addr);
    phys_store_u32(d + 8, len);
    phys_store_u16(d + 12, flags);
    phys_store_u16(d + 14, next);
}

void GuestRing::set_desc(unsigned i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next) const
{
    put_desc(base, i, addr, len, flags, next);
}

void GuestRing::push(uint16_t head)
{
    // The index runs freely over 16 bits and only the slot wraps: with size 8, index 9 writes slot
    // 1. The head is stored before the new index makes it visible to the device.
    phys_store_u16(avail() + 4 + 2ull * (next_avail % size), head);
    set_avail_idx((uint16_t)(next_avail + 1));
}

void GuestRing::set_avail_idx(uint16_t idx)
{
    next_avail = idx;
    phys_store_u16(avail() + 2, idx);
}

void GuestRing::set_avail_flags(uint16_t flags) const { phys_store_u16(avail(), flags); }
uint16_t GuestRing::used_idx() const { return (uint16_t)phys_load_u16(used() + 2); }
uint32_t GuestRing::used_id(unsigned slot) const { return phys_load_u32(used() + 4 + 8ull * slot); }
uint32_t GuestRing::used_len(unsigned slot) const { return phys_load_u32(used() + 8 + 8ull * slot); }

std::unique_ptr<VirtqueueRequest> new_request() { return std::make_unique<VirtqueueRequest>(); }

uint8_t *guest_ptr(uint64_t addr) { return board().ram_host + addr; }
void guest_fill(uint64_t addr, int byte, size_t len) { memset(guest_ptr(addr), byte, len); }

// A device kind that wants MSI-X vectors: one queue whose handler returns
// every chain with its in bytes filled with 0x5a.
static void vectored_handle(VirtioDeviceState *dev, VirtqueueState *vq)
{
    static VirtqueueRequest req;
    while (virtio_queue_take(vq, &req)) {
        uint32_t len = 0;
        for (unsigned i = 0; i < req.in_count; i++) {
            memset(req.in_buf[i].iov_base, 0x5a, req.in_buf[i].iov_len);
            len += (uint32_t)req.in_buf[i].iov_len;
        }
        // The sum of the in buffers becomes the used length, so a single 16-byte buffer reports
        // 16.
        virtio_queue_return(vq, &req, len);
        virtio_queue_interrupt(dev, vq);
    }
}

static int vectored_init(PciFunction *d)
{
    VirtioDeviceState *vdev = virtio_device_alloc("virtio-vectored", 9, 8, sizeof(VirtioDeviceState));
    vdev->nvectors = 2;
    virtio_queue_create(vdev, 8, vectored_handle);
    // The cast holds because vectored_info gives sizeof(VirtioPciFunction) as the device size.
    virtio_pci_setup((VirtioPciFunction *)d, vdev, 0x10ff, 0x00ff);
    return 0;
}

static PciDeviceDescriptor vectored_info = {
    .vdev = {.name = "vexa-test-virtio", .size = sizeof(VirtioPciFunction)},
    .init = vectored_init,
};

void map_io_bar(PciFunction *d, uint32_t ports)
{
    // Bit 0 marks an I/O space BAR, so 0xd300 is written as 0xd301.
    cfg_write(d->devfn, PCI_BASE_ADDRESS_0, ports | 1, 4);
    cfg_write(d->devfn, PCI_COMMAND, cfg_read(d->devfn, PCI_COMMAND, 2) | PCI_COMMAND_IO, 2);
}

void driver_start(uint32_t ports, const GuestRing *rings, int count)
{
    port_write_byte(nullptr, ports + VIRTIO_PCI_STATUS, 0);
    for (int i = 0; i < count; i++) {
        port_write_word(nullptr, ports + VIRTIO_PCI_QUEUE_SEL, (uint32_t)i);
        // The register takes a 4 KiB page number for the queue selected just before: base 0x60000
        // becomes 0x60. The base must be page-aligned, since the shift drops the low bits.
        port_write_long(nullptr, ports + VIRTIO_PCI_QUEUE_PFN, (uint32_t)(rings[i].base >> 12));
    }
    // Acknowledge, driver and driver-ok (1 + 2 + 4), written last so the rings are in place when
    // the device goes live.
    port_write_byte(nullptr, ports + VIRTIO_PCI_STATUS, 7);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A missing or empty file yields an empty string.
    ss << in.rdbuf();
    return ss.str();
}

VirtioBoard &virtio_board()
{
    static VirtioBoard *vb;
    if (vb)
        return *vb;
    vb = new VirtioBoard{};
    board();
    virtio_pci_register();
    pci_register_descriptor(&vectored_info);

    vb->console_file = make_temp_dir() + "/virtcon.out";
    vb->console_chr = chardev_open("virtcon0", ("file:" + vb->console_file).c_str());
    virtio_consoles[0] = vb->console_chr;

    vb->balloon = (VirtioPciFunction *)pci_create_and_init(board().bus, 0xa0, "virtio-balloon-pci");
    vb->console = (VirtioPciFunction *)pci_create_and_init(board().bus, 0xa8, "virtio-console-pci");
    int saved = msix_supported;
    // MSI-X is on just for the vectored function; the balloon and console tests expect no BAR 1.
    msix_supported = 1;
    vb->vectored = (VirtioPciFunction *)pci_create_and_init(board().bus, 0xb0, "vexa-test-virtio");
    msix_supported = saved;

    map_io_bar(&vb->balloon->pci_dev, BALLOON_PORTS);
    map_io_bar(&vb->console->pci_dev, CONSOLE_PORTS);
    map_io_bar(&vb->vectored->pci_dev, VECTORED_PORTS);
    PciFunction *v = &vb->vectored->pci_dev;
    cfg_write(v->devfn, PCI_BASE_ADDRESS_0 + 4, VECTORED_MSIX_BAR, 4);
    // Memory decoding makes the MSI-X table reachable at its BAR address; the read keeps the I/O
    // bit set by map_io_bar.
    cfg_write(v->devfn, PCI_COMMAND, cfg_read(v->devfn, PCI_COMMAND, 2) | PCI_COMMAND_MEMORY, 2);
    return *vb;
}
