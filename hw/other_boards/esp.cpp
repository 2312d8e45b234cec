// ESP 53C9x SCSI host adapter on the system bus
#include "hw/other_boards/esp.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "block/drive_table.h"
#include "hw/bus/irq.h"
#include "hw/storage/scsi_disk.h"
#include "hw/bus/state_walk.h"
#include "hw/bus/sysbus.h"
#include "hw/bus/vdev_props.h"
#include "vmstate/state_section.h"
#include "runtime/main_loop.h"

// Emulates a SCSI host adapter whose guest-visible side is sixteen registers and whose far side is
// a set of disk targets. A write to the command register runs esp_command; a selection gathers the
// command bytes from the FIFO or by DMA and passes them to the target. The target answers through
// esp_target_done, either with a data buffer or with the final status. Data moves in esp_do_dma
// once both a guest transfer request and a target buffer exist, whichever comes first. Results
// reach the guest through the status, interrupt and sequence registers, and reading the interrupt
// register acknowledges them.
enum {
    ESP_REGS = 16,
    ESP_FIFO_SZ = 16,
    ESP_CMDBUF_SZ = 16,
    ESP_SELECT_BUF = 32,      // command bytes of a plain select with ATN
    ESP_MAX_DEVS = 7,
};

// Registers are kept twice because reads and writes at one index can mean different things: index
// 4 reads as status but is written with the target's bus ID.
struct EspController {
    SysBusDevice bus_dev;     // must stay first
    uint32_t it_shift;        // register n at n << it_shift; all ones until set
    IrqLine *irq;
    uint8_t read_regs[ESP_REGS];
    uint8_t write_regs[ESP_REGS];
    // Besides giving the direction, it counts bytes put in the FIFO before a selection and the
    // response bytes still to be read, so esp_get_cmd clears it before a new command starts.
    int32_t xfer_size;        // > 0 toward the initiator (or FIFO bytes), < 0 toward the target
    uint32_t fifo_rd, fifo_wr;   // 0..16
    uint8_t fifo[ESP_FIFO_SZ];
    uint32_t last_status;     // SCSI status of the last command
    uint32_t use_dma;         // 0 or 1
    ScsiTarget *targets[ESP_MAX_DEVS];   // not saved
    ScsiTarget *current;                 // not saved
    uint8_t cmd_bytes[ESP_CMDBUF_SZ];
    uint32_t cmd_count;       // 0..16
    uint32_t cmd_pending;     // 0 or 1
    // What is left of the guest's current transfer request, while target_len is what is left of
    // the target's current buffer. esp_do_dma moves the smaller of the two.
    uint32_t dma_remaining;
    // Nonzero once the guest has asked for a transfer in the current command. esp_target_done uses
    // it to tell a finished request from one that has not been made yet.
    uint32_t dma_total;       // not saved
    uint8_t *target_buf;      // not saved
    uint32_t target_len;      // not saved
    EspDmaFn *dma_read;       // not saved
    EspDmaFn *dma_write;      // not saved
    void *dma_opaque;         // not saved
    int io_slot;              // not saved
};
static_assert(offsetof(EspController, bus_dev) == 0);

// Registers by index.
enum {
    ESP_TCLO = 0, ESP_TCMID = 1, ESP_FIFO = 2, ESP_CMD = 3, ESP_RSTAT = 4, ESP_RINTR = 5,
    ESP_RSEQ = 6, ESP_RFLAGS = 7, ESP_CFG1 = 8, ESP_RES3 = 9, ESP_RES4 = 10, ESP_CFG2 = 11,
    ESP_CFG3 = 12, ESP_RES6 = 13, ESP_CHIPID = 14, ESP_RES8 = 15,
};
enum { ESP_WBUSID = ESP_RSTAT };

// Status bits.
enum {
    STAT_DO = 0x00, STAT_DI = 0x01, STAT_CD = 0x02, STAT_ST = 0x03, STAT_MI = 0x07,
    STAT_PHASE = 0x07,
    STAT_TC = 0x10, STAT_PE = 0x20, STAT_GE = 0x40, STAT_INT = 0x80,
};
// Interrupt bits.
enum { INTR_FC = 0x08, INTR_BS = 0x10, INTR_DC = 0x20, INTR_RST = 0x80 };
enum { SEQ_0 = 0, SEQ_CD = 4 };
enum { CFG1_RESREPT = 0x40, CHIP_ID_FAS100A = 0x04 };
enum { CMD_DMA = 0x80 };

