// Realtek RTL8139C+: classic receive ring and four transmit slots, C+
// descriptor rings with checksum offload and large send, 93C46 EEPROM,
// PHY registers, tally counters and loopback.
#include "hw/nic/rtl8139.h"

#include <zlib.h>

#include <cerrno>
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
#include "runtime/main_loop.h"

// Emulates the network card by turning guest register accesses into DMA and frame traffic. Port
// and memory accesses land in the same byte, word and long handlers, which update Rtl8139Regs and
// start transmits directly inside the guest's write. Frames from the network enter through
// rtl8139_receive, pass the address filter and are copied either to the classic ring or to a C+
// descriptor; in loopback, transmitted frames take that same path. Both directions record events
// in IntrStatus, and rtl8139_irq_update must follow a change to it or IntrMask so the interrupt
// line matches. Reset, save and load work on the same register block, while the packet being
// gathered from C+ descriptors lives outside it in Rtl8139Nic.
enum {
    RTL_MIN_FRAME = 60,
    CPLUS_TX_CAP = 65536,   // a packet collected past this without LS is dropped
    EE_WORDS = 64,
};
// BUFE is not kept in bChipCmdState; it is worked out from the ring pointers when the command
// register is read.
enum {
    ISR_ROK = 0x01, ISR_TOK = 0x04, ISR_RXOVW = 0x10,
    CMD_RST = 0x10, CMD_RXENB = 0x08, CMD_TXENB = 0x04, CMD_BUFE = 0x01,
    CPCMD_TX = 0x01, CPCMD_RX = 0x02,
    RCR_AAP = 0x01, RCR_APM = 0x02, RCR_AM = 0x04, RCR_AB = 0x08, RCR_WRAP = 0x80,
    TSD_OWN = 0x2000, TSD_TUN = 0x4000, TSD_TOK = 0x8000,
};
// The fixed uint32_t base keeps bit 31 unsigned, so masks such as ~(CP_OWN | 0x1fffu) stay plain
// 32-bit arithmetic.
enum : uint32_t {
    TSD_TABT = 0x40000000u,
    CP_OWN = 1u << 31, CP_EOR = 1u << 30, CP_FS = 1u << 29, CP_LS = 1u << 28,
    CP_LGSEN = 1u << 27, CP_IPCS = 1u << 18, CP_UDPCS = 1u << 17, CP_TCPCS = 1u << 16,
};

// Counters are kept in host form. rtl8139_tally_dump and rtl_walk_tally each write them field by
// field, so the guest layout and the saved layout do not depend on this struct's padding.
struct RtlTally {
    uint64_t TxOk, RxOk, TxERR;
    uint32_t RxERR;
    uint16_t MissPkt, FAE;
    uint32_t Tx1Col, TxMCol;
    uint64_t RxOkPhy, RxOkBrd;
    uint32_t RxOkMul;
    uint16_t TxAbt, TxUndrn;
};

// State of the serial EEPROM between two writes of its wires. tick counts clock edges within the
// current phase, input gathers bits shifted in, and output holds the word being shifted out.
struct RtlEeprom {
    uint16_t contents[EE_WORDS];
    int32_t mode;
    int32_t tick;
    uint8_t address;
    uint16_t input;
    uint16_t output;
    uint8_t eecs, eesk, eedi, eedo;
};
// These numbers go into the saved state through mode, and rtl8139_load checks them against the
// first and last entry, so existing values must not be renumbered.
enum { EE_IDLE = 0, EE_WAIT_START = 1, EE_COMMAND = 2, EE_READ = 3, EE_WRITE = 4, EE_WRITE_ALL = 5 };

// All the guest-visible state. It is plain data with no pointers, which lets rtl8139_load fill a
// copy and assign it back in one step.
struct Rtl8139Regs {
    uint8_t phys[8];
    uint8_t mult[8];
    // Holds the status of the four classic slots. Once cplus_enabled is set, words 0 and 1 instead
    // give the low and high half of the tally dump address.
    uint32_t TxStatus[4];
    // Buffer addresses of the four classic slots; in C+ mode words 0 and 1 are the low and high
    // half of the transmit ring's base.
    uint32_t TxAddr[4];
    uint32_t RxBuf;
    uint32_t RxBufferSize;
    // RxBufPtr is where the guest has read up to and RxBufAddr is where the device writes next.
    // Both are offsets into the ring, not addresses, and equal values mean an empty ring.
    uint32_t RxBufPtr;
    uint32_t RxBufAddr;
    uint16_t IntrStatus, IntrMask;
    uint32_t TxConfig, RxConfig, RxMissed;
    uint16_t CSCR;
    uint8_t Cfg9346, Config0, Config1, Config3, Config4, Config5;
    uint8_t clock_enabled;
    uint8_t bChipCmdState;
    uint16_t MultiIntr, BasicModeCtrl, BasicModeStatus, NWayAdvert, NWayLPAR, NWayExpansion, CpCmd;
    uint8_t TxThresh;
    uint32_t currTxDesc;
    uint32_t currCPlusRxDesc, currCPlusTxDesc;
    uint32_t RxRingAddrLO, RxRingAddrHI;
    RtlEeprom eeprom;
    uint32_t TCTR, TimerInt;
    int64_t TCTR_base;
    RtlTally tally;
    // Set by a write to the C+ command register, whatever the value, and cleared by reset. It
    // decides how writes to TxStatus are understood.
    int32_t cplus_enabled;
};

struct Rtl8139Nic {
    PciFunction dev;   // must stay first
    Rtl8139Regs r;
    NetClient *vc;
    // The configured address, which reset copies into phys and the EEPROM. The guest can change
    // phys, but no register write reaches this copy.
    uint8_t conf_mac[6];
    int io_slot;
    // Gathers one C+ packet from its descriptors. It is allocated on first use with CPLUS_TX_CAP
    // bytes and freed in rtl8139_cleanup.
    uint8_t *cplus_txbuffer;
    int cplus_txbuffer_len;
    // Bytes gathered so far. The value CPLUS_TX_CAP + 1 marks a packet being skipped, since adding
    // even a zero length to it still exceeds the cap.
    int cplus_txbuffer_offset;
};
// PCI callbacks receive a PciFunction pointer and cast it straight to Rtl8139Nic, which works only
// while dev sits at offset zero.
static_assert(offsetof(Rtl8139Nic, dev) == 0);

// The high halves of 64-bit guest addresses reach no memory on a 32-bit guest.
static phys_addr_t rtl_addr(uint32_t lo, uint32_t hi)
{
#if VEXA_TARGET_BITS == 32
    (void)hi;
    return lo;
#else
    return (phys_addr_t)hi << 32 | lo;
#endif
}

// The last argument of phys_memory_access selects the direction: 0 copies guest memory into buf, 1
// copies buf out to the guest.
static void dma_read(phys_addr_t a, void *buf, int len) { phys_memory_access(a, buf, len, 0); }
static void dma_write(phys_addr_t a, const void *buf, int len)
{
    phys_memory_access(a, const_cast<void *>(buf), len, 1);
}
// The top byte is widened to uint32_t before the shift, because a byte of 0x80 or more shifted by
// 24 would not fit a signed int.
static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}

