// IDE channels: task-file registers, the ATA command set, PIO transfers,
// IDENTIFY, reset and the write-error action.
#include "hw/storage/ide.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "block/block_io.h"
#include "block/block_media.h"
#include "block/drive_table.h"
#include "engine/ioport.h"
#include "hw/bus/irq.h"
#include "hw/bus/state_walk.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"


// Emulates a two-unit ATA channel as the guest sees it through its registers. Task-file writes are
// latched into both units, and a write to offset 7 runs a command on the selected unit. A command
// either completes at once, hands its work to the bus-master engine, or opens a data window on the
// unit's buffer together with a function to call when the window is used up; the data ports move
// bytes through that window, and the function loads or stores the next block or closes the window.
// The status bits tie this together: BSY and DRQ lock the registers, and DRQ opens the data ports.
static int ide_serial_counter;

// The selection is kept in unit 0's current pointer alone; the field of the same name in unit 1
// has no say in it.
static inline IdeUnit *selected(IdeChannel *ch) { return ch->units[0].current; }

// Stores byte by byte, so the guest sees little-endian words whatever the host's byte order is.
static void put_le16(uint16_t *p, uint16_t v)
{
    uint8_t *b = reinterpret_cast<uint8_t *>(p);
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
}

// Text fields of the IDENTIFY pages: space padded, two characters per word
// with the first in the high byte.
static void put_text(uint16_t *words, const char *text, int len)
{
    uint8_t *b = reinterpret_cast<uint8_t *>(words);
    size_t n = strlen(text);
    // The XOR swaps the two bytes of a word: "VX" puts V at offset 1 and X at offset 0. Text
    // longer than len is cut.
    for (int i = 0; i < len; i++)
        b[i ^ 1] = i < (int)n ? (uint8_t)text[i] : ' ';
}

// ---- transfers and interrupts -----------------------------------------------------------
static void ide_transfer_idle(IdeUnit *s)
{
    // An empty window: pointer and end are equal, and no data moves until ide_transfer_begin sets
    // up a real one.
    s->data_ptr = s->data_end = s->buffer;
    memset(s->buffer, 0xff, 4);
}

// Opens a window of count bytes, after which the data ports call end. DRQ is held back while ERR
// is set, so a command that may start with an old error in status must assign status itself, as
// ide_pio_write_cmd does after this call.
void ide_transfer_begin(IdeUnit *s, uint8_t *start, int count, IdeEndTransferFn *end)
{
    s->end_transfer = end;
    s->data_ptr = start;
    s->data_end = start + count;
    if (!(s->status & IDE_STATUS_ERR))
        s->status |= IDE_STATUS_DRQ;
}

// Closes the window. Dropping DRQ shuts the data ports and lets the guest write registers and
// commands again.
void ide_transfer_end(IdeUnit *s)
{
    s->end_transfer = ide_transfer_end;
    s->data_ptr = s->data_end = s->buffer;
    s->status &= ~IDE_STATUS_DRQ;
}

// With nIEN set neither the line nor the bus-master interrupt bit changes, and the event is not
// kept for later. A channel without an engine has a null bmdma.
void ide_raise_interrupt(IdeUnit *s)
{
    if (s->control & IDE_CONTROL_NIEN)
        return;
    if (s->bmdma)
        s->bmdma->status |= BMDMA_STATUS_INTERRUPT;
    irq_line_raise(s->irq);
}

// Status is assigned whole, so BSY and DRQ fall together with the failed command and the guest can
// issue another one.
void ide_abort(IdeUnit *s)
{
    s->status = IDE_STATUS_DRDY | IDE_STATUS_ERR;
    s->error = IDE_ERROR_ABRT;
    ide_raise_interrupt(s);
}

static void ide_done(IdeUnit *s)
{
    s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
    ide_raise_interrupt(s);
}

// ---- addressing -----------------------------------------------------------------------
int64_t ide_sector_number(IdeUnit *s)
{
    // Bit 6 of the select register chooses LBA over cylinder, head and sector. In the latter,
    // sectors count from 1: with 16 heads and 63 sectors, cylinder 1, head 2, sector 3 is (1 * 16
    // + 2) * 63 + 3 - 1 = 1136.
    if (s->select & 0x40) {
        if (s->lba48)
            return (int64_t)s->hob_hcyl << 40 | (int64_t)s->hob_lcyl << 32 |
                   (int64_t)s->hob_sector << 24 | (int64_t)s->hcyl << 16 | s->lcyl << 8 | s->sector;
        return (int64_t)(s->select & 0x0f) << 24 | s->hcyl << 16 | s->lcyl << 8 | s->sector;
    }
    return ((int64_t)(s->hcyl << 8 | s->lcyl) * s->heads + (s->select & 0x0f)) * s->sectors +
           s->sector - 1;
}

