// NE2000 (DP8390 core with 48 KB of card memory) on ISA and PCI.
#include "hw/nic/ne2000.h"

#include <cerrno>
#include <cstring>

#include "engine/ioport.h"
#include "hw/bus/irq.h"
#include "hw/pc/pc.h"
#include "hw/bus/pci.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "net/net.h"
#include "net/net_config.h"
#include "runtime/cutils.h"

// Emulates an Ethernet card whose registers, address PROM and packet memory all live in one
// Ne2000State, used by both an ISA and a PCI front end. Received frames pass the address filter
// and go into a ring of 256-byte pages between start and stop, with curpag as the write position
// and boundary as the guest's read limit. The guest moves data in and out through the remote DMA
// port, which steps rsar and counts down rcnt, and sends a frame by setting CR_TXP. Events collect
// in isr, and ne2000_update_irq must follow a change to isr or imr for the interrupt line to
// match.
enum {
    NE_PMEM_START = 0x4000,
    NE_PMEM_END = 0xc000,
    NE_MEM_SIZE = NE_PMEM_END,
    NE_MIN_FRAME = 60,
    // Equals a 1514-byte frame plus the 4 bytes that ne2000_receive adds to the length.
    NE_RING_FULL = 1518,   // a ring with less room than this takes no frame
    NE_PROM_BYTES = 32,
};
enum {
    ISR_PRX = 0x01, ISR_PTX = 0x02, ISR_RDC = 0x40, ISR_RST = 0x80,
    CR_STP = 0x01, CR_TXP = 0x04, CR_RD0 = 0x08, CR_RD1 = 0x10,
    RXCR_AB = 0x04, RXCR_AM = 0x08, RXCR_PRO = 0x10,
    RSR_RXOK = 0x01, RSR_PHY = 0x20,
};

struct Ne2000State {
    uint8_t cmd;
    // Byte addresses, built from page numbers by a shift of 8: page 0x46 becomes 0x4600. stop is
    // the first address past the ring. By contrast boundary, tpsr and curpag hold bare page
    // numbers.
    uint32_t start;
    uint32_t stop;
    uint8_t boundary;
    uint8_t tsr;
    uint8_t tpsr;
    uint16_t tcnt;
    uint16_t rcnt;
    // Remote DMA address, advanced by each transfer; rcnt holds the bytes still to go.
    uint32_t rsar;
    uint8_t rsr;
    uint8_t rxcr;
    uint8_t isr;
    uint8_t dcfg;
    uint8_t imr;
    // The guest can write and read back these bytes, but the receive filter compares against the
    // PROM bytes in mem.
    uint8_t phys[6];
    uint8_t curpag;
    uint8_t mult[8];
    IrqLine *irq;
    int isa_io_base;
    PciFunction *pci_dev;
    NetClient *vc;
    // Master copy of the address, from which reset rebuilds the PROM bytes.
    uint8_t macaddr[6];
    // Indexed directly by card address: the PROM takes the first 32 bytes and packet memory starts
    // at 0x4000. Remote DMA treats the gap between them as unbacked.
    uint8_t mem[NE_MEM_SIZE];
};

struct Ne2000Pci {
    PciFunction dev;   // must stay first
    Ne2000State ne2000;
};
static_assert(offsetof(Ne2000Pci, dev) == 0);

static void ne2000_update_irq(Ne2000State *s)
{
    // Bit 7, ISR_RST, is a status flag only, so the mask keeps it from raising the interrupt even
    // if imr has that bit set.
    irq_line_set(s->irq, (s->isr & s->imr & 0x7f) != 0);
}

static void ne2000_reset(Ne2000State *s)
{
    s->isr = ISR_RST;
    // The guest can overwrite the PROM bytes through remote DMA, so they are rebuilt at each
    // reset.
    memcpy(s->mem, s->macaddr, 6);
    s->mem[14] = 0x57;
    s->mem[15] = 0x57;
    // Each PROM byte appears twice, as a word-wide bus shows it: address byte 1 lands at 2 and 3,
    // and the 0x57 marks fill 28 to 31. Running downward matters, because an upward loop would
    // overwrite source bytes before copying them.
    for (int i = 15; i >= 0; i--) {
        s->mem[2 * i] = s->mem[i];
        s->mem[2 * i + 1] = s->mem[i];
    }
}

