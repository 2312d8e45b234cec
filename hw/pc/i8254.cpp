// Intel 8254 programmable interval timer: three 16-bit counters whose count
// and output are derived from the virtual clock whenever they are asked for.
#include "hw/pc/i8254.h"

#include <cerrno>

#include "engine/ioport.h"
#include "hw/bus/irq.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

// Emulates the counters without ticking them: a data write stores N and the load time, and count,
// output and next edge are computed from the time elapsed since then. Control words select the
// mode and the byte order that the data port handlers follow. Channel 0 also owns a timer:
// pit_timer_update sets the interrupt line and arms the timer for the next edge, and the expiry
// callback runs the same update again. Whatever restarts a count must therefore go through
// pit_timer_update, or the line and timer would still follow the old count.
enum { RW_STATE_LSB = 1, RW_STATE_MSB = 2, RW_STATE_WORD0 = 3, RW_STATE_WORD1 = 4 };

// The running count is not stored here; count, mode and count_load_time together determine it.
struct PitCounter {
    int32_t count;              // N, 1..0x10000 (a written 0 is 0x10000)
    // Meaningful only while count_latched is non-zero.
    uint16_t latched_count;
    uint8_t count_latched;      // 0 none, else the rw mode at latch time
    uint8_t status_latched;     // 1 while a status byte waits
    uint8_t status;
    uint8_t read_state;         // RW_STATE_*
    uint8_t write_state;        // RW_STATE_*
    uint8_t write_latch;        // low byte between the two writes of a word
    uint8_t rw_mode;            // 1-3 from the last control word (0 before)
    uint8_t mode;               // 0-7 as written
    uint8_t bcd;                // stored and reported; counting is binary
    uint8_t gate;               // 0/1
    int64_t count_load_time;    // virtual ns
    int64_t next_transition_time;   // virtual ns, -1 none
    ClockTimer *irq_timer;      // channel 0 only; not saved as a pointer
    IrqLine *irq;               // channel 0 only; not saved
};

struct PitDevice {
    PitCounter channels[3];
};

// The one instance. pit_create hands out its address, and the two channel 0 functions for the HPET
// use it directly.
static PitDevice pit_state;

// Modes 6 and 7 count as modes 2 and 3, as the part does.
static int pit_effective_mode(const PitCounter *s)
{
    return s->mode >= 6 ? s->mode - 4 : s->mode;
}

// now must not lie before count_load_time, as the difference is taken as unsigned. One millisecond
// gives about 1193 ticks.
static uint64_t pit_elapsed_ticks(const PitCounter *s, int64_t now)
{
    return u64_mul_div((uint64_t)(now - s->count_load_time), PIT_FREQ, (uint32_t)ticks_per_second);
}

static int pit_get_count(PitCounter *s, int64_t now)
{
    uint64_t d = pit_elapsed_ticks(s, now);
    uint64_t n = (uint64_t)s->count;
    switch (pit_effective_mode(s)) {
    case 0: case 1: case 4: case 5:
        // These modes run on past zero and wrap at 16 bits: N = 10 after 12 ticks reads 0xfffe.
        return (int)((n - d) & 0xffff);
    case 3:
        // The square wave counts down by two, passing through N twice per period. With N = 10,
        // tick 3 reads 4 and tick 5 reads 10 again.
        return (int)(n - ((2 * d) % n));
    default:    // 2
        return (int)(n - (d % n));
    }
}

static int pit_get_out(PitCounter *s, int64_t now)
{
    uint64_t d = pit_elapsed_ticks(s, now);
    uint64_t n = (uint64_t)s->count;
    switch (pit_effective_mode(s)) {
    case 0:
        return d >= n;
    case 1:
        return d < n;
    case 2:
        return (d % n) == 0 && d != 0;
    case 3:
        // An odd N gives the extra tick to the high half: N = 5 is high for 3 ticks and low for 2.
        return (d % n) < ((n + 1) >> 1);
    default:    // 4, 5
        return d == n;
    }
}

