// Card and host voices: matching a card voice to a host voice, the write and
// read paths, activation, volume and time stamps.
#include "audio/audio_int.h"

#include <cstring>

// ---- Layouts -------------------------------------------------------------------

int audio_validate_settings(const VoiceSettings *as)
{
    // The unsigned cast turns a negative fmt into a huge value, so one comparison rejects both
    // ends.
    bool ok = (unsigned)as->fmt <= AUD_FMT_S32;
    ok &= as->nchannels == 1 || as->nchannels == 2;
    ok &= as->endianness == 0 || as->endianness == 1;
    // audio_pcm_sw_init_out divides by this rate, so zero must not get through.
    ok &= as->freq > 0;
    return ok ? 0 : -1;
}

// Derives the sizes the rest of the code computes with. shift is the base-2 logarithm of the frame
// size, so frames << shift is bytes. Stereo S16 at 44100 Hz gives shift 2, align 3 and 176400
// bytes per second.
void audio_layout_from_settings(SampleLayout *info, const VoiceSettings *as)
{
    int bits = 8, sign = 0, shift = 0;
    switch (as->fmt) {
    // Signed formats set sign, then fall into the unsigned case of the same width for the size.
    case AUD_FMT_S8: sign = 1; [[fallthrough]];
    case AUD_FMT_U8: break;
    case AUD_FMT_S16: sign = 1; [[fallthrough]];
    case AUD_FMT_U16: bits = 16; shift = 1; break;
    case AUD_FMT_S32: sign = 1; [[fallthrough]];
    case AUD_FMT_U32: bits = 32; shift = 2; break;
    }
    info->freq = as->freq;
    info->bits = bits;
    info->sign = sign;
    info->nchannels = as->nchannels;
    info->shift = (as->nchannels == 2) + shift;
    info->align = (1 << info->shift) - 1;
    // Wraps rather than overflows for absurd rates; such voices are refused later.
    info->bytes_per_second = (int)(uint32_t)((uint64_t)(uint32_t)info->freq << info->shift);
    info->swap_endianness = as->endianness != 0;   // the host is little-endian
}

// Maps fmt to bits and sign just as audio_layout_from_settings does, so the two switches must
// change together. shift, align and bytes_per_second follow from the compared fields and need no
// test.
int audio_layout_matches(const SampleLayout *info, const VoiceSettings *as)
{
    int bits = 8, sign = 0;
    switch (as->fmt) {
    case AUD_FMT_S8: sign = 1; break;
    case AUD_FMT_U8: break;
    case AUD_FMT_S16: sign = 1; [[fallthrough]];
    case AUD_FMT_U16: bits = 16; break;
    case AUD_FMT_S32: sign = 1; [[fallthrough]];
    case AUD_FMT_U32: bits = 32; break;
    }
    return info->freq == as->freq && info->nchannels == as->nchannels && info->sign == sign &&
           info->bits == bits && info->swap_endianness == (as->endianness != 0);
}

// Also prints settings that audio_validate_settings has refused, so fmt is range-checked before
// audio_format_name is asked for a name.
void audio_show_settings(const VoiceSettings *as)
{
    audio_log_core("frequency=%d nchannels=%d fmt=", as->freq, as->nchannels);
    if ((unsigned)as->fmt <= AUD_FMT_S32)
        AUD_card_log(nullptr, "%s", audio_format_name(as->fmt));
    else
        AUD_card_log(nullptr, "invalid(%d)", (int)as->fmt);
    AUD_card_log(nullptr, " endianness=");
    AUD_card_log(nullptr, "%s",
                 as->endianness == 0 ? "little" : as->endianness == 1 ? "big" : "invalid");
    AUD_card_log(nullptr, "\n");
}

// Four layout properties pick one table entry. A clip routine goes from MixSample to bytes in this
// layout, as audio_pcm_sw_read uses it.
MixClipFn *audio_clip_for(const SampleLayout *info)
{
    return mixeng_clip_family[mixeng_family_index(info->nchannels == 2, info->sign,
                                                  info->swap_endianness, info->bits)];
}

// The opposite direction, from bytes to MixSample. It uses the same index, so both tables must be
// ordered alike.
MixConvFn *audio_conv_for(const SampleLayout *info)
{
    return mixeng_conv_family[mixeng_family_index(info->nchannels == 2, info->sign,
                                                  info->swap_endianness, info->bits)];
}

// Unsigned silence is half scale minus one, like the conversion's centre.
void audio_pcm_info_clear_buf(const SampleLayout *info, void *buf, int len)
{
    if (len <= 0)
        return;
    // len counts frames and count samples: 100 stereo frames are 200 samples, or 400 bytes at 16
    // bits.
    int count = len << (info->nchannels == 2);
    // Signed silence is zero bytes at any width and in either byte order, so one memset serves.
    if (info->sign) {
        memset(buf, 0, (size_t)count * (size_t)(info->bits / 8));
        return;
    }
    switch (info->bits) {
    case 8:
        memset(buf, 0x80, (size_t)count);
        break;
    case 16: {
        // v is copied out as it stands, so the constant for swapped layouts has its bytes reversed
        // already. memcpy puts no alignment demand on buf.
        uint16_t v = info->swap_endianness ? 0xFF7F : 0x7FFF;
        uint8_t *p = static_cast<uint8_t *>(buf);
        for (int i = 0; i < count; i++)
            memcpy(p + 2 * i, &v, 2);
        break;
    }
    case 32: {
        uint32_t v = info->swap_endianness ? 0xFFFFFF7Fu : 0x7FFFFFFFu;
        uint8_t *p = static_cast<uint8_t *>(buf);
        for (int i = 0; i < count; i++)
            memcpy(p + 4 * i, &v, 4);
        break;
    }
    }
}

