/*
 * Keeps a table of channels, each slot pointing at the looping sample it plays, plus one sample
 * that may be recording. A sample is allocated after a successful init, filled through lock and
 * unlock, then put on a channel or recorded into, and its SoundRing does the streaming. Ring
 * cursors count bytes, and the position calls divide them down to frames. Failures store a code in
 * last_error and return false, null or -1, while fmod_host_faults can force such failures and the
 * trace records the setup calls for tests.
 */
#include "host/fmod_host.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

// Owns its ring, which FSOUND_Sample_Free deletes. While the sample plays, channel is its index in
// channels; -1 means it is on none.
struct FSOUND_SAMPLE {
    SoundRing *ring = nullptr;
    int frame_bytes;
    int channel = -1;
};

FmodHostFaults fmod_host_faults;
std::string fmod_host_trace;

static bool initialised;
static int last_error;
static std::vector<FSOUND_SAMPLE *> channels;   // by channel number; nullptr: free
static std::vector<bool> paused_channels;
static FSOUND_SAMPLE *recording;
static int record_pos;                         // where the last recording stood

enum { ERR_NONE = 0, ERR_INIT = 2, ERR_OUTPUT = 3, ERR_PLAY = 5, ERR_PARAM = 14, ERR_CHANNEL = 16 };

static void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void trace(const char *fmt, ...)
{
    // Longer text is cut to 127 characters by vsnprintf rather than overrunning the buffer.
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fmod_host_trace += buf;
}

// Returns false so that a caller can record the error and leave in one statement; callers with an
// int result use the comma operator to give -1 instead.
static bool fail(int err)
{
    last_error = err;
    return false;
}

// An injected error holds until the test clears it.
static bool injected(const int *err)
{
    if (!*err)
        return false;
    last_error = *err;
    return true;
}

void fmod_host_reset()
{
    fmod_host_faults = {};
    fmod_host_trace.clear();
    last_error = 0;
}

float FSOUND_GetVersion()
{
    return fmod_host_faults.version ? fmod_host_faults.version : 3.75f;
}

int FSOUND_GetError()
{
    // Successful calls leave the code alone, so this is the latest failure even if later calls
    // worked; only fmod_host_reset clears it.
    return last_error;
}

bool FSOUND_SetOutput(int output)
{
    trace("SetOutput(%d)\n", output);
    if (injected(&fmod_host_faults.set_output_error))
        return false;
    return true;
}

bool FSOUND_SetBufferSize(int ms)
{
    trace("SetBufferSize(%d)\n", ms);
    if (injected(&fmod_host_faults.buffer_size_error))
        return false;
    return true;
}

bool FSOUND_Init(int freq, int nch, unsigned flags)
{
    trace("Init(%d,%d,%u)\n", freq, nch, flags);
    const char *drv = getenv("VEXA_AUDIO_DRV");
    // Tested before the injected error, so a wrong or unset driver name reports ERR_OUTPUT even
    // when a test has set init_error.
    if (!drv || strcmp(drv, "fmod"))
        return fail(ERR_OUTPUT);
    if (injected(&fmod_host_faults.init_error))
        return false;
    initialised = true;
    return true;
}

void FSOUND_Close()
{
    // Stopping first saves the final recording position, which stays readable after the close.
    FSOUND_Record_Stop();
    channels.clear();
    paused_channels.clear();
    initialised = false;
}

FSOUND_SAMPLE *FSOUND_Sample_Alloc(int, int length, unsigned mode, int freq, int, int, int)
{
    trace("Alloc(%d,%u,%d)\n", length, mode, freq);
    if (!initialised) {
        fail(ERR_INIT);
        return nullptr;
    }
    if (injected(&fmod_host_faults.alloc_error))
        return nullptr;
    if (length <= 0 || freq <= 0) {
        fail(ERR_PARAM);
        return nullptr;
    }
    FSOUND_SAMPLE *s = new FSOUND_SAMPLE;
    bool eight = (mode & FSOUND_8BITS) != 0;
    // Length counts frames while the ring counts bytes. Mode 338 is 16-bit stereo, so a frame
    // takes 4 bytes and 4096 frames need 16384. Unsigned 8-bit samples pass 0x80, their midpoint,
    // where the others pass 0.
    s->frame_bytes = (eight ? 1 : 2) * ((mode & FSOUND_STEREO) ? 2 : 1);
    s->ring = new SoundRing((uint32_t)length * (uint32_t)s->frame_bytes, s->frame_bytes, freq, false,
                            eight && (mode & FSOUND_UNSIGNED) ? 0x80 : 0);
    return s;
}

static void stop_channel(int ch)
{
    // Out-of-range numbers, including the -1 of a sample that is not playing, and free slots are
    // ignored, so callers need no check of their own.
    if (ch < 0 || ch >= (int)channels.size() || !channels[(size_t)ch])
        return;
    FSOUND_SAMPLE *s = channels[(size_t)ch];
    s->ring->stop();
    s->channel = -1;
    channels[(size_t)ch] = nullptr;
}

void FSOUND_Sample_Free(FSOUND_SAMPLE *s)
{
    if (!s)
        return;
    // Both the recording pointer and the channel slot must let go of the sample before it is
    // deleted, or later position calls would read freed memory.
    if (recording == s)
        FSOUND_Record_Stop();
    stop_channel(s->channel);
    delete s->ring;
    delete s;
}

