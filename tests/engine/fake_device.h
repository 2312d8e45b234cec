// A memory-mapped device that records every callback, for the physical map tests.
#pragma once
#include <cstdint>
#include <vector>
#include "engine/physmem.h"

struct IoAccess {
    char dir;          // 'r' or 'w'
    int bytes;         // 1, 2, 4
    uint64_t addr;
    uint32_t value;    // written value, or the value a read returned
    bool operator==(const IoAccess &) const = default;
};

struct FakeDevice {
    std::vector<IoAccess> log;
    int code = -1;

    // A read returns the low address byte repeated, so tests can see which
    // access filled which buffer byte.
    static uint32_t pattern(uint64_t addr, int bytes)
    {
        uint32_t v = (uint32_t)(addr & 0xff) * 0x01010101u;
        return bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
    }
    template <int N> static uint32_t rd(void *o, phys_addr_t a)
    {
        uint32_t v = pattern(a, N);
        static_cast<FakeDevice *>(o)->log.push_back({'r', N, a, v});
        return v;
    }
    template <int N> static void wr(void *o, phys_addr_t a, uint32_t v)
    {
        static_cast<FakeDevice *>(o)->log.push_back({'w', N, a, v});
    }

    // Registers a slot; with_read32 false leaves the 32-bit read empty.
    int register_slot(bool with_read32 = true)
    {
        IoMemReadFn *r[3] = {rd<1>, rd<2>, with_read32 ? rd<4> : nullptr};
        IoMemWriteFn *w[3] = {wr<1>, wr<2>, wr<4>};
        code = register_io_slot(r, w, this);
        return code;
    }
    ~FakeDevice()
    {
        if (code != -1)
            release_io_slot(code);
    }
};

// A fresh, never used 1 MB stretch of physical address space per call, so the
// tests do not depend on each other's mappings.
inline phys_addr_t fresh_region()
{
    static phys_addr_t next = 0x40000000;
    phys_addr_t r = next;
    next += 0x100000;
    return r;
}

inline void engine_memory_setup()
{
    phys_memory_init();
}
