// An ESCC channel on a host pseudo-terminal: bytes both ways through the
// master, the receive interrupt and vector, and the line settings the guest
// programs as the terminal reports them.
#include "tests/other_boards/boards_fixture.h"

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <pty.h>
#include <string>
#include <unistd.h>

#include "engine/physmem.h"
#include "hw/other_boards/escc.h"
#include "runtime/bh.h"
#include "runtime/chardev.h"

namespace {

// Drives channel A of an emulated ESCC through its I/O slot while the test holds the master end of
// a pseudo-terminal. Bytes written to the data port come out of the master, and bytes written to
// the master reach the guest's receive register. Neither need arrive at once, so the test turns
// the event loop until a condition holds or three seconds pass.
template <typename F> bool pump_until(F done)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        event_loop_wait(10);
    }
    return done();
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

TEST(EsccPty, ChannelAOnAPseudoTerminal)
{
    boards_setup();
    int master, slave;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    CharDevice *chr = chardev_open("escc-a", name);
    ASSERT_NE(chr, nullptr);
    RecordedLine &irq_a = *new RecordedLine, &irq_b = *new RecordedLine;
    IoSlot &io = io_slot_table[escc_create(0, irq_b.line, irq_a.line, chr, nullptr, 4915200, 0) >> 3];
    auto ctl = [&](int reg, int v) {
        // The first write sets the register pointer, the second lands in that register. Registers
        // from 8 up need the 0x08 command plus the low three bits: 12 goes out as 0x0C.
        io.write[0](io.owner, 2, reg >= 8 ? 0x08 | (reg - 8) : reg);
        io.write[0](io.owner, 2, v);
    };
    auto rr0 = [&] { return io.read[0](io.owner, 2); };

    // 9600 8E1 from a 2.4576 MHz channel clock at x16.
    ctl(4, 0x47);
    ctl(5, 0x68);
    // 4915200 / 2 = 2457600, and 2457600 / 16 / (14 + 2) = 9600.
    ctl(12, 14);
    ctl(13, 0);
    std::string stty = run(std::string("stty -a -F ") + name + " 2>&1");
    EXPECT_NE(stty.find("speed 9600 baud"), std::string::npos) << stty;
    EXPECT_NE(stty.find(" cs8"), std::string::npos) << stty;
    EXPECT_NE(stty.find("-cstopb"), std::string::npos) << stty;

    io.write[0](io.owner, 3, 'g');
    io.write[0](io.owner, 3, 'o');
    std::string back;
    ASSERT_TRUE(pump_until([&] {
        char buf[16];
        // The zero timeout keeps read from blocking the event loop that has to deliver the bytes.
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            ssize_t n = read(master, buf, sizeof(buf));
            if (n > 0)
                back.append(buf, (size_t)n);
        }
        return back.size() >= 2;
    }));
    EXPECT_EQ(back, "go");

    io.write[0](io.owner, 2, 0x28);      // the transmit interrupt is served
    ctl(1, 0x10);                        // receive interrupts
    ctl(3, 0x01);                        // receiver on
    ASSERT_EQ(write(master, "hi", 2), 2);
    ASSERT_TRUE(pump_until([&] { return rr0() & 0x01; }));
    EXPECT_EQ(irq_a.level, 1);
    io.write[0](io.owner, 0, 2);         // channel B's RR2: the vector
    EXPECT_EQ(io.read[0](io.owner, 0), 0x0Cu);
    EXPECT_EQ(io.read[0](io.owner, 3), (uint32_t)'h');
    EXPECT_EQ(irq_a.level, 0);
    // The channel holds one byte at a time, so 'i' arrives only on a later loop turn, after 'h'
    // was read. That is why the line could be seen low in between.
    ASSERT_TRUE(pump_until([&] { return rr0() & 0x01; }));
    EXPECT_EQ(io.read[0](io.owner, 3), (uint32_t)'i');

    close(slave);
    close(master);
}

} // namespace