// Virtual time of the next output change after now, -1 when none.
static int64_t pit_get_next_transition_time(PitCounter *s, int64_t now)
{
    uint64_t d = pit_elapsed_ticks(s, now);
    uint64_t n = (uint64_t)s->count;
    uint64_t next;
    switch (pit_effective_mode(s)) {
    case 0:
    case 1:
        // The single change at N has already happened, so there is nothing left to wait for.
        if (d >= n)
            return -1;
        next = n;
        break;
    case 2: {
        uint64_t base = (d / n) * n;
        next = (d == base && d != 0) ? base + n : base + n + 1;
        break;
    }
    case 3: {
        uint64_t base = (d / n) * n;
        uint64_t half = (n + 1) >> 1;
        // The next edge is either the middle or the end of the current period. For N = 5, tick 7
        // leads to 8 and tick 9 leads to 10.
        next = (d - base < half) ? base + half : base + n;
        break;
    }
    default:    // 4, 5
        if (d < n)
            next = n;
        else if (d == n)
            next = n + 1;
        else
            return -1;
        break;
    }
    int64_t t = s->count_load_time + (int64_t)u64_mul_div(next, (uint32_t)ticks_per_second, PIT_FREQ);
    // Rounding in the tick conversions can put the edge at or before now. Forcing it at least 1 ns
    // ahead keeps the timer moving forward.
    return t <= now ? now + 1 : t;
}

static void pit_timer_update(PitCounter *s, int64_t now)
{
    // Channels 1 and 2 have no timer or line; their output is computed only when someone asks.
    if (!s->irq_timer)
        return;
    int64_t next = pit_get_next_transition_time(s, now);
    irq_line_set(s->irq, pit_get_out(s, now));
    // Kept because the expiry callback uses it as its idea of now.
    s->next_transition_time = next;
    if (next != -1)
        vexa_arm_timer(s->irq_timer, next);
    else
        vexa_cancel_timer(s->irq_timer);
}

// Late callbacks still produce every edge in order: the update runs at the
// transition's own time, not at the present clock value.
static void pit_timer_expired(void *opaque)
{
    PitCounter *s = (PitCounter *)opaque;
    pit_timer_update(s, s->next_transition_time);
}

static void pit_load_count(PitCounter *s, int value)
{
    // A 16-bit register cannot hold 65536, so a written 0 stands for it. This also keeps N
    // non-zero for the divisions by it.
    if (value == 0)
        value = 0x10000;
    s->count_load_time = vexa_read_clock(virtual_clock);
    s->count = value;
    // Passing the load time itself means the update sees zero elapsed ticks. The mode must already
    // be set, since it decides the output level and the first edge.
    pit_timer_update(s, s->count_load_time);
}

static void pit_latch_count(PitCounter *s)
{
    // A latch that has not been fully read keeps its value; further latch commands are ignored
    // until then.
    if (s->count_latched)
        return;
    s->latched_count = (uint16_t)pit_get_count(s, vexa_read_clock(virtual_clock));
    // The access mode tells the read side which bytes to hand out: 3 means low then high.
    s->count_latched = s->rw_mode;
}

// ---- Register decode -------------------------------------------------------------
static void pit_port_write(void *opaque, uint32_t port, uint32_t value)
{
    PitDevice *pit = (PitDevice *)opaque;
    value &= 0xff;
    switch (port & 3) {
    case 3: { // control word
        int channel = value >> 6;
        if (channel == 3) {     // read-back
            for (int c = 0; c < 3; c++) {
                PitCounter *s = &pit->channels[c];
                // Bits 1 to 3 select channels 0 to 2, and several may be set at once.
                if (!(value & (2u << c)))
                    continue;
                // The two latch bits are active low: 0xe2 latches only the status of channel 0,
                // since bit 5 is set and bit 4 is clear.
                if (!(value & 0x20))
                    pit_latch_count(s);
                if (!(value & 0x10) && !s->status_latched) {
                    // Output in bit 7, access mode in bits 4-5, mode in bits 1-3, BCD in bit 0. A
                    // high output with access 3, mode 3 and binary counting gives 0xb6.
                    s->status = (uint8_t)((pit_get_out(s, vexa_read_clock(virtual_clock)) << 7) |
                                          (s->rw_mode << 4) | (s->mode << 1) | s->bcd);
                    s->status_latched = 1;
                }
            }
            break;
        }
        PitCounter *s = &pit->channels[channel];
        int access = (value >> 4) & 3;
        // Access 0 is the latch command and leaves the mode and byte order alone.
        if (access == 0) {
            pit_latch_count(s);
        } else {
            // Both byte sequences restart, so a half-finished word access is forgotten. For
            // example, 0x36 sets channel 0 to low-then-high access, mode 3, binary.
            s->rw_mode = s->read_state = s->write_state = (uint8_t)access;
            s->mode = (value >> 1) & 7;
            s->bcd = value & 1;
        }
        break;
    }
    default: { // counter data 0-2
        PitCounter *s = &pit->channels[port & 3];
        switch (s->write_state) {
        case RW_STATE_MSB:
            pit_load_count(s, (int)(value << 8));
            break;
        case RW_STATE_WORD0:
            // Only remembered for now; the old count stays in force until the high byte arrives.
            s->write_latch = (uint8_t)value;
            s->write_state = RW_STATE_WORD1;
            break;
        case RW_STATE_WORD1:
            // Bytes 0x9c then 0x2e load 0x2e9c = 11932, about 100 Hz.
            pit_load_count(s, (int)(s->write_latch | (value << 8)));
            s->write_state = RW_STATE_WORD0;
            break;
        default:    // LSB, and before the first control word
            pit_load_count(s, (int)value);
            break;
        }
        break;
    }
    }
}

