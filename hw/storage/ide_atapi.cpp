// ATAPI CD/DVD drives: packet commands, sense, the PIO data phase and the
// CD tables of contents.
#include "hw/storage/ide.h"

#include <cstring>

#include "block/block_io.h"
#include "block/block_media.h"
#include "engine/physmem.h"
#include "hw/bus/irq.h"

// Decodes 12-byte command packets for a CD/DVD unit and answers each with a bare status, a reply
// built in the unit's buffer, or sectors read from the medium. atapi_packet_run picks the command;
// atapi_reply and atapi_read_start then load the transfer fields of IdeUnit and hand over to one
// of two data phases. In PIO, atapi_pio_continue is the end-of-window callback and calls itself
// back through ide_transfer_begin until packet_transfer_size runs out; in DMA, atapi_dma_step is
// re-entered after each block read completes. Both phases share buffer, buffer_index and lba,
// where lba == -1 marks a reply that lies complete in the buffer. Failures leave a sense key and
// code in the unit, which the guest fetches with command 0x03.
enum {
    SENSE_NOT_READY = 2,
    SENSE_ILLEGAL_REQUEST = 5,
    SENSE_UNIT_ATTENTION = 6,
    ASC_INV_OPCODE = 0x20,
    ASC_LBA_OUT_OF_RANGE = 0x21,
    ASC_INV_FIELD = 0x24,
    ASC_MEDIUM_CHANGED = 0x28,
    ASC_INCOMPATIBLE_FORMAT = 0x30,
    ASC_SAVING_UNSUPPORTED = 0x39,
    ASC_NO_MEDIUM = 0x3a,
    ASC_REMOVAL_PREVENTED = 0x53,
};

