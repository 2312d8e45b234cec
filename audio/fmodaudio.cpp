// "fmod": each playback host voice owns a looping sample played on one
// channel, filled behind the play position; each capture voice owns a
// sample recorded into in a loop, read behind the record position.
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "audio/audio_int.h"
#include "host/alarm_thread.h"
#include "host/fmod_host.h"

static struct {
    const char *drvname;
    int nb_samples;
    int freq;
    int nb_channels;
    int bufsize;
} fmod_conf = {nullptr, 4096, 44100, 2, 0};

static AudioOptionDef fmod_options[] = {
    {"DRV", AUD_OPT_STR, &fmod_conf.drvname, "FMOD driver", nullptr, 0},
    {"FREQ", AUD_OPT_INT, &fmod_conf.freq, "Default frequency", nullptr, 0},
    {"SAMPLES", AUD_OPT_INT, &fmod_conf.nb_samples, "Buffer size in samples", nullptr, 0},
    {"CHANNELS", AUD_OPT_INT, &fmod_conf.nb_channels,
     "Number of default channels (1 - mono, 2 - stereo)", nullptr, 0},
    {"BUFSIZE", AUD_OPT_INT, &fmod_conf.bufsize, "(undocumented)", nullptr, 0},
    {nullptr, AUD_OPT_INT, nullptr, nullptr, nullptr, 0},
};

struct FmodPlaybackVoice {
    HostVoiceOut hw;   // must stay first
    int old_pos;
    FSOUND_SAMPLE *fmod_sample;
    int channel;
    int playing;     // the channel is not paused
    int last_ppos;   // the play position at the last run
    int ahead;       // frames written then that it had still to play
};
static_assert(offsetof(FmodPlaybackVoice, hw) == 0);

struct FmodCaptureVoice {
    HostVoiceIn hw;    // must stay first
    FSOUND_SAMPLE *fmod_sample;
};
static_assert(offsetof(FmodCaptureVoice, hw) == 0);

static const struct {
    const char *name;
    int type;
} fmod_drivers[] = {
    {"none", 0}, {"winmm", 1}, {"dsound", 2}, {"a3d", 3}, {"asio", 7}, {"none-realtime", 13},
};

static const char *const fmod_error_texts[] = {
    "No errors",
    "Cannot call this command after FSOUND_Init.  Call FSOUND_Close first.",
    "This command failed because FSOUND_Init was not called",
    "Error initializing output device.",
    "The output device is already in use and cannot be reused.",
    "Playing the sound failed.",
    "Soundcard does not support the features needed for this soundsystem (16bit stereo output)",
    "Error setting cooperative level for hardware.",
    "Error creating hardware sound buffer.",
    "File not found",
    "Unknown file format",
    "Error loading file",
    "Not enough memory ",
    "The version number of this file format is not supported",
    "An invalid parameter was passed to this function",
    "Tried to use an EAX command on a non EAX enabled channel or output.",
    "Failed to allocate a new channel",
    "Recording not supported on this device",
    "Required Mediaplayer codec is not installed",
};

static const char *fmod_error_text(int err)
{
    if (err < 0 || err >= (int)(sizeof fmod_error_texts / sizeof *fmod_error_texts))
        return "Unknown error";
    return fmod_error_texts[err];
}

static void fmod_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void fmod_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    audio_log_va("fmod", fmt, ap);
    va_end(ap);
}

static void fmod_log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void fmod_log_error(const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fmod_log("%sReason: %s\n", text, fmod_error_text(FSOUND_GetError()));
}

