// PCI core and the i440FX/PIIX3 chipset, driven through ports 0xcf8/0xcfc.
#include <gtest/gtest.h>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/bus/msix.h"
#include "tests/hw/hw_fixture.h"

namespace {

enum { HOST = 0, PIIX3 = 8 };

class PciTest : public ::testing::Test {
protected:
    void SetUp() override { board(); }
    void TearDown() override
    {
        for (TestPciDevice *d : made)
            unplug(&d->pci);
    }
    TestPciDevice *device(int devfn)
    {
        TestPciDevice *d = create_test_device(devfn);
        made.push_back(d);
        return d;
    }
    std::vector<TestPciDevice *> made;
};

TEST_F(PciTest, ConfigMechanismOne)
{
    EXPECT_EQ(cfg_read(HOST, 0, 4), 0x12378086u);
    EXPECT_EQ(cfg_read(HOST, 2, 2), 0x1237u);
    EXPECT_EQ(cfg_read(HOST, 2, 1), 0x37u);      // byte at 0xcfe: register + 2
    EXPECT_EQ(cfg_read(PIIX3, 0x0a, 2), 0x0601u);
    EXPECT_EQ(cfg_read(PIIX3, 0x0e, 1), 0x80u);
    EXPECT_EQ(cfg_read(0x50, 0, 4), 0xffffffffu);   // empty slot
    EXPECT_EQ(cfg_read(0x50, 0, 2), 0xffffu);

    // Without bit 31 reads are all ones and writes are dropped.
    port_write_long(nullptr, 0xcf8, 0x00000000);
    EXPECT_EQ(port_read_long(nullptr, 0xcfc), 0xffffffffu);
    EXPECT_EQ(port_read_word(nullptr, 0xcfc), 0xffffu);
    EXPECT_EQ(port_read_byte(nullptr, 0xcfd), 0xffu);
    port_write_byte(nullptr, 0xcfc + 0, 0x55);
    EXPECT_EQ(board().host->config[0], 0x86);
    // The address register answers 32-bit accesses only.
    port_write_long(nullptr, 0xcf8, 0x80001234);
    EXPECT_EQ(port_read_long(nullptr, 0xcf8), 0x80001234u);
    EXPECT_EQ(port_read_byte(nullptr, 0xcf8), 0xffu);
}

TEST_F(PciTest, WriteMasksAndEdgeWidths)
{
    TestPciDevice *d = device(0x20);
    cfg_write(0x20, 0, 0xffffffff, 4);                  // ids are read-only
    EXPECT_EQ(cfg_read(0x20, 0, 4), 0x56781234u);
    cfg_write(0x20, PCI_COMMAND, 0xfffc, 2);            // only I/O, memory, bus master
    EXPECT_EQ(cfg_read(0x20, PCI_COMMAND, 2), 0x0004u);
    cfg_write(0x20, PCI_INTERRUPT_LINE, 0x0b, 1);
    EXPECT_EQ(cfg_read(0x20, PCI_INTERRUPT_LINE, 1), 0x0bu);
    EXPECT_EQ(cfg_read(0x20, PCI_INTERRUPT_PIN, 1), 1u);

    memcpy(d->pci.config + 0xfc, "\x11\x22\x33\x44", 4);
    EXPECT_EQ(pci_config_read_default(&d->pci, 0xfd, 4), 0x3322u);
    EXPECT_EQ(pci_config_read_default(&d->pci, 0xff, 4), 0x44u);
    pci_config_write_default(&d->pci, 0xfe, 0xaabbccdd, 4);
    EXPECT_EQ(pci_config_u32(&d->pci, 0xfc), 0xccdd2211u);
}

TEST_F(PciTest, BarProbeAndRemap)
{
    TestPciDevice *d = device(0x20);
    cfg_write(0x20, 0x10, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(0x20, 0x10, 4), 0xfffff000u);       // ~(size - 1) | memory
    cfg_write(0x20, 0x14, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(0x20, 0x14, 4), 0xfffffff1u);       // ~(size - 1) | I/O
    EXPECT_EQ(d->map_calls[1], 0);                         // decoding is still off

    cfg_write(0x20, 0x14, 0xc000, 4);
    cfg_write(0x20, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(d->map_calls[1], 1);
    EXPECT_EQ(d->pci.io_regions[1].addr, 0xc000u);
    EXPECT_EQ(port_read_byte(nullptr, 0xc003), 0x43u);
    cfg_write(0x20, PCI_COMMAND, 0, 2);                    // off: unmapped
    EXPECT_EQ(d->pci.io_regions[1].addr, PCI_BAR_UNMAPPED);
    EXPECT_EQ(port_read_byte(nullptr, 0xc003), 0xffu);
    cfg_write(0x20, PCI_COMMAND, PCI_COMMAND_IO, 2);       // on again
    EXPECT_EQ(d->map_calls[1], 2);
    EXPECT_EQ(port_read_byte(nullptr, 0xc003), 0x43u);

    cfg_write(0x20, 0x10, 0xe0000000, 4);
    cfg_write(0x20, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(d->last_map[0], 0xe0000000u);
    EXPECT_EQ(phys_load_u8(0xe0000005), 0xd5u);

    // Bases that cannot decode stay unmapped.
    struct { int reg; uint32_t value; } rows[] = {
        {0x14, 0x0000},          // I/O at 0
        {0x14, 0xfffff0},        // I/O past 0xffff
        {0x10, 0xfffff000},      // memory ending at 0xffffffff
    };
    for (auto &row : rows) {
        cfg_write(0x20, row.reg, row.value, 4);
        EXPECT_EQ(d->pci.io_regions[(row.reg - 0x10) / 4].addr, PCI_BAR_UNMAPPED) << std::hex << row.value;
    }
    EXPECT_EQ(phys_load_u8(0xe0000005), 0u);               // the old range is released
}

// A guest may move an I/O BAR onto ports another device holds: the BAR is
// left undecoded, the other device keeps its ports, also after the BAR moves on.
TEST_F(PciTest, BarMovedOntoAnotherDevicesPortsIsRefused)
{
    TestPciDevice *a = device(0x20);
    TestPciDevice *b = device(0x28);
    cfg_write(0x28, 0x14, 0xc100, 4);
    cfg_write(0x28, PCI_COMMAND, PCI_COMMAND_IO, 2);
    ASSERT_EQ(b->io_claim_result, 0);

    struct { uint32_t base; const char *what; } rows[] = {
        {0x0cf0, "the host bridge's 0xcf8"},
        {0xc100, "the other function's BAR"},
    };
    for (auto &row : rows) {
        cfg_write(0x20, 0x14, row.base, 4);
        cfg_write(0x20, PCI_COMMAND, PCI_COMMAND_IO, 2);
        EXPECT_EQ(a->io_claim_result, -EBUSY) << row.what;
        cfg_write(0x20, 0x14, 0xc200, 4);   // and away again
        EXPECT_EQ(a->io_claim_result, 0) << row.what;
        cfg_write(0x20, PCI_COMMAND, 0, 2);
    }
    EXPECT_EQ(cfg_read(HOST, 0, 4), 0x12378086u);            // 0xcf8 still the bridge's
    EXPECT_EQ(port_read_byte(nullptr, 0xc105), 0x45u);       // b still answers
    EXPECT_EQ(port_read_byte(nullptr, 0xc205), 0xffu);       // a released its own ports
}

TEST_F(PciTest, MemoryBarOverAnotherDevicesMemory)
{
    device(0x20);
    device(0x28);
    for (int devfn : {0x20, 0x28}) {
        cfg_write(devfn, 0x10, 0xe0010000, 4);
        cfg_write(devfn, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    }
    EXPECT_EQ(phys_load_u8(0xe0010001), 0xd1u);
    cfg_write(0x28, 0x10, 0xe0020000, 4);
    EXPECT_EQ(phys_load_u8(0xe0020001), 0xd1u);
}

TEST_F(PciTest, PinsAreWiredOrThroughPirqRouting)
{
    IsaLines &isa = board().isa;
    // Slot 2 pin A is PIRQ B, slot 3 pin A is PIRQ C; both onto ISA line 11.
    TestPciDevice *a = device(0x10);
    TestPciDevice *b = device(0x18);
    cfg_write(PIIX3, 0x61, 11, 1);
    cfg_write(PIIX3, 0x62, 11, 1);

    irq_line_set(a->pci.irq[0], 1);
    EXPECT_EQ(isa.level[11], 1);
    irq_line_set(b->pci.irq[0], 1);
    int calls = isa.calls[11];
    irq_line_set(b->pci.irq[0], 1);                 // a repeated level changes nothing
    EXPECT_EQ(isa.calls[11], calls);
    irq_line_set(a->pci.irq[0], 0);
    EXPECT_EQ(isa.level[11], 1);                    // b still holds it
    irq_line_set(b->pci.irq[0], 0);
    EXPECT_EQ(isa.level[11], 0);

    pci_bus_reset(board().bus);
    cfg_write(PIIX3, 0x60, 0x80808080, 4);
}

// Moving an asserted PIRQ to another ISA line lowers the old line (unless
// another PIRQ still holds it) and asserts the new one.
TEST_F(PciTest, ReroutingAnAssertedPirqLowersTheOldLine)
{
    IsaLines &isa = board().isa;
    TestPciDevice *a = device(0x10);                // PIRQ B
    cfg_write(PIIX3, 0x61, 10, 1);
    irq_line_set(a->pci.irq[0], 1);
    ASSERT_EQ(isa.level[10], 1);

    cfg_write(PIIX3, 0x61, 5, 1);
    EXPECT_EQ(isa.level[10], 0);
    EXPECT_EQ(isa.level[5], 1);
    cfg_write(PIIX3, 0x60, 0x80808080, 4);         // a wide write: PIRQ B to none
    EXPECT_EQ(isa.level[5], 0);

    irq_line_set(a->pci.irq[0], 0);
    pci_bus_reset(board().bus);
    cfg_write(PIIX3, 0x60, 0x80808080, 4);
}

// A function unplugged with its pin up gives the line back: the others
// sharing it see it fall once they lower theirs.
TEST_F(PciTest, UnpluggingARaisedFunctionLowersItsShare)
{
    IsaLines &isa = board().isa;
    TestPciDevice *a = device(0x10);                // PIRQ B
    TestPciDevice *b = device(0x18);                // PIRQ C
    cfg_write(PIIX3, 0x61, 11, 1);
    cfg_write(PIIX3, 0x62, 11, 1);
    irq_line_set(a->pci.irq[0], 1);
    irq_line_set(b->pci.irq[0], 1);

    unplug(&a->pci);
    made.erase(made.begin());
    EXPECT_EQ(isa.level[11], 1);                    // b still holds it
    irq_line_set(b->pci.irq[0], 0);
    EXPECT_EQ(isa.level[11], 0);

    pci_bus_reset(board().bus);
    cfg_write(PIIX3, 0x60, 0x80808080, 4);
}

// Host bridge PAM and SMRAM; the low area's recorded mapping is a device
// window that sees its offset from 0xa0000.
TEST_F(PciTest, PamAndSmramMapping)
{
    Board &b = board();
    auto pam = [&](int reg, uint32_t v) { cfg_write(HOST, reg, v, 1); };
    b.ram_host[0xf0010] = 0x77;

    pam(0x59, 0x30);                                 // RAM
    phys_store_u8(0xf0010, 0x78);
    EXPECT_EQ(phys_load_u8(0xf0010), 0x78u);
    pam(0x59, 0x10);                                 // ROM
    phys_store_u8(0xf0010, 0x79);
    EXPECT_EQ(phys_load_u8(0xf0010), 0x78u);
    pam(0x59, 0x00);                                 // the recorded window
    EXPECT_EQ(phys_load_u8(0xf0010), 0xeeu);
    EXPECT_EQ(b.low_last_addr, 0x50010u);

    pam(0x5a, 0x30);                                 // 0xc4000 RAM, 0xc0000 still the window
    phys_store_u8(0xc4000, 0x12);
    EXPECT_EQ(phys_load_u8(0xc4000), 0x12u);
    EXPECT_EQ(phys_load_u8(0xc0000), 0xeeu);
    pam(0x5a, 0x00);

    struct { uint8_t smram; int smm; bool ram; } rows[] = {
        {0x4a, 0, true},    // open + enable: RAM whatever the SMM state
        {0x0a, 0, false},   // enable only: outside SMM the window
        {0x0a, 1, true},    // ... and RAM inside SMM
        {0x02, 1, false},
    };
    for (auto &row : rows) {
        i440fx_smm_changed(b.host, row.smm);
        pam(0x72, row.smram);
        b.ram_host[0xa1004] = 0x5c;
        EXPECT_EQ(phys_load_u8(0xa1004), row.ram ? 0x5cu : 0xeeu) << std::hex << (int)row.smram;
        if (!row.ram) {
            EXPECT_EQ(b.low_last_addr, 0x1004u);
        }
    }
    i440fx_smm_changed(b.host, 0);
}

// A wide write that starts below a PAM or SMRAM register still re-applies the map.
TEST_F(PciTest, WideWritesFromBelowReapplyTheMap)
{
    Board &b = board();
    b.ram_host[0xf0020] = 0x31;
    cfg_write(HOST, 0x58, 0x00003000, 4);          // 0x59 = 0x30
    EXPECT_EQ(phys_load_u8(0xf0020), 0x31u);
    cfg_write(HOST, 0x58, 0, 4);
    EXPECT_EQ(phys_load_u8(0xf0020), 0xeeu);

    b.ram_host[0xa0020] = 0x32;
    cfg_write(HOST, 0x70, 0x00400000, 4);          // 0x72 = 0x40, open
    EXPECT_EQ(phys_load_u8(0xa0020), 0x32u);
    cfg_write(HOST, 0x70, 0x00020000, 4);
    EXPECT_EQ(phys_load_u8(0xa0020), 0xeeu);
}

TEST_F(PciTest, CapabilityList)
{
    TestPciDevice *d = device(0x20);
    int a = pci_add_capability(&d->pci, 0x09, 8);
    int b = pci_add_capability(&d->pci, 0x05, 0x10);
    EXPECT_EQ(a, 0x40);
    EXPECT_EQ(b, 0x48);
    EXPECT_TRUE(d->pci.config[PCI_STATUS] & PCI_STATUS_CAP_LIST);
    EXPECT_EQ(pci_find_capability(&d->pci, 0x09), 0x40);
    cfg_write(0x20, 0x48, 0xff, 1);                // capability bytes are read-only
    EXPECT_EQ(d->pci.config[0x48], 0x05);
    EXPECT_EQ(pci_add_capability(&d->pci, 0x07, 0xc0), -ENOSPC);
    pci_remove_capability(&d->pci, 0x05, 0x10);
    EXPECT_EQ(pci_find_capability(&d->pci, 0x05), 0);
    EXPECT_EQ(pci_find_capability(&d->pci, 0x09), 0x40);
    pci_remove_capability(&d->pci, 0x09, 8);
    EXPECT_FALSE(d->pci.config[PCI_STATUS] & PCI_STATUS_CAP_LIST);
    EXPECT_EQ(pci_add_capability(&d->pci, 0x07, 0xc0), 0x40);
}

TEST_F(PciTest, PlacementAndAddresses)
{
    TestPciDevice *d = device(-1);
    EXPECT_EQ(d->pci.devfn, 0x10);                 // first free slot after the PIIX3
    EXPECT_EQ(pci_function_register(board().bus, "x", sizeof(PciFunction), 0x10, nullptr, nullptr),
              nullptr);

    TextSink out;
    int dom, bus;
    unsigned slot;
    struct { const char *text; int ok; int bus; unsigned slot; } rows[] = {
        {"3", 0, 0, 3}, {"0:1f", 0, 0, 0x1f}, {"pci_addr=0:0:0x4", 0, 0, 4},
        {"20", -1}, {"1:0:3", -1}, {"0:100:3", -1}, {"3x", -1}, {"0::3", -1}, {"", -1},
    };
    for (auto &row : rows) {
        ASSERT_EQ(pci_parse_address(out.mon(), row.text, &dom, &bus, &slot), row.ok) << row.text;
        if (row.ok == 0) {
            EXPECT_EQ(bus, row.bus);
            EXPECT_EQ(slot, row.slot);
        }
    }
    EXPECT_NE(out.text.find("Invalid pci address\n"), std::string::npos);
}

TEST_F(PciTest, MsixTableAndPendingBits)
{
    TestPciDevice *d = device(0x20);
    msix_supported = 0;
    EXPECT_EQ(msix_setup(&d->pci, 2, 0, 0x20), -4096);
    msix_supported = 1;
    EXPECT_EQ(msix_setup(&d->pci, 33, 0, 0x20), -EINVAL);
    ASSERT_EQ(msix_setup(&d->pci, 2, 0, 0x20), 0);
    EXPECT_EQ(msix_bar_size(&d->pci), 8192u);
    uint8_t cap = pci_find_capability(&d->pci, PCI_CAP_ID_MSIX);
    ASSERT_NE(cap, 0);
    EXPECT_EQ(pci_config_u32(&d->pci, cap + 4), 0x1000u);          // table at 4096 in BAR 0
    EXPECT_EQ(pci_config_u32(&d->pci, cap + 8), 0x1800u);

    int slot = d->pci.msix_mmio_index;
    auto wr = [&](unsigned off, uint32_t v) { io_slot_write(page_code_slot((uint32_t)slot), 2, off, v); };
    auto rd = [&](unsigned off) { return io_slot_read(page_code_slot((uint32_t)slot), 2, off); };
    wr(0x10, 0x8000);        // vector 1: message to RAM 0x8000, data 0xabcd, masked
    wr(0x14, 0);
    wr(0x18, 0xabcd);
    wr(0x1c, 1);
    *(uint32_t *)(board().ram_host + 0x8000) = 0;

    msix_signal_vector(&d->pci, 1);                 // not in use: nothing
    EXPECT_EQ(rd(0x800), 0u);
    ASSERT_EQ(msix_vector_use(&d->pci, 1), 0);
    EXPECT_EQ(msix_vector_use(&d->pci, 2), -EINVAL);
    msix_signal_vector(&d->pci, 1);                 // masked: pending
    EXPECT_EQ(rd(0x800), 2u);
    EXPECT_EQ(phys_load_u32(0x8000), 0u);
    wr(0x1c, 0);                                    // unmask: one message
    EXPECT_EQ(phys_load_u32(0x8000), 0xabcdu);
    EXPECT_EQ(rd(0x800), 0u);
    *(uint32_t *)(board().ram_host + 0x8000) = 0;
    wr(0x1c, 0);
    EXPECT_EQ(phys_load_u32(0x8000), 0u);

    // Accesses never reach past the page or the use counts.
    wr(0xffd, 0xffffffff);
    EXPECT_EQ(io_slot_read(page_code_slot((uint32_t)slot), 2, 0xffe), 0u);
    wr(0xf0c, 0);                                   // "entry" 240 lies in the pending area
    wr(0x80c, 0);

    // The enable bit is the guest's; setting it lowers pin A.
    irq_line_set(d->pci.irq[0], 1);
    cfg_write(0x20, cap + 2, 0x8000, 2);
    msix_config_write(&d->pci, cap + 2, 0x8000, 2);
    EXPECT_TRUE(msix_enabled(&d->pci));
    EXPECT_EQ(d->pci.irq_state[0], 0);
    EXPECT_EQ(msix_teardown(&d->pci), 0);
    EXPECT_EQ(pci_find_capability(&d->pci, PCI_CAP_ID_MSIX), 0);
    msix_supported = 0;
}

}  // namespace
