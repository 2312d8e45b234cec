// AMD PCnet-PCI II: address PROM, CSR/BCR banks behind an address register,
// descriptor rings in guest memory in three software styles, and a poll
// timer standing in for the chip's own ring polling.
#include "hw/nic/pcnet.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/pci.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "net/net.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"

// Emulates the network card by moving Ethernet frames between guest descriptor rings and the host
// network. Guest register accesses come in by port or memory, run a poll tick first and then reach
// the CSR or BCR selected by rap. Setting INIT in CSR0 loads the mode, addresses and rings from
// guest memory, and setting STRT then turns the two directions on according to that mode. Transmit
// gathers descriptor chains into the shared frame buffer and sends them out or loops them back
// into the receive path, which filters, stages and scatters frames over up to three descriptors.
// Both paths record events in CSR0, and pcnet_irq_update turns those into the interrupt level.
enum { PCNET_BUF = 4096, PCNET_MIN_FRAME = 60 };
enum {
    CSR0_INIT = 0x0001, CSR0_STRT = 0x0002, CSR0_STOP = 0x0004, CSR0_TDMD = 0x0008,
    CSR0_TXON = 0x0010, CSR0_RXON = 0x0020, CSR0_INEA = 0x0040, CSR0_INTR = 0x0080,
    CSR0_IDON = 0x0100, CSR0_TINT = 0x0200, CSR0_RINT = 0x0400, CSR0_MISS = 0x1000,
    CSR0_ERR = 0x8000,
    CSR5_SPND = 0x0001, CSR5_LTINTEN = 0x4000, CSR5_TOKINTD = 0x8000,
    CSR4_DPOLL = 0x1000, CSR3_DXSUFLO = 0x0040,
    MODE_DRX = 0x0001, MODE_DTX = 0x0002, MODE_LOOP = 0x0004, MODE_DXMTFCS = 0x0008,
    MODE_DRCVPA = 0x2000, MODE_DRCVBC = 0x4000, MODE_PROM = 0x8000,
    BCR2_APROMWE = 0x0080, BCR18_DWIO = 0x0080, BCR20_SSIZE32 = 0x0100,
    ST_OWN = 0x8000, ST_ERR = 0x4000, ST_B13 = 0x2000, ST_B12 = 0x1000, ST_CRC = 0x0800,
    ST_BUFF = 0x0400, ST_STP = 0x0200, ST_ENP = 0x0100, ST_PAM = 0x0040, ST_LAFM = 0x0020,
    ST_BAM = 0x0010,
};
enum : uint32_t { MISC_BUFF = 1u << 31, MISC_UFLO = 1u << 30 };

// One card. PCI callbacks cast their PciFunction pointer straight to this type, so dev has to sit
// at offset 0. The ring position lives in the CSR array itself: csr[76] and csr[78] are the
// receive and transmit ring lengths, csr[72] and csr[74] the counters that run down from them to
// 1.
struct PcnetNic {
    PciFunction dev;   // must stay first
    NetClient *nc;
    ClockTimer *poll_timer;
    // rap selects a register in both the CSR and BCR banks and is kept within 0..127. isr is the
    // last level driven on the interrupt line, kept so that a load can drive it again.
    int32_t rap, isr, lnkst;
    uint32_t rdra, tdra;
    uint8_t prom[16];
    uint16_t csr[128];
    uint16_t bcr[32];
    // The scaled clock value that pcnet_poll_tick measures elapsed time from; 0 means no reference
    // has been taken yet.
    uint64_t timer;
    // xmit_pos is the number of bytes gathered for the frame being sent, or -1 when no frame has
    // begun.
    int32_t xmit_pos, recv_pos;
    // Shared by both directions: transmit gathers a chain here and receive stages a frame with its
    // check bytes here.
    uint8_t buffer[PCNET_BUF];
    // Set while pcnet_tx_run walks the ring. A looped-back frame reaches pcnet_poll_step from
    // inside that walk, and this flag stops it from starting a second one.
    int32_t tx_busy;
    IrqLine *irq;
    // 0 for a frame from the network, 1 for a looped frame that needs check bytes added, 2 for a
    // looped frame that may carry its own.
    int32_t looptest;
    int mmio_slot;
    uint32_t xmit_desc;   // the descriptor that began the frame under way
    // Taken from the descriptor that starts a frame and used at the one that ends it, in styles
    // other than 1.
    int add_fcs;
};
static_assert(offsetof(PcnetNic, dev) == 0);

// A descriptor in one form whatever the style: misc is the MCNT of a receive
// descriptor or the error word of a transmit descriptor.
struct PcnetDesc {
    uint32_t addr;
    uint16_t bcnt;
    uint16_t status;
    uint32_t misc;
};

static void pcnet_tx_run(PcnetNic *s);
static void pcnet_poll_tick(void *opaque);

static uint32_t csr32(const PcnetNic *s, int n) { return s->csr[n] | (uint32_t)s->csr[n + 1] << 16; }
static void set_csr32(PcnetNic *s, int n, uint32_t v)
{
    s->csr[n] = (uint16_t)v;
    s->csr[n + 1] = (uint16_t)(v >> 16);
}
static int pcnet_style(const PcnetNic *s) { return s->bcr[20] & 0xff; }
static bool pcnet_bcr_ssize32(const PcnetNic *s) { return s->bcr[20] & BCR20_SSIZE32; }
// Style 0 packs a descriptor into 8 bytes; the other styles use 16, so the stride through a ring
// depends on BCR20.
static uint32_t desc_size(const PcnetNic *s) { return pcnet_style(s) ? 16 : 8; }
static bool stopped_or_suspended(const PcnetNic *s)
{
    return (s->csr[0] & CSR0_STOP) || (s->csr[5] & CSR5_SPND);
}

static void dma_read(phys_addr_t a, void *b, int n) { phys_memory_access(a, b, n, 0); }
static void dma_write(phys_addr_t a, const void *b, int n) { phys_memory_access(a, const_cast<void *>(b), n, 1); }
static uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t le32(const uint8_t *p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }
static void put16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
static void put32(uint8_t *p, uint32_t v) { put16(p, (uint16_t)v); put16(p + 2, (uint16_t)(v >> 16)); }

// Style 0 descriptors and the short init block hold 24-bit addresses; the high byte of CSR2
// supplies bits 24 to 31. With csr[2] = 0x1200 the result is 0x12000000.
static uint32_t upper_byte(const PcnetNic *s) { return (uint32_t)(s->csr[2] & 0xff00) << 16; }

