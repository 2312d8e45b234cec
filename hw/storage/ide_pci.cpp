// PCI IDE functions: PIIX3 and PIIX4 with their bus-master engines.
#include "hw/storage/ide.h"

#include "block/block_io.h"
#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/pci.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

// Implements PCI IDE functions with two channels and one bus-master engine per channel. A DMA
// command enters at bmdma_begin, which stores a step; the step runs once the guest has also set
// the start bit through bmdma_command_write, in whichever order the two arrive. Each step accounts
// for the finished chunk, gathers the next from the guest's descriptor table and issues a block
// request whose completion calls the step again. PIIX channels sit at fixed ports with their own
// interrupt lines, while CMD646 channels are reached through BARs and share pin A.
struct PciIdeFunction {
    // Pointers to this member are cast straight to PciIdeFunction, for instance in bmdma_map_ports
    // and bmdma_read, which works only while it is at offset 0.
    PciFunction dev;   // must stay first
    IdeChannel channels[2];
    // One engine serves both units of its channel, so it can work for only one of them at a time.
    BmdmaEngine engines[2];
    int32_t kind;      // 0 PIIX3, 1 CMD646, 2 PIIX4
};

// bmdma_read and bmdma_write test kind only for CMD646; the two PIIX kinds behave alike there.
enum { IDE_KIND_PIIX3 = 0, IDE_KIND_CMD646 = 1, IDE_KIND_PIIX4 = 2 };

// ---- the engine -----------------------------------------------------------------------
void bmdma_begin(IdeUnit *s, BmdmaStepFn *step)
{
    BmdmaEngine *bm = s->bmdma;
    if (!bm)
        return;
    bm->unit = s;
    bm->step = step;
    // With no bytes left over and no last mark, bmdma_prd_collect starts by fetching a descriptor.
    bm->cur_last = bm->cur_data_address = bm->cur_data_length = 0;
    // The step advances the unit's sector and count as chunks finish, so the starting values are
    // kept here for bmdma_restart_run to repeat the whole command.
    bm->kept_sector = ide_sector_number(s);
    bm->kept_count = s->nsector;
    // If the guest has not started the engine yet, the stored step waits for bmdma_command_write
    // to run it.
    if (bm->status & BMDMA_STATUS_ACTIVE)
        step(bm, 0);
}

void bmdma_end_transfer(BmdmaEngine *bm)
{
    // The engine goes idle and flags its interrupt in one assignment. This sets only the status
    // bit; raising the unit's interrupt is up to the caller.
    bm->status = (uint8_t)((bm->status & ~BMDMA_STATUS_ACTIVE) | BMDMA_STATUS_INTERRUPT);
    bm->step = nullptr;
    bm->unit = nullptr;
    bm->request = nullptr;
}

// Walks the descriptor table into the unit's list, up to the bytes the
// command still has to move: a longer table leaves its rest unused.
int bmdma_prd_collect(BmdmaEngine *bm)
{
    IdeUnit *s = bm->unit;
    // Widened to 64 bits before multiplying, so a large sector count cannot overflow.
    uint64_t want = (uint64_t)s->nsector * 512;
    dma_sg_init(&s->sg, (int)(s->nsector / 8 + 1));
    uint64_t size = 0;
    while (size < want) {
        if (bm->cur_data_length == 0) {
            // The walk stops after the descriptor marked last, or after 4096 bytes of table, which
            // is 512 descriptors of 8 bytes. The limit keeps a table without a last mark from
            // being followed forever.
            if (bm->cur_last || bm->cur_address - bm->table_address >= 4096)
                break;
            uint32_t addr = phys_load_u32(bm->cur_address);
            uint32_t word = phys_load_u32(bm->cur_address + 4);
            bm->cur_address += 8;
            // Bit 0 of the length is ignored, and a length of 0 means 65536 bytes.
            uint32_t len = word & 0xfffe;
            if (!len)
                len = 0x10000;
            bm->cur_data_length = len;
            bm->cur_data_address = addr;
            bm->cur_last = word & 0x80000000u;
        }
        uint32_t len = bm->cur_data_length;
        // Takes no more than the command needs. For 8 sectors want is 4096, so a 65536-byte
        // descriptor adds 4096 bytes and leaves 61440 in cur_data_length.
        if (len > want - size)
            len = (uint32_t)(want - size);
        dma_sg_add(&s->sg, bm->cur_data_address, len);
        bm->cur_data_address += len;
        bm->cur_data_length -= len;
        size += len;
    }
    s->buffer_size = (int32_t)size;
    // Zero tells dma_step that the table gave nothing at all. The list has been initialised even
    // then, so the caller still has to destroy it.
    return size != 0;
}

