// Intel 82801AA AC97 controller with one codec: a mixer window and three
// bus-master engines (PCM in, PCM out, mic in) over descriptor rings in guest
// memory, each paced by its voice.
#include "hw/sound/ac97.h"

#include "audio/audio.h"
#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/pci.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

#include <cerrno>
#include <cstring>

// Moves sound between buffers in guest memory and host voices. Mixer writes set the rates and
// reopen voices; ac_write_cr and ac_write_lvi start or resume an engine by loading a descriptor.
// From then on the voice callbacks enter ac_transfer, and ac_transfer_run and ac_move work through
// the descriptors until the voice, the byte count or the ring runs out. Finished buffers report
// through ac_update_status, which keeps the event bits and drives the interrupt line. PCM out is
// also held to a byte budget taken from the virtual clock, and some register reads move data first
// so that the guest sees a current position.
enum { AC_PI, AC_PO, AC_MC, AC_ENGINES };
enum { AC_RING = 32, AC_CHUNK = 4096, AC_FILL = 128, AC_SAVE_VERSION = 2 };

// SR_ bits live in eng_status, CR_ bits in eng_control and DESC_ bits in the second descriptor
// word. SR_EVENTS groups the status bits that the guest clears by writing ones; SR_DCH and SR_CELV
// are changed by the engine code alone.
enum {
    SR_DCH = 0x01, SR_CELV = 0x02, SR_LVBCI = 0x04, SR_BCIS = 0x08, SR_FIFOE = 0x10,
    SR_EVENTS = SR_LVBCI | SR_BCIS | SR_FIFOE,
    CR_RPBM = 0x01, CR_RR = 0x02, CR_LVBIE = 0x04, CR_FEIE = 0x08, CR_IOCE = 0x10,
    DESC_BUP = 1 << 30, DESC_IOC = 1u << 31,
    GS_CODEC_READY = 0x100,
};

// Codec registers.
enum {
    AC_RESET = 0x00, AC_POWERDOWN = 0x26, AC_EXT_ID = 0x28, AC_EXT_CTRL = 0x2A,
    AC_FRONT_RATE = 0x2C, AC_ADC_RATE = 0x32, AC_MIC_RATE = 0x34, AC_VENDOR1 = 0x7C, AC_VENDOR2 = 0x7E,
    EXT_VRA = 0x1, EXT_VRM = 0x8,
};

// Guest-visible registers of one engine together with its cached descriptor. left_samples counts
// 16-bit samples, so the bytes still to move are twice that, and buf_addr advances with each
// transfer instead of staying at the buffer's start.
struct Ac97Engine {
    uint32_t ring_addr;
    uint8_t cur_index;
    uint8_t last_valid;
    uint16_t eng_status;
    uint16_t left_samples;
    uint8_t next_index;
    uint8_t eng_control;
    // Zero after an engine reset, which makes ac_transfer_run fetch before it trusts the cached
    // descriptor fields.
    int32_t desc_loaded;
    uint32_t buf_addr;
    uint32_t desc_word;
};

// State of the whole card. ac_map and ac97_setup cast a PciFunction pointer straight to this type,
// which works only while pci sits at offset zero.
struct Ac97Card {
    PciFunction pci;         // must stay first
    AudioCard card;
    uint32_t global_control;
    uint32_t global_status;
    // Set by a read of BM_CAS and cleared by any access to the mixer window.
    uint32_t codec_sem;
    // The last four bytes PCM out sent, first byte in the low bits; ac_fill_in repeats them on
    // underrun when the descriptor asked for it.
    uint32_t last_frame;
    Ac97Engine engines[AC_ENGINES];
    uint8_t codec_regs[256];
    CardVoiceIn *pcm_in, *mic_in;
    CardVoiceOut *pcm_out;
    int bad_rate[AC_ENGINES];
    uint8_t fill_buf[AC_FILL];
    // Port bases by region, 0 for the mixer and 1 for the bus-master registers; the handlers
    // subtract them to get a register offset.
    uint32_t window_base[2];
    int fill_state;          // bit 0 fill_buf filled, bit 1 repeat the last frame
    // PCM out takes no more than its rate allows since it started, so a
    // driver timing its first buffers sees the codec's clock. Not saved: a
    // load starts the count again.
    int64_t po_start;        // virtual time of the start, 0 when not counting
    int64_t po_sent;         // bytes sent since
};

// Each engine's bit in global_status, indexed by AC_PI, AC_PO and AC_MC.
static const uint32_t engine_irq_bit[AC_ENGINES] = {0x20, 0x40, 0x80};

// Registers are kept as low byte then high byte, so the saved array does not depend on the host's
// byte order. Both bytes are touched, so reg must not exceed 254.
static uint16_t codec_get(Ac97Card *s, uint32_t reg) { return (uint16_t)(s->codec_regs[reg] | s->codec_regs[reg + 1] << 8); }
static void codec_set(Ac97Card *s, uint32_t reg, uint16_t v)
{
    s->codec_regs[reg] = (uint8_t)v;
    s->codec_regs[reg + 1] = (uint8_t)(v >> 8);
}

