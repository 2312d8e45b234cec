// Shared by the ISA sound card tests: a card is a machine singleton (fixed
// ports, sections), so each test file makes it once, on 1 MiB of RAM at 0,
// the ISA DMA controllers and the "none" back-end, with a stopped virtual
// clock; its 8-bit DMA channel is programmed through the controller's ports.
#pragma once
#include <cstdlib>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/pc/isa_devices.h"
#include "runtime/bh.h"
#include "tests/hw/isa_timer_fixture.h"

inline void outb(uint32_t port, uint32_t v) { port_write_byte(nullptr, port, v); }
inline uint32_t inb(uint32_t port) { return port_read_byte(nullptr, port); }

class IsaCardTest : public VirtualTimeTest {
protected:
    // The machine under the card; the host address of its RAM.
    static uint8_t *make_machine()
    {
        stop_virtual_clock();
        phys_memory_init();
        ram_addr_t off = allocate_guest_ram(0x100000);
        uint8_t *ram = host_ptr_of_ram_offset(off);
        map_physical_range(0, 0x100000, off | PAGE_CODE_RAM, 0);
        dma_controllers_create(0);
        setenv("VEXA_AUDIO_DRV", "none", 1);
        return ram;
    }
    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        outb(0x0d, 0);   // DMA master clear: everything masked
    }

    // Channel CH (0-3) between the card and LEN bytes at ADDR, in MODE (the
    // mode register without the channel bits).
    static void program_dma(int ch, uint32_t addr, int len, uint32_t mode)
    {
        static const uint32_t page_port[4] = {0x87, 0x83, 0x81, 0x82};
        uint32_t base = (uint32_t)ch * 2;
        outb(0x0a, 0x04 | (uint32_t)ch);   // masked while it changes
        outb(0x0b, mode | (uint32_t)ch);
        outb(0x0c, 0);
        outb(base, addr & 0xff);
        outb(base, (addr >> 8) & 0xff);
        outb(page_port[ch], (addr >> 16) & 0xff);
        outb(base + 1, (uint32_t)(len - 1) & 0xff);
        outb(base + 1, ((uint32_t)(len - 1) >> 8) & 0xff);
        outb(0x0a, (uint32_t)ch);
    }
    // How far channel CH has come since ADDR.
    static int dma_position(int ch, uint32_t addr)
    {
        outb(0x0c, 0);
        int lo = (int)inb((uint32_t)ch * 2);
        int hi = (int)inb((uint32_t)ch * 2);
        return (lo | hi << 8) - (int)(addr & 0xffff);
    }
    // The bottom halves the timers scheduled, until none is left.
    static void run_bottom_halves()
    {
        while (bottom_halves_run()) {
        }
    }
    // NS of guest time in 1 ms steps, the bottom halves run after each.
    static void run_for(int64_t ns)
    {
        int64_t end = now() + ns;
        while (now() < end) {
            run_until(now() + 1000000);
            run_bottom_halves();
        }
    }
};
