// Intel 8255x (eepro100) Ethernet: System Control Block, command unit and
// receive unit walking lists in guest memory, MDI to a built-in PHY,
// statistics dump and the 64-word serial EEPROM with the station address.
#include "hw/nic/eepro100.h"

#include <cerrno>
#include <cstring>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/nic/eeprom93xx.h"
#include "hw/bus/irq.h"
#include "hw/bus/pci.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "net/net.h"
#include "runtime/main_loop.h"

// Emulates a PCI network card whose driver works it through a small register block and linked
// lists in guest memory. The memory and I/O windows both lead into the same reg_ functions, which
// store a written value in mem first and then act on it. A command byte runs its whole command
// list inside that register write, so transmission is finished when the write returns. Received
// frames come from the network layer into eepro100_receive, which fills guest descriptors. Both
// directions share the state bits in mem and signal through eepro100_interrupt, which works out
// the level of the interrupt line.
enum {
    FRAME_MAX = 1518,
    EEPROM_WORDS = 64,
    MEM_SIZE = 4096,
    STATS_BYTES = 84,
    // Blocks one command-unit run may execute: a list linked into a loop
    // without suspend or end-of-list must end.
    CU_RUN_MAX = 4096,
};

// SCB register file offsets.
enum {
    // SCB_STATUS and SCB_ACK are the low and high byte of one word, as are SCB_CMD and
    // SCB_INTMASK. A 16-bit write to either pair therefore has to reach the handlers of both
    // meanings, which reg_writew sees to.
    SCB_STATUS = 0x00, SCB_ACK = 0x01, SCB_CMD = 0x02, SCB_INTMASK = 0x03, SCB_POINTER = 0x04,
    SCB_PORT = 0x08, SCB_EEPROM = 0x0e, SCB_MDI = 0x10, SCB_1B = 0x1b, SCB_GENSTAT = 0x1d,
};

enum {
    INT_CX = 0x80, INT_FR = 0x40, INT_CNA = 0x20, INT_RNR = 0x10, INT_MDI = 0x08, INT_SWI = 0x04,
};
// The value goes into bits 6 and 7 of the SCB status byte, so it must stay below 4.
enum { CU_IDLE = 0, CU_SUSPENDED = 1, CU_ACTIVE = 2 };
// Stored in bits 2 to 5 of the status byte; RU_READY is the one state in which a frame is
// accepted.
enum { RU_IDLE = 0, RU_SUSPENDED = 1, RU_NO_RESOURCES = 2, RU_READY = 4 };
// Flags of the command word and the value for the status word of a block in guest memory. CB_EL
// and CB_SUSPEND are tested on receive descriptors too. STATUS_COMPLETE_OK joins two bits, 0x8000
// for complete and 0x2000 for OK.
enum : uint16_t {
    CB_CODE = 0x0007, CB_INT = 0x2000, CB_SUSPEND = 0x4000, CB_EL = 0x8000,
    STATUS_COMPLETE_OK = 0xa000,
};
enum : uint32_t { MDI_READY = 1u << 28, MDI_IE = 1u << 29 };

// Field order is relied on twice: the statistics dump copies the first 64 bytes as they lie here,
// and eepro100_walk indexes the 19 leading counters as one array. Inserting or moving a counter
// changes both the guest's view and the saved state.
struct Eepro100Stats {
    uint32_t tx_good_frames, tx_max_collisions, tx_late_collisions, tx_underruns, tx_lost_crs,
        tx_deferred, tx_single_collisions, tx_multiple_collisions, tx_total_collisions,
        rx_good_frames, rx_crc_errors, rx_alignment_errors, rx_resource_errors, rx_overrun_errors,
        rx_cdt_errors, rx_short_frame_errors, fc_xmt_pause, fc_rcv_pause, fc_rcv_unsupported;
    uint16_t xmt_tco_frames, rcv_tco_frames;
    uint32_t complete;
};
static_assert(sizeof(Eepro100Stats) == STATS_BYTES);

// The register bytes in mem hold what the guest reads back, while pointer, cu_offset, ru_offset
// and the like are the values the device works with. Fields that refer to host objects (nc,
// eeprom, mmio_slot, model) are not written to the saved state.
struct Eepro100State {
    // NE2000-shaped fields, kept only for the saved state.
    uint8_t rxcr, cmd;
    uint32_t start, stop;
    uint8_t boundary, tsr, tpsr;
    uint16_t tcnt, rcnt;
    uint32_t rsar;
    uint8_t rsr, isr, dcfg, imr;
    uint8_t phys[6];
    uint8_t curpag;
    uint8_t mult[8];             // multicast hash; only a loaded state fills it
    NetClient *nc;
    // Second copy of mem[SCB_ACK]. A guest write to that register overwrites the byte in mem
    // before the handler runs, so the pending bits must survive here.
    uint8_t scb_stat;            // pending interrupt bits
    // Must match the level last given to irq_line_set, because set_line skips the call when the
    // two agree.
    uint8_t int_stat;            // 1 while the line is raised
    uint32_t region[3];          // BAR bases
    uint8_t macaddr[6];
    uint32_t statcounter[19];    // saved, otherwise untouched
    uint16_t mdimem[32];         // PHY registers
    uint32_t device;             // variant code
    // Latched by a 32-bit write at SCB_POINTER; the commands that need an address take it from
    // here, so the guest writes it before the command.
    uint32_t pointer;            // SCB general pointer
    uint32_t cu_base, cu_offset;
    uint32_t ru_base, ru_offset;
    uint32_t statsaddr;
    Eepro100Stats statistics;
    uint8_t configuration[22];
    uint8_t mem[MEM_SIZE];       // SCB registers
    MicrowireEeprom *eeprom;
    int mmio_slot;
    const char *model;           // section name
};

