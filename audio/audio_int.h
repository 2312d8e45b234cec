// Inside the audio core: host and card voice records, the back-end table
// rows, options and the single subsystem state.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>

#include "audio/audio.h"
#include "audio/mixeng.h"
#include "runtime/cutils.h"

struct ClockTimer;

// Intrusive doubly linked list, newest first.
template <class T> struct ListLink {
    T *next;
    T **pprev;
};

template <class T, ListLink<T> T::*L> void list_insert_head(T **head, T *e)
{
    (e->*L).next = *head;
    if (*head)
        ((*head)->*L).pprev = &(e->*L).next;
    *head = e;
    (e->*L).pprev = head;
}

template <class T, ListLink<T> T::*L> void list_remove(T *e)
{
    if ((e->*L).next)
        (((e->*L).next)->*L).pprev = (e->*L).pprev;
    *(e->*L).pprev = (e->*L).next;
    (e->*L).next = nullptr;
    (e->*L).pprev = nullptr;
}

struct SampleLayout {
    int bits;              // 8, 16, 32
    int sign;
    int freq;
    int nchannels;
    int align;             // (1 << shift) - 1
    int shift;             // log2 of bytes per frame
    int bytes_per_second;  // freq << shift
    int swap_endianness;
};

struct HostVoiceOut;
struct HostVoiceIn;
struct CardVoiceOut;
struct CardVoiceIn;
struct CaptureMirrorVoice;

struct BackendVoiceOps {
    int (*init_out)(HostVoiceOut *hw, const VoiceSettings *as);
    void (*fini_out)(HostVoiceOut *hw);
    int (*run_out)(HostVoiceOut *hw);
    int (*write)(CardVoiceOut *sw, const void *buf, int size);
    int (*ctl_out)(HostVoiceOut *hw, int cmd);
    int (*init_in)(HostVoiceIn *hw, const VoiceSettings *as);
    void (*fini_in)(HostVoiceIn *hw);
    int (*run_in)(HostVoiceIn *hw);
    int (*read)(CardVoiceIn *sw, void *buf, int size);
    int (*ctl_in)(HostVoiceIn *hw, int cmd);
};

enum { VOICE_ENABLE = 1, VOICE_DISABLE = 2 };

struct HostVoiceOut {
    int enabled;
    int pending_disable;
    SampleLayout info;
    MixClipFn *clip;
    int rpos;                        // samples
    int64_t stamp_total;             // samples played since creation
    MixSample *mix_buf;              // ring of `samples`
    int samples;                     // set by init_out, > 0
    CardVoiceOut *sw_head;           // card voices (mirror voices for a tap)
    CaptureMirrorVoice *cap_head;    // one per tap
    const BackendVoiceOps *pcm_ops;
    ListLink<HostVoiceOut> entries;
};

struct HostVoiceIn {
    int enabled;
    SampleLayout info;
    MixConvFn *conv;
    int wpos;                        // write position in conv_buf
    int total_samples_captured;      // beyond the slowest active card voice
    int64_t stamp_total;
    MixSample *conv_buf;             // ring of `samples`
    int samples;
    CardVoiceIn *sw_head;
    const BackendVoiceOps *pcm_ops;
    ListLink<HostVoiceIn> entries;
};

struct CardVoiceOut {
    AudioCard *card;
    SampleLayout info;
    MixConvFn *conv;
    int64_t ratio;                   // 32.32: host freq / card freq
    MixSample *buf;                  // host `samples` frames
    RateConverter *rate;
    int total_hw_samples_mixed;      // added to the mix and not yet played
    int active;
    int empty;
    HostVoiceOut *hw;
    char *name;
    MixVolume vol;
    void *callback_opaque;
    AudioCallbackFn *callback_fn;
    ListLink<CardVoiceOut> entries;
};

struct CardVoiceIn {
    AudioCard *card;
    int active;
    SampleLayout info;
    int64_t ratio;                   // 32.32: card freq / host freq
    RateConverter *rate;
    int total_hw_samples_acquired;   // on the base of total_samples_captured
    MixSample *buf;
    int buf_samples;                 // frames buf holds
    MixClipFn *clip;
    HostVoiceIn *hw;
    char *name;
    MixVolume vol;
    void *callback_opaque;
    AudioCallbackFn *callback_fn;
    ListLink<CardVoiceIn> entries;
};

struct CaptureClient {
    CaptureOps ops;
    void *opaque;
    ListLink<CaptureClient> entries;
};

struct CaptureTap {
    HostVoiceOut hw;                 // must stay first
    uint8_t *buf;                    // PCM of `samples` frames in the tap's layout
    CaptureClient *cb_head;
    ListLink<CaptureTap> entries;
};
static_assert(offsetof(CaptureTap, hw) == 0);

struct CaptureMirrorVoice {
    CardVoiceOut sw;                 // must stay first; sw.hw is the tap's part
    CaptureTap *cap;
    ListLink<CaptureMirrorVoice> entries;   // in the host voice's cap_head
};
static_assert(offsetof(CaptureMirrorVoice, sw) == 0);