// The ring as programmed lies inside packet memory, so reception can use it.
static bool ne2000_ring_valid(const Ne2000State *s)
{
    // The guest can program these registers in any order and to any value, so the ring is tested
    // at each use and not when a register is written.
    uint32_t index = (uint32_t)s->curpag << 8;
    return s->start >= NE_PMEM_START && s->start < s->stop && s->stop <= NE_PMEM_END &&
           index >= s->start && index < s->stop;
}

static uint32_t ne2000_ring_free(const Ne2000State *s)
{
    uint32_t index = (uint32_t)s->curpag << 8;
    uint32_t bound = (uint32_t)s->boundary << 8;
    int64_t avail = (int64_t)bound - index;
    // With the write page at or past the boundary, the free space runs through the end of the
    // ring. For a ring from 0x4600 to 0x8000, curpag 0x50 and boundary 0x48 give -0x800 + 0x3a00 =
    // 0x3200 bytes. Equal pages count as an empty ring.
    if (index >= bound)
        avail += (int64_t)s->stop - s->start;
    // A boundary outside the ring can make the sum negative; it then counts as no room.
    return avail < 0 ? 0 : (uint32_t)avail;
}

static int ne2000_accepts_frames(NetClient *nc)
{
    Ne2000State *s = (Ne2000State *)nc->opaque;
    if (s->cmd & CR_STP)
        return 1;
    return ne2000_ring_valid(s) && ne2000_ring_free(s) >= NE_RING_FULL;
}

// Computes the Ethernet CRC over the 6 destination bytes, low bit of each byte first, and returns
// its top 6 bits. The result, 0 to 63, selects one of the 64 bits in mult.
static uint32_t ether_crc_top6(const uint8_t *p)
{
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < 6; i++) {
        uint8_t b = p[i];
        for (int bit = 0; bit < 8; bit++, b >>= 1) {
            uint32_t carry = ((crc >> 31) ^ b) & 1;
            crc <<= 1;
            // After the shift the low bit is 0, so the XOR followed by the OR has the same effect
            // as an XOR with the usual polynomial 0x04c11db7.
            if (carry)
                crc = (crc ^ 0x04c11db6) | carry;
        }
    }
    return crc >> 26;
}

