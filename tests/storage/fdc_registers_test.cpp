// Floppy controller registers, command decoding, the non-transfer commands,
// resets and the saved state.
#include "tests/storage/fdc_fixture.h"

#include <string>

namespace {

using Bytes = std::vector<int>;

TEST(FdcCommands, CommandBytesReachTheirRows)
{
    // DMA off, so a transfer's start shows in the MSR.
    struct {
        int byte;
        uint32_t msr;   // after the command's bytes
    } transfers[] = {
        {0xe6, 0xf0}, {0x46, 0xf0}, {0x06, 0xf0},   // READ, MT/MFM/SK ignored
        {0xc5, 0xb0},                               // WRITE
        {0xe5, 0xb0},                               // WRITE (BeOS): SK set
    };
    for (auto &c : transfers) {
        Fdc fd(open_disk(patterned_disk(1474560)));
        fd.non_dma();
        fd.cmd({c.byte, 0, 0, 0, 1, 2, 18, 0x1b, 0xff});
        EXPECT_EQ(fd.msr(), c.msr) << std::hex << c.byte;
    }
    Fdc fd(open_disk(patterned_disk(1474560)));
    fd.cmd({0x94});
    EXPECT_EQ(fd.irq.level, 1);
    EXPECT_EQ(fd.result(), Bytes{0x10});
    fd.cmd({0x14});
    EXPECT_EQ(fd.irq.level, 0);
    EXPECT_EQ(fd.result(), Bytes{0x00});
    testing::internal::CaptureStdout();
    fd.cmd({0x16, 0, 0, 0, 1, 2, 18, 0x1b, 0xff});   // VERIFY
    EXPECT_EQ(fd.result(), Bytes{0x80});
    fd.cmd({0xff});
    EXPECT_EQ(fd.result(), Bytes{0x80});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FLOPPY ERROR: fdctrl_unimplemented: unimplemented command 0x16\n"
              "FLOPPY ERROR: fdctrl_unimplemented: unimplemented command 0xff\n");
}

TEST(FdcCommands, IdentificationAndRegisterDumps)
{
    Fdc fd(open_disk(patterned_disk(1474560)));
    fd.cmd({0x10});
    EXPECT_EQ(fd.irq.level, 1);
    EXPECT_EQ(fd.result(), Bytes{0x90});
    EXPECT_EQ(fd.irq.level, 0);
    fd.cmd({0x18});
    EXPECT_EQ(fd.irq.raises, 1);
    EXPECT_EQ(fd.result(), Bytes{0x41});

    fd.cmd({0x03, 0xaf, 0x10});   // SPECIFY, p2 bit 0 clear: DMA on
    fd.cmd({0x13, 0, 0x57, 0x09});   // CONFIGURE
    fd.cmd({0x12, 0x83});            // PERPENDICULAR MODE
    fd.cmd({0x0f, 0, 33});           // SEEK
    fd.result();
    fd.cmd({0x08});
    fd.result();
    fd.cmd({0x0e});
    EXPECT_EQ(fd.result(), (Bytes{33, 0, 0, 0, 0x0a, 0x11, 18, 0x0c, 0x57, 0x09}));

    // RESTORE then SAVE give back the values, in SAVE's layout.
    fd.cmd({0x4c, 0, 0, 5, 6, 0, 0, 3, 4, 9, 0x80 | (2 << 2), 0x44, 7, 0x21, 0, 0, 0, 0});
    fd.cmd({0x2c});
    EXPECT_EQ(fd.result(), (Bytes{0, 0, 5, 6, 0, 0, 3, 4, 9, 0x88, 0x44, 7, 0x21, 0, 0}));
    EXPECT_EQ(fd.slot(0).sectors_per_track, 9);
    fd.cmd({0x17, 0x3c, 0});   // POWERDOWN MODE
    EXPECT_EQ(fd.result(), Bytes{0x3c});
}

TEST(FdcCommands, ResetsOweFourSenseInterruptAnswers)
{
    for (int via_dsr = 0; via_dsr < 2; via_dsr++) {
        Fdc fd(open_disk(patterned_disk(1474560)), open_disk(patterned_disk(1474560)));
        fd.cmd({0x0f, 1, 7});   // drive 1 to track 7
        fd.cmd({0x08});
        EXPECT_EQ(fd.result(), (Bytes{0x21, 7}));
        if (via_dsr) {
            fd.out(4, 0x80);
        } else {
            fd.out(2, 0x08);
            fd.out(2, 0x0c);
        }
        EXPECT_EQ(fd.irq.level, 1);
        for (int i = 0; i < 4; i++) {
            fd.cmd({0x08});
            EXPECT_EQ(fd.result(), (Bytes{0xc0 + i, 0})) << i;
            EXPECT_EQ(fd.irq.level, 0);
        }
        fd.cmd({0x08});
        EXPECT_EQ(fd.result(), (Bytes{0x20, 0}));
    }
}