// Multi-byte packet and reply fields are big-endian, so these helpers go byte by byte and work at
// any alignment and host byte order.
static void be16(uint8_t *p, unsigned v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
static void be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static unsigned get16(const uint8_t *p) { return (unsigned)p[0] << 8 | p[1]; }
static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The low three bits of the sector count register are the ATAPI interrupt reason: 2 means data for
// the host, 3 means the command is complete. The upper bits are kept.
static void set_reason(IdeUnit *s, int reason) { s->nsector = (s->nsector & ~7u) | (uint32_t)reason; }

// Leaves sense_key and asc as they were, so an earlier error can still be fetched after a later
// command succeeds.
void atapi_command_ok(IdeUnit *s)
{
    s->error = 0;
    s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
    set_reason(s, 3);
    ide_raise_interrupt(s);
}

void atapi_command_error(IdeUnit *s, int key, int asc)
{
    // The upper nibble of the error register carries the sense key: key 5 gives 0x50. The
    // additional code does not fit there and is kept in asc until the guest requests sense.
    s->error = (uint8_t)(key << 4);
    s->status = IDE_STATUS_DRDY | IDE_STATUS_ERR;
    set_reason(s, 3);
    s->sense_key = (uint8_t)key;
    s->asc = (uint8_t)asc;
    ide_raise_interrupt(s);
}

// total_sectors counts 512-byte sectors and a CD block is 2048 bytes, hence the 4. Without a
// medium size this is 0, which the callers use as "no medium".
static int64_t blocks_of(IdeUnit *s) { return s->total_sectors / 4; }

// Builds the frame around 2048 data bytes that the caller has placed at buf + 16: 12 sync bytes, a
// 4-byte header and 288 zeroed trailing bytes, 16 + 2048 + 288 = 2352 in all. The data itself is
// not touched, so this may run after the read.
void cd_raw_sector_fill(uint8_t *buf, int lba)
{
    buf[0] = 0;
    memset(buf + 1, 0xff, 10);
    buf[11] = 0;
    // Block 0 sits two seconds into the disc at 75 frames per second, hence 150. Block 16 gives a
    // = 166, which is minute 0, second 2, frame 16.
    int a = lba + 150;
    buf[12] = (uint8_t)(a / 4500);
    buf[13] = (uint8_t)((a / 75) % 60);
    buf[14] = (uint8_t)(a % 75);
    buf[15] = 1;
    memset(buf + 2064, 0, 288);
}

// Writes a zero byte, then minute, second and frame, with the same 150-frame offset. For 333000
// blocks a is 333150, giving 74:02:00.
static void put_msf(uint8_t *p, int64_t blocks)
{
    int64_t a = blocks + 150;
    p[0] = 0;
    p[1] = (uint8_t)(a / 4500);
    p[2] = (uint8_t)((a / 75) % 60);
    p[3] = (uint8_t)(a % 75);
}

// Describes a disc with one data track. Returns the reply length, 20 bytes with the track entry or
// 12 with the lead-out alone, or -1 for a start track the disc does not have; atapi_packet_run
// turns -1 into an invalid-field error.
int scsi_cd_format_toc(int64_t blocks, uint8_t *buf, int msf, int start_track)
{
    if (start_track > 1 && start_track != 0xaa)
        return -1;
    // The first two bytes are the length field, filled in last when the size is known.
    uint8_t *q = buf + 2;
    *q++ = 1;
    *q++ = 1;
    // Start track 0 or 1 lists track 1 and the lead-out; 0xaa skips to the lead-out entry.
    if (start_track <= 1) {
        *q++ = 0;
        *q++ = 0x14;
        *q++ = 1;
        *q++ = 0;
        // 0:2:0 is block 0 in minute/second/frame form, the value put_msf would give for it.
        if (msf) {
            *q++ = 0; *q++ = 0; *q++ = 2; *q++ = 0;
        } else {
            be32(q, 0);
            q += 4;
        }
    }
    *q++ = 0;
    *q++ = 0x16;
    *q++ = 0xaa;
    *q++ = 0;
    if (msf)
        put_msf(q, blocks);
    else
        be32(q, (uint32_t)blocks);
    q += 4;
    int len = (int)(q - buf);
    // The length field does not count its own two bytes: a 20-byte table stores 18.
    be16(buf, (unsigned)(len - 2));
    return len;
}

// The raw form has a fixed size: a 4-byte header and four 11-byte descriptors make 48 bytes, with
// 46 in the length field. The descriptors start at offsets 4, 15, 26 and 37.
int scsi_cd_format_raw_toc(int64_t blocks, uint8_t *buf, int msf)
{
    memset(buf, 0, 48);
    be16(buf, 46);
    buf[2] = 1;
    buf[3] = 1;
    // Points 0xa0 and 0xa1 carry the first and last track number, 0xa2 the lead-out position, and
    // 1 is the track itself.
    static const uint8_t points[4] = {0xa0, 0xa1, 0xa2, 1};
    for (int i = 0; i < 4; i++) {
        uint8_t *d = buf + 4 + 11 * i;
        d[0] = 1;
        d[1] = 0x14;
        d[3] = points[i];
    }
    buf[4 + 8] = 1;
    buf[15 + 8] = 1;
    if (msf) {
        uint8_t m[4];
        put_msf(m, blocks);
        buf[26 + 8] = m[1];
        buf[26 + 9] = m[2];
        buf[26 + 10] = m[3];
        // Second 2 of the track 1 descriptor: the track starts at 00:02:00.
        buf[37 + 9] = 2;
    } else {
        // The block count fills bytes 7 to 10 of the lead-out descriptor, 33 to 36 of the buffer,
        // and stops just short of the next descriptor at 37.
        be32(buf + 33, (uint32_t)blocks);
    }
    return 48;
}

// ---- data phase -----------------------------------------------------------------------
static void atapi_pio_continue(IdeUnit *s);

// Offers the guest size bytes from buffer_index. The counters are charged when the window opens,
// not when it is drained, so on the next call of atapi_pio_continue they already describe what is
// left after it.
static void open_window(IdeUnit *s, int size)
{
    ide_transfer_begin(s, s->buffer + s->buffer_index, size, atapi_pio_continue);
    s->packet_transfer_size -= size;
    s->elementary_transfer_size -= size;
    s->buffer_index += size;
}

// Loads one block at lba. In raw mode the data goes to offset 16, leaving room for the header, and
// the frame is added only if the read succeeded.
static int read_block(IdeUnit *s)
{
    int r;
    if (s->cd_sector_size == 2048) {
        r = bdrv_read_sectors(s->bdev, (int64_t)s->lba * 4, s->buffer, 4);
    } else {
        r = bdrv_read_sectors(s->bdev, (int64_t)s->lba * 4, s->buffer + 16, 4);
        if (r >= 0)
            cd_raw_sector_fill(s->buffer, s->lba);
    }
    return r;
}

// Runs once to start a transfer and again whenever the guest has drained a window. A burst is what
// the guest was told to expect in the cylinder registers; a window is the part of it that the
// buffer can supply now. For three 2048-byte blocks and a limit of 0xfffe, one burst of 6144 bytes
// is announced with one interrupt and served as three windows.
static void atapi_pio_continue(IdeUnit *s)
{
    if (s->packet_transfer_size <= 0) {
        ide_transfer_end(s);
        s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
        set_reason(s, 3);
        ide_raise_interrupt(s);
        return;
    }
    // An index at the sector size means the buffer is used up. atapi_read_start sets it so on
    // purpose, which makes the first call load the first block. Replies with lba -1 must not get
    // here, as a refill would overwrite them.
    if (s->lba != -1 && s->buffer_index >= s->cd_sector_size) {
        int r = read_block(s);
        if (r < 0) {
            ide_transfer_end(s);
            if (r == -19)
                atapi_command_error(s, SENSE_NOT_READY, ASC_NO_MEDIUM);
            else
                atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
            return;
        }
        // From here on lba names the next block to load, not the one in the buffer.
        s->lba++;
        s->buffer_index = 0;
    }
    // The announced burst is still open, so its next window follows without a new interrupt or new
    // byte count.
    if (s->elementary_transfer_size > 0) {
        int size = s->cd_sector_size - s->buffer_index;
        if (size > s->elementary_transfer_size)
            size = s->elementary_transfer_size;
        open_window(s, size);
        return;
    }
    set_reason(s, 2);
    // The guest's byte limit and the announced burst size share these registers. Later bursts take
    // the limit from what was written here; that works because a burst smaller than the limit is
    // the last one.
    int limit = s->lcyl | s->hcyl << 8;
    // 0 would open empty bursts forever; it means as much as the guest takes.
    if (limit == 0xffff || limit == 0)
        limit = 0xfffe;
    int size = s->packet_transfer_size;
    // Cutting a burst to an odd limit rounds down, so that more data can follow on an even
    // boundary: 4097 gives 4096.
    if (size > limit)
        size = limit & ~1;
    s->lcyl = (uint8_t)size;
    s->hcyl = (uint8_t)(size >> 8);
    s->elementary_transfer_size = size;
    // The burst may span blocks, but the buffer holds one, so the first window ends with it.
    // elementary_transfer_size keeps the full burst, and open_window takes off only this part.
    if (s->lba != -1 && size > s->cd_sector_size - s->buffer_index)
        size = s->cd_sector_size - s->buffer_index;
    open_window(s, size);
    ide_raise_interrupt(s);
}

// Sends size bytes already built in the buffer, cut to the guest's allocation length. An
// allocation of 0 leaves nothing to move, and the command completes with good status at once.
static void atapi_reply(IdeUnit *s, int size, int alloc)
{
    if (size > alloc)
        size = alloc;
    s->lba = -1;
    s->packet_transfer_size = s->buffer_size = size;
    s->elementary_transfer_size = s->buffer_index = 0;
    s->cd_sector_size = 2048;
    // buffer_size covers the whole reply, so atapi_dma_step has it all to copy on its first pass
    // and needs no disk read.
    if (s->atapi_dma && s->bmdma) {
        s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC | IDE_STATUS_DRQ;
        bmdma_begin(s, atapi_dma_step);
        return;
    }
    s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
    atapi_pio_continue(s);
}

// Reads that do not fit the medium fail before any data moves.
static void atapi_read_start(IdeUnit *s, uint32_t lba, uint32_t count, int size)
{
    // The sum is taken in 64 bits because lba and count come from the guest: 0xffffffff + 1 would
    // wrap to 0 in 32 bits and pass. An empty drive has 0 blocks and fails here too.
    if ((uint64_t)lba + count > (uint64_t)blocks_of(s)) {
        atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
        return;
    }
    // packet_transfer_size is a signed 32-bit count. With 2048-byte blocks the largest request is
    // 1048575 blocks; one more would be 2^31 bytes.
    if ((int64_t)count * size > 0x7fffffff) {
        atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
        return;
    }
    s->lba = (int32_t)lba;
    s->packet_transfer_size = (int32_t)(count * (uint32_t)size);
    if (s->atapi_dma && s->bmdma) {
        // A zero buffer_size tells the first atapi_dma_step that nothing is waiting to be copied,
        // so it goes straight to submitting a read.
        s->buffer_index = s->buffer_size = 0;
        s->cd_sector_size = size;
        s->status = IDE_STATUS_BSY | IDE_STATUS_DRDY | IDE_STATUS_DSC | IDE_STATUS_DRQ;
        bmdma_begin(s, atapi_dma_step);
        return;
    }
    s->elementary_transfer_size = 0;
    // Marks the buffer as used up, so that atapi_pio_continue reads a block before opening a
    // window.
    s->buffer_index = size;
    s->cd_sector_size = size;
    s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
    atapi_pio_continue(s);
}

// ---- DMA data phase -------------------------------------------------------------------
static void atapi_dma_completion(void *opaque, int ret)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(opaque);
    // Must be cleared before the step runs, since the step may submit the next read and store its
    // request in the same field.
    bm->request = nullptr;
    if (bm->step)
        bm->step(bm, ret);
}

