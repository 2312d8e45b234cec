// GF1 engine. Every register lives in the register area so that the saved
// state is that area; offsets below are part of the format.
#include "hw/sound/gusemu.h"

#include <cstring>

namespace {

// Emulates the sound chip's registers, voices, timers and DMA on one byte area. Each voice has a
// 32-byte block whose 14 registers fill 28 bytes, and the global registers sit in the four left
// over at the block ends, from 0x01c to 0x01f and so on. The guest selects a voice and a register,
// then moves data through read_register and write_register. gf1_mix_voices plays the voices and
// marks their events in two masks, which gf1_timers_advance afterwards turns into status bits and
// interrupts. gf1_card_init must run first, as it sets the pointers that the rest relies on.
enum : int {
    R_DMA_CHAN = 0x01e,
    R_IRQ_CHAN = 0x01f,
    R_REGCTL = 0x03c,
    R_JUMPER = 0x03d,
    R_DMA_START = 0x03e,
    R_ADDR = 0x05c,
    R_WAVE_MASK = 0x07c,
    R_RAMP_MASK = 0x09c,
    R_IRQ_STATUS = 0x0dc,
    R_TIMER_STATUS = 0x0dd,
    R_ADLIB_TCTL = 0x0de,
    R_MIX_CTL = 0x0df,
    R_VOICE_SEL = 0x0fc,
    R_REG_SEL = 0x0fd,
    R_2XA = 0x0fe,
    R_COMPAT = 0x0ff,
    R_DMA_CTL = 0x11d,
    R_TIMER_CTL = 0x11e,
    R_TIMER1 = 0x11f,
    R_TIMER2 = 0x13c,
    R_SAMPLING = 0x13d,
    R_RESET = 0x13e,
    R_ACTIVE = 0x13f,
    R_TIMER_PENDING = 0x15c,
    R_TIMER_DELIVER = 0x15e,
    R_ADLIB_CMD = 0x17c,
    R_ADLIB_DATA = 0x17d,
    R_LATCH_C = 0x17e,
    R_LATCH_E = 0x17f,
    R_IRQ_SOURCE = 0x19c,
    R_DMA_LOW = 0x19d,
    R_ACCESSES = 0x400,
};

// Voice register numbers.
enum { V_CTL = 0x0, V_FREQ = 0x1, V_START_HI = 0x2, V_START_LO = 0x3, V_END_HI = 0x4,
       V_END_LO = 0x5, V_RAMP_RATE = 0x6, V_RAMP_START = 0x7, V_RAMP_END = 0x8, V_VOLUME = 0x9,
       V_CUR_HI = 0xa, V_CUR_LO = 0xb, V_PAN = 0xc, V_VOLCTL = 0xd };

uint8_t &b(GusCard *s, int off) { return s->regs[off]; }
// Words are put together from bytes, low byte first, so the saved area reads the same on a host of
// either byte order.
uint16_t get16(GusCard *s, int off) { return (uint16_t)(s->regs[off] | s->regs[off + 1] << 8); }
void set16(GusCard *s, int off, uint32_t v)
{
    s->regs[off] = (uint8_t)v;
    s->regs[off + 1] = (uint8_t)(v >> 8);
}
uint32_t get32(GusCard *s, int off) { return get16(s, off) | (uint32_t)get16(s, off + 2) << 16; }
void set32(GusCard *s, int off, uint32_t v)
{
    set16(s, off, v & 0xffff);
    set16(s, off + 2, v >> 16);
}

// Voice 2, register 9 is at 64 + 18 = 0x52. The mask keeps a voice number inside the 32 blocks.
int voice_off(int v, int r) { return 32 * (v & 31) + 2 * r; }
uint16_t vreg(GusCard *s, int v, int r) { return get16(s, voice_off(v, r)); }
void set_vreg(GusCard *s, int v, int r, uint32_t x) { set16(s, voice_off(v, r), x); }
// The 8-bit voice registers sit in the high byte.
uint8_t &vbyte(GusCard *s, int v, int r) { return s->regs[voice_off(v, r) + 1]; }

// The selected voice: a whole byte is stored, but only 32 voices exist.
int selected_voice(GusCard *s) { return b(s, R_VOICE_SEL) & 31; }

// Lowers the line only when no source is left in the status byte, so callers must clear their own
// bit before calling.
void clear_if_idle(GusCard *s)
{
    if (!b(s, R_IRQ_STATUS))
        gus_irq_clear(s);
}

// Takes one voice event off the masks and leaves it in R_IRQ_SOURCE, wave events before ramp
// events and the lowest voice first. With a wave mask of 0x24 the first call gives 0x62 and keeps
// status bit 0x20; the second gives 0x65 and clears it.
void prepare_irq_source(GusCard *s)
{
    uint32_t wave = get32(s, R_WAVE_MASK);
    uint32_t ramp = get32(s, R_RAMP_MASK);
    if (wave) {
        int i = audio_lowest_bit_index(wave);
        wave &= ~(1u << i);
        set32(s, R_WAVE_MASK, wave);
        // The voice's own pending flag has to go as well, or the next mix would set the mask bit
        // again.
        vbyte(s, i, V_CTL) &= 0x7f;
        if (!wave)
            b(s, R_IRQ_STATUS) &= ~0x20;
        clear_if_idle(s);
        b(s, R_IRQ_SOURCE) = (uint8_t)(i | 0x60);
    } else if (ramp) {
        int i = audio_lowest_bit_index(ramp);
        ramp &= ~(1u << i);
        set32(s, R_RAMP_MASK, ramp);
        vbyte(s, i, V_VOLCTL) &= 0x7f;
        if (!ramp)
            b(s, R_IRQ_STATUS) &= ~0x40;
        clear_if_idle(s);
        b(s, R_IRQ_SOURCE) = (uint8_t)(i | 0x80);
    } else {
        // Bits 7 and 6 are low for a wave and a ramp event respectively; here both are high, so
        // nothing is pending.
        b(s, R_IRQ_SOURCE) = 0xe8;
    }
}

// Bit 0 set means running, and the value is merely stored. With it clear, pending events, timers,
// DMA and sampling are all wiped, but the voice registers keep their contents.
void write_reset(GusCard *s, uint8_t v)
{
    b(s, R_RESET) = v;
    if (v & 1)
        return;
    set32(s, R_WAVE_MASK, 0);
    set32(s, R_RAMP_MASK, 0);
    set16(s, R_TIMER_PENDING, 0);
    set16(s, R_TIMER_DELIVER, 0);
    b(s, R_IRQ_STATUS) = 0;
    b(s, R_TIMER_STATUS) = 0;
    b(s, R_ADLIB_DATA) = 0;
    b(s, R_ADLIB_TCTL) = 0;
    b(s, R_DMA_CTL) = 0;
    b(s, R_TIMER_CTL) = 0;
    b(s, R_SAMPLING) = 0;
    // The low five bits hold the highest active voice: 0xcd & 31 is 13, so 14 voices.
    b(s, R_ACTIVE) = 0xcd;
    b(s, R_RESET) = v & 0xf9;
    gus_irq_clear(s);
}

// Acknowledges timer interrupts and replays those that piled up. One mix can cover several timer
// periods, so R_TIMER_PENDING counts overflows, and each write here uses up one while more than
// one is left and a timer runs. R_TIMER_DELIVER counts how many of them the last request already
// covered.
void write_timer_ctl(GusCard *s, uint8_t v)
{
    b(s, R_TIMER_CTL) = v;
    uint8_t &ts = b(s, R_TIMER_STATUS);
    uint8_t &is = b(s, R_IRQ_STATUS);
    uint8_t tctl = b(s, R_ADLIB_TCTL);
    if (!(v & 0x20))
        ts &= 0xe7;
    if (!(v & 0x02))
        ts &= 0xfe;
    // Status bit 0x10 is shared by three causes, the bits 0x19 of the timer status, and falls when
    // the last of them is gone.
    if (!(ts & 0x19))
        is &= 0xef;
    int pending = get16(s, R_TIMER_PENDING);
    // With 3 pending, nothing left to deliver and timer 1 enabled, the flags rise again, pending
    // becomes 2 and a request for 2 is made. The next such write brings both down to 1, and the
    // one after resets pending to 0.
    if (pending > 1 && (tctl & 3)) {
        if (tctl & 1) {
            if (!(tctl & 0x40))
                ts |= 0xc0;
            if (v & 4) {
                ts |= 4;
                is |= 4;
            }
        }
        if (tctl & 2) {
            if (!(tctl & 0x20))
                ts |= 0xa0;
            if (v & 8) {
                ts |= 2;
                is |= 8;
            }
        }
        pending--;
        set16(s, R_TIMER_PENDING, (uint32_t)pending);
        int deliver = get16(s, R_TIMER_DELIVER);
        if (deliver < 2)
            deliver = gus_irq_request(s, pending);
        else
            deliver--;
        set16(s, R_TIMER_DELIVER, (uint32_t)deliver);
    } else {
        set16(s, R_TIMER_PENDING, 0);
    }
    // Clearing an enable bit is how the guest acknowledges that timer. The flags in the top three
    // bits stay until a write to port 0x209 with bit 7 set.
    if (!(v & 4)) {
        ts &= 0xfb;
        is &= 0xfb;
    }
    if (!(v & 8)) {
        ts &= 0xfd;
        is &= 0xf7;
    }
    clear_if_idle(s);
}

// 8-bit global registers are presented in the high byte of the data word.
uint32_t read_register(GusCard *s)
{
    int sel = b(s, R_REG_SEL);
    // Voice registers are written as 0x00 to 0x0d but read back as 0x80 to 0x8d.
    if (sel >= 0x80 && sel <= 0x8d)
        return vreg(s, selected_voice(s), sel - 0x80);
    switch (sel) {
    case 0x41: {
        uint8_t &dc = b(s, R_DMA_CTL);
        uint32_t r = dc & ~0x44u;
        dc &= ~0x44;
        if (s->gus_dma >= 4)
            r |= 4;
        // The transfer's end shows as bit 6, and reading it is the acknowledgement. A control of
        // 0x21 with status 0x80 reads as 0x6100, after which the status bit is gone and the line
        // may fall.
        if (b(s, R_IRQ_STATUS) & 0x80) {
            r |= 0x40;
            b(s, R_IRQ_STATUS) &= 0x7f;
            clear_if_idle(s);
        }
        return r << 8;
    }
    case 0x45: return (uint32_t)b(s, R_TIMER_CTL) << 8;
    case 0x49: {
        // Bit 6: a sampling transfer completed; reading acknowledges it.
        uint32_t r = b(s, R_SAMPLING);
        b(s, R_SAMPLING) &= 0xbf;
        return r << 8;
    }
    case 0x4c: return (uint32_t)b(s, R_RESET) << 8;   // drivers probe with it
    case 0x8e: return (uint32_t)b(s, R_ACTIVE) << 8;
    case 0x8f: return (uint32_t)b(s, R_IRQ_SOURCE) << 8;
    default: return 0xffff;
    }
}

// The data word the guest's write makes of the register's present value.
uint32_t register_old_value(GusCard *s)
{
    // Supplies the other half for a byte-wide write, without the acknowledging effects of
    // read_register. Registers that use only their high byte have no low half worth keeping and
    // give 0.
    int sel = b(s, R_REG_SEL);
    if (sel <= 0x0d)
        return vreg(s, selected_voice(s), sel);
    switch (sel) {
    case 0x42: return get16(s, R_DMA_START);
    case 0x43: return get32(s, R_ADDR) & 0xffff;
    default: return 0;
    }
}

void write_register(GusCard *s, uint32_t v)
{
    int sel = b(s, R_REG_SEL);
    uint8_t hi = (uint8_t)(v >> 8);
    if (sel <= 0x0d) {
        // Voice registers cannot be changed while the chip is held in reset; such writes are
        // dropped.
        if (b(s, R_RESET) & 1)
            set_vreg(s, selected_voice(s), sel, v);
        return;
    }
    switch (sel) {
    case 0x0e: b(s, R_ACTIVE) = hi; break;
    case 0x41:
        // The control byte is stored before the request, because the DMA handler reads enable and
        // direction from it.
        b(s, R_DMA_CTL) = hi;
        if (hi & 1)
            gus_dma_request(s);
        break;
    case 0x42:
        // A new start is a 16-byte boundary: no bytes of an earlier transfer
        // that ended inside one are left over.
        set16(s, R_DMA_START, v);
        b(s, R_DMA_LOW) = 0;
        break;
    // The sample address is set in two parts: for 0x5abcd, 0xabcd goes to register 0x43 and 0x0500
    // to 0x44.
    case 0x43: set32(s, R_ADDR, (get32(s, R_ADDR) & 0xffff0000u) | (v & 0xffff)); break;
    case 0x44: set32(s, R_ADDR, (get32(s, R_ADDR) & 0xffff) | (uint32_t)(hi & 0x0f) << 16); break;
    case 0x45: write_timer_ctl(s, hi); break;
    case 0x46: b(s, R_TIMER1) = hi; break;
    case 0x47: b(s, R_TIMER2) = hi; break;
    case 0x48: s->rec_rate = hi; break;
    case 0x49: {
        // Only a change from off to on restarts the recording clock; a rewrite with the bit still
        // set leaves the bytes already delivered counted.
        bool was_on = b(s, R_SAMPLING) & 1;
        b(s, R_SAMPLING) = hi;
        if ((hi & 1) && !was_on)
            gus_sampling_start(s);
        break;
    }
    case 0x4c: write_reset(s, hi); break;
    default: break;
    }
}

}   // namespace