struct Eepro100Nic {
    PciFunction dev;             // must stay first
    Eepro100State s;
};
// The callbacks cast PciFunction pointers and opaque pointers straight to Eepro100Nic, which works
// only at offset zero.
static_assert(offsetof(Eepro100Nic, dev) == 0);

// Entries past the listed ones are zero. mdi_write repeats the values of registers 0 and 1 for a
// PHY reset, so a change here has to be made there as well.
static const uint16_t phy_reset_values[32] = {
    0x3000, 0x780d, 0x02a8, 0x0154, 0x05e1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0003, 0, 0x0001,
};

static uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
// Builds the value byte by byte, so it depends on neither the host's byte order nor the alignment
// of p.
static uint32_t le32(const uint8_t *p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }
static void put_le16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
static void put_le32(uint8_t *p, uint32_t v) { put_le16(p, v); put_le16(p + 2, v >> 16); }

static void dma_read(uint32_t a, void *buf, int len) { phys_memory_access(a, buf, len, 0); }
static void dma_write(uint32_t a, const void *buf, int len)
{
    phys_memory_access(a, const_cast<void *>(buf), len, 1);
}
static void dma_put_le16(uint32_t a, uint32_t v)
{
    uint8_t b[2];
    put_le16(b, v);
    dma_write(a, b, 2);
}
static void dma_put_le32(uint32_t a, uint32_t v)
{
    uint8_t b[4];
    put_le32(b, v);
    dma_write(a, b, 4);
}

// Steps back from the embedded state to its device. The pointer must be the s member of a real
// Eepro100Nic; a free-standing Eepro100State, such as the staged one in eepro100_load, must not
// come here or to anything that calls set_line.
static Eepro100Nic *nic_of(Eepro100State *s) { return (Eepro100Nic *)((uint8_t *)s - offsetof(Eepro100Nic, s)); }

// Replaces bits 6 and 7 and keeps the receive unit's bits: CU_ACTIVE (2) gives 0x80.
static void set_cu_state(Eepro100State *s, int st) { s->mem[SCB_STATUS] = (uint8_t)((s->mem[SCB_STATUS] & 0x3f) | st << 6); }
static int ru_state(Eepro100State *s) { return (s->mem[SCB_STATUS] >> 2) & 0x0f; }
// Replaces bits 2 to 5 and keeps the command unit's bits: RU_READY (4) gives 0x10.
static void set_ru_state(Eepro100State *s, int st)
{
    s->mem[SCB_STATUS] = (uint8_t)((s->mem[SCB_STATUS] & 0xc3) | st << 2);
}

// ---- Interrupts -------------------------------------------------------------------------

static void set_line(Eepro100State *s, int level)
{
    if (s->int_stat == level)
        return;
    s->int_stat = (uint8_t)level;
    irq_line_set(nic_of(s)->dev.irq[0], level);
}

// Adds bits to the pending set and recomputes the line from the whole set, so a call with 0 just
// applies a changed mask. Mask bits 4 to 7 each block the pending bit at the same position, the
// low four pending bits cannot be blocked one by one, and mask bit 0 blocks everything. With 0x40
// pending and mask 0x40 the test gives 0x40 & 0xbf = 0 and the line is low; with mask 0 it is
// high.
static void eepro100_interrupt(Eepro100State *s, uint8_t bits)
{
    s->mem[SCB_ACK] |= bits;
    s->scb_stat = s->mem[SCB_ACK];
    uint8_t m = s->mem[SCB_INTMASK];
    set_line(s, (s->mem[SCB_ACK] & (uint8_t)(~m | 0x0f)) && !(m & 1));
}

// Writing a one clears that pending bit. With 0xa0 pending and 0x80 written, mem briefly holds
// 0x80, scb_stat becomes 0x20, and mem is set back to 0x20. The line drops here only once nothing
// is pending.
static void eepro100_acknowledge(Eepro100State *s, uint8_t v)
{
    s->scb_stat &= (uint8_t)~v;
    s->mem[SCB_ACK] = s->scb_stat;
    if (!s->scb_stat)
        set_line(s, 0);
}

// ---- Reset ------------------------------------------------------------------------------