// Inverse of ide_sector_number, using the same select and lba48 settings, so a running transfer
// can keep its position in the guest-visible registers.
void ide_set_sector_number(IdeUnit *s, int64_t n)
{
    if (s->select & 0x40) {
        if (s->lba48) {
            s->hob_hcyl = (uint8_t)(n >> 40);
            s->hob_lcyl = (uint8_t)(n >> 32);
            s->hob_sector = (uint8_t)(n >> 24);
        } else {
            // In 28-bit mode the top four address bits share the register with the drive and mode
            // bits, which must survive.
            s->select = (uint8_t)((s->select & 0xf0) | ((n >> 24) & 0x0f));
        }
        s->hcyl = (uint8_t)(n >> 16);
        s->lcyl = (uint8_t)(n >> 8);
        s->sector = (uint8_t)n;
        return;
    }
    int per_cyl = s->heads * s->sectors;
    // Without a geometry the divisions below would divide by zero, so the registers stay as they
    // are.
    if (per_cyl <= 0)
        return;
    // With 16 heads and 63 sectors a cylinder has 1008 sectors: 1136 gives cylinder 1 and
    // remainder 128, which is head 2 and sector 2 + 1 = 3.
    int64_t cyl = n / per_cyl;
    int64_t r = n % per_cyl;
    s->hcyl = (uint8_t)(cyl >> 8);
    s->lcyl = (uint8_t)cyl;
    s->select = (uint8_t)((s->select & 0xf0) | ((r / s->sectors) & 0x0f));
    s->sector = (uint8_t)(r % s->sectors + 1);
}

// Count rules: 0 means 256 (28-bit) or 65536 (48-bit).
static void ide_lba_mode(IdeUnit *s, int lba48)
{
    // lba48 also decides how ide_sector_number reads the registers, so this has to run before an
    // address is computed for the command.
    s->lba48 = (uint8_t)lba48;
    if (!lba48) {
        if (!s->nsector)
            s->nsector = 256;
    } else {
        // The earlier of two writes to the count register is the high byte: 0x01 and then 0x00
        // gives 256 sectors.
        s->nsector = (s->nsector & 0xff) | (uint32_t)s->hob_nsector << 8;
        if (!s->nsector)
            s->nsector = 65536;
    }
}

// ---- signature and reset ----------------------------------------------------------------
static void signature_regs(IdeUnit *s)
{
    s->nsector = 1;
    s->sector = 1;
    if (s->is_atapi) {
        s->lcyl = 0x14;
        s->hcyl = 0xeb;
    } else if (s->bdev) {
        s->lcyl = s->hcyl = 0;
    } else {
        s->lcyl = s->hcyl = 0xff;
    }
}

void ide_signature(IdeUnit *s)
{
    // Clears the head number and keeps the drive and LBA bits.
    s->select &= 0xf0;
    signature_regs(s);
}

void ide_unit_reset(IdeUnit *s)
{
    // A count of 0 makes the multiple-sector commands abort until SET MULTIPLE supplies one; other
    // disks start with 16.
    s->mult_sectors = s->is_cf ? 0 : 16;
    // For unit 0 this also makes it the selected unit of the channel.
    s->current = s;
    s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
    s->select = 0xa0;
    signature_regs(s);
    s->end_transfer = ide_transfer_idle;
    ide_transfer_idle(s);
    s->media_changed = 0;
}

// ---- PIO ------------------------------------------------------------------------------
static void ide_pio_read_step(IdeUnit *s)
{
    s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
    s->error = 0;
    if (!s->nsector) {
        ide_transfer_end(s);
        return;
    }
    int k = (int)(s->nsector < (uint32_t)s->req_nb_sectors ? s->nsector : (uint32_t)s->req_nb_sectors);
    int64_t n = ide_sector_number(s);
    if (bdrv_read_sectors(s->bdev, n, s->buffer, k) < 0) {
        ide_abort(s);
        return;
    }
    // The window is opened before the interrupt so that the guest finds data ready. The address
    // and count move on only after a good read, so after a failure they still describe the block
    // that failed.
    ide_transfer_begin(s, s->buffer, k * 512, ide_pio_read_step);
    ide_raise_interrupt(s);
    ide_set_sector_number(s, n + k);
    s->nsector -= (uint32_t)k;
}

static void ide_write_timer_fire(void *opaque)
{
    ide_raise_interrupt(static_cast<IdeUnit *>(opaque));
}

static uint32_t block_sectors(IdeUnit *s)
{
    return s->nsector < (uint32_t)s->req_nb_sectors ? s->nsector : (uint32_t)s->req_nb_sectors;
}

// Called when the guest has filled the window: stores that block, then asks for the next one or
// finishes.
void ide_pio_write_step(IdeUnit *s)
{
    s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
    uint32_t k = block_sectors(s);
    int64_t n = ide_sector_number(s);
    int r = bdrv_write_sectors(s->bdev, n, s->buffer, (int)k);
    // A nonzero answer means the request was stopped or reported. Address and count are still
    // untouched then, so a stopped write can be repeated from the same block.
    if (r < 0 && ide_write_error_policy(s, -r, IDE_RETRY_PIO))
        return;
    // k has to be taken before this line, because the next window is sized by block_sectors from
    // the reduced count.
    s->nsector -= k;
    if (!s->nsector)
        ide_transfer_end(s);
    else
        ide_transfer_begin(s, s->buffer, (int)block_sectors(s) * 512, ide_pio_write_step);
    ide_set_sector_number(s, n + k);
    // With the hack on, each sixteenth interrupt of a unit arrives a thousandth of a second late,
    // through write_timer, instead of at once.
    if (win2k_install_hack && ++s->irq_count % 16 == 0) {
        vexa_arm_timer(s->write_timer, vexa_read_clock(virtual_clock) + ticks_per_second / 1000);
        return;
    }
    ide_raise_interrupt(s);
}