// STAT_INT doubles as a record of the line's level, so the line is raised only on a change. Code
// that assigns a whole new status value drops the bit, and the raise that follows sets it again.
static void esp_raise_irq(EspController *s)
{
    if (!(s->read_regs[ESP_RSTAT] & STAT_INT)) {
        s->read_regs[ESP_RSTAT] |= STAT_INT;
        irq_line_raise(s->irq);
    }
}

static void esp_lower_irq(EspController *s)
{
    if (s->read_regs[ESP_RSTAT] & STAT_INT) {
        s->read_regs[ESP_RSTAT] &= ~STAT_INT;
        irq_line_lower(s->irq);
    }
}

// Works on the read side, which esp_command loads from the written count when a DMA command
// starts. Low 0x00 and middle 0x02 give 0x200, or 512 bytes.
static uint32_t esp_count(EspController *s)
{
    return s->read_regs[ESP_TCLO] | (uint32_t)s->read_regs[ESP_TCMID] << 8;
}

// The command bytes of a selection into buf (room bytes); their number, or 0
// when the target is absent (a disconnect is then signalled).
static uint32_t esp_get_cmd(EspController *s, uint8_t *buf, uint32_t room)
{
    int target = s->write_regs[ESP_WBUSID] & 7;
    uint32_t len;
    // DMA takes the guest's count and the other path the bytes collected in the FIFO; both are cut
    // to room, which keeps the copy inside the caller's buffer.
    if (s->use_dma) {
        len = std::min(esp_count(s), room);
        s->dma_read(s->dma_opaque, buf, (int)len);
    } else {
        len = (uint32_t)std::clamp(s->xfer_size, (int32_t)0, (int32_t)ESP_FIFO_SZ);
        len = std::min(len, room);
        memcpy(buf, s->fifo, len);
        // esp_do_cmd takes the LUN from this byte, so commands sent through the FIFO go to LUN 0.
        buf[0] = 0;
    }
    s->xfer_size = 0;
    s->fifo_rd = s->fifo_wr = 0;
    // A new selection abandons the command still running. Its buffer must be forgotten as well, or
    // a later transfer would use target_buf after the cancel.
    if (s->current) {
        s->current->cancel_io(s->current, 0);
        s->target_len = 0;
    }
    // The ID field can hold 7 but the table ends at 6, so the range test has to come before the
    // lookup.
    if (target >= ESP_MAX_DEVS || !s->targets[target]) {
        s->read_regs[ESP_RSTAT] = 0;
        s->read_regs[ESP_RINTR] = INTR_DC;
        s->read_regs[ESP_RSEQ] = SEQ_0;
        esp_raise_irq(s);
        return 0;
    }
    s->current = s->targets[target];
    return len;
}

// The first byte supplies the LUN in its low three bits and the SCSI command starts at the second.
// A positive result of send_command means data for the guest, a negative one data for the target,
// and 0 no data phase.
static void esp_do_cmd(EspController *s, uint8_t *buf)
{
    int lun = buf[0] & 7;
    int32_t datalen = s->current->send_command(s->current, 0, buf + 1, lun);
    s->xfer_size = datalen;
    // The target may finish inside send_command, in which case esp_target_done has already set
    // current to null and there is nothing to start.
    if (datalen != 0 && s->current) {
        s->read_regs[ESP_RSTAT] = STAT_TC;
        s->dma_remaining = 0;
        // Cleared before the first read_data or write_data, so that a buffer delivered ahead of
        // the guest's transfer command is just held and no completion is signalled for it.
        s->dma_total = 0;
        if (datalen > 0) {
            s->read_regs[ESP_RSTAT] |= STAT_DI;
            s->current->read_data(s->current, 0);
        } else {
            s->current->write_data(s->current, 0);
        }
    }
    s->read_regs[ESP_RINTR] = INTR_FC | INTR_BS;
    s->read_regs[ESP_RSEQ] = SEQ_CD;
    esp_raise_irq(s);
}

static void esp_select_atn(EspController *s)
{
    uint8_t buf[ESP_SELECT_BUF];
    if (esp_get_cmd(s, buf, sizeof buf))
        esp_do_cmd(s, buf);
}