static void nic_reset(Eepro100State *s)
{
    // The EEPROM contents are rebuilt from macaddr, two address bytes to a word with the first one
    // low: 02:00:00:00:00:01 gives words 0x0002, 0x0000, 0x0100.
    uint16_t *ee = eeprom93xx_data(s->eeprom);
    for (int i = 0; i < 3; i++)
        ee[i] = (uint16_t)(s->macaddr[2 * i] | s->macaddr[2 * i + 1] << 8);
    ee[10] = 0x4000;
    uint16_t sum = 0;
    for (int i = 0; i < EEPROM_WORDS - 1; i++)
        sum = (uint16_t)(sum + ee[i]);
    // Makes all 64 words add up to 0xbaba modulo 65536, the checksum drivers verify. It must be
    // computed after the other words are set. If the rest sums to 0x4102, the last word is 0x79b8.
    ee[EEPROM_WORDS - 1] = (uint16_t)(0xbaba - sum);
    // Zeroed registers also mean both units idle, nothing pending and an open interrupt mask.
    memset(s->mem, 0, sizeof s->mem);
    put_le32(s->mem + SCB_MDI, 0x00200000);   // PHY address 1
    memcpy(s->mdimem, phy_reset_values, sizeof s->mdimem);
}

static void eepro100_system_reset(void *opaque)
{
    Eepro100State *s = &((Eepro100Nic *)opaque)->s;
    // Comes first so that the interrupt controller sees the line fall; clearing the registers
    // alone would not tell it.
    set_line(s, 0);
    nic_reset(s);
}

// ---- Command unit -----------------------------------------------------------------------

static void dump_statistics(Eepro100State *s)
{
    uint8_t b[STATS_BYTES];
    memcpy(b, &s->statistics, STATS_BYTES);   // the host is little-endian like the dump
    // Sends only the first sixteen counters, up to rx_short_frame_errors at offset 60; the pause
    // and later fields stay out of guest memory.
    dma_write(s->statsaddr, b, 64);
    dma_put_le32(s->statsaddr + 0, s->statistics.tx_good_frames);
    dma_put_le32(s->statsaddr + 36, s->statistics.rx_good_frames);
    dma_put_le32(s->statsaddr + 48, s->statistics.rx_resource_errors);
    dma_put_le32(s->statsaddr + 60, s->statistics.rx_short_frame_errors);
}

// Appends up to n bytes from guest memory; the frame never grows past FRAME_MAX.
static void gather(uint8_t *buf, uint32_t *size, uint32_t addr, uint32_t n)
{
    // Relies on *size never exceeding FRAME_MAX, otherwise the unsigned subtraction would wrap.
    // With 1500 bytes gathered, a request for 100 is cut to 18; with a full buffer it becomes 0.
    if (n > FRAME_MAX - *size)
        n = FRAME_MAX - *size;
    dma_read(addr, buf + *size, (int)n);
    *size += n;
}

// Collects one frame from scattered guest buffers and hands it to the network. The block header
// holds the address of the descriptor array at byte 8, a 14-bit byte count at 12 and the number of
// descriptors at 15. A descriptor is 8 bytes: buffer address, length, and a flag word whose bit 0
// marks the last one.
static void transmit(Eepro100State *s, uint32_t cb)
{
    uint8_t head[16];
    dma_read(cb, head, 16);
    uint32_t tbd_array = le32(head + 8);
    uint32_t tcb_bytes = le16(head + 12) & 0x3fff;
    uint8_t tbd_count = head[15];
    uint8_t buf[FRAME_MAX];
    uint32_t size = 0;
    uint32_t tbd = cb + 16;
    // A TBD of 0 bytes adds nothing: the walk ends there, not after
    // running through memory.
    while (size < tcb_bytes && size < FRAME_MAX) {
        uint8_t d[8];
        dma_read(tbd, d, 8);
        tbd += 8;
        uint16_t n = le16(d + 4);
        if (!n)
            break;
        gather(buf, &size, le32(d), n);
    }
    // An all-ones array address means that there is no descriptor array to follow.
    if (tbd_array != 0xffffffffu) {
        uint8_t taken = 0;
        if (!(s->configuration[6] & 0x10)) {
            // Extended block: up to two TBDs follow the header.
            for (int i = 0; i < 2; i++) {
                uint8_t d[8];
                dma_read(tbd, d, 8);
                tbd += 8;
                gather(buf, &size, le32(d), le16(d + 4));
                if (le16(d + 6) & 1)
                    break;
                taken++;
            }
        }
        uint32_t a = tbd_array;
        // taken carries over from the loop above, so descriptors read there use up part of
        // tbd_count: with a count of 3 and two already taken, one is read from the array. Since
        // tbd_count is a byte, the walk is bounded and taken cannot wrap.
        while (taken < tbd_count) {
            uint8_t d[8];
            dma_read(a, d, 8);
            a += 8;
            taken++;
            gather(buf, &size, le32(d), le16(d + 4));
            if (le16(d + 6) & 1)
                break;
        }
    }
    vlan_send_frame(s->nc, buf, (int)size);
    s->statistics.tx_good_frames++;
}

