// i8042 keyboard controller: PS/2 keyboard and mouse ports, A20 and reset
// through the output port.
#include <cerrno>
#include <cstdio>

#include "engine/ioport.h"
#include "hw/bus/irq.h"
#include "hw/pc/isa_devices.h"
#include "hw/pc/ps2.h"
#include "hw/bus/state_walk.h"
#include "hw/pc/vmport.h"
#include "vmstate/state_section.h"
#include "runtime/main_loop.h"

// Emulates the controller between the guest and the two PS/2 devices, reached through I/O ports or
// a memory window. Command writes act at once or leave a code in pending_command, which the next
// data write consumes. Key and mouse bytes wait in the PS/2 queues; the queues report through
// callbacks that set bits in pending, and kbc_update_lines derives the status bits and both
// interrupt lines from these bits and the mode. Data reads take from the queue that owns the
// output buffer. The lines must be set before the PS/2 devices are created, because creating them
// already calls back.
struct KbdController {
    uint8_t pending_command;   // command whose data byte comes next, 0 none
    uint8_t status;            // KBC_STAT_*
    uint8_t mode;              // the command byte, KBC_MODE_*
    uint8_t pending;           // bit 0 keyboard data, bit 1 mouse data
    Ps2Keyboard *kbd;          // not saved (own section)
    Ps2Mouse *mouse;           // not saved (own section)
    IrqLine *kbd_line;         // ISA line 1
    IrqLine *mouse_line;       // ISA line 12
    phys_addr_t addr_mask;     // memory-mapped variant: bits selecting status/command
};

// After reset the status is 0x08 | 0x10 = 0x18. A waiting keyboard byte makes it 0x19, a waiting
// mouse byte 0x39.
enum {
    KBC_STAT_OBF = 0x01,
    KBC_STAT_SELFTEST = 0x04,
    KBC_STAT_CMD = 0x08,
    KBC_STAT_UNLOCKED = 0x10,
    KBC_STAT_MOUSE_OBF = 0x20,
};
// The guest reads and writes these bits as the command byte: 0x43 means both interrupts on and
// translation on.
enum {
    KBC_MODE_KBD_INT = 0x01,
    KBC_MODE_MOUSE_INT = 0x02,
    KBC_MODE_DISABLE_KBD = 0x10,
    KBC_MODE_DISABLE_MOUSE = 0x20,
    KBC_MODE_TRANSLATE = 0x40,
};
// Both bits can be set at once; the value 3 counts as keyboard data.
enum { KBC_PENDING_KBD = 1, KBC_PENDING_MOUSE = 2 };

// The one controller instance. Both create functions hand it out, so a machine can use just one of
// them.
static KbdController kbc_state;

// ---- Board hooks -------------------------------------------------------------------

static const KbcBoardHooks *kbc_hooks;
// Starts at 1, so the A20 line reads as enabled.
static int kbc_own_a20 = 1;   // used until the board installs its hooks

// The pointer is kept, not the contents, so the hooks must stay alive as long as the controller is
// used.
void kbc_board_hooks_install(const KbcBoardHooks *hooks) { kbc_hooks = hooks; }

// Each hook is optional on its own; without one the level is kept in kbc_own_a20.
static void kbc_set_a20(int level)
{
    if (kbc_hooks && kbc_hooks->set_a20)
        kbc_hooks->set_a20(level);
    else
        kbc_own_a20 = level;
}

static int kbc_a20_state(void)
{
    // Reduced to 0 or 1 because the caller shifts the result into bit 1 of the output port; a
    // larger value would spill into other bits.
    if (kbc_hooks && kbc_hooks->a20_state)
        return kbc_hooks->a20_state() ? 1 : 0;
    return kbc_own_a20;
}

// ---- Lines and queues ----------------------------------------------------------------

// Keyboard data takes precedence: the mouse owns the output buffer only
// when it alone has data.
static void kbc_update_lines(KbdController *s)
{
    int kbd_level = 0, mouse_level = 0;
    // Both buffer bits are rebuilt from pending on each call, so no caller has to clear them.
    s->status &= (uint8_t)~(KBC_STAT_OBF | KBC_STAT_MOUSE_OBF);
    if (s->pending) {
        s->status |= KBC_STAT_OBF;
        if (s->pending == KBC_PENDING_MOUSE) {
            s->status |= KBC_STAT_MOUSE_OBF;
            mouse_level = (s->mode & KBC_MODE_MOUSE_INT) ? 1 : 0;
        } else if ((s->mode & (KBC_MODE_KBD_INT | KBC_MODE_DISABLE_KBD)) == KBC_MODE_KBD_INT) {
            kbd_level = 1;
        }
    }
    // Both lines are driven each time, so the one that lost the output buffer drops.
    irq_line_set(s->kbd_line, kbd_level);
    irq_line_set(s->mouse_line, mouse_level);
}

// Keeps the two sources apart, so that emptying one queue cannot hide data in the other.
static void kbc_set_pending(KbdController *s, int bit, int level)
{
    if (level)
        s->pending |= (uint8_t)bit;
    else
        s->pending &= (uint8_t)~bit;
    kbc_update_lines(s);
}

