// NAND flash chips and the NAND ECC
#include "hw/other_boards/nand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "block/block.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "block/drive_table.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

// Models a NAND flash chip driven through its control pins and I/O port, plus a separate parity
// calculator for ECC. nand_set_pins latches the pins, nand_write_io uses them to take a byte as
// command, address or data, and nand_command runs an operation once its input is complete. Page
// bytes pass through the io buffer, on their way out to nand_read_io or in from the host until
// command 0x10 stores them. Pages live in memory, in an image that includes the OOB areas, or
// split between a data-only image and memory; load, write and erase handle each layout.
enum { NAND_IO_SIZE = 2048 + 64 + 1024 };

struct NandChip {
    uint8_t manf_id;
    uint8_t chip_id;
    uint64_t size;            // data bytes
    int pages;
    int page_shift, oob_shift, erase_shift, addr_shift;
    int large;                // 2048-byte pages
    uint8_t *storage;         // every page raw, or only the OOB areas, or null
    BlockDevice *bdrv;        // the MTD drive, or null
    int mem_oob;              // the OOB areas live in storage
    uint8_t cle, ale, ce, wp, gnd;   // CE active low; WP high allows writes
    // Larger than a raw page because images are loaded in whole sectors: a 2112-byte raw page that
    // starts 448 bytes into a sector covers 5 sectors, or 2560 bytes.
    uint8_t io[NAND_IO_SIZE];
    uint8_t *ioaddr;          // inside io
    int iolen;                // bytes left to read, or collected for a program
    int cmd;
    uint32_t addr;            // column | page << addr_shift
    int addrlen;
    int status;               // bit 7 mirrors WP
    int offset;               // small pages: column chosen by READ1 / READ2
    uint8_t *sectors;         // bounce buffer for the image, 512-aligned; not saved
};

struct NandFlashId {
    uint8_t size_mb;          // 0: no such chip (sizes above 255 MiB below)
    int size_shift_mb;        // size = size_mb << size_shift_mb MiB
    int page_shift, erase_shift, large;
};

static NandFlashId nand_chip_table[256];

static void nand_table_setup(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    struct Row {
        int mb, page_shift, erase_shift, large;
        // Unfilled places are 0, itself a usable index, so count stops the loop before them.
        const uint8_t ids[8];
        int count;
    };
    static const Row rows[] = {
        {1, 8, 4, 0, {0x6E, 0xE8, 0xEC}, 3},
        {2, 8, 4, 0, {0x64, 0xEA}, 2},
        {4, 9, 4, 0, {0x6B, 0xE3, 0xE5}, 3},
        {8, 9, 4, 0, {0xD6, 0xE6}, 2},
        {16, 9, 5, 0, {0x33, 0x73, 0x43, 0x53}, 4},
        {32, 9, 5, 0, {0x35, 0x75, 0x45, 0x55}, 4},
        {64, 9, 5, 0, {0x36, 0x76, 0x46, 0x56}, 4},
        {128, 9, 5, 0, {0x39, 0x78, 0x79, 0x49, 0x59, 0x72, 0x74}, 7},
        {256, 9, 5, 0, {0x71}, 1},
        {64, 11, 6, 1, {0xA2, 0xF2, 0xB2, 0xC2}, 4},
        {128, 11, 6, 1, {0xA1, 0xF1, 0xB1, 0xC1}, 4},
        {256, 11, 6, 1, {0xAA, 0xDA, 0xBA, 0xCA}, 4},
        {512, 11, 6, 1, {0xAC, 0xDC, 0xBC, 0xCC}, 4},
        {1024, 11, 6, 1, {0xA3, 0xD3, 0xB3, 0xC3}, 4},
        {2048, 11, 6, 1, {0xA5, 0xD5, 0xB5, 0xC5}, 4},
    };
    for (const Row &r : rows)
        for (int i = 0; i < r.count; i++) {
            NandFlashId &e = nand_chip_table[r.ids[i]];
            // Sizes from 256 MiB up do not fit the 8-bit field and are kept in units of 256 MiB:
            // 2048 becomes 8 with shift 8.
            e.size_mb = (uint8_t)(r.mb >= 256 ? r.mb >> 8 : r.mb);
            e.size_shift_mb = r.mb >= 256 ? 8 : 0;
            e.page_shift = r.page_shift;
            e.erase_shift = r.erase_shift;
            e.large = r.large;
        }
}

