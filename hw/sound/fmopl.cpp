// OPL2 synthesis in integers over tables built once in double precision.
#include "hw/sound/fmopl.h"

#include "runtime/cutils.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns OPL2 register writes into 16-bit samples, working in attenuation so that levels add
// instead of multiply. write_reg decodes registers into precomputed steps and table rows held by
// the channels and operators; OPLRender then advances phases and envelopes and looks up the
// results. The shared tables are built with the first chip and freed with the last, so operators
// may point into them while a chip lives. Time isn't measured here: the owner receives timer
// intervals through its callback and reports their end with OPLTimerExpired.
constexpr double ATT_STEP = 0.0234375;   // dB per attenuation step (96 dB / 4096)
// The upper 16 bits of an envelope position index env_curve. Positions from 0 to ATTACK_END cover
// its 4096 attack entries, and those from there to ENV_OFF its 4096 decay entries.
constexpr int ATTACK_END = 0x10000000;   // also where decay starts
constexpr int ENV_OFF = 0x20000000;
// Operators at this attenuation or above are normally skipped. Below it, even the wave base 4096
// plus 4094 is 8190, so a positive index can't run into the negative half of level.
constexpr int SILENT = 4095;

struct SharedTables {
    int level[16384];          // L: attenuation to linear level, negated at 8192
    int wave[4][2048];         // W: base indexes into L
    int env_curve[8193];       // E: envelope position to attenuation
    int am[2][512];            // A: 1 dB and 4.8 dB
    int vib[2][512];           // V: 7 and 14 cents
};

SharedTables *tables;
int chip_count;

// Used as the attack or decay row when that rate is 0: whatever the rate_key, the step is 0 and
// the envelope stands still.
const int zero_row[16] = {};