// Sample memory, a spare gap and the registers follow one another in onboard. The gap matters to
// the mixer: interpolating at the top of memory reads up to two bytes beyond it.
void gf1_card_init(GusCard *s)
{
    s->sample_ram = s->onboard;
    s->regs = s->onboard + GUS_RAM_BYTES + GUS_SPARE_BYTES;
    s->owner = s;
}

uint32_t gf1_port_read(GusCard *s, uint32_t port, int width)
{
    set32(s, R_ACCESSES, get32(s, R_ACCESSES) + 1);
    // The mask drops the digit that holds the base, so 0x246 is handled as 0x206 and 0x347 as
    // 0x307.
    switch (port & 0xff0f) {
    case 0x206: return b(s, R_IRQ_STATUS);
    case 0x208:
        return (b(s, R_TIMER_CTL) & 1) ? b(s, R_TIMER_STATUS) : b(s, R_2XA);
    case 0x209: return b(s, R_ADLIB_DATA);
    case 0x20a: return b(s, R_ADLIB_CMD);
    case 0x20c: {
        uint8_t r = b(s, R_LATCH_C);
        // With this bit set, successive reads alternate bit 7: a latch of 0x00 reads 0x00, then
        // 0x80, then 0x00.
        if (b(s, R_COMPAT) & 0x20)
            b(s, R_LATCH_C) ^= 0x80;
        return r;
    }
    case 0x20e:
        // Here a read has an effect: with bit 7 of R_REGCTL set it raises an interrupt and records
        // that in R_COMPAT.
        if (b(s, R_REGCTL) & 0x80) {
            b(s, R_COMPAT) |= 0x80;
            gus_irq_request(s, 1);
        }
        return b(s, R_LATCH_E);
    case 0x20f:
        if (b(s, R_MIX_CTL) & 8)
            return (b(s, R_COMPAT) & 0xf9) | 2;
        return 0xffff;
    case 0x302: return b(s, R_VOICE_SEL);
    case 0x303: return b(s, R_REG_SEL);
    case 0x304:
    case 0x305: {
        uint32_t v = read_register(s);
        // A byte read gets the half that its port stands for: 0x304 the low one, 0x305 the high
        // one.
        if (width == 1)
            return (port & 0xff0f) == 0x304 ? v & 0xff : v >> 8;
        return v;
    }
    case 0x307: return s->sample_ram[get32(s, R_ADDR) & 0xfffff];
    default: return 0xffff;
    }
}

