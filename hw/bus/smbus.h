// SMBus on an I2C bus: the slave protocol state machine that turns bus
// primitives into quick, send-byte, receive-byte, write-data and read-data
// calls, and the host operations a bus master (the PIIX4) uses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hw/bus/i2c.h"

enum { SMBUS_WRITE_BUFFER = 34 };   // command, count and 32 data bytes

struct SMBusDevice {
    i2c_slave i2c;                    // must stay first
    int32_t mode;                     // SmbusMode
    int32_t data_len;                 // bytes in data_buf, 0..SMBUS_WRITE_BUFFER
    uint8_t data_buf[SMBUS_WRITE_BUFFER];
    uint8_t command;
};
static_assert(offsetof(SMBusDevice, i2c) == 0);

enum SmbusMode {
    SMBUS_IDLE = 0,
    SMBUS_WRITE_DATA = 1,
    SMBUS_RECV_BYTE = 2,
    SMBUS_READ_DATA = 3,
    SMBUS_DONE = 4,
    SMBUS_CONFUSED = -1,
};

// Every callback may be null.
struct SMBusDeviceDescriptor {
    I2cSlaveDescriptor i2c;           // must stay first
    int (*init)(SMBusDevice *dev);
    void (*quick_cmd)(SMBusDevice *dev, uint8_t read);
    void (*send_byte)(SMBusDevice *dev, uint8_t val);
    uint8_t (*receive_byte)(SMBusDevice *dev);
    void (*write_data)(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len);
    uint8_t (*read_data)(SMBusDevice *dev, uint8_t cmd, int n);
};
static_assert(offsetof(SMBusDeviceDescriptor, i2c) == 0);

void smbus_register_descriptor(SMBusDeviceDescriptor *info);

// Host side. A slave's read of -1 (no slave) becomes 0xff.
void smb_host_quick(I2cBusState *bus, int addr, int read);
void smb_host_send_byte(I2cBusState *bus, int addr, uint8_t data);
uint8_t smb_host_receive_byte(I2cBusState *bus, int addr);
uint8_t smb_host_read_byte(I2cBusState *bus, int addr, uint8_t command);
void smb_host_write_byte(I2cBusState *bus, int addr, uint8_t command, uint8_t data);
uint16_t smb_host_read_word(I2cBusState *bus, int addr, uint8_t command);
void smb_host_write_word(I2cBusState *bus, int addr, uint8_t command, uint16_t data);
// The count byte, then that many bytes (a count above 32 reads as 0). Returns the count.
int smb_host_read_block(I2cBusState *bus, int addr, uint8_t command, uint8_t *data);
// len is cut to 32.
void smb_host_write_block(I2cBusState *bus, int addr, uint8_t command, const uint8_t *data, int len);

// "smbus-eeprom": 256 bytes at the "data" pointer its creator supplies, at
// the I2C "address" property. Registered at start-up (device models).
void smbus_eeprom_register(void);