// Called by the keyboard queue with level 1 when a byte arrives and 0 when the queue is emptied or
// a read pulses the line.
static void kbc_keyboard_pending(void *opaque, int level)
{
    kbc_set_pending((KbdController *)opaque, KBC_PENDING_KBD, level);
}

static void kbc_mouse_pending(void *opaque, int level)
{
    kbc_set_pending((KbdController *)opaque, KBC_PENDING_MOUSE, level);
}

// Controller replies travel the keyboard's queue, behind waiting key bytes.
static void kbc_queue_byte(KbdController *s, int byte) { ps2_enqueue(&s->kbd->common, byte); }

// ---- Register decode ---------------------------------------------------------------

static uint32_t kbc_status_read(void *opaque, uint32_t port)
{
    return ((KbdController *)opaque)->status;
}

// Carries out a command byte. Replies are queued as keyboard data, so the guest reads them from
// the data port and gets the keyboard interrupt if it is enabled.
static void kbc_command_write(void *opaque, uint32_t port, uint32_t value)
{
    KbdController *s = (KbdController *)opaque;
    value &= 0xff;
    switch (value) {
    case 0x20: // read command byte
        kbc_queue_byte(s, s->mode);
        break;
    case 0x60: // write command byte
    case 0xd1: // write output port
    case 0xd2: // write keyboard output buffer
    case 0xd3: // write mouse output buffer
    case 0xd4: // write to mouse
        // Remembered until the next data write. A second command of this group replaces the first;
        // the other commands leave it in place.
        s->pending_command = (uint8_t)value;
        break;
    case 0xa7: // disable mouse
        // No line update is needed: kbc_update_lines does not look at this bit.
        s->mode |= KBC_MODE_DISABLE_MOUSE;
        break;
    case 0xa8: // enable mouse
        s->mode &= (uint8_t)~KBC_MODE_DISABLE_MOUSE;
        break;
    case 0xa9: // mouse interface test
    case 0xab: // keyboard interface test
    case 0xc0: // read input port
        // Zero reports a passed test for the two interface tests.
        kbc_queue_byte(s, 0x00);
        break;
    case 0xaa: // self-test
        s->status |= KBC_STAT_SELFTEST;
        kbc_queue_byte(s, 0x55);
        break;
    case 0xad: // disable keyboard
        s->mode |= KBC_MODE_DISABLE_KBD;
        // The line has to follow at once: a byte may be waiting with its interrupt raised.
        kbc_update_lines(s);
        break;
    case 0xae: // enable keyboard
        s->mode &= (uint8_t)~KBC_MODE_DISABLE_KBD;
        kbc_update_lines(s);
        break;
    case 0xd0: { // read output port
        // Bit 0 is the reset line, which reads as inactive. With A20 on and an empty buffer the
        // result is 0x03; with a keyboard byte waiting it is 0x13. The status is sampled before
        // the reply itself fills the buffer.
        int v = 0x01 | (kbc_a20_state() << 1);
        if (s->status & KBC_STAT_OBF)
            v |= 0x10;
        if (s->status & KBC_STAT_MOUSE_OBF)
            v |= 0x20;
        kbc_queue_byte(s, v);
        break;
    }
    case 0xdd: // A20 off
        kbc_set_a20(0);
        break;
    case 0xdf: // A20 on
        kbc_set_a20(1);
        break;
    case 0xfe: // pulse the reset line
        request_reset();
        break;
    case 0xff: // pulse nothing
        break;
    default:
        fprintf(stderr, "vexa: unsupported keyboard cmd=0x%02x\n", value);
        break;
    }
}

// Uses the same precedence as kbc_update_lines, so the byte returned matches the mouse bit in the
// status. With nothing pending the keyboard queue repeats its last byte.
static uint32_t kbc_data_read(void *opaque, uint32_t port)
{
    KbdController *s = (KbdController *)opaque;
    if (s->pending == KBC_PENDING_MOUSE)
        return (uint32_t)ps2_dequeue(&s->mouse->common);
    return (uint32_t)ps2_dequeue(&s->kbd->common);
}

static void kbc_data_write(void *opaque, uint32_t port, uint32_t value)
{
    KbdController *s = (KbdController *)opaque;
    value &= 0xff;
    uint8_t command = s->pending_command;
    // Cleared before the command runs: one command takes one data byte, and the byte after that
    // goes to the keyboard again.
    s->pending_command = 0;
    switch (command) {
    case 0: // to the keyboard
        ps2_keyboard_command(s->kbd, (int)value);
        break;
    case 0x60: // command byte
        s->mode = (uint8_t)value;
        // Translation is done in the keyboard model, so the bit has to be passed on whenever the
        // command byte changes.
        ps2_set_translation(s->kbd, (value & KBC_MODE_TRANSLATE) != 0);
        kbc_update_lines(s);
        break;
    case 0xd1: // output port: bit 1 A20, bit 0 clear resets
        // A value of 0x03 turns A20 on; 0x02 turns it on and also requests a reset.
        kbc_set_a20((value >> 1) & 1);
        if (!(value & 1))
            request_reset();
        break;
    case 0xd2:
        // The guest's own byte comes back to it as if a key had produced it.
        ps2_enqueue(&s->kbd->common, (int)value);
        break;
    case 0xd3:
        // Comes back as mouse data, with the mouse interrupt if enabled.
        ps2_enqueue(&s->mouse->common, (int)value);
        break;
    case 0xd4: // to the mouse
        ps2_mouse_command(s->mouse, (int)value);
        break;
    default:
        break;
    }
}

