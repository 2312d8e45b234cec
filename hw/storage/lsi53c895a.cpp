// LSI 53C895A PCI SCSI adapter: PCI function, register file, interrupts,
// soft reset, targets and the "lsiscsi" state section.
#include "hw/storage/lsi53c895a.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "block/block.h"
#include "block/drive_table.h"
#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"

// Guest accesses reach one LsiAdapter through three PCI regions: I/O ports, a memory window and
// the SCRIPTS RAM. Port and window handlers split an access into bytes, and lsi_register_read and
// lsi_register_write give each byte its side effects. Some writes start the SCRIPTS processor
// through lsi_scripts_run, and reads of the status registers acknowledge interrupts. Interrupt
// causes gather in dstat, sist0 and sist1, and lsi_irq_update derives the interrupt line from
// them, so code that changes a cause or an enable mask must call it afterwards. The rest builds
// the PCI function, attaches targets, and saves or restores the adapter.
#define LSI_ERR(...) fprintf(stderr, "lsi_scsi: error: " __VA_ARGS__)

// ---- Interrupts ------------------------------------------------------------------------

void lsi_irq_update(LsiAdapter *s)
{
    // The level is rebuilt from scratch on each call, so repeated calls do no harm and a cause
    // that has gone lets the line drop without further bookkeeping.
    int level = 0;
    // DIP reports a pending DMA cause even when dien masks it. With dstat = 0x04 and dien = 0 the
    // guest sees DIP by polling istat0, but this cause does not raise the line.
    if (s->dstat) {
        s->istat0 |= LSI_ISTAT0_DIP;
        if (s->dstat & s->dien)
            level = 1;
    } else {
        s->istat0 &= (uint8_t)~LSI_ISTAT0_DIP;
    }
    if (s->sist0 || s->sist1) {
        s->istat0 |= LSI_ISTAT0_SIP;
        if ((s->sist0 & s->sien0) || (s->sist1 & s->sien1))
            level = 1;
    } else {
        s->istat0 &= (uint8_t)~LSI_ISTAT0_SIP;
    }
    // INTF has no enable mask in this function: while it is set the line stays high, whatever
    // dien, sien0 and sien1 hold.
    if (s->istat0 & LSI_ISTAT0_INTF)
        level = 1;
    irq_line_set(s->pci.irq[0], level);
}

// Adds SCSI causes to those already pending, then decides whether SCRIPTS must stop. Bits 0x8f of
// sist0 and 0xf8 of sist1 stop it even when their enables are clear; bits 0x70 and 0x03 stop it
// when enabled. For example, sist0 = 0x40 with sien0 = 0 gives 0x40 & 0x8f = 0, so the processor
// runs on. The test covers the accumulated registers, so an older unread cause counts too.
void lsi_sist_raise(LsiAdapter *s, uint8_t sist0, uint8_t sist1)
{
    s->sist0 |= sist0;
    s->sist1 |= sist1;
    // Selection timeout alone never stops the processor here.
    if ((s->sist0 & (s->sien0 | 0x8f)) | (s->sist1 & ((s->sien1 | 0xfc) & 0xfb)))
        s->istat1 &= (uint8_t)~LSI_ISTAT1_SRUN;
    lsi_irq_update(s);
}

// Unlike a SCSI cause, a DMA cause stops the processor in every case; dien decides just whether
// the line rises.
void lsi_dma_interrupt(LsiAdapter *s, uint8_t dstat)
{
    s->dstat |= dstat;
    lsi_irq_update(s);
    s->istat1 &= (uint8_t)~LSI_ISTAT1_SRUN;
}

// ---- Soft reset -------------------------------------------------------------------------

