// The PIC pair through its ports and ISA lines: initialisation sequences,
// edge and level inputs, acknowledge, the OCW2 commands, poll mode, ELCR,
// the monitor line and the state section.
#include <gtest/gtest.h>

#include "engine/ioport.h"
#include "hw/pc/i8259.h"
#include "monitor/monitor_print.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "tests/hw/isa_timer_fixture.h"

#include <string>

namespace {

struct PicRig {
    LineProbe parent;       // line 0 is the pair's output
    IrqLine **isa;
    PicRig() { isa = pic_pair_create(parent.lines[0]); }
};

PicRig &rig()
{
    static PicRig *r = new PicRig;
    return *r;
}

void outb(uint32_t port, uint32_t v) { port_write_byte(nullptr, port, v); }
uint32_t inb(uint32_t port) { return port_read_byte(nullptr, port); }

// Cascade mode with ICW4; icw4 bit 1 is auto EOI.
void init_pair(int icw4 = 0x01)
{
    outb(0x20, 0x11); outb(0x21, 0x08); outb(0x21, 0x04); outb(0x21, icw4);
    outb(0xa0, 0x11); outb(0xa1, 0x70); outb(0xa1, 0x02); outb(0xa1, icw4);
}

class PicTest : public ::testing::Test {
protected:
    PicRig &r = rig();
    void SetUp() override
    {
        outb(0x4d0, 0);
        outb(0x4d1, 0);
        for (int i = 0; i < 16; i++)
            irq_line_set(r.isa[i], 0);
        init_pair();
        r.parent.clear_counts();
    }
    void set(int line, int level) { irq_line_set(r.isa[line], level); }
    int irr(uint32_t base) { outb(base, 0x0a); return (int)inb(base); }
    int isr(uint32_t base) { outb(base, 0x0b); return (int)inb(base); }
    int ack() { return pic_acknowledge(isa_pic_pair); }
};

TEST_F(PicTest, InitialisationSequencesEndInTheReadyState)
{
    // {ICW1, bytes written to the odd port before OCW1}: after them an OCW1
    // must land in the IMR.
    struct Row { uint8_t icw1; int init_bytes; } rows[] = {
        {0x13, 2},    // single, ICW4: ICW2, ICW4
        {0x12, 1},    // single, no ICW4: ICW2 only
        {0x11, 3},    // cascade, ICW4: ICW2, ICW3, ICW4
        {0x10, 2},    // cascade, no ICW4: ICW2, ICW3
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.icw1);
        outb(0x20, row.icw1);
        EXPECT_EQ(inb(0x21), 0u);
        outb(0x21, 0x08);
        for (int i = 1; i < row.init_bytes; i++)
            outb(0x21, 0x04);
        outb(0x21, 0x5a);
        EXPECT_EQ(inb(0x21), 0x5au);
    }
    init_pair();
}

TEST_F(PicTest, Icw1LowersTheOutputAndClearsTheMask)
{
    outb(0xa1, 0xff);
    set(3, 1);
    EXPECT_EQ(r.parent.level[0], 1);
    outb(0xa0, 0x11);       // the slave's ICW1 lowers the pair's output too
    EXPECT_EQ(r.parent.level[0], 0);
    EXPECT_EQ(inb(0xa1), 0u);
}

// The output follows the highest unmasked request: masking it, serving it
// or ending it without another pending lowers the line.
TEST_F(PicTest, OutputFollowsTheHighestUnmaskedRequest)
{
    set(0, 1);
    EXPECT_EQ(r.parent.level[0], 1);
    outb(0x21, 0xff);                   // OCW1: all masked, IRR bit 0 stays
    EXPECT_EQ(r.parent.level[0], 0);
    EXPECT_EQ(irr(0x20), 0x01);
    outb(0x21, 0x00);
    EXPECT_EQ(r.parent.level[0], 1);
    set(3, 1);
    EXPECT_EQ(ack(), 0x08);
    EXPECT_EQ(r.parent.level[0], 0);    // input 3 waits behind 0 in service
    outb(0x20, 0x20);
    EXPECT_EQ(r.parent.level[0], 1);
    EXPECT_EQ(ack(), 0x0b);
    EXPECT_EQ(r.parent.level[0], 0);    // nothing left
    EXPECT_EQ(ack(), 0x0f);             // acknowledge with nothing pending: IRQ 7
}

