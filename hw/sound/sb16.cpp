// Creative Sound Blaster 16 at 0x220, IRQ 5, DMA 1 and 5, DSP 4.05: playback
// through the ISA DMA controller, paced by the card's voice.
#include "hw/sound/sb16.h"

#include "audio/audio.h"
#include "engine/ioport.h"
#include "hw/bus/irq.h"
#include "hw/pc/isa_devices.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"

#include <cstring>

// Turns guest port writes into DMA playback. Bytes to the command port collect in args until
// sb16_complete runs the command; answers go onto out_stack, which the data port pops. A playback
// command sets format, rate and block length, opens the voice and raises the DMA request.
// sb16_dma_cb then moves guest memory to the voice, limited by the space sb16_voice_cb last
// reported, and raises an interrupt at each block end. Mixer register 0x82 holds the pending
// interrupt bits, which reads of the status ports clear.
enum { SB16_ARGS = 10, SB16_OUT = 50, SB16_DMA_CHUNK = 4096 };

// sb16_state_walk hands out the addresses of the int fields as int32_t pointers, so those must
// stay 32 bits wide. card, irq_lines and silence_timer belong to the running machine and stay as
// they are when a state is loaded.
struct Sb16Card {
    AudioCard card;
    IrqLine **irq_lines;       // the board's ISA lines
    int irq;                   // 5, 7, 9 or 10
    int dma8;                  // 1
    int dma16;                 // 5
    int base_port;             // 0x220
    int dsp_version;           // 0x0405
    int arg_count;             // 0..10
    int out_count;             // 0..50
    int stereo;                // 0 or 1
    int is_signed;             // 0 or 1
    int sample_bits;           // 8 or 16
    SampleFormat sample_fmt;
    int auto_init;             // 0 or 1
    int block_len;             // bytes per interrupt block; -1 after reset
    int fifo_bit;              // stored only
    int rate;                  // Hz; -1 when unset
    int time_constant;         // -1..255; -1 when unset
    int speaker_on;            // stored only
    // The total the pending command takes, not the number still to come: sb16_dsp_write compares
    // it with arg_count. Above 0 it also marks the next byte at the command port as an argument.
    int args_needed;
    int pending_cmd;           // -1 for none
    int use_dma16;             // 0 or 1
    int high_speed;            // always 0
    // Nonzero makes the write status port read 0, meaning the DSP accepts a byte; zero makes it
    // read 0x80.
    int ready;
    // 1 arms a reset, which a following write of 0 to the reset port carries out.
    int reset_latch;
    uint8_t asp_param, asp_value, asp_mode;
    uint8_t asp_regs[256];
    uint8_t asp_index;         // always 0
    uint8_t asp_ring[4];       // behind processor register 0x83
    int asp_ring_wr, asp_ring_rd;
    uint8_t args[SB16_ARGS];
    uint8_t out_stack[SB16_OUT];
    uint8_t test_byte;
    uint8_t last_out;
    int zero_count;            // always 0
    // Counts down as sb16_dma_cb moves data. It is refilled from block_len, and pausing leaves it
    // alone, so a resumed block ends where it would have.
    int bytes_to_irq;
    // The last level given to sb16_control. After a load it decides whether the voice is reopened
    // and the DMA request raised again.
    int dma_held;
    int byte_rate;             // stored only
    int frame_mask;            // 0, 1 or 3
    int voice_free;            // bytes the voice last reported free; not saved
    CardVoiceOut *voice;       // not saved
    ClockTimer *silence_timer; // not saved
    int mixer_index;           // 0..255
    uint8_t mixer[256];
};

static const char sb16_notice[] = "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.";
// The size includes the terminating zero, which command 0xe3 also sends. It has to stay within
// SB16_OUT, because sb16_queue drops what does not fit.
static_assert(sizeof sb16_notice == 45);

static void sb16_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void sb16_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" so that a percent sign in it is not read as a format
    // again. Text beyond 255 characters was cut by vsnprintf.
    AUD_card_log("sb16", "%s", text);
}

// Uses the line currently selected through mixer register 0x80. sb16_state_valid limits a loaded
// irq to the four selectable lines because it indexes irq_lines here.
static void sb16_irq_set(Sb16Card *s, int level)
{
    irq_line_set(s->irq_lines[s->irq], level);
}

// out_stack is last in, first out, so an answer of several bytes must be queued in reverse. A byte
// that finds the stack full is dropped without a log.
static void sb16_queue(Sb16Card *s, uint8_t v)
{
    if (s->out_count < SB16_OUT)
        s->out_stack[s->out_count++] = v;
}

// Arguments come back from the end: the last byte received first.
static int sb16_arg(Sb16Card *s)
{
    if (!s->arg_count) {
        sb16_log("buffer underflow\n");
        return 0;
    }
    return s->args[--s->arg_count];
}