void lsi_soft_reset(LsiAdapter *s)
{
    // Registers go back to their power-on values, while script_ram, targets, the request queue,
    // msg, sdid, ssid and sfbr keep what they hold. Both the SRST bit of istat0 and lsi_init_pci
    // come here.
    s->carry = 0;
    s->waiting = LSI_WAIT_NONE;
    s->dsa = s->dnad = s->dbc = s->temp = 0;
    memset(s->scratch, 0, sizeof s->scratch);
    s->istat0 = s->istat1 = s->dcmd = s->dstat = s->dien = s->sist0 = s->sist1 = s->sien0 = s->sien1 = 0;
    s->mbox0 = s->mbox1 = s->dfifo = s->ctest2 = s->ctest3 = s->ctest4 = s->ctest5 = 0;
    s->ccntl0 = s->ccntl1 = 0;
    s->dsp = s->dsps = 0;
    s->dmode = s->dcntl = 0;
    s->scntl0 = 0xc0;
    s->scntl1 = s->scntl2 = s->scntl3 = 0;
    s->sstat0 = s->sstat1 = 0;
    s->scid = 7;
    s->sxfer = s->socl = 0;
    s->stest1 = s->stest2 = s->stest3 = s->sidl = s->stime0 = 0;
    // 0x80 is 1 << 7, the bit form of the ID 7 just given to scid.
    s->respid0 = 0x80;
    s->respid1 = 0;
    s->mmrs = s->mmws = s->sfs = s->drs = s->sbms = s->dbms = s->dnad64 = 0;
    s->pmjad1 = s->pmjad2 = s->rbc = s->ua = s->ia = s->sbc = s->csbc = 0;
    s->sbr = 0;
    // With every cause and INTF cleared above, this call lowers the interrupt line; without it a
    // line raised before the reset would stay up.
    lsi_irq_update(s);
}

// ---- Register file ------------------------------------------------------------------------

static uint8_t byte_of(uint32_t v, uint32_t offset) { return (uint8_t)(v >> (8 * (offset & 3))); }
// Replaces one byte of a 32-bit register and keeps the other three. With 0x11223344, offset 0x2e
// and b = 0xaa, the shift is 16 and the result is 0x11aa3344. This works on the raw offset because
// each such register starts at a multiple of four.
static void set_byte(uint32_t *v, uint32_t offset, uint8_t b)
{
    int shift = 8 * (int)(offset & 3);
    *v = (*v & ~(0xffu << shift)) | (uint32_t)b << shift;
}

// The 32-bit registers from 0xa0 on, four bytes each; null where none is.
static uint32_t *high_register(LsiAdapter *s, uint32_t offset)
{
    // The array order is the register order, four bytes apart: offset 0xa6 gives index 6 / 4 = 1,
    // which is mmws, and the caller then picks byte 0xa6 & 3 = 2.
    if (offset >= 0xa0 && offset < 0xbc) {
        uint32_t *r[] = {&s->mmrs, &s->mmws, &s->sfs, &s->drs, &s->sbms, &s->dbms, &s->dnad64};
        return r[(offset - 0xa0) / 4];
    }
    if (offset >= 0xc0 && offset < 0xd0) {
        uint32_t *r[] = {&s->pmjad1, &s->pmjad2, &s->rbc, &s->ua};
        return r[(offset - 0xc0) / 4];
    }
    if (offset >= 0xd4 && offset < 0xe0) {
        uint32_t *r[] = {&s->ia, &s->sbc, &s->csbc};
        return r[(offset - 0xd4) / 4];
    }
    // scratch[0] lives apart at 0x34 and is handled by the callers' switches, hence the 1 +.
    // Offset 0x5c maps to scratch[1] and 0x9c to scratch[17], the last one.
    if (offset >= 0x5c && offset < 0xa0)
        return &s->scratch[1 + (offset - 0x5c) / 4];
    return nullptr;
}