// Derives the line's level from status and mask instead of tracking it, so calling it again
// without a change does no harm.
static void rtl8139_irq_update(Rtl8139Nic *s)
{
    irq_line_set(s->dev.irq[0], (s->r.IntrStatus & s->r.IntrMask) != 0);
}

// Serves the machine's reset handler, device creation and the guest's own reset command. It needs
// conf_mac filled in first, because the station address and the EEPROM words are rebuilt from it.
static void rtl8139_reset_state(void *opaque)
{
    Rtl8139Nic *s = (Rtl8139Nic *)opaque;
    Rtl8139Regs &r = s->r;
    memcpy(r.phys, s->conf_mac, 6);
    r.IntrStatus = r.IntrMask = 0;
    rtl8139_irq_update(s);
    r.eeprom.contents[0] = 0x8129;
    r.eeprom.contents[1] = 0x10ec;
    r.eeprom.contents[2] = 0x8139;
    // Words 7 to 9 hold the address with the first byte of each pair in the low half:
    // 52:54:00:12:34:56 becomes 0x5452, 0x1200, 0x5634.
    for (int i = 0; i < 3; i++)
        r.eeprom.contents[7 + i] = (uint16_t)(s->conf_mac[2 * i] | s->conf_mac[2 * i + 1] << 8);
    // OWN set means the device is done with the slot, so after reset nothing is sent until the
    // guest writes a status with that bit clear.
    for (auto &t : r.TxStatus)
        t = TSD_OWN;
    r.currTxDesc = 0;
    r.currCPlusRxDesc = r.currCPlusTxDesc = 0;
    r.RxRingAddrLO = r.RxRingAddrHI = 0;
    r.RxBuf = 0;
    r.RxBufferSize = 8192;
    r.RxBufPtr = r.RxBufAddr = 0;
    r.TxConfig = 0x74800000;
    r.clock_enabled = 1;
    r.bChipCmdState = CMD_RST;
    r.Config0 = 0;
    r.Config1 = 0x0c;
    r.Config3 = 0x01;
    r.Config5 = 0;
    r.CSCR = 0x0340;
    r.CpCmd = 0;
    r.cplus_enabled = 0;
    r.BasicModeCtrl = 0x1000;
    r.BasicModeStatus = 0x782d;
    r.NWayAdvert = 0x05e1;
    r.NWayLPAR = 0x05e1;
    r.NWayExpansion = 0x0001;
    r.TCTR = r.TimerInt = 0;
    r.TCTR_base = 0;
    r.tally = RtlTally{};
}

// ---- Receive ---------------------------------------------------------------------------

static uint32_t rtl_rx_free(const Rtl8139Regs &r)
{
    return (r.RxBufferSize + r.RxBufPtr - r.RxBufAddr) % r.RxBufferSize;
}

// Only the classic ring can hold traffic back here. With the receiver off or in C+ mode it answers
// yes and leaves the decision to rtl8139_rx_frame. 1514 is the largest ordinary Ethernet frame
// without its checksum.
static int rtl8139_can_receive(NetClient *nc)
{
    Rtl8139Nic *s = (Rtl8139Nic *)nc->opaque;
    if (!s->r.clock_enabled || !(s->r.bChipCmdState & CMD_RXENB) || (s->r.CpCmd & CPCMD_RX))
        return 1;
    uint32_t avail = rtl_rx_free(s->r);
    return avail == 0 || avail >= 1514;
}

// Appends n bytes at RxBufAddr and moves it on. The caller has already checked the room, and it
// brings RxBufAddr back below the ring size after the last piece.
static void rtl_ring_write(Rtl8139Nic *s, const void *buf, uint32_t n)
{
    Rtl8139Regs &r = s->r;
    const uint8_t *p = (const uint8_t *)buf;
    if (r.RxBufAddr + n > r.RxBufferSize) {
        uint32_t wrapped = (r.RxBufAddr + n) % r.RxBufferSize;
        // With RCR_WRAP set, a ring smaller than 64K lets the frame run on past its end in one
        // piece; otherwise the tail goes to the start of the ring. For size 8192, position 8190
        // and n 4, wrapped is 2, so two bytes go at the end and two at offset 0.
        if (wrapped && (r.RxBufferSize == 65536 || !(r.RxConfig & RCR_WRAP))) {
            uint32_t first = n - wrapped;
            dma_write((phys_addr_t)r.RxBuf + r.RxBufAddr, p, (int)first);
            dma_write(r.RxBuf, p + first, (int)wrapped);
            r.RxBufAddr = wrapped;
            return;
        }
    }
    dma_write((phys_addr_t)r.RxBuf + r.RxBufAddr, p, (int)n);
    r.RxBufAddr += n;
}

// Runs the Ethernet CRC over the destination address, low bit of each byte first, and uses the top
// six bits of the result to pick one of 64 filter bits.
static bool rtl_mar_hit(const uint8_t *mult, const uint8_t *dst)
{
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < 6; i++) {
        uint8_t b = dst[i];
        for (int bit = 0; bit < 8; bit++, b >>= 1) {
            uint32_t carry = ((crc >> 31) ^ b) & 1;
            crc <<= 1;
            if (carry)
                crc = (crc ^ 0x04c11db6) | carry;
        }
    }
    // The index is split into byte and bit: 43 selects mult[5], bit 3. Different addresses can
    // share a bit, so a hit does not prove the guest asked for this exact group.
    uint32_t index = crc >> 26;
    return mult[index >> 3] & (1 << (index & 7));
}

