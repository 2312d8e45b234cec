// SD memory card: registers, state machine, commands and data transfer
#include "hw/other_boards/sd.h"

#include <cstdio>
#include <cstring>

#include "block/block.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "hw/bus/irq.h"
#include "runtime/cutils.h"

// Models an SD card as a state machine that a host controller model drives. sd_card_command works
// out the mode from the state, hands the command to the normal or the application handler, and
// turns the response type it gets back into bytes. Data commands just prepare a transfer: state,
// current_cmd and data_offset tell later sd_read_data and sd_write_data calls which bytes to move
// and when the transfer ends. Whole blocks pass between the data array and the block device
// through a one-sector buffer. Errors collect in card_status, and a copy of the transfer errors
// outlives the response that reports them.
enum SdState {
    SD_INACTIVE = -1, SD_IDLE = 0, SD_READY, SD_IDENTIFICATION, SD_STANDBY, SD_TRANSFER,
    SD_SENDING_DATA, SD_RECEIVING_DATA, SD_PROGRAMMING, SD_DISCONNECT,
};
// Derived from SdState at the start of each accepted command, so a handler sees the mode the card
// was in when the command arrived, not the one it moves to.
enum SdMode { SD_MODE_INACTIVE = 0, SD_MODE_IDENTIFICATION = 1, SD_MODE_DATA = 2 };
// The handlers return one of these and sd_card_command does the packing. R1 and R1B are packed
// alike, R2_I carries the CID, R2_S the CSD, and R0 means that no bytes are sent.
enum SdResponse { R0, R1, R1B, R2_I, R2_S, R3, R6, R7 };

// Card status bits.
enum : uint32_t {
    OUT_OF_RANGE = 1u << 31, ADDRESS_ERROR = 1u << 30, BLOCK_LEN_ERROR = 1u << 29,
    ERASE_SEQ_ERROR = 1u << 28, ERASE_PARAM = 1u << 27, WP_VIOLATION = 1u << 26,
    CARD_IS_LOCKED = 1u << 25, LOCK_UNLOCK_FAILED = 1u << 24, COM_CRC_ERROR = 1u << 23,
    ILLEGAL_COMMAND = 1u << 22, CARD_ECC_FAILED = 1u << 21, CC_ERROR = 1u << 20, SD_ERROR = 1u << 19,
    CID_CSD_OVERWRITE = 1u << 16, WP_ERASE_SKIP = 1u << 15, ERASE_RESET = 1u << 13,
    CURRENT_STATE = 0xFu << 9, READY_FOR_DATA = 1u << 8, APP_CMD = 1u << 5,
};

// A byte address shifted right by 21 is its group index: 0x500000 (5 MiB) lies in group 2.
enum { HWBLOCK = 512, WPGROUP_SHIFT = 21 };   // 2 MiB write-protect groups

struct SdCard {
    int mode;                 // SdMode
    int state;                // SdState
    uint32_t ocr;
    uint8_t scr[8];
    uint8_t cid[16];
    uint8_t csd[16];
    uint16_t rca;
    uint32_t card_status;
    uint8_t sd_status[64];
    // Argument of the last accepted CMD8, sent back in R7; zero after a refused one.
    uint32_t vhs;
    int wp_switch;            // the medium is read-only
    // Rebuilt by sd_reset, so group protection set with CMD28 is lost on CMD0 and on a medium
    // change.
    int *wp_groups;           // one flag per group
    int wp_group_count;       // (size >> 21) + 1
    uint32_t size;            // bytes, at most 1 GiB
    int blk_len;              // 1-512
    uint32_t erase_start, erase_end;
    uint8_t pwd[16];
    int pwd_len;
    int function_group[6];
    int spi;
    // Number of the last command passed to a handler. The data functions choose their behaviour by
    // this number alone; it doesn't record whether CMD55 came first.
    int current_cmd;
    // Blocks finished since the last CMD24 or CMD25, which set it to zero; ACMD22 reports it.
    int blk_written;
    uint32_t data_start;      // byte address of the running transfer
    uint32_t data_offset;     // position within data
    uint8_t data[512];
    IrqLine *readonly_cb;
    IrqLine *inserted_cb;
    BlockDevice *bdrv;
    // Shared by reads and writes, so its content has to be copied out before the next sector is
    // loaded.
    uint8_t *buf;             // one sector
    int enable;
    // The running transfer started with, or ran into, an address or
    // write-protect error: its data is refused even after the response
    // that reported the error cleared those status bits.
    uint32_t transfer_error;
};

// Feeds the message bit by bit through a seven-bit register that starts at 0. For the single byte
// 0x01 the seven leading zero bits leave the register at 0, then the last bit differs from the top
// bit and the result is 0x09.
uint8_t sd_crc7(const uint8_t *message, int length)
{
    uint8_t crc = 0;
    for (int i = 0; i < length; i++)
        for (int bit = 7; bit >= 0; bit--) {
            int in = (message[i] >> bit) & 1;
            // The top bit has to be taken before the shift, because the mask then throws it away.
            int top = (crc >> 6) & 1;
            crc = (uint8_t)((crc << 1) & 0x7F);
            if (in ^ top)
                crc ^= 0x09;
        }
    return crc;
}

static void sd_set_cid(SdCard *sd)
{
    static const uint8_t cid[15] = {0xAA, 'X', 'Y', 'V', 'E', 'X', 'A', '!', 0x01,
                                    0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x62};
    memcpy(sd->cid, cid, 15);
    // The checksum covers bytes 0 to 14 and sits in the upper seven bits of byte 15; the lowest
    // bit is fixed at 1.
    sd->cid[15] = (uint8_t)(sd_crc7(sd->cid, 15) << 1 | 1);
}