// Reading is not passive: DSTAT, SIST0 and SIST1 are cleared by it and CTEST2 consumes SIGP. Code
// that merely wants to inspect the adapter should look at the fields instead.
uint8_t lsi_register_read(LsiAdapter *s, uint32_t offset)
{
    offset &= 0xff;
    switch (offset) {
    case 0x00: return s->scntl0;
    case 0x01: return s->scntl1;
    case 0x02: return s->scntl2;
    case 0x03: return s->scntl3;
    case 0x04: return s->scid;
    case 0x05: return s->sxfer;
    case 0x06: return s->sdid;
    case 0x07: return 0x7f;   // GPREG0
    case 0x08: return 0;      // SFBR
    case 0x0a: return s->ssid;
    case 0x0b: return 0;      // SBCL
    case 0x0c: {              // DSTAT: DFE always reads set
        uint8_t v = s->dstat | LSI_DSTAT_DFE;
        // The value is taken before the clear, so the guest still receives the causes it
        // acknowledges. While INTF is set the causes are kept and a later read sees them again.
        if (!(s->istat0 & LSI_ISTAT0_INTF))
            s->dstat = 0;
        lsi_irq_update(s);
        return v;
    }
    case 0x0d: return s->sstat0;
    case 0x0e: return s->sstat1;
    case 0x0f: return (s->scntl1 & LSI_SCNTL1_CON) ? 0 : 2;   // SSTAT2
    case 0x10: case 0x11: case 0x12: case 0x13: return byte_of(s->dsa, offset);
    case 0x14: return s->istat0;
    case 0x15: return s->istat1;
    case 0x16: return s->mbox0;
    case 0x17: return s->mbox1;
    case 0x18: return 0xff;   // CTEST0
    case 0x19: return 0;      // CTEST1
    case 0x1a: {              // CTEST2
        // With 0x08 stored the guest reads 0x19, or 0x59 if SIGP was set. SIGP is dropped in the
        // same step, so a second read no longer reports it.
        uint8_t v = s->ctest2 | 0x11;
        if (s->istat0 & LSI_ISTAT0_SIGP) {
            s->istat0 &= (uint8_t)~LSI_ISTAT0_SIGP;
            v |= 0x40;
        }
        return v;
    }
    case 0x1b: return s->ctest3;
    case 0x1c: case 0x1d: case 0x1e: case 0x1f: return byte_of(s->temp, offset);
    case 0x20: return 0;      // DFIFO
    case 0x21: return s->ctest4;
    case 0x22: return s->ctest5;
    case 0x23: return 0;      // CTEST6
    case 0x24: case 0x25: case 0x26: return byte_of(s->dbc, offset);
    case 0x27: return s->dcmd;
    case 0x28: case 0x29: case 0x2a: case 0x2b: return byte_of(s->dnad, offset);
    case 0x2c: case 0x2d: case 0x2e: case 0x2f: return byte_of(s->dsp, offset);
    case 0x30: case 0x31: case 0x32: case 0x33: return byte_of(s->dsps, offset);
    case 0x34: case 0x35: case 0x36: case 0x37: return byte_of(s->scratch[0], offset);
    case 0x38: return s->dmode;
    case 0x39: return s->dien;
    case 0x3a: return s->sbr;
    case 0x3b: return s->dcntl;
    case 0x40: return s->sien0;
    case 0x41: return s->sien1;
    case 0x42: {
        uint8_t v = s->sist0;
        // Clearing one half leaves the other pending: if sist1 still holds an enabled cause, the
        // recalculation keeps the line high until that is read too.
        s->sist0 = 0;
        lsi_irq_update(s);
        return v;
    }
    case 0x43: {
        uint8_t v = s->sist1;
        s->sist1 = 0;
        lsi_irq_update(s);
        return v;
    }
    case 0x46: return 0x0f;   // MACNTL
    case 0x47: return 0x0f;   // GPCNTL0
    case 0x48: return s->stime0;
    case 0x4a: return s->respid0;
    case 0x4b: return s->respid1;
    case 0x4d: return s->stest1;
    case 0x4e: return s->stest2;
    case 0x4f: return s->stest3;
    case 0x50: return s->sidl;
    case 0x52: return 0xe0;   // STEST4
    case 0x56: return s->ccntl0;
    case 0x57: return s->ccntl1;
    // Outside the message-in phase no data byte is modelled on the bus; within it the guest sees
    // the first byte of the pending message.
    case 0x58: return (s->sstat1 & 7) == PHASE_MI ? s->msg[0] : 0;   // SBDL
    case 0x59: return 0;
    default:
        if (uint32_t *r = high_register(s, offset))
            return byte_of(*r, offset);
        // A guest probing an unknown register gets 0; the process goes on.
        LSI_ERR("readb 0x%x\n", offset);
        return 0;
    }
}

static void unhandled_write(uint32_t offset, uint8_t val)
{
    LSI_ERR("Unhandled writeb 0x%x = 0x%x\n", offset, val);
}