static void bmdma_completion(void *opaque, int ret)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(opaque);
    // Cleared before the step runs, because the step may store a new request here.
    bm->request = nullptr;
    // Stopping the engine clears step, so a completion that arrives afterwards does nothing.
    if (bm->step)
        bm->step(bm, ret);
}

// Serves both as the first step and as the completion of each chunk. buffer_size tells them apart:
// at 0 there is nothing to account for and the code goes straight on to collect a chunk.
static void dma_step(BmdmaEngine *bm, int result, int is_read)
{
    IdeUnit *s = bm->unit;
    if (!s)
        return;
    if (result < 0) {
        if (is_read)
            goto error;
        // A nonzero return means the policy has taken over and the step must stop here. On zero
        // the write carries on as if the chunk had succeeded.
        if (ide_write_error_policy(s, -result, IDE_RETRY_DMA))
            return;
    }
    {
        // Turns the bytes of the last chunk into whole sectors: 4096 bytes move the sector number
        // on by 8 and take 8 off nsector. The clamp keeps the unsigned subtraction below from
        // wrapping.
        uint32_t n = (uint32_t)s->buffer_size / 512;
        if (n > s->nsector)
            n = s->nsector;
        if (s->sg.entries)
            dma_sg_destroy(&s->sg);
        if (n > 0) {
            ide_set_sector_number(s, ide_sector_number(s) + n);
            s->nsector -= n;
        }
        s->buffer_size = 0;
        if (s->nsector == 0) {
            s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
            ide_raise_interrupt(s);
            bmdma_end_transfer(bm);
            return;
        }
        s->buffer_index = 0;
        // The table ran out while sectors were still wanted. The engine stops, and the unit's own
        // interrupt is not raised on this path.
        if (!bmdma_prd_collect(bm)) {
            dma_sg_destroy(&s->sg);
            bmdma_end_transfer(bm);
            return;
        }
        for (;;) {
            int64_t sector = ide_sector_number(s);
            // A request that comes back non-null continues in bmdma_completion, so this call is
            // finished. Null means the block layer refused it.
            bm->request = is_read ? dma_block_read(s->bdev, &s->sg, sector, bmdma_completion, bm)
                                  : dma_block_write(s->bdev, &s->sg, sector, bmdma_completion, bm);
            if (bm->request)
                return;
            if (is_read)
                goto error;
            // A refused write goes through the write-error action.
            if (ide_write_error_policy(s, 5, IDE_RETRY_DMA))
                return;
            break;
        }
        // buffer_size still holds the refused chunk, so this call counts it as done and moves on
        // to the next one.
        dma_step(bm, 0, is_read);
        return;
    }
// Only failed reads arrive here, as failed writes go through ide_write_error_policy. The list may
// or may not be built at this point, hence the test on its entries.
error:
    if (s->sg.entries)
        dma_sg_destroy(&s->sg);
    ide_transfer_end(s);
    s->status = IDE_STATUS_DRDY | IDE_STATUS_ERR;
    s->error = IDE_ERROR_ABRT;
    ide_raise_interrupt(s);
}

// These two fix the direction, so that the engine needs to remember only a function pointer.
void ide_dma_read_step(BmdmaEngine *bm, int result) { dma_step(bm, result, 1); }
void ide_dma_write_step(BmdmaEngine *bm, int result) { dma_step(bm, result, 0); }

// ---- retry of a kept write once the VM runs again ---------------------------------------
static void bmdma_restart_run(void *opaque)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(opaque);
    // Dropping the handle lets bmdma_restart_hook schedule another retry the next time the VM
    // resumes.
    bottom_half_delete(bm->restart_bh);
    bm->restart_bh = nullptr;
    IdeUnit *s = bm->unit;
    if (!s)
        return;
    if (bm->status & IDE_RETRY_DMA) {
        // Cleared before restarting, since bmdma_begin can run the step at once and a new failure
        // may need to set the flag again.
        bm->status &= ~IDE_RETRY_DMA;
        ide_set_sector_number(s, bm->kept_sector);
        s->buffer_index = s->buffer_size = 0;
        // The count and sector must be back in place before bmdma_begin, which copies them into
        // kept_count and kept_sector. The descriptor walk is rewound too, so the command is
        // repeated from its start.
        s->nsector = bm->kept_count;
        bm->cur_address = bm->table_address;
        bmdma_begin(s, ide_dma_write_step);
    } else if (bm->status & IDE_RETRY_PIO) {
        bm->status &= ~IDE_RETRY_PIO;
        ide_pio_write_step(s);
    }
}