// Copies buffer_index..buffer_size along the descriptor table; 0 when the
// table ended first.
static int atapi_dma_copy(BmdmaEngine *bm, IdeUnit *s)
{
    // The current descriptor lives in the engine, not in this function, so a descriptor can be
    // finished by a later chunk, and one chunk can run over several descriptors.
    while (s->buffer_index < s->buffer_size) {
        if (bm->cur_data_length == 0) {
            // Stops after the entry flagged as last, or after 4096 bytes of table, which is 512
            // entries of 8 bytes. The second limit ends a table that has no last flag.
            if (bm->cur_last || bm->cur_address - bm->table_address >= 4096)
                return 0;
            uint32_t addr = phys_load_u32(bm->cur_address);
            uint32_t word = phys_load_u32(bm->cur_address + 4);
            bm->cur_address += 8;
            uint32_t len = word & 0xfffe;
            // A length of 0 stands for 64 KiB, which does not fit the 16-bit field.
            bm->cur_data_length = len ? len : 0x10000;
            bm->cur_data_address = addr;
            bm->cur_last = word & 0x80000000u;
        }
        uint32_t len = (uint32_t)(s->buffer_size - s->buffer_index);
        if (len > bm->cur_data_length)
            len = bm->cur_data_length;
        phys_memory_access(bm->cur_data_address, s->buffer + s->buffer_index, (int)len, 1);
        bm->cur_data_address += len;
        bm->cur_data_length -= len;
        s->buffer_index += (int32_t)len;
    }
    return 1;
}

