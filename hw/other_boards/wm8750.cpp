// WM8750 stereo audio codec on an I2C bus
#include "hw/other_boards/wm8750.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "audio/audio.h"
#include "hw/bus/i2c.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"

// Models the codec as a bus slave that gathers two-byte messages into 9-bit register writes, and
// moves 4-byte stereo frames between a board and the host's audio voices. Playback frames collect
// in one staging buffer until the demand reported by the audio callback is met; capture frames are
// pulled in blocks into a second buffer and handed out one by one. Register writes, reset and the
// board's bit clock meet in the clock and format routines, which close and reopen the voices when
// a rate or the power state changes. The voice handles are null while the codec is powered down.
enum {
    WM8750_BUF = 4096,            // bytes of each staging buffer
    WM8750_VOICES = 3,
};

// Rates in Hz for one table row. Rows come in equal pairs, so bit 1 of register 0x08 never alters
// the rate; rows 2 and 3 both capture at 48000 and play at 8000.
struct Wm8750Rate {
    int adc_hz, dac_hz;
};

// Register 0x08 bits 1-5.
static const Wm8750Rate wm8750_rates[32] = {
    {48000, 48000}, {48000, 48000}, {48000, 8000}, {48000, 8000},
    {8000, 48000}, {8000, 48000}, {8000, 8000}, {8000, 8000},
    {12000, 12000}, {12000, 12000}, {16000, 16000}, {16000, 16000},
    {32000, 32000}, {32000, 32000}, {96000, 96000}, {96000, 96000},
    {44100, 44100}, {44100, 44100}, {44100, 8018}, {44100, 8018},
    {8018, 44100}, {8018, 44100}, {8018, 8018}, {8018, 8018},
    {11025, 11025}, {11025, 11025}, {22050, 22050}, {22050, 22050},
    {24000, 24000}, {24000, 24000}, {88200, 88200}, {88200, 88200},
};

// Output volume by (127 - v) / 3 for a 7-bit volume v.
static const uint8_t wm8750_vol_table[43] = {
    255, 227, 203, 181, 161, 143, 128, 114, 102, 90, 81, 72, 64, 57, 51, 45, 40, 36, 32, 29, 26, 23,
    20, 18, 16, 14, 13, 11, 10, 9, 8, 7, 6, 6, 5, 5, 4, 4, 3, 3, 3, 2, 2,
};

// Positions and amounts in the buffer fields are bytes, four to a stereo frame. in_buf is filled
// towards its end, so in_pos == 4096 means nothing is staged; out_buf is filled from the start, so
// out_fill == 0 means empty. Fields marked as not saved keep the running device's values across a
// state load.
struct Wm8750Codec {
    i2c_slave i2c;                // must stay first
    uint8_t i2c_bytes[2];
    int32_t i2c_count;            // 0..2
    AudioCard card;
    CardVoiceIn *in_voice[WM8750_VOICES];     // input1..3; null while closed
    CardVoiceOut *out_voice[WM8750_VOICES];   // speaker, headphone, monomix
    int32_t powered;              // 0 or 1
    Wm8750RequestFn *frame_request;           // not saved
    void *request_opaque;                     // not saved
    uint8_t in_buf[WM8750_BUF];   // not saved
    uint8_t out_buf[WM8750_BUF];  // not saved
    int32_t in_pos, in_avail;     // in_pos 0..4096
    int32_t out_fill, out_want;   // out_fill 0..4096
    int play_voice;               // out_voice index; not saved
    uint8_t out_levels[7];        // LDAC, RDAC, LOUT1, ROUT1, LOUT2, ROUT2, MONOOUT; 2-6 are 7-bit
    uint8_t out_mutes[2];
    uint8_t in_levels[4];         // left, right input PGA; left, right ADC
    uint8_t in_mutes[2];
    uint8_t differential[2];
    uint8_t adc_polarity;
    uint8_t diff_select;
    uint8_t mono_mix[2];
    uint8_t alc_select;
    uint8_t soft_mute;
    uint8_t mix_switch[4];        // LD2LO, RD2LO, LD2RO, RD2RO
    uint8_t mono_switch[2];       // LD2MO, RD2MO
    uint8_t power_bits;           // register 0x1A bits 1-6
    uint8_t iface_format;         // register 0x07
    int rec_voice;                // in_voice index; not saved
    uint8_t rate_entry;           // 0..31
    int rec_rate, play_rate;      // Hz in use; not saved
    int ext_rec_rate, ext_play_rate;          // bit clock Hz, 0 none; not saved
    int clock_master;             // 0 or 1; not saved
};
// The bus callbacks cast an i2c_slave pointer straight to the codec record, which works only while
// both share one address.
static_assert(offsetof(Wm8750Codec, i2c) == 0);

