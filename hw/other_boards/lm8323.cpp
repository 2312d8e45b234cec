// LM8323 keypad controller on an I2C bus
#include "hw/other_boards/lm8323.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "hw/bus/i2c.h"
#include "hw/bus/irq.h"
#include "hw/bus/walk_narrow.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

enum { FIFO_SIZE = 16, PWM_WORDS = 256, PWM_SAVED_WORDS = 512 };

struct Lm8323State {
    i2c_slave i2c;            // must stay first
    int i2c_dir;              // 0 receive, 1 send
    int i2c_cycle;            // byte index within the transfer
    int reg;                  // current command, -1 once it takes no more bytes
    IrqLine *nirq;            // active low: driven with !status
    uint16_t model;           // 0x8323; not saved
    IrqLine *mux_out;         // not saved
    uint8_t config;
    uint8_t status;           // INT_* below
    uint8_t acttime;
    uint8_t error;            // ERR_* below
    uint8_t clock;
    uint16_t gpio_pull, gpio_mask, gpio_dir, gpio_level;
    uint8_t dbnctime;
    uint8_t size;             // keypad rows (high nibble) and columns (low)
    int fifo_start;           // 0-15
    int fifo_len;             // 0-16
    uint8_t fifo[FIFO_SIZE];  // key number, bit 7 pressed
    uint16_t pwm_file[PWM_WORDS];
    uint8_t pwm_faddr;        // script word being written
    uint8_t pwm_addr[3];      // engine start addresses
    ClockTimer *pwm_timer[3]; // no output is generated
};
static_assert(offsetof(Lm8323State, i2c) == 0);

enum { INT_KEYPAD = 0x01, INT_ERROR = 0x08, INT_NOINIT = 0x10 };
enum { ERR_BADPAR = 0x01, ERR_CMDUNK = 0x02, ERR_FIFOOVR = 0x40 };

static void lm_kbd_irq_update(Lm8323State *s)
{
    irq_line_set(s->nirq, !s->status);
}

static void lm_kbd_gpio_update(Lm8323State *s) {}

static void lm_kbd_reset(void *opaque)
{
    Lm8323State *s = (Lm8323State *)opaque;
    s->config = 0x80;
    s->status = INT_NOINIT;
    s->acttime = 125;
    s->dbnctime = 3;
    s->size = 0x33;
    s->clock = 0x08;
    lm_kbd_irq_update(s);
    lm_kbd_gpio_update(s);
}

static void lm_kbd_error(Lm8323State *s, int err)
{
    s->error |= (uint8_t)err;
    s->status |= INT_ERROR;
    lm_kbd_irq_update(s);
}

static void lm_kbd_pwm_tick(void *opaque) {}

void lm832x_key_event(DeviceState *dev, int key, int state)
{
    Lm8323State *s = (Lm8323State *)dev;
    if ((s->status & INT_ERROR) && (s->error & ERR_FIFOOVR))
        return;
    if (s->fifo_len >= FIFO_SIZE) {
        lm_kbd_error(s, ERR_FIFOOVR);
        return;
    }
    s->fifo[(s->fifo_start + s->fifo_len) % FIFO_SIZE] = (uint8_t)(key | (state << 7));
    s->fifo_len++;
    s->status |= INT_KEYPAD;
    lm_kbd_irq_update(s);
}

static uint8_t lm_kbd_read(Lm8323State *s, int reg, int byte)
{
    int ret;
    switch (reg) {
    case 0x80: // read ID
        ret = 0x0400;
        break;
    case 0x82: // read interrupt
        ret = s->status;
        if (!(s->status & INT_NOINIT)) {
            s->status = 0;
            lm_kbd_irq_update(s);
        }
        break;
    case 0x87: // read port select
        ret = s->gpio_dir;
        break;
    case 0x88: // read port state
        ret = s->gpio_mask;
        break;
    case 0x89: // read FIFO
        if (s->fifo_len < 2)
            return 0;
        s->fifo_start = (s->fifo_start + 1) % FIFO_SIZE;
        s->fifo_len--;
        ret = s->fifo[s->fifo_start];
        break;
    case 0x8A: // repeat read FIFO
        if (byte >= s->fifo_len)
            return 0;
        return s->fifo[(s->fifo_start + byte) % FIFO_SIZE];
    case 0x8C: // read error
        ret = s->error;
        break;
    case 0x8E: // read rotator
        ret = 0;
        break;
    case 0x91: // read key size
        ret = s->size;
        break;
    case 0x92: // read configuration
        ret = s->config & 0x0F;
        break;
    case 0x94: // read clock
        ret = (s->clock & 0xFC) | 2;
        break;
    default:
        lm_kbd_error(s, ERR_CMDUNK);
        fprintf(stderr, "%s: unknown command %02x\n", "lm_kbd_read", reg);
        return 0;
    }
    // Values go out least significant byte first; past the value the bus reads 0.
    return byte < 4 ? (uint8_t)(ret >> (byte << 3)) : 0;
}

