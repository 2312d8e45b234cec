// Floppy controller registers, command phase and the non-transfer commands.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/storage/fdc_internal.h"
#include "hw/bus/irq.h"
#include "hw/pc/isa_devices.h"
#include "hw/bus/state_walk.h"
#include "hw/bus/vdev_props.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

// Emulates a floppy disk controller as a byte-driven state machine behind port or memory-mapped
// registers. Bytes written to register 5 collect in fifo_buf until the command's length is
// reached; the handler from fdctrl_commands then returns to the command phase, prepares a result
// to be read from the same register, or starts work that finishes later. Both directions share
// fifo_buf, phase_pos and phase_len, and MSR tells the guest which direction is open. The creation
// functions build the device, attach it to ports or memory, and leave buffer, timer, drives and
// saved state to fdctrl_setup.
typedef void FloppyHandler(FloppyController *s, int direction);

struct FloppyCommand {
    // A command byte selects this row when its bits under mask equal value. Bits outside the mask
    // are options the handler may read itself, as LOCK does with bit 7.
    uint8_t value;
    uint8_t mask;
    const char *name;
    // Bytes that follow the command byte; the command byte itself is not counted.
    int parameters;
    FloppyHandler *handler;
    // Handed to the handler unchanged, which lets one function serve several rows, such as READ
    // and the SCAN commands.
    int direction;
};

static void fdctrl_start_transfer_del(FloppyController *s, int direction);
static void fdctrl_unimplemented(FloppyController *s, int direction);
static void fdctrl_cmd_seek(FloppyController *s, int direction);
static void fdctrl_cmd_sense_interrupt(FloppyController *s, int direction);
static void fdctrl_cmd_recalibrate(FloppyController *s, int direction);
static void fdctrl_cmd_format_track(FloppyController *s, int direction);
static void fdctrl_cmd_restore(FloppyController *s, int direction);
static void fdctrl_cmd_save(FloppyController *s, int direction);
static void fdctrl_cmd_read_id(FloppyController *s, int direction);
static void fdctrl_cmd_specify(FloppyController *s, int direction);
static void fdctrl_cmd_sense_drive_status(FloppyController *s, int direction);
static void fdctrl_cmd_perpendicular(FloppyController *s, int direction);
static void fdctrl_cmd_configure(FloppyController *s, int direction);
static void fdctrl_cmd_powerdown(FloppyController *s, int direction);
static void fdctrl_cmd_option(FloppyController *s, int direction);
static void fdctrl_cmd_drive_spec(FloppyController *s, int direction);
static void fdctrl_cmd_relative_seek_out(FloppyController *s, int direction);
static void fdctrl_cmd_relative_seek_in(FloppyController *s, int direction);
static void fdctrl_cmd_lock(FloppyController *s, int direction);
static void fdctrl_cmd_dumpreg(FloppyController *s, int direction);
static void fdctrl_cmd_version(FloppyController *s, int direction);
static void fdctrl_cmd_part_id(FloppyController *s, int direction);