static int page_size(NandChip *s) { return 1 << s->page_shift; }
static int oob_size(NandChip *s) { return 1 << s->oob_shift; }
static int raw_size(NandChip *s) { return page_size(s) + oob_size(s); }
static uint32_t column_mask(NandChip *s) { return (1u << s->addr_shift) - 1; }

static const char *op_name(NandChip *s, const char *op)
{
    // One shared buffer: the name lasts only until the next call.
    static char name[40];
    snprintf(name, sizeof(name), "nand_blk_%s_%d", op, page_size(s));
    return name;
}

// Reads count sectors from first into sectors; 0, or -1 after the message.
static int image_read(NandChip *s, const char *op, int64_t first, int count)
{
    for (int i = 0; i < count; i++)
        if (bdrv_read_sectors(s->bdrv, first + i, s->sectors + 512 * i, 1) < 0) {
            printf("%s: read error in sector %i\n", op_name(s, op), (int)(first + i));
            return -1;
        }
    return 0;
}

static void image_write(NandChip *s, const char *op, int64_t first, int count)
{
    for (int i = 0; i < count; i++)
        if (bdrv_write_sectors(s->bdrv, first + i, s->sectors + 512 * i, 1) < 0)
            printf("%s: write error in sector %i\n", op_name(s, op), (int)(first + i));
}

// Patches n bytes at byte offset off of the image: covering sectors read,
// patched and written back. src null fills with 0xFF. -1 when a read failed.
static int image_patch(NandChip *s, const char *op, uint64_t off, const uint8_t *src, int n)
{
    while (n > 0) {
        int64_t first = (int64_t)(off >> 9);
        int at = (int)(off & 511);
        // Since at + chunk stays within 2048, a round fits the bounce buffer. Erasing 16 raw pages
        // of 264 bytes at offset 4224 takes chunks of 1920, 2048 and 256 bytes; only the second
        // covers whole sectors from a sector start and skips the read.
        int chunk = n < 2048 - at ? n : 2048 - at;   // at most 4 sectors a round
        int count = (at + chunk + 511) >> 9;
        bool whole = at == 0 && (chunk & 511) == 0;
        if (!whole && image_read(s, op, first, count) < 0)
            return -1;
        if (src)
            memcpy(s->sectors + at, src, (size_t)chunk);
        else
            memset(s->sectors + at, 0xFF, (size_t)chunk);
        image_write(s, op, first, count);
        off += (uint64_t)chunk;
        n -= chunk;
        if (src)
            src += chunk;
    }
    return 0;
}

// Loads page (addr >> addr_shift) from column c into io.
static void nand_blk_load(NandChip *s, int c)
{
    uint32_t p = s->addr >> s->addr_shift;
    int ps = page_size(s), raw = raw_size(s);
    s->ioaddr = s->io;
    // A page out of range or a failed read leaves the old bytes in io, with ioaddr at its start.
    if (p < (uint32_t)s->pages && c < raw) {
        if (!s->bdrv) {
            memcpy(s->io, s->storage + (uint64_t)p * raw + c, (size_t)(raw - c));
        } else if (!s->mem_oob) {
            // Raw pages need not start on a sector: page 3 of 264 bytes is at 792, so sectors 1
            // and 2 are read and the page begins at io + 280.
            uint64_t off = (uint64_t)p * raw;
            int count = (int)((off & 511) + raw + 511) >> 9;
            if (image_read(s, "load", (int64_t)(off >> 9), count) == 0) {
                memcpy(s->io, s->sectors, (size_t)count * 512);
                s->ioaddr = s->io + (off & 511) + c;
            }
        } else {
            // Two 256-byte pages share a sector: page 3 is at 768, in sector 1 at 256. The OOB
            // bytes are then laid right behind the page in io, so a read can run from data into
            // OOB as in the other layouts.
            uint64_t off = (uint64_t)p * ps;
            int count = ps < 512 ? 1 : ps >> 9;
            if (image_read(s, "load", (int64_t)(off >> 9), count) == 0) {
                int at = (int)(off & 511);
                memcpy(s->io, s->sectors, (size_t)count * 512);
                memcpy(s->io + at + ps, s->storage + (uint64_t)p * oob_size(s), (size_t)oob_size(s));
                s->ioaddr = s->io + at + c;
            }
        }
    }
    s->addr = (s->addr & (uint32_t)(ps - 1)) + (uint32_t)ps;
}