enum { OUT_SPEAKER = 0, OUT_HEADPHONE = 1, OUT_MONOMIX = 2 };

static const char *const wm8750_in_names[WM8750_VOICES] = {"wm8750.input1", "wm8750.input2",
                                                           "wm8750.input3"};
static const char *const wm8750_out_names[WM8750_VOICES] = {"wm8750.speaker", "wm8750.headphone",
                                                            "wm8750.monomix"};

// Smaller table indexes are louder: 127 gives index 0 and 255, the reset level 0x79 gives (127 -
// 121) / 3 = 2 and 203, and 0 gives index 42 and 2. Masking to seven bits keeps the index inside
// the 43 entries.
static uint8_t wm8750_out_vol(uint8_t v)
{
    return wm8750_vol_table[(127 - (v & 0x7F)) / 3];
}

// Pushes the staged bytes to the current play voice, repeating because one push may accept only
// part. The buffer ends up empty in every case, so callers can refill it from offset 0.
static void wm8750_flush(Wm8750Codec *s)
{
    int sent = 0;
    while (sent < s->out_fill) {
        int n = AUD_push_out(s->out_voice[s->play_voice], s->out_buf + sent, s->out_fill - sent);
        if (n <= 0)
            break;   // the voice is full: the rest is dropped
        sent += n;
    }
    s->out_fill = 0;
}

// Tells the board how many whole frames it may supply and fetch. Both amounts are bytes, so 768
// wanted bytes become 192 frames. Without a registered callback nothing happens.
static void wm8750_request(Wm8750Codec *s, int capture_bytes)
{
    if (s->frame_request)
        s->frame_request(s->request_opaque, s->out_want >> 2, capture_bytes >> 2);
}

// The amount replaces the previous in_avail instead of adding to it; wm8750_get_frame then counts
// it down as frames are taken.
static void wm8750_audio_in_cb(void *opaque, int avail)
{
    Wm8750Codec *s = (Wm8750Codec *)opaque;
    s->in_avail = avail;
    wm8750_request(s, avail);
}

// Compares what is already staged with the voice's free space. With 1024 bytes staged and 512
// free, 512 are pushed and the other 512 dropped; with 256 staged and 1024 free, out_want becomes
// 768 and the board is asked for 192 frames.
static void wm8750_audio_out_cb(void *opaque, int free_bytes)
{
    Wm8750Codec *s = (Wm8750Codec *)opaque;
    if (s->out_fill >= free_bytes) {
        s->out_fill = free_bytes;
        s->out_want = 0;
        wm8750_flush(s);
    } else {
        s->out_want = free_bytes - s->out_fill;
    }
    // Capture is offered again here with the last known amount, so the board's callback gets both
    // counts on either audio event.
    wm8750_request(s, s->in_avail);
}

// The 6-bit input gains are shifted to an 8-bit scale, so the reset value 0x17 becomes 92 and the
// maximum 63 becomes 252. Output levels go through the volume table instead. A mute flag forces
// its channel to 0 without losing the stored level.
static void wm8750_vol_update(Wm8750Codec *s)
{
    for (int i = 0; i < WM8750_VOICES; i++)
        AUD_in_volume(s->in_voice[i], s->soft_mute, s->in_mutes[0] ? 0 : (uint8_t)(s->in_levels[0] << 2),
                      s->in_mutes[1] ? 0 : (uint8_t)(s->in_levels[1] << 2));
    uint8_t lmute = s->out_mutes[0], rmute = s->out_mutes[1];
    AUD_out_volume(s->out_voice[OUT_SPEAKER], 0, lmute ? 0 : wm8750_out_vol(s->out_levels[4]),
                   rmute ? 0 : wm8750_out_vol(s->out_levels[5]));
    AUD_out_volume(s->out_voice[OUT_HEADPHONE], 0, lmute ? 0 : wm8750_out_vol(s->out_levels[2]),
                   rmute ? 0 : wm8750_out_vol(s->out_levels[3]));
    // The mono output has a single level, used for both channels.
    AUD_out_volume(s->out_voice[OUT_MONOMIX], 0, lmute ? 0 : wm8750_out_vol(s->out_levels[6]),
                   rmute ? 0 : wm8750_out_vol(s->out_levels[6]));
}