// Builds the CSD around a 12-bit capacity field that is split over bytes 6 to 8: two bits, eight
// bits, two bits. The checksum comes last because it covers the 15 bytes before it.
static void sd_set_csd(SdCard *sd, uint32_t size)
{
    // Capacity in units of 256 KiB, less one. A 64 MiB medium gives 256 - 1 = 255, stored as 0xE0,
    // 0x3F and 0xFF in bytes 6, 7 and 8.
    uint32_t c = size / 0x40000 - 1;
    static const uint8_t head[6] = {0x00, 0x26, 0x00, 0x5A, 0x5F, 0x59};
    static const uint8_t tail[6] = {0xFF, 0xDF, 0xFF, 0x92, 0x60, 0x00};
    memcpy(sd->csd, head, 6);
    sd->csd[6] = (uint8_t)(0xE0 | ((c >> 10) & 3));
    sd->csd[7] = (uint8_t)((c >> 2) & 0xFF);
    sd->csd[8] = (uint8_t)(0x3F | ((c << 6) & 0xC0));
    memcpy(sd->csd + 9, tail, 6);
    sd->csd[15] = (uint8_t)(sd_crc7(sd->csd, 15) << 1 | 1);
}

// Brings the registers to their power-up values for a new card, CMD0 and a changed medium. It also
// unlocks the card and forgets the password, since card_status is overwritten and pwd_len becomes
// 0. The spi and enable settings, the two lines and the sector buffer are kept.
static void sd_reset(SdCard *sd, BlockDevice *bdrv)
{
    uint64_t sectors = 0;
    if (bdrv)
        bdrv_sector_count(bdrv, &sectors);
    // The product is formed in 64 bits so that the limit below sees the real size: 8388608 sectors
    // are 4 GiB, which would be 0 in 32 bits.
    uint64_t bytes = sectors * HWBLOCK;
    uint32_t size = !bdrv ? 1 : bytes > 0x40000000 ? 0x40000000 : (uint32_t)bytes + 1;
    sd->state = SD_IDLE;
    sd->rca = 0x0000;
    sd->ocr = 0x80FFFF00;
    static const uint8_t scr[8] = {0x00, 0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    memcpy(sd->scr, scr, 8);
    sd_set_cid(sd);
    sd_set_csd(sd, size);
    // Just READY_FOR_DATA; every error bit, CARD_IS_LOCKED and APP_CMD are gone.
    sd->card_status = 0x00000100;
    memset(sd->sd_status, 0, sizeof(sd->sd_status));
    sd->bdrv = bdrv;
    mem_free(sd->wp_groups);
    // The extra entry covers a last group that is only partly used: a 3 MiB medium gets 1 + 1 = 2
    // flags. Code that indexes the table with an address below size relies on it.
    sd->wp_group_count = (int)(size >> WPGROUP_SHIFT) + 1;
    sd->wp_groups = mem_new_zeroed<int>((size_t)sd->wp_group_count);
    sd->wp_switch = bdrv ? bdrv_read_only(bdrv) : 0;
    memset(sd->function_group, 0, sizeof(sd->function_group));
    sd->erase_start = 0;
    sd->erase_end = 0;
    sd->size = size;
    sd->blk_len = 512;
    sd->pwd_len = 0;
}

// Runs when the medium of the block device changes. On removal just the inserted line drops and
// the registers stay as they were; commands and data are refused by the medium checks in the entry
// points.
static void sd_cardchange(void *opaque)
{
    SdCard *sd = (SdCard *)opaque;
    int present = bdrv_medium_present(sd->bdrv);
    irq_line_set(sd->inserted_cb, present);
    if (present) {
        // The reset must come before the read-only line is set, because it is what reads wp_switch
        // from the new medium.
        sd_reset(sd, sd->bdrv);
        irq_line_set(sd->readonly_cb, sd->wp_switch);
    }
}

SdCard *sd_card_new(BlockDevice *bdrv, int is_spi)
{
    // The zeroed memory matters: sd_reset frees wp_groups before it allocates a new table, so the
    // pointer must not hold garbage on this first call.
    SdCard *sd = mem_new_zeroed<SdCard>();
    sd->buf = (uint8_t *)host_pages_alloc_aligned(512, 512);
    sd->spi = is_spi;
    sd->enable = 1;
    sd_reset(sd, bdrv);
    // Registered after the reset, so the callback finds bdrv and the tables set up, and left out
    // without a device, since the callback uses bdrv unchecked.
    if (bdrv)
        bdrv_on_change(bdrv, sd_cardchange, sd);
    return sd;
}

// Stores both lines and drives them at once with the present levels, so the board gets the right
// state without waiting for a medium change. Without a device both are 0.
void sd_set_lines(SdCard *sd, IrqLine *readonly, IrqLine *inserted)
{
    sd->readonly_cb = readonly;
    sd->inserted_cb = inserted;
    irq_line_set(readonly, sd->bdrv ? bdrv_read_only(sd->bdrv) : 0);
    irq_line_set(inserted, sd->bdrv ? bdrv_medium_present(sd->bdrv) : 0);
}

// Group lookups stay inside the table for any address.
static int wp_group_protected(SdCard *sd, uint64_t addr)
{
    uint64_t g = addr >> WPGROUP_SHIFT;
    return g < (uint64_t)sd->wp_group_count && sd->wp_groups[g];
}

// True when a block of blk_len bytes at start would run past the end. The sum needs 64 bits:
// 0xFFFFFF00 + 512 would wrap to 0x100 in 32 bits and look valid.
static int sd_block_outside(SdCard *sd, uint64_t start)
{
    return start + (uint64_t)sd->blk_len > sd->size;
}

static void sd_erase(SdCard *sd)
{
    if (!sd->erase_start || !sd->erase_end) {
        sd->card_status |= ERASE_SEQ_ERROR;
        return;
    }
    uint64_t start = sd->erase_start >> WPGROUP_SHIFT;
    uint64_t end = sd->erase_end >> WPGROUP_SHIFT;
    // The range is used up here, so another CMD38 needs new CMD32 and CMD33 addresses first;
    // otherwise it ends in ERASE_SEQ_ERROR.
    sd->erase_start = 0;
    sd->erase_end = 0;
    sd->csd[14] |= 0x40;
    // Any protected group in the range sets WP_ERASE_SKIP. The second condition keeps the index in
    // the table for an end address beyond the card, and an end below the start runs no pass at
    // all.
    for (uint64_t g = start; g <= end && g < (uint64_t)sd->wp_group_count; g++)
        if (sd->wp_groups[g])
            sd->card_status |= WP_ERASE_SKIP;
}

// Collects the protection flags of 32 groups, with bit 0 for the group that holds addr. With addr
// 0x200000 and only group 3 protected, i = 2 reaches 0x600000 and the result is 4. Groups beyond
// the end of the card read as 0.
static uint32_t sd_wpbits(SdCard *sd, uint32_t addr)
{
    uint32_t ret = 0;
    for (int i = 0; i < 32; i++) {
        uint64_t a = addr + ((uint64_t)i << WPGROUP_SHIFT);
        if (a < sd->size && wp_group_protected(sd, a))
            ret |= 1u << i;
    }
    return ret;
}

// Fills the 64-byte status block that CMD6 sends and, if bit 31 of arg is set, stores the chosen
// functions. For 0x80FFFFF1 group 0 takes function 1, while the nibbles of 0xF leave the other
// five as they are; bytes 14 to 16 become 0xF1, 0xFF, 0xFF.
static void sd_function_switch(SdCard *sd, uint32_t arg)
{
    int mode = arg >> 31;
    // The array still holds the last transfer, and the nibbles below are ORed in, so old bits
    // would mix with the new ones.
    memset(sd->data, 0, 64);
    static const uint8_t head[14] = {0x00, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80,
                                     0x01, 0x80, 0x01, 0x80, 0x43, 0x80, 0x03};
    memcpy(sd->data, head, 14);
    for (int i = 0; i < 6; i++) {
        int nibble = (arg >> (i * 4)) & 0x0F;
        if (mode && nibble != 0x0F)
            sd->function_group[i] = nibble;
        sd->data[14 + (i >> 1)] |= (uint8_t)(nibble << ((i & 1) * 4));
    }
}

// Carries out CMD42 once sd_write_data has gathered a block of blk_len bytes: flags in byte 0, the
// password length in byte 1, the password bytes from byte 2. Each check that fails sets
// LOCK_UNLOCK_FAILED and returns before the password or the lock changes.
static void sd_lock_command(SdCard *sd)
{
    int erase = sd->data[0] & 0x08, lock = sd->data[0] & 0x04;
    int clr_pwd = sd->data[0] & 0x02, set_pwd = sd->data[0] & 0x01;
    // A one-byte block has no length byte; data[1] would then be left over from an earlier
    // transfer.
    int pwd_len = sd->blk_len > 1 ? sd->data[1] : 0;
    if (erase) {
        // A forced erase needs a locked card, a block of just the flag byte with no other flag,
        // and a card that is protected neither by the medium nor by CSD bit 0x20.
        if (!(sd->card_status & CARD_IS_LOCKED) || sd->blk_len > 1 || set_pwd || clr_pwd || lock ||
            sd->wp_switch || (sd->csd[14] & 0x20)) {
            sd->card_status |= LOCK_UNLOCK_FAILED;
            return;
        }
        memset(sd->wp_groups, 0, sizeof(int) * (size_t)sd->wp_group_count);
        sd->csd[14] &= ~0x10;
        sd->card_status &= ~CARD_IS_LOCKED;
        sd->pwd_len = 0;
        fprintf(stderr, "SD: Card force-erased by CMD42\n");
        return;
    }
    // The data carries the stored password first: locking and unlocking give
    // exactly its length, setting a new one adds up to 16 bytes.
    if (sd->blk_len < 2 + pwd_len || pwd_len < sd->pwd_len || pwd_len > sd->pwd_len + 16) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    if (sd->pwd_len && memcmp(sd->pwd, sd->data + 2, (size_t)sd->pwd_len)) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    // What is left is the length of the new password: 10 - 4 = 6 in that example, and 0 for a
    // plain lock or unlock.
    pwd_len -= sd->pwd_len;
    // Refused in turn: extra bytes without a new password, clearing together with setting or
    // locking, locking without any password, and a plain lock or unlock that would leave the lock
    // as it is.
    if ((pwd_len && !set_pwd) || (clr_pwd && (set_pwd || lock)) || (lock && !sd->pwd_len && !set_pwd) ||
        (!set_pwd && !clr_pwd && (((sd->card_status & CARD_IS_LOCKED) && lock) ||
                                  (!(sd->card_status & CARD_IS_LOCKED) && !lock)))) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    if (set_pwd) {
        // The new password follows the old one in the data, so the old length must still be in
        // pwd_len here; it is replaced afterwards.
        memcpy(sd->pwd, sd->data + 2 + sd->pwd_len, (size_t)pwd_len);
        sd->pwd_len = pwd_len;
    }
    if (clr_pwd)
        sd->pwd_len = 0;
    // Setting a password without the lock flag, or clearing one, therefore leaves the card
    // unlocked.
    if (lock)
        sd->card_status |= CARD_IS_LOCKED;
    else
        sd->card_status &= ~CARD_IS_LOCKED;
}

// Common end of every refused command: log it, set ILLEGAL_COMMAND and send no response. The bit
// is cleared when the next command is accepted. fmt must take exactly one int.
static SdResponse sd_illegal(SdCard *sd, const char *fmt, int cmd)
{
    fprintf(stderr, fmt, cmd);
    sd->card_status |= ILLEGAL_COMMAND;
    return R0;
}

static SdResponse bad_command(SdCard *sd, int cmd) { return sd_illegal(sd, "SD: Unknown CMD%i\n", cmd); }
static SdResponse spi_unimplemented(SdCard *sd, int cmd)
{
    return sd_illegal(sd, "SD: CMD%i not implemented in SPI mode\n", cmd);
}
static SdResponse wrong_state(SdCard *sd, int cmd) { return sd_illegal(sd, "SD: CMD%i in a wrong state\n", cmd); }

static const uint32_t TRANSFER_ERRORS = ADDRESS_ERROR | WP_VIOLATION;

// Prepares a read for CMD11, CMD17 and CMD18 without touching the medium; sd_read_data loads the
// block when its first byte is asked for. A bad address still enters the sending state, but the
// data then reads as 0.
static SdResponse start_read(SdCard *sd, uint32_t addr)
{
    sd->state = SD_SENDING_DATA;
    sd->data_start = addr;
    sd->data_offset = 0;
    sd->transfer_error = 0;
    if (sd_block_outside(sd, addr))
        sd->card_status |= ADDRESS_ERROR;
    // The R1 response clears ADDRESS_ERROR from card_status, so without this copy the host could
    // read on after being told of the error.
    sd->transfer_error = sd->card_status & TRANSFER_ERRORS;
    return R1;
}

// Each case checks the bus mode and the state, sets up a transfer if there is one, and returns the
// response type. The argument is decoded both ways beforehand: as a byte address, and as a card
// address in its upper half.
static SdResponse sd_normal_command(SdCard *sd, const SdRequest *req)
{
    uint32_t addr = req->arg;
    uint16_t rca = (uint16_t)(req->arg >> 16);
    switch (req->cmd) {
    case 0: // GO_IDLE_STATE
        // An inactive card ignores CMD0; it takes the reset from a medium change to bring it back.
        if (sd->state != SD_INACTIVE)
            sd_reset(sd, sd->bdrv);
        return sd->spi ? R1 : R0;
    case 1: // SEND_OP_COND
        if (!sd->spi)
            return bad_command(sd, req->cmd);
        // An SPI card has no identification phase here and is ready for transfers at once.
        sd->state = SD_TRANSFER;
        return R1;
    case 2: // ALL_SEND_CID
        if (sd->spi)
            return bad_command(sd, req->cmd);
        if (sd->state != SD_READY)
            return wrong_state(sd, req->cmd);
        sd->state = SD_IDENTIFICATION;
        return R2_I;
    case 3: // SEND_RELATIVE_ADDR
        if (sd->spi)
            return bad_command(sd, req->cmd);
        if (sd->state != SD_IDENTIFICATION && sd->state != SD_STANDBY)
            return wrong_state(sd, req->cmd);
        sd->state = SD_STANDBY;
        // Gives a new address on each call: 0x4567 after a reset, 0x8ACE if CMD3 is repeated in
        // standby.
        sd->rca = (uint16_t)(sd->rca + 0x4567);
        return R6;
    case 4: // SEND_DSR
        if (sd->spi)
            return bad_command(sd, req->cmd);
        return wrong_state(sd, req->cmd);
    case 6: // SWITCH_FUNCTION
        if (sd->spi)
            return bad_command(sd, req->cmd);
        // The mode is tested instead of one state, so standby is accepted as well as transfer.
        if (sd->mode != SD_MODE_DATA)
            return wrong_state(sd, req->cmd);
        sd_function_switch(sd, req->arg);
        sd->state = SD_SENDING_DATA;
        sd->data_start = 0;
        sd->data_offset = 0;
        return R1;
    case 7: // SELECT/DESELECT_CARD
        if (sd->spi)
            return bad_command(sd, req->cmd);
        // The card's own address selects it and a foreign one deselects it. A foreign address in
        // standby is meant for another card and gets silence, not an error; a break leads to the
        // wrong-state error below.
        switch (sd->state) {
        case SD_STANDBY:
            if (sd->rca != rca)
                return R0;
            sd->state = SD_TRANSFER;
            return R1B;
        case SD_TRANSFER:
        case SD_SENDING_DATA:
            if (sd->rca == rca)
                break;
            sd->state = SD_STANDBY;
            return R1B;
        case SD_DISCONNECT:
            if (sd->rca != rca)
                return R0;
            sd->state = SD_PROGRAMMING;
            return R1B;
        case SD_PROGRAMMING:
            if (sd->rca == rca)
                break;
            sd->state = SD_DISCONNECT;
            return R1B;
        }
        return wrong_state(sd, req->cmd);
    case 8: // SEND_IF_COND
        if (sd->state != SD_IDLE)
            return wrong_state(sd, req->cmd);
        // Cleared first, so that a refused voltage in SPI mode is answered with zeros.
        sd->vhs = 0;
        {
            // One voltage bit, nothing above it.
            uint32_t v = req->arg >> 8;
            // For 0x1AA v is 1, and 1 & 0 is 0, so it is accepted and echoed. For 0x3AA v is 3,
            // and 3 & 2 is not 0, so it is refused.
            if (!v || (v & (v - 1)))
                return sd->spi ? R7 : R0;
        }
        sd->vhs = req->arg;
        return R7;
    case 9:  // SEND_CSD
    case 10: // SEND_CID
        // In standby the register travels in the response itself. In the transfer state, on SPI
        // only, it is sent as 16 data bytes instead.
        switch (sd->state) {
        case SD_STANDBY:
            if (sd->rca != rca)
                return R0;
            return req->cmd == 9 ? R2_S : R2_I;
        case SD_TRANSFER:
            if (!sd->spi)
                break;
            memcpy(sd->data, req->cmd == 9 ? sd->csd : sd->cid, 16);
            sd->state = SD_SENDING_DATA;
            sd->data_start = addr;
            sd->data_offset = 0;
            return R1;
        }
        return wrong_state(sd, req->cmd);
    case 11: // READ_DAT_UNTIL_STOP
        if (sd->spi)
            return bad_command(sd, req->cmd);
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        start_read(sd, addr);
        // The R1 from start_read is dropped because this command has no response; an address error
        // still stops the data.
        return R0;
    case 12: // STOP_TRANSMISSION
        if (sd->state != SD_SENDING_DATA && sd->state != SD_RECEIVING_DATA)
            return wrong_state(sd, req->cmd);
        // A block that is only partly received is lost, since data reaches the medium when a block
        // is complete.
        sd->state = SD_TRANSFER;
        return R1B;
    case 13: // SEND_STATUS
        if (sd->mode != SD_MODE_DATA)
            return wrong_state(sd, req->cmd);
        // Silence for a foreign address. An SPI card keeps address 0, as CMD3 is refused there, so
        // its host has to send 0 in the upper half.
        return sd->rca == rca ? R1 : R0;
    case 15: // GO_INACTIVE_STATE
        if (sd->spi)
            return bad_command(sd, req->cmd);
        if (sd->mode != SD_MODE_DATA)
            return wrong_state(sd, req->cmd);
        if (sd->rca == rca)
            sd->state = SD_INACTIVE;
        return R0;
    case 16: // SET_BLOCKLEN
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        // 512 is the size of the data array, and it also guarantees that a block touches at most
        // two sectors. A larger value leaves the old length in force.
        if (req->arg > 512)
            sd->card_status |= BLOCK_LEN_ERROR;
        else
            sd->blk_len = (int)req->arg;
        return R1;
    case 17: // READ_SINGLE_BLOCK
    case 18: // READ_MULTIPLE_BLOCK
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        return start_read(sd, addr);
    case 24: // WRITE_BLOCK
    case 25: // WRITE_MULTIPLE_BLOCK
        if (sd->spi)
            return spi_unimplemented(sd, req->cmd);
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        // The receiving state is entered even if the checks below fail: the response reports the
        // error, and sd_write_data drops the bytes until CMD12 ends the transfer.
        sd->state = SD_RECEIVING_DATA;
        sd->data_start = addr;
        sd->data_offset = 0;
        sd->blk_written = 0;
        if (sd_block_outside(sd, addr))
            sd->card_status |= ADDRESS_ERROR;
        // A read-only medium is write protected as a whole.
        if (wp_group_protected(sd, addr) || (sd->csd[14] & 0x30) || sd->wp_switch)
            sd->card_status |= WP_VIOLATION;
        sd->transfer_error = sd->card_status & TRANSFER_ERRORS;
        return R1;
    case 26: // PROGRAM_CID
        if (sd->spi)
            return bad_command(sd, req->cmd);
        [[fallthrough]];
    case 27: // PROGRAM_CSD
        if (req->cmd == 27 && sd->spi)
            return spi_unimplemented(sd, req->cmd);
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        sd->state = SD_RECEIVING_DATA;
        sd->data_start = 0;
        sd->data_offset = 0;
        return R1;
    case 28: // SET_WRITE_PROT
    case 29: // CLR_WRITE_PROT
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        if (addr >= sd->size) {
            sd->card_status = ADDRESS_ERROR;
            return R1B;
        }
        // The size check above keeps this index inside the table. CMD28 stores 1 and CMD29 stores
        // 0.
        sd->wp_groups[addr >> WPGROUP_SHIFT] = req->cmd == 28;
        return R1B;
    case 30: { // SEND_WRITE_PROT
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        uint32_t bits = sd_wpbits(sd, addr);
        for (int i = 0; i < 4; i++)
            sd->data[i] = (uint8_t)(bits >> (8 * i));
        sd->state = SD_SENDING_DATA;
        sd->data_start = addr;
        sd->data_offset = 0;
        return R1B;
    }
    case 32: // ERASE_WR_BLK_START
    case 33: // ERASE_WR_BLK_END
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        // The addresses are just noted; CMD38 does the checking.
        if (req->cmd == 32)
            sd->erase_start = req->arg;
        else
            sd->erase_end = req->arg;
        return R1;
    case 38: // ERASE
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        if (sd->csd[14] & 0x30)
            sd->card_status |= WP_VIOLATION;
        else
            sd_erase(sd);
        return R1B;
    case 42: // LOCK_UNLOCK
        if (sd->spi)
            return spi_unimplemented(sd, req->cmd);
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        // The block arrives through sd_write_data, which runs sd_lock_command after blk_len bytes,
        // so the host has to set a fitting length with CMD16 first.
        sd->state = SD_RECEIVING_DATA;
        sd->data_start = 0;
        sd->data_offset = 0;
        return R1;
    case 55: // APP_CMD
        if (sd->rca != rca)
            return R0;
        // Sends the next command to sd_app_command. A CMD55 for another card leaves the bit alone.
        sd->card_status |= APP_CMD;
        return R1;
    case 56: // GEN_CMD
        fprintf(stderr, "SD: GEN_CMD 0x%08x\n", req->arg);
        if (sd->state != SD_TRANSFER)
            return wrong_state(sd, req->cmd);
        sd->data_offset = 0;
        sd->state = (req->arg & 1) ? SD_SENDING_DATA : SD_RECEIVING_DATA;
        return R1;
    case 58: // READ_OCR: SPI hosts read the card's voltage window this way
        if (!sd->spi)
            return bad_command(sd, req->cmd);
        return R3;
    }
    return bad_command(sd, req->cmd);
}

// Handles the command after CMD55. A number without an application meaning is treated as a normal
// command; a break from the switch ends in the wrong-state error.
static SdResponse sd_app_command(SdCard *sd, const SdRequest *req)
{
    switch (req->cmd) {
    case 6: // SET_BUS_WIDTH
        if (sd->state != SD_TRANSFER)
            break;
        // The width code goes into the top two bits and the lower six are kept: an argument of 2
        // gives 0x80.
        sd->sd_status[0] = (uint8_t)((sd->sd_status[0] & 0x3F) | ((req->arg & 3) << 6));
        return R1;
    case 13: // SD_STATUS
    case 51: // SEND_SCR
        if (sd->state != SD_TRANSFER)
            break;
        // Nothing is copied to data for these two: sd_read_data takes the bytes straight from
        // sd_status or scr.
        sd->state = SD_SENDING_DATA;
        sd->data_start = 0;
        sd->data_offset = 0;
        return R1;
    case 22: // SEND_NUM_WR_BLOCKS
        if (sd->state != SD_TRANSFER)
            break;
        for (int i = 0; i < 4; i++)
            sd->data[i] = (uint8_t)(sd->blk_written >> (8 * i));
        sd->state = SD_SENDING_DATA;
        sd->data_start = 0;
        sd->data_offset = 0;
        return R1;
    case 23: // SET_WR_BLK_ERASE_COUNT
    case 42: // SET_CLR_CARD_DETECT
        if (sd->state != SD_TRANSFER)
            break;
        return R1;
    case 41: // SD_APP_OP_COND
        if (sd->spi) {
            sd->state = SD_TRANSFER;
            return R1;
        }
        if (sd->state != SD_IDLE)
            break;
        // A zero argument just asks for the OCR and leaves the card idle; any other value moves
        // identification on.
        if (req->arg)
            sd->state = SD_READY;
        return R3;
    default:
        return sd_normal_command(sd, req);
    }
    return sd_illegal(sd, "SD: ACMD%i in a wrong state\n", req->cmd);
}

// Decides what a locked card still accepts. After CMD55 that is ACMD41 alone. Otherwise CMD42 gets
// through, so the card can be unlocked, along with CMD16 for its block length, while CMD17 or
// CMD24 is refused.
static int cmd_valid_while_locked(SdCard *sd, const SdRequest *req, uint32_t last_status)
{
    if (last_status & APP_CMD)
        return req->cmd == 41;
    int c = req->cmd;
    if (c == 16 || c == 55)
        return 1;
    int class0 = c <= 4 || (c >= 7 && c <= 10) || (c >= 12 && c <= 15);
    int class7 = (c >= 42 && c <= 49) || c == 51;
    return class0 || class7;
}

// Returns 0 without touching any register if there is no medium or the card is disabled. The
// caller can't tell this from a command that has no response, and response is left unwritten in
// both cases.
int sd_card_command(SdCard *sd, const SdRequest *req, uint8_t *response)
{
    if (!sd->bdrv || !bdrv_medium_present(sd->bdrv) || !sd->enable)
        return 0;
    // Saved before the bits are cleared; the lock check, the choice of handler and the R1 response
    // all use this older status.
    uint32_t last_status = sd->card_status;
    sd->card_status &= ~(COM_CRC_ERROR | ILLEGAL_COMMAND | CURRENT_STATE);
    switch (sd->state) {
    case SD_IDLE:
    case SD_READY:
    case SD_IDENTIFICATION:
        sd->mode = SD_MODE_IDENTIFICATION;
        break;
    case SD_INACTIVE:
        sd->mode = SD_MODE_INACTIVE;
        break;
    default:
        sd->mode = SD_MODE_DATA;
        break;
    }
    sd->card_status |= (uint32_t)sd->state << 9;

    if ((last_status & CARD_IS_LOCKED) && !cmd_valid_while_locked(sd, req, last_status)) {
        fprintf(stderr, "SD: Card is locked\n");
        sd->card_status |= ILLEGAL_COMMAND;
        return 0;
    }
    SdResponse rtype;
    if (last_status & APP_CMD) {
        rtype = sd_app_command(sd, req);
        sd->card_status &= ~APP_CMD;
    } else {
        rtype = sd_normal_command(sd, req);
    }
    // Must be set for the data phase, where sd_read_data and sd_write_data switch on it.
    sd->current_cmd = req->cmd;

    int len = 0;
    uint32_t status;
    switch (rtype) {
    case R1:
    case R1B:
        status = (sd->card_status & ~0x00801E00u) | (last_status & 0x00801E00u);
        for (int i = 0; i < 4; i++)
            response[i] = (uint8_t)(status >> (24 - 8 * i));
        // Errors such as ADDRESS_ERROR and WP_VIOLATION are cleared once reported. CARD_IS_LOCKED
        // stays, and so does APP_CMD, which CMD55 has just set for the command after it.
        sd->card_status &= 0x02C65FF7u;
        len = 4;
        break;
    case R2_I:
        memcpy(response, sd->cid, 16);
        len = 16;
        break;
    case R2_S:
        memcpy(response, sd->csd, 16);
        len = 16;
        break;
    case R3:
        for (int i = 0; i < 4; i++)
            response[i] = (uint8_t)(sd->ocr >> (24 - 8 * i));
        len = 4;
        break;
    case R6: {
        // Squeezes the status into 16 bits: bits 23 and 22 move to 15 and 14, bit 19 moves to 13,
        // and the low 13 bits keep their place. SD_ERROR thus shows up as 0x2000.
        uint16_t bits = (uint16_t)(((sd->card_status >> 8) & 0xC000) | ((sd->card_status >> 6) & 0x2000) |
                                   (sd->card_status & 0x1FFF));
        response[0] = (uint8_t)(sd->rca >> 8);
        response[1] = (uint8_t)sd->rca;
        response[2] = (uint8_t)(bits >> 8);
        response[3] = (uint8_t)bits;
        len = 4;
        break;
    }
    case R7:
        for (int i = 0; i < 4; i++)
            response[i] = (uint8_t)(sd->vhs >> (24 - 8 * i));
        len = 4;
        break;
    case R0:
        break;
    }
    if (sd->card_status & ILLEGAL_COMMAND)
        len = 0;
    return len;
}

// Reads len bytes at addr into data. A failed sector leaves zeros and ERROR.
static void sd_blk_read(SdCard *sd, uint64_t addr, int len)
{
    uint64_t end = addr + (uint64_t)len;
    int first = (int)(addr & 511);
    // Part of the block that lies in the first sector. With addr 496 and len 32 the end is 528,
    // past 512, so 16 bytes come from this sector and 16 from the next. A block that ends exactly
    // on the boundary needs no second read.
    int in_first = end > (addr & ~511ull) + 512 ? 512 - first : len;
    if (bdrv_read_sectors(sd->bdrv, (int64_t)(addr >> 9), sd->buf, 1) < 0) {
        fprintf(stderr, "sd_blk_read: read error on host side\n");
        memset(sd->data, 0, (size_t)in_first);
        sd->card_status |= SD_ERROR;
    } else {
        memcpy(sd->data, sd->buf + first, (size_t)in_first);
    }
    if (in_first == len)
        return;
    if (bdrv_read_sectors(sd->bdrv, (int64_t)(end >> 9), sd->buf, 1) < 0) {
        fprintf(stderr, "sd_blk_read: read error on host side\n");
        memset(sd->data + in_first, 0, (size_t)(len - in_first));
        sd->card_status |= SD_ERROR;
        return;
    }
    memcpy(sd->data + in_first, sd->buf, (size_t)(len - in_first));
}

// One sector's share of a write: a partial sector is read first; when that
// read fails the sector is left alone rather than filled with stale bytes.
static void sd_blk_write_sector(SdCard *sd, uint64_t sector, int at, const uint8_t *src, int n)
{
    // A full sector is overwritten completely, so the read can be skipped.
    if (at || n < 512) {
        if (bdrv_read_sectors(sd->bdrv, (int64_t)sector, sd->buf, 1) < 0) {
            fprintf(stderr, "sd_blk_write: read error on host side\n");
            sd->card_status |= SD_ERROR;
            return;
        }
    }
    memcpy(sd->buf + at, src, (size_t)n);
    if (bdrv_write_sectors(sd->bdrv, (int64_t)sector, sd->buf, 1) < 0) {
        fprintf(stderr, "sd_blk_write: write error on host side\n");
        sd->card_status |= SD_ERROR;
    }
}

// Splits the block at the sector boundary just as sd_blk_read does. The two parts are written
// independently, so one may succeed while the other sets SD_ERROR.
static void sd_blk_write(SdCard *sd, uint64_t addr, int len)
{
    uint64_t end = addr + (uint64_t)len;
    int first = (int)(addr & 511);
    int in_first = end > (addr & ~511ull) + 512 ? 512 - first : len;
    sd_blk_write_sector(sd, addr >> 9, first, sd->data, in_first);
    if (in_first < len)
        sd_blk_write_sector(sd, end >> 9, 0, sd->data + in_first, len - in_first);
}

// Takes one byte of the running transfer and acts when the block or register is complete. Bytes
// outside a transfer, or after an address or write-protect error, are dropped, and the caller gets
// no return value to see it by.
void sd_write_data(SdCard *sd, uint8_t value)
{
    if (!sd->bdrv || !bdrv_medium_present(sd->bdrv) || !sd->enable)
        return;
    if (sd->state != SD_RECEIVING_DATA) {
        fprintf(stderr, "sd_write_data: not in Receiving-Data state\n");
        return;
    }
    if ((sd->card_status | sd->transfer_error) & TRANSFER_ERRORS)
        return;
    switch (sd->current_cmd) {
    case 24: // WRITE_BLOCK
        sd->data[sd->data_offset++] = value;
        if ((int)sd->data_offset >= sd->blk_len) {
            sd->state = SD_PROGRAMMING;
            sd_blk_write(sd, sd->data_start, (int)sd->data_offset);
            sd->blk_written++;
            sd->csd[14] |= 0x40;
            sd->state = SD_TRANSFER;
        }
        break;
    case 25: // WRITE_MULTIPLE_BLOCK
        sd->data[sd->data_offset++] = value;
        if ((int)sd->data_offset >= sd->blk_len) {
            sd->state = SD_PROGRAMMING;
            sd_blk_write(sd, sd->data_start, (int)sd->data_offset);
            sd->blk_written++;
            // The next block is checked as soon as this one is done, so its bytes can't reach the
            // medium if it is refused. With 512-byte blocks, the step from 0x1FFE00 to 0x200000
            // enters group 1 and meets that group's flag.
            sd->data_start += (uint32_t)sd->blk_len;
            sd->data_offset = 0;
            if (sd_block_outside(sd, sd->data_start)) {
                sd->card_status |= ADDRESS_ERROR;
            } else if (wp_group_protected(sd, sd->data_start)) {
                sd->card_status |= WP_VIOLATION;
            } else {
                sd->csd[14] |= 0x40;
            }
            // Keeps the error in force after a response has cleared it from card_status.
            sd->transfer_error = sd->card_status & TRANSFER_ERRORS;
            sd->state = SD_RECEIVING_DATA;
        }
        break;
    case 26: // PROGRAM_CID
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= sizeof(sd->cid)) {
            sd->state = SD_PROGRAMMING;
            // Any byte that differs sets CID_CSD_OVERWRITE and leaves the CID untouched, so a
            // successful write stores the value already there.
            for (int i = 0; i < 16; i++)
                if (sd->cid[i] != sd->data[i])
                    sd->card_status |= CID_CSD_OVERWRITE;
            if (!(sd->card_status & CID_CSD_OVERWRITE))
                for (int i = 0; i < 16; i++)
                    sd->cid[i] &= sd->data[i];
            sd->state = SD_TRANSFER;
        }
        break;
    case 27: // PROGRAM_CSD
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= sizeof(sd->csd)) {
            static const uint8_t writable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFC, 0xFE};
            sd->state = SD_PROGRAMMING;
            for (int i = 0; i < 16; i++)
                if ((sd->csd[i] | writable[i]) != (sd->data[i] | writable[i]))
                    sd->card_status |= CID_CSD_OVERWRITE;
            // Copy and permanent write protect are one-time bits.
            if (sd->csd[14] & ~sd->data[14] & 0x60)
                sd->card_status |= CID_CSD_OVERWRITE;
            if (!(sd->card_status & CID_CSD_OVERWRITE))
                for (int i = 0; i < 16; i++)
                    sd->csd[i] = (uint8_t)((sd->csd[i] | writable[i]) & sd->data[i]);
            sd->state = SD_TRANSFER;
        }
        break;
    case 42: // LOCK_UNLOCK
        sd->data[sd->data_offset++] = value;
        if ((int)sd->data_offset >= sd->blk_len) {
            sd->state = SD_PROGRAMMING;
            sd_lock_command(sd);
            sd->state = SD_TRANSFER;
        }
        break;
    case 56: // GEN_CMD
        sd->data[sd->data_offset++] = value;
        if ((int)sd->data_offset >= sd->blk_len)
            sd->state = SD_TRANSFER;
        break;
    default:
        fprintf(stderr, "sd_write_data: unknown command\n");
        break;
    }
}

