// The CompactFlash microdrive on a PCMCIA card: its CIS, the configuration
// registers in attribute memory, and the task file through the card's I/O.
#include "hw/storage/ide.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "hw/bus/irq.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"
#include "runtime/input.h"

// Presents an IDE channel with one drive as a PCMCIA card. microdrive_create builds the card, and
// md_attach later fills in its access callbacks. Attribute accesses reach md_attr_read and
// md_attr_write, while common-memory and I/O accesses share md_io_read and md_io_write, which pass
// the offset through md_decode before calling the IDE core. Interrupts travel the other way: the
// channel's line enters md_irq_input, is kept as a bit in ccsr, and md_interrupt_update combines
// it with control and cor to set the socket's line. A handler that changes a bit used there calls
// md_interrupt_update afterwards.
enum {
    MD_COR_SRESET = 0x80,
    MD_CCSR_INTR = 0x02,
    MD_CCSR_POWERDOWN = 0x04,
    MD_PRR_CHANGED = 0x20,
    MD_CTRL_IEN = 0x02,
    MD_CTRL_SRST = 0x04,
    MD_SECTION_VERSION = 3,
};

// Stored packed, one byte after another. microdrive_create spreads the bytes out into md_cis,
// which is the form that md_attr_read serves.
static const uint8_t md_cis_tuples[165] = {
    0x01, 0x03, 0xdb, 0x01, 0xff, 0x1c, 0x04, 0x03, 0xdb, 0x01, 0xff, 0x18, 0x02, 0xdf, 0x01,
    0x20, 0x04, 0xa4, 0x00, 0x00, 0x00, 0x15, 0x12, 0x04, 0x01, 0x49, 0x42, 0x4d, 0x00, 0x6d,
    0x69, 0x63, 0x72, 0x6f, 0x64, 0x72, 0x69, 0x76, 0x65, 0x00, 0xff, 0x21, 0x02, 0x04, 0x01,
    0x22, 0x02, 0x01, 0x01, 0x22, 0x03, 0x02, 0x08, 0x0f, 0x1a, 0x05, 0x01, 0x07, 0x00, 0x02,
    0x0f, 0x1b, 0x0b, 0xc0, 0xc0, 0xa1, 0x27, 0x55, 0x4d, 0x5d, 0x4e, 0x08, 0x00, 0x20, 0x1b,
    0x06, 0x00, 0x01, 0x21, 0xb5, 0x1e, 0x3e, 0x1b, 0x0d, 0xc1, 0x41, 0x99, 0x27, 0x55, 0x4d,
    0x5d, 0x4e, 0x64, 0xf0, 0xff, 0xff, 0x20, 0x1b, 0x06, 0x01, 0x01, 0x21, 0xb5, 0x1e, 0x3e,
    0x1b, 0x12, 0xc2, 0x41, 0x99, 0x27, 0x55, 0x4d, 0x5d, 0x4e, 0xea, 0x61, 0xf0, 0x01, 0x07,
    0xf6, 0x03, 0x01, 0xee, 0x20, 0x1b, 0x06, 0x02, 0x01, 0x21, 0xb5, 0x1e, 0x3e, 0x1b, 0x12,
    0xc3, 0x41, 0x99, 0x27, 0x55, 0x4d, 0x5d, 0x4e, 0xea, 0x61, 0x70, 0x01, 0x07, 0x76, 0x03,
    0x01, 0xee, 0x20, 0x1b, 0x06, 0x03, 0x01, 0x21, 0xb5, 0x1e, 0x3e, 0x14, 0x00, 0xff, 0x00,
};

// Holds 2 * 165 bytes: tuple byte i sits at offset 2 * i and the odd offsets stay zero. The array
// is shared by all cards, and each microdrive_create writes the same bytes into it again.
static uint8_t md_cis[330];

