// "dsound": the back-end row and its options; the host buffer model behind
// it is not built yet, so it never starts.
#include "audio/audio_int.h"

static struct {
    int lock_retries;
    int restore_retries;
    int getstatus_retries;
    int set_primary;
    int bufsize_in;
    int bufsize_out;
    VoiceSettings settings;
    int latency_millis;
} dsound_conf = {1, 1, 1, 0, 16384, 16384, {44100, 2, AUD_FMT_S16, 0}, 10};

static AudioOptionDef dsound_options[] = {
    {"LOCK_RETRIES", AUD_OPT_INT, &dsound_conf.lock_retries,
     "Number of times to attempt locking the buffer", nullptr, 0},
    {"RESTOURE_RETRIES", AUD_OPT_INT, &dsound_conf.restore_retries,
     "Number of times to attempt restoring the buffer", nullptr, 0},
    {"GETSTATUS_RETRIES", AUD_OPT_INT, &dsound_conf.getstatus_retries,
     "Number of times to attempt getting status of the buffer", nullptr, 0},
    {"SET_PRIMARY", AUD_OPT_BOOL, &dsound_conf.set_primary, "Set the parameters of primary buffer",
     nullptr, 0},
    {"LATENCY_MILLIS", AUD_OPT_INT, &dsound_conf.latency_millis, "(undocumented)", nullptr, 0},
    {"PRIMARY_FREQ", AUD_OPT_INT, &dsound_conf.settings.freq, "Primary buffer frequency", nullptr, 0},
    {"PRIMARY_CHANNELS", AUD_OPT_INT, &dsound_conf.settings.nchannels,
     "Primary buffer number of channels (1 - mono, 2 - stereo)", nullptr, 0},
    {"PRIMARY_FMT", AUD_OPT_FMT, &dsound_conf.settings.fmt, "Primary buffer format", nullptr, 0},
    {"BUFSIZE_OUT", AUD_OPT_INT, &dsound_conf.bufsize_out, "(undocumented)", nullptr, 0},
    {"BUFSIZE_IN", AUD_OPT_INT, &dsound_conf.bufsize_in, "(undocumented)", nullptr, 0},
    {nullptr, AUD_OPT_INT, nullptr, nullptr, nullptr, 0},
};

static void *dsound_audio_init(void)
{
    return nullptr;
}

static void dsound_audio_fini(void *opaque)
{
}

static const BackendVoiceOps dsound_pcm_ops = {};

AudioBackend dsound_audio_backend = {
    .name = "dsound",
    .descr = "DirectSound http://wikipedia.org/wiki/DirectSound",
    .options = dsound_options,
    .init = dsound_audio_init,
    .fini = dsound_audio_fini,
    .pcm_ops = &dsound_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = INT_MAX,
    .max_voices_in = 1,
    .voice_size_out = sizeof(HostVoiceOut),
    .voice_size_in = sizeof(HostVoiceIn),
};