// Returns -1 when the receiver is off and the original size_ otherwise, even for a frame that was
// filtered out or found no room, so such frames count as consumed. With do_interrupt 0 the status
// bit for a good frame is still set, but the caller has to refresh the line.
static int rtl8139_rx_frame(Rtl8139Nic *s, const uint8_t *buf, int size_, int do_interrupt)
{
    Rtl8139Regs &r = s->r;
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (!r.clock_enabled || !(r.bChipCmdState & CMD_RXENB))
        return -1;
    uint8_t padded[RTL_MIN_FRAME];
    uint32_t size = (uint32_t)(size_ < 0 ? 0 : size_);
    if (size < RTL_MIN_FRAME) {
        // Pad first so the filter never reads past a short frame.
        memcpy(padded, buf, size);
        memset(padded + size, 0, RTL_MIN_FRAME - size);
        buf = padded;
        size = RTL_MIN_FRAME;
    }
    uint16_t header;
    // Accept-all is tested first, so in that mode broadcast and multicast frames carry no
    // address-kind bits and do not touch the per-kind counters.
    if (r.RxConfig & RCR_AAP) {
        header = 0x0001;
    } else if (!memcmp(buf, broadcast, 6)) {
        if (!(r.RxConfig & RCR_AB)) {
            r.tally.RxERR++;
            return size_;
        }
        header = 0x2001;
        r.tally.RxOkBrd++;
    } else if (buf[0] & 1) {
        if (!(r.RxConfig & RCR_AM) || !rtl_mar_hit(r.mult, buf)) {
            r.tally.RxERR++;
            return size_;
        }
        header = 0x8001;
        r.tally.RxOkMul++;
    } else if ((r.RxConfig & RCR_APM) && !memcmp(buf, r.phys, 6)) {
        header = 0x4001;
        r.tally.RxOkPhy++;
    } else {
        r.tally.RxERR++;
        return size_;
    }

    uint8_t crc[4];
    // Computed after padding, so it covers the zero bytes the guest will see. Stored low byte
    // first, zlib's CRC-32 matches the order of an Ethernet frame check sequence.
    put_le32(crc, (uint32_t)crc32(0, buf, size));
    if (r.CpCmd & CPCMD_RX) {
        phys_addr_t desc = rtl_addr(r.RxRingAddrLO, r.RxRingAddrHI) + 16ull * r.currCPlusRxDesc;
        uint8_t d[16];
        dma_read(desc, d, 16);
        uint32_t rxdw0 = le32(d), rxdw1 = le32(d + 4);
        // The descriptor must belong to the device and its 13-bit buffer size must hold the frame
        // plus the four CRC bytes: a 60-byte frame needs at least 64. Otherwise the frame is
        // counted as missed and the descriptor is left as it was.
        if (!(rxdw0 & CP_OWN) || (rxdw0 & 0x1fff) < size + 4) {
            r.IntrStatus |= ISR_RXOVW;
            r.RxMissed++;
            r.tally.RxERR++;
            r.tally.MissPkt++;
            rtl8139_irq_update(s);
            return size_;
        }
        phys_addr_t rx_addr = rtl_addr(le32(d + 8), le32(d + 12));
        dma_write(rx_addr, buf, (int)size);
        dma_write(rx_addr + size, crc, 4);
        // Translates the classic header's address kind into the matching descriptor bits; an
        // accept-all frame gets none.
        uint32_t kind = header == 0x2001 ? 0x01000000u : header == 0x4001 ? 0x02000000u
                        : header == 0x8001 ? 0x04000000u : 0;
        uint32_t eor = rxdw0 & CP_EOR;
        // The buffer size field is replaced by the received length, and the end-of-ring bit
        // survives because only OWN and the low 13 bits are cleared. Both FS and LS are set as a
        // frame never spans descriptors here.
        rxdw0 = (rxdw0 & ~(CP_OWN | 0x1fffu)) | CP_FS | CP_LS | kind | (size + 4);
        rxdw1 &= ~0x10000u;
        put_le32(d, rxdw0);
        put_le32(d + 4, rxdw1);
        // Written after the frame data, so a guest that sees OWN cleared finds the contents in
        // place. Only the first 8 bytes go back, leaving the buffer address untouched.
        dma_write(desc, d, 8);
        r.tally.RxOk++;
        r.currCPlusRxDesc = eor ? 0 : r.currCPlusRxDesc + 1;
    } else {
        uint32_t avail = rtl_rx_free(r);
        // An empty ring reads as no room counted; a frame longer than the
        // whole ring would be written beyond it.
        if ((avail != 0 && size + 8 >= avail) || size + 8 > r.RxBufferSize) {
            r.IntrStatus |= ISR_RXOVW;
            r.RxMissed++;
            rtl8139_irq_update(s);
            return size_;
        }
        uint8_t hdr[4];
        // Status sits in the low half and the length, CRC included, in the high half: a 60-byte
        // frame to the station address gives 0x00404001.
        put_le32(hdr, header | (size + 4) << 16);
        rtl_ring_write(s, hdr, 4);
        rtl_ring_write(s, buf, size);
        rtl_ring_write(s, crc, 4);
        // Each record starts on a 4-byte boundary, so 69 bytes written from offset 0 move the
        // position to 72. The modulo also brings back a position that ran past the end of the
        // ring.
        r.RxBufAddr = ((r.RxBufAddr + 3) & ~3u) % r.RxBufferSize;
    }
    r.IntrStatus |= ISR_ROK;
    if (do_interrupt)
        rtl8139_irq_update(s);
    return size_;
}

static int rtl8139_receive(NetClient *nc, const uint8_t *buf, int size)
{
    return rtl8139_rx_frame((Rtl8139Nic *)nc->opaque, buf, size, 1);
}

// ---- Transmit --------------------------------------------------------------------------

static void rtl8139_send_frame(Rtl8139Nic *s, const uint8_t *buf, int size, int do_interrupt)
{
    if ((s->r.TxConfig & 0x60000) == 0x60000)
        rtl8139_rx_frame(s, buf, size, do_interrupt);
    else
        vlan_send_frame(s->vc, buf, size);
}

// Sends at most one slot per call, namely the one currTxDesc points at, so slots go out in
// rotation. The guest hands a slot over by writing its status with OWN clear.
static void rtl8139_c_transmit(Rtl8139Nic *s)
{
    Rtl8139Regs &r = s->r;
    uint32_t n = r.currTxDesc & 3;
    if (!(r.bChipCmdState & CMD_TXENB) || (r.TxStatus[n] & TSD_OWN))
        return;
    int len = (int)(r.TxStatus[n] & 0x1fff);
    // The length is masked to 13 bits, at most 8191, so this buffer holds any slot.
    uint8_t buf[0x2000];
    dma_read(r.TxAddr[n], buf, len);
    // Marks the slot finished while keeping its length: a slot started with 0x003c reads back as
    // 0xa03c.
    r.TxStatus[n] |= TSD_OWN | TSD_TOK;
    if (len)
        rtl8139_send_frame(s, buf, len, 1);
    r.IntrStatus |= ISR_TOK;
    rtl8139_irq_update(s);
    r.currTxDesc = (n + 1) & 3;
}

// Adds the carries back into the low 16 bits until none remain, then inverts. For 0x2ddf0 the fold
// gives 0xddf2 and the result is 0x220d.
static uint16_t csum_fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

