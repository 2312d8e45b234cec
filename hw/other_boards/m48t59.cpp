// M48T02 / M48T08 / M48T59 NVRAM and clock on the system bus
#include "hw/other_boards/m48t59.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/sysbus.h"
#include "hw/bus/vdev_props.h"
#include "hw/bus/walk_narrow.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

struct M48t59State {
    SysBusDevice busdev;      // must stay first
    uint32_t type;            // 2, 8 or 59
    IrqLine *irq;
    uint32_t io_base;         // 0: no ports
    uint32_t size;            // NVRAM bytes
    int time_offset;          // guest clock minus the host clock, s; not saved
    time_t stop_time;         // host time the clock stopped, 0 while running; not saved
    struct tm alarm;          // second, minute, hour and day of month used
    ClockTimer *alrm_timer;   // M48T59 only
    ClockTimer *wd_timer;     // M48T59 only
    uint8_t lock;             // bit 0: 0x20-0x2f, bit 1: 0x30-0x3f
    uint16_t addr;            // latched by the ports
    uint8_t *buffer;          // size bytes
    int mem_index;            // I/O slot code of the region
};
static_assert(offsetof(M48t59State, busdev) == 0);

// Registers by their offset from the control register.
enum { R_CONTROL = 0, R_SECONDS, R_MINUTES, R_HOURS, R_DAY, R_DATE, R_MONTH, R_YEAR };
// The M48T59's extra registers.
enum {
    A_FLAGS = 0x1FF0, A_UNUSED = 0x1FF1, A_ALARM_SEC = 0x1FF2, A_ALARM_MIN = 0x1FF3,
    A_ALARM_HOUR = 0x1FF4, A_ALARM_DATE = 0x1FF5, A_INTERRUPTS = 0x1FF6, A_WATCHDOG = 0x1FF7,
};

static int from_bcd(int v) { return (v >> 4) * 10 + (v & 0x0F); }
static int to_bcd(int v) { return ((v / 10) << 4) | (v % 10); }

static uint32_t clock_base(M48t59State *s) { return s->type == 2 ? 0x7F8 : 0x1FF8; }

static void get_time(M48t59State *s, struct tm *tm)
{
    guest_time_of_day(tm, s->time_offset);
}

static void alarm_rearm(M48t59State *s)
{
    if (s->type != 59)
        return;
    vexa_cancel_timer(s->alrm_timer);
    struct tm now, at;
    get_time(s, &now);
    at = now;
    at.tm_mday = s->alarm.tm_mday;
    at.tm_hour = s->alarm.tm_hour;
    at.tm_min = s->alarm.tm_min;
    at.tm_sec = s->alarm.tm_sec;
    int d = tm_to_utc_seconds(&at) - tm_to_utc_seconds(&now);
    if (d > 0)
        vexa_arm_timer(s->alrm_timer, vexa_read_clock(virtual_clock) + (int64_t)d * ticks_per_second);
}

static void set_time(M48t59State *s, struct tm *tm)
{
    s->time_offset = guest_time_offset(tm);
    alarm_rearm(s);
}

static void alarm_tick(void *opaque)
{
    M48t59State *s = (M48t59State *)opaque;
    irq_line_raise(s->irq);
    int repeat = ((s->buffer[A_ALARM_DATE] >> 7) & 1) << 3 | ((s->buffer[A_ALARM_HOUR] >> 7) & 1) << 2 |
                 ((s->buffer[A_ALARM_MIN] >> 7) & 1) << 1 | ((s->buffer[A_ALARM_SEC] >> 7) & 1);
    int64_t next;
    if (repeat == 0) { // the same time next month
        struct tm now, later;
        get_time(s, &now);
        later = now;
        if (++later.tm_mon == 12) {
            later.tm_mon = 0;
            later.tm_year++;
        }
        next = tm_to_utc_seconds(&later) - tm_to_utc_seconds(&now);
    } else if (repeat == 0x8) {
        next = 24 * 3600;
    } else if (repeat == 0xC) {
        next = 3600;
    } else if (repeat == 0xE) {
        next = 60;
    } else {
        next = 1;
    }
    vexa_arm_timer(s->alrm_timer, vexa_read_clock(virtual_clock) + next * ticks_per_second);
    irq_line_lower(s->irq);
}

static void watchdog_set(M48t59State *s, uint8_t value)
{
    s->buffer[A_FLAGS] &= ~0x80;
    vexa_cancel_timer(s->wd_timer);
    if (!value)
        return;
    // Multiplier in bits 2-6, resolution 1/16, 1/4, 1 or 4 s in bits 0-1.
    int64_t sixteenths = (int64_t)((value >> 2) & 0x1F) << (2 * (value & 3));
    vexa_arm_timer(s->wd_timer, vexa_read_clock(virtual_clock) + sixteenths * ticks_per_second / 16);
}