// Reads a descriptor from guest memory into the common form. Nothing is cached, so callers load
// again whenever the guest or another step may have changed it.
static PcnetDesc desc_load(PcnetNic *s, uint32_t addr, bool rx)
{
    PcnetDesc d{};
    uint8_t b[16];
    if (!pcnet_style(s)) {
        dma_read(addr, b, 8);
        d.addr = (b[0] | b[1] << 8 | b[2] << 16) | upper_byte(s);
        // Byte 3 is the top half of the status word. The low half has no place in this layout, so
        // it loads as 0 and desc_store drops it.
        d.status = (uint16_t)(b[3] << 8);
        d.bcnt = le16(b + 4);
        // The transmit error word goes into the upper half so that MISC_BUFF and MISC_UFLO, bits
        // 31 and 30, match bits 15 and 14 of the stored 16-bit word.
        d.misc = rx ? le16(b + 6) : (uint32_t)le16(b + 6) << 16;
        return d;
    }
    dma_read(addr, b, 16);
    // Style 3 exchanges the first and third dwords: misc comes first and the buffer address is at
    // offset 8. The byte count and status stay at offset 4 in each 16-byte style.
    bool swap = pcnet_style(s) == 3;
    d.addr = le32(b + (swap ? 8 : 0));
    d.bcnt = le16(b + 4);
    d.status = le16(b + 6);
    d.misc = le32(b + (swap ? 0 : 8));
    return d;
}

// Writes the whole descriptor back, address and count included, so d should come from a desc_load
// of the same address and the same rx value.
static void desc_store(PcnetNic *s, uint32_t addr, const PcnetDesc &d, bool rx)
{
    uint8_t b[16];
    if (!pcnet_style(s)) {
        b[0] = (uint8_t)d.addr;
        b[1] = (uint8_t)(d.addr >> 8);
        b[2] = (uint8_t)(d.addr >> 16);
        b[3] = (uint8_t)(d.status >> 8);
        put16(b + 4, d.bcnt);
        put16(b + 6, (uint16_t)(rx ? d.misc : d.misc >> 16));
        dma_write(addr, b, 8);
        return;
    }
    bool swap = pcnet_style(s) == 3;
    put32(b + (swap ? 8 : 0), d.addr);
    put16(b + 4, d.bcnt);
    put16(b + 6, d.status);
    put32(b + (swap ? 0 : 8), d.misc);
    dma_write(addr, b, 12);   // the reserved dword is the guest's
}

// The top four bits of the byte count must be ones. The 16-byte styles also need bits 12 to 15 of
// misc clear; style 0 skips that test.
static bool rx_usable(const PcnetNic *s, const PcnetDesc &d)
{
    return (d.bcnt & 0xf000) == 0xf000 && (!pcnet_style(s) || (d.misc & 0xf000) == 0);
}
static bool tx_usable(const PcnetDesc &d) { return (d.bcnt & 0xf000) == 0xf000; }
// The count is a 12-bit two's complement negative. 0xfa00 gives 4096 - 0xa00 = 1536 bytes, and
// 0xf000 gives the maximum, 4096; the result is never 0.
static uint32_t buf_len(const PcnetDesc &d) { return 4096 - (d.bcnt & 0xfff); }

// ---- Interrupts, reset, initialisation -------------------------------------------------

static void pcnet_irq_update(PcnetNic *s)
{
    int level = 0;
    uint16_t *csr = s->csr;
    csr[0] &= (uint16_t)~CSR0_INTR;
    // CSR3 bits mask the CSR0 events at the same position: RINT (0x0400) counts only while csr[3]
    // has 0x0400 clear. In CSR4 each flag sits one bit above its mask bit, and in CSR5 one bit
    // above its enable bit, hence the shifts.
    if ((csr[0] & ~csr[3] & 0x5f00) || ((csr[4] >> 1) & ~csr[4] & 0x0115) ||
        ((csr[5] >> 1) & csr[5] & 0x0048)) {
        csr[0] |= CSR0_INTR;
        level = (csr[0] & CSR0_INEA) != 0;
    }
    // 0x0080 is a one-shot command: it is cleared here and leaves 0x0040 behind, so a later update
    // does not take it again.
    if ((csr[4] & 0x0080) && (csr[0] & CSR0_INEA)) {
        csr[4] = (uint16_t)((csr[4] & ~0x0080) | 0x0040);
        csr[0] |= CSR0_INTR;
        level = 1;
    }
    // This group raises the line without looking at INEA, unlike the two tests above.
    if ((csr[5] >> 1) & csr[5] & 0x0500) {
        csr[0] |= CSR0_INTR;
        level = 1;
    }
    irq_line_set(s->irq, level);
    s->isr = level;
}

// Puts the registers in the stopped state. The init block address in CSR1 and CSR2 is kept, as are
// the BCRs apart from the DWIO bit, whose clearing returns the card to word access.
static void pcnet_soft_reset(PcnetNic *s)
{
    uint16_t *csr = s->csr;
    s->lnkst = 0x40;
    s->rdra = s->tdra = 0;
    s->rap = 0;
    s->bcr[18] &= (uint16_t)~BCR18_DWIO;
    csr[0] = 0x0004;
    csr[3] = 0;
    csr[4] = 0x0115;
    csr[5] = 0;
    csr[6] = 0;
    for (int i = 8; i <= 11; i++)
        csr[i] = 0;
    // The station address comes from the PROM, so the PROM must be filled before the first reset.
    // A later init block replaces it.
    csr[12] = le16(&s->prom[0]);
    csr[13] = le16(&s->prom[2]);
    csr[14] = le16(&s->prom[4]);
    csr[15] &= 0x21c4;
    // Ring lengths and counters start at 1, while the zero ring addresses set above keep both
    // polls from touching guest memory.
    csr[72] = csr[74] = csr[76] = csr[78] = 1;
    csr[80] = 0x1410;
    csr[88] = 0x1003;
    csr[89] = 0x0262;
    csr[94] = 0;
    csr[100] = 0x0200;
    csr[103] = 0x0105;
    csr[112] = csr[114] = csr[122] = csr[124] = 0;
    s->tx_busy = 0;
}

// Turns a power-of-two code into a slot count, capped at 512: code 4 gives 16, and codes 9 to 15
// all give 512.
static uint16_t ring_len(uint32_t code) { return code <= 8 ? (uint16_t)(1u << code) : 512; }

