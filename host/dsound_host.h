// Stand-in for the platform's buffered sound device interface that the
// "dsound" back-end drives: looping play and capture buffers over SoundRing,
// cursors in bytes. It exists only when VEXA_AUDIO_DRV names "dsound"; the
// raw files come from VEXA_HOST_DSOUND_OUT and VEXA_HOST_DSOUND_IN.
#pragma once
#include <cstdint>

#include "host/sound_ring.h"

typedef int32_t HRESULT;

constexpr HRESULT DS_OK = 0;
constexpr HRESULT DSERR_UNSUPPORTED = (HRESULT)0x80004001;
constexpr HRESULT DSERR_NOINTERFACE = (HRESULT)0x80004002;
constexpr HRESULT DSERR_GENERIC = (HRESULT)0x80004005;
constexpr HRESULT DSERR_NOAGGREGATION = (HRESULT)0x80040110;
constexpr HRESULT DSERR_OUTOFMEMORY = (HRESULT)0x8007000E;
constexpr HRESULT DSERR_INVALIDPARAM = (HRESULT)0x80070057;
constexpr HRESULT DSERR_ALLOCATED = (HRESULT)0x8878000A;
constexpr HRESULT DSERR_CONTROLUNAVAIL = (HRESULT)0x8878001E;
constexpr HRESULT DSERR_INVALIDCALL = (HRESULT)0x88780032;
constexpr HRESULT DSERR_PRIOLEVELNEEDED = (HRESULT)0x88780046;
constexpr HRESULT DSERR_BADFORMAT = (HRESULT)0x88780064;
constexpr HRESULT DSERR_NODRIVER = (HRESULT)0x88780078;
constexpr HRESULT DSERR_ALREADYINITIALIZED = (HRESULT)0x88780082;
constexpr HRESULT DSERR_BUFFERLOST = (HRESULT)0x88780096;
constexpr HRESULT DSERR_OTHERAPPHASPRIO = (HRESULT)0x887800A0;
constexpr HRESULT DSERR_UNINITIALIZED = (HRESULT)0x887800AA;

constexpr uint32_t DS_STATUS_PLAYING = 0x1;   // also "capturing" on a capture buffer
constexpr uint32_t DSBSTATUS_BUFFERLOST = 0x2;
constexpr uint32_t DS_BUFFER_PRIMARY = 0x1;
constexpr uint32_t DS_LOCK_WHOLE = 0x2;
constexpr uint32_t DS_PLAY_LOOPING = 0x1;
constexpr uint32_t DSSCL_PRIORITY = 2;

struct WAVEFORMATEX {
    uint16_t tag;              // 1: PCM
    uint16_t channels;
    uint32_t samples_per_sec;
    uint32_t avg_bytes_per_sec;
    uint16_t block_align;
    uint16_t bits;
    uint16_t extra_size;
};

struct DsBufferDesc {          // also the capture description
    uint32_t size;
    uint32_t flags;
    uint32_t bytes;
    const WAVEFORMATEX *format;
};

struct DsBufferCaps {
    uint32_t size;
    uint32_t flags;
    uint32_t bytes;
};

class IDirectSoundBuffer {
public:
    HRESULT GetCaps(DsBufferCaps *caps);
    HRESULT GetCurrentPosition(uint32_t *play, uint32_t *write);
    HRESULT GetFormat(WAVEFORMATEX *fmt, uint32_t size, uint32_t *written);
    HRESULT GetStatus(uint32_t *status);
    HRESULT Lock(uint32_t offset, uint32_t bytes, void **p1, uint32_t *l1, void **p2, uint32_t *l2,
                 uint32_t flags);
    HRESULT Unlock(void *p1, uint32_t l1, void *p2, uint32_t l2);
    HRESULT Play(uint32_t reserved, uint32_t priority, uint32_t flags);
    HRESULT Stop();
    HRESULT Restore();
    HRESULT SetFormat(const WAVEFORMATEX *fmt);
    uint32_t Release();

    IDirectSoundBuffer(const DsBufferDesc *d, bool capture);
    ~IDirectSoundBuffer();
    SoundRing *ring = nullptr;   // none for the primary buffer
    WAVEFORMATEX format = {};
    bool lost = false;
    bool capture;
};

// Capture buffers share the playback buffer's model; Start is its Play.
class IDirectSoundCaptureBuffer : public IDirectSoundBuffer {
public:
    using IDirectSoundBuffer::IDirectSoundBuffer;
    HRESULT Start(uint32_t flags);
};

class IDirectSound {
public:
    HRESULT Initialize(const void *device);
    HRESULT SetCooperativeLevel(void *window, uint32_t level);
    HRESULT CreateSoundBuffer(const DsBufferDesc *d, IDirectSoundBuffer **out, void *outer);
    uint32_t Release();
};

class IDirectSoundCapture {
public:
    HRESULT Initialize(const void *device);
    HRESULT CreateCaptureBuffer(const DsBufferDesc *d, IDirectSoundCaptureBuffer **out, void *outer);
    uint32_t Release();
};

enum DsClass { CLSID_DirectSound, CLSID_DirectSoundCapture };
enum DsInterface { IID_IDirectSound, IID_IDirectSoundCapture };

HRESULT CoInitialize(void *reserved);
HRESULT CoCreateInstance(DsClass cls, void *outer, uint32_t context, DsInterface iid, void **out);
void *GetForegroundWindow();

// Results the tests inject; each count runs down as calls use it.
struct DsHostFaults {
    HRESULT create;                 // CoCreateInstance of the playback object
    HRESULT create_capture;
    int restore_lost;               // Restore calls that answer DSERR_BUFFERLOST
    HRESULT restore;                // then this, when not DS_OK
    int lock_fails;                 // Lock calls that answer lock_result
    HRESULT lock_result;
    int lock_misalign;              // bytes taken off each region's length
    int caps_extra;                 // bytes added to GetCaps' size
};
extern DsHostFaults ds_host_faults;
// Marks every live playback buffer lost, as when another program takes the device.
void ds_host_lose_buffers();
// Back to no faults and no live buffers counted (tests).
void ds_host_reset();
