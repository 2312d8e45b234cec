// Floppy disk controller ("fdc", system bus): the enhanced PC controller with
// two drive positions, DMA or programmed-I/O transfers, and media probing.
#pragma once
#include <cstdint>

struct BlockDevice;
struct FloppyController;
struct IrqLine;

void fdctrl_register(void);

// Port-mapped (mem_mapped 0: ports io_base+1..+5 and +7) or memory-mapped
// variant; dma_channel -1 for none. drives[n] may be null.
FloppyController *fdctrl_create(IrqLine *line, int dma_channel, int mem_mapped, uint64_t io_base,
                                BlockDevice *drives[2]);
// Memory-mapped, strict byte access, no DMA; *tc gets the terminal-count input.
FloppyController *fdctrl_create_sun4m(IrqLine *line, uint64_t io_base, BlockDevice *drives[2],
                                      IrqLine **tc);
// Drive type of drive position n in storage order: 0 1.44 MB, 1 2.88 MB,
// 2 1.2 MB, 3 none yet.
int fdctrl_drive_kind(FloppyController *s, int n);