// Maps a register's low five bits to an operator, or -1 for a hole. The number splits into channel
// (slot / 2) and operator (slot & 1): offset 3 gives slot 1, the second operator of channel 0.
const int slot_of_reg[32] = {0,  2,  4,  1,  3,  5,  -1, -1, 6,  8,  10, 7,  9,  11, -1, -1,
                             12, 14, 16, 13, 15, 17, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// Values are doubled so that entry 0 can mean one half in integers. The division by 2 in
// fnum_steps takes the factor out again.
const uint32_t multiplier[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};
const int ksl_base[8][16] = {
    {0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 96, 128, 160, 192, 224, 256},
    {0, 0, 0, 0, 0, 96, 160, 224, 256, 320, 352, 384, 416, 448, 480, 512},
    {0, 0, 0, 160, 256, 352, 416, 480, 512, 576, 608, 640, 672, 704, 736, 768},
    {0, 0, 256, 416, 512, 608, 672, 736, 768, 832, 864, 896, 928, 960, 992, 1024},
    {0, 256, 512, 672, 768, 864, 928, 992, 1024, 1088, 1120, 1152, 1184, 1216, 1248, 1280},
    {0, 512, 768, 928, 1024, 1120, 1184, 1248, 1280, 1344, 1376, 1408, 1440, 1472, 1504, 1536},
    {0, 768, 1024, 1184, 1280, 1376, 1440, 1504, 1536, 1600, 1632, 1664, 1696, 1728, 1760, 1792},
};

// A step of 0x800000 is 128 attenuation steps, or 3 dB, counted from the start of decay. The last
// setting jumps to 31 such steps, 93 dB.
int sustain_level_of(int k)
{
    return k == 15 ? 0x1F800000 : 0x10000000 + k * 0x800000;
}

void build_tables(SharedTables *t)
{
    // Full scale is just under 2^26, and 256 steps are 6 dB, about half the level. The negated
    // copy 8192 entries higher lets a wave entry carry its sign in the index.
    for (int i = 0; i < 4095; i++) {
        t->level[i] = (int)(67108863.0 / pow(10.0, ATT_STEP * i / 20.0));
        t->level[8192 + i] = -t->level[i];
    }
    // These zeros absorb sums of wave and envelope attenuation that run past the audible range, so
    // op_output needs no range check.
    for (int i = 4095; i < 8192; i++)
        t->level[i] = t->level[8192 + i] = 0;
    int *w0 = t->wave[0];
    w0[0] = w0[1024] = 4095;
    // A quarter wave is computed and mirrored: s = 512 is the peak with attenuation 0, and the
    // second half adds 8192 to select negative levels. The zero crossings are set by hand because
    // the logarithm isn't finite there.
    for (int s = 1; s <= 512; s++) {
        int j = (int)(20.0 * log10(1.0 / sin(2.0 * M_PI * s / 2048.0)) / ATT_STEP);
        w0[s] = w0[1024 - s] = j;
        w0[1024 + s] = w0[2048 - s] = 8192 + j;
    }
    // An entry of 4096 lands among the zeros of level for every envelope below SILENT. Wave 1
    // keeps the positive half, wave 2 repeats it, and wave 3 keeps only its rising quarters.
    for (int s = 0; s < 2048; s++) {
        t->wave[1][s] = s < 1024 ? w0[s] : 4096;
        t->wave[2][s] = w0[s % 1024];
        t->wave[3][s] = ((s / 512) & 1) ? 4096 : t->wave[2][s];
    }
    // The attack half falls along an eighth-power curve from 4088 to 0. The decay half is linear
    // in decibels, one step per entry.
    for (int i = 0; i < 4096; i++) {
        t->env_curve[i] = (int)(pow((4095 - i) / 4096.0, 8) * 4096);
        t->env_curve[4096 + i] = i;
    }
    t->env_curve[8192] = 4095;
    for (int i = 0; i < 512; i++) {
        double p = (1.0 + sin(2.0 * M_PI * i / 512.0)) / 2.0;
        t->am[0][i] = (int)((1.0 / ATT_STEP) * p);
        t->am[1][i] = (int)((4.8 / ATT_STEP) * p);
        // Vibrato entries are factors around 256: the deeper table runs from 253 to 258, and
        // vib_adjusted shifts the 256 out again.
        double v = 256.0 * 0.06 * sin(2.0 * M_PI * i / 512.0);
        t->vib[0][i] = (int)(256 + v * 0.07);
        t->vib[1][i] = (int)(256 + v * 0.14);
    }
}

} // namespace

// The step fields cache the entries of their rate rows at rate_key. Code that changes a row or the
// key has to reload them, as refresh and write_reg do.
struct OplOperator {
    int total_level;            // (reg 0x40 bits 0-5) * 32
    int level_adj;              // total_level + key-scale attenuation
    uint8_t ksr_shift;          // 0 with key-scale rate, else 2
    const int *attack_row, *decay_row, *release_row;   // 16 steps by rate_key
    int sustain_level;
    uint8_t ksl_shift;          // 3 - KSL, 31 for KSL 0
    uint8_t rate_key;
    uint32_t multiple;          // frequency multiple * 2
    uint32_t phase;
    uint32_t phase_step;
    uint8_t sustain_on;
    uint8_t env_phase;          // 2 attack, 1 decay/sustain, 0 release
    int env_pos, env_end, env_step;
    int attack_step, decay_step, release_step;
    uint8_t am_on, vib_on;
    const int *wave;            // row of W
};

// op1_dest points into the owning OplChip, so a chip must not be copied or moved in memory.
struct OplChannel {
    OplOperator op[2];
    uint8_t connection;         // 0: operator 1 modulates operator 2
    uint8_t fb_shift;           // 0: no feedback
    int *op1_dest;              // &mod_input or &out_sum of the render pass
    int op1_hist[2];
    uint32_t freq_word;         // block << 10 | F-number
    uint8_t key_code;
    uint32_t base_step;
    uint32_t ksl_atten;
    uint8_t key_on;
};