// Loads mode, station address, multicast filter and rings from the init block at the address in
// CSR1 and CSR2. SSIZE32 selects between a 28-byte block with full addresses and a 24-byte block
// with 24-bit ones.
static void pcnet_init(PcnetNic *s)
{
    uint32_t iadr = csr32(s, 1);
    uint8_t b[28];
    uint32_t rlen, tlen;
    if (pcnet_bcr_ssize32(s)) {
        dma_read(iadr, b, 28);
        s->csr[15] = le16(b);
        // The length codes are the high nibbles of bytes 2 and 3 here. The short block has only
        // three bits for each, at the top of the ring address dwords, so its longest ring is 128
        // slots.
        rlen = b[2] >> 4;
        tlen = b[3] >> 4;
        for (int i = 0; i < 3; i++)
            s->csr[12 + i] = le16(b + 4 + 2 * i);
        for (int i = 0; i < 4; i++)
            s->csr[8 + i] = le16(b + 12 + 2 * i);
        s->rdra = le32(b + 20);
        s->tdra = le32(b + 24);
    } else {
        dma_read(iadr, b, 24);
        s->csr[15] = le16(b);
        for (int i = 0; i < 3; i++)
            s->csr[12 + i] = le16(b + 2 + 2 * i);
        for (int i = 0; i < 4; i++)
            s->csr[8 + i] = le16(b + 8 + 2 * i);
        uint32_t r = le32(b + 16), t = le32(b + 20);
        rlen = r >> 29;
        tlen = t >> 29;
        s->rdra = (r & 0x00ffffff) | upper_byte(s);
        s->tdra = (t & 0x00ffffff) | upper_byte(s);
    }
    s->csr[76] = ring_len(rlen);
    s->csr[78] = ring_len(tlen);
    s->csr[6] = (uint16_t)(tlen << 12 | rlen << 8);
    // Counters start at the ring length, which selects slot 0, because a slot index is the length
    // minus the counter.
    s->csr[72] = s->csr[76];
    s->csr[74] = s->csr[78];
    // Clearing STOP here ends the period in which the guest may write the setup registers, unless
    // the card is suspended.
    s->csr[0] = (uint16_t)((s->csr[0] | CSR0_INIT | CSR0_IDON) & ~CSR0_STOP);
}

// ---- Ring polling ------------------------------------------------------------------------

static uint32_t rx_slot(const PcnetNic *s, int32_t i)
{
    int32_t len = s->csr[76];
    while (i < 1)
        i += len;
    return s->rdra + (uint32_t)(len - i) * desc_size(s);
}

// Publishes the current receive descriptor in csr[28] and the two after it in csr[26] and csr[36],
// then mirrors the count and status of the first two. The receive path reads ownership from
// csr[41], so it polls before testing that.
static void pcnet_rx_ring_poll(PcnetNic *s)
{
    set_csr32(s, 28, 0);
    // A ring length of 0 has no slots to walk.
    if (s->rdra && s->csr[76]) {
        int32_t rc = s->csr[72];
        uint32_t cur = rx_slot(s, rc), next = rx_slot(s, rc - 1), nn = rx_slot(s, rc - 2);
        if (rx_usable(s, desc_load(s, cur, true))) {
            set_csr32(s, 28, cur);
            bool next_ok = rx_usable(s, desc_load(s, next, true));
            // A one-slot ring wraps next back onto cur. Such a repeat is published as 0, so one
            // frame cannot be scattered into the same slot twice. The line for nn does the same
            // for a two-slot ring.
            set_csr32(s, 26, next_ok && next != cur ? next : 0);
            bool nn_ok = rx_usable(s, desc_load(s, nn, true));
            set_csr32(s, 36, nn_ok && nn != cur && next_ok ? nn : 0);
        }
    }
    uint32_t crda = csr32(s, 28), nrda = csr32(s, 26);
    PcnetDesc d{};
    if (crda)
        d = desc_load(s, crda, true);
    s->csr[40] = crda ? d.bcnt & 0xfff : 0;
    s->csr[41] = crda ? d.status : 0;
    if (nrda)
        d = desc_load(s, nrda, true);
    s->csr[44] = nrda ? d.bcnt & 0xfff : 0;
    s->csr[45] = nrda ? d.status : 0;
}

// Publishes the current transmit descriptor in csr[34] with its count and status, and returns
// whether the guest has handed it to the card. A missing ring or a malformed count gives false.
static bool pcnet_tx_ring_poll(PcnetNic *s)
{
    set_csr32(s, 34, 0);
    if (s->tdra && s->csr[78]) {
        uint32_t addr = s->tdra + (uint32_t)(s->csr[78] - s->csr[74]) * desc_size(s);
        PcnetDesc d = desc_load(s, addr, false);
        if (tx_usable(d)) {
            if (addr != csr32(s, 34)) {
                set_csr32(s, 60, csr32(s, 34));
                s->csr[62] = s->csr[42];
                s->csr[63] = s->csr[43];
            }
            set_csr32(s, 34, addr);
        }
    }
    uint32_t cxda = csr32(s, 34);
    PcnetDesc d{};
    if (cxda)
        d = desc_load(s, cxda, false);
    s->csr[42] = cxda ? d.bcnt & 0xfff : 0;
    s->csr[43] = cxda ? d.status : 0;
    return s->csr[43] & ST_OWN;
}

// One round of ring polling. A pending TDMD goes straight to pcnet_tx_run, which polls for itself;
// otherwise the ring is examined only with TXON set and DPOLL clear.
static void pcnet_poll_step(PcnetNic *s)
{
    if (s->csr[0] & CSR0_RXON)
        pcnet_rx_ring_poll(s);
    if ((s->csr[0] & CSR0_TDMD) ||
        ((s->csr[0] & CSR0_TXON) && !(s->csr[4] & CSR4_DPOLL) && pcnet_tx_ring_poll(s))) {
        if (!s->tx_busy)
            pcnet_tx_run(s);
    }
}

// Runs from the timer and before each word or dword register access. The timer is cancelled first
// and armed again at the end, so at most one expiry is pending.
static void pcnet_poll_tick(void *opaque)
{
    PcnetNic *s = (PcnetNic *)opaque;
    vexa_cancel_timer(s->poll_timer);
    if (s->csr[0] & CSR0_TDMD)
        pcnet_tx_run(s);
    pcnet_irq_update(s);
    // Returning here leaves the timer off. A later register access restarts it once the card runs
    // with polling enabled.
    if (stopped_or_suspended(s) || (s->csr[4] & CSR4_DPOLL))
        return;
    int64_t clock = vexa_read_clock(virtual_clock);
    uint64_t now = (uint64_t)clock * 33;
    if (now && s->timer) {
        // csr[46] counts up and a poll falls due when it passes 0xffff. From 0xff00, an advance of
        // 0x200 makes 0x10100, so the rings are polled and the counter restarts from csr[47].
        uint64_t t = now - s->timer + s->csr[46];
        if (t > 0xffff) {
            pcnet_poll_step(s);
            s->csr[46] = s->csr[47];
        } else {
            s->csr[46] = (uint16_t)t;
        }
    } else {
        s->timer = now;
    }
    // Converts the counts left before overflow into clock ticks at 33 MHz: from csr[46] = 0 that
    // is 65536 / 33000000 s, about 2 ms. At least one tick is used so the timer is not armed for
    // the present moment.
    int64_t delay = (int64_t)u64_mul_div(65536 - s->csr[46], (uint32_t)ticks_per_second, 33000000);
    vexa_arm_timer(s->poll_timer, clock + (delay < 1 ? 1 : delay));
}

