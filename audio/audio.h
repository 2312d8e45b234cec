// The audio core as the sound cards see it: card registration, playback and
// capture voices, volume and time stamps, and the capture clients.
#pragma once
#include <cstdarg>
#include <cstdint>

enum SampleFormat {
    AUD_FMT_U8 = 0,
    AUD_FMT_S8 = 1,
    AUD_FMT_U16 = 2,
    AUD_FMT_S16 = 3,
    AUD_FMT_U32 = 4,
    AUD_FMT_S32 = 5,
};

struct VoiceSettings {
    int freq;          // Hz, above 0
    int nchannels;     // 1 or 2
    SampleFormat fmt;
    int endianness;    // 0 little, 1 big
};

struct AudioCard {
    char *name;        // the core's copy
    AudioCard *next;   // card list
};

struct CardVoiceOut;
struct CardVoiceIn;
struct CaptureTap;
struct MonitorSink;

struct AudioTimeStamp {
    uint64_t old_ts;   // the host voice's stamp_total when taken
};

// free (playback) or available (capture) bytes in the card's format.
typedef void AudioCallbackFn(void *opaque, int avail);

struct CaptureOps {
    void (*notify)(void *opaque, int cmd);   // 0 sound starts, 1 it stops
    void (*capture)(void *opaque, const void *buf, int size);
    void (*destroy)(void *opaque);
};

// Where audio messages go with VEXA_AUDIO_LOG_TO_MONITOR=1 and where the WAV
// capture reports: the monitor sets it; nullptr drops such messages.
extern MonitorSink *audio_monitor;

void AUD_card_log(const char *cap, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void AUD_print_help(void);

// The first card starts the audio subsystem.
void AUD_attach_card(const char *name, AudioCard *card);
void AUD_detach_card(AudioCard *card);

CardVoiceOut *AUD_open_out(AudioCard *card, CardVoiceOut *sw, const char *name, void *callback_opaque,
                           AudioCallbackFn *callback_fn, const VoiceSettings *as);
void AUD_close_out(AudioCard *card, CardVoiceOut *sw);
int AUD_push_out(CardVoiceOut *sw, const void *buf, int size);
int AUD_out_buffer_bytes(CardVoiceOut *sw);
void AUD_activate_out(CardVoiceOut *sw, int on);
int AUD_out_is_active(CardVoiceOut *sw);
void AUD_out_volume(CardVoiceOut *sw, int mute, uint8_t lvol, uint8_t rvol);
void AUD_stamp_out_reset(CardVoiceOut *sw, AudioTimeStamp *ts);
uint64_t AUD_stamp_out_elapsed_us(CardVoiceOut *sw, AudioTimeStamp *ts);

CardVoiceIn *AUD_open_in(AudioCard *card, CardVoiceIn *sw, const char *name, void *callback_opaque,
                         AudioCallbackFn *callback_fn, const VoiceSettings *as);
void AUD_close_in(AudioCard *card, CardVoiceIn *sw);
int AUD_pull_in(CardVoiceIn *sw, void *buf, int size);
void AUD_activate_in(CardVoiceIn *sw, int on);
int AUD_in_is_active(CardVoiceIn *sw);
void AUD_in_volume(CardVoiceIn *sw, int mute, uint8_t lvol, uint8_t rvol);
void AUD_stamp_in_reset(CardVoiceIn *sw, AudioTimeStamp *ts);
uint64_t AUD_stamp_in_elapsed_us(CardVoiceIn *sw, AudioTimeStamp *ts);

// A client of the tap with these settings (made on first use), or nullptr.
CaptureTap *AUD_add_capture(const VoiceSettings *as, const CaptureOps *ops, void *opaque);
void AUD_drop_capture(CaptureTap *cap, void *opaque);

// Index of the lowest set bit (32 for 0).
int audio_lowest_bit_index(uint32_t value);