// Declared early because ac_open_voice hands these callbacks to the audio layer, while their
// bodies need ac_transfer.
static void ac97_pi_cb(void *opaque, int avail);
static void ac97_po_cb(void *opaque, int free_bytes);
static void ac97_mc_cb(void *opaque, int avail);

// PCM out counts its rate's worth of bytes from now.
static void ac_po_restart(Ac97Card *s)
{
    int64_t now = vexa_read_clock(virtual_clock);
    // Zero in po_start means no count is running, so a clock that reads exactly 0 is stored as 1.
    s->po_start = now ? now : 1;
    s->po_sent = 0;
}

// ---- Voices ------------------------------------------------------------------------

static void ac_open_voice(Ac97Card *s, int i, int rate)
{
    // Two channels of 16 bits make a frame of four bytes, the factor ac_po_allowance uses to turn
    // a rate into bytes.
    VoiceSettings as = {rate, 2, AUD_FMT_S16, 0};
    if (rate > 0) {
        s->bad_rate[i] = 0;
        switch (i) {
        case AC_PI: s->pcm_in = AUD_open_in(&s->card, s->pcm_in, "ac97.pi", s, ac97_pi_cb, &as); break;
        case AC_PO:
            s->pcm_out = AUD_open_out(&s->card, s->pcm_out, "ac97.po", s, ac97_po_cb, &as);
            // Bytes counted at the old rate would distort the allowance at the new one, so the
            // count begins again with each open.
            ac_po_restart(s);
            break;
        case AC_MC: s->mic_in = AUD_open_in(&s->card, s->mic_in, "ac97.mc", s, ac97_mc_cb, &as); break;
        }
        return;
    }
    s->bad_rate[i] = rate;
    switch (i) {
    case AC_PI: AUD_close_in(&s->card, s->pcm_in); s->pcm_in = nullptr; break;
    // The pointer is cleared with the close because ac_po_catch_up tests it before moving data.
    case AC_PO: AUD_close_out(&s->card, s->pcm_out); s->pcm_out = nullptr; break;
    case AC_MC: AUD_close_in(&s->card, s->mic_in); s->mic_in = nullptr; break;
    }
}

static void ac_activate(Ac97Card *s, int i, int on)
{
    switch (i) {
    case AC_PI: AUD_activate_in(s->pcm_in, on); break;
    case AC_PO: AUD_activate_out(s->pcm_out, on); break;
    case AC_MC: AUD_activate_in(s->mic_in, on); break;
    }
}

// Reopens the three voices at the rates held in the codec registers, so those registers must
// already be in place; ac_mixer_reset and ac_load both fill them first.
static void ac_reset_voices(Ac97Card *s, const uint8_t active[AC_ENGINES])
{
    static const uint32_t rate_reg[AC_ENGINES] = {AC_ADC_RATE, AC_FRONT_RATE, AC_MIC_RATE};
    for (int i = 0; i < AC_ENGINES; i++) {
        ac_open_voice(s, i, codec_get(s, rate_reg[i]));
        ac_activate(s, i, active[i]);
    }
}

// ---- Engines ------------------------------------------------------------------------

static void ac_update_status(Ac97Card *s, Ac97Engine *e, int i, uint32_t n)
{
    // Only a change in the event bits can touch the interrupt. A change that leaves a bit whose
    // enable is set raises it, and a change to no events lowers it. With CR_IOCE set, going from 0
    // to SR_BCIS raises; clearing that bit later lowers. SR_FIFOE on its own raises nothing.
    uint32_t old = e->eng_status & SR_EVENTS, now = n & SR_EVENTS;
    int event = 0;   // 1 raise, -1 lower
    if (old != now) {
        if (!now)
            event = -1;
        else if (((now & SR_LVBCI) && (e->eng_control & CR_LVBIE)) || ((now & SR_BCIS) && (e->eng_control & CR_IOCE)))
            event = 1;
    }
    e->eng_status = (uint16_t)n;
    if (event > 0) {
        s->global_status |= engine_irq_bit[i];
        irq_line_set(s->pci.irq[0], 1);
    } else if (event < 0) {
        s->global_status &= ~engine_irq_bit[i];
        irq_line_set(s->pci.irq[0], 0);
    }
}

