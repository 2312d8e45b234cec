// SMBus protocol layer over the I2C bus: slave state machine and host operations
#include "hw/bus/smbus.h"

#include <cassert>
#include <cstdio>

// Turns I2C starts, stops, NACKs and bytes into SMBus calls on a slave, and builds the matching
// transactions for a host. The device's mode decides what an event means. Written bytes collect in
// data_buf and are interpreted here once a stop or a repeated start ends the write. data_len
// counts bytes written, then restarts at zero to count bytes read. Host reads with a command rely
// on this sequence: write the command, start again for reading, NACK after the last byte, then
// stop.
static void smbus_finish_write(SMBusDevice *dev)
{
    SMBusDeviceDescriptor *t = (SMBusDeviceDescriptor *)dev->i2c.info;
    if (dev->data_len == 0) {
        if (t->quick_cmd)
            t->quick_cmd(dev, 0);
    } else if (dev->data_len == 1) {
        // A lone byte is data here, not a command, since no read followed it.
        if (t->send_byte)
            t->send_byte(dev, dev->data_buf[0]);
    } else {
        // The first byte is the command and is kept for a following read. Bytes 0x10, 0x01, 0x02
        // give command 0x10 and a two-byte payload starting at data_buf + 1.
        dev->command = dev->data_buf[0];
        if (t->write_data)
            t->write_data(dev, dev->command, dev->data_buf + 1, dev->data_len - 1);
    }
}

