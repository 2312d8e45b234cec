// System bus: memory-mapped devices that sit directly on the machine, with
// up to 32 regions placed at guest physical addresses and up to 256 output
// interrupt slots. Also the ISA I/O-over-memory window.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hw/bus/vdev.h"

enum { VDEV_MAX_MMIO = 32, VDEV_MAX_IRQ = 256 };

struct SysBusDevice;
typedef void SysBusMapFn(SysBusDevice *dev, uint64_t addr);
typedef int SysBusInitFn(SysBusDevice *dev);

struct SysBusMmio {
    uint64_t addr;         // all ones while not placed
    uint64_t size;
    SysBusMapFn *cb;       // places the region itself, or null
    int iofunc;            // I/O slot code of the region's callbacks
};

struct SysBusDevice {
    DeviceState qdev;      // must stay first
    int num_irq;
    IrqLine **irqp[VDEV_MAX_IRQ];   // the device's own IrqLine fields
    int num_mmio;
    SysBusMmio mmio[VDEV_MAX_MMIO];
};
static_assert(offsetof(SysBusDevice, qdev) == 0);

struct SysBusDeviceDescriptor {
    DeviceDescriptor vdev;     // must stay first
    SysBusInitFn *init;
};
static_assert(offsetof(SysBusDeviceDescriptor, vdev) == 0);

void sysbus_register_descriptor(SysBusDeviceDescriptor *info);
void sysbus_register_simple(const char *name, int size, SysBusInitFn *init);
void sysbus_add_mmio(SysBusDevice *dev, uint64_t size, int iofunc);
void sysbus_add_mmio_cb(SysBusDevice *dev, uint64_t size, SysBusMapFn *cb);
void sysbus_add_irq(SysBusDevice *dev, IrqLine **p);
void sysbus_pass_irq(SysBusDevice *dev, SysBusDevice *target);
void sysbus_wire_irq(SysBusDevice *dev, int n, IrqLine *line);
void sysbus_place_mmio(SysBusDevice *dev, int n, uint64_t addr);
// Created on the main system bus and initialised; region 0 placed at addr
// unless it is all ones; the lines (ending with null) wired to slots 0, 1, ...
DeviceState *sysbus_create_varargs(const char *name, uint64_t addr, ...);
void sysbus_print_device(MonitorSink *mon, DeviceState *dev, int indent);

// Accesses to [base, base + size) go to the I/O port of the address's low 16 bits.
void isa_mmio_create(uint64_t base, uint32_t size);
