// OHCI on fixture schedules in guest RAM: register widths and offsets, the
// root ports, the frame timer, general and isochronous TDs, the done queue,
// the PXA and SM501 variants, and schedules that would hang or overrun.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/hw/hw_fixture.h"
#include "tests/hw/isa_test_fixture.h"

#include "hw/bus/irq.h"
#include "hw/usb/usb.h"
#include "hw/usb/usb_ohci.h"

namespace {

constexpr int OHCI_DEVFN = 0x0b;
constexpr uint32_t MMIO = 0xe0000000u, PXA = 0xe1000000u, SM501 = 0xe2000000u;
constexpr uint32_t HCCA = 0x30000, ED0 = 0x31000, ED1 = 0x31010, TD0 = 0x32000, TD1 = 0x32010,
                   TD2 = 0x32020, TAIL = 0x320f0, BUF = 0x34000;
constexpr int64_t FRAME = 1000000;

enum : uint32_t {
    HCFS_OPER = 2u << 6, HCFS_RESUME = 1u << 6, HCFS_SUSPEND = 3u << 6, CLE = 1u << 4, BLE = 1u << 5,
    PLE = 1u << 2, CLF = 1u << 1, WD = 1u << 1, SF = 1u << 2, MIE = 1u << 31, ROUNDING = 1u << 18,
};
constexpr uint32_t td_dir(int d) { return (uint32_t)d << 19; }
constexpr uint32_t td_delay(int d) { return (uint32_t)d << 21; }
constexpr uint32_t cc_of(uint32_t flags) { return flags >> 28; }

// A device on a root port that answers every token with a scripted result:
// the next of `script` while some are left, else `result`.
struct ScriptDev {
    UsbDev dev;
    int result;
    int calls;
    int last_pid, last_length;
    uint8_t last_data[16];
    UsbTransaction *held;
    int cancels;
    int script[8], nb_script, next_script;
    int lengths[16], first_byte[16];   // of the first 16 calls
};

void script_cancel(UsbTransaction *, void *opaque) { ((ScriptDev *)opaque)->cancels++; }

int script_packet(UsbDev *d, UsbTransaction *t)
{
    ScriptDev *s = (ScriptDev *)d;
    if (t->pid >= 0x100)
        return 0;
    if (s->calls < 16) {
        s->lengths[s->calls] = t->length;
        s->first_byte[s->calls] = t->length > 0 ? t->data[0] : -1;
    }
    s->calls++;
    s->last_pid = t->pid;
    s->last_length = t->length;
    memcpy(s->last_data, t->data, t->length < 16 ? (size_t)(t->length > 0 ? t->length : 0) : 16);
    int result = s->next_script < s->nb_script ? s->script[s->next_script++] : s->result;
    if (t->pid == USB_TOKEN_IN && result > 0)
        for (int i = 0; i < result && i < t->length; i++)
            t->data[i] = (uint8_t)(0xa0 + i);
    if (result == USB_RESULT_ASYNC) {
        s->held = t;
        t->cancel = script_cancel;
        t->cancel_opaque = s;
    }
    return result;
}

void script_set(ScriptDev *s, std::initializer_list<int> results)
{
    s->nb_script = s->next_script = 0;
    for (int r : results)
        s->script[s->nb_script++] = r;
}

struct Ohci {
    PciFunction *fn;
    UsbPortSlot *root[3];
};

void mmio_on(uint32_t base)
{
    cfg_write(OHCI_DEVFN, 0x10, base, 4);
    cfg_write(OHCI_DEVFN, 0x04, 2, 2);
}

Ohci &ohci()
{
    static Ohci *o;
    if (o)
        return *o;
    o = new Ohci{};
    frozen_clock_setup();
    board();
    EXPECT_TRUE(ohci_create_pci(board().bus, 3, OHCI_DEVFN));
    o->fn = board().bus->devices[OHCI_DEVFN];
    UsbPortSlot *p = usb_free_ports();
    for (int i = 2; i >= 0; i--, p = p->next)
        o->root[i] = p;
    mmio_on(MMIO);
    return *o;
}

uint32_t rd(uint32_t off) { return phys_load_u32(MMIO + off); }
void wr(uint32_t off, uint32_t v) { phys_store_u32(MMIO + off, v); }

void put(uint32_t at, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    phys_store_u32(at, a);
    phys_store_u32(at + 4, b);
    phys_store_u32(at + 8, c);
    phys_store_u32(at + 12, d);
}
uint32_t word(uint32_t at) { return phys_load_u32(at); }

class OhciTest : public ::testing::Test {
protected:
    ScriptDev dev{};
    void SetUp() override
    {
        ohci();
        wr(0x08, 1);   // HCR
        dev.dev.handle_packet = script_packet;
        dev.dev.speed = USB_SPEED_FULL;
        usb_port_attach(ohci().root[0], &dev.dev);
        wr(0x54, 1u << 4);   // port reset, which enables
        wr(0x18, HCCA);
        memset(board().ram_host + HCCA, 0, 256);
        memset(board().ram_host + BUF, 0x11, 0x2000);
    }
    void TearDown() override
    {
        wr(0x04, 0);
        usb_port_attach(ohci().root[0], nullptr);
    }
    // One control ED at ED0 holding the TDs from head up to TAIL.
    static void control_ed(uint32_t head, uint32_t ed_flags = 0x00400000 /* 64-byte packets */)
    {
        put(ED0, ed_flags, TAIL, head, 0);
        wr(0x20, ED0);
        wr(0x08, CLF);
    }
    static void run(uint32_t lists = CLE) { wr(0x04, HCFS_OPER | lists); }
    static void next_frame() { advance_ns(FRAME); }
    int irq() const { return ohci().fn->irq_state[0]; }
};

TEST_F(OhciTest, RegistersAtEveryWidthAndBadOffsets)
{
    EXPECT_EQ(rd(0x00), 0x10u);
    EXPECT_EQ(pci_config_u16(ohci().fn, 0x00), 0x106b);
    EXPECT_EQ(pci_config_u16(ohci().fn, 0x02), 0x003f);
    EXPECT_EQ(ohci().fn->config[0x09], 0x10);
    EXPECT_EQ(ohci().fn->config[0x3d], 1);
    EXPECT_EQ(rd(0x48), 0x203u);   // three ports, no power switching
    EXPECT_EQ(rd(0x34), 0x27782edfu);
    wr(0x18, 0x123456ff);
    EXPECT_EQ(rd(0x18), 0x12345600u);
    wr(0x20, 0x1234567f);
    EXPECT_EQ(rd(0x20), 0x12345670u);
    // Narrow accesses reach the same aligned register.
    EXPECT_EQ(phys_load_u16(MMIO + 0x20), 0x5670u);
    phys_store_u16(MMIO + 0x28, 0x4321);
    EXPECT_EQ(rd(0x28), 0x4320u);
    phys_store_u8(MMIO + 0x44, 0x77);
    EXPECT_EQ(rd(0x44), 0x77u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(phys_load_u16(MMIO + 0x02) & 0xffff, 0xffffu);
    phys_store_u32(MMIO + 0x22, 0);
    EXPECT_EQ(rd(0x70), 0xffffffffu);
    wr(0x00, 1);
    wr(0x1c, 1);
    EXPECT_EQ(rd(0x60), 0u);   // a PCI function carries the PXA registers too
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "usb-ohci: Mis-aligned read\nusb-ohci: Mis-aligned write\nohci_read: Bad offset 70\n"
              "ohci_write: Bad offset 0\nohci_write: Bad offset 1c\n");
    EXPECT_EQ(rd(0x20), 0x12345670u);
}

TEST_F(OhciTest, RootPortsPowerResetAndChanges)
{
    EXPECT_EQ(rd(0x54), 0x00110103u);   // connected, enabled, powered, both changes
    EXPECT_EQ(rd(0x58), 0x00000100u);   // empty ports read powered too
    wr(0x54, 0x00110000);
    EXPECT_EQ(rd(0x54), 0x00000103u);
    usb_port_attach(ohci().root[0], nullptr);
    EXPECT_EQ(rd(0x54) & 0x00030003u, 0x00030000u);   // connect and enable changes
    usb_port_attach(ohci().root[0], &dev.dev);
    wr(0x54, 1u << 9);                   // clear power: still reads powered
    EXPECT_EQ(rd(0x54) & 0x101, 0x100u);
    wr(0x58, 1u << 1);                   // enabling an empty port flags a connect change
    EXPECT_EQ(rd(0x58), 0x00010100u);
    EXPECT_NE(rd(0x0c) & (1u << 6), 0u); // RHSC
    wr(0x50, 1u << 15);
    EXPECT_EQ(rd(0x50), 1u << 15);
    wr(0x50, 1u << 31);
    EXPECT_EQ(rd(0x50), 0u);
}

TEST_F(OhciTest, FrameTimerOnlyWhileOperational)
{
    EXPECT_EQ(rd(0x3c), 0u);
    next_frame();
    EXPECT_EQ(rd(0x3c), 0u);
    run(0);
    EXPECT_EQ(rd(0x0c) & SF, SF);
    next_frame();
    EXPECT_EQ(rd(0x3c), 1u);
    EXPECT_EQ(word(HCCA + 0x80) & 0xffff, 1u);
    advance_ns(FRAME / 2);
    uint32_t remaining = rd(0x38) & 0x3fff;
    EXPECT_EQ(remaining, (uint32_t)(0x2edf - FRAME / 2 / (1000000000 / 12000000)));
    wr(0x04, HCFS_RESUME);
    wr(0x04, HCFS_OPER);
    advance_ns(FRAME);
    EXPECT_EQ(rd(0x3c), 2u);   // one timer, not two
    advance_ns(FRAME);
    EXPECT_EQ(rd(0x3c), 3u);
    wr(0x04, HCFS_SUSPEND);
    EXPECT_EQ(rd(0x38), 0u);
    next_frame();
    EXPECT_EQ(rd(0x3c), 3u);
}

struct TdCase {
    const char *name;
    int dir;
    uint32_t extra_flags;
    int result;
    uint32_t want_cc;
    uint32_t want_cbp;   // after the TD, from BUF
    bool halted;
};

TEST_F(OhciTest, GeneralTdOutcomes)
{
    const TdCase cases[] = {
        {"in whole", 2, 0, 8, 0, 0, false},
        {"in short", 2, 0, 4, 9, BUF + 4, true},
        {"in short rounded", 2, ROUNDING, 4, 0, BUF + 4, false},
        {"in overrun", 2, 0, 9, 8, BUF, true},
        {"out taken whole", 1, 0, 0, 0, 0, false},
        {"stall", 2, 0, USB_RESULT_STALL, 4, BUF, true},
        {"babble", 2, 0, USB_RESULT_BABBLE, 8, BUF, true},
        {"odd result", 1, 0, -7, 7, BUF, true},
    };
    for (const TdCase &c : cases) {
        SCOPED_TRACE(c.name);
        wr(0x04, HCFS_SUSPEND);
        memset(board().ram_host + BUF, 0x11, 16);
        put(TD0, td_dir(c.dir) | c.extra_flags | 0x0e000000u, BUF, TAIL, BUF + 7);
        control_ed(TD0);
        dev.result = c.result;
        dev.calls = 0;
        testing::internal::CaptureStderr();
        run();
        next_frame();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.result == -7 ? "usb-ohci: Bad device response -7\n" : "");
        EXPECT_EQ(dev.calls, 1);
        uint32_t flags = word(TD0);
        EXPECT_EQ(cc_of(flags), c.want_cc);
        EXPECT_EQ(word(TD0 + 4), c.want_cbp);
        EXPECT_EQ(word(ED0 + 8) & 1, c.halted ? 1u : 0u);
        EXPECT_EQ(word(ED0 + 8) & ~0xfu, TAIL);   // retired either way
        if (c.result == -7) {
            EXPECT_EQ((flags >> 26) & 3, 3u);
        }
        if (c.want_cc == 0) {
            EXPECT_EQ((flags >> 24) & 3, 3u);     // toggle from the TD, flipped
            EXPECT_EQ(word(ED0 + 8) & 2, 2u);     // carried to the ED
        }
        if (c.dir == 2 && c.result > 0 && c.result <= 8) {
            EXPECT_EQ(board().ram_host[BUF], 0xa0);
            EXPECT_EQ(board().ram_host[BUF + c.result - 1], 0xa0 + c.result - 1);
            EXPECT_EQ(board().ram_host[BUF + c.result], 0x11);
        }
        if (c.result == 9) {
            EXPECT_EQ(board().ram_host[BUF], 0x11);   // nothing written
        }
    }
}