static void bmdma_restart_hook(void *opaque, int running, int)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(opaque);
    // Acts only when the VM starts running, and a bottom half already pending is enough. The retry
    // itself runs later, outside this callback.
    if (!running || bm->restart_bh)
        return;
    bm->restart_bh = bottom_half_new(bmdma_restart_run, bm);
    bottom_half_schedule(bm->restart_bh);
}

void bmdma_command_write(BmdmaEngine *bm, uint8_t value)
{
    // Only a change of the start bit has an effect. Setting it while the engine is active does not
    // run the step a second time.
    if ((value & BMDMA_CMD_START) && !(bm->status & BMDMA_STATUS_ACTIVE)) {
        bm->status |= BMDMA_STATUS_ACTIVE;
        if (bm->step)
            bm->step(bm, 0);
    } else if (!(value & BMDMA_CMD_START) && (bm->status & BMDMA_STATUS_ACTIVE)) {
        bm->status &= ~BMDMA_STATUS_ACTIVE;
        // unit and step are cleared before the cancel, so a completion delivered during it finds
        // no step to run.
        bm->unit = nullptr;
        bm->step = nullptr;
        if (bm->request) {
            block_request_cancel(bm->request);
            bm->request = nullptr;
        }
    }
    bm->command = value & 0x09;
}

// CMD646: offset 1 is MRDMODE (0x71), offset 3 the engine's own byte.
static int cmd646_engine_reg(PciIdeFunction *f, BmdmaEngine *bm, int offset)
{
    if (offset == 1)
        return 0x71;
    return bm == &f->engines[0] ? 0x73 : 0x7b;
}

// Pin A follows the channels' interrupt bits in MRDMODE unless masked there.
static void cmd646_update_irq(PciIdeFunction *f)
{
    uint8_t m = f->dev.config[0x71];
    // Bits 0x04 and 0x08 are the pending interrupts of channels 0 and 1, and 0x10 and 0x20 mask
    // them. With m at 0x1c channel 0 is masked but channel 1 still raises the pin.
    int level = (m & 0x14) == 0x04 || (m & 0x28) == 0x08;
    irq_line_set(f->dev.irq[0], level);
}

static void cmd646_irq_input(void *opaque, int n, int level)
{
    PciIdeFunction *f = static_cast<PciIdeFunction *>(opaque);
    uint8_t bit = (uint8_t)(1 << (2 + n));
    if (level)
        f->dev.config[0x71] |= bit;
    else
        f->dev.config[0x71] &= (uint8_t)~bit;
    cmd646_update_irq(f);
}

static uint32_t bmdma_read(void *owner, uint32_t port)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(owner);
    switch (port & 7) {
    case 0:
        return bm->command;
    case 2:
        return bm->status;
    case 1:
    case 3: {
        PciIdeFunction *f = reinterpret_cast<PciIdeFunction *>(bm->owner);
        if (!f || f->kind != IDE_KIND_CMD646)
            return 0xff;
        return f->dev.config[cmd646_engine_reg(f, bm, (int)(port & 7))];
    }
    default:
        return (bm->table_address >> ((port & 3) * 8)) & 0xff;
    }
}

static void bmdma_write(void *owner, uint32_t port, uint32_t value)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(owner);
    switch (port & 7) {
    case 0:
        bmdma_command_write(bm, (uint8_t)value);
        break;
    case 2:
        // Bits 0x60 are stored as written, the active bit cannot be changed here, and a 1 written
        // to a bit in 0x06 clears it. With status 0x05, writing 0x04 leaves 0x01.
        bm->status = (uint8_t)((value & 0x60) | (bm->status & 0x01) | (bm->status & 0x06 & ~value));
        break;
    case 1:
    case 3: {
        PciIdeFunction *f = reinterpret_cast<PciIdeFunction *>(bm->owner);
        if (!f || f->kind != IDE_KIND_CMD646)
            break;
        uint8_t *c = &f->dev.config[cmd646_engine_reg(f, bm, (int)(port & 7))];
        // At offset 1 the guest can change only the two mask bits. The pin is worked out again
        // because masking or unmasking can change its level at once.
        if ((port & 7) == 1) {
            *c = (uint8_t)((*c & ~0x30) | (value & 0x30));
            cmd646_update_irq(f);
        } else {
            *c = (uint8_t)value;
        }
        break;
    }
    default:
        break;
    }
}