// Runs blocks from cu_offset until one carries the end or suspend flag. Block addresses are
// offsets from cu_base: base 0x100000 and offset 0x40 give 0x100040.
static void run_command_list(Eepro100State *s)
{
    for (int n = 0; n < CU_RUN_MAX; n++) {
        uint32_t cb = s->cu_base + s->cu_offset;
        uint8_t head[8];
        dma_read(cb, head, 8);
        uint16_t status = le16(head), command = le16(head + 2);
        // Advanced before the block runs, so that a resume after a suspend goes on with the next
        // block and not the same one.
        s->cu_offset = le32(head + 4);
        switch (command & CB_CODE) {
        case 1:   // address set-up
            dma_read(cb + 8, s->macaddr, 6);
            break;
        case 2:   // configure
            dma_read(cb + 8, s->configuration, sizeof s->configuration);
            break;
        case 4:
            transmit(s, cb);
            break;
        default:   // no operation, multicast set-up, TDR
            break;
        }
        // Written after the block's work and before its interrupt, so a handler finds the block
        // already marked complete. Types without an action here are reported complete too, since
        // drivers wait for this mark.
        dma_put_le16(cb, status | STATUS_COMPLETE_OK);
        if (command & CB_INT)
            eepro100_interrupt(s, INT_CX);
        // Tested before the suspend flag, so a block with both leaves the unit idle.
        if (command & CB_EL) {
            set_cu_state(s, CU_IDLE);
            eepro100_interrupt(s, INT_CNA);
            return;
        }
        if (command & CB_SUSPEND) {
            set_cu_state(s, CU_SUSPENDED);
            eepro100_interrupt(s, INT_CNA);
            return;
        }
    }
    // Reached when the block limit runs out. The guest sees the same idle state and interrupt as
    // at the end of a list.
    set_cu_state(s, CU_IDLE);
    eepro100_interrupt(s, INT_CNA);
}

// One byte can carry a receive command in its low half and a command-unit command in its high
// half; both are carried out, the receive one first, and both use the same pointer.
static void scb_command(Eepro100State *s, uint8_t v)
{
    switch (v & 0x0f) {
    case 1:   // RU start
        set_ru_state(s, RU_READY);
        s->ru_offset = s->pointer;
        break;
    case 2:   // RU resume
        set_ru_state(s, RU_READY);
        break;
    case 6:   // RU load base
        s->ru_base = s->pointer;
        break;
    default:
        break;
    }
    switch (v & 0xf0) {
    case 0x10:   // CU start
        set_cu_state(s, CU_ACTIVE);
        s->cu_offset = s->pointer;
        run_command_list(s);
        break;
    // Keeps cu_offset, which the last run left at the block after the one that suspended.
    case 0x20:   // CU resume
        set_cu_state(s, CU_ACTIVE);
        run_command_list(s);
        break;
    case 0x40:
        s->statsaddr = s->pointer;
        break;
    case 0x50:
        dump_statistics(s);
        break;
    case 0x60:
        s->cu_base = s->pointer;
        break;
    case 0x70:
        dump_statistics(s);
        memset(&s->statistics, 0, sizeof s->statistics);
        break;
    default:
        break;
    }
    // Drivers poll this byte for zero to learn that the command was accepted. It is cleared after
    // the command has run, so the guest never reads a stale one.
    s->mem[SCB_CMD] = 0;
}

// ---- PORT and MDI -----------------------------------------------------------------------

static void port_write(Eepro100State *s, uint32_t v)
{
    // The low two bits select the function and the rest is an address, which must therefore be a
    // multiple of 4.
    uint32_t addr = v & ~3u;
    switch (v & 3) {
    case 0:   // software reset
    case 2:   // selective reset
        nic_reset(s);
        break;
    case 1: {   // self-test
        uint8_t r[8];
        dma_read(addr, r, 8);
        // Reports a finished self-test: a nonzero first word as signature and zero in the second
        // for no errors.
        put_le32(r, 0xffffffff);
        put_le32(r + 4, 0);
        dma_write(addr, r, 8);
        break;
    }
    default:
        break;
    }
}

// Carries out a PHY access at once. The value holds data in bits 0 to 15, the register in 16 to
// 20, the PHY address in 21 to 25 and the operation in 26 and 27, 1 for write and 2 for read.
// Writing 0x08210000 reads register 1 of PHY 1: 0x780d becomes 0x782d and the register then holds
// 0x1821782d. Another PHY address or a register above 6 leaves data zero and the ready bit clear.
static void mdi_write(Eepro100State *s, uint32_t v)
{
    uint16_t data = (uint16_t)v;
    unsigned reg = (v >> 16) & 0x1f, phy = (v >> 21) & 0x1f, op = (v >> 26) & 3;
    uint32_t result = v & 0xffff0000u;
    if (phy == 1 && (op == 1 || op == 2) && reg <= 6) {
        if (op == 2) {
            switch (reg) {
            case 0:
                if (data & 0x8000) {
                    s->mdimem[0] = 0x3000;
                    s->mdimem[1] = 0x780d;
                }
                break;
            case 1: s->mdimem[1] |= 0x0020; break;   // auto-negotiation complete
            case 5: s->mdimem[5] = 0x41fe; break;
            case 6: s->mdimem[6] = 0x0001; break;
            default: break;
            }
            data = s->mdimem[reg];
        } else {
            switch (reg) {
            case 0:
                if (data & 0x8000) {
                    s->mdimem[0] = 0x3000;
                    s->mdimem[1] = 0x780d;
                    // The stored value lacks bit 15, so the reset bit clears itself and a driver
                    // polling it sees the reset finished.
                    data = 0x3000;
                } else {
                    // Bit 9 restarts auto-negotiation and clears itself in the standard control
                    // register, so it is not kept.
                    data &= (uint16_t)~0x0200;
                    s->mdimem[0] = data;
                }
                break;
            case 4:
            case 5:
                s->mdimem[reg] = data;
                break;
            default:
                break;
            }
        }
        s->mem[SCB_ACK] |= INT_MDI;
        if (v & MDI_IE)
            eepro100_interrupt(s, INT_MDI);
        result |= MDI_READY | data;
    }
    put_le32(s->mem + SCB_MDI, result);
}