static void ide_pio_read_cmd(IdeUnit *s, int n)
{
    s->req_nb_sectors = n;
    ide_pio_read_step(s);
}

static void ide_pio_write_cmd(IdeUnit *s, int n)
{
    s->error = 0;
    s->req_nb_sectors = n;
    s->media_changed = 1;
    // The first block is requested without an interrupt; from then on ide_pio_write_step raises
    // one after each block it stores.
    ide_transfer_begin(s, s->buffer, (int)block_sectors(s) * 512, ide_pio_write_step);
    s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC | IDE_STATUS_DRQ;
}

static void ide_dma_cmd(IdeUnit *s, int is_read)
{
    // BSY and DRQ keep the task file locked while the engine works, since the address and count
    // registers belong to the running transfer.
    s->status = IDE_STATUS_BSY | IDE_STATUS_DRDY | IDE_STATUS_DSC | IDE_STATUS_DRQ;
    s->buffer_index = 0;
    s->buffer_size = 0;
    s->is_read = is_read;
    if (!is_read)
        s->media_changed = 1;
    if (s->bmdma)
        bmdma_begin(s, is_read ? ide_dma_read_step : ide_dma_write_step);
}

// ---- write errors ---------------------------------------------------------------------
int ide_write_error_policy(IdeUnit *s, int error, int retry_kind)
{
    int action = drive_error_action_of(s->bdev);
    if (action == BLOCK_ERR_IGNORE)
        return 0;
    // A channel without an engine has nowhere to keep the request: it reports.
    if (s->bmdma &&
        (action == BLOCK_ERR_STOP_ANY || (action == BLOCK_ERR_STOP_ENOSPC && error == 28))) {
        // Parks the request: the engine remembers the unit and, in its status, which kind of
        // transfer to repeat, and then the machine is paused. The guest gets neither an error nor
        // an interrupt at this point.
        s->bmdma->unit = s;
        s->bmdma->status |= (uint8_t)retry_kind;
        vm_pause(0);
        return 1;
    }
    // A DMA request still owns its scatter list, which has to be released before the command is
    // given up.
    if (retry_kind == IDE_RETRY_DMA) {
        dma_sg_destroy(&s->sg);
        ide_transfer_end(s);
    }
    ide_abort(s);
    return 1;
}

// ---- IDENTIFY and SET FEATURES ----------------------------------------------------------
static void ide_identify_disk(IdeUnit *s)
{
    // Built on first use and then kept, so the transfer mode that ide_set_features writes into the
    // page shows up in later IDENTIFY commands.
    if (!s->identify_set) {
        uint16_t *p = s->identify;
        memset(p, 0, sizeof s->identify);
        // Words 57 and 58 carry this product, low half first: 16383 * 16 * 63 = 16514064 gives
        // 0xfc10 and 0x00fb.
        unsigned chs = (unsigned)(s->cylinders * s->heads * s->sectors);
        uint64_t total = (uint64_t)s->total_sectors;
        const struct { int w; uint16_t v; } words[] = {
            {0, 0x0040}, {1, (uint16_t)s->cylinders}, {3, (uint16_t)s->heads},
            {4, (uint16_t)(s->sectors * 512)}, {5, 512}, {6, (uint16_t)s->sectors},
            {20, 3}, {21, 512}, {22, 4}, {47, 0x8010}, {48, 1}, {49, 0x0b00},
            {51, 0x0200}, {52, 0x0200}, {53, 7}, {54, (uint16_t)s->cylinders},
            {55, (uint16_t)s->heads}, {56, (uint16_t)s->sectors}, {57, (uint16_t)chs},
            {58, (uint16_t)(chs >> 16)}, {60, (uint16_t)total}, {61, (uint16_t)(total >> 16)},
            {62, 7}, {63, 7}, {65, 120}, {66, 120}, {67, 120}, {68, 120}, {80, 0x00f0},
            {81, 0x0016}, {82, 0x4000}, {83, 0x7400}, {84, 0x4000}, {85, 0x4000},
            {86, 0x7400}, {87, 0x4000}, {88, 0x203f}, {93, 0x6001}, {100, (uint16_t)total},
            {101, (uint16_t)(total >> 16)}, {102, (uint16_t)(total >> 32)},
            {103, (uint16_t)(total >> 48)},
        };
        for (auto &w : words)
            put_le16(&p[w.w], w.v);
        // Bit 8 marks the count in the low byte as valid, so the word stays 0 when multiple mode
        // is off.
        if (s->mult_sectors)
            put_le16(&p[59], (uint16_t)(0x100 | s->mult_sectors));
        // Lengths are in bytes: the serial number fills words 10 to 19, the revision words 23 to
        // 26 and the model words 27 to 46, just short of word 47 from the table.
        put_text(p + 10, s->serial, 20);
        put_text(p + 23, "0.11.0", 8);
        put_text(p + 27, "VEXA HARDDISK", 40);
        s->identify_set = 1;
    }
    memset(s->buffer, 0, 512);
    memcpy(s->buffer, s->identify, 512);
}