TEST_F(PicTest, EdgeInputLatchesOncePerRisingEdge)
{
    set(3, 1);
    EXPECT_EQ(irr(0x20), 0x08);
    EXPECT_EQ(ack(), 0x0b);
    EXPECT_EQ(irr(0x20), 0);
    set(3, 1);              // still high: no new request
    EXPECT_EQ(irr(0x20), 0);
    set(3, 0);
    set(3, 1);
    EXPECT_EQ(irr(0x20), 0x08);
}

TEST_F(PicTest, LevelInputStaysPendingUntilTheLineDrops)
{
    outb(0x4d1, 0x08);      // ISA line 11 level-triggered
    set(11, 1);
    EXPECT_EQ(ack(), 0x73);
    EXPECT_EQ(irr(0xa0), 0x08);
    EXPECT_EQ(isr(0xa0), 0x08);
    set(11, 0);
    EXPECT_EQ(irr(0xa0), 0);
}

TEST_F(PicTest, ElcrKeepsTheTimerCascadeAndFpuLinesEdge)
{
    outb(0x4d0, 0xff);
    outb(0x4d1, 0xff);
    EXPECT_EQ(inb(0x4d0), 0xf8u);
    EXPECT_EQ(inb(0x4d1), 0xdeu);
}

TEST_F(PicTest, AcknowledgeGivesVectorsAndSpuriousOnes)
{
    EXPECT_EQ(ack(), 0x0f);             // nothing pending: master base + 7
    EXPECT_EQ(isr(0x20), 0);

    set(9, 1);
    EXPECT_EQ(r.parent.level[0], 1);
    EXPECT_EQ(ack(), 0x71);
    EXPECT_EQ(isr(0x20), 0x04);
    EXPECT_EQ(isr(0xa0), 0x02);

    // Master input 2 requested with nothing left on the slave: slave base + 7,
    // and the master's acknowledge of input 2 stands.
    init_pair();
    set(9, 1);
    outb(0xa1, 0x02);                   // the request goes away behind the master's back
    EXPECT_EQ(ack(), 0x77);
    EXPECT_EQ(isr(0x20), 0x04);
    EXPECT_EQ(isr(0xa0), 0);
}

TEST_F(PicTest, PriorityAndEndOfInterruptCommands)
{
    set(1, 1);
    set(4, 1);
    EXPECT_EQ(ack(), 0x09);             // input 1 has priority over 4
    EXPECT_EQ(ack(), 0x0f);             // 4 is blocked by 1 in service
    outb(0x20, 0x20);                   // non-specific EOI
    EXPECT_EQ(ack(), 0x0c);
    EXPECT_EQ(isr(0x20), 0x10);
    outb(0x20, 0x64);                   // specific EOI for 4
    EXPECT_EQ(isr(0x20), 0);

    outb(0x20, 0xc4);                   // set priority: input 5 highest
    set(3, 0); set(3, 1);
    set(6, 1);
    EXPECT_EQ(ack(), 0x0e);             // 6 now beats 3
    outb(0x20, 0xe6);                   // rotate on specific EOI 6: 7 highest
    EXPECT_EQ(isr(0x20), 0);
    EXPECT_EQ(ack(), 0x0b);

    outb(0x20, 0xa0);                   // rotate on non-specific EOI: 4 highest
    set(2, 0);
    set(5, 1);
    set(0, 1);
    EXPECT_EQ(ack(), 0x0d);
}