// ---- Register access --------------------------------------------------------------------

static uint32_t eeprom_lines(Eepro100State *s, uint32_t stored)
{
    // Bit 3 is the chip's data output and is sampled on each read; the other bits return what the
    // guest last wrote.
    return (stored & ~0x08u) | (eeprom93xx_read(s->eeprom) ? 0x08 : 0);
}

// No bounds check is needed: mm_off and io_off both keep the offset below MEM_SIZE. The wider
// forms do need one, since a 16-bit access at 4095 would run past mem.
static uint32_t reg_readb(Eepro100State *s, uint32_t off)
{
    switch (off) {
    case SCB_EEPROM: return eeprom_lines(s, s->mem[off]);
    case SCB_1B: return 0;
    case SCB_GENSTAT: return 7;   // link up, 100 Mbit/s, full duplex
    default: return s->mem[off];
    }
}

static uint32_t reg_readw(Eepro100State *s, uint32_t off)
{
    if (off + 2 > MEM_SIZE)
        return 0;
    if (off == SCB_EEPROM)
        return eeprom_lines(s, le16(s->mem + off));
    return le16(s->mem + off);
}

static uint32_t reg_readl(Eepro100State *s, uint32_t off)
{
    if (off + 4 > MEM_SIZE)
        return 0;
    switch (off) {
    case SCB_PORT: return 0;
    // The ready bit is set on each 32-bit read, even after an access that no PHY answered, so a
    // driver polling for it does not wait forever.
    case SCB_MDI: return le32(s->mem + off) | MDI_READY;
    default: return le32(s->mem + off);
    }
}

// The guest drives the serial EEPROM by hand, one write per signal change: bit 1 is chip select,
// bit 0 the clock and bit 2 the data into the chip.
static void eeprom_control(Eepro100State *s, uint32_t v)
{
    eeprom93xx_write(s->eeprom, (v >> 1) & 1, v & 1, (v >> 2) & 1);
}

// The caller has already stored the new mask in mem. Passing 0 re-evaluates the line, so unmasking
// raises an interrupt that was already pending; bit 1 asks for a software interrupt.
static void intmask_write(Eepro100State *s, uint8_t v)
{
    eepro100_interrupt(s, (v & 0x02) ? INT_SWI : 0);
}

static void reg_writeb(Eepro100State *s, uint32_t off, uint32_t v)
{
    s->mem[off] = (uint8_t)v;
    switch (off) {
    case SCB_ACK: eepro100_acknowledge(s, (uint8_t)v); break;
    case SCB_CMD: scb_command(s, (uint8_t)v); break;
    case SCB_INTMASK: intmask_write(s, (uint8_t)v); break;
    case SCB_EEPROM: eeprom_control(s, v); break;
    default: break;
    }
}

static void reg_writew(Eepro100State *s, uint32_t off, uint32_t v)
{
    if (off + 2 > MEM_SIZE)
        return;
    put_le16(s->mem + off, v);
    switch (off) {
    case SCB_STATUS: eepro100_acknowledge(s, (uint8_t)(v >> 8)); break;
    case SCB_CMD:
        // Both bytes are in mem by now, so interrupts raised while the command runs are already
        // judged by the new mask. The byte write that follows then applies the mask's own effects.
        scb_command(s, (uint8_t)v);
        reg_writeb(s, SCB_INTMASK, (v >> 8) & 0xff);
        break;
    case SCB_EEPROM: eeprom_control(s, v); break;
    default: break;
    }
}

static void reg_writel(Eepro100State *s, uint32_t off, uint32_t v)
{
    if (off + 4 > MEM_SIZE)
        return;
    put_le32(s->mem + off, v);
    switch (off) {
    case SCB_POINTER: s->pointer = v; break;
    case SCB_PORT: port_write(s, v); break;
    case SCB_MDI: mdi_write(s, v); break;
    default: break;
    }
}

static Eepro100State *st(void *o) { return &((Eepro100Nic *)o)->s; }
// BAR 0 is 4096 bytes and BARs are aligned to their size, so the low 12 bits are the register
// offset.
static uint32_t mm_off(phys_addr_t a) { return (uint32_t)a & (MEM_SIZE - 1); }
// Depends on region[1] holding the current base; the mask keeps the offset within the 64-byte
// window.
static uint32_t io_off(Eepro100State *s, uint32_t port) { return (port - s->region[1]) & 0x3f; }

