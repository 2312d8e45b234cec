// TSC2005 touchscreen controller on SPI words
#include "hw/other_boards/tsc2005.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "hw/bus/irq.h"
#include "hw/bus/walk_narrow.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/input.h"
#include "runtime/main_loop.h"

struct Tsc2005State {
    IrqLine *pint;            // pen-down / data-available output
    ClockTimer *timer;        // conversion delay, virtual clock
    uint16_t model;           // 0x2005; not saved
    int x, y;                 // pointer position, 0-0x7FFF
    int pressure;             // 0 or 1
    int state;                // byte position in a transfer, 0-2
    int reg;                  // register of the access, 0-15
    int irq;                  // last level sent on pint
    int command;              // 1 read, 0 write
    uint16_t data;            // data phase of the access
    uint16_t dav;             // data-available bits
    int busy;                 // a conversion runs (the timer is armed)
    int enabled;              // touchscreen sense on
    int host_mode;
    int function;             // running conversion 0-15, -1 none
    int nextfunction;         // 0-15
    int precision, nextprecision;   // 1: 12-bit results, 0: 10-bit
    int filter;               // CFR2 bits 0-13
    int pin_func;             // CFR2 bits 14-15: what the line shows
    int timing[2];            // CFR0 bits 0-12, CFR1
    int noise;                // stepped by the Y reads
    int reset;                // status bit 7 after the first status read
    int pdst;
    int pnd0;
    uint16_t temp_thr[2];
    uint16_t aux_thr[2];
    int tr[8];                // pointer-to-panel transform; tr[2], tr[6] never 0
};

// Data-available bits each conversion function sets.
static const uint16_t mode_regs[16] = {
    0xF000, // X, Y, Z scan
    0xC000, // X, Y scan
    0x8000, // X
    0x4000, // Y
    0x3000, // Z
    0x0800, // AUX
    0x0400, // TEMP1
    0x0200, // TEMP2
    0x0800, // AUX scan
    0x0040, // X test
    0x0020, // Y test
    0x0080, // short-circuit test
    0x0000, 0x0000, 0x0000, 0x0000,
};

static void tsc2005_pin_update(Tsc2005State *s);

static void tsc2005_stop_conversion(Tsc2005State *s)
{
    vexa_cancel_timer(s->timer);
    s->busy = 0;
}

static void tsc2005_sense_set(Tsc2005State *s, int enabled, const char *who)
{
    if (enabled == s->enabled)
        return;
    s->enabled = enabled;
    fprintf(stderr, "%s: touchscreen sense %sabled\n", who, enabled ? "en" : "dis");
    if (!enabled)
        tsc2005_stop_conversion(s);
}

static uint16_t tsc2005_read(Tsc2005State *s, int reg)
{
    int shift = s->precision ? 4 : 6;
    uint16_t ret;
    switch (reg) {
    case 0: // X
        s->dav &= ~0x8000;
        return (uint16_t)((((s->y * s->tr[0] - s->x * s->tr[1]) / s->tr[2] + s->tr[3]) >> shift) +
                          (s->noise & 3));
    case 1: // Y
        s->noise++;
        s->dav &= ~0x4000;
        return (uint16_t)((((s->y * s->tr[4] - s->x * s->tr[5]) / s->tr[6] + s->tr[7]) >> shift) ^
                          (s->noise & 3));
    case 2: // Z1
        s->dav &= 0xDFFF;
        return (uint16_t)((((400 - (s->x >> 7) + s->pressure * 1024) * 16) >> shift) -
                          (s->noise & 3));
    case 3: // Z2
        s->dav &= 0xEFFF;
        return (uint16_t)((((4000 + (s->y >> 7) - s->pressure * 1024) * 16) >> shift) |
                          (s->noise & 3));
    case 4: // AUX
        s->dav &= ~0x0800;
        return s->precision ? 700 : 175;
    case 5: // TEMP1
        s->dav &= ~0x0400;
        return (uint16_t)((s->precision ? 1264 : 316) - (s->noise & 5));
    case 6: // TEMP2
        s->dav &= ~0x2200;
        return (uint16_t)((s->precision ? 1531 : 382) ^ (s->noise & 3));
    case 7: // status
        ret = (uint16_t)(s->dav | (s->reset << 7) | (s->pdst << 2));
        s->dav &= ~0x00E0;
        s->reset = 1;
        return ret;
    case 8: // AUX high threshold
        return s->aux_thr[1];
    case 9: // AUX low threshold
        return s->aux_thr[0];
    case 10: // TEMP high threshold
        return s->temp_thr[1];
    case 11: // TEMP low threshold
        return s->temp_thr[0];
    case 12: // CFR0
        return (uint16_t)((s->pressure << 15) | ((!s->busy) << 14) | (s->nextprecision << 13) |
                          s->timing[0]);
    case 13: // CFR1
        return (uint16_t)s->timing[1];
    case 14: // CFR2
        return (uint16_t)((s->pin_func << 14) | s->filter);
    case 15: // function select status
        return s->function >= 0 ? (uint16_t)(1 << s->function) : 0;
    }
    return 0xFFFF;
}

