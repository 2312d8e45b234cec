// vmmouse: absolute or relative pointer data through the backdoor port; the
// PS/2 mouse only signals that data is waiting.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hw/pc/ps2.h"
#include "hw/bus/state_walk.h"
#include "hw/pc/vmport.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"
#include "runtime/input.h"

// Pointer events become packets of four 32-bit words in a queue, and a one-unit PS/2 motion
// prompts the guest to fetch them with backdoor commands. vmmouse_command serves all three
// commands, taking its arguments from the CPU's registers and leaving its results there. The
// status and absolute fields decide whether and how vmmouse_input is registered, so a command or
// load that changes them must be followed by vmmouse_refresh_handler. The device starts disabled
// and begins queueing input once the guest sends the read-ID command.
enum {
    VMMOUSE_QUEUE_SIZE = 1024,
    VMMOUSE_VERSION = 0x3442554a,
    VMMOUSE_DISABLE = 0x000000f5,
    VMMOUSE_READ_ID = 0x45414552,
    VMMOUSE_REQUEST_RELATIVE = 0x4c455252,
    VMMOUSE_REQUEST_ABSOLUTE = 0x53424152,
};

// The queue is linear, not a ring: word 0 is the oldest, and a read moves the remaining words down
// to the front.
struct VmmouseState {
    uint32_t queue[VMMOUSE_QUEUE_SIZE];
    uint16_t queue_size;        // 0-1024 words
    uint16_t status;            // 0 enabled, 0xffff disabled
    uint8_t absolute;
    MouseHandlerEntry *entry;   // not saved; the handler while enabled
    Ps2Mouse *mouse;            // not saved
};

static void vmmouse_input(void *opaque, int x, int y, int dz, int buttons)
{
    VmmouseState *s = (VmmouseState *)opaque;
    // A packet goes in whole or is dropped, so the reader never meets half of one. A queue of 1020
    // words still takes a packet and ends at 1024.
    if (s->queue_size > VMMOUSE_QUEUE_SIZE - 4)
        return;
    // Buttons are renumbered for the packet: an input of 5 (bits 0 and 2) becomes 0x28.
    uint32_t word = 0;
    if (buttons & 1)
        word |= 0x20;
    if (buttons & 2)
        word |= 0x10;
    if (buttons & 4)
        word |= 0x08;
    // Absolute positions are doubled, so 0x7fff is queued as 0xfffe. Relative motion goes in as it
    // is, with -1 stored as 0xffffffff.
    if (s->absolute) {
        x <<= 1;
        y <<= 1;
    }
    s->queue[s->queue_size++] = word;
    s->queue[s->queue_size++] = (uint32_t)x;
    s->queue[s->queue_size++] = (uint32_t)y;
    s->queue[s->queue_size++] = (uint32_t)dz;
    // A one-unit PS/2 motion tells the driver to come and read.
    ps2_mouse_input(s->mouse, 1, 0, 0, 0);
}

// The absolute flag is handed over at registration, so a mode change needs the old handler removed
// and a new one added. While disabled, this just removes.
static void vmmouse_refresh_handler(VmmouseState *s)
{
    if (s->entry) {
        mouse_handler_remove(s->entry);
        s->entry = nullptr;
    }
    if (s->status == 0)
        s->entry = mouse_handler_add(vmmouse_input, s, s->absolute, "vmmouse");
}

// Words already queued stay there and still count in the status reply.
static void vmmouse_disable(VmmouseState *s)
{
    s->status = 0xffff;
    vmmouse_refresh_handler(s);
}