// Selects the target but keeps the command back. While cmd_pending is set, FIFO writes append to
// cmd_bytes, and the next transfer command sends the result.
static void esp_select_atn_stop(EspController *s)
{
    s->cmd_count = esp_get_cmd(s, s->cmd_bytes, ESP_CMDBUF_SZ);
    if (s->cmd_count) {
        s->cmd_pending = 1;
        s->read_regs[ESP_RSTAT] = STAT_TC | STAT_CD;
        s->read_regs[ESP_RINTR] = INTR_BS | INTR_FC;
        s->read_regs[ESP_RSEQ] = SEQ_CD;
        esp_raise_irq(s);
    }
}

static void esp_run_cmd_bytes(EspController *s)
{
    s->xfer_size = 0;
    s->cmd_count = 0;
    // Cleared before the command runs, because the target can call back from within it and
    // esp_do_dma would otherwise take the transfer for more command bytes. cmd_bytes itself stays
    // intact for esp_do_cmd.
    s->cmd_pending = 0;
    if (s->current)
        esp_do_cmd(s, s->cmd_bytes);
}

// Delivers two bytes, the saved SCSI status and a zero message byte, straight to memory or through
// the FIFO. The callers in esp_command then overwrite the interrupt register to suit their own
// command.
static void esp_write_response(EspController *s)
{
    s->fifo[0] = (uint8_t)s->last_status;
    s->fifo[1] = 0;
    if (s->use_dma) {
        s->dma_write(s->dma_opaque, s->fifo, 2);
        s->read_regs[ESP_RSTAT] = STAT_TC | STAT_ST;
        s->read_regs[ESP_RINTR] = INTR_BS | INTR_FC;
        s->read_regs[ESP_RSEQ] = SEQ_CD;
    } else {
        s->xfer_size = 2;
        s->fifo_rd = s->fifo_wr = 0;
        s->read_regs[ESP_RFLAGS] = 2;
    }
    esp_raise_irq(s);
}

static void esp_dma_done(EspController *s)
{
    s->read_regs[ESP_RSTAT] |= STAT_TC;
    s->read_regs[ESP_RINTR] = INTR_BS;
    s->read_regs[ESP_RSEQ] = 0;
    s->read_regs[ESP_RFLAGS] = 0;
    s->read_regs[ESP_TCLO] = 0;
    s->read_regs[ESP_TCMID] = 0;
    esp_raise_irq(s);
}

static void esp_do_dma(EspController *s)
{
    if (s->cmd_pending) {
        // Limited to the space left after the bytes already held: with 6 of 16 in place, at most
        // 10 more are read.
        uint32_t len = std::min(s->dma_remaining, (uint32_t)ESP_CMDBUF_SZ - s->cmd_count);
        s->dma_read(s->dma_opaque, s->cmd_bytes + s->cmd_count, (int)len);
        esp_run_cmd_bytes(s);
        return;
    }
    if (s->target_len == 0)
        return;   // the target's data comes with its next completion
    // Taken before xfer_size changes, since that count moves toward 0 and a finished write would
    // no longer look negative.
    bool to_target = s->xfer_size < 0;
    uint32_t len = std::min(s->dma_remaining, s->target_len);
    if (to_target)
        s->dma_read(s->dma_opaque, s->target_buf, (int)len);
    else
        s->dma_write(s->dma_opaque, s->target_buf, (int)len);
    s->dma_remaining -= len;
    s->target_len -= len;
    // If the guest asked for less than the target supplied, the rest waits here. A 512-byte buffer
    // and a 256-byte request leave 256 bytes for the next transfer command.
    s->target_buf += len;
    if (to_target)
        s->xfer_size += (int32_t)len;
    else
        s->xfer_size -= (int32_t)len;
    if (s->target_len == 0) {
        if (!s->current)
            return;
        if (to_target) {
            // The buffer is full, so the target takes it. Its next callback either continues the
            // transfer or signals the end, which is why nothing is signalled here.
            s->current->write_data(s->current, 0);
        } else {
            s->current->read_data(s->current, 0);
            // Tested after read_data on purpose, since the target may call back inside it and
            // change both values. With data still to come the request ends here; with none left,
            // the target's final status signals the end.
            if (s->dma_remaining == 0 && s->xfer_size > 0)
                esp_dma_done(s);
        }
    } else {
        // Some of the buffer is left over, so it was the guest's request that ran out.
        esp_dma_done(s);
    }
}