// Shares the cached page with ide_identify_disk, so a unit must keep its kind once the page is
// built. Words 7 and 8 hold the sector count high half first, while 60 and 61 hold it low half
// first: 0x12345 gives 1, 0x2345 and then 0x2345, 1.
static void ide_identify_cf(IdeUnit *s)
{
    if (!s->identify_set) {
        uint16_t *p = s->identify;
        memset(p, 0, sizeof s->identify);
        unsigned chs = (unsigned)(s->cylinders * s->heads * s->sectors);
        uint64_t total = (uint64_t)s->total_sectors;
        const struct { int w; uint16_t v; } words[] = {
            {0, 0x848a}, {1, (uint16_t)s->cylinders}, {3, (uint16_t)s->heads},
            {6, (uint16_t)s->sectors}, {7, (uint16_t)(total >> 16)}, {8, (uint16_t)total},
            {22, 4}, {47, 0x8010}, {49, 0x0f00}, {51, 0x0002}, {52, 0x0001}, {53, 0x0003},
            {54, (uint16_t)s->cylinders}, {55, (uint16_t)s->heads}, {56, (uint16_t)s->sectors},
            {57, (uint16_t)chs}, {58, (uint16_t)(chs >> 16)}, {60, (uint16_t)total},
            {61, (uint16_t)(total >> 16)}, {63, 0x0203}, {64, 0x0001}, {65, 150}, {66, 150},
            {68, 180}, {82, 0x400c}, {83, 0x7068}, {84, 0x4000}, {85, 0x000c}, {86, 0x7044},
            {87, 0x4000}, {91, 0x4060}, {129, 0x0002}, {130, 0x0005}, {131, 0x0001},
            {160, 0x8100}, {161, 0x8001},
        };
        for (auto &w : words)
            put_le16(&p[w.w], w.v);
        if (s->mult_sectors)
            put_le16(&p[59], (uint16_t)(0x100 | s->mult_sectors));
        put_text(p + 10, s->serial, 20);
        put_text(p + 23, "0.11.0", 8);
        put_text(p + 27, "VEXA MICRODRIVE", 40);
        s->identify_set = 1;
    }
    memcpy(s->buffer, s->identify, 512);
}

static void ide_set_features(IdeUnit *s)
{
    switch (s->feature) {
    // Accepted and acknowledged, but nothing is stored for them.
    case 0x02: case 0x05: case 0x42: case 0x55: case 0x66: case 0x67: case 0x69:
    case 0x82: case 0x85: case 0x96: case 0x9a: case 0xaa: case 0xc2: case 0xcc:
        ide_done(s);
        return;
    case 0x03: {
        // The count register holds the mode: the low three bits are its number, the rest its kind.
        // 0x42 is kind 8, Ultra DMA, mode 2, so word 88 becomes 0x3f | 1 << 10 = 0x43f.
        uint32_t count = s->nsector & 0xff;
        // 72 would be kind 9, past the last one handled below.
        if (count >= 72)
            break;
        int mode = count & 7, kind = count >> 3;
        uint16_t w62 = 7, w63 = 7, w88 = 0x3f;
        uint16_t bit = (uint16_t)(1 << (mode + 8));
        switch (kind) {
        case 0: case 1: break;
        case 2: w62 = 7 | bit; break;
        case 4: w63 = 7 | bit; break;
        case 8: w88 = 0x3f | bit; break;
        default: ide_abort(s); return;
        }
        // All three words are rewritten on each choice, so selecting one kind clears the selected
        // bit of the others.
        put_le16(&s->identify[62], w62);
        put_le16(&s->identify[63], w63);
        put_le16(&s->identify[88], w88);
        ide_done(s);
        return;
    }
    default:
        break;
    }
    ide_abort(s);
}

// ---- CompactFlash metadata --------------------------------------------------------------
static void ide_cfa_metadata(IdeUnit *s)
{
    uint32_t offset = ((uint32_t)s->hcyl << 16 | s->lcyl) * 512;
    uint64_t len = (uint64_t)s->nsector * 512;
    // The data follows a two-byte header in a 512-byte block, which leaves 510 bytes.
    if (len > 510)
        len = 510;
    if (s->feature != 2) {
        if (offset > s->mdata_size + 2) {
            s->status = IDE_STATUS_ERR;
            s->error = IDE_ERROR_ABRT;
            return;
        }
        // Cuts the copy at the end of the metadata area; an offset at or past the end leaves no
        // room and nothing is copied.
        uint64_t room = offset < s->mdata_size ? s->mdata_size - offset : 0;
        if (len > room)
            len = room;
    }
    uint16_t *w = reinterpret_cast<uint16_t *>(s->buffer);
    switch (s->feature) {
    case 2:
        memset(s->buffer, 0, 512);
        put_le16(&w[0], 1);
        put_le16(&w[1], 0);
        put_le16(&w[2], (uint16_t)s->media_changed);
        put_le16(&w[3], (uint16_t)s->mdata_size);
        put_le16(&w[4], (uint16_t)(s->mdata_size >> 16));
        put_le16(&w[5], (uint16_t)((s->mdata_size - 1) / 512 + 1));
        // Size in 512-byte sectors, rounded up: 513 bytes give 512 / 512 + 1 = 2.
        put_le16(&w[6], (uint16_t)(((s->mdata_size - 1) / 512 + 1) >> 16));
        break;
    case 3:
        memset(s->buffer, 0, 512);
        put_le16(&w[0], (uint16_t)s->media_changed);
        if (len)
            memcpy(s->buffer + 2, s->mdata + offset, len);
        break;
    case 4:
        s->media_changed = 0;
        if (len)
            memcpy(s->mdata + offset, s->buffer + 2, len);
        break;
    }
    ide_transfer_begin(s, s->buffer, 512, ide_transfer_end);
    s->status = 0;
    ide_raise_interrupt(s);
}