// Each pass first delivers what the previous read left in the buffer, then completes the command
// or submits the next read, whose completion calls back here. result is that read's outcome; a
// negative value ends the transfer.
void atapi_dma_step(BmdmaEngine *bm, int result)
{
    IdeUnit *s = bm->unit;
    if (!s)
        return;
    if (result < 0) {
        if (result == -19) {
            atapi_command_error(s, SENSE_NOT_READY, ASC_NO_MEDIUM);
        } else {
            // The sense key in the upper nibble, 5 << 4.
            s->error = 0x50;
            s->status = IDE_STATUS_DRDY | IDE_STATUS_ERR;
            set_reason(s, 3);
            s->sense_key = SENSE_ILLEGAL_REQUEST;
            s->asc = ASC_LBA_OUT_OF_RANGE;
            ide_raise_interrupt(s);
        }
        bmdma_end_transfer(bm);
        return;
    }
    if (s->buffer_size > 0) {
        if (s->lba != -1) {
            if (s->cd_sector_size == 2352) {
                // The data arrived at offset 16, and the header needs the address of this block,
                // so the frame is filled in before lba moves on.
                cd_raw_sector_fill(s->buffer, s->lba);
                s->lba++;
            } else {
                // Advances by the blocks just read: 131072 bytes are 64 blocks.
                s->lba += s->buffer_size / 2048;
            }
        }
        s->packet_transfer_size -= s->buffer_size;
        if (!atapi_dma_copy(bm, s)) {
            bmdma_end_transfer(bm);
            return;
        }
    }
    if (s->packet_transfer_size <= 0) {
        s->status = IDE_STATUS_DRDY | IDE_STATUS_DSC;
        set_reason(s, 3);
        ide_raise_interrupt(s);
        bmdma_end_transfer(bm);
        return;
    }
    s->buffer_index = 0;
    int n;
    uint8_t *at;
    if (s->cd_sector_size == 2352) {
        // Raw blocks go one at a time because each needs its own frame around the data. The disk
        // read is 2048 bytes, while buffer_size covers the full 2352 that go to the guest.
        n = 1;
        at = s->buffer + 16;
        s->buffer_size = 2352;
    } else {
        n = s->packet_transfer_size / 2048;
        // 64 blocks are 131072 bytes, which fits IDE_BUFFER_SIZE with 4 bytes to spare. A
        // 100-block read takes two passes, 64 and then 36.
        if (n > 64)
            n = 64;
        at = s->buffer;
        s->buffer_size = n * 2048;
    }
    bm->io_element.iov_base = at;
    bm->io_element.iov_len = (size_t)n * 2048;
    io_vector_wrap(&bm->io_vector, &bm->io_element, 1);
    // The block layer counts 512-byte sectors, so both the address and the count are multiplied by
    // 4.
    bm->request = bdrv_submit_read(s->bdev, (int64_t)s->lba * 4, &bm->io_vector, n * 4,
                                   atapi_dma_completion, bm);
    if (!bm->request) {
        // No request means no completion will come, so the command has to be failed and the engine
        // stopped here.
        atapi_command_error(s, SENSE_NOT_READY, ASC_NO_MEDIUM);
        bmdma_end_transfer(bm);
    }
}

