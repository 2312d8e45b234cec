// Intel 82540EM-class gigabit Ethernet: register file, EEPROM, PHY, interrupt
// causes, receive filter and descriptor rings, checksum and TCP segmentation
// offload, VLAN tag insertion and stripping.
#include "hw/nic/e1000.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/pci.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "net/checksum.h"
#include "net/net.h"
#include "runtime/main_loop.h"

// Register offsets / 4.
enum {
    CTRL = 0x0000 >> 2, STATUS = 0x0008 >> 2, EECD = 0x0010 >> 2, EERD = 0x0014 >> 2,
    MDIC = 0x0020 >> 2, VET = 0x0038 >> 2, ICR = 0x00c0 >> 2, ICS = 0x00c8 >> 2,
    IMS = 0x00d0 >> 2, IMC = 0x00d8 >> 2, RCTL = 0x0100 >> 2, TCTL = 0x0400 >> 2,
    LEDCTL = 0x0e00 >> 2, PBA = 0x1000 >> 2, RDBAL = 0x2800 >> 2, RDBAH = 0x2804 >> 2,
    RDLEN = 0x2808 >> 2, RDH = 0x2810 >> 2, RDT = 0x2818 >> 2, TDBAL = 0x3800 >> 2,
    TDBAH = 0x3804 >> 2, TDLEN = 0x3808 >> 2, TDH = 0x3810 >> 2, TDT = 0x3818 >> 2,
    TXDCTL = 0x3828 >> 2, CRCERRS = 0x4000 >> 2, MPC = 0x4010 >> 2, GPRC = 0x4074 >> 2,
    GPTC = 0x4080 >> 2, TORL = 0x40c0 >> 2, TORH = 0x40c4 >> 2, TOTL = 0x40c8 >> 2,
    TOTH = 0x40cc >> 2, TPR = 0x40d0 >> 2, TPT = 0x40d4 >> 2, MTA = 0x5200 >> 2,
    RA = 0x5400 >> 2, VFTA = 0x5600 >> 2, WUFC = 0x5808 >> 2, MANC = 0x5820 >> 2,
    SWSM = 0x5b50 >> 2,
    NREGS = SWSM + 1,   // 5845 decoded rows
};

enum : uint32_t {
    ICR_TXDW = 0x1, ICR_TXQE = 0x2, ICR_LSC = 0x4, ICR_RXDMT0 = 0x10, ICR_RXO = 0x40,
    ICR_RXT0 = 0x80, ICR_MDAC = 0x200, ICR_ASSERTED = 0x80000000u,
    CTRL_RST = 1u << 26, CTRL_VME = 1u << 30,
    STATUS_LU = 0x2,
    RCTL_EN = 0x2, RCTL_UPE = 0x8, RCTL_MPE = 0x10, RCTL_BAM = 0x8000, RCTL_VFE = 1u << 18,
    RCTL_BSEX = 1u << 25,
    TCTL_EN = 0x2,
    EERD_START = 0x1, EERD_DONE = 0x10,
    EECD_SK = 0x1, EECD_CS = 0x2, EECD_DI = 0x4, EECD_DO = 0x8, EECD_GNT = 0x80, EECD_PRES = 0x100,
    MDIC_OP_WRITE = 1u << 26, MDIC_OP_READ = 1u << 27, MDIC_READY = 1u << 28, MDIC_ERROR = 1u << 30,
    TXD_EOP = 1u << 24, TXD_TCP = 1u << 24, TXD_IP = 1u << 25, TXD_TSE = 1u << 26,
    TXD_RS = 1u << 27, TXD_RPS = 1u << 28, TXD_DEXT = 1u << 29, TXD_VLE = 1u << 30,
    TXD_DTYP_D = 1u << 20,
    POPTS_IXSM = 0x1, POPTS_TXSM = 0x2,
    RXD_DD = 0x1, RXD_EOP = 0x2, RXD_IXSM = 0x4, RXD_VP = 0x8,
};

enum { TX_BUF = 65536, EE_WORDS = 64, PHY_REGS = 32, PHY_STATUS = 1, PHY_STATUS_LINK = 0x0004 };

struct E1000TxContext {
    uint8_t header[256];         // first HDRLEN bytes of a TSO frame
    uint8_t vlan_header[4];      // tag bytes; must lie right before data
    uint8_t data[TX_BUF];
    uint32_t size;               // bytes in data, at most TX_BUF
    uint8_t sum_needed;          // POPTS
    uint8_t vlan_needed;
    uint8_t ipcss, ipcso;
    uint16_t ipcse;
    uint8_t tucss, tucso;
    uint16_t tucse;
    uint8_t hdr_len;
    uint16_t mss;
    uint32_t paylen;
    uint16_t tso_frames;
    uint8_t tse, ip, tcp, cptse;
    uint8_t dropped;             // the frame outgrew data: not sent; not saved
};
static_assert(offsetof(E1000TxContext, data) == offsetof(E1000TxContext, vlan_header) + 4);

struct E1000Microwire {
    uint32_t val_in;             // shift register
    uint16_t bitnum_in;
    uint16_t bitnum_out;         // position in the word stream
    uint16_t reading;
    uint32_t old_eecd;
};