// A TD's buffer goes as packets of the ED's maximum packet size, one
// transaction each; a short IN packet ends the TD; the buffer pointer moves
// into the buffer end's page; each packet flips the toggle, which the ED
// carries on.
struct PacketCase {
    const char *name;
    int dir;
    uint32_t rounding;
    uint32_t cbp, be;                 // offsets from BUF
    uint32_t mps;
    std::initializer_list<int> answers;
    std::vector<int> want_lengths;
    uint32_t want_cc;
    uint32_t want_cbp;                // 0, or an offset from BUF
    bool halted;
};

TEST_F(OhciTest, TdBuffersMoveAsPacketsOfTheMaximumSize)
{
    const PacketCase cases[] = {
        {"in whole packets", 2, 0, 0, 199, 64, {64, 64, 64, 8}, {64, 64, 64, 8}, 0, 0, false},
        {"in short packet", 2, 0, 0, 199, 64, {64, 10}, {64, 64}, 9, 74, true},
        {"in short rounded", 2, ROUNDING, 0, 199, 64, {64, 10}, {64, 64}, 0, 74, false},
        {"in empty packet rounded", 2, ROUNDING, 0, 199, 64, {64, 64, 0}, {64, 64, 64}, 0, 128, false},
        {"in overrun in the second", 2, 0, 0, 199, 64, {64, 65}, {64, 64}, 8, 64, true},
        {"in stall in the second", 2, 0, 0, 199, 64, {64, USB_RESULT_STALL}, {64, 64}, 4, 64, true},
        {"out with a short last", 1, 0, 0, 149, 64, {}, {64, 64, 22}, 0, 0, false},
        {"out of 8-byte packets", 1, 0, 0, 19, 8, {}, {8, 8, 4}, 0, 0, false},
        // 48 bytes to the page end, then the buffer end's page.
        {"in across a page", 2, ROUNDING, 0xfd0, 0x504f, 64, {64, 10}, {64, 64}, 0, 0x501a, false},
        {"out across a page", 1, 0, 0xfd0, 0x504f, 64, {}, {64, 64}, 0, 0, false},
        {"packet size 0: one transaction", 2, 0, 0, 199, 0, {200}, {200}, 0, 0, false},
    };
    for (const PacketCase &c : cases) {
        SCOPED_TRACE(c.name);
        wr(0x04, HCFS_SUSPEND);
        for (int i = 0; i < 0x6000; i++)
            board().ram_host[BUF + i] = (uint8_t)(i * 7);
        // Toggle from the ED's carry, which starts at 1.
        put(TD0, td_dir(c.dir) | c.rounding, BUF + c.cbp, TAIL, BUF + c.be);
        put(ED0, c.mps << 16, TAIL, TD0 | 2, 0);
        wr(0x20, ED0);
        wr(0x08, CLF);
        dev = ScriptDev{};
        dev.dev.handle_packet = script_packet;
        dev.dev.speed = USB_SPEED_FULL;
        script_set(&dev, c.answers);
        dev.result = 0;
        run();
        next_frame();
        ASSERT_EQ(std::vector<int>(dev.lengths, dev.lengths + std::min(dev.calls, 16)), c.want_lengths);
        uint32_t flags = word(TD0);
        EXPECT_EQ(cc_of(flags), c.want_cc);
        EXPECT_EQ(word(TD0 + 4), c.want_cbp ? BUF + c.want_cbp : 0u);
        EXPECT_EQ(word(ED0 + 8) & 1, c.halted ? 1u : 0u);
        EXPECT_EQ(word(ED0 + 8) & ~0xfu, TAIL);
        // Packets that went flipped the toggle from 1 once each.
        int went = (int)c.want_lengths.size() - (c.want_cc == 4 || c.want_cc == 8 ? 1 : 0);
        uint32_t toggle = (1u + (uint32_t)went) & 1;
        EXPECT_EQ((flags >> 24) & 3, 2u | toggle);
        EXPECT_EQ((word(ED0 + 8) >> 1) & 1, toggle);
        if (c.dir == 1) {
            // Each packet carries the guest's bytes from where the last ended.
            uint32_t at = c.cbp;
            for (size_t i = 0; i < c.want_lengths.size(); i++) {
                EXPECT_EQ(dev.first_byte[i], (uint8_t)(at * 7)) << "packet " << i;
                uint32_t n = (uint32_t)c.want_lengths[i];
                at = (at & 0xfff) + n > 0xfff ? (c.be & ~0xfffu) | ((at + n) & 0xfff) : at + n;
            }
        } else if (c.mps == 64 && c.cbp == 0 && c.want_cc != 4 && c.want_cc != 8) {
            // Each packet's bytes land after the last one's.
            EXPECT_EQ(board().ram_host[BUF], 0xa0);
            EXPECT_EQ(board().ram_host[BUF + 63], 0xa0 + 63);
            EXPECT_EQ(board().ram_host[BUF + 64], 0xa0);
        }
        if (!strcmp(c.name, "in across a page")) {
            EXPECT_EQ(board().ram_host[BUF + 0xfff], 0xa0 + 47);
            EXPECT_EQ(board().ram_host[BUF + 0x5000], 0xa0 + 48);
            EXPECT_EQ(board().ram_host[BUF + 0x5010], 0xa0);
            EXPECT_EQ(board().ram_host[BUF + 0x1000], (uint8_t)(0x1000 * 7));   // not written
        }
    }
}