static int ne2000_receive(NetClient *nc, const uint8_t *buf, int size)
{
    Ne2000State *s = (Ne2000State *)nc->opaque;
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // -1 says the card could not take a frame now. A frame dropped by the filter or by the space
    // test further down returns size instead, as if consumed.
    if ((s->cmd & CR_STP) || !ne2000_ring_valid(s) || ne2000_ring_free(s) < NE_RING_FULL)
        return -1;
    if (size < 6)
        return size;   // no destination to filter on
    // Promiscuous mode skips the filter. Otherwise broadcast, multicast and unicast are tested in
    // that order; broadcast must come first because its first byte also has the multicast bit set.
    if (!(s->rxcr & RXCR_PRO)) {
        if (!memcmp(buf, broadcast, 6)) {
            if (!(s->rxcr & RXCR_AB))
                return size;
        } else if (buf[0] & 1) {
            if (!(s->rxcr & RXCR_AM))
                return size;
            uint32_t index = ether_crc_top6(buf);
            // Index 43 tests bit 3 of mult[5].
            if (!(s->mult[index >> 3] & (1 << (index & 7))))
                return size;
        } else if (s->mem[0] != buf[0] || s->mem[2] != buf[1] || s->mem[4] != buf[2] ||
                   s->mem[6] != buf[3] || s->mem[8] != buf[4] || s->mem[10] != buf[5]) {
            return size;
        }
    }

    // Short frames are padded with zeros to 60 bytes in a local copy, since buf is const and may
    // end right after size bytes.
    uint8_t padded[NE_MIN_FRAME];
    const uint8_t *frame = buf;
    int len = size;
    if (len < NE_MIN_FRAME) {
        memcpy(padded, buf, (size_t)len);
        memset(padded + len, 0, (size_t)(NE_MIN_FRAME - len));
        frame = padded;
        len = NE_MIN_FRAME;
    }
    uint32_t ring = s->stop - s->start;
    // The length given to the guest counts 4 bytes beyond the frame data; no data is written for
    // them.
    uint32_t total = (uint32_t)len + 4;
    // The frame must fit the free space, else it would overrun unread frames.
    uint32_t used = (total + 4 + 255) & ~0xffu;
    // Whole pages are used, with room for the 4-byte header: a 60-byte frame gives total 64 and
    // one page, a 1514-byte frame gives total 1518 and six pages, 1536 bytes.
    if (used > ne2000_ring_free(s) || used > ring)
        return size;
    uint32_t index = (uint32_t)s->curpag << 8;
    uint32_t next = index + used;
    // One subtraction is enough, because index lies below stop and used is at most the ring size.
    // A next equal to stop becomes start.
    if (next >= s->stop)
        next -= ring;
    uint8_t *p = s->mem + index;
    s->rsr = RSR_RXOK | ((frame[0] & 1) ? RSR_PHY : 0);
    // Header in front of the frame: status, page of the next frame, then the length, low byte
    // first. It cannot cross the end of the ring, as frames start on a page boundary.
    p[0] = s->rsr;
    p[1] = (uint8_t)(next >> 8);
    p[2] = (uint8_t)total;
    p[3] = (uint8_t)(total >> 8);
    index += 4;
    // Copies in at most two pieces, going on at start when the frame reaches stop.
    while (len > 0) {
        if (index >= s->stop)
            index = s->start;
        uint32_t avail = s->stop - index;
        uint32_t n = (uint32_t)len < avail ? (uint32_t)len : avail;
        memcpy(s->mem + index, frame, n);
        frame += n;
        len -= (int)n;
        index += n;
    }
    // Moved only after header and data are in place; the guest compares this page with its own
    // position to find new frames.
    s->curpag = (uint8_t)(next >> 8);
    s->isr |= ISR_PRX;
    ne2000_update_irq(s);
    return size;
}

// ---- Registers ------------------------------------------------------------------------