// Loads from column c and sets the bytes to read; a column past the page
// loads nothing and reads as 0.
static void nand_load_for_read(NandChip *s, int c)
{
    if (c >= raw_size(s)) {
        s->ioaddr = s->io;
        s->iolen = 0;
        return;
    }
    nand_blk_load(s, c);
    // With GND high the OOB bytes are left out. A column in the OOB area then gives a negative
    // count, such as 2048 - 2060 = -12, and nand_read_io returns 0.
    s->iolen = s->gnd ? page_size(s) - c : raw_size(s) - c;
}

static void nand_blk_write(NandChip *s)
{
    uint32_t p = s->addr >> s->addr_shift;
    int ps = page_size(s), oob = oob_size(s), raw = raw_size(s);
    // On small pages one address byte gives the column and offset adds the area chosen earlier:
    // 0x50 before the program makes column 5 of a 512-byte page 517. offset counts for one
    // operation.
    int c = (int)(s->addr & (s->large ? 0xFFFF : 0xFF)) + s->offset;
    s->offset = 0;
    if (p >= (uint32_t)s->pages || c >= raw)
        return;
    int n = s->iolen < raw - c ? s->iolen : raw - c;   // clipped to the page
    if (n <= 0)
        return;
    if (!s->bdrv) {
        memcpy(s->storage + (uint64_t)p * raw + c, s->io, (size_t)n);
    } else if (!s->mem_oob) {
        image_patch(s, "write", (uint64_t)p * raw + c, s->io, n);
    } else {
        // The write is split at the end of the data area: 20 bytes at column 2040 of a 2048-byte
        // page put 8 in the image and 12 at the start of the OOB area. If the image read fails,
        // the OOB part is not written either.
        int in_data = c < ps ? (n < ps - c ? n : ps - c) : 0;
        if (in_data && image_patch(s, "write", (uint64_t)p * ps + c, s->io, in_data) < 0)
            return;
        if (c + n > ps) {
            int start = c > ps ? c - ps : 0;
            int len = c + n - ps - (c > ps ? c - ps : 0);
            if (len > oob - start)
                len = oob - start;
            memcpy(s->storage + (uint64_t)p * oob + start, s->io + in_data, (size_t)len);
        }
    }
}

static void nand_blk_erase(NandChip *s)
{
    // Rounds down to the first page of the block: with 64 pages a block, page 70 erases from page
    // 64.
    uint32_t a = s->addr & ~((1u << (s->addr_shift + s->erase_shift)) - 1);
    uint32_t p = a >> s->addr_shift;
    int npages = 1 << s->erase_shift;
    if (p >= (uint32_t)s->pages)
        return;
    int ps = page_size(s), oob = oob_size(s), raw = raw_size(s);
    if (!s->bdrv) {
        memset(s->storage + (uint64_t)p * raw, 0xFF, (size_t)npages * raw);
    } else if (!s->mem_oob) {
        image_patch(s, "erase", (uint64_t)p * raw, nullptr, npages * raw);
    } else {
        memset(s->storage + (uint64_t)p * oob, 0xFF, (size_t)npages * oob);
        image_patch(s, "erase", (uint64_t)p * ps, nullptr, npages * ps);
    }
}

