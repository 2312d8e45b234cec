// The audio timer: each tick plays what the card voices mixed, captures what
// the host delivered, tells the cards how much room or data they have and
// feeds the capture taps.
#include "audio/audio_int.h"

#include "runtime/clock.h"

// Moves sound between the host voices' rings and the card voices, counting in host frames. Output
// lets the backend play what is mixed, hands that stretch to the capture taps, zeroes it and
// lowers the card voices' mixed counts. Input adds what was captured and rebases the totals on the
// slowest active reader. Both then offer cards a byte count through their callbacks. The helpers
// that derive live, free and available amounts share these counters; one outside 0 to hw->samples
// is reported and treated as 0.
int audio_pcm_hw_get_live_out2(HostVoiceOut *hw, int *nb_live)
{
    int smallest = INT_MAX, n = 0;
    for (CardVoiceOut *sw = hw->sw_head; sw; sw = sw->entries.next) {
        // A voice switched off still counts while it has frames in the mix, so its tail gets
        // played.
        if (sw->active || !sw->empty) {
            // The least filled voice sets the limit: with 300 and 500 frames mixed, only 300 hold
            // sound from both.
            if (sw->total_hw_samples_mixed < smallest)
                smallest = sw->total_hw_samples_mixed;
            n++;
        }
    }
    *nb_live = n;
    // With no voice counted, smallest is still INT_MAX and must not reach the range check.
    if (!n)
        return 0;
    if (audio_report_bug("audio_pcm_hw_get_live_out2", smallest < 0 || smallest > hw->samples)) {
        audio_log_core("live=%d hw->samples=%d\n", smallest, hw->samples);
        return 0;
    }
    return smallest;
}

int audio_pcm_hw_get_live_out(HostVoiceOut *hw)
{
    int smallest = INT_MAX, n = 0;
    for (CardVoiceOut *sw = hw->sw_head; sw; sw = sw->entries.next) {
        if (sw->active || !sw->empty) {
            if (sw->total_hw_samples_mixed < smallest)
                smallest = sw->total_hw_samples_mixed;
            n++;
        }
    }
    if (!n)
        return 0;
    if (audio_report_bug("audio_pcm_hw_get_live_out", smallest < 0 || smallest > hw->samples)) {
        audio_log_core("live=%d hw->samples=%d\n", smallest, hw->samples);
        return 0;
    }
    return smallest;
}

