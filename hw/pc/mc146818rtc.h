// The PC's MC146818 real-time clock with 128 bytes of CMOS memory.
#pragma once
#include <cstdint>
#include <ctime>

struct CmosRtc;
struct IrqLine;

// Ports base (index) and base + 1 (data), interrupting on irq; base_year is
// the calendar year that year byte 0 stands for.
CmosRtc *rtc_create(uint32_t io_base, IrqLine *irq, int base_year);
// The same with a square-wave output line.
CmosRtc *rtc_sqw_create(uint32_t io_base, IrqLine *irq, IrqLine *sqw_irq, int base_year);
// The same behind 2 << shift bytes of memory at base: address bit shift
// selects index (0) or data (1).
CmosRtc *rtc_mmio_create(uint64_t base, int shift, IrqLine *irq, int base_year);

// Stores a CMOS byte (0-127) with no side effect; other addresses are ignored.
void rtc_cmos_set_byte(CmosRtc *s, int addr, int value);
// Replaces the clock's time and rewrites the clock bytes.
void rtc_time_set(CmosRtc *s, const struct tm *tm);