static void sb16_voice_cb(void *opaque, int free_bytes)
{
    static_cast<Sb16Card *>(opaque)->voice_free = free_bytes;
}

// Starts or pauses the transfer and the voice together. The channel comes from use_dma16, so that
// must be set before the call; block_len and bytes_to_irq are left alone.
static void sb16_control(Sb16Card *s, int hold)
{
    int dma = s->use_dma16 ? s->dma16 : s->dma8;
    s->dma_held = hold;
    if (hold) {
        dma_raise_request(dma);
        AUD_activate_out(s->voice, 1);
    } else {
        dma_drop_request(dma);
        AUD_activate_out(s->voice, 0);
    }
}

static void sb16_open_voice(Sb16Card *s)
{
    // The old figure was counted for the previous format. Zero keeps sb16_dma_cb from moving data
    // until the voice reports its free space again.
    s->voice_free = 0;
    VoiceSettings as = {s->rate, 1 << s->stereo, s->sample_fmt, 0};
    s->voice = AUD_open_out(&s->card, s->voice, "sb16", s, sb16_voice_cb, &as);
}

// Reopens the voice with the current format before raising the request. A rate of -1 or 0 is
// unset, and the voice is then left as it is.
static void sb16_continue(Sb16Card *s)
{
    if (s->rate > 0)
        sb16_open_voice(s);
    sb16_control(s, 1);
}

// Rounds 1000000 / (256 - tc) to the nearest Hz: 234 gives (1000000 + 11) / 22 = 45455. tc must be
// 0 to 255, which keeps the divisor between 1 and 256, so callers test for -1 first.
static int rate_from_time_constant(int tc)
{
    return (1000000 + (256 - tc) / 2) / (256 - tc);
}

// frame_mask is the frame size minus one, so any bit left by the test means the block ends inside
// a frame: 2047 bytes with mask 1 does. It only logs; playback goes ahead.
static void sb16_check_alignment(Sb16Card *s)
{
    if (s->block_len & s->frame_mask)
        sb16_log("warning: misaligned block size %d, alignment %d\n", s->block_len,
                 s->frame_mask + 1);
}

// length < 0: the length comes from block_len.
static void sb16_dma_cmd8(Sb16Card *s, int auto_init, int length)
{
    s->sample_fmt = AUD_FMT_U8;
    s->use_dma16 = 0;
    s->sample_bits = 8;
    s->is_signed = 0;
    // The older 8-bit commands carry no mode byte, so stereo comes from bit 1 of mixer register
    // 0x0e. sb16_dma_cmd takes it from its own argument instead.
    s->stereo = (s->mixer[0x0e] >> 1) & 1;
    if (s->time_constant != -1)
        s->rate = rate_from_time_constant(s->time_constant);
    else if (s->rate <= 0)
        s->rate = 11025;
    if (length >= 0)
        s->block_len = length << s->stereo;
    else
        s->block_len &= ~s->stereo;
    // A time constant covers both channels together, so stereo halves the result: 234 gives 45455,
    // then 22727 frames per second.
    s->rate >>= s->stereo;
    s->bytes_to_irq = s->block_len;
    s->byte_rate = s->rate << s->stereo;
    s->auto_init = auto_init;
    s->frame_mask = (1 << s->stereo) - 1;
    sb16_check_alignment(s);
    sb16_continue(s);
    s->speaker_on = 1;
}

// Takes the format from the command and its mode byte d0. Command 0xb6 with d0 0x30 and dma_len
// 1023 means 16-bit, auto-init, signed stereo: the block is 1024 << 1 = 2048 bytes and frame_mask
// is 3.
static void sb16_dma_cmd(Sb16Card *s, int cmd, int d0, int dma_len)
{
    s->use_dma16 = cmd < 0xc0;
    s->fifo_bit = (cmd >> 1) & 1;
    s->auto_init = (cmd >> 2) & 1;
    s->is_signed = (d0 >> 4) & 1;
    s->stereo = (d0 >> 5) & 1;
    s->sample_bits = (cmd & 0xf0) == 0xb0 ? 16 : 8;
    int bits16 = s->sample_bits == 16;
    if (s->time_constant != -1) {
        s->rate = rate_from_time_constant(s->time_constant);
        // The time constant is used up here. The rate worked out from it stays in rate, so later
        // commands go on with that value.
        s->time_constant = -1;
    }
    s->block_len = (dma_len + 1) << bits16;
    if (!s->auto_init)
        s->block_len <<= s->stereo;
    if (bits16)
        s->sample_fmt = s->is_signed ? AUD_FMT_S16 : AUD_FMT_U16;
    else
        s->sample_fmt = s->is_signed ? AUD_FMT_S8 : AUD_FMT_U8;
    s->bytes_to_irq = s->block_len;
    s->byte_rate = s->rate << s->stereo << bits16;
    s->high_speed = 0;
    s->frame_mask = (1 << (s->stereo + bits16)) - 1;
    sb16_check_alignment(s);
    if (s->rate != 0)
        sb16_open_voice(s);
    sb16_control(s, 1);
    s->speaker_on = 1;
}