// The address register takes 8, 16 and 32-bit accesses at its own offset.
static uint32_t bmdma_addr_read(void *owner, uint32_t port, int width)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(owner);
    uint32_t v = bm->table_address >> ((port & 3) * 8);
    // Width 4 is handled apart because shifting a 32-bit 1 by 32 is undefined.
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

static void bmdma_addr_write(void *owner, uint32_t port, uint32_t value, int width)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(owner);
    int shift = (int)(port & 3) * 8;
    uint32_t mask = width == 4 ? 0xffffffffu : ((1u << (8 * width)) - 1) << shift;
    // Replaces only the bytes that were addressed. With the table at 0x12345678, a 16-bit write of
    // 0xabcd at offset 6 gives 0xabcd5678.
    uint32_t v = (bm->table_address & ~mask) | ((value << shift) & mask);
    bm->table_address = v & ~3u;
    // Writing the address also rewinds the descriptor walk, which otherwise goes on from where the
    // last command left it.
    bm->cur_address = bm->table_address;
}

static uint32_t bmdma_addr_read8(void *o, uint32_t p) { return bmdma_addr_read(o, p, 1); }
static uint32_t bmdma_addr_read16(void *o, uint32_t p) { return bmdma_addr_read(o, p, 2); }
static uint32_t bmdma_addr_read32(void *o, uint32_t p) { return bmdma_addr_read(o, p, 4); }
static void bmdma_addr_write8(void *o, uint32_t p, uint32_t v) { bmdma_addr_write(o, p, v, 1); }
static void bmdma_addr_write16(void *o, uint32_t p, uint32_t v) { bmdma_addr_write(o, p, v, 2); }
static void bmdma_addr_write32(void *o, uint32_t p, uint32_t v) { bmdma_addr_write(o, p, v, 4); }

void bmdma_attach(IdeChannel *ch, BmdmaEngine *bm, PciFunction *owner)
{
    ch->units[0].bmdma = ch->units[1].bmdma = bm;
    bm->owner = owner;
    // Once per engine: the guest may move the BAR any number of times.
    if (!bm->restart_hooked) {
        run_state_handler_add(bmdma_restart_hook, bm);
        bm->restart_hooked = 1;
    }
}

// Runs when the BAR is mapped and gives the units their engine pointer; bmdma_begin returns early
// for a unit whose pointer is null. The engines take 8 ports each, the second starting at addr +
// 8.
static void bmdma_map_ports(PciFunction *d, int region, uint32_t addr, uint32_t, int)
{
    PciIdeFunction *f = reinterpret_cast<PciIdeFunction *>(d);
    for (int i = 0; i < 2; i++) {
        BmdmaEngine *bm = &f->engines[i];
        bmdma_attach(&f->channels[i], bm, d);
        uint32_t base = addr + 8 * i;
        pci_bar_ioport_write(d, region, base, 1, 1, bmdma_write, bm);
        pci_bar_ioport_read(d, region, base, 4, 1, bmdma_read, bm);
        pci_bar_ioport_write(d, region, base + 1, 3, 1, bmdma_write, bm);
        pci_bar_ioport_read(d, region, base + 4, 4, 1, bmdma_addr_read8, bm);
        pci_bar_ioport_write(d, region, base + 4, 4, 1, bmdma_addr_write8, bm);
        pci_bar_ioport_read(d, region, base + 4, 4, 2, bmdma_addr_read16, bm);
        pci_bar_ioport_write(d, region, base + 4, 4, 2, bmdma_addr_write16, bm);
        pci_bar_ioport_read(d, region, base + 4, 4, 4, bmdma_addr_read32, bm);
        pci_bar_ioport_write(d, region, base + 4, 4, 4, bmdma_addr_write32, bm);
    }
}

// ---- saved state ----------------------------------------------------------------------
enum { IDE_SECTION_VERSION = 3 };

