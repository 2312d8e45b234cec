// MAX7310 GPIO expander on an I2C bus
#include "hw/other_boards/max7310.h"

#include <cerrno>
#include <cstddef>

#include "hw/bus/i2c.h"
#include "hw/bus/irq.h"
#include "hw/bus/walk_narrow.h"
#include "vmstate/state_section.h"
#include "runtime/main_loop.h"

// Emulates an I2C chip with eight lines that each work as input or output. A send transfer carries
// a register number and then one data byte; a receive transfer returns the register selected last.
// The level field holds both kinds of line: input bits come from max7310_gpio_set, output bits
// from the output port register, and direction decides which of the two may set a bit. Changed
// outputs are passed on to the lines the board connected.
struct Max7310State {
    i2c_slave i2c;            // must stay first
    int32_t i2c_command_byte; // 1: the next byte written selects a register
    int32_t len;              // bytes written in this transfer
    uint8_t level;            // pin levels
    uint8_t direction;        // bit set: input
    uint8_t polarity;         // input inversion
    uint8_t status;           // timeout register
    uint8_t command;          // selected register
    IrqLine *handler[8];      // outputs, set by the board; not saved
    IrqLine **gpio_in;        // 8 inputs; not saved
};
static_assert(offsetof(Max7310State, i2c) == 0);

static void max7310_reset(Max7310State *s)
{
    // Drops the output levels and keeps the input ones, so it must run before direction turns all
    // lines into inputs.
    s->level &= s->direction;
    s->direction = 0xFF;
    s->polarity = 0xF0;
    s->status = 0x01;
    s->command = 0x00;
}

static int max7310_rx(i2c_slave *i2c)
{
    Max7310State *s = (Max7310State *)i2c;
    switch (s->command) {
    case 0: // input port
        // With the reset polarity of 0xF0, eight low lines read as 0xF0.
        return s->level ^ s->polarity;
    case 1: // output port
        return s->level & ~s->direction;
    case 2: // polarity inversion
        return s->polarity;
    case 3: // configuration
        return s->direction;
    case 4: // timeout
        return s->status;
    }
    return 0xFF;
}

static int max7310_tx(i2c_slave *i2c, uint8_t data)
{
    Max7310State *s = (Max7310State *)i2c;
    // len was cleared at the last bus event, so the register number and one data byte pass, and a
    // third byte is turned down with 1.
    if (s->len++ > 1)
        return 1;
    if (s->i2c_command_byte) {
        s->command = data;
        s->i2c_command_byte = 0;
        return 0;
    }
    switch (s->command) {
    case 0: // input port
        break;
    case 1: { // output port
        uint8_t diff = (uint8_t)((data ^ s->level) & ~s->direction);
        for (int line = 0; line < 8; line++)
            if (diff & (1 << line))
                irq_line_set(s->handler[line], (data >> line) & 1);
        s->level = (uint8_t)((s->level & s->direction) | (data & ~s->direction));
        break;
    }
    case 2: // polarity inversion
        s->polarity = data;
        break;
    case 3: // configuration
        // Lines that switch direction have their level cleared; going from 0xFF to 0xFE clears bit
        // 0. This needs the old direction, so it comes before the assignment.
        s->level &= (uint8_t)~(data ^ s->direction);
        s->direction = data;
        break;
    case 4: // timeout
        s->status = data;
        break;
    default:
        return 1;
    }
    return 0;
}

static void max7310_event(i2c_slave *i2c, int event)
{
    Max7310State *s = (Max7310State *)i2c;
    // Each event restarts the byte count, but only a send start expects a register number; command
    // carries over into a following receive.
    s->len = 0;
    if (event == I2C_START_SEND)
        s->i2c_command_byte = 1;
}

static void max7310_gpio_set(void *opaque, int line, int level)
{
    Max7310State *s = (Max7310State *)opaque;
    if (line < 0 || line > 7)
        hardware_error("bad GPIO line");
    if (!(s->direction & (1 << line)))
        return; // an output: the chip drives it
    if (level)
        s->level |= (uint8_t)(1 << line);
    else
        s->level &= (uint8_t)~(1 << line);
}

IrqLine **max7310_gpio_in(DeviceState *dev)
{
    return ((Max7310State *)dev)->gpio_in;
}

void max7310_gpio_out_set(DeviceState *dev, int line, IrqLine *handler)
{
    Max7310State *s = (Max7310State *)dev;
    if (line < 0 || line > 7)
        hardware_error("bad GPIO line");
    // Only stored here; the line is driven once an output port write changes its level.
    s->handler[line] = handler;
}

static void max7310_state_walk(StateStream *f, Max7310State *s, StateDir dir)
{
    // This order is the stream layout; the bus state follows it in both save and load.
    walk_i32(f, dir, &s->i2c_command_byte);
    walk_i32(f, dir, &s->len);
    walk_u8(f, dir, &s->level);
    walk_u8(f, dir, &s->direction);
    walk_u8(f, dir, &s->polarity);
    walk_u8(f, dir, &s->status);
    walk_u8(f, dir, &s->command);
}

static void max7310_state_save(StateStream *f, void *opaque)
{
    Max7310State *s = (Max7310State *)opaque;
    max7310_state_walk(f, s, STATE_SAVE);
    i2c_slave_state_save(f, &s->i2c);
}

static int max7310_state_load(StateStream *f, void *opaque, int version)
{
    Max7310State *s = (Max7310State *)opaque;
    if (version != 0)
        return -EINVAL;
    max7310_state_walk(f, s, STATE_LOAD);
    i2c_slave_state_load(f, &s->i2c);
    return 0;
}

static int max7310_init(i2c_slave *i2c)
{
    Max7310State *s = (Max7310State *)i2c;
    s->gpio_in = irq_lines_new(max7310_gpio_set, s, 8);
    max7310_reset(s);
    register_state_section("max7310", -1, 0, max7310_state_save, max7310_state_load, s);
    return 0;
}

static I2cSlaveDescriptor max7310_descriptor = {
    .vdev = {.name = "max7310", .size = sizeof(Max7310State)},
    .init = max7310_init,
    .event = max7310_event,
    .recv = max7310_rx,
    .send = max7310_tx,
};

void max7310_register(void)
{
    i2c_register_slave_descriptor(&max7310_descriptor);
}
