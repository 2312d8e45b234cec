// Capture taps: one per client format, fed by a mirror voice in every host
// playback voice, handing the mixed playback to their clients each tick.
#include "audio/audio_int.h"

#include <cstring>

// Lets clients record the mixed playback in a format of their own. AUD_add_capture finds or makes
// a tap, and audio_link_capture_mirrors gives each host playback voice one mirror voice per tap.
// audio_feed_taps writes the frames a host voice has played through its mirrors into the taps' mix
// buffers, where they wait until audio_run_capture converts them and calls the clients. A tap
// counts as enabled while a mirror feeding it is active, and its clients are notified when that
// changes.
enum { TAP_SAMPLES = 4096 * 4 };

// ORs the active flags of the tap's mirrors and returns early if the result is unchanged, so
// clients hear about changes only. The command is inverted: 0 means sound starts, 1 means it
// stops.
void audio_recalc_tap_state(CaptureTap *cap)
{
    int enabled = 0;
    for (CardVoiceOut *sw = cap->hw.sw_head; sw; sw = sw->entries.next)
        enabled |= sw->active;
    if (enabled == cap->hw.enabled)
        return;
    cap->hw.enabled = enabled;
    for (CaptureClient *cb = cap->cb_head; cb; cb = cb->entries.next)
        cb->ops.notify(cb->opaque, enabled ? 0 : 1);
}

// A mirror sits on two lists, the tap's sw_head and the host voice's cap_head, and must leave both
// before it is freed. It therefore has to be fully linked when it gets here.
static void free_mirror(CaptureMirrorVoice *sc)
{
    if (sc->sw.rate)
        st_rate_release(sc->sw.rate);
    list_remove<CardVoiceOut, &CardVoiceOut::entries>(&sc->sw);
    list_remove<CaptureMirrorVoice, &CaptureMirrorVoice::entries>(sc);
    mem_free(sc);
}

void audio_detach_capture_mirrors(HostVoiceOut *hw)
{
    while (CaptureMirrorVoice *sc = hw->cap_head) {
        CaptureTap *cap = sc->cap;
        // Saved first because free_mirror releases sc. The recount has to follow the removal, or
        // the departing mirror would still keep the tap enabled.
        int was_active = sc->sw.active;
        free_mirror(sc);
        if (was_active)
            audio_recalc_tap_state(cap);
    }
}

// Rebuilds the mirrors of one host voice from scratch, which is why it can be called again
// whenever a tap is added. Returns -1 on the first failure, with the mirrors made so far still
// linked.
int audio_link_capture_mirrors(HostVoiceOut *hw)
{
    audio_detach_capture_mirrors(hw);
    for (CaptureTap *cap = glob_audio_state.cap_head; cap; cap = cap->entries.next) {
        CaptureMirrorVoice *sc = static_cast<CaptureMirrorVoice *>(
            audio_calloc("audio_attach_capture", 1, sizeof(CaptureMirrorVoice)));
        if (!sc) {
            audio_log_core("Could not allocate soft capture voice (%zu bytes)\n",
                           sizeof(CaptureMirrorVoice));
            return -1;
        }
        sc->cap = cap;
        if (audio_mirror_voice_init(&sc->sw, &cap->hw, &hw->info)) {
            audio_log_core("Could not start rate conversion for `%s'\n", "capture");
            // Not linked to either list yet, so free_mirror can't be used here.
            mem_free(sc);
            return -1;
        }
        sc->sw.active = hw->enabled;
        list_insert_head<CardVoiceOut, &CardVoiceOut::entries>(&cap->hw.sw_head, &sc->sw);
        list_insert_head<CaptureMirrorVoice, &CaptureMirrorVoice::entries>(&hw->cap_head, sc);
        // Notifies only if this mirror is the one that wakes the tap; with another active mirror
        // the clients already know.
        if (sc->sw.active && !cap->hw.enabled) {
            cap->hw.enabled = 1;
            for (CaptureClient *cb = cap->cb_head; cb; cb = cb->entries.next)
                cb->ops.notify(cb->opaque, 0);
        }
    }
    return 0;
}

