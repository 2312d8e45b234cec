// The ESCC made by name on the system bus: a serial channel on a recording
// character device (bytes, interrupts, vectors, line settings), and the Sun
// keyboard and mouse channels fed through the input routing.
#include "tests/other_boards/boards_fixture.h"

#include <string>

#include "engine/physmem.h"
#include "hw/other_boards/escc.h"
#include "hw/bus/sysbus.h"
#include "runtime/chardev.h"
#include "runtime/input.h"
#include "runtime/main_loop.h"

namespace {

struct RecordingChar {
    CharDevice *chr;
    std::string written;
    std::vector<CharSerialParams> params;
    int accepts = 0;
    RecordingChar()
    {
        chr = chardev_alloc();
        chr->backend_state = this;
        chr->write = [](CharDevice *c, const uint8_t *buf, int len) {
            static_cast<RecordingChar *>(c->backend_state)->written.append((const char *)buf, (size_t)len);
            return len;
        };
        chr->ioctl = [](CharDevice *c, int cmd, void *arg) {
            if (cmd == CHARDEV_IOCTL_SERIAL_SET_PARAMS)
                static_cast<RecordingChar *>(c->backend_state)->params.push_back(*(CharSerialParams *)arg);
            return 0;
        };
        chr->accept_input = [](CharDevice *c) { static_cast<RecordingChar *>(c->backend_state)->accepts++; };
    }
    // As a back-end delivers: only what the front-end can take.
    bool deliver(uint8_t b)
    {
        if (!chr->can_read(chr->frontend_opaque))
            return false;
        chardev_frontend_receive(chr, &b, 1);
        return true;
    }
};

// Register access through the region with it_shift 0: B control, B data,
// A control, A data.
struct EsccPorts {
    IoSlot *io = nullptr;
    enum { B = 0, A = 2 };
    void ctl(int ch, int reg, int val)
    {
        if (reg)
            io->write[0](io->owner, ch, reg >= 8 ? 0x08 | (reg - 8) : reg);
        io->write[0](io->owner, ch, (uint32_t)val);
    }
    int rr(int ch, int reg)
    {
        if (reg)
            io->write[0](io->owner, ch, reg >= 8 ? 0x08 | (reg - 8) : reg);
        return (int)io->read[0](io->owner, ch);
    }
    void data(int ch, int val) { io->write[0](io->owner, ch + 1, (uint32_t)val); }
    int data(int ch) { return (int)io->read[0](io->owner, ch + 1); }
};

class EsccSerial : public ::testing::Test {
protected:
    RecordedLine &irq_a = *new RecordedLine, &irq_b = *new RecordedLine;   // outlive the test
    RecordingChar &a = *new RecordingChar, &b = *new RecordingChar;
    EsccPorts p;
    void SetUp() override
    {
        boards_setup();
        int slot = escc_create(0, irq_b.line, irq_a.line, a.chr, b.chr, 4915200, 0);
        p.io = &io_slot_table[slot >> 3];
    }
};

TEST_F(EsccSerial, BytesInterruptsAndVectors)
{
    EXPECT_EQ(p.rr(EsccPorts::A, 0), 0x44);
    EXPECT_EQ(p.rr(EsccPorts::A, 1), 0x07);
    EXPECT_EQ(p.rr(EsccPorts::B, 2), 0x00);
    EXPECT_EQ(p.rr(EsccPorts::A, 3), 0x00);

    p.ctl(EsccPorts::A, 1, 0x12);            // transmit and all-character receive interrupts
    p.ctl(EsccPorts::A, 5, 0x68);            // 8 bits, transmitter on
    p.data(EsccPorts::A, 'x');
    EXPECT_EQ(a.written, "x");
    EXPECT_EQ(b.written, "");
    EXPECT_EQ(irq_a.level, 1);
    EXPECT_EQ(p.rr(EsccPorts::A, 3), 0x10);
    EXPECT_EQ(p.rr(EsccPorts::B, 2), 0x08);
    p.ctl(EsccPorts::A, 0, 0x28);            // reset the transmit interrupt
    EXPECT_EQ(irq_a.level, 0);
    EXPECT_EQ(p.rr(EsccPorts::B, 2), 0x06);

    EXPECT_FALSE(a.deliver('Q'));            // receiver off
    p.ctl(EsccPorts::A, 3, 0x01);
    EXPECT_TRUE(a.deliver('Q'));
    EXPECT_FALSE(a.deliver('R'));            // one byte at a time
    EXPECT_EQ(irq_a.level, 1);
    EXPECT_EQ(p.rr(EsccPorts::A, 0) & 0x01, 0x01);
    EXPECT_EQ(p.rr(EsccPorts::A, 3), 0x20);
    EXPECT_EQ(p.rr(EsccPorts::B, 2), 0x0C);
    EXPECT_EQ(p.data(EsccPorts::A), 'Q');
    EXPECT_EQ(a.accepts, 1);
    EXPECT_EQ(irq_a.level, 0);
    EXPECT_EQ(p.rr(EsccPorts::B, 2), 0x06);  // nothing pending, status low
    EXPECT_TRUE(a.deliver('R'));

    p.ctl(EsccPorts::A, 9, 0x10);            // status high
    EXPECT_EQ(p.data(EsccPorts::A), 'R');
    EXPECT_EQ(p.rr(EsccPorts::B, 2), 0x60);

    // Channel B raises its own line; the transmit vector of B is 0.
    p.ctl(EsccPorts::B, 1, 0x02);
    p.ctl(EsccPorts::B, 5, 0x08);
    p.data(EsccPorts::B, 'y');
    EXPECT_EQ(b.written, "y");
    EXPECT_EQ(irq_b.level, 1);
    EXPECT_EQ(p.rr(EsccPorts::A, 3), 0x02);
    EXPECT_EQ(p.rr(EsccPorts::B, 2), 0x00);
    p.ctl(EsccPorts::B, 0, 0x38);            // reset the highest under service
    EXPECT_EQ(irq_b.level, 0);

    chardev_frontend_event(a.chr, CHARDEV_EVENT_BREAK);
    EXPECT_EQ(p.rr(EsccPorts::A, 0) & 0x80, 0x80);
    EXPECT_EQ(irq_a.level, 1);               // WR15 enables break interrupts after reset
}

TEST_F(EsccSerial, LineSettingsReachTheCharacterDevice)
{
    struct Row {
        int wr4, wr5, constant;
        CharSerialParams expect;
    };
    // clock 2457600 Hz: 9600 bit/s at x16 is a time constant of 14.
    const Row rows[] = {
        {0x47, 0x68, 14, {9600, 'E', 8, 1}},
        {0x45, 0x28, 14, {9600, 'O', 7, 1}},
        {0x4C, 0x48, 14, {9600, 'N', 6, 2}},
        {0x84, 0x08, 6, {9600, 'N', 5, 1}},       // x32
        {0xC4, 0x68, 2, {9600, 'N', 8, 1}},       // x64
        {0x04, 0x68, 254, {9600, 'N', 8, 1}},     // x1
    };
    for (const Row &r : rows) {
        p.ctl(EsccPorts::A, 4, r.wr4);
        p.ctl(EsccPorts::A, 5, r.wr5);
        p.ctl(EsccPorts::A, 12, r.constant & 0xFF);
        p.ctl(EsccPorts::A, 13, r.constant >> 8);
        ASSERT_FALSE(a.params.empty());
        const CharSerialParams &got = a.params.back();
        EXPECT_EQ(got.speed, r.expect.speed) << std::hex << r.wr4;
        EXPECT_EQ(got.parity, r.expect.parity) << std::hex << r.wr4;
        EXPECT_EQ(got.data_bits, r.expect.data_bits) << std::hex << r.wr4;
        EXPECT_EQ(got.stop_bits, r.expect.stop_bits) << std::hex << r.wr4;
    }
    EXPECT_EQ(a.params.size(), 4 * std::size(rows));
    EXPECT_EQ(p.rr(EsccPorts::A, 12), 254);   // mirrored into RR12/RR13
    EXPECT_TRUE(b.params.empty());
}

TEST_F(EsccSerial, ChannelResetsAndPointer)
{
    p.ctl(EsccPorts::A, 1, 0x12);
    p.ctl(EsccPorts::A, 3, 0x01);
    a.deliver('z');
    EXPECT_EQ(irq_a.level, 1);
    p.io->write[0](p.io->owner, EsccPorts::B, 0x09);
    p.io->write[0](p.io->owner, EsccPorts::B, 0x80);     // reset channel A only
    EXPECT_EQ(p.rr(EsccPorts::A, 0), 0x44);
    EXPECT_EQ(p.rr(EsccPorts::A, 3), 0x00);
    // B's pointer stayed at 9: a plain control read returns RR9, not RR0.
    EXPECT_EQ((int)p.io->read[0](p.io->owner, EsccPorts::B), 0x00);
    EXPECT_EQ((int)p.io->read[0](p.io->owner, EsccPorts::B), 0x44);

    p.ctl(EsccPorts::B, 12, 0x55);
    p.io->write[0](p.io->owner, EsccPorts::A, 0x09);
    p.io->write[0](p.io->owner, EsccPorts::A, 0xC0);     // the whole device
    EXPECT_EQ(p.rr(EsccPorts::B, 12), 0x00);
    p.ctl(EsccPorts::B, 12, 0x66);
    run_reset_handlers();
    EXPECT_EQ(p.rr(EsccPorts::B, 12), 0x00);
}

TEST_F(EsccSerial, StateRoundTripAndCraftedLoads)
{
    p.ctl(EsccPorts::A, 1, 0x12);
    p.ctl(EsccPorts::A, 3, 0x01);
    a.deliver('k');
    p.io->write[0](p.io->owner, EsccPorts::B, 0x0C);     // B's pointer at 12
    void *dev = p.io->owner;
    std::vector<uint8_t> saved = save_of("escc", dev);
    ASSERT_EQ(saved.size(), 2u * (6 * 4 + 2 + 32));
    EXPECT_EQ(saved[7], 12);                  // B's pointer
    EXPECT_EQ(saved[58 + 11], 1);             // A's receive interrupt
    EXPECT_EQ(saved[58 + 24], 'k');           // A's received byte
    EXPECT_EQ(section_version("escc", dev), 2);

    p.data(EsccPorts::A);
    run_reset_handlers();
    ASSERT_EQ(load_of("escc", dev, saved, 2), 0);
    EXPECT_EQ(save_of("escc", dev), saved);
    EXPECT_EQ(p.data(EsccPorts::A), 'k');

    // Version 1 has no under-service words.
    std::vector<uint8_t> v1;
    for (int ch = 0; ch < 2; ch++) {
        const uint8_t *c = saved.data() + ch * 58;
        v1.insert(v1.end(), c, c + 16);
        v1.insert(v1.end(), c + 24, c + 58);
    }
    ASSERT_EQ(load_of("escc", dev, v1, 1), 0);
    EXPECT_EQ(p.data(EsccPorts::A), 'k');
    EXPECT_EQ(load_of("escc", dev, saved, 3), -EINVAL);
    std::vector<uint8_t> bad = saved;
    bad[58 + 7] = 16;                         // A's pointer
    EXPECT_EQ(load_of("escc", dev, bad, 2), -EINVAL);
    bad = saved;
    bad[4] = 1;                               // B's pointer 0x01000000
    EXPECT_EQ(load_of("escc", dev, bad, 2), -EINVAL);
    EXPECT_EQ(load_of("escc", dev, std::vector<uint8_t>(saved.begin(), saved.begin() + 70), 2), -EIO);
}

class EsccSun : public ::testing::Test {
protected:
    RecordedLine &irq = *new RecordedLine;
    EsccPorts p;
    void SetUp() override
    {
        boards_setup();
        escc_create_sun_input(0, irq.line, 0, 4915200, 0);
        SysBusDevice *dev = (SysBusDevice *)main_system_bus_get()->devices;   // the newest
        ASSERT_STREQ(dev->qdev.descriptor->name, "escc");
        p.io = &io_slot_table[dev->mmio[0].iofunc >> 3];
        p.ctl(EsccPorts::A, 1, 0x10);
        p.ctl(EsccPorts::B, 1, 0x10);
    }
    std::vector<int> drain(int ch)
    {
        std::vector<int> out;
        while (p.rr(ch, 0) & 0x01)
            out.push_back(p.data(ch));
        return out;
    }
};

using Ints = std::vector<int>;

TEST_F(EsccSun, KeyboardCommands)
{
    p.data(EsccPorts::A, 0x01);               // transmitter off: not executed
    EXPECT_EQ(drain(EsccPorts::A), Ints{});
    p.ctl(EsccPorts::A, 5, 0x08);
    p.data(EsccPorts::A, 0x01);               // reset
    EXPECT_EQ(irq.level, 1);
    EXPECT_EQ(drain(EsccPorts::A), (Ints{0xFF, 0x04, 0x7F}));
    EXPECT_EQ(p.data(EsccPorts::A), 0);       // empty
    p.data(EsccPorts::A, 0x0E);               // set LEDs: the next byte is their state
    p.data(EsccPorts::A, 0x01);
    EXPECT_EQ(drain(EsccPorts::A), Ints{});
    p.data(EsccPorts::A, 0x0F);               // layout
    EXPECT_EQ(drain(EsccPorts::A), (Ints{0xFE, 0x00}));
}

TEST_F(EsccSun, KeysFromPcScanCodes)
{
    for (int b : {0x1E, 0x9E, 0xE0, 0x48, 0xE0, 0xC8, 0x01, 0x48})
        keyboard_send_scancode(b);
    // A, extended up, Escape, keypad 8.
    EXPECT_EQ(drain(EsccPorts::A), (Ints{0x4D, 0xCD, 0x45, 0xC5, 0x1D, 0x45}));

    for (int b : {0x3A, 0xBA, 0x3A, 0xBA, 0x45, 0xC5, 0x45, 0xC5})
        keyboard_send_scancode(b);            // caps lock and num lock, twice each
    EXPECT_EQ(drain(EsccPorts::A), (Ints{0x77, 0xF7, 0x62, 0xE2}));

    for (int i = 0; i < 257; i++)
        keyboard_send_scancode(0x1E);
    Ints all = drain(EsccPorts::A);
    EXPECT_EQ(all.size(), 256u);              // the 257th was dropped
}

TEST_F(EsccSun, MousePackets)
{
    mouse_send_event(10, 5, 0, 1);
    mouse_send_event(300, -300, 0, 6);
    mouse_send_event(-200, 200, 0, 0);
    EXPECT_EQ(drain(EsccPorts::B), (Ints{0x83, 10, 0xFB, 0, 0, 0x84, 127, 127, 0, 0,
                                         0x87, 0x81, 0x81, 0, 0}));
    EXPECT_EQ(irq.level, 0);
}

} // namespace
