// ADS7846 touchscreen controller on an SSI bus
#include "hw/other_boards/ads7846.h"

#include <cerrno>
#include <cstddef>

#include "hw/bus/irq.h"
#include "hw/bus/ssi.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/input.h"

// Models a touchscreen converter: pointer events store readings in input[], and the bus master
// fetches them with pairs of transfers. A control byte picks an input and latches its value in
// output; the next transfer returns that value again and ends the cycle. The interrupt line
// reports the pen separately, changing when it goes down or up.
struct Ads7846State {
    SSISlave ssidev;          // must stay first
    IrqLine *interrupt;       // pen line: low while the pen is down
    int32_t input[8];         // conversion results, 12 bits
    int pressure;             // 0 or 1; not saved
    int32_t noise;            // 0-7, stepped by every conversion
    int32_t cycle;            // 0 waiting for a control byte, 1 converting
    int32_t output;           // value every transfer returns
};
static_assert(offsetof(Ads7846State, ssidev) == 0);

// Control byte bits.
enum {
    CB_MODE = 1 << 3,         // 8-bit conversion
    CB_START = 1 << 7,
};

// Inputs by number.
enum { IN_TEMP0 = 0, IN_X = 1, IN_VBAT = 2, IN_Z1 = 3, IN_Z2 = 4, IN_Y = 5, IN_VAUX = 6, IN_TEMP1 = 7 };

static uint32_t ads7846_transfer(SSISlave *dev, uint32_t value)
{
    Ads7846State *s = (Ads7846State *)dev;
    switch (s->cycle) {
    case 0:
        // Without the start bit the byte is no command: the previous output is returned and the
        // cycle doesn't advance.
        if (!(value & CB_START))
            break;
        s->output = s->input[(value >> 4) & 7];
        // Jitter on the analogue inputs, as a real panel shows.
        s->noise = (s->noise + 3) & 7;
        switch ((value >> 4) & 7) {
        case IN_X: s->output += s->noise ^ 2; break;
        case IN_Z1: s->output += s->noise; break;
        case IN_Z2: s->output += s->noise ^ 7; break;
        case IN_Y: s->output += s->noise ^ 5; break;
        }
        // Keeps the top 8 of 12 bits: 2000 becomes 125.
        if (value & CB_MODE)
            s->output >>= 4;
        s->cycle = 1;
        break;
    case 1:
        s->cycle = 0;
        break;
    }
    return (uint32_t)s->output;
}

static void ads7846_touch(void *opaque, int x, int y, int z, int buttons)
{
    Ads7846State *s = (Ads7846State *)opaque;
    if (buttons) {
        // Mirrors the X axis: x = 0 ends up as 3759 and x = 0x7FFF as 290.
        x = 0x7FFF - x;
        s->input[IN_X] = 290 + ((3470 * x) >> 15);
        s->input[IN_Z1] = 600;
        // Uses the IN_X just computed, so it must come after it. At 290 the result is 620, at 3759
        // it is 601.
        s->input[IN_Z2] = 600 + 6000 / s->input[IN_X];
        s->input[IN_Y] = 200 + ((3450 * y) >> 15);
    }
    // True just when the pen state changes, so dragging moves the readings without setting the
    // line again. After release the last position stays readable.
    if (s->pressure == !buttons) {
        s->pressure = !!buttons;
        irq_line_set(s->interrupt, s->pressure == 0);
    }
}

static void ads7846_state_walk(StateStream *f, Ads7846State *s, StateDir dir)
{
    for (int i = 0; i < 8; i++)
        walk_i32(f, dir, &s->input[i]);
    walk_i32(f, dir, &s->noise);
    walk_i32(f, dir, &s->cycle);
    walk_i32(f, dir, &s->output);
}

static void ads7846_state_save(StateStream *f, void *opaque)
{
    ads7846_state_walk(f, (Ads7846State *)opaque, STATE_SAVE);
}

static int ads7846_state_load(StateStream *f, void *opaque, int version)
{
    Ads7846State *s = (Ads7846State *)opaque;
    if (version != 0)
        return -EINVAL;
    // Loads into a copy, so a failed read leaves the running device as it was.
    Ads7846State t = *s;
    ads7846_state_walk(f, &t, STATE_LOAD);
    if (stream_has_error(f))
        return -EIO;
    *s = t;
    // The pen state isn't in the image, so a load starts with the pen up and drives the line high
    // to match.
    s->pressure = 0;
    irq_line_set(s->interrupt, 1);
    return 0;
}

static int ads7846_init(SSISlave *dev)
{
    Ads7846State *s = (Ads7846State *)dev;
    vdev_declare_gpio_out(&s->ssidev.qdev, &s->interrupt, 1);
    s->input[IN_TEMP0] = 2000;
    s->input[IN_VBAT] = 2000;
    s->input[IN_VAUX] = 2000;
    s->input[IN_TEMP1] = 3000;
    mouse_handler_add(ads7846_touch, s, 1, "VEXA ADS7846-driven Touchscreen");
    irq_line_set(s->interrupt, s->pressure == 0);
    register_state_section("ads7846", -1, 0, ads7846_state_save, ads7846_state_load, s);
    return 0;
}

static SsiSlaveDescriptor ads7846_descriptor = {
    .vdev = {.name = "ads7846", .size = sizeof(Ads7846State)},
    .init = ads7846_init,
    .transfer = ads7846_transfer,
};

void ads7846_register(void)
{
    ssi_slave_kind_register(&ads7846_descriptor);
}
