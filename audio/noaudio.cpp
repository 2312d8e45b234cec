// "none": consumes playback and yields silent capture at the pace of the
// virtual clock, so guests see their sound hardware make progress.
#include "audio/audio_int.h"

#include "runtime/clock.h"

struct NonePlaybackVoice {
    HostVoiceOut hw;      // must stay first
    int64_t old_ticks;    // virtual time of the last run that consumed samples
};
static_assert(offsetof(NonePlaybackVoice, hw) == 0);

struct NoneCaptureVoice {
    HostVoiceIn hw;       // must stay first
    int64_t old_ticks;
};
static_assert(offsetof(NoneCaptureVoice, hw) == 0);

static int none_play_tick(HostVoiceOut *hw)
{
    NonePlaybackVoice *no = reinterpret_cast<NonePlaybackVoice *>(hw);
    int live = audio_pcm_hw_get_live_out(hw);
    if (!live)
        return 0;
    int64_t now = vexa_read_clock(virtual_clock);
    int frames = audio_paced_frames(&hw->info, now, no->old_ticks);
    no->old_ticks = now;
    int n = live < frames ? live : frames;
    hw->rpos = (hw->rpos + n) % hw->samples;
    return n;
}

static int none_out_open(HostVoiceOut *hw, const VoiceSettings *as)
{
    audio_layout_from_settings(&hw->info, as);
    hw->samples = 1024;
    return 0;
}

static void none_out_fini(HostVoiceOut *hw)
{
}

static int none_ctl_out(HostVoiceOut *hw, int cmd)
{
    return 0;
}

static int none_in_open(HostVoiceIn *hw, const VoiceSettings *as)
{
    audio_layout_from_settings(&hw->info, as);
    hw->samples = 1024;
    return 0;
}

static void none_in_fini(HostVoiceIn *hw)
{
}

static int none_capture_tick(HostVoiceIn *hw)
{
    NoneCaptureVoice *no = reinterpret_cast<NoneCaptureVoice *>(hw);
    int dead = hw->samples - audio_pcm_hw_get_live_in(hw);
    if (!dead)
        return 0;
    int64_t now = vexa_read_clock(virtual_clock);
    int frames = audio_paced_frames(&hw->info, now, no->old_ticks);
    no->old_ticks = now;
    return frames < dead ? frames : dead;
}

// Silence, counted as taken so that capture runs at the virtual clock's
// pace instead of handing out a full buffer every tick.
static int none_read(CardVoiceIn *sw, void *buf, int size)
{
    HostVoiceIn *hw = sw->hw;
    int frames = size >> sw->info.shift;
    int64_t avail_host = hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (avail_host <= 0)
        return 0;
    int64_t avail = (int64_t)(((uint64_t)avail_host * (uint64_t)sw->ratio) >> 32);
    int n = frames < avail ? frames : (int)avail;
    if (n <= 0)
        return 0;
    audio_pcm_info_clear_buf(&sw->info, buf, n);
    int64_t host = ((int64_t)n << 32) / sw->ratio;
    if (host > avail_host)
        host = avail_host;
    sw->total_hw_samples_acquired += (int)host;
    return n << sw->info.shift;
}

static int none_ctl_in(HostVoiceIn *hw, int cmd)
{
    return 0;
}

static void *none_drv_init(void)
{
    static int token;
    return &token;
}

static void none_drv_fini(void *opaque)
{
}

static const BackendVoiceOps none_pcm_ops = {
    .init_out = none_out_open,
    .fini_out = none_out_fini,
    .run_out = none_play_tick,
    .write = audio_pcm_sw_write,
    .ctl_out = none_ctl_out,
    .init_in = none_in_open,
    .fini_in = none_in_fini,
    .run_in = none_capture_tick,
    .read = none_read,
    .ctl_in = none_ctl_in,
};

AudioBackend none_audio_backend = {
    .name = "none",
    .descr = "Timer based audio emulation",
    .options = nullptr,
    .init = none_drv_init,
    .fini = none_drv_fini,
    .pcm_ops = &none_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_size_out = sizeof(NonePlaybackVoice),
    .voice_size_in = sizeof(NoneCaptureVoice),
};
