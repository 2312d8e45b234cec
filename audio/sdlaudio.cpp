// "sdl": the back-end row and its option; the playback path through SDL's
// audio thread is not built yet, so it never starts.
#include "audio/audio_int.h"

static int sdl_samples = 1024;

static AudioOptionDef sdl_options[] = {
    {"SAMPLES", AUD_OPT_INT, &sdl_samples, "Size of SDL buffer in samples", nullptr, 0},
    {nullptr, AUD_OPT_INT, nullptr, nullptr, nullptr, 0},
};

static void *sdl_audio_init(void)
{
    return nullptr;
}

static void sdl_audio_fini(void *opaque)
{
}

static const BackendVoiceOps sdl_pcm_ops = {};

AudioBackend sdl_audio_backend = {
    .name = "sdl",
    .descr = "SDL http://www.libsdl.org",
    .options = sdl_options,
    .init = sdl_audio_init,
    .fini = sdl_audio_fini,
    .pcm_ops = &sdl_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = 1,
    .max_voices_in = 0,
    .voice_size_out = sizeof(HostVoiceOut),
    .voice_size_in = 0,
};