static void sb16_silence_cb(void *opaque)
{
    Sb16Card *s = static_cast<Sb16Card *>(opaque);
    s->ready = 1;
    sb16_irq_set(s, 1);
}

// Plays nothing and raises the interrupt once the given samples would have passed. Below 1/1024
// second it does so at once: at 11025 Hz in 8-bit mono, 10 samples interrupt immediately while 11
// go through the timer.
static void sb16_silence_block(Sb16Card *s, int samples)
{
    int rate = s->rate > 0 ? s->rate : 11025;
    int64_t bytes = (int64_t)samples << s->stereo << (s->sample_bits == 16);
    // 65536 stereo 16-bit samples times 10^9 needs 64 bits.
    int64_t ticks = bytes * ticks_per_second / rate;
    if (ticks < ticks_per_second / 1024)
        sb16_irq_set(s, 1);
    else if (s->silence_timer)
        vexa_arm_timer(s->silence_timer, vexa_read_clock(virtual_clock) + ticks);
}

// Logs args_needed, so a command that takes arguments has to set it before calling this.
static void sb16_warn(Sb16Card *s, int cmd)
{
    sb16_log("warning: command %#x,%d is not truly understood yet\n", cmd, s->args_needed);
}

static void sb16_command(Sb16Card *s, int cmd)
{
    // These commands take a mode byte and a 16-bit length. Recording commands (bit 3) are not
    // carried out, but still ask for the three bytes so that those are not read as commands.
    if (cmd >= 0xb0 && cmd <= 0xcf) {
        if (cmd & 8)
            sb16_log("ADC not yet supported (command %#x)\n", cmd);
        s->args_needed = 3;
        return;
    }
    // Cleared first, so a command whose case does not set it finishes here with no argument phase.
    s->args_needed = 0;
    switch (cmd) {
    case 0x03: sb16_queue(s, 0x10); sb16_warn(s, cmd); break;
    case 0x04: s->args_needed = 1; sb16_warn(s, cmd); break;
    case 0x05: s->args_needed = 2; sb16_warn(s, cmd); break;
    case 0x08: sb16_warn(s, cmd); break;
    case 0x09: sb16_queue(s, 0xf8); sb16_warn(s, cmd); break;
    case 0x0e: s->args_needed = 2; sb16_warn(s, cmd); break;
    case 0x0f: s->args_needed = 1; sb16_warn(s, cmd); break;
    case 0x10: s->args_needed = 1; sb16_warn(s, cmd); break;
    case 0x14: s->args_needed = 2; s->block_len = 0; break;
    case 0x1c: sb16_dma_cmd8(s, 1, -1); break;
    case 0x20: sb16_queue(s, 0xff); sb16_warn(s, cmd); break;
    case 0x35: sb16_log("0x35 - MIDI command not implemented\n"); break;
    // Rate and time constant replace each other: 0x40 and 0x41 clear both, and the argument then
    // sets one. sb16_dma_cmd8 uses rate only while time_constant is -1.
    case 0x40: s->rate = s->time_constant = -1; s->args_needed = 1; break;
    case 0x41: s->rate = s->time_constant = -1; s->args_needed = 2; break;
    case 0x42: s->rate = s->time_constant = -1; s->args_needed = 2; sb16_warn(s, cmd); break;
    case 0x45: sb16_queue(s, 0xaa); sb16_warn(s, cmd); break;
    case 0x47: break;
    case 0x48: s->args_needed = 2; break;
    case 0x74: s->args_needed = 2; sb16_log("0x75 - DMA DAC, 4-bit ADPCM not implemented\n"); break;
    case 0x75:
        s->args_needed = 2;
        sb16_log("0x74 - DMA DAC, 4-bit ADPCM Reference not implemented\n");
        break;
    case 0x76: s->args_needed = 2; sb16_log("0x74 - DMA DAC, 2.6-bit ADPCM not implemented\n"); break;
    case 0x77:
        s->args_needed = 2;
        sb16_log("0x74 - DMA DAC, 2.6-bit ADPCM Reference not implemented\n");
        break;
    case 0x7d:
        sb16_log("0x7d - Autio-Initialize DMA DAC, 4-bit ADPCM Reference\n");
        sb16_log("not implemented\n");
        break;
    case 0x7f:
        sb16_log("0x7d - Autio-Initialize DMA DAC, 2.6-bit ADPCM Reference\n");
        sb16_log("not implemented\n");
        break;
    case 0x80: s->args_needed = 2; break;
    case 0x90: sb16_dma_cmd8(s, 1, -1); break;
    case 0x91: sb16_dma_cmd8(s, 0, -1); break;
    // Pausing keeps bytes_to_irq, so 0xd4 or 0xd6 picks up in the middle of the block. 0xd4 also
    // reopens the voice; 0xd6 only raises the request again.
    case 0xd0: case 0xd5: sb16_control(s, 0); break;
    case 0xd1: s->speaker_on = 1; break;
    case 0xd3: s->speaker_on = 0; break;
    case 0xd4: sb16_continue(s); break;
    case 0xd6: sb16_control(s, 1); break;
    // Leaves auto-init without stopping at once: sb16_dma_cb plays up to the end of the current
    // block, raises its interrupt and then drops the request.
    case 0xd9: case 0xda: s->auto_init = 0; break;
    case 0xe0: s->args_needed = 1; break;
    case 0xe1:
        // The minor byte is queued first so that the major one is read first: 0x0405 reads back as
        // 4, then 5.
        sb16_queue(s, (uint8_t)(s->dsp_version & 0xff));
        sb16_queue(s, (uint8_t)(s->dsp_version >> 8));
        break;
    case 0xe2: s->args_needed = 1; sb16_warn(s, cmd); break;
    case 0xe3:
        // Runs from the terminating zero down to the first letter, so the guest reads the text
        // forwards.
        for (int i = (int)sizeof sb16_notice - 1; i >= 0; i--)
            sb16_queue(s, (uint8_t)sb16_notice[i]);
        break;
    case 0xe4: s->args_needed = 1; break;
    case 0xe7: sb16_log("Attempt to probe for ESS (0xe7)?\n"); break;
    case 0xe8: sb16_queue(s, s->test_byte); break;
    case 0xf2:
        sb16_queue(s, 0xaa);
        // The status bit must be set along with the line, because sb16_ack lowers the line only
        // when it finds that bit. 0xf2 uses the 8-bit bit, 0xf3 the 16-bit one.
        s->mixer[0x82] |= 1;
        sb16_irq_set(s, 1);
        break;
    case 0xf3:
        sb16_queue(s, 0xaa);
        s->mixer[0x82] |= 2;
        sb16_irq_set(s, 1);
        break;
    case 0xf9: s->args_needed = 1; sb16_warn(s, cmd); break;
    case 0xfa: case 0xfc: sb16_queue(s, 0); sb16_warn(s, cmd); break;
    default: sb16_log("Unrecognized command %#x\n", cmd); break;
    }
}