// Loads the descriptor at cur_index into the engine. Entries are eight bytes, so index 3 of a ring
// at 0x1000 is read from 0x1018. The first word is the buffer address with its low two bits
// dropped; the second holds the sample count in its low 16 bits and the flags at the top.
static void ac_fetch(Ac97Engine *e)
{
    uint8_t d[8];
    phys_memory_access(e->ring_addr + e->cur_index * 8u, d, 8, 0);
    // Assembled byte by byte, so the little-endian layout in guest memory reads the same on any
    // host.
    uint32_t w0 = (uint32_t)d[0] | d[1] << 8 | d[2] << 16 | (uint32_t)d[3] << 24;
    uint32_t w1 = (uint32_t)d[4] | d[5] << 8 | d[6] << 16 | (uint32_t)d[7] << 24;
    e->buf_addr = w0 & ~3u;
    e->desc_word = w1;
    e->desc_loaded = 1;
    e->left_samples = (uint16_t)(w1 & 0xFFFF);
}

// Steps to the prefetched index and wraps the one after it: with next_index 31, cur_index becomes
// 31 and next_index 0. It replaces desc_word, so flags of the finished descriptor must be tested
// before the call.
static void ac_advance(Ac97Engine *e)
{
    e->cur_index = e->next_index;
    e->next_index = (uint8_t)((e->next_index + 1) % AC_RING);
    ac_fetch(e);
}

static void ac_engine_reset(Ac97Card *s, int i)
{
    Ac97Engine *e = &s->engines[i];
    e->ring_addr = 0;
    e->cur_index = e->last_valid = 0;
    // Going through ac_update_status rather than a plain store also drops the interrupt if an
    // event was pending.
    ac_update_status(s, e, i, SR_DCH);
    e->left_samples = 0;
    e->next_index = 0;
    // The interrupt enables survive an engine reset; the run bit does not.
    e->eng_control &= CR_LVBIE | CR_FEIE | CR_IOCE;
    e->desc_loaded = 0;
    ac_activate(s, i, 0);
    memset(s->fill_buf, 0, sizeof s->fill_buf);
}

// A new last valid index can wake an engine that ran off the end of its list. Halted at index 5
// with the run bit still set, a write of 8 loads descriptor 6 and play goes on until 8. Without
// the run bit the index is just stored. Values wrap at 32, so 33 is kept as 1.
static void ac_write_lvi(Ac97Card *s, int i, uint32_t v)
{
    Ac97Engine *e = &s->engines[i];
    if ((e->eng_control & CR_RPBM) && (e->eng_status & SR_DCH)) {
        e->eng_status &= (uint16_t)~(SR_DCH | SR_CELV);
        ac_advance(e);
    }
    e->last_valid = (uint8_t)(v % AC_RING);
}

static void ac_write_cr(Ac97Card *s, int i, uint32_t v)
{
    Ac97Engine *e = &s->engines[i];
    // The reset bit wins: the other bits of the same write are ignored.
    if (v & CR_RR) {
        ac_engine_reset(s, i);
        return;
    }
    e->eng_control = (uint8_t)(v & 0x1F);
    // Stopping halts the engine but leaves the indexes and the cached descriptor as they are.
    if (!(e->eng_control & CR_RPBM)) {
        ac_activate(s, i, 0);
        e->eng_status |= SR_DCH;
    } else {
        // Starting takes the descriptor at next_index, which after a reset is entry 0. The fetch
        // comes before the voice is activated, so the first callback already finds a loaded
        // buffer.
        ac_advance(e);
        e->eng_status &= (uint16_t)~SR_DCH;
        ac_activate(s, i, 1);
        if (i == AC_PO)
            ac_po_restart(s);
    }
}

// Event bits are cleared by writing ones: a status of 0x0C written with 0x08 becomes 0x04. The two
// lowest bits cannot be changed from here, and bits above the low five are or-ed in.
static void ac_write_sr(Ac97Card *s, int i, uint32_t v)
{
    Ac97Engine *e = &s->engines[i];
    e->eng_status |= (uint16_t)(v & ~0x1Fu);
    // Clearing the last event this way is how the guest acknowledges, since ac_update_status then
    // lowers the line.
    ac_update_status(s, e, i, e->eng_status & ~(v & SR_EVENTS));
}

// The bytes PCM out may still send now: its rate's worth since it started,
// less what went. A count that lags by more than a quarter second (the
// voice stalled, or a load) or never started starts again.
static int ac_po_allowance(Ac97Card *s)
{
    int64_t now = vexa_read_clock(virtual_clock);
    // A frame is four bytes, so 48000 Hz gives 192000 bytes a second.
    int64_t rate = codec_get(s, AC_FRONT_RATE), per_second = rate * 4;
    if (s->po_start && now >= s->po_start) {
        int64_t elapsed = now - s->po_start;
        // Rebased every minute: the product below stays far from overflow.
        if (elapsed >= 60 * ticks_per_second) {
            // Start time and sent bytes move back by the same minute, which leaves the difference
            // between due and sent unchanged.
            s->po_start += 60 * ticks_per_second;
            s->po_sent -= 60 * per_second;
            elapsed -= 60 * ticks_per_second;
        }
        // At 48000 Hz, 10 ms after the start gives 480 frames or 1920 bytes, less what was sent.
        // Dividing before the multiplication by four keeps the earned amount to whole frames.
        int64_t due = elapsed * rate / ticks_per_second * 4 - s->po_sent;
        if (due <= per_second / 4)
            return due > 0 ? (int)due : 0;
    }
    // Nothing may be sent on the call that restarts the count; the budget grows from this moment.
    ac_po_restart(s);
    return 0;
}

