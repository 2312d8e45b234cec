// Shared rig of the NIC tests.
#include "tests/nic/nic_fixture.h"

#include <cstring>

#include "hw/nic/e1000.h"
#include "hw/nic/eepro100.h"
#include "hw/bus/irq.h"
#include "hw/nic/ne2000.h"
#include "hw/nic/pcnet.h"
#include "hw/nic/rtl8139.h"
#include "monitor/monitor_print.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/clock.h"

namespace {

// Swallows whatever net_option_apply prints, so option parsing adds nothing to the test output.
MonitorSink quiet = {[](void *, const char *, size_t) {}, nullptr};
NicRig *rig_now;
// Created once and kept for the whole process, so successive rigs share this bus and the RAM at
// ram_base. A non-null value also marks the set-up as done.
PciBusState *bus;
ram_addr_t ram_base;

void bus_irq(void *, int, int level)
{
    // The bus outlives each rig, so its line may change while no rig is current.
    if (rig_now)
        rig_now->irq_level = level;
}

int peer_receive(NetClient *nc, const uint8_t *buf, int size)
{
    NicRig *r = (NicRig *)nc->opaque;
    // An answer of 0 means no room now; the frame is not recorded, so sent holds accepted frames
    // only.
    if (r->peer_refuses)
        return 0;
    r->sent.emplace_back(buf, buf + size);
    return size;
}

void setup_once()
{
    if (bus)
        return;
    clocks_init();
    phys_memory_init();
    ram_base = allocate_guest_ram(0x100000);
    // Guest physical 0 is the start of the block, so an address written into a descriptor and the
    // same value passed to ram() name the same byte.
    map_physical_range(0, 0x100000, ram_base | PAGE_CODE_RAM, 0);
    bus = pci_bus_create(nullptr, "pci.0", bus_irq, [](PciFunction *, int pin) { return pin; },
                         nullptr, 0, 4);
    ne2000_register();
    pcnet_register();
    rtl8139_register();
    e1000_register();
    eepro100_register();
}

}  // namespace

NicRig *current_rig() { return rig_now; }

void NicRig::create(const char *model, int bar_io)
{
    setup_once();
    rig_now = this;
    std::string opts = std::string("model=") + model + ",vlan=5,macaddr=52:54:00:12:34:56";
    int idx = net_option_apply(&quiet, "nic", opts.c_str());
    // A failed fatal assertion returns from create() with nd still null. TearDown still runs after
    // that, so destroy() has to test each pointer.
    ASSERT_GE(idx, 0);
    nd = &nic_table[idx];
    pci_nic_create(nd, "ne2k_pci", nullptr);
    pci = (PciFunction *)nd->priv;
    ASSERT_NE(pci, nullptr);
    peer = vlan_client_create_basic(nd->vlan, "peer", "peer", peer_receive, nullptr, this);
    io = 0xc000;
    // BAR registers are 4 bytes apart and bit 0 marks I/O space: bar_io 1 writes 0xc001 to the
    // register at 0x14.
    pci_config_write_default(pci, PCI_BASE_ADDRESS_0 + 4 * bar_io, io | 1, 4);
    // The 4 is the bus master bit, which lets the card reach descriptors and buffers in guest RAM.
    pci_config_write_default(pci, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | 4, 2);
    // Earlier tests used the same RAM. Clearing it removes their descriptors and lets a test
    // expect 0 in bytes the card did not write.
    memset(host_ptr_of_ram_offset(ram_base), 0, 0x100000);
}

void NicRig::map_mem_bar(int bar, uint32_t addr)
{
    mmio = addr;
    pci_config_write_default(pci, PCI_BASE_ADDRESS_0 + 4 * bar, addr, 4);
    pci_config_write_default(pci, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | 4, 2);
}

void NicRig::destroy()
{
    if (peer)
        vlan_client_remove(peer);
    peer = nullptr;
    // The card's client points into the card: take it off the hub first.
    if (nd && nd->vc) {
        vlan_client_remove(nd->vc);
        nd->vc = nullptr;
    }
    if (pci) {
        // Unregistering leaves a raised line counted on the bus: lower it first.
        irq_line_set(pci->irq[0], 0);
        pci_function_unregister(pci);
    }
    pci = nullptr;
    if (nd)
        nic_config_release(nd);
    nd = nullptr;
    // Cleared last, because lowering the line above may still call bus_irq, which writes to the
    // current rig.
    rig_now = nullptr;
}

int NicRig::inject(const uint8_t *p, int n)
{
    // Calls the card's receive callback directly, so the frame does not pass through peer_receive
    // on its way in.
    NetClient *nic = nd->vc;
    return nic->receive(nic, p, n);
}

int NicRig::inject(const std::vector<uint8_t> &frame) { return inject(frame.data(), (int)frame.size()); }

uint8_t *NicRig::ram(uint32_t addr) { return host_ptr_of_ram_offset(ram_base) + addr; }

std::vector<uint8_t> test_frame(const uint8_t dst[6], int n)
{
    std::vector<uint8_t> f((size_t)n);
    // The pattern counts from the start of the frame and repeats every 256 bytes: byte 14 holds
    // 14, byte 256 holds 0.
    for (int i = 0; i < n; i++)
        f[(size_t)i] = (uint8_t)i;
    if (n >= 14) {
        memcpy(f.data(), dst, 6);
        static const uint8_t src[6] = {2, 0, 0, 0, 0, 1};
        memcpy(f.data() + 6, src, 6);
        f[12] = 0x08;
        f[13] = 0x00;
    }
    return f;
}

static StateSection *only_section(const char *name)
{
    StateSection *found = nullptr;
    for (StateSection *se = state_sections_first(); se; se = se->next) {
        if (!strcmp(se->idstr, name)) {
            EXPECT_EQ(found, nullptr) << "two sections " << name;
            found = se;
        }
    }
    return found;
}

std::vector<uint8_t> save_section(const char *name)
{
    if (StateSection *se = only_section(name)) {
        StateStream *f = stream_open_memory();
        se->handlers.save(f, se->opaque);
        stream_flush(f);
        int len = 0;
        const uint8_t *p = stream_memory_data(f, &len);
        // Copied out before stream_close, since the pointer refers to the stream's own memory.
        std::vector<uint8_t> out(p, p + len);
        stream_close(f);
        return out;
    }
    ADD_FAILURE() << "no section " << name;
    return {};
}

int load_section(const char *name, const std::vector<uint8_t> &bytes, int version)
{
    if (StateSection *se = only_section(name)) {
        StateStream *f = stream_open_memory_read(bytes.data(), (int)bytes.size());
        // The version goes straight to the handler, so a test can offer one the card does not
        // support and see the handler's own error.
        int ret = se->handlers.load(f, se->opaque, version);
        stream_close(f);
        return ret;
    }
    ADD_FAILURE() << "no section " << name;
    return -1;
}