// Adds big-endian 16-bit words without folding. An odd last byte counts as the high half of a
// word, so a span that is followed by another must have an even length. An IP payload is below
// 64K, and that many words cannot overflow the 32-bit sum.
static uint32_t csum_add(uint32_t sum, const uint8_t *p, int len)
{
    for (int i = 0; i + 1 < len; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (len & 1)
        sum += (uint32_t)p[len - 1] << 8;
    return sum;
}

static void put_be16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// TCP/UDP checksum of the IP payload at l4 (len bytes) with the pseudo-header
// of the IP header ip.
static uint16_t l4_checksum(const uint8_t *ip, const uint8_t *l4, int len, uint8_t proto)
{
    // Bytes 12 to 19 of the IP header are the source and destination address. Protocol and length
    // come as arguments, so a stale length in that header does not matter.
    uint32_t sum = csum_add(0, ip + 12, 8);
    sum += proto;
    sum += (uint32_t)len;
    return csum_fold(csum_add(sum, l4, len));
}

static void ip_header_checksum(uint8_t *ip, int h)
{
    // The field is itself part of the summed header, so it has to be zero during the sum.
    ip[10] = ip[11] = 0;
    put_be16(ip + 10, csum_fold(csum_add(0, ip, h)));
}

// Checksum offload and large send of a finished packet. Returns true when
// segmentation sent it already. Every offset comes from the guest's headers,
// so each is checked against the packet's size first.
static bool rtl_cplus_offload(Rtl8139Nic *s, uint8_t *pkt, int size, uint32_t txdw0)
{
    if (!(txdw0 & (CP_TCPCS | CP_UDPCS | CP_IPCS | CP_LGSEN)) || size < 14 + 20)
        return false;
    if (be16(pkt + 12) != 0x0800 || (pkt[14] >> 4) != 4)
        return false;
    uint8_t *ip = pkt + 14;
    // The header length is a 4-bit count of 32-bit words, so h is at most 60. This bound is what
    // the 60-byte header copies below rely on.
    int h = (ip[0] & 0xf) * 4;
    if (h < 20 || h > size - 14)
        return false;
    if (txdw0 & CP_IPCS)
        ip_header_checksum(ip, h);
    // The IP length is used in place of the frame size, so Ethernet padding after the packet stays
    // out of the checksum and the segments.
    int ip_total = be16(ip + 2);
    if (ip_total < h || ip_total > size - 14)
        return false;
    uint8_t proto = ip[9];
    uint8_t *l4 = ip + h;
    int payload = ip_total - h;
    if ((txdw0 & CP_LGSEN) && proto == 6) {
        if (payload < 20)
            return false;
        int t = (l4[12] >> 4) * 4;
        if (t < 20 || t > payload)
            return false;
        int data_len = payload - t;
        // Each segment fills a 1500-byte IP packet: with two 20-byte headers that leaves 1460 data
        // bytes. 3000 bytes go out as 1460, 1460 and 80, with sequence numbers advanced by 0, 1460
        // and 2920 and the IP identification by 0, 1 and 2.
        int chunk = 1500 - h - t;
        if (chunk <= 0)
            return false;
        uint8_t saved_ip[60];
        memcpy(saved_ip, ip, (size_t)h);
        uint8_t tcp_hdr[60];
        memcpy(tcp_hdr, l4, (size_t)t);
        const uint8_t *data = l4 + t;
        uint32_t seq = (uint32_t)be16(tcp_hdr + 4) << 16 | be16(tcp_hdr + 6);
        uint16_t ident = be16(saved_ip + 4);
        uint8_t frame[14 + 60 + 60 + 1500];
        for (int off = 0; off < data_len; off += chunk) {
            int n = data_len - off < chunk ? data_len - off : chunk;
            bool last = off + n >= data_len;
            memcpy(frame, pkt, 14);
            uint8_t *fip = frame + 14, *ftcp = fip + h;
            memcpy(fip, saved_ip, (size_t)h);
            memcpy(ftcp, tcp_hdr, (size_t)t);
            put_be16(ftcp + 4, (uint16_t)(seq >> 16));
            put_be16(ftcp + 6, (uint16_t)seq);
            if (!last)
                ftcp[13] &= (uint8_t)~0x09;   // PSH, FIN only on the last
            memcpy(ftcp + t, data + off, (size_t)n);
            ftcp[16] = ftcp[17] = 0;
            // Computed once sequence number, flags and data are final, over this segment's own TCP
            // length.
            put_be16(ftcp + 16, l4_checksum(saved_ip, ftcp, t + n, 6));
            put_be16(fip + 2, (uint16_t)(h + t + n));
            put_be16(fip + 4, (uint16_t)(ident + off / chunk));
            // Must follow the length and identification updates, since both fields are covered by
            // the header checksum.
            ip_header_checksum(fip, h);
            // Passes 0 for the interrupt so a looped-back large send does not update the line for
            // each segment; rtl8139_cplus_transmit does it once at the end.
            rtl8139_send_frame(s, frame, 14 + h + t + n, 0);
            seq += (uint32_t)n;
        }
        return true;
    }
    // The checksum sits at byte 16 of a TCP header and byte 6 of a UDP header. -1 means the
    // request and the protocol do not match, and the packet goes out as it is.
    int field = (txdw0 & CP_TCPCS) && proto == 6 ? 16 : (txdw0 & CP_UDPCS) && proto == 17 ? 6 : -1;
    if (field >= 0 && payload >= field + 2) {
        l4[field] = l4[field + 1] = 0;
        put_be16(l4 + field, l4_checksum(ip, l4, payload, proto));
    }
    return false;
}

// Walks the descriptor ring from currCPlusTxDesc until it meets one the guest still owns.
// Descriptors without LS only add to the buffer, so a packet may be completed by a later call,
// with cplus_txbuffer_offset carrying the progress.
static void rtl8139_cplus_transmit(Rtl8139Nic *s)
{
    Rtl8139Regs &r = s->r;
    int taken = 0;
    while ((r.bChipCmdState & CMD_TXENB) && (r.CpCmd & CPCMD_TX)) {
        phys_addr_t desc = rtl_addr(r.TxAddr[0], r.TxAddr[1]) + 16ull * r.currCPlusTxDesc;
        uint8_t d[16];
        dma_read(desc, d, 16);
        uint32_t txdw0 = le32(d);
        if (!(txdw0 & CP_OWN))
            break;
        taken++;
        // A first-segment descriptor discards whatever was gathered before it, which also ends the
        // skipping of an oversized packet.
        if (txdw0 & CP_FS)
            s->cplus_txbuffer_offset = 0;
        int len = (int)(txdw0 & 0xffff);
        bool abort = s->cplus_txbuffer_offset + len > CPLUS_TX_CAP;
        if (!abort && !s->cplus_txbuffer) {
            s->cplus_txbuffer = (uint8_t *)mem_alloc_zeroed(CPLUS_TX_CAP);
            s->cplus_txbuffer_len = CPLUS_TX_CAP;
        }
        if (!abort) {
            dma_read(rtl_addr(le32(d + 8), le32(d + 12)), s->cplus_txbuffer + s->cplus_txbuffer_offset,
                     len);
            s->cplus_txbuffer_offset += len;
        }
        // The index returns to 0 at the end-of-ring bit or after descriptor 63, whichever comes
        // first, so it stays within 0 to 63, the range rtl8139_load accepts.
        r.currCPlusTxDesc = (txdw0 & CP_EOR) || r.currCPlusTxDesc >= 63 ? 0 : r.currCPlusTxDesc + 1;
        // Hands the descriptor back by clearing OWN, along with bits 20 to 23 and 25. This happens
        // for aborted descriptors too, so the guest gets its whole ring back.
        put_le32(d, txdw0 & ~(CP_OWN | 0x02f00000u));
        dma_write(desc, d, 4);
        if (abort) {
            // The rest of an oversized packet is skipped up to its next start.
            r.tally.TxERR++;
            r.tally.TxAbt++;
            s->cplus_txbuffer_offset = CPLUS_TX_CAP + 1;
            continue;
        }
        if (!(txdw0 & CP_LS))
            continue;
        int size = s->cplus_txbuffer_offset;
        s->cplus_txbuffer_offset = 0;
        bool segmented = rtl_cplus_offload(s, s->cplus_txbuffer, size, txdw0);
        r.tally.TxOk++;
        if (!segmented)   // the segments went out already; no empty frame after them
            rtl8139_send_frame(s, s->cplus_txbuffer, size, 1);
    }
    // One interrupt covers all descriptors handled in this call, and a poll that found nothing
    // raises none.
    if (taken) {
        r.IntrStatus |= ISR_TOK;
        rtl8139_irq_update(s);
    }
}

// Writes the counters as a 64-byte little-endian block at fixed offsets, whatever the host's byte
// order. The address comes from TxStatus words 0 and 1, with the low six bits of word 0 dropped
// because they carry the command.
static void rtl8139_tally_dump(Rtl8139Nic *s)
{
    const RtlTally &t = s->r.tally;
    uint8_t b[64];
    auto put = [&](int off, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            b[off + i] = (uint8_t)(v >> (8 * i));
    };
    put(0, t.TxOk, 8); put(8, t.RxOk, 8); put(16, t.TxERR, 8); put(24, t.RxERR, 4);
    put(28, t.MissPkt, 2); put(30, t.FAE, 2); put(32, t.Tx1Col, 4); put(36, t.TxMCol, 4);
    put(40, t.RxOkPhy, 8); put(48, t.RxOkBrd, 8); put(56, t.RxOkMul, 4); put(60, t.TxAbt, 2);
    put(62, t.TxUndrn, 2);
    dma_write(rtl_addr(s->r.TxStatus[0] & ~0x3fu, s->r.TxStatus[1]), b, 64);
}

// ---- 93C46 EEPROM ------------------------------------------------------------------------

static void rtl_eeprom_wires(RtlEeprom *e, int eecs, int eesk, int eedi)
{
    int rise_cs = !e->eecs && eecs, rise_sk = !e->eesk && eesk;
    e->eecs = (uint8_t)eecs;
    e->eesk = (uint8_t)eesk;
    e->eedi = (uint8_t)eedi;
    if (rise_cs) {
        e->tick = 0;
        e->input = 0;
        e->output = 0;
        e->mode = EE_WAIT_START;
    }
    if (!eecs || !rise_sk)
        return;
    e->tick++;
    switch (e->mode) {
    case EE_WAIT_START:
        if (eedi) {
            e->mode = EE_COMMAND;
            e->tick = 0;
            e->input = 0;
        }
        break;
    case EE_COMMAND:
        e->input = (uint16_t)(e->input << 1 | (eedi & 1));
        // After the start bit come two opcode bits and six address bits. An input of 0x87 is
        // opcode 0x80, read, with address 7, the first word of the station address.
        if (e->tick == 8) {
            e->address = e->input & 0x3f;
            switch (e->input & 0xc0) {
            case 0x80:
                e->output = e->contents[e->address];
                // The data line goes low before the first data bit; the 16 bits of the word then
                // follow from the highest down, one per clock.
                e->eedo = 0;
                e->tick = 0;
                e->mode = EE_READ;
                break;
            case 0x40:
                e->input = 0;
                e->tick = 0;
                e->mode = EE_IDLE;
                break;
            default:
                e->mode = EE_IDLE;
                break;
            }
        }
        break;
    case EE_READ:
        e->eedo = (e->output >> 15) & 1;
        e->output = (uint16_t)(e->output << 1);
        if (e->tick == 16) {
            e->mode = EE_WAIT_START;
            e->input = 0;
            e->tick = 0;
        }
        break;
    case EE_WRITE:
    case EE_WRITE_ALL:
        e->input = (uint16_t)(e->input << 1 | (eedi & 1));
        if (e->tick == 16) {
            if (e->mode == EE_WRITE) {
                e->contents[e->address & 0x3f] = e->input;
                e->mode = EE_IDLE;
            } else {
                for (auto &w : e->contents)
                    w = e->input;
                e->mode = EE_WAIT_START;
            }
        }
        break;
    default:
        break;
    }
}

// ---- Registers -------------------------------------------------------------------------

static bool rtl_config_writable(const Rtl8139Regs &r) { return (r.Cfg9346 & 0xc0) != 0; }

// Also the fallback for wider accesses, which are split into bytes. The low eight address bits
// select the register, and an address without a case is ignored.
static void rtl_write_byte(Rtl8139Nic *s, uint32_t addr, uint32_t val)
{
    Rtl8139Regs &r = s->r;
    addr &= 0xff;
    val &= 0xff;
    switch (addr) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
        r.phys[addr] = (uint8_t)val;
        break;
    case 0x08: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f:
        r.mult[addr - 8] = (uint8_t)val;
        break;
    case 0x37:
        if (val & CMD_RST)
            rtl8139_reset_state(s);
        // Enabling a direction rewinds its C+ ring to descriptor 0, even if it was enabled before.
        if (val & CMD_RXENB)
            r.currCPlusRxDesc = 0;
        if (val & CMD_TXENB)
            r.currCPlusTxDesc = 0;
        // 0xe3 clears the reset and both enable bits before the enables are taken from val, so the
        // reset bit reads back as zero once the command is done.
        r.bChipCmdState = (uint8_t)((r.bChipCmdState & 0xe3) | (val & 0x0c));
        break;
    case 0x40:
        if (r.bChipCmdState & CMD_TXENB)
            r.TxConfig = ((r.TxConfig & ~0xffu) | val) & 0x030f07f0;
        break;
    case 0x50:
        // Only the mode bits and the three input wires come from the guest. Bit 0, the EEPROM's
        // data output, is filled in when the register is read.
        val = (val & 0xce) | (r.Cfg9346 & 0x31);
        if ((val & 0xc0) == 0x80)
            rtl_eeprom_wires(&r.eeprom, (val >> 3) & 1, (val >> 2) & 1, (val >> 1) & 1);
        else if ((val & 0xc0) == 0x40) {
            rtl8139_reset_state(s);
            r.Cfg9346 = 0;
        }
        r.Cfg9346 = (uint8_t)val;
        break;
    case 0x51:
        if (rtl_config_writable(r))
            r.Config0 = (uint8_t)((val & 0x07) | (r.Config0 & 0xf8));
        break;
    case 0x52:
        if (rtl_config_writable(r))
            r.Config1 = (uint8_t)((val & 0xf3) | (r.Config1 & 0x0c));
        break;
    case 0x59:
        if (rtl_config_writable(r))
            r.Config3 = (uint8_t)((val & 0x70) | (r.Config3 & 0x8f));
        break;
    case 0x5a:
        if (rtl_config_writable(r))
            r.Config4 = (uint8_t)((val & 0xf5) | (r.Config4 & 0x0a));
        break;
    case 0x5b:
        // The letters R and H start and stop the clock. While it is stopped, rtl8139_rx_frame
        // refuses frames.
        if (val == 'R')
            r.clock_enabled = 1;
        else if (val == 'H')
            r.clock_enabled = 0;
        break;
    case 0xd8:
        r.Config5 = (uint8_t)((val & 0x7f) | (r.Config5 & 0x80));
        break;
    case 0xd9:
        // Bit 6 asks the device to look at the transmit ring. The packets are sent before this
        // register write returns.
        if ((val & 0x40) && (r.bChipCmdState & CMD_TXENB) && (r.CpCmd & CPCMD_TX))
            rtl8139_cplus_transmit(s);
        break;
    case 0xec:
        r.TxThresh = (uint8_t)val;
        break;
    default:
        break;
    }
}