// Underrun of a running PCM out engine: silence, or the last frame again.
static int ac_fill_in(Ac97Card *s, int n)
{
    // The buffer is built once per underrun and bit 0 remembers that. ac_transfer_run rewrites
    // fill_state when a list ends, which forces a rebuild from the newest last_frame.
    if (!(s->fill_state & 1)) {
        if (s->fill_state & 2) {
            // 128 bytes hold 32 copies of the four-byte frame, low byte first, as ac_move packed
            // it.
            for (int k = 0; k < AC_FILL; k += 4)
                for (int b = 0; b < 4; b++)
                    s->fill_buf[k + b] = (uint8_t)(s->last_frame >> (8 * b));
        } else {
            memset(s->fill_buf, 0, sizeof s->fill_buf);
        }
        s->fill_state |= 1;
    }
    int sent = 0;
    while (n > sent) {
        int chunk = n - sent < AC_FILL ? n - sent : AC_FILL;
        int done = AUD_push_out(s->pcm_out, s->fill_buf, chunk);
        if (done <= 0)
            break;
        sent += done;
    }
    // The filler counts as sent bytes, so ac_transfer charges it against the allowance like real
    // data.
    return sent;
}

// Moves up to want bytes of the current descriptor; sets *stop when the
// voice took or gave less than asked.
static int ac_move(Ac97Card *s, int i, Ac97Engine *e, int want, bool *stop)
{
    uint8_t tmp[AC_CHUNK];
    // A local cursor; ac_transfer_run advances the engine's own buf_addr by the returned count.
    uint32_t addr = e->buf_addr;
    int moved = 0, last_len = 0;
    while (want > 0) {
        int chunk = want < AC_CHUNK ? want : AC_CHUNK;
        int done;
        if (i == AC_PO) {
            // The voice may take just part of a chunk, so each round reads guest memory again from
            // the first byte not yet taken.
            phys_memory_access(addr, tmp, chunk, 0);
            done = AUD_push_out(s->pcm_out, tmp, chunk);
        } else {
            // For recording, just the bytes the voice delivered are written to the guest, leaving
            // the rest of its buffer untouched.
            done = AUD_pull_in(i == AC_PI ? s->pcm_in : s->mic_in, tmp, chunk);
            if (done > 0)
                phys_memory_access(addr, tmp, done, 1);
        }
        if (done <= 0) {
            *stop = true;
            break;
        }
        last_len = done;
        addr += (uint32_t)done;
        want -= done;
        moved += done;
    }
    // Remembers the final frame for underrun filling, but only when the whole request went out.
    // tmp still holds the last chunk, so its last four accepted bytes are the frame; a final piece
    // shorter than four bytes stores 0, which is silence.
    if (i == AC_PO && want == 0)
        s->last_frame = last_len >= 4 ? (uint32_t)tmp[last_len - 4] | tmp[last_len - 3] << 8 |
                                            tmp[last_len - 2] << 16 | (uint32_t)tmp[last_len - 1] << 24
                                      : 0;
    return moved;
}

// Moves up to n bytes through the descriptors; the bytes moved.
static int ac_transfer_run(Ac97Card *s, int i, int n)
{
    Ac97Engine *e = &s->engines[i];
    // A halted engine moves no buffer data. PCM out with the run bit still set has underrun and
    // keeps its voice fed with filler.
    if (e->eng_status & SR_DCH) {
        if (i == AC_PO && (e->eng_control & CR_RPBM))
            return ac_fill_in(s, n);
        return 0;
    }
    int total = 0;
    bool stop = false;
    // A sample is two bytes, so a single leftover byte cannot be moved.
    while (n >= 2 && !stop) {
        if (!e->desc_loaded)
            ac_fetch(e);
        // A descriptor of length zero. As the last valid one it halts the engine without raising
        // an event, and underrun filling will be silence. Otherwise the engine steps on and leaves
        // the next buffer to the following call, so a ring of empty entries cannot loop here.
        if (!e->left_samples) {
            if (e->cur_index == e->last_valid) {
                e->eng_status |= SR_DCH;
                s->fill_state = 0;
                break;
            }
            e->eng_status &= (uint16_t)~SR_CELV;
            ac_advance(e);
            break;
        }
        // With 1000 samples left and n of 1536, 1536 of the 2000 bytes move and 232 samples
        // remain.
        int want = e->left_samples * 2 < n ? e->left_samples * 2 : n;
        if (!want)
            break;
        int moved = ac_move(s, i, e, want, &stop);
        e->buf_addr += (uint32_t)moved;
        n -= moved;
        total += moved;
        e->left_samples = (uint16_t)(e->left_samples - moved / 2);
        // The buffer is finished. Its status bits are gathered in now and applied in one
        // ac_update_status call, so a buffer that is both flagged and last causes one change.
        if (!e->left_samples) {
            uint32_t now = e->eng_status & ~SR_CELV;
            // Must be read before ac_advance replaces desc_word.
            if (e->desc_word & DESC_IOC)
                now |= SR_BCIS;
            // At the last valid index the engine halts in place instead of advancing; ac_write_lvi
            // moves it on later. DESC_BUP selects fill_state 2, repeating the last frame, over
            // silence.
            if (e->cur_index == e->last_valid) {
                now |= SR_LVBCI | SR_DCH | SR_CELV;
                stop = true;
                s->fill_state = (e->desc_word & DESC_BUP) ? 2 : 0;
            } else {
                ac_advance(e);
            }
            ac_update_status(s, e, i, now);
        }
    }
    return total;
}