// For SCSI_REASON_DONE arg is the command's status; for other reasons it is the length of the
// buffer that is ready.
void esp_target_done(void *opaque, int reason, uint32_t tag, uint32_t arg)
{
    EspController *s = (EspController *)opaque;
    if (reason == SCSI_REASON_DONE) {
        s->xfer_size = 0;
        s->dma_remaining = 0;
        s->target_len = 0;
        s->last_status = arg;
        s->read_regs[ESP_RSTAT] = STAT_ST;
        // Adds STAT_TC to the status phase set just above, so the assignment has to come first.
        esp_dma_done(s);
        s->current = nullptr;
        return;
    }
    if (!s->current)
        return;
    s->target_len = arg;
    s->target_buf = s->current->get_buf(s->current, tag);
    if (s->dma_remaining)
        esp_do_dma(s);
    else if (s->dma_total != 0 && s->xfer_size <= 0)
        esp_dma_done(s);
}

static void esp_transfer_info(EspController *s)
{
    // A count of 0 stands for the largest transfer, 65536 bytes, which the 16-bit registers cannot
    // express.
    uint32_t count = esp_count(s);
    if (count == 0)
        count = 0x10000;
    s->dma_total = count;
    uint32_t amount;
    if (s->cmd_pending)
        amount = std::min(count, (uint32_t)ESP_SELECT_BUF);
    else if (s->xfer_size < 0)
        amount = std::min(count, (uint32_t)-s->xfer_size);
    else
        amount = std::min(count, (uint32_t)s->xfer_size);
    if (s->use_dma) {
        s->dma_remaining = amount;
        // Must come before esp_do_dma, which may finish at once and set the bit again.
        s->read_regs[ESP_RSTAT] &= ~STAT_TC;
        esp_do_dma(s);
    } else if (s->cmd_pending) {
        esp_run_cmd_bytes(s);
    }
}

static void esp_reset(void *opaque)
{
    EspController *s = (EspController *)opaque;
    memset(s->read_regs, 0, sizeof s->read_regs);
    memset(s->write_regs, 0, sizeof s->write_regs);
    s->read_regs[ESP_CHIPID] = CHIP_ID_FAS100A;
    s->xfer_size = 0;
    s->fifo_rd = s->fifo_wr = 0;
    s->use_dma = 0;
    s->cmd_pending = 0;
    // The low three bits are the adapter's own bus ID, which esp_attach_unit leaves out when it
    // looks for a free one.
    s->read_regs[ESP_CFG1] = 7;
}

static void esp_gpio_reset(void *opaque, int, int level)
{
    if (level)
        esp_reset(opaque);
}

uint32_t esp_mem_readb(void *opaque, phys_addr_t addr)
{
    EspController *s = (EspController *)opaque;
    // Masking keeps the index within the sixteen registers whatever the address.
    uint32_t saddr = (uint32_t)(addr >> s->it_shift) & (ESP_REGS - 1);
    switch (saddr) {
    case ESP_FIFO:
        if (s->xfer_size > 0) {
            s->xfer_size--;
            // Nonzero in the status and message phases, when the FIFO holds the bytes from
            // esp_write_response.
            if (s->read_regs[ESP_RSTAT] & 0x06) {
                // A target's data length can run xfer_size past the FIFO.
                s->read_regs[ESP_FIFO] = s->fifo_rd < ESP_FIFO_SZ ? s->fifo[s->fifo_rd++] : 0;
            } else {
                printf("ESP ERROR: %s: PIO data read not implemented\n", "esp_mem_readb");
                s->read_regs[ESP_FIFO] = 0;
            }
            esp_raise_irq(s);
        }
        if (s->xfer_size == 0)
            s->fifo_rd = s->fifo_wr = 0;
        return s->read_regs[ESP_FIFO];
    case ESP_RINTR: {
        // Reading acknowledges the interrupt, so the value is saved first; the cause, the count
        // flag and the line are then all cleared.
        uint8_t v = s->read_regs[ESP_RINTR];
        s->read_regs[ESP_RINTR] = 0;
        s->read_regs[ESP_RSTAT] &= ~STAT_TC;
        s->read_regs[ESP_RSEQ] = SEQ_CD;
        esp_lower_irq(s);
        return v;
    }
    default:
        return s->read_regs[saddr];
    }
}