struct E1000Nic {
    PciFunction dev;             // must stay first
    NetClient *nc;
    int mmio_slot;
    uint32_t mac_reg[NREGS];
    uint16_t phy_reg[PHY_REGS];
    uint16_t eeprom_data[EE_WORDS];
    uint32_t rxbuf_size;         // bytes
    uint32_t rxbuf_min_shift;    // 1..4
    int check_rxov;              // 1 once a descriptor was used since the last RDT write
    E1000TxContext tx;
    E1000Microwire eecd_state;
};
static_assert(offsetof(E1000Nic, dev) == 0);

static const uint16_t phy_reset_values[PHY_REGS] = {
    0x1140, 0x796d, 0x0141, 0x0c20, 0x0de1, 0x01e0, 0, 0, 0, 0x0e00, 0x3c00, 0, 0, 0, 0, 0,
    0x0360, 0xac00, 0, 0, 0x0d60,
};
enum { PHY_R = 1, PHY_W = 2 };
static const uint8_t phy_access[PHY_REGS] = {
    PHY_R | PHY_W, PHY_R, PHY_R, PHY_R, PHY_R | PHY_W, PHY_R, 0, 0, 0, PHY_R | PHY_W, PHY_R,
    0, 0, 0, 0, 0, PHY_R | PHY_W, PHY_R, 0, 0, PHY_R | PHY_W, PHY_R,
};

static const uint16_t eeprom_template[EE_WORDS] = {
    0x0000, 0x0000, 0x0000, 0x0000, 0xffff, 0x0000, 0x0000, 0x0000,
    0x3000, 0x1000, 0x6403, 0x100e, 0x8086, 0x100e, 0x8086, 0x3040,
    0x0008, 0x2000, 0x7e14, 0x0048, 0x1000, 0x00d8, 0x0000, 0x2700,
    0x6cc9, 0x3150, 0x0722, 0x040b, 0x0984, 0x0000, 0xc000, 0x0706,
    0x1008, 0x0000, 0x0f04, 0x7fff, 0x4d01, 0xffff, 0xffff, 0xffff,
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
    0x0100, 0x4000, 0x121c, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x0000,
};

static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t be32(const uint8_t *p) { return (uint32_t)be16(p) << 16 | be16(p + 2); }
static void put_be16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
static void put_be32(uint8_t *p, uint32_t v) { put_be16(p, v >> 16); put_be16(p + 2, v); }
static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}

// A 32-bit guest reaches only the low 4 GiB: the high halves address nothing.
static phys_addr_t guest_addr(uint64_t a)
{
#if VEXA_TARGET_BITS == 32
    return (uint32_t)a;
#else
    return a;
#endif
}

static phys_addr_t ring_base(E1000Nic *s, int lo, int hi)
{
#if VEXA_TARGET_BITS == 32
    (void)hi;
    return s->mac_reg[lo];
#else
    return (uint64_t)s->mac_reg[hi] << 32 | s->mac_reg[lo];
#endif
}

static void dma_read(phys_addr_t a, void *buf, int len) { phys_memory_access(a, buf, len, 0); }
static void dma_write(phys_addr_t a, const void *buf, int len)
{
    phys_memory_access(a, const_cast<void *>(buf), len, 1);
}

// ---- Interrupts -------------------------------------------------------------------------

static void set_interrupt_cause(E1000Nic *s, uint32_t val)
{
    if (val)
        val |= ICR_ASSERTED;
    s->mac_reg[ICR] = s->mac_reg[ICS] = val;
    irq_line_set(s->dev.irq[0], (s->mac_reg[IMS] & s->mac_reg[ICR]) != 0);
}

static void e1000_raise_cause(E1000Nic *s, uint32_t causes)
{
    set_interrupt_cause(s, s->mac_reg[ICR] | causes);
}

static void e1000_link_changed(NetClient *nc)
{
    E1000Nic *s = (E1000Nic *)nc->opaque;
    uint32_t old = s->mac_reg[STATUS];
    // Drivers of copper cards look for the link in the PHY's status register.
    if (nc->link_down) {
        s->mac_reg[STATUS] &= ~STATUS_LU;
        s->phy_reg[PHY_STATUS] &= (uint16_t)~PHY_STATUS_LINK;
    } else {
        s->mac_reg[STATUS] |= STATUS_LU;
        s->phy_reg[PHY_STATUS] |= PHY_STATUS_LINK;
    }
    if (s->mac_reg[STATUS] != old)
        e1000_raise_cause(s, ICR_LSC);
}

// ---- Receive ----------------------------------------------------------------------------

static int e1000_can_receive(NetClient *nc)
{
    return (((E1000Nic *)nc->opaque)->mac_reg[RCTL] & RCTL_EN) != 0;
}