// A NAK, or a transaction in flight, in the middle of a TD keeps the packets
// that went: the TD resumes after them.
TEST_F(OhciTest, TdResumesAfterTheLastPacketThatWent)
{
    put(TD0, td_dir(2) | ROUNDING, BUF, TAIL, BUF + 255);
    put(ED0, 64u << 16, TAIL, TD0, 0);
    wr(0x20, ED0);
    wr(0x08, CLF);
    script_set(&dev, {64, USB_RESULT_NAK});
    dev.result = USB_RESULT_NAK;
    run();
    next_frame();
    EXPECT_EQ(word(ED0 + 8), TD0);             // still queued
    EXPECT_EQ(word(TD0 + 4), BUF + 64);
    EXPECT_EQ((word(TD0) >> 24) & 3, 3u);      // one packet went with DATA0
    script_set(&dev, {64, USB_RESULT_ASYNC});
    dev.calls = 0;
    next_frame();
    EXPECT_EQ(dev.calls, 2);
    EXPECT_EQ(word(TD0 + 4), BUF + 128);
    ASSERT_TRUE(dev.held);
    dev.held->length = 64;
    script_set(&dev, {5});
    dev.held->complete(dev.held, dev.held->complete_opaque);
    EXPECT_EQ(dev.calls, 3);                   // the rest went at once
    EXPECT_EQ(dev.lengths[2], 64);
    EXPECT_EQ(cc_of(word(TD0)), 0u);
    EXPECT_EQ(word(TD0 + 4), BUF + 197);
    EXPECT_EQ(word(ED0 + 8) & ~0xfu, TAIL);
    EXPECT_EQ(board().ram_host[BUF + 192], 0xa0);
}

