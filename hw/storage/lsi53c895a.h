// LSI 53C895A PCI SCSI adapter: register file, SCRIPTS RAM, interrupts,
// targets on ids 0-6 and the SCRIPTS processor that drives the SCSI phases.
#pragma once
#include <cstdint>

#include "hw/bus/pci.h"
#include "hw/storage/scsi_disk.h"

struct BlockDevice;

enum { LSI_MAX_TARGETS = 7, LSI_SCRIPT_RAM_WORDS = 2048, LSI_MSG_SIZE = 8 };

struct LsiQueueEntry {
    uint32_t tag;
    uint32_t pending;               // bytes announced while disconnected, 0 none
    uint32_t out;                   // 1: the phase was DATA OUT
};

struct LsiAdapter {
    PciFunction pci;                // must stay first
    int register_slot;              // I/O slot code of the register window
    int ram_slot;                   // I/O slot code of the SCRIPTS RAM
    uint32_t script_ram_base;       // where BAR 2 is mapped
    int carry;
    int status_byte;                // sent in the STATUS phase
    int msg_action;                 // after MESSAGE IN: LSI_MSG_ACTION_*
    int msg_len;                    // 0..8 bytes waiting in msg
    uint8_t msg[LSI_MSG_SIZE];
    int waiting;                    // LSI_WAIT_*
    ScsiTarget *targets[LSI_MAX_TARGETS];
    ScsiTarget *current_target;
    int current_lun;
    uint32_t current_tag;           // id << 8, | 0x10000 | tag byte when tagged
    uint32_t current_dma_len;       // bytes the target has ready or wants
    int command_complete;           // 0 none, 1 data ready, 2 done
    uint8_t *dma_buf;               // position in the target's buffer, or null
    LsiQueueEntry *queue;           // disconnected commands
    int queue_size;                 // allocated entries
    int queue_used;
    uint32_t dsa, temp, dnad, dbc;  // dbc: 24 bits
    uint8_t istat0, istat1, dcmd, dstat, dien, sist0, sist1, sien0, sien1, mbox0, mbox1, dfifo,
        ctest2, ctest3, ctest4, ctest5, ccntl0, ccntl1;
    uint32_t dsp, dsps;
    uint8_t dmode, dcntl, scntl0, scntl1, scntl2, scntl3, sstat0, sstat1, scid, sxfer, socl, sdid,
        ssid, sfbr, stest1, stest2, stest3, sidl, stime0, respid0, respid1;
    uint32_t mmrs, mmws, sfs, drs, sbms, dbms, dnad64, pmjad1, pmjad2, rbc, ua, ia, sbc, csbc;
    uint32_t scratch[18];           // SCRATCHA .. SCRATCHR
    uint8_t sbr;
    uint32_t script_ram[LSI_SCRIPT_RAM_WORDS];   // little-endian words
    int run_depth;                  // SCRIPTS loops on the stack; not saved
};
static_assert(offsetof(LsiAdapter, pci) == 0);

enum { LSI_WAIT_NONE = 0, LSI_WAIT_RESELECT = 1, LSI_WAIT_IN_MOVE = 2, LSI_WAIT_FOR_TARGET = 3 };
enum { LSI_MSG_ACTION_COMMAND = 0, LSI_MSG_ACTION_DISCONNECT = 1, LSI_MSG_ACTION_DOUT = 2,
       LSI_MSG_ACTION_DIN = 3 };
enum { PHASE_DO = 0, PHASE_DI = 1, PHASE_CMD = 2, PHASE_ST = 3, PHASE_MO = 6, PHASE_MI = 7 };

enum : uint8_t {
    LSI_ISTAT0_DIP = 0x01, LSI_ISTAT0_SIP = 0x02, LSI_ISTAT0_INTF = 0x04, LSI_ISTAT0_SIGP = 0x20,
    LSI_ISTAT0_SRST = 0x40, LSI_ISTAT0_ABRT = 0x80,
    LSI_ISTAT1_SRUN = 0x02,
    LSI_DSTAT_IID = 0x01, LSI_DSTAT_SIR = 0x04, LSI_DSTAT_SSI = 0x08, LSI_DSTAT_ABRT = 0x10,
    LSI_DSTAT_DFE = 0x80,
    LSI_SIST0_RST = 0x02, LSI_SIST0_UDC = 0x04, LSI_SIST0_RSL = 0x10, LSI_SIST0_SEL = 0x20,
    LSI_SIST0_CMP = 0x40, LSI_SIST0_MA = 0x80,
    LSI_SIST1_HTH = 0x01, LSI_SIST1_GEN = 0x02, LSI_SIST1_STO = 0x04,
    LSI_SCNTL1_SST = 0x01, LSI_SCNTL1_IARB = 0x02, LSI_SCNTL1_RST = 0x08, LSI_SCNTL1_CON = 0x10,
    LSI_SSTAT0_RST = 0x02, LSI_SSTAT0_WOA = 0x04,
    LSI_SOCL_ATN = 0x08,
    LSI_DMODE_MAN = 0x01,
    LSI_DCNTL_STD = 0x04, LSI_DCNTL_SSM = 0x10,
    LSI_CCNTL0_ENPMJ = 0x80, LSI_CCNTL0_PMJCTL = 0x40,
};

// Adapter API.
// Attaches a disk target at id 0-6, or at the first free id for -1; the
// target, or null after "Bad Device ID".
ScsiTarget *lsi_attach_disk(DeviceState *host, BlockDevice *bs, int id);
uint8_t lsi_register_read(LsiAdapter *s, uint32_t offset);
void lsi_register_write(LsiAdapter *s, uint32_t offset, uint8_t val);
void lsi_irq_update(LsiAdapter *s);
void lsi_sist_raise(LsiAdapter *s, uint8_t sist0, uint8_t sist1);
void lsi_dma_interrupt(LsiAdapter *s, uint8_t dstat);
void lsi_soft_reset(LsiAdapter *s);
// Window and SCRIPTS RAM accessors (offset within the BAR).
uint32_t lsi_window_read(LsiAdapter *s, uint32_t offset, int size);
void lsi_window_write(LsiAdapter *s, uint32_t offset, uint32_t val, int size);
uint32_t lsi_script_ram_read(LsiAdapter *s, uint32_t offset, int size);
void lsi_script_ram_write(LsiAdapter *s, uint32_t offset, uint32_t val, int size);

// SCRIPTS processor (hw/storage/lsi53c895a_scripts.cpp).
void lsi_scripts_run(LsiAdapter *s);
void lsi_target_callback(void *opaque, int reason, uint32_t tag, uint32_t arg);
void lsi_set_phase(LsiAdapter *s, int phase);
void lsi_disconnect(LsiAdapter *s);

// 64 or 32: only 64-bit guests use the high DMA address registers.
extern const int lsi_guest_addr_bits;

void lsi_register(void);