// ---- Receive ----------------------------------------------------------------------------

static const uint32_t *crc_table(void)
{
    static uint32_t table[256];
    // Entry 0 of this table is 0 even when filled, so entry 1 serves as the sign that the table
    // has been built.
    if (!table[1]) {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    }
    return table;
}

// Returns the raw CRC register without the usual final inversion. Both the multicast hash and the
// loopback check bytes are derived from it.
static uint32_t frame_crc(const uint8_t *p, int n)
{
    const uint32_t *t = crc_table();
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < n; i++)
        crc = t[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

// Hashes a group address into the 64-bit filter in CSR8 to CSR11. The top six CRC bits are the
// index: 37 selects csr[10], since 37 >> 4 is 2, and bit 5 of it. An all-zero filter matches
// nothing, so the hash is skipped.
static bool ladr_match(const PcnetNic *s, const uint8_t *dst)
{
    if (!(dst[0] & 1) || !(s->csr[8] | s->csr[9] | s->csr[10] | s->csr[11]))
        return false;
    uint32_t index = frame_crc(dst, 6) >> 26;
    return (s->csr[8 + (index >> 4)] >> (index & 15)) & 1;
}

static int pcnet_can_receive(NetClient *nc)
{
    PcnetNic *s = (PcnetNic *)nc->opaque;
    if (stopped_or_suspended(s) || s->recv_pos > 0)
        return 0;
    return PCNET_BUF - 16;
}

// Scatters the staged frame over the descriptors found by the last poll. The caller must have seen
// ST_OWN in csr[41], which also means csr[28] is not 0. A 1200-byte frame with 512-byte buffers
// fills 512, 512 and 176 bytes.
static void pcnet_rx_store(PcnetNic *s, int size, bool pam, bool lafm, bool bam, bool crc_err)
{
    uint32_t addrs[3] = {csr32(s, 28), csr32(s, 26), csr32(s, 36)};
    const uint8_t *src = s->buffer;
    int remaining = size;
    int used = 0;
    uint32_t last = 0;
    for (int i = 0; i < 3 && remaining > 0; i++) {
        if (!addrs[i])
            break;
        PcnetDesc d = desc_load(s, addrs[i], true);
        // Ownership of the first descriptor was checked by the caller; the following ones may
        // still belong to the guest, and the frame is then cut there.
        if (i > 0 && !(d.status & ST_OWN))
            break;
        if (i == 0)
            d.status |= ST_STP;
        int n = (int)buf_len(d) < remaining ? (int)buf_len(d) : remaining;
        dma_write(d.addr, src, n);
        src += n;
        remaining -= n;
        d.status &= (uint16_t)~ST_OWN;
        desc_store(s, addrs[i], d, true);
        last = addrs[i];
        used++;
    }
    // The closing status goes on the last descriptor used, which can be the first one too, so it
    // is loaded again to keep the bits just stored.
    PcnetDesc d = desc_load(s, last, true);
    if (remaining == 0) {
        // The message length counts the four check bytes: a minimum frame of 60 bytes reports 64.
        d.misc = (d.misc & ~0xfffu) | (uint32_t)size;
        d.status |= ST_ENP;
        if (!(s->csr[15] & MODE_PROM))
            d.status |= (pam ? ST_PAM : 0) | (lafm ? ST_LAFM : 0) | (bam ? ST_BAM : 0);
        if (crc_err)
            d.status |= ST_CRC | ST_ERR;
    } else {
        d.status |= ST_B12 | ST_BUFF | ST_ERR;   // OFLO
    }
    desc_store(s, last, d, true);
    s->csr[0] |= CSR0_RINT;
    // Moves the counter down once for each descriptor consumed, from 1 back to the ring length,
    // and then polls so the CSRs describe the next free slot.
    for (int i = 0; i < used; i++)
        s->csr[72] = s->csr[72] <= 1 ? s->csr[76] : (uint16_t)(s->csr[72] - 1);
    pcnet_rx_ring_poll(s);
}

// Takes frames from the network and looped ones from pcnet_tx_run. It returns -1 when reception is
// off, and otherwise the original length, even if the frame was filtered out or missed.
static int pcnet_rx_frame(PcnetNic *s, const uint8_t *buf, int size)
{
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if ((s->csr[15] & MODE_DRX) || stopped_or_suspended(s) || size <= 0)
        return -1;
    int orig = size;
    uint8_t padded[PCNET_MIN_FRAME];
    // Short frames are padded with zeros in a local copy, so a 42-byte frame becomes 60. This also
    // ensures that the six-byte address comparisons have data to read.
    if (size < PCNET_MIN_FRAME) {
        memcpy(padded, buf, (size_t)size);
        memset(padded + size, 0, (size_t)(PCNET_MIN_FRAME - size));
        buf = padded;
        size = PCNET_MIN_FRAME;
    }
    uint8_t padr[6];
    for (int i = 0; i < 3; i++)
        put16(padr + 2 * i, s->csr[12 + i]);
    bool prom = s->csr[15] & MODE_PROM;
    // The comparison uses the address in CSR12 to CSR14, which the guest can change, not the PROM
    // copy.
    bool pam = !(s->csr[15] & MODE_DRCVPA) && !memcmp(buf, padr, 6);
    bool bam = !(s->csr[15] & MODE_DRCVBC) && !memcmp(buf, broadcast, 6);
    bool lafm = ladr_match(s, buf);
    if (prom || pam || bam || lafm) {
        pcnet_rx_ring_poll(s);
        // If the current slot is not the card's, the other slots are searched in ring order and
        // the counter jumps to the first one that is. With 4 slots and counter 2, it tries 1, 4
        // and 3.
        if (!(s->csr[41] & ST_OWN) && s->rdra && s->csr[76]) {
            int32_t len = s->csr[76];
            int32_t rc = s->csr[72];
            for (int32_t i = 1; i < len; i++) {
                rc = rc - 1 < 1 ? len : rc - 1;
                if (desc_load(s, rx_slot(s, rc), true).status & ST_OWN) {
                    s->csr[72] = (uint16_t)rc;
                    pcnet_rx_ring_poll(s);
                    break;
                }
            }
        }
        // The staging buffer holds the frame and its 4 check bytes.
        if (!(s->csr[41] & ST_OWN) || size > PCNET_BUF - 4) {
            s->csr[0] |= CSR0_MISS;
            s->csr[112]++;
        } else {
            bool crc_err = false;
            memcpy(s->buffer, buf, (size_t)size);
            // Frames from the network arrive without check bytes, so four zeros take their place
            // and the reported length still includes them.
            if (!s->looptest) {
                memset(s->buffer + size, 0, 4);
                size += 4;
            } else if (s->looptest == 1 || !(s->csr[15] & MODE_DXMTFCS) || size < 64) {
                uint32_t crc = frame_crc(s->buffer, size);
                for (int i = 0; i < 4; i++)
                    s->buffer[size + i] = (uint8_t)(crc >> (24 - 8 * i));
                size += 4;
            } else {
                // The looped frame brings its own check bytes. They are compared most significant
                // byte first, the same order in which the branch above writes them.
                uint32_t crc = frame_crc(s->buffer, size - 4);
                const uint8_t *p = s->buffer + size - 4;
                crc_err = crc != ((uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
            }
            pcnet_rx_store(s, size, pam, lafm, bam, crc_err);
        }
    }
    pcnet_poll_step(s);
    pcnet_irq_update(s);
    return orig;
}

static int pcnet_receive(NetClient *nc, const uint8_t *buf, int size)
{
    return pcnet_rx_frame((PcnetNic *)nc->opaque, buf, size);
}

// ---- Transmit -------------------------------------------------------------------------------

static void pcnet_tint(PcnetNic *s, const PcnetDesc &d)
{
    uint16_t c5 = s->csr[5];
    if (!(c5 & CSR5_TOKINTD) || ((c5 & CSR5_LTINTEN) && (d.status & ST_B12)))
        s->csr[0] |= CSR0_TINT;
}

static void pcnet_xmtrc_step(PcnetNic *s)
{
    s->csr[74] = s->csr[74] <= 1 ? s->csr[78] : (uint16_t)(s->csr[74] - 1);
}

// Marks the descriptor that began the frame as cut short.
static void pcnet_tx_underflow(PcnetNic *s)
{
    PcnetDesc d = desc_load(s, s->xmit_desc, false);
    d.misc |= MISC_BUFF | MISC_UFLO;
    d.status = (uint16_t)((d.status | ST_ERR) & ~ST_OWN);
    desc_store(s, s->xmit_desc, d, false);
    // Set directly rather than through pcnet_tint, so TOKINTD does not hide a cut frame.
    s->csr[0] |= CSR0_TINT;
}

// Walks the transmit ring from the current slot, gathers each chain from STP to ENP and sends it.
// Every descriptor visited goes back to the guest, even one that precedes any STP and carries no
// data into a frame.
static void pcnet_tx_run(PcnetNic *s)
{
    s->xmit_pos = -1;
    // With the transmitter off, the demand is dropped so it does not stay pending.
    if (!(s->csr[0] & CSR0_TXON)) {
        s->csr[0] &= (uint16_t)~CSR0_TDMD;
        return;
    }
    s->tx_busy = 1;
    // The ring length bounds the walk to one lap, so a guest that keeps handing descriptors back
    // cannot hold it here.
    for (int count = s->csr[78]; count > 0; count--) {
        if (!pcnet_tx_ring_poll(s)) {
            // The chain stopped before its ENP. The frame is abandoned, and the transmitter goes
            // off as well unless DXSUFLO is set.
            if (s->xmit_pos >= 0) {
                pcnet_tx_underflow(s);
                if (!(s->csr[3] & CSR3_DXSUFLO))
                    s->csr[0] &= (uint16_t)~CSR0_TXON;
                s->xmit_pos = -1;
            }
            break;
        }
        uint32_t addr = csr32(s, 34);
        PcnetDesc d = desc_load(s, addr, false);
        if (d.status & ST_STP) {
            s->xmit_pos = 0;
            s->xmit_desc = addr;
            if (pcnet_style(s) != 1)
                s->add_fcs = (d.status & ST_B13) != 0;
        }
        if (s->xmit_pos >= 0) {
            int n = (int)buf_len(d);
            // A single descriptor holds at most 4096 bytes and fits, so only later parts can
            // overflow. After a cut, xmit_pos is -1 and the rest of the chain is handed back
            // unread until the next STP.
            if (s->xmit_pos + n > PCNET_BUF) {
                pcnet_tx_underflow(s);   // a chain longer than the buffer is cut
                s->xmit_pos = -1;
            } else {
                dma_read(d.addr, s->buffer + s->xmit_pos, n);
                s->xmit_pos += n;
                if (d.status & ST_ENP) {
                    if (s->csr[15] & MODE_LOOP) {
                        // Style 1 reads ST_B13 on the ending descriptor as a request for no check
                        // bytes; the others read it on the starting one as a request to add them.
                        bool add_crc = pcnet_style(s) == 1 ? !(d.status & ST_B13) : s->add_fcs;
                        s->looptest = add_crc ? 1 : 2;
                        uint8_t frame[PCNET_BUF];
                        // The receive path stages into s->buffer, so it is given a separate copy
                        // rather than a pointer into its own destination.
                        memcpy(frame, s->buffer, (size_t)s->xmit_pos);
                        pcnet_rx_frame(s, frame, s->xmit_pos);
                        s->looptest = 0;
                    } else {
                        vlan_send_frame(s->nc, s->buffer, s->xmit_pos);
                    }
                    s->csr[0] &= (uint16_t)~CSR0_TDMD;
                    s->csr[4] |= 0x0004;
                    s->xmit_pos = -1;
                }
            }
        }
        // Loaded again because a looped frame may have written guest memory since the first load;
        // only the ownership bit is then changed.
        d = desc_load(s, addr, false);
        d.status &= (uint16_t)~ST_OWN;
        desc_store(s, addr, d, false);
        pcnet_tint(s, d);
        pcnet_xmtrc_step(s);
    }
    s->tx_busy = 0;
}

// ---- Registers --------------------------------------------------------------------------

static void pcnet_write_bcr(PcnetNic *s, uint32_t rap, uint32_t val)
{
    switch (rap) {
    case 20:
        // The style determines descriptor size and layout, so it may change only while the card is
        // stopped or suspended.
        if (!stopped_or_suspended(s))
            break;
        // The guest picks the low byte and bits 8 and 9 are derived from it, SSIZE32 among them.
        // Writing 0x0002 stores 0x0302. An unknown style replaces the whole value with 0x0200,
        // which is style 0.
        switch (val & 0xff) {
        case 0: val = (val & 0xfcff) | 0x0200; break;
        case 1: val = (val & 0xfcff) | 0x0100; break;
        case 2: case 3: val = (val & 0xfcff) | 0x0300; break;
        default:
            printf("Bad SWSTYLE=0x%02x\n", val & 0xff);
            val = 0x0200;
            break;
        }
        s->bcr[20] = (uint16_t)val;
        break;
    case 2: case 4: case 5: case 6: case 7: case 9: case 18: case 19: case 22:
        s->bcr[rap] = (uint16_t)val;
        break;
    default:
        break;
    }
}

static uint32_t pcnet_read_bcr(PcnetNic *s, uint32_t rap)
{
    rap &= 0x7f;
    // Bit 15 of these registers is computed at read time from lnkst. With lnkst at 0x40, the
    // default 0x00c0 in BCR4 reads as 0x80c0, while 0x0084 in BCR5 reads unchanged.
    if (rap >= 4 && rap <= 7) {
        uint32_t v = s->bcr[rap] & 0x7fff;
        return (s->bcr[rap] & (uint32_t)s->lnkst & 0x017f) ? v | 0x8000 : v;
    }
    // rap can reach 127 but the bank has 32 entries, so higher numbers read as 0.
    return rap > 31 ? 0 : s->bcr[rap];
}

static void pcnet_write_csr(PcnetNic *s, uint32_t rap, uint32_t val)
{
    uint16_t *csr = s->csr;
    val &= 0xffff;
    switch (rap) {
    case 0: {
        // Event bits are cleared by writing ones to them, while INEA takes whatever value is
        // written. Writing 0x0440 acknowledges RINT and keeps interrupts enabled; 0x0400
        // acknowledges it and disables them.
        csr[0] = (uint16_t)(csr[0] & ~(CSR0_INEA | (val & 0x7f00)));
        csr[0] |= (uint16_t)(val & 0x48);
        // When INIT, STRT and STOP are all written together, the first two are dropped and STOP
        // wins.
        uint32_t req = (val & 7) == 7 ? val & 0x7c : val & 0x7f;
        if ((req & CSR0_STOP) && !(csr[0] & CSR0_STOP)) {
            csr[0] = (uint16_t)((csr[0] & 0x8000) | 0x0014);
            csr[4] &= (uint16_t)~0x02c2;
            csr[5] &= (uint16_t)~0x0011;
            pcnet_poll_tick(s);
        }
        // INIT comes before STRT because it loads csr[15], and the start below reads the mode bits
        // there. A single write of 0x0003 therefore starts with the new mode.
        if ((req & CSR0_INIT) && !(csr[0] & CSR0_INIT))
            pcnet_init(s);
        if ((req & CSR0_STRT) && !(csr[0] & CSR0_STRT)) {
            if (!(csr[15] & MODE_DTX))
                csr[0] |= CSR0_TXON;
            if (!(csr[15] & MODE_DRX))
                csr[0] |= CSR0_RXON;
            csr[0] = (uint16_t)((csr[0] & ~CSR0_STOP) | CSR0_STRT);
        }
        if (csr[0] & CSR0_TDMD)
            pcnet_tx_run(s);
        pcnet_irq_update(s);   // acknowledged events drop the line now
        break;
    }
    case 1: case 2: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15:
    case 72: case 74: case 76: case 78: case 112:
        // Changing addresses or ring positions under a running card would upset the walks, so
        // these writes are ignored unless it is stopped or suspended.
        if (stopped_or_suspended(s))
            csr[rap] = (uint16_t)val;
        break;
    case 3:
        csr[3] = (uint16_t)val;
        break;
    case 4:
        // The bits in 0x026a are cleared by writing ones, and the others are stored as written.
        // With 0x011d held, writing 0x0115 leaves 0x0008 set, and writing 0x011d clears it. CSR5
        // below works the same way with its own mask.
        csr[4] = (uint16_t)((csr[4] & ~val & 0x026a) | (val & ~0x026au));
        break;
    case 5:
        csr[5] = (uint16_t)((csr[5] & ~val & 0x0a90) | (val & ~0x0a90u));
        break;
    case 16:
        // CSR16 and CSR17 are aliases of CSR1 and CSR2; going through this function again applies
        // the same stopped check.
        pcnet_write_csr(s, 1, val);
        break;
    case 17:
        pcnet_write_csr(s, 2, val);
        break;
    case 58:
        // CSR58 is another way to reach BCR20, and reads of it return the BCR20 value with its
        // derived bits.
        if (stopped_or_suspended(s))
            pcnet_write_bcr(s, 20, val);
        csr[58] = (uint16_t)val;
        break;
    default:
        if (rap >= 18 && rap <= 47 && stopped_or_suspended(s))
            csr[rap] = (uint16_t)val;
        break;
    }
}

static uint32_t pcnet_read_csr(PcnetNic *s, uint32_t rap)
{
    switch (rap) {
    case 0:
        pcnet_irq_update(s);
        // ERR is not stored but computed on each read from the four error bits in 0x7800, so it
        // disappears once they are acknowledged.
        return s->csr[0] | ((s->csr[0] & 0x7800) ? CSR0_ERR : 0);
    case 16: return s->csr[1];
    case 17: return s->csr[2];
    case 58: return s->bcr[20];
    // A dword read gets both halves of the identification at once; the word path keeps only the
    // low 16 bits.
    case 88: return s->csr[88] | (uint32_t)s->csr[89] << 16;
    default: return rap < 128 ? s->csr[rap] : 0;
    }
}

// The word window works only while DWIO is clear and otherwise reads as all ones. Registers are
// two bytes apart here and four in the dword window, so the same offset can mean different things
// in the two modes.
static uint32_t pcnet_word_read(PcnetNic *s, uint32_t off)
{
    pcnet_poll_tick(s);
    if (s->bcr[18] & BCR18_DWIO)
        return 0xffff;
    switch (off & 0x1e) {
    case 0x10: return pcnet_read_csr(s, (uint32_t)s->rap) & 0xffff;
    case 0x12: return (uint32_t)s->rap;
    // The read itself triggers the reset, and the returned value carries no information.
    case 0x14: pcnet_soft_reset(s); return 0;
    case 0x16: return pcnet_read_bcr(s, (uint32_t)s->rap);
    default: return 0xffff;
    }
}

static void pcnet_word_write(PcnetNic *s, uint32_t off, uint32_t val)
{
    pcnet_poll_tick(s);
    if (s->bcr[18] & BCR18_DWIO)
        return;
    switch (off & 0x1e) {
    case 0x10: pcnet_write_csr(s, (uint32_t)s->rap, val); break;
    case 0x12: s->rap = (int32_t)(val & 0x7f); break;
    case 0x16: pcnet_write_bcr(s, (uint32_t)s->rap, val); break;
    default: break;
    }
}

static uint32_t pcnet_long_read(PcnetNic *s, uint32_t off)
{
    pcnet_poll_tick(s);
    if (!(s->bcr[18] & BCR18_DWIO))
        return 0xffffffff;
    switch (off & 0x1c) {
    case 0x10: return pcnet_read_csr(s, (uint32_t)s->rap);
    case 0x14: return (uint32_t)s->rap;
    // The reset also clears DWIO, so the next access has to use the word window until dword mode
    // is selected again.
    case 0x18: pcnet_soft_reset(s); return 0;
    case 0x1c: return pcnet_read_bcr(s, (uint32_t)s->rap);
    default: return 0xffffffff;
    }
}

static void pcnet_long_write(PcnetNic *s, uint32_t off, uint32_t val)
{
    pcnet_poll_tick(s);
    if (!(s->bcr[18] & BCR18_DWIO)) {
        if ((off & 0x1c) == 0x10)
            s->bcr[18] |= BCR18_DWIO;   // a dword write here selects dword mode
        return;
    }
    switch (off & 0x1c) {
    case 0x10: pcnet_write_csr(s, (uint32_t)s->rap, val); break;
    case 0x14: s->rap = (int32_t)(val & 0x7f); break;
    case 0x1c: pcnet_write_bcr(s, (uint32_t)s->rap, val); break;
    default: break;
    }
}

static uint32_t pcnet_prom_read(PcnetNic *s, uint32_t off) { return s->prom[off & 15]; }
// PROM writes are ignored unless the guest has set APROMWE in BCR2.
static void pcnet_prom_write(PcnetNic *s, uint32_t off, uint32_t val)
{
    if (s->bcr[2] & BCR2_APROMWE)
        s->prom[off & 15] = (uint8_t)val;
}

static uint32_t pio_readb(void *o, uint32_t a) { return pcnet_prom_read((PcnetNic *)o, a); }
static void pio_writeb(void *o, uint32_t a, uint32_t v) { pcnet_prom_write((PcnetNic *)o, a, v); }
// Port numbers arrive absolute. The region is 32 ports long and aligned to its size, so the low
// five bits are the register offset.
static uint32_t pio_readw(void *o, uint32_t a) { return pcnet_word_read((PcnetNic *)o, a & 0x1f); }
static void pio_writew(void *o, uint32_t a, uint32_t v) { pcnet_word_write((PcnetNic *)o, a & 0x1f, v); }
static uint32_t pio_readl(void *o, uint32_t a) { return pcnet_long_read((PcnetNic *)o, a & 0x1f); }
static void pio_writel(void *o, uint32_t a, uint32_t v) { pcnet_long_write((PcnetNic *)o, a & 0x1f, v); }

// Bit 4 of the address separates the two halves of the window: the PROM below, the registers
// above. Byte reads of the register half give 0xff and byte writes there do nothing.
static uint32_t mm_readb(void *o, phys_addr_t a)
{
    return (a & 0x10) ? 0xff : pcnet_prom_read((PcnetNic *)o, (uint32_t)a);
}
static void mm_writeb(void *o, phys_addr_t a, uint32_t v)
{
    if (!(a & 0x10))
        pcnet_prom_write((PcnetNic *)o, (uint32_t)a, v);
}
static uint32_t mm_readw(void *o, phys_addr_t a)
{
    PcnetNic *s = (PcnetNic *)o;
    // Wide accesses to the PROM half are assembled from single bytes, lowest address first.
    if (!(a & 0x10))
        return pcnet_prom_read(s, (uint32_t)a) | pcnet_prom_read(s, (uint32_t)a + 1) << 8;
    return pcnet_word_read(s, (uint32_t)a & 0x1f);
}
static void mm_writew(void *o, phys_addr_t a, uint32_t v)
{
    PcnetNic *s = (PcnetNic *)o;
    if (!(a & 0x10)) {
        pcnet_prom_write(s, (uint32_t)a, v & 0xff);
        pcnet_prom_write(s, (uint32_t)a + 1, v >> 8);
        return;
    }
    pcnet_word_write(s, (uint32_t)a & 0x1f, v);
}
static uint32_t mm_readl(void *o, phys_addr_t a)
{
    PcnetNic *s = (PcnetNic *)o;
    if (!(a & 0x10)) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; i++)
            v |= pcnet_prom_read(s, (uint32_t)a + i) << (8 * i);
        return v;
    }
    return pcnet_long_read(s, (uint32_t)a & 0x1f);
}
static void mm_writel(void *o, phys_addr_t a, uint32_t v)
{
    PcnetNic *s = (PcnetNic *)o;
    if (!(a & 0x10)) {
        for (uint32_t i = 0; i < 4; i++)
            pcnet_prom_write(s, (uint32_t)a + i, (v >> (8 * i)) & 0xff);
        return;
    }
    pcnet_long_write(s, (uint32_t)a & 0x1f, v);
}

// The low 16 ports have byte handlers for the PROM, and the upper 16 have separate word and dword
// handlers for the registers.
static void pcnet_io_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    pci_bar_ioport_read(d, region, addr, 16, 1, pio_readb, d);
    pci_bar_ioport_write(d, region, addr, 16, 1, pio_writeb, d);
    pci_bar_ioport_read(d, region, addr + 16, 16, 2, pio_readw, d);
    pci_bar_ioport_write(d, region, addr + 16, 16, 2, pio_writew, d);
    pci_bar_ioport_read(d, region, addr + 16, 16, 4, pio_readl, d);
    pci_bar_ioport_write(d, region, addr + 16, 16, 4, pio_writel, d);
}