static uint32_t mm_readb(void *o, phys_addr_t a) { return reg_readb(st(o), mm_off(a)); }
static uint32_t mm_readw(void *o, phys_addr_t a) { return reg_readw(st(o), mm_off(a)); }
static uint32_t mm_readl(void *o, phys_addr_t a) { return reg_readl(st(o), mm_off(a)); }
static void mm_writeb(void *o, phys_addr_t a, uint32_t v) { reg_writeb(st(o), mm_off(a), v); }
static void mm_writew(void *o, phys_addr_t a, uint32_t v) { reg_writew(st(o), mm_off(a), v); }
static void mm_writel(void *o, phys_addr_t a, uint32_t v) { reg_writel(st(o), mm_off(a), v); }
static uint32_t io_readb(void *o, uint32_t p) { return reg_readb(st(o), io_off(st(o), p)); }
static uint32_t io_readw(void *o, uint32_t p) { return reg_readw(st(o), io_off(st(o), p)); }
static uint32_t io_readl(void *o, uint32_t p) { return reg_readl(st(o), io_off(st(o), p)); }
static void io_writeb(void *o, uint32_t p, uint32_t v) { reg_writeb(st(o), io_off(st(o), p), v); }
static void io_writew(void *o, uint32_t p, uint32_t v) { reg_writew(st(o), io_off(st(o), p), v); }
static void io_writel(void *o, uint32_t p, uint32_t v) { reg_writel(st(o), io_off(st(o), p), v); }

static void mmio_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    Eepro100State *s = st(d);
    s->region[region] = addr;
    map_physical_range(addr, MEM_SIZE, (uint32_t)s->mmio_slot, 0);
}

static void ioport_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    st(d)->region[region] = addr;
    IoPortReadFn *reads[3] = {io_readb, io_readw, io_readl};
    IoPortWriteFn *writes[3] = {io_writeb, io_writew, io_writel};
    for (int i = 0; i < 3; i++) {
        // The width 1 << i is 1, 2 and 4 bytes, so both tables must stay in byte, word, long
        // order.
        pci_bar_ioport_read(d, region, addr, 64, 1 << i, reads[i], d);
        pci_bar_ioport_write(d, region, addr, 64, 1 << i, writes[i], d);
    }
}

// Declared for the guest to size; nothing decodes there.
static void flash_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type) {}

// ---- Receive ----------------------------------------------------------------------------

static int eepro100_accepts_frames(NetClient *nc)
{
    return ru_state(&((Eepro100Nic *)nc->opaque)->s) == RU_READY;
}

// Computes the Ethernet CRC of the address, low bit of each byte first, and uses its top six bits
// to pick one of 64 hash bits. Index 37 selects byte 4, bit 5.
static bool multicast_hit(const uint8_t *mult, const uint8_t *dst)
{
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < 6; i++) {
        uint8_t b = dst[i];
        for (int bit = 0; bit < 8; bit++, b >>= 1) {
            uint32_t carry = ((crc >> 31) ^ b) & 1;
            crc <<= 1;
            // The shift has cleared bit 0, so XOR with 0x04c11db6 and OR with the carry equals XOR
            // with the full polynomial 0x04c11db7.
            if (carry)
                crc = (crc ^ 0x04c11db6) | carry;
        }
    }
    uint32_t index = crc >> 26;
    return mult[index >> 3] & (1 << (index & 7));
}