struct OplChip {
    uint8_t chip_type;
    int clock, rate;
    double step_base;           // clock / rate / 72
    double timer_unit;          // seconds per timer unit
    uint8_t reg_index;
    uint8_t status;             // bit 7 IRQ, 6 timer A, 5 timer B
    uint8_t status_mask;
    uint32_t mode_reg;          // bit 7 CSM, bit 6 note select
    int timer_period[2];        // timer units
    uint8_t timer_on[2];
    OplChannel channels[9];
    uint8_t rhythm_reg;
    // The highest index is rate 15 * 4 plus rate_key 15, which is 75.
    int attack_rates[76], decay_rates[76];
    uint32_t fnum_steps[1024];
    const int *am_depth, *vib_depth;
    uint32_t am_phase, am_step, vib_phase, vib_step;
    uint8_t wave_select;
    OplTimerFn *timer_cb;
    int timer_param;
    // Destinations of operator 1 during a render pass.
    int mod_input;
    int out_sum;
    uint32_t noise_state;
};

namespace {

// Bit 7 follows the flags that status_mask lets through. With f = 0 no flag changes and only bit 7
// is worked out again, which write_reg relies on after changing the mask.
void status_set(OplChip *c, int f)
{
    c->status |= (uint8_t)f;
    if (!(c->status & 0x80) && (c->status & c->status_mask))
        c->status |= 0x80;
}

void status_reset(OplChip *c, int f)
{
    c->status &= (uint8_t)~f;
    if ((c->status & 0x80) && !(c->status & c->status_mask))
        c->status &= 0x7f;
}

void key_on(OplOperator *op)
{
    op->phase = 0;
    op->env_phase = 2;
    op->env_step = op->attack_step;
    op->env_pos = 0;
    op->env_end = ATTACK_END;
}

// A key released during the attack jumps to ATTACK_END, full level, because a smaller position
// would still read the attack half of env_curve. An operator already in release keeps its
// position.
void key_off(OplOperator *op)
{
    if (op->env_phase != 2 && op->env_phase != 1)
        return;
    op->env_phase = 0;
    if (op->env_pos < ATTACK_END)
        op->env_pos = ATTACK_END;
    op->env_end = ENV_OFF;
    op->env_step = op->release_step;
}

// The row steps depend on the pitch through the key: key_code 9 with ksr_shift 2 gives key 2. The
// new steps don't touch env_step, so the current phase keeps its speed until the envelope changes
// phase or a rate register is written.
void refresh(OplChannel *ch, OplOperator *op)
{
    op->phase_step = ch->base_step * op->multiple;
    uint8_t k = (uint8_t)(ch->key_code >> op->ksr_shift);
    if (k != op->rate_key) {
        op->rate_key = k;
        op->attack_step = op->attack_row[k];
        op->decay_step = op->decay_row[k];
        op->release_step = op->release_row[k];
    }
    op->level_adj = op->total_level + (int)(ch->ksl_atten >> op->ksl_shift);
}

void set_freq(OplChip *c, OplChannel *ch, uint32_t fw)
{
    if (fw == ch->freq_word)
        return;
    ch->freq_word = fw;
    // For fw = 0x1244, block 4 and F-number 0x244, this reads ksl_base[4][9] = 832. The base step
    // is then shifted right by 3, and key_code becomes 9.
    ch->ksl_atten = (uint32_t)ksl_base[(fw >> 6) >> 4][(fw >> 6) & 15];
    ch->base_step = c->fnum_steps[fw & 0x3ff] >> (7 - (fw >> 10));
    ch->key_code = (uint8_t)(fw >> 9);
    if ((c->mode_reg & 0x40) && (fw & 0x100))
        ch->key_code |= 1;
    refresh(ch, &ch->op[0]);
    refresh(ch, &ch->op[1]);
}

void channel_key(OplChannel *ch, int on)
{
    if (on) {
        ch->op1_hist[0] = ch->op1_hist[1] = 0;
        key_on(&ch->op[0]);
        key_on(&ch->op[1]);
    } else {
        key_off(&ch->op[0]);
        key_off(&ch->op[1]);
    }
}

// Only a change of state reaches the callback, so rewriting the control register doesn't restart a
// running timer. An interval of 0.0 stands for stop.
void timer_control(OplChip *c, int n, int start)
{
    if (start == c->timer_on[n])
        return;
    c->timer_on[n] = (uint8_t)start;
    if (c->timer_cb)
        c->timer_cb(c->timer_param + n, start ? c->timer_period[n] * c->timer_unit : 0.0);
}

void write_reg(OplChip *c, int r, int v)
{
    r &= 0xff;
    v &= 0xff;
    // The top three bits choose the register group. Global, 0xa0 and 0xc0 registers return from
    // their own cases; the remaining groups address one operator and share the lookup further
    // down.
    switch (r & 0xe0) {
    case 0x00:
        switch (r) {
        case 0x01:
            if (c->chip_type & 1) {
                // While wave select is off, writes to the 0xe0 group are ignored, so switching it
                // off must put the operators back on the sine wave here.
                c->wave_select = (uint8_t)(v & 0x20);
                if (!c->wave_select)
                    for (OplChannel &ch : c->channels)
                        ch.op[0].wave = ch.op[1].wave = tables->wave[0];
            }
            break;
        // The two timers differ in scale: v = 0xF0 leaves 16 counts, which make 64 units for timer
        // A and 256 for timer B.
        case 0x02: c->timer_period[0] = (256 - v) * 4; break;
        case 0x03: c->timer_period[1] = (256 - v) * 16; break;
        case 0x04:
            // With bit 7 set the write only clears the flags, and the IRQ with them; masks and
            // timers stay as they are.
            if (v & 0x80) {
                status_reset(c, 0x7f);
            } else {
                // A set mask bit clears that timer's flag and bars it from the IRQ. So v = 0x21
                // drops and masks timer B's flag 0x20, stops timer B and starts timer A.
                status_reset(c, v & 0x78);
                c->status_mask = (uint8_t)((~v & 0x78) | 0x01);
                status_set(c, 0);
                status_reset(c, 0);
                timer_control(c, 1, (v & 2) ? 1 : 0);
                timer_control(c, 0, (v & 1) ? 1 : 0);
            }
            break;
        case 0x08: c->mode_reg = (uint32_t)v; break;
        }
        return;
    case 0xa0:
        if (r == 0xbd) {
            c->am_depth = tables->am[(v & 0x80) ? 1 : 0];
            c->vib_depth = tables->vib[(v & 0x40) ? 1 : 0];
            int changed = c->rhythm_reg ^ v;
            c->rhythm_reg = (uint8_t)(v & 0x3f);
            // Only changed bits key a drum, so rewriting the register lets a sounding one go on.
            // Bit 0x10 keys both operators of channel 6; the other four bits key single operators
            // of channels 7 and 8.
            if (c->rhythm_reg & 0x20) {
                if (changed & 0x10)
                    channel_key(&c->channels[6], v & 0x10);
                struct { int bit, ch, op; } drums[] = {
                    {0x08, 7, 1}, {0x04, 8, 0}, {0x02, 8, 1}, {0x01, 7, 0}};
                for (auto &d : drums) {
                    if (!(changed & d.bit))
                        continue;
                    if (v & d.bit)
                        key_on(&c->channels[d.ch].op[d.op]);
                    else
                        key_off(&c->channels[d.ch].op[d.op]);
                }
            }
            return;
        }
        if ((r & 0x0f) > 8)
            return;
        {
            OplChannel *ch = &c->channels[r & 0x0f];
            if (!(r & 0x10)) {
                set_freq(c, ch, (ch->freq_word & 0x1f00) | (uint32_t)v);
            } else {
                // Keying reacts to edges: writing a new pitch with the key bit held changes the
                // frequency without restarting the envelope.
                int key = (v >> 5) & 1;
                uint32_t fw = ((uint32_t)(v & 0x1f) << 8) | (ch->freq_word & 0xff);
                if (key != ch->key_on) {
                    ch->key_on = (uint8_t)key;
                    channel_key(ch, key);
                }
                set_freq(c, ch, fw);
            }
        }
        return;
    case 0xc0:
        if (r < 0xe0) {
            if ((r & 0x0f) > 8 || r > 0xc8)
                return;
            OplChannel *ch = &c->channels[r & 0x0f];
            int f = (v >> 1) & 7;
            // The shift falls as feedback grows: setting 1 gives 8, setting 7 gives 2.
            ch->fb_shift = (uint8_t)(f ? 9 - f : 0);
            ch->connection = (uint8_t)(v & 1);
            ch->op1_dest = ch->connection ? &c->out_sum : &c->mod_input;
            return;
        }
        break;
    }
    int slot = slot_of_reg[r & 0x1f];
    if (slot < 0)
        return;
    OplChannel *ch = &c->channels[slot / 2];
    OplOperator *op = &ch->op[slot & 1];
    switch (r & 0xe0) {
    case 0x20:
        op->multiple = multiplier[v & 15];
        op->ksr_shift = (v & 0x10) ? 0 : 2;
        op->sustain_on = (uint8_t)((v >> 5) & 1);
        op->vib_on = (uint8_t)(v & 0x40);
        op->am_on = (uint8_t)(v & 0x80);
        refresh(ch, op);
        break;
    case 0x40: {
        int ksl = v >> 6;
        // A shift of 31 brings ksl_atten, at most 1792, down to 0. In CSM mode a new level isn't
        // applied here; OPLTimerExpired loads operator 1's when timer A runs out.
        op->ksl_shift = (uint8_t)(ksl ? 3 - ksl : 31);
        op->total_level = (v & 0x3f) * 32;
        if (!(c->mode_reg & 0x80))
            op->level_adj = op->total_level + (int)(ch->ksl_atten >> op->ksl_shift);
        break;
    }
    case 0x60:
        // A rate unit spans four table entries and the key adds to that: rate 5 with key 3 reads
        // entry 23. If the operator is in the matching phase, the new step also applies at once.
        op->attack_row = (v >> 4) ? &c->attack_rates[(v >> 4) * 4] : zero_row;
        op->attack_step = op->attack_row[op->rate_key];
        if (op->env_phase == 2)
            op->env_step = op->attack_step;
        op->decay_row = (v & 15) ? &c->decay_rates[(v & 15) * 4] : zero_row;
        op->decay_step = op->decay_row[op->rate_key];
        if (op->env_phase == 1)
            op->env_step = op->decay_step;
        break;
    case 0x80:
        op->sustain_level = sustain_level_of(v >> 4);
        if (op->env_phase == 1)
            op->env_end = op->sustain_level;
        op->release_row = &c->decay_rates[(v & 15) * 4];
        op->release_step = op->release_row[op->rate_key];
        if (op->env_phase == 0)
            op->env_step = op->release_step;
        break;
    case 0xe0:
        if (c->wave_select)
            op->wave = tables->wave[v & 3];
        break;
    }
}

// ---- Rendering ----------------------------------------------------------------

int envelope_step(OplChip *c, OplOperator *op, int am)
{
    op->env_pos += op->env_step;
    if (op->env_pos >= op->env_end) {
        switch (op->env_phase) {
        case 2:
            op->env_phase = 1;
            op->env_pos = ATTACK_END;
            op->env_end = op->sustain_level;
            op->env_step = op->decay_step;
            break;
        case 1:
            // At the sustain level, an operator with sustain_on holds with a step of 0 until
            // key_off. Without it, release begins while the key is still down.
            op->env_pos = op->sustain_level;
            op->env_end = ENV_OFF;
            if (op->sustain_on) {
                op->env_step = 0;
            } else {
                op->env_phase = 0;
                op->env_step = op->release_step;
            }
            break;
        default:
            // An end one past the position with a step of 0 parks the envelope on the last entry
            // of env_curve, so this branch isn't taken again until a new key-on.
            op->env_pos = ENV_OFF;
            op->env_end = ENV_OFF + 1;
            op->env_step = 0;
            break;
        }
    }
    // Attenuations simply add: a level of 32, a curve value of 100 and a tremolo of 42 give 174
    // steps, about 4.1 dB.
    return op->level_adj + tables->env_curve[op->env_pos >> 16] + (op->am_on ? am : 0);
}

inline uint32_t vib_adjusted(const OplOperator *op, uint32_t step, int vib)
{
    return op->vib_on ? (step * (uint32_t)vib) >> 8 : step;
}

// One wave cycle is 2^24 phase units, with bits 13-23 selecting the entry. A modulator near 2^26
// can thus shift the phase by about four cycles. A negative m works as unsigned because 2^32 is a
// whole number of cycles.
inline int op_output(const OplOperator *op, int env, int m)
{
    return tables->level[op->wave[((op->phase + (uint32_t)m) >> 13) & 2047] + env];
}

// Operator 1 has to run first: through op1_dest it leaves its output in mod_input for operator 2
// or adds it to out_sum, and in the second case mod_input stays 0. Envelopes advance even when
// silent, but a silent operator's phase stands still.
void render_channel(OplChip *c, OplChannel *ch, int am, int vib)
{
    c->mod_input = 0;
    OplOperator *op1 = &ch->op[0], *op2 = &ch->op[1];
    int env = envelope_step(c, op1, am);
    if (env < SILENT) {
        op1->phase += vib_adjusted(op1, op1->phase_step, vib);
        if (ch->fb_shift) {
            int f = (ch->op1_hist[0] + ch->op1_hist[1]) >> ch->fb_shift;
            ch->op1_hist[1] = ch->op1_hist[0];
            ch->op1_hist[0] = op_output(op1, env, f);
            *ch->op1_dest += ch->op1_hist[0];
        } else {
            *ch->op1_dest += op_output(op1, env, 0);
        }
    } else {
        // Silence pushes zeros through the history, so old feedback is gone after two samples.
        ch->op1_hist[1] = ch->op1_hist[0];
        ch->op1_hist[0] = 0;
    }
    env = envelope_step(c, op2, am);
    if (env < SILENT) {
        op2->phase += vib_adjusted(op2, op2->phase_step, vib);
        c->out_sum += op_output(op2, env, c->mod_input);
    }
}

void render_rhythm(OplChip *c, int am, int vib)
{
    c->noise_state = c->noise_state * 1103515245u + 12345u;
    // The random bit becomes 0 or 256 attenuation steps, a 6 dB flicker added to env_sd and
    // env_hh.
    int noise = (int)((c->noise_state >> 16) & 1) * 256;

    // Bass drum: operator 1 drives operator 2 directly, which counts twice.
    OplChannel *bd = &c->channels[6];
    OplOperator *op1 = &bd->op[0], *op2 = &bd->op[1];
    c->mod_input = 0;
    int env = envelope_step(c, op1, am);
    if (env < SILENT) {
        op1->phase += vib_adjusted(op1, op1->phase_step, vib);
        if (bd->fb_shift) {
            int f = (bd->op1_hist[0] + bd->op1_hist[1]) >> bd->fb_shift;
            bd->op1_hist[1] = bd->op1_hist[0];
            bd->op1_hist[0] = op_output(op1, env, f);
            c->mod_input = bd->op1_hist[0];
        } else {
            c->mod_input = op_output(op1, env, 0);
        }
    } else {
        bd->op1_hist[1] = bd->op1_hist[0];
        bd->op1_hist[0] = 0;
    }
    env = envelope_step(c, op2, am);
    if (env < SILENT) {
        op2->phase += vib_adjusted(op2, op2->phase_step, vib);
        c->out_sum += 2 * op_output(op2, env, c->mod_input);
    }

    OplChannel *c7 = &c->channels[7], *c8 = &c->channels[8];
    OplOperator *hh = &c7->op[0], *sd = &c7->op[1], *tam = &c8->op[0], *top = &c8->op[1];
    int env_sd = envelope_step(c, sd, am) + noise;
    int env_tam = envelope_step(c, tam, am);
    int env_top = envelope_step(c, top, am);
    int env_hh = envelope_step(c, hh, am) + noise;

    // These phases advance whether or not their operator is audible, because the operators sound
    // through one another: env_sd gates the wave of hh, while env_top and env_hh both gate the
    // wave of sd, modulated by tone8.
    hh->phase += vib_adjusted(hh, hh->phase_step, vib) * 2;
    sd->phase += vib_adjusted(sd, c7->base_step * 8, vib);
    tam->phase += vib_adjusted(tam, tam->phase_step, vib);
    top->phase += vib_adjusted(top, c8->base_step * 48, vib);

    int tone8 = op_output(top, noise, 0);
    if (env_sd < SILENT)
        c->out_sum += 8 * op_output(hh, env_sd, 0);
    if (env_tam < SILENT)
        c->out_sum += 2 * op_output(tam, env_tam, 0);
    if (env_top < SILENT)
        c->out_sum += 2 * op_output(sd, env_top, tone8);
    if (env_hh < SILENT)
        c->out_sum += 2 * op_output(sd, env_hh, tone8);
}

} // namespace

