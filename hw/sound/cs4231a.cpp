// CS4231A: indirect registers behind an index port, DMA playback paced by
// what the voice last reported free, and a count interrupt.
#include "hw/sound/cs4231a.h"

#include "audio/audio.h"
#include "engine/ioport.h"
#include "hw/bus/irq.h"
#include "hw/pc/isa_devices.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

#include <cerrno>
#include <cstdio>

namespace {

// Plays guest sound through DMA. The guest selects a register through the index port and writes it
// through the data port; cs_write_indirect then calls cs_set_format, which opens the voice and
// raises the DMA request once playback is enabled. The voice callback just records free space, and
// cs_dma_cb uses that number to decide how much cs_move may copy from the guest. When the
// programmed frame count is reached, cs_dma_cb raises the interrupt, which the guest acknowledges
// through the status port or register 24.
enum { CS_CHUNK = 4096 };
enum { R_INDEX, R_DATA, R_STATUS, R_PIO };
// The masks belong to different registers: MCE to the index port, MODE2 to register 12, PEN and
// PPIO to register 9, IEN to register 10 and PI to register 24.
enum { MCE = 0x40, MODE2 = 0x40, PEN = 1, IEN = 2, PI = 0x10, PPIO = 0x40 };

struct Cs4231aCard {
    AudioCard card;
    IrqLine **irq_lines;
    uint32_t direct[16];
    uint8_t indirect[32];
    int irq, dma, base_port;
    // Power of two of the guest bytes per frame: 0 for 8-bit mono, 2 for 16-bit stereo.
    int frame_shift;
    int dma_active;
    // In voice bytes, which for the law formats is twice the guest bytes.
    int voice_free;
    int moved;       // bytes since the last interrupt
    int aci_reads;   // register 11 reads still showing calibration
    CardVoiceOut *voice;
    // Expansion table of the current format, or null when guest bytes go to the voice unchanged.
    const int16_t *xlaw;
};

const uint8_t reset_values[32] = {
    0, 0, 0x88, 0x88, 0x88, 0x88, 0x80, 0x80, 0, 0x08, 0, 0, 0x8a, 0, 0, 0,
    0, 0, 0x88, 0x88, 0, 0, 0, 0, 0, 0xa0, 0xa0, 0, 0, 0, 0, 0,
};

// 9600 Hz, not 9000, is the chip's rate for row 0 column 7.
const int rates[2][8] = {
    {8000, 16000, 27420, 32000, -1, -1, 48000, 9600},
    {5510, 11025, 18900, 22050, 37800, 44100, 33075, 6620},
};

int16_t mulaw_table[256], alaw_table[256];

// Expands one mu-law byte to 16 bits. The stored code is inverted, the segment shifts the biased
// mantissa, and the bias of 0x84 is taken off again. Code 0xFF gives 0; code 0x00 gives 252 << 7 =
// 32256 and so -32124.
int16_t mulaw_expand(uint8_t code)
{
    code = (uint8_t)~code;
    int t = ((code & 0x0f) << 3) + 0x84;
    t <<= (code & 0x70) >> 4;
    return (int16_t)((code & 0x80) ? 0x84 - t : t - 0x84);
}

// Expands one A-law byte. After the xor, the top bit means positive, and segment 0 is linear with
// a half step of 8 added. Code 0xD5 becomes 0x80 and gives 8; code 0xAA becomes 0xFF and gives 504
// << 6 = 32256.
int16_t alaw_expand(uint8_t code)
{
    code ^= 0x55;
    int t = (code & 0x0f) << 4;
    int seg = (code & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return (int16_t)((code & 0x80) ? t : -t);
}

void build_tables()
{
    for (int i = 0; i < 256; i++) {
        mulaw_table[i] = mulaw_expand((uint8_t)i);
        alaw_table[i] = alaw_expand((uint8_t)i);
    }
}

void cs_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void cs_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, not as the format, so a percent sign in it is
    // not interpreted again. Longer messages are cut to fit the buffer.
    AUD_card_log("cs4231a", "%s", text);
}

void cs_irq(Cs4231aCard *s, int level) { irq_line_set(s->irq_lines[s->irq], level); }

// Moves no data itself; cs_dma_cb spends this figure when the DMA side runs.
void cs_voice_cb(void *opaque, int free_bytes)
{
    static_cast<Cs4231aCard *>(opaque)->voice_free = free_bytes;
}

// Registers 16 to 31 are reachable only with MODE2 set. An index of 0x59 selects register 25 with
// it and register 9 without.
int cs_reg_index(Cs4231aCard *s)
{
    return (int)(s->direct[R_INDEX] & ((s->indirect[12] & MODE2) ? 0x1f : 0x0f));
}

void cs_stop_dma(Cs4231aCard *s)
{
    dma_drop_request(s->dma);
    AUD_activate_out(s->voice, 0);
}

void cs_set_format(Cs4231aCard *s, uint8_t v)
{
    // Bit 0 picks the row and bits 1 to 3 the column. A value of 0x5B means row 1, column 5, so
    // 44100 Hz, with stereo and code 2: 16-bit samples and a frame_shift of 2.
    int rate = rates[v & 1][(v >> 1) & 7];
    int channels = (v & 0x10) ? 2 : 1;
    int stereo = channels == 2;
    // The top format bit counts only in MODE2, so codes 4 to 7 cannot be reached without it.
    int code = (v >> 5) & ((s->indirect[12] & MODE2) ? 7 : 3);
    VoiceSettings as = {rate, channels, AUD_FMT_S16, 0};
    if (rate < 0) {
        cs_log("error: unsupported frequency (val=%#x)\n", v);
        goto error;
    }
    s->xlaw = nullptr;
    switch (code) {
    case 0:
        as.fmt = AUD_FMT_U8;
        s->frame_shift = stereo;
        break;
    case 1:
        // The voice gets 16-bit samples, but frame_shift counts guest bytes, of which a law sample
        // has one.
        s->xlaw = mulaw_table;
        s->frame_shift = stereo;
        break;
    case 2: s->frame_shift = 1 + stereo; break;
    case 3:
        s->xlaw = alaw_table;
        s->frame_shift = stereo;
        break;
    case 6:
        as.endianness = 1;
        s->frame_shift = 1 + stereo;
        break;
    case 5:
        cs_log("error: ADPCM 4 bit IMA compatible format is not supported\n");
        goto error;
    default:
        cs_log("error: attempt to use reserved format value (%#x)\n", v);
        goto error;
    }
    s->voice = AUD_open_out(&s->card, s->voice, "cs4231a", s, cs_voice_cb, &as);
    // Register 9 decides whether opening the voice also starts it. If DMA is already active, a
    // format change leaves the request and the interrupt count alone.
    if (s->indirect[9] & PEN) {
        if (!s->dma_active) {
            dma_raise_request(s->dma);
            AUD_activate_out(s->voice, 1);
            s->moved = 0;
        }
        s->dma_active = 1;
    } else {
        if (s->dma_active)
            cs_stop_dma(s);
        s->dma_active = 0;
    }
    return;
error:
    if (s->dma_active)
        cs_stop_dma(s);
}

void cs_reset(void *opaque)
{
    Cs4231aCard *s = static_cast<Cs4231aCard *>(opaque);
    s->direct[R_INDEX] = MCE;
    s->direct[R_DATA] = s->direct[R_STATUS] = s->direct[R_PIO] = 0;
    for (int i = 0; i < 32; i++)
        s->indirect[i] = reset_values[i];
}

uint32_t cs_read(void *opaque, uint32_t port)
{
    Cs4231aCard *s = static_cast<Cs4231aCard *>(opaque);
    switch (port & 3) {
    case R_INDEX: return s->direct[R_INDEX] & 0x7f;
    case R_DATA: {
        int i = cs_reg_index(s);
        uint32_t v = s->indirect[i];
        // Reading has a side effect: each read that shows the calibration bit uses up one of
        // aci_reads.
        if (i == 11 && s->aci_reads > 0) {
            s->aci_reads--;
            v |= 0x20;
        }
        return v;
    }
    default: return s->direct[port & 3] & 0xff;
    }
}

void cs_write_indirect(Cs4231aCard *s, uint8_t v)
{
    // Cases that return leave the register as it was; those that break reach the common store at
    // the end with v possibly adjusted.
    int i = cs_reg_index(s);
    switch (i) {
    case 8:
        if (s->direct[R_INDEX] & MCE) {
            cs_set_format(s, v);
        } else if (s->indirect[24] & PI) {
            // On this path the low four bits, which select the rate, keep their old value.
            v = (uint8_t)((v & 0xf0) | (s->indirect[8] & 0x0f));
            cs_set_format(s, v);
        } else {
            cs_log("warning: [P]MCE(%#x, %#x) is not set, val=%#x\n", s->direct[R_INDEX],
                   s->indirect[24], v);
            return;
        }
        break;
    case 9:
        v &= ~0x20;
        // Stored before the calls below because cs_set_format reads the enable bit from this
        // register.
        s->indirect[9] = v;
        if (v & PPIO) {
            cs_log("warning: PIO is not supported (%#x)\n", v);
            break;
        }
        if ((v & PEN) && !s->dma_active) {
            cs_set_format(s, s->indirect[8]);
        } else if (!(v & PEN) && s->dma_active) {
            cs_stop_dma(s);
            s->dma_active = 0;
        }
        break;
    case 11:
        cs_log("warning: attempt to write to read only register %d\n", 11);
        return;
    case 12:
        // MODE2 is the one bit of register 12 the guest can change.
        v = (uint8_t)((s->indirect[12] & ~MODE2) | (v & MODE2));
        break;
    case 16:
        if (v & 0x40)
            cs_log("error: timer is not yet supported\n");
        break;
    case 22:
    case 27:
    case 29:
        cs_log("warning: attempt to write %#x to reserved indirect register %d\n", v, i);
        return;
    case 24:
        // Clearing PI here acknowledges the interrupt just as a write to the status port does.
        if ((s->indirect[24] & PI) && !(v & PI)) {
            cs_irq(s, 0);
            s->direct[R_STATUS] &= ~1u;
        }
        break;
    case 25:
        cs_log("warning: write to Version_Chip_ID register %#x\n", v);
        break;
    default: break;
    }
    s->indirect[i] = v;
}

void cs_write(void *opaque, uint32_t port, uint32_t value)
{
    Cs4231aCard *s = static_cast<Cs4231aCard *>(opaque);
    uint8_t v = (uint8_t)value;
    switch (port & 3) {
    case R_INDEX:
        if (!(s->direct[R_INDEX] & MCE) && (v & MCE) && (s->indirect[9] & 0x18))
            s->aci_reads = 1;
        s->direct[R_INDEX] = v & 0x7f;
        break;
    case R_DATA: cs_write_indirect(s, v); break;
    // Any value written acknowledges: the line drops and bits 4 to 6 of register 24, PI among
    // them, are cleared.
    case R_STATUS:
        if (s->direct[R_STATUS] & 1)
            cs_irq(s, 0);
        s->direct[R_STATUS] &= ~1u;
        s->indirect[24] &= 0x8f;
        break;
    default: cs_log("warning: attempt to write value %#x to PIO register\n", v); break;
    }
}

// Guest bytes the voice took of copy from pos on; each law byte is two
// bytes for the voice, so the staging buffer holds the expansion.
int cs_move(Cs4231aCard *s, int channel, int *pos, int len, int copy)
{
    uint8_t guest[CS_CHUNK];
    int16_t wide[CS_CHUNK];
    int moved = 0;
    while (copy > 0) {
        // Stops at the end of the DMA buffer. With pos 4000, len 4096 and copy 200, 96 bytes go
        // first and the other 104 come from offset 0.
        int n = copy < len - *pos ? copy : len - *pos;
        if (n > CS_CHUNK)
            n = CS_CHUNK;
        dma_copy_from_guest(channel, guest, *pos, n);
        int taken;
        if (s->xlaw) {
            for (int i = 0; i < n; i++)
                wide[i] = s->xlaw[guest[i]];
            // Halved to get back to guest bytes, the unit of pos, copy and the result.
            taken = AUD_push_out(s->voice, wide, n * 2) >> 1;
        } else {
            taken = AUD_push_out(s->voice, guest, n);
        }
        if (taken <= 0)
            break;
        *pos = (*pos + taken) % len;
        copy -= taken;
        moved += taken;
    }
    return moved;
}

int cs_dma_cb(void *opaque, int channel, int pos, int len)
{
    Cs4231aCard *s = static_cast<Cs4231aCard *>(opaque);
    // Without a voice the whole buffer may be consumed unheard, so positions and interrupts still
    // advance.
    int copy = s->voice ? (s->xlaw ? s->voice_free >> 1 : s->voice_free) : len;
    int till = -1;
    if (s->indirect[10] & IEN) {
        // Guest bytes left before the interrupt. A count of 2048 frames with frame_shift 2 is 8192
        // bytes; with 8000 moved, 192 remain and copy is cut to that.
        till = ((s->indirect[14] << 8 | s->indirect[15]) << s->frame_shift) - s->moved;
        if (copy > till)
            copy = till;
    }
    // Returning pos unchanged leaves the transfer where it was. The test on len also protects the
    // remainder operations from a zero divisor.
    if (copy <= 0 || len <= 0 || pos < 0 || pos >= len)
        return pos;
    int start = pos;
    int moved = s->voice ? cs_move(s, channel, &pos, len, copy) : copy;
    // Several DMA calls can come between two voice reports, so the space used is deducted here.
    s->voice_free -= s->xlaw ? moved * 2 : moved;
    // The cap on copy means the count can be met but not passed. With the interrupt disabled till
    // is -1, which moved cannot equal.
    if (moved == till) {
        s->direct[R_STATUS] |= 1;
        s->indirect[24] |= PI;
        s->moved = 0;
        cs_irq(s, 1);
    } else {
        s->moved += moved;
    }
    return (start + moved) % len;
}

// Saves or loads in one fixed order. The table pointer and frame_shift are left out because
// cs_set_format derives them from register 8.
void cs_state_walk(StateStream *f, Cs4231aCard *s, StateDir dir, int32_t *dma_active)
{
    for (uint32_t &d : s->direct)
        walk_u32(f, dir, &d);
    walk_bytes(f, dir, s->indirect, sizeof s->indirect);
    walk_i32(f, dir, dma_active);
    walk_i32(f, dir, &s->voice_free);
    walk_i32(f, dir, &s->moved);
    walk_i32(f, dir, &s->aci_reads);
}

void cs_save(StateStream *f, void *opaque)
{
    Cs4231aCard *s = static_cast<Cs4231aCard *>(opaque);
    int32_t active = s->dma_active;
    cs_state_walk(f, s, STATE_SAVE, &active);
}

int cs_load(StateStream *f, void *opaque, int version)
{
    Cs4231aCard *s = static_cast<Cs4231aCard *>(opaque);
    if (version > 1)
        return -EINVAL;
    int32_t active = 0;
    cs_state_walk(f, s, STATE_LOAD, &active);
    // The saved flag stays in a local because cs_set_format raises the DMA request only while
    // s->dma_active is still zero.
    if (active && (s->indirect[9] & PEN))
        cs_set_format(s, s->indirect[8]);
    return 0;
}

}   // namespace

int cs4231a_setup(IrqLine **isa_lines)
{
    Cs4231aCard *s = mem_new_zeroed<Cs4231aCard>();
    // The law tables must be filled before cs_set_format can point xlaw at one of them.
    build_tables();
    s->irq_lines = isa_lines;
    s->irq = 9;
    s->dma = 3;
    s->base_port = 0x534;
    register_ioport_read((uint32_t)s->base_port, 4, 1, cs_read, s);
    register_ioport_write((uint32_t)s->base_port, 4, 1, cs_write, s);
    dma_set_channel_handler(s->dma, cs_dma_cb, s);
    register_state_section("cs4231a", 0, 1, cs_save, cs_load, s);
    reset_handler_add(cs_reset, s);
    cs_reset(s);
    AUD_attach_card("cs4231a", &s->card);
    return 0;
}
