// 16550A through its ports: interrupts, FIFOs and their bounds, loopback,
// break, pacing by the character time, real back-ends and the saved state.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "runtime/bh.h"
#include "tests/hw/isa_test_fixture.h"
#include "tests/support/test_support.h"

namespace {

// Tests a 16550A model through port reads and writes, with a recorder as its back-end and a
// recorded interrupt line. The SerialTest cases share one UART, so SetUp brings registers and
// recorder back to a known state before each. The clock is frozen and moves when a test advances
// it, which makes the receive timeout exact to the nanosecond. The last test creates two more
// UARTs at other ports, over a file and a pseudo-terminal.
constexpr uint32_t BASE = 0x3f8;
// One bit at 9600 baud is 10^9 / 9600 = 104166 ns, rounded down; the 9 bits are eight data bits
// and one stop bit.
constexpr int64_t CHAR_TIME = 104166 * 9;   // 9600 baud, 8N1

struct UartFixture {
    RecordedLine line;
    RecordingChardev dev;
    Uart16550 *uart;
};
// Built on first use and kept for the whole run, so the references held by the fixtures stay valid
// and the UART is created once on these ports.
UartFixture &uart_fixture()
{
    static UartFixture *f;
    if (!f) {
        frozen_clock_setup();
        f = new UartFixture;
        f->uart = serial_create(BASE, f->line.line, 115200, f->dev.chr);
    }
    return *f;
}

void w(int reg, uint32_t v) { port_write_byte(nullptr, BASE + reg, v); }
uint32_t r(int reg) { return port_read_byte(nullptr, BASE + reg); }

class SerialTest : public ::testing::Test {
protected:
    UartFixture &u = uart_fixture();
    // FCR is cleared by hand first because the reset leaves it alone. The recorder is emptied
    // last, so nothing the reset caused is counted in a test.
    void SetUp() override
    {
        frozen_clock_setup();
        w(2, 0);   // FIFOs off (the reset keeps FCR)
        run_reset_handlers();
        take_reset_request();
        u.dev.written.clear();
        u.dev.write_result = 0;
        u.dev.requests.clear();
    }
    void receive(const std::string &bytes)
    {
        chardev_frontend_receive(u.dev.chr, (const uint8_t *)bytes.data(), (int)bytes.size());
    }
    std::string read_all()
    {
        std::string got;
        // The limit, well above the 16 bytes of the FIFO, stops the loop if the data-ready bit
        // sticks.
        for (int i = 0; i < 40 && (r(5) & 1); i++)
            got.push_back((char)r(0));
        return got;
    }
};

TEST_F(SerialTest, ResetValues)
{
    EXPECT_EQ(r(2), 0x01u);
    EXPECT_EQ(r(5), 0x60u);
    EXPECT_EQ(r(6), 0xb0u);
    EXPECT_EQ(r(4), 0x08u);
    w(3, 0x80);
    EXPECT_EQ(r(0), 12u);
    EXPECT_EQ(r(1), 0u);
    w(3, 0x03);
}

// The character time follows the line settings; the receive timeout of four
// character times shows it.
TEST_F(SerialTest, LineSettingsSetTheCharacterTime)
{
    // The bit time is divider / 115200 s: 6 gives 19200 baud and 52083 ns. The LCR sets the bit
    // count: 0x03 is 8 data + 1 stop = 9, 0x1b adds parity, 0x07 a second stop bit, and 0x00 is 5
    // + 1 = 6.
    struct Case {
        int divider, lcr;
        int64_t char_time;
    } cases[] = {
        {12, 0x03, 104166 * 9}, {6, 0x03, 52083 * 9}, {12, 0x1b, 104166 * 10}, {12, 0x07, 104166 * 10},
        {1, 0x00, 8680 * 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.divider * 256 + c.lcr);
        u.dev.requests.clear();
        // Bit 7 of the LCR turns registers 0 and 1 into the divider bytes; the last LCR write
        // turns them back.
        w(3, 0x80 | c.lcr);
        w(0, (uint32_t)c.divider);
        w(1, 0);
        w(3, (uint32_t)c.lcr);
        EXPECT_EQ(u.dev.count(CHARDEV_IOCTL_SERIAL_SET_PARAMS), 4);   // each write with a divider
        // With a trigger level of 4 the single byte stays below it, so the timeout has to raise
        // the interrupt.
        w(2, 0x41);
        w(1, 0x01);
        receive("m");
        advance_ns(4 * c.char_time - 1);
        EXPECT_EQ(r(2), 0xc1u);
        advance_ns(1);
        EXPECT_EQ(r(2), 0xccu);
        EXPECT_EQ(read_all(), "m");
        w(2, 0);
    }
}

TEST_F(SerialTest, TriggerLevelAndCharacterTimeout)
{
    w(2, 0x41);   // FIFOs on, trigger level 4
    w(1, 0x01);
    receive("xyz");
    EXPECT_EQ(r(2), 0xc1u);
    EXPECT_EQ(u.line.level, 0);
    // Room is counted up to the trigger level: 4 - 3 = 1 here, and 0 once four bytes wait.
    EXPECT_EQ(chardev_frontend_can_read(u.dev.chr), 1);
    advance_ns(4 * CHAR_TIME);
    EXPECT_EQ(r(2), 0xccu);
    EXPECT_EQ(u.line.level, 1);
    EXPECT_EQ(read_all(), "xyz");
    EXPECT_EQ(u.line.level, 0);

    receive("1234");
    EXPECT_EQ(r(2), 0xc4u);
    EXPECT_EQ(u.line.level, 1);
    EXPECT_EQ(chardev_frontend_can_read(u.dev.chr), 0);   // exactly at the trigger level
    EXPECT_EQ(read_all(), "1234");
}

TEST_F(SerialTest, ThrEmptyIsAcknowledgedByIirAndRearmedByIer)
{
    w(1, 0x02);
    EXPECT_EQ(u.line.level, 1);
    // Reading the IIR while it reports THR empty acknowledges it, so the second read finds nothing
    // and the line drops.
    EXPECT_EQ(r(2), 0x02u);
    EXPECT_EQ(r(2), 0x01u);
    EXPECT_EQ(u.line.level, 0);
    w(1, 0x02);
    EXPECT_EQ(r(2), 0x02u);
    w(0, 'q');   // sent at once, THR empty again
    EXPECT_EQ(u.dev.written, "q");
    EXPECT_EQ(r(2), 0x02u);
}

TEST_F(SerialTest, LoopbackReceivesWhatIsSentAndMirrorsTheModemLines)
{
    // In loopback the modem outputs come back in the upper half of the MSR: all four set give
    // 0xf0, RTS alone 0x10.
    w(4, 0x1f);
    EXPECT_EQ(r(6), 0xf0u);
    w(4, 0x12);
    EXPECT_EQ(r(6), 0x10u);   // RTS -> CTS
    w(0, 0x55);
    EXPECT_EQ(u.dev.written, "");
    EXPECT_EQ(r(5) & 1, 1u);
    EXPECT_EQ(r(0), 0x55u);
}

TEST_F(SerialTest, FifoNeverHoldsMoreThanSixteenBytes)
{
    w(2, 0x01);
    w(4, 0x10);
    std::string sent;
    for (int i = 0; i < 20; i++) {
        w(0, (uint32_t)('A' + i));
        sent.push_back((char)('A' + i));
    }
    EXPECT_EQ(read_all(), sent.substr(0, 16));
    EXPECT_EQ(r(0), 0u);   // empty FIFO

    for (int i = 0; i < 20; i++)
        chardev_frontend_event(u.dev.chr, CHARDEV_EVENT_BREAK);
    EXPECT_EQ(read_all(), std::string(16, '\0'));

    receive(std::string(20, 'z'));   // a back-end that ignores the room it was given
    EXPECT_EQ(read_all(), std::string(16, 'z'));
    EXPECT_EQ(chardev_frontend_can_read(u.dev.chr), 1);
}

TEST_F(SerialTest, TogglingFifoEnableFlushesBothFifos)
{
    w(2, 0x01);
    receive("abc");
    w(2, 0x00);
    w(2, 0x01);
    receive("z");
    EXPECT_EQ(read_all(), "z");
}

TEST_F(SerialTest, BreakQueuesAZeroAndLsrReadClearsIt)
{
    w(1, 0x04);
    chardev_frontend_event(u.dev.chr, CHARDEV_EVENT_BREAK);
    EXPECT_EQ(u.line.level, 1);
    EXPECT_EQ(r(2), 0x06u);
    EXPECT_EQ(r(5) & 0x11, 0x11u);
    // The first read cleared the break bit 0x10; data ready stays until the zero byte is read.
    EXPECT_EQ(r(5) & 0x11, 0x01u);
    EXPECT_EQ(u.line.level, 0);
    EXPECT_EQ(r(0), 0u);
}

TEST_F(SerialTest, FailedWritesDropTheByteButTheGuestSeesItSent)
{
    u.dev.write_result = -1;
    w(1, 0x02);
    // Acknowledges the interrupt that enabling raised, so the 0x02 read at the end must come from
    // the byte written next.
    r(2);
    w(0, 'x');
    EXPECT_EQ(u.dev.written, "");
    EXPECT_EQ(r(5) & 0x60, 0x60u);
    EXPECT_EQ(r(2), 0x02u);
}

TEST_F(SerialTest, ModemInterruptNeverFiresWithoutModemLines)
{
    w(1, 0x08);
    EXPECT_EQ(r(6), 0xb0u);
    EXPECT_EQ(u.line.level, 0);
    w(4, 0x0b);
    EXPECT_EQ(u.dev.count(CHARDEV_IOCTL_SERIAL_SET_TIOCM), 0);   // polling gave up
}

TEST_F(SerialTest, StateRoundTripRunsTheFcrWritePath)
{
    w(7, 0x5a);
    w(2, 0xc1);
    receive("k");
    std::vector<uint8_t> saved = save_section("serial", (int)BASE);
    ASSERT_EQ(saved.size(), 11u);
    EXPECT_EQ(saved[10], 0xc1);
    // Overwrites what was saved, so the values read back must come from the load.
    w(7, 0);
    w(2, 0);
    ASSERT_EQ(load_section("serial", (int)BASE, saved, 3), 0);
    EXPECT_EQ(r(7), 0x5au);
    EXPECT_EQ(r(2) & 0xc0, 0xc0u);
    EXPECT_EQ(load_section("serial", (int)BASE, saved, 4), -EINVAL);
    // Version 1: one divider byte, no FCR.
    std::vector<uint8_t> v1(saved.begin() + 1, saved.end() - 1);
    // With the high divider byte dropped, the low one comes first.
    v1[0] = 6;
    ASSERT_EQ(load_section("serial", (int)BASE, v1, 1), 0);
    w(3, 0x80);
    EXPECT_EQ(r(0), 6u);
    w(3, 0);
    EXPECT_EQ(r(2) & 0xc0, 0u);   // FCR 0 went through the write path
}

// Real back-ends: a file, and a pseudo-terminal as a host serial port.
TEST(SerialBackendTest, BytesReachAFileAndAPty)
{
    frozen_clock_setup();
    std::string dir = make_temp_dir();
    std::string path = dir + "/serial.out";
    std::string spec = "file:" + path;
    RecordedLine file_line;
    serial_create(0x2f8, file_line.line, 115200, chardev_open("serial1", spec.c_str()));
    port_write_byte(nullptr, 0x2f9, 0x02);
    port_read_byte(nullptr, 0x2fa);
    for (char c : std::string("boot ok\n"))
        port_write_byte(nullptr, 0x2f8, (uint8_t)c);
    EXPECT_EQ(file_line.level, 1);
    EXPECT_EQ(port_read_byte(nullptr, 0x2fa), 0x02u);
    int fd = open(path.c_str(), O_RDONLY);
    char buf[64] = {};
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 8);
    EXPECT_STREQ(buf, "boot ok\n");
    close(fd);