OplChip *OPLCreate(int chip_type, int clock, int rate)
{
    if (!chip_count) {
        tables = static_cast<SharedTables *>(calloc(1, sizeof(SharedTables)));
        if (!tables)
            return nullptr;
        build_tables(tables);
    }
    OplChip *c = static_cast<OplChip *>(calloc(1, sizeof(OplChip)));
    if (!c) {
        // The tables may be freed only if no other chip exists, since the operators of a live chip
        // point into them.
        if (!chip_count) {
            free(tables);
            tables = nullptr;
        }
        return nullptr;
    }
    chip_count++;
    c->chip_type = (uint8_t)chip_type;
    c->clock = clock;
    c->rate = rate;
    c->step_base = rate ? (double)clock / rate / 72.0 : 0.0;
    c->timer_unit = 1.0 / ((double)clock / 72.0);
    // The index is rate * 4 plus key: speed doubles every four entries and the low two bits add
    // quarters, so entry 9 is 1.25 times entry 8. With a step_base of 1, entry 4 crosses the
    // attack range in about 141280 samples and the decay range in about 1956000.
    for (int i = 4; i <= 60; i++) {
        double r = c->step_base;
        if (i < 60)
            r *= 1.0 + (i & 3) * 0.25;
        r *= pow(2.0, (i >> 2) - 1);
        r *= (double)(1 << 28);
        c->attack_rates[i] = (int)(r / 141280);
        c->decay_rates[i] = (int)(r / 1956000);
    }
    // At the top the attack reaches ATTACK_END on its second sample, and higher keys no longer
    // speed up the decay.
    for (int i = 60; i < 76; i++) {
        c->attack_rates[i] = 0x0FFFFFFF;
        c->decay_rates[i] = c->decay_rates[60];
    }
    for (int fn = 0; fn < 1024; fn++)
        c->fnum_steps[fn] = (uint32_t)(c->step_base * fn * 16 * 128 / 2);
    if (rate) {
        // The 32-bit phase wraps once per cycle, 3.7 times a second for tremolo and 6.4 for
        // vibrato at a 3.6 MHz clock. Its top nine bits index the 512 table entries.
        c->am_step = (uint32_t)(int)(4294967296.0 / rate * 3.7 * (clock / 3600000.0));
        c->vib_step = (uint32_t)(int)(4294967296.0 / rate * 6.4 * (clock / 3600000.0));
    }
    c->am_depth = tables->am[0];
    c->vib_depth = tables->vib[0];
    for (OplChannel &ch : c->channels) {
        // Register writes and rendering follow these pointers without a check, so they need valid
        // targets before the reset below.
        ch.op1_dest = &c->mod_input;
        for (OplOperator &op : ch.op) {
            op.attack_row = op.decay_row = op.release_row = zero_row;
            op.wave = tables->wave[0];
        }
    }
    OPLChipReset(c);
    return c;
}