// Stores one byte and carries out its effect at once. Writes to 0x14, 0x2f and 0x3b can start the
// SCRIPTS processor from inside this call, so the fields it needs must be stored before that
// point. Settings that are not emulated are logged and the guest carries on.
void lsi_register_write(LsiAdapter *s, uint32_t offset, uint8_t val)
{
    offset &= 0xff;
    switch (offset) {
    case 0x00:
        s->scntl0 = val;
        if (val & 0x20)
            LSI_ERR("Start sequence not implemented\n");
        break;
    case 0x01:
        s->scntl1 = val & (uint8_t)~LSI_SCNTL1_SST;
        if (val & LSI_SCNTL1_IARB)
            LSI_ERR("Immediate Arbritration not implemented\n");
        // The RST status bit in sstat0 follows the control bit: it stays set until the guest
        // writes this register with RST clear.
        if (val & LSI_SCNTL1_RST) {
            s->sstat0 |= LSI_SSTAT0_RST;
            lsi_sist_raise(s, LSI_SIST0_RST, 0);
        } else {
            s->sstat0 &= (uint8_t)~LSI_SSTAT0_RST;
        }
        break;
    case 0x02: s->scntl2 = val & 0xf6; break;
    case 0x03: s->scntl3 = val; break;
    case 0x04: s->scid = val; break;
    case 0x05: s->sxfer = val; break;
    case 0x06:
        if ((val & 0x0f) != (s->ssid & 0x0f))
            LSI_ERR("Destination ID does not match SSID\n");
        s->sdid = val & 0x0f;
        break;
    case 0x07: break;
    case 0x08: s->sfbr = val; break;
    case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f: break;   // read-only
    case 0x10: case 0x11: case 0x12: case 0x13: set_byte(&s->dsa, offset, val); break;
    case 0x14:
        // The guest controls the high four bits; the low four are kept from the adapter's own
        // state. Writing 0x20 over 0x03 leaves 0x23.
        s->istat0 = (uint8_t)((val & 0xf0) | (s->istat0 & 0x0f));
        if (val & LSI_ISTAT0_ABRT)
            lsi_dma_interrupt(s, LSI_DSTAT_ABRT);
        // Writing a one to INTF acknowledges it, and the line must then be recalculated because
        // INTF holds it high by itself.
        if (val & LSI_ISTAT0_INTF) {
            s->istat0 &= (uint8_t)~LSI_ISTAT0_INTF;
            lsi_irq_update(s);
        }
        // A signal from the guest ends a wait for reselection: execution goes on at the address
        // held in dnad. The wait is cleared and dsp set before the run begins. In other wait
        // states SIGP simply stays recorded in istat0.
        if ((val & LSI_ISTAT0_SIGP) && s->waiting == LSI_WAIT_RESELECT) {
            s->waiting = LSI_WAIT_NONE;
            s->dsp = s->dnad;
            lsi_scripts_run(s);
        }
        // The reset comes last so that it also wipes what the other bits of the same write have
        // set.
        if (val & LSI_ISTAT0_SRST)
            lsi_soft_reset(s);
        break;
    case 0x16: s->mbox0 = val; break;
    case 0x17: s->mbox1 = val; break;
    case 0x1a: s->ctest2 = val & 0x08; break;
    case 0x1b: s->ctest3 = val & 0x0f; break;
    case 0x1c: case 0x1d: case 0x1e: case 0x1f: set_byte(&s->temp, offset, val); break;
    case 0x21:
        if (val & 7)
            LSI_ERR("Unimplemented CTEST4-FBL 0x%x\n", val);
        s->ctest4 = val;
        break;
    case 0x22:
        if (val & 0xc0)
            LSI_ERR("CTEST5 DMA increment not implemented\n");
        s->ctest5 = val;
        break;
    case 0x24: case 0x25: case 0x26: set_byte(&s->dbc, offset, val); break;
    case 0x28: case 0x29: case 0x2a: case 0x2b: set_byte(&s->dnad, offset, val); break;
    case 0x2c: case 0x2d: case 0x2e: case 0x2f:
        set_byte(&s->dsp, offset, val);
        // The top byte of dsp is the trigger. A 32-bit write of 0x00012340 at 0x2c stores 0x40,
        // 0x23, 0x01 and 0x00 in turn, so the address is complete when 0x2f starts the run. Manual
        // mode leaves the start to DCNTL, and a processor already running is not started twice.
        if (offset == 0x2f && !(s->dmode & LSI_DMODE_MAN) && !(s->istat1 & LSI_ISTAT1_SRUN))
            lsi_scripts_run(s);
        break;
    case 0x30: case 0x31: case 0x32: case 0x33: set_byte(&s->dsps, offset, val); break;
    case 0x34: case 0x35: case 0x36: case 0x37: set_byte(&s->scratch[0], offset, val); break;
    case 0x38:
        if (val & 0x30)
            LSI_ERR("IO mappings not implemented\n");
        s->dmode = val;
        break;
    case 0x39: s->dien = val; lsi_irq_update(s); break;
    case 0x3a: s->sbr = val; break;
    case 0x3b:
        s->dcntl = val & 0xbb;
        // STD is tested in val, not in dcntl, because the stored copy has lost the bits of 0x44.
        if ((val & LSI_DCNTL_STD) && !(s->istat1 & LSI_ISTAT1_SRUN))
            lsi_scripts_run(s);
        break;
    case 0x40: s->sien0 = val; lsi_irq_update(s); break;
    case 0x41: s->sien1 = val; lsi_irq_update(s); break;
    case 0x47: break;
    case 0x48: s->stime0 = val; break;
    case 0x49:   // STIME1: a general-purpose timer that fires at once
        if (val & 0x0f)
            lsi_sist_raise(s, 0, LSI_SIST1_GEN);
        break;
    case 0x4a: s->respid0 = val; break;
    case 0x4b: s->respid1 = val; break;
    case 0x4d: s->stest1 = val; break;
    case 0x4e:
        if (val & 1)
            LSI_ERR("Low level mode not implemented\n");
        s->stest2 = val;
        break;
    case 0x4f:
        if (val & 0x41)
            LSI_ERR("SCSI FIFO test mode not implemented\n");
        s->stest3 = val;
        break;
    case 0x56: s->ccntl0 = val; break;
    case 0x57: s->ccntl1 = val; break;
    default:
        if (uint32_t *r = high_register(s, offset))
            set_byte(r, offset, val);
        else
            unhandled_write(offset, val);
        break;
    }
}

