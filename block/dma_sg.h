// Scatter-gather DMA between guest memory pieces and a block device, without
// a bounce copy for RAM.
#pragma once
#include <cstdint>

#include "block/block.h"
#include "engine/physmem.h"

struct DmaSgEntry {
    phys_addr_t address;
    phys_addr_t length;
};

struct DmaSgList {
    DmaSgEntry *entries;
    int count;
    int allocated;
    phys_addr_t total;
};

void dma_sg_init(DmaSgList *list, int hint);
void dma_sg_add(DmaSgList *list, phys_addr_t address, phys_addr_t length);
void dma_sg_destroy(DmaSgList *list);

// The request, or null when nothing is outstanding: the start was refused
// (no completion follows) or the list was empty (completed with 0 already).
BlockRequest *dma_block_read(BlockDevice *bs, DmaSgList *list, int64_t sector,
                             BlockCompletion *cb, void *opaque);
BlockRequest *dma_block_write(BlockDevice *bs, DmaSgList *list, int64_t sector,
                              BlockCompletion *cb, void *opaque);
// Stops a transfer; its completion is not called.
void dma_request_cancel(BlockRequest *req);