static uint32_t rtl_read_byte(Rtl8139Nic *s, uint32_t addr)
{
    Rtl8139Regs &r = s->r;
    addr &= 0xff;
    switch (addr) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
        return r.phys[addr];
    case 0x08: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f:
        return r.mult[addr - 8];
    case 0x37:
        // Reset leaves both ring pointers at 0, so the buffer-empty bit reads as set until a frame
        // has been stored.
        return r.bChipCmdState | (rtl_rx_free(r) == 0 ? CMD_BUFE : 0);
    case 0x43:
        return r.TxConfig >> 24;
    case 0x50: {
        uint32_t v = r.Cfg9346;
        if ((v & 0xc0) == 0x80)
            v = (v & ~1u) | (r.eeprom.eecs ? r.eeprom.eedo : 0);
        return v;
    }
    case 0x51: return r.Config0;
    case 0x52: return r.Config1;
    case 0x58: return 0xd0;
    case 0x59: return r.Config3;
    case 0x5a: return r.Config4;
    case 0x5b: return r.clock_enabled;
    case 0x5e: return 0x20;
    case 0xd8: return r.Config5;
    case 0xec: return r.TxThresh;
    default: return 0;
    }
}

// Gathers the four slots' states into one word, four bits per kind. After reset it reads 0x000f,
// and once slot 0 has been sent, 0x100f.
static uint32_t rtl_tsad(const Rtl8139Regs &r)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        v |= (r.TxStatus[i] & TSD_TOK) ? 1u << (12 + i) : 0;
        v |= (r.TxStatus[i] & TSD_TUN) ? 1u << (8 + i) : 0;
        v |= (r.TxStatus[i] & TSD_TABT) ? 1u << (4 + i) : 0;
        v |= (r.TxStatus[i] & TSD_OWN) ? 1u << i : 0;
    }
    return v;
}