static void watchdog_tick(void *opaque)
{
    M48t59State *s = (M48t59State *)opaque;
    s->buffer[A_FLAGS] |= 0x80;
    if (s->buffer[A_WATCHDOG] & 0x80) { // steered to the reset pin
        s->buffer[A_WATCHDOG] = 0x00;
        s->buffer[0x1FFC] &= ~0x40;
        request_reset();
    } else {
        irq_line_pulse(s->irq);
    }
}

static int locked(M48t59State *s, uint32_t addr)
{
    return ((s->lock & 1) && addr >= 0x20 && addr <= 0x2F) ||
           ((s->lock & 2) && addr >= 0x30 && addr <= 0x3F);
}

void m48t59_write(DeviceState *dev, uint32_t addr, uint32_t val)
{
    M48t59State *s = (M48t59State *)dev;
    uint32_t base = clock_base(s);
    struct tm tm;
    int tmp;
    val &= 0xFF;
    if (s->type == 59 && addr >= A_FLAGS && addr < base) {
        switch (addr) {
        case A_FLAGS: // read-only
        case A_UNUSED:
            break;
        case A_ALARM_SEC:
            tmp = from_bcd(val & 0x7F);
            if (tmp >= 0 && tmp <= 59) {
                s->alarm.tm_sec = tmp;
                s->buffer[addr] = (uint8_t)val;
                alarm_rearm(s);
            }
            break;
        case A_ALARM_MIN:
            tmp = from_bcd(val & 0x7F);
            if (tmp >= 0 && tmp <= 59) {
                s->alarm.tm_min = tmp;
                s->buffer[addr] = (uint8_t)val;
                alarm_rearm(s);
            }
            break;
        case A_ALARM_HOUR:
            tmp = from_bcd(val & 0x3F);
            if (tmp >= 0 && tmp <= 23) {
                s->alarm.tm_hour = tmp;
                s->buffer[addr] = (uint8_t)val;
                alarm_rearm(s);
            }
            break;
        case A_ALARM_DATE:
            tmp = from_bcd(val & 0x3F);   // the tens digit of days 20-31 needs bit 5
            if (tmp != 0) {
                s->alarm.tm_mday = tmp;
                s->buffer[addr] = (uint8_t)val;
                alarm_rearm(s);
            }
            break;
        case A_INTERRUPTS:
            s->buffer[addr] = (uint8_t)val;
            break;
        case A_WATCHDOG:
            s->buffer[addr] = (uint8_t)val;
            watchdog_set(s, (uint8_t)val);
            break;
        }
        return;
    }
    if (addr >= base && addr < base + 8) {
        switch (addr - base) {
        case R_CONTROL:
            s->buffer[addr] = (uint8_t)((val & 0x5F) | 0x90);
            break;
        case R_SECONDS:
            tmp = from_bcd(val & 0x7F);
            if (tmp >= 0 && tmp <= 59) {
                get_time(s, &tm);
                tm.tm_sec = tmp;
                set_time(s, &tm);
            }
            if ((val & 0x80) ^ (s->buffer[addr] & 0x80)) {
                if (val & 0x80) {
                    s->stop_time = time(nullptr);
                } else {
                    s->time_offset += (int)(s->stop_time - time(nullptr));
                    s->stop_time = 0;
                }
            }
            s->buffer[addr] = (uint8_t)(val & 0x80);
            break;
        case R_MINUTES:
            tmp = from_bcd(val & 0x7F);
            if (tmp >= 0 && tmp <= 59) {
                get_time(s, &tm);
                tm.tm_min = tmp;
                set_time(s, &tm);
            }
            break;
        case R_HOURS:
            tmp = from_bcd(val & 0x3F);
            if (tmp >= 0 && tmp <= 23) {
                get_time(s, &tm);
                tm.tm_hour = tmp;
                set_time(s, &tm);
            }
            break;
        case R_DAY:
            get_time(s, &tm);
            tm.tm_wday = from_bcd(val & 0x07);
            set_time(s, &tm);
            s->buffer[addr] = (uint8_t)(val & 0x40);
            break;
        case R_DATE:
            tmp = from_bcd(val & 0x3F);
            if (tmp != 0) {
                get_time(s, &tm);
                tm.tm_mday = tmp;
                set_time(s, &tm);
            }
            break;
        case R_MONTH:
            tmp = from_bcd(val & 0x1F);
            if (tmp >= 1 && tmp <= 12) {
                get_time(s, &tm);
                tm.tm_mon = tmp - 1;
                set_time(s, &tm);
            }
            break;
        case R_YEAR:
            tmp = from_bcd((int)val);
            if (tmp >= 0 && tmp <= 99) {
                get_time(s, &tm);
                tm.tm_year = s->type == 8 ? tmp + 68 : tmp;   // the M48T08 counts from 1968
                set_time(s, &tm);
            }
            break;
        }
        return;
    }
    if (locked(s, addr))
        return;
    if (addr < s->size)
        s->buffer[addr] = (uint8_t)val;
}