// ---- State section -----------------------------------------------------------------

static void kbc_state_walk(StateStream *f, StateDir dir, KbdController *s)
{
    walk_u8(f, dir, &s->pending_command);
    walk_u8(f, dir, &s->status);
    walk_u8(f, dir, &s->mode);
    walk_u8(f, dir, &s->pending);
}

static void kbc_state_save(StateStream *f, void *opaque)
{
    kbc_state_walk(f, STATE_SAVE, (KbdController *)opaque);
}

static int kbc_state_load(StateStream *f, void *opaque, int version)
{
    KbdController *s = (KbdController *)opaque;
    if (version != 3)
        return -EINVAL;
    // Loads into a copy, so a short or invalid stream leaves the running controller untouched. The
    // copy also carries over the pointers and the address mask, which are not in the stream.
    KbdController staged = *s;
    kbc_state_walk(f, STATE_LOAD, &staged);
    if (stream_has_error(f) || (staged.pending & ~(KBC_PENDING_KBD | KBC_PENDING_MOUSE)))
        return -EINVAL;
    *s = staged;
    return 0;
}

// ---- Reset and creation --------------------------------------------------------------

static void kbc_reset_state(void *opaque)
{
    KbdController *s = (KbdController *)opaque;
    // Both interrupts on, translation and disable bits off.
    s->mode = KBC_MODE_KBD_INT | KBC_MODE_MOUSE_INT;
    s->status = KBC_STAT_CMD | KBC_STAT_UNLOCKED;
}

// Must run before kbc_init_devices: the PS/2 queues call back while they are created, and that
// drives the lines stored here.
static void kbc_init_common(KbdController *s, IrqLine *kbd_line, IrqLine *mouse_line)
{
    s->kbd_line = kbd_line;
    s->mouse_line = mouse_line;
    kbc_reset_state(s);
    register_state_section("pckbd", 0, 3, kbc_state_save, kbc_state_load, s);
}

// The mouse has to exist before vmmouse_create, which takes it as an argument.
static void kbc_init_devices(KbdController *s)
{
    s->kbd = ps2_keyboard_create(kbc_keyboard_pending, s);
    s->mouse = ps2_mouse_create(kbc_mouse_pending, s);
    vmmouse_create(s->mouse);
    reset_handler_add(kbc_reset_state, s);
}

KbdController *kbd_controller_create(IrqLine *kbd_line, IrqLine *mouse_line, uint32_t io_base)
{
    KbdController *s = &kbc_state;
    kbc_init_common(s, kbd_line, mouse_line);
    register_ioport_read(io_base, 1, 1, kbc_data_read, s);
    register_ioport_write(io_base, 1, 1, kbc_data_write, s);
    // Status and command share the port four above the data port: a base of 0x60 gives 0x60 and
    // 0x64.
    register_ioport_read(io_base + 4, 1, 1, kbc_status_read, s);
    register_ioport_write(io_base + 4, 1, 1, kbc_command_write, s);
    kbc_init_devices(s);
    return s;
}

// ---- Memory-mapped variant -------------------------------------------------------------

static uint32_t kbc_mmio_read(void *opaque, phys_addr_t addr)
{
    KbdController *s = (KbdController *)opaque;
    // With a mask of 4, offset 4 selects the status and offset 0 the data. The port argument is
    // unused by both handlers, so 0 will do.
    return (addr & s->addr_mask) ? kbc_status_read(s, 0) : kbc_data_read(s, 0);
}

static void kbc_mmio_write(void *opaque, phys_addr_t addr, uint32_t value)
{
    KbdController *s = (KbdController *)opaque;
    if (addr & s->addr_mask)
        kbc_command_write(s, 0, value & 0xff);
    else
        kbc_data_write(s, 0, value & 0xff);
}

KbdController *kbc_mmio_create(IrqLine *kbd_line, IrqLine *mouse_line, phys_addr_t base,
                               uint32_t size, phys_addr_t addr_mask)
{
    KbdController *s = &kbc_state;
    s->addr_mask = addr_mask;
    kbc_init_common(s, kbd_line, mouse_line);
    // All three table entries share one handler, and the write side keeps just the low 8 bits.
    IoMemReadFn *const reads[3] = {kbc_mmio_read, kbc_mmio_read, kbc_mmio_read};
    IoMemWriteFn *const writes[3] = {kbc_mmio_write, kbc_mmio_write, kbc_mmio_write};
    int code = register_io_slot(reads, writes, s);
    map_physical_range(base, size, (uint32_t)code, 0);
    kbc_init_devices(s);
    return s;
}