// ---- replies --------------------------------------------------------------------------
static void pad_text(uint8_t *p, const char *text, int len)
{
    size_t n = strlen(text);
    for (int i = 0; i < len; i++)
        p[i] = i < (int)n ? (uint8_t)text[i] : ' ';
}

// Serves the current values of pages 0x01 and 0x2a. The top two bits of pkt[2] choose the kind of
// values; 3 asks for saved ones, which gets its own error code. Each page follows an 8-byte
// header, and its length byte leaves out the page's first two: 8 + 2 + 6 = 16 and 8 + 2 + 18 = 28.
static void atapi_mode_sense(IdeUnit *s, const uint8_t *pkt, int alloc)
{
    int control = pkt[2] >> 6, page = pkt[2] & 0x3f;
    uint8_t *b = s->buffer;
    if (control == 3) {
        atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_SAVING_UNSUPPORTED);
        return;
    }
    if (control != 0 || (page != 0x01 && page != 0x2a)) {
        atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
        return;
    }
    if (page == 0x01) {
        memset(b, 0, 16);
        b[1] = 22;
        b[2] = 0x70;
        b[8] = 0x01;
        b[9] = 6;
        b[11] = 5;
        atapi_reply(s, 16, alloc);
        return;
    }
    memset(b, 0, 28);
    b[1] = 0x22;
    b[2] = 0x70;
    b[8] = 0x2a;
    b[9] = 0x12;
    b[12] = 0x71;
    b[13] = 0x60;
    // Bit 0x02 reports whether command 0x1e has the medium locked at the moment.
    b[14] = (uint8_t)(0x29 | (bdrv_medium_locked(s->bdev) ? 0x02 : 0));
    be16(b + 16, 706);
    b[19] = 2;
    be16(b + 20, 512);
    be16(b + 22, 706);
    atapi_reply(s, 28, alloc);
}