static void md_interrupt_update(MicrodriveCard *md)
{
    // A card outside a socket has no line to drive. md_attach calls this again once the card is in
    // place.
    if (!md->card.socket)
        return;
    int level = !(md->ccsr & MD_CCSR_INTR) && !(md->control & (MD_CTRL_IEN | MD_CTRL_SRST)) &&
                !(md->cor & MD_COR_SRESET);
    irq_line_set(md->card.socket->irq, level);
}

static void md_irq_input(void *opaque, int, int level)
{
    MicrodriveCard *md = static_cast<MicrodriveCard *>(opaque);
    if (level)
        md->ccsr |= MD_CCSR_INTR;
    else
        md->ccsr &= (uint8_t)~MD_CCSR_INTR;
    md_interrupt_update(md);
}

static void md_card_reset(MicrodriveCard *md)
{
    // Clearing cor also returns md_decode to its case 0, so after a reset the guest has to choose
    // its I/O layout again.
    md->cor = md->ccsr = md->prr = md->control = 0;
    md->cycle = 0;
    ide_unit_reset(&md->channel.units[0]);
}

static uint8_t md_attr_read(void *opaque, uint32_t at)
{
    MicrodriveCard *md = static_cast<MicrodriveCard *>(opaque);
    // Offsets below attr_base belong to the CIS; those past its end read as 0 instead of running
    // off the array.
    if (at < md->attr_base)
        return at < md->card.cis_length ? md->card.cis[at] : 0;
    switch (at - md->attr_base) {
    case 0x00:
        return md->cor;
    case 0x02:
        // While the guest has interrupts masked through control, the pending bit is hidden from
        // the value read but stays set in ccsr.
        return (md->control & MD_CTRL_IEN) ? md->ccsr & ~MD_CCSR_INTR : md->ccsr;
    case 0x04:
        return (uint8_t)((md->prr & MD_PRR_CHANGED) | 0x0c);
    default:
        return 0;
    }
}

static void md_attr_write(void *opaque, uint32_t at, uint8_t value)
{
    MicrodriveCard *md = static_cast<MicrodriveCard *>(opaque);
    switch (at - md->attr_base) {
    case 0x00:
        // Bits 4 and 5 are dropped. If the reset bit is set, md_card_reset then zeroes cor again,
        // so writing 0x81 leaves cor at 0 and the reset bit does not stay behind to hold the
        // interrupt.
        md->cor = value & 0xcf;
        if (value & MD_COR_SRESET)
            md_card_reset(md);
        md_interrupt_update(md);
        break;
    case 0x02:
        // The comparison needs the old ccsr, so it has to come before the assignment below. Only a
        // flip of the power-down bit marks a change.
        if ((md->ccsr ^ value) & MD_CCSR_POWERDOWN)
            md->prr |= MD_PRR_CHANGED;
        // The guest can write only the bits in 0x74; the interrupt bit and bit 7 keep the card's
        // own value. With ccsr at 0x02, a write of 0x04 gives 0x06 and sets the changed bit in
        // prr.
        md->ccsr = (uint8_t)((md->ccsr & 0x82) | (value & 0x74));
        md_interrupt_update(md);
        break;
    case 0x04:
        md->prr = (uint8_t)((md->prr & MD_PRR_CHANGED) | (value & 0x02));
        break;
    case 0x06:
        break;
    default:
        printf("%s: Bad attribute space register %02x\n", "md_attr_write", at - md->attr_base);
    }
}

// The card's I/O offset in the decoding its configuration chose.
static uint32_t md_decode(MicrodriveCard *md, uint32_t at)
{
    at -= md->io_base;
    // Maps the guest's layout onto offsets 0 to 7 for the task file and 8 to 0xf for the extra
    // registers. In case 2, 0x1f7 becomes 7 and 0x3f6 becomes 0xe; in case 3, 0x177 and 0x376 give
    // the same two results. Offsets outside the listed ranges pass through unchanged.
    switch (md->cor & 0x3f) {
    case 0:
        // The whole block from 0x400 to 0x7ff collapses to offset 0, so an access at any address
        // in it reaches the data register.
        if ((at & ~0x3ffu) == 0x400)
            at = 0;
        break;
    case 1:
        at &= 0x0f;
        break;
    case 2:
        if (at >= 0x3f0 && at <= 0x3ff)
            at -= 0x3e8;
        else if (at >= 0x1f0 && at <= 0x1ff)
            at -= 0x1f0;
        break;
    case 3:
        if (at >= 0x370 && at <= 0x37f)
            at -= 0x368;
        else if (at >= 0x170 && at <= 0x17f)
            at -= 0x170;
        break;
    }
    return at;
}

