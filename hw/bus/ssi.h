// SSI: a synchronous serial bus with one slave that exchanges a word for
// every word the master sends.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hw/bus/vdev.h"

struct SSISlave;

struct SsiSlaveDescriptor {
    DeviceDescriptor vdev;                           // must stay first
    int (*init)(SSISlave *s);
    uint32_t (*transfer)(SSISlave *s, uint32_t val);
};
static_assert(offsetof(SsiSlaveDescriptor, vdev) == 0);

struct SSISlave {
    DeviceState qdev;                 // must stay first
    SsiSlaveDescriptor *info;
};
static_assert(offsetof(SSISlave, qdev) == 0);

extern BusDescriptor ssi_bus_info;    // "SSI"

void ssi_slave_kind_register(SsiSlaveDescriptor *info);
DeviceBus *ssi_bus_new(DeviceState *parent, const char *name);
// Made on the bus and initialised; a second slave on one bus is fatal.
DeviceState *ssi_slave_new(DeviceBus *bus, const char *name);
// The slave's answer, or 0 when the bus has none.
uint32_t ssi_bus_exchange(DeviceBus *bus, uint32_t val);