// A PWM script address: an engine in bits 0-1 and a word below 60.
static int lm_kbd_pwm_address_valid(uint8_t value)
{
    return (value & 3) && (value >> 2) <= 59;
}

static void lm_kbd_write(Lm8323State *s, int reg, int byte, uint8_t value)
{
    switch (reg) {
    case 0x81: // write configuration
        s->config = value;
        if (value & ((1 << 1) | (1 << 3)))
            irq_line_set(s->mux_out, 0);
        s->status = 0;
        lm_kbd_irq_update(s);
        s->fifo_len = 0;
        s->reg = -1;
        break;
    case 0x83: // reset
        if (value == 0xAA)
            lm_kbd_reset(s);
        else
            lm_kbd_error(s, ERR_BADPAR);
        s->reg = -1;
        break;
    case 0x84: // write pull-down
        if (!byte) {
            s->gpio_pull = value;
        } else {
            s->gpio_pull |= (uint16_t)(value << 8);
            lm_kbd_gpio_update(s);
            s->reg = -1;
        }
        break;
    case 0x85: // write port select
        if (!byte) {
            s->gpio_dir = value;
        } else {
            s->gpio_dir |= (uint16_t)(value << 8);
            lm_kbd_gpio_update(s);
            s->reg = -1;
        }
        break;
    case 0x86: // write port state
        if (!byte) {
            s->gpio_mask = value;
        } else {
            s->gpio_mask |= (uint16_t)(value << 8);
            lm_kbd_gpio_update(s);
            s->reg = -1;
        }
        break;
    case 0x8B: // set active time
        s->acttime = value;
        s->reg = -1;
        break;
    case 0x8F: // set debounce
        s->dbnctime = value;
        s->reg = -1;
        if (!value)
            lm_kbd_error(s, ERR_BADPAR);
        break;
    case 0x90: { // set key size
        s->size = value;
        s->reg = -1;
        int cols = value & 0x0F, rows = value >> 4;
        if (cols < 3 || cols > 12 || rows < 3 || rows > 8)
            lm_kbd_error(s, ERR_BADPAR);
        break;
    }
    case 0x93: // write clock
        s->clock = value;
        s->reg = -1;
        if ((value & 3) == 1 || (value & 3) == 2) {
            lm_kbd_error(s, ERR_BADPAR);
            fprintf(stderr, "%s: invalid clock setting in RCPWM\n", "lm_kbd_write");
        }
        break;
    case 0x95: // PWM write
        if (byte == 0) {
            if (!lm_kbd_pwm_address_valid(value)) {
                lm_kbd_error(s, ERR_BADPAR);
                s->reg = -1;
                break;
            }
            s->pwm_faddr = value;
            s->pwm_file[s->pwm_faddr] = 0;
        } else if (byte == 1) {
            s->pwm_file[s->pwm_faddr] |= (uint16_t)(value << 8);
        } else {
            s->pwm_file[s->pwm_faddr] |= value;
            s->reg = -1;
        }
        break;
    case 0x96: // start PWM
        s->reg = -1;
        if (lm_kbd_pwm_address_valid(value))
            s->pwm_addr[(value & 3) - 1] = value >> 2;
        else
            lm_kbd_error(s, ERR_BADPAR);
        break;
    case 0x97: // stop PWM
        s->reg = -1;
        if (value & 3)
            vexa_cancel_timer(s->pwm_timer[(value & 3) - 1]);
        else
            lm_kbd_error(s, ERR_BADPAR);
        break;
    case -1: // the command took all its bytes
        lm_kbd_error(s, ERR_BADPAR);
        break;
    default:
        lm_kbd_error(s, ERR_CMDUNK);
        fprintf(stderr, "%s: unknown command %02x\n", "lm_kbd_write", reg);
        break;
    }
}

static void lm_i2c_event(i2c_slave *i2c, int event)
{
    Lm8323State *s = (Lm8323State *)i2c;
    switch (event) {
    case I2C_START_RECV:
    case I2C_START_SEND:
        s->i2c_cycle = 0;
        s->i2c_dir = event;
        break;
    }
}