// ---- Host voices ------------------------------------------------------------------

// Fixed host settings come unchecked from the environment; every ratio
// divides by them, so a voice is never made from nonsense.
static int host_settings_ok(const VoiceSettings *as, const char *dir)
{
    if (as->freq <= 0) {
        audio_log_core("VEXA_AUDIO_%s_FIXED_FREQ=%d is not a frequency, no host voice\n", dir,
                       as->freq);
        return 0;
    }
    if (as->nchannels != 1 && as->nchannels != 2) {
        audio_log_core("VEXA_AUDIO_%s_FIXED_CHANNELS=%d must be 1 or 2, no host voice\n", dir,
                       as->nchannels);
        return 0;
    }
    return 1;
}

// Makes a host voice if the budget in nb_hw_voices_out allows. When init_out fails only the memory
// is freed; each failure after it must call fini_out too. The voice joins the list and uses budget
// only once complete, so the error paths have neither to undo.
static HostVoiceOut *audio_pcm_hw_add_new_out(AudioSubsystem *s, const VoiceSettings *as)
{
    if (!s->nb_hw_voices_out)
        return nullptr;
    AudioBackend *drv = s->drv;
    HostVoiceOut *hw = static_cast<HostVoiceOut *>(
        audio_calloc("audio_pcm_hw_add_new_out", 1, (size_t)drv->voice_size_out));
    if (!hw) {
        audio_log_core("Can not allocate voice `%s' size %d\n", drv->name, drv->voice_size_out);
        return nullptr;
    }
    hw->pcm_ops = drv->pcm_ops;
    if (hw->pcm_ops->init_out(hw, as)) {
        mem_free(hw);
        return nullptr;
    }
    if (audio_report_bug("audio_pcm_hw_add_new_out", hw->samples <= 0)) {
        audio_log_core("hw->samples=%d\n", hw->samples);
        hw->pcm_ops->fini_out(hw);
        mem_free(hw);
        return nullptr;
    }
    // The backend fills in hw->info, which may differ from what was asked for, so it is checked
    // again. The rate goes into each card voice's ratio and is a divisor in elapsed_us.
    if (hw->info.freq <= 0 || (hw->info.nchannels != 1 && hw->info.nchannels != 2)) {
        audio_log_core("`%s' made a voice of %d Hz, %d channels: refused\n", drv->name,
                       hw->info.freq, hw->info.nchannels);
        hw->pcm_ops->fini_out(hw);
        mem_free(hw);
        return nullptr;
    }
    hw->clip = audio_clip_for(&hw->info);
    hw->mix_buf = static_cast<MixSample *>(
        audio_calloc("audio_pcm_hw_alloc_resources_out", hw->samples, sizeof(MixSample)));
    if (!hw->mix_buf) {
        audio_log_core("Could not allocate playback buffer (%d samples)\n", hw->samples);
        hw->pcm_ops->fini_out(hw);
        mem_free(hw);
        return nullptr;
    }
    list_insert_head<HostVoiceOut, &HostVoiceOut::entries>(&s->hw_head_out, hw);
    s->nb_hw_voices_out--;
    audio_link_capture_mirrors(hw);
    return hw;
}

// Follows the budget and clean-up rules of audio_pcm_hw_add_new_out, with conv and conv_buf in
// place of clip and mix_buf, and has no capture mirrors to link.
static HostVoiceIn *audio_pcm_hw_add_new_in(AudioSubsystem *s, const VoiceSettings *as)
{
    if (!s->nb_hw_voices_in)
        return nullptr;
    AudioBackend *drv = s->drv;
    HostVoiceIn *hw = static_cast<HostVoiceIn *>(
        audio_calloc("audio_pcm_hw_add_new_in", 1, (size_t)drv->voice_size_in));
    if (!hw) {
        audio_log_core("Can not allocate voice `%s' size %d\n", drv->name, drv->voice_size_in);
        return nullptr;
    }
    hw->pcm_ops = drv->pcm_ops;
    if (hw->pcm_ops->init_in(hw, as)) {
        mem_free(hw);
        return nullptr;
    }
    if (audio_report_bug("audio_pcm_hw_add_new_in", hw->samples <= 0)) {
        audio_log_core("hw->samples=%d\n", hw->samples);
        hw->pcm_ops->fini_in(hw);
        mem_free(hw);
        return nullptr;
    }
    if (hw->info.freq <= 0 || (hw->info.nchannels != 1 && hw->info.nchannels != 2)) {
        audio_log_core("`%s' made a voice of %d Hz, %d channels: refused\n", drv->name,
                       hw->info.freq, hw->info.nchannels);
        hw->pcm_ops->fini_in(hw);
        mem_free(hw);
        return nullptr;
    }
    hw->conv = audio_conv_for(&hw->info);
    hw->conv_buf = static_cast<MixSample *>(
        audio_calloc("audio_pcm_hw_alloc_resources_in", hw->samples, sizeof(MixSample)));
    if (!hw->conv_buf) {
        audio_log_core("Could not allocate capture buffer (%d samples)\n", hw->samples);
        hw->pcm_ops->fini_in(hw);
        mem_free(hw);
        return nullptr;
    }
    list_insert_head<HostVoiceIn, &HostVoiceIn::entries>(&s->hw_head_in, hw);
    s->nb_hw_voices_in--;
    return hw;
}

