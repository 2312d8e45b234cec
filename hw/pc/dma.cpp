// i8237 DMA controller pair of the PC: 8-bit channels 0-3, 16-bit channels 4-7.
//
// The controller moves no data itself: a device installs a transfer handler
// for its channel and raises the channel's request; while the channel is
// unmasked and requesting, every pass calls the handler, which copies what it
// likes through dma_copy_* and returns the new position.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/ioport.h"
#include "hw/pc/isa_devices.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/bh.h"
#include "runtime/main_loop.h"

struct IsaDmaChannel {
    int32_t current_address;    // base address << shift, set on a high-byte write
    int32_t current_position;   // bytes done since the restart
    uint16_t base_address;      // words on controller 1
    uint16_t base_count;        // count - 1, words on controller 1
    uint8_t mode;               // bit 5: address decrement
    uint8_t page;               // address bits 16-23
    uint8_t high_page;          // bits 0-6: address bits 24-30
    uint8_t ack;                // saved only
    uint8_t eop;                // saved only
    DmaTransferHandler *handler;   // not saved
    void *opaque;                  // not saved
};

struct IsaDmaController {
    uint8_t status;     // bits 0-3 terminal count, 4-7 request
    uint8_t command;    // 0 or 0x04
    uint8_t mask;       // bit n masks channel n
    uint8_t flip_flop;  // 0 low byte next, 1 high byte
    int32_t shift;      // 0 controller 0, 1 controller 1
    IsaDmaChannel ch[4];
};

enum { DMA_MODE_DECREMENT = 0x20 };

static IsaDmaController dma_ctrl[2];
static BottomHalf *dma_bh;        // not saved
static int dma_pass_running;      // a pass is on the stack: re-entry only reschedules

static const int page_offset_channel[8] = {-1, 2, 3, 1, -1, -1, -1, 0};

static void dma_run_channels(void);

static IsaDmaController *ctrl_of(int channel) { return &dma_ctrl[(channel >> 2) & 1]; }
static IsaDmaChannel *chan_of(int channel) { return &ctrl_of(channel)->ch[channel & 3]; }

static int dma_unregistered_handler(void *opaque, int channel, int position, int length)
{
    fprintf(stderr, "dma: unregistered DMA channel used nchan=%d dma_pos=%d dma_len=%d\n", channel,
            position, length);
    return position;
}

// ---- Register decode ---------------------------------------------------------------

static uint32_t dma_channel_port_read(void *opaque, uint32_t port)
{
    IsaDmaController *d = (IsaDmaController *)opaque;
    int reg = (int)((port >> d->shift) & 0x0f);
    IsaDmaChannel *c = &d->ch[(reg >> 1) & 3];
    int32_t value;
    switch (reg & 1) {
    case 0: // current address
        value = c->current_address +
                c->current_position * ((c->mode & DMA_MODE_DECREMENT) ? -1 : 1);
        break;
    default: // remaining count
        value = ((int32_t)c->base_count << d->shift) - c->current_position;
        break;
    }
    int ff = d->flip_flop;
    d->flip_flop ^= 1;
    return ((uint32_t)value >> (d->shift + 8 * ff)) & 0xff;
}

static void dma_channel_port_write(void *opaque, uint32_t port, uint32_t value)
{
    IsaDmaController *d = (IsaDmaController *)opaque;
    int reg = (int)((port >> d->shift) & 0x0f);
    IsaDmaChannel *c = &d->ch[(reg >> 1) & 3];
    uint16_t *field = (reg & 1) ? &c->base_count : &c->base_address;
    if (d->flip_flop) {
        *field = (uint16_t)((*field & 0x00ff) | (value & 0xff) << 8);
        c->current_address = (int32_t)c->base_address << d->shift;
        c->current_position = 0;
    } else {
        *field = (uint16_t)((*field & 0xff00) | (value & 0xff));
    }
    d->flip_flop ^= 1;
}

static void dma_master_clear(IsaDmaController *d)
{
    d->flip_flop = 0;
    d->mask = 0xff;
    d->status = 0;
    d->command = 0;
}

static void dma_control_port_write(void *opaque, uint32_t port, uint32_t value)
{
    IsaDmaController *d = (IsaDmaController *)opaque;
    int reg = (int)((port >> d->shift) & 0x0f);
    int ch = (int)(value & 3);
    value &= 0xff;
    switch (reg) {
    case 8: // command
        if (value && (value & 0xfb)) {
            fprintf(stderr, "dma: command %#x not supported\n", value);
            return;
        }
        d->command = (uint8_t)value;
        return;
    case 9: // request
        if (value & 4)
            d->status |= (uint8_t)(1 << (ch + 4));
        else
            d->status &= (uint8_t)~(1 << (ch + 4));
        d->status &= (uint8_t)~(1 << ch);
        break;
    case 10: // single mask
        if (value & 4)
            d->mask |= (uint8_t)(1 << ch);
        else
            d->mask &= (uint8_t)~(1 << ch);
        break;
    case 11: // mode
        d->ch[ch].mode = (uint8_t)value;
        return;
    case 12: // clear flip-flop
        d->flip_flop = 0;
        return;
    case 13: // master clear
        dma_master_clear(d);
        return;
    case 14: // clear mask
        d->mask = 0;
        break;
    case 15: // all mask
        d->mask = (uint8_t)value;
        break;
    default:
        return;
    }
    dma_run_channels();
}

