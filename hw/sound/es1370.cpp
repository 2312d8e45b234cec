// ENSONIQ AudioPCI ES1370: DAC1, DAC2 and ADC move guest memory by bus
// mastering, each paced by its voice.
#include "hw/sound/es1370.h"

#include "audio/audio.h"
#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/pci.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/main_loop.h"

#include <cerrno>
#include <cstring>

// Guest register writes become audio voices, and the voices' callbacks then drive the copying of
// sample data. Handlers for the I/O window pass new control and serial_ctl values to
// es1370_voices_sync, which compares them with the stored ones to open, start and stop voices. A
// running voice calls es_run_channel, whose es_transfer copies between guest memory and the voice
// and advances the channel's position. A finished sample count sets a status bit, and
// es_update_status keeps the interrupt line in step with it. Reset and load close the voices, so a
// later sync has to open them again.
enum { ES_DAC1, ES_DAC2, ES_ADC, ES_CHANNELS };
enum { ES_CHUNK = 4096, ES_SAVE_VERSION = 2 };

// Both packed registers count from zero: a sample_count of 0x00630063 means a period of 100 frames
// with 100 still to go. tail_bytes, 0 to 3, is how far the position lies inside the current 32-bit
// word, since a transfer may end between words.
struct Es1370Stream {
    uint32_t frame_shift;
    uint32_t tail_bytes;
    uint32_t sample_count;   // low: count - 1; high: samples to go - 1
    uint32_t buf_addr;
    uint32_t buf_words;      // low: words - 1; high: current word
};

// The PCI callbacks cast a PciFunction pointer straight to this type, which holds only while pci
// is the first member.
struct Es1370Card {
    PciFunction pci;         // must stay first
    AudioCard card;
    Es1370Stream streams[ES_CHANNELS];
    CardVoiceOut *dac_voices[2];
    CardVoiceIn *adc_in;
    uint32_t control;
    uint32_t status;
    uint32_t page;
    uint32_t codec_reg;
    uint32_t serial_ctl;
    uint32_t bar_addr;       // not saved: the mapping gives it again
};

// enable is tested in control and status in the status register; the other masks and fmt_shift
// apply to serial_ctl. A zero pause mask, as in the ADC's row, means the channel can't be paused.
struct ChannelBits {
    uint32_t enable, pause, irq_enable, status, loop_sel;
    int fmt_shift;
};

static const ChannelBits es_bits[ES_CHANNELS] = {
    {0x40, 0x800, 0x100, 0x4, 0x2000, 0},
    {0x20, 0x1000, 0x200, 0x2, 0x4000, 2},
    {0x10, 0, 0x400, 0x1, 0x8000, 4},
};

static const char *const es_voice_names[ES_CHANNELS] = {"es1370.dac1", "es1370.dac2", "es1370.adc"};

// DAC1 picks one of four fixed rates by control bits 12-13. The other two channels share a 13-bit
// divisor in bits 16-28: a field of 30 gives 1411200 / 32 = 44100 Hz. The added 2 keeps the
// divisor from being zero.
static int es_rate(int chan, uint32_t control)
{
    static const int dac1_rates[4] = {5512, 11025, 22050, 44100};
    if (chan == ES_DAC1)
        return dac1_rates[(control >> 12) & 3];
    return (int)(1411200 / (((control >> 16) & 0x1FFF) + 2));
}

// Bit 31 sums up the three channel bits: 0x64 is stored as 0x80000064 with the line raised, while
// 0x60 leaves both low.
static void es_update_status(Es1370Card *s, uint32_t n)
{
    int level = (n & 7) != 0;
    s->status = level ? n | 0x80000000u : n & 0x7FFFFFFFu;
    irq_line_set(s->pci.irq[0], level);
}

static void es1370_dac1_cb(void *opaque, int free_bytes);
static void es1370_dac2_cb(void *opaque, int free_bytes);
static void es1370_adc_cb(void *opaque, int avail);