static void ne2000_ioport_write(void *opaque, uint32_t port, uint32_t val)
{
    Ne2000State *s = (Ne2000State *)opaque;
    uint32_t offset = port & 0x0f;
    val &= 0xff;
    if (offset == 0) {
        s->cmd = (uint8_t)val;
        // A stop command is stored, but starts neither DMA nor transmission.
        if (val & CR_STP)
            return;
        s->isr &= (uint8_t)~ISR_RST;
        // A remote DMA command with no bytes to move completes at once, as no data access will
        // follow to raise ISR_RDC.
        if ((val & (CR_RD0 | CR_RD1)) && s->rcnt == 0) {
            s->isr |= ISR_RDC;
            ne2000_update_irq(s);
        }
        if (val & CR_TXP) {
            uint32_t index = (uint32_t)s->tpsr << 8;
            // Pages from 0xc0 up mirror packet memory 32 KB lower: page 0xc0 is read from 0x4000,
            // page 0xff from 0x7f00.
            if (index >= NE_PMEM_END)
                index -= 0x8000;
            // tcnt comes from the guest and can reach 65535, so the end of the frame is checked
            // before mem is read.
            if (index + s->tcnt <= NE_PMEM_END)
                vlan_send_frame(s->vc, s->mem + index, s->tcnt);
            s->tsr = 0x01;
            s->isr |= ISR_PTX;
            // Transmission ends within this register write, so the guest finds the command bit
            // already clear when it next reads cmd.
            s->cmd &= (uint8_t)~CR_TXP;
            ne2000_update_irq(s);
        }
        return;
    }
    // The top two bits of cmd choose the register page; writes to pages 2 and 3 are ignored.
    uint32_t page = s->cmd >> 6;
    if (page >= 2)
        return;
    if (page == 1) {
        // Offset 0 was handled above, so offsets 1 to 6 map to phys[0] to phys[5], and 8 to 15 to
        // mult[0] to mult[7].
        if (offset <= 6)
            s->phys[offset - 1] = (uint8_t)val;
        else if (offset == 7)
            s->curpag = (uint8_t)val;
        else
            s->mult[offset - 8] = (uint8_t)val;
        return;
    }
    switch (offset) {
    case 0x01: s->start = val << 8; break;
    case 0x02: s->stop = val << 8; break;
    case 0x03: s->boundary = (uint8_t)val; break;
    case 0x04: s->tpsr = (uint8_t)val; break;
    case 0x05: s->tcnt = (uint16_t)((s->tcnt & 0xff00) | val); break;
    case 0x06: s->tcnt = (uint16_t)((s->tcnt & 0x00ff) | val << 8); break;
    case 0x07:
        // Writing a 1 clears that flag. ISR_RST is masked out and goes away only when a command
        // without CR_STP is written.
        s->isr &= (uint8_t)~(val & 0x7f);
        ne2000_update_irq(s);
        break;
    case 0x08: s->rsar = (s->rsar & 0xff00) | val; break;
    case 0x09: s->rsar = (s->rsar & 0x00ff) | val << 8; break;
    case 0x0a: s->rcnt = (uint16_t)((s->rcnt & 0xff00) | val); break;
    case 0x0b: s->rcnt = (uint16_t)((s->rcnt & 0x00ff) | val << 8); break;
    case 0x0c: s->rxcr = (uint8_t)val; break;
    case 0x0e: s->dcfg = (uint8_t)val; break;
    case 0x0f:
        s->imr = (uint8_t)val;
        ne2000_update_irq(s);
        break;
    default: break;
    }
}

static uint32_t ne2000_ioport_read(void *opaque, uint32_t port)
{
    Ne2000State *s = (Ne2000State *)opaque;
    uint32_t offset = port & 0x0f;
    if (offset == 0)
        return s->cmd;
    // Page and offset form one key: offset 7 reads isr on page 0 as 0x07 and curpag on page 1 as
    // 0x17. Page 2 gives back start and stop, which are written on page 0.
    switch ((s->cmd >> 6) << 4 | offset) {
    case 0x03: return s->boundary;
    case 0x04: return s->tsr;
    case 0x07: return s->isr;
    case 0x08: return s->rsar & 0xff;
    case 0x09: return (s->rsar >> 8) & 0xff;
    case 0x0a: return 0x50;
    case 0x0b: return 0x43;
    case 0x0c: return s->rsr;
    case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16:
        return s->phys[offset - 1];
    case 0x17: return s->curpag;
    case 0x18: case 0x19: case 0x1a: case 0x1b: case 0x1c: case 0x1d: case 0x1e: case 0x1f:
        return s->mult[offset - 8];
    case 0x21: return s->start >> 8;
    case 0x22: return s->stop >> 8;
    case 0x35: return 0x40;
    case 0x36: return 0x40;
    default: return 0;
    }
}

// ---- Remote DMA ---------------------------------------------------------------------------

static bool ne2000_backed(uint32_t addr, uint32_t width)
{
    // Both ends must lie in the same window. Four bytes at 0x3ffe fail although the last two fall
    // in packet memory.
    uint32_t last = addr + width - 1;
    return last < NE_PROM_BYTES || (addr >= NE_PMEM_START && last < NE_PMEM_END);
}

static uint32_t ne2000_mem_read(Ne2000State *s, uint32_t addr, uint32_t width)
{
    if (!ne2000_backed(addr, width))
        return width == 4 ? 0xffffffffu : width == 2 ? 0xffffu : 0xffu;
    uint32_t v = 0;
    // Assembled byte by byte with the lowest address in the low bits, so the result does not
    // depend on the host's byte order.
    for (uint32_t i = 0; i < width; i++)
        v |= (uint32_t)s->mem[addr + i] << (8 * i);
    return v;
}