static void tsc2005_write(Tsc2005State *s, int reg, uint16_t data)
{
    switch (reg) {
    case 8: // AUX high threshold
        s->aux_thr[1] = data;
        break;
    case 9: // AUX low threshold
        s->aux_thr[0] = data;
        break;
    case 10: // TEMP high threshold
        s->temp_thr[1] = data;
        break;
    case 11: // TEMP low threshold
        s->temp_thr[0] = data;
        break;
    case 12: // CFR0
        s->host_mode = data >> 15;
        tsc2005_sense_set(s, !(data & 0x4000), "tsc2005_write");
        s->nextprecision = (data >> 13) & 1;
        s->timing[0] = data & 0x1FFF;
        if ((s->timing[0] >> 11) == 3)
            fprintf(stderr, "%s: illegal conversion clock setting\n", "tsc2005_write");
        break;
    case 13: // CFR1
        s->timing[1] = data & 0x0F07;
        break;
    case 14: // CFR2
        s->pin_func = (data >> 14) & 3;
        s->filter = data & 0x3FFF;
        break;
    default: // 0-7 and 15 are results and status
        fprintf(stderr, "%s: write into read-only register %x\n", "tsc2005_write", reg);
        break;
    }
}

static void tsc2005_pin_update(Tsc2005State *s)
{
    int level = 0;
    switch (s->pin_func) {
    case 0:
        level = !s->pressure && !!s->dav;
        break;
    case 1:
    case 3:
        level = !s->dav;
        break;
    case 2:
        level = !s->pressure;
        break;
    }
    if (level != s->irq) {
        s->irq = level;
        irq_line_set(s->pint, level);
    }

    switch (s->nextfunction) {
    case 0: // X, Y, Z scan
    case 1: // X, Y scan
        if (!s->host_mode && s->dav)
            s->enabled = 0;
        if (!s->pressure)
            return;
        break;
    case 2: // X
    case 3: // Y
    case 4: // Z
        if (!s->pressure)
            return;
        [[fallthrough]];
    case 5: // AUX
    case 6: // TEMP1
    case 7: // TEMP2
    case 9: // X test
    case 10: // Y test
    case 11: // short-circuit test
        if (s->dav)
            s->enabled = 0;
        break;
    case 8: // AUX scan
        break;
    default:
        return;
    }

    if (!s->enabled || s->busy)
        return;
    s->busy = 1;
    s->precision = s->nextprecision;
    s->function = s->nextfunction;
    s->pdst = !s->pnd0;
    vexa_arm_timer(s->timer, vexa_read_clock(virtual_clock) + ticks_per_second / 128);
}

