// Guest I/O port dispatch: one flat table of per-width handlers and owners,
// the defaults of unassigned ports, and the I/O time stamp of the CPU.
#include "engine/ioport.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <x86intrin.h>
#include "runtime/main_loop.h"   // hardware_error

// One owner per port, shared by reads and writes of all sizes. A null handler
// behaves as the default of its size and direction.
struct IoPortHandlers {
    void *owner[IOPORT_COUNT];
    IoPortReadFn *read[3][IOPORT_COUNT];     // by size index: 0 byte, 1 16-bit, 2 32-bit
    IoPortWriteFn *write[3][IOPORT_COUNT];
};
static IoPortHandlers ioports;
// Who registered each port, for the start-up conflict message (not for dispatch).
static const char *port_claimant[IOPORT_COUNT];
static const char *current_claimant;

void ioport_set_claimant(const char *name) { current_claimant = name; }
static IoTimeStampFn *time_stamp_hook;

void ioport_set_time_stamp_hook(IoTimeStampFn *fn) { time_stamp_hook = fn; }

static uint32_t port_default_read_byte(void *, uint32_t) { return 0xff; }
static uint32_t port_default_read_long(void *, uint32_t) { return 0xffffffff; }
static void port_default_write_byte(void *, uint32_t, uint32_t) {}
static void port_default_write_long(void *, uint32_t, uint32_t) {}

static uint32_t read_byte_of(uint32_t port)
{
    IoPortReadFn *fn = ioports.read[0][port];
    return fn ? fn(ioports.owner[port], port) : 0xff;
}
static void write_byte_of(uint32_t port, uint32_t value)
{
    if (IoPortWriteFn *fn = ioports.write[0][port])
        fn(ioports.owner[port], port, value);
}

// Two byte accesses, each through that port's own byte handler; the high byte
// wraps from port 0xffff to port 0.
static uint32_t port_default_read_word(void *, uint32_t port)
{
    uint32_t lo = read_byte_of(port);
    uint32_t hi = read_byte_of((port + 1) & 0xffff);
    return (lo & 0xff) | (hi & 0xff) << 8;
}
static void port_default_write_word(void *, uint32_t port, uint32_t value)
{
    write_byte_of(port, value & 0xff);
    write_byte_of((port + 1) & 0xffff, (value >> 8) & 0xff);
}

static IoPortReadFn *const default_read[3] = {port_default_read_byte, port_default_read_word,
                                              port_default_read_long};
static IoPortWriteFn *const default_write[3] = {port_default_write_byte, port_default_write_word,
                                                port_default_write_long};

static int size_index(int size)
{
    switch (size) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default: return -1;
    }
}

// End of [first, first + count) cut at the end of the port space (no overflow
// of first + count in 32 bits).
static uint32_t range_end(uint32_t first, uint32_t count)
{
    uint64_t end = (uint64_t)first + count;
    return end > IOPORT_COUNT ? IOPORT_COUNT : (uint32_t)end;
}

// The first port of the range another owner holds, or -1.
static int64_t port_owned_by_other(uint32_t first, uint32_t end, int size, void *owner)
{
    for (uint32_t p = first; p < end; p += size)
        if (ioports.owner[p] && ioports.owner[p] != owner)
            return p;
    return -1;
}

// is_write selects the table; fn is an IoPortReadFn or IoPortWriteFn.
static int register_range(uint32_t first, uint32_t count, int size, void *fn, void *owner,
                          bool is_write, bool fatal)
{
    const char *name = is_write ? "register_ioport_write" : "register_ioport_read";
    int idx = size_index(size);
    if (idx < 0) {
        if (fatal)
            hardware_error("%s: invalid size", name);
        return -EINVAL;
    }
    uint32_t end = range_end(first, count);
    int64_t taken = port_owned_by_other(first, end, size, owner);
    if (taken >= 0) {
        if (fatal && current_claimant) {
            const char *other = port_claimant[taken];
            fprintf(stderr, "vexa: I/O port 0x%x is wanted by two devices: %s and %s\n",
                    (unsigned)taken, current_claimant, other ? other : "another device");
            exit(1);
        }
        if (fatal)
            hardware_error("%s: invalid opaque", name);
        return -EBUSY;
    }
    for (uint32_t p = first; p < end; p += size) {
        if (is_write)
            ioports.write[idx][p] = reinterpret_cast<IoPortWriteFn *>(fn);
        else
            ioports.read[idx][p] = reinterpret_cast<IoPortReadFn *>(fn);
        ioports.owner[p] = owner;
        port_claimant[p] = current_claimant;
    }
    return 0;
}

int register_ioport_read(uint32_t first, uint32_t count, int size, IoPortReadFn *fn, void *owner)
{
    return register_range(first, count, size, reinterpret_cast<void *>(fn), owner, false, true);
}
int register_ioport_write(uint32_t first, uint32_t count, int size, IoPortWriteFn *fn, void *owner)
{
    return register_range(first, count, size, reinterpret_cast<void *>(fn), owner, true, true);
}
int try_register_ioport_read(uint32_t first, uint32_t count, int size, IoPortReadFn *fn, void *owner)
{
    return register_range(first, count, size, reinterpret_cast<void *>(fn), owner, false, false);
}
int try_register_ioport_write(uint32_t first, uint32_t count, int size, IoPortWriteFn *fn, void *owner)
{
    return register_range(first, count, size, reinterpret_cast<void *>(fn), owner, true, false);
}

void release_ioport_range(uint32_t first, uint32_t count)
{
    uint32_t end = range_end(first, count);
    for (uint32_t p = first; p < end; p++) {
        for (int i = 0; i < 3; i++) {
            ioports.read[i][p] = nullptr;    // null is the default handler
            ioports.write[i][p] = nullptr;
        }
        ioports.owner[p] = nullptr;
        port_claimant[p] = nullptr;
    }
}

static inline void stamp(GuestCpuState *cpu)
{
    if (cpu && time_stamp_hook)
        time_stamp_hook(cpu, (uint32_t)__rdtsc());
}

static inline uint32_t dispatch_read(GuestCpuState *cpu, int idx, uint32_t port)
{
    port &= 0xffff;
    IoPortReadFn *fn = ioports.read[idx][port];
    if (!fn)
        fn = default_read[idx];
    uint32_t value = fn(ioports.owner[port], port);
    stamp(cpu);
    return value;
}

static inline void dispatch_write(GuestCpuState *cpu, int idx, uint32_t port, uint32_t value)
{
    port &= 0xffff;
    IoPortWriteFn *fn = ioports.write[idx][port];
    if (!fn)
        fn = default_write[idx];
    fn(ioports.owner[port], port, value);
    stamp(cpu);
}

uint32_t port_read_byte(GuestCpuState *cpu, uint32_t port) { return dispatch_read(cpu, 0, port); }
uint32_t port_read_word(GuestCpuState *cpu, uint32_t port) { return dispatch_read(cpu, 1, port); }
uint32_t port_read_long(GuestCpuState *cpu, uint32_t port) { return dispatch_read(cpu, 2, port); }
void port_write_byte(GuestCpuState *cpu, uint32_t port, uint32_t value) { dispatch_write(cpu, 0, port, value & 0xff); }
void port_write_word(GuestCpuState *cpu, uint32_t port, uint32_t value) { dispatch_write(cpu, 1, port, value & 0xffff); }
void port_write_long(GuestCpuState *cpu, uint32_t port, uint32_t value) { dispatch_write(cpu, 2, port, value); }
