// Shared by the floppy controller tests: in-memory disks whose reads and
// writes can be made to fail, a controller on its own ports with the real
// ISA DMA pair and guest RAM, and helpers for its command protocol.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "block/block.h"
#include "block/block_io.h"
#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/storage/fdc_internal.h"
#include "hw/pc/isa_devices.h"
#include "tests/hw/isa_test_fixture.h"

struct MemDisk {
    std::vector<uint8_t> data;
    int64_t bad_read = -1;    // this sector fails to read
    int64_t bad_write = -1;   // and this one to write
};

inline MemDisk *&pending_disk()
{
    static MemDisk *d;
    return d;
}

inline MemDisk *disk_of(BlockDevice *bs) { return *(MemDisk **)bs->format_state; }

inline BlockFormat *mem_format()
{
    static BlockFormat f = {
        .name = "fdtest-mem",
        .state_size = sizeof(MemDisk *),
        .open = [](BlockDevice *bs, const char *, int) {
            *(MemDisk **)bs->format_state = pending_disk();
            bs->sector_count = (int64_t)pending_disk()->data.size() / SECTOR_SIZE;
            return 0;
        },
        .read = [](BlockDevice *bs, int64_t sector, uint8_t *buf, int n) {
            MemDisk *d = disk_of(bs);
            if (d->bad_read >= sector && d->bad_read < sector + n)
                return -EIO;
            memcpy(buf, d->data.data() + sector * SECTOR_SIZE, (size_t)n * SECTOR_SIZE);
            return 0;
        },
        .write = [](BlockDevice *bs, int64_t sector, const uint8_t *buf, int n) {
            MemDisk *d = disk_of(bs);
            if (d->bad_write >= sector && d->bad_write < sector + n)
                return -EIO;
            memcpy(d->data.data() + sector * SECTOR_SIZE, buf, (size_t)n * SECTOR_SIZE);
            return 0;
        },
    };
    return &f;
}

// A disk of `bytes` bytes; sector k is filled with bytes (k * 7 + i) & 0xff.
inline MemDisk *patterned_disk(size_t bytes)
{
    MemDisk *d = new MemDisk;
    d->data.resize(bytes);
    for (size_t i = 0; i < bytes; i++)
        d->data[i] = (uint8_t)((i / SECTOR_SIZE) * 7 + i % SECTOR_SIZE);
    return d;
}

inline BlockDevice *open_disk(MemDisk *d, int read_only = 0)
{
    BlockDevice *bs = bdrv_new_device("");
    pending_disk() = d;
    EXPECT_EQ(bdrv_open_image(bs, "mem", BLK_OPEN_RW, mem_format()), 0);
    bs->read_only = read_only;
    return bs;
}

inline BlockDevice *empty_drive() { return bdrv_new_device(""); }

inline uint8_t *guest_ram()
{
    static uint8_t *ram;
    if (!ram) {
        phys_memory_init();
        ram_addr_t off = allocate_guest_ram(0x100000);
        map_physical_range(0, 0x100000, off | PAGE_CODE_RAM, 0);
        ram = host_ptr_of_ram_offset(off);
        dma_controllers_create(0);
        fdctrl_register();
        frozen_clock_setup();
    }
    return ram;
}

enum { DMA_READ_MODE = 0x46, DMA_WRITE_MODE = 0x4a, DMA_SCAN_MODE = 0x42 };

// Channel 2 at guest address addr for len bytes, unmasked.
inline void dma_program(int mode, uint32_t addr, uint32_t len)
{
    port_write_byte(nullptr, 0x0a, 0x06);   // mask channel 2
    port_write_byte(nullptr, 0x0b, (uint32_t)mode);
    port_write_byte(nullptr, 0x0c, 0);
    port_write_byte(nullptr, 0x04, addr & 0xff);
    port_write_byte(nullptr, 0x04, (addr >> 8) & 0xff);
    port_write_byte(nullptr, 0x81, (addr >> 16) & 0xff);
    port_write_byte(nullptr, 0x05, (len - 1) & 0xff);
    port_write_byte(nullptr, 0x05, ((len - 1) >> 8) & 0xff);
    port_write_byte(nullptr, 0x0a, 0x02);   // unmask
}

struct Fdc {
    RecordedLine irq;
    FloppyController *s;
    uint32_t base;

    explicit Fdc(BlockDevice *d0, BlockDevice *d1 = nullptr)
    {
        guest_ram();
        static uint32_t next = 0x2000;
        base = next;
        next += 0x10;
        BlockDevice *drives[2] = {d0, d1};
        s = fdctrl_create(irq.line, 2, 0, base, drives);
    }
    void out(int reg, uint32_t v) { port_write_byte(nullptr, base + (uint32_t)reg, v); }
    uint32_t in(int reg) { return port_read_byte(nullptr, base + (uint32_t)reg); }
    uint32_t msr() { return in(4); }
    void cmd(std::initializer_list<int> bytes)
    {
        for (int b : bytes)
            out(5, (uint32_t)b);
    }
    // The result bytes while the controller offers them.
    std::vector<int> result()
    {
        std::vector<int> r;
        while ((msr() & 0xe0) == 0xc0 && r.size() < 20)
            r.push_back((int)in(5));
        return r;
    }
    FloppyDrive &slot(int n) { return s->drive_slots[n]; }
    void non_dma() { cmd({0x03, 0x00, 0x01}); }   // SPECIFY with DMA off
};