void OPLFree(OplChip *chip)
{
    if (!chip)
        return;
    free(chip);
    if (--chip_count == 0) {
        free(tables);
        tables = nullptr;
    }
}

void OPLChipReset(OplChip *c)
{
    c->mode_reg = 0;
    status_reset(c, 0x7f);
    // Clearing through write_reg also stops the timers, releases held keys and updates the cached
    // steps, which zeroing the fields would not.
    for (int r = 1; r <= 4; r++)
        write_reg(c, r, 0);
    for (int r = 0xff; r >= 0x20; r--)
        write_reg(c, r, 0);
    for (OplChannel &ch : c->channels) {
        for (OplOperator &op : ch.op) {
            // Wave select is off by now, so the writes to the 0xe0 group changed nothing and the
            // wave is set by hand. Parking the envelopes silences notes that would otherwise fade
            // out.
            op.wave = tables->wave[0];
            op.env_pos = ENV_OFF;
            op.env_end = ENV_OFF + 1;
            op.env_step = 0;
        }
    }
}

void OPLSetTimerCallback(OplChip *c, OplTimerFn *cb, int param)
{
    c->timer_cb = cb;
    c->timer_param = param;
}

// An even address latches a register number and an odd one writes data to it; the number stays
// latched for further data writes. The result is the IRQ state after the write.
int OPLChipWrite(OplChip *c, int a, int v)
{
    if (!(a & 1))
        c->reg_index = (uint8_t)(v & 0xff);
    else
        write_reg(c, c->reg_index, v);
    return c->status >> 7;
}

