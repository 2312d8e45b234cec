// State of the floppy controller shared by its register/command half
// (fdc.cpp) and its transfer/media half (fdc_xfer.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "hw/storage/fdc.h"
#include "hw/bus/sysbus.h"

struct ClockTimer;

enum {
    FD_SECTOR_LEN = 512,
    FD_MSR_RQM = 0x80,      // FIFO register may be accessed
    FD_MSR_DIO = 0x40,      // data flows to the guest
    FD_MSR_NONDMA = 0x20,
    FD_MSR_CMDBUSY = 0x10,
    FD_DOR_SELMASK = 0x01,
    FD_DOR_NRESET = 0x04,
    FD_DOR_DMAEN = 0x08,
    FD_DIR_WRITE = 0,
    FD_DIR_READ = 1,
    FD_DIR_SCANE = 2,
    FD_DIR_SCANL = 3,
    FD_DIR_SCANH = 4,
    FD_XFER_MT = 0x01,
    FD_XFER_MOVED = 0x04,
    FD_KIND_120 = 2,        // 5.25-inch drive of the 1.2 MB class
    FD_KIND_NONE = 3,
    FD_RATE_MASK = 0x03,    // data rate bits of DSR and CCR
    FD_RATE_500K = 0x00,
    FD_RATE_300K = 0x01,
    FD_RATE_250K = 0x02,
    FD_RATE_1M = 0x03,
};

struct FloppyDrive {
    BlockDevice *bdev;
    int32_t drive_type;
    uint8_t perp_mode;
    uint8_t head;
    uint8_t track;
    uint8_t sector;
    uint32_t media_flags;   // bit 0: double-sided
    uint8_t sectors_per_track;
    uint8_t track_count;
    uint8_t read_only;
};

struct FloppyController {
    SysBusDevice busdev;
    uint8_t version_byte;
    IrqLine *irq_line;
    int32_t dma_channel;
    uint64_t io_base;
    ClockTimer *read_id_timer;
    uint8_t SRA, SRB, DOR, TDR, DSR, MSR;
    uint8_t rate_set;   // the guest has written a data rate since the machine's reset
    uint8_t selected_drive;
    uint8_t last_st0, saved_st1, saved_st2;
    uint8_t *fifo_buf;
    uint32_t phase_pos;
    uint32_t phase_len;
    uint8_t xfer_flags;
    uint8_t xfer_dir;
    uint8_t xfer_eot;
    uint8_t step_unload_time, head_load_time;
    uint8_t precomp_track;
    uint8_t config_byte;
    uint8_t lock_flag;
    uint8_t powerdown_cfg;
    uint32_t sun4m;
    FloppyDrive drive_slots[2];
    int32_t reset_sense_count;
    uint32_t strict_io;
    uint32_t mem_mapped;
};
static_assert(offsetof(FloppyController, busdev) == 0);

// Drive n (0 or 1) in the boot-select numbering.
static inline FloppyDrive *fd_drive(FloppyController *s, int n)
{
    return &s->drive_slots[(n ^ (s->TDR >> 2)) & 1];
}
static inline FloppyDrive *fd_current(FloppyController *s) { return fd_drive(s, s->selected_drive); }

// fdc.cpp
void fdctrl_raise_irq(FloppyController *s, uint8_t status);
void fdctrl_lower_irq(FloppyController *s);
void fdctrl_to_command_phase(FloppyController *s);
void fdctrl_to_result_phase(FloppyController *s, uint32_t n);

// fdc_xfer.cpp
void fdctrl_start_transfer(FloppyController *s, int direction);
void fdctrl_end_transfer(FloppyController *s, uint8_t st0, uint8_t st1, uint8_t st2);
int fdctrl_transfer_handler(void *opaque, int channel, int position, int length);
uint32_t fdctrl_read_nondma(FloppyController *s);
void fdctrl_write_nondma(FloppyController *s, uint8_t value);
void fdctrl_media_probe(FloppyDrive *d);
int fdctrl_media_check(FloppyController *s);
int fdctrl_linear_sector(const FloppyDrive *d, int track, int head, int sector);
bool fdctrl_rate_fits(const FloppyController *s, const FloppyDrive *d);
