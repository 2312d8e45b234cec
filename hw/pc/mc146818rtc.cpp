// MC146818 real-time clock and CMOS memory: a calendar of its own stepped once
// per virtual second, with periodic, alarm and update-ended interrupts.
#include "hw/pc/mc146818rtc.h"

#include <cerrno>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/pc/apic.h"
#include "hw/pc/hpet.h"
#include "hw/bus/irq.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

// Keeps a calendar in current_tm and mirrors it into the clock bytes of cmos_data, which the guest
// reaches by selecting an index and then reading or writing data. Two timers take turns:
// rtc_second_tick steps the calendar and shows the update flag, then rtc_update_ended copies the
// time to the bytes, checks the alarm, sets the flags and schedules the next step. A separate
// timer makes the periodic interrupt, with an optional extra one that replays interrupts the APIC
// did not take. Registers A and B steer all of this, so writes to them recompute the periodic
// deadline.
enum {
    RTC_SECONDS = 0x00, RTC_SECONDS_ALARM = 0x01, RTC_MINUTES = 0x02, RTC_MINUTES_ALARM = 0x03,
    RTC_HOURS = 0x04, RTC_HOURS_ALARM = 0x05, RTC_DAY_OF_WEEK = 0x06, RTC_DAY_OF_MONTH = 0x07,
    RTC_MONTH = 0x08, RTC_YEAR = 0x09, RTC_REG_A = 0x0a, RTC_REG_B = 0x0b, RTC_REG_C = 0x0c,
    RTC_REG_D = 0x0d, RTC_CENTURY = 0x32, RTC_CENTURY_IBM = 0x37,
};

// The field order matters: rtc_set_time_fields fills this struct by position.
struct RtcTime {
    int32_t sec, min, hour;     // 0-59, 0-59, 0-23 (guest writes may leave them out of range)
    int32_t mday, mon, year;    // 1-31, 0-11, years since 1900
    int32_t wday;               // 0-6, Sunday 0
};

// The time exists twice: current_tm holds plain binary numbers, while cmos_data holds the same
// time in the format register B selects. Code that changes one side must convert to the other or
// let the update cycle do it.
struct CmosRtc {
    uint8_t cmos_data[128];
    uint8_t cmos_index;         // 0-127
    RtcTime current_tm;
    int32_t base_year;          // calendar year of year byte 0; not saved
    IrqLine *irq;               // not saved
    IrqLine *sqw_irq;           // or null; not saved
    int it_shift;               // MMIO variant: register spacing 1 << shift; not saved
    ClockTimer *periodic_timer;
    int64_t next_periodic_time; // virtual ns
    int64_t next_second_time;   // virtual ns
    uint32_t irq_coalesced;     // periodic interrupts still owed (drift fix)
    // Kept from the last computation so that owed interrupts can be rescaled when the guest picks
    // another rate.
    uint32_t period;            // periodic interval in 32768 Hz cycles
    ClockTimer *coalesced_timer;    // only with -rtc-td-hack
    ClockTimer *second_timer;
    ClockTimer *second_timer2;  // update ended
};

// Register bits.
enum : uint8_t {
    REG_A_UIP = 0x80,
    REG_B_SET = 0x80, REG_B_PIE = 0x40, REG_B_AIE = 0x20, REG_B_UIE = 0x10,
    REG_B_SQWE = 0x08, REG_B_DM = 0x04, REG_B_24H = 0x02,
    // The cause flags sit at the same bit positions as their enables in register B, for example
    // PIE and PF at 0x40.
    REG_C_IRQF = 0x80, REG_C_PF = 0x40, REG_C_AF = 0x20, REG_C_UF = 0x10,
};

// While the HPET has taken over the legacy interrupt routing the line is left alone, though
// callers have already set the flags in register C. The line goes down again when register C is
// read or on reset.
static void rtc_raise_irq(CmosRtc *s)
{
    if (!hpet_legacy_routing())
        irq_line_set(s->irq, 1);
}

static int rtc_binary_mode(CmosRtc *s) { return (s->cmos_data[RTC_REG_B] & REG_B_DM) != 0; }
static int rtc_24h_mode(CmosRtc *s) { return (s->cmos_data[RTC_REG_B] & REG_B_24H) != 0; }