// Saving and loading share this list, which keeps the field order the same in both directions. The
// unit pointer travels as an index.
static void engine_walk(StateStream *f, StateDir dir, BmdmaEngine *bm, uint8_t *unit_index)
{
    walk_u8(f, dir, &bm->command);
    walk_u8(f, dir, &bm->status);
    walk_u32(f, dir, &bm->table_address);
    walk_i64(f, dir, &bm->kept_sector);
    walk_u32(f, dir, &bm->kept_count);
    walk_u8(f, dir, unit_index);
}

static void pci_ide_state_save(StateStream *f, void *opaque)
{
    PciIdeFunction *fn = static_cast<PciIdeFunction *>(opaque);
    pci_config_save(f, &fn->dev);
    for (int i = 0; i < 2; i++) {
        BmdmaEngine *bm = &fn->engines[i];
        // Units are numbered 2 * channel + unit, so unit 0 of channel 1 is saved as 2. An engine
        // without a unit is saved as 0 as well.
        uint8_t index = 0;
        for (int c = 0; c < 2; c++)
            for (int u = 0; u < 2; u++)
                if (bm->unit == &fn->channels[c].units[u])
                    index = (uint8_t)(2 * c + u);
        engine_walk(f, STATE_SAVE, bm, &index);
    }
    for (int c = 0; c < 2; c++) {
        IdeChannel *ch = &fn->channels[c];
        uint8_t selected = ch->units[0].current == &ch->units[1];
        walk_u8(f, STATE_SAVE, &ch->units[0].control);
        walk_u8(f, STATE_SAVE, &selected);
    }
    for (int c = 0; c < 2; c++)
        for (int u = 0; u < 2; u++)
            ide_unit_state_walk(f, STATE_SAVE, &fn->channels[c].units[u], IDE_SECTION_VERSION);
}

static int pci_ide_state_load(StateStream *f, void *opaque, int version)
{
    if (version != 2 && version != 3)
        return -EINVAL;
    PciIdeFunction *fn = static_cast<PciIdeFunction *>(opaque);
    int ret = pci_config_load(f, &fn->dev);
    if (ret < 0)
        return ret;
    // Into copies first: nothing changes unless the whole section is sound.
    BmdmaEngine engines[2] = {fn->engines[0], fn->engines[1]};
    IdeUnit *units = static_cast<IdeUnit *>(mem_alloc(4 * sizeof(IdeUnit)));
    uint8_t index[2], control[2], selected[2];
    for (int i = 0; i < 2; i++)
        engine_walk(f, STATE_LOAD, &engines[i], &index[i]);
    for (int c = 0; c < 2; c++) {
        walk_u8(f, STATE_LOAD, &control[c]);
        walk_u8(f, STATE_LOAD, &selected[c]);
    }
    ret = 0;
    for (int i = 0; i < 4; i++) {
        // The copy keeps the live value of fields that the walk does not read.
        units[i] = fn->channels[i / 2].units[i % 2];
        ide_unit_state_walk(f, STATE_LOAD, &units[i], version);
        if (ide_unit_state_check(&units[i]) < 0)
            ret = -EINVAL;
    }
    // The indexes must be checked before they are used below: a value of 4 would point past the
    // second channel.
    if (index[0] > 3 || index[1] > 3 || stream_has_error(f))
        ret = -EINVAL;
    if (ret == 0) {
        for (int i = 0; i < 4; i++)
            fn->channels[i / 2].units[i % 2] = units[i];
        for (int c = 0; c < 2; c++) {
            IdeChannel *ch = &fn->channels[c];
            ch->units[0].control = control[c];
            // The unit copies above overwrote both current pointers, so they are set again from
            // the saved flag.
            ch->units[0].current = &ch->units[selected[c] ? 1 : 0];
            ch->units[1].current = &ch->units[1];
        }
        for (int i = 0; i < 2; i++) {
            BmdmaEngine *bm = &fn->engines[i];
            // Only the walked fields are copied, and unit is rebuilt from its index. step,
            // request, owner and the restart fields of the live engine are left alone.
            bm->command = engines[i].command;
            bm->status = engines[i].status;
            bm->table_address = engines[i].table_address;
            bm->kept_sector = engines[i].kept_sector;
            bm->kept_count = engines[i].kept_count;
            bm->unit = &fn->channels[index[i] / 2].units[index[i] % 2];
        }
    }
    mem_free(units);
    return ret;
}

