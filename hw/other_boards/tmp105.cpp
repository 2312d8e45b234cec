// TMP105 temperature sensor on an I2C bus
#include "hw/other_boards/tmp105.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "hw/bus/i2c.h"
#include "hw/bus/irq.h"
#include "hw/bus/walk_narrow.h"
#include "vmstate/state_section.h"

struct Tmp105State {
    i2c_slave i2c;            // must stay first
    int len;                  // byte index of the transfer
    uint8_t buf[2];           // data bytes of the transfer
    IrqLine *pin;             // ALERT
    uint8_t pointer;          // bits 0-1 select the register
    uint8_t config;           // CFG_* below
    int16_t temperature;      // 1/256 degree C, low 4 bits 0
    int16_t limit[2];         // T_LOW, T_HIGH, same scale
    uint8_t alarm;            // 0 or 1
};
static_assert(offsetof(Tmp105State, i2c) == 0);

enum {
    CFG_SD = 1 << 0,          // shutdown
    CFG_TM = 1 << 1,          // interrupt mode
    CFG_POL = 1 << 2,         // ALERT active high
    CFG_OS = 1 << 7,          // one-shot conversion
};

enum { REG_TEMPERATURE = 0, REG_CONFIG = 1, REG_T_LOW = 2, REG_T_HIGH = 3 };

static void tmp105_interrupt_update(Tmp105State *s)
{
    irq_line_set(s->pin, s->alarm ^ ((~s->config >> 2) & 1));
}

static void tmp105_alarm_update(Tmp105State *s)
{
    if (s->config & CFG_SD) {
        if (s->config & CFG_OS)
            s->config &= ~CFG_OS;
        else
            return;
    }
    if (s->config & CFG_TM) {
        if (s->temperature >= s->limit[1] || s->temperature < s->limit[0])
            s->alarm = 1;
    } else {
        if (s->temperature >= s->limit[1])
            s->alarm = 1;
        else if (s->temperature < s->limit[0])
            s->alarm = 0;
    }
    tmp105_interrupt_update(s);
}

void tmp105_set(DeviceState *dev, int temp)
{
    Tmp105State *s = (Tmp105State *)dev;
    if (temp >= 128000 || temp < -128000) {
        fprintf(stderr, "%s: values is out of range (%i.%03i C)\n", "tmp105_set", temp / 1000,
                temp % 1000);
        exit(-1);
    }
    s->temperature = (int16_t)((temp * 2048 / 128000) * 16);   // 12 bits in the top of 16
    tmp105_alarm_update(s);
}

static void tmp105_read(Tmp105State *s)
{
    s->len = 0;
    if (s->config & CFG_TM) {
        s->alarm = 0; // reading clears the interrupt
        tmp105_interrupt_update(s);
    }
    switch (s->pointer & 3) {
    case REG_TEMPERATURE: {
        static const uint8_t resolution_mask[4] = {0x80, 0xC0, 0xE0, 0xF0};
        s->buf[s->len++] = (uint8_t)(s->temperature >> 8);
        s->buf[s->len++] = (uint8_t)s->temperature & resolution_mask[(s->config >> 5) & 3];
        break;
    }
    case REG_CONFIG:
        s->buf[s->len++] = s->config;
        break;
    case REG_T_LOW:
    case REG_T_HIGH:
        s->buf[s->len++] = (uint8_t)(s->limit[s->pointer & 1] >> 8);
        s->buf[s->len++] = (uint8_t)s->limit[s->pointer & 1];
        break;
    }
}

static void tmp105_write(Tmp105State *s)
{
    switch (s->pointer & 3) {
    case REG_TEMPERATURE: // read-only
        return;
    case REG_CONFIG:
        if ((s->buf[0] & ~s->config) & CFG_SD)
            printf("%s: TMP105 shutdown\n", "tmp105_write");
        s->config = s->buf[0];
        break;
    case REG_T_LOW:
    case REG_T_HIGH:
        if (s->len >= 3)
            s->limit[s->pointer & 1] = (int16_t)((s->buf[0] << 8) | s->buf[1]);
        break;
    }
    tmp105_alarm_update(s);
}

static int tmp105_rx(i2c_slave *i2c)
{
    Tmp105State *s = (Tmp105State *)i2c;
    if (s->len < 2)
        return s->buf[s->len++];
    return 0xFF;
}

static int tmp105_tx(i2c_slave *i2c, uint8_t data)
{
    Tmp105State *s = (Tmp105State *)i2c;
    if (!s->len++) {
        s->pointer = data;
    } else {
        if (s->len <= 3)
            s->buf[s->len - 2] = data;
        tmp105_write(s);
    }
    return 0;
}

static void tmp105_event(i2c_slave *i2c, int event)
{
    Tmp105State *s = (Tmp105State *)i2c;
    if (event == I2C_START_RECV)
        tmp105_read(s);
    s->len = 0;
}

static void tmp105_state_walk(StateStream *f, Tmp105State *s, StateDir dir)
{
    walk_int_u8(f, dir, &s->len);
    walk_u8(f, dir, &s->buf[0]);
    walk_u8(f, dir, &s->buf[1]);
    walk_u8(f, dir, &s->pointer);
    walk_u8(f, dir, &s->config);
    walk_u16(f, dir, (uint16_t *)&s->temperature);
    walk_u16(f, dir, (uint16_t *)&s->limit[0]);
    walk_u16(f, dir, (uint16_t *)&s->limit[1]);
    walk_u8(f, dir, &s->alarm);
}

static void tmp105_state_save(StateStream *f, void *opaque)
{
    Tmp105State *s = (Tmp105State *)opaque;
    tmp105_state_walk(f, s, STATE_SAVE);
    i2c_slave_state_save(f, &s->i2c);
}

static int tmp105_state_load(StateStream *f, void *opaque, int version)
{
    Tmp105State *s = (Tmp105State *)opaque;
    if (version != 0)
        return -EINVAL;
    tmp105_state_walk(f, s, STATE_LOAD);
    i2c_slave_state_load(f, &s->i2c);
    tmp105_interrupt_update(s);
    return 0;
}

static int tmp105_init(i2c_slave *i2c)
{
    Tmp105State *s = (Tmp105State *)i2c;
    vdev_declare_gpio_out(&s->i2c.qdev, &s->pin, 1);
    s->temperature = 0;
    s->pointer = 0;
    s->config = 0;
    s->alarm = 0;
    irq_line_set(s->pin, 1);
    register_state_section("TMP105", -1, 0, tmp105_state_save, tmp105_state_load, s);
    return 0;
}

static I2cSlaveDescriptor tmp105_descriptor = {
    .vdev = {.name = "tmp105", .size = sizeof(Tmp105State)},
    .init = tmp105_init,
    .event = tmp105_event,
    .recv = tmp105_rx,
    .send = tmp105_tx,
};

void tmp105_register(void)
{
    i2c_register_slave_descriptor(&tmp105_descriptor);
}
