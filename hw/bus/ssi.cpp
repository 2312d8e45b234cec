// SSI bus and the slave kinds on it
#include "hw/bus/ssi.h"

#include <cassert>

#include "runtime/main_loop.h"

BusDescriptor ssi_bus_info = {
    .name = "SSI",
    .size = sizeof(DeviceBus),
};

// The bus carries a single slave: the master has no way to address another.
static int ssi_slave_setup(DeviceState *dev, DeviceDescriptor *base)
{
    SsiSlaveDescriptor *info = (SsiSlaveDescriptor *)base;
    SSISlave *s = (SSISlave *)dev;
    DeviceBus *bus = dev->parent_bus;
    if (bus->devices != dev || dev->sibling_next)
        hardware_error("Too many devices on SSI bus");
    s->info = info;
    return info->init(s);
}

void ssi_slave_kind_register(SsiSlaveDescriptor *info)
{
    // The assertion text names the record the kind must begin with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    assert(info->vdev.size >= sizeof(SSISlave));
#pragma GCC diagnostic pop
    info->vdev.init = ssi_slave_setup;
    info->vdev.bus_info = &ssi_bus_info;
    vdev_register_descriptor(&info->vdev);
}

DeviceBus *ssi_bus_new(DeviceState *parent, const char *name)
{
    return bus_new(&ssi_bus_info, parent, name);
}

DeviceState *ssi_slave_new(DeviceBus *bus, const char *name)
{
    DeviceState *dev = vdev_new(bus, name);
    vdev_run_init(dev);
    return dev;
}

uint32_t ssi_bus_exchange(DeviceBus *bus, uint32_t val)
{
    SSISlave *s = (SSISlave *)bus->devices;
    if (!s)
        return 0;
    return s->info->transfer(s, val);
}