static void pcnet_mmio_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    map_physical_range(addr, 32, (uint32_t)((PcnetNic *)d)->mmio_slot, 0);
}

// ---- Saved state ---------------------------------------------------------------------------

static void pcnet_save(StateStream *f, void *opaque)
{
    PcnetNic *s = (PcnetNic *)opaque;
    pci_config_save(f, &s->dev);
    stream_put_be32(f, (uint32_t)s->rap);
    stream_put_be32(f, (uint32_t)s->isr);
    stream_put_be32(f, (uint32_t)s->lnkst);
    stream_put_be32(f, s->rdra);
    stream_put_be32(f, s->tdra);
    stream_put_buffer(f, s->prom, 16);
    for (uint16_t v : s->csr)
        stream_put_be16(f, v);
    for (uint16_t v : s->bcr)
        stream_put_be16(f, v);
    stream_put_be64(f, s->timer);
    stream_put_be32(f, (uint32_t)s->xmit_pos);
    stream_put_be32(f, (uint32_t)s->recv_pos);
    stream_put_buffer(f, s->buffer, PCNET_BUF);
    stream_put_be32(f, (uint32_t)s->tx_busy);
    vexa_save_timer(f, s->poll_timer);
}

static int pcnet_load(StateStream *f, void *opaque, int version)
{
    PcnetNic *s = (PcnetNic *)opaque;
    if (version != 2)
        return -EINVAL;
    int ret = pci_config_load(f, &s->dev);
    if (ret < 0)
        return ret;
    // Fields are read into a scratch card and copied only after the checks, so a damaged stream
    // leaves these registers as they were. The PCI configuration has already been loaded by then.
    PcnetNic *t = (PcnetNic *)mem_alloc_zeroed(sizeof(PcnetNic));   // staged
    t->rap = (int32_t)stream_get_be32(f);
    t->isr = (int32_t)stream_get_be32(f);
    t->lnkst = (int32_t)stream_get_be32(f);
    t->rdra = stream_get_be32(f);
    t->tdra = stream_get_be32(f);
    stream_get_buffer(f, t->prom, 16);
    for (uint16_t &v : t->csr)
        v = (uint16_t)stream_get_be16(f);
    for (uint16_t &v : t->bcr)
        v = (uint16_t)stream_get_be16(f);
    t->timer = stream_get_be64(f);
    t->xmit_pos = (int32_t)stream_get_be32(f);
    t->recv_pos = (int32_t)stream_get_be32(f);
    stream_get_buffer(f, t->buffer, PCNET_BUF);
    t->tx_busy = (int32_t)stream_get_be32(f);
    // Indexes into the frame buffer and the register banks must stay inside
    // them. The ring lengths and counters are not checked: a stopped card
    // takes any value for them from the guest, and they only pick guest
    // addresses.
    bool ok = !stream_has_error(f) && t->rap >= 0 && t->rap < 128 && t->xmit_pos >= -1 &&
              t->xmit_pos <= PCNET_BUF && t->recv_pos >= 0 && t->recv_pos <= PCNET_BUF;
    if (!ok) {
        mem_free(t);
        return -EINVAL;
    }
    s->rap = t->rap;
    s->isr = t->isr;
    s->lnkst = t->lnkst;
    s->rdra = t->rdra;
    s->tdra = t->tdra;
    memcpy(s->prom, t->prom, 16);
    memcpy(s->csr, t->csr, sizeof(s->csr));
    memcpy(s->bcr, t->bcr, sizeof(s->bcr));
    s->timer = t->timer;
    s->xmit_pos = t->xmit_pos;
    s->recv_pos = t->recv_pos;
    memcpy(s->buffer, t->buffer, PCNET_BUF);
    s->tx_busy = t->tx_busy;
    mem_free(t);
    vexa_load_timer(f, s->poll_timer);
    // The interrupt line is not in the stream, so it is driven again from the saved level.
    irq_line_set(s->irq, s->isr);
    return 0;
}