void gf1_port_write(GusCard *s, uint32_t port, int width, uint32_t value)
{
    set32(s, R_ACCESSES, get32(s, R_ACCESSES) + 1);
    uint8_t v = (uint8_t)value;
    switch (port & 0xff0f) {
    case 0x200: b(s, R_MIX_CTL) = v; break;
    case 0x206:
        if (b(s, R_TIMER_CTL) & 0x20) {
            b(s, R_TIMER_STATUS) |= 8;
            b(s, R_IRQ_STATUS) = 0x10;
            gus_irq_request(s, 1);
        }
        break;
    case 0x208: b(s, R_ADLIB_CMD) = v; break;
    case 0x209:
        // Command 4 selects the AdLib timer control. Bit 7 clears the three flag bits at the top
        // of the timer status, 0xc4 becoming 0x04, and leaves the start bits alone; otherwise the
        // value sets start and mask bits. In other cases the byte is only latched, and may raise
        // an interrupt.
        if (b(s, R_ADLIB_CMD) == 4 && !(b(s, R_TIMER_CTL) & 1)) {
            if (v & 0x80)
                b(s, R_TIMER_STATUS) &= 0x1f;
            else
                b(s, R_ADLIB_TCTL) = v;
        } else {
            b(s, R_ADLIB_DATA) = v;
            if (b(s, R_TIMER_CTL) & 2) {
                b(s, R_TIMER_STATUS) |= 1;
                b(s, R_IRQ_STATUS) = 0x10;
                gus_irq_request(s, 1);
            }
        }
        break;
    case 0x20a: b(s, R_2XA) = v; break;
    case 0x20b:
        // What this port means depends on the low three bits last written to 0x20f.
        switch (b(s, R_REGCTL) & 7) {
        case 0:
            b(s, (b(s, R_MIX_CTL) & 0x40) ? R_IRQ_CHAN : R_DMA_CHAN) = v;
            break;
        case 5:
            b(s, R_COMPAT) = 0;
            clear_if_idle(s);
            break;
        case 6: b(s, R_JUMPER) = v; break;
        default: break;
        }
        break;
    case 0x20c:
        if (b(s, R_TIMER_CTL) & 0x20) {
            b(s, R_TIMER_STATUS) |= 0x10;
            b(s, R_IRQ_STATUS) = 0x10;
            gus_irq_request(s, 1);
        }
        b(s, R_LATCH_C) = v;
        break;
    case 0x20d: b(s, R_LATCH_C) = v; break;
    case 0x20e: b(s, R_LATCH_E) = v; break;
    case 0x20f: b(s, R_REGCTL) = v; break;
    case 0x302: b(s, R_VOICE_SEL) = v; break;
    case 0x303:
        b(s, R_REG_SEL) = v;
        // The event is taken when the register is selected, not when it is read, so two byte reads
        // of the data port see the same voice.
        if (v == 0x8f)
            prepare_irq_source(s);
        break;
    case 0x304:
    case 0x305: {
        uint32_t w = value & 0xffff;
        // A byte write is merged into the present word: 0x12 written to 0x305 over 0x3456 makes
        // 0x1256.
        if (width == 1) {
            uint32_t old = register_old_value(s);
            w = (port & 0xff0f) == 0x304 ? (old & 0xff00) | v : (old & 0xff) | (uint32_t)v << 8;
        }
        write_register(s, w);
        break;
    }
    case 0x307: s->sample_ram[get32(s, R_ADDR) & 0xfffff] = v; break;
    default: break;
    }
}

