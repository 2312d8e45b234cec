// "fmod": the back-end row and its options; the sound library stand-in
// behind it is not built yet, so it never starts.
#include "audio/audio_int.h"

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

static void *fmod_audio_init(void)
{
    return nullptr;
}

static void fmod_audio_fini(void *opaque)
{
}

static const BackendVoiceOps fmod_pcm_ops = {};

AudioBackend fmod_audio_backend = {
    .name = "fmod",
    .descr = "FMOD 3.xx http://www.fmod.org",
    .options = fmod_options,
    .init = fmod_audio_init,
    .fini = fmod_audio_fini,
    .pcm_ops = &fmod_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_size_out = sizeof(HostVoiceOut),
    .voice_size_in = sizeof(HostVoiceIn),
};