static void piix_ide_reset(void *opaque)
{
    PciIdeFunction *f = static_cast<PciIdeFunction *>(opaque);
    // Writing 0 clears the start bit, which stops an active engine and cancels its outstanding
    // request.
    for (int i = 0; i < 2; i++)
        bmdma_command_write(&f->engines[i], 0);
    uint8_t *c = f->dev.config;
    // Clears the PCI command register, which turns off I/O decoding for the function's BARs. The
    // fixed channel ports come from ide_register_ports instead.
    c[0x04] = 0x00;
    c[0x05] = 0x00;
    c[0x06] = 0x80;
    c[0x07] = 0x02;
    // The low byte of BAR 4, found at 0x10 + 4 * 4. Bit 0 marks it as an I/O BAR.
    c[0x20] = 0x01;
}

static PciIdeFunction *piix_ide_create(PciBusState *bus, const char *name, uint16_t device,
                                       int kind, BlockDevice **bdevs, int devfn, IrqLine **irq)
{
    PciIdeFunction *f = reinterpret_cast<PciIdeFunction *>(
        pci_function_register(bus, name, sizeof(PciIdeFunction), devfn, nullptr, nullptr));
    if (!f)
        return nullptr;
    f->kind = kind;
    pci_config_set_u16(&f->dev, PCI_VENDOR_ID, 0x8086);
    pci_config_set_u16(&f->dev, PCI_DEVICE_ID, device);
    f->dev.config[PCI_CLASS_PROG] = 0x80;
    pci_config_set_u16(&f->dev, PCI_CLASS_DEVICE, PCI_CLASS_STORAGE_IDE);
    f->dev.config[PCI_HEADER_TYPE] = 0x00;
    reset_handler_add(piix_ide_reset, f);
    piix_ide_reset(f);
    pci_declare_bar(&f->dev, 4, 16, PCI_BAR_SPACE_IO, bmdma_map_ports);
    register_state_section("ide", 0, IDE_SECTION_VERSION, pci_ide_state_save, pci_ide_state_load, f);
    static const uint32_t bases[2] = {0x1f0, 0x170}, controls[2] = {0x3f6, 0x376};
    for (int i = 0; i < 2; i++) {
        // bdevs must have four entries, two per channel in order: bdevs[2] is unit 0 of the second
        // channel.
        ide_channel_init(&f->channels[i], bdevs[2 * i], bdevs[2 * i + 1], irq[i]);
        ide_register_ports(&f->channels[i], bases[i], controls[i]);
    }
    return f;
}

void ide_piix3_create(PciBusState *bus, BlockDevice **bdevs, int devfn, IrqLine **isa_irq)
{
    // The array passed in is indexed by ISA interrupt number and must reach at least entry 15.
    IrqLine *lines[2] = {isa_irq[14], isa_irq[15]};
    PciIdeFunction *f = piix_ide_create(bus, "PIIX3 IDE", 0x7010, IDE_KIND_PIIX3, bdevs, devfn, lines);
    if (!f)
        return;
    for (int i = 0; i < 4; i++)
        if (bdevs[i])
            bdevs[i]->owner = &f->dev.qdev;
}

void ide_piix4_create(PciBusState *bus, BlockDevice **bdevs, int devfn, IrqLine **irq)
{
    IrqLine *lines[2] = {irq[14], irq[15]};
    piix_ide_create(bus, "PIIX4 IDE", 0x7111, IDE_KIND_PIIX4, bdevs, devfn, lines);
}

// ---- CMD646 --------------------------------------------------------------------------
static uint32_t cmd646_taskfile_read(void *owner, uint32_t port)
{
    // The BAR is 8 ports long and PCI aligns it to its size, so the low three bits of the port are
    // the register number.
    return ide_taskfile_read(static_cast<IdeChannel *>(owner), (int)(port & 7));
}
static void cmd646_taskfile_write(void *owner, uint32_t port, uint32_t value)
{
    ide_taskfile_write(static_cast<IdeChannel *>(owner), (int)(port & 7), (uint8_t)value);
}
static uint32_t cmd646_data_read16(void *o, uint32_t) { return ide_data_read16(static_cast<IdeChannel *>(o)); }
static void cmd646_data_write16(void *o, uint32_t, uint32_t v) { ide_data_write16(static_cast<IdeChannel *>(o), v); }
static uint32_t cmd646_data_read32(void *o, uint32_t) { return ide_data_read32(static_cast<IdeChannel *>(o)); }
static void cmd646_data_write32(void *o, uint32_t, uint32_t v) { ide_data_write32(static_cast<IdeChannel *>(o), v); }
static uint32_t cmd646_altstatus_read(void *o, uint32_t) { return ide_altstatus_read(static_cast<IdeChannel *>(o)); }
static void cmd646_devctl_write(void *o, uint32_t, uint32_t v) { ide_devctl_write(static_cast<IdeChannel *>(o), (uint8_t)v); }

