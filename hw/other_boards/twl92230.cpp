// TWL92230 power companion on an I2C bus
#include "hw/other_boards/twl92230.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "hw/bus/i2c.h"
#include "hw/bus/irq.h"
#include "hw/bus/walk_narrow.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"

struct MenelausState {
    i2c_slave i2c;            // must stay first
    int firstbyte;            // 1: the next byte written is a register number
    uint8_t reg;              // register pointer, advances after each access
    uint8_t vcore[5];         // 0x02-0x06
    uint8_t dcdc[3];          // 0x07-0x09
    uint8_t ldo[8];           // 0x0A-0x11
    uint8_t sleep[2];         // 0x12-0x13
    uint8_t osc;              // 0x15
    uint8_t detect;           // 0x16
    uint16_t mask;            // interrupt mask, bit set = masked
    uint16_t status;          // IRQ_* below
    uint8_t dir;              // GPIO direction, bit set = input
    uint8_t inputs;           // GPIO input levels, lines 0-2
    uint8_t outputs;          // GPIO output levels, lines 0-2
    uint8_t bbsms;            // 0x20
    uint8_t pull[4];          // 0x32-0x35
    uint8_t mmc_ctrl[3];      // 0x36-0x38
    uint8_t mmc_debounce;     // 0x3A
    uint8_t rtc_ctrl;         // RTC_* below
    int16_t rtc_comp;         // drift compensation, 1/0x8000 s per hour
    int64_t rtc_next;         // running: real-time ms of the next tick; stopped: ms left
    struct tm rtc_tm;         // current date as last read; not saved
    struct tm rtc_new;        // date staged for the update command
    struct tm rtc_alm;        // alarm date
    int sec_offset;           // guest RTC minus the machine's date, s; not saved
    int alm_sec;              // s to the alarm; not saved
    int next_comp;            // s to the next drift compensation; not saved
    ClockTimer *rtc_timer;    // 1 s tick, real-time clock
    IrqLine *out[4];          // GPIO outputs 0-2, interrupt line 3
    uint8_t pwrbtn_state;     // last power-button level
};
static_assert(offsetof(MenelausState, i2c) == 0);

enum { IRQ_RTC_PERIODIC = 0x100, IRQ_RTC_ALARM = 0x200, IRQ_RTC_BAD = 0x400, IRQ_PWRBTN = 0x800 };
enum { RTC_RUNNING = 1 << 0, RTC_ALARM = 1 << 1, RTC_12HOUR = 1 << 2 };

// Voltage steps above 18 are not implemented by the regulator.
static uint8_t vcore_step(uint8_t v) { return (v & 0x1F) > 18 ? 18 : (v & 0x1F); }

static int to_bcd(int v) { return ((v / 10) << 4) | (v % 10); }
static int from_bcd(int v) { return (v >> 4) * 10 + (v & 0x0F); }

static void menelaus_update(MenelausState *s)
{
    irq_line_set(s->out[3], (s->status & ~s->mask) != 0);
}

static void menelaus_rtc_start(MenelausState *s)
{
    s->rtc_next += vexa_read_clock(realtime_clock);
    vexa_arm_timer(s->rtc_timer, s->rtc_next);
}

static void menelaus_rtc_stop(MenelausState *s)
{
    vexa_cancel_timer(s->rtc_timer);
    s->rtc_next -= vexa_read_clock(realtime_clock);
    if (s->rtc_next < 1)
        s->rtc_next = 1;
}

static void menelaus_rtc_update(MenelausState *s)
{
    guest_time_of_day(&s->rtc_tm, s->sec_offset);
}

static void menelaus_alm_update(MenelausState *s)
{
    if ((s->rtc_ctrl & (RTC_RUNNING | RTC_ALARM)) == (RTC_RUNNING | RTC_ALARM)) {
        struct tm alarm = s->rtc_alm;
        s->alm_sec = guest_time_offset(&alarm) - s->sec_offset;
    }
}