// Chooses in falling order of preference: a new voice at once if the fixed settings are greedy, an
// existing one with the same layout, a new one, then whatever heads the list. That last one may
// differ in rate or format, which works because each card voice converts and resamples for itself.
// Null means no host voice exists and none could be made.
static HostVoiceOut *audio_pcm_hw_add_out(AudioSubsystem *s, const VoiceSettings *as)
{
    HostVoiceOut *hw = nullptr;
    if (audio_conf.fixed_out.enabled && audio_conf.fixed_out.greedy)
        hw = audio_pcm_hw_add_new_out(s, as);
    if (!hw)
        for (hw = s->hw_head_out; hw && !audio_layout_matches(&hw->info, as); hw = hw->entries.next)
            ;
    if (!hw)
        hw = audio_pcm_hw_add_new_out(s, as);
    if (!hw)
        hw = s->hw_head_out;
    return hw;
}

// Same order of choice as for output. If a greedy attempt fails and no layout matches, creation is
// tried a second time before falling back to the list head.
static HostVoiceIn *audio_pcm_hw_add_in(AudioSubsystem *s, const VoiceSettings *as)
{
    HostVoiceIn *hw = nullptr;
    if (audio_conf.fixed_in.enabled && audio_conf.fixed_in.greedy)
        hw = audio_pcm_hw_add_new_in(s, as);
    if (!hw)
        for (hw = s->hw_head_in; hw && !audio_layout_matches(&hw->info, as); hw = hw->entries.next)
            ;
    if (!hw)
        hw = audio_pcm_hw_add_new_in(s, as);
    if (!hw)
        hw = s->hw_head_in;
    return hw;
}

// Does nothing while a card voice is still linked, so callers unlink theirs first and can then
// call this without checking for others. Mirrors are detached while hw is still whole, and the
// voice returns to the budget audio_pcm_hw_add_new_out drew on.
static void audio_pcm_hw_gc_out(AudioSubsystem *s, HostVoiceOut *hw)
{
    if (hw->sw_head)
        return;
    audio_detach_capture_mirrors(hw);
    list_remove<HostVoiceOut, &HostVoiceOut::entries>(hw);
    s->nb_hw_voices_out++;
    mem_free(hw->mix_buf);
    hw->pcm_ops->fini_out(hw);
    mem_free(hw);
}

// Input counterpart of audio_pcm_hw_gc_out. hw may be freed on return, so callers must not use it
// afterwards.
static void audio_pcm_hw_gc_in(AudioSubsystem *s, HostVoiceIn *hw)
{
    if (hw->sw_head)
        return;
    list_remove<HostVoiceIn, &HostVoiceIn::entries>(hw);
    s->nb_hw_voices_in++;
    mem_free(hw->conv_buf);
    hw->pcm_ops->fini_in(hw);
    mem_free(hw);
}

// ---- Card voice set-up -------------------------------------------------------------

// Shared with the capture mirrors, whose conversion does nothing.
static int audio_pcm_sw_init_out(CardVoiceOut *sw, HostVoiceOut *hw, const char *name,
                                 const VoiceSettings *as)
{
    audio_layout_from_settings(&sw->info, as);
    sw->hw = hw;
    sw->active = 0;
    sw->empty = 1;
    sw->total_hw_samples_mixed = 0;
    // Host frames per card frame in 32.32 fixed point: a 24000 Hz card on a 48000 Hz host gives 2
    // << 32. audio_pcm_sw_write and audio_get_free divide by it.
    sw->ratio = ((int64_t)hw->info.freq << 32) / sw->info.freq;
    sw->conv = audio_conv_for(&sw->info);
    sw->name = name ? text_dup(name) : nullptr;
    // Holds one host ring's worth of frames, whatever the card's rate; audio_pcm_sw_write caps its
    // conversion to match.
    sw->buf = static_cast<MixSample *>(
        audio_calloc("audio_pcm_sw_alloc_resources_out", hw->samples, sizeof(MixSample)));
    if (!sw->buf) {
        audio_log_core("Could not allocate buffer for `%s' (%d samples)\n",
                       sw->name ? sw->name : "unknown", hw->samples);
        // A failed set-up frees what it made and nulls the pointers, but leaves sw for the caller
        // to unlink and free.
        mem_free(sw->name);
        sw->name = nullptr;
        return -1;
    }
    sw->rate = st_rate_start(sw->info.freq, hw->info.freq);
    if (!sw->rate) {
        mem_free(sw->buf);
        sw->buf = nullptr;
        mem_free(sw->name);
        sw->name = nullptr;
        return -1;
    }
    return 0;
}