static void smbus_slave_event(i2c_slave *s, int event)
{
    SMBusDevice *dev = (SMBusDevice *)s;
    switch (event) {
    case I2C_START_SEND:
        if (dev->mode == SMBUS_IDLE) {
            dev->mode = SMBUS_WRITE_DATA;
        } else {
            fprintf(stderr, "smbus: error: Unexpected send start condition in state %d\n", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    case I2C_START_RECV:
        if (dev->mode == SMBUS_IDLE) {
            dev->mode = SMBUS_RECV_BYTE;
        } else if (dev->mode == SMBUS_WRITE_DATA) {
            // A write without bytes leaves no command to read from, so the transaction is refused
            // until the next stop.
            if (dev->data_len == 0) {
                fprintf(stderr, "smbus: error: Read after write with no data\n");
                dev->mode = SMBUS_CONFUSED;
                break;
            }
            // One byte is just the command of the coming read, so send_byte must not run. A longer
            // write is delivered first, and smbus_finish_write also sets the command that the read
            // will use.
            if (dev->data_len == 1)
                dev->command = dev->data_buf[0];
            else
                smbus_finish_write(dev);
            // Reads pass data_len as the byte index, so it has to restart at 0 after counting
            // written bytes.
            dev->data_len = 0;
            dev->mode = SMBUS_READ_DATA;
        } else {
            fprintf(stderr, "smbus: error: Unexpected recv start condition in state %d\n", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    case I2C_FINISH:
        if (dev->mode == SMBUS_WRITE_DATA) {
            smbus_finish_write(dev);
        } else if (dev->mode == SMBUS_RECV_BYTE) {
            // Reading a byte would have moved the mode to SMBUS_DONE, so a stop here means nothing
            // was read: a quick command with read set to 1.
            SMBusDeviceDescriptor *t = (SMBusDeviceDescriptor *)dev->i2c.info;
            if (t->quick_cmd)
                t->quick_cmd(dev, 1);
        } else if (dev->mode == SMBUS_READ_DATA) {
            fprintf(stderr, "smbus: error: Unexpected stop during receive\n");
        }
        // A stop resets the state from whichever mode, including SMBUS_CONFUSED, so the next start
        // begins with an empty buffer.
        dev->mode = SMBUS_IDLE;
        dev->data_len = 0;
        break;
    case I2C_NACK:
        // SMBUS_DONE is accepted because receive-byte enters it on the read itself, before the
        // host's NACK arrives.
        if (dev->mode == SMBUS_READ_DATA || dev->mode == SMBUS_DONE) {
            dev->mode = SMBUS_DONE;
        } else {
            fprintf(stderr, "smbus: error: Unexpected NACK in state %d\n", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    }
}

static int smbus_slave_read(i2c_slave *s)
{
    SMBusDevice *dev = (SMBusDevice *)s;
    SMBusDeviceDescriptor *t = (SMBusDeviceDescriptor *)s->info;
    switch (dev->mode) {
    case SMBUS_RECV_BYTE: {
        int ret = t->receive_byte ? t->receive_byte(dev) : 0;
        dev->mode = SMBUS_DONE;
        return ret;
    }
    case SMBUS_READ_DATA: {
        // data_len counts the bytes read so far in this transaction.
        int ret = t->read_data ? t->read_data(dev, dev->command, dev->data_len) : 0;
        dev->data_len++;
        return ret;
    }
    default:
        fprintf(stderr, "smbus: error: Unexpected read in state %d\n", dev->mode);
        dev->mode = SMBUS_CONFUSED;
        return 0;
    }
}

// The buffer holds the largest transaction the PC's host sends; a master
// that sends more loses the excess bytes rather than overrunning it.
static int smbus_slave_write(i2c_slave *s, uint8_t byte)
{
    SMBusDevice *dev = (SMBusDevice *)s;
    if (dev->mode != SMBUS_WRITE_DATA) {
        fprintf(stderr, "smbus: error: Unexpected write in state %d\n", dev->mode);
        return 0;
    }
    if (dev->data_len >= SMBUS_WRITE_BUFFER) {
        fprintf(stderr, "smbus: error: Write of more than %d bytes\n", SMBUS_WRITE_BUFFER);
        return 0;
    }
    dev->data_buf[dev->data_len++] = byte;
    return 0;
}

static int smbus_slave_device_init(i2c_slave *s)
{
    SMBusDeviceDescriptor *t = (SMBusDeviceDescriptor *)s->info;
    return t->init ? t->init((SMBusDevice *)s) : 0;
}

void smbus_register_descriptor(SMBusDeviceDescriptor *info)
{
    // The callbacks cast the i2c_slave to SMBusDevice, so a smaller instance would be accessed
    // past its end.
    assert(info->i2c.vdev.size >= (int)sizeof(SMBusDevice));
    info->i2c.init = smbus_slave_device_init;
    info->i2c.event = smbus_slave_event;
    info->i2c.recv = smbus_slave_read;
    info->i2c.send = smbus_slave_write;
    i2c_register_slave_descriptor(&info->i2c);
}

// ---- host operations ------------------------------------------------------------------
static uint8_t smb_byte(int v) { return v < 0 ? 0xff : (uint8_t)v; }

void smb_host_quick(I2cBusState *bus, int addr, int read)
{
    i2c_transfer_begin(bus, addr, read);
    i2c_transfer_end(bus);
}

void smb_host_send_byte(I2cBusState *bus, int addr, uint8_t data)
{
    i2c_transfer_begin(bus, addr, 0);
    i2c_write_byte(bus, data);
    i2c_transfer_end(bus);
}

uint8_t smb_host_receive_byte(I2cBusState *bus, int addr)
{
    i2c_transfer_begin(bus, addr, 1);
    uint8_t data = smb_byte(i2c_read_byte(bus));
    i2c_signal_nack(bus);
    i2c_transfer_end(bus);
    return data;
}

uint8_t smb_host_read_byte(I2cBusState *bus, int addr, uint8_t command)
{
    i2c_transfer_begin(bus, addr, 0);
    // The second start comes without a stop, so the slave keeps the command byte; a stop here
    // would deliver it as send_byte instead.
    i2c_write_byte(bus, command);
    i2c_transfer_begin(bus, addr, 1);
    uint8_t data = smb_byte(i2c_read_byte(bus));
    i2c_signal_nack(bus);
    i2c_transfer_end(bus);
    return data;
}

void smb_host_write_byte(I2cBusState *bus, int addr, uint8_t command, uint8_t data)
{
    i2c_transfer_begin(bus, addr, 0);
    i2c_write_byte(bus, command);
    i2c_write_byte(bus, data);
    i2c_transfer_end(bus);
}

uint16_t smb_host_read_word(I2cBusState *bus, int addr, uint8_t command)
{
    i2c_transfer_begin(bus, addr, 0);
    i2c_write_byte(bus, command);
    i2c_transfer_begin(bus, addr, 1);
    uint16_t data = smb_byte(i2c_read_byte(bus));
    // Low byte first: 0x34 then 0x12 gives 0x1234. Converting before the shift keeps a failed read
    // at 0xff, so two failures give 0xffff.
    data |= (uint16_t)(smb_byte(i2c_read_byte(bus)) << 8);
    i2c_signal_nack(bus);
    i2c_transfer_end(bus);
    return data;
}

void smb_host_write_word(I2cBusState *bus, int addr, uint8_t command, uint16_t data)
{
    i2c_transfer_begin(bus, addr, 0);
    i2c_write_byte(bus, command);
    i2c_write_byte(bus, (uint8_t)data);
    i2c_write_byte(bus, (uint8_t)(data >> 8));
    i2c_transfer_end(bus);
}

int smb_host_read_block(I2cBusState *bus, int addr, uint8_t command, uint8_t *data)
{
    i2c_transfer_begin(bus, addr, 0);
    i2c_write_byte(bus, command);
    i2c_transfer_begin(bus, addr, 1);
    int len = smb_byte(i2c_read_byte(bus));
    // An absent slave reads as 0xff, or 255, which this limit turns into an empty block. The
    // caller's buffer needs room for 32 bytes.
    if (len > 32)
        len = 0;
    for (int i = 0; i < len; i++)
        data[i] = smb_byte(i2c_read_byte(bus));
    i2c_signal_nack(bus);
    i2c_transfer_end(bus);
    return len;
}

void smb_host_write_block(I2cBusState *bus, int addr, uint8_t command, const uint8_t *data, int len)
{
    // With the command and count bytes, 32 data bytes exactly fill the slave's 34-byte buffer.
    if (len > 32)
        len = 32;
    i2c_transfer_begin(bus, addr, 0);
    i2c_write_byte(bus, command);
    i2c_write_byte(bus, (uint8_t)len);
    for (int i = 0; i < len; i++)
        i2c_write_byte(bus, data[i]);
    i2c_transfer_end(bus);
}