static void atapi_read_dvd_structure(IdeUnit *s, const uint8_t *pkt)
{
    int media = pkt[1], format = pkt[7];
    int alloc = (int)get16(pkt + 8);
    uint8_t *b = s->buffer;
    // Format 0xff lists the supported formats and needs no disc. The others need a medium above
    // 1440000 sectors (about 737 MB), the size at which this drive treats a disc as a DVD.
    if (format != 0xff) {
        if (!bdrv_medium_present(s->bdev) || s->total_sectors == 0) {
            atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
            return;
        }
        if (s->total_sectors <= 1440000) {
            atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INCOMPATIBLE_FORMAT);
            return;
        }
    }
    memset(b, 0, alloc < IDE_BUFFER_SIZE ? alloc : IDE_BUFFER_SIZE);
    if (media != 0 || ((format & 0x80) && format != 0xff)) {
        atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
        return;
    }
    uint32_t last = (uint32_t)(blocks_of(s) - 1);
    switch (format) {
    case 0:
        if (pkt[6]) {
            atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
            return;
        }
        if (s->total_sectors <= 3) {
            atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_NO_MEDIUM);
            return;
        }
        memset(b, 0, 2052);
        b[4] = 1;
        b[5] = 0x0f;
        b[6] = 1;
        be32(b + 12, last);
        be32(b + 16, last);
        // Length fields here leave out their own two bytes: 2052 - 2.
        be16(b, 2050);
        atapi_reply(s, 2052, alloc);
        return;
    case 1:
        memset(b, 0, 8);
        be16(b, 6);
        atapi_reply(s, 8, alloc);
        return;
    case 4:
        memset(b, 0, 2052);
        be16(b, 2050);
        atapi_reply(s, 2052, alloc);
        return;
    case 0xff: {
        static const struct { uint8_t f; unsigned len; } list[4] = {{0, 2052}, {1, 8}, {3, 192}, {4, 2052}};
        memset(b, 0, 20);
        // After a 4-byte header each entry takes 4 bytes: format, flags and a 16-bit length, 4 + 4
        // * 4 = 20 in all.
        for (int i = 0; i < 4; i++) {
            b[4 + 4 * i] = list[i].f;
            b[5 + 4 * i] = 0x40;
            be16(b + 6 + 4 * i, list[i].len);
        }
        be16(b, 18);
        atapi_reply(s, 20, alloc);
        return;
    }
    default:
        atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
    }
}