// ---- Creation ----------------------------------------------------------------------------------

static void pcnet_cleanup(NetClient *nc)
{
    PcnetNic *s = (PcnetNic *)nc->opaque;
    unregister_state_section("pcnet", s);
    vexa_cancel_timer(s->poll_timer);
    vexa_release_timer(s->poll_timer);
    s->poll_timer = nullptr;
}

static int pcnet_unregister(PciFunction *d)
{
    release_io_slot(((PcnetNic *)d)->mmio_slot);
    return 0;
}

static int pcnet_pci_init(PciFunction *d)
{
    PcnetNic *s = (PcnetNic *)d;
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x1022);
    pci_config_set_u16(d, PCI_DEVICE_ID, 0x2000);
    pci_config_set_u16(d, PCI_COMMAND, 0x0007);
    pci_config_set_u16(d, PCI_STATUS, 0x0280);
    d->config[PCI_REVISION_ID] = 0x10;
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0200);
    d->config[PCI_HEADER_TYPE] = 0;
    d->config[PCI_BASE_ADDRESS_0] = 0x01;
    d->config[PCI_INTERRUPT_PIN] = 1;
    d->config[0x3e] = 0x06;   // minimum grant
    d->config[0x3f] = 0xff;   // maximum latency
    IoMemReadFn *const reads[3] = {mm_readb, mm_readw, mm_readl};
    IoMemWriteFn *const writes[3] = {mm_writeb, mm_writew, mm_writel};
    s->mmio_slot = register_io_slot(reads, writes, s);
    d->unregister = pcnet_unregister;
    pci_declare_bar(d, 0, 32, PCI_BAR_SPACE_IO, pcnet_io_map);
    pci_declare_bar(d, 1, 32, 0, pcnet_mmio_map);
    s->irq = d->irq[0];
    s->poll_timer = vexa_new_timer(virtual_clock, pcnet_poll_tick, s);
    uint8_t mac[6];
    vdev_copy_mac(&d->qdev, mac);
    s->nc = vdev_attach_nic_client(&d->qdev, pcnet_can_receive, pcnet_receive, nullptr,
                                   pcnet_cleanup, s);
    memcpy(s->prom, mac, 6);
    // These two bytes are part of the checksum below, so they are set before summing. The sum is
    // stored in bytes 12 and 13 afterwards, low byte first.
    s->prom[14] = s->prom[15] = 0x57;
    uint16_t sum = 0;
    for (int i = 0; i < 16; i++)
        sum = (uint16_t)(sum + s->prom[i]);
    put16(&s->prom[12], sum);
    static const struct { int n; uint16_t v; } bcr_defaults[] = {
        {0, 5}, {1, 5}, {2, 2}, {4, 0x00c0}, {5, 0x0084}, {6, 0x0088}, {7, 0x0090},
        {9, 0}, {18, 0x9001}, {19, 2}, {20, 0x0200}, {22, 0xff06},
    };
    for (const auto &b : bcr_defaults)
        s->bcr[b.n] = b.v;
    s->xmit_pos = -1;
    // Must follow the PROM and BCR setup: it copies the station address from the PROM and clears
    // DWIO in BCR18.
    pcnet_soft_reset(s);
    register_state_section("pcnet", -1, 2, pcnet_save, pcnet_load, s);
    return 0;
}

// The empty last entry ends the table.
static PciDeviceDescriptor pcnet_kinds[] = {
    {.vdev = {.name = "pcnet", .size = sizeof(PcnetNic)}, .init = pcnet_pci_init},
    {},
};

void pcnet_register(void)
{
    // Makes repeated calls harmless, so the card kind is registered once.
    static bool done;
    if (done)
        return;
    done = true;
    pci_register_descriptors(pcnet_kinds);
}