bool FSOUND_Sample_Lock(FSOUND_SAMPLE *s, int offset, int length, void **p1, void **p2,
                        unsigned *l1, unsigned *l2)
{
    *p1 = *p2 = nullptr;
    *l1 = *l2 = 0;
    if (injected(&fmod_host_faults.lock_error))
        return false;
    uint32_t size = s ? s->ring->size() : 0;
    if (!s || offset < 0 || length < 0 || (uint32_t)offset >= size || (uint32_t)length > size)
        return fail(ERR_PARAM);
    // A range that passes the end wraps to the start as a second region. With 16384 bytes, offset
    // 12288 and length 8192 give 4096 bytes at the offset and 4096 at the start.
    uint32_t first = size - (uint32_t)offset < (uint32_t)length ? size - (uint32_t)offset
                                                                 : (uint32_t)length;
    *p1 = s->ring->data() + offset;
    *l1 = first;
    if ((uint32_t)length > first) {
        *p2 = s->ring->data();
        *l2 = (uint32_t)length - first;
    }
    unsigned cut = (unsigned)fmod_host_faults.lock_misalign;
    if (cut) {
        *l1 -= *l1 >= cut ? cut : *l1;
        *l2 -= *l2 >= cut ? cut : *l2;
    }
    unsigned short_by = (unsigned)fmod_host_faults.lock_short;
    // Applied after the misalignment cut and clamped at zero. Two regions of 4096 with
    // lock_misalign 1 and lock_short 4 end up as 4095 and 4091.
    unsigned *last = *l2 ? l2 : l1;
    *last -= *last >= short_by ? short_by : *last;
    return true;
}

bool FSOUND_Sample_Unlock(FSOUND_SAMPLE *s, void *, void *, unsigned, unsigned)
{
    if (injected(&fmod_host_faults.unlock_error))
        return false;
    return s ? true : fail(ERR_PARAM);
}

int FSOUND_PlaySoundEx(int channel, FSOUND_SAMPLE *s, FSOUND_DSPUNIT *, bool paused)
{
    if (!initialised)
        return fail(ERR_INIT), -1;
    if (injected(&fmod_host_faults.play_error))
        return -1;
    if (!s)
        return fail(ERR_PARAM), -1;
    // Takes the lowest free slot. When none is free the search ends at channels.size(), and the
    // resize below adds that slot.
    if (channel == FSOUND_FREE) {
        channel = 0;
        while (channel < (int)channels.size() && channels[(size_t)channel])
            channel++;
    }
    if (channel < 0)
        return fail(ERR_CHANNEL), -1;
    if (channel >= (int)channels.size()) {
        channels.resize((size_t)channel + 1);
        paused_channels.resize((size_t)channel + 1);
    }
    // Whatever sample held this channel is stopped and detached before the slot is reused.
    stop_channel(channel);
    channels[(size_t)channel] = s;
    paused_channels[(size_t)channel] = paused;
    s->channel = channel;
    // The output file is opened even for a paused start, because FSOUND_SetPaused later only
    // starts the ring.
    s->ring->open_file(getenv("VEXA_HOST_FMOD_OUT"));
    if (!paused)
        s->ring->start();
    return channel;
}

static FSOUND_SAMPLE *on_channel(int ch)
{
    if (ch < 0 || ch >= (int)channels.size() || !channels[(size_t)ch]) {
        fail(ERR_CHANNEL);
        return nullptr;
    }
    return channels[(size_t)ch];
}

bool FSOUND_StopSound(int channel)
{
    if (!on_channel(channel))
        return false;
    stop_channel(channel);
    return true;
}

// Pausing keeps the position: the ring stops where it is and goes on from there.
bool FSOUND_SetPaused(int channel, bool paused)
{
    FSOUND_SAMPLE *s = on_channel(channel);
    if (!s)
        return false;
    paused_channels[(size_t)channel] = paused;
    if (paused)
        s->ring->stop();
    else
        s->ring->start();
    return true;
}

unsigned FSOUND_GetCurrentPosition(int channel)
{
    FSOUND_SAMPLE *s = on_channel(channel);
    // A bad channel also gives 0, so only the error code tells it from a sample at its beginning.
    return s ? s->ring->cursor() / (unsigned)s->frame_bytes : 0;
}

bool FSOUND_Record_StartSample(FSOUND_SAMPLE *s, bool)
{
    if (!initialised)
        return fail(ERR_INIT);
    if (!s)
        return fail(ERR_PARAM);
    // The earlier recording ends and the sample leaves its playback channel before its ring is
    // turned to capture.
    FSOUND_Record_Stop();
    stop_channel(s->channel);
    s->ring->make_capture(getenv("VEXA_HOST_FMOD_IN"));
    s->ring->start();
    recording = s;
    return true;
}

bool FSOUND_Record_Stop()
{
    if (recording) {
        // The position is taken while the recording pointer is still set;
        // FSOUND_Record_GetPosition answers with it until another recording starts.
        record_pos = (int)(recording->ring->cursor() / (unsigned)recording->frame_bytes);
        recording->ring->stop();
        recording = nullptr;
    }
    return true;
}

int FSOUND_Record_GetPosition()
{
    if (injected(&fmod_host_faults.record_error))
        return -1;
    if (recording)
        return (int)(recording->ring->cursor() / (unsigned)recording->frame_bytes);
    return record_pos;
}
