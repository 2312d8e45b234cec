// SMBus with SPD EEPROMs: transactions through the PIIX4 SMBus host ports
// and the host operations on the bus, the slave's protocol errors, and the
// bus's saved state.
#include <gtest/gtest.h>

#include <vector>

#include "engine/ioport.h"
#include "tests/hw/acpi_fixture.h"

namespace {

enum { STAT = 0, CTL = 2, CMD = 3, ADDR = 4, DATA0 = 5, DATA1 = 6, BLOCK = 7 };
void smb_out(int reg, int v) { port_write_byte(nullptr, AcpiRig::SMB_BASE + reg, (uint32_t)v); }
int smb_in(int reg) { return (int)port_read_byte(nullptr, AcpiRig::SMB_BASE + reg); }

// One transaction of a protocol (control bits 4-2) through the host ports.
void transaction(int slave, int read, int protocol, int command)
{
    smb_out(STAT, 0);
    smb_out(ADDR, slave << 1 | read);
    smb_out(CMD, command);
    smb_out(CTL, 0x40 | protocol << 2);
}

class Smbus : public ::testing::Test {
protected:
    AcpiRig &r = acpi_rig();
};

TEST_F(Smbus, ReadsThroughTheHostPorts)
{
    transaction(0x50, 1, 2, 0x10);   // byte data
    EXPECT_EQ(smb_in(DATA0), r.spd[0][0x10]);
    transaction(0x50, 1, 1, 0);      // receive byte continues after it
    EXPECT_EQ(smb_in(DATA0), r.spd[0][0x11]);
    transaction(0x51, 1, 3, 0x20);   // word data
    EXPECT_EQ(smb_in(DATA0), r.spd[1][0x20]);
    EXPECT_EQ(smb_in(DATA1), r.spd[1][0x21]);
    transaction(0x57, 1, 2, 0);      // absent slave
    EXPECT_EQ(smb_in(DATA0), 0xff);
    EXPECT_EQ(smb_in(STAT), 0);      // completion is never signalled
    for (int p : {4, 6, 7}) {
        transaction(0x50, 1, p, 0);
        EXPECT_EQ(smb_in(STAT), 0x04) << "protocol " << p;
    }
    EXPECT_EQ(smb_in(CTL), 0x1c);    // the start bit does not read back
}

TEST_F(Smbus, WritesWrapAndBlocksCarryTheirCount)
{
    smb_out(DATA0, 0x11);
    smb_out(DATA1, 0x22);
    transaction(0x50, 0, 3, 0xff);   // word write at the last byte wraps to 0
    EXPECT_EQ(r.spd[0][0xff], 0x11);
    EXPECT_EQ(r.spd[0][0x00], 0x22);

    smb_in(CTL);                     // resets the block index
    smb_out(BLOCK, 0xb0);
    smb_out(BLOCK, 0xb1);
    smb_out(DATA0, 2);
    transaction(0x51, 0, 5, 0x30);
    EXPECT_EQ(r.spd[1][0x30], 2);
    EXPECT_EQ(r.spd[1][0x31], 0xb0);
    EXPECT_EQ(r.spd[1][0x32], 0xb1);

    transaction(0x51, 1, 5, 0x30);   // block read: the count, then the bytes
    EXPECT_EQ(smb_in(DATA0), 2);
    smb_in(CTL);
    EXPECT_EQ(smb_in(BLOCK), 0xb0);
    EXPECT_EQ(smb_in(BLOCK), 0xb1);

    r.spd[1][0x40] = 33;             // a count above 32 is an empty block
    transaction(0x51, 1, 5, 0x40);
    EXPECT_EQ(smb_in(DATA0), 0);

    smb_out(DATA0, 0x77);
    transaction(0x50, 0, 2, 0x05);   // byte write
    EXPECT_EQ(r.spd[0][0x05], 0x77);
    transaction(0x50, 0, 1, 0x06);   // send byte sets the offset
    transaction(0x50, 1, 1, 0);
    EXPECT_EQ(smb_in(DATA0), r.spd[0][0x06]);
}

TEST_F(Smbus, BusPrimitivesAndProtocolErrors)
{
    I2cBusState *bus = r.smbus;
    EXPECT_EQ(i2c_transfer_begin(bus, 0x33, 1), 1);
    EXPECT_EQ(i2c_bus_in_transfer(bus), 0);
    EXPECT_EQ(i2c_read_byte(bus), -1);

    SMBusDevice *dev = nullptr;
    for (DeviceState *d = bus->qbus.devices; d; d = d->sibling_next)
        if (((i2c_slave *)d)->address == 0x50)
            dev = (SMBusDevice *)d;
    ASSERT_TRUE(dev);

    testing::internal::CaptureStderr();
    ASSERT_EQ(i2c_transfer_begin(bus, 0x50, 1), 0);   // receive-byte start
    i2c_transfer_begin(bus, 0x50, 0);                 // send start in the wrong state
    EXPECT_EQ(dev->mode, SMBUS_CONFUSED);
    i2c_transfer_end(bus);
    i2c_transfer_end(bus);                            // a second finish: still quiet
    EXPECT_EQ(dev->mode, SMBUS_IDLE);
    i2c_transfer_begin(bus, 0x50, 0);
    i2c_transfer_begin(bus, 0x50, 1);                 // read after a write of nothing
    EXPECT_EQ(dev->mode, SMBUS_CONFUSED);
    i2c_transfer_end(bus);
    // More bytes than the largest host transaction are dropped, not stored past the buffer.
    i2c_transfer_begin(bus, 0x50, 0);
    for (int i = 0; i < SMBUS_WRITE_BUFFER + 4; i++)
        i2c_write_byte(bus, (uint8_t)(0x80 + i));
    EXPECT_EQ(dev->data_len, SMBUS_WRITE_BUFFER);
    i2c_transfer_end(bus);
    // Command 0x80, then 33 data bytes from offset 0x80; nothing after them.
    EXPECT_EQ(r.spd[0][0x80], 0x81);
    EXPECT_EQ(r.spd[0][0x80 + 32], 0x80 + 33);
    EXPECT_EQ(r.spd[0][0x80 + 33], (0x80 + 33) ^ 0x40);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("smbus: error: Unexpected send start condition in state 2\n"), std::string::npos);
    EXPECT_NE(err.find("smbus: error: Read after write with no data\n"), std::string::npos);
    EXPECT_EQ(err.find("Unexpected stop"), std::string::npos);
}

TEST_F(Smbus, BusStateSelectsByAddress)
{
    int instance = -1;
    for (StateSection *se = state_sections_first(); se; se = se->next)
        if (!strcmp(se->idstr, "i2c_bus") && se->opaque == r.smbus)
            instance = se->instance_id;
    ASSERT_GE(instance, 0);
    i2c_transfer_begin(r.smbus, 0x51, 0);
    EXPECT_EQ(save_section("i2c_bus", instance), std::vector<uint8_t>{0x51});
    i2c_transfer_end(r.smbus);
    EXPECT_EQ(save_section("i2c_bus", instance), std::vector<uint8_t>{0xff});
    EXPECT_EQ(load_section("i2c_bus", instance, {0x51}, 2), -EINVAL);
    EXPECT_EQ(load_section("i2c_bus", instance, {0x51}, 1), 0);
    EXPECT_EQ(r.smbus->saved_address, 0x51);
    EXPECT_EQ(r.smbus->current_dev, nullptr);
    load_section("i2c_bus", instance, {0xff}, 1);
    EXPECT_EQ(r.smbus->saved_address, -1);
}

} // namespace