// Runs once the last argument has arrived, with pending_cmd still naming the command. sb16_arg
// returns the newest byte first, so arguments are taken in the reverse of the order they were
// sent.
static void sb16_complete(Sb16Card *s)
{
    int cmd = s->pending_cmd;
    if (cmd >= 0xb0 && cmd <= 0xcf) {
        // Declarators in one statement are evaluated left to right, so d2 gets the last byte sent
        // and d0 the first. Reordering them would swap the mode and length bytes.
        int d2 = sb16_arg(s), d1 = sb16_arg(s), d0 = sb16_arg(s);
        if (cmd & 8)
            sb16_log("ADC params cmd = %#x d0 = %d, d1 = %d, d2 = %d\n", cmd, d0, d1, d2);
        else
            sb16_dma_cmd(s, cmd, d0, d1 + (d2 << 8));
        return;
    }
    switch (cmd) {
    case 0x04:
        s->asp_mode = (uint8_t)sb16_arg(s);
        s->asp_ring_wr = s->asp_ring_rd = 0;
        break;
    case 0x05:
        s->asp_param = (uint8_t)sb16_arg(s);
        s->asp_value = (uint8_t)sb16_arg(s);
        break;
    case 0x0e: {
        int value = sb16_arg(s), reg = sb16_arg(s);
        // Register 0x83 is a window onto a four-byte ring. The & 3 keeps the index inside it
        // whatever the counters hold, including loaded ones, and command 0x04 sets both back to 0.
        if (reg == 0x83)
            s->asp_ring[(unsigned)s->asp_ring_wr++ & 3] = (uint8_t)value;
        else
            s->asp_regs[reg] = (uint8_t)value;
        break;
    }
    case 0x0f: {
        int reg = sb16_arg(s);
        if (reg == 0x83)
            sb16_queue(s, s->asp_ring[(unsigned)s->asp_ring_rd++ & 3]);
        else
            sb16_queue(s, s->asp_regs[reg]);
        break;
    }
    case 0x10: sb16_log("cmd 0x10 d0=%#x\n", sb16_arg(s)); break;
    case 0x14: {
        // Lengths arrive low byte first and count one less than the real value: 0xff, 0x07 becomes
        // 2047 + 1 = 2048.
        int hi = sb16_arg(s), lo = sb16_arg(s);
        sb16_dma_cmd8(s, 0, lo + (hi << 8) + 1);
        break;
    }
    case 0x40: s->time_constant = sb16_arg(s); break;
    case 0x41:
    case 0x42: {
        // The rate arrives high byte first, unlike the lengths, so the low byte is popped first:
        // 0x56, 0x22 gives 22050 Hz.
        int lo = sb16_arg(s), hi = sb16_arg(s);
        s->rate = lo + (hi << 8);
        break;
    }
    case 0x48: {
        int hi = sb16_arg(s), lo = sb16_arg(s);
        s->block_len = lo + (hi << 8) + 1;
        break;
    }
    case 0x74: case 0x75: case 0x76: case 0x77: break;
    case 0x80: {
        int hi = sb16_arg(s), lo = sb16_arg(s);
        sb16_silence_block(s, lo + (hi << 8) + 1);
        break;
    }
    case 0xe0:
        // Earlier answers are discarded so that the next read returns the complement: 0xaa comes
        // back as 0x55.
        s->out_count = 0;
        sb16_queue(s, (uint8_t)~sb16_arg(s));
        break;
    case 0xe2: sb16_arg(s); break;
    case 0xe4: s->test_byte = (uint8_t)sb16_arg(s); break;
    case 0xf9: {
        int a = sb16_arg(s);
        sb16_queue(s, a == 0x0e ? 0xff : a == 0x0f ? 0x07 : a == 0x37 ? 0x38 : 0x00);
        break;
    }
    default: sb16_log("complete: unrecognized command %#x\n", cmd); break;
    }
}