// Writes n stereo frames and carries each voice's position and volume in its registers between
// calls. The voices are summed into out one after another, which is why it starts as zeros; in
// reset it stays silent.
void gf1_mix_voices(GusCard *s, int16_t *out, int n)
{
    memset(out, 0, (size_t)n * 4);
    if (!(b(s, R_RESET) & 1))
        return;
    int last = b(s, R_ACTIVE) & 31;
    // The more voices are active, the slower each one runs, so this count divides both the pitch
    // and the ramp speed.
    uint32_t k = (uint32_t)last + 1;
    const uint8_t *ram = s->sample_ram;
    for (int v = 0; v <= last; v++) {
        uint8_t &ctl = vbyte(s, v, V_CTL);
        uint8_t &vc = vbyte(s, v, V_VOLCTL);
        if (ctl & 2)
            ctl |= 1;
        if (vc & 2)
            vc |= 1;
        // A voice is skipped only when both its position and its ramp stand still. One that has
        // stopped moving but still ramps goes on sounding its current sample.
        if ((ctl & 1) && (vc & 1))
            continue;
        uint32_t mix_rate = s->mix_rate > 0 ? (uint32_t)s->mix_rate : 44100;
        // The step in 1/65536 of an address unit: the part below one unit is
        // carried from frame to frame, so the pitch is not rounded down.
        uint64_t step = ((uint64_t)vreg(s, v, V_FREQ) * 44100u * 7u << 16) / ((uint64_t)mix_rate * k);
        // An address unit is 1/512 sample. Frequency 0x400 with 14 voices at 44100 Hz gives 512
        // units, one sample a frame; with 15 voices it gives 477 and a fraction of 56797 / 65536.
        int64_t w = (int64_t)(step >> 16);
        uint32_t w_frac = (uint32_t)step & 0xffff, carry = s->step_frac[v];
        int64_t dir = (ctl & 0x40) ? -1 : 1;
        uint32_t rate = vreg(s, v, V_RAMP_RATE);
        // The low six bits of the high byte are the increment, and its top two divide it by 8 for
        // each step. At 44100 Hz with 14 voices, 0x3f00 gives 16128 and 0x7f00 gives 2016.
        int64_t d = (int64_t)((((rate & 0x3f00) * 2) >> (3 * (rate >> 14))) * 22050u / mix_rate *
                              14u / k);
        if (vc & 0x40)
            d = -d;
        int64_t a = (int64_t)((uint32_t)vreg(s, v, V_CUR_HI) << 16 | vreg(s, v, V_CUR_LO));
        int64_t start = (int64_t)((uint32_t)vreg(s, v, V_START_HI) << 16 | vreg(s, v, V_START_LO));
        int64_t end = (int64_t)((uint32_t)vreg(s, v, V_END_HI) << 16 | vreg(s, v, V_END_LO));
        // Volume is kept 32 times finer than its register so that slow ramps still move; the ramp
        // limits below use the same scale.
        int64_t c = (int64_t)vreg(s, v, V_VOLUME) * 32;
        int64_t lo = (int64_t)(vreg(s, v, V_RAMP_START) & 0xff00) * 32;
        int64_t hi = (int64_t)(vreg(s, v, V_RAMP_END) & 0xff00) * 32;
        uint32_t wave_bit = 1u << v;
        for (int i = 0; i < n; i++) {
            uint32_t idx = (uint32_t)a >> 9;
            // A forward loop runs through the sample at its end and on to its
            // start: that one follows the last in the interpolation.
            uint32_t next = idx + 1;
            if ((ctl & 0x18) == 0x08 && !(ctl & 0x40) && idx == (uint32_t)(end >> 9) && end >= start)
                next = (uint32_t)(start >> 9);
            int64_t s0, s1;
            if (ctl & 4) {
                // A 16-bit voice counts in words inside a 256 KiB bank: the low 17 bits are
                // doubled and bits 18 and 19 pick the bank. Index 0x40010 reads bytes 0x40020 and
                // 0x40021.
                uint32_t off = ((idx & 0x1ffff) * 2) | (idx & 0xc0000);
                uint32_t off1 = next == idx + 1 ? off + 2 : ((next & 0x1ffff) * 2) | (next & 0xc0000);
                s0 = (int16_t)(ram[off] | ram[off + 1] << 8);
                s1 = (int16_t)(ram[off1] | ram[off1 + 1] << 8);
            } else {
                uint32_t off = idx & 0xfffff;
                s0 = (int8_t)ram[off] * 256;
                s1 = (int8_t)ram[next == idx + 1 ? off + 1 : next & 0xfffff] * 256;
            }
            // c may have been driven below 0: the shift stays below 32.
            int64_t g = ((((c >> 9) & 0xff) + 256) << ((c >> 17) & 31)) >> 9;
            // The gain above is a small floating-point number: volume bits 12 to 15 are the
            // exponent, each step doubling the level, and the eight bits below are the mantissa.
            // Volume 0xf000 gives 256 << 15 >> 9 = 16384, a quarter of the sample.
            int64_t frac = a & 0x1ff;
            // Linear interpolation between neighbours: a fraction of 128 takes three quarters of
            // s0 and one quarter of s1.
            int64_t value = ((s0 * g >> 16) * (512 - frac) >> 9) + (frac * (s1 * g >> 16) >> 9);

            // The ramp moves after the gain was used, so a step is first heard in the following
            // frame.
            if (!(vc & 1)) {
                c += d;
                bool down = vc & 0x40;
                if (down ? c <= lo : c >= hi) {
                    if (vc & 0x20)
                        vc |= 0x80;
                    if (!(vc & 8)) {
                        vc |= 1;
                        c = down ? lo : hi;
                    } else if (vc & 0x10) {
                        // The register's direction bit and the sign of d must change together,
                        // since the limit test goes by the bit and the movement by d.
                        vc ^= 0x40;
                        d = -d;
                    } else {
                        c = down ? hi : lo;
                    }
                }
            }
            // The mask bit follows the voice's flag on each frame. Without interrupt enable the
            // flag is removed again, so no old event appears when the guest enables it later.
            if ((vc & 0x20) && (vc & 0x80)) {
                set32(s, R_RAMP_MASK, get32(s, R_RAMP_MASK) | wave_bit);
            } else {
                set32(s, R_RAMP_MASK, get32(s, R_RAMP_MASK) & ~wave_bit);
                set_vreg(s, v, V_VOLCTL, vreg(s, v, V_VOLCTL) & 0x7f00);
            }

            if (!(ctl & 1)) {
                // Fractions collect until they make a unit: with 477 and 56797 the first frame
                // moves 477, the second 478, leaving 48058.
                carry += w_frac;
                a += dir * (w + (int64_t)(carry >> 16));
                carry &= 0xffff;
                bool down = ctl & 0x40;
                // The end address is a forward loop's last sample: it loops
                // once past it, by the loop's length, so no sample and no
                // fraction of a step is lost or played twice.
                int64_t ring = end - start + 512;
                if ((ctl & 0x18) == 0x08 && !down && end >= start) {
                    if (a >= end + 512) {
                        if (ctl & 0x20)
                            ctl |= 0x80;
                        // From start 0 to end 5120 is a ring of 5632 units, so position 5700 comes
                        // back as 68. The remainder also copes with a step longer than the whole
                        // loop.
                        a = start + (a - start) % ring;
                    }
                } else if (down ? a <= start : a >= end) {
                    if (ctl & 0x20)
                        ctl |= 0x80;
                    if (ctl & 8) {
                        if (ctl & 0x10) {
                            // A two-way loop turns round where it is; dir is flipped along with
                            // the bit so that the next frame already goes the other way.
                            ctl ^= 0x40;
                            dir = -dir;
                        } else {
                            a = down ? end : start;
                        }
                    } else if (!(vc & 4)) {
                        // Without looping the voice stops here, unless bit 2 of the volume control
                        // lets it run on past the end.
                        ctl |= 1;
                    }
                }
            }
            if ((ctl & 0x20) && (ctl & 0x80)) {
                set32(s, R_WAVE_MASK, get32(s, R_WAVE_MASK) | wave_bit);
            } else {
                set32(s, R_WAVE_MASK, get32(s, R_WAVE_MASK) & ~wave_bit);
                set_vreg(s, v, V_CTL, vreg(s, v, V_CTL) & 0x7f00);
            }

            // Pan 0 is full left.
            int64_t p = (vreg(s, v, V_PAN) >> 8) & 15;
            // Pan 7 gives the left side 8/16 and the right 7/16; at either extreme the louder side
            // gets 15/16.
            out[2 * i] = (int16_t)(uint16_t)((int64_t)out[2 * i] + (value * (15 - p) >> 4));
            out[2 * i + 1] = (int16_t)(uint16_t)((int64_t)out[2 * i + 1] + (p * value >> 4));
        }
        // Writing these back lets the next call carry on with the same phase, so block borders are
        // not heard as jumps.
        s->step_frac[v] = (uint16_t)carry;
        set_vreg(s, v, V_VOLUME, (uint32_t)(c >> 5));
        set_vreg(s, v, V_CUR_HI, (uint32_t)a >> 16);
        set_vreg(s, v, V_CUR_LO, (uint32_t)a & 0xffff);
    }
}