// c and sc are the complete new values of control and serial_ctl. The old ones must still be in
// the card on entry, because every action here depends on the difference; a caller that stored
// them first would hide the change.
static void es1370_voices_sync(Es1370Card *s, uint32_t c, uint32_t sc)
{
    for (int i = 0; i < ES_CHANNELS; i++) {
        const ChannelBits &b = es_bits[i];
        Es1370Stream *st = &s->streams[i];
        uint32_t new_fmt = (sc >> b.fmt_shift) & 3, old_fmt = (s->serial_ctl >> b.fmt_shift) & 3;
        int new_rate = es_rate(i, c), old_rate = es_rate(i, s->control);
        if (new_fmt != old_fmt || new_rate != old_rate) {
            // Format bit 0 is stereo and bit 1 is 16-bit, and each doubles the frame: format 3
            // gives shift 2, or four bytes, and formats 1 and 2 give shift 1.
            st->frame_shift = (new_fmt & 1) + (new_fmt >> 1);
            if (new_rate) {
                VoiceSettings as = {new_rate, 1 << (new_fmt & 1), (new_fmt & 2) ? AUD_FMT_S16 : AUD_FMT_U8, 0};
                if (i == ES_ADC)
                    s->adc_in = AUD_open_in(&s->card, s->adc_in, es_voice_names[i], s, es1370_adc_cb, &as);
                else
                    s->dac_voices[i] = AUD_open_out(&s->card, s->dac_voices[i], es_voice_names[i], s,
                                                    i == ES_DAC1 ? es1370_dac1_cb : es1370_dac2_cb, &as);
            }
        }
        bool enable_changed = ((c ^ s->control) & b.enable) != 0;
        bool pause_changed = b.pause && ((sc ^ s->serial_ctl) & b.pause);
        if (enable_changed || pause_changed) {
            // A voice runs only with its enable bit set and its pause bit clear, so unpausing a
            // disabled channel leaves it stopped.
            int on = (c & b.enable) && !(sc & b.pause);
            if (i == ES_ADC)
                AUD_activate_in(s->adc_in, on);
            else
                AUD_activate_out(s->dac_voices[i], on);
        }
    }
    s->control = c;
    s->serial_ctl = sc;
}

// Turning off a channel's interrupt enable also acknowledges it: clearing 0x100 while DAC1's
// status bit 0x4 is pending drops that bit. This has to come before the sync, which overwrites the
// old enable bits the test needs.
static void es_serial_write(Es1370Card *s, uint32_t sc)
{
    uint32_t status = s->status;
    for (const ChannelBits &b : es_bits) {
        if ((s->serial_ctl & b.irq_enable) && !(sc & b.irq_enable))
            status &= ~b.status;
    }
    if (status != s->status)
        es_update_status(s, status);
    es1370_voices_sync(s, s->control, sc);
}