void atapi_packet_run(IdeUnit *s)
{
    uint8_t pkt[12];
    // Replies are built in the same buffer the packet arrived in, so it has to be copied out
    // before any command runs.
    memcpy(pkt, s->buffer, 12);
    uint8_t *b = s->buffer;
    ide_transfer_end(s);
    // After a medium change, commands are refused until the guest has fetched the sense data; only
    // 0x03 (request sense) and 0x12 (inquiry) pass. Otherwise a guest could go on using the old
    // disc's size.
    if (s->sense_key == SENSE_UNIT_ATTENTION && pkt[0] != 0x03 && pkt[0] != 0x12) {
        s->error = 0x60;
        s->status = IDE_STATUS_ERR;
        s->nsector = 0;
        ide_raise_interrupt(s);
        return;
    }
    int64_t blocks = blocks_of(s);
    switch (pkt[0]) {
    case 0x00:
        if (bdrv_medium_present(s->bdev) && !s->medium_changed_flag) {
            atapi_command_ok(s);
        } else {
            // A changed disc is reported as absent once. The flag is then cleared, and the next
            // 0x00 succeeds if a medium is present.
            s->medium_changed_flag = 0;
            atapi_command_error(s, SENSE_NOT_READY, ASC_NO_MEDIUM);
        }
        return;
    case 0x03:
        memset(b, 0, 18);
        b[0] = 0xf0;
        b[2] = s->sense_key;
        b[7] = 10;
        b[12] = s->asc;
        // Fetching the sense lifts the unit attention and lets other commands through again. Other
        // keys stay until a later error replaces them.
        if (s->sense_key == SENSE_UNIT_ATTENTION)
            s->sense_key = 0;
        atapi_reply(s, 18, pkt[4]);
        return;
    case 0x12:
        memset(b, 0, 36);
        b[0] = 5;
        b[1] = 0x80;
        b[3] = 0x21;
        // Bytes that follow this one: 36 - 5.
        b[4] = 31;
        pad_text(b + 8, "VEXA", 8);
        pad_text(b + 16, "VEXA DVD-ROM", 16);
        pad_text(b + 32, "0.11", 4);
        atapi_reply(s, 36, pkt[4]);
        return;
    case 0x1a:
        atapi_mode_sense(s, pkt, pkt[4]);
        return;
    case 0x5a:
        atapi_mode_sense(s, pkt, (int)get16(pkt + 7));
        return;
    case 0x1b:
        // Only a request with the load/eject bit touches the tray; bit 0 then picks load (1) or
        // eject (0). Plain start and stop just succeed.
        if (pkt[4] & 0x02) {
            int r = bdrv_eject_medium(s->bdev, !(pkt[4] & 0x01));
            if (r == -16) {
                atapi_command_error(s, SENSE_NOT_READY, ASC_REMOVAL_PREVENTED);
                return;
            }
            if (r < 0) {
                atapi_command_error(s, SENSE_NOT_READY, ASC_NO_MEDIUM);
                return;
            }
        }
        atapi_command_ok(s);
        return;
    case 0x1e:
        if (!bdrv_medium_present(s->bdev)) {
            atapi_command_error(s, SENSE_NOT_READY, ASC_NO_MEDIUM);
            return;
        }
        bdrv_set_medium_lock(s->bdev, pkt[4] & 1);
        atapi_command_ok(s);
        return;
    case 0x25:
        if (!blocks) {
            atapi_command_error(s, SENSE_NOT_READY, ASC_NO_MEDIUM);
            return;
        }
        // The reply holds the address of the last block, not the number of blocks: 1000 blocks
        // give 999.
        be32(b, (uint32_t)(blocks - 1));
        be32(b + 4, 2048);
        atapi_reply(s, 8, 8);
        return;
    case 0x28:
    case 0xa8: {
        // 0x28 has a 16-bit count at byte 7, 0xa8 a 32-bit one at byte 6. A count of 0 is a valid
        // request that moves no data.
        uint32_t count = pkt[0] == 0x28 ? get16(pkt + 7) : get32(pkt + 6);
        if (!count) {
            atapi_command_ok(s);
            return;
        }
        atapi_read_start(s, get32(pkt + 2), count, 2048);
        return;
    }
    case 0x2b:
        if (!blocks) {
            atapi_command_error(s, SENSE_NOT_READY, ASC_NO_MEDIUM);
            return;
        }
        // The address is compared unsigned, so values from 0x80000000 up are rejected rather than
        // taken as negative.
        if (get32(pkt + 2) >= (uint64_t)blocks) {
            atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
            return;
        }
        atapi_command_ok(s);
        return;
    case 0x43: {
        if (!blocks) {
            atapi_command_error(s, SENSE_NOT_READY, ASC_NO_MEDIUM);
            return;
        }
        int alloc = (int)get16(pkt + 7);
        int msf = (pkt[1] >> 1) & 1;
        // Formats that are unknown, or a start track refused by scsi_cd_format_toc, break out of
        // this switch to the shared invalid-field error below it.
        switch (pkt[9] >> 6) {
        case 0: {
            int len = scsi_cd_format_toc(blocks, b, msf, pkt[6]);
            if (len < 0)
                break;
            atapi_reply(s, len, alloc);
            return;
        }
        case 1:
            memset(b, 0, 12);
            b[1] = 0x0a;
            b[2] = 1;
            b[3] = 1;
            atapi_reply(s, 12, alloc);
            return;
        case 2:
            atapi_reply(s, scsi_cd_format_raw_toc(blocks, b, msf), alloc);
            return;
        default:
            break;
        }
        atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
        return;
    }
    case 0x46: {
        if (get16(pkt + 2)) {
            atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
            return;
        }
        int alloc = (int)get16(pkt + 7);
        if (alloc > 512)
            alloc = 512;
        memset(b, 0, (size_t)alloc);
        // The same size limit as for DVD structures picks the current profile, 0x0010 for DVD-ROM
        // or 0x0008 for CD-ROM. Both are listed, and the flag byte after each marks the current
        // one; with no medium neither is.
        bool dvd = s->total_sectors > 1440000;
        if (bdrv_medium_present(s->bdev) && s->total_sectors)
            be16(b + 6, dvd ? 0x0010 : 0x0008);
        b[10] = 3;
        b[11] = 8;
        be16(b + 12, 0x0010);
        b[14] = get16(b + 6) == 0x0010;
        be16(b + 16, 0x0008);
        b[18] = get16(b + 6) == 0x0008;
        // This length field is four bytes wide and leaves itself out: 20 - 4.
        be32(b, 16);
        atapi_reply(s, 20, alloc);
        return;
    }
    case 0xad:
        atapi_read_dvd_structure(s, pkt);
        return;
    case 0xbb:
        atapi_command_ok(s);
        return;
    case 0xbd:
        memset(b, 0, 8);
        b[5] = 1;
        atapi_reply(s, 8, (int)get16(pkt + 8));
        return;
    case 0xbe: {
        uint32_t count = (uint32_t)pkt[6] << 16 | get16(pkt + 7);
        if (!count) {
            atapi_command_ok(s);
            return;
        }
        // The upper bits of byte 9 choose the parts of the sector wanted: 0x10 is the 2048 data
        // bytes, 0xf8 the full 2352-byte frame. With none of them set there is nothing to send,
        // and the command succeeds without data.
        int kind = pkt[9] & 0xf8;
        if (kind == 0x10)
            atapi_read_start(s, get32(pkt + 2), count, 2048);
        else if (kind == 0xf8)
            atapi_read_start(s, get32(pkt + 2), count, 2352);
        else if (pkt[9] <= 7)
            atapi_command_ok(s);
        else
            atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD);
        return;
    }
    default:
        atapi_command_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_OPCODE);
    }
}