// ---- Window, ports and SCRIPTS RAM ---------------------------------------------------------

uint32_t lsi_window_read(LsiAdapter *s, uint32_t offset, int size)
{
    uint32_t v = 0;
    // Bytes are read from the lowest offset up, each with its side effects. A 32-bit read at 0x40
    // returns sien0, sien1, sist0 and sist1 from low to high byte and so acknowledges both SCSI
    // status registers.
    for (int i = 0; i < size; i++)
        v |= (uint32_t)lsi_register_read(s, (offset + (uint32_t)i) & 0xff) << (8 * i);
    return v;
}

void lsi_window_write(LsiAdapter *s, uint32_t offset, uint32_t val, int size)
{
    // The ascending order matters: multi-byte registers such as dsp act on their last byte, after
    // the lower ones are in place.
    for (int i = 0; i < size; i++)
        lsi_register_write(s, (offset + (uint32_t)i) & 0xff, (uint8_t)(val >> (8 * i)));
}

uint32_t lsi_script_ram_read(LsiAdapter *s, uint32_t offset, int size)
{
    // The mask folds any address into the array, which requires LSI_SCRIPT_RAM_WORDS to be a power
    // of two.
    uint32_t word = s->script_ram[(offset >> 2) & (LSI_SCRIPT_RAM_WORDS - 1)];
    uint32_t shift = 8 * (offset & 3);
    if (size == 4)
        return word;
    // A byte read at offset 5 takes word 1 and shifts by 8, so 0x44332211 yields 0x22.
    return (word >> shift) & (size == 1 ? 0xffu : 0xffffu);
}

void lsi_script_ram_write(LsiAdapter *s, uint32_t offset, uint32_t val, int size)
{
    uint32_t *word = &s->script_ram[(offset >> 2) & (LSI_SCRIPT_RAM_WORDS - 1)];
    if (size == 4) {
        *word = val;
        return;
    }
    // A 16-bit write at offset 6 gives shift 16 and mask 0xffff0000, so the lower half of word 1
    // survives.
    uint32_t shift = 8 * (offset & 3), mask = (size == 1 ? 0xffu : 0xffffu) << shift;
    *word = (*word & ~mask) | ((val << shift) & mask);
}