static uint16_t md_io_read(void *opaque, uint32_t at)
{
    MicrodriveCard *md = static_cast<MicrodriveCard *>(opaque);
    IdeChannel *ch = &md->channel;
    at = md_decode(md, at);
    switch (at) {
    case 0x0:
    case 0x8:
        return (uint16_t)ide_data_read16(ch);
    case 0x9:
        return (uint16_t)(md->latch >> 8);
    case 0xd:
        return ide_taskfile_read(ch, 1);
    case 0xe: {
        // Reads the status field of the selected unit directly, without going through
        // ide_taskfile_read, and gives 0 when that unit has no drive behind it.
        IdeUnit *s = ch->units[0].current;
        return s->bdev ? s->status : 0;
    }
    case 0xf:
        // The low four bits of select appear inverted in bits 2 to 5, and the other bits are
        // fixed. A select of 0xa3 reads back as 0xf2.
        return (uint16_t)(0xc2 | ((~ch->units[0].select << 2) & 0x3c));
    default:
        return ide_taskfile_read(ch, (int)(at & 7));
    }
}

static void md_io_write(void *opaque, uint32_t at, uint16_t value)
{
    MicrodriveCard *md = static_cast<MicrodriveCard *>(opaque);
    IdeChannel *ch = &md->channel;
    at = md_decode(md, at);
    switch (at) {
    case 0x0:
    case 0x8:
        ide_data_write16(ch, value);
        break;
    case 0x9:
        md->latch = value & 0xff;
        md->cycle = !md->cycle;
        break;
    case 0xd:
        ide_taskfile_write(ch, 1, (uint8_t)value);
        break;
    case 0xe:
        // Stored before the reset test because md_card_reset clears control. A write with the
        // reset bit set therefore ends with control at 0, and the interrupt update below works
        // from that.
        md->control = (uint8_t)value;
        if (value & MD_CTRL_SRST)
            md_card_reset(md);
        md_interrupt_update(md);
        break;
    default:
        // A task-file write wakes a powered-down card and records the change in prr. The cases
        // above do not wake it.
        if (md->ccsr & MD_CCSR_POWERDOWN) {
            md->prr |= MD_PRR_CHANGED;
            md->ccsr &= (uint8_t)~MD_CCSR_POWERDOWN;
        }
        ide_taskfile_write(ch, (int)(at & 7), (uint8_t)value);
    }
}

static int md_attach(void *opaque)
{
    MicrodriveCard *md = static_cast<MicrodriveCard *>(opaque);
    md->card.attr_read = md_attr_read;
    md->card.attr_write = md_attr_write;
    md->card.common_read = md_io_read;
    md->card.common_write = md_io_write;
    md->card.io_read = md_io_read;
    md->card.io_write = md_io_write;
    // The CIS itself says where the configuration registers start, low byte first. The two bytes
    // are at even offsets because md_cis uses every other byte, so md_cis must be filled before
    // the card is attached.
    md->attr_base = (uint32_t)(md->card.cis[0x74] | md->card.cis[0x76] << 8);
    md->io_base = 0;
    md_card_reset(md);
    md_interrupt_update(md);
    if (md->card.socket)
        md->card.socket->card_string = "DSCM-1xxxx Hitachi Microdrive";
    return 0;
}

static int md_detach(void *opaque)
{
    md_card_reset(static_cast<MicrodriveCard *>(opaque));
    return 0;
}

