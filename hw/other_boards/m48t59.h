// ST M48T02 / M48T08 / M48T59 timekeeper ("m48t59", system bus): NVRAM whose
// top bytes are a BCD clock; the M48T59 adds an alarm and a watchdog.
#pragma once
#include <cstdint>

struct DeviceState;
struct IrqLine;

// type 2, 8 or 59; size at least the chip's register block. Ports (4, from
// io_base) and the memory region are set up when their base is not 0.
// Null when the type or size is refused.
DeviceState *m48t59_create(IrqLine *irq, uint64_t mem_base, uint32_t io_base, uint32_t size, int type);
uint32_t m48t59_read(DeviceState *dev, uint32_t addr);
void m48t59_write(DeviceState *dev, uint32_t addr, uint32_t val);
void m48t59_set_address(DeviceState *dev, uint32_t addr);
void m48t59_toggle_lock(DeviceState *dev, int lock);
void m48t59_register(void);