// Filters one frame and stores it in the current receive descriptor. Returns -1 when the frame is
// refused and size when it is stored; a frame dropped by the address filter also returns size, so
// the sender treats it as consumed.
static int eepro100_receive(NetClient *nc, const uint8_t *buf, int size)
{
    Eepro100State *s = &((Eepro100Nic *)nc->opaque)->s;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (size < 0 || (s->configuration[8] & 0x80))
        return -1;
    uint16_t status = 0;
    bool skip_filter = false;
    if (size < 64 && (s->configuration[7] & 0x01)) {
        s->statistics.rx_short_frame_errors++;
        skip_filter = true;
    }
    if (size > FRAME_MAX && !(s->configuration[18] & 0x08))
        return -1;
    if (!skip_filter) {
        // The filter reads the destination of a frame that may be shorter.
        uint8_t dst[6] = {};
        memcpy(dst, buf, size < 6 ? (size_t)size : 6);
        if (!memcmp(dst, s->macaddr, 6))
            status = STATUS_COMPLETE_OK;
        else if (!memcmp(dst, bcast, 6))
            status = STATUS_COMPLETE_OK | 0x0002;
        else if (dst[0] & 1) {
            if (!multicast_hit(s->mult, dst))
                return size;
            status = STATUS_COMPLETE_OK | 0x0002;
        } else if (s->configuration[15] & 0x01) {
            status = STATUS_COMPLETE_OK | 0x0004;
        } else {
            return size;
        }
    } else {
        status = STATUS_COMPLETE_OK;
    }
    if (size < 64)
        status |= 0x0080;
    if (ru_state(s) != RU_READY) {
        s->statistics.rx_resource_errors++;
        return -1;
    }
    uint32_t rfd = s->ru_base + s->ru_offset;
    uint8_t head[16];
    dma_read(rfd, head, 16);
    uint16_t command = le16(head + 2);
    // Descriptor layout: command word at 2, link at 4, received count at 12, 14-bit buffer size at
    // 14, data from 16. The size check below keeps the copy inside the guest's buffer, also for
    // long frames let through by configuration byte 18.
    uint32_t rfd_size = le16(head + 14) & 0x3fff;
    // A frame that does not fit is not stored: the RU runs out of resources,
    // as it does after the last descriptor of the list.
    if ((uint32_t)size > rfd_size) {
        s->statistics.rx_resource_errors++;
        set_ru_state(s, RU_NO_RESOURCES);
        eepro100_interrupt(s, INT_RNR);
        return -1;
    }
    dma_put_le16(rfd, status);
    dma_put_le16(rfd + 12, (uint32_t)size);
    dma_write(rfd + 16, buf, size);
    s->statistics.rx_good_frames++;
    eepro100_interrupt(s, INT_FR);
    // Moved on before the flags are handled, so after a suspend or the last descriptor the offset
    // already points to the next one.
    s->ru_offset = le32(head + 4);
    if (command & CB_EL) {
        set_ru_state(s, RU_NO_RESOURCES);
        eepro100_interrupt(s, INT_RNR);
    } else if (command & CB_SUSPEND) {
        set_ru_state(s, RU_SUSPENDED);
    }
    return size;
}

// ---- Saved state ------------------------------------------------------------------------

static void eepro100_walk(StateStream *f, Eepro100State *s, int version, bool save)
{
    auto w8 = [&](uint8_t *v) { if (save) stream_put_byte(f, *v); else *v = (uint8_t)stream_get_byte(f); };
    auto w16 = [&](uint16_t *v) { if (save) stream_put_be16(f, *v); else *v = (uint16_t)stream_get_be16(f); };
    auto w32 = [&](uint32_t *v) { if (save) stream_put_be32(f, *v); else *v = stream_get_be32(f); };
    auto wbuf = [&](uint8_t *p, int n) { if (save) stream_put_buffer(f, p, n); else stream_get_buffer(f, p, n); };
    if (version >= 2)
        w8(&s->rxcr);
    else
        s->rxcr = 0x0c;
    w8(&s->cmd); w32(&s->start); w32(&s->stop); w8(&s->boundary); w8(&s->tsr); w8(&s->tpsr);
    w16(&s->tcnt); w16(&s->rcnt); w32(&s->rsar); w8(&s->rsr); w8(&s->isr); w8(&s->dcfg);
    w8(&s->imr); wbuf(s->phys, 6); w8(&s->curpag); wbuf(s->mult, 8); wbuf(s->mem, MEM_SIZE);
    w8(&s->scb_stat); w8(&s->int_stat);
    for (auto &r : s->region) w32(&r);
    wbuf(s->macaddr, 6);
    for (auto &c : s->statcounter) w32(&c);
    for (auto &m : s->mdimem) w16(&m);
    w32(&s->device); w32(&s->pointer); w32(&s->cu_base); w32(&s->cu_offset);
    w32(&s->ru_base); w32(&s->ru_offset); w32(&s->statsaddr);
    uint32_t *counters = &s->statistics.tx_good_frames;
    for (int i = 0; i < 19; i++) w32(&counters[i]);
    w16(&s->statistics.xmt_tco_frames); w16(&s->statistics.rcv_tco_frames);
    w32(&s->statistics.complete);
    wbuf(s->configuration, sizeof s->configuration);
}

static void eepro100_save(StateStream *f, void *opaque)
{
    Eepro100Nic *d = (Eepro100Nic *)opaque;
    pci_config_save(f, &d->dev);
    // The version given here must equal the one passed to register_state_section.
    eepro100_walk(f, &d->s, 3, true);
}

static int eepro100_load(StateStream *f, void *opaque, int version)
{
    Eepro100Nic *d = (Eepro100Nic *)opaque;
    if (version < 1 || version > 3)
        return -EINVAL;
    int ret = pci_config_load(f, &d->dev);
    if (ret < 0)
        return ret;
    // Starts as a copy of the live state, so the pointers and the I/O slot that the stream lacks
    // survive the assignment back. A truncated stream then leaves the live device state unchanged;
    // the PCI configuration has been loaded by that point.
    Eepro100State *t = new Eepro100State(d->s);   // staged
    eepro100_walk(f, t, version, false);
    bool ok = !stream_has_error(f);
    if (ok) {
        uint8_t level = t->int_stat;
        // Keeps the level the line really has, so that set_line can see a difference. With the
        // line low and a saved level of 1, copying the 1 directly would make set_line return early
        // and the line would stay low.
        t->int_stat = d->s.int_stat;
        d->s = *t;
        set_line(&d->s, level != 0);
    }
    delete t;
    return ok ? 0 : -EINVAL;
}

