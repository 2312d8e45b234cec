// MAX1110 / MAX1111 serial ADCs on an SSI bus
#include "hw/other_boards/max111x.h"

#include <cassert>
#include <cerrno>
#include <cstddef>

#include "hw/bus/irq.h"
#include "hw/bus/ssi.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"

// Emulates serial 8-bit converters with 4 or 8 inputs that answer over SSI. A byte with the START
// bit set runs a whole conversion at once from the stored input levels, leaves the result split
// over two bytes and raises the interrupt; the next two transfers shift those bytes out. A control
// byte without PD1 powers the part down, and transfers then return 0. Saving and loading share one
// walk routine, which keeps the field order the same both ways.
struct Max111xState {
    SSISlave ssidev;          // must stay first
    IrqLine *interrupt;       // conversion done; never lowered
    uint8_t tb1;              // last accepted control byte, 0 = powered down
    uint8_t rb2, rb3;         // result bytes
    int cycle;                // transfers since the control byte; not saved
    uint8_t input[8];         // input levels
    int32_t inputs;           // 4 or 8
    int32_t com;              // level of the common input
};
static_assert(offsetof(Max111xState, ssidev) == 0);

// Control byte bits.
enum {
    CB_PD1 = 1 << 1,
    CB_SGL = 1 << 2,
    CB_UNI = 1 << 3,
    CB_START = 1 << 7,
};

static void max111x_control_step(Max111xState *s, uint32_t value)
{
    // Bytes without START change nothing here, so the host can send 0 while it collects a result.
    // A START byte in the middle of a result restarts the count.
    if (!(value & CB_START))
        return;
    s->cycle = 0;
    if (!(value & CB_PD1)) {
        s->tb1 = 0;
        return;
    }
    s->tb1 = (uint8_t)value;
    // Bit 6 is the lowest channel bit: on the 8-input part 0x9E gives (9 & 3) * 2 + 0 = channel 2.
    int channel;
    if (s->inputs == 8)
        channel = ((value >> 4) & 3) * 2 + ((value >> 6) & 1);
    else
        channel = ((value >> 5) & 1) * 2 + ((value >> 6) & 1);
    // The difference wraps modulo 256. In differential mode channel ^ 1 is the other input of the
    // pair, so 2 goes with 3.
    uint8_t m;
    if (value & CB_SGL)
        m = (uint8_t)(s->input[channel] - s->com);
    else
        m = (uint8_t)(s->input[channel] - s->input[channel ^ 1]);
    if (!(value & CB_UNI))
        m ^= 0x80;
    // The 8 bits go out behind two zero bits: 0xD3 gives rb2 = 0x34 and rb3 = 0xC0.
    s->rb2 = m >> 2;
    s->rb3 = (uint8_t)((m << 6) & 0xC0);
    irq_line_raise(s->interrupt);
}

static uint32_t max111x_transfer(SSISlave *dev, uint32_t value)
{
    Max111xState *s = (Max111xState *)dev;
    max111x_control_step(s, value);
    if (!s->tb1)
        return 0;
    // The control byte's own transfer sees cycle 0 and returns 0; the result follows in the second
    // and third transfers.
    switch (s->cycle++) {
    case 1:
        return s->rb2;
    case 2:
        return s->rb3;
    default:
        return 0;
    }
}

static void max111x_state_walk(StateStream *f, Max111xState *s, StateDir dir)
{
    walk_u8(f, dir, &s->tb1);
    walk_u8(f, dir, &s->rb2);
    walk_u8(f, dir, &s->rb3);
    walk_i32(f, dir, &s->inputs);
    walk_i32(f, dir, &s->com);
}

static void max111x_state_save(StateStream *f, void *opaque)
{
    Max111xState *s = (Max111xState *)opaque;
    max111x_state_walk(f, s, STATE_SAVE);
    walk_bytes(f, STATE_SAVE, s->input, s->inputs);
}

static int max111x_state_load(StateStream *f, void *opaque, int version)
{
    Max111xState *s = (Max111xState *)opaque;
    if (version != 0)
        return -EINVAL;
    Max111xState t = *s;
    max111x_state_walk(f, &t, STATE_LOAD);
    // The count must match before it serves as the length of the input array. Everything goes into
    // the copy t, so a refused load leaves the device as it was.
    if (t.inputs != s->inputs)
        return -EINVAL;
    walk_bytes(f, STATE_LOAD, t.input, t.inputs);
    if (stream_has_error(f))
        return -EIO;
    *s = t;
    return 0;
}

static int max111x_init(SSISlave *dev, int inputs)
{
    Max111xState *s = (Max111xState *)dev;
    vdev_declare_gpio_out(&s->ssidev.qdev, &s->interrupt, 1);
    s->inputs = inputs;
    for (int i = 0; i < 8; i++)
        s->input[i] = (uint8_t)(0xF0 - 0x10 * i);
    s->com = 0;
    register_state_section("max111x", -1, 0, max111x_state_save, max111x_state_load, s);
    return 0;
}

static int max1110_init(SSISlave *dev) { return max111x_init(dev, 8); }
static int max1111_init(SSISlave *dev) { return max111x_init(dev, 4); }

void max111x_input_set(DeviceState *dev, int line, int value)
{
    Max111xState *s = (Max111xState *)dev;
    assert(line >= 0 && line < s->inputs);
    // Cut to 8 bits. A result already latched stays the same until the next control byte.
    s->input[line] = (uint8_t)value;
}

static SsiSlaveDescriptor max1110_descriptor = {
    .vdev = {.name = "max1110", .size = sizeof(Max111xState)},
    .init = max1110_init,
    .transfer = max111x_transfer,
};

static SsiSlaveDescriptor max1111_descriptor = {
    .vdev = {.name = "max1111", .size = sizeof(Max111xState)},
    .init = max1111_init,
    .transfer = max111x_transfer,
};

void max111x_register(void)
{
    ssi_slave_kind_register(&max1110_descriptor);
    ssi_slave_kind_register(&max1111_descriptor);
}
