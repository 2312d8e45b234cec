// AdLib: one OPL2 rendered on demand into a ring that feeds its voice. The
// chip's timers overflow at the next port access rather than in real time.
#include "hw/sound/adlib.h"

#include "audio/audio.h"
#include "hw/sound/fmopl.h"
#include "engine/ioport.h"
#include "runtime/cutils.h"

struct AdlibCard {
    AudioCard card;
    int timer_live[2];    // started and not yet overflowed
    int enabled;          // the chip exists
    int active;           // the guest wrote a port since creation
    int16_t *ring;        // ring_len samples
    int ring_len;
    CardVoiceOut *voice;
    int pending;          // rendered, not yet taken by the voice
    int ring_pos;         // next sample to send
    OplChip *chip;
};

static AdlibCard adlib;

static void adlib_timer_cb(int n, double seconds)
{
    adlib.timer_live[n & 1] = seconds != 0.0;
}

static void adlib_expire_timers(AdlibCard *s)
{
    for (int n = 0; n < 2; n++) {
        if (s->timer_live[n]) {
            OPLTimerExpired(s->chip, n);
            s->timer_live[n] = 0;
        }
    }
}

static void adlib_port_write(void *opaque, uint32_t port, uint32_t value)
{
    AdlibCard *s = static_cast<AdlibCard *>(opaque);
    s->active = 1;
    AUD_activate_out(s->voice, 1);
    adlib_expire_timers(s);
    OPLChipWrite(s->chip, (int)(port & 3), (int)(value & 0xff));
}

static uint32_t adlib_port_read(void *opaque, uint32_t port)
{
    AdlibCard *s = static_cast<AdlibCard *>(opaque);
    adlib_expire_timers(s);
    return OPLChipRead(s->chip, (int)(port & 3)) & 0xffu;
}

// Samples the voice took of n from pos on (the position moves with them).
static int adlib_send(AdlibCard *s, int *pos, int n)
{
    int sent = 0;
    while (n > 0) {
        int chunk = n < s->ring_len - *pos ? n : s->ring_len - *pos;
        int taken = AUD_push_out(s->voice, s->ring + *pos, chunk * 2) / 2;
        if (taken <= 0)
            break;
        *pos = (*pos + taken) % s->ring_len;
        n -= taken;
        sent += taken;
    }
    return sent;
}

static void adlib_voice_cb(void *opaque, int free_bytes)
{
    AdlibCard *s = static_cast<AdlibCard *>(opaque);
    int want = free_bytes / 2;
    if (!s->active || !s->enabled || !want)
        return;
    // What a previous block left behind goes first.
    while (s->pending > 0 && want > 0) {
        int n = s->pending < want ? s->pending : want;
        int taken = adlib_send(s, &s->ring_pos, n);
        if (!taken)
            return;
        s->pending -= taken;
        want -= taken;
    }
    if (want > s->ring_len - s->ring_pos)
        want = s->ring_len - s->ring_pos;
    if (!want)
        return;
    OPLRender(s->chip, s->ring + s->ring_pos, want);
    int taken = adlib_send(s, &s->ring_pos, want);
    s->pending = want - taken;
}

int adlib_setup(IrqLine **isa_lines)
{
    AdlibCard *s = &adlib;
    s->chip = OPLCreate(1, 3579545, 44100);
    if (!s->chip) {
        AUD_card_log("adlib", "OPLCreate %d failed\n", 44100);
        return -1;
    }
    OPLSetTimerCallback(s->chip, adlib_timer_cb, 0);
    s->enabled = 1;
    AUD_attach_card("adlib", &s->card);
    VoiceSettings as = {44100, 1, AUD_FMT_S16, 0};
    s->voice = AUD_open_out(&s->card, s->voice, "adlib", s, adlib_voice_cb, &as);
    if (!s->voice) {
        OPLFree(s->chip);
        s->chip = nullptr;
        s->active = s->enabled = 0;
        AUD_detach_card(&s->card);
        return -1;
    }
    s->ring_len = AUD_out_buffer_bytes(s->voice) / 2;
    s->ring = static_cast<int16_t *>(mem_alloc_zeroed((size_t)s->ring_len * 2));
    register_ioport_read(0x388, 4, 1, adlib_port_read, s);
    register_ioport_write(0x388, 4, 1, adlib_port_write, s);
    register_ioport_read(0x220, 4, 1, adlib_port_read, s);
    register_ioport_write(0x220, 4, 1, adlib_port_write, s);
    register_ioport_read(0x228, 2, 1, adlib_port_read, s);
    register_ioport_write(0x228, 2, 1, adlib_port_write, s);
    return 0;
}