// Clients whose settings match an existing tap share it. The ops are copied, so the caller's
// structure may go away, while opaque is kept as given and later identifies the client in
// AUD_drop_capture.
CaptureTap *AUD_add_capture(const VoiceSettings *as, const CaptureOps *ops, void *opaque)
{
    AudioSubsystem *s = &glob_audio_state;
    if (audio_validate_settings(as)) {
        audio_log_core("Invalid settings were passed when trying to add capture\n");
        audio_show_settings(as);
        return nullptr;
    }
    CaptureClient *cb =
        static_cast<CaptureClient *>(audio_calloc("AUD_add_capture", 1, sizeof(CaptureClient)));
    if (!cb) {
        audio_log_core("Could not allocate capture callback information, size %zu\n",
                       sizeof(CaptureClient));
        return nullptr;
    }
    cb->ops = *ops;
    cb->opaque = opaque;

    for (CaptureTap *cap = s->cap_head; cap; cap = cap->entries.next) {
        if (audio_layout_matches(&cap->hw.info, as)) {
            list_insert_head<CaptureClient, &CaptureClient::entries>(&cap->cb_head, cb);
            return cap;
        }
    }

    CaptureTap *cap = static_cast<CaptureTap *>(audio_calloc("AUD_add_capture", 1, sizeof(CaptureTap)));
    if (!cap) {
        audio_log_core("Could not allocate capture voice, size %zu\n", sizeof(CaptureTap));
        mem_free(cb);
        return nullptr;
    }
    HostVoiceOut *hw = &cap->hw;
    hw->samples = TAP_SAMPLES;
    hw->mix_buf = static_cast<MixSample *>(
        audio_calloc("AUD_add_capture", hw->samples, sizeof(MixSample)));
    if (!hw->mix_buf) {
        audio_log_core("Could not allocate capture mix buffer (%d samples)\n", hw->samples);
        mem_free(cap);
        mem_free(cb);
        return nullptr;
    }
    // The layout must be known before the PCM buffer is sized, as shift gives the frame size. For
    // 16-bit stereo shift is 2, so 16384 frames take 65536 bytes.
    audio_layout_from_settings(&hw->info, as);
    cap->buf = static_cast<uint8_t *>(
        audio_calloc("AUD_add_capture", hw->samples, (size_t)1 << hw->info.shift));
    if (!cap->buf) {
        audio_log_core("Could not allocate capture buffer (%d samples, each %d bytes)\n",
                       hw->samples, 1 << hw->info.shift);
        mem_free(hw->mix_buf);
        mem_free(cap);
        mem_free(cb);
        return nullptr;
    }
    hw->clip = audio_clip_for(&hw->info);
    // Both insertions come before the linking loop: it finds the tap through cap_head, and a host
    // voice that is already enabled notifies the clients on cb_head.
    list_insert_head<CaptureTap, &CaptureTap::entries>(&s->cap_head, cap);
    list_insert_head<CaptureClient, &CaptureClient::entries>(&cap->cb_head, cb);
    for (HostVoiceOut *h = s->hw_head_out; h; h = h->entries.next)
        audio_link_capture_mirrors(h);
    return cap;
}

// Removes the first client with this opaque, after calling its destroy; an unknown opaque does
// nothing. When the last client leaves, the tap is freed too and cap is no longer valid.
void AUD_drop_capture(CaptureTap *cap, void *opaque)
{
    CaptureClient *cb = cap->cb_head;
    while (cb && cb->opaque != opaque)
        cb = cb->entries.next;
    if (!cb)
        return;
    cb->ops.destroy(cb->opaque);
    list_remove<CaptureClient, &CaptureClient::entries>(cb);
    mem_free(cb);
    if (cap->cb_head)
        return;
    // The cast holds because sw is the first member of CaptureMirrorVoice and a tap's sw_head
    // holds nothing but mirrors.
    while (CardVoiceOut *sw = cap->hw.sw_head)
        free_mirror(reinterpret_cast<CaptureMirrorVoice *>(sw));
    list_remove<CaptureTap, &CaptureTap::entries>(cap);
    mem_free(cap->hw.mix_buf);
    mem_free(cap->buf);
    mem_free(cap);
}

// Passes on the `played` frames that start at ring position `prev`, splitting them where the ring
// ends. With 1024 samples, prev 1000 and played 100, it writes 24 frames from 1000 and then 76
// from 0.
void audio_feed_taps(HostVoiceOut *hw, int prev, int played)
{
    for (CaptureMirrorVoice *sc = hw->cap_head; sc; sc = sc->entries.next) {
        int pos = prev, n = played;
        while (n > 0) {
            int chunk = hw->samples - pos < n ? hw->samples - pos : n;
            int bytes = chunk << hw->info.shift;
            int taken = audio_pcm_sw_write(&sc->sw, hw->mix_buf + pos, bytes);
            if (taken != bytes) {
                audio_log_core("Could not mix %d bytes into a capture buffer, mixed %d\n", bytes,
                               taken);
                // Gives up on this tap for the current call; the other taps still get their
                // frames.
                break;
            }
            n -= chunk;
            pos = (pos + chunk) % hw->samples;
        }
    }
}

void audio_run_capture(AudioSubsystem *s)
{
    for (CaptureTap *cap = s->cap_head; cap; cap = cap->entries.next) {
        HostVoiceOut *hw = &cap->hw;
        int live = audio_pcm_hw_get_live_out(hw);
        int captured = live;
        int pos = hw->rpos;
        while (live > 0) {
            // Stops at the end of the ring, so a chunk never exceeds the frames cap->buf holds.
            // With rpos 16000 and 1000 live frames, clients get 384 frames, then 616, and rpos
            // ends at 616.
            int chunk = live < hw->samples - pos ? live : hw->samples - pos;
            hw->clip(cap->buf, hw->mix_buf + pos, chunk);
            // Mirrors add into this buffer, so consumed frames must be cleared or they would be
            // heard again on the next lap.
            mixeng_zero(hw->mix_buf + pos, chunk);
            for (CaptureClient *cb = cap->cb_head; cb; cb = cb->entries.next)
                cb->ops.capture(cb->opaque, cap->buf, chunk << hw->info.shift);
            pos = (pos + chunk) % hw->samples;
            live -= chunk;
        }
        hw->rpos = pos;
        for (CardVoiceOut *sw = hw->sw_head; sw; sw = sw->entries.next) {
            // An inactive mirror is still counted down until its remaining frames are drained, and
            // is skipped from then on.
            if (!sw->active && sw->empty)
                continue;
            if (audio_report_bug("audio_run_capture", captured > sw->total_hw_samples_mixed)) {
                audio_log_core("captured=%d sw->total_hw_samples_mixed=%d\n", captured,
                               sw->total_hw_samples_mixed);
                captured = sw->total_hw_samples_mixed;
            }
            // The count is relative to rpos, which has just moved on by the captured frames, so
            // each mirror has to give up the same amount.
            sw->total_hw_samples_mixed -= captured;
            sw->empty = sw->total_hw_samples_mixed == 0;
        }
    }
}