// With DM clear, 59 becomes 0x59: 5 in the high nibble, 9 in the low one.
static int to_bcd(CmosRtc *s, int n)
{
    return rtc_binary_mode(s) ? n & 0xff : (((n / 10) << 4) | (n % 10)) & 0xff;
}

// Digits are not checked, so a guest byte of 0x1f decodes to 10 + 15 = 25; rtc_next_second copes
// with such values.
static int from_bcd(CmosRtc *s, int v)
{
    return rtc_binary_mode(s) ? v : ((v >> 4) * 10) + (v & 0x0f);
}

// In 12-hour mode the hours run 12, 1, ..., 11 with bit 7 for the afternoon:
// midnight is 12 AM and noon 12 PM.
static int hours_to_cmos(CmosRtc *s, int hour)
{
    if (rtc_24h_mode(s))
        return to_bcd(s, hour);
    // In BCD, hour 0 gives 0x12, hour 12 gives 0x92 and hour 13 gives 0x81. The unsigned cast
    // keeps the remainder from going negative.
    int h12 = (unsigned)hour % 12;
    return to_bcd(s, h12 == 0 ? 12 : h12) | ((unsigned)hour % 24 >= 12 ? 0x80 : 0);
}

static int hours_from_cmos(CmosRtc *s, int v)
{
    if (rtc_24h_mode(s))
        return from_bcd(s, v & 0x7f);
    // The remainder turns hour 12 into 0 before the afternoon adds 12, so 0x92 gives 12 and 0x12
    // gives 0.
    return from_bcd(s, v & 0x7f) % 12 + (v & 0x80 ? 12 : 0);
}

// Decodes all seven clock bytes at once, using the format bits now in register B. The century
// bytes take no part: with base_year 2000, year byte 0x24 gives 24 + 2000 - 1900 = 124.
static void rtc_time_from_cmos(CmosRtc *s)
{
    RtcTime *tm = &s->current_tm;
    tm->sec = from_bcd(s, s->cmos_data[RTC_SECONDS]);
    tm->min = from_bcd(s, s->cmos_data[RTC_MINUTES]);
    tm->hour = hours_from_cmos(s, s->cmos_data[RTC_HOURS]);
    tm->wday = from_bcd(s, s->cmos_data[RTC_DAY_OF_WEEK]) - 1;
    tm->mday = from_bcd(s, s->cmos_data[RTC_DAY_OF_MONTH]);
    tm->mon = from_bcd(s, s->cmos_data[RTC_MONTH]) - 1;
    tm->year = from_bcd(s, s->cmos_data[RTC_YEAR]) + s->base_year - 1900;
}

static void rtc_cmos_from_time(CmosRtc *s)
{
    const RtcTime *tm = &s->current_tm;
    s->cmos_data[RTC_SECONDS] = (uint8_t)to_bcd(s, tm->sec);
    s->cmos_data[RTC_MINUTES] = (uint8_t)to_bcd(s, tm->min);
    s->cmos_data[RTC_HOURS] = (uint8_t)hours_to_cmos(s, tm->hour);
    s->cmos_data[RTC_DAY_OF_WEEK] = (uint8_t)to_bcd(s, tm->wday + 1);
    s->cmos_data[RTC_DAY_OF_MONTH] = (uint8_t)to_bcd(s, tm->mday);
    s->cmos_data[RTC_MONTH] = (uint8_t)to_bcd(s, tm->mon + 1);
    // Only the distance from base_year modulo 100 is stored. A year before the base gives a
    // negative remainder: 1999 with base 2000 gives -1, which becomes 99.
    int year = (tm->year + 1900 - s->base_year) % 100;
    if (year < 0)
        year += 100;
    s->cmos_data[RTC_YEAR] = (uint8_t)to_bcd(s, year);
}