// Returns the next byte of the running transfer and goes back to the transfer state after the last
// one. A refused read gives 0x00, which can also be real data, so callers need sd_card_sending to
// tell whether bytes are left.
uint8_t sd_read_data(SdCard *sd)
{
    if (!sd->bdrv || !bdrv_medium_present(sd->bdrv) || !sd->enable)
        return 0x00;
    if (sd->state != SD_SENDING_DATA) {
        fprintf(stderr, "sd_read_data: not in Sending-Data state\n");
        return 0x00;
    }
    if ((sd->card_status | sd->transfer_error) & TRANSFER_ERRORS)
        return 0x00;
    uint8_t ret;
    switch (sd->current_cmd) {
    case 6: // SWITCH_FUNCTION
        ret = sd->data[sd->data_offset++];
        if (sd->data_offset >= 64)
            sd->state = SD_TRANSFER;
        break;
    case 9:  // SEND_CSD
    case 10: // SEND_CID
        ret = sd->data[sd->data_offset++];
        if (sd->data_offset >= 16)
            sd->state = SD_TRANSFER;
        break;
    case 11: // READ_DAT_UNTIL_STOP
    case 18: // READ_MULTIPLE_BLOCK
        // Offset 0 marks the start of a block, so each block is loaded with its first byte.
        if (sd->data_offset == 0)
            sd_blk_read(sd, sd->data_start, sd->blk_len);
        ret = sd->data[sd->data_offset++];
        if ((int)sd->data_offset >= sd->blk_len) {
            sd->data_start += (uint32_t)sd->blk_len;
            // Going back to 0 makes the next call load the following block; the card keeps sending
            // until CMD12.
            sd->data_offset = 0;
            // The last byte of the current block is already in ret and is still delivered; the
            // error affects the calls after it.
            if (sd_block_outside(sd, sd->data_start)) {
                sd->card_status |= ADDRESS_ERROR;
                sd->transfer_error = ADDRESS_ERROR;
            }
        }
        break;
    case 13: // SD_STATUS
        ret = sd->sd_status[sd->data_offset++];
        if (sd->data_offset >= sizeof(sd->sd_status))
            sd->state = SD_TRANSFER;
        break;
    case 17: // READ_SINGLE_BLOCK
        if (sd->data_offset == 0)
            sd_blk_read(sd, sd->data_start, sd->blk_len);
        ret = sd->data[sd->data_offset++];
        if ((int)sd->data_offset >= sd->blk_len)
            sd->state = SD_TRANSFER;
        break;
    case 22: // SEND_NUM_WR_BLOCKS
    case 30: // SEND_WRITE_PROT
        ret = sd->data[sd->data_offset++];
        if (sd->data_offset >= 4)
            sd->state = SD_TRANSFER;
        break;
    case 51: // SEND_SCR
        ret = sd->scr[sd->data_offset++];
        if (sd->data_offset >= sizeof(sd->scr))
            sd->state = SD_TRANSFER;
        break;
    case 56: // GEN_CMD
        // This command has no data source, so the block is filled with a constant pattern.
        if (sd->data_offset == 0)
            memset(sd->data, 0xEC, (size_t)sd->blk_len);
        ret = sd->data[sd->data_offset++];
        if ((int)sd->data_offset >= sd->blk_len)
            sd->state = SD_TRANSFER;
        break;
    default:
        fprintf(stderr, "sd_read_data: unknown command\n");
        return 0x00;
    }
    return ret;
}

int sd_card_sending(SdCard *sd)
{
    return sd->state == SD_SENDING_DATA;
}

// A disabled card answers no command, reads as 0x00 and drops written bytes, but keeps its
// registers and any running transfer for when it is enabled again.
void sd_card_set_enable(SdCard *sd, int enable)
{
    sd->enable = enable;
}