TEST(FdcCommands, RegistersAndWritesWhileHeldInReset)
{
    Fdc fd(open_disk(patterned_disk(1474560)));
    EXPECT_EQ(fd.s->SRA, 0x40);   // no second drive; offset 0 has no port
    EXPECT_EQ(fd.in(1), 0xc0u);
    EXPECT_EQ(fd.in(2), 0x0cu);
    fd.out(2, 0x1d);              // motor 0, drive 1 selected
    EXPECT_EQ(fd.in(1), 0xe1u);
    EXPECT_EQ(fd.in(2), 0x1du);
    fd.out(3, 0xff);
    EXPECT_EQ(fd.in(3), 0x04u);
    fd.out(3, 0);
    EXPECT_EQ(fd.in(7), 0x80u);   // the medium opened: a change, reported once
    EXPECT_EQ(fd.in(7), 0u);
    // Held in reset: the FIFO and TDR take nothing.
    fd.out(2, 0x08);
    fd.out(3, 0x04);
    fd.out(5, 0x10);
    EXPECT_EQ(fd.in(3), 0u);
    fd.out(2, 0x0c);
    fd.cmd({0x08});
    fd.result();

    // A byte written while a result waits is refused.
    fd.cmd({0x10});
    testing::internal::CaptureStdout();
    fd.out(5, 0x18);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FLOPPY ERROR: fdctrl_write_data: controller not ready for writing\n");
    EXPECT_EQ(fd.result(), Bytes{0x90});
    testing::internal::CaptureStdout();
    EXPECT_EQ(fd.in(5), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FLOPPY ERROR: fdctrl_read_data: controller not ready for reading\n");
}

TEST(FdcCommands, SeeksAgainstTheMedium)
{
    Fdc fd(open_disk(patterned_disk(1474560)), empty_drive());
    struct {
        Bytes cmd;
        int st0, track;
    } cases[] = {
        {{0x0f, 0, 80}, 0x20, 80},   // track_count itself is accepted
        {{0x0f, 0, 81}, 0x60, 80},   // beyond: status 0x60, track kept
        {{0xcf, 0, 100}, 0x20, 0},   // RELATIVE SEEK IN past 0
        {{0x8f, 0, 200}, 0x20, 79},  // RELATIVE SEEK OUT stops at the last track
        {{0x07, 0}, 0x20, 0},        // RECALIBRATE
        {{0x8f, 1, 1}, 0x21, 255},   // no medium: track_count - 1 as a byte
    };
    for (auto &c : cases) {
        for (int b : c.cmd)
            fd.out(5, (uint32_t)b);
        EXPECT_EQ(fd.irq.level, 1);
        fd.cmd({0x08});
        Bytes r = fd.result();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(fd.s->last_st0, 0xc0);
        EXPECT_EQ(r[1], c.track) << std::hex << c.cmd[0];
    }
    // The status raised by SEEK: last_st0 before SENSE INTERRUPT STATUS.
    fd.cmd({0x0f, 0, 81});
    EXPECT_EQ(fd.s->last_st0, 0x60);
    fd.cmd({0x0f, 0, 80});
    EXPECT_EQ(fd.s->last_st0, 0x20);
}

TEST(FdcCommands, BootSelectSwapsTheDrivePositions)
{
    BlockDevice *small = open_disk(patterned_disk(737280), 1);
    Fdc fd(open_disk(patterned_disk(2949120)), small);
    fd.out(3, 0x04);
    fd.cmd({0x04, 0});   // SENSE DRIVE STATUS of drive 0: storage slot 1, read-only
    EXPECT_EQ(fd.result(), Bytes{0x78});
    fd.cmd({0x04, 1});
    EXPECT_EQ(fd.result(), Bytes{0x39});
    fd.cmd({0x0f, 0, 12});
    fd.cmd({0x08});
    fd.result();
    EXPECT_EQ(fd.slot(1).track, 12);
    fd.cmd({0x0e});
    Bytes dump = fd.result();
    ASSERT_EQ(dump.size(), 10u);
    EXPECT_EQ(dump[0], 12);
    EXPECT_EQ(dump[6], 9);    // drive 0's sectors: the 720 kB medium
    EXPECT_EQ(fdctrl_drive_kind(fd.s, 0), 1);
    EXPECT_EQ(fdctrl_drive_kind(fd.s, 1), 0);

    // A read from drive 0 comes from storage slot 1.
    uint8_t *ram = guest_ram();
    dma_program(DMA_READ_MODE, 0x10000, 512);
    fd.cmd({0x06, 0, 1, 0, 1, 2, 9, 0x1b, 0xff});
    EXPECT_EQ(fd.result(), (Bytes{0x20, 0, 0, 1, 0, 2, 2}));
    EXPECT_EQ(memcmp(ram + 0x10000, disk_of(small)->data.data() + 18 * 512, 512), 0);
}

TEST(FdcCommands, ReadIdWaitsTwentyMillisecondsOfVirtualTime)
{
    Fdc fd(open_disk(patterned_disk(1474560)));
    fd.cmd({0x4a, 0x04});
    advance_ns(19000000);
    EXPECT_EQ(fd.irq.level, 0);
    EXPECT_EQ(fd.msr(), 0x80u);
    advance_ns(1000000);
    EXPECT_EQ(fd.result(), (Bytes{0x04, 0, 0, 0, 1, 2, 2}));
}

TEST(FdcCommands, DriveSpecificationWithoutEndByteAnswersAnError)
{
    Fdc fd(open_disk(patterned_disk(1474560)));
    fd.cmd({0x8e, 0x01, 0, 0, 0, 0xc0});
    EXPECT_EQ(fd.result(), (Bytes{0x01, 0x01, 0, 0}));
    fd.cmd({0x8e, 0x00, 0, 0, 0, 0x80});
    EXPECT_EQ(fd.result(), Bytes{});
    fd.cmd({0x8e, 0x01, 0x02, 0x03, 0x04, 0x05});
    EXPECT_EQ(fd.irq.level, 1);
    EXPECT_EQ(fd.result(), Bytes{0x80});
    fd.cmd({0x10});   // and the next command is a command again
    EXPECT_EQ(fd.result(), Bytes{0x90});
}

// The memory-mapped sun4m variant: results come without an interrupt.
TEST(FdcCommands, Sun4mVariantAnswersWithoutInterrupt)
{
    guest_ram();
    RecordedLine irq;
    IrqLine *tc = nullptr;
    BlockDevice *drives[2] = {open_disk(patterned_disk(1474560)), nullptr};
    const uint64_t base = 0x10000000;
    FloppyController *s = fdctrl_create_sun4m(irq.line, base, drives, &tc);
    EXPECT_NE(tc, nullptr);
    auto rd = [&](int reg) {
        uint8_t v = 0;
        phys_memory_access(base + (uint64_t)reg, &v, 1, 0);
        return (int)v;
    };
    auto wr = [&](int reg, uint8_t v) { phys_memory_access(base + (uint64_t)reg, &v, 1, 1); };
    EXPECT_EQ(rd(0), 0x40);
    EXPECT_EQ(rd(2), 0x04);   // no DMA channel
    wr(5, 0x10);
    EXPECT_EQ(rd(4), 0xc0);
    EXPECT_EQ(rd(5), 0x90);
    EXPECT_EQ(irq.raises, 0);
    EXPECT_EQ(s->last_st0, 0x00);
}

TEST(FdcState, RoundTripAndRefusedLoads)
{
    Fdc fd(open_disk(patterned_disk(1474560)), open_disk(patterned_disk(1474560)));
    fd.out(2, 0x1d);
    fd.cmd({0x0f, 1, 44});
    fd.cmd({0x13, 0, 0x33, 0x05});
    fd.cmd({0x4a, 0x05});   // READ ID left waiting
    std::vector<uint8_t> saved = save_section("fdc", (int)fd.base);
    ASSERT_EQ(saved.size(), 545u);
    EXPECT_EQ(saved[2], 0x1d);
    EXPECT_EQ(saved[538], 2);
    EXPECT_EQ(saved[542 + 1], 44);

    Fdc other(open_disk(patterned_disk(1474560)), open_disk(patterned_disk(1474560)));
    ASSERT_EQ(load_section("fdc", (int)other.base, saved, 2), 0);
    EXPECT_EQ(save_section("fdc", (int)other.base), saved);
    EXPECT_EQ(other.s->selected_drive, 1);
    EXPECT_EQ(other.s->DOR, 0x1c);
    // Waiting without a timer: nothing comes.
    advance_ns(50000000);
    EXPECT_EQ(other.irq.level, 0);

    // Refused loads take nothing over.
    std::vector<uint8_t> three = saved;
    three[0] = 0x11;
    three[538] = 3;
    EXPECT_EQ(load_section("fdc", (int)other.base, three, 2), -22);
    EXPECT_EQ(load_section("fdc", (int)other.base, saved, 1), -22);
    std::vector<uint8_t> cut(three.begin(), three.begin() + 300);
    EXPECT_EQ(load_section("fdc", (int)other.base, cut, 2), -EIO);
    EXPECT_EQ(save_section("fdc", (int)other.base), saved);
}

}  // namespace