// Rebuilds all six voices, since rate and power state are applied only when a voice is opened.
// Called for every change that needs this, it also serves as the power-down path.
static void wm8750_set_format(Wm8750Codec *s)
{
    // Staged playback must go out before its voice is closed below.
    wm8750_flush(s);
    AUD_activate_in(s->in_voice[s->rec_voice], 0);
    AUD_activate_out(s->out_voice[s->play_voice], 0);
    for (int i = 0; i < WM8750_VOICES; i++) {
        AUD_close_in(&s->card, s->in_voice[i]);
        s->in_voice[i] = nullptr;
        AUD_close_out(&s->card, s->out_voice[i]);
        s->out_voice[i] = nullptr;
    }
    // Powered down, the handles stay null and no voice is reopened.
    if (!s->powered)
        return;
    // Two 16-bit channels make up the 4-byte frame that the rest of the code counts in.
    VoiceSettings in = {s->rec_rate, 2, AUD_FMT_S16, 0};
    VoiceSettings out = {s->play_rate, 2, AUD_FMT_S16, 0};
    for (int i = 0; i < WM8750_VOICES; i++) {
        s->in_voice[i] = AUD_open_in(&s->card, nullptr, wm8750_in_names[i], s, wm8750_audio_in_cb, &in);
        s->out_voice[i] =
            AUD_open_out(&s->card, nullptr, wm8750_out_names[i], s, wm8750_audio_out_cb, &out);
    }
    // Fresh voices know nothing of the register levels, so these are applied before any voice is
    // activated.
    wm8750_vol_update(s);
    AUD_activate_in(s->in_voice[s->rec_voice], 1);
    AUD_activate_out(s->out_voice[s->play_voice], 1);
}

// ext says which source changed: 1 for the board's bit clock, 0 for the rate table. The voices are
// reopened only if that source is the one in use. A register 0x08 value of 0x20 selects row 16,
// 44100 Hz both ways; with the codec not clock master and a bit clock of 48000, the rates stay
// 48000 and the voices are left alone.
static void wm8750_clk_update(Wm8750Codec *s, int ext)
{
    const Wm8750Rate &r = wm8750_rates[s->rate_entry & 0x1F];
    s->play_rate = s->clock_master || !s->ext_play_rate ? r.dac_hz : s->ext_play_rate;
    s->rec_rate = s->clock_master || !s->ext_rec_rate ? r.adc_hz : s->ext_rec_rate;
    // The table's rates change with a register write, the bit clock's with the board.
    bool internal = s->clock_master || (!s->ext_rec_rate && !s->ext_play_rate);
    if (internal ? !ext : ext)
        wm8750_set_format(s);
}

// Runs at init and on a write to register 0x0F. The board's request callback and bit clock rates
// are kept.
static void wm8750_reset(Wm8750Codec *s)
{
    s->rate_entry = 0;
    // Cleared before the clock update, so that if the update rebuilds the voices it closes them
    // and opens none.
    s->powered = 0;
    wm8750_clk_update(s, 1);
    s->differential[0] = s->differential[1] = 0;
    s->diff_select = 0;
    s->alc_select = 0;
    s->rec_voice = 0;
    s->in_levels[0] = s->in_levels[1] = 0x17;
    s->in_levels[2] = s->in_levels[3] = 0xC3;
    s->play_voice = OUT_SPEAKER;
    s->out_levels[0] = s->out_levels[1] = 0xFF;
    for (int i = 2; i < 7; i++)
        s->out_levels[i] = 0x79;
    s->in_mutes[0] = s->in_mutes[1] = 0;
    s->out_mutes[0] = s->out_mutes[1] = 0;
    s->soft_mute = 1;
    memset(s->mix_switch, 0, sizeof(s->mix_switch));
    memset(s->mono_switch, 0, sizeof(s->mono_switch));
    s->iface_format = 0x0A;
    // Marks the capture buffer as empty; the next read has to refill it.
    s->in_pos = WM8750_BUF;
    s->in_avail = 0;
    s->out_fill = 0;
    s->out_want = 0;
    wm8750_vol_update(s);
    // Register 0x0F is written from inside wm8750_tx, so clearing the count lets a further byte in
    // the same message begin a new pair.
    s->i2c_count = 0;
}