// These wrappers fix the access width, since the memory and port tables hold one handler for each
// of the sizes 1, 2 and 4. The opaque pointer must be the LsiAdapter.
static uint32_t lsi_window_read8(void *o, phys_addr_t a) { return lsi_window_read((LsiAdapter *)o, (uint32_t)a, 1); }
static uint32_t lsi_window_read16(void *o, phys_addr_t a) { return lsi_window_read((LsiAdapter *)o, (uint32_t)a, 2); }
static uint32_t lsi_window_read32(void *o, phys_addr_t a) { return lsi_window_read((LsiAdapter *)o, (uint32_t)a, 4); }
static void lsi_window_write8(void *o, phys_addr_t a, uint32_t v) { lsi_window_write((LsiAdapter *)o, (uint32_t)a, v, 1); }
static void lsi_window_write16(void *o, phys_addr_t a, uint32_t v) { lsi_window_write((LsiAdapter *)o, (uint32_t)a, v, 2); }
static void lsi_window_write32(void *o, phys_addr_t a, uint32_t v) { lsi_window_write((LsiAdapter *)o, (uint32_t)a, v, 4); }
static uint32_t lsi_script_ram_read8(void *o, phys_addr_t a) { return lsi_script_ram_read((LsiAdapter *)o, (uint32_t)a, 1); }
static uint32_t lsi_script_ram_read16(void *o, phys_addr_t a) { return lsi_script_ram_read((LsiAdapter *)o, (uint32_t)a, 2); }
static uint32_t lsi_script_ram_read32(void *o, phys_addr_t a) { return lsi_script_ram_read((LsiAdapter *)o, (uint32_t)a, 4); }
static void lsi_script_ram_write8(void *o, phys_addr_t a, uint32_t v) { lsi_script_ram_write((LsiAdapter *)o, (uint32_t)a, v, 1); }
static void lsi_script_ram_write16(void *o, phys_addr_t a, uint32_t v) { lsi_script_ram_write((LsiAdapter *)o, (uint32_t)a, v, 2); }
static void lsi_script_ram_write32(void *o, phys_addr_t a, uint32_t v) { lsi_script_ram_write((LsiAdapter *)o, (uint32_t)a, v, 4); }
// A PCI region is aligned to its size, so the low eight bits of the port are the register offset:
// with the region at 0xc100, port 0xc114 is register 0x14.
static uint32_t lsi_port_read8(void *o, uint32_t p) { return lsi_window_read((LsiAdapter *)o, p & 0xff, 1); }
static uint32_t lsi_port_read16(void *o, uint32_t p) { return lsi_window_read((LsiAdapter *)o, p & 0xff, 2); }
static uint32_t lsi_port_read32(void *o, uint32_t p) { return lsi_window_read((LsiAdapter *)o, p & 0xff, 4); }
static void lsi_port_write8(void *o, uint32_t p, uint32_t v) { lsi_window_write((LsiAdapter *)o, p & 0xff, v, 1); }
static void lsi_port_write16(void *o, uint32_t p, uint32_t v) { lsi_window_write((LsiAdapter *)o, p & 0xff, v, 2); }
static void lsi_port_write32(void *o, uint32_t p, uint32_t v) { lsi_window_write((LsiAdapter *)o, p & 0xff, v, 4); }

static void lsi_map_register_ports(PciFunction *d, int region, uint32_t addr, uint32_t size, int)
{
    IoPortReadFn *reads[3] = {lsi_port_read8, lsi_port_read16, lsi_port_read32};
    IoPortWriteFn *writes[3] = {lsi_port_write8, lsi_port_write16, lsi_port_write32};
    for (int i = 0; i < 3; i++) {
        // The opaque value is d, which the handlers cast to LsiAdapter, so pci must remain the
        // first member of that structure.
        pci_bar_ioport_read(d, region, addr, 256, 1 << i, reads[i], d);
        pci_bar_ioport_write(d, region, addr, 256, 1 << i, writes[i], d);
    }
}

static void lsi_map_register_window(PciFunction *d, int, uint32_t addr, uint32_t size, int)
{
    // The window is 1024 bytes over 256 registers. As lsi_window_read and lsi_window_write mask
    // each offset with 0xff, the registers repeat: 0x114 reaches the same one as 0x14.
    map_physical_range(addr, 1024, (uint32_t)((LsiAdapter *)d)->register_slot, 0);
}

static void lsi_map_script_ram(PciFunction *d, int, uint32_t addr, uint32_t size, int)
{
    LsiAdapter *s = (LsiAdapter *)d;
    s->script_ram_base = addr;
    map_physical_range(addr, 8192, (uint32_t)s->ram_slot, 0);
}

// ---- Saved state ----------------------------------------------------------------------------

static void walk_int(StateStream *f, StateDir dir, int *v) { walk_i32(f, dir, (int32_t *)v); }

