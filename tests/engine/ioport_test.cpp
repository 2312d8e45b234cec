// I/O port dispatch: defaults, width splits, registration rules and the time stamp.
#include <gtest/gtest.h>
#include <cerrno>
#include <vector>
#include "engine/ioport.h"

namespace {

struct PortAccess {
    char dir;
    int bytes;
    uint32_t port;
    uint32_t value;
    // Comparing whole records lets a test check a complete log, order included, with one
    // expectation.
    bool operator==(const PortAccess &) const = default;
};

// Records every call; reads return a value derived from the port.
struct FakePorts {
    std::vector<PortAccess> log;
    template <int N> static uint32_t rd(void *o, uint32_t port)
    {
        // The value tells which handler answered and for which port: 0x1f0 reads as 0xf0 from the
        // byte handler, 0xabf0 from the word handler and 0xcdabf0 from the long one.
        uint32_t v = (port & 0xff) | 0xab00;
        v = N == 1 ? v & 0xff : N == 2 ? v : v | 0xcd0000;
        static_cast<FakePorts *>(o)->log.push_back({'r', N, port, v});
        return v;
    }
    template <int N> static void wr(void *o, uint32_t port, uint32_t v)
    {
        static_cast<FakePorts *>(o)->log.push_back({'w', N, port, v});
    }
};

class IoPortTest : public ::testing::Test {
protected:
    FakePorts dev;
    void TearDown() override
    {
        // The port tables and the hook outlive a test, and the registered opaque pointer leads to
        // dev inside this fixture, so everything is released before dev goes away.
        release_ioport_range(0, IOPORT_COUNT);
        ioport_set_time_stamp_hook(nullptr);
    }
    void claim_bytes(uint32_t first, uint32_t count)
    {
        register_ioport_read(first, count, 1, FakePorts::rd<1>, &dev);
        register_ioport_write(first, count, 1, FakePorts::wr<1>, &dev);
    }
};

TEST_F(IoPortTest, UnassignedPortsGiveAllOnesAndDropWrites)
{
    EXPECT_EQ(port_read_byte(nullptr, 0x80), 0xffu);
    EXPECT_EQ(port_read_word(nullptr, 0x80), 0xffffu);
    EXPECT_EQ(port_read_long(nullptr, 0x80), 0xffffffffu);
    port_write_byte(nullptr, 0x80, 1);
    // A word at the last port also takes in port 0, since the second byte wraps around.
    port_write_word(nullptr, 0xffff, 2);
    port_write_long(nullptr, 0x80, 3);
}

TEST_F(IoPortTest, WordAccessOnBytePortsSplitsLowByteFirst)
{
    struct Case { uint32_t port; uint32_t high_port; };
    // The last case wraps: the high byte of a word at 0xffff belongs to port 0. For 0x60 the
    // result is 0x60 | 0x61 << 8 = 0x6160.
    for (Case c : {Case{0x60, 0x61}, Case{0x61, 0x62}, Case{0xffff, 0x0000}}) {
        SCOPED_TRACE(c.port);
        // Port 0x61 occurs in two cases, so each round starts from empty tables and an empty log.
        release_ioport_range(0, IOPORT_COUNT);
        dev.log.clear();
        claim_bytes(c.port, 1);
        claim_bytes(c.high_port, 1);

        EXPECT_EQ(port_read_word(nullptr, c.port), (c.port & 0xff) | (c.high_port & 0xff) << 8);
        port_write_word(nullptr, c.port, 0x1234);
        std::vector<PortAccess> want = {{'r', 1, c.port, c.port & 0xff},
                                        {'r', 1, c.high_port, c.high_port & 0xff},
                                        {'w', 1, c.port, 0x34},
                                        {'w', 1, c.high_port, 0x12}};
        EXPECT_EQ(dev.log, want);
    }
}

TEST_F(IoPortTest, WordReadMixesAssignedAndUnassignedBytes)
{
    claim_bytes(0x70, 1);   // 0x71 stays unassigned
    // The low byte comes from the device and the high byte from the unassigned default, 0xff.
    EXPECT_EQ(port_read_word(nullptr, 0x70), 0xff70u);
}

TEST_F(IoPortTest, LongAccessIsNeverSplit)
{
    claim_bytes(0x3f8, 8);
    // Byte and word handlers are both in place, so all ones from the long read show that neither
    // is used to put a long together.
    register_ioport_read(0x3f8, 8, 2, FakePorts::rd<2>, &dev);
    register_ioport_write(0x3f8, 8, 2, FakePorts::wr<2>, &dev);
    EXPECT_EQ(port_read_long(nullptr, 0x3f8), 0xffffffffu);
    port_write_long(nullptr, 0x3f8, 0x12345678);
    EXPECT_TRUE(dev.log.empty());
}

TEST_F(IoPortTest, HandlersGetTheValueMaskedToTheWidth)
{
    // One port holds a separate handler for each width, so these three registrations do not
    // replace one another.
    register_ioport_write(0x100, 1, 1, FakePorts::wr<1>, &dev);
    register_ioport_write(0x100, 1, 2, FakePorts::wr<2>, &dev);
    register_ioport_write(0x100, 1, 4, FakePorts::wr<4>, &dev);
    port_write_byte(nullptr, 0x100, 0x12345678);
    port_write_word(nullptr, 0x100, 0x12345678);
    port_write_long(nullptr, 0x100, 0x12345678);
    std::vector<PortAccess> want = {{'w', 1, 0x100, 0x78}, {'w', 2, 0x100, 0x5678}, {'w', 4, 0x100, 0x12345678}};
    EXPECT_EQ(dev.log, want);
}

TEST_F(IoPortTest, WordHandlerWithCountEightServesOnlyEvenPorts)
{
    // The count is in ports, not in words: eight ports make four word handlers, at 0x1f0, 0x1f2,
    // 0x1f4 and 0x1f6.
    register_ioport_read(0x1f0, 8, 2, FakePorts::rd<2>, &dev);
    for (uint32_t p = 0x1f0; p < 0x1f8; p += 2)
        EXPECT_EQ(port_read_word(nullptr, p), 0xab00 | (p & 0xff)) << p;
    // Odd ports keep byte behaviour: split into two unassigned byte reads.
    EXPECT_EQ(port_read_word(nullptr, 0x1f1), 0xffffu);
    // Four entries from the even ports; the odd read did not reach the device.
    EXPECT_EQ(dev.log.size(), 4u);
}

TEST_F(IoPortTest, SecondOwnerOfAPortEndsTheProgram)
{
    FakePorts other;
    claim_bytes(0x200, 4);
    // The opaque pointer is what identifies an owner, so another FakePorts on port 0x203 is a
    // conflict. EXPECT_DEATH runs the call in a child process, which leaves the tables of this one
    // as they were.
    EXPECT_DEATH(register_ioport_read(0x203, 1, 1, FakePorts::rd<1>, &other),
                 "register_ioport_read: invalid opaque");
    // A write handler of another size collides with the same owner entry.
    EXPECT_DEATH(register_ioport_write(0x202, 2, 2, FakePorts::wr<2>, &other),
                 "register_ioport_write: invalid opaque");
    // Port 0x300 is free and the owner is dev, so only the size can be the reason here.
    EXPECT_DEATH(register_ioport_read(0x300, 1, 3, FakePorts::rd<1>, &dev), "register_ioport_read: invalid size");
    EXPECT_DEATH(register_ioport_write(0x300, 1, 8, FakePorts::wr<1>, &dev), "register_ioport_write: invalid size");
    // The same owner may register again.
    EXPECT_EQ(register_ioport_read(0x200, 4, 2, FakePorts::rd<2>, &dev), 0);
}

// At start-up a named device that wants a taken port is a configuration
// error that names both; the holder's name is the one it registered under.
TEST_F(IoPortTest, NamedClaimantOfATakenPortExitsWithBothNames)
{
    FakePorts other;
    // The name is recorded when ports are registered, so it has to be set before the claim. Ports
    // 0x200 to 0x203 are held by card 'a', while 0x210 is claimed with no name set and is reported
    // as "another device".
    ioport_set_claimant("card 'a'");
    claim_bytes(0x200, 4);
    ioport_set_claimant(nullptr);
    claim_bytes(0x210, 1);
    ioport_set_claimant("card 'b'");
    EXPECT_EXIT(register_ioport_write(0x202, 2, 2, FakePorts::wr<2>, &other), ::testing::ExitedWithCode(1),
                "vexa: I/O port 0x202 is wanted by two devices: card 'b' and card 'a'\n");
    EXPECT_EXIT(register_ioport_read(0x210, 1, 1, FakePorts::rd<1>, &other), ::testing::ExitedWithCode(1),
                "vexa: I/O port 0x210 is wanted by two devices: card 'b' and another device\n");
    // Ports a guest chooses still only report the conflict.
    EXPECT_EQ(try_register_ioport_read(0x200, 1, 1, FakePorts::rd<1>, &other), -EBUSY);
    ioport_set_claimant(nullptr);
    // A released port forgets its holder's name.
    release_ioport_range(0x200, 4);
    ioport_set_claimant("card 'b'");
    EXPECT_EQ(register_ioport_read(0x200, 1, 1, FakePorts::rd<1>, &other), 0);
    ioport_set_claimant(nullptr);
}

TEST_F(IoPortTest, GuestChosenRangeOverlappingAnotherDeviceIsRefusedUnchanged)
{
    FakePorts bar;
    claim_bytes(0xc010, 1);
    EXPECT_EQ(try_register_ioport_read(0xc000, 0x20, 1, FakePorts::rd<1>, &bar), -EBUSY);
    // Ownership is shared by all widths and both directions: long writes are refused because of a
    // byte claim on 0xc010.
    EXPECT_EQ(try_register_ioport_write(0xc000, 0x20, 4, FakePorts::wr<4>, &bar), -EBUSY);
    // The range conflicts as well, so -EINVAL shows that the size is checked first.
    EXPECT_EQ(try_register_ioport_read(0xc000, 0x20, 3, FakePorts::rd<1>, &bar), -EINVAL);
    EXPECT_EQ(port_read_byte(nullptr, 0xc000), 0xffu);   // nothing of the range was taken
    EXPECT_EQ(port_read_byte(nullptr, 0xc010), 0x10u);   // the first device keeps its port
    EXPECT_TRUE(bar.log.empty());
    // 0xc020 is the first port after the refused range, so nothing overlaps.
    EXPECT_EQ(try_register_ioport_read(0xc020, 0x20, 1, FakePorts::rd<1>, &bar), 0);
    EXPECT_EQ(port_read_byte(nullptr, 0xc020), 0x20u);
}

TEST_F(IoPortTest, RangesPastTheEndOfThePortSpaceAreCut)
{
    claim_bytes(0xfff0, 0x100);          // would reach 0x100ef
    // In 32 bits 0x10 + 0xffffffff wraps to 0xf; an end computed that way would lie before the
    // start and register nothing.
    register_ioport_read(0x10, 0xffffffffu, 4, FakePorts::rd<4>, &dev);   // first + count overflows 32 bits
    EXPECT_EQ(port_read_byte(nullptr, 0xfff5), 0xf5u);
    EXPECT_EQ(port_read_byte(nullptr, 0x0000), 0xffu);   // nothing wrapped to the start
    EXPECT_EQ(port_read_byte(nullptr, 0x00ef), 0xffu);
    EXPECT_EQ(port_read_word(nullptr, 0x0010), 0xffffu);   // no other table was overrun
    EXPECT_EQ(port_read_word(nullptr, 0x0012), 0xffffu);
    // 0xfffc is a multiple of 4 above the start at 0x10, so the long handler reaches up to the
    // last full slot of the port space.
    EXPECT_EQ(port_read_long(nullptr, 0xfffc), 0xcdabfcu);
    // This sum overflows too, and must still release everything from 0xfff0 to the end.
    release_ioport_range(0xfff0, 0xffffffffu);
    EXPECT_EQ(port_read_long(nullptr, 0xfffc), 0xffffffffu);
    EXPECT_EQ(port_read_long(nullptr, 0x10), 0xcdab10u);   // below the released range
}

TEST_F(IoPortTest, ReleasedPortsAreUnassignedAndFreeForANewOwner)
{
    claim_bytes(0x278, 3);
    release_ioport_range(0x278, 3);
    EXPECT_EQ(port_read_byte(nullptr, 0x279), 0xffu);
    FakePorts next;
    EXPECT_EQ(register_ioport_read(0x278, 3, 1, FakePorts::rd<1>, &next), 0);
    EXPECT_EQ(port_read_byte(nullptr, 0x27a), 0x7au);
    EXPECT_EQ(next.log.size(), 1u);
}

TEST_F(IoPortTest, PortNumbersAreTakenModulo65536)
{
    claim_bytes(0x0064, 1);
    EXPECT_EQ(port_read_byte(nullptr, 0x10064), 0x64u);
    ASSERT_EQ(dev.log.size(), 1u);
    // The handler is given the reduced number, not the one the caller passed.
    EXPECT_EQ(dev.log[0].port, 0x64u);
}

// Global because the hook is a plain function that gets no pointer of the test's own.
std::vector<GuestCpuState *> stamped;
void record_stamp(GuestCpuState *cpu, uint32_t) { stamped.push_back(cpu); }

TEST_F(IoPortTest, OnlyAccessesWithACpuAreTimeStamped)
{
    stamped.clear();
    ioport_set_time_stamp_hook(record_stamp);
    // record_stamp() only stores the pointer, so a made-up address will do as long as port
    // dispatch passes it on without looking inside.
    auto *cpu = reinterpret_cast<GuestCpuState *>(0x1000);
    port_read_byte(nullptr, 0x80);
    port_write_long(nullptr, 0x80, 0);
    EXPECT_TRUE(stamped.empty());
    port_read_word(cpu, 0x80);
    port_write_byte(cpu, 0x80, 0);
    EXPECT_EQ(stamped, (std::vector<GuestCpuState *>{cpu, cpu}));
}

} // namespace
