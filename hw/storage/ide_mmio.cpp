// A memory-mapped IDE channel: the task file spread by a register shift,
// and the control register in its own window.
#include "hw/storage/ide.h"

#include "engine/physmem.h"
#include "runtime/cutils.h"

// Exposes an IDE channel through two memory windows that share one IdeMmioWindow as their owner.
// Task-file accesses shift the address down to a register number, then go to the 16-bit data port
// for register 0 or to the byte registers for the rest. The control window ignores the address:
// reads give the alternate status and writes go to device control.
struct IdeMmioWindow {
    IdeChannel *channel;
    int32_t shift;
};

static uint32_t ide_mmio_read(void *owner, phys_addr_t addr)
{
    IdeMmioWindow *w = static_cast<IdeMmioWindow *>(owner);
    // With a shift of 2, address offset 0x1c gives register 7, and 0x20 wraps round to register 0.
    int offset = (int)((addr >> w->shift) & 7);
    return offset == 0 ? ide_data_read16(w->channel) : ide_taskfile_read(w->channel, offset);
}

static void ide_mmio_write(void *owner, phys_addr_t addr, uint32_t value)
{
    IdeMmioWindow *w = static_cast<IdeMmioWindow *>(owner);
    int offset = (int)((addr >> w->shift) & 7);
    if (offset == 0)
        ide_data_write16(w->channel, value);
    else
        ide_taskfile_write(w->channel, offset, (uint8_t)value);
}

static uint32_t ide_mmio_altstatus_read(void *owner, phys_addr_t)
{
    return ide_altstatus_read(static_cast<IdeMmioWindow *>(owner)->channel);
}

static void ide_mmio_devctl_write(void *owner, phys_addr_t, uint32_t value)
{
    ide_devctl_write(static_cast<IdeMmioWindow *>(owner)->channel, (uint8_t)value);
}

void ide_mmio_create(uint64_t taskfile_addr, uint64_t control_addr, IrqLine *irq, int shift,
                     BlockDevice *bdev0, BlockDevice *bdev1)
{
    // The window and its channel stay allocated, since the registered handlers keep using them as
    // their owner.
    IdeMmioWindow *w = static_cast<IdeMmioWindow *>(mem_alloc_zeroed(sizeof(IdeMmioWindow)));
    w->channel = static_cast<IdeChannel *>(mem_alloc_zeroed(sizeof(IdeChannel)));
    w->shift = shift;
    ide_channel_init(w->channel, bdev0, bdev1, irq);
    IoMemReadFn *const reads[3] = {ide_mmio_read, ide_mmio_read, ide_mmio_read};
    IoMemWriteFn *const writes[3] = {ide_mmio_write, ide_mmio_write, ide_mmio_write};
    int taskfile = register_io_slot(reads, writes, w);
    // The size is sixteen registers, so the eight real ones appear twice: a shift of 2 maps 64
    // bytes, with the second copy at 32.
    map_physical_range(taskfile_addr, 16u << shift, (uint32_t)taskfile, 0);
    IoMemReadFn *const creads[3] = {ide_mmio_altstatus_read, ide_mmio_altstatus_read,
                                    ide_mmio_altstatus_read};
    IoMemWriteFn *const cwrites[3] = {ide_mmio_devctl_write, ide_mmio_devctl_write,
                                      ide_mmio_devctl_write};
    int control = register_io_slot(creads, cwrites, w);
    map_physical_range(control_addr, 2u << shift, (uint32_t)control, 0);
}
