// PC speaker: port 0x61 over PIT channel 2, and a 32 kHz square-wave voice
// built from channel 2's count while it runs in mode 3.
#include "hw/sound/pcspk.h"

#include "audio/audio.h"
#include "engine/ioport.h"
#include "hw/pc/i8254.h"
#include "runtime/clock.h"

enum {
    PCSPK_BUF_LEN = 1792,
    PCSPK_SAMPLE_RATE = 32000,
    PCSPK_MIN_COUNT = 75,   // half the sample rate (16 kHz), rounded up
};

struct PcSpeaker {
    uint8_t wave_buf[PCSPK_BUF_LEN];   // one seamless loop of the tone
    AudioCard card;
    CardVoiceOut *voice;               // nullptr until "pcspk" is selected
    PitDevice *timer_chip;             // the board's PIT
    uint32_t tone_count;               // count wave_buf was built for; 0 silence
    uint32_t wave_len;                 // valid bytes of wave_buf
    uint32_t wave_pos;                 // next byte to send
    int speaker_data;                  // port 0x61 bit 1
    int refresh_toggle;                // 0 or 0x10; flips on every read
};

static PcSpeaker pcspk;

static void pcspk_build_wave(PcSpeaker *s, uint32_t n)
{
    if (!n) {
        s->wave_len = PCSPK_BUF_LEN;
        for (uint8_t &b : s->wave_buf)
            b = 0x80;
        return;
    }
    uint32_t m = PCSPK_SAMPLE_RATE * n;
    uint32_t step = (uint32_t)(((uint64_t)PIT_FREQ << 32) / m);
    // The most whole tone periods that fit, in whole samples, so the loop has no seam.
    s->wave_len = ((2138182144u / m * m) / (PIT_FREQ / 2) + 1) >> 1;
    for (uint32_t i = 0; i < s->wave_len; i++)
        s->wave_buf[i] = ((i * step) >> 31) ? 0x20 : 0xE0;
}

static void pcspk_voice_cb(void *opaque, int free_bytes)
{
    PcSpeaker *s = static_cast<PcSpeaker *>(opaque);
    if (pit_counter_mode(s->timer_chip, 2) != 3)
        return;
    uint32_t n = (uint32_t)pit_reload_value(s->timer_chip, 2);
    if (n < PCSPK_MIN_COUNT)
        n = 0;
    // wave_len 0: nothing built yet, not even the silence of count 0.
    if (n != s->tone_count || !s->wave_len) {
        s->tone_count = n;
        s->wave_pos = 0;
        pcspk_build_wave(s, n);
    }
    while (free_bytes > 0) {
        int chunk = (int)(s->wave_len - s->wave_pos);
        if (chunk > free_bytes)
            chunk = free_bytes;
        int written = AUD_push_out(s->voice, s->wave_buf + s->wave_pos, chunk);
        if (!written)
            break;
        s->wave_pos = (s->wave_pos + (uint32_t)written) % s->wave_len;
        free_bytes -= written;
    }
}

// Firmware delay loops count flips of bit 4, so every read flips it.
static uint32_t pcspk_port_in(void *opaque, uint32_t port)
{
    PcSpeaker *s = static_cast<PcSpeaker *>(opaque);
    s->refresh_toggle ^= 0x10;
    int64_t now = vexa_read_clock(virtual_clock);
    return (uint32_t)(pit_gate_level(s->timer_chip, 2) | s->speaker_data << 1 | s->refresh_toggle |
                      pit_output_level(s->timer_chip, 2, now) << 5);
}

static void pcspk_port_out(void *opaque, uint32_t port, uint32_t value)
{
    PcSpeaker *s = static_cast<PcSpeaker *>(opaque);
    s->speaker_data = (value >> 1) & 1;
    pit_gate_change(s->timer_chip, 2, value & 1);
    if (s->voice) {
        if (value & 1)
            s->wave_pos = 0;
        AUD_activate_out(s->voice, (value & 1) & s->speaker_data);
    }
}

void pcspk_attach_pit(PitDevice *pit)
{
    pcspk.timer_chip = pit;
    register_ioport_read(0x61, 1, 1, pcspk_port_in, &pcspk);
    register_ioport_write(0x61, 1, 1, pcspk_port_out, &pcspk);
}

int pcspk_sound_setup(IrqLine **isa_lines)
{
    PcSpeaker *s = &pcspk;
    AUD_attach_card("pcspk", &s->card);
    VoiceSettings as = {PCSPK_SAMPLE_RATE, 1, AUD_FMT_U8, 0};
    s->voice = AUD_open_out(&s->card, nullptr, "pcspk", s, pcspk_voice_cb, &as);
    if (!s->voice) {
        AUD_card_log("pcspk", "Could not open voice\n");
        return -1;
    }
    return 0;
}