// Finds how far the slowest active reader lags behind. With 900 captured and readers at 700 and
// 850, live is 200; with no active reader it is 0.
int audio_pcm_hw_get_live_in(HostVoiceIn *hw)
{
    int m = hw->total_samples_captured;
    for (CardVoiceIn *sw = hw->sw_head; sw; sw = sw->entries.next)
        if (sw->active && sw->total_hw_samples_acquired < m)
            m = sw->total_hw_samples_acquired;
    int live = hw->total_samples_captured - m;
    if (audio_report_bug("audio_pcm_hw_get_live_in", live < 0 || live > hw->samples)) {
        audio_log_core("live=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    return live;
}

int audio_get_free(CardVoiceOut *sw)
{
    int live = sw->total_hw_samples_mixed;
    if (audio_report_bug("audio_get_free", live < 0 || live > sw->hw->samples)) {
        audio_log_core("live=%d sw->hw->samples=%d\n", live, sw->hw->samples);
        return 0;
    }
    int64_t frames = ((int64_t)(sw->hw->samples - live) << 32) / sw->ratio;
    return (int)(uint32_t)((uint64_t)frames << sw->info.shift);
}

int audio_get_avail(CardVoiceIn *sw)
{
    int live = sw->hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (audio_report_bug("audio_get_avail", live < 0 || live > sw->hw->samples)) {
        audio_log_core("live=%d sw->hw->samples=%d\n", live, sw->hw->samples);
        return 0;
    }
    int64_t frames = ((int64_t)live << 32) / sw->ratio;
    return (int)(uint32_t)((uint64_t)frames << sw->info.shift);
}

// A voice that AUD_open_out left to play out has a null callback_fn and is skipped; a full ring
// calls nothing.
static void notify_free(CardVoiceOut *sw)
{
    if (!sw->callback_fn)
        return;
    int free_bytes = audio_get_free(sw);
    if (free_bytes > 0)
        sw->callback_fn(sw->callback_opaque, free_bytes);
}

void audio_run_out(AudioSubsystem *s)
{
    HostVoiceOut *hw = s->hw_head_out;
    while (hw) {
        HostVoiceOut *next_hw = hw->entries.next;
        if (!hw->enabled) {
            hw = next_hw;
            continue;
        }
        int nb_live = 0;
        int live = audio_pcm_hw_get_live_out2(hw, &nb_live);
        if (!nb_live)
            live = 0;

        // AUD_activate_out only requests the disable. It happens here, once no card voice is
        // active or holds frames.
        if (hw->pending_disable && !nb_live) {
            hw->enabled = 0;
            hw->pending_disable = 0;
            hw->pcm_ops->ctl_out(hw, VOICE_DISABLE);
            for (CaptureMirrorVoice *sc = hw->cap_head; sc; sc = sc->entries.next) {
                sc->sw.active = 0;
                audio_recalc_tap_state(sc->cap);
            }
            hw = next_hw;
            continue;
        }

        // Nothing to play, but active cards must still hear of the room, or they get no prompt to
        // write.
        if (!live) {
            for (CardVoiceOut *sw = hw->sw_head; sw; sw = sw->entries.next)
                if (sw->active)
                    notify_free(sw);
            hw = next_hw;
            continue;
        }

        // rpos may move inside run_out, so the start of the played stretch is saved for the taps
        // and the zeroing.
        int prev = hw->rpos;
        int played = hw->pcm_ops->run_out(hw);
        if (audio_report_bug("audio_run_out", hw->rpos >= hw->samples)) {
            audio_log_core("hw->rpos=%d hw->samples=%d played=%d\n", hw->rpos, hw->samples, played);
            hw->rpos = 0;
        }

        if (played > 0) {
            hw->stamp_total += played;
            if (hw->enabled)
                audio_feed_taps(hw, prev, played);
            // Splits the stretch at the ring's end: with 1024 samples, prev 900 and played 300, it
            // clears 124 frames from 900 and 176 from 0.
            int first = played < hw->samples - prev ? played : hw->samples - prev;
            mixeng_zero(hw->mix_buf + prev, first);
            mixeng_zero(hw->mix_buf, played - first);
        }

        bool cleanup = false;
        for (CardVoiceOut *sw = hw->sw_head; sw; sw = sw->entries.next) {
            if (!sw->active && sw->empty)
                continue;
            if (audio_report_bug("audio_run_out", played > sw->total_hw_samples_mixed)) {
                audio_log_core("played=%d sw->total_hw_samples_mixed=%d\n", played,
                               sw->total_hw_samples_mixed);
                played = sw->total_hw_samples_mixed;
            }
            sw->total_hw_samples_mixed -= played;
            if (!sw->total_hw_samples_mixed) {
                sw->empty = 1;
                // Closing waits until after the loop because it unlinks and frees the voice being
                // visited.
                if (!sw->active && !sw->callback_fn)
                    cleanup = true;
            }
            if (sw->active)
                notify_free(sw);
        }

        if (cleanup) {
            // Voices PLIVE kept playing out, now empty. Closing the last
            // voice frees the host voice, so hw is not touched afterwards.
            CardVoiceOut *sw = hw->sw_head;
            while (sw) {
                CardVoiceOut *next = sw->entries.next;
                if (!sw->active && !sw->callback_fn)
                    audio_close_out_voice(sw);
                sw = next;
            }
        }
        hw = next_hw;
    }
}

void audio_run_in(AudioSubsystem *s)
{
    for (HostVoiceIn *hw = s->hw_head_in; hw; hw = hw->entries.next) {
        if (!hw->enabled)
            continue;
        int captured = hw->pcm_ops->run_in(hw);
        int m = hw->total_samples_captured;
        for (CardVoiceIn *sw = hw->sw_head; sw; sw = sw->entries.next)
            if (sw->active && sw->total_hw_samples_acquired < m)
                m = sw->total_hw_samples_acquired;
        // Subtracting what all active readers have taken keeps the counters small and their
        // differences intact. Total 500, readers at 300 and 400, 100 captured: the total becomes
        // 300 and the readers 0 and 100.
        hw->total_samples_captured += captured - m;
        hw->stamp_total += captured;
        for (CardVoiceIn *sw = hw->sw_head; sw; sw = sw->entries.next) {
            // An inactive voice's count may drop below zero; AUD_activate_in sets it afresh when
            // the voice is switched on.
            sw->total_hw_samples_acquired -= m;
            if (sw->active && sw->callback_fn) {
                int avail = audio_get_avail(sw);
                if (avail > 0)
                    sw->callback_fn(sw->callback_opaque, avail);
            }
        }
    }
}

void audio_tick(void *opaque)
{
    AudioSubsystem *s = static_cast<AudioSubsystem *>(opaque);
    audio_run_out(s);
    audio_run_in(s);
    audio_run_capture(s);
    vexa_arm_timer(s->ts, vexa_read_clock(virtual_clock) + audio_conf.period.ticks);
}

// Gives the whole frames due between last and now. At 176400 bytes per second and shift 2, half a
// second is 88200 bytes, or 22050 frames. A clock that stood still or went back gives 0.
int audio_paced_frames(const SampleLayout *info, int64_t now, int64_t last)
{
    int64_t elapsed = now - last;
    if (elapsed <= 0 || info->bytes_per_second <= 0)
        return 0;
    // Past INT64_MAX the byte count is far above INT_MAX anyway.
    if (elapsed > INT64_MAX / info->bytes_per_second)
        return INT_MAX >> info->shift;
    int64_t bytes = elapsed * info->bytes_per_second / ticks_per_second;
    if (bytes > INT_MAX)
        bytes = INT_MAX;
    return (int)bytes >> info->shift;
}
