// "sdl": plays the mix through SDL 1.2. SDL's audio thread copies straight
// out of the host voice's mix buffer; the timer on the main thread tells it
// how much is ready. A mutex and a semaphore hand the ring over.
#include "audio/sdlaudio.h"

#include "audio/audio_int.h"

SdlAudioCalls sdl_audio_calls = {
    SDL_InitSubSystem, SDL_QuitSubSystem, SDL_CreateMutex, SDL_DestroyMutex,
    SDL_CreateSemaphore, SDL_DestroySemaphore, SDL_mutexP, SDL_mutexV,
    SDL_SemWait, SDL_SemPost, SDL_OpenAudio, SDL_PauseAudio,
    SDL_CloseAudio, SDL_GetError, SDL_AudioDriverName,
};

struct SdlAudioShared {
    int exit;
    SDL_mutex *mutex;
    SDL_sem *sem;
    int open;
};

struct SdlPlaybackVoice {
    HostVoiceOut hw;   // must stay first
    int live;          // handed to the audio thread, not yet played
    int thread_pos;    // the audio thread's read position
    int decr;          // played by the audio thread since the last run
};
static_assert(offsetof(SdlPlaybackVoice, hw) == 0);

static SdlAudioShared glob_sdl;
static int sdl_samples = 1024;

static AudioOptionDef sdl_options[] = {
    {"SAMPLES", AUD_OPT_INT, &sdl_samples, "Size of SDL buffer in samples", nullptr, 0},
    {nullptr, AUD_OPT_INT, nullptr, nullptr, nullptr, 0},
};

static const SdlAudioCalls &sdl() { return sdl_audio_calls; }

static void sdl_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void sdl_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    audio_log_va("sdl", fmt, ap);
    va_end(ap);
}

static void sdl_log_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void sdl_log_err(const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    sdl_log("%sReason: %s\n", text, sdl().get_error());
}

static int sdl_lock(SdlAudioShared *s, const char *who)
{
    if (sdl().mutex_lock(s->mutex)) {
        sdl_log_err("SDL_LockMutex for %s failed\n", who);
        return -1;
    }
    return 0;
}

static int sdl_unlock(SdlAudioShared *s, const char *who)
{
    if (sdl().mutex_unlock(s->mutex)) {
        sdl_log_err("SDL_UnlockMutex for %s failed\n", who);
        return -1;
    }
    return 0;
}

static int sdl_post(SdlAudioShared *s, const char *who)
{
    if (sdl().sem_post(s->sem)) {
        sdl_log_err("SDL_SemPost for %s failed\n", who);
        return -1;
    }
    return 0;
}

static int sdl_wait(SdlAudioShared *s, const char *who)
{
    if (sdl().sem_wait(s->sem)) {
        sdl_log_err("SDL_SemWait for %s failed\n", who);
        return -1;
    }
    return 0;
}

static int sdl_unlock_and_post(SdlAudioShared *s, const char *who)
{
    if (sdl_unlock(s, who))
        return -1;
    return sdl_post(s, who);
}

// Wakes a callback waiting for data so that it sees the exit flag.
static void sdl_close(SdlAudioShared *s)
{
    if (!s->open)
        return;
    sdl_lock(s, "sdl_close");
    s->exit = 1;
    sdl_unlock_and_post(s, "sdl_close");
    sdl().pause_audio(1);
    sdl().close_audio();
    s->open = 0;
}

static void sdl_callback(void *opaque, Uint8 *stream, int len)
{
    SdlPlaybackVoice *sv = (SdlPlaybackVoice *)opaque;
    SdlAudioShared *s = &glob_sdl;
    HostVoiceOut *hw = &sv->hw;
    if (s->exit)
        return;
    int wanted = len >> hw->info.shift;
    while (wanted > 0) {
        sdl_wait(s, "sdl_callback");
        if (s->exit)
            return;
        if (sdl_lock(s, "sdl_callback"))
            return;
        if (audio_report_bug("sdl_callback", sv->live < 0 || sv->live > hw->samples)) {
            sdl_log("sdl->live=%d hw->samples=%d\n", sv->live, hw->samples);
            sdl_unlock(s, "sdl_callback");
            return;
        }
        if (sv->live > 0) {
            int n = wanted < sv->live ? wanted : sv->live;
            for (int left = n; left > 0;) {
                int chunk = hw->samples - sv->thread_pos;
                if (chunk > left)
                    chunk = left;
                hw->clip(stream, hw->mix_buf + sv->thread_pos, chunk);
                sv->thread_pos = (sv->thread_pos + chunk) % hw->samples;
                stream += chunk << hw->info.shift;
                left -= chunk;
            }
            wanted -= n;
            sv->live -= n;
            sv->decr += n;
        }
        if (sdl_unlock(s, "sdl_callback"))
            return;
    }
}

