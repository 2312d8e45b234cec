// Parallel port: the emulated printer port and the pass-through port, both
// through their I/O ports.
#include <gtest/gtest.h>

#include "tests/hw/isa_test_fixture.h"

namespace {

struct EmulatedPort {
    RecordedLine line;
    RecordingChardev dev;
};
EmulatedPort &emulated()
{
    static EmulatedPort *p;
    if (!p) {
        p = new EmulatedPort;
        parallel_create(0x378, p->line.line, p->dev.chr);
    }
    return *p;
}

struct PassThroughPort {
    RecordedLine line;
    RecordingChardev dev;
};
PassThroughPort &passthrough()
{
    static PassThroughPort *p;
    if (!p) {
        p = new PassThroughPort;
        p->dev.ioctl_result = 0;
        p->dev.read_byte = 0x5f;
        parallel_create(0x278, p->line.line, p->dev.chr);
    }
    return *p;
}

void out(uint32_t port, uint32_t v) { port_write_byte(nullptr, port, v); }
uint32_t in(uint32_t port) { return port_read_byte(nullptr, port); }

class ParallelTest : public ::testing::Test {
protected:
    EmulatedPort &e = emulated();
    void SetUp() override
    {
        run_reset_handlers();
        take_reset_request();
        e.dev.written.clear();
    }
};

TEST_F(ParallelTest, OneByteGoesOutPerStrobe)
{
    out(0x378, 0x41);
    out(0x37a, 0x0d);
    out(0x37a, 0x0c);
    EXPECT_EQ(e.dev.written, "A");
    out(0x37a, 0x0d);
    out(0x37a, 0x0d);   // strobe held: no second byte
    out(0x37a, 0x0c);
    EXPECT_EQ(e.dev.written, "AA");
    EXPECT_EQ(e.dev.count(CHARDEV_IOCTL_PP_READ_STATUS), 1);   // asked once, at creation
}

TEST_F(ParallelTest, StatusReadsStepABusyPrinterToReady)
{
    EXPECT_EQ(in(0x379), 0xd9u);
    out(0x378, 0x42);
    out(0x37a, 0x0d);
    out(0x37a, 0x0c);
    EXPECT_EQ(in(0x379), 0x59u);   // busy with ACK
    EXPECT_EQ(in(0x379), 0x19u);   // busy without ACK
    EXPECT_EQ(in(0x379), 0xd9u);   // ready with ACK
    EXPECT_EQ(in(0x379), 0xd9u);
    out(0x37a, 0x08);   // init low: the printer is ready
    EXPECT_EQ(in(0x379), 0xd8u);
}

TEST_F(ParallelTest, AcknowledgeInterruptRaisesLineUntilStatusRead)
{
    out(0x37a, 0x1d);
    EXPECT_EQ(e.line.level, 0);
    out(0x37a, 0x1c);
    EXPECT_EQ(e.line.level, 1);
    in(0x379);
    EXPECT_EQ(e.line.level, 0);
}

TEST_F(ParallelTest, ControlAndDataReadBack)
{
    out(0x37a, 0x04);
    EXPECT_EQ(in(0x37a), 0xc4u);
    out(0x378, 0x33);
    EXPECT_EQ(in(0x378), 0x33u);
    out(0x37a, 0x24);   // input direction: the byte read from the line
    EXPECT_EQ(in(0x378), 0xffu);
    EXPECT_EQ(in(0x37d), 0xffu);
}

TEST(ParallelPassThroughTest, RegistersGoToTheHostPort)
{
    PassThroughPort &p = passthrough();
    RecordingChardev &d = p.dev;
    EXPECT_EQ(in(0x279), 0x5eu);   // host status, bit 0 is our EPP timeout
    d.requests.clear();
    out(0x278, 0x11);
    out(0x278, 0x11);   // unchanged: not passed on
    EXPECT_EQ(d.count(CHARDEV_IOCTL_PP_WRITE_DATA), 1);
    EXPECT_EQ(in(0x278), 0x5fu);

    d.requests.clear();
    d.request_bytes.clear();
    out(0x27a, 0x24);   // direction change: request 12, then the control without bit 5
    ASSERT_EQ(d.requests, std::vector<int>({CHARDEV_IOCTL_PP_DATA_DIR, CHARDEV_IOCTL_PP_WRITE_CONTROL}));
    EXPECT_EQ(d.request_bytes[0], 1);
    EXPECT_EQ(d.request_bytes[1], 0x04);
    EXPECT_EQ(in(0x27a), 0xe4u);

    d.requests.clear();
    out(0x27c, 0x99);   // EPP data write refused while the direction is input
    EXPECT_EQ(d.count(CHARDEV_IOCTL_PP_EPP_WRITE), 0);
    in(0x27c);
    EXPECT_EQ(d.count(CHARDEV_IOCTL_PP_EPP_READ), 1);
    EXPECT_EQ(port_read_long(nullptr, 0x27c), 0xffffffffu);   // the buffer preset stays

    d.ioctl_result = -5;   // a failing transfer sets the timeout bit
    in(0x27b);
    EXPECT_EQ(in(0x279) & 1, 1u);
    out(0x279, 0x01);
    d.ioctl_result = 0;
    EXPECT_EQ(in(0x279) & 1, 0u);
    EXPECT_EQ(in(0x67f), 0xffu);   // ECP block
}

} // namespace