static uint32_t rtl_read_word(Rtl8139Nic *s, uint32_t addr)
{
    Rtl8139Regs &r = s->r;
    addr &= 0xff;
    switch (addr) {
    // The guest keeps this register 16 below the real read position. Position 0 therefore reads as
    // 0xfff0, and writing 0xfff0 gives (0xfff0 + 16) % 8192 = 0.
    case 0x38: return (r.RxBufPtr - 16) & 0xffff;
    case 0x3a: return r.RxBufAddr & 0xffff;
    case 0x3c: return r.IntrMask;
    case 0x3e: return r.IntrStatus;
    case 0x5c: return r.MultiIntr;
    case 0x60: return rtl_tsad(r);
    case 0x62: return r.BasicModeCtrl;
    case 0x64: return r.BasicModeStatus;
    case 0x66: return r.NWayAdvert;
    case 0x68: return r.NWayLPAR;
    case 0x6a: return r.NWayExpansion;
    case 0x74: return r.CSCR;
    case 0xe0: return r.CpCmd;
    case 0xe2: return 0;
    default: return rtl_read_byte(s, addr) | rtl_read_byte(s, addr + 1) << 8;
    }
}

static void rtl_write_word(Rtl8139Nic *s, uint32_t addr, uint32_t val)
{
    Rtl8139Regs &r = s->r;
    addr &= 0xff;
    val &= 0xffff;
    switch (addr) {
    case 0x38:
        r.RxBufPtr = (val + 16) % r.RxBufferSize;
        break;
    case 0x3c:
        r.IntrMask = (uint16_t)((val & 0xe1ff) | (r.IntrMask & 0x1e00));
        // Unmasking a bit that is already pending raises the line at once, and masking the last
        // pending one lowers it.
        rtl8139_irq_update(s);
        break;
    case 0x3e: {
        uint16_t old = r.IntrStatus;
        // The line is dropped before the remaining bits are put back, so events still pending give
        // a fresh rising edge. Writing a 1 clears a bit: status 0x0005 with 0x0001 written leaves
        // 0x0004.
        r.IntrStatus = 0;
        rtl8139_irq_update(s);
        r.IntrStatus = (uint16_t)((old & ~val & 0xe1ff) | (old & 0x1e00));
        rtl8139_irq_update(s);
        break;
    }
    case 0x5c: r.MultiIntr = (uint16_t)((r.MultiIntr & 0xf000) | (val & 0x0fff)); break;
    case 0x62: r.BasicModeCtrl = (uint16_t)((val & 0x8200) | (r.BasicModeCtrl & 0x7dff)); break;
    case 0x64: r.BasicModeStatus = (uint16_t)((val & 0x00c0) | (r.BasicModeStatus & 0xff3f)); break;
    case 0x66: r.NWayAdvert = (uint16_t)val; break;
    case 0x68: break;
    case 0x6a: r.NWayExpansion = (uint16_t)val; break;
    case 0xe0:
        // Any write here, even of zero, switches TxStatus to its C+ meaning, and classic slots no
        // longer start until a reset.
        r.cplus_enabled = 1;
        r.CpCmd = (uint16_t)((val & 0x007b) | (r.CpCmd & 0xff84));
        break;
    case 0xe2: break;
    default:
        rtl_write_byte(s, addr, val & 0xff);
        rtl_write_byte(s, addr + 1, val >> 8);
        break;
    }
}

static uint32_t rtl_read_long(Rtl8139Nic *s, uint32_t addr)
{
    Rtl8139Regs &r = s->r;
    addr &= 0xff;
    switch (addr) {
    case 0x10: case 0x14: case 0x18: case 0x1c: return r.TxStatus[(addr - 0x10) / 4];
    case 0x20: case 0x24: case 0x28: case 0x2c: return r.TxAddr[(addr - 0x20) / 4];
    case 0x30: return r.RxBuf;
    case 0x40: return r.TxConfig;
    case 0x44: return r.RxConfig;
    case 0x48: return r.TCTR;
    case 0x4c: return r.RxMissed;
    case 0x54: return r.TimerInt;
    case 0xe4: return r.RxRingAddrLO;
    case 0xe8: return r.RxRingAddrHI;
    default:
        return rtl_read_byte(s, addr) | rtl_read_byte(s, addr + 1) << 8 |
               rtl_read_byte(s, addr + 2) << 16 | rtl_read_byte(s, addr + 3) << 24;
    }
}

