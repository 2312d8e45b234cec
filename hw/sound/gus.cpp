// Gravis Ultrasound: the GF1 engine behind its ports, fed by ISA DMA and
// mixed at the pace of its playback voice.
#include "hw/sound/gus.h"

#include "hw/sound/gusemu.h"
#include "engine/ioport.h"
#include "hw/bus/irq.h"
#include "hw/pc/isa_devices.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"

#include <cerrno>
#include <cstring>

// Connects the register engine to the rest of the machine: port handlers forward guest accesses to
// it, the DMA handler moves blocks between guest memory and the card, and the audio callback pulls
// mixed frames. That callback is also the clock, since the engine's timers advance by the frames
// the voice accepted. The engine calls back here to raise or lower the interrupt line and to start
// DMA or sampling. Both sides share one GusCard, so the register offsets named here must agree
// with the engine's own.
enum { GUS_DMA_CHUNK = 4096, GUS_R_IRQ_STATUS = 0x0dc, GUS_R_SAMPLING = 0x13d };

int gus_irq_request(GusCard *s, int n)
{
    irq_line_set(s->irq_lines[s->gus_irq], 1);
    s->irq_count += n;
    return n;
}

void gus_irq_clear(GusCard *s)
{
    // One clear lowers the line however many requests raised it; irq_count is a tally and does not
    // hold the line up.
    irq_line_set(s->irq_lines[s->gus_irq], 0);
    s->irq_count--;
}

void gus_dma_request(GusCard *s) { dma_raise_request(s->gus_dma); }

void gus_sampling_start(GusCard *s)
{
    // gus_sample_silence works out the bytes due from these two fields, so both are set before the
    // request can bring in the DMA handler.
    s->rec_start = vexa_read_clock(virtual_clock);
    s->rec_done = 0;
    dma_raise_request(s->gus_dma);
}

// Sampling into system memory: silence (0x80 when bit 7 makes the data
// unsigned), no faster than the sampling rate, ending its block like a
// transfer with the sampling interrupt. The new position.
static int gus_sample_silence(GusCard *s, int channel, int pos, int len)
{
    uint8_t &ctl = s->regs[GUS_R_SAMPLING];
    // Bits 1 and 2 each double the size of a frame, giving 1, 2 or 4 bytes.
    int frame = ((ctl & 2) ? 2 : 1) * ((ctl & 4) ? 2 : 1);
    // The + 2 keeps the divisor above zero. A rec_rate of 12 gives 617400 / 14 = 44100 frames a
    // second.
    int64_t rate = 9878400 / 16 / ((int64_t)s->rec_rate + 2);
    int64_t elapsed = vexa_read_clock(virtual_clock) - s->rec_start;
    // Time becomes whole frames before it is multiplied by the frame size. After 10 ms at 44100
    // with 4-byte frames, 441 * 4 = 1764 bytes are due, less those already delivered.
    int64_t due = elapsed > 0 ? elapsed * rate / ticks_per_second * frame - s->rec_done : 0;
    uint8_t chunk[GUS_DMA_CHUNK];
    memset(chunk, (ctl & 0x80) ? 0x80 : 0, sizeof chunk);
    while (pos < len && due > 0) {
        int n = len - pos < GUS_DMA_CHUNK ? len - pos : GUS_DMA_CHUNK;
        if (n > due)
            n = (int)due;
        dma_copy_to_guest(channel, chunk, pos, n);
        pos += n;
        due -= n;
        s->rec_done += n;
    }
    // A block that is still short keeps its DMA request up and returns the position reached, so a
    // later call can go on from there.
    if (pos >= len) {
        ctl &= 0xfe;
        if (ctl & 0x20) {
            ctl |= 0x40;
            s->regs[GUS_R_IRQ_STATUS] |= 0x80;
            gus_irq_request(s, 1);
        }
        // Mode bit 0x10 is the DMA controller's auto-initialise: the channel reloads itself, so
        // the request stays raised for the next round.
        if (!(dma_channel_mode(channel) & 0x10))
            dma_drop_request(channel);
    }
    return pos;
}

