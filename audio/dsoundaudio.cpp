// "dsound": each host voice owns one looping device buffer used as a ring.
// The timer writes the mix into what the play cursor has passed, and reads
// what the capture cursor has filled.
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "audio/audio_int.h"
#include "host/alarm_thread.h"
#include "host/dsound_host.h"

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

struct DsDevices {
    IDirectSound *dsound;
    IDirectSoundCapture *dsound_capture;
    IDirectSoundBuffer *primary;
};

struct DsPlaybackVoice {
    HostVoiceOut hw;   // must stay first
    IDirectSoundBuffer *buffer;
    uint32_t old_pos;
    int first_time;
    uint32_t last_ppos;   // the play cursor at the last run
    uint32_t ahead;       // bytes written then that it had still to play
};
static_assert(offsetof(DsPlaybackVoice, hw) == 0);

struct DsCaptureVoice {
    HostVoiceIn hw;    // must stay first
    int first_time;
    IDirectSoundCaptureBuffer *buffer;
};
static_assert(offsetof(DsCaptureVoice, hw) == 0);

static DsDevices glob_dsound;

static const struct {
    HRESULT code;
    const char *text;
} hresult_texts[] = {
    {DS_OK, "The method succeeded"},
    {DSERR_UNSUPPORTED, "The function called is not supported at this time"},
    {DSERR_NOINTERFACE, "The requested COM interface is not available"},
    {DSERR_GENERIC, "An undetermined error occurred inside the DirectSound subsystem"},
    {DSERR_NOAGGREGATION, "The object does not support aggregation"},
    {DSERR_OUTOFMEMORY,
     "The DirectSound subsystem could not allocate sufficient memory to complete the caller's request"},
    {DSERR_INVALIDPARAM, "An invalid parameter was passed to the returning function"},
    {DSERR_ALLOCATED, "The request failed because resources, such as a priority level, were already "
                      "in use by another caller"},
    {DSERR_CONTROLUNAVAIL, "The buffer control (volume, pan, and so on) requested by the caller is "
                           "not available. Controls must be specified when the buffer is created, "
                           "using the dwFlags member of DSBUFFERDESC"},
    {DSERR_INVALIDCALL, "This function is not valid for the current state of this object"},
    {DSERR_PRIOLEVELNEEDED, "A cooperative level of DSSCL_PRIORITY or higher is required"},
    {DSERR_BADFORMAT, "The specified wave format is not supported"},
    {DSERR_NODRIVER,
     "No sound driver is available for use, or the given GUID is not a valid DirectSound device ID"},
    {DSERR_ALREADYINITIALIZED, "The object is already initialized"},
    {DSERR_BUFFERLOST, "The buffer memory has been lost and must be restored"},
    {DSERR_OTHERAPPHASPRIO,
     "Another application has a higher priority level, preventing this call from succeeding"},
    {DSERR_UNINITIALIZED, "The Initialize method has not been called or has not been called "
                          "successfully before other methods were called"},
};

static void dsound_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void dsound_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    audio_log_va("dsound", fmt, ap);
    va_end(ap);
}

// "Reason: ..." for an HRESULT, from the table or as its code.
static void dsound_reason(HRESULT hr, char *buf, size_t size)
{
    for (const auto &t : hresult_texts) {
        if (t.code == hr) {
            snprintf(buf, size, "Reason: %s\n", t.text);
            return;
        }
    }
    snprintf(buf, size, "Reason: Unknown (HRESULT %#lx)\n", (unsigned long)(uint32_t)hr);
}