static void ac_transfer(Ac97Card *s, int i, int n)
{
    if (s->bad_rate[i]) {
        AUD_card_log("ac97", "attempt to use voice %d with invalid frequency %d\n", i, s->bad_rate[i]);
        return;
    }
    // Recording follows what the voice has available; the clock budget applies to PCM out alone.
    if (i != AC_PO) {
        ac_transfer_run(s, i, n);
        return;
    }
    // If the voice has 8192 bytes free but the clock allows 1920, 1920 is the limit. What really
    // moved is charged, which may be less.
    int allowed = ac_po_allowance(s);
    s->po_sent += ac_transfer_run(s, i, n < allowed ? n : allowed);
}

// A driver reading PCM out's position between two audio ticks sees it where
// the rate has brought it.
static void ac_po_catch_up(Ac97Card *s, int i)
{
    // Limited to a PCM out engine that is running and not halted, so that a register read does not
    // push filler. The read can still finish a buffer, and so change the indexes and raise the
    // interrupt.
    Ac97Engine *e = &s->engines[i];
    if (i == AC_PO && s->pcm_out && (e->eng_control & CR_RPBM) && !(e->eng_status & SR_DCH))
        ac_transfer(s, AC_PO, ac_po_allowance(s));
}

static void ac97_pi_cb(void *opaque, int avail) { ac_transfer((Ac97Card *)opaque, AC_PI, avail); }
static void ac97_po_cb(void *opaque, int free_bytes) { ac_transfer((Ac97Card *)opaque, AC_PO, free_bytes); }
static void ac97_mc_cb(void *opaque, int avail) { ac_transfer((Ac97Card *)opaque, AC_MC, avail); }

// ---- Mixer window -------------------------------------------------------------------------

static void ac_mixer_reset(Ac97Card *s)
{
    // Registers without a default end up zero. 0xBB80 in the rate registers is 48000, and the
    // voices are reopened from those values afterwards, all inactive.
    memset(s->codec_regs, 0, sizeof s->codec_regs);
    static const struct { uint8_t reg; uint16_t val; } defaults[] = {
        {0x06, 0x8000}, {0x0C, 0x8008}, {0x0E, 0x8008}, {0x12, 0x8808}, {0x16, 0x8808},
        {0x1E, 0x8000}, {0x26, 0x000F}, {0x28, 0x0809}, {0x2A, 0x0009}, {0x2C, 0xBB80},
        {0x2E, 0xBB80}, {0x30, 0xBB80}, {0x32, 0xBB80}, {0x34, 0xBB80}, {0x7C, 0x8384},
        {0x7E, 0x7600},
    };
    for (const auto &d : defaults)
        codec_set(s, d.reg, d.val);
    const uint8_t inactive[AC_ENGINES] = {0, 0, 0};
    ac_reset_voices(s, inactive);
}

// Turns a port into a register offset and, as a side effect, releases the codec semaphore. Every
// mixer handler calls it, even those that ignore the access, so any width of access releases it.
static uint32_t ac_mixer_offset(Ac97Card *s, uint32_t port)
{
    s->codec_sem = 0;
    return port - s->window_base[0];
}

static uint32_t ac_mixer_readb(void *opaque, uint32_t port)
{
    ac_mixer_offset((Ac97Card *)opaque, port);
    return 0xFF;
}

static uint32_t ac_mixer_readl(void *opaque, uint32_t port)
{
    ac_mixer_offset((Ac97Card *)opaque, port);
    return 0xFFFFFFFFu;
}

static void ac_mixer_write_ignored(void *opaque, uint32_t port, uint32_t val)
{
    ac_mixer_offset((Ac97Card *)opaque, port);
}

static uint32_t ac_mixer_readw(void *opaque, uint32_t port)
{
    Ac97Card *s = (Ac97Card *)opaque;
    uint32_t off = ac_mixer_offset(s, port);
    // The window is larger than the register array and a register spans two bytes, so 254 is the
    // last offset served; beyond it reads give all ones.
    return off + 2 > 256 ? 0xFFFF : codec_get(s, off);
}

