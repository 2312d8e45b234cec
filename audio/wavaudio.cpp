// "wav": writes the mixed playback into a WAV file at the pace of the virtual
// clock. Chosen only when VEXA_AUDIO_DRV names it.
#include "audio/audio_int.h"

#include "vmstate/state_stream.h"
#include "runtime/clock.h"

#include <cerrno>
#include <cstring>

struct WavPlaybackVoice {
    HostVoiceOut hw;      // must stay first
    StateStream *f;       // nullptr once closed
    int64_t old_ticks;    // virtual time of the last run that played
    uint8_t *pcm_buf;     // 1024 frames of the host layout
    int total_samples;    // frames written
};
static_assert(offsetof(WavPlaybackVoice, hw) == 0);

static struct {
    VoiceSettings settings;
    const char *wav_path;
} wav_conf = {{44100, 2, AUD_FMT_S16, 0}, "vexa.wav"};

static AudioOptionDef wav_options[] = {
    {"FREQUENCY", AUD_OPT_INT, &wav_conf.settings.freq, "Frequency", nullptr, 0},
    {"FORMAT", AUD_OPT_FMT, &wav_conf.settings.fmt, "Format", nullptr, 0},
    {"DAC_FIXED_CHANNELS", AUD_OPT_INT, &wav_conf.settings.nchannels,
     "Number of channels (1 - mono, 2 - stereo)", nullptr, 0},
    {"PATH", AUD_OPT_STR, &wav_conf.wav_path, "Path to wave file", nullptr, 0},
    {nullptr, AUD_OPT_INT, nullptr, nullptr, nullptr, 0},
};

static int wav_play_tick(HostVoiceOut *hw)
{
    WavPlaybackVoice *wav = reinterpret_cast<WavPlaybackVoice *>(hw);
    int64_t now = vexa_read_clock(virtual_clock);
    int frames = audio_paced_frames(&hw->info, now, wav->old_ticks);
    int live = audio_pcm_hw_get_live_out(hw);
    if (!live)
        return 0;
    wav->old_ticks = now;
    int n = live < frames ? live : frames;
    int pos = hw->rpos;
    for (int left = n; left > 0;) {
        int chunk = left < hw->samples - pos ? left : hw->samples - pos;
        uint8_t *dst = wav->pcm_buf + (pos << hw->info.shift);
        hw->clip(dst, hw->mix_buf + pos, chunk);
        if (wav->f)
            stream_put_buffer(wav->f, dst, chunk << hw->info.shift);
        pos = (pos + chunk) % hw->samples;
        wav->total_samples += chunk;
        left -= chunk;
    }
    hw->rpos = pos;
    return n;
}

static int wav_write_out(CardVoiceOut *sw, const void *buf, int len)
{
    return audio_pcm_sw_write(sw, buf, len);
}

// The header's channel count must describe the data, and every rate divides
// by the frequency, so both are refused here when unusable.
static int wav_init_out(HostVoiceOut *hw, const VoiceSettings *as)
{
    WavPlaybackVoice *wav = reinterpret_cast<WavPlaybackVoice *>(hw);
    VoiceSettings wav_as = wav_conf.settings;
    wav_as.endianness = 0;
    if (wav_as.freq <= 0) {
        AUD_card_log("wav", "VEXA_WAV_FREQUENCY=%d is not a frequency\n", wav_as.freq);
        return -1;
    }
    if (wav_as.nchannels != 1 && wav_as.nchannels != 2) {
        AUD_card_log("wav", "VEXA_WAV_DAC_FIXED_CHANNELS=%d must be 1 or 2\n", wav_as.nchannels);
        return -1;
    }
    int bits16 = 0;
    switch (wav_as.fmt) {
    case AUD_FMT_U8:
    case AUD_FMT_S8:
        break;
    case AUD_FMT_U16:
    case AUD_FMT_S16:
        bits16 = 1;
        break;
    case AUD_FMT_U32:
    case AUD_FMT_S32:
        AUD_card_log("wav", "WAVE files can not handle 32bit formats\n");
        return -1;
    }
    int stereo = wav_as.nchannels == 2;
    int shift = bits16 + stereo;
    audio_layout_from_settings(&hw->info, &wav_as);
    hw->samples = 1024;
    wav->pcm_buf = static_cast<uint8_t *>(
        audio_calloc("wav_init_out", hw->samples, (size_t)1 << hw->info.shift));
    if (!wav->pcm_buf) {
        AUD_card_log("wav", "Could not allocate buffer (%d bytes)\n", hw->samples << hw->info.shift);
        return -1;
    }
    uint8_t hdr[44];
    audio_wav_header_fill(hdr, wav_as.nchannels, wav_as.freq, shift, bits16 ? 16 : 8);
    wav->f = vexa_fopen(wav_conf.wav_path, "wb");
    if (!wav->f) {
        AUD_card_log("wav", "Failed to open wave file `%s'\nReason: %s\n", wav_conf.wav_path,
                     strerror(errno));
        mem_free(wav->pcm_buf);
        wav->pcm_buf = nullptr;
        return -1;
    }
    stream_put_buffer(wav->f, hdr, sizeof hdr);
    return 0;
}

static void wav_out_close(HostVoiceOut *hw)
{
    WavPlaybackVoice *wav = reinterpret_cast<WavPlaybackVoice *>(hw);
    if (!wav->f)
        return;
    uint32_t datalen = (uint32_t)wav->total_samples << hw->info.shift;
    uint8_t len[4];
    audio_le32(len, datalen + 36);
    stream_seek(wav->f, 4, 0);
    stream_put_buffer(wav->f, len, 4);
    audio_le32(len, datalen);
    stream_seek(wav->f, 32, 1);
    stream_put_buffer(wav->f, len, 4);
    stream_close(wav->f);
    wav->f = nullptr;
    mem_free(wav->pcm_buf);
    wav->pcm_buf = nullptr;
}

static int wav_ctl_out(HostVoiceOut *hw, int cmd)
{
    return 0;
}

static void *wav_drv_init(void)
{
    return &wav_conf;
}

static void wav_drv_fini(void *opaque)
{
}

static const BackendVoiceOps wav_pcm_ops = {
    .init_out = wav_init_out,
    .fini_out = wav_out_close,
    .run_out = wav_play_tick,
    .write = wav_write_out,
    .ctl_out = wav_ctl_out,
};

AudioBackend wav_audio_backend = {
    .name = "wav",
    .descr = "WAV renderer http://wikipedia.org/wiki/WAV",
    .options = wav_options,
    .init = wav_drv_init,
    .fini = wav_drv_fini,
    .pcm_ops = &wav_pcm_ops,
    .can_be_default = 0,
    .max_voices_out = 1,
    .max_voices_in = 0,
    .voice_size_out = sizeof(WavPlaybackVoice),
    .voice_size_in = 0,
};