static void rtl_write_long(Rtl8139Nic *s, uint32_t addr, uint32_t val)
{
    Rtl8139Regs &r = s->r;
    addr &= 0xff;
    switch (addr) {
    case 0x10: case 0x14: case 0x18: case 0x1c: {
        uint32_t n = (addr - 0x10) / 4;
        if (r.cplus_enabled) {
            r.TxStatus[n] = val;
            // Bit 3 requests the tally dump, which runs at once and takes its high address half
            // from TxStatus[1], so the guest has to write that word first. The bit is cleared
            // afterwards to show the dump is complete.
            if (n == 0 && (val & 0x08)) {
                rtl8139_tally_dump(s);
                r.TxStatus[0] &= ~0x08u;
            }
        } else {
            // The mask keeps OWN as the guest wrote it but drops TUN, TOK and TABT, so results of
            // the previous send vanish when the slot is reused.
            r.TxStatus[n] = (val & 0x003f3fff) | (r.TxStatus[n] & 0x00c00000);
            rtl8139_c_transmit(s);
        }
        break;
    }
    case 0x20: case 0x24: case 0x28: case 0x2c: r.TxAddr[(addr - 0x20) / 4] = val; break;
    case 0x30: r.RxBuf = val; break;
    case 0x40:
        if (r.bChipCmdState & CMD_TXENB)
            r.TxConfig = (val & 0x030f07f0) | (r.TxConfig & 0xfcf0f80f);
        break;
    case 0x44:
        r.RxConfig = (val & 0x0f03ffbf) | (r.RxConfig & 0xf0fc0040);
        // Bits 11 and 12 choose 8K, 16K, 32K or 64K. Both pointers restart at 0, since an old
        // position could lie beyond the end of a smaller ring.
        r.RxBufferSize = 8192u << ((r.RxConfig >> 11) & 3);
        r.RxBufPtr = r.RxBufAddr = 0;
        break;
    case 0x48:
        r.TCTR = 0;
        r.TCTR_base = vexa_read_clock(virtual_clock);
        break;
    case 0x4c: r.RxMissed = 0; break;
    case 0x54: r.TimerInt = val; break;
    case 0xe4: r.RxRingAddrLO = val; break;
    case 0xe8: r.RxRingAddrHI = val; break;
    default:
        for (int i = 0; i < 4; i++)
            rtl_write_byte(s, addr + (uint32_t)i, (val >> (8 * i)) & 0xff);
        break;
    }
}

// These adapters only recover the device pointer. Passing the full port or memory address is fine,
// because the handlers keep just its low eight bits and the register window is 256 bytes.
static uint32_t rtl_io_readb(void *o, uint32_t a) { return rtl_read_byte((Rtl8139Nic *)o, a); }
static uint32_t rtl_io_readw(void *o, uint32_t a) { return rtl_read_word((Rtl8139Nic *)o, a); }
static uint32_t rtl_io_readl(void *o, uint32_t a) { return rtl_read_long((Rtl8139Nic *)o, a); }
static void rtl_io_writeb(void *o, uint32_t a, uint32_t v) { rtl_write_byte((Rtl8139Nic *)o, a, v); }
static void rtl_io_writew(void *o, uint32_t a, uint32_t v) { rtl_write_word((Rtl8139Nic *)o, a, v); }
static void rtl_io_writel(void *o, uint32_t a, uint32_t v) { rtl_write_long((Rtl8139Nic *)o, a, v); }
static uint32_t rtl_mm_readb(void *o, phys_addr_t a) { return rtl_read_byte((Rtl8139Nic *)o, (uint32_t)a); }
static uint32_t rtl_mm_readw(void *o, phys_addr_t a) { return rtl_read_word((Rtl8139Nic *)o, (uint32_t)a); }
static uint32_t rtl_mm_readl(void *o, phys_addr_t a) { return rtl_read_long((Rtl8139Nic *)o, (uint32_t)a); }
static void rtl_mm_writeb(void *o, phys_addr_t a, uint32_t v) { rtl_write_byte((Rtl8139Nic *)o, (uint32_t)a, v); }
static void rtl_mm_writew(void *o, phys_addr_t a, uint32_t v) { rtl_write_word((Rtl8139Nic *)o, (uint32_t)a, v); }
static void rtl_mm_writel(void *o, phys_addr_t a, uint32_t v) { rtl_write_long((Rtl8139Nic *)o, (uint32_t)a, v); }

// Registers one handler per access width, with 1 << i giving 1, 2 and 4 bytes. d can serve as the
// handlers' device pointer because dev is the first member.
static void rtl8139_io_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    IoPortReadFn *reads[3] = {rtl_io_readb, rtl_io_readw, rtl_io_readl};
    IoPortWriteFn *writes[3] = {rtl_io_writeb, rtl_io_writew, rtl_io_writel};
    for (int i = 0; i < 3; i++) {
        pci_bar_ioport_read(d, region, addr, 0x100, 1 << i, reads[i], d);
        pci_bar_ioport_write(d, region, addr, 0x100, 1 << i, writes[i], d);
    }
}

static void rtl8139_mmio_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    // Uses the slot obtained in rtl8139_pci_init, so that registration has to come before the BAR
    // can be mapped.
    map_physical_range(addr, 0x100, (uint32_t)((Rtl8139Nic *)d)->io_slot, 0);
}

// ---- Saved state --------------------------------------------------------------------------

static void rtl_walk_tally(StateStream *f, RtlTally *t, bool save)
{
    auto w64 = [&](uint64_t *v) { if (save) stream_put_be64(f, *v); else *v = stream_get_be64(f); };
    auto w32 = [&](uint32_t *v) { if (save) stream_put_be32(f, *v); else *v = stream_get_be32(f); };
    auto w16 = [&](uint16_t *v) { if (save) stream_put_be16(f, *v); else *v = (uint16_t)stream_get_be16(f); };
    w64(&t->TxOk); w64(&t->RxOk); w64(&t->TxERR); w32(&t->RxERR); w16(&t->MissPkt); w16(&t->FAE);
    w32(&t->Tx1Col); w32(&t->TxMCol); w64(&t->RxOkPhy); w64(&t->RxOkBrd); w32(&t->RxOkMul);
    w16(&t->TxAbt); w16(&t->TxUndrn);
}