static uint32_t gus_read_byte(void *opaque, uint32_t port)
{
    return gf1_port_read(static_cast<GusCard *>(opaque), port, 1) & 0xff;
}

static uint32_t gus_read_word(void *opaque, uint32_t port)
{
    return gf1_port_read(static_cast<GusCard *>(opaque), port, 2) & 0xffff;
}

static void gus_write_byte(void *opaque, uint32_t port, uint32_t value)
{
    gf1_port_write(static_cast<GusCard *>(opaque), port, 1, value & 0xff);
}

static void gus_write_word(void *opaque, uint32_t port, uint32_t value)
{
    gf1_port_write(static_cast<GusCard *>(opaque), port, 2, value & 0xffff);
}

// Frames the voice took of n from mix_pos on.
static int gus_send(GusCard *s, int n)
{
    int sent = 0;
    while (n > 0) {
        // A frame is two 16-bit samples, 4 bytes: hence the shifts by 2 and the doubled index.
        int taken = AUD_push_out(s->voice, s->mix_buf + 2 * s->mix_pos, n << 2) >> 2;
        if (taken <= 0)
            break;
        s->mix_pos += taken;
        n -= taken;
        sent += taken;
    }
    return sent;
}

static void gus_voice_cb(void *opaque, int free_bytes)
{
    GusCard *s = static_cast<GusCard *>(opaque);
    int want = free_bytes >> 2;
    int sent = 0;
    bool stalled = false;
    if (s->mix_left > 0 && want > 0) {
        int n = want < s->mix_left ? want : s->mix_left;
        int taken = gus_send(s, n);
        s->mix_left -= taken;
        want -= taken;
        sent += taken;
        stalled = taken < n;
    }
    // After a short take the voice is full, and mixing anew would overwrite frames in mix_buf that
    // are still waiting.
    if (!stalled) {
        // mix_len comes back from a saved state, while mix_cap is the size really allocated, so
        // the smaller one bounds the mix.
        int cap = s->mix_len < s->mix_cap ? s->mix_len : s->mix_cap;
        if (want > cap)
            want = cap;
        if (want > 0) {
            gf1_mix_voices(s, s->mix_buf, want);
            s->mix_pos = 0;
            int taken = gus_send(s, want);
            sent += taken;
            // With 1000 frames mixed and 600 taken, mix_pos is 600 and mix_left 400, where the
            // next callback resumes.
            s->mix_left = want - taken;
        } else {
            s->mix_left = 0;
        }
    }
    // Frames become microseconds: 441 at 44100 are 10000. The 64-bit product matters from 2148
    // frames on.
    gf1_timers_advance(s, (uint32_t)((int64_t)sent * 1000000 / s->mix_rate));
}

static int gus_dma_cb(void *opaque, int channel, int pos, int len)
{
    GusCard *s = static_cast<GusCard *>(opaque);
    uint8_t chunk[GUS_DMA_CHUNK];
    // Recording is served only while no sample memory transfer is enabled; with both bits set the
    // transfer wins.
    if ((s->regs[GUS_R_SAMPLING] & 1) && !(s->regs[0x11d] & 1))
        return gus_sample_silence(s, channel, pos, len);
    bool to_system = s->regs[0x11d] & 2;
    while (pos < len) {
        int n = len - pos < GUS_DMA_CHUNK ? len - pos : GUS_DMA_CHUNK;
        if (!to_system)
            dma_copy_from_guest(channel, chunk, pos, n);
        // The last argument marks the block's final chunk: 10000 bytes go as 4096, 4096 and 1808,
        // and only the third ends the transfer.
        gf1_dma_transfer(s, chunk, n, pos + n >= len);
        if (to_system)
            dma_copy_to_guest(channel, chunk, pos, n);
        pos += n;
    }
    if (!(dma_channel_mode(channel) & 0x10))
        dma_drop_request(channel);
    return len;
}