// ---- command dispatch -----------------------------------------------------------------
static void ide_native_max(IdeUnit *s)
{
    // Reports the address of the last sector, in the form chosen by the caller's ide_lba_mode and
    // the LBA bit.
    ide_set_sector_number(s, s->total_sectors - 1);
    ide_done(s);
}

// The sector transfers: each needs a disk image and sets up its address mode.
enum { IDE_PIO_READ, IDE_PIO_WRITE, IDE_DMA_READ, IDE_DMA_WRITE };
// One row per command code: it fixes the count and address width, the direction and method, and
// the block size. A code listed in the table is handled from its row and does not reach the switch
// in ide_command.
struct IdeTransferCommand {
    uint8_t cmd;
    uint8_t lba48;
    uint8_t kind;
    uint8_t multiple;   // in blocks of SET MULTIPLE's count
};
static const IdeTransferCommand ide_transfer_commands[] = {
    {0x20, 0, IDE_PIO_READ, 0},  {0x21, 0, IDE_PIO_READ, 0},  {0x24, 1, IDE_PIO_READ, 0},
    {0x25, 1, IDE_DMA_READ, 0},  {0x29, 1, IDE_PIO_READ, 1},  {0x30, 0, IDE_PIO_WRITE, 0},
    {0x31, 0, IDE_PIO_WRITE, 0}, {0x38, 0, IDE_PIO_WRITE, 0}, {0x3c, 0, IDE_PIO_WRITE, 0},
    {0x34, 1, IDE_PIO_WRITE, 0}, {0x35, 1, IDE_DMA_WRITE, 0}, {0x39, 1, IDE_PIO_WRITE, 1},
    {0xc4, 0, IDE_PIO_READ, 1},  {0xc5, 0, IDE_PIO_WRITE, 1}, {0xcd, 0, IDE_PIO_WRITE, 1},
    {0xc8, 0, IDE_DMA_READ, 0},  {0xc9, 0, IDE_DMA_READ, 0},  {0xca, 0, IDE_DMA_WRITE, 0},
    {0xcb, 0, IDE_DMA_WRITE, 0},
};

static const IdeTransferCommand *ide_transfer_row(uint8_t cmd)
{
    for (const IdeTransferCommand &c : ide_transfer_commands)
        if (c.cmd == cmd)
            return &c;
    return nullptr;
}

static void ide_transfer_command(IdeUnit *s, const IdeTransferCommand *c, bool image)
{
    // A block size of 0 must be refused here: the PIO steps would move no sectors and nsector
    // would never reach 0.
    if (!image || (c->multiple && !s->mult_sectors)) {
        ide_abort(s);
        return;
    }
    ide_lba_mode(s, c->lba48);
    int count = c->multiple ? s->mult_sectors : 1;
    switch (c->kind) {
    case IDE_PIO_READ:
        ide_pio_read_cmd(s, count);
        break;
    case IDE_PIO_WRITE:
        ide_pio_write_cmd(s, count);
        break;
    default:
        ide_dma_cmd(s, c->kind == IDE_DMA_READ);
        break;
    }
}