static void tsc2005_reset(void *opaque)
{
    Tsc2005State *s = (Tsc2005State *)opaque;
    s->state = 0;
    s->pin_func = 0;
    s->enabled = 0;
    tsc2005_stop_conversion(s);
    s->nextprecision = 0;
    s->nextfunction = 0;
    s->timing[0] = 0;
    s->timing[1] = 0;
    s->irq = 0;
    s->dav = 0;
    s->reset = 0;
    s->pdst = 1;
    s->pnd0 = 0;
    s->function = -1;
    s->temp_thr[0] = 0x000;
    s->temp_thr[1] = 0xFFF;
    s->aux_thr[0] = 0x000;
    s->aux_thr[1] = 0xFFF;
    tsc2005_pin_update(s);
}

static uint8_t tsc2005_txrx_word(Tsc2005State *s, uint8_t value)
{
    uint8_t ret = 0;
    switch (s->state++) {
    case 0:
        if (value & 0x80) { // command
            if (value & (1 << 1)) {
                tsc2005_reset(s);
            } else {
                s->nextfunction = (value >> 3) & 0xF;
                s->nextprecision = (value >> 2) & 1;
                tsc2005_sense_set(s, !(value & 1), "tsc2005_txrx_word");
                tsc2005_pin_update(s);
            }
            s->state = 0;
        } else if (value) { // register access
            s->reg = (value >> 3) & 0xF;
            s->pnd0 = (value >> 1) & 1;
            s->command = value & 1;
            if (s->command) {
                s->data = tsc2005_read(s, s->reg);
                tsc2005_pin_update(s);
            } else {
                s->data = 0;
            }
        } else {
            s->state = 0;
        }
        break;
    case 1:
        if (s->command)
            ret = (uint8_t)(s->data >> 8);
        else
            s->data |= (uint16_t)(value << 8);
        break;
    case 2:
        if (s->command) {
            ret = (uint8_t)s->data;
        } else {
            s->data |= value;
            tsc2005_write(s, s->reg, s->data);
            tsc2005_pin_update(s);
        }
        s->state = 0;
        break;
    }
    return ret;
}

uint32_t tsc2005_transfer(Tsc2005State *s, uint32_t value, int len)
{
    uint32_t ret = 0;
    len &= ~7;
    while (len > 0) {
        len -= 8;
        ret |= (uint32_t)tsc2005_txrx_word(s, (uint8_t)(value >> len)) << len;
    }
    return ret;
}

static void tsc2005_timer_tick(void *opaque)
{
    Tsc2005State *s = (Tsc2005State *)opaque;
    if (!s->busy)
        return;
    s->busy = 0;
    if (s->function >= 0) // a loaded state may hold an armed timer and no function
        s->dav |= mode_regs[s->function];
    s->function = -1;
    tsc2005_pin_update(s);
}

static void tsc2005_touch(void *opaque, int x, int y, int z, int buttons)
{
    Tsc2005State *s = (Tsc2005State *)opaque;
    int pressure = !!buttons;
    if (buttons) {
        s->x = x;
        s->y = y;
    }
    if (pressure != s->pressure) {
        s->pressure = pressure;
        tsc2005_pin_update(s);
    }
}

void tsc2005_calibrate(Tsc2005State *s, const PointerCalibration *info)
{
    const int *a = info->a;
    int tr[8];
    if (abs(a[0]) > abs(a[1])) {
        if (a[4] == 0)
            return;
        tr[0] = 0;
        tr[1] = -a[6] * info->x;
        tr[2] = a[0];
        tr[3] = -a[2] / a[0];
        tr[4] = a[6] * info->y;
        tr[5] = 0;
        tr[6] = a[4];
        tr[7] = -a[5] / a[4];
    } else {
        if (a[1] == 0 || a[3] == 0)
            return;
        tr[0] = a[6] * info->y;
        tr[1] = 0;
        tr[2] = a[1];
        tr[3] = -a[2] / a[1];
        tr[4] = 0;
        tr[5] = -a[6] * info->x;
        tr[6] = a[3];
        tr[7] = -a[5] / a[3];
    }
    tr[0] >>= 11;
    tr[1] >>= 11;
    tr[4] >>= 11;
    tr[5] >>= 11;
    tr[3] *= 16;   // the offsets may be negative
    tr[7] *= 16;
    for (int i = 0; i < 8; i++)
        s->tr[i] = tr[i];
}