// value has nine bits, and each case keeps only the bits its field holds; for the volume registers
// bit 8 is dropped. Register numbers without a case are ignored silently.
static void wm8750_write(Wm8750Codec *s, int reg, int value)
{
    switch (reg) {
    case 0x00: // left input PGA
        s->in_levels[0] = value & 0x3F;
        s->in_mutes[0] = (value >> 7) & 1;
        wm8750_vol_update(s);
        break;
    case 0x01: // right input PGA
        s->in_levels[1] = value & 0x3F;
        s->in_mutes[1] = (value >> 7) & 1;
        wm8750_vol_update(s);
        break;
    case 0x02: // LOUT1 volume
        s->out_levels[2] = value & 0x7F;
        wm8750_vol_update(s);
        break;
    case 0x03: // ROUT1 volume
        s->out_levels[3] = value & 0x7F;
        wm8750_vol_update(s);
        break;
    case 0x05: // ADC and DAC control
        s->adc_polarity = (value >> 5) & 3;
        s->soft_mute = (value >> 3) & 1;
        wm8750_vol_update(s);
        break;
    case 0x07: // audio interface
        s->iface_format = value & 0xFF;
        s->clock_master = (value >> 6) & 1;
        wm8750_clk_update(s, s->clock_master);
        break;
    case 0x08: // sample rate
        s->rate_entry = (value >> 1) & 0x1F;
        wm8750_clk_update(s, 0);
        break;
    case 0x0A: // left DAC volume
        s->out_levels[0] = value & 0xFF;
        wm8750_vol_update(s);
        break;
    case 0x0B: // right DAC volume
        s->out_levels[1] = value & 0xFF;
        wm8750_vol_update(s);
        break;
    case 0x0F: // reset
        wm8750_reset(s);
        break;
    case 0x11: // ALC control 1
        s->alc_select = (value >> 7) & 3;
        break;
    case 0x15: // left ADC volume
        s->in_levels[2] = value & 0xFF;
        wm8750_vol_update(s);
        break;
    case 0x16: // right ADC volume
        s->in_levels[3] = value & 0xFF;
        wm8750_vol_update(s);
        break;
    case 0x17: // additional control 1
        s->mono_mix[1] = (value >> 1) & 1;
        break;
    case 0x19: // power 1
        // Power-up needs bits 6 to 8 to read exactly 3, as in 0x0C0; every other pattern powers
        // down. Each write here rebuilds the voices, even when the state is unchanged.
        s->powered = ((value >> 6) & 7) == 3;
        wm8750_set_format(s);
        break;
    case 0x1A: // power 2
        s->power_bits = value & 0x7E;
        wm8750_vol_update(s);
        break;
    case 0x1F: // ADC input mode
        s->diff_select = (value >> 8) & 1;
        // The selector picks the capture voice only in differential mode; otherwise it is stored
        // until register 0x20 chooses path 3.
        if (s->differential[0])
            s->rec_voice = s->diff_select;
        s->mono_mix[0] = (value >> 6) & 3;
        break;
    case 0x20: { // left ADC signal path
        // Paths 0 to 2 name an input voice directly. Path 3 means differential and takes
        // diff_select, 0 or 1, instead, which keeps rec_voice within the three voices.
        int path = (value >> 6) & 3;
        s->differential[0] = path == 3;
        s->rec_voice = s->differential[0] ? s->diff_select : path;
        break;
    }
    case 0x21: // right ADC signal path
        s->differential[1] = ((value >> 6) & 3) == 3;
        break;
    case 0x22: case 0x23: case 0x24: case 0x25: // left/right mixer 1 and 2
        s->mix_switch[reg - 0x22] = (value >> 8) & 1;
        wm8750_vol_update(s);
        break;
    case 0x26: case 0x27: // mono mixer 1 and 2
        s->mono_switch[reg - 0x26] = (value >> 8) & 1;
        wm8750_vol_update(s);
        break;
    case 0x28: // LOUT2 volume
        s->out_levels[4] = value & 0x7F;
        wm8750_vol_update(s);
        break;
    case 0x29: // ROUT2 volume
        s->out_levels[5] = value & 0x7F;
        wm8750_vol_update(s);
        break;
    case 0x2A: // MONOOUT volume
        s->out_levels[6] = value & 0x7F;
        wm8750_vol_update(s);
        break;
    }
}