// Called as soon as a command byte arrives if it needs no further address, otherwise from the
// address branch of nand_write_io after the last expected cycle.
static void nand_command(NandChip *s)
{
    switch (s->cmd) {
    case 0x00: // READ
        // An empty buffer makes the next nand_read_io load the page.
        s->iolen = 0;
        break;
    case 0x10: // PAGE PROGRAM
        if (s->wp)
            nand_blk_write(s);
        break;
    case 0x35: // copy-back read
    case 0xE0: // random data output
        if (s->large)
            nand_load_for_read(s, (int)(s->addr & column_mask(s)));
        break;
    case 0x60: // BLOCK ERASE setup
        break;
    case 0x70: // READ STATUS
        s->io[0] = (uint8_t)s->status;
        s->ioaddr = s->io;
        s->iolen = 1;
        break;
    case 0x80: // PROGRAM setup
        s->ioaddr = s->io;
        s->iolen = 0;
        break;
    case 0x90: // READ ID
        s->io[0] = s->manf_id;
        s->io[1] = s->chip_id;
        s->io[2] = 'V';
        s->io[3] = s->large ? 0x15 : 0xC0;
        s->ioaddr = s->io;
        s->iolen = 4;
        break;
    case 0xD0: // BLOCK ERASE: the address cycles gave the page
        // Erase address cycles carry no column, so the page number is moved up to where
        // nand_blk_erase expects it: 0x46 becomes 0x460000, page 70.
        s->addr <<= s->large ? 16 : 8;
        if (s->wp)
            nand_blk_erase(s);
        break;
    case 0xFF: // RESET
        s->iolen = 0;
        s->cmd = 0;
        s->addr = 0;
        s->addrlen = 0;
        s->offset = 0;
        // Only the write-protect mirror survives a reset, since the pin itself has not changed.
        s->status &= 0x80;
        break;
    default:
        printf("%s: Unknown NAND command 0x%02x\n", "nand_command", s->cmd);
        break;
    }
}

void nand_write_io(NandChip *s, uint8_t value)
{
    if (!s->ce && s->cle) {
        // Returning before cmd and addr are touched keeps both for nand_read_io, which loads only
        // while cmd is 0x00.
        if (s->large && value == 0x30 && s->cmd == 0x00)
            return; // the page is read when the first byte is
        if (s->large && value == 0x05) {
            // Address bytes are ORed in, so the old column bits must go before the new ones
            // arrive.
            s->addr &= ~column_mask(s);
            s->addrlen = 0;
            return;
        }
        if (value == 0x00 || value == 0x01 || value == 0x50) {
            // All three become command 0x00 and differ only in offset: after 0x50 on a 512-byte
            // page, column 3 means byte 515, the fourth OOB byte.
            s->offset = value == 0x00 ? 0 : value == 0x01 ? 256 : page_size(s);
            s->cmd = 0x00;
            s->addr = 0;
            s->addrlen = 0;
            return;
        }
        s->cmd = value;
        switch (value) {
        case 0x10: case 0x35: case 0x60: case 0x70: case 0xD0: case 0xE0: case 0xFF:
            nand_command(s);
            break;
        }
        // Cleared only after the switch, because program, copy-back read and erase have just used
        // the address. 0x80 and 0x90 start here with an empty one.
        if (value != 0xE0) {
            s->addr = 0;
            s->addrlen = 0;
        }
        return;
    }
    if (s->ale) {
        // Lowest byte first: on a large page 00 08 05 00 gives 0x00050800, column 0x800 of page 5.
        // The mask keeps the shift below 32.
        s->addr |= (uint32_t)value << ((8 * s->addrlen) & 31);
        s->addrlen++;
        if (s->addrlen == 1 && s->cmd == 0x90)
            nand_command(s);
        // Tested for equality, so a further address cycle does not run the command again.
        if (s->addrlen == (s->large ? 4 : 3) && (s->cmd == 0x00 || s->cmd == 0x80))
            nand_command(s);
        return;
    }
    if (!s->cle && !s->ale) {
        int raw = raw_size(s);
        if (s->cmd == 0x80) {
            // Bytes beyond one raw page are dropped.
            if (s->iolen < raw)
                s->io[s->iolen++] = value;
        } else if (s->cmd == 0x85) {
            uint32_t c = s->addr & column_mask(s);
            // Random data input lands inside the page being programmed.
            if ((int64_t)s->iolen + c < (int64_t)raw) {
                s->io[s->iolen + c] = value;
                s->addr++;
            }
        }
    }
}

uint8_t nand_read_io(NandChip *s)
{
    // Pages are loaded on demand, when a byte is wanted and the buffer is empty. offset is cleared
    // once it has gone into the column.
    if (!s->iolen && s->cmd == 0x00) {
        int c = (int)(s->addr & column_mask(s)) + s->offset;
        s->offset = 0;
        nand_load_for_read(s, c);
    }
    if (s->ce || s->iolen <= 0)
        return 0;
    s->iolen--;
    return *s->ioaddr++;
}

void nand_set_pins(NandChip *s, int cle, int ale, int ce, int wp, int gnd)
{
    s->cle = (uint8_t)cle;
    s->ale = (uint8_t)ale;
    s->ce = (uint8_t)ce;
    s->wp = (uint8_t)wp;
    s->gnd = (uint8_t)gnd;
    if (wp)
        s->status |= 0x80;
    else
        s->status &= ~0x80;
}