// Releases what audio_pcm_sw_init_out made, but neither sw nor its list link, so AUD_open_out can
// set up the same voice again on the same host voice.
static void audio_pcm_sw_fini_out(CardVoiceOut *sw)
{
    mem_free(sw->buf);
    sw->buf = nullptr;
    if (sw->rate)
        st_rate_release(sw->rate);
    sw->rate = nullptr;
    mem_free(sw->name);
    sw->name = nullptr;
}

static int audio_pcm_sw_init_in(CardVoiceIn *sw, HostVoiceIn *hw, const char *name,
                                const VoiceSettings *as)
{
    audio_layout_from_settings(&sw->info, as);
    sw->hw = hw;
    sw->active = 0;
    // Card frames per host frame, the inverse of the output ratio: a 24000 Hz card on a 48000 Hz
    // host gives 1 << 31. audio_pcm_sw_read multiplies by it.
    sw->ratio = ((int64_t)sw->info.freq << 32) / hw->info.freq;
    sw->clip = audio_clip_for(&sw->info);
    sw->name = name ? text_dup(name) : nullptr;
    int64_t frames = ((int64_t)hw->samples << 32) / sw->ratio;
    sw->buf_samples = frames > INT_MAX ? INT_MAX : (int)frames;
    sw->buf = static_cast<MixSample *>(
        audio_calloc("audio_pcm_sw_alloc_resources_in", sw->buf_samples, sizeof(MixSample)));
    if (!sw->buf) {
        audio_log_core("Could not allocate buffer for `%s' (%d samples)\n",
                       sw->name ? sw->name : "unknown", sw->buf_samples);
        mem_free(sw->name);
        sw->name = nullptr;
        return -1;
    }
    // Resampling runs from host rate to card rate here, the reverse of output.
    sw->rate = st_rate_start(hw->info.freq, sw->info.freq);
    if (!sw->rate) {
        mem_free(sw->buf);
        sw->buf = nullptr;
        mem_free(sw->name);
        sw->name = nullptr;
        return -1;
    }
    return 0;
}

// Leaves the voice linked: AUD_close_in unlinks and frees it next, while AUD_open_in may set it up
// again.
static void audio_pcm_sw_fini_in(CardVoiceIn *sw)
{
    mem_free(sw->buf);
    sw->buf = nullptr;
    if (sw->rate)
        st_rate_release(sw->rate);
    sw->rate = nullptr;
    mem_free(sw->name);
    sw->name = nullptr;
}

// Sets up a voice that writes a host voice's mix into a tap: info is the source's layout, hw the
// tap's. The null buf tells audio_pcm_sw_write that its input is already MixSample frames, so
// conversion and volume are skipped. Returns -1 if no rate converter could be made.
int audio_mirror_voice_init(CardVoiceOut *sw, HostVoiceOut *tap_hw, const SampleLayout *host_info)
{
    sw->info = *host_info;
    sw->hw = tap_hw;
    sw->empty = 1;
    sw->ratio = ((int64_t)tap_hw->info.freq << 32) / host_info->freq;
    sw->buf = nullptr;
    sw->rate = st_rate_start(host_info->freq, tap_hw->info.freq);
    return sw->rate ? 0 : -1;
}

// ---- Opening and closing -------------------------------------------------------

static CardVoiceOut *audio_pcm_create_voice_out(AudioSubsystem *s, const char *name,
                                                const VoiceSettings *as)
{
    // as stays the card's layout, while hw_as is what the host is asked for. Fixed settings
    // replace only hw_as, and the voice's ratio bridges the two rates.
    VoiceSettings hw_as = *as;
    if (audio_conf.fixed_out.enabled) {
        hw_as = audio_conf.fixed_out.settings;
        hw_as.endianness = 0;
        if (!host_settings_ok(&hw_as, "DAC")) {
            audio_log_core("Failed to create voice `%s'\n", name);
            return nullptr;
        }
    }
    CardVoiceOut *sw = static_cast<CardVoiceOut *>(
        audio_calloc("audio_pcm_create_voice_pair_out", 1, sizeof(CardVoiceOut)));
    if (!sw) {
        audio_log_core("Could not allocate soft voice `%s' (%zu bytes)\n", name,
                       sizeof(CardVoiceOut));
        return nullptr;
    }
    HostVoiceOut *hw = audio_pcm_hw_add_out(s, &hw_as);
    if (!hw) {
        mem_free(sw);
        audio_log_core("Failed to create voice `%s'\n", name);
        return nullptr;
    }
    // The voice is linked before its set-up. On failure it must be unlinked first, because
    // audio_pcm_hw_gc_out frees hw only when sw_head is empty; a host voice shared with other
    // cards survives.
    list_insert_head<CardVoiceOut, &CardVoiceOut::entries>(&hw->sw_head, sw);
    if (audio_pcm_sw_init_out(sw, hw, name, as)) {
        list_remove<CardVoiceOut, &CardVoiceOut::entries>(sw);
        audio_pcm_hw_gc_out(s, hw);
        mem_free(sw);
        audio_log_core("Failed to create voice `%s'\n", name);
        return nullptr;
    }
    return sw;
}