uint32_t m48t59_read(DeviceState *dev, uint32_t addr)
{
    M48t59State *s = (M48t59State *)dev;
    uint32_t base = clock_base(s);
    struct tm tm;
    if (s->type == 59 && addr >= A_FLAGS && addr < base) {
        switch (addr) {
        case A_UNUSED:
            return 0;
        case A_WATCHDOG:
            watchdog_set(s, s->buffer[addr]);
            return s->buffer[addr];
        default: // flags, alarm and interrupts
            return s->buffer[addr];
        }
    }
    if (addr >= base && addr < base + 8) {
        switch (addr - base) {
        case R_CONTROL:
            return s->buffer[addr];
        case R_SECONDS:
            get_time(s, &tm);
            return (s->buffer[addr] & 0x80) | to_bcd(tm.tm_sec);
        case R_MINUTES:
            get_time(s, &tm);
            return to_bcd(tm.tm_min);
        case R_HOURS:
            get_time(s, &tm);
            return to_bcd(tm.tm_hour);
        case R_DAY:
            get_time(s, &tm);
            return s->buffer[addr] | tm.tm_wday;
        case R_DATE:
            get_time(s, &tm);
            return to_bcd(tm.tm_mday);
        case R_MONTH:
            get_time(s, &tm);
            return to_bcd(tm.tm_mon + 1);
        case R_YEAR:
            get_time(s, &tm);
            return s->type == 8 ? to_bcd(tm.tm_year - 68) : to_bcd(tm.tm_year % 100);
        }
    }
    if (locked(s, addr) || addr >= s->size)
        return 0xFF;
    return s->buffer[addr];
}

void m48t59_set_address(DeviceState *dev, uint32_t addr)
{
    ((M48t59State *)dev)->addr = (uint16_t)addr;
}

void m48t59_toggle_lock(DeviceState *dev, int lock)
{
    ((M48t59State *)dev)->lock ^= (uint8_t)(1 << lock);
}

static void nvram_port_write(void *opaque, uint32_t port, uint32_t val)
{
    M48t59State *s = (M48t59State *)opaque;
    switch (port - s->io_base) {
    case 0: // address, low byte
        s->addr = (uint16_t)((s->addr & 0xFF00) | (val & 0xFF));
        break;
    case 1: // address, high byte
        s->addr = (uint16_t)((s->addr & 0x00FF) | ((val & 0xFF) << 8));
        break;
    case 3: // data
        m48t59_write(&s->busdev.qdev, s->addr, val);
        s->addr = 0x0000;
        break;
    }
}

static uint32_t nvram_port_read(void *opaque, uint32_t port)
{
    M48t59State *s = (M48t59State *)opaque;
    if (port - s->io_base == 3)
        return m48t59_read(&s->busdev.qdev, s->addr);
    return 0xFFFFFFFF;
}

static uint32_t nvram_readb(void *opaque, phys_addr_t addr)
{
    return m48t59_read((DeviceState *)opaque, (uint32_t)addr);
}

static uint32_t nvram_readw(void *opaque, phys_addr_t addr)
{
    DeviceState *d = (DeviceState *)opaque;
    return m48t59_read(d, (uint32_t)addr) << 8 | m48t59_read(d, (uint32_t)addr + 1);
}

static uint32_t nvram_readl(void *opaque, phys_addr_t addr)
{
    DeviceState *d = (DeviceState *)opaque;
    uint32_t a = (uint32_t)addr;
    return m48t59_read(d, a) << 24 | m48t59_read(d, a + 1) << 16 | m48t59_read(d, a + 2) << 8 |
           m48t59_read(d, a + 3);
}

static void nvram_writeb(void *opaque, phys_addr_t addr, uint32_t val)
{
    m48t59_write((DeviceState *)opaque, (uint32_t)addr, val & 0xFF);
}

static void nvram_writew(void *opaque, phys_addr_t addr, uint32_t val)
{
    DeviceState *d = (DeviceState *)opaque;
    m48t59_write(d, (uint32_t)addr, (val >> 8) & 0xFF);
    m48t59_write(d, (uint32_t)addr + 1, val & 0xFF);
}

static void nvram_writel(void *opaque, phys_addr_t addr, uint32_t val)
{
    DeviceState *d = (DeviceState *)opaque;
    uint32_t a = (uint32_t)addr;
    m48t59_write(d, a, (val >> 24) & 0xFF);
    m48t59_write(d, a + 1, (val >> 16) & 0xFF);
    m48t59_write(d, a + 2, (val >> 8) & 0xFF);
    m48t59_write(d, a + 3, val & 0xFF);
}

