// LSI 53C895A SCRIPTS processor: instruction fetch and execution, the SCSI
// phases against the selected target, disconnect and reselection through the
// adapter's queue, and the target callback.
//
// waiting (LsiAdapter) keeps the processor and the target callbacks apart:
//  0  running, or stopped;
//  1  Wait Reselect issued: a data callback reselects and runs the processor;
//  2  inside a data move started by the running processor;
//  3  a data move waits for the target's next callback.
// The processor never runs nested: a callback that arrives while it is on
// the stack only clears waiting, and the running loop goes on from there.
#include <cstdio>
#include <cstring>

#include "engine/physmem.h"
#include "hw/storage/lsi53c895a.h"
#include "runtime/cutils.h"

// Runs SCRIPTS programs one instruction at a time and plays the bus side of each block move
// against the selected target. lsi_scripts_run fetches an instruction and hands it to a handler
// chosen by its top bits. Moves in a data phase go through lsi_data_dma, which copies between
// guest memory and the target's buffer and then asks the target for the next step. The target
// answers through lsi_target_callback, possibly before the call that asked has returned. The phase
// in sstat1, waiting, dbc and current_dma_len carry the state between the two sides.
#define LSI_ERR(...) fprintf(stderr, "lsi_scsi: error: " __VA_ARGS__)

enum { LSI_MAX_INSNS = 10000 };

// Relative addresses and table offsets are signed 24-bit values. The left shift puts bit 23 in the
// sign position and the arithmetic right shift copies it down: 0xfffffc becomes 0xfffffffc, that
// is -4, while 0x10 stays 0x10.
static uint32_t sxt24(uint32_t v) { return (uint32_t)((int32_t)(v << 8) >> 8); }

static void mem_read(phys_addr_t a, void *buf, int len) { phys_memory_access(a, buf, len, 0); }
static void mem_write(phys_addr_t a, const void *buf, int len) { phys_memory_access(a, const_cast<void *>(buf), len, 1); }