// Takes the same steps as audio_pcm_create_voice_out, and each failure undoes the ones before it.
// The card, volume and callback are left for AUD_open_in to fill in.
static CardVoiceIn *audio_pcm_create_voice_in(AudioSubsystem *s, const char *name,
                                              const VoiceSettings *as)
{
    VoiceSettings hw_as = *as;
    if (audio_conf.fixed_in.enabled) {
        hw_as = audio_conf.fixed_in.settings;
        hw_as.endianness = 0;
        if (!host_settings_ok(&hw_as, "ADC")) {
            audio_log_core("Failed to create voice `%s'\n", name);
            return nullptr;
        }
    }
    CardVoiceIn *sw = static_cast<CardVoiceIn *>(
        audio_calloc("audio_pcm_create_voice_pair_in", 1, sizeof(CardVoiceIn)));
    if (!sw) {
        audio_log_core("Could not allocate soft voice `%s' (%zu bytes)\n", name,
                       sizeof(CardVoiceIn));
        return nullptr;
    }
    HostVoiceIn *hw = audio_pcm_hw_add_in(s, &hw_as);
    if (!hw) {
        mem_free(sw);
        audio_log_core("Failed to create voice `%s'\n", name);
        return nullptr;
    }
    list_insert_head<CardVoiceIn, &CardVoiceIn::entries>(&hw->sw_head, sw);
    if (audio_pcm_sw_init_in(sw, hw, name, as)) {
        list_remove<CardVoiceIn, &CardVoiceIn::entries>(sw);
        audio_pcm_hw_gc_in(s, hw);
        mem_free(sw);
        audio_log_core("Failed to create voice `%s'\n", name);
        return nullptr;
    }
    return sw;
}

// Needs no card, so audio_run_out can close voices that were left to play out. hw is read before
// sw is freed, and the unlink comes before audio_pcm_hw_gc_out, which tests sw_head.
void audio_close_out_voice(CardVoiceOut *sw)
{
    HostVoiceOut *hw = sw->hw;
    audio_pcm_sw_fini_out(sw);
    list_remove<CardVoiceOut, &CardVoiceOut::entries>(sw);
    mem_free(sw);
    audio_pcm_hw_gc_out(&glob_audio_state, hw);
}

// A null voice is a no-op. A null card is reported and leaves the voice open.
void AUD_close_out(AudioCard *card, CardVoiceOut *sw)
{
    if (!sw)
        return;
    if (audio_report_bug("AUD_close_out", !card)) {
        audio_log_core("card=%p\n", (void *)card);
        return;
    }
    audio_close_out_voice(sw);
}

// Treats its arguments as AUD_close_out does, then tears down in order: buffers, link, memory, and
// last the host voice if no other reader is on it.
void AUD_close_in(AudioCard *card, CardVoiceIn *sw)
{
    if (!sw)
        return;
    if (audio_report_bug("AUD_close_in", !card)) {
        audio_log_core("card=%p\n", (void *)card);
        return;
    }
    HostVoiceIn *hw = sw->hw;
    audio_pcm_sw_fini_in(sw);
    list_remove<CardVoiceIn, &CardVoiceIn::entries>(sw);
    mem_free(sw);
    audio_pcm_hw_gc_in(&glob_audio_state, hw);
}

// Opens a voice, or gives sw new settings, and returns the voice to use from then on. The caller
// must replace its pointer with the result, null included, since the old voice may have been freed
// or left to the timer. Invalid settings or a missing driver close sw as well.
CardVoiceOut *AUD_open_out(AudioCard *card, CardVoiceOut *sw, const char *name, void *callback_opaque,
                           AudioCallbackFn *callback_fn, const VoiceSettings *as)
{
    AudioSubsystem *s = &glob_audio_state;
    int live = 0;
    SampleLayout old_info = {};

    if (audio_report_bug("AUD_open_out", !card || !name || !callback_fn || !as)) {
        audio_log_core("card=%p name=%p callback_fn=%p as=%p\n", (void *)card, (const void *)name,
                       (void *)callback_fn, (const void *)as);
        goto fail;
    }
    if (audio_report_bug("AUD_open_out", audio_validate_settings(as) != 0)) {
        audio_show_settings(as);
        goto fail;
    }
    if (audio_report_bug("AUD_open_out", !s->drv)) {
        audio_log_core("Can not open `%s' (no host audio driver)\n", name);
        goto fail;
    }
    // With an unchanged layout the voice keeps its buffered sound, name, volume and callback; the
    // new arguments for these are not applied.
    if (sw && audio_layout_matches(&sw->info, as))
        return sw;

    // Taken for a voice that is switched off but still has frames mixed. Nulling sw makes the code
    // below create a separate voice, and live carries the old count over to it.
    if (audio_conf.plive && sw && !sw->active && !sw->empty) {
        live = sw->total_hw_samples_mixed;
        if (live) {
            // The old voice plays out on its own; the timer closes it once empty.
            old_info = sw->info;
            // An inactive voice with a null callback_fn is what the cleanup in audio_run_out looks
            // for.
            sw->callback_fn = nullptr;
            sw->callback_opaque = nullptr;
            sw = nullptr;
        }
    }

    // With fixed settings the host layout does not depend on the card's, so only the card side is
    // rebuilt and hw is kept. Closing the voice could free hw just to make another like it.
    if (sw && audio_conf.fixed_out.enabled) {
        HostVoiceOut *hw = sw->hw;
        audio_pcm_sw_fini_out(sw);
        if (audio_pcm_sw_init_out(sw, hw, name, as)) {
            list_remove<CardVoiceOut, &CardVoiceOut::entries>(sw);
            mem_free(sw);
            audio_pcm_hw_gc_out(s, hw);
            return nullptr;
        }
    } else {
        if (sw)
            AUD_close_out(card, sw);
        sw = audio_pcm_create_voice_out(s, name, as);
        if (!sw)
            return nullptr;
    }

    sw->card = card;
    sw->vol = nominal_volume;
    sw->callback_fn = callback_fn;
    sw->callback_opaque = callback_opaque;
    // A nonzero count makes the new voice's first write land that many host frames past rpos.
    // empty must agree with the count, because the live helpers test it.
    if (live) {
        uint32_t mixed = (uint32_t)((uint32_t)(live << old_info.shift) *
                                    (uint32_t)old_info.bytes_per_second) /
                         (uint32_t)sw->info.bytes_per_second;
        sw->total_hw_samples_mixed = (int)mixed;
        sw->empty = sw->total_hw_samples_mixed == 0;
    }
    return sw;

fail:
    if (sw) {
        if (card)
            AUD_close_out(card, sw);
        else
            AUD_close_out(nullptr, sw);   // prints the banner only
    }
    return nullptr;
}