static void esp_command(EspController *s, uint8_t v)
{
    s->read_regs[ESP_CMD] = v;
    // Bit 7 asks for DMA and is removed before the switch, so 0x90 and 0x10 both transfer
    // information. The written count becomes the active one here and not when it is written, so a
    // guest can repeat a transfer without setting it again.
    if (v & CMD_DMA) {
        s->use_dma = 1;
        s->read_regs[ESP_TCLO] = s->write_regs[ESP_TCLO];
        s->read_regs[ESP_TCMID] = s->write_regs[ESP_TCMID];
    } else {
        s->use_dma = 0;
    }
    switch (v & 0x7F) {
    case 0x00: // no operation
        break;
    case 0x01: // flush FIFO
        s->read_regs[ESP_RINTR] = INTR_FC;
        s->read_regs[ESP_RSEQ] = 0;
        s->read_regs[ESP_RFLAGS] = 0;
        break;
    case 0x02: // chip reset
        esp_reset(s);
        break;
    case 0x03: // SCSI bus reset
        s->read_regs[ESP_RINTR] = INTR_RST;
        // The guest can suppress this interrupt through configuration register 1; the cause is
        // recorded either way.
        if (!(s->write_regs[ESP_CFG1] & CFG1_RESREPT))
            esp_raise_irq(s);
        break;
    case 0x10: // transfer information
        esp_transfer_info(s);
        break;
    case 0x11: // initiator command complete
        esp_write_response(s);
        s->read_regs[ESP_RINTR] = INTR_FC;
        s->read_regs[ESP_RSTAT] |= STAT_MI;
        break;
    case 0x12: // message accepted
        esp_write_response(s);
        s->read_regs[ESP_RINTR] = INTR_DC;
        s->read_regs[ESP_RSEQ] = 0;
        break;
    case 0x1A: // set ATN
        break;
    case 0x42: // select with ATN
        esp_select_atn(s);
        break;
    case 0x43: // select with ATN and stop
        esp_select_atn_stop(s);
        break;
    case 0x44: // enable selection
        s->read_regs[ESP_RINTR] = 0;
        break;
    default:
        printf("ESP ERROR: %s: Unhandled ESP command (%2.2x)\n", "esp_mem_writeb", v);
        break;
    }
}

void esp_mem_writeb(void *opaque, phys_addr_t addr, uint32_t val)
{
    EspController *s = (EspController *)opaque;
    // Not masked, unlike on the read side, so an index of 16 or more reaches the default case and
    // is refused.
    uint32_t saddr = (uint32_t)(addr >> s->it_shift);
    uint8_t v = (uint8_t)val;
    switch (saddr) {
    case ESP_TCLO: // transfer count low
    case ESP_TCMID: // transfer count middle
        s->read_regs[ESP_RSTAT] &= ~STAT_TC;
        break;
    case ESP_FIFO:
        if (s->cmd_pending) {
            if (s->cmd_count < ESP_CMDBUF_SZ)
                s->cmd_bytes[s->cmd_count++] = v;
        } else if (s->xfer_size == ESP_FIFO_SZ - 1 || s->fifo_wr >= ESP_FIFO_SZ) {
            printf("ESP ERROR: %s: fifo overrun\n", "esp_mem_writeb");
        } else {
            s->xfer_size++;
            s->fifo[s->fifo_wr++] = v;
        }
        break;
    case ESP_CMD:
        s->write_regs[ESP_CMD] = v;
        esp_command(s, v);
        // Returns before the common store at the end, since a chip reset has just cleared
        // write_regs and that store would put the command byte back.
        return;
    case ESP_WBUSID: case 5: case 6: case 7: case ESP_RES3: case ESP_RES4: // stored only
        break;
    case ESP_CFG1: case ESP_CFG2: case ESP_CFG3: case ESP_RES6: case ESP_CHIPID: case ESP_RES8:
        s->read_regs[saddr] = v;
        break;
    default:
        printf("ESP ERROR: %s: invalid write of 0x%02x at [0x%x]\n", "esp_mem_writeb", v, saddr);
        return;
    }
    s->write_regs[saddr] = v;
}

// Used in both directions, so the order of these calls is the stream format, and a change to it
// needs a new version in esp_init and esp_state_load.
static void esp_state_walk(StateStream *f, EspController *s, StateDir dir)
{
    walk_bytes(f, dir, s->read_regs, ESP_REGS);
    walk_bytes(f, dir, s->write_regs, ESP_REGS);
    walk_i32(f, dir, &s->xfer_size);
    walk_u32(f, dir, &s->fifo_rd);
    walk_u32(f, dir, &s->fifo_wr);
    walk_bytes(f, dir, s->fifo, ESP_FIFO_SZ);
    walk_u32(f, dir, &s->last_status);
    walk_u32(f, dir, &s->use_dma);
    walk_bytes(f, dir, s->cmd_bytes, ESP_CMDBUF_SZ);
    walk_u32(f, dir, &s->cmd_count);
    walk_u32(f, dir, &s->cmd_pending);
    walk_u32(f, dir, &s->dma_remaining);
}