// buf holds at least 60 bytes (short frames are padded by the caller).
static bool receive_filter(E1000Nic *s, const uint8_t *buf)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const int mta_shift[4] = {4, 3, 2, 0};
    uint32_t rctl = s->mac_reg[RCTL];
    if ((rctl & RCTL_VFE) && be16(buf + 12) == (uint16_t)s->mac_reg[VET]) {
        uint32_t vid = be16(buf + 14) & 0xfff;
        if (!(s->mac_reg[VFTA + ((vid >> 5) & 127)] & (1u << (vid & 31))))
            return false;
    }
    if (rctl & RCTL_UPE)
        return true;
    if ((buf[0] & 1) && (rctl & RCTL_MPE))
        return true;
    if ((rctl & RCTL_BAM) && !memcmp(buf, bcast, 6))
        return true;
    for (int i = 0; i < 16; i++) {
        uint32_t lo = s->mac_reg[RA + 2 * i], hi = s->mac_reg[RA + 2 * i + 1];
        if (!(hi & 0x80000000u))
            continue;
        uint8_t ra[6] = {(uint8_t)lo, (uint8_t)(lo >> 8), (uint8_t)(lo >> 16), (uint8_t)(lo >> 24),
                         (uint8_t)hi, (uint8_t)(hi >> 8)};
        if (!memcmp(buf, ra, 6))
            return true;
    }
    uint32_t f = (((uint32_t)buf[5] << 8 | buf[4]) >> mta_shift[(rctl >> 12) & 3]) & 0xfff;
    return (s->mac_reg[MTA + (f >> 5)] >> (f & 31)) & 1;
}

static int e1000_rx_frame(NetClient *nc, const uint8_t *buf, int size)
{
    E1000Nic *s = (E1000Nic *)nc->opaque;
    if (!(s->mac_reg[RCTL] & RCTL_EN) || size < 0 || (uint32_t)size > s->rxbuf_size)
        return -1;
    // The filter and tag checks read up to byte 15: a short frame is looked
    // at through a zero-padded copy.
    uint8_t padded[60];
    const uint8_t *view = buf;
    if (size < 60) {
        memset(padded, 0, sizeof padded);
        memcpy(padded, buf, (size_t)size);
        view = padded;
    }
    if (!receive_filter(s, view))
        return size;

    uint8_t tagless[12];   // addresses; the rest follows the tag
    const uint8_t *part2 = nullptr;   // bytes after the removed tag
    int len1 = size, len2 = 0;
    uint16_t special = 0;
    uint8_t vlan_status = 0;
    if ((s->mac_reg[CTRL] & CTRL_VME) && size >= 16 && be16(buf + 12) == (uint16_t)s->mac_reg[VET]) {
        special = be16(buf + 14);
        vlan_status = RXD_VP;
        memcpy(tagless, buf, 12);
        len1 = 12;
        part2 = buf + 16;
        len2 = size - 16;
    }
    int frame_len = len1 + len2;
    uint32_t length = (uint32_t)frame_len + 4;

    uint32_t ring = s->mac_reg[RDLEN] / 16;
    uint32_t start = s->mac_reg[RDH];
    if (!ring) {
        e1000_raise_cause(s, ICR_RXO);
        return -1;
    }
    phys_addr_t base = ring_base(s, RDBAL, RDBAH);
    bool stored = false;
    for (uint32_t step = 0; !stored; step++) {
        // At most one pass, wherever the guest put head and tail.
        if ((s->mac_reg[RDH] == s->mac_reg[RDT] && s->check_rxov) || step >= ring) {
            e1000_raise_cause(s, ICR_RXO);
            return -1;
        }
        phys_addr_t at = base + 16ull * s->mac_reg[RDH];
        uint8_t d[16];
        dma_read(at, d, 16);
        uint64_t addr = le32(d) | (uint64_t)le32(d + 4) << 32;
        d[14] = (uint8_t)special;
        d[15] = (uint8_t)(special >> 8);
        d[12] |= RXD_DD | vlan_status;
        if (addr) {
            // The 4 bytes the length counts past the frame are left unwritten:
            // they might lie past the guest's buffer.
            phys_addr_t to = guest_addr(addr);
            dma_write(to, part2 ? tagless : buf, len1);
            if (len2)
                dma_write(to + (uint32_t)len1, part2, len2);
            d[8] = (uint8_t)length;
            d[9] = (uint8_t)(length >> 8);
            d[12] |= RXD_EOP | RXD_IXSM;
            stored = true;
        }
        dma_write(at, d, 16);
        if (++s->mac_reg[RDH] * 16 >= s->mac_reg[RDLEN])
            s->mac_reg[RDH] = 0;
        s->check_rxov = 1;
        if (s->mac_reg[RDH] == start) {
            e1000_raise_cause(s, ICR_RXO);
            return -1;
        }
    }

    s->mac_reg[GPRC]++;
    s->mac_reg[TPR]++;
    uint32_t n = s->mac_reg[TORL] + length;
    if (n < s->mac_reg[TORL])
        s->mac_reg[TORH]++;
    s->mac_reg[TORL] = n;

    uint32_t causes = ICR_RXT0;
    int64_t t = s->mac_reg[RDT];
    if (s->mac_reg[RDT] < s->mac_reg[RDH])
        t += s->mac_reg[RDLEN] / 16;
    if ((t - (int64_t)s->mac_reg[RDH]) * 16 <= (int64_t)(s->mac_reg[RDLEN] >> s->rxbuf_min_shift))
        causes |= ICR_RXDMT0;
    e1000_raise_cause(s, causes);
    return (int)length;
}