// A new write transfer discards a half-received pair, so a lone byte cannot combine with the next
// message.
static void wm8750_event(i2c_slave *i2c, int event)
{
    Wm8750Codec *s = (Wm8750Codec *)i2c;
    if (event == I2C_START_SEND)
        s->i2c_count = 0;
}

// The first byte carries the 7-bit register number and, in its lowest bit, bit 8 of the value.
// Bytes 0x33 and 0x00 thus write 0x100 to register 0x19. Bytes after the second are reported and
// dropped.
static int wm8750_tx(i2c_slave *i2c, uint8_t data)
{
    Wm8750Codec *s = (Wm8750Codec *)i2c;
    if (s->i2c_count >= 2) {
        printf("%s: long message (%i bytes)\n", "wm8750_tx", s->i2c_count + 1);
        return 0;
    }
    s->i2c_bytes[s->i2c_count++] = data;
    if (s->i2c_count == 2)
        wm8750_write(s, s->i2c_bytes[0] >> 1, ((s->i2c_bytes[0] << 8) | s->i2c_bytes[1]) & 0x1FF);
    return 0;
}

// Registers cannot be read back over the bus; every read yields 0.
static int wm8750_rx(i2c_slave *)
{
    return 0;
}

// A null cb turns requests off. cb_opaque is kept and handed back on each request, so it must stay
// valid while the callback is set.
void wm8750_set_request_cb(void *opaque, Wm8750RequestFn *cb, void *cb_opaque)
{
    Wm8750Codec *s = (Wm8750Codec *)opaque;
    s->frame_request = cb;
    s->request_opaque = cb_opaque;
}

// Queues one frame in host byte order and pushes the batch once demand is met. With out_want at 8,
// the first call only stages its frame and the second brings it to 0 and sends 8 bytes.
void wm8750_put_frame(void *opaque, uint32_t frame)
{
    Wm8750Codec *s = (Wm8750Codec *)opaque;
    // wm8750_play_space can leave the buffer full without flushing, so room for one frame is made
    // first.
    if (s->out_fill > WM8750_BUF - 4)
        wm8750_flush(s);
    memcpy(s->out_buf + s->out_fill, &frame, 4);
    s->out_fill += 4;
    s->out_want -= 4;
    if (s->out_fill >= WM8750_BUF || s->out_want <= 0)
        wm8750_flush(s);
}

// Reserves n frames for the caller to write in place, avoiding a copy per frame. They count as
// staged at once, so they must be filled before the next flush, and n must fit in the (4096 -
// out_fill) / 4 frames left. Nothing is sent until wm8750_play_flush or another flush.
uint8_t *wm8750_play_space(void *opaque, int n)
{
    Wm8750Codec *s = (Wm8750Codec *)opaque;
    uint8_t *space = s->out_buf + s->out_fill;
    s->out_fill += n << 2;
    s->out_want -= n << 2;
    return space;
}

void wm8750_play_flush(void *opaque)
{
    wm8750_flush((Wm8750Codec *)opaque);
}

// Takes one captured frame, refilling the buffer when it has been used up.
uint32_t wm8750_get_frame(void *opaque)
{
    Wm8750Codec *s = (Wm8750Codec *)opaque;
    if (s->in_pos >= WM8750_BUF && s->in_pos + s->in_avail > WM8750_BUF) {
        // The block is placed so that it ends at the buffer's end: 1000 available bytes go to
        // offset 3096. With 10000 available, a full 4096 are pulled at offset 0, and after 1024
        // frames the remaining 5904 trigger another refill without a new audio callback.
        s->in_pos = std::max(0, WM8750_BUF - s->in_avail);
        AUD_pull_in(s->in_voice[s->rec_voice], s->in_buf + s->in_pos, WM8750_BUF - s->in_pos);
    }
    // Nothing left to refill from: silence, and the position stays at the end.
    if (s->in_pos > WM8750_BUF - 4)
        return 0;
    uint32_t frame;
    memcpy(&frame, s->in_buf + s->in_pos, 4);
    s->in_pos += 4;
    s->in_avail -= 4;
    return frame;
}