// One walk serves both directions, so saving and loading cannot drift apart. The order and widths
// here are the stream format: moving, adding or dropping a field makes existing saved states
// unreadable unless the version is handled as well.
static void lsi_state_walk(StateStream *f, LsiAdapter *s, StateDir dir)
{
    walk_int(f, dir, &s->carry);
    walk_int(f, dir, &s->status_byte);
    walk_int(f, dir, &s->msg_action);
    walk_int(f, dir, &s->msg_len);
    walk_bytes(f, dir, s->msg, LSI_MSG_SIZE);
    walk_int(f, dir, &s->waiting);
    for (uint32_t *v : {&s->dsa, &s->temp, &s->dnad, &s->dbc})
        walk_u32(f, dir, v);
    for (uint8_t *v : {&s->istat0, &s->istat1, &s->dcmd, &s->dstat, &s->dien, &s->sist0, &s->sist1,
                       &s->sien0, &s->sien1, &s->mbox0, &s->mbox1, &s->dfifo, &s->ctest2, &s->ctest3,
                       &s->ctest4, &s->ctest5, &s->ccntl0, &s->ccntl1})
        walk_u8(f, dir, v);
    walk_u32(f, dir, &s->dsp);
    walk_u32(f, dir, &s->dsps);
    for (uint8_t *v : {&s->dmode, &s->dcntl, &s->scntl0, &s->scntl1, &s->scntl2, &s->scntl3, &s->sstat0,
                       &s->sstat1, &s->scid, &s->sxfer, &s->socl, &s->sdid, &s->ssid, &s->sfbr, &s->stest1,
                       &s->stest2, &s->stest3, &s->sidl, &s->stime0, &s->respid0, &s->respid1})
        walk_u8(f, dir, v);
    for (uint32_t *v : {&s->mmrs, &s->mmws, &s->sfs, &s->drs, &s->sbms, &s->dbms, &s->dnad64, &s->pmjad1,
                        &s->pmjad2, &s->rbc, &s->ua, &s->ia, &s->sbc, &s->csbc})
        walk_u32(f, dir, v);
    // Scratch registers and SCRIPTS RAM as little-endian words.
    for (uint32_t *words : {s->scratch, s->script_ram}) {
        // The 18 scratch words are the one at 0x34 and the 17 from 0x5c to 0x9f.
        int n = words == s->scratch ? 18 : LSI_SCRIPT_RAM_WORDS;
        for (int i = 0; i < n; i++) {
            uint8_t b[4];
            for (int k = 0; k < 4; k++)
                b[k] = (uint8_t)(words[i] >> (8 * k));
            walk_bytes(f, dir, b, 4);
            // On saving this puts the same value back; on loading b has been filled from the
            // stream and this stores it. Going through bytes keeps the format independent of the
            // host's byte order.
            words[i] = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
            if (words == s->scratch && i == 17)
                walk_u8(f, dir, &s->sbr);   // SBR sits between the two
        }
    }
}

static void lsi_state_save(StateStream *f, void *opaque)
{
    LsiAdapter *s = (LsiAdapter *)opaque;
    // The PCI configuration goes first, and lsi_state_load reads it back in the same place.
    pci_config_save(f, &s->pci);
    lsi_state_walk(f, s, STATE_SAVE);
}

static int lsi_state_load(StateStream *f, void *opaque, int version)
{
    LsiAdapter *s = (LsiAdapter *)opaque;
    if (version > 0)
        return -EINVAL;
    int ret = pci_config_load(f, &s->pci);
    if (ret < 0)
        return ret;
    // Staged: a refused stream leaves the adapter as it was.
    LsiAdapter *t = (LsiAdapter *)mem_alloc(sizeof *s);
    // The copy is taken after pci_config_load, so copying it back later keeps the newly loaded
    // configuration. It also shares the target and queue pointers with s, which is why it is freed
    // as plain memory and nothing it points to is destroyed.
    memcpy(t, s, sizeof *s);
    lsi_state_walk(f, t, STATE_LOAD);
    // Both fields come from the stream and are checked before use: msg_len must fit the msg
    // buffer, and waiting must be one of the known wait states.
    bool ok = !stream_has_error(f) && t->msg_len >= 0 && t->msg_len <= LSI_MSG_SIZE && t->waiting >= 0 &&
              t->waiting <= LSI_WAIT_FOR_TARGET;
    if (ok) {
        memcpy(s, t, sizeof *s);
        // No command is in flight in a loaded state.
        s->dma_buf = nullptr;
        s->current_dma_len = 0;
        s->queue_used = 0;
        s->run_depth = 0;
        // The line level itself is not in the stream; it is worked out again from the loaded
        // causes and masks.
        lsi_irq_update(s);
    }
    mem_free(t);
    return ok ? 0 : -EINVAL;
}

// ---- Targets --------------------------------------------------------------------------------