static void ne2000_mem_write(Ne2000State *s, uint32_t addr, uint32_t width, uint32_t v)
{
    if (!ne2000_backed(addr, width))
        return;
    for (uint32_t i = 0; i < width; i++)
        s->mem[addr + i] = (uint8_t)(v >> (8 * i));
}

static void ne2000_dma_update(Ne2000State *s, uint32_t width)
{
    s->rsar += width;
    // Lets the guest read a frame that crosses the end of the ring in one run: with stop at
    // 0x8000, a word read at 0x7ffe continues at start. Only an exact hit on stop wraps.
    if (s->rsar == s->stop)
        s->rsar = s->start;
    // Testing for less or equal keeps the 16-bit count from wrapping below zero when a word access
    // finds a single byte left.
    if (s->rcnt <= width) {
        s->rcnt = 0;
        s->isr |= ISR_RDC;
        ne2000_update_irq(s);
    } else {
        s->rcnt = (uint16_t)(s->rcnt - width);
    }
}

// Bit 0 of dcfg selects word transfers. The byte and word handlers of the data port both follow
// this setting, not the size of the guest's access; the 32-bit handlers always move 4 bytes.
static uint32_t ne2000_dma_width(Ne2000State *s) { return (s->dcfg & 1) ? 2 : 1; }

static uint32_t ne2000_dma_read(Ne2000State *s, uint32_t width)
{
    uint32_t addr = s->rsar;
    if (width > 1)
        addr &= ~1u;
    uint32_t v = ne2000_mem_read(s, addr, width);
    ne2000_dma_update(s, width);
    return v;
}

static void ne2000_dma_write(Ne2000State *s, uint32_t width, uint32_t val)
{
    // Without a transfer in progress the data is dropped, so stray writes do not reach card
    // memory.
    if (s->rcnt == 0)
        return;
    uint32_t addr = s->rsar;
    if (width > 1)
        addr &= ~1u;
    ne2000_mem_write(s, addr, width, val);
    ne2000_dma_update(s, width);
}

static uint32_t ne2000_asic_read(void *opaque, uint32_t port)
{
    Ne2000State *s = (Ne2000State *)opaque;
    return ne2000_dma_read(s, ne2000_dma_width(s));
}

static void ne2000_asic_write(void *opaque, uint32_t port, uint32_t val)
{
    Ne2000State *s = (Ne2000State *)opaque;
    ne2000_dma_write(s, ne2000_dma_width(s), val);
}

static uint32_t ne2000_asic_read32(void *opaque, uint32_t port)
{
    return ne2000_dma_read((Ne2000State *)opaque, 4);
}

static void ne2000_asic_write32(void *opaque, uint32_t port, uint32_t val)
{
    ne2000_dma_write((Ne2000State *)opaque, 4, val);
}

// The read itself triggers the reset; writes to the same port do nothing.
static uint32_t ne2000_reset_read(void *opaque, uint32_t port)
{
    ne2000_reset((Ne2000State *)opaque);
    return 0;
}

static void ne2000_reset_write(void *opaque, uint32_t port, uint32_t val) {}

// ---- Saved state -----------------------------------------------------------------------

static void ne2000_save(StateStream *f, void *opaque)
{
    Ne2000State *s = (Ne2000State *)opaque;
    if (s->pci_dev)
        pci_config_save(f, s->pci_dev);
    stream_put_byte(f, s->rxcr);
    stream_put_byte(f, s->cmd);
    stream_put_be32(f, s->start);
    stream_put_be32(f, s->stop);
    stream_put_byte(f, s->boundary);
    stream_put_byte(f, s->tsr);
    stream_put_byte(f, s->tpsr);
    stream_put_be16(f, s->tcnt);
    stream_put_be16(f, s->rcnt);
    stream_put_be32(f, s->rsar);
    stream_put_byte(f, s->rsr);
    stream_put_byte(f, s->isr);
    stream_put_byte(f, s->dcfg);
    stream_put_byte(f, s->imr);
    stream_put_buffer(f, s->phys, 6);
    stream_put_byte(f, s->curpag);
    stream_put_buffer(f, s->mult, 8);
    // A filler that ne2000_load reads and discards. Leaving it out would shift mem by 4 bytes in
    // the stream.
    stream_put_be32(f, 0);
    stream_put_buffer(f, s->mem, NE_MEM_SIZE);
}