// ---- Transmit ---------------------------------------------------------------------------

static void putsum(uint8_t *data, uint32_t size, uint32_t loc, uint32_t start, uint32_t end)
{
    int64_t n = size;
    if (end && end < size)
        n = end + 1;
    if ((int64_t)loc < n - 1)
        put_be16(data + loc, ip_checksum_fold(ip_checksum_sum((int)(n - start), data + start)));
}

static void e1000_tx_send_segment(E1000Nic *s)
{
    E1000TxContext &tp = s->tx;
    uint8_t *d = tp.data;
    if (tp.tse && tp.cptse) {
        uint32_t css = tp.ipcss;
        if (tp.ip) {
            put_be16(d + css + 2, tp.size - css);
            put_be16(d + css + 4, be16(d + css + 4) + tp.tso_frames);
        } else {
            put_be16(d + css + 4, tp.size - css);
        }
        css = tp.tucss;
        uint32_t len = tp.size - css;
        if (tp.tcp) {
            uint32_t sofar = (uint32_t)tp.tso_frames * tp.mss;
            put_be32(d + css + 4, be32(d + css + 4) + sofar);
            if ((int64_t)tp.paylen - sofar > tp.mss)
                d[css + 13] &= (uint8_t)~0x09;   // PSH and FIN only on the last segment
        } else {
            put_be16(d + css + 4, len);
        }
        if (tp.sum_needed & POPTS_TXSM) {
            // The guest left the pseudo-header sum without the length: add it,
            // one's complement, so a carry is not lost.
            uint32_t sum = be16(d + tp.tucso) + (len & 0xffff);
            put_be16(d + tp.tucso, (sum & 0xffff) + (sum >> 16));
        }
        tp.tso_frames++;
    }
    if (tp.sum_needed & POPTS_TXSM)
        putsum(d, tp.size, tp.tucso, tp.tucss, tp.tucse);
    if (tp.sum_needed & POPTS_IXSM)
        putsum(d, tp.size, tp.ipcso, tp.ipcss, tp.ipcse);
    if (tp.vlan_needed) {
        uint8_t tag[4];
        memcpy(tag, tp.vlan_header, 4);
        memmove(tp.vlan_header, d, 12);
        memcpy(d + 8, tag, 4);
        vlan_send_frame(s->nc, tp.vlan_header, (int)tp.size + 4);
    } else {
        vlan_send_frame(s->nc, d, (int)tp.size);
    }
    s->mac_reg[TPT]++;
    s->mac_reg[GPTC]++;
    uint32_t n = s->mac_reg[TOTL] + tp.size;
    if (n < s->mac_reg[TOTL])
        s->mac_reg[TOTH]++;
    s->mac_reg[TOTL] = n;
}

static void process_tx_desc(E1000Nic *s, const uint8_t *desc)
{
    E1000TxContext &tp = s->tx;
    uint32_t lower = le32(desc + 8), upper = le32(desc + 12);
    bool dext = lower & TXD_DEXT, data_desc = lower & TXD_DTYP_D;
    if (dext && !data_desc) {
        tp.ipcss = desc[0];
        tp.ipcso = desc[1];
        tp.ipcse = (uint16_t)(desc[2] | desc[3] << 8);
        tp.tucss = desc[4];
        tp.tucso = desc[5];
        tp.tucse = (uint16_t)(desc[6] | desc[7] << 8);
        tp.paylen = lower & 0xfffff;
        tp.hdr_len = desc[13];
        tp.mss = (uint16_t)(desc[14] | desc[15] << 8);
        tp.ip = (lower & TXD_IP) != 0;
        tp.tcp = (lower & TXD_TCP) != 0;
        tp.tse = (lower & TXD_TSE) != 0;
        tp.tso_frames = 0;
        if (tp.tucso == 0)
            tp.tucso = (uint8_t)(tp.tucss + (tp.tcp ? 16 : 6));
        return;
    }
    if (dext) {
        tp.sum_needed = (uint8_t)(upper >> 8);
        tp.cptse = (lower & TXD_TSE) != 0;
    } else {
        tp.cptse = 0;
    }
    if ((s->mac_reg[CTRL] & CTRL_VME) && (lower & TXD_VLE) && (tp.cptse || (lower & TXD_EOP))) {
        tp.vlan_needed = 1;
        put_be16(tp.vlan_header, s->mac_reg[VET]);
        put_be16(tp.vlan_header + 2, upper >> 16);
    }

    phys_addr_t addr = guest_addr(le32(desc) | (uint64_t)le32(desc + 4) << 32);
    uint32_t split = lower & 0xffff;
    if (tp.tse && tp.cptse) {
        uint32_t hdr = tp.hdr_len, msh = hdr + tp.mss;
        // A segment of 0 bytes, or larger than the buffer, cannot be built.
        if (msh == 0 || msh > TX_BUF || tp.size > msh) {
            if (split)
                tp.dropped = 1;
        } else {
            while (split) {
                uint32_t bytes = split;
                if (tp.size + bytes > msh)
                    bytes = msh - tp.size;
                dma_read(addr, tp.data + tp.size, (int)bytes);
                if (tp.size < hdr && tp.size + bytes >= hdr)
                    memcpy(tp.header, tp.data, hdr);
                tp.size += bytes;
                addr += bytes;
                split -= bytes;
                if (tp.size == msh) {
                    if (!tp.dropped)
                        e1000_tx_send_segment(s);
                    memmove(tp.data, tp.header, hdr);
                    tp.size = hdr;
                }
            }
        }
    } else if (!tp.tse && tp.cptse) {
        fprintf(stderr, "e1000: TCP segmentaion Error\n");
    } else if (tp.size + split > TX_BUF) {
        tp.dropped = 1;   // past the frame buffer: the frame goes nowhere
    } else {
        dma_read(addr, tp.data + tp.size, (int)split);
        tp.size += split;
    }

    if (!(lower & TXD_EOP))
        return;
    if (!(tp.tse && tp.cptse && tp.size < tp.hdr_len) && !tp.dropped)
        e1000_tx_send_segment(s);
    tp.tso_frames = 0;
    tp.sum_needed = 0;
    tp.vlan_needed = 0;
    tp.size = 0;
    tp.cptse = 0;
    tp.dropped = 0;
}