static void ide_command(IdeChannel *ch, uint8_t cmd)
{
    IdeUnit *s = selected(ch);
    // Commands to an empty second position vanish without status or interrupt.
    if (s == &ch->units[1] && !s->bdev)
        return;
    // A running command is not disturbed; only 0x08, the reset for packet devices, gets through.
    if (cmd != 0x08 && (s->status & (IDE_STATUS_BSY | IDE_STATUS_DRQ)))
        return;
    bool image = s->bdev != nullptr && !s->is_atapi;
    if (const IdeTransferCommand *c = ide_transfer_row(cmd)) {
        ide_transfer_command(s, c, image);
        return;
    }
    // Leaving this switch with break means the command is refused by the ide_abort at its end;
    // accepted commands return.
    switch (cmd) {
    case 0x03:
        if (!s->is_cf)
            break;
        s->error = 0x09;
        ide_done(s);
        return;
    case 0x08:
        if (!s->is_atapi)
            break;
        ide_signature(s);
        s->status = 0;
        s->error = 0x01;
        return;
    case 0x10:
    case 0x91:
        s->error = 0;
        ide_done(s);
        return;
    case 0x27:
        ide_lba_mode(s, 1);
        ide_native_max(s);
        return;
    case 0x40: case 0x41:
        ide_lba_mode(s, 0);
        ide_done(s);
        return;
    case 0x42:
        ide_lba_mode(s, 1);
        ide_done(s);
        return;
    case 0x70:
        if (s->is_atapi)
            break;
        ide_done(s);
        return;
    case 0x87: {
        if (!s->is_cf)
            break;
        s->error = 0;
        s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
        int64_t n = ide_sector_number(s);
        uint8_t *b = s->buffer;
        memset(b, 0, 512);
        b[0] = s->hcyl;
        b[1] = s->lcyl;
        b[2] = s->select;
        b[3] = s->sector;
        b[4] = (uint8_t)(n >> 16);
        b[5] = (uint8_t)(n >> 8);
        b[6] = (uint8_t)n;
        b[0x1a] = 1;
        ide_transfer_begin(s, s->buffer, 512, ide_transfer_end);
        ide_raise_interrupt(s);
        return;
    }
    case 0x90:
        ide_signature(s);
        // A packet device shows status 0 after the diagnostic, and its signature registers tell
        // the guest what it is. Error 0x01 is the code for a passed test.
        s->status = s->is_atapi ? 0 : IDE_STATUS_DRDY | IDE_STATUS_DSC;
        s->error = 0x01;
        ide_raise_interrupt(s);
        return;
    case 0x94: case 0x95: case 0x96: case 0x97: case 0x99:
    case 0xe0: case 0xe1: case 0xe2: case 0xe3: case 0xe6:
        s->status = IDE_STATUS_DRDY;
        ide_raise_interrupt(s);
        return;
    case 0x98: case 0xe5:
        // 0xff is the power-mode answer for an active drive.
        s->nsector = 0xff;
        ide_done(s);
        return;
    case 0xa0:
        // Feature bit 1 asks for overlapped operation, which is refused; bit 0 asks for the data
        // phase by DMA.
        if (!s->is_atapi || (s->feature & 0x02))
            break;
        s->atapi_dma = s->feature & 1;
        s->nsector = 1;
        // The guest writes the 12-byte packet through the data port, and its last bytes start
        // atapi_packet_run. No interrupt announces this window, so the guest has to poll for DRQ.
        ide_transfer_begin(s, s->buffer, 12, atapi_packet_run);
        s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC | IDE_STATUS_DRQ;
        return;
    case 0xa1:
        if (!s->is_atapi)
            break;
        atapi_identify(s);
        ide_transfer_begin(s, s->buffer, 512, ide_transfer_end);
        s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC | IDE_STATUS_DRQ;
        ide_raise_interrupt(s);
        return;
    case 0xb8:
        if (!s->is_cf || s->feature < 2 || s->feature > 4)
            break;
        ide_cfa_metadata(s);
        return;
    case 0xc0:
        if (!s->is_cf)
            break;
        s->media_changed = 1;
        s->error = 0;
        ide_done(s);
        return;
    case 0xc6: {
        uint32_t n = s->nsector & 0xff;
        // Accepts 0 and the powers of two up to 16. For 12, 12 & 11 is 8, so it is refused; 0
        // passes and turns multiple mode off.
        if (n > 16 || (n & (n - 1)))
            break;
        s->mult_sectors = (int32_t)n;
        ide_done(s);
        return;
    }
    case 0xe7: case 0xea:
        if (s->bdev)
            bdrv_flush_chain(s->bdev);
        ide_done(s);
        return;
    case 0xec:
        if (s->is_atapi) {
            // A packet device fails IDENTIFY but leaves its signature in the registers, which
            // points the guest to command 0xa1.
            ide_signature(s);
            break;
        }
        if (!s->bdev)
            break;
        if (s->is_cf)
            ide_identify_cf(s);
        else
            ide_identify_disk(s);
        ide_transfer_begin(s, s->buffer, 512, ide_transfer_end);
        s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC | IDE_STATUS_DRQ;
        ide_raise_interrupt(s);
        return;
    case 0xef:
        if (!s->bdev)
            break;
        ide_set_features(s);
        return;
    case 0xf0:
        if (!s->is_cf || s->feature != 1)
            break;
        s->nsector = 0x50;
        ide_done(s);
        return;
    case 0xf5:
        if (!s->is_cf)
            break;
        s->nsector = 0;
        s->error = 0;
        ide_done(s);
        return;
    case 0xf8:
        ide_lba_mode(s, 0);
        ide_native_max(s);
        return;
    default:
        break;
    }
    ide_abort(s);
}

// ---- register file --------------------------------------------------------------------
void ide_taskfile_write(IdeChannel *ch, int offset, uint8_t value)
{
    offset &= 7;
    if (offset == 0)
        return;
    // Commands come before the busy test below because ide_command has its own, which lets 0x08
    // through.
    if (offset == 7) {
        ide_command(ch, value);
        return;
    }
    // The running transfer keeps its address and count in these registers, so writes are dropped
    // until it ends.
    if (selected(ch)->status & (IDE_STATUS_BSY | IDE_STATUS_DRQ))
        return;
    // Both units latch each write, as on a real cable, so switching drives afterwards does not
    // lose the values. The previous value moves to the hob copy, which is how 48-bit commands get
    // their high bytes.
    for (int i = 0; i < 2; i++) {
        IdeUnit *s = &ch->units[i];
        switch (offset) {
        case 1:
            s->hob_feature = s->feature;
            s->feature = value;
            break;
        case 2:
            s->hob_nsector = (uint8_t)s->nsector;
            s->nsector = value;
            break;
        case 3:
            s->hob_sector = s->sector;
            s->sector = value;
            break;
        case 4:
            s->hob_lcyl = s->lcyl;
            s->lcyl = value;
            break;
        case 5:
            s->hob_hcyl = s->hcyl;
            s->hcyl = value;
            break;
        case 6:
            // Bit 4 is forced to the unit's own number: 0x50 leaves 0xe0 in unit 0 and 0xf0 in
            // unit 1, and the test below then selects unit 1.
            s->select = i == 0 ? (uint8_t)((value & 0x4f) | 0xa0) : (uint8_t)(value | 0xb0);
            break;
        }
        if (offset != 6)
            s->select &= 0x7f;
    }
    if (offset == 6)
        ch->units[0].current = &ch->units[(value >> 4) & 1];
}