TEST_F(OhciTest, SetupDataAcrossAPageAndNakRetry)
{
    // SETUP carries 8 bytes starting 4 bytes before a page end.
    for (int i = 0; i < 4; i++)
        board().ram_host[BUF + 0xffc + i] = (uint8_t)(1 + i);
    for (int i = 0; i < 4; i++)
        board().ram_host[BUF + 0x5000 + i] = (uint8_t)(5 + i);
    put(TD0, td_dir(0), BUF + 0xffc, TD1, BUF + 0x5003);
    put(TD1, td_dir(2), BUF, TAIL, BUF + 7);
    control_ed(TD0);
    dev.result = USB_RESULT_NAK;
    run();
    next_frame();
    EXPECT_EQ(dev.calls, 1);
    EXPECT_EQ(dev.last_pid, USB_TOKEN_SETUP);
    const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(dev.last_data, want, 8), 0);
    EXPECT_EQ(word(ED0 + 8), TD0);   // still there
    dev.result = 0;
    next_frame();
    EXPECT_EQ(dev.calls, 3);          // retried, then the IN behind it
    EXPECT_EQ(word(ED0 + 8) & ~0xfu, TAIL);
}

TEST_F(OhciTest, DoneQueueWaitsForTheDelayAndInterrupts)
{
    wr(0x10, WD);
    put(TD0, td_dir(2) | td_delay(2), BUF, TD1, BUF + 7);
    put(TD1, td_dir(2) | td_delay(7), BUF + 8, TAIL, BUF + 15);
    control_ed(TD0);
    dev.result = 8;
    run();
    next_frame();
    EXPECT_EQ(word(HCCA + 0x84), 0u);
    EXPECT_EQ(word(TD1 + 8), TD0);        // newest first
    next_frame();
    EXPECT_EQ(word(HCCA + 0x84), 0u);
    next_frame();
    EXPECT_EQ(word(HCCA + 0x84), TD1);
    EXPECT_EQ(rd(0x0c) & WD, WD);
    EXPECT_EQ(irq(), 1);
    wr(0x0c, WD);
    EXPECT_EQ(irq(), 0);
}