static void tsc2005_state_walk(StateStream *f, Tsc2005State *s, StateDir dir, uint64_t *timer)
{
    walk_int_u16(f, dir, &s->x);
    walk_int_u16(f, dir, &s->y);
    walk_int_u8(f, dir, &s->pressure);
    walk_int_u8(f, dir, &s->state);
    walk_int_u8(f, dir, &s->reg);
    walk_int_u8(f, dir, &s->command);
    walk_int_u8(f, dir, &s->irq);
    walk_u16(f, dir, &s->dav);
    walk_u16(f, dir, &s->data);
    walk_timer(f, dir, s->timer, timer);
    walk_int_u8(f, dir, &s->enabled);
    walk_int_u8(f, dir, &s->host_mode);
    walk_int_s8(f, dir, &s->function);
    walk_int_s8(f, dir, &s->nextfunction);
    walk_int_u8(f, dir, &s->precision);
    walk_int_u8(f, dir, &s->nextprecision);
    walk_int_u16(f, dir, &s->filter);
    walk_int_u8(f, dir, &s->pin_func);
    walk_int_u16(f, dir, &s->timing[0]);
    walk_int_u16(f, dir, &s->timing[1]);
    walk_u16(f, dir, &s->temp_thr[0]);
    walk_u16(f, dir, &s->temp_thr[1]);
    walk_u16(f, dir, &s->aux_thr[0]);
    walk_u16(f, dir, &s->aux_thr[1]);
    walk_i32(f, dir, &s->noise);
    walk_int_u8(f, dir, &s->reset);
    walk_int_u8(f, dir, &s->pdst);
    walk_int_u8(f, dir, &s->pnd0);
    for (int i = 0; i < 8; i++)
        walk_i32(f, dir, &s->tr[i]);
}

static void tsc2005_state_save(StateStream *f, void *opaque)
{
    uint64_t unused;
    tsc2005_state_walk(f, (Tsc2005State *)opaque, STATE_SAVE, &unused);
}

static int tsc2005_state_load(StateStream *f, void *opaque, int version)
{
    Tsc2005State *s = (Tsc2005State *)opaque;
    if (version != 0)
        return -EINVAL;
    Tsc2005State t = *s;
    uint64_t timer;
    tsc2005_state_walk(f, &t, STATE_LOAD, &timer);
    if (stream_has_error(f))
        return -EIO;
    // function indexes the conversion bits; tr[2] and tr[6] divide every X/Y read.
    if (t.function < -1 || t.function > 15 || t.nextfunction < -1 || t.nextfunction > 15 ||
        t.pin_func > 3 || t.tr[2] == 0 || t.tr[6] == 0)
        return -EINVAL;
    *s = t;
    walk_timer_apply(s->timer, timer);
    s->busy = vexa_timer_armed(s->timer);
    tsc2005_pin_update(s);
    return 0;
}

Tsc2005State *tsc2005_new(IrqLine *pintdav)
{
    Tsc2005State *s = mem_new_zeroed<Tsc2005State>();
    s->x = 400;
    s->y = 240;
    s->pressure = 0;
    s->precision = s->nextprecision = 0;
    s->timer = vexa_new_timer(virtual_clock, tsc2005_timer_tick, s);
    s->pint = pintdav;
    s->model = 0x2005;
    static const int identity[8] = {0, 1, 1, 0, 1, 0, 1, 0};
    for (int i = 0; i < 8; i++)
        s->tr[i] = identity[i];
    tsc2005_reset(s);
    mouse_handler_add(tsc2005_touch, s, 1, "VEXA TSC2005-driven Touchscreen");
    reset_handler_add(tsc2005_reset, s);
    register_state_section("tsc2005", -1, 0, tsc2005_state_save, tsc2005_state_load, s);
    return s;
}