static void fmod_log_init_error(const char *typ, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void fmod_log_init_error(const char *typ, const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fmod_log("Could not initialize %s\n%sReason: %s\n", typ, text, fmod_error_text(FSOUND_GetError()));
}

static unsigned aud_to_fmodfmt(SampleFormat fmt, int stereo)
{
    unsigned mode = FSOUND_LOOP_NORMAL;
    switch (fmt) {
    case AUD_FMT_S8: mode |= FSOUND_SIGNED | FSOUND_8BITS; break;
    case AUD_FMT_U8: mode |= FSOUND_UNSIGNED | FSOUND_8BITS; break;
    case AUD_FMT_S16: mode |= FSOUND_SIGNED | FSOUND_16BITS; break;
    case AUD_FMT_U16: mode |= FSOUND_UNSIGNED | FSOUND_16BITS; break;
    default:
        fmod_log("Internal logic error: Bad audio format %d\n", fmt);
        mode |= FSOUND_8BITS;
        break;
    }
    mode |= stereo ? FSOUND_STEREO : FSOUND_MONO;
    return mode;
}

struct FmodRegions {
    void *p1, *p2;
    unsigned blen1, blen2;
};

static int fmod_unlock_sample(FSOUND_SAMPLE *sample, const FmodRegions *r)
{
    if (!FSOUND_Sample_Unlock(sample, r->p1, r->p2, r->blen1, r->blen2)) {
        fmod_log_error("Failed to unlock sample\n");
        return -1;
    }
    return 0;
}

static int fmod_lock_sample(FSOUND_SAMPLE *sample, const SampleLayout *info, int pos, int len,
                            FmodRegions *r)
{
    if (!FSOUND_Sample_Lock(sample, pos << info->shift, len << info->shift, &r->p1, &r->p2, &r->blen1,
                            &r->blen2)) {
        fmod_log_error("Failed to lock sample\n");
        return -1;
    }
    if ((r->blen1 & (unsigned)info->align) || (r->blen2 & (unsigned)info->align)) {
        fmod_log("Lock returned misaligned length %d, %d, alignment %d\n", (int)r->blen1,
                 (int)r->blen2, info->align + 1);
        fmod_unlock_sample(sample, r);
        return -1;
    }
    if (!r->p1 && r->blen1) {
        fmod_log("warning: !p1 && blen1=%d\n", (int)r->blen1);
        r->blen1 = 0;
    }
    if (!r->p2 && r->blen2) {
        fmod_log("warning: !p2 && blen2=%d\n", (int)r->blen2);
        r->blen2 = 0;
    }
    return 0;
}

static void fmod_write_samples(HostVoiceOut *hw, uint8_t *dst, int n)
{
    if (hw->rpos + n > hw->samples) {
        int first = hw->samples - hw->rpos;
        hw->clip(dst, hw->mix_buf + hw->rpos, first);
        hw->clip(dst + (first << hw->info.shift), hw->mix_buf, n - first);
    } else {
        hw->clip(dst, hw->mix_buf + hw->rpos, n);
    }
    hw->rpos = (hw->rpos + n) % hw->samples;
}

// Silences n frames from pos: sample data played once is not heard again.
static void fmod_silence(FmodPlaybackVoice *fmd, int pos, int n)
{
    HostVoiceOut *hw = &fmd->hw;
    FmodRegions r;
    if (n <= 0 || fmod_lock_sample(fmd->fmod_sample, &hw->info, pos, n, &r))
        return;
    audio_pcm_info_clear_buf(&hw->info, r.p1, (int)(r.blen1 >> hw->info.shift));
    audio_pcm_info_clear_buf(&hw->info, r.p2, (int)(r.blen2 >> hw->info.shift));
    fmod_unlock_sample(fmd->fmod_sample, &r);
}

// Before the channel pauses or stops, the play position goes through what was
// written: waits, for no longer than that takes and a little more, until it
// has passed it.
static void fmod_play_out(FmodPlaybackVoice *fmd)
{
    HostVoiceOut *hw = &fmd->hw;
    if (!fmd->playing || fmd->channel < 0 || fmd->ahead <= 0 || hw->samples <= 0 || hw->info.freq <= 0)
        return;
    int64_t deadline = host_monotonic_ns() + (int64_t)fmd->ahead * 1000000000 / hw->info.freq + 50000000;
    // What it plays meanwhile is silenced behind it, so that going past the
    // end between two looks plays no stale data.
    int moved = 0, start = fmd->last_ppos;
    for (;;) {
        int ppos = (int)(FSOUND_GetCurrentPosition(fmd->channel) % (unsigned)hw->samples);
        int now = (ppos - start + hw->samples) % hw->samples;
        if (now < moved)
            now = hw->samples;   // round the whole ring
        fmod_silence(fmd, fmd->last_ppos, (ppos - fmd->last_ppos + hw->samples) % hw->samples);
        fmd->last_ppos = ppos;
        if (now >= fmd->ahead || host_monotonic_ns() > deadline)
            break;
        moved = now;
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    fmd->ahead = 0;
}

static int fmod_run_out(HostVoiceOut *hw)
{
    FmodPlaybackVoice *fmd = (FmodPlaybackVoice *)hw;
    int decr = 0;
    int live = audio_pcm_hw_get_live_out2(hw, &decr);
    if (!live)
        return 0;
    int len = live;
    if (fmd->channel >= 0) {
        int ppos = (int)FSOUND_GetCurrentPosition(fmd->channel);
        int old_pos = fmd->old_pos;
        if (ppos == old_pos || !ppos)
            return 0;
        // What the position passed since the last run was played: silence,
        // so that a stream's end is followed by no stale data.
        fmod_silence(fmd, fmd->last_ppos, (ppos - fmd->last_ppos + hw->samples) % hw->samples);
        fmd->last_ppos = ppos;
        fmd->ahead = (old_pos - ppos + hw->samples) % hw->samples;
        if (old_pos < ppos && ppos < old_pos + len)
            len = ppos - old_pos;
        else if (ppos < old_pos && old_pos + len > ppos + hw->samples)
            len = hw->samples - old_pos + ppos;
        if (audio_report_bug("fmod_run_out", len < 0)) {
            fmod_log("decr=%d live=%d ppos=%d old_pos=%d len=%d\n", decr, live, ppos, old_pos, len);
            return 0;
        }
    }
    if (!len)
        return 0;
    FmodRegions r;
    if (fmod_lock_sample(fmd->fmod_sample, &hw->info, fmd->old_pos, len, &r))
        return 0;
    int a = (int)(r.blen1 >> hw->info.shift);
    int b = (int)(r.blen2 >> hw->info.shift);
    if (r.p1 && a)
        fmod_write_samples(hw, (uint8_t *)r.p1, a);
    if (r.p2 && b)
        fmod_write_samples(hw, (uint8_t *)r.p2, b);
    fmod_unlock_sample(fmd->fmod_sample, &r);
    fmd->old_pos = (fmd->old_pos + a + b) % hw->samples;
    // Written up to the position: a whole ring ahead of it.
    if (fmd->channel >= 0 && a + b)
        fmd->ahead = (fmd->old_pos - fmd->last_ppos + hw->samples - 1) % hw->samples + 1;
    return a + b;
}

static void fmod_out_close(HostVoiceOut *hw)
{
    FmodPlaybackVoice *fmd = (FmodPlaybackVoice *)hw;
    if (!fmd->fmod_sample)
        return;
    fmod_play_out(fmd);
    FSOUND_Sample_Free(fmd->fmod_sample);
    fmd->fmod_sample = nullptr;
    if (fmd->channel >= 0)
        FSOUND_StopSound(fmd->channel);
}

static int fmod_out_open(HostVoiceOut *hw, const VoiceSettings *as)
{
    FmodPlaybackVoice *fmd = (FmodPlaybackVoice *)hw;
    unsigned mode = aud_to_fmodfmt(as->fmt, as->nchannels == 2);
    fmd->fmod_sample = FSOUND_Sample_Alloc(FSOUND_FREE, fmod_conf.nb_samples, mode, as->freq, 255,
                                           128, 255);
    if (!fmd->fmod_sample) {
        fmod_log_init_error("DAC", "Failed to allocate FMOD sample\n");
        return -1;
    }
    int channel = FSOUND_PlaySoundEx(FSOUND_FREE, fmd->fmod_sample, nullptr, true);
    if (channel < 0) {
        fmod_log_init_error("DAC", "Failed to start playing sound\n");
        FSOUND_Sample_Free(fmd->fmod_sample);
        fmd->fmod_sample = nullptr;
        return -1;
    }
    fmd->channel = channel;
    fmd->old_pos = 0;
    fmd->playing = 0;
    fmd->last_ppos = 0;
    fmd->ahead = 0;
    VoiceSettings obt = *as;
    obt.endianness = 0;
    audio_layout_from_settings(&hw->info, &obt);
    hw->samples = fmod_conf.nb_samples;
    return 0;
}

static int fmod_ctl_out(HostVoiceOut *hw, int cmd)
{
    FmodPlaybackVoice *fmd = (FmodPlaybackVoice *)hw;
    if (cmd == VOICE_ENABLE) {
        FmodRegions r = {};
        int size = hw->samples << hw->info.shift;
        if (FSOUND_Sample_Lock(fmd->fmod_sample, 0, size, &r.p1, &r.p2, &r.blen1, &r.blen2)) {
            if ((r.blen1 & (unsigned)hw->info.align) || (r.blen2 & (unsigned)hw->info.align))
                fmod_log("Lock returned misaligned length %d, %d, alignment %d\n", (int)r.blen1,
                         (int)r.blen2, hw->info.align + 1);
            else if ((int)(r.blen1 + r.blen2) != size)
                fmod_log("Lock returned incomplete length %d, %d\n", (int)(r.blen1 + r.blen2), size);
            else
                audio_pcm_info_clear_buf(&hw->info, r.p1, hw->samples);
            fmod_unlock_sample(fmd->fmod_sample, &r);
        } else {
            fmod_log_error("Failed to lock sample\n");
        }
        if (!FSOUND_SetPaused(fmd->channel, false))
            fmod_log_error("Failed to resume channel %d\n", fmd->channel);
        else
            fmd->playing = 1;
    } else if (cmd == VOICE_DISABLE) {
        fmod_play_out(fmd);
        fmd->playing = 0;
        if (!FSOUND_SetPaused(fmd->channel, true))
            fmod_log_error("Failed to pause channel %d\n", fmd->channel);
    }
    return 0;
}

static int fmod_in_open(HostVoiceIn *hw, const VoiceSettings *as)
{
    FmodCaptureVoice *fmd = (FmodCaptureVoice *)hw;
    unsigned mode = aud_to_fmodfmt(as->fmt, as->nchannels == 2);
    fmd->fmod_sample = FSOUND_Sample_Alloc(FSOUND_FREE, fmod_conf.nb_samples, mode, as->freq, 255,
                                           128, 255);
    if (!fmd->fmod_sample) {
        fmod_log_init_error("ADC", "Failed to allocate FMOD sample\n");
        return -1;
    }
    VoiceSettings obt = *as;
    obt.endianness = 0;
    audio_layout_from_settings(&hw->info, &obt);
    hw->samples = fmod_conf.nb_samples;
    return 0;
}

static void fmod_in_close(HostVoiceIn *hw)
{
    FmodCaptureVoice *fmd = (FmodCaptureVoice *)hw;
    if (!fmd->fmod_sample)
        return;
    FSOUND_Record_Stop();
    FSOUND_Sample_Free(fmd->fmod_sample);
    fmd->fmod_sample = nullptr;
}

static int fmod_capture_tick(HostVoiceIn *hw)
{
    FmodCaptureVoice *fmd = (FmodCaptureVoice *)hw;
    int dead = hw->samples - audio_pcm_hw_get_live_in(hw);
    if (!dead)
        return 0;
    int pos = FSOUND_Record_GetPosition();
    if (pos < 0) {
        fmod_log_error("Could not get recording position\n");
        return 0;
    }
    int len = pos >= hw->wpos ? pos - hw->wpos : hw->samples - hw->wpos + pos;
    if (!len)
        return 0;
    if (len > dead)
        len = dead;
    FmodRegions r;
    if (fmod_lock_sample(fmd->fmod_sample, &hw->info, hw->wpos, len, &r))
        return 0;
    int a = (int)(r.blen1 >> hw->info.shift);
    int b = (int)(r.blen2 >> hw->info.shift);
    if (r.p1 && a)
        hw->conv(hw->conv_buf + hw->wpos, r.p1, a, &nominal_volume);
    if (r.p2 && b)
        hw->conv(hw->conv_buf, r.p2, b, &nominal_volume);
    fmod_unlock_sample(fmd->fmod_sample, &r);
    hw->wpos = (hw->wpos + a + b) % hw->samples;
    return a + b;
}

static int fmod_ctl_in(HostVoiceIn *hw, int cmd)
{
    FmodCaptureVoice *fmd = (FmodCaptureVoice *)hw;
    if (cmd == VOICE_ENABLE) {
        if (!FSOUND_Record_StartSample(fmd->fmod_sample, true))
            fmod_log_error("Failed to start recording\n");
    } else if (cmd == VOICE_DISABLE) {
        if (!FSOUND_Record_Stop())
            fmod_log_error("Failed to stop recording\n");
    }
    return 0;
}

static void *fmod_drv_init(void)
{
    float ver = FSOUND_GetVersion();
    if (ver < 3.75f) {
        fmod_log("Wrong FMOD version %f, need at least %f\n", ver, 3.75);
        return nullptr;
    }
    if (fmod_conf.drvname) {
        int type = -1;
        for (const auto &d : fmod_drivers)
            if (!strcmp(d.name, fmod_conf.drvname))
                type = d.type;
        if (type < 0) {
            fmod_log("Unknown FMOD driver `%s'\n", fmod_conf.drvname);
            fmod_log("Valid drivers:\n");
            for (const auto &d : fmod_drivers)
                fmod_log("  %s\n", d.name);
        } else if (!FSOUND_SetOutput(type)) {
            fmod_log_error("FSOUND_SetOutput(%d) failed\n", type);
            return nullptr;
        }
    }
    if (fmod_conf.bufsize && !FSOUND_SetBufferSize(fmod_conf.bufsize))
        fmod_log_error("FSOUND_SetBufferSize (%d) failed\n", fmod_conf.bufsize);
    if (!FSOUND_Init(fmod_conf.freq, fmod_conf.nb_channels, 0)) {
        fmod_log_error("FSOUND_Init failed\n");
        return nullptr;
    }
    return &fmod_conf;
}

static void fmod_drv_fini(void *opaque)
{
    FSOUND_Close();
}

static const BackendVoiceOps fmod_pcm_ops = {
    .init_out = fmod_out_open,
    .fini_out = fmod_out_close,
    .run_out = fmod_run_out,
    .write = audio_pcm_sw_write,
    .ctl_out = fmod_ctl_out,
    .init_in = fmod_in_open,
    .fini_in = fmod_in_close,
    .run_in = fmod_capture_tick,
    .read = audio_pcm_sw_read,
    .ctl_in = fmod_ctl_in,
};

AudioBackend fmod_audio_backend = {
    .name = "fmod",
    .descr = "FMOD 3.xx http://www.fmod.org",
    .options = fmod_options,
    .init = fmod_drv_init,
    .fini = fmod_drv_fini,
    .pcm_ops = &fmod_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_size_out = sizeof(FmodPlaybackVoice),
    .voice_size_in = sizeof(FmodCaptureVoice),
};
