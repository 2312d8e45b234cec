// I2C bus: a master drives begin, byte write, byte read, nack and end; the
// slave at the addressed address sees events, bytes and read requests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hw/bus/vdev.h"

struct StateStream;
struct i2c_slave;

enum I2cEvent {
    I2C_START_RECV = 0,
    I2C_START_SEND = 1,
    I2C_FINISH = 2,
    I2C_NACK = 3,
};

struct I2cSlaveDescriptor {
    DeviceDescriptor vdev;                       // must stay first
    int (*init)(i2c_slave *s);
    void (*event)(i2c_slave *s, int event);      // I2cEvent
    int (*recv)(i2c_slave *s);                   // the byte read, or -1
    int (*send)(i2c_slave *s, uint8_t byte);     // 0, or non-zero for a nack
};
static_assert(offsetof(I2cSlaveDescriptor, vdev) == 0);

struct i2c_slave {
    DeviceState qdev;                 // must stay first
    I2cSlaveDescriptor *info;
    uint32_t address;                 // property "address"; 7-bit in practice
};
static_assert(offsetof(i2c_slave, qdev) == 0);

struct I2cBusState {
    DeviceBus qbus;                   // must stay first
    i2c_slave *current_dev;           // selected slave, or null
    int saved_address;                // -1 none; only meaningful while a state loads
};
static_assert(offsetof(I2cBusState, qbus) == 0);

extern BusDescriptor i2c_bus_info;    // "I2C"

void i2c_register_slave_descriptor(I2cSlaveDescriptor *info);
// A bus with the "i2c_bus" state section (instance: the next free one).
I2cBusState *i2c_bus_create(DeviceState *parent, const char *name);
// Created on the bus with its address and initialised.
DeviceState *i2c_slave_create(I2cBusState *bus, const char *name, int address);
void i2c_slave_set_address(i2c_slave *s, int address);
int i2c_bus_in_transfer(I2cBusState *bus);   // 1 while a slave is selected

// 1 when no slave has the address (nothing selected); else 0 after the
// slave got I2C_START_RECV (receive) or I2C_START_SEND.
int i2c_transfer_begin(I2cBusState *bus, int address, int receive);
void i2c_transfer_end(I2cBusState *bus);
int i2c_write_byte(I2cBusState *bus, uint8_t byte);   // the slave's result; -1 without one
int i2c_read_byte(I2cBusState *bus);                  // the slave's byte; -1 without one
void i2c_signal_nack(I2cBusState *bus);

// For slaves that keep a state section: the address as one byte; loading
// reselects the slave when it was the selected one.
void i2c_slave_state_save(StateStream *f, i2c_slave *s);
void i2c_slave_state_load(StateStream *f, i2c_slave *s);