// month counts from 0 and year from 1900, so February of year 100 (2000) has 29 days. A month out
// of range gets 31, which keeps the table access in bounds.
static int days_in_month(int month, int year)
{
    static const int days_tab[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if ((unsigned)month >= 12)
        return 31;
    int d = days_tab[month];
    if (month == 1) {
        int y = year + 1900;
        if ((y % 4) == 0 && ((y % 100) != 0 || (y % 400) == 0))
            d++;
    }
    return d;
}

// Values the guest wrote out of range wrap at the next carry instead of
// counting on forever: every limit test is unsigned and "at or above".
static void rtc_next_second(RtcTime *tm)
{
    // A stored 75 becomes 76, fails the test, and so resets to 0 and carries into the minutes.
    if ((unsigned)++tm->sec < 60)
        return;
    tm->sec = 0;
    if ((unsigned)++tm->min < 60)
        return;
    tm->min = 0;
    if ((unsigned)++tm->hour < 24)
        return;
    tm->hour = 0;
    if ((unsigned)++tm->wday >= 7)
        tm->wday = 0;
    // The day counts from 1 and is compared signed, so values below 1 need their own test. After
    // 28 February 2023 the day becomes 29, which is above 28, so it returns to 1 and the month
    // moves on.
    tm->mday++;
    if (tm->mday < 1) {
        tm->mday = 1;
    } else if (tm->mday > days_in_month(tm->mon, tm->year)) {
        tm->mday = 1;
        if ((unsigned)++tm->mon >= 12) {
            tm->mon = 0;
            tm->year++;
        }
    }
}

// ---- Periodic interrupt and the drift fix ------------------------------------------
static void rtc_coalesced_timer_update(CmosRtc *s)
{
    if (s->irq_coalesced == 0) {
        vexa_cancel_timer(s->coalesced_timer);
        return;
    }
    // The more interrupts are owed, the sooner the next replay, up to eight times the normal rate.
    // With a period of 32 cycles and 3 owed, the delay is 32 / 4 = 8 cycles, about 244
    // microseconds.
    uint32_t c = s->irq_coalesced > 7 ? 7 : s->irq_coalesced;
    int64_t now = vexa_read_clock(virtual_clock);
    vexa_arm_timer(s->coalesced_timer,
                   now + (int64_t)u64_mul_div(s->period / (c + 1), (uint32_t)ticks_per_second, 32768));
}

static void rtc_coalesced_tick(void *opaque)
{
    CmosRtc *s = (CmosRtc *)opaque;
    if (s->irq_coalesced != 0) {
        // The delivery count is cleared just before raising, so what is read afterwards belongs to
        // this interrupt alone. The debt shrinks only if it was delivered; otherwise the re-armed
        // timer tries again.
        apic_irq_delivered_reset();
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF | REG_C_PF;
        rtc_raise_irq(s);
        if (apic_irq_delivered_count())
            s->irq_coalesced--;
    }
    rtc_coalesced_timer_update(s);
}

// Works out the next periodic deadline after now and arms the timer, or stops it. It must run
// after each change to the rate or the enable bits, and it reads both from cmos_data, so the new
// value has to be stored first.
static void rtc_periodic_update(CmosRtc *s, int64_t now)
{
    int rate = s->cmos_data[RTC_REG_A] & 0x0f;
    uint8_t b = s->cmos_data[RTC_REG_B];
    // The square wave alone can keep the timer going, but only with an output line connected; the
    // interrupt enable counts only while the HPET has not taken the routing.
    int running = rate != 0 && (((b & REG_B_PIE) && !hpet_legacy_routing()) || ((b & REG_B_SQWE) && s->sqw_irq));
    if (!running) {
        s->irq_coalesced = 0;
        vexa_cancel_timer(s->periodic_timer);
        return;
    }
    // Rates 1 and 2 act as 8 and 9, giving 128 and 256 cycles rather than 1 and 2.
    if (rate <= 2)
        rate += 7;
    uint32_t period = 1u << (rate - 1);
    // Keeps the owed time, not the owed count: 8 interrupts of 32 cycles become 4 of 64.
    if (period != s->period)
        s->irq_coalesced = (uint32_t)((uint64_t)s->irq_coalesced * s->period / period);
    s->period = period;
    uint64_t cur = u64_mul_div((uint64_t)now, 32768, (uint32_t)ticks_per_second);
    // Deadlines fall on multiples of the period: at cycle 100 with period 32 the next is 96 + 32 =
    // 128. The mask works because the period is a power of two.
    uint64_t next = (cur & ~(uint64_t)(period - 1)) + period;
    // The extra 1 makes up for the division rounding down; without it, converting the deadline
    // back could land in the cycle before and yield the same boundary again.
    s->next_periodic_time = (int64_t)u64_mul_div(next, (uint32_t)ticks_per_second, 32768) + 1;
    vexa_arm_timer(s->periodic_timer, s->next_periodic_time);
}

static void rtc_periodic_tick(void *opaque)
{
    CmosRtc *s = (CmosRtc *)opaque;
    // Continues from the scheduled deadline, not from the current time, so a callback that runs
    // late does not lose ticks.
    rtc_periodic_update(s, s->next_periodic_time);
    if (s->cmos_data[RTC_REG_B] & REG_B_PIE) {
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF | REG_C_PF;
        // This timer exists only with the drift fix on, so its presence selects the counting path.
        // An interrupt that nobody received is added to the debt and replayed by
        // rtc_coalesced_tick.
        if (s->coalesced_timer) {
            apic_irq_delivered_reset();
            rtc_raise_irq(s);
            if (apic_irq_delivered_count() == 0) {
                s->irq_coalesced++;
                rtc_coalesced_timer_update(s);
            }
        } else {
            rtc_raise_irq(s);
        }
    }
    if (s->cmos_data[RTC_REG_B] & REG_B_SQWE)
        irq_line_set(s->sqw_irq, 1);
}

// ---- The one-second update cycle ----------------------------------------------------
static void rtc_second_tick(void *opaque)
{
    CmosRtc *s = (CmosRtc *)opaque;
    // Rescheduling goes on while the clock is stopped, so it resumes within a second of the guest
    // restoring the divider bits.
    if ((s->cmos_data[RTC_REG_A] & 0x70) != 0x20) {
        // Divider not in normal operation: the clock stands still.
        s->next_second_time += ticks_per_second;
        vexa_arm_timer(s->second_timer, s->next_second_time);
        return;
    }
    rtc_next_second(&s->current_tm);
    // While SET is on, the guest owns the clock bytes and no update is announced. The calendar
    // still steps, but it is reloaded from the bytes when SET is cleared.
    if (!(s->cmos_data[RTC_REG_B] & REG_B_SET))
        s->cmos_data[RTC_REG_A] |= REG_A_UIP;
    // The update flag stays up for a hundredth of a second, giving a polling guest a window to see
    // it before the bytes change.
    int64_t delay = ticks_per_second / 100 < 1 ? 1 : ticks_per_second / 100;
    vexa_arm_timer(s->second_timer2, s->next_second_time + delay);
}

// An alarm byte matches when it is "don't care" (top bits 11) or equals the
// time once read in the register-B format.
static int rtc_alarm_matches(CmosRtc *s)
{
    const uint8_t *c = s->cmos_data;
    const RtcTime *tm = &s->current_tm;
    auto dont_care = [](uint8_t v) { return (v & 0xc0) == 0xc0; };
    // All three fields must match. The comparison uses the calendar rather than the clock bytes,
    // so bytes held by SET do not affect it.
    return (dont_care(c[RTC_SECONDS_ALARM]) || from_bcd(s, c[RTC_SECONDS_ALARM]) == tm->sec) &&
           (dont_care(c[RTC_MINUTES_ALARM]) || from_bcd(s, c[RTC_MINUTES_ALARM]) == tm->min) &&
           (dont_care(c[RTC_HOURS_ALARM]) || hours_from_cmos(s, c[RTC_HOURS_ALARM]) == tm->hour);
}

static void rtc_update_ended(void *opaque)
{
    CmosRtc *s = (CmosRtc *)opaque;
    uint8_t b = s->cmos_data[RTC_REG_B];
    if (!(b & REG_B_SET))
        rtc_cmos_from_time(s);
    if ((b & REG_B_AIE) && rtc_alarm_matches(s)) {
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF | REG_C_AF;
        rtc_raise_irq(s);
    }
    // The update flag is set even with its interrupt disabled, so a guest can poll for it; IRQF
    // and the line need the enable.
    s->cmos_data[RTC_REG_C] |= REG_C_UF;
    if (b & REG_B_UIE) {
        s->cmos_data[RTC_REG_C] |= REG_C_IRQF | REG_C_UF;
        rtc_raise_irq(s);
    }
    // Cleared only after the bytes were rewritten, so a guest that waits for it to drop reads a
    // complete time.
    s->cmos_data[RTC_REG_A] &= ~REG_A_UIP;
    // Advances the planned time by a full second, so neither the update delay nor a late callback
    // accumulates.
    s->next_second_time += ticks_per_second;
    vexa_arm_timer(s->second_timer, s->next_second_time);
}

// ---- Register decode -------------------------------------------------------------
static void rtc_data_write(CmosRtc *s, uint32_t value)
{
    value &= 0xff;
    switch (s->cmos_index) {
    case RTC_SECONDS:
    case RTC_MINUTES:
    case RTC_HOURS:
    case RTC_DAY_OF_WEEK:
    case RTC_DAY_OF_MONTH:
    case RTC_MONTH:
    case RTC_YEAR:
        s->cmos_data[s->cmos_index] = (uint8_t)value;
        // Without SET, each single byte write takes effect at once by reloading the whole
        // calendar. With SET the bytes just collect until it is cleared.
        if (!(s->cmos_data[RTC_REG_B] & REG_B_SET))
            rtc_time_from_cmos(s);
        break;
    case RTC_REG_A: // UIP is read-only
        s->cmos_data[RTC_REG_A] = (uint8_t)((value & 0x7f) | (s->cmos_data[RTC_REG_A] & REG_A_UIP));
        rtc_periodic_update(s, vexa_read_clock(virtual_clock));
        break;
    case RTC_REG_B:
        // Setting SET ends a running update and also turns off the update-ended interrupt enable.
        if (value & REG_B_SET) {
            s->cmos_data[RTC_REG_A] &= ~REG_A_UIP;
            value &= ~(uint32_t)REG_B_UIE;
        } else if (s->cmos_data[RTC_REG_B] & REG_B_SET) {
            // Runs before the new value is stored, so the bytes are decoded with the format bits
            // in force until now.
            rtc_time_from_cmos(s);
        }
        s->cmos_data[RTC_REG_B] = (uint8_t)value;
        rtc_periodic_update(s, vexa_read_clock(virtual_clock));
        break;
    case RTC_REG_C: // read-only
    case RTC_REG_D: // read-only
        break;
    default:    // alarm bytes and memory
        s->cmos_data[s->cmos_index] = (uint8_t)value;
        break;
    }
}

static uint32_t rtc_data_read(CmosRtc *s)
{
    switch (s->cmos_index) {
    case RTC_REG_C: { // reading clears the flags and lowers the line
        uint32_t v = s->cmos_data[RTC_REG_C];
        // Reading acknowledges every cause together: the flags come back once, and a second read
        // gives 0 until something new happens.
        irq_line_set(s->irq, 0);
        s->cmos_data[RTC_REG_C] = 0;
        return v;
    }
    default:
        return s->cmos_data[s->cmos_index];
    }
}

static void rtc_port_write(void *opaque, uint32_t port, uint32_t value)
{
    CmosRtc *s = (CmosRtc *)opaque;
    switch (port & 1) {
    case 0: // index; bit 7 is the NMI mask, not ours
        // The mask keeps the index inside the 128 bytes. It stays selected until the next index
        // write; data accesses do not advance it.
        s->cmos_index = value & 0x7f;
        break;
    case 1: // data
        rtc_data_write(s, value);
        break;
    }
}

static uint32_t rtc_port_read(void *opaque, uint32_t port)
{
    CmosRtc *s = (CmosRtc *)opaque;
    switch (port & 1) {
    case 0: // index: write-only
        return 0xff;
    default: // data
        return rtc_data_read(s);
    }
}

static uint32_t rtc_mmio_read(void *opaque, phys_addr_t addr)
{
    CmosRtc *s = (CmosRtc *)opaque;
    // With a shift of 2, address bit 2 decides: offset 0 is the index and offset 4 the data.
    return rtc_port_read(s, (uint32_t)(addr >> s->it_shift) & 1);
}

static void rtc_mmio_write(void *opaque, phys_addr_t addr, uint32_t value)
{
    CmosRtc *s = (CmosRtc *)opaque;
    rtc_port_write(s, (uint32_t)(addr >> s->it_shift) & 1, value & 0xff);
}

// Writing a clock byte this way does not reach current_tm, so the next update cycle overwrites it
// unless SET is on.
void rtc_cmos_set_byte(CmosRtc *s, int addr, int value)
{
    if (addr >= 0 && addr <= 127)
        s->cmos_data[addr] = (uint8_t)value;
}

static void rtc_set_time_fields(CmosRtc *s, const struct tm *tm)
{
    s->current_tm = {tm->tm_sec, tm->tm_min, tm->tm_hour, tm->tm_mday, tm->tm_mon, tm->tm_year, tm->tm_wday};
}

// The century bytes are not rewritten here; they keep what creation or the guest stored.
void rtc_time_set(CmosRtc *s, const struct tm *tm)
{
    rtc_set_time_fields(s, tm);
    rtc_cmos_from_time(s);
}

// ---- State sections ----------------------------------------------------------
struct RtcTimers {
    // Expiry times read from the stream, held here until the whole section has been accepted.
    uint64_t periodic, second, update_ended;
};

// Serves both directions, so saving and loading cannot disagree on the layout. The order of the
// calls is the stream format; note that wday comes before mday, unlike in the struct.
static void rtc_state_walk(StateStream *f, CmosRtc *s, StateDir dir, RtcTimers *timers)
{
    RtcTimers none;
    RtcTimers *t = timers ? timers : &none;
    walk_bytes(f, dir, s->cmos_data, 128);
    walk_u8(f, dir, &s->cmos_index);
    walk_i32(f, dir, &s->current_tm.sec);
    walk_i32(f, dir, &s->current_tm.min);
    walk_i32(f, dir, &s->current_tm.hour);
    walk_i32(f, dir, &s->current_tm.wday);
    walk_i32(f, dir, &s->current_tm.mday);
    walk_i32(f, dir, &s->current_tm.mon);
    walk_i32(f, dir, &s->current_tm.year);
    walk_timer(f, dir, s->periodic_timer, &t->periodic);
    walk_i64(f, dir, &s->next_periodic_time);
    walk_i64(f, dir, &s->next_second_time);
    walk_timer(f, dir, s->second_timer, &t->second);
    walk_timer(f, dir, s->second_timer2, &t->update_ended);
}

static void rtc_state_save(StateStream *f, void *opaque)
{
    rtc_state_walk(f, (CmosRtc *)opaque, STATE_SAVE, nullptr);
}

static int rtc_state_load(StateStream *f, void *opaque, int version)
{
    CmosRtc *s = (CmosRtc *)opaque;
    if (version != 1)
        return -EINVAL;
    // Loading goes into a copy, which keeps the unsaved fields such as the interrupt lines and
    // base_year. The live clock is replaced only after the stream and the index have passed, since
    // a larger index would reach past cmos_data.
    CmosRtc t = *s;
    RtcTimers timers;
    rtc_state_walk(f, &t, STATE_LOAD, &timers);
    if (stream_has_error(f))
        return -EIO;
    if (t.cmos_index > 127)
        return -EINVAL;
    *s = t;
    walk_timer_apply(s->periodic_timer, timers.periodic);
    walk_timer_apply(s->second_timer, timers.second);
    walk_timer_apply(s->second_timer2, timers.update_ended);
    return 0;
}

static void rtc_td_state_walk(StateStream *f, CmosRtc *s, StateDir dir)
{
    walk_u32(f, dir, &s->irq_coalesced);
    walk_u32(f, dir, &s->period);
}

static void rtc_td_state_save(StateStream *f, void *opaque)
{
    rtc_td_state_walk(f, (CmosRtc *)opaque, STATE_SAVE);
}

static int rtc_td_state_load(StateStream *f, void *opaque, int version)
{
    CmosRtc *s = (CmosRtc *)opaque;
    if (version != 1)
        return -EINVAL;
    CmosRtc t = *s;
    rtc_td_state_walk(f, &t, STATE_LOAD);
    if (stream_has_error(f))
        return -EIO;
    s->irq_coalesced = t.irq_coalesced;
    s->period = t.period;
    // The replay timer's expiry is not in the section, so it is derived again from the restored
    // debt.
    rtc_coalesced_timer_update(s);
    return 0;
}

// The time and the CMOS memory survive a reset. The periodic timer is not cancelled here: its next
// tick finds both enables off and stops itself.
static void rtc_reset_flags(void *opaque)
{
    CmosRtc *s = (CmosRtc *)opaque;
    s->cmos_data[RTC_REG_B] &= ~(REG_B_PIE | REG_B_AIE | REG_B_SQWE);
    s->cmos_data[RTC_REG_C] &= ~(REG_C_IRQF | REG_C_PF | REG_C_AF | REG_C_UF);
    irq_line_set(s->irq, 0);
    if (rtc_td_hack)
        s->irq_coalesced = 0;
}

// ---- Creation ---------------------------------------------------------------------
// Everything but the register access path and the sections.
static CmosRtc *rtc_init_common(IrqLine *irq, IrqLine *sqw_irq, int base_year)
{
    CmosRtc *s = mem_new_zeroed<CmosRtc>();
    s->irq = irq;
    s->sqw_irq = sqw_irq;
    // Register A starts with the divider running and rate 6, which is 32 cycles or 1024 interrupts
    // per second; register B starts in 24-hour BCD. Both must be set before the time is converted
    // below.
    s->cmos_data[RTC_REG_A] = 0x26;
    s->cmos_data[RTC_REG_B] = 0x02;
    s->cmos_data[RTC_REG_C] = 0x00;
    s->cmos_data[RTC_REG_D] = 0x80;
    s->base_year = base_year;
    struct tm tm;
    guest_time_of_day(&tm, 0);
    rtc_set_time_fields(s, &tm);
    rtc_cmos_from_time(s);
    // For 2024, tm_year is 124, so 1 + 19 = 20 is stored as 0x20, in both century locations.
    int century = to_bcd(s, tm.tm_year / 100 + 19);
    s->cmos_data[RTC_CENTURY] = (uint8_t)century;
    s->cmos_data[RTC_CENTURY_IBM] = (uint8_t)century;
    // Created idle; it is first armed when a write to register A or B enables a periodic source.
    s->periodic_timer = vexa_new_timer(virtual_clock, rtc_periodic_tick, s);
    if (rtc_td_hack)
        s->coalesced_timer = vexa_new_timer(virtual_clock, rtc_coalesced_tick, s);
    s->second_timer = vexa_new_timer(virtual_clock, rtc_second_tick, s);
    s->second_timer2 = vexa_new_timer(virtual_clock, rtc_update_ended, s);
    s->next_second_time = vexa_read_clock(virtual_clock) + (ticks_per_second * 99) / 100;
    // The cycle starts with its second half: rtc_update_ended runs first and then arms
    // second_timer.
    vexa_arm_timer(s->second_timer2, s->next_second_time);
    return s;
}

// The instance number keeps several clocks apart in the saved state; callers pass the port base or
// the low 32 bits of the memory base.
static void rtc_register_sections(CmosRtc *s, int instance)
{
    register_state_section("mc146818rtc", instance, 1, rtc_state_save, rtc_state_load, s);
    if (rtc_td_hack)
        register_state_section("mc146818rtc-td", instance, 1, rtc_td_state_save, rtc_td_state_load, s);
    reset_handler_add(rtc_reset_flags, s);
}

CmosRtc *rtc_sqw_create(uint32_t io_base, IrqLine *irq, IrqLine *sqw_irq, int base_year)
{
    CmosRtc *s = rtc_init_common(irq, sqw_irq, base_year);
    register_ioport_write(io_base, 2, 1, rtc_port_write, s);
    register_ioport_read(io_base, 2, 1, rtc_port_read, s);
    rtc_register_sections(s, (int)io_base);
    return s;
}

CmosRtc *rtc_create(uint32_t io_base, IrqLine *irq, int base_year)
{
    return rtc_sqw_create(io_base, irq, nullptr, base_year);
}

CmosRtc *rtc_mmio_create(uint64_t base, int shift, IrqLine *irq, int base_year)
{
    CmosRtc *s = rtc_init_common(irq, nullptr, base_year);
    s->it_shift = shift;
    IoMemReadFn *const reads[3] = {rtc_mmio_read, rtc_mmio_read, rtc_mmio_read};
    IoMemWriteFn *const writes[3] = {rtc_mmio_write, rtc_mmio_write, rtc_mmio_write};
    int slot = register_io_slot(reads, writes, s);
    // A shift of 2 maps 8 bytes, two registers 4 bytes apart. it_shift has to be set by now
    // because the handlers depend on it.
    map_physical_range(base, 2u << shift, (uint32_t)slot, 0);
    rtc_register_sections(s, (int)(uint32_t)base);
    return s;
}