TEST_F(OhciTest, InFlightTransferCompletesLaterAndIsCancelledAtUnplug)
{
    put(TD0, td_dir(2), BUF, TD1, BUF + 7);
    put(TD1, td_dir(2), BUF + 8, TAIL, BUF + 15);
    control_ed(TD0);
    dev.result = USB_RESULT_ASYNC;
    run();
    next_frame();
    next_frame();
    EXPECT_EQ(dev.calls, 1);   // one transaction in flight
    ASSERT_TRUE(dev.held);
    for (int i = 0; i < 8; i++)
        dev.held->data[i] = (uint8_t)(0x50 + i);
    dev.held->length = 8;
    dev.result = 3;
    dev.held->complete(dev.held, dev.held->complete_opaque);
    EXPECT_EQ(board().ram_host[BUF + 7], 0x57);
    EXPECT_EQ(cc_of(word(TD0)), 0u);
    EXPECT_EQ(dev.calls, 2);   // the next TD went at once
    EXPECT_EQ(cc_of(word(TD1)), 9u);

    // A device that leaves with a transfer in flight is told to drop it.
    put(TD0, td_dir(2), BUF, TAIL, BUF + 7);
    control_ed(TD0);
    dev.result = USB_RESULT_ASYNC;
    dev.held = nullptr;
    next_frame();
    ASSERT_TRUE(dev.held);
    usb_port_attach(ohci().root[0], nullptr);
    EXPECT_EQ(dev.cancels, 1);
    usb_port_attach(ohci().root[0], &dev.dev);
    wr(0x54, 1u << 4);
    dev.result = 8;
    next_frame();
    EXPECT_EQ(cc_of(word(TD0)), 0u);   // started again from scratch
}

