// I2C bus and the slave kinds on it
#include "hw/bus/i2c.h"

#include <cassert>
#include <cerrno>

#include "hw/bus/vdev_props.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"

// Models an I2C bus as one selected slave at a time. i2c_transfer_begin walks the bus's device
// list, stores the match in current_dev and sends it a start event; bytes and nacks then go to
// current_dev through the callbacks in its descriptor until i2c_transfer_end clears it. The
// selection is saved as an address, not a pointer, so the bus section has to load before the
// slaves' own state, which compares addresses and restores the pointer.
static DeviceProperty i2c_bus_props[] = {
    VDEV_PROP("address", prop_kind_uint32, i2c_slave, address, nullptr),
    VDEV_PROP_END,
};

BusDescriptor i2c_bus_info = {
    .name = "I2C",
    .size = sizeof(I2cBusState),
    .props = i2c_bus_props,
};

static void i2c_bus_state_save(StateStream *f, void *opaque)
{
    I2cBusState *bus = static_cast<I2cBusState *>(opaque);
    // An idle bus writes -1, which travels as the byte 0xff and turns back into -1 through the
    // int8_t cast in the load; a selected slave at 0x50 travels as 0x50.
    stream_put_byte(f, bus->current_dev ? (int)bus->current_dev->address : -1);
}

// The slaves that keep their own state reselect themselves as they load.
static int i2c_bus_state_load(StateStream *f, void *opaque, int version)
{
    if (version != 1)
        return -EINVAL;
    I2cBusState *bus = static_cast<I2cBusState *>(opaque);
    bus->saved_address = (int8_t)stream_get_byte(f);
    bus->current_dev = nullptr;
    return 0;
}

I2cBusState *i2c_bus_create(DeviceState *parent, const char *name)
{
    I2cBusState *bus = (I2cBusState *)bus_new(&i2c_bus_info, parent, name);
    bus->saved_address = -1;
    register_state_section("i2c_bus", -1, 1, i2c_bus_state_save, i2c_bus_state_load, bus);
    return bus;
}

static int i2c_slave_device_init(DeviceState *dev, DeviceDescriptor *base)
{
    I2cSlaveDescriptor *info = (I2cSlaveDescriptor *)base;
    i2c_slave *s = (i2c_slave *)dev;
    s->info = info;
    return info->init ? info->init(s) : 0;
}

void i2c_register_slave_descriptor(I2cSlaveDescriptor *info)
{
    // i2c_slave_device_init casts the device to i2c_slave and writes its info field, so a smaller
    // instance would be overrun.
    assert(info->vdev.size >= (int)sizeof(i2c_slave));
    info->vdev.init = i2c_slave_device_init;
    info->vdev.bus_info = &i2c_bus_info;
    vdev_register_descriptor(&info->vdev);
}

DeviceState *i2c_slave_create(I2cBusState *bus, const char *name, int address)
{
    DeviceState *dev = vdev_new(&bus->qbus, name);
    // The address goes in between vdev_new and vdev_run_init, so the slave's init callback already
    // sees it.
    vdev_prop_put_u32(dev, "address", (uint32_t)address);
    vdev_run_init(dev);
    return dev;
}

void i2c_slave_set_address(i2c_slave *s, int address) { s->address = (uint32_t)address; }

int i2c_bus_in_transfer(I2cBusState *bus) { return bus->current_dev != nullptr; }

int i2c_transfer_begin(I2cBusState *bus, int address, int receive)
{
    i2c_slave *found = nullptr;
    for (DeviceState *d = bus->qbus.devices; d; d = d->sibling_next) {
        i2c_slave *s = (i2c_slave *)d;
        // The first match in list order wins if two slaves share an address.
        if ((int)s->address == address) {
            found = s;
            break;
        }
    }
    if (!found)
        return 1;
    // A begin while a slave is selected is a repeated start.
    bus->current_dev = found;
    if (found->info->event)
        found->info->event(found, receive ? I2C_START_RECV : I2C_START_SEND);
    return 0;
}

void i2c_transfer_end(I2cBusState *bus)
{
    i2c_slave *s = bus->current_dev;
    if (!s)
        return;
    // The slave hears I2C_FINISH while it is still the selected one.
    if (s->info->event)
        s->info->event(s, I2C_FINISH);
    bus->current_dev = nullptr;
}

int i2c_write_byte(I2cBusState *bus, uint8_t byte)
{
    i2c_slave *s = bus->current_dev;
    if (!s || !s->info->send)
        return -1;
    return s->info->send(s, byte);
}

int i2c_read_byte(I2cBusState *bus)
{
    i2c_slave *s = bus->current_dev;
    if (!s || !s->info->recv)
        return -1;
    return s->info->recv(s);
}

void i2c_signal_nack(I2cBusState *bus)
{
    i2c_slave *s = bus->current_dev;
    if (s && s->info->event)
        s->info->event(s, I2C_NACK);
}

void i2c_slave_state_save(StateStream *f, i2c_slave *s)
{
    stream_put_byte(f, (int)s->address);
}

void i2c_slave_state_load(StateStream *f, i2c_slave *s)
{
    s->address = (uint32_t)stream_get_byte(f);
    I2cBusState *bus = (I2cBusState *)s->qdev.parent_bus;
    // For an idle bus saved_address is -1, which no 7-bit address equals, so nothing is
    // reselected.
    if (bus->saved_address == (int)s->address)
        bus->current_dev = s;
}