// Works like AUD_open_out without the play-out case: sw is kept, rebuilt on its host voice, or
// closed and created anew. Here too the result replaces the caller's pointer.
CardVoiceIn *AUD_open_in(AudioCard *card, CardVoiceIn *sw, const char *name, void *callback_opaque,
                         AudioCallbackFn *callback_fn, const VoiceSettings *as)
{
    AudioSubsystem *s = &glob_audio_state;
    if (audio_report_bug("AUD_open_in", !card || !name || !callback_fn || !as)) {
        audio_log_core("card=%p name=%p callback_fn=%p as=%p\n", (void *)card, (const void *)name,
                       (void *)callback_fn, (const void *)as);
        goto fail;
    }
    if (audio_report_bug("AUD_open_in", audio_validate_settings(as) != 0)) {
        audio_show_settings(as);
        goto fail;
    }
    if (audio_report_bug("AUD_open_in", !s->drv)) {
        audio_log_core("Can not open `%s' (no host audio driver)\n", name);
        goto fail;
    }
    if (sw && audio_layout_matches(&sw->info, as))
        return sw;

    if (sw && audio_conf.fixed_in.enabled) {
        HostVoiceIn *hw = sw->hw;
        audio_pcm_sw_fini_in(sw);
        if (audio_pcm_sw_init_in(sw, hw, name, as)) {
            list_remove<CardVoiceIn, &CardVoiceIn::entries>(sw);
            mem_free(sw);
            audio_pcm_hw_gc_in(s, hw);
            return nullptr;
        }
    } else {
        if (sw)
            AUD_close_in(card, sw);
        sw = audio_pcm_create_voice_in(s, name, as);
        if (!sw)
            return nullptr;
    }
    sw->card = card;
    sw->vol = nominal_volume;
    sw->callback_fn = callback_fn;
    sw->callback_opaque = callback_opaque;
    return sw;

fail:
    // AUD_close_in ignores a null sw and only reports a null card, so one call covers each way of
    // getting here.
    AUD_close_in(card, sw);
    return nullptr;
}

// ---- Write and read ---------------------------------------------------------------