TEST_F(OhciTest, IsochronousPacketsAndStatusWords)
{
    // Three packets from frame 1 on: 4, 4 and (to the buffer end) 8 bytes.
    put(ED0, 0x00400000u | (2u << 11) | (1u << 15), TAIL, TD0, 0);
    put(TD0, 1u | (2u << 24), BUF, TAIL, BUF + 15);
    phys_store_u32(TD0 + 16, 0xe000u | 0xe004u << 16);
    phys_store_u32(TD0 + 20, 0xe008u);
    for (int i = 0; i < 32; i++)
        phys_store_u32(HCCA + 4 * i, ED0);
    dev.result = 4;
    run(PLE);
    next_frame();                     // frame 0: not started
    EXPECT_EQ(dev.calls, 0);
    next_frame();
    next_frame();
    dev.result = 3;   // a short IN packet is no error
    testing::internal::CaptureStdout();
    next_frame();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(dev.calls, 3);
    EXPECT_EQ(dev.last_length, 8);
    EXPECT_EQ(word(TD0 + 16), 4u | 4u << 16);
    EXPECT_EQ(word(TD0 + 20) & 0xffff, 0x0003u);
    EXPECT_EQ(cc_of(word(TD0)), 0u);
    EXPECT_EQ(word(ED0 + 8) & ~0xfu, TAIL);
    EXPECT_EQ(board().ram_host[BUF + 4], 0xa0);

    // A packet the guest did not hand over stops the ED without touching it.
    put(ED0, 0x00400000u | (2u << 11) | (1u << 15), TAIL, TD0, 0);
    put(TD0, (uint32_t)(rd(0x3c) + 1) & 0xffff, BUF, TAIL, BUF + 15);
    phys_store_u32(TD0 + 16, 0x0000u);
    testing::internal::CaptureStdout();
    next_frame();
    next_frame();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usb-ohci: ISO_TD cc != not accessed 0x00000000 0x00000000\n");
    EXPECT_EQ(word(ED0 + 8), TD0);
}

