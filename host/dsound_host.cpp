/*
 * Implements the DirectSound calls on top of SoundRing, with ring data tied to files named by
 * environment variables instead of a sound device. CoCreateInstance hands out the playback or
 * capture object, that object creates buffers through create_buffer, and each buffer other than
 * the primary owns one ring that Lock exposes and Play and Stop drive. ds_host_faults is shared by
 * all of them and makes chosen calls fail or report odd sizes. A buffer marked lost refuses Lock
 * and Play until Restore succeeds.
 */
#include "host/dsound_host.h"

#include <cstdlib>
#include <cstring>
#include <set>

DsHostFaults ds_host_faults;
// Kept by the buffer constructor and destructor, so that ds_host_lose_buffers can reach every
// existing buffer.
static std::set<IDirectSoundBuffer *> live_buffers;

static bool ds_chosen()
{
    const char *drv = getenv("VEXA_AUDIO_DRV");
    return drv && !strcmp(drv, "dsound");
}

// Capture buffers and the ringless primary buffer are skipped. The ring itself is not stopped.
void ds_host_lose_buffers()
{
    for (IDirectSoundBuffer *b : live_buffers)
        if (!b->capture && b->ring)
            b->lost = true;
}

// Clears the planned failures only; buffers already marked lost stay lost.
void ds_host_reset()
{
    ds_host_faults = {};
}

HRESULT CoInitialize(void *)
{
    return DS_OK;
}

// The address of a static serves as a window handle that is never null, which is all
// SetCooperativeLevel asks for.
void *GetForegroundWindow()
{
    static int window;
    return &window;
}

HRESULT CoCreateInstance(DsClass cls, void *outer, uint32_t, DsInterface iid, void **out)
{
    *out = nullptr;
    if (outer)
        return DSERR_NOAGGREGATION;
    // Creation fails unless VEXA_AUDIO_DRV is exactly "dsound"; the variable is read again on each
    // call.
    if (!ds_chosen())
        return DSERR_NODRIVER;
    if (cls == CLSID_DirectSound && iid == IID_IDirectSound) {
        if (ds_host_faults.create)
            return ds_host_faults.create;
        *out = new IDirectSound;
        return DS_OK;
    }
    if (cls == CLSID_DirectSoundCapture && iid == IID_IDirectSoundCapture) {
        if (ds_host_faults.create_capture)
            return ds_host_faults.create_capture;
        *out = new IDirectSoundCapture;
        return DS_OK;
    }
    return DSERR_NOINTERFACE;
}

HRESULT IDirectSound::Initialize(const void *)
{
    return DS_OK;
}

HRESULT IDirectSound::SetCooperativeLevel(void *window, uint32_t)
{
    return window ? DS_OK : DSERR_INVALIDPARAM;
}

static bool format_ok(const WAVEFORMATEX *f)
{
    // The block size must agree with the other fields: 2 channels of 16 bits need block_align 4.
    return f && f->tag == 1 && f->samples_per_sec && (f->channels == 1 || f->channels == 2) &&
           (f->bits == 8 || f->bits == 16 || f->bits == 32) &&
           f->block_align == f->channels * f->bits / 8;
}

static HRESULT create_buffer(const DsBufferDesc *d, IDirectSoundBuffer **out, bool capture)
{
    *out = nullptr;
    if (!d)
        return DSERR_INVALIDPARAM;
    bool primary = !capture && (d->flags & DS_BUFFER_PRIMARY);
    // Only a primary buffer may come without a format. Requiring at least one whole block keeps
    // the ring from having size 0 once the constructor rounds it down.
    if (!primary && (!format_ok(d->format) || d->bytes < d->format->block_align))
        return DSERR_BADFORMAT;
    IDirectSoundBuffer *b = capture ? new IDirectSoundCaptureBuffer(d, true)
                                    : new IDirectSoundBuffer(d, false);
    *out = b;
    return DS_OK;
}

HRESULT IDirectSound::CreateSoundBuffer(const DsBufferDesc *d, IDirectSoundBuffer **out, void *outer)
{
    if (outer)
        return DSERR_NOAGGREGATION;
    return create_buffer(d, out, false);
}

// There is no reference count: the first Release destroys the object.
uint32_t IDirectSound::Release()
{
    delete this;
    return 0;
}

HRESULT IDirectSoundCapture::Initialize(const void *)
{
    return DS_OK;
}

HRESULT IDirectSoundCapture::CreateCaptureBuffer(const DsBufferDesc *d,
                                                 IDirectSoundCaptureBuffer **out, void *outer)
{
    if (outer)
        return DSERR_NOAGGREGATION;
    IDirectSoundBuffer *b;
    // On failure create_buffer leaves b null, so the caller gets null together with the error.
    HRESULT r = create_buffer(d, &b, true);
    *out = static_cast<IDirectSoundCaptureBuffer *>(b);
    return r;
}

uint32_t IDirectSoundCapture::Release()
{
    delete this;
    return 0;
}

IDirectSoundBuffer::IDirectSoundBuffer(const DsBufferDesc *d, bool cap) : capture(cap)
{
    if (d->format) {
        format = *d->format;
        // Rounds down to whole blocks: 1003 bytes with block_align 4 become 1000. The last ring
        // argument is the fill byte, 0x80 for 8-bit samples, whose silence is the middle of an
        // unsigned range.
        uint32_t bytes = d->bytes - d->bytes % format.block_align;
        ring = new SoundRing(bytes, format.block_align, (int)format.samples_per_sec, capture,
                             format.bits == 8 ? 0x80 : 0);
        ring->open_file(getenv(capture ? "VEXA_HOST_DSOUND_IN" : "VEXA_HOST_DSOUND_OUT"));
    } else {
        // The primary buffer only holds a format.
        format = {1, 2, 44100, 44100 * 4, 4, 16, 0};
    }
    live_buffers.insert(this);
}