// Moves up to max bytes between the buffer and the voice; true when the
// programmed sample count completed.
static bool es_transfer(Es1370Card *s, int chan, uint32_t max)
{
    Es1370Stream *st = &s->streams[chan];
    uint32_t sc = st->sample_count & 0xFFFF;
    uint32_t csc = st->sample_count >> 16;
    // The stored count is one less than the frames left, so this is never zero and a pass that
    // moved nothing can't count as completed. A count of 99 at shift 2 is 400 bytes.
    uint32_t csc_bytes = (csc + 1) << st->frame_shift;
    uint32_t cnt = st->buf_words >> 16;
    uint32_t size = st->buf_words & 0xFFFF;
    // The bytes before the end of the buffer: the tail is already used up.
    uint32_t left = ((size - cnt + 1) << 2) - st->tail_bytes;
    // A pass ends at the voice's limit, the buffer's end or the sample count, whichever comes
    // first. With size 1023, word 1000 and a tail of 2, the buffer still holds (24 << 2) - 2 = 94
    // bytes.
    uint32_t amount = max < left ? max : left;
    if (csc_bytes < amount)
        amount = csc_bytes;
    uint32_t addr = st->buf_addr + (cnt << 2) + st->tail_bytes;
    uint32_t moved = 0;
    uint8_t tmp[ES_CHUNK];

    // The voice may take or give less than asked, so the address and totals advance by done. Zero
    // or a negative result ends the pass, and the code below accounts for what was moved until
    // then.
    while (amount) {
        int chunk = amount < ES_CHUNK ? (int)amount : ES_CHUNK;
        int done;
        if (chan == ES_ADC) {
            done = AUD_pull_in(s->adc_in, tmp, chunk);
            if (done <= 0)
                break;
            phys_memory_access(addr, tmp, done, 1);
        } else {
            // If the voice accepts only part of the chunk, the rest is read again from the
            // advanced address on the next round.
            phys_memory_access(addr, tmp, chunk, 0);
            done = AUD_push_out(s->dac_voices[chan], tmp, chunk);
            if (done <= 0)
                break;
        }
        addr += (uint32_t)done;
        amount -= (uint32_t)done;
        moved += (uint32_t)done;
    }

    // A finished count reloads from the low half, so the next period follows directly. Otherwise
    // the remainder is stored as frames less one: 400 bytes with 100 moved at shift 2 gives 299 >>
    // 2 = 74, which means 75 frames.
    bool completed = moved == csc_bytes;
    if (completed)
        st->sample_count = sc | (sc << 16);
    else
        st->sample_count = sc | (((csc_bytes - moved - 1) >> st->frame_shift) << 16);

    // The old tail counts towards whole words: 6 bytes moved after a tail of 3 make 9, so the
    // position advances by two words and the new tail is 1. The tail must therefore be updated
    // after cnt.
    cnt += (moved + st->tail_bytes) >> 2;
    if (s->serial_ctl & es_bits[chan].loop_sel)
        AUD_card_log("es1370: warning", "non looping mode\n");
    else
        st->buf_words = cnt <= size ? size | (cnt << 16) : size;
    st->tail_bytes = (moved + st->tail_bytes) & 3;
    return completed;
}

static void es_run_channel(Es1370Card *s, int chan, int n)
{
    const ChannelBits &b = es_bits[chan];
    if (!(s->control & b.enable) || (s->serial_ctl & b.pause))
        return;
    if (n <= 0)
        return;
    // Rounded down to whole frames: 1023 bytes at shift 2 become 1020. Less than one frame waits
    // for a later callback.
    uint32_t max = (uint32_t)n & ~((1u << s->streams[chan].frame_shift) - 1);
    if (!max)
        return;
    // Completion is reported only while the channel's interrupt is enabled. A bit still pending
    // from an earlier period leaves the status and the line untouched.
    if (es_transfer(s, chan, max) && (s->serial_ctl & b.irq_enable)) {
        uint32_t status = s->status | b.status;
        if (status != s->status)
            es_update_status(s, status);
    }
}

static void es1370_dac1_cb(void *opaque, int free_bytes) { es_run_channel((Es1370Card *)opaque, ES_DAC1, free_bytes); }
static void es1370_dac2_cb(void *opaque, int free_bytes) { es_run_channel((Es1370Card *)opaque, ES_DAC2, free_bytes); }
static void es1370_adc_cb(void *opaque, int avail) { es_run_channel((Es1370Card *)opaque, ES_ADC, avail); }

// ---- Register window ---------------------------------------------------------------

// The offset within the window; the buffer registers sit behind the page.
static uint32_t es_offset(Es1370Card *s, uint32_t port)
{
    uint32_t off = (port - s->bar_addr) & 0xFF;
    // These sixteen offsets are banked: page 0xC turns 0x30 into 0xC30, the form es_frame_channel
    // matches, so the same port reaches another register under another page.
    if (off >= 0x30 && off <= 0x3F)
        off = (s->page << 8) | off;
    return off;
}