static void m48t59_state_save(StateStream *f, void *opaque)
{
    M48t59State *s = (M48t59State *)opaque;
    walk_u8(f, STATE_SAVE, &s->lock);
    walk_u16(f, STATE_SAVE, &s->addr);
    walk_bytes(f, STATE_SAVE, s->buffer, (int)s->size);
}

static int m48t59_state_load(StateStream *f, void *opaque, int version)
{
    M48t59State *s = (M48t59State *)opaque;
    if (version != 1)
        return -EINVAL;
    uint8_t lock;
    uint16_t addr;
    walk_u8(f, STATE_LOAD, &lock);
    walk_u16(f, STATE_LOAD, &addr);
    uint8_t *buffer = (uint8_t *)mem_alloc(s->size);
    walk_bytes(f, STATE_LOAD, buffer, (int)s->size);
    if (stream_has_error(f)) {
        mem_free(buffer);
        return -EIO;
    }
    s->lock = lock;
    s->addr = addr;
    mem_free(s->buffer);
    s->buffer = buffer;
    return 0;
}

static void m48t59_reset(void *opaque)
{
    M48t59State *s = (M48t59State *)opaque;
    s->addr = 0;
    s->lock = 0;
    if (s->alrm_timer)
        vexa_cancel_timer(s->alrm_timer);
    if (s->wd_timer)
        vexa_cancel_timer(s->wd_timer);
}

static int m48t59_init(SysBusDevice *dev)
{
    M48t59State *s = (M48t59State *)dev;
    // The clock registers sit at the top of the chip's NVRAM.
    uint32_t needed = s->type == 2 ? 0x800 : 0x2000;
    if (s->type != 2 && s->type != 8 && s->type != 59) {
        fprintf(stderr, "m48t59: unknown chip type %d\n", (int)s->type);
        return -1;
    }
    if (s->size < needed) {
        fprintf(stderr, "m48t59: NVRAM size 0x%x does not fit the M48T%02d\n", s->size, (int)s->type);
        return -1;
    }
    s->buffer = (uint8_t *)mem_alloc_zeroed(s->size);
    sysbus_add_irq(dev, &s->irq);
    static const IoMemCallbacks callbacks = {
        .read = {nvram_readb, nvram_readw, nvram_readl},
        .write = {nvram_writeb, nvram_writew, nvram_writel},
    };
    s->mem_index = register_io_slot(callbacks.read, callbacks.write, s);
    sysbus_add_mmio(dev, s->size, s->mem_index);
    if (s->type == 59) {
        s->alrm_timer = vexa_new_timer(virtual_clock, alarm_tick, s);
        s->wd_timer = vexa_new_timer(virtual_clock, watchdog_tick, s);
    }
    get_time(s, &s->alarm);
    reset_handler_add(m48t59_reset, s);
    register_state_section("m48t59", -1, 1, m48t59_state_save, m48t59_state_load, s);
    return 0;
}

static const uint32_t no_value = 0xFFFFFFFF;
static DeviceProperty m48t59_props[] = {
    VDEV_PROP("size", prop_kind_uint32, M48t59State, size, &no_value),
    VDEV_PROP("type", prop_kind_uint32, M48t59State, type, &no_value),
    VDEV_PROP("io_base", prop_kind_hex32, M48t59State, io_base, nullptr),
    VDEV_PROP_END,
};

static SysBusDeviceDescriptor m48t59_descriptor = {
    .vdev = {.name = "m48t59", .size = sizeof(M48t59State), .props = m48t59_props},
    .init = m48t59_init,
};

DeviceState *m48t59_create(IrqLine *irq, uint64_t mem_base, uint32_t io_base, uint32_t size, int type)
{
    DeviceState *dev = vdev_new(nullptr, "m48t59");
    vdev_prop_put_u32(dev, "type", (uint32_t)type);
    vdev_prop_put_u32(dev, "size", size);
    vdev_prop_put_u32(dev, "io_base", io_base);
    if (vdev_run_init(dev) < 0) {
        vdev_free(dev);
        return nullptr;
    }
    M48t59State *s = (M48t59State *)dev;
    sysbus_wire_irq(&s->busdev, 0, irq);
    if (io_base) {
        register_ioport_read(io_base, 4, 1, nvram_port_read, s);
        register_ioport_write(io_base, 4, 1, nvram_port_write, s);
    }
    if (mem_base)
        sysbus_place_mmio(&s->busdev, 0, mem_base);
    return dev;
}

void m48t59_register(void)
{
    sysbus_register_descriptor(&m48t59_descriptor);
}