uint8_t OPLChipRead(OplChip *c, int a)
{
    // A masked timer's flag is hidden from the reader even while it is set in status.
    if (!(a & 1))
        return (uint8_t)(c->status & (c->status_mask | 0x80));
    return 0;
}

int OPLTimerExpired(OplChip *c, int n)
{
    if (n) {
        status_set(c, 0x20);
    } else {
        status_set(c, 0x40);
        // In CSM mode timer A strikes all nine channels, and operator 1's level, held back by
        // write_reg, takes effect with the new note.
        if (c->mode_reg & 0x80) {
            for (OplChannel &ch : c->channels) {
                key_off(&ch.op[0]);
                key_off(&ch.op[1]);
                ch.op[0].level_adj = ch.op[0].total_level + (int)(ch.ksl_atten >> ch.op[0].ksl_shift);
                ch.op1_hist[0] = ch.op1_hist[1] = 0;
                key_on(&ch.op[0]);
                key_on(&ch.op[1]);
            }
        }
    }
    // Asking for another interval makes the timer periodic until timer_control stops it.
    if (c->timer_cb)
        c->timer_cb(c->timer_param + n, c->timer_period[n] * c->timer_unit);
    return c->status >> 7;
}

void OPLRender(OplChip *c, int16_t *buf, int count)
{
    // Rhythm mode and the depth tables are read once per call, so register writes have to fall
    // between calls to be heard at the right sample.
    int rhythm = c->rhythm_reg & 0x20;
    const int *am_tab = c->am_depth, *vib_tab = c->vib_depth;
    for (int i = 0; i < count; i++) {
        c->am_phase += c->am_step;
        int am = am_tab[c->am_phase >> 23];
        c->vib_phase += c->vib_step;
        int vib = vib_tab[c->vib_phase >> 23];
        c->out_sum = 0;
        int n = rhythm ? 6 : 9;
        for (int ch = 0; ch < n; ch++)
            render_channel(c, &c->channels[ch], am, vib);
        if (rhythm)
            render_rhythm(c, am, vib);
        // The sum fits an int: with rhythm on it is at most 28 full-scale outputs, 28 * 2^26,
        // below 2^31. The limits are the 16-bit range before the shift: 0x0FFFE000 >> 13 is 32767.
        int s = c->out_sum;
        if (s > 0x0FFFE000)
            s = 0x0FFFE000;
        if (s < -0x10000000)
            s = -0x10000000;
        buf[i] = (int16_t)(s >> 13);
    }
}