static void ac_mixer_writew(void *opaque, uint32_t port, uint32_t val)
{
    Ac97Card *s = (Ac97Card *)opaque;
    uint32_t off = ac_mixer_offset(s, port);
    uint16_t v = (uint16_t)val;
    switch (off) {
    case AC_RESET:
        ac_mixer_reset(s);
        return;
    case AC_POWERDOWN:
        // The low four bits are read-only to the guest: with 0x000F stored, writing 0x1200 leaves
        // 0x120F.
        codec_set(s, off, (uint16_t)((v & ~0xF) | (codec_get(s, off) & 0xF)));
        return;
    case AC_EXT_ID:
    case AC_VENDOR1:
    case AC_VENDOR2:
        return;
    case AC_EXT_CTRL:
        // Without variable rate, PCM in and PCM out go back to 48000 in both the registers and the
        // voices. The microphone has its own enable bit below.
        if (!(v & EXT_VRA)) {
            codec_set(s, AC_FRONT_RATE, 0xBB80);
            codec_set(s, AC_ADC_RATE, 0xBB80);
            ac_open_voice(s, AC_PI, 48000);
            ac_open_voice(s, AC_PO, 48000);
        }
        if (!(v & EXT_VRM)) {
            codec_set(s, AC_MIC_RATE, 0xBB80);
            ac_open_voice(s, AC_MC, 48000);
        }
        codec_set(s, off, v);
        return;
    case AC_FRONT_RATE:
    case AC_ADC_RATE:
        // Rate writes are dropped unless the guest has enabled variable rate first.
        if (codec_get(s, AC_EXT_CTRL) & EXT_VRA) {
            codec_set(s, off, v);
            ac_open_voice(s, off == AC_FRONT_RATE ? AC_PO : AC_PI, v);
        }
        return;
    case AC_MIC_RATE:
        if (codec_get(s, AC_EXT_CTRL) & EXT_VRM) {
            codec_set(s, off, v);
            ac_open_voice(s, AC_MC, v);
        }
        return;
    }
    // Registers with no case above are plain storage.
    if (off + 2 <= 256)
        codec_set(s, off, v);
}

// ---- Bus-master window -----------------------------------------------------------------------

enum { BM_GLOB_CNT = 0x2C, BM_GLOB_STA = 0x30, BM_CAS = 0x34 };

// The engine of a per-engine register, or -1 past the three engines' blocks.
static int ac_engine_of(uint32_t off) { return off < 0x30 ? (int)((off >> 4) & 3) : -1; }

static uint32_t ac_bm_readb(void *opaque, uint32_t port)
{
    Ac97Card *s = (Ac97Card *)opaque;
    uint32_t off = port - s->window_base[1];
    // A test-and-set: the first read returns 0 and takes the semaphore, later reads return 1 until
    // a mixer access clears it.
    if (off == BM_CAS) {
        uint32_t v = s->codec_sem;
        s->codec_sem = 1;
        return v;
    }
    int i = ac_engine_of(off);
    if (i < 0)
        return 0xFF;
    Ac97Engine *e = &s->engines[i];
    // Index and status depend on how far playback has come, so they are brought up to date before
    // being read.
    if ((off & 0xF) == 0x04 || (off & 0xF) == 0x06)
        ac_po_catch_up(s, i);
    switch (off & 0xF) {
    case 0x04: return e->cur_index;
    case 0x05: return e->last_valid;
    case 0x06: return e->eng_status & 0xFF;
    case 0x0A: return e->next_index;
    case 0x0B: return e->eng_control;
    }
    return 0xFF;
}

// In an offset the high digit picks the engine and the low digit the register: 0x1B is the control
// register of engine 1, PCM out. Writes to other registers are ignored.
static void ac_bm_writeb(void *opaque, uint32_t port, uint32_t val)
{
    Ac97Card *s = (Ac97Card *)opaque;
    uint32_t off = port - s->window_base[1];
    int i = ac_engine_of(off);
    if (i < 0)
        return;
    switch (off & 0xF) {
    case 0x05: ac_write_lvi(s, i, val & 0xFF); break;
    case 0x06: ac_write_sr(s, i, val & 0xFF); break;
    case 0x0B: ac_write_cr(s, i, val & 0xFF); break;
    }
}

static uint32_t ac_bm_readw(void *opaque, uint32_t port)
{
    Ac97Card *s = (Ac97Card *)opaque;
    uint32_t off = port - s->window_base[1];
    int i = ac_engine_of(off);
    if (i < 0)
        return 0xFFFF;
    ac_po_catch_up(s, i);
    switch (off & 0xF) {
    case 0x06: return s->engines[i].eng_status;
    case 0x08: return s->engines[i].left_samples;
    }
    return 0xFFFF;
}