TEST_F(PicTest, NonSpecificEoiWithEmptyIsrDoesNotReevaluate)
{
    set(5, 1);
    int calls = r.parent.calls[0];
    outb(0x20, 0x20);
    EXPECT_EQ(r.parent.calls[0], calls);
    outb(0x20, 0x65);                   // a specific EOI re-evaluates
    EXPECT_GT(r.parent.calls[0], calls);
}

TEST_F(PicTest, AutoEoiRotatesWhenAsked)
{
    init_pair(0x03);
    outb(0x20, 0x80);                   // rotate in auto EOI mode
    set(3, 1);
    EXPECT_EQ(ack(), 0x0b);
    EXPECT_EQ(isr(0x20), 0);
    set(1, 1);
    set(5, 1);
    EXPECT_EQ(ack(), 0x0d);             // 4 is highest after the rotation, then 5
}

TEST_F(PicTest, FullyNestedMasterLetsHigherSlaveRequestsThrough)
{
    outb(0x20, 0x11); outb(0x21, 0x08); outb(0x21, 0x04); outb(0x21, 0x11);
    set(12, 1);
    EXPECT_EQ(ack(), 0x74);
    r.parent.clear_counts();
    r.parent.level[0] = 0;
    set(10, 1);                          // higher priority on the slave
    EXPECT_EQ(r.parent.level[0], 1);
    EXPECT_EQ(ack(), 0x72);
}

TEST_F(PicTest, PollReadActsAsAcknowledgeAndEoi)
{
    set(13, 1);
    outb(0xa0, 0x0c);                   // poll command on the slave
    EXPECT_EQ(inb(0xa0), 5u);
    EXPECT_EQ(irr(0xa0), 0);
    EXPECT_EQ(isr(0xa0), 0);
    EXPECT_EQ(irr(0x20) & 0x04, 0);
    EXPECT_EQ(isr(0x20) & 0x04, 0);
    outb(0x20, 0x0c);
    EXPECT_EQ(inb(0x20), 7u);           // nothing pending

    set(10, 1);
    EXPECT_EQ(pic_poll_acknowledge(isa_pic_pair), 10);
    set(6, 1);
    EXPECT_EQ(pic_poll_acknowledge(isa_pic_pair), 6);
}

TEST_F(PicTest, InfoLinesShowBothChips)
{
    std::string text;
    MonitorSink sink{[](void *o, const char *t, size_t n) { static_cast<std::string *>(o)->append(t, n); }, &text};
    outb(0x4d0, 0x20);
    set(5, 1);
    pic_info_print(&sink);
    EXPECT_EQ(text, "pic0: irr=20 imr=00 isr=00 hprio=0 irq_base=08 rr_sel=0 elcr=20 fnm=0\n"
                    "pic1: irr=00 imr=00 isr=00 hprio=0 irq_base=70 rr_sel=0 elcr=00 fnm=0\n");
    text.clear();
    pic_irq_statistics_info(&sink);
    EXPECT_EQ(text, "irq statistic code not compiled.\n");
}

TEST_F(PicTest, StateSectionRoundTripsAndRefusesBadRecords)
{
    StateSection *sec = state_section_find("i8259", 0x20);
    ASSERT_NE(sec, nullptr);
    outb(0x21, 0x3c);
    set(7, 1);
    StateStream *f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    ASSERT_EQ(len, 16);
    uint8_t image[16];
    memcpy(image, data, 16);
    stream_close(f);

    init_pair();
    StateStream *in = stream_open_memory_read(image, 16);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 1), 0);
    stream_close(in);
    EXPECT_EQ(inb(0x21), 0x3cu);
    EXPECT_EQ(irr(0x20), 0x80);

    in = stream_open_memory_read(image, 16);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 2), -22);
    stream_close(in);
    image[4] = 9;                       // priority add beyond input 7
    image[2] = 0;
    in = stream_open_memory_read(image, 16);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 1), -22);
    stream_close(in);
    EXPECT_EQ(inb(0x21), 0x3cu);        // unchanged
}

}  // namespace
