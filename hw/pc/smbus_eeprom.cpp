// 256-byte SMBus EEPROM ("smbus-eeprom"), the PC's SPD stand-in
#include <cstddef>
#include <cstdio>

#include "hw/bus/smbus.h"
#include "hw/bus/vdev_props.h"

struct SpdEeprom {
    SMBusDevice smbusdev;   // must stay first
    uint8_t *data;          // property "data": 256 bytes owned by the creator
    uint8_t offset;         // next byte; wraps at 256
};
static_assert(offsetof(SpdEeprom, smbusdev) == 0);

static void eeprom_quick_cmd(SMBusDevice *dev, uint8_t read) {}

static void eeprom_send_byte(SMBusDevice *dev, uint8_t val)
{
    ((SpdEeprom *)dev)->offset = val;
}

static uint8_t eeprom_receive_byte(SMBusDevice *dev)
{
    SpdEeprom *s = (SpdEeprom *)dev;
    return s->data[s->offset++];
}

// A page write without a count byte; the offset stays where it was.
static void eeprom_write_data(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len)
{
    SpdEeprom *s = (SpdEeprom *)dev;
    uint8_t at = cmd;
    for (int i = 0; i < len; i++)
        s->data[at++] = buf[i];
}

// One transaction reads consecutive bytes from the command's offset.
static uint8_t eeprom_read_data(SMBusDevice *dev, uint8_t cmd, int n)
{
    SpdEeprom *s = (SpdEeprom *)dev;
    if (n == 0)
        s->offset = cmd;
    return eeprom_receive_byte(dev);
}

static int eeprom_init(SMBusDevice *dev)
{
    SpdEeprom *s = (SpdEeprom *)dev;
    if (!s->data) {
        fprintf(stderr, "smbus-eeprom: no \"data\" given\n");
        return -1;
    }
    s->offset = 0;
    return 0;
}

static DeviceProperty eeprom_props[] = {
    VDEV_PROP("data", prop_kind_ptr, SpdEeprom, data, nullptr),
    VDEV_PROP_END,
};

static SMBusDeviceDescriptor eeprom_descriptor = {
    .i2c = {.vdev = {.name = "smbus-eeprom", .size = sizeof(SpdEeprom), .props = eeprom_props}},
    .init = eeprom_init,
    .quick_cmd = eeprom_quick_cmd,
    .send_byte = eeprom_send_byte,
    .receive_byte = eeprom_receive_byte,
    .write_data = eeprom_write_data,
    .read_data = eeprom_read_data,
};

void smbus_eeprom_register(void)
{
    smbus_register_descriptor(&eeprom_descriptor);
}