// Commands 39 (data), 40 (status) and 41 (command).
static uint32_t vmmouse_command(void *opaque)
{
    VmmouseState *s = (VmmouseState *)opaque;
    static const int regs[6] = {VMPORT_EAX, VMPORT_EBX, VMPORT_ECX, VMPORT_EDX, VMPORT_ESI, VMPORT_EDI};
    uint32_t d[6];
    // d follows the order of regs, so d[1] is EBX, the argument, and d[2] is ECX, the command.
    for (int i = 0; i < 6; i++)
        d[i] = vmport_cpu_reg_read(regs[i]);
    unsigned command = d[2] & 0xffff;
    switch (command) {
    case VMPORT_CMD_VMMOUSE_STATUS:
        // With four words queued this gives 0x00000004 when enabled and 0xffff0004 when disabled.
        d[0] = (uint32_t)s->status << 16 | s->queue_size;
        break;
    case VMPORT_CMD_VMMOUSE_COMMAND:
        switch (d[1]) {
        case VMMOUSE_DISABLE:
            vmmouse_disable(s);
            break;
        case VMMOUSE_READ_ID:
            // A full queue has no room for the version word, so the command then changes nothing.
            if (s->queue_size == VMMOUSE_QUEUE_SIZE)
                break;
            s->queue[s->queue_size++] = VMMOUSE_VERSION;
            s->status = 0;
            vmmouse_refresh_handler(s);
            break;
        case VMMOUSE_REQUEST_RELATIVE:
            // While disabled, a mode request just records the flag; it takes effect when the
            // read-ID command adds the handler.
            s->absolute = 0;
            vmmouse_refresh_handler(s);
            break;
        case VMMOUSE_REQUEST_ABSOLUTE:
            s->absolute = 1;
            vmmouse_refresh_handler(s);
            break;
        default:
            printf("vmmouse: unknown command %x\n", d[1]);
            break;
        }
        break;
    case VMPORT_CMD_VMMOUSE_DATA: {
        uint32_t n = d[1];
        // d holds six words, so n may not pass 6, nor what is queued. A refused count, zero
        // included, disables the device and leaves the registers as they were.
        if (n == 0 || n > 6 || n > s->queue_size) {
            printf("vmmouse: driver requested too much data %d\n", (int)n);
            vmmouse_disable(s);
            break;
        }
        // Words land in regs order: for n = 4, EAX gets the buttons, EBX x, ECX y and EDX dz,
        // while ESI and EDI keep their values.
        memcpy(d, s->queue, n * sizeof(uint32_t));
        s->queue_size = (uint16_t)(s->queue_size - n);
        // Source and destination overlap when more than n words remain, hence memmove.
        memmove(s->queue, s->queue + n, s->queue_size * sizeof(uint32_t));
        break;
    }
    default:
        printf("vmmouse: unknown command %x\n", command);
        break;
    }
    for (int i = 0; i < 6; i++)
        vmport_cpu_reg_write(regs[i], d[i]);
    // This must equal the EAX just written, because vmport_port_write stores the returned value in
    // EAX again.
    return d[0];
}

// ---- State section -----------------------------------------------------------------

static void vmmouse_state_walk(StateStream *f, StateDir dir, VmmouseState *s, uint32_t *capacity)
{
    walk_u32(f, dir, capacity);
    // All 1024 slots are walked, used or not, so the layout does not depend on queue_size.
    for (int i = 0; i < VMMOUSE_QUEUE_SIZE; i++)
        walk_u32(f, dir, &s->queue[i]);
    walk_u16(f, dir, &s->queue_size);
    walk_u16(f, dir, &s->status);
    walk_u8(f, dir, &s->absolute);
}

static void vmmouse_state_save(StateStream *f, void *opaque)
{
    uint32_t capacity = VMMOUSE_QUEUE_SIZE;
    vmmouse_state_walk(f, STATE_SAVE, (VmmouseState *)opaque, &capacity);
}

// The queue length comes from the stream and indexes the queue: refuse one
// beyond its size.
static int vmmouse_state_load(StateStream *f, void *opaque, int version)
{
    VmmouseState *s = (VmmouseState *)opaque;
    if (version != 0)
        return -EINVAL;
    // The copy carries over entry and mouse, which the stream lacks, and a refused load leaves the
    // live state untouched.
    VmmouseState *staged = mem_new_zeroed<VmmouseState>();
    *staged = *s;
    uint32_t capacity = 0;
    vmmouse_state_walk(f, STATE_LOAD, staged, &capacity);
    int ok = !stream_has_error(f) && capacity == VMMOUSE_QUEUE_SIZE &&
             staged->queue_size <= VMMOUSE_QUEUE_SIZE;
    if (ok)
        *s = *staged;
    mem_free(staged);
    if (!ok)
        return -EINVAL;
    // The entry still reflects the mode from before the load, so it is registered afresh.
    vmmouse_refresh_handler(s);
    return 0;
}

// ---- Creation (no reset handler: the guest driver disables and re-enables) ----------

VmmouseState *vmmouse_create(Ps2Mouse *mouse)
{
    VmmouseState *s = mem_new_zeroed<VmmouseState>();
    // Zero would mean enabled, so the disabled state has to be set explicitly.
    s->status = 0xffff;
    s->mouse = mouse;
    vmport_register_command(VMPORT_CMD_VMMOUSE_STATUS, vmmouse_command, s);
    vmport_register_command(VMPORT_CMD_VMMOUSE_COMMAND, vmmouse_command, s);
    vmport_register_command(VMPORT_CMD_VMMOUSE_DATA, vmmouse_command, s);
    register_state_section("vmmouse", 0, 0, vmmouse_state_save, vmmouse_state_load, s);
    return s;
}
