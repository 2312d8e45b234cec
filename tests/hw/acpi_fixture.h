// The PIIX4 PM function on the test board's PCI bus (devfn 0x0b, PM I/O at
// 0xb000, SMBus host at 0xb100) with the SCI on a recorded line, two SPD
// EEPROMs at 0x50 and 0x51 on its SMBus, and the hot-plug ports. Made once.
#pragma once
#include "hw/pc/acpi_piix4.h"
#include "hw/bus/smbus.h"
#include "hw/bus/vdev_props.h"
#include "tests/hw/hw_fixture.h"
#include "tests/hw/isa_test_fixture.h"

struct AcpiRig {
    RecordedLine sci;
    I2cBusState *smbus;
    uint8_t spd[2][256];
    enum { DEVFN = 0x0b, PM_BASE = 0xb000, SMB_BASE = 0xb100 };
};

inline AcpiRig &acpi_rig()
{
    static AcpiRig *r;
    if (r)
        return *r;
    frozen_clock_setup();
    r = new AcpiRig{};
    r->smbus = piix4_pm_create(board().bus, AcpiRig::DEVFN, AcpiRig::SMB_BASE, r->sci.line);
    smbus_eeprom_register();
    for (int i = 0; i < 2; i++) {
        for (int b = 0; b < 256; b++)
            r->spd[i][b] = (uint8_t)(b ^ (0x40 * (i + 1)));
        DeviceState *d = vdev_new(&r->smbus->qbus, "smbus-eeprom");
        vdev_prop_put_u32(d, "address", 0x50 + i);
        vdev_prop_put_ptr(d, "data", r->spd[i]);
        vdev_run_init(d);
    }
    cfg_write(AcpiRig::DEVFN, 0x40, AcpiRig::PM_BASE | 1, 4);
    cfg_write(AcpiRig::DEVFN, 0x80, 1, 1);
    acpi_hotplug_ports_create();
    return *r;
}