// Returns the DSP to 11025 Hz 8-bit unsigned mono with the transfer stopped. Mixer settings stay,
// apart from the interrupt status.
static void sb16_dsp_reset(Sb16Card *s)
{
    sb16_irq_set(s, 0);
    if (s->auto_init) {
        sb16_irq_set(s, 1);
        sb16_irq_set(s, 0);
    }
    s->mixer[0x82] = 0;
    s->auto_init = s->arg_count = s->out_count = s->bytes_to_irq = 0;
    s->args_needed = s->zero_count = s->high_speed = s->reset_latch = 0;
    // A length of -1 makes sb16_dma_cb refuse to move data until a command sets a block length.
    s->block_len = -1;
    s->pending_cmd = -1;
    // Has to follow the clearing of out_count, so that 0xaa is the one byte waiting when the guest
    // checks for the DSP.
    sb16_queue(s, 0xaa);
    s->speaker_on = 0;
    sb16_control(s, 0);
    s->rate = 11025;
    s->is_signed = 0;
    s->sample_bits = 8;
    s->stereo = 0;
    s->sample_fmt = AUD_FMT_U8;
    sb16_open_voice(s);
}

static void sb16_dsp_write(void *opaque, uint32_t port, uint32_t value)
{
    Sb16Card *s = static_cast<Sb16Card *>(opaque);
    value &= 0xff;
    switch (port - (uint32_t)s->base_port) {
    case 0x06: // reset latch
        switch (value) {
        case 0x00:
            if (s->reset_latch == 1)
                sb16_dsp_reset(s);
            s->reset_latch = 0;
            break;
        case 0x01:
        case 0x03:
            s->reset_latch = 1;
            break;
        case 0xc6:
            s->reset_latch = 0;
            break;
        case 0xb8:
            sb16_dsp_reset(s);
            break;
        case 0x39:
            sb16_queue(s, 0x38);
            sb16_dsp_reset(s);
            s->reset_latch = 0x39;
            break;
        default:
            s->reset_latch = (int)value;
            break;
        }
        break;
    case 0x0c: // command or argument
        if (s->args_needed > 0) {
            if (s->arg_count == SB16_ARGS) {
                sb16_log("in data overrun\n");
            } else {
                s->args[s->arg_count++] = (uint8_t)value;
                if (s->arg_count == s->args_needed) {
                    // Cleared before the command runs, so the next byte counts as a new command.
                    // pending_cmd is needed by sb16_complete and is reset only afterwards.
                    s->args_needed = 0;
                    sb16_complete(s);
                }
            }
            s->pending_cmd = s->args_needed > 0 ? s->pending_cmd : -1;
        } else {
            sb16_command(s, (int)value);
            s->pending_cmd = s->args_needed > 0 ? (int)value : -1;
        }
        break;
    }
}