// Advances both timers by us microseconds of played sound, then raises one interrupt request for
// all that is due. It relies on the masks left by the mix before it.
void gf1_timers_advance(GusCard *s, uint32_t us)
{
    uint8_t tctl = b(s, R_ADLIB_TCTL);
    uint8_t ctl45 = b(s, R_TIMER_CTL);
    uint8_t &ts = b(s, R_TIMER_STATUS);
    uint8_t &is = b(s, R_IRQ_STATUS);
    int requests = 0;
    struct {
        int start_bit, mask_bit, flags, enable, ts_bit, is_bit, count_reg;
        uint32_t unit, *frac;
    } timers[2] = {
        {1, 0x40, 0xc0, 4, 4, 4, R_TIMER1, 80, &s->timer1_frac},
        {2, 0x20, 0xa0, 8, 2, 8, R_TIMER2, 320, &s->timer2_frac},
    };
    for (auto &t : timers) {
        if (!(tctl & t.start_bit))
            continue;
        // The count runs up to 256, so 0xff is the shortest period, 80 or 320 us, and the period
        // cannot be zero.
        uint64_t period = (uint64_t)t.unit * (256u - b(s, t.count_reg));
        uint64_t total = (uint64_t)us + *t.frac;
        // Count 206 on timer 1 is a period of 4000 us: 10000 us give 2 overflows and keep 2000,
        // and the next 10000 us give 3.
        uint64_t q = total / period;
        *t.frac = (uint32_t)(total % period);
        if (!q)
            continue;
        // The mask bit hides only the AdLib-style flags; the interrupt below depends on the enable
        // bit alone.
        if (!(tctl & t.mask_bit))
            ts |= t.flags;
        if (ctl45 & t.enable) {
            ts |= t.ts_bit;
            is |= t.is_bit;
            set16(s, R_TIMER_PENDING, get16(s, R_TIMER_PENDING) + (uint32_t)q);
            requests += (int)q;
        }
    }
    // Bit 2 of the reset register is the master switch for voice events. While it is off they wait
    // in the masks.
    if (b(s, R_RESET) & 4) {
        if (get32(s, R_WAVE_MASK))
            is |= 0x20;
        if (get32(s, R_RAMP_MASK))
            is |= 0x40;
    }
    // A cause that is still unacknowledged asks again on each call, even when no timer has run
    // over.
    if (!requests && is)
        requests = 1;
    if (is)
        set16(s, R_TIMER_DELIVER, (uint32_t)gus_irq_request(s, requests));
}

