// The board's use of the NIC table: boot ROMs of bootable NICs, the ISA
// NE2000 slots, PCI NICs made by model with their client on the NIC's hub.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/pc/pc.h"
#include "hw/bus/pci.h"
#include "monitor/monitor_print.h"
#include "net/net_config.h"
#include "runtime/settings.h"
#include "tests/support/test_support.h"

namespace {

// Swallows the messages of the option code, since these tests judge by the returned index and the
// table.
MonitorSink quiet = {[](void *, const char *, size_t) {}, nullptr};

// The NIC table is global, so entries left behind would shift the indices and ISA slots that the
// next test gets.
class BoardNicTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (NicConfig &nd : nic_table) {
            if (!nd.used)
                continue;
            // The client goes first, while the entry still holds the pointer to it.
            if (nd.vc)
                vlan_client_remove(nd.vc);
            nic_config_release(&nd);
        }
    }
    // The result points into the table, so it is good until TearDown releases the entry.
    NicConfig *nic(const char *options)
    {
        int idx = net_option_apply(&quiet, "nic", options);
        EXPECT_GE(idx, 0) << options;
        return &nic_table[idx];
    }
};

uint8_t guest_byte(phys_addr_t addr)
{
    uint8_t b;
    phys_memory_access(addr, &b, 1, 0);
    return b;
}

// Returns void because the ASSERT macros need that; a failed one leaves this function, not the
// calling test.
void copy_file(const std::string &from, const std::string &to)
{
    FILE *in = fopen(from.c_str(), "rb");
    ASSERT_NE(in, nullptr) << from;
    FILE *out = fopen(to.c_str(), "wb");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
        fwrite(buf, 1, n, out);
    fclose(in);
    fclose(out);
}

TEST_F(BoardNicTest, BootableNicsLoadTheirRomsInTurn)
{
    phys_memory_init();
    ram_addr_t ram = allocate_guest_ram(PC_OPTION_ROM_AREA);
    map_physical_range(PC_OPTION_ROM_START, PC_OPTION_ROM_AREA, ram | PAGE_CODE_RAM, 0);
    std::string dir = make_temp_dir();
    std::string rom = std::string(VEXA_GUEST_DIR) + "/pxe_rom_stub.bin";
    copy_file(rom, dir + "/pxe-ne2k_pci.bin");
    copy_file(rom, dir + "/pxe-e1000.bin");
    // data_dir borrows the characters of the local string dir, so the old pointer goes back before
    // dir is destroyed.
    const char *saved_dir = data_dir;
    data_dir = dir.c_str();

    nic("");                  // no model: the default NIC's ROM
    nic("model=pcnet");       // not bootable: its ROM is never asked for
    nic("model=e1000");
    // Bit n stands for table entry n: 1 | 4 is binary 101, which picks entries 0 and 2 and passes
    // over the pcnet in entry 1.
    nic_boot_mask_apply(1 | 4);
    // Takes the first free offset and returns the next one: 0x8000 + 2 * 2048 = 0x9000. The ROMs
    // are read back at 0xc8000 and 0xc8800, so offsets count from 0xc0000.
    EXPECT_EQ(pc_nic_boot_roms_load(0x8000), 0x8000u + 2 * 2048);
    data_dir = saved_dir;
    // An option ROM starts with 0x55 0xaa and its length in 512-byte units: 4 * 512 = 2048, the
    // distance between the two addresses.
    for (phys_addr_t at : {0xc8000u, 0xc8800u}) {
        EXPECT_EQ(guest_byte(at), 0x55);
        EXPECT_EQ(guest_byte(at + 1), 0xaa);
        EXPECT_EQ(guest_byte(at + 2), 4);
    }
    EXPECT_EQ(guest_byte(0xc9000), 0);
}

std::vector<std::pair<uint32_t, IrqLine *>> isa_made;
// Makes no client and ignores nd, so the entry's vc stays null.
void record_isa_nic(uint32_t io_base, IrqLine *irq, NicConfig *nd) { isa_made.emplace_back(io_base, irq); }

TEST_F(BoardNicTest, IsaMachineUsesTheSixSlots)
{
    IrqLine **isa = irq_lines_new([](void *, int, int) {}, nullptr, 16);
    for (int i = 0; i < 7; i++)
        nic("");
    isa_made.clear();
    // The hook is global and is cleared after use; the refusal test below needs a machine without
    // an ISA card.
    pc_isa_nic_creator_set(record_isa_nic);
    pc_nics_create(nullptr, isa);
    pc_isa_nic_creator_set(nullptr);
    // The comparison covers order too, so slots must be handed out in exactly this sequence.
    const std::vector<std::pair<uint32_t, IrqLine *>> slots = {
        {0x300, isa[9]}, {0x320, isa[10]}, {0x340, isa[11]},
        {0x360, isa[3]}, {0x280, isa[4]},  {0x380, isa[5]},
    };
    EXPECT_EQ(isa_made, slots);   // the seventh is left out
}