// A SCRIPTS word: from the on-chip RAM when the address falls in its BAR.
static uint32_t read_dword(LsiAdapter *s, uint32_t addr)
{
    // The window is 8 KiB, so clearing the low 13 bits gives the base to compare. Offset 0x10
    // selects word 4; the two lowest bits are dropped, so an unaligned fetch gets the word that
    // contains the address.
    if ((addr & ~0x1fffu) == s->script_ram_base)
        return s->script_ram[(addr & 0x1fff) >> 2];
    uint8_t b[4];
    mem_read(addr, b, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

void lsi_set_phase(LsiAdapter *s, int phase) { s->sstat1 = (uint8_t)((s->sstat1 & ~7) | phase); }

void lsi_disconnect(LsiAdapter *s)
{
    s->scntl1 &= (uint8_t)~LSI_SCNTL1_CON;
    lsi_set_phase(s, PHASE_DO);
}

static void stop(LsiAdapter *s) { s->istat1 &= (uint8_t)~LSI_ISTAT1_SRUN; }

static void add_msg(LsiAdapter *s, uint8_t b)
{
    if (s->msg_len >= LSI_MSG_SIZE) {
        LSI_ERR("MSG IN data too long\n");
        return;
    }
    s->msg[s->msg_len++] = b;
}

// The pointer holds only until the queue changes: queue_command may move the array, and
// lsi_target_reselect puts the last entry in the place of the one it removes.
static LsiQueueEntry *queue_find(LsiAdapter *s, uint32_t tag)
{
    for (int i = 0; i < s->queue_used; i++)
        if (s->queue[i].tag == tag)
            return &s->queue[i];
    return nullptr;
}

static void queue_command(LsiAdapter *s)
{
    if (s->queue_used == s->queue_size) {
        s->queue_size++;
        s->queue = (LsiQueueEntry *)mem_realloc(s->queue, sizeof(LsiQueueEntry) * (size_t)s->queue_size);
    }
    LsiQueueEntry *e = &s->queue[s->queue_used++];
    e->tag = s->current_tag;
    e->pending = 0;
    e->out = (s->sstat1 & 7) == PHASE_DO;
}

static void lsi_target_reselect(LsiAdapter *s, uint32_t tag)
{
    LsiQueueEntry *e = queue_find(s, tag);
    if (!e) {
        LSI_ERR("Reselected non-existant command tag=0x%x\n", tag);
        return;
    }
    // The tag carries the id above the tag byte: 0x10305 is id 3 with tag 5. Four bits can give up
    // to 15, but the table has 7 places, hence the range check.
    int id = (tag >> 8) & 0x0f;
    s->ssid = (uint8_t)(id | 0x80);
    s->current_target = id < LSI_MAX_TARGETS ? s->targets[id] : nullptr;
    s->current_tag = tag;
    s->scntl1 |= LSI_SCNTL1_CON;
    lsi_set_phase(s, PHASE_MI);
    s->msg_action = e->out ? LSI_MSG_ACTION_DOUT : LSI_MSG_ACTION_DIN;
    s->current_dma_len = e->pending;
    // A position left by another command would point into the wrong buffer; null makes
    // lsi_data_dma ask the target for the buffer of this tag.
    s->dma_buf = nullptr;
    add_msg(s, 0x80);
    if (tag & 0x10000) {
        add_msg(s, 0x20);
        add_msg(s, (uint8_t)tag);
    }
    *e = s->queue[--s->queue_used];
}

// The guest sent something the model cannot do: an illegal instruction for
// its driver to handle, never the end of the process.
static void illegal(LsiAdapter *s) { lsi_dma_interrupt(s, LSI_DSTAT_IID); }

// ---- Data moves ------------------------------------------------------------------------

static void lsi_data_dma(LsiAdapter *s, int out)
{
    if (!s->current_dma_len)
        return;   // the target's callback continues the move
    if (!s->current_target) {
        s->waiting = LSI_WAIT_NONE;
        illegal(s);
        return;
    }
    // Moves the smaller of what the target has and what the instruction still wants. With 4096
    // bytes ready and a move of 512, 3584 stay and dma_buf advances by 512, so the next move
    // continues in the same buffer without asking the target.
    uint32_t count = s->current_dma_len < s->dbc ? s->current_dma_len : s->dbc;
    phys_addr_t addr = s->dnad;
    if (lsi_guest_addr_bits == 64) {
        uint32_t high = (s->ccntl1 & 2) ? s->dnad64 : s->dbms ? s->dbms : s->sbms;
        addr |= (phys_addr_t)high << 32;
    }
    s->csbc += count;
    s->dnad += count;
    s->dbc -= count;
    if (!s->dma_buf)
        s->dma_buf = s->current_target->get_buf(s->current_target, s->current_tag);
    if (!s->dma_buf) {
        s->waiting = LSI_WAIT_NONE;
        illegal(s);
        return;
    }
    if (out)
        mem_read(addr, s->dma_buf, (int)count);
    else
        mem_write(addr, s->dma_buf, (int)count);
    s->current_dma_len -= count;
    // The buffer is used up, so the target must supply or store a piece. waiting stays set even if
    // dbc is now zero: the answer, more data or the end of the command, settles the phase before
    // the next instruction depends on it.
    if (!s->current_dma_len) {
        s->dma_buf = nullptr;
        if (out)
            s->current_target->write_data(s->current_target, s->current_tag);
        else
            s->current_target->read_data(s->current_target, s->current_tag);
        return;
    }
    s->dma_buf += count;
    if (s->waiting == LSI_WAIT_IN_MOVE) {
        s->waiting = LSI_WAIT_NONE;
        return;
    }
    s->waiting = LSI_WAIT_NONE;
    lsi_scripts_run(s);
}

// Ends a wait from the target's side. Inside a data move the loop is still on the stack and only
// needs the cleared state; after Wait Reselect or a parked move it has to be entered again.
// waiting may also be 0, when a command ends within do_command; run_depth then makes the call to
// lsi_scripts_run return at once.
static void resume(LsiAdapter *s)
{
    if (s->waiting == LSI_WAIT_IN_MOVE) {
        s->waiting = LSI_WAIT_NONE;
        return;
    }
    s->waiting = LSI_WAIT_NONE;
    lsi_scripts_run(s);
}

void lsi_target_callback(void *opaque, int reason, uint32_t tag, uint32_t arg)
{
    LsiAdapter *s = (LsiAdapter *)opaque;
    int out = (s->sstat1 & 7) == PHASE_DO;
    if (reason == SCSI_REASON_DONE) {
        s->status_byte = (int)arg;
        s->command_complete = 2;
        if (s->waiting && s->dbc) {
            // Short transfer: the target ended before the move did.
            if (s->ccntl0 & LSI_CCNTL0_ENPMJ)
                s->dsp = (out || (s->ccntl0 & LSI_CCNTL0_PMJCTL)) ? s->pmjad1 : s->pmjad2;
            else
                lsi_sist_raise(s, LSI_SIST0_MA, 0);
        }
        lsi_set_phase(s, PHASE_ST);
        resume(s);
        return;
    }
    // The data belongs to a disconnected command. Its byte count is kept in the queue entry, where
    // a later Wait Reselect finds it; only a program that already waits for reselection is woken
    // now.
    if (s->waiting == LSI_WAIT_RESELECT || tag != s->current_tag) {
        LsiQueueEntry *e = queue_find(s, tag);
        if (!e) {
            LSI_ERR("IO with unknown tag %d\n", tag);
            return;
        }
        if (e->pending)
            LSI_ERR("Multiple IO pending for tag %d\n", tag);
        e->pending = arg;
        if (s->waiting != LSI_WAIT_RESELECT)
            return;
        lsi_target_reselect(s, tag);
    }
    s->current_dma_len = arg;
    s->command_complete = 1;
    // No instruction waits for this data, so noting it is enough. do_command sees command_complete
    // at 1 and knows that the target answered at once and need not disconnect.
    if (!s->waiting)
        return;
    // With dbc at zero the move was done and only waited for this answer. After a reselection the
    // program must read the messages before any data moves.
    if (s->waiting == LSI_WAIT_RESELECT || !s->dbc)
        resume(s);
    else
        lsi_data_dma(s, out);
}

// ---- Phases ------------------------------------------------------------------------------------

static void do_command(LsiAdapter *s)
{
    if (s->dbc > 16)
        s->dbc = 16;
    uint8_t cdb[16] = {};
    mem_read(s->dnad, cdb, (int)s->dbc);
    s->sfbr = cdb[0];
    // Cleared before the target is called, because the callback can run inside send_command,
    // read_data or write_data and set it for the test further down.
    s->command_complete = 0;
    if (!s->current_target) {
        illegal(s);
        return;
    }
    int32_t n = s->current_target->send_command(s->current_target, s->current_tag, cdb, s->current_lun);
    // The sign gives the direction: above zero the target sends data, below zero it wants data.
    // The phase is set before the request, since lsi_target_callback takes the direction from it.
    if (n > 0) {
        lsi_set_phase(s, PHASE_DI);
        s->current_target->read_data(s->current_target, s->current_tag);
    } else if (n < 0) {
        lsi_set_phase(s, PHASE_DO);
        s->current_target->write_data(s->current_target, s->current_tag);
    }
    if (s->command_complete)
        return;
    if (n) {
        // Not ready yet: disconnect and wait for the target to reselect.
        add_msg(s, 0x02);   // SAVE DATA POINTER
        add_msg(s, 0x04);   // DISCONNECT
        lsi_set_phase(s, PHASE_MI);
        s->msg_action = LSI_MSG_ACTION_DISCONNECT;
        queue_command(s);
    } else {
        lsi_set_phase(s, PHASE_DI);
    }
}

static void do_status(LsiAdapter *s)
{
    if (s->dbc != 1)
        LSI_ERR("Bad Status move\n");
    s->dbc = 1;
    uint8_t st = (uint8_t)s->status_byte;
    s->sfbr = st;
    mem_write(s->dnad, &st, 1);
    lsi_set_phase(s, PHASE_MI);
    s->msg_action = LSI_MSG_ACTION_DISCONNECT;
    add_msg(s, 0x00);   // COMMAND COMPLETE
}

static void do_msgin(LsiAdapter *s)
{
    s->sfbr = s->msg[0];
    int n = s->msg_len < (int)s->dbc ? s->msg_len : (int)s->dbc;
    mem_write(s->dnad, s->msg, n);
    if (n)
        s->sidl = s->msg[n - 1];
    // A program may fetch messages in pieces. With 0x80, 0x20, 0x05 waiting and a move of one
    // byte, the other two slide to the front and the phase stays MESSAGE IN; msg_action takes
    // effect only once msg is empty.
    if (n < s->msg_len) {
        memmove(s->msg, s->msg + n, (size_t)(s->msg_len - n));
        s->msg_len -= n;
        return;
    }
    s->msg_len = 0;
    switch (s->msg_action) {
    case LSI_MSG_ACTION_COMMAND: lsi_set_phase(s, PHASE_CMD); break;
    case LSI_MSG_ACTION_DISCONNECT: lsi_disconnect(s); break;
    case LSI_MSG_ACTION_DOUT: lsi_set_phase(s, PHASE_DO); break;
    case LSI_MSG_ACTION_DIN: lsi_set_phase(s, PHASE_DI); break;
    }
}

// One message byte from DNAD; a move that has run out gives 0 and stays at 0.
static uint8_t get_msgbyte(LsiAdapter *s)
{
    uint8_t b = 0;
    if (!s->dbc)
        return 0;
    mem_read(s->dnad, &b, 1);
    s->dnad++;
    s->dbc--;
    return b;
}

static void skip_msgbytes(LsiAdapter *s, uint32_t n)
{
    if (n > s->dbc)
        n = s->dbc;
    s->dnad += n;
    s->dbc -= n;
}

// Handles several messages in one move, for example IDENTIFY, then a queue tag. Inside the switch,
// continue goes on to the next message, while break leads to the reject at the end, which leaves
// the rest of the move unread.
static void do_msgout(LsiAdapter *s)
{
    while (s->dbc) {
        uint8_t msg = get_msgbyte(s);
        s->sfbr = msg;
        switch (msg) {
        case 0x00:
            lsi_disconnect(s);
            continue;
        case 0x01: {   // extended message
            get_msgbyte(s);   // length
            uint8_t code = get_msgbyte(s);
            if (code == 1) {   // synchronous transfer
                skip_msgbytes(s, 2);
                continue;
            }
            if (code == 3) {   // wide transfer
                skip_msgbytes(s, 1);
                continue;
            }
            break;
        }
        case 0x08:
            lsi_set_phase(s, PHASE_CMD);
            continue;
        case 0x20: case 0x21: case 0x22:
            if (msg == 0x21)
                LSI_ERR("HEAD queue not implemented\n");
            if (msg == 0x22)
                LSI_ERR("ORDERED queue not implemented\n");
            // Select left id << 8 in current_tag, so id 3 with tag byte 5 turns 0x300 into
            // 0x10305. Bit 16 keeps a command with tag byte 0 apart from an untagged one.
            s->current_tag |= 0x10000 | get_msgbyte(s);
            continue;
        default:
            if (msg & 0x80) {   // IDENTIFY
                s->current_lun = msg & 7;
                lsi_set_phase(s, PHASE_CMD);
                continue;
            }
            break;
        }
        LSI_ERR("Unimplemented message 0x%02x\n", msg);
        lsi_set_phase(s, PHASE_MI);
        add_msg(s, 0x07);   // MESSAGE REJECT
        s->msg_action = LSI_MSG_ACTION_COMMAND;
        return;
    }
}

// ---- Instructions --------------------------------------------------------------------------------

static void block_move(LsiAdapter *s, uint32_t insn, uint32_t addr)
{
    int phase = (insn >> 24) & 7;
    if (s->sist1 & LSI_SIST1_STO) {
        stop(s);
        return;
    }
    s->dbc = s->rbc = insn & 0xffffff;
    // DSP already points past the two instruction words, so the instruction began 8 bytes back, or
    // 12 once the third word of the 64-bit form is read.
    s->ia = s->dsp - 8;
    uint32_t high = 0;
    if (insn & (1u << 29)) {   // indirect
        addr = read_dword(s, addr);
    } else if (insn & (1u << 28)) {   // table indirect
        uint32_t at = s->dsa + sxt24(addr);
        // A table entry is a count word, then an address word. For a count word of 0x03000200,
        // 0x200 bytes are moved; the top byte 3 is the high address part in 40-bit mode, or else
        // selects the register that holds it, here scratch[5].
        uint32_t count = read_dword(s, at);
        addr = read_dword(s, at + 4);
        s->dbc = s->rbc = count & 0xffffff;
        if ((s->ccntl1 & 6) == 6) {
            high = count >> 24;
        } else if (s->ccntl1 & 2) {
            uint32_t sel = (count >> 24) & 0x1f;
            uint32_t *by_sel[] = {&s->mmrs, &s->mmws, &s->sfs, &s->drs, &s->sbms, &s->dbms};
            if (sel <= 0x0f) {
                high = s->scratch[2 + sel];   // SCRATCHC on
            } else if (sel <= 0x15) {
                high = *by_sel[sel - 0x10];
            } else {
                LSI_ERR("Illegal selector specified (0x%x > 0x15) for 64-bit DMA block move", sel);
                high = 0;
            }
        }
    } else if (s->ccntl1 & 1) {   // 64-bit direct
        s->dbms = read_dword(s, s->dsp);
        s->dsp += 4;
        s->ia = s->dsp - 12;
    }
    if ((s->sstat1 & 7) != phase) {
        lsi_sist_raise(s, LSI_SIST0_MA, 0);
        return;
    }
    s->dnad = addr;
    s->dnad64 = high;
    switch (phase) {
    case PHASE_DO:
    case PHASE_DI:
        // Set before the copy, so that an answer arriving within it only clears waiting. If it is
        // still set afterwards, the target has yet to answer: the move is parked and
        // lsi_scripts_run leaves its loop.
        s->waiting = LSI_WAIT_IN_MOVE;
        lsi_data_dma(s, phase == PHASE_DO);
        if (s->waiting)
            s->waiting = LSI_WAIT_FOR_TARGET;
        break;
    case PHASE_CMD: do_command(s); break;
    case PHASE_ST: do_status(s); break;
    case PHASE_MO: do_msgout(s); break;
    case PHASE_MI: do_msgin(s); break;
    default:
        LSI_ERR("Unimplemented phase %d\n", phase);
        illegal(s);
        return;
    }
    s->dfifo = (uint8_t)s->dbc;
    s->ctest5 = (uint8_t)((s->ctest5 & 0xfc) | ((s->dbc >> 8) & 3));
    s->sbc = s->dbc;
    s->rbc -= s->dbc;
    s->ua = addr + s->dbc;
}

static void io_instruction(LsiAdapter *s, uint32_t insn, uint32_t addr)
{
    // The SCSI id sits in the opcode word (bits 16-19), or in the table at DSA.
    uint32_t id_word = (insn & (1u << 25)) ? read_dword(s, s->dsa + sxt24(insn)) : insn;
    s->dnad = (insn & (1u << 26)) ? s->dsp + sxt24(addr) : addr;
    switch ((insn >> 27) & 7) {
    case 0: {   // Select
        int id = (id_word >> 16) & 0x0f;
        s->sdid = (uint8_t)id;
        if (s->current_dma_len && (s->ssid & 0x0f) == id)
            break;   // that target reselected us already
        s->sstat0 |= LSI_SSTAT0_WOA;
        s->scntl1 &= (uint8_t)~LSI_SCNTL1_IARB;
        // An id without a target ends in a selection timeout. While STO stands in sist1,
        // block_move and transfer_control stop the program.
        if (id >= LSI_MAX_TARGETS || !s->targets[id]) {
            lsi_sist_raise(s, 0, LSI_SIST1_STO);
            lsi_disconnect(s);
            break;
        }
        s->current_target = s->targets[id];
        s->current_tag = (uint32_t)id << 8;
        s->scntl1 |= LSI_SCNTL1_CON;
        if (insn & (1u << 3))
            s->socl |= LSI_SOCL_ATN;
        lsi_set_phase(s, PHASE_MO);
        break;
    }
    case 1:   // Wait Disconnect
        s->scntl1 &= (uint8_t)~LSI_SCNTL1_CON;
        break;
    case 2:   // Wait Reselect
        if (s->current_dma_len)
            LSI_ERR("Reselect with pending DMA\n");
        // Data that arrived while the program was busy is noted in pending, and the first such
        // entry is taken. The loop must end there, because lsi_target_reselect has just reordered
        // the queue.
        for (int i = 0; i < s->queue_used; i++)
            if (s->queue[i].pending) {
                lsi_target_reselect(s, s->queue[i].tag);
                break;
            }
        if (!s->current_dma_len)
            s->waiting = LSI_WAIT_RESELECT;
        break;
    case 3:   // Set
        if (insn & (1u << 3)) {
            s->socl |= LSI_SOCL_ATN;
            lsi_set_phase(s, PHASE_MO);
        }
        if (insn & (1u << 9)) {
            LSI_ERR("Target mode not implemented\n");
            illegal(s);
            break;
        }
        if (insn & (1u << 10))
            s->carry = 1;
        break;
    case 4:   // Clear
        if (insn & (1u << 3))
            s->socl &= (uint8_t)~LSI_SOCL_ATN;
        if (insn & (1u << 10))
            s->carry = 0;
        break;
    }
}

static uint8_t alu(LsiAdapter *s, int op, uint8_t a, uint8_t b)
{
    switch (op) {
    case 0: return b;
    case 1: {
        uint8_t r = (uint8_t)(a << 1 | (s->carry ? 1 : 0));
        s->carry = a >> 7;
        return r;
    }
    case 2: return a | b;
    case 3: return a ^ b;
    case 4: return a & b;
    case 5: {
        uint8_t r = (uint8_t)(a >> 1 | (s->carry ? 0x80 : 0));
        s->carry = a & 1;
        return r;
    }
    case 6: {
        uint8_t r = (uint8_t)(a + b);
        s->carry = r < b;
        return r;
    }
    default: {
        uint8_t r = (uint8_t)(a + b + (s->carry ? 1 : 0));
        // With a carry in, an equal result is also a wrap: 0xff + 0x05 + 1 gives 0x05. Without
        // one, only a smaller result is, as in 0xf0 + 0x20 = 0x10.
        s->carry = s->carry ? r <= b : r < b;
        return r;
    }
    }
}

static void rw_instruction(LsiAdapter *s, uint32_t insn)
{
    // Bit 7 of the register number sits apart from the other seven: 0x34 in bits 16-22 with bit 7
    // of the word set means register 0xb4. Bit 23 instead selects SFBR as the operand of a
    // read-modify-write.
    uint32_t reg = ((insn >> 16) & 0x7f) | (insn & 0x80);
    uint8_t data = (uint8_t)(insn >> 8);
    int op = (insn >> 24) & 7;
    switch ((insn >> 27) & 7) {
    case 5:   // from SFBR
        lsi_register_write(s, reg, alu(s, op, s->sfbr, data));
        break;
    case 6:   // to SFBR
        s->sfbr = op == 0 ? data : alu(s, op, lsi_register_read(s, reg), data);
        break;
    case 7: {  // read-modify-write
        uint8_t a = op ? lsi_register_read(s, reg) : 0;
        uint8_t b = (insn & (1u << 23)) ? s->sfbr : data;
        lsi_register_write(s, reg, alu(s, op, a, b));
        break;
    }
    }
}

static void transfer_control(LsiAdapter *s, uint32_t insn, uint32_t addr)
{
    // Jump-if-true with no test is unconditional; jump-if-false with none never jumps.
    if (!(insn & 0x002e0000))
        return;
    if (s->sist1 & LSI_SIST1_STO) {
        stop(s);
        return;
    }
    // Says whether the selected tests must hold or must fail. Each of them has to agree with it,
    // so a jump-if-false with two tests is taken only when both fail.
    bool want = insn & (1u << 19);
    if ((insn & (1u << 21)) && (s->carry != 0) != want)
        return;
    if ((insn & (1u << 17)) && ((s->sstat1 & 7) == ((insn >> 24) & 7)) != want)
        return;
    if (insn & (1u << 18)) {
        // Bits set in the mask byte are left out of the comparison: with mask 0x0f and data 0x12,
        // an SFBR of 0x17 matches.
        uint8_t mask = (uint8_t)(~insn >> 8);
        if (((s->sfbr & mask) == (insn & mask)) != want)
            return;
    }
    // Relative targets count from the next instruction, so 0xfffff8, that is -8, jumps to this one
    // again.
    uint32_t target = (insn & (1u << 23)) ? s->dsp + sxt24(addr) : addr;
    switch ((insn >> 27) & 7) {
    case 0: s->dsp = target; break;   // jump
    // TEMP holds a single return address; a nested call overwrites it.
    case 1: s->temp = s->dsp; s->dsp = target; break;   // call
    case 2: s->dsp = s->temp; break;   // return
    case 3:   // interrupt
        if (insn & (1u << 20)) {
            s->istat0 |= LSI_ISTAT0_INTF;
            lsi_irq_update(s);
        } else {
            lsi_dma_interrupt(s, LSI_DSTAT_SIR);
        }
        break;
    default:
        illegal(s);
        break;
    }
}

static void lsi_memory_move(uint32_t dest, uint32_t src, uint32_t count)
{
    // Copying in pieces bounds the stack use, as count can have 24 bits: 10000 bytes go as 4096,
    // 4096 and 1808.
    uint8_t buf[4096];
    while (count) {
        uint32_t n = count < sizeof buf ? count : (uint32_t)sizeof buf;
        mem_read(src, buf, (int)n);
        mem_write(dest, buf, (int)n);
        src += n;
        dest += n;
        count -= n;
    }
}

static void memory_instruction(LsiAdapter *s, uint32_t insn, uint32_t addr)
{
    if (!(insn & (1u << 29))) {
        // The destination is a third word. DSP must step over it, or the next fetch would run it
        // as an instruction.
        uint32_t dest = read_dword(s, s->dsp);
        s->dsp += 4;
        lsi_memory_move(dest, addr, insn & 0xffffff);
        return;
    }
    uint32_t at = (insn & (1u << 28)) ? s->dsa + sxt24(addr) : addr;
    int n = insn & 7;
    uint32_t reg = (insn >> 16) & 0xff;
    uint8_t data[8];
    if (insn & (1u << 24)) {   // load
        mem_read(at, data, n);
        // Goes through lsi_register_write byte by byte, so a load has the same effects as register
        // writes by the driver.
        for (int i = 0; i < n; i++)
            lsi_register_write(s, reg + (uint32_t)i, data[i]);
    } else {   // store
        for (int i = 0; i < n; i++)
            data[i] = lsi_register_read(s, reg + (uint32_t)i);
        mem_write(at, data, n);
    }
}

void lsi_scripts_run(LsiAdapter *s)
{
    if (s->run_depth)
        return;   // the loop on the stack goes on
    s->run_depth++;
    s->istat1 |= LSI_ISTAT1_SRUN;
    int count = 0;
    for (;;) {
        count++;
        uint32_t insn = read_dword(s, s->dsp);
        if (!insn) {
            s->dsp += 4;
        } else {
            uint32_t addr = read_dword(s, s->dsp + 4);
            s->dsps = addr;
            s->dcmd = (uint8_t)(insn >> 24);
            s->dsp += 8;
            switch (insn >> 30) {
            case 0: block_move(s, insn, addr); break;
            case 1:
                if (((insn >> 27) & 7) < 5)
                    io_instruction(s, insn, addr);
                else
                    rw_instruction(s, insn);
                break;
            case 2: transfer_control(s, insn, addr); break;
            case 3: memory_instruction(s, insn, addr); break;
            }
        }
        // A program that polls memory in a tight loop would keep the emulator in here. Past the
        // limit it gets an unexpected disconnect, which the driver can handle; one that has begun
        // to wait leaves the loop anyway.
        if (count > LSI_MAX_INSNS && !s->waiting) {
            if (!(s->sien0 & LSI_SIST0_UDC))
                fprintf(stderr, "inf. loop with UDC masked\n");
            lsi_sist_raise(s, LSI_SIST0_UDC, 0);
            lsi_disconnect(s);
            break;
        }
        // Tested after the instruction, so one that stops the processor or starts a wait still
        // finishes its register updates. During a wait the loop is off the stack, and the target's
        // callback enters it again.
        if (!(s->istat1 & LSI_ISTAT1_SRUN) || s->waiting)
            break;
        if (s->dcntl & LSI_DCNTL_SSM) {
            lsi_dma_interrupt(s, LSI_DSTAT_SSI);
            break;
        }
    }
    s->run_depth--;
}