static uint32_t dma_control_port_read(void *opaque, uint32_t port)
{
    IsaDmaController *d = (IsaDmaController *)opaque;
    int reg = (int)((port >> d->shift) & 0x0f);
    switch (reg) {
    case 8: { // status; reading clears the terminal counts
        uint8_t v = d->status;
        d->status &= 0xf0;
        return v;
    }
    case 15: // all mask
        return d->mask;
    default:
        return 0;
    }
}

static void dma_page_write(void *opaque, uint32_t port, uint32_t value)
{
    int ch = page_offset_channel[port & 7];
    if (ch >= 0)
        ((IsaDmaController *)opaque)->ch[ch].page = (uint8_t)value;
}

static uint32_t dma_page_read(void *opaque, uint32_t port)
{
    int ch = page_offset_channel[port & 7];
    return ch >= 0 ? ((IsaDmaController *)opaque)->ch[ch].page : 0xff;
}

static void dma_high_page_write(void *opaque, uint32_t port, uint32_t value)
{
    int ch = page_offset_channel[port & 7];
    if (ch >= 0)
        ((IsaDmaController *)opaque)->ch[ch].high_page = (uint8_t)value;
}

static uint32_t dma_high_page_read(void *opaque, uint32_t port)
{
    int ch = page_offset_channel[port & 7];
    return ch >= 0 ? ((IsaDmaController *)opaque)->ch[ch].high_page : 0xff;
}

// ---- Transfers ---------------------------------------------------------------------

// A handler may raise or drop requests, which asks for another pass from
// inside this one. Running that pass nested would let a handler that re-raises
// its own channel recurse without bound; instead the nested call returns and
// the bottom half scheduled below runs the next pass.
static void dma_run_channels(void)
{
    if (dma_pass_running)
        return;
    dma_pass_running = 1;
    int ran = 0;
    for (int c = 0; c < 2; c++) {
        IsaDmaController *d = &dma_ctrl[c];
        for (int i = 0; i < 4; i++) {
            if ((d->mask & (1 << i)) || !(d->status & (1 << (i + 4))))
                continue;
            IsaDmaChannel *ch = &d->ch[i];
            int length = ((int)ch->base_count + 1) << d->shift;
            ch->current_position = ch->handler(ch->opaque, c * 4 + i, ch->current_position, length);
            ran = 1;
        }
    }
    dma_pass_running = 0;
    if (ran && dma_bh)
        bottom_half_schedule_idle(dma_bh);
}

static void dma_bottom_half_run(void *opaque) { dma_run_channels(); }

static phys_addr_t dma_guest_address(int channel)
{
    IsaDmaChannel *c = chan_of(channel);
    uint32_t a = ((uint32_t)(c->high_page & 0x7f) << 24) | ((uint32_t)c->page << 16) |
                 (uint32_t)c->current_address;
    return a;
}

static void dma_copy(int channel, uint8_t *buf, int position, int len, int is_write)
{
    IsaDmaChannel *c = chan_of(channel);
    phys_addr_t a = dma_guest_address(channel);
    if (!(c->mode & DMA_MODE_DECREMENT)) {
        phys_memory_access(a + (phys_addr_t)position, buf, len, is_write);
        return;
    }
    // Decrement: buffer byte k is guest byte A - position - 1 - k. The block
    // goes through a bounce buffer so the device's buffer is left as it was.
    phys_addr_t top = a - (phys_addr_t)position;
    uint8_t bounce[256];
    for (int done = 0; done < len;) {
        int n = len - done < (int)sizeof(bounce) ? len - done : (int)sizeof(bounce);
        phys_addr_t low = top - (phys_addr_t)(done + n);
        if (is_write) {
            for (int k = 0; k < n; k++)
                bounce[n - 1 - k] = buf[done + k];
            phys_memory_access(low, bounce, n, 1);
        } else {
            phys_memory_access(low, bounce, n, 0);
            for (int k = 0; k < n; k++)
                buf[done + k] = bounce[n - 1 - k];
        }
        done += n;
    }
}

int dma_copy_to_guest(int channel, const void *buf, int position, int len)
{
    if (len > 0)
        dma_copy(channel, (uint8_t *)buf, position, len, 1);
    return len;
}