// Lists that never end and buffers whose end lies before their start: each
// frame is cut with a message, and nothing outside the buffer is touched.
TEST_F(OhciTest, HostileSchedulesCannotHangOrOverrun)
{
    put(ED0, 0, ED1, ED1, ED1);
    put(ED1, 0, ED0, ED0, ED0);   // empty EDs that link to each other
    wr(0x20, ED0);
    wr(0x08, CLF);
    testing::internal::CaptureStderr();
    run();
    next_frame();
    next_frame();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rd(0x3c), 2u);
    EXPECT_NE(err.find("usb-ohci: "), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);   // then the list counts as done

    // A TD that is its own successor and never meets the tail.
    wr(0x04, HCFS_SUSPEND);
    put(TD0, td_dir(1), 0, TD0, 0);
    control_ed(TD0);
    dev.result = 0;
    dev.calls = 0;
    testing::internal::CaptureStderr();
    run();
    next_frame();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_GT(dev.calls, 100);
    EXPECT_LT(dev.calls, 100000);

    // One-byte packets over an 8 KiB buffer, again and again: the budget
    // counts packets, so the frame still ends.
    wr(0x04, HCFS_SUSPEND);
    put(TD0, td_dir(2), BUF, TD0, BUF + 0x1fff);
    control_ed(TD0, 1u << 16);
    dev.result = 1;
    dev.calls = 0;
    testing::internal::CaptureStderr();
    run();
    next_frame();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_GT(dev.calls, 8000);
    EXPECT_LE(dev.calls, 8193);
    memset(board().ram_host + BUF, 0x11, 0x2000);

    // The end lies one byte before the start within one page.
    wr(0x04, HCFS_SUSPEND);
    put(TD0, td_dir(2), BUF + 0x100, TAIL, BUF + 0xfe);
    control_ed(TD0);
    dev.result = 8;
    dev.calls = 0;
    testing::internal::CaptureStderr();
    run();
    next_frame();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("usb-ohci: "), std::string::npos);
    EXPECT_EQ(dev.calls, 0);
    EXPECT_EQ(word(ED0 + 8) & 1, 1u);
    EXPECT_EQ(cc_of(word(TD0)), 0xcu);
    EXPECT_EQ(board().ram_host[BUF + 0x100], 0x11);

    // The same for an isochronous packet (the last one runs to the end).
    put(ED0, 0x00400000u | (2u << 11) | (1u << 15), TAIL, TD0, 0);
    put(TD0, (uint32_t)(rd(0x3c) + 1) & 0xffff, BUF + 0x100, TAIL, BUF + 0x0fe);
    phys_store_u32(TD0 + 16, 0xe100u);
    for (int i = 0; i < 32; i++)
        phys_store_u32(HCCA + 4 * i, ED0);
    wr(0x04, HCFS_OPER | PLE);
    testing::internal::CaptureStderr();
    next_frame();
    next_frame();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("usb-ohci: "), std::string::npos);
    EXPECT_EQ(dev.calls, 0);
    EXPECT_EQ(word(ED0 + 8) & 1, 1u);
    EXPECT_EQ(board().ram_host[BUF + 0x100], 0x11);
}

