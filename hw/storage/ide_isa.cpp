// The plain ISA IDE channel: a task file and a control port, no engine.
#include "hw/storage/ide.h"

#include "runtime/cutils.h"

void ide_isa_create(uint32_t base, uint32_t control_port, IrqLine *irq, BlockDevice *bdev0,
                    BlockDevice *bdev1)
{
    IdeChannel *ch = static_cast<IdeChannel *>(mem_alloc_zeroed(sizeof(IdeChannel)));
    ide_channel_init(ch, bdev0, bdev1, irq);
    ide_register_ports(ch, base, control_port);
}