static void esp_state_save(StateStream *f, void *opaque)
{
    esp_state_walk(f, (EspController *)opaque, STATE_SAVE);
}

static int esp_state_load(StateStream *f, void *opaque, int version)
{
    EspController *s = (EspController *)opaque;
    if (version != 3)
        return -EINVAL;
    // Loads into a copy, so a failed load changes nothing. Copying the live state first carries
    // over the targets, callbacks and other fields the stream lacks.
    EspController t = *s;
    esp_state_walk(f, &t, STATE_LOAD);
    if (stream_has_error(f))
        return -EIO;
    // They index the FIFO and the command bytes.
    if (t.fifo_rd > ESP_FIFO_SZ || t.fifo_wr > ESP_FIFO_SZ || t.cmd_count > ESP_CMDBUF_SZ)
        return -EINVAL;
    *s = t;
    return 0;
}

static void esp_attach_unit(DeviceState *dev, BlockDevice *bs, int unit)
{
    EspController *s = (EspController *)dev;
    // A negative unit asks for the first free ID apart from the adapter's own. If there is none
    // the loop ends at 7 and the drive is not attached.
    if (unit < 0) {
        int own = s->read_regs[ESP_CFG1] & 7;
        for (unit = 0; unit < ESP_MAX_DEVS; unit++)
            if (unit != own && !s->targets[unit])
                break;
    }
    if (unit >= ESP_MAX_DEVS)
        return;
    if (s->targets[unit]) {
        // Dropped before the old target is destroyed, so that current is not left pointing at it.
        if (s->current == s->targets[unit])
            s->current = nullptr;
        s->targets[unit]->destroy(s->targets[unit]);
    }
    s->targets[unit] = scsi_disk_create(bs, 0, esp_target_done, s);
}

static int esp_init(SysBusDevice *dev)
{
    EspController *s = (EspController *)dev;
    assert(s->it_shift != (uint32_t)-1);
    sysbus_add_irq(dev, &s->irq);
    IoMemReadFn *const reads[3] = {esp_mem_readb, nullptr, nullptr};
    IoMemWriteFn *const writes[3] = {esp_mem_writeb, nullptr, nullptr};
    s->io_slot = register_io_slot(reads, writes, s);
    sysbus_add_mmio(dev, (uint64_t)ESP_REGS << s->it_shift, s->io_slot);
    // Must precede scsi_bus_attach_drives, because attaching reads the adapter's own ID, which the
    // reset sets to 7.
    esp_reset(s);
    register_state_section("esp", -1, 3, esp_state_save, esp_state_load, s);
    reset_handler_add(esp_reset, s);
    vdev_declare_gpio_in(&dev->qdev, esp_gpio_reset, 1);
    scsi_bus_attach_drives(&dev->qdev, esp_attach_unit);
    return 0;
}

DeviceState *esp_create(phys_addr_t addr, int it_shift, EspDmaFn *dma_read, EspDmaFn *dma_write,
                        void *dma_opaque, IrqLine *irq)
{
    DeviceState *dev = vdev_new(nullptr, "esp");
    EspController *s = (EspController *)dev;
    // The DMA callbacks are not properties; they are stored directly, before init makes the device
    // reachable by the guest.
    s->dma_read = dma_read;
    s->dma_write = dma_write;
    s->dma_opaque = dma_opaque;
    vdev_prop_put_u32(dev, "it_shift", (uint32_t)it_shift);
    if (vdev_run_init(dev) < 0) {
        vdev_free(dev);
        return nullptr;
    }
    sysbus_wire_irq(&s->bus_dev, 0, irq);
    sysbus_place_mmio(&s->bus_dev, 0, addr);
    return dev;
}

// Default that no real shift uses. A board that forgets to set it_shift is stopped by the
// assertion in esp_init.
static const uint32_t esp_no_shift = 0xFFFFFFFF;
static DeviceProperty esp_props[] = {
    VDEV_PROP("it_shift", prop_kind_uint32, EspController, it_shift, &esp_no_shift),
    VDEV_PROP_END,
};

static SysBusDeviceDescriptor esp_descriptor = {
    .vdev = {.name = "esp", .size = sizeof(EspController), .props = esp_props},
    .init = esp_init,
};

void esp_register(void)
{
    sysbus_register_descriptor(&esp_descriptor);
}