    int master, slave;
    char name[64];
    // The UART opens the slave side by name like a host port, and the test plays the far end
    // through the master.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    RecordedLine pty_line;
    CharDevice *chr = chardev_open("serial2", name);
    ASSERT_NE(chr, nullptr);
    serial_create(0x3e8, pty_line.line, 115200, chr);
    for (char c : std::string("hi"))
        port_write_byte(nullptr, 0x3e8, (uint8_t)c);
    std::string back;
    for (int i = 0; i < 100 && back.size() < 2; i++) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            ssize_t n = read(master, buf, sizeof(buf));
            if (n > 0)
                back.append(buf, (size_t)n);
        }
    }
    EXPECT_EQ(back, "hi");

    port_write_byte(nullptr, 0x3e9, 0x01);   // received-data interrupt
    ASSERT_EQ(write(master, "xy", 2), 2);
    std::string got;
    // Input arrives through the event loop, and a byte is taken when the line is up; reading it
    // lets the line drop. The count ends the loop if nothing arrives.
    for (int i = 0; i < 100 && got.size() < 2; i++) {
        event_loop_wait(20);
        if (pty_line.level) {
            EXPECT_EQ(port_read_byte(nullptr, 0x3ea), 0x04u);
            got.push_back((char)port_read_byte(nullptr, 0x3e8));
        }
    }
    EXPECT_EQ(got, "xy");
    EXPECT_EQ(pty_line.level, 0);
    close(master);
    close(slave);
}

} // namespace