// The first matching row wins, so exact rows must precede looser ones. RESTORE (0x4c) and SAVE
// (0x2c) both give 0x0c under mask 0x1f and would be taken for READ DELETED DATA if that row came
// earlier. The last row has mask 0 and matches whatever is left, so each byte finds a row.
static const FloppyCommand fdctrl_commands[32] = {
    {0x06, 0x1f, "READ", 8, fdctrl_start_transfer, FD_DIR_READ},
    {0x05, 0x3f, "WRITE", 8, fdctrl_start_transfer, FD_DIR_WRITE},
    {0x0f, 0xff, "SEEK", 2, fdctrl_cmd_seek, 0},
    {0x08, 0xff, "SENSE INTERRUPT STATUS", 0, fdctrl_cmd_sense_interrupt, 0},
    {0x07, 0xff, "RECALIBRATE", 1, fdctrl_cmd_recalibrate, 0},
    {0x0d, 0xbf, "FORMAT TRACK", 5, fdctrl_cmd_format_track, 0},
    {0x02, 0xbf, "READ TRACK", 8, fdctrl_start_transfer, FD_DIR_READ},
    {0x4c, 0xff, "RESTORE", 17, fdctrl_cmd_restore, 0},
    {0x2c, 0xff, "SAVE", 0, fdctrl_cmd_save, 0},
    {0x0c, 0x1f, "READ DELETED DATA", 8, fdctrl_start_transfer_del, FD_DIR_READ},
    {0x11, 0x1f, "SCAN EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANE},
    {0x16, 0x1f, "VERIFY", 8, fdctrl_unimplemented, 0},
    {0x19, 0x1f, "SCAN LOW OR EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANL},
    {0x1d, 0x1f, "SCAN HIGH OR EQUAL", 8, fdctrl_start_transfer, FD_DIR_SCANH},
    {0x09, 0x3f, "WRITE DELETED DATA", 8, fdctrl_start_transfer_del, FD_DIR_WRITE},
    {0x0a, 0xbf, "READ ID", 1, fdctrl_cmd_read_id, 0},
    {0x03, 0xff, "SPECIFY", 2, fdctrl_cmd_specify, 0},
    {0x04, 0xff, "SENSE DRIVE STATUS", 1, fdctrl_cmd_sense_drive_status, 0},
    {0x12, 0xff, "PERPENDICULAR MODE", 1, fdctrl_cmd_perpendicular, 0},
    {0x13, 0xff, "CONFIGURE", 3, fdctrl_cmd_configure, 0},
    {0x17, 0xff, "POWERDOWN MODE", 2, fdctrl_cmd_powerdown, 0},
    {0x33, 0xff, "OPTION", 1, fdctrl_cmd_option, 0},
    {0x8e, 0xff, "DRIVE SPECIFICATION COMMAND", 5, fdctrl_cmd_drive_spec, 0},
    {0x8f, 0xff, "RELATIVE SEEK OUT", 2, fdctrl_cmd_relative_seek_out, 0},
    {0xcd, 0xff, "FORMAT AND WRITE", 10, fdctrl_unimplemented, 0},
    {0xcf, 0xff, "RELATIVE SEEK IN", 2, fdctrl_cmd_relative_seek_in, 0},
    {0x14, 0x7f, "LOCK", 0, fdctrl_cmd_lock, 0},
    {0x0e, 0xff, "DUMPREG", 0, fdctrl_cmd_dumpreg, 0},
    {0x10, 0xff, "VERSION", 0, fdctrl_cmd_version, 0},
    {0x18, 0xff, "PART ID", 0, fdctrl_cmd_part_id, 0},
    {0x05, 0x1f, "WRITE (BeOS)", 8, fdctrl_start_transfer, FD_DIR_WRITE},
    {0x00, 0x00, "unknown", 0, fdctrl_unimplemented, 0},
};

// Row of each command byte; shared by every controller.
static uint8_t fdctrl_command_rows[256];

static void fdctrl_build_lookup(void)
{
    // Resolves the masks once for each possible byte. 0xe6 & 0x1f is 0x06, so 0xe6 maps to row 0,
    // READ; 0x25 fails WRITE's mask 0x3f but matches the BeOS row, since 0x25 & 0x1f is 0x05.
    for (int b = 0; b < 256; b++) {
        for (int r = 0; r < 32; r++) {
            if ((b & fdctrl_commands[r].mask) == fdctrl_commands[r].value) {
                fdctrl_command_rows[b] = (uint8_t)r;
                break;
            }
        }
    }
}

// ---- Interrupt and FIFO phases ----------------------------------------------------------

void fdctrl_raise_irq(FloppyController *s, uint8_t status)
{
    // On sun4m, a command that is still busy signals its end through MSR alone: the line is not
    // raised, and bit 7 of SRA and reset_sense_count stay as they were.
    if (s->sun4m && (s->MSR & FD_MSR_CMDBUSY)) {
        s->MSR &= ~FD_MSR_CMDBUSY;
        s->MSR |= FD_MSR_RQM | FD_MSR_DIO;
        s->last_st0 = status;
        return;
    }
    // Bit 7 of SRA records that the line is high, so a second request before the guest
    // acknowledges the first does not set the line again.
    if (!(s->SRA & 0x80)) {
        irq_line_set(s->irq_line, 1);
        s->SRA |= 0x80;
    }
    // A newer interrupt cancels the outstanding answers after a reset. fdctrl_reset relies on this
    // order and sets its count only after raising the interrupt.
    s->reset_sense_count = 0;
    s->last_st0 = status;
}

void fdctrl_lower_irq(FloppyController *s)
{
    if (s->SRA & 0x80) {
        irq_line_set(s->irq_line, 0);
        s->SRA &= 0x7f;
    }
}

void fdctrl_to_command_phase(FloppyController *s)
{
    s->xfer_dir = FD_DIR_WRITE;
    s->phase_pos = 0;
    // Clears bits 6 and 4, data direction and busy, and leaves the other bits alone. fifo_buf is
    // untouched too, so handlers can still read their parameters after this call.
    s->MSR &= 0xaf;
}

void fdctrl_to_result_phase(FloppyController *s, uint32_t n)
{
    s->xfer_dir = FD_DIR_READ;
    // The caller must have placed the n reply bytes at the start of fifo_buf; fdctrl_read_data
    // returns to the command phase after the n-th one.
    s->phase_len = n;
    s->phase_pos = 0;
    s->MSR |= FD_MSR_RQM | FD_MSR_DIO | FD_MSR_CMDBUSY;
}

static void result_with_irq(FloppyController *s, uint32_t n)
{
    // Entering the result phase sets the busy bit, so on sun4m the following fdctrl_raise_irq
    // takes its MSR-only path and no line is raised.
    fdctrl_to_result_phase(s, n);
    fdctrl_raise_irq(s, 0x00);
}

static void fdctrl_reset(FloppyController *s, int with_irq)
{
    // Has to come before SRA is cleared: fdctrl_lower_irq looks at bit 7 of SRA, and with that bit
    // already gone the line would stay high.
    fdctrl_lower_irq(s);
    s->SRA = 0;
    s->SRB = 0xc0;
    // Bit 6 of SRA is set when there is no second drive.
    if (!s->drive_slots[1].bdev)
        s->SRA |= 0x40;
    s->selected_drive = 0;
    // The controller comes up out of reset, with the DMA enable bit (0x08) added only if it has a
    // DMA channel.
    s->DOR = s->dma_channel != -1 ? 0x0c : 0x04;
    s->MSR = FD_MSR_RQM;
    s->phase_pos = 0;
    s->phase_len = 0;
    s->xfer_flags = 0;
    s->xfer_dir = 0;
    for (int i = 0; i < 2; i++) {
        s->drive_slots[i].head = 0;
        s->drive_slots[i].track = 0;
        s->drive_slots[i].sector = 1;
    }
    fdctrl_to_command_phase(s);
    if (with_irq) {
        fdctrl_raise_irq(s, 0xc0);
        // The guest may now issue SENSE INTERRUPT STATUS four times, one for each drive position
        // the controller can address. This must follow fdctrl_raise_irq, which zeroes the count.
        s->reset_sense_count = 4;
    }
}

static void fdctrl_system_reset(void *opaque)
{
    FloppyController *s = (FloppyController *)opaque;
    // The next data rate is again treated as not yet chosen. Unlike resets requested through DOR
    // or DSR, a machine reset raises no interrupt.
    s->rate_set = 0;
    fdctrl_reset(s, 0);
}

// ---- Registers --------------------------------------------------------------------------

static void fdctrl_write_dor(FloppyController *s, uint32_t v)
{
    // Mirrors motor bits 4 and 5 into SRB bits 0 and 1, and drive bit 0 into SRB bit 5. With SRB
    // at 0xc0 and no reset pending, writing 0x1d gives 0xe1.
    s->SRB = (uint8_t)((s->SRB & ~0x23) | ((v >> 4) & 1) | (((v >> 5) & 1) << 1) | ((v & 1) << 5));
    // Only the change from reset to running triggers the reset; writing the bit again while it is
    // set does nothing here.
    if ((v & FD_DOR_NRESET) && !(s->DOR & FD_DOR_NRESET)) {
        fdctrl_reset(s, 1);
        s->DSR &= ~0x40;
    }
    // Both fields are stored after the reset, since fdctrl_reset overwrites them with its
    // defaults.
    s->selected_drive = (uint8_t)(v & 1);
    s->DOR = (uint8_t)v;
}

static void fdctrl_write_dsr(FloppyController *s, uint32_t v)
{
    if (v & 0x80) {
        s->DOR &= ~FD_DOR_NRESET;
        fdctrl_reset(s, 1);
        s->DOR |= FD_DOR_NRESET;
    }
    if (v & 0x40)
        fdctrl_reset(s, 1);
    s->DSR = (uint8_t)v;
    s->rate_set = 1;
}

static void fdctrl_write_data(FloppyController *s, uint32_t v)
{
    if (!(s->DOR & FD_DOR_NRESET))
        return;
    // The guest may write only when MSR shows the controller ready and the direction is towards
    // it; other bytes are reported and dropped.
    if (!(s->MSR & FD_MSR_RQM) || (s->MSR & FD_MSR_DIO)) {
        printf("FLOPPY ERROR: %s: controller not ready for writing\n", "fdctrl_write_data");
        return;
    }
    s->DSR &= ~0x40;
    // During a transfer without DMA this register carries sector data, so the byte must not be
    // taken for a command.
    if (s->MSR & FD_MSR_NONDMA) {
        fdctrl_write_nondma(s, (uint8_t)v);
        return;
    }
    // The first byte fixes the length of the whole command. SEEK (0x0f) has 2 parameters, so
    // phase_len is 3 and the handler runs on the third byte; VERSION has none and runs at once.
    if (s->phase_pos == 0)
        s->phase_len = (uint32_t)fdctrl_commands[fdctrl_command_rows[v & 0xff]].parameters + 1;
    s->fifo_buf[s->phase_pos % FD_SECTOR_LEN] = (uint8_t)v;
    s->phase_pos++;
    if (s->phase_pos == s->phase_len) {
        // The command is looked up again from fifo_buf[0], because v now holds the last parameter.
        // The handler is responsible for moving to the next phase.
        const FloppyCommand *c = &fdctrl_commands[fdctrl_command_rows[s->fifo_buf[0]]];
        c->handler(s, c->direction);
    }
}

static uint32_t fdctrl_read_data(FloppyController *s)
{
    s->DSR &= ~0x40;
    if (!(s->MSR & FD_MSR_RQM) || !(s->MSR & FD_MSR_DIO)) {
        printf("FLOPPY ERROR: %s: controller not ready for reading\n", "fdctrl_read_data");
        return 0;
    }
    if (s->MSR & FD_MSR_NONDMA)
        return fdctrl_read_nondma(s);
    uint32_t v = s->fifo_buf[s->phase_pos % FD_SECTOR_LEN];
    // Reading the last result byte reopens the command phase and also acknowledges an interrupt
    // that is still pending.
    if (++s->phase_pos == s->phase_len) {
        fdctrl_to_command_phase(s);
        fdctrl_lower_irq(s);
    }
    return v;
}

static uint32_t fdctrl_read_register(FloppyController *s, uint32_t reg)
{
    switch (reg) {
    case 0:
        return s->SRA;
    case 1:
        return s->SRB;
    case 2:
        // Commands change selected_drive without updating DOR, so the drive bit is merged in on
        // reading.
        return s->DOR | s->selected_drive;
    case 3:
        return s->TDR;
    case 4: {
        uint32_t v = s->MSR;
        // Reading the status has side effects: it clears DSR bit 6 and sets the not-reset bit in
        // DOR. The returned value is taken beforehand.
        s->DSR &= ~0x40;
        s->DOR |= FD_DOR_NRESET;
        return v;
    }
    case 5:
        return fdctrl_read_data(s);
    case 7:
        // Bit 7 is the disk-change signal; the other bits read as zero.
        return fdctrl_media_check(s) ? 0x80 : 0;
    default:
        return 0xffffffff;
    }
}

static void fdctrl_write_register(FloppyController *s, uint32_t reg, uint32_t v)
{
    // While the controller is held in reset, DOR is the one register that accepts writes, because
    // it is the way out of reset.
    if (!(s->DOR & FD_DOR_NRESET) && reg != 2)
        return;
    switch (reg) {
    case 2:
        fdctrl_write_dor(s, v);
        break;
    case 3:
        s->TDR = (uint8_t)(v & 0x04);
        break;
    case 4:
        fdctrl_write_dsr(s, v);
        break;
    case 5:
        fdctrl_write_data(s, v);
        break;
    case 7:
        // The configuration control register sets the same data rate as the DSR.
        s->DSR = (uint8_t)((s->DSR & ~FD_RATE_MASK) | (v & FD_RATE_MASK));
        s->rate_set = 1;
        break;
    default:
        break;
    }
}

static uint32_t fdctrl_port_read(void *opaque, uint32_t port)
{
    // The low three bits give the register number, which requires an io_base that is a multiple of
    // 8.
    return fdctrl_read_register((FloppyController *)opaque, port & 7);
}
static void fdctrl_port_write(void *opaque, uint32_t port, uint32_t value)
{
    fdctrl_write_register((FloppyController *)opaque, port & 7, value);
}
static uint32_t fdctrl_mmio_read(void *opaque, phys_addr_t addr)
{
    uint32_t reg = (uint32_t)addr;
    // Offsets beyond the eight registers read as all ones, like an unused register.
    return reg > 7 ? 0xffffffff : fdctrl_read_register((FloppyController *)opaque, reg);
}
static void fdctrl_mmio_write(void *opaque, phys_addr_t addr, uint32_t value)
{
    uint32_t reg = (uint32_t)addr;
    if (reg <= 7)
        fdctrl_write_register((FloppyController *)opaque, reg, value);
}

// ---- Commands ---------------------------------------------------------------------------

static inline uint8_t p(FloppyController *s, int n) { return s->fifo_buf[n]; }
// For commands whose first parameter carries the drive number in bit 0; call it before fd_current,
// which otherwise yields the previously selected drive.
static inline void select_drive(FloppyController *s) { s->selected_drive = p(s, 1) & 1; }

static void fdctrl_start_transfer_del(FloppyController *s, int direction)
{
    printf("FLOPPY ERROR: %s: fdctrl_start_transfer_del() unimplemented\n", "fdctrl_start_transfer_del");
    fdctrl_end_transfer(s, 0x60, 0x00, 0x00);
}

static void fdctrl_unimplemented(FloppyController *s, int direction)
{
    printf("FLOPPY ERROR: %s: unimplemented command 0x%02x\n", "fdctrl_unimplemented", p(s, 0));
    // The one-byte error reply overwrites the command byte, so the message has to be printed
    // first. No interrupt accompanies it.
    s->fifo_buf[0] = 0x80;
    fdctrl_to_result_phase(s, 1);
}

static void fdctrl_cmd_seek(FloppyController *s, int direction)
{
    select_drive(s);
    FloppyDrive *d = fd_current(s);
    // Must precede fdctrl_raise_irq: it clears the busy bit, without which sun4m would skip the
    // interrupt line. The parameters stay readable in fifo_buf.
    fdctrl_to_command_phase(s);
    if (p(s, 2) > d->track_count) {
        fdctrl_raise_irq(s, 0x60);
    } else {
        d->track = p(s, 2);
        fdctrl_raise_irq(s, 0x20);
    }
}

static void fdctrl_cmd_recalibrate(FloppyController *s, int direction)
{
    select_drive(s);
    FloppyDrive *d = fd_current(s);
    d->head = 0;
    d->track = 0;
    d->sector = 1;
    fdctrl_to_command_phase(s);
    fdctrl_raise_irq(s, 0x20);
}

static void fdctrl_cmd_relative_seek_out(FloppyController *s, int direction)
{
    select_drive(s);
    FloppyDrive *d = fd_current(s);
    // Moves towards higher tracks and stops at the last. With 80 tracks, going 10 on from track 75
    // gives 85, which is clamped to 79. The sum is computed as int, so it cannot wrap at 256.
    if (p(s, 2) + d->track >= d->track_count)
        d->track = (uint8_t)(d->track_count - 1);
    else
        d->track = (uint8_t)(d->track + p(s, 2));
    fdctrl_to_command_phase(s);
    fdctrl_raise_irq(s, 0x20);
}

static void fdctrl_cmd_relative_seek_in(FloppyController *s, int direction)
{
    select_drive(s);
    FloppyDrive *d = fd_current(s);
    // Moves towards track 0 and stops there, as the unsigned track number would otherwise wrap: 5
    // steps back from track 3 give 0, not 254.
    d->track = p(s, 2) > d->track ? 0 : (uint8_t)(d->track - p(s, 2));
    fdctrl_to_command_phase(s);
    fdctrl_raise_irq(s, 0x20);
}

static void fdctrl_cmd_sense_interrupt(FloppyController *s, int direction)
{
    FloppyDrive *d = fd_current(s);
    if (s->reset_sense_count > 0) {
        // After a reset the count runs 4, 3, 2, 1, which yields 0xc0, 0xc1, 0xc2 and 0xc3: one
        // answer per drive position.
        s->fifo_buf[0] = (uint8_t)(0xc4 - s->reset_sense_count);
        s->reset_sense_count--;
    } else {
        // The normal answer combines seek-end (0x20), the head in bit 2 and the drive number. For
        // head 1 on drive 1 it is 0x25.
        s->fifo_buf[0] = (uint8_t)(0x20 | (d->head << 2) | s->selected_drive);
    }
    s->fifo_buf[1] = d->track;
    fdctrl_to_result_phase(s, 2);
    fdctrl_lower_irq(s);
    s->last_st0 = 0xc0;
}

static void fdctrl_cmd_sense_drive_status(FloppyController *s, int direction)
{
    select_drive(s);
    FloppyDrive *d = fd_current(s);
    d->head = (p(s, 1) >> 2) & 1;
    // Bit 6 is write protection, bit 4 means track 0, and bit 2 is the head; 0x28 is always set.
    // Parameter 0x05 on a writable drive 1 at track 0 gives 0x3d.
    s->fifo_buf[0] = (uint8_t)(0x28 | (d->read_only << 6) | (d->track == 0 ? 0x10 : 0) | (d->head << 2) |
                               s->selected_drive);
    fdctrl_to_result_phase(s, 1);
}

static void fdctrl_cmd_read_id(FloppyController *s, int direction)
{
    fd_current(s)->head = (p(s, 1) >> 2) & 1;
    // The answer is delayed by 20 ms of virtual time. No phase change happens here;
    // fdctrl_read_id_done completes the command.
    vexa_arm_timer(s->read_id_timer, vexa_read_clock(virtual_clock) + ticks_per_second / 50);
}

static void fdctrl_read_id_done(void *opaque)
{
    FloppyController *s = (FloppyController *)opaque;
    FloppyDrive *d = fd_current(s);
    // If the chosen data rate does not suit the medium, no sector header can be found, so the
    // command ends with an error status instead of an ID.
    if (!fdctrl_rate_fits(s, d)) {
        fdctrl_end_transfer(s, 0x40, 0x01, 0x00);
        return;
    }
    // Each READ ID reports the next sector, as if the disk were turning: with 18 sectors, 17
    // becomes 18 and 18 becomes 1. The test avoids a division by zero when no geometry is known.
    if (d->sectors_per_track)
        d->sector = (uint8_t)(d->sector % d->sectors_per_track + 1);
    fdctrl_end_transfer(s, 0x00, 0x00, 0x00);
}

static void fdctrl_cmd_format_track(FloppyController *s, int direction)
{
    select_drive(s);
    FloppyDrive *d = fd_current(s);
    s->xfer_flags = (uint8_t)((s->xfer_flags & ~(FD_XFER_MT | FD_XFER_MOVED)) | (p(s, 0) >> 7));
    // This count outlives the command: READ ID wraps on it, and DUMPREG and SAVE report it.
    d->sectors_per_track = p(s, 3);
    fdctrl_end_transfer(s, 0x00, 0x00, 0x00);
}

static void fdctrl_cmd_specify(FloppyController *s, int direction)
{
    s->step_unload_time = p(s, 1) >> 4;
    s->head_load_time = p(s, 2) >> 1;
    // The bit means "no DMA", the inverse of the enable bit in DOR. A second parameter of 0x02
    // therefore gives a head load time of 1 with DMA on.
    if (p(s, 2) & 1)
        s->DOR &= ~FD_DOR_DMAEN;
    else
        s->DOR |= FD_DOR_DMAEN;
    fdctrl_to_command_phase(s);
}

static void fdctrl_cmd_configure(FloppyController *s, int direction)
{
    // The first parameter is not used. The command has neither result nor interrupt.
    s->config_byte = p(s, 2);
    s->precomp_track = p(s, 3);
    fdctrl_to_command_phase(s);
}

static void fdctrl_cmd_perpendicular(FloppyController *s, int direction)
{
    // Without bit 7 the parameter leaves the current mode in place.
    if (p(s, 1) & 0x80)
        fd_current(s)->perp_mode = p(s, 1) & 7;
    fdctrl_to_command_phase(s);
}

static void fdctrl_cmd_option(FloppyController *s, int direction) { fdctrl_to_command_phase(s); }

static void fdctrl_cmd_powerdown(FloppyController *s, int direction)
{
    // The value is only kept for SAVE and echoed back as the one-byte result.
    s->powerdown_cfg = p(s, 1);
    s->fifo_buf[0] = p(s, 1);
    result_with_irq(s, 1);
}

static void fdctrl_cmd_lock(FloppyController *s, int direction)
{
    // Bit 7 of the command byte is the new lock state and must be read before the reply replaces
    // it. 0x94 locks and answers 0x10 with an interrupt; 0x14 unlocks and answers 0x00 without
    // one.
    s->lock_flag = p(s, 0) >> 7;
    s->fifo_buf[0] = (uint8_t)(s->lock_flag << 4);
    if (s->lock_flag)
        result_with_irq(s, 1);
    else
        fdctrl_to_result_phase(s, 1);
}

static void fdctrl_cmd_version(FloppyController *s, int direction)
{
    s->fifo_buf[0] = s->version_byte;
    result_with_irq(s, 1);
}

static void fdctrl_cmd_part_id(FloppyController *s, int direction)
{
    s->fifo_buf[0] = 0x41;
    fdctrl_to_result_phase(s, 1);
}

static void fdctrl_cmd_dumpreg(FloppyController *s, int direction)
{
    FloppyDrive *d = fd_current(s);
    uint8_t *f = s->fifo_buf;
    f[0] = fd_drive(s, 0)->track;
    f[1] = fd_drive(s, 1)->track;
    // Positions 2 and 3 do not exist here, so their tracks read as 0.
    f[2] = 0;
    f[3] = 0;
    f[4] = s->step_unload_time;
    // The 7-bit head load time is shifted back to make room for the DMA enable bit, bit 3 of DOR.
    // SAVE returns the same field unshifted.
    f[5] = (uint8_t)((s->head_load_time << 1) | ((s->DOR >> 3) & 1));
    f[6] = d->sectors_per_track;
    f[7] = (uint8_t)((s->lock_flag << 7) | (d->perp_mode << 2));
    f[8] = s->config_byte;
    f[9] = s->precomp_track;
    fdctrl_to_result_phase(s, 10);
}

static void fdctrl_cmd_save(FloppyController *s, int direction)
{
    FloppyDrive *d = fd_current(s);
    // RESTORE expects this layout one byte later, so f[n] here comes back as parameter n + 1. Any
    // change to the order must be made in both handlers.
    uint8_t *f = s->fifo_buf;
    f[0] = 0;
    f[1] = 0;
    f[2] = fd_drive(s, 0)->track;
    f[3] = fd_drive(s, 1)->track;
    f[4] = 0;
    f[5] = 0;
    f[6] = s->step_unload_time;
    f[7] = s->head_load_time;
    f[8] = d->sectors_per_track;
    f[9] = (uint8_t)((s->lock_flag << 7) | (d->perp_mode << 2));
    f[10] = s->config_byte;
    f[11] = s->precomp_track;
    f[12] = s->powerdown_cfg;
    f[13] = 0;
    f[14] = 0;
    result_with_irq(s, 15);
}

static void fdctrl_cmd_restore(FloppyController *s, int direction)
{
    FloppyDrive *d = fd_current(s);
    fd_drive(s, 0)->track = p(s, 3);
    fd_drive(s, 1)->track = p(s, 4);
    s->step_unload_time = p(s, 7);
    s->head_load_time = p(s, 8);
    d->sectors_per_track = p(s, 9);
    // Undoes the packing used by SAVE: 0x8c gives lock 1 and perpendicular mode 3.
    s->lock_flag = p(s, 10) >> 7;
    d->perp_mode = (p(s, 10) >> 2) & 0x0f;
    s->config_byte = p(s, 11);
    s->precomp_track = p(s, 12);
    s->powerdown_cfg = p(s, 13);
    fdctrl_to_command_phase(s);
}

static void fdctrl_cmd_drive_spec(FloppyController *s, int direction)
{
    uint8_t last = p(s, 5);
    if (last & 0x80) {
        if (last & 0x40) {
            // Byte 1 is left in place, so the four-byte reply is the first parameter twice,
            // followed by two zeros.
            s->fifo_buf[0] = p(s, 1);
            s->fifo_buf[2] = 0;
            s->fifo_buf[3] = 0;
            result_with_irq(s, 4);
        } else {
            fdctrl_to_command_phase(s);
        }
        return;
    }
    // Without its end byte the command would swallow every later byte; end
    // it with the error answer instead.
    s->fifo_buf[0] = (uint8_t)(0x80 | (fd_current(s)->head << 2) | s->selected_drive);
    result_with_irq(s, 1);
}

// Receives the line that fdctrl_create_sun4m hands out through tc; level changes have no effect.
static void fdctrl_tc_input(void *opaque, int n, int level) {}

// ---- Saved state ------------------------------------------------------------------------

// One field list for both directions; -EINVAL for more drive records than
// the two positions.
static int fdctrl_state_walk(StateStream *f, StateDir dir, FloppyController *s)
{
    // Drive selection and DOR share one byte in the stream; loading splits it again, with bit 0
    // going to selected_drive.
    uint8_t dor = s->DOR | s->selected_drive;
    walk_u8(f, dir, &s->SRA);
    walk_u8(f, dir, &s->SRB);
    walk_u8(f, dir, &dor);
    if (dir == STATE_LOAD) {
        s->selected_drive = dor & 1;
        s->DOR = dor & ~1;
    }
    // The order of these lists and of the walk calls is the stream format itself, so moving an
    // entry makes existing saved state unreadable.
    uint8_t *regs[] = {&s->TDR, &s->DSR, &s->MSR, &s->last_st0, &s->saved_st1, &s->saved_st2};
    for (uint8_t *b : regs)
        walk_u8(f, dir, b);
    walk_bytes(f, dir, s->fifo_buf, FD_SECTOR_LEN);
    walk_u32(f, dir, &s->phase_pos);
    walk_u32(f, dir, &s->phase_len);
    uint8_t *bytes[] = {&s->xfer_flags, &s->xfer_dir, &s->xfer_eot, &s->step_unload_time,
                        &s->head_load_time, &s->precomp_track, &s->config_byte, &s->lock_flag,
                        &s->powerdown_cfg};
    for (uint8_t *b : bytes)
        walk_u8(f, dir, b);
    uint8_t drives = 2;
    walk_u8(f, dir, &drives);
    // Checked before the loop because a loaded count would otherwise index past drive_slots.
    // Smaller counts are accepted, and the remaining drives keep their values.
    if (drives > 2)
        return -EINVAL;
    for (int i = 0; i < drives; i++) {
        walk_u8(f, dir, &s->drive_slots[i].head);
        walk_u8(f, dir, &s->drive_slots[i].track);
        walk_u8(f, dir, &s->drive_slots[i].sector);
    }
    return 0;
}

static void fdctrl_state_save(StateStream *f, void *opaque)
{
    fdctrl_state_walk(f, STATE_SAVE, (FloppyController *)opaque);
}

// Loads into a copy that is taken over only when the whole section is good.
static int fdctrl_state_load(StateStream *f, void *opaque, int version)
{
    FloppyController *s = (FloppyController *)opaque;
    if (version != 2)
        return -EINVAL;
    // Starting from the live state keeps the fields that the section does not carry, such as the
    // timer, the interrupt line and the media data.
    FloppyController copy = *s;
    uint8_t fifo[FD_SECTOR_LEN];
    // The struct copy shares the live buffer pointer, so without this line the load would write
    // into the running controller even if it failed later.
    copy.fifo_buf = fifo;
    int ret = fdctrl_state_walk(f, STATE_LOAD, &copy);
    if (ret < 0)
        return ret;
    if (stream_has_error(f))
        return -EIO;
    memcpy(s->fifo_buf, fifo, FD_SECTOR_LEN);
    // Puts the real buffer back before the copy is taken over; otherwise the controller would keep
    // a pointer to this function's stack array.
    copy.fifo_buf = s->fifo_buf;
    *s = copy;
    return 0;
}

// ---- Set-up -----------------------------------------------------------------------------

static int fdctrl_sysbus_init(SysBusDevice *dev)
{
    // The cast relies on the bus device being at the very start of FloppyController.
    FloppyController *s = (FloppyController *)dev;
    sysbus_add_irq(dev, &s->irq_line);
    vdev_declare_gpio_in(&dev->qdev, fdctrl_tc_input, 1);
    IoMemCallbacks cb = {};
    cb.read[0] = fdctrl_mmio_read;
    cb.write[0] = fdctrl_mmio_write;
    // With strict_io, only slot 0 gets handlers; otherwise the two other slots share the same
    // functions.
    if (!s->strict_io) {
        cb.read[1] = cb.read[2] = fdctrl_mmio_read;
        cb.write[1] = cb.write[2] = fdctrl_mmio_write;
    }
    cb.owner = s;
    sysbus_add_mmio(dev, 8, register_io_slot(&cb));
    return 0;
}

static void fdctrl_setup(FloppyController *s, int dma_channel, uint64_t io_base, BlockDevice *drives[2])
{
    // The table is shared, and building it again for another controller writes the same values.
    fdctrl_build_lookup();
    s->fifo_buf = (uint8_t *)host_pages_alloc_aligned(FD_SECTOR_LEN, FD_SECTOR_LEN);
    s->read_id_timer = vexa_new_timer(virtual_clock, fdctrl_read_id_done, s);
    s->version_byte = 0x90;
    s->dma_channel = dma_channel;
    s->io_base = io_base;
    s->config_byte = 0x60;
    // Channel -1 means no DMA, so there is no handler to attach.
    if (dma_channel != -1)
        dma_set_channel_handler(dma_channel, fdctrl_transfer_handler, s);
    for (int i = 0; i < 2; i++) {
        FloppyDrive *d = &s->drive_slots[i];
        // Drives must be attached before the reset below, which checks whether the second one
        // exists. Geometry stays at zero until the media probes at the end.
        d->bdev = drives[i];
        d->drive_type = FD_KIND_NONE;
        d->perp_mode = 0;
        d->sectors_per_track = 0;
        d->track_count = 0;
    }
    fdctrl_reset(s, 0);
    // io_base serves as the instance number, which keeps the sections of several controllers
    // apart.
    register_state_section("fdc", (int)(uint32_t)io_base, 2, fdctrl_state_save, fdctrl_state_load, s);
    reset_handler_add(fdctrl_system_reset, s);
    fdctrl_media_probe(&s->drive_slots[0]);
    fdctrl_media_probe(&s->drive_slots[1]);
}

static FloppyController *fdctrl_new(uint32_t strict, uint32_t mem_mapped, uint32_t sun4m, IrqLine *line)
{
    DeviceState *dev = vdev_new(nullptr, "fdc");
    // Properties must be set before vdev_run_init, since fdctrl_sysbus_init already reads
    // strict_io.
    vdev_prop_put_u32(dev, "strict_io", strict);
    vdev_prop_put_u32(dev, "mem_mapped", mem_mapped);
    vdev_prop_put_u32(dev, "sun4m", sun4m);
    vdev_run_init(dev);
    FloppyController *s = (FloppyController *)dev;
    // Wiring comes after init because that is where the interrupt output is declared.
    sysbus_wire_irq(&s->busdev, 0, line);
    return s;
}

FloppyController *fdctrl_create(IrqLine *line, int dma_channel, int mem_mapped, uint64_t io_base,
                                BlockDevice *drives[2])
{
    FloppyController *s = fdctrl_new(0, mem_mapped ? 1 : 0, 0, line);
    if (mem_mapped) {
        sysbus_place_mmio(&s->busdev, 0, io_base);
    } else {
        // Covers registers 1 to 5 and 7. Offset 6 is left out: with the usual PC base of 0x3f0,
        // port 0x3f6 belongs to the hard disk controller.
        register_ioport_read((uint32_t)io_base + 1, 5, 1, fdctrl_port_read, s);
        register_ioport_read((uint32_t)io_base + 7, 1, 1, fdctrl_port_read, s);
        register_ioport_write((uint32_t)io_base + 1, 5, 1, fdctrl_port_write, s);
        register_ioport_write((uint32_t)io_base + 7, 1, 1, fdctrl_port_write, s);
    }
    fdctrl_setup(s, dma_channel, io_base, drives);
    return s;
}

FloppyController *fdctrl_create_sun4m(IrqLine *line, uint64_t io_base, BlockDevice *drives[2], IrqLine **tc)
{
    // This variant is strict, memory-mapped and runs without a DMA channel, which is why
    // fdctrl_setup gets -1 below.
    FloppyController *s = fdctrl_new(1, 1, 1, line);
    sysbus_place_mmio(&s->busdev, 0, io_base);
    *tc = vdev_gpio_in_line(&s->busdev.qdev, 0);
    fdctrl_setup(s, -1, io_base, drives);
    return s;
}

// The drive number is reduced to 0 or 1, so larger values wrap round to the two existing
// positions.
int fdctrl_drive_kind(FloppyController *s, int n) { return s->drive_slots[n & 1].drive_type; }

// The names must match the strings used in fdctrl_new. io_base is not set there; fdctrl_setup
// assigns it directly.
static DeviceProperty fdctrl_props[] = {
    VDEV_PROP("io_base", prop_kind_taddr, FloppyController, io_base, nullptr),
    VDEV_PROP("strict_io", prop_kind_uint32, FloppyController, strict_io, nullptr),
    VDEV_PROP("mem_mapped", prop_kind_uint32, FloppyController, mem_mapped, nullptr),
    VDEV_PROP("sun4m", prop_kind_uint32, FloppyController, sun4m, nullptr),
    VDEV_PROP_END,
};

static SysBusDeviceDescriptor fdctrl_descriptor = {
    .vdev = {.name = "fdc", .size = sizeof(FloppyController), .props = fdctrl_props},
    .init = fdctrl_sysbus_init,
};

// fdctrl_new asks for the device by the name in this descriptor, so registration has to happen
// before a controller is created.
void fdctrl_register(void) { sysbus_register_descriptor(&fdctrl_descriptor); }