IDirectSoundBuffer::~IDirectSoundBuffer()
{
    live_buffers.erase(this);
    delete ring;
}

HRESULT IDirectSoundBuffer::GetCaps(DsBufferCaps *caps)
{
    if (!caps)
        return DSERR_INVALIDPARAM;
    caps->flags = ring ? 0 : DS_BUFFER_PRIMARY;
    // caps_extra changes only the reported size; the ring keeps its real one.
    caps->bytes = (ring ? ring->size() : 0) + (uint32_t)ds_host_faults.caps_extra;
    return DS_OK;
}

HRESULT IDirectSoundBuffer::GetCurrentPosition(uint32_t *play, uint32_t *write)
{
    if (!ring)
        return DSERR_INVALIDCALL;
    uint32_t pos = ring->cursor();
    if (play)
        *play = pos;
    // The lead is 15 ms cut to whole blocks. At 176400 bytes per second with 4-byte blocks, 2646
    // becomes 2644. It is reduced modulo the ring size, so short rings work too.
    if (write) {
        // Playback writes are safe a little ahead of the play cursor; all
        // that capture has passed is readable.
        uint32_t lead = capture ? 0 : (format.avg_bytes_per_sec * 15 / 1000 / format.block_align) *
                                          format.block_align;
        *write = (pos + lead % ring->size()) % ring->size();
    }
    return DS_OK;
}

HRESULT IDirectSoundBuffer::GetFormat(WAVEFORMATEX *fmt, uint32_t size, uint32_t *written)
{
    if (!fmt || size < 18)
        return DSERR_INVALIDPARAM;
    *fmt = format;
    if (written)
        *written = 18;
    return DS_OK;
}

HRESULT IDirectSoundBuffer::GetStatus(uint32_t *status)
{
    if (!status)
        return DSERR_INVALIDPARAM;
    *status = 0;
    // Loss takes priority: a lost buffer is not reported as playing even if its ring still runs.
    if (lost)
        *status |= DSBSTATUS_BUFFERLOST;
    else if (ring && ring->running())
        *status |= DS_STATUS_PLAYING;
    return DS_OK;
}

HRESULT IDirectSoundBuffer::Lock(uint32_t offset, uint32_t bytes, void **p1, uint32_t *l1, void **p2,
                                 uint32_t *l2, uint32_t flags)
{
    *p1 = nullptr;
    *l1 = 0;
    if (p2) {
        *p2 = nullptr;
        *l2 = 0;
    }
    // Planned failures are used up one per call, before any check of the buffer or the arguments.
    if (ds_host_faults.lock_fails > 0) {
        ds_host_faults.lock_fails--;
        return ds_host_faults.lock_result;
    }
    if (lost)
        return DSERR_BUFFERLOST;
    if (!ring)
        return DSERR_INVALIDCALL;
    uint32_t size = ring->size();
    if (flags & DS_LOCK_WHOLE) {
        offset = 0;
        bytes = size;
    }
    if (offset >= size || bytes > size)
        return DSERR_INVALIDPARAM;
    // A span past the end is split in two. With size 1000, offset 900 and 300 bytes, the first
    // part has 100 bytes and the second has 200 from the start of the ring.
    uint32_t first = size - offset < bytes ? size - offset : bytes;
    *p1 = ring->data() + offset;
    *l1 = first;
    if (bytes > first) {
        if (!p2)
            return DSERR_INVALIDPARAM;
        *p2 = ring->data();
        *l2 = bytes - first;
    }
    // Shortens both lengths by the same amount, stopping at 0, and leaves the pointers alone: a
    // cut of 3 turns 100 and 200 into 97 and 197.
    uint32_t cut = (uint32_t)ds_host_faults.lock_misalign;
    if (cut) {
        *l1 -= *l1 >= cut ? cut : *l1;
        if (p2 && *l2)
            *l2 -= *l2 >= cut ? cut : *l2;
    }
    return DS_OK;
}

// Lock gave out pointers into the ring itself, so there is nothing to copy back.
HRESULT IDirectSoundBuffer::Unlock(void *, uint32_t, void *, uint32_t)
{
    return lost ? DSERR_BUFFERLOST : DS_OK;
}

HRESULT IDirectSoundBuffer::Play(uint32_t, uint32_t, uint32_t)
{
    if (lost)
        return DSERR_BUFFERLOST;
    if (!ring)
        return DSERR_INVALIDCALL;
    ring->start();
    return DS_OK;
}

HRESULT IDirectSoundCaptureBuffer::Start(uint32_t flags)
{
    return Play(0, 0, flags);
}

// Succeeds on lost and primary buffers too, unlike Play.
HRESULT IDirectSoundBuffer::Stop()
{
    if (ring)
        ring->stop();
    return DS_OK;
}

HRESULT IDirectSoundBuffer::Restore()
{
    // The counted failures come first, then the fixed error if one is set. Only a call that passes
    // both clears the lost mark; the ring's data and running state are not touched.
    if (ds_host_faults.restore_lost > 0) {
        ds_host_faults.restore_lost--;
        return DSERR_BUFFERLOST;
    }
    if (ds_host_faults.restore)
        return ds_host_faults.restore;
    lost = false;
    return DS_OK;
}

HRESULT IDirectSoundBuffer::SetFormat(const WAVEFORMATEX *fmt)
{
    if (ring)
        return DSERR_INVALIDCALL;   // only the primary buffer takes a new format
    if (!format_ok(fmt))
        return DSERR_BADFORMAT;
    format = *fmt;
    return DS_OK;
}

uint32_t IDirectSoundBuffer::Release()
{
    delete this;
    return 0;
}