static uint32_t pit_port_read(void *opaque, uint32_t port)
{
    PitDevice *pit = (PitDevice *)opaque;
    PitCounter *s = &pit->channels[port & 3];
    // Status goes out before a latched count, and a latched count before the live one, so after a
    // read-back that latched both the first read returns the status.
    if (s->status_latched) {
        s->status_latched = 0;
        return s->status;
    }
    if (s->count_latched) {
        switch (s->count_latched) {
        case RW_STATE_MSB:
            s->count_latched = 0;
            return s->latched_count >> 8;
        case RW_STATE_WORD0:
            // The low byte has been given out; the latch stays in force for one more read, which
            // returns the high byte.
            s->count_latched = RW_STATE_MSB;
            return s->latched_count & 0xff;
        default:
            s->count_latched = 0;
            return s->latched_count & 0xff;
        }
    }
    int count = pit_get_count(s, vexa_read_clock(virtual_clock));
    switch (s->read_state) {
    case RW_STATE_MSB:
        // The mask matters for a count of 0x10000, which reads as 0 in both bytes.
        return (count >> 8) & 0xff;
    // Each byte of an unlatched word samples the clock anew, so the two may come from different
    // counts. Latching first gives a matching pair.
    case RW_STATE_WORD0:
        s->read_state = RW_STATE_WORD1;
        return count & 0xff;
    case RW_STATE_WORD1:
        s->read_state = RW_STATE_WORD0;
        return (count >> 8) & 0xff;
    default:
        return count & 0xff;
    }
}

// ---- Accessors -------------------------------------------------------------------
int pit_gate_level(PitDevice *pit, int channel) { return pit->channels[(unsigned)channel % 3].gate; }
// The unsigned remainder keeps the index within 0-2 for any argument; channel 3, for instance,
// means channel 0.
int pit_reload_value(PitDevice *pit, int channel) { return pit->channels[(unsigned)channel % 3].count; }
int pit_counter_mode(PitDevice *pit, int channel) { return pit->channels[(unsigned)channel % 3].mode; }

int pit_output_level(PitDevice *pit, int channel, int64_t now)
{
    return pit_get_out(&pit->channels[(unsigned)channel % 3], now);
}

void pit_gate_change(PitDevice *pit, int channel, int level)
{
    PitCounter *s = &pit->channels[(unsigned)channel % 3];
    // Tests the mode as written, so 6 and 7 only record the level here although they count as 2
    // and 3.
    switch (s->mode) {
    case 1: case 2: case 3: case 5:
        if (s->gate < level) {      // rising edge restarts counting
            s->count_load_time = vexa_read_clock(virtual_clock);
            pit_timer_update(s, s->count_load_time);
        }
        break;
    default:    // 0, 4, 6, 7
        break;
    }
    // Stored last, because the edge test above compares the new level with the previous one.
    s->gate = (uint8_t)level;
}

void pit_stop_channel0(void)
{
    vexa_cancel_timer(pit_state.channels[0].irq_timer);
}