// Channel of a frame address (kind 0) or frame count (kind 4) register, or -1.
static int es_frame_channel(uint32_t off, uint32_t kind)
{
    // Subtracting kind lets one table serve both registers of a channel: 0xC34 with kind 4 is
    // DAC1's frame count. An offset smaller than kind wraps around as unsigned and matches no
    // case.
    switch (off - kind) {
    case 0xC30: return ES_DAC1;
    case 0xC38: return ES_DAC2;
    case 0xD30: return ES_ADC;
    default: return -1;
    }
}

static int es_count_channel(uint32_t off)
{
    if (off == 0x24 || off == 0x28 || off == 0x2C)
        return (int)(off - 0x24) / 4;
    return -1;
}

static uint32_t es_readb(void *opaque, uint32_t port)
{
    Es1370Card *s = (Es1370Card *)opaque;
    uint32_t off = es_offset(s, port);
    if (off <= 0x03)
        return (s->control >> ((off & 3) * 8)) & 0xFF;
    if (off >= 0x04 && off <= 0x07)
        return (s->status >> ((off & 3) * 8)) & 0xFF;
    if (off == 0x0C)
        return s->page & 0xFF;
    if (off == 0x1B)
        return 5;   // legacy register: the value the card's drivers expect
    return 0xFF;
}

static uint32_t es_readw(void *opaque, uint32_t port)
{
    Es1370Card *s = (Es1370Card *)opaque;
    uint32_t off = es_offset(s, port);
    // Taking 2 off finds the register whose upper half sits at this offset: 0x26 belongs to DAC1's
    // count at 0x24 and returns the samples to go.
    int ch = es_count_channel(off - 2);
    if (ch >= 0)
        return s->streams[ch].sample_count >> 16;
    if ((ch = es_frame_channel(off, 4)) >= 0)
        return s->streams[ch].buf_words & 0xFFFF;
    if ((ch = es_frame_channel(off - 2, 4)) >= 0)
        return s->streams[ch].buf_words >> 16;
    return 0xFFFF;
}

static uint32_t es_readl(void *opaque, uint32_t port)
{
    Es1370Card *s = (Es1370Card *)opaque;
    uint32_t off = es_offset(s, port);
    int ch;
    switch (off) {
    case 0x00: return s->control;
    case 0x04: return s->status;
    case 0x0C: return s->page;
    case 0x10: return s->codec_reg;
    case 0x20: return s->serial_ctl;
    }
    if ((ch = es_count_channel(off)) >= 0)
        return s->streams[ch].sample_count;
    if ((ch = es_frame_channel(off, 0)) >= 0)
        return s->streams[ch].buf_addr;
    if ((ch = es_frame_channel(off, 4)) >= 0)
        return s->streams[ch].buf_words;
    return 0xFFFFFFFFu;
}

// Lets a byte write reuse the full-register paths: offset 0x22 replaces bits 16-23 and keeps the
// others.
static uint32_t replace_byte(uint32_t reg, uint32_t off, uint32_t val)
{
    int shift = (int)(off & 3) * 8;
    return (reg & ~(0xFFu << shift)) | ((val & 0xFF) << shift);
}

static void es_writeb(void *opaque, uint32_t port, uint32_t val)
{
    Es1370Card *s = (Es1370Card *)opaque;
    uint32_t off = es_offset(s, port);
    if (off <= 0x03)
        es1370_voices_sync(s, replace_byte(s->control, off, val), s->serial_ctl);
    else if (off == 0x0C)
        s->page = val & 0xFF;
    else if (off >= 0x20 && off <= 0x23)
        es_serial_write(s, replace_byte(s->serial_ctl, off, val));
}