enum AudioOptionKind { AUD_OPT_INT = 0, AUD_OPT_FMT = 1, AUD_OPT_STR = 2, AUD_OPT_BOOL = 3 };

struct AudioOptionDef {
    const char *name;   // nullptr ends a table
    AudioOptionKind kind;
    void *valp;         // int, SampleFormat, const char * or int flag
    const char *descr;
    int *overriddenp;   // or nullptr: the row's own flag
    int overridden;
};

struct AudioBackend {
    const char *name;
    const char *descr;
    AudioOptionDef *options;
    void *(*init)(void);
    void (*fini)(void *);
    const BackendVoiceOps *pcm_ops;
    int can_be_default;
    int max_voices_out;
    int max_voices_in;
    int voice_size_out;
    int voice_size_in;
};

struct FixedVoiceConfig {
    int enabled;
    int nb_voices;
    int greedy;
    VoiceSettings settings;
};

struct AudioCoreConfig {
    FixedVoiceConfig fixed_out;
    FixedVoiceConfig fixed_in;
    union {
        int hertz;        // the option value
        int64_t ticks;    // after start-up
    } period;
    int plive;
    int log_to_monitor;
};

struct AudioSubsystem {
    AudioBackend *drv;
    void *drv_opaque;
    ClockTimer *ts;
    AudioCard *card_head;
    HostVoiceIn *hw_head_in;
    HostVoiceOut *hw_head_out;
    CaptureTap *cap_head;
    int nb_hw_voices_out;
    int nb_hw_voices_in;
    int vm_running;
};

extern AudioSubsystem glob_audio_state;
extern AudioCoreConfig audio_conf;

// The six rows in lookup order ("wav" twice).
extern AudioBackend *const audio_backends[6];
extern AudioBackend none_audio_backend, wav_audio_backend, sdl_audio_backend,
    dsound_audio_backend, fmod_audio_backend;

// Core.
void audio_process_options(const char *prefix, AudioOptionDef *opt);
int audio_driver_start(AudioSubsystem *s, AudioBackend *drv);
void audio_vm_state_cb(void *opaque, int running, int reason);
void audio_shutdown_all(void);
void audio_log_va(const char *cap, const char *fmt, va_list ap);
void audio_log_core(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int audio_report_bug(const char *funcname, int cond);
void *audio_calloc(const char *funcname, int nmemb, size_t size);
const char *audio_format_name(SampleFormat fmt);
// Back to the state at program start (tests): voices must be closed first.
void audio_reset_for_test(void);

// Voices.
int audio_validate_settings(const VoiceSettings *as);
void audio_layout_from_settings(SampleLayout *info, const VoiceSettings *as);
int audio_layout_matches(const SampleLayout *info, const VoiceSettings *as);
void audio_show_settings(const VoiceSettings *as);
void audio_pcm_info_clear_buf(const SampleLayout *info, void *buf, int len);
int audio_pcm_sw_write(CardVoiceOut *sw, const void *buf, int size);
int audio_pcm_sw_read(CardVoiceIn *sw, void *buf, int size);
MixClipFn *audio_clip_for(const SampleLayout *info);
MixConvFn *audio_conv_for(const SampleLayout *info);
// Closes a card voice and collects its host voice when it was the last one.
void audio_close_out_voice(CardVoiceOut *sw);
// Sets up a mirror voice from a host layout into a tap's host-voice part.
int audio_mirror_voice_init(CardVoiceOut *sw, HostVoiceOut *tap_hw, const SampleLayout *host_info);

// Timer.
void audio_tick(void *opaque);
int audio_pcm_hw_get_live_out2(HostVoiceOut *hw, int *nb_live);
int audio_pcm_hw_get_live_out(HostVoiceOut *hw);
int audio_pcm_hw_get_live_in(HostVoiceIn *hw);
int audio_get_free(CardVoiceOut *sw);
int audio_get_avail(CardVoiceIn *sw);
void audio_run_out(AudioSubsystem *s);
void audio_run_in(AudioSubsystem *s);

// Capture.
int audio_link_capture_mirrors(HostVoiceOut *hw);
void audio_detach_capture_mirrors(HostVoiceOut *hw);
void audio_recalc_tap_state(CaptureTap *cap);
void audio_feed_taps(HostVoiceOut *hw, int prev, int played);
void audio_run_capture(AudioSubsystem *s);

// The 44-byte RIFF/WAVE header with both lengths 0.
void audio_wav_header_fill(uint8_t hdr[44], int channels, int freq, int shift, int bits);
// Little-endian 32-bit value into a header field.
void audio_le32(uint8_t *p, uint32_t v);

// Back-end pacing: host frames due since *last (now becomes the new last).
int audio_paced_frames(const SampleLayout *info, int64_t now, int64_t last);