void pit_restart_channel0(void)
{
    PitCounter *s = &pit_state.channels[0];
    // Mode comes before the load, which works out the line level and first edge from it. A fresh
    // mode 3 count starts with the output high.
    s->mode = 3;
    s->gate = 1;
    pit_load_count(s, 0);
}

// ---- State section ------------------------------------------------------------
static void pit_state_walk(StateStream *f, PitDevice *pit, StateDir dir, uint64_t *timer_expire)
{
    // The order of the walks is the section's layout, shared by saving and loading; changing it
    // calls for a new version.
    for (int i = 0; i < 3; i++) {
        PitCounter *s = &pit->channels[i];
        walk_i32(f, dir, &s->count);
        walk_u16(f, dir, &s->latched_count);
        walk_u8(f, dir, &s->count_latched);
        walk_u8(f, dir, &s->status_latched);
        walk_u8(f, dir, &s->status);
        walk_u8(f, dir, &s->read_state);
        walk_u8(f, dir, &s->write_state);
        walk_u8(f, dir, &s->write_latch);
        walk_u8(f, dir, &s->rw_mode);
        walk_u8(f, dir, &s->mode);
        walk_u8(f, dir, &s->bcd);
        walk_u8(f, dir, &s->gate);
        walk_i64(f, dir, &s->count_load_time);
        // Only channel 0 has a timer, so only its record carries these two extra values. On load
        // the working copy has inherited the pointer, so it takes the same branch.
        if (s->irq_timer) {
            walk_i64(f, dir, &s->next_transition_time);
            walk_timer(f, dir, s->irq_timer, timer_expire);
        }
    }
}

static void pit_state_save(StateStream *f, void *opaque)
{
    pit_state_walk(f, (PitDevice *)opaque, STATE_SAVE, nullptr);
}

static int pit_state_load(StateStream *f, void *opaque, int version)
{
    PitDevice *pit = (PitDevice *)opaque;
    if (version != 1)
        return -EINVAL;
    // Loading into a copy leaves the device untouched if the stream fails or a value is out of
    // range. The copy also carries over the timer and line pointers, which are not in the stream.
    PitDevice t = *pit;
    uint64_t timer_expire = ~(uint64_t)0;
    pit_state_walk(f, &t, STATE_LOAD, &timer_expire);
    if (stream_has_error(f))
        return -EIO;
    for (const PitCounter &c : t.channels) {
        // The count divides the elapsed ticks; the states index the byte order.
        if (c.count < 1 || c.count > 0x10000 || c.count_latched > 3 || c.read_state > 4 ||
            c.write_state > 4 || c.rw_mode > 3 || c.mode > 7)
            return -EINVAL;
    }
    *pit = t;
    // The expiry was only collected during the walk and is applied to the timer once the new state
    // has been accepted.
    walk_timer_apply(pit->channels[0].irq_timer, timer_expire);
    return 0;
}

static void pit_reset_all(void *opaque)
{
    PitDevice *pit = (PitDevice *)opaque;
    for (int i = 0; i < 3; i++) {
        PitCounter *s = &pit->channels[i];
        s->mode = 3;
        // Channels 0 and 1 start with the gate high; channel 2 starts low and waits for
        // pit_gate_change.
        s->gate = i != 2;
        pit_load_count(s, 0);
    }
}

// ---- Creation ---------------------------------------------------------------------
PitDevice *pit_create(uint32_t io_base, IrqLine *irq)
{
    PitDevice *pit = &pit_state;
    PitCounter *s = &pit->channels[0];
    s->irq_timer = vexa_new_timer(virtual_clock, pit_timer_expired, s);
    s->irq = irq;
    register_state_section("i8254", (int)io_base, 1, pit_state_save, pit_state_load, pit);
    reset_handler_add(pit_reset_all, pit);
    register_ioport_write(io_base, 4, 1, pit_port_write, pit);
    // Only three ports are readable, so with a base that is a multiple of 4 the read handler's
    // port & 3 stays within the channel array.
    register_ioport_read(io_base, 3, 1, pit_port_read, pit);
    // Must follow the timer and line setup above, because loading channel 0 sets the line and arms
    // the timer.
    pit_reset_all(pit);
    return pit;
}
