// System bus devices and the ISA I/O-over-memory window
#include "hw/bus/sysbus.h"
#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "monitor/monitor_print.h"
#include "runtime/cutils.h"

#include <cassert>
#include <cinttypes>
#include <cstdarg>

// Gives system bus devices their MMIO regions and interrupt outputs, and maps a memory window onto
// I/O ports. Regions and output slots are declared first, in the fixed arrays of SysBusDevice, and
// are then placed and wired by index, so the order of declaration is the numbering that callers
// rely on. Placing a region maps it through its I/O slot or hands the address to the region's
// callback.
BusDescriptor system_bus_info = {
    .name = "System", .size = sizeof(DeviceBus), .print_dev = sysbus_print_device, .props = nullptr,
};

static int sysbus_init_trampoline(DeviceState *dev, DeviceDescriptor *base)
{
    SysBusDeviceDescriptor *info = (SysBusDeviceDescriptor *)base;
    return info->init((SysBusDevice *)dev);
}

void sysbus_register_descriptor(SysBusDeviceDescriptor *info)
{
    info->vdev.init = sysbus_init_trampoline;
    info->vdev.bus_info = &system_bus_info;
    assert(info->vdev.size >= (int)sizeof(SysBusDevice));
    vdev_register_descriptor(&info->vdev);
}

void sysbus_register_simple(const char *name, int size, SysBusInitFn *init)
{
    // The registry keeps this descriptor linked, so it is heap-allocated and must outlive the
    // call, as must the copied name.
    SysBusDeviceDescriptor *info = mem_new_zeroed<SysBusDeviceDescriptor>();
    info->vdev.name = text_dup(name);
    info->vdev.size = size;
    info->init = init;
    sysbus_register_descriptor(info);
}

void sysbus_add_mmio(SysBusDevice *dev, uint64_t size, int iofunc)
{
    assert(dev->num_mmio < VDEV_MAX_MMIO);
    SysBusMmio *m = &dev->mmio[dev->num_mmio++];
    // All ones marks the region as unplaced, so the first sysbus_place_mmio has no old mapping to
    // remove.
    m->addr = UINT64_MAX;
    m->size = size;
    m->cb = nullptr;
    m->iofunc = iofunc;
}

void sysbus_add_mmio_cb(SysBusDevice *dev, uint64_t size, SysBusMapFn *cb)
{
    assert(dev->num_mmio < VDEV_MAX_MMIO);
    SysBusMmio *m = &dev->mmio[dev->num_mmio++];
    m->addr = UINT64_MAX;
    m->size = size;
    m->cb = cb;
    m->iofunc = 0;
}

// Stores the address of the device's line field, so a line connected later lands in the device
// itself.
void sysbus_add_irq(SysBusDevice *dev, IrqLine **p)
{
    assert(dev->num_irq < VDEV_MAX_IRQ);
    dev->irqp[dev->num_irq++] = p;
}

void sysbus_pass_irq(SysBusDevice *dev, SysBusDevice *target)
{
    assert(dev->num_irq == 0);
    dev->num_irq = target->num_irq;
    // The slots are shared pointers: wiring one through dev writes the target's field. The target
    // must have declared its slots beforehand.
    for (int i = 0; i < dev->num_irq; i++)
        dev->irqp[i] = target->irqp[i];
}

void sysbus_wire_irq(SysBusDevice *dev, int n, IrqLine *line)
{
    assert(n >= 0 && n < dev->num_irq);
    if (dev->irqp[n])
        *dev->irqp[n] = line;
}

void sysbus_place_mmio(SysBusDevice *dev, int n, uint64_t addr)
{
    assert(n >= 0 && n < dev->num_mmio);
    SysBusMmio *m = &dev->mmio[n];
    if (m->addr == addr)
        return;
    // The old range is cleared before the new one is mapped, because they can overlap. Moving
    // 0x2000 bytes from 0x10000 to 0x11000 the other way round would erase the first 0x1000 bytes
    // of the new mapping.
    if (m->addr != UINT64_MAX)
        map_physical_range(m->addr, (uint32_t)m->size, PAGE_CODE_UNASSIGNED, 0);
    m->addr = addr;
    if (m->cb)
        m->cb(dev, addr);
    else
        map_physical_range(addr, (uint32_t)m->size, (uint32_t)m->iofunc, 0);
}

DeviceState *sysbus_create_varargs(const char *name, uint64_t addr, ...)
{
    DeviceState *dev = vdev_new(nullptr, name);
    vdev_run_init(dev);
    SysBusDevice *s = (SysBusDevice *)dev;
    if (addr != UINT64_MAX)
        sysbus_place_mmio(s, 0, addr);
    va_list ap;
    va_start(ap, addr);
    // Lines fill slots from 0 until the null terminator, so a slot cannot be skipped, and more
    // lines than declared slots trip the assert in sysbus_wire_irq.
    for (int n = 0;; n++) {
        IrqLine *line = va_arg(ap, IrqLine *);
        if (!line)
            break;
        sysbus_wire_irq(s, n, line);
    }
    va_end(ap);
    return dev;
}

void sysbus_print_device(MonitorSink *mon, DeviceState *dev, int indent)
{
    SysBusDevice *s = (SysBusDevice *)dev;
    for (int i = 0; i < s->num_mmio; i++)
        monitor_print(mon, "%*smmio %016" PRIx64 "/%016" PRIx64 "\n", indent, "", s->mmio[i].addr,
                      s->mmio[i].size);
}

// ---- ISA I/O over memory -------------------------------------------------------

static uint32_t isa_mmio_readb(void *, phys_addr_t addr) { return port_read_byte(nullptr, addr & 0xffff); }
static uint32_t isa_mmio_readw(void *, phys_addr_t addr) { return port_read_word(nullptr, addr & 0xffff); }
static uint32_t isa_mmio_readl(void *, phys_addr_t addr) { return port_read_long(nullptr, addr & 0xffff); }
static void isa_mmio_writeb(void *, phys_addr_t addr, uint32_t v) { port_write_byte(nullptr, addr & 0xffff, v); }
static void isa_mmio_writew(void *, phys_addr_t addr, uint32_t v) { port_write_word(nullptr, addr & 0xffff, v); }
static void isa_mmio_writel(void *, phys_addr_t addr, uint32_t v) { port_write_long(nullptr, addr & 0xffff, v); }

static const IoMemCallbacks isa_mmio_handlers = {
    .read = {isa_mmio_readb, isa_mmio_readw, isa_mmio_readl},
    .write = {isa_mmio_writeb, isa_mmio_writew, isa_mmio_writel},
    .owner = nullptr,
};

void isa_mmio_create(uint64_t base, uint32_t size)
{
    // The handlers are registered on the first call and later windows share that slot.
    static int slot = -1;
    if (slot == -1)
        slot = register_io_slot(&isa_mmio_handlers);
    map_physical_range(base, size, (uint32_t)slot, 0);
}