static void dsound_log_hresult(HRESULT hr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void dsound_log_hresult(HRESULT hr, const char *fmt, ...)
{
    char text[256], reason[320];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    dsound_reason(hr, reason, sizeof reason);
    dsound_log("%s%s", text, reason);
}

static void dsound_log_init_error(HRESULT hr, const char *typ, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void dsound_log_init_error(HRESULT hr, const char *typ, const char *fmt, ...)
{
    char text[256], reason[320];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    dsound_reason(hr, reason, sizeof reason);
    dsound_log("Could not initialize %s\n%s%s", typ, text, reason);
}

static void waveformat_from_settings(WAVEFORMATEX *wfx, const VoiceSettings *as)
{
    memset(wfx, 0, sizeof *wfx);
    wfx->tag = 1;
    wfx->channels = (uint16_t)as->nchannels;
    wfx->samples_per_sec = (uint32_t)as->freq;
    switch (as->fmt) {
    case AUD_FMT_U8: case AUD_FMT_S8: wfx->bits = 8; break;
    case AUD_FMT_U16: case AUD_FMT_S16: wfx->bits = 16; break;
    default: wfx->bits = 32; break;
    }
    wfx->block_align = (uint16_t)(wfx->channels * wfx->bits / 8);
    wfx->avg_bytes_per_sec = wfx->samples_per_sec * wfx->block_align;
    wfx->extra_size = 0;
}

static int waveformat_to_settings(const WAVEFORMATEX *wfx, VoiceSettings *as)
{
    if (wfx->tag != 1) {
        dsound_log("Invalid wave format, tag is not PCM, but %d\n", wfx->tag);
        return -1;
    }
    if (!wfx->samples_per_sec) {
        dsound_log("Invalid wave format, frequency is zero\n");
        return -1;
    }
    if (wfx->channels != 1 && wfx->channels != 2) {
        dsound_log("Invalid wave format, number of channels is not 1 or 2, but %d\n", wfx->channels);
        return -1;
    }
    if (wfx->bits != 8 && wfx->bits != 16 && wfx->bits != 32) {
        dsound_log("Invalid wave format, bits per sample is not 8, 16 or 32, but %d\n", wfx->bits);
        return -1;
    }
    as->freq = (int)wfx->samples_per_sec;
    as->nchannels = wfx->channels;
    as->fmt = wfx->bits == 16 ? AUD_FMT_S16 : wfx->bits == 32 ? AUD_FMT_S32 : AUD_FMT_U8;
    as->endianness = 0;
    return 0;
}

// Playback status: restores a lost buffer within the retry counts.
static int dsound_restore_out(IDirectSoundBuffer *buf)
{
    int i;
    for (i = 0; i < dsound_conf.restore_retries; i++) {
        HRESULT hr = buf->Restore();
        if (hr == DS_OK)
            return 0;
        if (hr == DSERR_BUFFERLOST)
            continue;
        dsound_log_hresult(hr, "Could not restore playback buffer\n");
        return -1;
    }
    dsound_log("%d attempts to restore playback buffer failed\n", i);
    return -1;
}

static int ds_get_status_out(IDirectSoundBuffer *buf, uint32_t *statusp)
{
    for (int i = 0; i < dsound_conf.getstatus_retries; i++) {
        HRESULT hr = buf->GetStatus(statusp);
        if (hr != DS_OK) {
            dsound_log_hresult(hr, "Could not get playback buffer status\n");
            return -1;
        }
        if (!(*statusp & DSBSTATUS_BUFFERLOST))
            return 0;
        if (dsound_restore_out(buf))
            return -1;
    }
    return 0;
}

struct DsRegions {
    void *p1, *p2;
    uint32_t blen1, blen2;
};

static int ds_check_regions(const SampleLayout *info, DsRegions *r, const char *unlock_msg,
                            IDirectSoundBuffer *buf)
{
    if ((r->p1 && (r->blen1 & (uint32_t)info->align)) || (r->p2 && (r->blen2 & (uint32_t)info->align))) {
        dsound_log("DirectSound returned misaligned buffer %ld %ld\n", (long)r->blen1, (long)r->blen2);
        HRESULT hr = buf->Unlock(r->p1, r->blen1, r->p2, r->blen2);
        if (hr != DS_OK)
            dsound_log_hresult(hr, "%s", unlock_msg);
        return -1;
    }
    if (!r->p1 && r->blen1) {
        dsound_log("warning: !p1 && blen1=%ld\n", (long)r->blen1);
        r->blen1 = 0;
    }
    if (!r->p2 && r->blen2) {
        dsound_log("warning: !p2 && blen2=%ld\n", (long)r->blen2);
        r->blen2 = 0;
    }
    return 0;
}

static int ds_lock_out(IDirectSoundBuffer *buf, const SampleLayout *info, uint32_t pos, uint32_t len,
                       DsRegions *r, int entire)
{
    int i;
    HRESULT hr = DS_OK;
    for (i = 0; i < dsound_conf.lock_retries; i++) {
        hr = buf->Lock(pos, len, &r->p1, &r->blen1, &r->p2, &r->blen2, entire ? DS_LOCK_WHOLE : 0);
        if (hr == DS_OK)
            break;
        if (hr == DSERR_BUFFERLOST) {
            if (dsound_restore_out(buf)) {
                dsound_log_hresult(hr, "Could not lock playback buffer\n");
                return -1;
            }
            continue;
        }
        dsound_log_hresult(hr, "Could not lock playback buffer\n");
        return -1;
    }
    if (i == dsound_conf.lock_retries) {
        dsound_log("%d attempts to lock playback buffer failed\n", i);
        return -1;
    }
    return ds_check_regions(info, r, "Could not unlock playback buffer\n", buf);
}

static void ds_unlock(IDirectSoundBuffer *buf, const DsRegions *r, const char *msg)
{
    HRESULT hr = buf->Unlock(r->p1, r->blen1, r->p2, r->blen2);
    if (hr != DS_OK)
        dsound_log_hresult(hr, "%s", msg);
}

static void ds_write_samples(HostVoiceOut *hw, uint8_t *dst, int n)
{
    if (hw->rpos + n > hw->samples) {
        int first = hw->samples - hw->rpos;
        hw->clip(dst, hw->mix_buf + hw->rpos, first);
        hw->clip(dst + (first << hw->info.shift), hw->mix_buf, n - first);
    } else {
        hw->clip(dst, hw->mix_buf + hw->rpos, n);
    }
    hw->rpos = (hw->rpos + n) % hw->samples;
}

// Silences len bytes from pos: ring data played once is not heard again.
static void ds_silence(IDirectSoundBuffer *buf, HostVoiceOut *hw, uint32_t pos, uint32_t len)
{
    DsRegions r;
    pos &= ~(uint32_t)hw->info.align;
    len &= ~(uint32_t)hw->info.align;
    if (!len || ds_lock_out(buf, &hw->info, pos, len, &r, 0))
        return;
    audio_pcm_info_clear_buf(&hw->info, r.p1, (int)(r.blen1 >> hw->info.shift));
    audio_pcm_info_clear_buf(&hw->info, r.p2, (int)(r.blen2 >> hw->info.shift));
    ds_unlock(buf, &r, "Could not unlock playback buffer\n");
}

// Before the buffer stops, the play cursor plays what was written: waits,
// for no longer than that takes and a little more, until it has passed it.
static void ds_play_out(DsPlaybackVoice *ds)
{
    HostVoiceOut *hw = &ds->hw;
    uint32_t bufsize = (uint32_t)hw->samples << hw->info.shift, ppos = 0;
    if (ds->first_time || !ds->ahead || !bufsize || hw->info.bytes_per_second <= 0)
        return;
    int64_t deadline = host_monotonic_ns() + (int64_t)ds->ahead * 1000000000 / hw->info.bytes_per_second + 50000000;
    // What it plays meanwhile is silenced behind it, so that going past the
    // end between two looks plays no stale data.
    uint32_t moved = 0, start = ds->last_ppos;
    while (ds->buffer->GetCurrentPosition(&ppos, nullptr) == DS_OK) {
        uint32_t now = (ppos + bufsize - start) % bufsize;
        if (now < moved)
            now = bufsize;   // round the whole ring
        ds_silence(ds->buffer, hw, ds->last_ppos, (ppos + bufsize - ds->last_ppos) % bufsize);
        ds->last_ppos = ppos;
        if (now >= ds->ahead || host_monotonic_ns() > deadline)
            break;
        moved = now;
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    ds->ahead = 0;
}

static void dsound_out_close(HostVoiceOut *hw)
{
    DsPlaybackVoice *ds = (DsPlaybackVoice *)hw;
    if (!ds->buffer)
        return;
    uint32_t status = 0;
    if (ds->buffer->GetStatus(&status) == DS_OK && (status & DS_STATUS_PLAYING))
        ds_play_out(ds);
    HRESULT hr = ds->buffer->Stop();
    if (hr != DS_OK)
        dsound_log_hresult(hr, "Could not stop playback buffer\n");
    ds->buffer->Release();
    ds->buffer = nullptr;
}

static void dsound_in_close(HostVoiceIn *hw)
{
    DsCaptureVoice *ds = (DsCaptureVoice *)hw;
    if (!ds->buffer)
        return;
    HRESULT hr = ds->buffer->Stop();
    if (hr != DS_OK)
        dsound_log_hresult(hr, "Could not stop capture buffer\n");
    ds->buffer->Release();
    ds->buffer = nullptr;
}

// The obtained format and size of a new buffer; -1 leaves it for the caller to close.
static int ds_layout_from_buffer(IDirectSoundBuffer *buf, const char *typ, const char *fmt_msg,
                                 uint32_t caps_size, SampleLayout *info, int *samples)
{
    WAVEFORMATEX wfx;
    DsBufferCaps caps = {caps_size, 0, 0};
    HRESULT hr = buf->GetFormat(&wfx, sizeof wfx, nullptr);
    if (hr == DS_OK)
        hr = buf->GetCaps(&caps);
    if (hr != DS_OK) {
        dsound_log_init_error(hr, typ, "%s", fmt_msg);
        return -1;
    }
    VoiceSettings obt;
    if (waveformat_to_settings(&wfx, &obt))
        return -1;
    audio_layout_from_settings(info, &obt);
    if (caps.bytes & (uint32_t)info->align)
        dsound_log("GetCaps returned misaligned buffer size %ld, alignment %d\n", (long)caps.bytes,
                   info->align + 1);
    *samples = (int)(caps.bytes >> info->shift);
    return 0;
}

static int dsound_out_open(HostVoiceOut *hw, const VoiceSettings *as)
{
    DsPlaybackVoice *ds = (DsPlaybackVoice *)hw;
    DsDevices *s = &glob_dsound;
    if (!s->dsound) {
        dsound_log("Attempt to initialize voice without DirectSound object\n");
        return -1;
    }
    WAVEFORMATEX wfx;
    waveformat_from_settings(&wfx, as);
    DsBufferDesc bd = {20, 0x14000, (uint32_t)dsound_conf.bufsize_out, &wfx};
    HRESULT hr = s->dsound->CreateSoundBuffer(&bd, &ds->buffer, nullptr);
    if (hr != DS_OK) {
        ds->buffer = nullptr;
        dsound_log_init_error(hr, "DAC", "Could not create playback buffer\n");
        return -1;
    }
    if (ds_layout_from_buffer(ds->buffer, "DAC", "Could not get playback buffer format\n", 20,
                              &hw->info, &hw->samples)) {
        dsound_out_close(hw);
        return -1;
    }
    ds->first_time = 1;
    ds->old_pos = 0;
    return 0;
}

static int dsound_in_open(HostVoiceIn *hw, const VoiceSettings *as)
{
    DsCaptureVoice *ds = (DsCaptureVoice *)hw;
    DsDevices *s = &glob_dsound;
    if (!s->dsound_capture) {
        dsound_log("Attempt to initialize voice without DirectSoundCapture object\n");
        return -1;
    }
    WAVEFORMATEX wfx;
    waveformat_from_settings(&wfx, as);
    DsBufferDesc bd = {20, 0, (uint32_t)dsound_conf.bufsize_in, &wfx};
    HRESULT hr = s->dsound_capture->CreateCaptureBuffer(&bd, &ds->buffer, nullptr);
    if (hr != DS_OK) {
        ds->buffer = nullptr;
        dsound_log_init_error(hr, "ADC", "Could not create capture buffer\n");
        return -1;
    }
    if (ds_layout_from_buffer(ds->buffer, "ADC", "Could not get capture buffer format\n", 16,
                              &hw->info, &hw->samples)) {
        dsound_in_close(hw);
        return -1;
    }
    ds->first_time = 1;
    return 0;
}

static int dsound_ctl_out(HostVoiceOut *hw, int cmd)
{
    DsPlaybackVoice *ds = (DsPlaybackVoice *)hw;
    IDirectSoundBuffer *buf = ds->buffer;
    if (!buf) {
        dsound_log("Attempt to control voice without a buffer\n");
        return 0;
    }
    uint32_t status;
    if (cmd == VOICE_ENABLE) {
        if (ds_get_status_out(buf, &status))
            return -1;
        if (status & DS_STATUS_PLAYING) {
            dsound_log("warning: Voice is already playing\n");
            return 0;
        }
        DsRegions r;
        if (!ds_lock_out(buf, &hw->info, 0, (uint32_t)hw->samples << hw->info.shift, &r, 1)) {
            audio_pcm_info_clear_buf(&hw->info, r.p1, (int)(r.blen1 >> hw->info.shift));
            audio_pcm_info_clear_buf(&hw->info, r.p2, (int)(r.blen2 >> hw->info.shift));
            ds_unlock(buf, &r, "Could not unlock playback buffer\n");
        }
        HRESULT hr = buf->Play(0, 0, DS_PLAY_LOOPING);
        if (hr != DS_OK) {
            dsound_log_hresult(hr, "Could not start playing buffer\n");
            return -1;
        }
    } else if (cmd == VOICE_DISABLE) {
        if (ds_get_status_out(buf, &status))
            return -1;
        if (status & DS_STATUS_PLAYING) {
            ds_play_out(ds);
            HRESULT hr = buf->Stop();
            if (hr != DS_OK) {
                dsound_log_hresult(hr, "Could not stop playing buffer\n");
                return -1;
            }
        } else {
            dsound_log("warning: Voice is not playing\n");
        }
    }
    return 0;
}

static int dsound_ctl_in(HostVoiceIn *hw, int cmd)
{
    DsCaptureVoice *ds = (DsCaptureVoice *)hw;
    IDirectSoundCaptureBuffer *buf = ds->buffer;
    if (!buf) {
        dsound_log("Attempt to control capture voice without a buffer\n");
        return -1;
    }
    uint32_t status;
    HRESULT hr;
    if (cmd == VOICE_ENABLE) {
        hr = buf->GetStatus(&status);
        if (hr != DS_OK) {
            dsound_log_hresult(hr, "Could not get capture buffer status\n");
            return -1;
        }
        if (status & DS_STATUS_PLAYING) {
            dsound_log("warning: Voice is already capturing\n");
            return 0;
        }
        hr = buf->Start(DS_PLAY_LOOPING);
        if (hr != DS_OK) {
            dsound_log_hresult(hr, "Could not start capturing\n");
            return -1;
        }
    } else if (cmd == VOICE_DISABLE) {
        hr = buf->GetStatus(&status);
        if (hr != DS_OK) {
            dsound_log_hresult(hr, "Could not get capture buffer status\n");
            return -1;
        }
        if (!(status & DS_STATUS_PLAYING)) {
            dsound_log("warning: Voice is not capturing\n");
            return 0;
        }
        hr = buf->Stop();
        if (hr != DS_OK) {
            dsound_log_hresult(hr, "Could not stop capturing\n");
            return -1;
        }
    }
    return 0;
}

static int dsound_run_out(HostVoiceOut *hw)
{
    DsPlaybackVoice *ds = (DsPlaybackVoice *)hw;
    IDirectSoundBuffer *buf = ds->buffer;
    if (!buf) {
        dsound_log("Attempt to run empty with playback buffer\n");
        return 0;
    }
    int bufsize = hw->samples << hw->info.shift;
    int live = audio_pcm_hw_get_live_out(hw);
    uint32_t ppos = 0, wpos = 0;
    HRESULT hr = buf->GetCurrentPosition(&ppos, ds->first_time ? &wpos : nullptr);
    if (hr != DS_OK) {
        dsound_log_hresult(hr, "Could not get playback buffer position\n");
        return 0;
    }
    int len = live << hw->info.shift;
    uint32_t old_pos;
    if (ds->first_time) {
        if (dsound_conf.latency_millis > 0) {
            uint32_t dist = wpos >= ppos ? wpos - ppos : (uint32_t)bufsize - ppos + wpos;
            ds->first_time = 0;
            old_pos = wpos + (uint32_t)(hw->info.bytes_per_second * dsound_conf.latency_millis / 1000) -
                      dist;
            old_pos %= (uint32_t)bufsize;
            old_pos &= ~(uint32_t)hw->info.align;
            ds->last_ppos = ppos;
        } else {
            old_pos = wpos;
        }
    } else {
        if (ds->old_pos == ppos)
            return 0;
        old_pos = ds->old_pos;
        // What the cursor passed since the last run was played: silence, so
        // that a stream's end is followed by no stale data from the ring.
        ds_silence(buf, hw, ds->last_ppos, (ppos + (uint32_t)bufsize - ds->last_ppos) % (uint32_t)bufsize);
        ds->last_ppos = ppos;
        ds->ahead = (old_pos + (uint32_t)bufsize - ppos) % (uint32_t)bufsize;
    }
    if (ppos > old_pos && ppos < old_pos + (uint32_t)len)
        len = (int)(ppos - old_pos);
    else if (ppos < old_pos && old_pos + (uint32_t)len > ppos + (uint32_t)bufsize)
        len = (int)((uint32_t)bufsize - old_pos + ppos);
    if (audio_report_bug("dsound_run_out", len < 0 || len > bufsize)) {
        dsound_log("len=%d bufsize=%d old_pos=%ld ppos=%ld\n", len, bufsize, (long)old_pos, (long)ppos);
        return 0;
    }
    len &= ~hw->info.align;
    if (!len)
        return 0;
    DsRegions r;
    if (ds_lock_out(buf, &hw->info, old_pos, (uint32_t)len, &r, 0))
        return 0;
    int a = (int)(r.blen1 >> hw->info.shift);
    int b = (int)(r.blen2 >> hw->info.shift);
    if (r.p1 && a)
        ds_write_samples(hw, (uint8_t *)r.p1, a);
    if (r.p2 && b)
        ds_write_samples(hw, (uint8_t *)r.p2, b);
    ds_unlock(buf, &r, "Could not unlock playback buffer\n");
    ds->old_pos = (old_pos + (uint32_t)((a + b) << hw->info.shift)) % (uint32_t)bufsize;
    ds->last_ppos = ppos;
    // Written up to the cursor: a whole ring ahead of it.
    if (a + b)
        ds->ahead = (ds->old_pos + (uint32_t)bufsize - ppos - 1) % (uint32_t)bufsize + 1;
    return a + b;
}

static int dsound_capture_tick(HostVoiceIn *hw)
{
    DsCaptureVoice *ds = (DsCaptureVoice *)hw;
    IDirectSoundCaptureBuffer *buf = ds->buffer;
    if (!buf) {
        dsound_log("Attempt to run without capture buffer\n");
        return 0;
    }
    int dead = hw->samples - audio_pcm_hw_get_live_in(hw);
    if (!dead)
        return 0;
    uint32_t cpos = 0, rpos = 0;
    HRESULT hr = buf->GetCurrentPosition(&cpos, ds->first_time ? &rpos : nullptr);
    if (hr != DS_OK) {
        dsound_log_hresult(hr, "Could not get capture buffer position\n");
        return 0;
    }
    if (ds->first_time) {
        ds->first_time = 0;
        hw->wpos = (int)(rpos >> hw->info.shift);
    }
    int cur = (int)(cpos >> hw->info.shift);
    int len = cur >= hw->wpos ? cur - hw->wpos : hw->samples - hw->wpos + cur;
    if (!len)
        return 0;
    if (len > dead)
        len = dead;
    if (dsound_conf.lock_retries <= 0) {
        dsound_log("%d attempts to lock capture buffer failed\n", 0);
        return 0;
    }
    DsRegions r;
    hr = buf->Lock((uint32_t)hw->wpos << hw->info.shift, (uint32_t)len << hw->info.shift, &r.p1,
                   &r.blen1, &r.p2, &r.blen2, 0);
    if (hr != DS_OK) {
        dsound_log_hresult(hr, "Could not lock capture buffer\n");
        return 0;
    }
    if (ds_check_regions(&hw->info, &r, "Could not unlock capture buffer\n", buf))
        return 0;
    int a = (int)(r.blen1 >> hw->info.shift);
    int b = (int)(r.blen2 >> hw->info.shift);
    if (r.p1 && a)
        hw->conv(hw->conv_buf + hw->wpos, r.p1, a, &nominal_volume);
    if (r.p2 && b)
        hw->conv(hw->conv_buf, r.p2, b, &nominal_volume);
    ds_unlock(buf, &r, "Could not unlock capture buffer\n");
    hw->wpos = (hw->wpos + a + b) % hw->samples;
    return a + b;
}

static void dsound_release(IDirectSound **ds)
{
    if (*ds)
        (*ds)->Release();
    *ds = nullptr;
}

static void dsound_release_capture(IDirectSoundCapture **dc)
{
    if (*dc)
        (*dc)->Release();
    *dc = nullptr;
}

static int dsound_open_primary(DsDevices *s)
{
    DsBufferDesc bd = {20, DS_BUFFER_PRIMARY, 0, nullptr};
    HRESULT hr = s->dsound->CreateSoundBuffer(&bd, &s->primary, nullptr);
    if (hr != DS_OK) {
        s->primary = nullptr;
        dsound_log_hresult(hr, "Could not create primary playback buffer\n");
        return -1;
    }
    WAVEFORMATEX wfx;
    waveformat_from_settings(&wfx, &dsound_conf.settings);
    hr = s->primary->SetFormat(&wfx);
    if (hr != DS_OK)
        dsound_log_hresult(hr, "Could not set primary playback buffer format\n");
    hr = s->primary->GetFormat(&wfx, sizeof wfx, nullptr);
    if (hr != DS_OK) {
        dsound_log_hresult(hr, "Could not get primary playback buffer format\n");
        return -1;
    }
    VoiceSettings obt;
    return waveformat_to_settings(&wfx, &obt);
}

static void *dsound_drv_init(void)
{
    DsDevices *s = &glob_dsound;
    memset(s, 0, sizeof *s);
    HRESULT hr = CoInitialize(nullptr);
    if (hr != DS_OK) {
        dsound_log_hresult(hr, "Could not initialize COM\n");
        return nullptr;
    }
    hr = CoCreateInstance(CLSID_DirectSound, nullptr, 7, IID_IDirectSound, (void **)&s->dsound);
    if (hr != DS_OK) {
        s->dsound = nullptr;
        dsound_log_hresult(hr, "Could not create DirectSound instance\n");
        return nullptr;
    }
    hr = s->dsound->Initialize(nullptr);
    if (hr != DS_OK) {
        dsound_log_hresult(hr, "Could not initialize DirectSound\n");
        dsound_release(&s->dsound);
        return nullptr;
    }
    hr = CoCreateInstance(CLSID_DirectSoundCapture, nullptr, 7, IID_IDirectSoundCapture,
                          (void **)&s->dsound_capture);
    if (hr != DS_OK) {
        s->dsound_capture = nullptr;
        dsound_log_hresult(hr, "Could not create DirectSoundCapture instance\n");
    } else {
        hr = s->dsound_capture->Initialize(nullptr);
        if (hr != DS_OK) {
            dsound_log_hresult(hr, "Could not initialize DirectSoundCapture\n");
            dsound_release_capture(&s->dsound_capture);
        }
    }
    void *window = GetForegroundWindow();
    hr = s->dsound->SetCooperativeLevel(window, DSSCL_PRIORITY);
    if (hr != DS_OK) {
        dsound_log_hresult(hr, "Could not set cooperative level for window %p\n", window);
        dsound_release(&s->dsound);
        dsound_release_capture(&s->dsound_capture);
        return nullptr;
    }
    if (!dsound_conf.set_primary)
        return s;
    if (!dsound_open_primary(s))
        return s;
    if (s->primary)
        s->primary->Release();
    s->primary = nullptr;
    dsound_release(&s->dsound);
    dsound_release_capture(&s->dsound_capture);
    return nullptr;
}

static void dsound_drv_fini(void *opaque)
{
    DsDevices *s = (DsDevices *)opaque;
    if (s->primary)
        s->primary->Release();
    s->primary = nullptr;
    dsound_release(&s->dsound);
    dsound_release_capture(&s->dsound_capture);
}

static const BackendVoiceOps dsound_pcm_ops = {
    .init_out = dsound_out_open,
    .fini_out = dsound_out_close,
    .run_out = dsound_run_out,
    .write = audio_pcm_sw_write,
    .ctl_out = dsound_ctl_out,
    .init_in = dsound_in_open,
    .fini_in = dsound_in_close,
    .run_in = dsound_capture_tick,
    .read = audio_pcm_sw_read,
    .ctl_in = dsound_ctl_in,
};

AudioBackend dsound_audio_backend = {
    .name = "dsound",
    .descr = "DirectSound http://wikipedia.org/wiki/DirectSound",
    .options = dsound_options,
    .init = dsound_drv_init,
    .fini = dsound_drv_fini,
    .pcm_ops = &dsound_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = INT_MAX,
    .max_voices_in = 1,
    .voice_size_out = sizeof(DsPlaybackVoice),
    .voice_size_in = sizeof(DsCaptureVoice),
};
