// UHCI on fixture schedules in guest RAM: register widths, ports, the frame
// walk and its limits, TD completion codes, resets and the "uhci" section.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/hw/hw_fixture.h"
#include "tests/hw/isa_test_fixture.h"

#include "hw/usb/usb.h"

namespace {

// Device 1, function 2: a PCI devfn is device times 8 plus function, so 1 * 8 + 2 = 0x0a.
constexpr int UHCI_DEVFN = 0x0a;
constexpr uint32_t IO = 0xc040;
// The list holds 1024 four-byte links, 0x20000 to 0x20fff, and so ends right where TD0 starts.
// Moving either address must keep them from overlapping.
constexpr uint32_t FRAME_LIST = 0x20000;
constexpr uint32_t TD0 = 0x21000, TD1 = 0x21020, QH0 = 0x21100, BUF = 0x22000;
// One frame in nanoseconds, 1 ms, the step the tests give to advance_ns.
constexpr int64_t FRAME = 1000000;

enum : uint32_t {
    ACTIVE = 1u << 23, IOC = 1u << 24, SPD = 1u << 29, STALLED = 1u << 22, BABBLE = 1u << 20,
    NAK = 1u << 19, CRC = 1u << 18,
};
// The error counter is the two-bit field at bits 27 and 28 of the TD control word, so n must stay
// within 0 to 3.
constexpr uint32_t errors(int n) { return (uint32_t)n << 27; }

// A device on a root port that answers every token with a scripted result.
struct ScriptDev {
    // Must stay the first member: script_packet gets a UsbDev pointer and casts it straight to
    // ScriptDev.
    UsbDev dev;
    int result;
    int calls, resets, attaches;
    int last_length;
    uint8_t last_data[8];
};

int script_packet(UsbDev *d, UsbTransaction *t)
{
    ScriptDev *s = (ScriptDev *)d;
    if (t->pid == USB_MSG_RESET) {
        s->resets++;
        return 0;
    }
    if (t->pid == USB_MSG_ATTACH) {
        s->attaches++;
        return 0;
    }
    // Pids from 0x100 up are messages, not bus tokens. Returning here keeps calls a pure count of
    // tokens, which the frame-limit tests rely on.
    if (t->pid >= 0x100)
        return 0;
    s->calls++;
    s->last_length = t->length;
    memcpy(s->last_data, t->data, t->length < 8 ? (size_t)(t->length > 0 ? t->length : 0) : 8);
    // The fill follows result and not the length asked for, so the babble case can answer 9 bytes
    // to an 8-byte IN. The pattern 0xa0, 0xa1 and so on lets a test tell device data from old RAM.
    if (t->pid == USB_TOKEN_IN && s->result > 0)
        for (int i = 0; i < s->result; i++)
            t->data[i] = (uint8_t)(0xa0 + i);
    return s->result;
}

struct Uhci {
    PciFunction *fn;
    UsbPortSlot *root[2];
};

// The controller is built on the first call and then shared by the tests in this process, so
// register and port state carries over between them. SetUp therefore resets it before each test.
Uhci &uhci()
{
    static Uhci *u;
    if (u)
        return *u;
    u = new Uhci{};
    frozen_clock_setup();
    board();
    // Clearing the port lists first means that the two free ports found after creation are this
    // controller's own.
    usb_ports_forget();
    uhci_create_piix3(board().bus, UHCI_DEVFN);
    u->fn = board().bus->devices[UHCI_DEVFN];
    // The free list starts with the port added last, so its head is root port 1 and the next entry
    // is root port 0.
    u->root[1] = usb_free_ports();
    u->root[0] = u->root[1]->next;
    // Bit 0 marks the base address as I/O space. The base is set before the command register write
    // below turns I/O decoding on.
    cfg_write(UHCI_DEVFN, 0x20, IO | 1, 4);
    cfg_write(UHCI_DEVFN, 0x04, 1, 2);
    return *u;
}

uint16_t rd16(uint32_t off) { return (uint16_t)port_read_word(nullptr, IO + off); }
void wr16(uint32_t off, uint32_t v) { port_write_word(nullptr, IO + off, v); }

// Stores the four words of a TD in the order link, control and status, token, buffer. A link of 1
// has the terminate bit set and ends the chain.
void put_td(uint32_t at, uint32_t link, uint32_t ctrl, uint32_t token, uint32_t buf)
{
    phys_store_u32(at, link);
    phys_store_u32(at + 4, ctrl);
    phys_store_u32(at + 8, token);
    phys_store_u32(at + 12, buf);
}
uint32_t td_ctrl(uint32_t at) { return phys_load_u32(at + 4); }
// The length field holds the byte count minus one, so 7 asks for 8 bytes and 0x7ff for none. With
// pid 0x69, address 0, endpoint 1 and field 7 the word is 0x00e08069.
uint32_t token(int pid, int addr, int ep, uint32_t maxlen_field)
{
    return (uint32_t)pid | (uint32_t)addr << 8 | (uint32_t)ep << 15 | maxlen_field << 21;
}

class UhciTest : public ::testing::Test {
protected:
    ScriptDev dev{};
    // The order matters: reset and halt the shared controller, plug the device in, reset the port,
    // then enable it. The frame list is filled with terminate links, so a test that starts the
    // schedule without one of its own transfers nothing.
    void SetUp() override
    {
        uhci();
        wr16(0x00, 0x0002);   // HCRESET
        wr16(0x00, 0x0000);   // halted
        dev.dev.handle_packet = script_packet;
        dev.dev.speed = USB_SPEED_FULL;
        usb_port_attach(uhci().root[0], &dev.dev);
        wr16(0x10, 0x0200);   // port reset
        wr16(0x10, 0x0004);   // enable
        port_write_long(nullptr, IO + 0x08, FRAME_LIST);
        frames_point_at(1);
    }
    // The device is a member of the fixture and dies with it, so it must be unplugged here, or the
    // shared port would keep a dangling pointer. The halt is given one frame to take effect first.
    void TearDown() override
    {
        wr16(0x00, 0x0000);
        advance_ns(FRAME);
        usb_port_attach(uhci().root[0], nullptr);
    }
    static void frames_point_at(uint32_t link)
    {
        for (int i = 0; i < 1024; i++)
            phys_store_u32(FRAME_LIST + 4 * i, link);
    }
    // Advancing by zero lets the frame that is already due run, so the first frame has been walked
    // when run() returns and no time has passed.
    static void run() { wr16(0x00, 0x0001); advance_ns(0); }
    static void next_frame() { advance_ns(FRAME); }
    // Index 3 is INTD, matching the interrupt pin value 4 in config byte 0x3d, which counts from
    // one.
    int irq() const { return uhci().fn->irq_state[3]; }
};

TEST_F(UhciTest, RegistersAnswerOnlyAtTheirWidth)
{
    // The frame list base is a 32-bit register. A 16-bit read gets the filler value 0xff7f, while
    // reads of the wrong size at offset 0 below get all ones.
    EXPECT_EQ(rd16(0x08), 0xff7f);
    EXPECT_EQ(port_read_long(nullptr, IO + 0x00), 0xffffffffu);
    EXPECT_EQ(port_read_byte(nullptr, IO + 0x00), 0xffu);
    EXPECT_EQ(port_read_byte(nullptr, IO + 0x0c), 64u);
    EXPECT_EQ(rd16(0x14), 0xff7f);   // port 3 does not exist
    port_write_long(nullptr, IO + 0x08, 0x12345678);
    // The base is 4 KB aligned, so the low 12 bits are dropped: 0x12345678 becomes 0x12345000.
    EXPECT_EQ(port_read_long(nullptr, IO + 0x08), 0x12345000u);
    wr16(0x00, 0x0000);   // halts
    wr16(0x06, 0x0fff);   // halted: taken
    // The frame number has 11 bits, so 0x0fff is cut to 0x07ff.
    EXPECT_EQ(rd16(0x06), 0x07ff);
    // Puts the real list back before run(), which would otherwise fetch links from 0x12345000.
    port_write_long(nullptr, IO + 0x08, FRAME_LIST);
    run();
    // The clock is frozen between the two reads, so the frame number can change only through the
    // write under test.
    uint16_t f = rd16(0x06);
    wr16(0x06, 0x0100);   // running: ignored
    EXPECT_EQ(rd16(0x06), f);
    EXPECT_EQ(rd16(0x02) & 0x20, 0);
    // Clearing the run bit is not enough to show the halted status, bit 5 (0x20). It is checked
    // after one more frame.
    wr16(0x00, 0);
    next_frame();
    EXPECT_EQ(rd16(0x02) & 0x20, 0x20);
    EXPECT_EQ(pci_config_u16(uhci().fn, 0x02), 0x7020);
    EXPECT_EQ(uhci().fn->config[0x3d], 4);
}

TEST_F(UhciTest, PortPlugResetAndChangeBits)
{
    EXPECT_EQ(dev.resets, 1);
    EXPECT_EQ(rd16(0x10), 0x0087);   // CCS CSC PE and bit 7
    // The connect change bit is cleared by writing 1 to it, while the enable bit takes the value
    // written. Writing 0x0006 to 0x0087 thus leaves 0x0085.
    wr16(0x10, 0x0006);              // clear CSC, keep PE, drop PR
    EXPECT_EQ(rd16(0x10), 0x0085);
    usb_port_attach(uhci().root[0], nullptr);
    // 0x008a is bit 7 plus the two change bits 0x08 and 0x02. The connect and enable bits are
    // gone, and the enable change is flagged because the port was enabled.
    EXPECT_EQ(rd16(0x10), 0x008a);   // CSC and PEDC
    usb_port_attach(uhci().root[0], &dev.dev);
}

struct TdCase {
    const char *name;
    int pid;
    uint32_t maxlen_field;
    uint32_t ctrl;
    int result;
    // The whole control word expected after the frame, so flags that should not be set are checked
    // as well.
    uint32_t want_ctrl;
    bool second_td_runs;      // the TD after it in the frame list chain
};

TEST_F(UhciTest, TransferDescriptorOutcomes)
{
    // A finished TD loses ACTIVE and gets its actual length minus one: 4 bytes give 3, and 9 bytes
    // into an 8-byte TD give 8 with BABBLE and STALLED. An OUT reports its full 4 bytes although
    // the device returned 1. A NAK leaves the TD active with its error count intact, except on
    // SETUP, where it costs one: 2 becomes 1 and CRC is set. A stall lets the walk go on, a babble
    // ends it.
    const TdCase cases[] = {
        {"in data", USB_TOKEN_IN, 7, ACTIVE | errors(3), 4, errors(3) | 3, true},
        {"in babble", USB_TOKEN_IN, 7, ACTIVE | errors(3), 9, errors(3) | BABBLE | STALLED | 8, false},
        {"zero length", USB_TOKEN_IN, 0x7ff, ACTIVE, 0, 0x7ff, true},
        {"stall", USB_TOKEN_OUT, 3, ACTIVE | errors(3), USB_RESULT_STALL, errors(3) | STALLED, true},
        {"out whole", USB_TOKEN_OUT, 3, ACTIVE, 1, 3, true},
        {"nak", USB_TOKEN_IN, 7, ACTIVE | errors(3), USB_RESULT_NAK, ACTIVE | errors(3) | NAK, true},
        {"setup nak", USB_TOKEN_SETUP, 7, ACTIVE | errors(2), USB_RESULT_NAK, ACTIVE | errors(1) | NAK | CRC, true},
        {"babble result", USB_TOKEN_IN, 7, ACTIVE, USB_RESULT_BABBLE, BABBLE | STALLED, false},
    };
    for (const TdCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Halting and letting a frame pass ends the previous case before its TDs are rewritten in
        // place.
        wr16(0x00, 0x0000);
        next_frame();
        put_td(TD0, TD1, c.ctrl, token(c.pid, 0, 1, c.maxlen_field), BUF);
        put_td(TD1, 1, ACTIVE, token(USB_TOKEN_OUT, 0, 2, 0), BUF + 0x100);
        // The known fill shows below that only the 4 bytes received were stored and byte 4 was
        // left alone.
        memset(board().ram_host + BUF, 0x11, 16);
        frames_point_at(TD0);
        dev.result = c.result;
        dev.calls = 0;
        run();
        EXPECT_EQ(td_ctrl(TD0), c.want_ctrl);
        // Both TDs use address 0 and so reach the same scripted device. One call means that the
        // walk stopped after TD0.
        EXPECT_EQ(dev.calls, c.second_td_runs ? 2 : 1);
        if (c.maxlen_field == 0x7ff) {
            EXPECT_EQ(dev.last_length, 1);   // the second TD's; the first had 0
        }
        if (c.result == 4) {
            EXPECT_EQ(board().ram_host[BUF], 0xa0);
            EXPECT_EQ(board().ram_host[BUF + 3], 0xa3);
            EXPECT_EQ(board().ram_host[BUF + 4], 0x11);
        }
    }
}

TEST_F(UhciTest, NakedInterruptTdStillRaisesIoc)
{
    wr16(0x04, 0x0004);   // IOC enable
    put_td(TD0, 1, ACTIVE | IOC | errors(3), token(USB_TOKEN_IN, 0, 1, 7), BUF);
    frames_point_at(TD0);
    dev.result = USB_RESULT_NAK;
    run();
    EXPECT_EQ(td_ctrl(TD0) & (ACTIVE | NAK), ACTIVE | NAK);
    EXPECT_EQ(irq(), 0);   // raised at the start of the next frame
    next_frame();
    EXPECT_EQ(rd16(0x02) & 1, 1);
    EXPECT_EQ(irq(), 1);
    // Status bits are cleared by writing 1. This also drops the interrupt line, and with the clock
    // stopped no new frame can raise it again before the check.
    wr16(0x02, 0x0001);
    EXPECT_EQ(irq(), 0);
}

TEST_F(UhciTest, MissingDeviceUsesUpTheErrorCount)
{
    wr16(0x04, 0x0001);
    put_td(TD0, 1, ACTIVE | errors(3), token(USB_TOKEN_IN, 9, 1, 7), BUF);
    frames_point_at(TD0);
    // Each unanswered try takes one off the count: 3, 2, 1, 0. On reaching 0 the TD goes inactive
    // with CRC set, and status bit 1 and the interrupt follow in that same step. The fourth frame
    // finds it inactive, so calls stays at 3.
    dev.result = USB_RESULT_NODEV;
    run();
    EXPECT_EQ(td_ctrl(TD0), ACTIVE | errors(2) | CRC);
    next_frame();
    EXPECT_EQ(td_ctrl(TD0), ACTIVE | errors(1) | CRC);
    EXPECT_EQ(rd16(0x02) & 2, 0);
    next_frame();
    EXPECT_EQ(td_ctrl(TD0), CRC);
    EXPECT_EQ(rd16(0x02) & 2, 2);
    EXPECT_EQ(irq(), 1);
    next_frame();
    EXPECT_EQ(dev.calls, 3);
    wr16(0x02, 0x0002);
}

TEST_F(UhciTest, LoopsAreCut)
{
    // A queue head whose horizontal link comes back to itself.
    phys_store_u32(QH0, QH0 | 2);
    phys_store_u32(QH0 + 4, 1);
    // Bit 1 of a link marks its target as a queue head. The element link is terminated, so the
    // loop carries no work, and the test passes only if the walk gives up and run() returns.
    frames_point_at(QH0 | 2);
    run();
    next_frame();
    EXPECT_EQ(dev.calls, 0);
    // A TD that links to itself is met at most 100 times a frame.
    wr16(0x00, 0);
    next_frame();
    put_td(TD0, TD0, ACTIVE, token(USB_TOKEN_IN, 0, 1, 7), BUF);
    frames_point_at(TD0);
    // A NAK leaves the TD active, so each time the walk meets it the device is called, and calls
    // counts the visits.
    dev.result = USB_RESULT_NAK;
    dev.calls = 0;
    run();
    EXPECT_EQ(dev.calls, 100);
}

TEST_F(UhciTest, QueueHeadAdvancesItsElement)
{
    phys_store_u32(QH0, 1);
    phys_store_u32(QH0 + 4, TD0);
    put_td(TD0, TD1, ACTIVE, token(USB_TOKEN_OUT, 0, 1, 3), BUF);
    put_td(TD1, 1, ACTIVE, token(USB_TOKEN_OUT, 0, 1, 3), BUF);
    frames_point_at(QH0 | 2);
    dev.result = 0;
    run();
    // Breadth first: one TD of the queue per frame.
    EXPECT_EQ(dev.calls, 1);
    // A finished TD's link is copied into the queue head's element field, first TD1 and then the
    // terminate value 1. That is how the next frame knows where to go on.
    EXPECT_EQ(phys_load_u32(QH0 + 4), TD1);
    next_frame();
    EXPECT_EQ(dev.calls, 2);
    EXPECT_EQ(phys_load_u32(QH0 + 4), 1u);
}

// A queue head linked into a loop (bandwidth reclamation) is walked again
// while the frame has bus time for more packets: some 19 of 64 bytes a
// frame, breadth first; a queue that only NAKs is met once.
TEST_F(UhciTest, LoopedQueueMovesPacketsUntilTheFrameIsUsed)
{
    // More than two frames' worth: 19 and 19 make 38, so the third frame moves the last 2 and
    // shows the walk ending on an empty queue.
    constexpr int TDS = 40;
    constexpr uint32_t TDS_AT = 0x23000;
    phys_store_u32(QH0, QH0 | 2);
    phys_store_u32(QH0 + 4, TDS_AT);
    for (int i = 0; i < TDS; i++)
        put_td(TDS_AT + 16 * i, i + 1 < TDS ? TDS_AT + 16 * (i + 1) : 1, ACTIVE,
               token(USB_TOKEN_OUT, 0, 2, 63), BUF);
    frames_point_at(QH0 | 2);
    dev.result = 0;
    run();
    EXPECT_EQ(dev.calls, 19);
    // TDs 0 to 18 are done, so the element link names index 19, the first one not yet sent.
    EXPECT_EQ(phys_load_u32(QH0 + 4), TDS_AT + 16 * 19);
    next_frame();
    EXPECT_EQ(dev.calls, 38);
    next_frame();
    EXPECT_EQ(dev.calls, 40);
    EXPECT_EQ(phys_load_u32(QH0 + 4), 1u);
    for (int i = 0; i < TDS; i++)
        EXPECT_EQ(td_ctrl(TDS_AT + 16 * i) & ACTIVE, 0u) << i;

    // Small packets cost their overhead too; a NAK moves nothing.
    put_td(TD0, TD1, ACTIVE, token(USB_TOKEN_IN, 0, 1, 7), BUF);
    put_td(TD1, 1, ACTIVE, token(USB_TOKEN_IN, 0, 1, 7), BUF);
    phys_store_u32(QH0 + 4, TD0);
    dev.result = USB_RESULT_NAK;
    dev.calls = 0;
    next_frame();
    EXPECT_EQ(dev.calls, 1);
    // The element link must not move on a NAK, so that the same TD is tried again in the next
    // frame.
    EXPECT_EQ(phys_load_u32(QH0 + 4), TD0);
    dev.result = 8;
    next_frame();
    EXPECT_EQ(dev.calls, 3);   // both in one frame
    EXPECT_EQ(phys_load_u32(QH0 + 4), 1u);
}

TEST_F(UhciTest, GlobalResetReachesDevicesHostResetOnlyReplugs)
{
    // Values other than the reset defaults, so that the checks below prove the reset restored
    // them.
    wr16(0x04, 0x000f);
    port_write_byte(nullptr, IO + 0x0c, 0x20);
    int resets = dev.resets, attaches = dev.attaches;
    wr16(0x00, 0x0002);   // HCRESET
    EXPECT_EQ(dev.resets, resets);
    EXPECT_EQ(dev.attaches, attaches + 1);
    EXPECT_EQ(rd16(0x04), 0);
    EXPECT_EQ(port_read_byte(nullptr, IO + 0x0c), 64u);
    EXPECT_EQ(rd16(0x10), 0x0083);   // replugged, not enabled
    wr16(0x04, 0x000f);
    port_write_long(nullptr, IO + 0x08, FRAME_LIST);
    // A global reset differs from the host reset above in sending the devices a reset message. The
    // command register reads 0 afterwards, so the bit does not stay set.
    wr16(0x00, 0x0004);   // GRESET
    EXPECT_EQ(dev.resets, resets + 1);
    EXPECT_EQ(rd16(0x04), 0);
    EXPECT_EQ(port_read_long(nullptr, IO + 0x08), 0u);
    EXPECT_EQ(rd16(0x00), 0);
}

// Calls the section's own save handler, so the bytes hold just this section's body. They are
// copied out before the stream is closed.
std::vector<uint8_t> save_uhci()
{
    StateSection *se = state_section_find("uhci", 0);
    StateStream *f = stream_open_memory();
    se->handlers.save(f, se->opaque);
    stream_flush(f);
    int len;
    const uint8_t *d = stream_memory_data(f, &len);
    std::vector<uint8_t> bytes(d, d + len);
    stream_close(f);
    return bytes;
}

// Returns the load handler's result, 0 when accepted. The version can be overridden to test a
// refusal with unchanged bytes.
int load_uhci(const std::vector<uint8_t> &bytes, int version = 1)
{
    StateSection *se = state_section_find("uhci", 0);
    StateStream *f = stream_open_memory_read(bytes.data(), (int)bytes.size());
    int r = se->handlers.load(f, se->opaque, version);
    stream_close(f);
    return r;
}

// A device unplugged while it holds a transfer gets its cancel at once,
// and the controller never hands that transfer back to it later.
TEST_F(UhciTest, UnplugDropsTheHeldTransfer)
{
    // Static because the lambdas must convert to plain function pointers and so cannot capture. It
    // is set to 0 on entry since it outlives a run of the test.
    static int cancels;
    cancels = 0;
    dev.dev.handle_packet = [](UsbDev *, UsbTransaction *t) {
        if (t->pid >= 0x100)
            return 0;
        t->cancel = [](UsbTransaction *, void *) { cancels++; };
        return (int)USB_RESULT_ASYNC;
    };
    put_td(TD0, 1, ACTIVE | errors(3), token(USB_TOKEN_IN, 0, 1, 63), BUF);
    frames_point_at(TD0);
    run();
    EXPECT_EQ(td_ctrl(TD0) & ACTIVE, ACTIVE);
    usb_port_attach(uhci().root[0], nullptr);
    EXPECT_EQ(cancels, 1);
    // The TD is still active and in the schedule, so these frames give a transfer that was wrongly
    // kept the chance to be cancelled a second time.
    for (int i = 0; i < 40; i++)
        next_frame();
    EXPECT_EQ(cancels, 1);
    dev.dev.handle_packet = script_packet;
}

TEST_F(UhciTest, StateRoundTripAndRefusedLoads)
{
    wr16(0x06, 0x0123);
    wr16(0x04, 0x0005);
    port_write_byte(nullptr, IO + 0x0c, 0x33);
    std::vector<uint8_t> saved = save_uhci();
    // Tail: ports (1 + 4), cmd status intr frnum (8), flbase (4), sof, status2, timer (8).
    ASSERT_GE(saved.size(), 27u);
    // Fields are found by counting back from the end: 5 + 8 + 4 + 1 + 1 + 8 = 27 bytes. A change
    // to the saved layout must be matched in the offsets below.
    size_t tail = saved.size() - 27;
    EXPECT_EQ(saved[tail], 2);
    // Resets the registers so that the values read after the load can only have come from the
    // stream.
    wr16(0x00, 0x0002);
    ASSERT_EQ(load_uhci(saved), 0);
    EXPECT_EQ(rd16(0x06), 0x0123);
    EXPECT_EQ(rd16(0x04), 0x0005);
    EXPECT_EQ(port_read_byte(nullptr, IO + 0x0c), 0x33u);
    EXPECT_EQ(port_read_long(nullptr, IO + 0x08), FRAME_LIST);

    struct Bad {
        const char *name;
        size_t at;
        uint8_t value;
        int version;
    } bad[] = {
        {"version", 0, 0, 2},
        {"port count", tail, 3, 1},
        {"frnum", tail + 11, 0x08, 1},         // high byte of frnum: 0x0823
        {"frame list base", tail + 16, 0x01, 1},  // low byte of flbase
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        std::vector<uint8_t> bytes = saved;
        // Offset 0 means that no byte is patched, which the version row uses.
        if (b.at)
            bytes[b.at] = b.value;
        wr16(0x00, 0x0002);
        EXPECT_EQ(load_uhci(bytes, b.version), -22);
        // The saved value was 5 and the reset value is 0. Reading 0 shows that a refused load
        // changed nothing, even when the bad field comes after this one in the stream.
        EXPECT_EQ(rd16(0x04), 0);
    }
    // A cut stream is refused too.
    std::vector<uint8_t> cut(saved.begin(), saved.begin() + (long)tail + 6);
    EXPECT_EQ(load_uhci(cut), -22);
}

}  // namespace