// Sets one rate for both directions; 0 means no external clock and falls back to the rate table.
// While the codec is not clock master, a nonzero rate reopens the voices even if it equals the old
// one.
void wm8750_set_bit_clock(void *opaque, int hz)
{
    Wm8750Codec *s = (Wm8750Codec *)opaque;
    s->ext_rec_rate = s->ext_play_rate = hz;
    wm8750_clk_update(s, 1);
}

// Save and load share this walk, so their field order cannot drift apart. Reordering, adding or
// resizing a field changes the stream layout and needs a new section version.
static void wm8750_state_walk(StateStream *f, Wm8750Codec *s, StateDir dir)
{
    walk_u8(f, dir, &s->i2c_bytes[0]);
    walk_u8(f, dir, &s->i2c_bytes[1]);
    walk_i32(f, dir, &s->i2c_count);
    walk_i32(f, dir, &s->powered);
    walk_i32(f, dir, &s->in_pos);
    walk_i32(f, dir, &s->in_avail);
    walk_i32(f, dir, &s->out_fill);
    walk_i32(f, dir, &s->out_want);
    walk_bytes(f, dir, s->out_levels, 7);
    walk_bytes(f, dir, s->out_mutes, 2);
    walk_bytes(f, dir, s->in_levels, 4);
    walk_bytes(f, dir, s->in_mutes, 2);
    walk_bytes(f, dir, s->differential, 2);
    walk_u8(f, dir, &s->adc_polarity);
    walk_u8(f, dir, &s->diff_select);
    walk_bytes(f, dir, s->mono_mix, 2);
    walk_u8(f, dir, &s->alc_select);
    walk_u8(f, dir, &s->soft_mute);
    walk_bytes(f, dir, s->mix_switch, 4);
    walk_bytes(f, dir, s->mono_switch, 2);
    walk_u8(f, dir, &s->iface_format);
    walk_u8(f, dir, &s->power_bits);
    walk_u8(f, dir, &s->rate_entry);
}

static void wm8750_state_save(StateStream *f, void *opaque)
{
    Wm8750Codec *s = (Wm8750Codec *)opaque;
    wm8750_state_walk(f, s, STATE_SAVE);
    i2c_slave_state_save(f, &s->i2c);
}

// Accepts version 0 only. On a stream error or an out-of-range value the running device keeps its
// previous state.
static int wm8750_state_load(StateStream *f, void *opaque, int version)
{
    Wm8750Codec *s = (Wm8750Codec *)opaque;
    if (version != 0)
        return -EINVAL;
    // Walked into a copy of the saved fields only: the record owns open voices.
    Wm8750Codec *t = new Wm8750Codec(*s);
    wm8750_state_walk(f, t, STATE_LOAD);
    int r = 0;
    if (stream_has_error(f))
        r = -EIO;
    else if (t->in_pos < 0 || t->in_pos > WM8750_BUF || t->out_fill < 0 || t->out_fill > WM8750_BUF ||
             t->i2c_count < 0 || t->i2c_count > 2)
        r = -EINVAL;   // they index the staging buffers
    for (int i = 2; i < 7 && !r; i++)
        if (t->out_levels[i] > 127)
            r = -EINVAL;   // the volume table has 43 entries
    if (!r) {
        // Limits the entry to the 32 table rows instead of rejecting the stream.
        t->rate_entry &= 0x1F;
        *s = *t;
        // Loaded after the copy back, which would otherwise overwrite the bus state with the old
        // one held in t.
        i2c_slave_state_load(f, &s->i2c);
    }
    delete t;
    return r;
}

static int wm8750_init(i2c_slave *i2c)
{
    Wm8750Codec *s = (Wm8750Codec *)i2c;
    // The card comes before the reset, because voices are opened and closed against it.
    AUD_attach_card("wm8750", &s->card);
    wm8750_reset(s);
    register_state_section("wm8750", -1, 0, wm8750_state_save, wm8750_state_load, s);
    return 0;
}

// The size covers the whole codec record, not just the embedded bus slave that the callbacks
// receive.
static I2cSlaveDescriptor wm8750_descriptor = {
    .vdev = {.name = "wm8750", .size = sizeof(Wm8750Codec)},
    .init = wm8750_init,
    .event = wm8750_event,
    .recv = wm8750_rx,
    .send = wm8750_tx,
};

void wm8750_register(void)
{
    i2c_register_slave_descriptor(&wm8750_descriptor);
}