static void ac_bm_writew(void *opaque, uint32_t port, uint32_t val)
{
    Ac97Card *s = (Ac97Card *)opaque;
    uint32_t off = port - s->window_base[1];
    int i = ac_engine_of(off);
    if (i >= 0 && (off & 0xF) == 0x06)
        ac_write_sr(s, i, val & 0xFFFF);
}

static uint32_t ac_bm_readl(void *opaque, uint32_t port)
{
    Ac97Card *s = (Ac97Card *)opaque;
    uint32_t off = port - s->window_base[1];
    if (off == BM_GLOB_CNT)
        return s->global_control;
    // The ready bit is added on each read rather than stored, so no write or load can take it
    // away.
    if (off == BM_GLOB_STA)
        return s->global_status | GS_CODEC_READY;
    int i = ac_engine_of(off);
    if (i < 0)
        return 0xFFFFFFFFu;
    Ac97Engine *e = &s->engines[i];
    if ((off & 0xF) == 0x04 || (off & 0xF) == 0x08)
        ac_po_catch_up(s, i);
    switch (off & 0xF) {
    case 0x00: return e->ring_addr;
    // Three registers in one read: index 2, last valid 5 and status 0x0008 give 0x00080502.
    case 0x04: return e->cur_index | e->last_valid << 8 | (uint32_t)e->eng_status << 16;
    case 0x08: return e->left_samples | e->next_index << 16 | (uint32_t)e->eng_control << 24;
    }
    return 0xFFFFFFFFu;
}

static void ac_bm_writel(void *opaque, uint32_t port, uint32_t val)
{
    Ac97Card *s = (Ac97Card *)opaque;
    uint32_t off = port - s->window_base[1];
    if (off == BM_GLOB_CNT) {
        // A write with bit 1 or 2 set is dropped whole; otherwise the low six bits are kept.
        if (!(val & 6))
            s->global_control = val & 0x3F;
        return;
    }
    if (off == BM_GLOB_STA) {
        // Bits in 0x8C01 are cleared by writing ones and bits in 0x30000 are set by them. The
        // engine interrupt bits are in neither mask and change only through ac_update_status.
        s->global_status = (s->global_status & ~(val & 0x8C01)) | (val & 0x30000);
        return;
    }
    int i = ac_engine_of(off);
    // Takes effect at the next fetch; a descriptor already loaded stays in use.
    if (i >= 0 && (off & 0xF) == 0x00)
        s->engines[i].ring_addr = val & ~3u;
}

// Records where the guest placed a window and hooks its ports. The covered span grows with the
// access width, 64, 128 and 256 ports for the bus-master window, so the handlers check offsets
// themselves.
static void ac_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    Ac97Card *s = (Ac97Card *)d;
    if (region == 1) {
        s->window_base[1] = addr;
        pci_bar_ioport_read(d, region, addr, 64, 1, ac_bm_readb, s);
        pci_bar_ioport_read(d, region, addr, 128, 2, ac_bm_readw, s);
        pci_bar_ioport_read(d, region, addr, 256, 4, ac_bm_readl, s);
        pci_bar_ioport_write(d, region, addr, 64, 1, ac_bm_writeb, s);
        pci_bar_ioport_write(d, region, addr, 128, 2, ac_bm_writew, s);
        pci_bar_ioport_write(d, region, addr, 256, 4, ac_bm_writel, s);
        return;
    }
    s->window_base[0] = addr;
    pci_bar_ioport_read(d, region, addr, 256, 1, ac_mixer_readb, s);
    pci_bar_ioport_read(d, region, addr, 512, 2, ac_mixer_readw, s);
    pci_bar_ioport_read(d, region, addr, 1024, 4, ac_mixer_readl, s);
    pci_bar_ioport_write(d, region, addr, 256, 1, ac_mixer_write_ignored, s);
    pci_bar_ioport_write(d, region, addr, 512, 2, ac_mixer_writew, s);
    pci_bar_ioport_write(d, region, addr, 1024, 4, ac_mixer_write_ignored, s);
}

// ---- Reset and state -----------------------------------------------------------------

static void ac97_card_reset(void *opaque)
{
    Ac97Card *s = (Ac97Card *)opaque;
    for (int i = 0; i < AC_ENGINES; i++)
        ac_engine_reset(s, i);
    ac_mixer_reset(s);
}

// One walk serves both save and load, which keeps the field order identical. That order is the
// saved format, so changing it calls for a new AC_SAVE_VERSION.
static void ac_walk_engine(StateStream *f, StateDir dir, Ac97Engine *e)
{
    walk_u32(f, dir, &e->ring_addr);
    walk_u8(f, dir, &e->cur_index);
    walk_u8(f, dir, &e->last_valid);
    walk_u16(f, dir, &e->eng_status);
    walk_u16(f, dir, &e->left_samples);
    walk_u8(f, dir, &e->next_index);
    walk_u8(f, dir, &e->eng_control);
    walk_i32(f, dir, &e->desc_loaded);
    walk_u32(f, dir, &e->buf_addr);
    walk_u32(f, dir, &e->desc_word);
}