uint8_t ide_taskfile_read(IdeChannel *ch, int offset)
{
    offset &= 7;
    // The data register is not served by byte accesses here; 16-bit and 32-bit reads have their
    // own handlers.
    if (offset == 0)
        return 0xff;
    IdeUnit *s = selected(ch);
    bool none = !ch->units[0].bdev && !ch->units[1].bdev;
    bool empty_slave = s == &ch->units[1] && !s->bdev;
    uint8_t v;
    switch (offset) {
    case 1:
        v = none || empty_slave ? 0 : s->error;
        break;
    case 2:
        v = none ? 0 : (uint8_t)s->nsector;
        break;
    case 3:
        v = none ? 0 : s->sector;
        break;
    case 4:
        v = none ? 0 : s->lcyl;
        break;
    case 5:
        v = none ? 0 : s->hcyl;
        break;
    case 6:
        v = none ? 0 : s->select;
        break;
    default:
        v = none || empty_slave ? 0 : s->status;
        // Reading the status acknowledges the interrupt, even when the value returned is 0 for a
        // missing drive. ide_altstatus_read gives the status without this effect.
        irq_line_lower(s->irq);
        break;
    }
    return v;
}

uint8_t ide_altstatus_read(IdeChannel *ch)
{
    IdeUnit *s = selected(ch);
    if ((!ch->units[0].bdev && !ch->units[1].bdev) || (s == &ch->units[1] && !s->bdev))
        return 0;
    return s->status;
}

void ide_devctl_write(IdeChannel *ch, uint8_t value)
{
    // Both units always get the same control value, so unit 0's copy serves as the old value for
    // both. Reset acts on the edges of SRST: units turn busy when it rises and present their
    // signature when it falls, while writing the same level again changes nothing.
    uint8_t old = ch->units[0].control;
    for (int i = 0; i < 2; i++) {
        IdeUnit *s = &ch->units[i];
        if (!(old & IDE_CONTROL_SRST) && (value & IDE_CONTROL_SRST)) {
            s->status = IDE_STATUS_BSY | IDE_STATUS_DSC;
            s->error = 0x01;
        } else if ((old & IDE_CONTROL_SRST) && !(value & IDE_CONTROL_SRST)) {
            s->status = s->is_atapi ? 0 : IDE_STATUS_DRDY | IDE_STATUS_DSC;
            ide_signature(s);
        }
    }
    ch->units[0].control = ch->units[1].control = value;
}

// The window ends once the pointer reaches or passes its end; an access that
// straddles the end is cut there so it never touches bytes past the window.
static uint32_t data_read(IdeChannel *ch, int width)
{
    IdeUnit *s = selected(ch);
    if (!(s->status & IDE_STATUS_DRQ))
        return 0;
    uint32_t v = 0;
    // With 2 bytes left, a 32-bit read takes those two, returns zeros in the upper half and moves
    // the pointer 2 past the end.
    int n = (int)(s->data_end - s->data_ptr);
    if (n > width)
        n = width;
    for (int i = 0; i < n; i++)
        v |= (uint32_t)s->data_ptr[i] << (8 * i);
    s->data_ptr += width;
    // The value is complete before this call, because the function may refill the same buffer and
    // reset the pointers; nothing here may use the window afterwards.
    if (s->data_ptr >= s->data_end)
        s->end_transfer(s);
    return v;
}

static void data_write(IdeChannel *ch, uint32_t v, int width)
{
    IdeUnit *s = selected(ch);
    if (!(s->status & IDE_STATUS_DRQ))
        return;
    int n = (int)(s->data_end - s->data_ptr);
    if (n > width)
        n = width;
    // Stored before the end function runs, since that function consumes the block just filled.
    for (int i = 0; i < n; i++)
        s->data_ptr[i] = (uint8_t)(v >> (8 * i));
    s->data_ptr += width;
    if (s->data_ptr >= s->data_end)
        s->end_transfer(s);
}

uint32_t ide_data_read16(IdeChannel *ch) { return data_read(ch, 2); }
void ide_data_write16(IdeChannel *ch, uint32_t value) { data_write(ch, value, 2); }
uint32_t ide_data_read32(IdeChannel *ch) { return data_read(ch, 4); }
void ide_data_write32(IdeChannel *ch, uint32_t value) { data_write(ch, value, 4); }