ScsiTarget *lsi_attach_disk(DeviceState *host, BlockDevice *bs, int id)
{
    LsiAdapter *s = (LsiAdapter *)host;
    if (id == -1) {
        // Picks the lowest free ID. If all are taken the loop ends with id equal to
        // LSI_MAX_TARGETS, which the range check below refuses.
        for (id = 0; id < LSI_MAX_TARGETS && s->targets[id]; id++) {
        }
    }
    if (id < 0 || id >= LSI_MAX_TARGETS) {
        LSI_ERR("Bad Device ID %d\n", id);
        return nullptr;
    }
    if (s->targets[id]) {
        // The old target is about to be destroyed, so current_target must not go on pointing at
        // it.
        if (s->current_target == s->targets[id])
            s->current_target = nullptr;
        s->targets[id]->destroy(s->targets[id]);
    }
    // Passthrough is tried first; a null result means the block device gets an emulated disk
    // instead. Either kind reports back through lsi_target_callback with this adapter as its
    // context.
    ScsiTarget *t = scsi_passthrough_create(bs, 1, lsi_target_callback, s);
    if (!t)
        t = scsi_disk_create(bs, 1, lsi_target_callback, s);
    s->targets[id] = t;
    bs->owner = &s->pci.qdev;
    return t;
}

static void lsi_attach_unit(DeviceState *host, BlockDevice *bs, int unit) { lsi_attach_disk(host, bs, unit); }

// ---- Creation ----------------------------------------------------------------------------------

static int lsi_release(PciFunction *d)
{
    LsiAdapter *s = (LsiAdapter *)d;
    // The loop variable is a reference to the pointer, so each slot is really emptied after its
    // target is destroyed.
    for (ScsiTarget *&t : s->targets)
        if (t) {
            t->destroy(t);
            t = nullptr;
        }
    s->current_target = nullptr;
    // The section and both I/O slots were registered with s as their context, so they are
    // withdrawn as part of the teardown.
    unregister_state_section("lsiscsi", s);
    release_io_slot(s->register_slot);
    release_io_slot(s->ram_slot);
    mem_free(s->queue);
    s->queue = nullptr;
    s->queue_size = s->queue_used = 0;
    return 0;
}

static int lsi_init_pci(PciFunction *d)
{
    LsiAdapter *s = (LsiAdapter *)d;
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x1000);
    pci_config_set_u16(d, PCI_DEVICE_ID, 0x0012);
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0100);
    d->config[0x0d] = 0xff;   // latency timer
    pci_config_set_u16(d, PCI_SUBSYSTEM_ID, 0x1000);
    // The pin matches irq[0], the one line that lsi_irq_update drives.
    d->config[PCI_INTERRUPT_PIN] = 1;
    IoMemReadFn *const wreads[3] = {lsi_window_read8, lsi_window_read16, lsi_window_read32};
    IoMemWriteFn *const wwrites[3] = {lsi_window_write8, lsi_window_write16, lsi_window_write32};
    s->register_slot = register_io_slot(wreads, wwrites, s);
    IoMemReadFn *const rreads[3] = {lsi_script_ram_read8, lsi_script_ram_read16, lsi_script_ram_read32};
    IoMemWriteFn *const rwrites[3] = {lsi_script_ram_write8, lsi_script_ram_write16, lsi_script_ram_write32};
    s->ram_slot = register_io_slot(rreads, rwrites, s);
    pci_declare_bar(d, 0, 256, PCI_BAR_SPACE_IO, lsi_map_register_ports);
    pci_declare_bar(d, 1, 1024, 0, lsi_map_register_window);
    pci_declare_bar(d, 2, 8192, 0, lsi_map_script_ram);
    s->script_ram_base = PCI_BAR_UNMAPPED;   // fetches use guest memory until BAR 2 is placed
    s->queue = mem_new_zeroed<LsiQueueEntry>(1);
    // queue_size must agree with the number of entries allocated, here one zeroed entry.
    s->queue_size = 1;
    d->unregister = lsi_release;
    // This already calls lsi_irq_update, so irq[0] must be usable by the time this function runs.
    lsi_soft_reset(s);
    // Each drive found comes back through lsi_attach_unit, with its unit number used as the SCSI
    // ID.
    scsi_bus_attach_drives(&d->qdev, lsi_attach_unit);
    register_state_section("lsiscsi", -1, 0, lsi_state_save, lsi_state_load, s);
    return 0;
}

// lsi_register passes this table without a count, so the empty last entry marks its end and must
// stay last.
static PciDeviceDescriptor lsi_kinds[] = {
    {.vdev = {.name = "lsi53c895a", .size = sizeof(LsiAdapter)}, .init = lsi_init_pci},
    {},
};

void lsi_register(void)
{
    // The flag makes repeated calls harmless: the descriptors are handed over once.
    static bool done;
    if (done)
        return;
    done = true;
    pci_register_descriptors(lsi_kinds);
}
