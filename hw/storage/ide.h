// IDE channels: two drives behind one task file, the ATA command set with
// PIO transfers, and the controller bindings that put channels on ports.
#pragma once
#include <cstdint>
#include <sys/uio.h>

#include "block/block.h"
#include "block/dma_sg.h"
#include "hw/bus/state_walk.h"
#include "runtime/cutils.h"

struct IrqLine;
struct ClockTimer;
struct PciFunction;
struct PciBusState;
struct BmdmaEngine;
struct IdeUnit;

enum {
    IDE_BUFFER_SIZE = 0x20004,   // 256 sectors and 4 bytes
    IDE_STATUS_BSY = 0x80,
    IDE_STATUS_DRDY = 0x40,
    IDE_STATUS_DSC = 0x10,
    IDE_STATUS_DRQ = 0x08,
    IDE_STATUS_ERR = 0x01,
    IDE_ERROR_ABRT = 0x04,
    IDE_CONTROL_NIEN = 0x02,
    IDE_CONTROL_SRST = 0x04,
    IDE_RETRY_DMA = 0x08,
    IDE_RETRY_PIO = 0x10,
};

typedef void IdeEndTransferFn(IdeUnit *s);

struct IdeUnit {
    int32_t is_atapi;
    int32_t is_cf;
    int32_t cylinders, heads, sectors;
    int64_t total_sectors;
    int32_t mult_sectors;
    int32_t identify_set;
    uint16_t identify[256];
    IrqLine *irq;
    PciFunction *pci_owner;
    BmdmaEngine *bmdma;
    int32_t serial_index;
    char serial[21];
    uint8_t feature;
    uint8_t error;
    uint32_t nsector;
    uint8_t sector, lcyl, hcyl;
    uint8_t hob_feature, hob_nsector, hob_sector, hob_lcyl, hob_hcyl;
    uint8_t select;
    uint8_t status;
    uint8_t control;
    uint8_t lba48;
    IdeUnit *current;
    BlockDevice *bdev;
    uint8_t sense_key, asc;
    uint8_t medium_changed_flag;
    int32_t packet_transfer_size, elementary_transfer_size, buffer_index, lba, cd_sector_size,
        atapi_dma;
    int32_t buffer_size;
    DmaSgList sg;
    int32_t req_nb_sectors;
    IdeEndTransferFn *end_transfer;
    uint8_t *data_ptr, *data_end;
    uint8_t *buffer;
    ClockTimer *write_timer;
    uint32_t irq_count;
    uint8_t ext_error;
    uint32_t mdata_size;
    uint8_t *mdata;
    int32_t media_changed;
    int32_t is_read;
};

struct IdeChannel {
    IdeUnit units[2];
};

enum {
    BMDMA_CMD_START = 0x01,
    BMDMA_STATUS_ACTIVE = 0x01,
    BMDMA_STATUS_ERROR = 0x02,
    BMDMA_STATUS_INTERRUPT = 0x04,
};

typedef void BmdmaStepFn(BmdmaEngine *bm, int result);

// The bus-master engine of one channel of a PCI IDE function.
struct BmdmaEngine {
    uint8_t command;
    uint8_t status;
    uint32_t table_address;
    PciFunction *owner;
    uint32_t cur_address;
    uint32_t cur_last;
    uint32_t cur_data_address;
    uint32_t cur_data_length;
    IdeUnit *unit;
    BmdmaStepFn *step;
    struct BlockRequest *request;
    struct iovec io_element;
    IoVector io_vector;
    int64_t kept_sector;
    uint32_t kept_count;
    struct BottomHalf *restart_bh;
    int restart_hooked;
};

// Register file.
void ide_taskfile_write(IdeChannel *ch, int offset, uint8_t value);
uint8_t ide_taskfile_read(IdeChannel *ch, int offset);
uint8_t ide_altstatus_read(IdeChannel *ch);
void ide_devctl_write(IdeChannel *ch, uint8_t value);
uint32_t ide_data_read16(IdeChannel *ch);
void ide_data_write16(IdeChannel *ch, uint32_t value);
uint32_t ide_data_read32(IdeChannel *ch);
void ide_data_write32(IdeChannel *ch, uint32_t value);
// Claims the task file at base (and the control port unless 0) for the channel.
void ide_register_ports(IdeChannel *ch, uint32_t base, uint32_t control_port);