// ---- ports ----------------------------------------------------------------------------
static uint32_t port_taskfile_read(void *owner, uint32_t port)
{
    return ide_taskfile_read(static_cast<IdeChannel *>(owner), (int)(port & 7));
}
static void port_taskfile_write(void *owner, uint32_t port, uint32_t value)
{
    ide_taskfile_write(static_cast<IdeChannel *>(owner), (int)(port & 7), (uint8_t)value);
}
static uint32_t port_data_read16(void *owner, uint32_t) { return ide_data_read16(static_cast<IdeChannel *>(owner)); }
static void port_data_write16(void *owner, uint32_t, uint32_t v) { ide_data_write16(static_cast<IdeChannel *>(owner), v); }
static uint32_t port_data_read32(void *owner, uint32_t) { return ide_data_read32(static_cast<IdeChannel *>(owner)); }
static void port_data_write32(void *owner, uint32_t, uint32_t v) { ide_data_write32(static_cast<IdeChannel *>(owner), v); }
static uint32_t port_altstatus_read(void *owner, uint32_t) { return ide_altstatus_read(static_cast<IdeChannel *>(owner)); }
static void port_devctl_write(void *owner, uint32_t, uint32_t v) { ide_devctl_write(static_cast<IdeChannel *>(owner), (uint8_t)v); }

void ide_register_ports(IdeChannel *ch, uint32_t base, uint32_t control_port)
{
    register_ioport_write(base, 8, 1, port_taskfile_write, ch);
    register_ioport_read(base, 8, 1, port_taskfile_read, ch);
    // The wider handlers share the base address with the byte-wide task file: 16-bit and 32-bit
    // accesses there reach the data register.
    register_ioport_write(base, 2, 2, port_data_write16, ch);
    register_ioport_read(base, 2, 2, port_data_read16, ch);
    register_ioport_write(base, 4, 4, port_data_write32, ch);
    register_ioport_read(base, 4, 4, port_data_read32, ch);
    // A control port of 0 means none, and the channel then has neither alternate status nor
    // software reset through a port.
    if (control_port) {
        register_ioport_read(control_port, 1, 1, port_altstatus_read, ch);
        register_ioport_write(control_port, 1, 1, port_devctl_write, ch);
    }
}

// ---- set-up ---------------------------------------------------------------------------
void ide_channel_init(IdeChannel *ch, BlockDevice *bdev0, BlockDevice *bdev1, IrqLine *irq)
{
    BlockDevice *devs[2] = {bdev0, bdev1};
    for (int i = 0; i < 2; i++) {
        IdeUnit *s = &ch->units[i];
        s->bdev = devs[i];
        // An empty position gets a buffer too, because the reset at the end of the loop writes its
        // first bytes.
        s->buffer = static_cast<uint8_t *>(bdrv_alloc_aligned(s->bdev, IDE_BUFFER_SIZE));
        if (s->bdev) {
            uint64_t count = 0;
            bdrv_sector_count(s->bdev, &count);
            s->total_sectors = (int64_t)count;
            int c = 0, h = 0, sec = 0;
            bdrv_choose_chs(s->bdev, &c, &h, &sec);
            s->cylinders = c;
            s->heads = h;
            s->sectors = sec;
            if (bdrv_type_hint(s->bdev) == BDRV_TYPE_CDROM) {
                s->is_atapi = 1;
                bdrv_on_change(s->bdev, atapi_medium_change, s);
            }
        }
        // Counts both positions of each channel, empty ones included, so a default serial number
        // depends on the order of set-up: the third unit becomes VX00003.
        s->serial_index = ++ide_serial_counter;
        const char *serial = s->bdev ? drive_serial_of(s->bdev) : nullptr;
        if (serial && *serial)
            snprintf(s->serial, sizeof s->serial, "%s", serial);
        else
            snprintf(s->serial, sizeof s->serial, "VX%05d", s->serial_index);
        s->irq = irq;
        s->write_timer = vexa_new_timer(virtual_clock, ide_write_timer_fire, s);
        // Comes last because the signature depends on bdev and is_atapi.
        ide_unit_reset(s);
    }
}

// ---- saved state ----------------------------------------------------------------------
void ide_unit_state_walk(StateStream *f, StateDir dir, IdeUnit *s, int version)
{
    walk_i32(f, dir, &s->mult_sectors);
    walk_i32(f, dir, &s->identify_set);
    // The flag was walked just before, so a load already knows whether the 512-byte page follows.
    if (s->identify_set)
        walk_bytes(f, dir, reinterpret_cast<uint8_t *>(s->identify), 512);
    walk_u8(f, dir, &s->feature);
    walk_u8(f, dir, &s->error);
    walk_u32(f, dir, &s->nsector);
    uint8_t *bytes[] = {&s->sector, &s->lcyl, &s->hcyl, &s->hob_feature, &s->hob_nsector,
                        &s->hob_sector, &s->hob_lcyl, &s->hob_hcyl, &s->select, &s->status,
                        &s->lba48, &s->sense_key, &s->asc};
    for (uint8_t *b : bytes)
        walk_u8(f, dir, b);
    // Older states lack the flag, so a load derives it from the sense data: key 6 with code 0x28
    // is the unit attention for a changed medium.
    if (version >= 3)
        walk_u8(f, dir, &s->medium_changed_flag);
    else if (dir == STATE_LOAD)
        s->medium_changed_flag = s->sense_key == 6 && s->asc == 0x28;
}

// A loaded unit must keep the transfer code inside its buffer.
int ide_unit_state_check(const IdeUnit *s)
{
    // The cast turns a negative count into a huge one, which the limit of 16 rejects. The bounds
    // match what SET MULTIPLE accepts and the 65536 that ide_lba_mode can produce at most.
    uint32_t m = (uint32_t)s->mult_sectors;
    if (m > 16 || (m & (m - 1)) || s->nsector > 65536)
        return -EINVAL;
    return 0;
}