static int ne2000_load(StateStream *f, void *opaque, int version)
{
    Ne2000State *s = (Ne2000State *)opaque;
    if (version < 1 || version > 3)
        return -EINVAL;
    // Only version 3 streams carry PCI configuration, ahead of the card's own fields.
    if (s->pci_dev && version >= 3) {
        int ret = pci_config_load(f, s->pci_dev);
        if (ret < 0)
            return ret;
    }
    Ne2000State t = *s;   // staged: a refused stream changes nothing
    // Version 1 has no rxcr byte; 0x0c sets RXCR_AB and RXCR_AM, so broadcast and multicast stay
    // enabled.
    t.rxcr = version >= 2 ? (uint8_t)stream_get_byte(f) : 0x0c;
    t.cmd = (uint8_t)stream_get_byte(f);
    t.start = stream_get_be32(f);
    t.stop = stream_get_be32(f);
    t.boundary = (uint8_t)stream_get_byte(f);
    t.tsr = (uint8_t)stream_get_byte(f);
    t.tpsr = (uint8_t)stream_get_byte(f);
    t.tcnt = (uint16_t)stream_get_be16(f);
    t.rcnt = (uint16_t)stream_get_be16(f);
    t.rsar = stream_get_be32(f);
    t.rsr = (uint8_t)stream_get_byte(f);
    t.isr = (uint8_t)stream_get_byte(f);
    t.dcfg = (uint8_t)stream_get_byte(f);
    t.imr = (uint8_t)stream_get_byte(f);
    stream_get_buffer(f, t.phys, 6);
    t.curpag = (uint8_t)stream_get_byte(f);
    stream_get_buffer(f, t.mult, 8);
    stream_get_be32(f);
    stream_get_buffer(f, t.mem, NE_MEM_SIZE);
    if (stream_has_error(f))
        return -EINVAL;
    // Ring pointers are page multiples inside the 48 KB memory.
    if (t.start > NE_MEM_SIZE || t.stop > NE_MEM_SIZE || (t.start & 0xff) || (t.stop & 0xff) ||
        t.rsar > 0xffff)
        return -EINVAL;
    // t began as a copy of *s, so irq, vc, pci_dev and the other host-side members come back
    // unchanged.
    memcpy(s, &t, sizeof(t));
    // The line level is not in the stream; it is derived again from the loaded isr and imr.
    ne2000_update_irq(s);
    return 0;
}

// ---- Creation -------------------------------------------------------------------------------

static void ne2000_isa_cleanup(NetClient *nc)
{
    Ne2000State *s = (Ne2000State *)nc->opaque;
    unregister_state_section("ne2000", s);
    // These three ranges cover the ports claimed in ne2000_isa_create. They have to go before s is
    // freed, since the handlers hold it as their opaque pointer.
    release_ioport_range((uint32_t)s->isa_io_base, 16);
    release_ioport_range((uint32_t)s->isa_io_base + 0x10, 2);
    release_ioport_range((uint32_t)s->isa_io_base + 0x1f, 1);
    mem_free(s);
}