static void start_xmit(E1000Nic *s)
{
    uint32_t causes = ICR_TXQE;
    uint32_t ring = s->mac_reg[TDLEN] / 16;
    uint32_t start = s->mac_reg[TDH];
    phys_addr_t base = ring_base(s, TDBAL, TDBAH);
    // At most one pass over the ring, wherever head and tail point.
    for (uint32_t step = 0; ring && s->mac_reg[TDH] != s->mac_reg[TDT]; step++) {
        if (step >= ring) {
            fprintf(stderr, "e1000: TDH wraparound @%x, TDT %x, TDLEN %x\n", start, s->mac_reg[TDT],
                    s->mac_reg[TDLEN]);
            break;
        }
        phys_addr_t at = base + 16ull * s->mac_reg[TDH];
        uint8_t d[16];
        dma_read(at, d, 16);
        process_tx_desc(s, d);
        uint32_t lower = le32(d + 8);
        if (lower & (TXD_RS | TXD_RPS)) {
            uint8_t up[4];
            put_le32(up, (le32(d + 12) & ~0xfu) | 0x1);
            dma_write(at + 12, up, 4);
            causes |= ICR_TXDW;
        }
        if (++s->mac_reg[TDH] * 16 >= s->mac_reg[TDLEN])
            s->mac_reg[TDH] = 0;
        if (s->mac_reg[TDH] == start) {
            fprintf(stderr, "e1000: TDH wraparound @%x, TDT %x, TDLEN %x\n", start, s->mac_reg[TDT],
                    s->mac_reg[TDLEN]);
            break;
        }
    }
    e1000_raise_cause(s, causes);
}

// ---- Registers --------------------------------------------------------------------------

static uint32_t eecd_read(E1000Nic *s)
{
    E1000Microwire &m = s->eecd_state;
    uint32_t ret = m.old_eecd | EECD_GNT | EECD_PRES;
    if (!m.reading)
        return ret | EECD_DO;
    uint32_t word = (m.bitnum_out >> 4) & (EE_WORDS - 1);
    if ((s->eeprom_data[word] >> (15 - (m.bitnum_out & 15))) & 1)
        ret |= EECD_DO;
    return ret;
}

static void eecd_write(E1000Nic *s, uint32_t val)
{
    E1000Microwire &m = s->eecd_state;
    uint32_t oldval = m.old_eecd;
    m.old_eecd = val & 0x77;   // SK, CS, DI, FWE, REQ
    if (!((val ^ oldval) & EECD_SK))
        return;
    if (!(val & EECD_SK)) {
        m.bitnum_out++;
        return;
    }
    if (!(val & EECD_CS)) {
        m.val_in = 0;
        m.bitnum_in = 0;
        m.bitnum_out = 0;
        m.reading = 0;
        m.old_eecd = EECD_SK;   // no false edge afterwards
        return;
    }
    m.val_in = m.val_in << 1 | ((val & EECD_DI) ? 1 : 0);
    if (++m.bitnum_in == 9 && !m.reading) {
        m.bitnum_out = (uint16_t)((m.val_in & 0x3f) * 16 - 1);
        m.reading = ((m.val_in >> 6) & 7) == 6;
    }
}

static uint32_t eerd_read(E1000Nic *s)
{
    uint32_t v = s->mac_reg[EERD];
    if (!(v & EERD_START))
        return v;
    uint32_t index = v >> 8;
    if (index >= EE_WORDS)
        return (v & ~EERD_START) | EERD_DONE;
    return (uint32_t)s->eeprom_data[index] << 16 | (v & ~EERD_START) | EERD_DONE;
}