static void ac_save(StateStream *f, void *opaque)
{
    Ac97Card *s = (Ac97Card *)opaque;
    pci_config_save(f, &s->pci);
    stream_put_be32(f, s->global_control);
    stream_put_be32(f, s->global_status);
    stream_put_be32(f, s->codec_sem);
    for (Ac97Engine &e : s->engines)
        ac_walk_engine(f, STATE_SAVE, &e);
    stream_put_buffer(f, s->codec_regs, sizeof s->codec_regs);
    // The order PCM in, PCM out, microphone matches the engine numbers by which ac_load indexes
    // these flags.
    stream_put_byte(f, AUD_in_is_active(s->pcm_in));
    stream_put_byte(f, AUD_out_is_active(s->pcm_out));
    stream_put_byte(f, AUD_in_is_active(s->mic_in));
}

static int ac_load(StateStream *f, void *opaque, int version)
{
    Ac97Card *s = (Ac97Card *)opaque;
    if (version != AC_SAVE_VERSION)
        return -EINVAL;
    int rc = pci_config_load(f, &s->pci);
    if (rc)
        return rc;
    // Card registers are read into locals and copied only after every check, so a damaged stream
    // does not leave them half replaced. The PCI configuration has already been loaded by then.
    uint32_t global_control = stream_get_be32(f);
    uint32_t global_status = stream_get_be32(f);
    uint32_t codec_sem = stream_get_be32(f);
    Ac97Engine engines[AC_ENGINES];
    for (Ac97Engine &e : engines)
        ac_walk_engine(f, STATE_LOAD, &e);
    uint8_t regs[256];
    stream_get_buffer(f, regs, sizeof regs);
    uint8_t active[AC_ENGINES];
    for (uint8_t &a : active)
        a = (uint8_t)stream_get_byte(f);
    if (stream_has_error(f))
        return -EINVAL;
    // The index registers hold five bits.
    for (const Ac97Engine &e : engines) {
        if (e.cur_index >= AC_RING || e.last_valid >= AC_RING || e.next_index >= AC_RING)
            return -EINVAL;
    }
    s->global_control = global_control;
    s->global_status = global_status;
    s->codec_sem = codec_sem;
    memcpy(s->engines, engines, sizeof engines);
    memcpy(s->codec_regs, regs, sizeof regs);
    // Needs the codec registers copied just above, since it takes the rates from them.
    ac_reset_voices(s, active);
    // The underrun state is not in the stream, so filling after a load starts as silence.
    s->fill_state = 0;
    s->last_frame = 0;
    return 0;
}

// ---- Creation ---------------------------------------------------------------------------

static int ac97_setup(PciFunction *d)
{
    Ac97Card *s = (Ac97Card *)d;
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x8086);
    pci_config_set_u16(d, PCI_DEVICE_ID, 0x2415);
    pci_config_set_u16(d, PCI_COMMAND, 0x0000);
    pci_config_set_u16(d, PCI_STATUS, 0x0280);
    d->config[PCI_REVISION_ID] = 0x01;
    d->config[PCI_CLASS_PROG] = 0x00;
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0401);
    d->config[PCI_HEADER_TYPE] = 0x00;
    pci_config_set_u16(d, PCI_SUBSYSTEM_VENDOR_ID, 0x8086);
    pci_config_set_u16(d, PCI_SUBSYSTEM_ID, 0x0000);
    d->config[PCI_INTERRUPT_LINE] = 0x00;
    d->config[PCI_INTERRUPT_PIN] = 1;
    // Region numbers here are the ones ac_map tests: 0 is the mixer window, 1 the bus-master
    // window.
    pci_declare_bar(d, 0, 1024, PCI_BAR_SPACE_IO, ac_map);
    pci_declare_bar(d, 1, 256, PCI_BAR_SPACE_IO, ac_map);
    register_state_section("ac97", 0, AC_SAVE_VERSION, ac_save, ac_load, s);
    reset_handler_add(ac97_card_reset, s);
    AUD_attach_card("ac97", &s->card);
    // Comes after the card is attached because the reset opens voices on it.
    ac97_card_reset(s);
    return 0;
}

// ac97_setup treats the PciFunction it receives as an Ac97Card, so size must cover the whole card.
static PciDeviceDescriptor ac97_descriptor = {
    .vdev = {.name = "AC97", .description = "Intel 82801AA AC97 Audio", .size = sizeof(Ac97Card)},
    .init = ac97_setup,
};

void ac97_register(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    pci_register_descriptor(&ac97_descriptor);
}

int ac97_audio_init(PciBusState *bus)
{
    // The name has to match the one in ac97_descriptor, so ac97_register must have run before.
    pci_create_and_init(bus, -1, "AC97");
    return 0;
}