static void es_writew(void *opaque, uint32_t port, uint32_t val)
{
    Es1370Card *s = (Es1370Card *)opaque;
    uint32_t off = es_offset(s, port);
    val &= 0xFFFF;
    int ch;
    if (off == 0x00)
        es1370_voices_sync(s, (s->control & 0xFFFF0000u) | val, s->serial_ctl);
    else if (off == 0x02)
        es1370_voices_sync(s, (s->control & 0xFFFF) | (val << 16), s->serial_ctl);
    else if (off == 0x10)
        s->codec_reg = val;
    else if ((ch = es_count_channel(off)) >= 0)
        s->streams[ch].sample_count = (s->streams[ch].sample_count & 0xFFFF0000u) | val;
}

// A count write replaces only the period in the low half. The samples to go run on, and the new
// period takes over when es_transfer reloads the count.
static void es_writel(void *opaque, uint32_t port, uint32_t val)
{
    Es1370Card *s = (Es1370Card *)opaque;
    uint32_t off = es_offset(s, port);
    int ch;
    if (off == 0x00)
        es1370_voices_sync(s, val, s->serial_ctl);
    else if (off == 0x0C)
        s->page = val & 0xF;
    else if (off == 0x20)
        es_serial_write(s, val);
    else if ((ch = es_count_channel(off)) >= 0)
        s->streams[ch].sample_count = (s->streams[ch].sample_count & 0xFFFF0000u) | (val & 0xFFFF);
    else if ((ch = es_frame_channel(off, 0)) >= 0)
        s->streams[ch].buf_addr = val;
    else if ((ch = es_frame_channel(off, 4)) >= 0) {
        // This replaces the size and the current word together, so a tail left from the old
        // position would offset the addresses of the new one.
        s->streams[ch].buf_words = val;
        s->streams[ch].tail_bytes = 0;
    }
}

static void es_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    Es1370Card *s = (Es1370Card *)d;
    // The handlers are given port numbers, and es_offset needs this base to turn them into
    // register offsets.
    s->bar_addr = addr;
    pci_bar_ioport_read(d, region, addr, 256, 1, es_readb, s);
    pci_bar_ioport_read(d, region, addr, 256, 2, es_readw, s);
    pci_bar_ioport_read(d, region, addr, 256, 4, es_readl, s);
    pci_bar_ioport_write(d, region, addr, 256, 1, es_writeb, s);
    pci_bar_ioport_write(d, region, addr, 256, 2, es_writew, s);
    pci_bar_ioport_write(d, region, addr, 256, 4, es_writel, s);
}

// ---- Reset and state -----------------------------------------------------------------

static void es_close_voice(Es1370Card *s, int chan)
{
    // Clearing the pointer keeps the next AUD_open call from being handed a voice that is already
    // closed.
    if (chan == ES_ADC) {
        AUD_close_in(&s->card, s->adc_in);
        s->adc_in = nullptr;
    } else {
        AUD_close_out(&s->card, s->dac_voices[chan]);
        s->dac_voices[chan] = nullptr;
    }
}

static void es1370_card_reset(void *opaque)
{
    // The frame shift and buffer registers survive a reset. The line is lowered directly, which
    // agrees with 0x60 having no channel bit set.
    Es1370Card *s = (Es1370Card *)opaque;
    s->control = 1;
    s->status = 0x60;
    s->page = s->codec_reg = s->serial_ctl = 0;
    for (int i = 0; i < ES_CHANNELS; i++) {
        s->streams[i].sample_count = 0;
        s->streams[i].tail_bytes = 0;
        es_close_voice(s, i);
    }
    irq_line_set(s->pci.irq[0], 0);
}

static void es_walk_stream(StateStream *f, StateDir dir, Es1370Stream *st)
{
    // One walker for both directions keeps the saved and loaded order the same. Adding or moving a
    // field changes the section layout, so ES_SAVE_VERSION has to change with it.
    walk_u32(f, dir, &st->frame_shift);
    walk_u32(f, dir, &st->tail_bytes);
    walk_u32(f, dir, &st->sample_count);
    walk_u32(f, dir, &st->buf_addr);
    walk_u32(f, dir, &st->buf_words);
}