int pxa_level;
void pxa_irq(void *, int, int level) { pxa_level = level; }

TEST(OhciVariants, PxaRegistersAndSm501Window)
{
    ohci();
    IrqLine **lines = irq_lines_new(pxa_irq, nullptr, 2);
    ASSERT_TRUE(ohci_create_pxa(PXA, 3, lines[0]));
    EXPECT_EQ(phys_load_u32(PXA + 0x00), 0x10u);
    phys_store_u32(PXA + 0x68, 0x0f);
    EXPECT_EQ(phys_load_u32(PXA + 0x68), 0x0fu);
    phys_store_u32(PXA + 0x6c, 0x55);
    EXPECT_EQ(phys_load_u32(PXA + 0x6c), 0x55u);
    phys_store_u32(PXA + 0x64, 0x7);
    EXPECT_EQ(phys_load_u32(PXA + 0x64), 0x6u);   // bit 0 resets and reads back 0
    phys_store_u32(PXA + 0x60, 0x3);
    EXPECT_EQ(phys_load_u32(PXA + 0x60), 0u);
    phys_store_u32(PXA + 0x10, 1u << 2);          // SF with the master enable
    phys_store_u32(PXA + 0x04, HCFS_OPER);
    EXPECT_EQ(pxa_level, 1);
    phys_store_u32(PXA + 0x04, 0);
    EXPECT_EQ(pxa_level, 0);                      // RESET clears everything

    // The SM501 variant reads its HCCA and EDs at the local-memory window.
    ScriptDev dev{};
    dev.dev.handle_packet = script_packet;
    dev.dev.speed = USB_SPEED_FULL;
    OhciState *sm = ohci_create_sm501(SM501, 0x40000, 1, lines[1]);
    ASSERT_TRUE(sm);
    UsbPortSlot *port = usb_free_ports();
    usb_port_attach(port, &dev.dev);
    phys_store_u32(SM501 + 0x54, 1u << 4);
    put(0x40000 + ED0, 0x00400000, TAIL, TD0, 0);
    put(0x40000 + TD0, td_dir(2), BUF, TAIL, BUF + 7);
    put(ED0, 0, 0, 0, 0);
    memset(board().ram_host + 0x40000 + BUF, 0x11, 16);
    memset(board().ram_host + BUF, 0x11, 16);
    dev.result = 8;
    phys_store_u32(SM501 + 0x18, HCCA);
    phys_store_u32(SM501 + 0x20, ED0);
    phys_store_u32(SM501 + 0x08, CLF);
    phys_store_u32(SM501 + 0x04, HCFS_OPER | CLE);
    advance_ns(FRAME);
    EXPECT_EQ(dev.calls, 1);
    EXPECT_EQ(board().ram_host[0x40000 + BUF], 0xa0);
    EXPECT_EQ(board().ram_host[BUF], 0x11);
    EXPECT_EQ(phys_load_u32(0x40000 + HCCA + 0x80), 1u);
    phys_store_u32(SM501 + 0x04, 0);
    usb_port_attach(port, nullptr);
}

}  // namespace
