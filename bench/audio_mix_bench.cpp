// Host CPU time to mix one second of 44.1 kHz S16 stereo from three card
// voices (44100 S16 stereo, 22050 U8 mono, 48000 S16 stereo) on the "none"
// back-end, stepping the stopped virtual clock tick by tick.
#include "audio/audio_int.h"
#include "runtime/clock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

struct Card {
    AudioCard card;
    CardVoiceOut *voice;
    std::vector<uint8_t> data;
};

void keep_full(void *opaque, int free_bytes)
{
    Card *c = static_cast<Card *>(opaque);
    while (free_bytes > 0) {
        int n = free_bytes < (int)c->data.size() ? free_bytes : (int)c->data.size();
        int taken = AUD_push_out(c->voice, c->data.data(), n);
        if (!taken)
            break;
        free_bytes -= taken;
    }
}

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

int main()
{
    setenv("VEXA_AUDIO_DRV", "none", 1);
    clocks_init();
    ticks_enabled = 0;
    icount_mode = 0;
    const VoiceSettings formats[3] = {
        {44100, 2, AUD_FMT_S16, 0}, {22050, 1, AUD_FMT_U8, 0}, {48000, 2, AUD_FMT_S16, 0}};
    static Card cards[3];
    for (int i = 0; i < 3; i++) {
        cards[i].data.assign(16384, 0);
        for (size_t k = 0; k < cards[i].data.size(); k++)
            cards[i].data[k] = (uint8_t)(k * 37 + i);
        AUD_attach_card("bench", &cards[i].card);
        cards[i].voice = AUD_open_out(&cards[i].card, nullptr, "bench", &cards[i], keep_full, &formats[i]);
        if (!cards[i].voice) {
            fprintf(stderr, "could not open voice %d\n", i);
            return 1;
        }
        AUD_activate_out(cards[i].voice, 1);
    }
    HostVoiceOut *hw = cards[0].voice->hw;
    const int seconds = 20;
    int64_t start_played = -1;
    double t0 = 0;
    for (int64_t t = 0; t < (seconds + 1) * ticks_per_second; t += audio_conf.period.ticks) {
        if (t == ticks_per_second) {   // the first second settles the buffers
            start_played = hw->stamp_total;
            t0 = cpu_seconds();
        }
        clock_offset += audio_conf.period.ticks;
        run_expired_timers(virtual_clock);
    }
    double cpu = cpu_seconds() - t0;
    double played = (double)(hw->stamp_total - start_played) / 44100.0;
    printf("audio mix: %.3f ms CPU per second of 44.1 kHz S16 stereo from 3 voices "
           "(%.1f s mixed)\n", cpu * 1000.0 / played, played);
    return 0;
}