static void es_save(StateStream *f, void *opaque)
{
    Es1370Card *s = (Es1370Card *)opaque;
    pci_config_save(f, &s->pci);
    for (Es1370Stream &st : s->streams)
        es_walk_stream(f, STATE_SAVE, &st);
    stream_put_be32(f, s->control);
    stream_put_be32(f, s->status);
    stream_put_be32(f, s->page);
    stream_put_be32(f, s->codec_reg);
    stream_put_be32(f, s->serial_ctl);
}

static int es_load(StateStream *f, void *opaque, int version)
{
    Es1370Card *s = (Es1370Card *)opaque;
    if (version != ES_SAVE_VERSION)
        return -EINVAL;
    int rc = pci_config_load(f, &s->pci);
    if (rc)
        return rc;
    // Values are read into locals and checked first, so a short or bad section leaves the
    // registers and voices as they were. Only the PCI configuration has been loaded by then.
    Es1370Stream streams[ES_CHANNELS];
    for (Es1370Stream &st : streams)
        es_walk_stream(f, STATE_LOAD, &st);
    uint32_t control = stream_get_be32(f);
    uint32_t status = stream_get_be32(f);
    uint32_t page = stream_get_be32(f);
    uint32_t codec_reg = stream_get_be32(f);
    uint32_t serial_ctl = stream_get_be32(f);
    if (stream_has_error(f))
        return -EINVAL;
    // Both become shift counts; a reset keeps frame_shift, so it need not
    // agree with the format bits.
    for (const Es1370Stream &st : streams) {
        if (st.frame_shift > 2 || st.tail_bytes > 3)
            return -EINVAL;
    }
    for (int i = 0; i < ES_CHANNELS; i++) {
        s->streams[i] = streams[i];
        es_close_voice(s, i);
    }
    s->status = status;
    s->page = page;
    s->codec_reg = codec_reg;
    // With zeros as the old values, the sync sees each saved enable bit as a change and acts on
    // it.
    s->control = s->serial_ctl = 0;
    es1370_voices_sync(s, control, serial_ctl);
    return 0;
}

// ---- Creation ---------------------------------------------------------------------------

static int es1370_setup(PciFunction *d)
{
    Es1370Card *s = (Es1370Card *)d;
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x1274);
    pci_config_set_u16(d, PCI_DEVICE_ID, 0x5000);
    d->config[0x07] = 0x04;   // DEVSEL timing
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0401);
    pci_config_set_u16(d, PCI_SUBSYSTEM_VENDOR_ID, 0x4942);
    pci_config_set_u16(d, PCI_SUBSYSTEM_ID, 0x4c4c);
    d->config[PCI_INTERRUPT_PIN] = 1;
    d->config[0x3E] = 0x0C;   // minimum grant
    d->config[0x3F] = 0x80;   // maximum latency
    pci_declare_bar(d, 0, 256, PCI_BAR_SPACE_IO, es_map);
    register_state_section("es1370", 0, ES_SAVE_VERSION, es_save, es_load, s);
    reset_handler_add(es1370_card_reset, s);
    // The card has to be attached before the reset below, which closes voices through s->card.
    AUD_attach_card("es1370", &s->card);
    es1370_card_reset(s);
    return 0;
}

static PciDeviceDescriptor es1370_descriptor = {
    .vdev = {.name = "ES1370", .description = "ENSONIQ AudioPCI ES1370", .size = sizeof(Es1370Card)},
    .init = es1370_setup,
};

void es1370_register(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    pci_register_descriptor(&es1370_descriptor);
}

int es1370_audio_init(PciBusState *bus)
{
    pci_create_and_init(bus, -1, "ES1370");
    return 0;
}