void ne2000_isa_create(uint32_t io_base, IrqLine *irq, NicConfig *nd)
{
    nic_model_validate_one(nd, "ne2k_isa");
    Ne2000State *s = (Ne2000State *)mem_alloc_zeroed(sizeof(Ne2000State));
    register_ioport_write(io_base, 16, 1, ne2000_ioport_write, s);
    register_ioport_read(io_base, 16, 1, ne2000_ioport_read, s);
    register_ioport_write(io_base + 0x10, 1, 1, ne2000_asic_write, s);
    register_ioport_read(io_base + 0x10, 1, 1, ne2000_asic_read, s);
    register_ioport_write(io_base + 0x10, 2, 2, ne2000_asic_write, s);
    register_ioport_read(io_base + 0x10, 2, 2, ne2000_asic_read, s);
    register_ioport_write(io_base + 0x1f, 1, 1, ne2000_reset_write, s);
    register_ioport_read(io_base + 0x1f, 1, 1, ne2000_reset_read, s);
    s->isa_io_base = (int)io_base;
    s->irq = irq;
    memcpy(s->macaddr, nd->macaddr, 6);
    // Needs macaddr to be filled in first, because it copies the address into the PROM bytes.
    ne2000_reset(s);
    s->vc = nd->vc = vlan_client_create(nd->vlan, nd->model, nd->name, ne2000_accepts_frames,
                                        ne2000_receive, nullptr, ne2000_isa_cleanup, s);
    nic_info_str_set(s->vc, s->macaddr);
    // Version 2, as an ISA card has no PCI configuration to save.
    register_state_section("ne2000", -1, 2, ne2000_save, ne2000_load, s);
}

static void ne2000_pci_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    Ne2000State *s = &((Ne2000Pci *)d)->ne2000;
    pci_bar_ioport_write(d, region, addr, 16, 1, ne2000_ioport_write, s);
    pci_bar_ioport_read(d, region, addr, 16, 1, ne2000_ioport_read, s);
    pci_bar_ioport_write(d, region, addr + 0x10, 1, 1, ne2000_asic_write, s);
    pci_bar_ioport_read(d, region, addr + 0x10, 1, 1, ne2000_asic_read, s);
    pci_bar_ioport_write(d, region, addr + 0x10, 2, 2, ne2000_asic_write, s);
    pci_bar_ioport_read(d, region, addr + 0x10, 2, 2, ne2000_asic_read, s);
    // Unlike the ISA card, the PCI card also takes 32-bit accesses on the data port.
    pci_bar_ioport_write(d, region, addr + 0x10, 4, 4, ne2000_asic_write32, s);
    pci_bar_ioport_read(d, region, addr + 0x10, 4, 4, ne2000_asic_read32, s);
    pci_bar_ioport_write(d, region, addr + 0x1f, 1, 1, ne2000_reset_write, s);
    pci_bar_ioport_read(d, region, addr + 0x1f, 1, 1, ne2000_reset_read, s);
}

static void ne2000_pci_cleanup(NetClient *nc)
{
    // The state is embedded in Ne2000Pci, so it must not be freed on its own here.
    unregister_state_section("ne2000", nc->opaque);
}

static int ne2000_pci_init(PciFunction *d)
{
    Ne2000State *s = &((Ne2000Pci *)d)->ne2000;
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x10ec);
    pci_config_set_u16(d, PCI_DEVICE_ID, 0x8029);
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0200);
    d->config[PCI_HEADER_TYPE] = 0;
    d->config[PCI_INTERRUPT_PIN] = 1;
    pci_declare_bar(d, 0, 0x100, PCI_BAR_SPACE_IO, ne2000_pci_map);
    s->pci_dev = d;
    s->irq = d->irq[0];
    vdev_copy_mac(&d->qdev, s->macaddr);
    ne2000_reset(s);
    s->vc = vdev_attach_nic_client(&d->qdev, ne2000_accepts_frames, ne2000_receive, nullptr,
                                   ne2000_pci_cleanup, s);
    nic_info_str_set(s->vc, s->macaddr);
    // Version 3 tells ne2000_load to expect the PCI configuration in front.
    register_state_section("ne2000", -1, 3, ne2000_save, ne2000_load, s);
    return 0;
}

static PciDeviceDescriptor ne2000_pci_kinds[] = {
    {.vdev = {.name = "ne2k_pci", .size = sizeof(Ne2000Pci)}, .init = ne2000_pci_init},
    {},
};

void ne2000_register(void)
{
    static bool done;
    // Makes repeated calls harmless: the descriptors and the ISA creator are registered once.
    if (done)
        return;
    done = true;
    pci_register_descriptors(ne2000_pci_kinds);
    pc_isa_nic_creator_set(ne2000_isa_create);
}