static void menelaus_rtc_hz(void *opaque)
{
    MenelausState *s = (MenelausState *)opaque;
    s->next_comp--;
    s->alm_sec--;
    s->rtc_next += 1000;
    vexa_arm_timer(s->rtc_timer, s->rtc_next);
    int periodic = (s->rtc_ctrl >> 3) & 3;
    if (periodic) {
        menelaus_rtc_update(s);
        if ((periodic == 1 && !s->rtc_tm.tm_sec) || (periodic == 2 && !s->rtc_tm.tm_min) ||
            (periodic == 3 && !s->rtc_tm.tm_hour))
            s->status |= IRQ_RTC_PERIODIC;
    } else {
        s->status |= IRQ_RTC_PERIODIC;
    }
    if ((s->rtc_ctrl & RTC_ALARM) && s->alm_sec == 0)
        s->status |= IRQ_RTC_ALARM;
    if (s->next_comp <= 0) {
        s->rtc_next -= s->rtc_comp * 1000 / 0x8000;
        s->next_comp = 3600;
    }
    menelaus_update(s);
}

static void menelaus_reset(MenelausState *s)
{
    static const uint8_t vcore[5] = {0x0C, 0x05, 0x02, 0x0C, 0x03};
    static const uint8_t dcdc[3] = {0x33, 0x03, 0x00};
    static const uint8_t ldo[8] = {0x95, 0x7E, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    s->reg = 0x00;
    for (int i = 0; i < 5; i++)
        s->vcore[i] = vcore[i];
    for (int i = 0; i < 3; i++)
        s->dcdc[i] = dcdc[i];
    for (int i = 0; i < 8; i++)
        s->ldo[i] = ldo[i];
    s->sleep[0] = 0x00;
    s->sleep[1] = 0x00;
    s->osc = 0x01;
    s->detect = 0x09;
    s->mask = 0x0FFF;
    s->status = 0;
    s->dir = 0x07;
    s->outputs = 0x00;
    s->bbsms = 0x00;
    for (int i = 0; i < 4; i++)
        s->pull[i] = 0x00;
    s->mmc_ctrl[0] = 0x03;
    s->mmc_ctrl[1] = 0xC0;
    s->mmc_ctrl[2] = 0x00;
    s->mmc_debounce = 0x05;
    if (s->rtc_ctrl & RTC_RUNNING)
        menelaus_rtc_stop(s);
    s->rtc_ctrl = 0x00;
    s->rtc_comp = 0x0000;
    s->rtc_next = 1000;
    s->sec_offset = 0;
    s->next_comp = 1800;
    s->alm_sec = 1800;
    s->rtc_alm.tm_sec = 0;
    s->rtc_alm.tm_min = 0;
    s->rtc_alm.tm_hour = 0;
    s->rtc_alm.tm_mday = 1;
    s->rtc_alm.tm_mon = 0;
    s->rtc_alm.tm_year = 2004 - 1900;
    menelaus_update(s);
}

static void menelaus_gpio_in(void *opaque, int line, int level)
{
    MenelausState *s = (MenelausState *)opaque;
    if (line == 3) { // power button
        if (level && !s->pwrbtn_state) {
            s->status |= IRQ_PWRBTN;
            menelaus_update(s);
        }
        s->pwrbtn_state = (uint8_t)level;
        return;
    }
    // GPIO inputs raise no interrupt.
    s->inputs &= (uint8_t)~(1 << line);
    s->inputs |= (uint8_t)((level ? 1 : 0) << line);
}

static int hour_read(MenelausState *s, int hour)
{
    if (s->rtc_ctrl & RTC_12HOUR)
        return to_bcd((hour % 12) + 1) | ((hour >= 12) << 7);
    return to_bcd(hour);
}

static int hour_write(MenelausState *s, int v)
{
    if (s->rtc_ctrl & RTC_12HOUR) {
        int h = from_bcd(v & 0x3F);
        if (h > 12)
            h = 12;
        return h + ((v & 0x80) ? 11 : -1);
    }
    return from_bcd(v & 0x3F);
}

static int menelaus_read(i2c_slave *i2c)
{
    MenelausState *s = (MenelausState *)i2c;
    int addr = s->reg++;
    switch (addr) {
    case 0x01: // revision
        return 0x22;
    case 0x02 ... 0x06: // VCORE control
        return s->vcore[addr - 0x02];
    case 0x07 ... 0x09: // DCDC control
        return s->dcdc[addr - 0x07];
    case 0x0A ... 0x11: // LDO control
        return s->ldo[addr - 0x0A];
    case 0x12 ... 0x13: // sleep control
        return s->sleep[addr - 0x12];
    case 0x14: // device off
        return 0;
    case 0x15: // oscillator control
        return s->osc | (1 << 7);
    case 0x16: // detect control
        return s->detect;
    case 0x17: // interrupt mask, low
        return s->mask & 0xFF;
    case 0x18: // interrupt mask, high
        return s->mask >> 8;
    case 0x19: // interrupt status, low
        return s->status & 0xFF;
    case 0x1A: // interrupt status, high
        return s->status >> 8;
    case 0x1B: // interrupt acknowledge, low
    case 0x1C: // interrupt acknowledge, high
        return 0;
    case 0x1D: // GPIO direction
        return s->dir;
    case 0x1E: // GPIO levels
        return (s->outputs & ~s->dir) | s->inputs;
    case 0x1F: // GPIO outputs
        return s->outputs;
    case 0x20: // backup battery
        return s->bbsms;
    case 0x21: // RTC control
        return s->rtc_ctrl;
    case 0x22: // RTC update
        return 0;
    case 0x23: // RTC seconds
        menelaus_rtc_update(s);
        return to_bcd(s->rtc_tm.tm_sec);
    case 0x24: // RTC minutes
        menelaus_rtc_update(s);
        return to_bcd(s->rtc_tm.tm_min);
    case 0x25: // RTC hours
        menelaus_rtc_update(s);
        return hour_read(s, s->rtc_tm.tm_hour);
    case 0x26: // RTC day of month
        menelaus_rtc_update(s);
        return to_bcd(s->rtc_tm.tm_mday);
    case 0x27: // RTC month
        menelaus_rtc_update(s);
        return to_bcd(s->rtc_tm.tm_mon + 1);
    case 0x28: // RTC year
        menelaus_rtc_update(s);
        return to_bcd(s->rtc_tm.tm_year + 1900 - 2000);
    case 0x29: // RTC weekday
        menelaus_rtc_update(s);
        return to_bcd(s->rtc_tm.tm_wday);
    case 0x2A: // alarm seconds
        return to_bcd(s->rtc_alm.tm_sec);
    case 0x2B: // alarm minutes
        return to_bcd(s->rtc_alm.tm_min);
    case 0x2C: // alarm hours
        return hour_read(s, s->rtc_alm.tm_hour);
    case 0x2D: // alarm day of month
        return to_bcd(s->rtc_alm.tm_mday);
    case 0x2E: // alarm month
        return to_bcd(s->rtc_alm.tm_mon + 1);
    case 0x2F: // alarm year
        return to_bcd(s->rtc_alm.tm_year + 1900 - 2000);
    case 0x30: // RTC compensation, high
        return (s->rtc_comp >> 8) & 0xFF;
    case 0x31: // RTC compensation, low
        return s->rtc_comp & 0xFF;
    case 0x32 ... 0x35: // pull-up control
        return s->pull[addr - 0x32];
    case 0x36 ... 0x38: // MMC control
        return s->mmc_ctrl[addr - 0x36];
    case 0x39: // MMC debounce low
        return 0;
    case 0x3A: // MMC debounce
        return s->mmc_debounce;
    }
    printf("%s: unknown register %02x\n", "menelaus_read", addr);
    return 0;
}

static void menelaus_rtc_control(MenelausState *s, uint8_t value)
{
    if ((s->rtc_ctrl ^ value) & RTC_RUNNING) {
        if (value & RTC_RUNNING)
            menelaus_rtc_start(s);
        else
            menelaus_rtc_stop(s);
    }
    s->rtc_ctrl = value & 0x1F;
    menelaus_alm_update(s);
}

static void menelaus_rtc_apply(MenelausState *s, uint8_t value)
{
    menelaus_rtc_update(s);
    struct tm tm = s->rtc_tm;
    const struct tm &n = s->rtc_new;
    switch (value & 0x0F) {
    case 0:
        break;
    case 1:
        tm.tm_sec = n.tm_sec;
        break;
    case 2:
        tm.tm_min = n.tm_min;
        break;
    case 3:
        if (n.tm_hour > 23)
            goto bad;
        tm.tm_hour = n.tm_hour;
        break;
    case 4:
        if (n.tm_mday < 1)
            goto bad;
        tm.tm_mday = n.tm_mday;
        break;
    case 5:
        if (n.tm_mon > 11)
            goto bad;
        tm.tm_mon = n.tm_mon;
        break;
    case 6:
        tm.tm_year = n.tm_year;
        break;
    case 7:
        tm.tm_wday = n.tm_wday;
        break;
    case 8:
        if (n.tm_hour > 23 || n.tm_mday < 1 || n.tm_mon > 11)
            goto bad;
        tm.tm_sec = n.tm_sec;
        tm.tm_min = n.tm_min;
        tm.tm_hour = n.tm_hour;
        tm.tm_mday = n.tm_mday;
        tm.tm_mon = n.tm_mon;
        tm.tm_year = n.tm_year;
        break;
    default:
    bad:
        fprintf(stderr, "%s: bad RTC_UPDATE value %02x\n", "menelaus_write", value);
        s->status |= IRQ_RTC_BAD;
        menelaus_update(s);
        tm = s->rtc_tm;
        break;
    }
    s->sec_offset = guest_time_offset(&tm);
}

static void menelaus_write_reg(MenelausState *s, int addr, uint8_t value)
{
    switch (addr) {
    case 0x02: // VCORE control 1
        s->vcore[0] = (uint8_t)((value & 0x0E) | vcore_step(value));
        break;
    case 0x03: // VCORE control 2
        s->vcore[1] = value;
        break;
    case 0x04: // VCORE control 3
    case 0x05: // VCORE control 4
        s->vcore[addr - 0x02] = vcore_step(value);
        break;
    case 0x06: // VCORE control 5
        s->vcore[4] = value & 3;
        break;
    case 0x07: // DCDC control 1
        s->dcdc[0] = value & 0x3F;
        break;
    case 0x08: // DCDC control 2
    case 0x09: // DCDC control 3
        s->dcdc[addr - 0x07] = value & 0x07;
        break;
    case 0x0A: // LDO control 1
        s->ldo[0] = value;
        break;
    case 0x0B: // LDO control 2
        s->ldo[1] = value & 0x7F;
        break;
    case 0x0C ... 0x11: // LDO control 3-8
        s->ldo[addr - 0x0A] = value & 0x03;
        break;
    case 0x12 ... 0x13: // sleep control
        s->sleep[addr - 0x12] = value;
        break;
    case 0x14: // device off
        if (value & 1)
            menelaus_reset(s);
        break;
    case 0x15: // oscillator control
        s->osc = value & 7;
        break;
    case 0x16: // detect control
        s->detect = value & 0x7F;
        break;
    case 0x17: // interrupt mask, low
        s->mask = (uint16_t)((s->mask & 0xFF00) | value);
        menelaus_update(s);
        break;
    case 0x18: // interrupt mask, high
        s->mask = (uint16_t)((s->mask & 0x00FF) | (value << 8));
        menelaus_update(s);
        break;
    case 0x1B: // interrupt acknowledge, low
        s->status &= (uint16_t)~value;
        menelaus_update(s);
        break;
    case 0x1C: // interrupt acknowledge, high
        s->status &= (uint16_t)~(value << 8);
        menelaus_update(s);
        break;
    case 0x1D: { // GPIO direction
        uint8_t diff = s->dir ^ value;
        uint8_t levels = s->outputs & ~s->dir;
        for (int line = 0; line < 3; line++)
            if (diff & (1 << line))
                irq_line_set(s->out[line], (levels >> line) & 1);
        s->dir = value & 0x67;
        break;
    }
    case 0x1F: { // GPIO outputs
        uint8_t diff = (s->outputs ^ value) & ~s->dir;
        for (int line = 0; line < 3; line++)
            if (diff & (1 << line))
                irq_line_set(s->out[line], (value >> line) & 1);
        s->outputs = value & 7;
        break;
    }
    case 0x20: // backup battery
        s->bbsms = 0x0D;
        break;
    case 0x21: // RTC control
        menelaus_rtc_control(s, value);
        break;
    case 0x22: // RTC update
        menelaus_rtc_apply(s, value);
        break;
    case 0x23: // RTC seconds
        s->rtc_new.tm_sec = from_bcd(value & 0x7F);
        break;
    case 0x24: // RTC minutes
        s->rtc_new.tm_min = from_bcd(value & 0x7F);
        break;
    case 0x25: // RTC hours
        s->rtc_new.tm_hour = hour_write(s, value);
        break;
    case 0x26: // RTC day of month
        s->rtc_new.tm_mday = from_bcd(value);
        break;
    case 0x27: // RTC month
        s->rtc_new.tm_mon = (from_bcd(value) > 1 ? from_bcd(value) : 1) - 1;
        break;
    case 0x28: // RTC year
        s->rtc_new.tm_year = 2000 + from_bcd(value) - 1900;
        break;
    case 0x29: // RTC weekday
        s->rtc_new.tm_wday = from_bcd(value);
        break;
    case 0x2A: // alarm seconds
        s->rtc_alm.tm_sec = from_bcd(value & 0x7F);
        menelaus_alm_update(s);
        break;
    case 0x2B: // alarm minutes
        s->rtc_alm.tm_min = from_bcd(value & 0x7F);
        menelaus_alm_update(s);
        break;
    case 0x2C: // alarm hours
        s->rtc_alm.tm_hour = hour_write(s, value);
        menelaus_alm_update(s);
        break;
    case 0x2D: // alarm day of month
        s->rtc_alm.tm_mday = from_bcd(value);
        menelaus_alm_update(s);
        break;
    case 0x2E: // alarm month
        s->rtc_alm.tm_mon = (from_bcd(value) > 1 ? from_bcd(value) : 1) - 1;
        menelaus_alm_update(s);
        break;
    case 0x2F: // alarm year
        s->rtc_alm.tm_year = 2000 + from_bcd(value) - 1900;
        menelaus_alm_update(s);
        break;
    case 0x30: // RTC compensation, high
        s->rtc_comp = (int16_t)((s->rtc_comp & 0x00FF) | (value << 8));
        break;
    case 0x31: // RTC compensation, low
        s->rtc_comp = (int16_t)((s->rtc_comp & 0xFF00) | value);
        break;
    case 0x32: // pull-up control 1
    case 0x34: // pull-up control 3
        s->pull[addr - 0x32] = value;
        break;
    case 0x33: // pull-up control 2
    case 0x35: // pull-up control 4
        s->pull[addr - 0x32] = value & 0x1F;
        break;
    case 0x36: // MMC control 1
        s->mmc_ctrl[0] = value & 0x7F;
        break;
    case 0x37: // MMC control 2
        s->mmc_ctrl[1] = value;
        break;
    case 0x38: // MMC control 3
        s->mmc_ctrl[2] = value & 0x0F;
        break;
    case 0x3A: // MMC debounce
        s->mmc_debounce = value & 0x3F;
        break;
    default: // 0x00, 0x01, status, GPIO levels, 0x39 and above 0x3A
        printf("%s: unknown register %02x\n", "menelaus_write", addr);
        break;
    }
}

static int menelaus_tx(i2c_slave *i2c, uint8_t data)
{
    MenelausState *s = (MenelausState *)i2c;
    if (s->firstbyte) {
        s->reg = data;
        s->firstbyte = 0;
    } else {
        menelaus_write_reg(s, s->reg++, data);
    }
    return 0;
}

static void menelaus_event(i2c_slave *i2c, int event)
{
    MenelausState *s = (MenelausState *)i2c;
    if (event == I2C_START_SEND)
        s->firstbyte = 1;
}

// Second, minute, hour, day, month and full year, one word each.
static void walk_date(StateStream *f, StateDir dir, struct tm *tm)
{
    int year = tm->tm_year + 1900;
    walk_int_u16(f, dir, &tm->tm_sec);
    walk_int_u16(f, dir, &tm->tm_min);
    walk_int_u16(f, dir, &tm->tm_hour);
    walk_int_u16(f, dir, &tm->tm_mday);
    walk_int_u16(f, dir, &tm->tm_mon);
    walk_int_u16(f, dir, &year);
    tm->tm_year = year - 1900;
}

static void menelaus_state_walk(StateStream *f, MenelausState *s, StateDir dir)
{
    walk_i32(f, dir, &s->firstbyte);
    walk_u8(f, dir, &s->reg);
    walk_bytes(f, dir, s->vcore, 5);
    walk_bytes(f, dir, s->dcdc, 3);
    walk_bytes(f, dir, s->ldo, 8);
    walk_bytes(f, dir, s->sleep, 2);
    walk_u8(f, dir, &s->osc);
    walk_u8(f, dir, &s->detect);
    walk_u16(f, dir, &s->mask);
    walk_u16(f, dir, &s->status);
    walk_u8(f, dir, &s->dir);
    walk_u8(f, dir, &s->inputs);
    walk_u8(f, dir, &s->outputs);
    walk_u8(f, dir, &s->bbsms);
    walk_bytes(f, dir, s->pull, 4);
    walk_bytes(f, dir, s->mmc_ctrl, 3);
    walk_u8(f, dir, &s->mmc_debounce);
    walk_u8(f, dir, &s->rtc_ctrl);
    walk_u16(f, dir, (uint16_t *)&s->rtc_comp);
    // The time to the next tick, whether the clock runs or not.
    int left = (int)s->rtc_next;
    if (dir == STATE_SAVE && (s->rtc_ctrl & RTC_RUNNING))
        left = (int)(s->rtc_next - vexa_read_clock(realtime_clock));
    walk_int_s16(f, dir, &left);
    if (dir == STATE_LOAD)
        s->rtc_next = left;
    walk_date(f, dir, &s->rtc_new);
    walk_date(f, dir, &s->rtc_alm);
    walk_u8(f, dir, &s->pwrbtn_state);
}

static void menelaus_state_save(StateStream *f, void *opaque)
{
    MenelausState *s = (MenelausState *)opaque;
    menelaus_state_walk(f, s, STATE_SAVE);
    i2c_slave_state_save(f, &s->i2c);
}

static int menelaus_state_load(StateStream *f, void *opaque, int version)
{
    MenelausState *s = (MenelausState *)opaque;
    if (version != 0)
        return -EINVAL;
    if (s->rtc_ctrl & RTC_RUNNING)
        menelaus_rtc_stop(s);
    menelaus_state_walk(f, s, STATE_LOAD);
    i2c_slave_state_load(f, &s->i2c);
    menelaus_alm_update(s);
    menelaus_update(s);
    if (s->rtc_ctrl & RTC_RUNNING)
        menelaus_rtc_start(s);
    return stream_has_error(f) ? -EIO : 0;
}

static int menelaus_init(i2c_slave *i2c)
{
    MenelausState *s = (MenelausState *)i2c;
    s->rtc_timer = vexa_new_timer(realtime_clock, menelaus_rtc_hz, s);
    vdev_declare_gpio_out(&s->i2c.qdev, s->out, 4);
    vdev_declare_gpio_in(&s->i2c.qdev, menelaus_gpio_in, 4);
    menelaus_reset(s);
    register_state_section("menelaus", -1, 0, menelaus_state_save, menelaus_state_load, s);
    return 0;
}

static I2cSlaveDescriptor menelaus_descriptor = {
    .vdev = {.name = "twl92230", .size = sizeof(MenelausState)},
    .init = menelaus_init,
    .event = menelaus_event,
    .recv = menelaus_read,
    .send = menelaus_tx,
};

void twl92230_register(void)
{
    i2c_register_slave_descriptor(&menelaus_descriptor);
}