static int sdl_play_tick(HostVoiceOut *hw)
{
    SdlPlaybackVoice *sv = (SdlPlaybackVoice *)hw;
    SdlAudioShared *s = &glob_sdl;
    if (sdl_lock(s, "sdl_callback"))
        return 0;
    int live = audio_pcm_hw_get_live_out(hw);
    int n = sv->decr < live ? sv->decr : live;
    sv->decr -= n;
    sv->live = live - n;
    hw->rpos = sv->thread_pos;
    if (sv->live > 0)
        sdl_unlock_and_post(s, "sdl_callback");
    else
        sdl_unlock(s, "sdl_callback");
    return n;
}

static int sdl_out_open(HostVoiceOut *hw, const VoiceSettings *as)
{
    SdlAudioShared *s = &glob_sdl;
    SDL_AudioSpec req = {}, obt = {};
    req.freq = as->freq;
    switch (as->fmt) {
    case AUD_FMT_U8: req.format = AUDIO_U8; break;
    case AUD_FMT_S8: req.format = AUDIO_S8; break;
    case AUD_FMT_U16: req.format = AUDIO_U16LSB; break;
    case AUD_FMT_S16: req.format = AUDIO_S16LSB; break;
    default:
        sdl_log("Internal logic error: Bad audio format %d\n", as->fmt);
        req.format = AUDIO_U8;
        break;
    }
    req.channels = (Uint8)as->nchannels;
    req.samples = (Uint16)sdl_samples;
    req.callback = sdl_callback;
    req.userdata = hw;
    if (sdl().open_audio(&req, &obt)) {
        sdl_log_err("SDL_OpenAudio failed\n");
        return -1;
    }
    VoiceSettings got = {obt.freq, obt.channels, AUD_FMT_U8, 0};
    switch (obt.format) {
    case AUDIO_U8: got.fmt = AUD_FMT_U8; break;
    case AUDIO_S8: got.fmt = AUD_FMT_S8; break;
    case AUDIO_U16LSB: got.fmt = AUD_FMT_U16; break;
    case AUDIO_U16MSB: got.fmt = AUD_FMT_U16; got.endianness = 1; break;
    case AUDIO_S16LSB: got.fmt = AUD_FMT_S16; break;
    case AUDIO_S16MSB: got.fmt = AUD_FMT_S16; got.endianness = 1; break;
    default:
        sdl_log("Unrecognized SDL audio format %d\n", obt.format);
        sdl().pause_audio(1);
        sdl().close_audio();
        return -1;
    }
    audio_layout_from_settings(&hw->info, &got);
    hw->samples = obt.samples;
    s->open = 1;
    s->exit = 0;
    sdl().pause_audio(0);
    return 0;
}

static void sdl_out_close(HostVoiceOut *hw)
{
    sdl_close(&glob_sdl);
}

static int sdl_ctl_out(HostVoiceOut *hw, int cmd)
{
    if (cmd == VOICE_ENABLE)
        sdl().pause_audio(0);
    else if (cmd == VOICE_DISABLE)
        sdl().pause_audio(1);
    return 0;
}

static void *sdl_snd_start(void)
{
    SdlAudioShared *s = &glob_sdl;
    // The subsystem also starts without any usable driver; only a named
    // driver can open a device, so the default order goes on without one.
    char driver[32];
    if (sdl().init_subsystem(SDL_INIT_AUDIO)) {
        sdl_log_err("SDL failed to initialize audio subsystem\n");
        return nullptr;
    }
    if (!sdl().audio_driver_name(driver, (int)sizeof driver)) {
        sdl_log_err("SDL failed to initialize audio subsystem\n");
        sdl().quit_subsystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    s->mutex = sdl().create_mutex();
    if (!s->mutex) {
        sdl_log_err("Failed to create SDL mutex\n");
        sdl().quit_subsystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    s->sem = sdl().create_semaphore(0);
    if (!s->sem) {
        sdl_log_err("Failed to create SDL semaphore\n");
        sdl().destroy_mutex(s->mutex);
        s->mutex = nullptr;
        sdl().quit_subsystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    return s;
}

static void sdl_snd_stop(void *opaque)
{
    SdlAudioShared *s = (SdlAudioShared *)opaque;
    sdl_close(s);
    sdl().destroy_semaphore(s->sem);
    sdl().destroy_mutex(s->mutex);
    s->sem = nullptr;
    s->mutex = nullptr;
    sdl().quit_subsystem(SDL_INIT_AUDIO);
}

static const BackendVoiceOps sdl_pcm_ops = {
    .init_out = sdl_out_open,
    .fini_out = sdl_out_close,
    .run_out = sdl_play_tick,
    .write = audio_pcm_sw_write,
    .ctl_out = sdl_ctl_out,
};

AudioBackend sdl_audio_backend = {
    .name = "sdl",
    .descr = "SDL http://www.libsdl.org",
    .options = sdl_options,
    .init = sdl_snd_start,
    .fini = sdl_snd_stop,
    .pcm_ops = &sdl_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = 1,
    .max_voices_in = 0,
    .voice_size_out = sizeof(SdlPlaybackVoice),
    .voice_size_in = 0,
};