int nand_ready_busy(NandChip *s)
{
    // Each operation finishes inside the call that starts it, so the chip is never busy.
    return 1;
}

static void nand_state_save(StateStream *f, void *opaque)
{
    NandChip *s = (NandChip *)opaque;
    for (uint8_t *pin : {&s->cle, &s->ale, &s->ce, &s->wp, &s->gnd})
        walk_u8(f, STATE_SAVE, pin);
    walk_bytes(f, STATE_SAVE, s->io, NAND_IO_SIZE);
    // Stored as an offset, since the pointer means nothing in another process.
    stream_put_be32(f, (uint32_t)(s->ioaddr - s->io));
    stream_put_be32(f, (uint32_t)s->iolen);
    stream_put_be32(f, (uint32_t)s->cmd);
    stream_put_be32(f, s->addr);
    stream_put_be32(f, (uint32_t)s->addrlen);
    stream_put_be32(f, (uint32_t)s->status);
    stream_put_be32(f, (uint32_t)s->offset);
}

static int nand_state_load(StateStream *f, void *opaque, int version)
{
    NandChip *s = (NandChip *)opaque;
    if (version != 0)
        return -EINVAL;
    uint8_t pins[5];
    walk_bytes(f, STATE_LOAD, pins, 5);
    // The whole section is read into temporaries and copied over only after the checks, so a
    // refused load leaves the chip unchanged.
    uint8_t *io = (uint8_t *)mem_alloc(NAND_IO_SIZE);
    walk_bytes(f, STATE_LOAD, io, NAND_IO_SIZE);
    uint32_t pos = stream_get_be32(f);
    int ret = 0;
    // A position equal to the buffer size passes here; the later check then refuses any iolen
    // above 0.
    if (pos > NAND_IO_SIZE) {
        ret = -EINVAL;
    } else {
        int32_t iolen = (int32_t)stream_get_be32(f);
        int32_t cmd = (int32_t)stream_get_be32(f);
        uint32_t addr = stream_get_be32(f);
        int32_t addrlen = (int32_t)stream_get_be32(f);
        int32_t status = (int32_t)stream_get_be32(f);
        int32_t offset = (int32_t)stream_get_be32(f);
        if (stream_has_error(f)) {
            ret = -EIO;
        } else if (iolen > (int32_t)(NAND_IO_SIZE - pos) || offset < 0 || offset > page_size(s)) {
            ret = -EINVAL;   // reads would run past io
        } else {
            s->cle = pins[0];
            s->ale = pins[1];
            s->ce = pins[2];
            s->wp = pins[3];
            s->gnd = pins[4];
            memcpy(s->io, io, NAND_IO_SIZE);
            s->ioaddr = s->io + pos;
            s->iolen = iolen;
            s->cmd = cmd;
            s->addr = addr;
            s->addrlen = addrlen;
            s->status = status;
            s->offset = offset;
        }
    }
    mem_free(io);
    return ret;
}