// Moves one chunk between sample memory and the caller's buffer, continuing where the previous one
// ended. From start 0x1000 and low 8, 4100 bytes begin at 0x10008 and leave start 0x1100 and low
// 12.
void gf1_dma_transfer(GusCard *s, uint8_t *chunk, int count, int terminal)
{
    uint32_t low = b(s, R_DMA_LOW) & 0xf;
    uint32_t start = get16(s, R_DMA_START);
    uint32_t offset = (start << 4) + low;
    // The position moves on by count bytes, the 16-byte units with the carry.
    set16(s, R_DMA_START, start + ((low + (uint32_t)count) >> 4));
    b(s, R_DMA_LOW) = (uint8_t)((count + low) & 0xf);
    uint8_t dc = b(s, R_DMA_CTL);
    // Sample memory wraps at 1 MiB rather than running into the registers.
    if (dc & 2) {
        for (int i = 0; i < count; i++)
            chunk[i] = s->sample_ram[(offset + (uint32_t)i) & 0xfffff];
    } else {
        // For 8-bit data, flipping the top bit turns unsigned into signed samples: 0x80 becomes
        // 0x00 and 0xff becomes 0x7f.
        uint8_t flip = ((dc & 0x80) && !(dc & 0x40)) ? 0x80 : 0;
        for (int i = 0; i < count; i++)
            s->sample_ram[(offset + (uint32_t)i) & 0xfffff] = chunk[i] ^ flip;
    }
    if (terminal) {
        // The enable bit falls with the last chunk, so the guest must set it again for another
        // transfer. Status bit 7 is what a read of register 0x41 reports and clears.
        b(s, R_DMA_CTL) &= 0xfe;
        if (b(s, R_DMA_CTL) & 0x20) {
            b(s, R_IRQ_STATUS) |= 0x80;
            gus_irq_request(s, 1);
        }
    }
}
