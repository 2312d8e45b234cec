// The monitor's "pci" listing and the PCI device-tree line, on a bus of their own.
#include <gtest/gtest.h>

#include "hw/bus/pci.h"
#include "hw/bus/vdev.h"
#include "tests/hw/hw_fixture.h"

namespace {

// Uses the config setters directly because a guest-style config write leaves the id registers
// unchanged.
void set_ids(PciFunction *d, uint16_t vendor, uint16_t device, uint16_t cls)
{
    pci_config_set_u16(d, PCI_VENDOR_ID, vendor);
    pci_config_set_u16(d, PCI_DEVICE_ID, device);
    pci_config_set_u16(d, PCI_CLASS_DEVICE, cls);
}

TEST(PciInfoTest, GoldenListing)
{
    board();
    PciBusState *bus = pci_bus_create(nullptr, "golden", [](void *, int, int) {},
                                      [](PciFunction *, int pin) { return pin; }, nullptr, 0, 4);
    // The fourth argument packs the slot above a 3-bit function number: 9 is slot 1 function 1,
    // and 0x11 is slot 2 function 1.
    PciFunction *host = pci_function_register(bus, "host", sizeof(PciFunction), 0, nullptr, nullptr);
    set_ids(host, 0x8086, 0x1237, 0x0600);

    PciFunction *ide = pci_function_register(bus, "ide", sizeof(PciFunction), 9, nullptr, nullptr);
    set_ids(ide, 0x8086, 0x7010, 0x0101);
    pci_declare_bar(ide, 4, 0x10, PCI_BAR_SPACE_IO, nullptr);
    // BAR 4 sits at 0x10 + 4 * 4 = 0x20. The base is set before I/O decoding is enabled, and with
    // size 0x10 the listing ends at 0xc00f.
    pci_config_write_default(ide, 0x20, 0xc000, 4);
    pci_config_write_default(ide, PCI_COMMAND, PCI_COMMAND_IO, 2);

    PciFunction *odd = pci_function_register(bus, "odd", sizeof(PciFunction), 0x11, nullptr, nullptr);
    set_ids(odd, 0x1234, 0xabcd, 0x1234);
    // The nonzero pin brings out the IRQ line in the listing; the other two functions set none and
    // print none.
    odd->config[PCI_INTERRUPT_PIN] = 1;
    odd->config[PCI_INTERRUPT_LINE] = 11;
    // Memory decoding stays off, so the listing shows the unmapped address 0xffffffff. Its end,
    // 0xffffffff + 0x1000 - 1, wraps in 32 bits to 0x00000ffe.
    pci_declare_bar(odd, 0, 0x1000, 0, nullptr);
    odd->qdev.id = strdup("nic0");

    TextSink out;
    pci_info_show(out.mon());
    EXPECT_EQ(out.text,
              "  Bus  0, device   0, function 0:\n"
              "    Host bridge: PCI device 8086:1237\n"
              "      id \"\"\n"
              "  Bus  0, device   1, function 1:\n"
              "    IDE controller: PCI device 8086:7010\n"
              "      BAR4: I/O at 0xc000 [0xc00f].\n"
              "      id \"\"\n"
              "  Bus  0, device   2, function 1:\n"
              "    Class 1234: PCI device 1234:abcd\n"
              "      IRQ 11.\n"
              "      BAR0: 32 bit memory at 0xffffffff [0x00000ffe].\n"
              "      id \"nic0\"\n");

    TextSink tree;
    pci_print_device(tree.mon(), &ide->qdev, 4);
    EXPECT_EQ(tree.text,
              "    class IDE controller, addr 00:01.1, pci id 8086:7010 (sub 1af4:1100)\n"
              "    bar 4: i/o at 0xc000 [0xc00f]\n");

    // The golden bus gives bus number 0 and its ports back to the board tests.
    pci_config_write_default(ide, PCI_COMMAND, 0, 2);
    // Taking the bus out by advancing the list head works only while it is the first entry, hence
    // the assertion.
    ASSERT_EQ(pci_bus_list, bus);
    pci_bus_list = bus->next;
}

}  // namespace
