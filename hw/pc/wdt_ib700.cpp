// iBASE IB700 watchdog: an ISA card with an arm port and a disarm port.
#include <cerrno>

#include "engine/ioport.h"
#include "hw/bus/state_walk.h"
#include "hw/pc/watchdog_select.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"

ClockTimer *ib700_timer;

static void ib700_expired(void *opaque)
{
    watchdog_fire();
    vexa_cancel_timer(ib700_timer);   // one shot until the guest arms it again
}

static void ib700_make_timer(void)
{
    if (!ib700_timer && virtual_clock)
        ib700_timer = vexa_new_timer(virtual_clock, ib700_expired, nullptr);
}

// ---- Register decode (write-only ports) ----------------------------------------------

// 0x443-0x444: timeout 30 - 2 * (value & 15) seconds; re-arming restarts it.
static void ib700_arm_write(void *opaque, uint32_t port, uint32_t value)
{
    int64_t seconds = 30 - 2 * (int64_t)(value & 15);
    vexa_arm_timer(ib700_timer, vexa_read_clock(virtual_clock) + seconds * ticks_per_second);
}

// 0x441-0x442
static void ib700_disarm_write(void *opaque, uint32_t port, uint32_t value)
{
    vexa_cancel_timer(ib700_timer);
}

// ---- State section -----------------------------------------------------------------

static void ib700_state_save(StateStream *f, void *opaque)
{
    uint64_t unused = 0;
    walk_timer(f, STATE_SAVE, ib700_timer, &unused);
}

static int ib700_state_load(StateStream *f, void *opaque, int version)
{
    if (version != 0)
        return -EINVAL;
    uint64_t expire = 0;
    walk_timer(f, STATE_LOAD, ib700_timer, &expire);
    if (stream_has_error(f))
        return -EINVAL;
    walk_timer_apply(ib700_timer, expire);
    return 0;
}

// ---- Creation (no reset handler: the countdown survives a machine reset) ------------

static void ib700_board_init(void *pci_bus)
{
    ib700_make_timer();
    register_state_section("ib700_wdt", -1, 0, ib700_state_save, ib700_state_load, nullptr);
    register_ioport_write(0x441, 2, 1, ib700_disarm_write, &ib700_timer);
    register_ioport_write(0x443, 2, 1, ib700_arm_write, &ib700_timer);
}

static WatchdogModel ib700_model = {
    .name = "ib700", .description = "iBASE 700", .board_init = ib700_board_init,
};

// The timer waits for the clocks when the models are registered before them.
void ib700_model_register(void)
{
    watchdog_model_add(&ib700_model);
    ib700_make_timer();
}