static void mdic_write(E1000Nic *s, uint32_t val)
{
    uint32_t data = val & 0xffff, reg = (val >> 16) & 0x1f;
    if (((val >> 21) & 0x1f) != 1) {
        val = s->mac_reg[MDIC] | MDIC_ERROR;
    } else if (val & MDIC_OP_READ) {
        if (!(phy_access[reg] & PHY_R))
            val |= MDIC_ERROR;
        else
            val = (val & 0xffff0000u) | s->phy_reg[reg];
    } else if (val & MDIC_OP_WRITE) {
        if (!(phy_access[reg] & PHY_W))
            val |= MDIC_ERROR;
        else
            s->phy_reg[reg] = (uint16_t)data;
    }
    s->mac_reg[MDIC] = val | MDIC_READY;
    e1000_raise_cause(s, ICR_MDAC);
}

static void rctl_write(E1000Nic *s, uint32_t val)
{
    static const uint32_t sizes[2][4] = {{2048, 1024, 512, 256}, {2048, 16384, 8192, 4096}};
    s->mac_reg[RCTL] = val;
    s->rxbuf_size = sizes[(val & RCTL_BSEX) ? 1 : 0][(val >> 16) & 3];
    s->rxbuf_min_shift = ((val >> 8) & 3) + 1;
}

enum RegKind : uint8_t {
    R_NONE, R_PLAIN, R_CLEAR, R_HIGH_CLEAR, R_ICR, R_EECD, R_EERD,
};
enum WriteKind : uint8_t {
    W_NONE, W_PLAIN, W_LEN, W_16, W_RDT, W_CTRL, W_EECD, W_MDIC, W_ICR, W_ICS, W_IMS, W_IMC,
    W_RCTL, W_TX,
};

struct RegTables {
    uint8_t read[NREGS];
    uint8_t write[NREGS];
    RegTables()
    {
        memset(read, R_NONE, sizeof read);
        memset(write, W_NONE, sizeof write);
        for (int r : {PBA, RCTL, TDH, TXDCTL, WUFC, TDT, CTRL, LEDCTL, MANC, MDIC, SWSM, STATUS, TORL,
                      TOTL, IMS, TCTL, RDH, RDT, VET, ICS})
            read[r] = R_PLAIN;
        for (int r = CRCERRS; r <= MPC; r++)
            read[r] = R_PLAIN;
        for (int r : {GPRC, GPTC, TPR, TPT})
            read[r] = R_CLEAR;
        read[TORH] = read[TOTH] = R_HIGH_CLEAR;
        read[ICR] = R_ICR;
        read[EECD] = R_EECD;
        read[EERD] = R_EERD;
        for (int r : {PBA, EERD, SWSM, WUFC, TDBAL, TDBAH, TXDCTL, RDBAH, RDBAL, LEDCTL, VET, MANC})
            write[r] = W_PLAIN;
        write[RDLEN] = write[TDLEN] = W_LEN;
        write[RDH] = write[TDH] = W_16;
        write[RDT] = W_RDT;
        write[CTRL] = W_CTRL;
        write[EECD] = W_EECD;
        write[MDIC] = W_MDIC;
        write[ICR] = W_ICR;
        write[ICS] = W_ICS;
        write[IMS] = W_IMS;
        write[IMC] = W_IMC;
        write[RCTL] = W_RCTL;
        write[TCTL] = write[TDT] = W_TX;
        for (int r = 0; r < 128; r++) {
            read[MTA + r] = read[VFTA + r] = R_PLAIN;
            write[MTA + r] = write[VFTA + r] = W_PLAIN;
        }
        for (int r = 0; r < 32; r++) {
            read[RA + r] = R_PLAIN;
            write[RA + r] = W_PLAIN;
        }
    }
};
static const RegTables reg_tables;

static uint32_t reg_read(E1000Nic *s, uint32_t index)
{
    if (index >= NREGS)
        return 0;
    uint32_t v = s->mac_reg[index];
    switch (reg_tables.read[index]) {
    case R_PLAIN:
        return v;
    case R_CLEAR:
        s->mac_reg[index] = 0;
        return v;
    case R_HIGH_CLEAR:   // TORH, TOTH: the pair restarts
        s->mac_reg[index] = s->mac_reg[index - 1] = 0;
        return v;
    case R_ICR:
        set_interrupt_cause(s, 0);
        irq_line_set(s->dev.irq[0], 0);
        return v;
    case R_EECD:
        return eecd_read(s);
    case R_EERD:
        return eerd_read(s);
    default:
        return 0;
    }
}

