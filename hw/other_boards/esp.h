// ESP (53C9x, FAS100A) SCSI host adapter ("esp") on the system bus: targets
// 0-6 from the SCSI drives, data moved through DMA functions the board gives.
#pragma once
#include <cstdint>

#include "engine/physmem.h"

struct DeviceState;
struct IrqLine;

// Copies between guest memory and the controller's buffer.
typedef void EspDmaFn(void *opaque, uint8_t *buf, int len);

// The controller with its window of 16 registers at `it_shift` spacing at
// addr; null when it cannot be made. Gpio-in line 0 high resets it.
DeviceState *esp_create(phys_addr_t addr, int it_shift, EspDmaFn *dma_read, EspDmaFn *dma_write,
                        void *dma_opaque, IrqLine *irq);
// The register handlers (offsets within the window).
uint32_t esp_mem_readb(void *opaque, phys_addr_t addr);
void esp_mem_writeb(void *opaque, phys_addr_t addr, uint32_t val);
// A target's completion (the ScsiCompletion of its targets).
void esp_target_done(void *opaque, int reason, uint32_t tag, uint32_t arg);

void esp_register(void);
