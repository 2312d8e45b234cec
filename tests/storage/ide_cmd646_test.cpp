// The CMD646 function: task files on its BARs and the interrupt pin that
// follows MRDMODE.
#include "tests/storage/ide_fixture.h"

#include "engine/ioport.h"
#include "hw/bus/pci.h"

namespace {

int pin_level = -1;
void record_irq(void *, int, int level) { pin_level = level; }
int map_irq(PciFunction *, int pin) { return pin; }

TEST_F(IdeTest, Cmd646InterruptPinFollowsMrdmode)
{
    BlockDevice *bs = disk(100);
    devices.push_back(bs);
    PciBusState *bus = pci_bus_create(nullptr, "pci", record_irq, map_irq, nullptr, 0, 4);
    BlockDevice *devs[4] = {nullptr, nullptr, bs, nullptr};
    ide_cmd646_create(bus, devs, 1);
    int devfn = 0;
    while (!bus->devices[devfn])
        devfn++;
    PciFunction *d = bus->devices[devfn];
    EXPECT_EQ(pci_config_u16(d, PCI_DEVICE_ID), 0x0646);
    EXPECT_EQ(d->config[0x51], 0x0c);
    auto cfg = [&](int reg, uint32_t v, int len) { pci_bus_config_write(bus, (uint32_t)(devfn << 8 | reg), v, len); };
    cfg(PCI_BASE_ADDRESS_0 + 8, 0xc100, 4);    // channel 1 task file
    cfg(PCI_BASE_ADDRESS_0 + 12, 0xc110, 4);   // channel 1 control (port + 2)
    cfg(PCI_BASE_ADDRESS_0 + 16, 0xc120, 4);   // engines
    cfg(PCI_COMMAND, PCI_COMMAND_IO, 2);

    port_write_byte(nullptr, 0xc106, 0xa0);
    port_write_byte(nullptr, 0xc107, 0x10);    // recalibrate: an interrupt on channel 1
    EXPECT_EQ(d->config[0x71] & 0x08, 0x08);
    EXPECT_EQ(pin_level, 1);
    EXPECT_EQ(port_read_byte(nullptr, 0xc121), d->config[0x71]);
    port_write_byte(nullptr, 0xc121, 0x20);    // mask channel 1
    EXPECT_EQ(pin_level, 0);
    port_write_byte(nullptr, 0xc121, 0x00);
    EXPECT_EQ(pin_level, 1);
    EXPECT_EQ(port_read_byte(nullptr, 0xc112), 0x50);   // alternate status leaves the line
    EXPECT_EQ(pin_level, 1);
    EXPECT_EQ(port_read_byte(nullptr, 0xc107), 0x50);
    EXPECT_EQ(pin_level, 0);
}

}  // namespace