static void cmd646_map_taskfile(PciFunction *d, int region, uint32_t addr, uint32_t, int)
{
    if (region > 3)
        return;
    PciIdeFunction *f = reinterpret_cast<PciIdeFunction *>(d);
    // Regions 0 and 1 belong to the first channel, 2 and 3 to the second. The even one is the task
    // file and the odd one the control block.
    IdeChannel *ch = &f->channels[region / 2];
    if (region % 2 == 0) {
        pci_bar_ioport_write(d, region, addr, 8, 1, cmd646_taskfile_write, ch);
        pci_bar_ioport_read(d, region, addr, 8, 1, cmd646_taskfile_read, ch);
        // Wider accesses at the first port go to the data register, while byte accesses there use
        // the task-file handlers above.
        pci_bar_ioport_write(d, region, addr, 2, 2, cmd646_data_write16, ch);
        pci_bar_ioport_read(d, region, addr, 2, 2, cmd646_data_read16, ch);
        pci_bar_ioport_write(d, region, addr, 4, 4, cmd646_data_write32, ch);
        pci_bar_ioport_read(d, region, addr, 4, 4, cmd646_data_read32, ch);
    } else {
        // Only offset 2 of the four-port control block is mapped: it reads as the alternate status
        // and writes to device control.
        pci_bar_ioport_read(d, region, addr + 2, 1, 1, cmd646_altstatus_read, ch);
        pci_bar_ioport_write(d, region, addr + 2, 1, 1, cmd646_devctl_write, ch);
    }
}

static void cmd646_reset(void *opaque)
{
    PciIdeFunction *f = static_cast<PciIdeFunction *>(opaque);
    // Only the engines are stopped; this handler does not touch configuration space.
    for (int i = 0; i < 2; i++)
        bmdma_command_write(&f->engines[i], 0);
}

void ide_cmd646_create(PciBusState *bus, BlockDevice **bdevs, int secondary_enabled)
{
    PciIdeFunction *f = reinterpret_cast<PciIdeFunction *>(
        pci_function_register(bus, "CMD646 IDE", sizeof(PciIdeFunction), -1, nullptr, nullptr));
    if (!f)
        return;
    f->kind = IDE_KIND_CMD646;
    uint8_t *c = f->dev.config;
    pci_config_set_u16(&f->dev, PCI_VENDOR_ID, 0x1095);
    pci_config_set_u16(&f->dev, PCI_DEVICE_ID, 0x0646);
    c[PCI_REVISION_ID] = 0x07;
    c[PCI_CLASS_PROG] = 0x8f;
    pci_config_set_u16(&f->dev, PCI_CLASS_DEVICE, PCI_CLASS_STORAGE_IDE);
    c[PCI_HEADER_TYPE] = 0x00;
    c[0x51] = secondary_enabled ? 0x0c : 0x04;
    c[PCI_INTERRUPT_PIN] = 0x01;
    static const uint32_t sizes[4] = {8, 4, 8, 4};
    for (int i = 0; i < 4; i++)
        pci_declare_bar(&f->dev, i, sizes[i], PCI_BAR_SPACE_IO, cmd646_map_taskfile);
    pci_declare_bar(&f->dev, 4, 16, PCI_BAR_SPACE_IO, bmdma_map_ports);
    // Both channels report to cmd646_irq_input, which records them in configuration byte 0x71 and
    // merges them onto pin A.
    IrqLine **lines = irq_lines_new(cmd646_irq_input, f, 2);
    for (int i = 0; i < 2; i++) {
        ide_channel_init(&f->channels[i], bdevs[2 * i], bdevs[2 * i + 1], lines[i]);
        for (int u = 0; u < 2; u++)
            f->channels[i].units[u].pci_owner = &f->dev;
    }
    register_state_section("ide", 0, IDE_SECTION_VERSION, pci_ide_state_save, pci_ide_state_load, f);
    reset_handler_add(cmd646_reset, f);
    cmd646_reset(f);
}