// ---- Creation ---------------------------------------------------------------------------

static void eepro100_cleanup(NetClient *nc)
{
    Eepro100Nic *d = (Eepro100Nic *)nc->opaque;
    unregister_state_section(d->s.model, d);
    eeprom93xx_free(d->s.eeprom);
    d->s.eeprom = nullptr;
}

static int eepro100_unregister(PciFunction *pd)
{
    // The handler was added with the Eepro100Nic pointer; pd is the same address because dev is
    // the first member.
    reset_handler_remove(eepro100_system_reset, pd);
    release_io_slot(((Eepro100Nic *)pd)->s.mmio_slot);
    return 0;
}

struct Variant {
    const char *model;
    uint32_t device;
    uint16_t device_id, status;
    uint8_t revision;
};
// The init wrappers below pick entries by index, so the order matters. Bit 4 of the PCI status,
// which announces a capability list, is set in 0x2810 and clear in 0x2800.
static const Variant variants[] = {
    {"i82551", 0x82551, 0x1209, 0x2800, 0x0f},
    {"i82557b", 0x82557b, 0x1229, 0x2800, 0x02},
    {"i82559er", 0x82559e, 0x1209, 0x2810, 0x09},
};

// Fills the PCI identity, then sets up the device's host resources and handlers. The matching
// releases are split between eepro100_cleanup, for the state section and EEPROM, and
// eepro100_unregister, for the reset handler and I/O slot.
static int eepro100_init(PciFunction *pd, const Variant &v)
{
    Eepro100Nic *d = (Eepro100Nic *)pd;
    Eepro100State *s = &d->s;
    uint8_t *c = pd->config;
    pci_config_set_u16(pd, PCI_VENDOR_ID, 0x8086);
    pci_config_set_u16(pd, PCI_DEVICE_ID, v.device_id);
    pci_config_set_u16(pd, PCI_COMMAND, 0);
    pci_config_set_u16(pd, PCI_STATUS, v.status);
    c[PCI_REVISION_ID] = v.revision;
    c[PCI_CLASS_PROG] = 0;
    pci_config_set_u16(pd, PCI_CLASS_DEVICE, 0x0200);
    c[0x0d] = 0x20;   // latency timer
    c[PCI_CAPABILITY_LIST] = 0xdc;
    // Pin 1 is INTA, the line that set_line drives as irq[0].
    c[PCI_INTERRUPT_PIN] = 1;
    c[0x3e] = 0x08;   // minimum grant
    c[0x3f] = 0x18;   // maximum latency
    // Sits at the offset stored in PCI_CAPABILITY_LIST. The low byte 0x01 is the power management
    // ID and the next byte, 0, ends the list.
    put_le32(c + 0xdc, 0x7e210001);   // power management capability
    s->device = v.device;
    s->model = v.model;
    s->eeprom = eeprom93xx_new(EEPROM_WORDS);
    IoMemReadFn *const reads[3] = {mm_readb, mm_readw, mm_readl};
    IoMemWriteFn *const writes[3] = {mm_writeb, mm_writew, mm_writel};
    s->mmio_slot = register_io_slot(reads, writes, d);
    pd->unregister = eepro100_unregister;
    pci_declare_bar(pd, 0, MEM_SIZE, PCI_BAR_MEM_PREFETCH, mmio_map);
    pci_declare_bar(pd, 1, 64, PCI_BAR_SPACE_IO, ioport_map);
    pci_declare_bar(pd, 2, 0x20000, 0, flash_map);
    vdev_copy_mac(&pd->qdev, s->macaddr);
    // Needs the EEPROM object and the station address from the lines above, as it writes one into
    // the other.
    nic_reset(s);
    s->nc = vdev_attach_nic_client(&pd->qdev, eepro100_accepts_frames, eepro100_receive, nullptr,
                                   eepro100_cleanup, d);
    nic_info_str_set(s->nc, s->macaddr);
    reset_handler_add(eepro100_system_reset, d);
    register_state_section(v.model, -1, 3, eepro100_save, eepro100_load, d);
    return 0;
}

static int i82551_init(PciFunction *d) { return eepro100_init(d, variants[0]); }
static int i82557b_init(PciFunction *d) { return eepro100_init(d, variants[1]); }
static int i82559er_init(PciFunction *d) { return eepro100_init(d, variants[2]); }

// Each size covers the whole Eepro100Nic, not just its PciFunction, because init casts to it. The
// empty entry ends the table.
static PciDeviceDescriptor eepro100_kinds[] = {
    {.vdev = {.name = "i82551", .size = sizeof(Eepro100Nic)}, .init = i82551_init},
    {.vdev = {.name = "i82557b", .size = sizeof(Eepro100Nic)}, .init = i82557b_init},
    {.vdev = {.name = "i82559er", .size = sizeof(Eepro100Nic)}, .init = i82559er_init},
    {},
};

void eepro100_register(void)
{
    // Makes repeated calls harmless: the descriptors are registered once.
    static bool done;
    if (done)
        return;
    done = true;
    pci_register_descriptors(eepro100_kinds);
}