// One walk for both directions keeps save and load in the same order.
static void rtl_walk(StateStream *f, Rtl8139Nic *s, Rtl8139Regs &r, int version, bool save)
{
    auto w8 = [&](uint8_t *v) { if (save) stream_put_byte(f, *v); else *v = (uint8_t)stream_get_byte(f); };
    auto w16 = [&](uint16_t *v) { if (save) stream_put_be16(f, *v); else *v = (uint16_t)stream_get_be16(f); };
    auto w32 = [&](uint32_t *v) { if (save) stream_put_be32(f, *v); else *v = stream_get_be32(f); };
    auto wbuf = [&](uint8_t *p, int n) { if (save) stream_put_buffer(f, p, n); else stream_get_buffer(f, p, n); };
    wbuf(r.phys, 6);
    wbuf(r.mult, 8);
    for (auto &v : r.TxStatus) w32(&v);
    for (auto &v : r.TxAddr) w32(&v);
    w32(&r.RxBuf); w32(&r.RxBufferSize); w32(&r.RxBufPtr); w32(&r.RxBufAddr);
    w16(&r.IntrStatus); w16(&r.IntrMask);
    w32(&r.TxConfig); w32(&r.RxConfig); w32(&r.RxMissed); w16(&r.CSCR);
    w8(&r.Cfg9346); w8(&r.Config0); w8(&r.Config1); w8(&r.Config3); w8(&r.Config4); w8(&r.Config5);
    w8(&r.clock_enabled); w8(&r.bChipCmdState);
    w16(&r.MultiIntr); w16(&r.BasicModeCtrl); w16(&r.BasicModeStatus); w16(&r.NWayAdvert);
    w16(&r.NWayLPAR); w16(&r.NWayExpansion); w16(&r.CpCmd); w8(&r.TxThresh);
    // These three values only hold their place in the stream. On load they are read into locals
    // and dropped, as the I/O slot belongs to the running process.
    uint32_t zero = 0, slot = (uint32_t)s->io_slot;
    uint8_t mac[6];
    memcpy(mac, s->conf_mac, 6);
    w32(&zero);
    wbuf(mac, 6);   // the configured MAC stays the command line's
    w32(&slot);
    w32(&r.currTxDesc); w32(&r.currCPlusRxDesc); w32(&r.currCPlusTxDesc);
    w32(&r.RxRingAddrLO); w32(&r.RxRingAddrHI);
    for (auto &v : r.eeprom.contents) w16(&v);
    w32((uint32_t *)&r.eeprom.mode); w32((uint32_t *)&r.eeprom.tick); w8(&r.eeprom.address);
    w16(&r.eeprom.input); w16(&r.eeprom.output);
    w8(&r.eeprom.eecs); w8(&r.eeprom.eesk); w8(&r.eeprom.eedi); w8(&r.eeprom.eedo);
    if (version >= 2) {
        w32(&r.TCTR); w32(&r.TimerInt);
        uint64_t base = (uint64_t)r.TCTR_base;
        if (save) stream_put_be64(f, base); else base = stream_get_be64(f);
        r.TCTR_base = (int64_t)base;
        rtl_walk_tally(f, &r.tally, save);
    } else {
        r.TCTR = r.TimerInt = 0;
        r.TCTR_base = 0;
        r.tally = RtlTally{};
    }
    if (version >= 4)
        w32((uint32_t *)&r.cplus_enabled);
    else
        r.cplus_enabled = r.CpCmd != 0;
}

static void rtl8139_save(StateStream *f, void *opaque)
{
    Rtl8139Nic *s = (Rtl8139Nic *)opaque;
    pci_config_save(f, &s->dev);
    // The 4 must agree with the version given to register_state_section and the highest one
    // rtl8139_load accepts.
    rtl_walk(f, s, s->r, 4, true);
}

static int rtl8139_load(StateStream *f, void *opaque, int version)
{
    Rtl8139Nic *s = (Rtl8139Nic *)opaque;
    if (version < 1 || version > 4)
        return -EINVAL;
    if (version >= 3) {
        int ret = pci_config_load(f, &s->dev);
        if (ret < 0)
            return ret;
    }
    Rtl8139Regs t = s->r;   // staged: a refused stream changes nothing
    rtl_walk(f, s, t, version, false);
    if (stream_has_error(f))
        return -EINVAL;
    // The ring size is the divisor in the pointer arithmetic, so a zero from a stream would cause
    // a division by zero. Only sizes the RxConfig register can produce are accepted.
    bool size_ok = t.RxBufferSize == 8192 || t.RxBufferSize == 16384 || t.RxBufferSize == 32768 ||
                   t.RxBufferSize == 65536;
    // The C+ receive index runs on until the guest's end-of-ring bit, so any
    // value can be saved; it only picks a guest address.
    if (!size_ok || t.RxBufPtr >= t.RxBufferSize || t.RxBufAddr >= t.RxBufferSize ||
        t.currTxDesc > 3 || t.currCPlusTxDesc > 63 ||
        t.eeprom.address >= EE_WORDS || t.eeprom.mode < EE_IDLE || t.eeprom.mode > EE_WRITE_ALL)
        return -EINVAL;
    s->r = t;
    // A partly gathered packet is not part of the stream, so gathering starts again from an empty
    // buffer.
    s->cplus_txbuffer_offset = 0;
    // The line's level is not taken from the register block but worked out again from the loaded
    // status and mask.
    rtl8139_irq_update(s);
    return 0;
}

// ---- Creation -------------------------------------------------------------------------------

static void rtl8139_cleanup(NetClient *nc)
{
    Rtl8139Nic *s = (Rtl8139Nic *)nc->opaque;
    mem_free(s->cplus_txbuffer);
    s->cplus_txbuffer = nullptr;
    unregister_state_section("rtl8139", s);
}

static int rtl8139_unregister(PciFunction *d)
{
    // Registered with s but removed with d; both are the same address because dev is the first
    // member.
    reset_handler_remove(rtl8139_reset_state, d);
    release_io_slot(((Rtl8139Nic *)d)->io_slot);
    return 0;
}

static int rtl8139_pci_init(PciFunction *d)
{
    Rtl8139Nic *s = (Rtl8139Nic *)d;
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x10ec);
    pci_config_set_u16(d, PCI_DEVICE_ID, 0x8139);
    // Starts with I/O space and bus mastering enabled and memory space off.
    d->config[PCI_COMMAND] = 0x05;
    d->config[PCI_REVISION_ID] = 0x20;
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0200);
    d->config[PCI_HEADER_TYPE] = 0;
    d->config[PCI_CAPABILITY_LIST] = 0xdc;
    d->config[PCI_INTERRUPT_PIN] = 1;
    IoMemReadFn *const reads[3] = {rtl_mm_readb, rtl_mm_readw, rtl_mm_readl};
    IoMemWriteFn *const writes[3] = {rtl_mm_writeb, rtl_mm_writew, rtl_mm_writel};
    s->io_slot = register_io_slot(reads, writes, s);
    d->unregister = rtl8139_unregister;
    pci_declare_bar(d, 0, 0x100, PCI_BAR_SPACE_IO, rtl8139_io_map);
    pci_declare_bar(d, 1, 0x100, 0, rtl8139_mmio_map);
    // The address has to be copied before nic_info_str_set and the reset at the end, which both
    // use it.
    vdev_copy_mac(&d->qdev, s->conf_mac);
    s->vc = vdev_attach_nic_client(&d->qdev, rtl8139_can_receive, rtl8139_receive, nullptr,
                                   rtl8139_cleanup, s);
    nic_info_str_set(s->vc, s->conf_mac);
    register_state_section("rtl8139", -1, 4, rtl8139_save, rtl8139_load, s);
    reset_handler_add(rtl8139_reset_state, s);
    // Brings the registers to their power-on values at creation; among other things this sets
    // RxBufferSize, which must not be zero when the ring arithmetic runs.
    rtl8139_reset_state(s);
    return 0;
}

// size covers the whole Rtl8139Nic, since rtl8139_pci_init casts the PciFunction it is given to
// that type. The empty entry ends the table.
static PciDeviceDescriptor rtl8139_kinds[] = {
    {.vdev = {.name = "rtl8139", .size = sizeof(Rtl8139Nic)}, .init = rtl8139_pci_init},
    {},
};

void rtl8139_register(void)
{
    static bool done;
    // Repeated calls do nothing, so the table is registered once.
    if (done)
        return;
    done = true;
    pci_register_descriptors(rtl8139_kinds);
}