NandChip *nand_init(int manf_id, int chip_id)
{
    nand_table_setup();
    if (chip_id < 0 || chip_id > 255 || !nand_chip_table[chip_id].size_mb)
        hardware_error("%s: Unsupported NAND chip ID.\n", "nand_init");
    const NandFlashId &id = nand_chip_table[chip_id];
    NandChip *s = mem_new_zeroed<NandChip>();
    s->manf_id = (uint8_t)manf_id;
    s->chip_id = (uint8_t)chip_id;
    int idx = drive_find_index(IF_MTD, 0, 0);
    s->bdrv = idx >= 0 ? drive_table[idx].device : nullptr;
    // Widened first, as the largest chip gives 8 << 28, which is 2^31 and too big for an int.
    s->size = (uint64_t)id.size_mb << (20 + id.size_shift_mb);
    s->large = id.large;
    s->page_shift = id.large ? 11 : id.page_shift;
    s->erase_shift = id.large ? 6 : id.erase_shift;
    // addr_shift is the number of column bits: one address cycle on small pages, two on large
    // ones. One byte cannot reach all of a 512-byte page, which is why offset exists.
    switch (1 << s->page_shift) {
    case 256: s->oob_shift = 3; s->addr_shift = 8; break;
    case 512: s->oob_shift = 4; s->addr_shift = 8; break;
    case 2048: s->oob_shift = 6; s->addr_shift = 16; break;
    default: hardware_error("%s: Unsupported NAND block size.\n", "nand_init");
    }
    s->pages = (int)(s->size >> s->page_shift);
    // An image with room for every raw page is taken to include the OOB areas; with a smaller one
    // they stay in memory. For 128 MiB in 2048-byte pages that is 65536 * 2112 = 138412032 bytes.
    uint64_t raw_total = (uint64_t)s->pages * raw_size(s);
    if (!s->bdrv) {
        s->storage = (uint8_t *)mem_alloc((size_t)raw_total);
        memset(s->storage, 0xFF, (size_t)raw_total);
    } else if ((uint64_t)bdrv_length_bytes(s->bdrv) >= raw_total) {
        s->mem_oob = 0;
    } else {
        s->mem_oob = 1;
        size_t oob_total = (size_t)s->pages * (size_t)oob_size(s);
        s->storage = (uint8_t *)mem_alloc(oob_total);
        memset(s->storage, 0xFF, oob_total);
    }
    // Holds the largest request: 4 sectors in image_patch, 5 in nand_blk_load.
    s->sectors = (uint8_t *)host_pages_alloc_aligned(512, 4096);
    s->ioaddr = s->io;
    register_state_section("nand", -1, 0, nand_state_save, nand_state_load, s);
    return s;
}

void nand_release(NandChip *s)
{
    // Goes first, because the section still points at s. The MTD drive is destroyed along with the
    // chip, so neither may be used afterwards.
    unregister_state_section("nand", s);
    if (s->bdrv) {
        drive_remove_entry(s->bdrv);
        bdrv_destroy_device(s->bdrv);
    }
    mem_free(s->storage);
    host_pages_free(s->sectors);
    mem_free(s);
}

// ---- ECC ------------------------------------------------------------------------

// Per byte: bit 0 parity of bits 0,2,4,6; bit 1 of 1,3,5,7; bit 2 of 0,1,4,5;
// bit 3 of 2,3,6,7; bit 4 of 0-3; bit 5 of 4-7; bit 6 of all.
static const uint8_t *ecc_table(void)
{
    static uint8_t table[256];
    static bool done;
    if (!done) {
        static const uint8_t groups[7] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0, 0xFF};
        for (int b = 0; b < 256; b++) {
            uint8_t t = 0;
            // Bit g is the parity of the bits that groups[g] selects: 0x01 is in groups 0, 2, 4
            // and 6 and gives 0x55.
            for (int g = 0; g < 7; g++)
                t |= (uint8_t)((__builtin_popcount(b & groups[g]) & 1) << g);
            table[b] = t;
        }
        done = true;
    }
    return table;
}

// Folds one byte into the parities and returns it unchanged. A byte with an odd number of set bits
// XORs its index into lp[1] and the inverted index into lp[0]: in a block of zeros with 0x01 at
// index 5, cp ends as 0x15, lp[1] as 5 and lp[0] as 0xFFFA.
uint8_t ecc_digest(EccState *s, uint8_t sample)
{
    uint8_t idx = ecc_table()[sample];
    s->cp ^= idx & 0x3F;
    if (idx & 0x40) {
        s->lp[0] ^= (uint16_t)~s->count;
        s->lp[1] ^= s->count;
    }
    s->count++;
    return sample;
}

// Needed before each new block, because count is the byte index that goes into the line parities.
void ecc_reset(EccState *s)
{
    s->cp = 0;
    s->lp[0] = 0;
    s->lp[1] = 0;
    s->count = 0;
}

void ecc_state_save(StateStream *f, EccState *s)
{
    // count is saved too, so a half-digested block can go on after a load; ecc_state_load reads in
    // the same order.
    stream_put_byte(f, s->cp);
    stream_put_be16(f, s->lp[0]);
    stream_put_be16(f, s->lp[1]);
    stream_put_be16(f, s->count);
}

void ecc_state_load(StateStream *f, EccState *s)
{
    s->cp = (uint8_t)stream_get_byte(f);
    s->lp[0] = (uint16_t)stream_get_be16(f);
    s->lp[1] = (uint16_t)stream_get_be16(f);
    s->count = (uint16_t)stream_get_be16(f);
}