static void gus_state_walk(StateStream *f, GusCard *s, StateDir dir)
{
    // One walk serves saving and loading, so the order of fields cannot differ between them; that
    // order is the format.
    int32_t *ints[] = {&s->mix_pos, &s->mix_left, &s->frame_shift, &s->irq_count, &s->mix_len};
    for (int32_t *v : ints)
        walk_i32(f, dir, v);
    walk_i64(f, dir, &s->last_ticks);
    walk_bytes(f, dir, s->onboard, GUS_ONBOARD_BYTES);
}

static void gus_save(StateStream *f, void *opaque)
{
    gus_state_walk(f, static_cast<GusCard *>(opaque), STATE_SAVE);
}

// The first send reads mix_left frames from mix_pos: both must lie in mix_buf.
static int gus_load(StateStream *f, void *opaque, int version)
{
    GusCard *s = static_cast<GusCard *>(opaque);
    if (version != 2)
        return -EINVAL;
    // Loading goes into a scratch copy, on the heap because a card contains its whole sample
    // memory. A rejected state leaves the running card as it was.
    GusCard *n = mem_new_zeroed<GusCard>();
    *n = *s;
    gus_state_walk(f, n, STATE_LOAD);
    // mix_left is compared with the room after mix_pos, not added to it, so large values cannot
    // overflow the test.
    bool ok = n->frame_shift == 2 && n->mix_pos >= 0 && n->mix_left >= 0 &&
              n->mix_pos <= s->mix_cap && n->mix_left <= s->mix_cap - n->mix_pos;
    if (ok) {
        *s = *n;
        gf1_card_init(s);
    }
    mem_free(n);
    return ok ? 0 : -EINVAL;
}

int gus_setup(IrqLine **isa_lines)
{
    GusCard *s = mem_new_zeroed<GusCard>();
    gf1_card_init(s);
    s->irq_lines = isa_lines;
    s->gus_irq = 7;
    s->gus_dma = 3;
    s->mix_rate = 44100;
    AUD_attach_card("gus", &s->card);
    VoiceSettings as = {44100, 2, AUD_FMT_S16, 0};
    s->voice = AUD_open_out(&s->card, nullptr, "gus", s, gus_voice_cb, &as);
    // This comes before the port, DMA and state registrations, so a failure leaves no handler
    // holding the freed card.
    if (!s->voice) {
        AUD_detach_card(&s->card);
        mem_free(s);
        return -1;
    }
    s->frame_shift = 2;
    s->mix_len = AUD_out_buffer_bytes(s->voice) >> 2;
    s->mix_cap = s->mix_len;
    s->mix_buf = mem_new_zeroed<int16_t>((size_t)s->mix_cap * 2 + 2);
    // The engine masks out the second hex digit, so 0x240 arrives there as 0x200 and 0x340 as
    // 0x300.
    register_ioport_write(0x240, 1, 1, gus_write_byte, s);
    register_ioport_write(0x240, 1, 2, gus_write_word, s);
    register_ioport_read(0x300, 1, 1, gus_read_byte, s);
    register_ioport_read(0x300, 1, 2, gus_read_word, s);
    register_ioport_read(0x246, 10, 1, gus_read_byte, s);
    register_ioport_read(0x246, 10, 2, gus_read_word, s);
    register_ioport_write(0x246, 10, 1, gus_write_byte, s);
    register_ioport_write(0x246, 10, 2, gus_write_word, s);
    register_ioport_read(0x340, 8, 1, gus_read_byte, s);
    register_ioport_read(0x340, 8, 2, gus_read_word, s);
    register_ioport_write(0x340, 8, 1, gus_write_byte, s);
    register_ioport_write(0x340, 8, 2, gus_write_word, s);
    dma_set_channel_handler(s->gus_dma, gus_dma_cb, s);
    // Playback starts once mix_buf exists, since the callback mixes into it.
    AUD_activate_out(s->voice, 1);
    register_state_section("gus", 0, 2, gus_save, gus_load, s);
    return 0;
}