// Bit 1 stands for 8-bit and bit 2 for 16-bit interrupts, as set in sb16_dma_cb. When the bit is
// clear the line is not touched, so a guest may poll the status port freely.
static void sb16_ack(Sb16Card *s, int bit)
{
    if (s->mixer[0x82] & bit) {
        s->mixer[0x82] &= (uint8_t)~bit;
        sb16_irq_set(s, 0);
    }
}

static uint32_t sb16_dsp_read(void *opaque, uint32_t port)
{
    Sb16Card *s = static_cast<Sb16Card *>(opaque);
    switch (port - (uint32_t)s->base_port) {
    case 0x06: // reset
        return 0xff;
    case 0x0a: // data
        if (s->out_count > 0) {
            // With nothing queued, the read falls through and returns the previous byte again.
            s->last_out = s->out_stack[--s->out_count];
        } else if (s->pending_cmd != -1) {
            sb16_log("empty output buffer for command %#x\n", s->pending_cmd);
        }
        return s->last_out;
    case 0x0c: // write status
        return s->ready ? 0 : 0x80;
    case 0x0d:
        return 0;
    case 0x0e: { // read status, 8-bit acknowledge
        uint32_t v = s->out_count ? 0x80 : 0;
        sb16_ack(s, 1);
        return v;
    }
    case 0x0f: // 16-bit acknowledge
        sb16_ack(s, 2);
        return 0xff;
    }
    return 0xff;
}

static void sb16_mixer_reset(Sb16Card *s)
{
    // The two fills skip 0x7f to 0x82, so the IRQ and DMA selection and the pending interrupt bits
    // survive a mixer reset.
    memset(s->mixer, 0xff, 0x7f);
    memset(s->mixer + 0x83, 0xff, sizeof s->mixer - 0x83);
    s->mixer[0x02] = 4;
    s->mixer[0x06] = 4;
    s->mixer[0x08] = 0;
    s->mixer[0x0a] = 0;
    s->mixer[0x0c] = 0;
    s->mixer[0x0e] = 0;
    s->mixer[0x04] = 0x88;
    s->mixer[0x22] = 0x88;
    s->mixer[0x26] = 0x88;
    for (int i = 0x30; i < 0x48; i++)
        s->mixer[i] = 0x20;
}

static void sb16_mixer_data(Sb16Card *s, uint32_t value)
{
    value &= 0xff;
    switch (s->mixer_index) {
    case 0x00: // reset
        sb16_mixer_reset(s);
        break;
    case 0x80: // IRQ select
        switch (value) {
        case 1: s->irq = 9; break;
        case 2: s->irq = 5; break;
        case 4: s->irq = 7; break;
        case 8: s->irq = 10; break;
        default: sb16_log("bad irq magic %d\n", (int)value); break;
        }
        break;
    case 0x81: { // DMA select: the channels are fixed
        // Each channel is one bit of the value, so 0x22 stands for channels 1 and 5. Another
        // choice is logged and stored in the register, but dma8 and dma16 keep their values.
        int d8 = audio_lowest_bit_index(value & 0x0f);
        int d16 = audio_lowest_bit_index(value & 0xf0);
        if (d8 != s->dma8 || d16 != s->dma16)
            sb16_log("attempt to change DMA 8bit %d(%d), 16bit %d(%d) (val=%#x)\n", d8, s->dma8,
                     d16, s->dma16, value);
        break;
    }
    case 0x82: // interrupt status
        sb16_log("attempt to write into IRQ status register (val=%#x)\n", value);
        // Returns before the store below: the pending bits are set by interrupts and cleared by
        // sb16_ack, not by guest writes.
        return;
    }
    s->mixer[s->mixer_index] = (uint8_t)value;
}

static void sb16_mixer_write_index(void *opaque, uint32_t port, uint32_t value)
{
    static_cast<Sb16Card *>(opaque)->mixer_index = (int)(value & 0xff);
}

// A 16-bit write carries the index in its low byte and the data in its high byte: 0x0280 selects
// register 0x80 and writes 2, which picks IRQ 5.
static void sb16_mixer_write_index16(void *opaque, uint32_t port, uint32_t value)
{
    Sb16Card *s = static_cast<Sb16Card *>(opaque);
    s->mixer_index = (int)(value & 0xff);
    sb16_mixer_data(s, (value >> 8) & 0xff);
}

static void sb16_mixer_write_data(void *opaque, uint32_t port, uint32_t value)
{
    sb16_mixer_data(static_cast<Sb16Card *>(opaque), value);
}

static uint32_t sb16_mixer_read(void *opaque, uint32_t port)
{
    Sb16Card *s = static_cast<Sb16Card *>(opaque);
    return s->mixer[s->mixer_index];
}