static void reg_write(E1000Nic *s, uint32_t index, uint32_t val)
{
    if (index >= NREGS)
        return;
    switch (reg_tables.write[index]) {
    case W_PLAIN: s->mac_reg[index] = val; break;
    case W_LEN: s->mac_reg[index] = val & 0x000fff80; break;
    case W_16: s->mac_reg[index] = val & 0xffff; break;
    case W_RDT:
        s->mac_reg[RDT] = val & 0xffff;
        s->check_rxov = 0;
        break;
    case W_CTRL: s->mac_reg[CTRL] = val & ~CTRL_RST; break;
    case W_EECD: eecd_write(s, val); break;
    case W_MDIC: mdic_write(s, val); break;
    case W_ICR: set_interrupt_cause(s, s->mac_reg[ICR] & ~val); break;
    case W_ICS: e1000_raise_cause(s, val); break;
    case W_IMS:
        s->mac_reg[IMS] |= val;
        set_interrupt_cause(s, s->mac_reg[ICR]);
        break;
    case W_IMC:
        s->mac_reg[IMS] &= ~val;
        set_interrupt_cause(s, s->mac_reg[ICR]);
        break;
    case W_RCTL: rctl_write(s, val); break;
    case W_TX:   // e1000_tx_kick
        s->mac_reg[index] = val;
        s->mac_reg[TDT] &= 0xffff;
        if (s->mac_reg[TCTL] & TCTL_EN)
            start_xmit(s);
        break;
    default: break;
    }
}

static uint32_t reg_index(phys_addr_t addr) { return (uint32_t)(addr & 0x1ffff) >> 2; }
static unsigned byte_shift(phys_addr_t addr) { return 8 * (unsigned)(addr & 3); }

static uint32_t mmio_readl(void *o, phys_addr_t a) { return reg_read((E1000Nic *)o, reg_index(a)); }
static uint32_t mmio_readw(void *o, phys_addr_t a)
{
    return (reg_read((E1000Nic *)o, reg_index(a)) >> byte_shift(a)) & 0xffff;
}
static uint32_t mmio_readb(void *o, phys_addr_t a)
{
    return (reg_read((E1000Nic *)o, reg_index(a)) >> byte_shift(a)) & 0xff;
}
static void mmio_writel(void *o, phys_addr_t a, uint32_t v) { reg_write((E1000Nic *)o, reg_index(a), v); }
static void mmio_writew(void *o, phys_addr_t a, uint32_t v)
{
    reg_write((E1000Nic *)o, reg_index(a), (v & 0xffff) << byte_shift(a));
}
static void mmio_writeb(void *o, phys_addr_t a, uint32_t v)
{
    reg_write((E1000Nic *)o, reg_index(a), (v & 0xff) << byte_shift(a));
}

static void e1000_mmio_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    map_physical_range(addr, 0x20000, (uint32_t)((E1000Nic *)d)->mmio_slot, 0);
}

// The I/O window decodes nothing.
static void e1000_ioport_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type) {}

// ---- Saved state ------------------------------------------------------------------------

static const int saved_regs[] = {
    CTRL, EECD, EERD, GPRC, GPTC, ICR, ICS, IMC, IMS, LEDCTL, MANC, MDIC, MPC, PBA, RCTL, RDBAH,
    RDBAL, RDH, RDLEN, RDT, STATUS, SWSM, TCTL, TDBAH, TDBAL, TDH, TDLEN, TDT, TORH, TORL, TOTH,
    TOTL, TPR, TPT, TXDCTL, WUFC, VET,
};
static_assert(std::size(saved_regs) == 37);

// One walk for both directions, after the PCI block and the ignored word.
static void e1000_walk(StateStream *f, E1000Nic *s, bool save)
{
    auto w8 = [&](uint8_t *v) { if (save) stream_put_byte(f, *v); else *v = (uint8_t)stream_get_byte(f); };
    auto w16 = [&](uint16_t *v) { if (save) stream_put_be16(f, *v); else *v = (uint16_t)stream_get_be16(f); };
    auto w32 = [&](uint32_t *v) { if (save) stream_put_be32(f, *v); else *v = stream_get_be32(f); };
    auto wbuf = [&](uint8_t *p, int n) { if (save) stream_put_buffer(f, p, n); else stream_get_buffer(f, p, n); };
    E1000TxContext &tp = s->tx;
    w32(&s->rxbuf_size);
    w32(&s->rxbuf_min_shift);
    w32(&s->eecd_state.val_in);
    w16(&s->eecd_state.bitnum_in);
    w16(&s->eecd_state.bitnum_out);
    w16(&s->eecd_state.reading);
    w32(&s->eecd_state.old_eecd);
    w8(&tp.ipcss); w8(&tp.ipcso); w16(&tp.ipcse);
    w8(&tp.tucss); w8(&tp.tucso); w16(&tp.tucse);
    w32(&tp.paylen); w8(&tp.hdr_len); w16(&tp.mss);
    uint16_t size = (uint16_t)tp.size;
    w16(&size);
    tp.size = size;
    w16(&tp.tso_frames); w8(&tp.sum_needed); w8(&tp.ip); w8(&tp.tcp);
    wbuf(tp.header, sizeof tp.header);
    wbuf(tp.data, sizeof tp.data);
    for (auto &w : s->eeprom_data) w16(&w);
    for (auto &w : s->phy_reg) w16(&w);
    for (int r : saved_regs) w32(&s->mac_reg[r]);
    for (int i = 0; i < 32; i++) w32(&s->mac_reg[RA + i]);
    for (int i = 0; i < 128; i++) w32(&s->mac_reg[MTA + i]);
    for (int i = 0; i < 128; i++) w32(&s->mac_reg[VFTA + i]);
}