// Builds the identify block once and keeps it in the unit, then copies it to the buffer on each
// call. Starting the transfer is left to the caller.
void atapi_identify(IdeUnit *s)
{
    if (!s->identify_set) {
        uint16_t *p = s->identify;
        memset(p, 0, sizeof s->identify);
        const struct { int w; uint16_t v; } words[] = {
            {0, 0x85c0}, {20, 3}, {21, 512}, {22, 4}, {48, 1}, {49, 0x0300}, {53, 7},
            {62, 7}, {63, 7}, {64, 0x003f}, {65, 180}, {66, 180}, {67, 300}, {68, 180},
            {71, 30}, {72, 30}, {80, 0x001e}, {88, 0x203f},
        };
        uint8_t *bytes = reinterpret_cast<uint8_t *>(p);
        for (auto &w : words) {
            // Words are stored low byte first whatever the host's byte order, because the guest
            // reads this as raw bytes.
            bytes[2 * w.w] = (uint8_t)w.v;
            bytes[2 * w.w + 1] = (uint8_t)(w.v >> 8);
        }
        // ATA strings put the first character of each pair in the high byte of the word, so i ^ 1
        // swaps neighbours: "AB12" is stored as B, A, 2, 1. Short text is padded with spaces.
        auto text = [&](int word, const char *t, int len) {
            size_t n = strlen(t);
            for (int i = 0; i < len; i++)
                bytes[2 * word + (i ^ 1)] = i < (int)n ? (uint8_t)t[i] : ' ';
        };
        text(10, s->serial, 20);
        text(23, "0.11.0", 8);
        text(27, "VEXA DVD-ROM", 40);
        s->identify_set = 1;
    }
    memcpy(s->buffer, s->identify, 512);
}

void atapi_medium_change(void *opaque)
{
    IdeUnit *s = static_cast<IdeUnit *>(opaque);
    // Starts at 0, so the drive counts as empty if no size is delivered.
    uint64_t count = 0;
    bdrv_sector_count(s->bdev, &count);
    s->total_sectors = (int64_t)count;
    // Makes atapi_packet_run refuse most commands until the guest has requested sense and so
    // learned of the change.
    s->sense_key = SENSE_UNIT_ATTENTION;
    s->asc = ASC_MEDIUM_CHANGED;
    s->medium_changed_flag = 1;
    ide_raise_interrupt(s);
}