TEST_F(BoardNicTest, IsaNicWithoutItsCardIsRefused)
{
    IrqLine **isa = irq_lines_new([](void *, int, int) {}, nullptr, 16);
    nic("");
    // The refusal exits the process, so it runs in a child. The list is empty because no ISA
    // creator is set and there is no PCI bus.
    EXPECT_EXIT(pc_nics_create(nullptr, isa), testing::ExitedWithCode(1),
                "^vexa: Unsupported NIC model: ne2k_isa\nvexa: Supported NIC models: \n$");
}

// A PCI NIC kind of the test: it takes its MAC and attaches its client.
struct TestNic {
    PciFunction pci;   // must stay first
    uint8_t mac[6];
    NetClient *nc;
};
int test_nic_receive(NetClient *, const uint8_t *, int size) { return size; }
int test_nic_init(PciFunction *d)
{
    // Valid because pci sits at offset 0, so both pointers hold the same address.
    TestNic *t = reinterpret_cast<TestNic *>(d);
    vdev_copy_mac(&d->qdev, t->mac);
    t->nc = vdev_attach_nic_client(&d->qdev, nullptr, test_nic_receive, nullptr, nullptr, t);
    nic_info_str_set(t->nc, t->mac);
    return 0;
}
PciDeviceDescriptor test_nic_info = {
    .vdev = {.name = "pcnet", .size = sizeof(TestNic)},
    .init = test_nic_init,
};

TEST_F(BoardNicTest, PciNicsByModel)
{
    // Static, so that repeated runs in one process share one bus and register the descriptor once.
    static PciBusState *bus;
    if (!bus) {
        bus = pci_bus_create(nullptr, "pci.0", [](void *, int, int) {},
                             [](PciFunction *, int pin) { return pin; }, nullptr, 0, 4);
        pci_register_descriptor(&test_nic_info);
    }
    IrqLine **isa = irq_lines_new([](void *, int, int) {}, nullptr, 16);
    NicConfig *a = nic("model=pcnet,vlan=7,macaddr=0x010203,id=lan0,addr=06");
    NicConfig *b = nic("model=pcnet,vlan=7,name=second");
    isa_made.clear();
    pc_isa_nic_creator_set(record_isa_nic);
    NicConfig *c = nic("model=ne2k_isa");   // an ISA card even on a PCI machine
    pc_nics_create(bus, isa);
    pc_isa_nic_creator_set(nullptr);

    ASSERT_NE(a->priv, nullptr);
    TestNic *ta = reinterpret_cast<TestNic *>(a->priv);
    EXPECT_EQ(ta->pci.devfn, 6 << 3);
    EXPECT_STREQ(a->priv->id, "lan0");
    EXPECT_EQ(a->priv->nic, a);
    EXPECT_EQ(a->vc, ta->nc);
    EXPECT_EQ(a->vc->vlan->id, 7);
    EXPECT_STREQ(a->vc->info_str, "model=pcnet,macaddr=52:54:00:01:02:03");
    EXPECT_STREQ(b->vc->name, "second");
    // The two PCI NICs use up no ISA slot: the third NIC still gets the first one.
    EXPECT_EQ(isa_made, (std::vector<std::pair<uint32_t, IrqLine *>>{{0x300, isa[9]}}));
    EXPECT_EQ(c->vc, nullptr);

    // A model whose device is not built in is refused with the list.
    NicConfig *d = nic("model=e1000");
    EXPECT_EXIT(pci_nic_create(d, "ne2k_pci", nullptr), testing::ExitedWithCode(1),
                "^vexa: Unsupported NIC model: e1000\nvexa: Supported NIC models: pcnet\n$");
    NicConfig *e = nic("");
    // Without a model the default name is used, and it is checked against the list like a given
    // one.
    EXPECT_EXIT(pci_nic_create(e, "rtl8139", nullptr), testing::ExitedWithCode(1),
                "Unsupported NIC model: rtl8139\n");
    // The bus outlives the test, so its functions are taken off by hand.
    for (NicConfig *n : {a, b})
        pci_function_unregister(reinterpret_cast<PciFunction *>(n->priv));
}

}  // namespace