static int lm_i2c_rx(i2c_slave *i2c)
{
    Lm8323State *s = (Lm8323State *)i2c;
    return lm_kbd_read(s, s->reg, s->i2c_cycle++);
}

static int lm_i2c_tx(i2c_slave *i2c, uint8_t data)
{
    Lm8323State *s = (Lm8323State *)i2c;
    if (!s->i2c_cycle)
        s->reg = data;
    else
        lm_kbd_write(s, s->reg, s->i2c_cycle - 1, data);
    s->i2c_cycle++;
    return 0;
}

// reg goes out as one byte; 0xFF stands for -1 (no command takes it).
static void walk_reg(StateStream *f, StateDir dir, int *reg)
{
    uint8_t b = (uint8_t)*reg;
    walk_u8(f, dir, &b);
    *reg = b == 0xFF ? -1 : b;
}

static void lm8323_state_walk(StateStream *f, Lm8323State *s, StateDir dir, uint64_t timers[3])
{
    walk_int_u8(f, dir, &s->i2c_dir);
    walk_int_u8(f, dir, &s->i2c_cycle);
    walk_reg(f, dir, &s->reg);
    walk_u8(f, dir, &s->config);
    walk_u8(f, dir, &s->status);
    walk_u8(f, dir, &s->acttime);
    walk_u8(f, dir, &s->error);
    walk_u8(f, dir, &s->clock);
    walk_u16(f, dir, &s->gpio_pull);
    walk_u16(f, dir, &s->gpio_mask);
    walk_u16(f, dir, &s->gpio_dir);
    walk_u16(f, dir, &s->gpio_level);
    walk_u8(f, dir, &s->dbnctime);
    walk_u8(f, dir, &s->size);
    walk_int_u8(f, dir, &s->fifo_start);
    walk_int_u8(f, dir, &s->fifo_len);
    walk_bytes(f, dir, s->fifo, FIFO_SIZE);
    // The section has room for twice the script memory: the rest goes out as
    // zeros and is skipped on load.
    for (int i = 0; i < PWM_SAVED_WORDS; i++) {
        uint16_t zero = 0;
        walk_u16(f, dir, i < PWM_WORDS ? &s->pwm_file[i] : &zero);
    }
    walk_u8(f, dir, &s->pwm_faddr);
    walk_bytes(f, dir, s->pwm_addr, 3);
    for (int i = 0; i < 3; i++)
        walk_timer(f, dir, s->pwm_timer[i], &timers[i]);
}

static void lm8323_state_save(StateStream *f, void *opaque)
{
    Lm8323State *s = (Lm8323State *)opaque;
    uint64_t unused[3];
    i2c_slave_state_save(f, &s->i2c);
    lm8323_state_walk(f, s, STATE_SAVE, unused);
}

static int lm8323_state_load(StateStream *f, void *opaque, int version)
{
    Lm8323State *s = (Lm8323State *)opaque;
    if (version != 0)
        return -EINVAL;
    // The slave reselects itself on the bus, so its address goes into the record itself.
    i2c_slave_state_load(f, &s->i2c);
    Lm8323State t = *s;
    uint64_t timers[3];
    lm8323_state_walk(f, &t, STATE_LOAD, timers);
    if (stream_has_error(f))
        return -EIO;
    if (t.fifo_start >= FIFO_SIZE || t.fifo_len > FIFO_SIZE)
        return -EINVAL;
    *s = t;
    for (int i = 0; i < 3; i++)
        walk_timer_apply(s->pwm_timer[i], timers[i]);
    lm_kbd_irq_update(s);
    return 0;
}

static int lm8323_init(i2c_slave *i2c)
{
    Lm8323State *s = (Lm8323State *)i2c;
    s->model = 0x8323;
    for (int i = 0; i < 3; i++)
        s->pwm_timer[i] = vexa_new_timer(virtual_clock, lm_kbd_pwm_tick, s);
    vdev_declare_gpio_out(&s->i2c.qdev, &s->nirq, 1);
    lm_kbd_reset(s);
    reset_handler_add(lm_kbd_reset, s);
    register_state_section("LM8323", -1, 0, lm8323_state_save, lm8323_state_load, s);
    return 0;
}

static I2cSlaveDescriptor lm8323_descriptor = {
    .vdev = {.name = "lm8323", .size = sizeof(Lm8323State)},
    .init = lm8323_init,
    .event = lm_i2c_event,
    .recv = lm_i2c_rx,
    .send = lm_i2c_tx,
};

void lm8323_register(void)
{
    i2c_register_slave_descriptor(&lm8323_descriptor);
}