static void md_state_save(StateStream *f, void *opaque)
{
    MicrodriveCard *md = static_cast<MicrodriveCard *>(opaque);
    // The current pointer means nothing in another process, so it is saved as a flag: 0 for unit
    // 0, 1 for unit 1.
    uint8_t selected = md->channel.units[0].current == &md->channel.units[1];
    uint8_t cycle = (uint8_t)md->cycle;
    for (uint8_t *b : {&md->cor, &md->ccsr, &md->prr, &md->control})
        walk_u8(f, STATE_SAVE, b);
    walk_u16(f, STATE_SAVE, &md->latch);
    walk_u8(f, STATE_SAVE, &cycle);
    walk_u8(f, STATE_SAVE, &md->channel.units[0].control);
    walk_u8(f, STATE_SAVE, &selected);
    for (int u = 0; u < 2; u++)
        ide_unit_state_walk(f, STATE_SAVE, &md->channel.units[u], MD_SECTION_VERSION);
}

static int md_state_load(StateStream *f, void *opaque, int version)
{
    if (version != 0 && version != 3)
        return -EINVAL;
    MicrodriveCard *md = static_cast<MicrodriveCard *>(opaque);
    // Everything is read into locals first, so that a unit refused by ide_unit_state_check leaves
    // the running card as it was.
    uint8_t regs[4], cycle, control, selected;
    uint16_t latch;
    for (uint8_t &b : regs)
        walk_u8(f, STATE_LOAD, &b);
    walk_u16(f, STATE_LOAD, &latch);
    walk_u8(f, STATE_LOAD, &cycle);
    walk_u8(f, STATE_LOAD, &control);
    walk_u8(f, STATE_LOAD, &selected);
    IdeUnit *units = static_cast<IdeUnit *>(mem_alloc(2 * sizeof(IdeUnit)));
    int ret = 0;
    for (int u = 0; u < 2; u++) {
        // Starting from the live unit keeps the fields that the walk does not touch.
        units[u] = md->channel.units[u];
        ide_unit_state_walk(f, STATE_LOAD, &units[u], version);
        if (ide_unit_state_check(&units[u]) < 0)
            ret = -EINVAL;
    }
    if (ret == 0) {
        md->cor = regs[0];
        md->ccsr = regs[1];
        md->prr = regs[2];
        md->control = regs[3];
        md->latch = latch;
        md->cycle = cycle;
        md->channel.units[0] = units[0];
        md->channel.units[1] = units[1];
        md->channel.units[0].control = control;
        // Rebuilt from the flag to point into the card's own channel. It has to follow the unit
        // copies above, which would otherwise overwrite it.
        md->channel.units[0].current = &md->channel.units[selected ? 1 : 0];
        md->channel.units[1].current = &md->channel.units[1];
    }
    mem_free(units);
    return ret;
}

PcmciaCard *microdrive_create(BlockDevice *bdev)
{
    MicrodriveCard *md = static_cast<MicrodriveCard *>(mem_alloc_zeroed(sizeof(MicrodriveCard)));
    for (int i = 0; i < 165; i++)
        md_cis[2 * i] = md_cis_tuples[i];
    md->card.state = md;
    md->card.attach = md_attach;
    md->card.detach = md_detach;
    md->card.cis = md_cis;
    md->card.cis_length = sizeof md_cis;
    // The channel gets a private line that ends in md_irq_input instead of the socket's line, so
    // ccsr, control and cor can gate each interrupt.
    IrqLine **line = irq_lines_new(md_irq_input, md, 1);
    ide_channel_init(&md->channel, bdev, nullptr, line[0]);
    IdeUnit *s = &md->channel.units[0];
    s->is_cf = 1;
    s->mdata_size = 32;
    s->mdata = static_cast<uint8_t *>(mem_alloc_zeroed(32));
    register_state_section("microdrive", -1, MD_SECTION_VERSION, md_state_save, md_state_load, md);
    return &md->card;
}