static void e1000_state_save(StateStream *f, void *opaque)
{
    E1000Nic *s = (E1000Nic *)opaque;
    pci_config_save(f, &s->dev);
    stream_put_be32(f, 0);
    e1000_walk(f, s, true);
}

static int e1000_state_load(StateStream *f, void *opaque, int version)
{
    E1000Nic *s = (E1000Nic *)opaque;
    if (version < 1 || version > 2)
        return -EINVAL;
    int ret = pci_config_load(f, &s->dev);
    if (ret < 0)
        return ret;
    if (version == 1)
        stream_get_be32(f);
    stream_get_be32(f);
    // Staged: a refused stream leaves the card as it was.
    const size_t off = offsetof(E1000Nic, mac_reg), len = sizeof(E1000Nic) - off;
    uint8_t *backup = new uint8_t[len];
    memcpy(backup, (uint8_t *)s + off, len);
    e1000_walk(f, s, false);
    bool size_ok = false;   // 0: RCTL not written since creation
    for (uint32_t v : {0u, 256u, 512u, 1024u, 2048u, 4096u, 8192u, 16384u})
        size_ok |= s->rxbuf_size == v;
    bool ok = !stream_has_error(f) && size_ok && s->rxbuf_min_shift >= 1 && s->rxbuf_min_shift <= 4;
    if (!ok)
        memcpy((uint8_t *)s + off, backup, len);
    delete[] backup;
    if (!ok)
        return -EINVAL;
    irq_line_set(s->dev.irq[0], (s->mac_reg[IMS] & s->mac_reg[ICR]) != 0);
    return 0;
}

// ---- Reset and creation -----------------------------------------------------------------

static void e1000_reset_state(void *opaque)
{
    E1000Nic *s = (E1000Nic *)opaque;
    memcpy(s->phy_reg, phy_reset_values, sizeof s->phy_reg);
    memset(s->mac_reg, 0, sizeof s->mac_reg);
    s->mac_reg[CTRL] = 0x00140240;
    s->mac_reg[STATUS] = 0x80080783;
    s->mac_reg[LEDCTL] = 0x00000602;
    s->mac_reg[PBA] = 0x00100030;
    s->mac_reg[MANC] = 0x00222300;
    s->rxbuf_min_shift = 1;
    memset(&s->tx, 0, sizeof s->tx);
}

static void e1000_cleanup(NetClient *nc)
{
    unregister_state_section("e1000", nc->opaque);
}

static int e1000_unregister(PciFunction *d)
{
    reset_handler_remove(e1000_reset_state, d);
    release_io_slot(((E1000Nic *)d)->mmio_slot);
    return 0;
}

static int e1000_pci_init(PciFunction *d)
{
    E1000Nic *s = (E1000Nic *)d;
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x8086);
    pci_config_set_u16(d, PCI_DEVICE_ID, 0x100e);
    pci_config_set_u16(d, PCI_COMMAND, 0x0407);
    pci_config_set_u16(d, PCI_STATUS, 0x0010);
    d->config[PCI_REVISION_ID] = 0x03;
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0200);
    d->config[PCI_CACHE_LINE_SIZE] = 0x10;
    d->config[PCI_INTERRUPT_PIN] = 1;
    IoMemReadFn *const reads[3] = {mmio_readb, mmio_readw, mmio_readl};
    IoMemWriteFn *const writes[3] = {mmio_writeb, mmio_writew, mmio_writel};
    s->mmio_slot = register_io_slot(reads, writes, s);
    d->unregister = e1000_unregister;
    pci_declare_bar(d, 0, 0x20000, 0, e1000_mmio_map);
    pci_declare_bar(d, 1, 0x40, PCI_BAR_SPACE_IO, e1000_ioport_map);

    uint8_t mac[6];
    vdev_copy_mac(&d->qdev, mac);
    memcpy(s->eeprom_data, eeprom_template, sizeof s->eeprom_data);
    uint16_t sum = 0;
    for (int i = 0; i < 3; i++)
        s->eeprom_data[i] = (uint16_t)(mac[2 * i] | mac[2 * i + 1] << 8);
    for (int i = 0; i < EE_WORDS - 1; i++)
        sum = (uint16_t)(sum + s->eeprom_data[i]);
    s->eeprom_data[EE_WORDS - 1] = (uint16_t)(0xbaba - sum);

    s->nc = vdev_attach_nic_client(&d->qdev, e1000_can_receive, e1000_rx_frame, nullptr, e1000_cleanup, s);
    s->nc->link_changed = e1000_link_changed;
    nic_info_str_set(s->nc, mac);
    register_state_section("e1000", -1, 2, e1000_state_save, e1000_state_load, s);
    reset_handler_add(e1000_reset_state, s);
    e1000_reset_state(s);
    return 0;
}

static PciDeviceDescriptor e1000_kinds[] = {
    {.vdev = {.name = "e1000", .size = sizeof(E1000Nic)}, .init = e1000_pci_init},
    {},
};

void e1000_register(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    pci_register_descriptors(e1000_kinds);
}
