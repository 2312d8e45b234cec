// Shared set-up of the tests of the devices of other boards: the device kinds
// registered once as at start-up, a frozen virtual clock, an I2C bus with
// master-side transfers, recorded lines and state sections found by device.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hw/bus/i2c.h"
#include "hw/bus/irq.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/bh.h"
#include "runtime/clock.h"
#include "runtime/registry.h"

inline void boards_setup()
{
    static bool done;
    clocks_init();
    ticks_enabled = 0;
    icount_mode = 0;
    if (clock_offset < 1000000)
        clock_offset = 1000000;
    if (done)
        return;
    done = true;
    init_registry_setup();
    init_registry_run(INIT_BLOCK_FORMATS);
    init_registry_run(INIT_DEVICE_MODELS);
}

inline int64_t vnow() { return vexa_read_clock(virtual_clock); }

// Moves the virtual clock to t, running each timer due on the way at its own
// expire time and the bottom halves it scheduled right after it.
inline void run_until(int64_t t)
{
    for (;;) {
        ClockTimer *first = clock_first_timer(CLOCK_KIND_VIRTUAL);
        if (!first || first->expire_time > t)
            break;
        clock_offset = std::max(clock_offset, first->expire_time);
        run_expired_timers(virtual_clock);
        bottom_halves_run();
    }
    clock_offset = std::max(clock_offset, t);
}
inline void advance(int64_t ns) { run_until(vnow() + ns); }

struct RecordedLine {
    int level = -1;     // -1 before the first call
    int calls = 0;
    IrqLine *line = nullptr;

    RecordedLine()
    {
        line = irq_lines_new(
            [](void *o, int, int lvl) {
                RecordedLine *r = static_cast<RecordedLine *>(o);
                r->level = lvl;
                r->calls++;
            },
            this, 1)[0];
    }
};

inline I2cBusState *test_i2c_bus()
{
    static I2cBusState *bus = i2c_bus_create(nullptr, "i2c");
    return bus;
}

// One write transfer: the slave's answer to each byte.
inline std::vector<int> i2c_send(int addr, std::vector<int> bytes)
{
    I2cBusState *bus = test_i2c_bus();
    std::vector<int> acks;
    EXPECT_EQ(i2c_transfer_begin(bus, addr, 0), 0) << "no slave at " << addr;
    for (int b : bytes)
        acks.push_back(i2c_write_byte(bus, (uint8_t)b));
    i2c_transfer_end(bus);
    return acks;
}

// One read transfer of n bytes.
inline std::vector<int> i2c_recv(int addr, int n)
{
    I2cBusState *bus = test_i2c_bus();
    std::vector<int> out;
    EXPECT_EQ(i2c_transfer_begin(bus, addr, 1), 0) << "no slave at " << addr;
    for (int i = 0; i < n; i++)
        out.push_back(i2c_read_byte(bus));
    i2c_transfer_end(bus);
    return out;
}

// Register-pointer devices: writes the pointer, then reads n bytes.
inline std::vector<int> i2c_read_reg(int addr, int reg, int n)
{
    i2c_send(addr, {reg});
    return i2c_recv(addr, n);
}

inline StateSection *section_of(const char *name, void *opaque)
{
    for (StateSection *se = state_sections_first(); se; se = se->next)
        if (!strcmp(se->idstr, name) && se->opaque == opaque)
            return se;
    ADD_FAILURE() << "no section " << name;
    return nullptr;
}

inline std::vector<uint8_t> save_of(const char *name, void *opaque)
{
    StateSection *se = section_of(name, opaque);
    if (!se)
        return {};
    StateStream *f = stream_open_memory();
    se->handlers.save(f, se->opaque);
    stream_flush(f);
    int len;
    const uint8_t *d = stream_memory_data(f, &len);
    std::vector<uint8_t> bytes(d, d + len);
    stream_close(f);
    return bytes;
}

inline int load_of(const char *name, void *opaque, const std::vector<uint8_t> &bytes, int version)
{
    StateSection *se = section_of(name, opaque);
    if (!se)
        return -1;
    StateStream *f = stream_open_memory_read(bytes.data(), (int)bytes.size());
    int r = se->handlers.load(f, se->opaque, version);
    stream_close(f);
    return r;
}

inline int section_version(const char *name, void *opaque)
{
    StateSection *se = section_of(name, opaque);
    return se ? se->version_id : -1;
}

inline void put_be32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