int audio_pcm_sw_write(CardVoiceOut *sw, const void *buf, int size)
{
    // Converts, resamples and mixes as many whole frames as fit, and returns the input bytes used,
    // which may be fewer than size.
    HostVoiceOut *hw = sw->hw;
    int live = sw->total_hw_samples_mixed;
    if (audio_report_bug("audio_pcm_sw_write", live < 0 || live > hw->samples)) {
        audio_log_core("live=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    if (live == hw->samples)
        return 0;
    // Each voice writes at its own place, just past the frames it already has in the ring, so
    // cards sharing a host voice overlay one another instead of queuing up.
    int at = (hw->rpos + live) % hw->samples;
    int frames = size >> sw->info.shift;
    int dead = hw->samples - live;
    // The card frames that fit the free space: 1024 host frames with 256 live leave 768, and a
    // ratio of 2 << 32 makes that 384.
    int64_t fit = ((int64_t)dead << 32) / sw->ratio;
    int64_t limit = frames < fit ? frames : fit;
    // Mirror voices have no conversion buffer: they read the mix directly.
    const MixSample *src = static_cast<const MixSample *>(buf);
    if (sw->buf) {
        // A card faster than the host can fit more frames than sw->buf holds: at 96000 Hz on a
        // 48000 Hz host, 1024 free host frames give a fit of 2048.
        if (limit > hw->samples)
            limit = hw->samples;
        if (limit > 0)
            sw->conv(sw->buf, buf, (int)limit, &sw->vol);
        src = sw->buf;
    }
    int pos = 0, taken = 0, added = 0;
    int left = (int)limit;
    while (left > 0) {
        dead = hw->samples - live;
        // A pass stops at the ring's end and the next goes on from 0. With 1024 samples, at 900
        // and 300 dead, the first room is 124, and 176 remain once it is filled.
        int room = dead < hw->samples - at ? dead : hw->samples - at;
        if (room == 0)
            break;
        // used and made go in as limits and come back as the frames read and written, so input and
        // ring positions advance separately. If both are 0 the loop must stop, or it would never
        // end.
        int used = left, made = room;
        st_rate_resample_mix(sw->rate, src + pos, hw->mix_buf + at, &used, &made);
        if (used == 0 && made == 0)
            break;
        taken += used;
        left -= used;
        pos += used;
        live += made;
        at = (at + made) % hw->samples;
        added += made;
    }
    sw->total_hw_samples_mixed += added;
    sw->empty = sw->total_hw_samples_mixed == 0;
    return taken << sw->info.shift;
}

int audio_pcm_sw_read(CardVoiceIn *sw, void *buf, int size)
{
    // Turns this voice's unread stretch of the host ring into card bytes and returns how many were
    // stored. Only its own acquired count moves, so other cards on the host voice still get the
    // same samples.
    HostVoiceIn *hw = sw->hw;
    int live = hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (live < 0 || live > hw->samples) {
        audio_report_bug("audio_pcm_sw_get_rpos_in", 1);
        audio_log_core("live=%d hw->samples=%d\n", live, hw->samples);
        audio_report_bug("audio_pcm_sw_read", 1);
        audio_log_core("live_in=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    // The unread stretch ends at wpos and so begins live frames earlier. With wpos 100, live 300
    // and 1024 samples the remainder is -200, which wraps to 824.
    int rpos = (hw->wpos - live) % hw->samples;
    if (rpos < 0)
        rpos += hw->samples;
    if (live == 0)
        return 0;
    int64_t frames = size >> sw->info.shift;
    // Card frames the unread host frames can yield, rounded down: 480 at 48000 Hz give 240 for a
    // 24000 Hz card.
    int64_t fit = (int64_t)(((uint64_t)live * (uint64_t)sw->ratio) >> 32);
    int64_t limit = frames < fit ? frames : fit;
    if (limit > sw->buf_samples)
        limit = sw->buf_samples;
    int ret = 0, consumed = 0;
    int left = (int)limit;
    while (left > 0) {
        int avail = hw->wpos - rpos;
        // With the read point at or past wpos, this pass runs to the ring's end and the next
        // starts at 0. Equality occurs when the ring is full, so it must not be taken for empty.
        if (avail <= 0)
            avail = hw->samples - rpos;
        if (avail == 0)
            break;
        int used = avail, made = left;
        st_rate_resample(sw->rate, hw->conv_buf + rpos, sw->buf + ret, &used, &made);
        if (used == 0 && made == 0)
            break;
        left -= made;
        rpos = (rpos + used) % hw->samples;
        ret += made;
        consumed += used;
    }
    sw->clip(buf, sw->buf, ret);
    // Counts host frames taken, not card frames made, to stay comparable with
    // total_samples_captured.
    sw->total_hw_samples_acquired += consumed;
    return ret << sw->info.shift;
}

// Without a voice the data counts as taken, so a card with no output carries on instead of waiting
// for room. A disabled host voice takes nothing; otherwise the backend's write decides.
int AUD_push_out(CardVoiceOut *sw, const void *buf, int size)
{
    if (!sw)
        return size;
    if (!sw->hw->enabled) {
        audio_log_core("Writing to disabled voice %s\n", sw->name ? sw->name : "unknown");
        return 0;
    }
    return sw->hw->pcm_ops->write(sw, buf, size);
}

// A null voice reports size bytes read but leaves buf untouched; a disabled host voice gives 0.
int AUD_pull_in(CardVoiceIn *sw, void *buf, int size)
{
    if (!sw)
        return size;
    if (!sw->hw->enabled) {
        audio_log_core("Reading from disabled voice %s\n", sw->name ? sw->name : "unknown");
        return 0;
    }
    return sw->hw->pcm_ops->read(sw, buf, size);
}

// Size of the whole host ring in the host's own layout, not scaled to the card's rate or format.
// sw must not be null.
int AUD_out_buffer_bytes(CardVoiceOut *sw)
{
    return sw->hw->samples << sw->hw->info.shift;
}

// ---- Activation, volume, stamps ----------------------------------------------------

void AUD_activate_out(CardVoiceOut *sw, int on)
{
    if (!sw)
        return;
    // Reduced to 0 or 1 so that the comparison with active works for any nonzero argument.
    on = on != 0;
    if (sw->active == on)
        return;
    HostVoiceOut *hw = sw->hw;
    AudioSubsystem *s = &glob_audio_state;
    if (on) {
        // Cancels a disable still waiting for the ring to drain, so a quick off and on leaves the
        // host voice running.
        hw->pending_disable = 0;
        if (!hw->enabled) {
            hw->enabled = 1;
            if (s->vm_running)
                hw->pcm_ops->ctl_out(hw, VOICE_ENABLE);
        }
    } else if (hw->enabled) {
        int nb_active = 0;
        // sw itself is still marked active here, so a count of 1 means it is the last one. That is
        // why active is changed only at the end.
        for (CardVoiceOut *t = hw->sw_head; t; t = t->entries.next)
            nb_active += t->active != 0;
        hw->pending_disable = nb_active == 1;
    }
    for (CaptureMirrorVoice *sc = hw->cap_head; sc; sc = sc->entries.next) {
        sc->sw.active = hw->enabled;
        if (hw->enabled)
            audio_recalc_tap_state(sc->cap);
    }
    sw->active = on;
}

// Unlike output, switching off the last active reader disables the host voice at once, as input
// has no tail to play out. While the machine is stopped, switching on sets only the flag and does
// not call the backend.
void AUD_activate_in(CardVoiceIn *sw, int on)
{
    if (!sw)
        return;
    on = on != 0;
    if (sw->active == on)
        return;
    HostVoiceIn *hw = sw->hw;
    AudioSubsystem *s = &glob_audio_state;
    if (on) {
        if (!hw->enabled) {
            hw->enabled = 1;
            if (s->vm_running)
                hw->pcm_ops->ctl_in(hw, VOICE_ENABLE);
        }
        // Starts level with the captured total, so the voice gets only what arrives from now on
        // and a stale count cannot fail the range checks.
        sw->total_hw_samples_acquired = hw->total_samples_captured;
    } else if (hw->enabled) {
        int nb_active = 0;
        for (CardVoiceIn *t = hw->sw_head; t; t = t->entries.next)
            nb_active += t->active != 0;
        if (nb_active == 1) {
            hw->enabled = 0;
            hw->pcm_ops->ctl_in(hw, VOICE_DISABLE);
        }
    }
    sw->active = on;
}

int AUD_out_is_active(CardVoiceOut *sw)
{
    return sw ? sw->active : 0;
}

int AUD_in_is_active(CardVoiceIn *sw)
{
    return sw ? sw->active : 0;
}

// Scales 0 to 255 into 32.32 fixed point, with 255 giving exactly 1 << 32 and 128 giving
// 2155905152. Multiplying before dividing keeps the precision, and the product still fits in 64
// bits.
static void set_volume(MixVolume *vol, int mute, uint8_t lvol, uint8_t rvol)
{
    vol->mute = mute;
    vol->l = (int64_t)((1ull << 32) * lvol) / 255;
    vol->r = (int64_t)((1ull << 32) * rvol) / 255;
}

// Applies from the next conversion in audio_pcm_sw_write; frames already in the mix keep their old
// level.
void AUD_out_volume(CardVoiceOut *sw, int mute, uint8_t lvol, uint8_t rvol)
{
    if (sw)
        set_volume(&sw->vol, mute, lvol, rvol);
}

void AUD_in_volume(CardVoiceIn *sw, int mute, uint8_t lvol, uint8_t rvol)
{
    if (sw)
        set_volume(&sw->vol, mute, lvol, rvol);
}

// Microseconds of host samples between the stamp and now.
static uint64_t elapsed_us(uint64_t cur, uint64_t old, int freq)
{
    uint64_t delta = cur >= old ? cur - old : (UINT64_MAX - old) + cur;
    if (!delta)
        return 0;
    // Rounds down: 480 frames at 48000 Hz are 10000 microseconds. freq cannot be zero, as host
    // voices without a positive rate are refused when made.
    return delta * 1000000ull / (uint64_t)freq;
}

// Saves the host voice's running count of played frames as the start for AUD_stamp_out_elapsed_us.
// With a null voice ts stays as it was.
void AUD_stamp_out_reset(CardVoiceOut *sw, AudioTimeStamp *ts)
{
    if (sw)
        ts->old_ts = (uint64_t)sw->hw->stamp_total;
}

// Measures time by frames the host has played, not by a clock, so it stands still whenever
// playback does. ts must come from a reset on the same host voice, since each host voice keeps its
// own count.
uint64_t AUD_stamp_out_elapsed_us(CardVoiceOut *sw, AudioTimeStamp *ts)
{
    if (!sw)
        return 0;
    return elapsed_us((uint64_t)sw->hw->stamp_total, ts->old_ts, sw->hw->info.freq);
}

// For input the saved count is the one audio_run_in advances by the frames captured, which the
// rebasing of the reader totals does not touch.
void AUD_stamp_in_reset(CardVoiceIn *sw, AudioTimeStamp *ts)
{
    if (sw)
        ts->old_ts = (uint64_t)sw->hw->stamp_total;
}

// Uses the host voice's rate, not the card's, because the stamps count host frames. A null voice
// gives 0.
uint64_t AUD_stamp_in_elapsed_us(CardVoiceIn *sw, AudioTimeStamp *ts)
{
    if (!sw)
        return 0;
    return elapsed_us((uint64_t)sw->hw->stamp_total, ts->old_ts, sw->hw->info.freq);
}
