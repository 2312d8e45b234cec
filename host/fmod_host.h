// Stand-in for the sound library the "fmod" back-end drives: looping samples
// over SoundRing, played on channels and recorded into, positions in frames.
// It initialises only when VEXA_AUDIO_DRV names "fmod"; the raw files come
// from VEXA_HOST_FMOD_OUT and VEXA_HOST_FMOD_IN.
#pragma once
#include <string>

#include "host/sound_ring.h"

struct FSOUND_SAMPLE;
struct FSOUND_DSPUNIT;

constexpr int FSOUND_FREE = -1;
// Sample mode bits.
constexpr unsigned FSOUND_LOOP_NORMAL = 2;
constexpr unsigned FSOUND_8BITS = 8;
constexpr unsigned FSOUND_16BITS = 16;
constexpr unsigned FSOUND_MONO = 32;
constexpr unsigned FSOUND_STEREO = 64;
constexpr unsigned FSOUND_UNSIGNED = 128;
constexpr unsigned FSOUND_SIGNED = 256;

float FSOUND_GetVersion();
bool FSOUND_SetOutput(int output);
bool FSOUND_SetBufferSize(int ms);
bool FSOUND_Init(int freq, int channels, unsigned flags);
void FSOUND_Close();
int FSOUND_GetError();
FSOUND_SAMPLE *FSOUND_Sample_Alloc(int index, int length, unsigned mode, int freq, int vol, int pan,
                                   int pri);
void FSOUND_Sample_Free(FSOUND_SAMPLE *s);
bool FSOUND_Sample_Lock(FSOUND_SAMPLE *s, int offset, int length, void **p1, void **p2,
                        unsigned *l1, unsigned *l2);
bool FSOUND_Sample_Unlock(FSOUND_SAMPLE *s, void *p1, void *p2, unsigned l1, unsigned l2);
int FSOUND_PlaySoundEx(int channel, FSOUND_SAMPLE *s, FSOUND_DSPUNIT *dsp, bool paused);
bool FSOUND_StopSound(int channel);
bool FSOUND_SetPaused(int channel, bool paused);
unsigned FSOUND_GetCurrentPosition(int channel);
bool FSOUND_Record_StartSample(FSOUND_SAMPLE *s, bool loop);
bool FSOUND_Record_Stop();
int FSOUND_Record_GetPosition();

// Results the tests inject, and the calls they look at.
struct FmodHostFaults {
    float version;           // 0: the stand-in's own
    int init_error;          // FSOUND_Init fails with this error
    int set_output_error;
    int buffer_size_error;
    int alloc_error;
    int play_error;
    int lock_error;
    int unlock_error;
    int lock_misalign;       // bytes taken off each region's length
    int lock_short;          // bytes taken off the second (or only) region
    int record_error;        // FSOUND_Record_GetPosition fails with this error
};
extern FmodHostFaults fmod_host_faults;
// "SetOutput(1)\n", "Init(44100,2,0)\n", "Alloc(4096,338,44100)\n"... in call order.
extern std::string fmod_host_trace;
void fmod_host_reset();