// A position at or past the length (a count shortened by the guest, or a
// loaded controller state) moves nothing.
static int sb16_dma_cb(void *opaque, int nchan, int dma_pos, int dma_len)
{
    Sb16Card *s = static_cast<Sb16Card *>(opaque);
    if (s->block_len <= 0) {
        sb16_log("invalid block size=%d nchan=%d dma_pos=%d dma_len=%d\n", s->block_len, nchan,
                 dma_pos, dma_len);
        return dma_pos;
    }
    if (dma_pos < 0 || dma_len <= 0 || dma_pos >= dma_len)
        return dma_pos;
    if (s->bytes_to_irq < 0)
        s->bytes_to_irq = s->block_len;
    int free_bytes;
    if (s->voice) {
        // Rounded down to whole frames, so a push never asks for part of one: with mask 3, 1030
        // free bytes become 1028.
        free_bytes = s->voice_free & ~s->frame_mask;
        if (free_bytes <= 0)
            return dma_pos;
    } else {
        free_bytes = dma_len;
    }
    int copy = free_bytes;
    // A single-cycle transfer must stop exactly at the block end. Auto-init may run past it, and
    // the excess is then charged to the next block.
    if (s->bytes_to_irq <= copy && !s->auto_init)
        copy = s->bytes_to_irq;

    uint8_t tmp[SB16_DMA_CHUNK];
    int moved = 0, left = copy;
    while (left > 0) {
        // Each piece stops at the end of the DMA buffer: from position 3000 of 4096 the first is
        // at most 1096 bytes, and the next starts at 0.
        int n = left < dma_len - dma_pos ? left : dma_len - dma_pos;
        if (n > SB16_DMA_CHUNK)
            n = SB16_DMA_CHUNK;
        dma_copy_from_guest(nchan, tmp, dma_pos, n);
        int taken = AUD_push_out(s->voice, tmp, n);
        if (taken <= 0)
            break;
        // Advances by what the voice accepted, not by what was read, so bytes it refused are
        // fetched again on a later call.
        dma_pos = (dma_pos + taken) % dma_len;
        left -= taken;
        moved += taken;
    }

    s->bytes_to_irq -= moved;
    if (s->bytes_to_irq <= 0) {
        // Channels 4 and up are the 16-bit ones, so channel 5 sets bit 2 and channel 1 sets bit 1.
        s->mixer[0x82] |= (nchan & 4) ? 2 : 1;
        sb16_irq_set(s, 1);
        if (!s->auto_init) {
            sb16_control(s, 0);
            s->speaker_on = 0;
        }
        // Carries an overrun forward: 500 bytes left and 700 moved gives -200, and a 2048-byte
        // block then has 1848 to go. The loop ends because block_len was checked to be positive
        // above.
        while (s->bytes_to_irq <= 0)
            s->bytes_to_irq += s->block_len;
    }
    return dma_pos;
}

// ---- State ---------------------------------------------------------------------

static void sb16_state_walk(StateStream *f, Sb16Card *s, StateDir dir)
{
    // The order of this list and of the calls below is the saved format, shared by saving and
    // loading. Moving an entry would make existing states load into the wrong fields.
    int32_t *ints1[] = {&s->irq, &s->dma8, &s->dma16, &s->base_port, &s->dsp_version,
                        &s->arg_count, &s->out_count, &s->stereo, &s->is_signed,
                        &s->sample_bits, (int32_t *)&s->sample_fmt, &s->auto_init,
                        &s->block_len, &s->fifo_bit, &s->rate, &s->time_constant,
                        &s->speaker_on, &s->args_needed, &s->pending_cmd, &s->use_dma16,
                        &s->high_speed, &s->ready, &s->reset_latch};
    for (int32_t *v : ints1)
        walk_i32(f, dir, v);
    walk_u8(f, dir, &s->asp_param);
    walk_u8(f, dir, &s->asp_value);
    walk_u8(f, dir, &s->asp_mode);
    walk_u8(f, dir, &s->asp_param);   // the format carries it twice
    walk_bytes(f, dir, s->asp_regs, sizeof s->asp_regs);
    walk_u8(f, dir, &s->asp_index);
    walk_bytes(f, dir, s->asp_ring, sizeof s->asp_ring);
    walk_i32(f, dir, &s->asp_ring_wr);
    walk_i32(f, dir, &s->asp_ring_rd);
    walk_bytes(f, dir, s->args, sizeof s->args);
    walk_bytes(f, dir, s->out_stack, sizeof s->out_stack);
    walk_u8(f, dir, &s->test_byte);
    walk_u8(f, dir, &s->last_out);
    int32_t *ints2[] = {&s->zero_count, &s->bytes_to_irq, &s->dma_held, &s->byte_rate,
                        &s->frame_mask, &s->mixer_index};
    for (int32_t *v : ints2)
        walk_i32(f, dir, v);
    walk_bytes(f, dir, s->mixer, sizeof s->mixer);
}