// Set-up: both units, their buffers, geometry, serials and the unit reset.
void ide_channel_init(IdeChannel *ch, BlockDevice *bdev0, BlockDevice *bdev1, IrqLine *irq);
void ide_unit_reset(IdeUnit *s);

// Shared with the packet commands and the bus-master engine.
int64_t ide_sector_number(IdeUnit *s);
void ide_set_sector_number(IdeUnit *s, int64_t n);
void ide_transfer_begin(IdeUnit *s, uint8_t *start, int count, IdeEndTransferFn *end);
void ide_transfer_end(IdeUnit *s);
void ide_raise_interrupt(IdeUnit *s);
void ide_abort(IdeUnit *s);
int ide_write_error_policy(IdeUnit *s, int error, int retry_kind);
void ide_pio_write_step(IdeUnit *s);
void ide_signature(IdeUnit *s);

// The bus-master engine.
// Gives both units of the channel the engine; adds its restart hook once.
void bmdma_attach(IdeChannel *ch, BmdmaEngine *bm, PciFunction *owner);
void bmdma_begin(IdeUnit *s, BmdmaStepFn *step);
void bmdma_end_transfer(BmdmaEngine *bm);
int bmdma_prd_collect(BmdmaEngine *bm);
void bmdma_command_write(BmdmaEngine *bm, uint8_t value);
void ide_dma_read_step(BmdmaEngine *bm, int result);
void ide_dma_write_step(BmdmaEngine *bm, int result);
// ATAPI units.
void atapi_packet_run(IdeUnit *s);
void atapi_dma_step(BmdmaEngine *bm, int result);
void atapi_identify(IdeUnit *s);
void atapi_medium_change(void *opaque);
void atapi_command_ok(IdeUnit *s);
void atapi_command_error(IdeUnit *s, int key, int asc);
void cd_raw_sector_fill(uint8_t *buf, int lba);
int scsi_cd_format_toc(int64_t blocks, uint8_t *buf, int msf, int start_track);
int scsi_cd_format_raw_toc(int64_t blocks, uint8_t *buf, int msf);

// Unit records of the saved state; a loaded record is checked before use.
void ide_unit_state_walk(StateStream *f, StateDir dir, IdeUnit *s, int version);
int ide_unit_state_check(const IdeUnit *s);

// Controllers.
void ide_isa_create(uint32_t base, uint32_t control_port, IrqLine *irq, BlockDevice *bdev0,
                    BlockDevice *bdev1);
void ide_piix3_create(PciBusState *bus, BlockDevice **bdevs, int devfn, IrqLine **isa_irq);
void ide_piix4_create(PciBusState *bus, BlockDevice **bdevs, int devfn, IrqLine **irq);
void ide_mmio_create(uint64_t taskfile_addr, uint64_t control_addr, IrqLine *irq, int shift,
                     BlockDevice *bdev0, BlockDevice *bdev1);
void ide_cmd646_create(PciBusState *bus, BlockDevice **bdevs, int secondary_enabled);

// The CompactFlash microdrive card, for a PCMCIA socket.
struct PcmciaSocket;
struct PcmciaCard {
    void *state;
    PcmciaSocket *socket;
    int (*attach)(void *state);
    int (*detach)(void *state);
    const uint8_t *cis;
    uint32_t cis_length;
    uint8_t (*attr_read)(void *state, uint32_t offset);
    void (*attr_write)(void *state, uint32_t offset, uint8_t value);
    uint16_t (*common_read)(void *state, uint32_t offset);
    void (*common_write)(void *state, uint32_t offset, uint16_t value);
    uint16_t (*io_read)(void *state, uint32_t offset);
    void (*io_write)(void *state, uint32_t offset, uint16_t value);
};
struct MicrodriveCard {
    IdeChannel channel;   // unit 0 holds the drive
    PcmciaCard card;
    uint32_t attr_base;
    uint32_t io_base;
    uint8_t cor, ccsr, prr, control;
    uint16_t latch;
    int32_t cycle;
};
PcmciaCard *microdrive_create(BlockDevice *bdev);