int dma_copy_from_guest(int channel, void *buf, int position, int len)
{
    if (len > 0)
        dma_copy(channel, (uint8_t *)buf, position, len, 0);
    return len;
}

// ---- Device API --------------------------------------------------------------------

int dma_channel_mode(int channel) { return chan_of(channel)->mode; }

void dma_set_channel_handler(int channel, DmaTransferHandler *handler, void *opaque)
{
    IsaDmaChannel *c = chan_of(channel);
    c->handler = handler ? handler : dma_unregistered_handler;
    c->opaque = opaque;
}

void dma_raise_request(int channel)
{
    ctrl_of(channel)->status |= (uint8_t)(1 << ((channel & 3) + 4));
    dma_run_channels();
}

void dma_drop_request(int channel)
{
    ctrl_of(channel)->status &= (uint8_t)~(1 << ((channel & 3) + 4));
    dma_run_channels();
}

void dma_request_run(int channel)
{
    engine_request_exit(engine_executing_cpu());
}

// ---- State section -----------------------------------------------------------------

static void dma_state_walk(StateStream *f, StateDir dir, IsaDmaController *d)
{
    walk_u8(f, dir, &d->command);
    walk_u8(f, dir, &d->mask);
    walk_u8(f, dir, &d->flip_flop);
    walk_i32(f, dir, &d->shift);
    for (int i = 0; i < 4; i++) {
        IsaDmaChannel *c = &d->ch[i];
        walk_i32(f, dir, &c->current_address);
        walk_i32(f, dir, &c->current_position);
        walk_u16(f, dir, &c->base_address);
        walk_u16(f, dir, &c->base_count);
        walk_u8(f, dir, &c->mode);
        walk_u8(f, dir, &c->page);
        walk_u8(f, dir, &c->high_page);
        walk_u8(f, dir, &c->ack);
        walk_u8(f, dir, &c->eop);
    }
}

static void dma_state_save(StateStream *f, void *opaque)
{
    dma_state_walk(f, STATE_SAVE, (IsaDmaController *)opaque);
}

// The register shift decides the port decode, so a stream may not change it.
static int dma_state_load(StateStream *f, void *opaque, int version)
{
    IsaDmaController *d = (IsaDmaController *)opaque;
    if (version != 1)
        return -EINVAL;
    IsaDmaController staged = *d;
    dma_state_walk(f, STATE_LOAD, &staged);
    if (stream_has_error(f) || staged.shift != d->shift || staged.flip_flop > 1)
        return -EINVAL;
    *d = staged;
    dma_run_channels();
    return 0;
}

// ---- Reset and creation --------------------------------------------------------------

static void dma_controller_reset(void *opaque) { dma_master_clear((IsaDmaController *)opaque); }

static void dma_controller_init(IsaDmaController *d, uint32_t base, int shift, uint32_t page_base,
                                int high_page_base)
{
    static const int page_offsets[4] = {1, 2, 3, 7};
    d->shift = shift;
    for (uint32_t i = 0; i < 8; i++) {
        register_ioport_write(base + (i << shift), 1, 1, dma_channel_port_write, d);
        register_ioport_read(base + (i << shift), 1, 1, dma_channel_port_read, d);
    }
    for (int off : page_offsets) {
        register_ioport_write(page_base + off, 1, 1, dma_page_write, d);
        register_ioport_read(page_base + off, 1, 1, dma_page_read, d);
        if (high_page_base >= 0) {
            register_ioport_write((uint32_t)high_page_base + off, 1, 1, dma_high_page_write, d);
            register_ioport_read((uint32_t)high_page_base + off, 1, 1, dma_high_page_read, d);
        }
    }
    for (uint32_t i = 0; i < 8; i++) {
        register_ioport_write(base + ((i + 8) << shift), 1, 1, dma_control_port_write, d);
        register_ioport_read(base + ((i + 8) << shift), 1, 1, dma_control_port_read, d);
    }
    reset_handler_add(dma_controller_reset, d);
    dma_master_clear(d);
    for (int i = 0; i < 4; i++)
        d->ch[i].handler = dma_unregistered_handler;
}

void dma_controllers_create(int high_page)
{
    static bool created;
    if (created)
        return;
    created = true;
    dma_controller_init(&dma_ctrl[0], 0x00, 0, 0x80, high_page ? 0x480 : -1);
    dma_controller_init(&dma_ctrl[1], 0xc0, 1, 0x88, high_page ? 0x488 : -1);
    register_state_section("dma", 0, 1, dma_state_save, dma_state_load, &dma_ctrl[0]);
    register_state_section("dma", 1, 1, dma_state_save, dma_state_load, &dma_ctrl[1]);
    dma_bh = bottom_half_new(dma_bottom_half_run, nullptr);
}