static void sb16_save(StateStream *f, void *opaque)
{
    sb16_state_walk(f, static_cast<Sb16Card *>(opaque), STATE_SAVE);
}

// Values the ports could never produce are refused: they index buffers,
// divide or pick lines and channels. A card no DSP reset has reached yet
// has no sample width (0).
static bool sb16_state_valid(const Sb16Card *n)
{
    auto bit = [](int v) { return v == 0 || v == 1; };
    return n->out_count >= 0 && n->out_count <= SB16_OUT && n->arg_count >= 0 &&
           n->arg_count <= SB16_ARGS && n->mixer_index >= 0 && n->mixer_index <= 255 &&
           n->time_constant >= -1 && n->time_constant <= 255 && bit(n->stereo) &&
           bit(n->use_dma16) && bit(n->auto_init) &&
           (n->sample_bits == 0 || n->sample_bits == 8 || n->sample_bits == 16) &&
           (n->irq == 5 || n->irq == 7 || n->irq == 9 || n->irq == 10) && n->dma8 == 1 &&
           n->dma16 == 5;
}

static int sb16_load(StateStream *f, void *opaque, int version)
{
    Sb16Card *s = static_cast<Sb16Card *>(opaque);
    if (version != 1)
        return -EINVAL;
    // Loads into a copy, so a refused state leaves the running card untouched. Starting from *s
    // keeps the fields the walk does not carry.
    Sb16Card *n = mem_new_zeroed<Sb16Card>();
    *n = *s;
    sb16_state_walk(f, n, STATE_LOAD);
    if (!sb16_state_valid(n)) {
        mem_free(n);
        return -EINVAL;
    }
    CardVoiceOut *voice = s->voice;
    *s = *n;
    mem_free(n);
    // The loaded rate and format may differ from those of the open voice, so it is closed. A card
    // that was not playing has no voice until sb16_open_voice next runs.
    AUD_close_out(&s->card, voice);
    s->voice = nullptr;
    if (s->dma_held) {
        if (s->rate != 0)
            sb16_open_voice(s);
        sb16_control(s, 1);
    }
    return 0;
}

// ---- Creation ----------------------------------------------------------------------

int sb16_setup(IrqLine **isa_lines)
{
    Sb16Card *s = mem_new_zeroed<Sb16Card>();
    s->pending_cmd = -1;
    s->irq_lines = isa_lines;
    s->irq = 5;
    s->dma8 = 1;
    s->dma16 = 5;
    s->base_port = 0x220;
    s->dsp_version = 0x0405;
    // These three match the defaults: 2 stands for IRQ 5 and 0x22 for channels 1 and 5.
    // sb16_mixer_reset leaves them as set here.
    s->mixer[0x80] = 2;
    s->mixer[0x81] = 0x22;
    s->mixer[0x82] = 0x40;
    sb16_mixer_reset(s);
    s->asp_regs[5] = 1;
    s->asp_regs[9] = 0xf8;
    s->silence_timer = vexa_new_timer(virtual_clock, sb16_silence_cb, s);
    if (!s->silence_timer)
        sb16_log("warning: Could not create auxiliary timer\n");

    uint32_t base = (uint32_t)s->base_port;
    register_ioport_write(base + 0x6, 1, 1, sb16_dsp_write, s);
    register_ioport_write(base + 0xc, 1, 1, sb16_dsp_write, s);
    register_ioport_read(base + 0x6, 1, 1, sb16_dsp_read, s);
    register_ioport_read(base + 0xa, 1, 1, sb16_dsp_read, s);
    register_ioport_read(base + 0xc, 4, 1, sb16_dsp_read, s);
    register_ioport_write(base + 0x4, 1, 1, sb16_mixer_write_index, s);
    // Port 0x224 has a handler for each width: the byte form only selects a register, while the
    // word form selects and writes in one access.
    register_ioport_write(base + 0x4, 1, 2, sb16_mixer_write_index16, s);
    register_ioport_write(base + 0x5, 1, 1, sb16_mixer_write_data, s);
    register_ioport_read(base + 0x5, 1, 1, sb16_mixer_read, s);

    // Both channels share one handler, which tells them apart by the channel number it is passed.
    dma_set_channel_handler(s->dma16, sb16_dma_cb, s);
    dma_set_channel_handler(s->dma8, sb16_dma_cb, s);
    s->ready = 1;
    register_state_section("sb16", 0, 1, sb16_save, sb16_load, s);
    AUD_attach_card("sb16", &s->card);
    return 0;
}
