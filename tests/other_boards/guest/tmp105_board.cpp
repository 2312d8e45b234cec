// Test builds only: the PC board with a TMP105 at 0x48 on the PIIX4 SMBus.
// Its temperature (millidegrees) is read from the file named by
// VEXA_TMP105_FILE whenever that changes; ALERT changes go to stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/bus/i2c.h"
#include "hw/bus/irq.h"
#include "hw/other_boards/tmp105.h"
#include "hw/bus/vdev.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"
#include "runtime/registry.h"

static DeviceState *sensor;
static ClockTimer *poll_timer;
static int applied = 1 << 30;   // no value yet

// T_HIGH as the chip holds it: bytes 9-10 of its section.
static int sensor_t_high(void)
{
    StateSection *se = state_section_find("TMP105", 0);
    if (!se)
        return -1;
    StateStream *f = stream_open_memory();
    se->handlers.save(f, se->opaque);
    stream_flush(f);
    int len;
    const uint8_t *d = stream_memory_data(f, &len);
    int v = len > 10 ? d[9] << 8 | d[10] : -1;
    stream_close(f);
    return v;
}

static void alert_changed(void *opaque, int n, int level)
{
    fprintf(stderr, "tmp105: ALERT=%d T_HIGH=%04x\n", level, sensor_t_high());
}

static void poll_temperature(void *opaque)
{
    const char *path = getenv("VEXA_TMP105_FILE");
    FILE *f = path ? fopen(path, "r") : nullptr;
    int v;
    if (f) {
        if (fscanf(f, "%d", &v) == 1 && v != applied) {
            applied = v;
            fprintf(stderr, "tmp105: set %d\n", v);
            tmp105_set(sensor, v);
        }
        fclose(f);
    }
    vexa_arm_timer(poll_timer, vexa_read_clock(realtime_clock) + 20);
}

// The board is complete once the VM first starts.
static void attach_sensor(void *opaque, int running, int reason)
{
    if (!running || sensor)
        return;
    StateSection *se = state_section_find("i2c_bus", 0);   // the PIIX4's SMBus
    if (!se)
        return;
    sensor = i2c_slave_create((I2cBusState *)se->opaque, "tmp105", 0x48);
    vdev_connect_gpio_out(sensor, 0, irq_lines_new(alert_changed, nullptr, 1)[0]);
    poll_timer = vexa_new_timer(realtime_clock, poll_temperature, nullptr);
    poll_temperature(nullptr);
}

static void tmp105_board_hook(void)
{
    run_state_handler_add(attach_sensor, nullptr);
}

__attribute__((constructor)) static void tmp105_board_register(void)
{
    init_registry_add(tmp105_board_hook, INIT_DEVICE_MODELS);
}
