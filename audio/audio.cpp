// Audio core: options from the environment, the back-end table and its
// start-up, run state, exit, logging and the internal-error banner.
#include "audio/audio_int.h"

#include "monitor/monitor_print.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

// Starts the audio subsystem when the first card attaches and finishes it at program exit.
// AUD_attach_card calls audio_start, which creates the timer, copies environment options into
// audio_conf, picks a back-end and arms the timer last. The rest of the core reaches the chosen
// back-end through glob_audio_state, and a set drv there means that start-up has been done.
// Options are plain tables whose rows point at the variables they fill, so reading them and
// printing help walk the same rows. Messages pass through audio_log_va, which sends them to stderr
// or the monitor, or drops them.
AudioSubsystem glob_audio_state;
MonitorSink *audio_monitor;

AudioCoreConfig audio_conf = {
    .fixed_out = {1, 1, 1, {44100, 2, AUD_FMT_S16, 0}},
    .fixed_in = {1, 1, 1, {44100, 2, AUD_FMT_S16, 0}},
    .period = {250},
    .plive = 0,
    .log_to_monitor = 0,
};

// Copied during static initialisation, before an option can change audio_conf, so
// audio_reset_for_test can put the built-in values back.
static const AudioCoreConfig audio_conf_defaults = audio_conf;
static RunStateHandler *audio_run_state_handler;

// Each row points straight into audio_conf, so processing the table changes the live
// configuration. The row with a null name ends every walk over the table and has to stay last.
static AudioOptionDef audio_options[] = {
    {"DAC_FIXED_SETTINGS", AUD_OPT_BOOL, &audio_conf.fixed_out.enabled,
     "Use fixed settings for host DAC", nullptr, 0},
    {"DAC_FIXED_FREQ", AUD_OPT_INT, &audio_conf.fixed_out.settings.freq,
     "Frequency for fixed host DAC", nullptr, 0},
    {"DAC_FIXED_FMT", AUD_OPT_FMT, &audio_conf.fixed_out.settings.fmt, "Format for fixed host DAC",
     nullptr, 0},
    {"DAC_FIXED_CHANNELS", AUD_OPT_INT, &audio_conf.fixed_out.settings.nchannels,
     "Number of channels for fixed DAC (1 - mono, 2 - stereo)", nullptr, 0},
    {"DAC_VOICES", AUD_OPT_INT, &audio_conf.fixed_out.nb_voices, "Number of voices for DAC",
     nullptr, 0},
    {"ADC_FIXED_SETTINGS", AUD_OPT_BOOL, &audio_conf.fixed_in.enabled,
     "Use fixed settings for host ADC", nullptr, 0},
    {"ADC_FIXED_FREQ", AUD_OPT_INT, &audio_conf.fixed_in.settings.freq,
     "Frequency for fixed host ADC", nullptr, 0},
    {"ADC_FIXED_FMT", AUD_OPT_FMT, &audio_conf.fixed_in.settings.fmt, "Format for fixed host ADC",
     nullptr, 0},
    {"ADC_FIXED_CHANNELS", AUD_OPT_INT, &audio_conf.fixed_in.settings.nchannels,
     "Number of channels for fixed ADC (1 - mono, 2 - stereo)", nullptr, 0},
    {"ADC_VOICES", AUD_OPT_INT, &audio_conf.fixed_in.nb_voices, "Number of voices for ADC",
     nullptr, 0},
    {"TIMER_PERIOD", AUD_OPT_INT, &audio_conf.period.hertz,
     "Timer period in HZ (0 - use lowest possible)", nullptr, 0},
    {"PLIVE", AUD_OPT_BOOL, &audio_conf.plive, "(undocumented)", nullptr, 0},
    {"LOG_TO_MONITOR", AUD_OPT_BOOL, &audio_conf.log_to_monitor,
     "print logging messages to monitor instead of stderr", nullptr, 0},
    {nullptr, AUD_OPT_INT, nullptr, nullptr, nullptr, 0},
};

// Lookup, default choice and help all walk this order.
AudioBackend *const audio_backends[6] = {
    &dsound_audio_backend, &sdl_audio_backend, &fmod_audio_backend,
    &wav_audio_backend,    &none_audio_backend, &wav_audio_backend,
};

// ---- Logging -----------------------------------------------------------------

// Set while a back-end that nobody named is tried: its refusal is not news.
static int audio_quiet;

// The caller keeps ownership of ap and ends it. Since ap is consumed by one formatting call, each
// path through here uses it at most once.
void audio_log_va(const char *cap, const char *fmt, va_list ap)
{
    if (audio_quiet)
        return;
    // This flag is itself an option, so messages logged before audio_process_options has read the
    // AUDIO table still go to stderr.
    if (audio_conf.log_to_monitor) {
        if (!audio_monitor)
            return;
        // The monitor gets text that is already formatted, cut to 1023 characters plus the
        // terminator. The stderr path has no such limit.
        char text[1024];
        vsnprintf(text, sizeof text, fmt, ap);
        if (cap)
            monitor_print(audio_monitor, "%s: %s", cap, text);
        else
            monitor_print(audio_monitor, "%s", text);
    } else {
        if (cap)
            fprintf(stderr, "%s: ", cap);
        vfprintf(stderr, fmt, ap);
    }
}

void AUD_card_log(const char *cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    audio_log_va(cap, fmt, ap);
    va_end(ap);
}

void audio_log_core(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    audio_log_va("audio", fmt, ap);
    va_end(ap);
}

static void audio_log_plain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void audio_log_plain(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    audio_log_va(nullptr, fmt, ap);
    va_end(ap);
}

// Hands cond back unchanged, so a caller can wrap a check as `if (audio_report_bug(name, bad))`
// and repair the state inside the branch. The advice to restart is printed once per process, while
// the function name and the "Context:" line appear on each hit, with the caller expected to log
// the details after them.
int audio_report_bug(const char *funcname, int cond)
{
    static int shown;
    if (cond) {
        audio_log_plain("A bug was just triggered in %s\n", funcname);
        if (!shown) {
            shown = 1;
            audio_log_plain("Save all your work and restart without audio\n");
            audio_log_plain("Please send a bug report to the vexa developers\n");
            audio_log_plain("I am sorry\n");
        }
        audio_log_plain("Context:\n");
    }
    return cond;
}

// Zeroed allocation of nmemb items that refuses a count of zero or less, a zero size and a total
// above UINT32_MAX. Refusals are logged with funcname as the culprit and return nullptr, so
// callers must check the result.
void *audio_calloc(const char *funcname, int nmemb, size_t size)
{
    // Widened to 64 bits before multiplying, so a product beyond 32 bits is seen by the test below
    // instead of wrapping to a small length.
    uint64_t len = (uint64_t)(uint32_t)nmemb * size;
    if (nmemb <= 0 || size == 0 || len > UINT32_MAX) {
        audio_report_bug("audio_calloc", 1);
        audio_log_core("%s passed invalid arguments to audio_calloc\n", funcname);
        audio_log_core("nmemb=%d size=%zu (len=%zu)\n", nmemb, size, (size_t)len);
        return nullptr;
    }
    return mem_alloc_zeroed((size_t)len);
}

int audio_lowest_bit_index(uint32_t value)
{
    // `value & -value` keeps just the lowest set bit, and subtracting 1 turns it into a mask of
    // the bits below, whose count is the index. For 12 (binary 1100) that gives 4, then 3, then 2.
    // For 0 the subtraction wraps to all ones and the count is 32.
    return __builtin_popcount((value & (0u - value)) - 1);
}

// ---- Options -------------------------------------------------------------------

static const char *const format_names[] = {"U8", "S8", "U16", "S16", "U32", "S32"};

const char *audio_format_name(SampleFormat fmt)
{
    // The cast turns a negative value into a large one, so a single comparison covers both ends.
    // The names must stay in the order of the SampleFormat values.
    return (unsigned)fmt < 6 ? format_names[fmt] : "invalid";
}

// Looks up VEXA_<PREFIX>_<NAME> for each row, so prefix "wav" with row "PATH" reads VEXA_WAV_PATH.
// A value found is written through valp and marks the row overridden; a missing variable clears
// the mark and leaves the target as it was. Running it again on the same table is fine, as both
// AUD_print_help and start-up do.
void audio_process_options(const char *prefix, AudioOptionDef *opt)
{
    for (; opt->name; opt++) {
        char var[256];
        char upper[64];
        size_t i = 0;
        for (; prefix[i] && i < sizeof upper - 1; i++)
            upper[i] = (char)toupper((unsigned char)prefix[i]);
        upper[i] = 0;
        snprintf(var, sizeof var, "VEXA_%s_%s", upper, opt->name);
        // A row may keep its flag elsewhere, where the owner of the table can read it; otherwise
        // the flag inside the row is used.
        int *overridden = opt->overriddenp ? opt->overriddenp : &opt->overridden;
        const char *value = getenv(var);
        if (!value) {
            *overridden = 0;
            continue;
        }
        switch (opt->kind) {
        // atoi gives 0 for text that doesn't start with a number, so such a value is stored as 0
        // and still counts as overridden.
        case AUD_OPT_INT:
            *static_cast<int *>(opt->valp) = atoi(value);
            *overridden = 1;
            break;
        case AUD_OPT_BOOL:
            *static_cast<int *>(opt->valp) = atoi(value) != 0;
            *overridden = 1;
            break;
        case AUD_OPT_FMT: {
            // This order differs from the enum's, so the index found here has to go through fmts
            // and can't be cast to SampleFormat. Entry 1 is "u16", for example, while enum value 1
            // is AUD_FMT_S8. The two arrays must be changed together.
            static const char *const order[] = {"u8", "u16", "u32", "s8", "s16", "s32"};
            static const SampleFormat fmts[] = {AUD_FMT_U8, AUD_FMT_U16, AUD_FMT_U32,
                                                AUD_FMT_S8, AUD_FMT_S16, AUD_FMT_S32};
            SampleFormat *fmtp = static_cast<SampleFormat *>(opt->valp);
            int k = 0;
            for (; k < 6; k++)
                if (!strcasecmp(value, order[k]))
                    break;
            if (k < 6) {
                *fmtp = fmts[k];
                *overridden = 1;
            } else {
                *overridden = 0;
                // The target hasn't been touched at this point, so the format named in the message
                // is the one that stays in force.
                audio_log_core("Bogus audio format `%s' using %s\n", value,
                               audio_format_name(*fmtp));
            }
            break;
        }
        // Stores the pointer from getenv and not a copy, so the string belongs to the environment
        // and must not be freed.
        case AUD_OPT_STR:
            *static_cast<const char **>(opt->valp) = value;
            *overridden = 1;
            break;
        }
    }
}

// ---- Help --------------------------------------------------------------------------

static void print_options(const char *prefix, AudioOptionDef *opt)
{
    char upper[64];
    size_t i = 0;
    for (; prefix[i] && i < sizeof upper - 1; i++)
        upper[i] = (char)toupper((unsigned char)prefix[i]);
    upper[i] = 0;
    for (; opt->name; opt++) {
        int *overridden = opt->overriddenp ? opt->overriddenp : &opt->overridden;
        const char *state = *overridden ? "current" : "default";
        printf("  VEXA_%s_%s: ", upper, opt->name);
        switch (opt->kind) {
        case AUD_OPT_INT:
            printf("integer, %s = %d\n", state, *static_cast<int *>(opt->valp));
            break;
        case AUD_OPT_FMT:
            printf("format, %s = %s, (one of: U8 S8 U16 S16 U32 S32)\n", state,
                   audio_format_name(*static_cast<SampleFormat *>(opt->valp)));
            break;
        case AUD_OPT_STR: {
            const char *s = *static_cast<const char **>(opt->valp);
            printf("string, %s = %s\n", state, s ? s : "(not set)");
            break;
        }
        case AUD_OPT_BOOL:
            printf("boolean, %s = %d\n", state, *static_cast<int *>(opt->valp) ? 1 : 0);
            break;
        }
        printf("    %s\n", opt->descr);
    }
}

static void print_voice_line(int max, const char *what)
{
    if (max == 1)
        printf("One %s voice\n", what);
    else if (max == INT_MAX)
        printf("Theoretically supports many %s voices\n", what);
    else if (max == 0)
        printf("Does not support %s\n", what);
    else
        printf("Theoretically supports upto %d %s voices\n", max, what);
}

void AUD_print_help(void)
{
    // The tables are filled from the environment first, so help shows the values a start would
    // use. No back-end is initialised for this.
    audio_process_options("AUDIO", audio_options);
    for (AudioBackend *d : audio_backends)
        if (d->options)
            audio_process_options(d->name, d->options);

    const char *drv = getenv("VEXA_AUDIO_DRV");
    printf("Audio options:\n");
    printf("  VEXA_AUDIO_DRV: string, %s = %s\n", drv ? "current" : "default",
           drv ? drv : "(not set)");
    printf("    Name of the audio driver (not set: the first of the drivers below that can be\n"
           "    chosen without a name and starts)\n");
    print_options("AUDIO", audio_options);
    printf("\nAvailable drivers:\n");
    for (size_t i = 0; i < std::size(audio_backends); i++) {
        AudioBackend *d = audio_backends[i];
        // The table names "wav" twice (lookup order); it is one driver.
        if (std::find(audio_backends, audio_backends + i, d) != audio_backends + i)
            continue;
        printf("Name: %s\n", d->name);
        printf("Description: %s\n", d->descr);
        print_voice_line(d->max_voices_out, "playback");
        print_voice_line(d->max_voices_in, "capture");
        if (d->options) {
            printf("Options:\n");
            print_options(d->name, d->options);
        } else {
            printf("No options\n");
        }
        printf("\n");
    }
    printf("Options are settable through environment variables.\n"
           "Example:\n"
           "  export VEXA_AUDIO_DRV=wav\n"
           "  export VEXA_WAV_PATH=/tmp/tune.wav\n"
           "  vexa-pc64 ...\n"
           "\n");
}

// ---- Start-up ------------------------------------------------------------------------

// Runs a back-end's init with our log and standard error silenced: the host
// libraries behind it (ALSA under SDL) print their own complaints there.
static void *init_quietly(AudioBackend *drv)
{
    // Flushed before the switch, so text already buffered still reaches the real stderr.
    fflush(stderr);
    int saved = dup(2);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects only if the old descriptor was saved, since there would be no way back otherwise.
    // If either call failed, init still runs, with just our own log silenced.
    if (saved >= 0 && null_fd >= 0)
        dup2(null_fd, 2);
    if (null_fd >= 0)
        close(null_fd);
    audio_quiet = 1;
    void *opaque = drv->init();
    audio_quiet = 0;
    // Anything the libraries left in the buffer must go out while descriptor 2 is still /dev/null;
    // after the restore it would show up on the real stderr.
    fflush(stderr);
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    }
    return opaque;
}

// quiet: the back-end was not named, so a refusal prints nothing.
static int driver_start(AudioSubsystem *s, AudioBackend *drv, bool quiet)
{
    // Options come before init, which may depend on them.
    if (drv->options)
        audio_process_options(drv->name, drv->options);
    void *opaque = quiet ? init_quietly(drv) : drv->init();
    if (!opaque) {
        if (quiet)
            return -1;
        audio_log_core("Could not init `%s' audio driver\n", drv->name);
        return -1;
    }
    // The requested voice counts are lowered to what the back-end offers. With one capture voice
    // wanted and max_voices_in 0, the count becomes 0 without a message, whereas missing playback
    // is always reported.
    if (drv->max_voices_out < s->nb_hw_voices_out) {
        if (drv->max_voices_out > 0)
            audio_log_core("Driver `%s' does not support %d playback voices, max %d\n", drv->name,
                           s->nb_hw_voices_out, drv->max_voices_out);
        else
            audio_log_core("Driver `%s' does not support playback\n", drv->name);
        s->nb_hw_voices_out = drv->max_voices_out;
    }
    if (drv->max_voices_in < s->nb_hw_voices_in) {
        if (drv->max_voices_in > 0)
            audio_log_core("Driver `%s' does not support %d capture voices, max %d\n", drv->name,
                           s->nb_hw_voices_in, drv->max_voices_in);
        s->nb_hw_voices_in = drv->max_voices_in;
    }
    // Setting drv is what later tells AUD_attach_card that the subsystem is running.
    s->drv = drv;
    s->drv_opaque = opaque;
    return 0;
}

int audio_driver_start(AudioSubsystem *s, AudioBackend *drv)
{
    return driver_start(s, drv, false);
}

// The section has a name and a version but no contents, so nothing is written here and the load
// side only checks the version.
static void audio_state_save(StateStream *f, void *opaque)
{
}

static int audio_state_load(StateStream *f, void *opaque, int version)
{
    return version == 1 ? 0 : -EINVAL;
}

// Runs from AUD_attach_card while no back-end is set. It either ends with a working back-end and
// an armed timer or stops in hardware_error.
static void audio_start(AudioSubsystem *s)
{
    s->hw_head_out = nullptr;
    s->hw_head_in = nullptr;
    s->cap_head = nullptr;
    // The flag outlives audio_reset_for_test, so a later start doesn't register the exit handler a
    // second time.
    static bool exit_handler;
    if (!exit_handler) {
        exit_handler = true;
        atexit(audio_shutdown_all);
    }

    s->ts = vexa_new_timer(virtual_clock, audio_tick, s);
    if (!s->ts)
        hardware_error("Could not create audio timer\n");

    // Must precede the voice counts, the back-end choice and the timer period, which all depend on
    // audio_conf.
    audio_process_options("AUDIO", audio_options);

    s->nb_hw_voices_out = audio_conf.fixed_out.nb_voices;
    s->nb_hw_voices_in = audio_conf.fixed_in.nb_voices;
    if (s->nb_hw_voices_out <= 0) {
        audio_log_core("Bogus number of playback voices %d, setting to 1\n", s->nb_hw_voices_out);
        s->nb_hw_voices_out = 1;
    }
    if (s->nb_hw_voices_in <= 0) {
        audio_log_core("Bogus number of capture voices %d, setting to 0\n", s->nb_hw_voices_in);
        s->nb_hw_voices_in = 0;
    }

    bool done = false;
    const char *drvname = getenv("VEXA_AUDIO_DRV");
    // A named back-end is tried loudly and regardless of can_be_default. If the name is unknown or
    // its init fails, done stays false and the search below takes over.
    if (drvname) {
        bool found = false;
        for (AudioBackend *d : audio_backends) {
            if (!strcmp(drvname, d->name)) {
                done = !audio_driver_start(s, d);
                found = true;
                break;
            }
        }
        if (!found) {
            audio_log_core("Unknown audio driver `%s'\n", drvname);
            audio_log_core("Run with -audio-help to list available drivers\n");
        }
    }
    // Without a name the first back-end that starts is taken; the ones before
    // it stay quiet. Ending in the silent one is worth one line.
    for (int i = 0; !done && i < 6; i++) {
        if (audio_backends[i]->can_be_default) {
            done = !driver_start(s, audio_backends[i], true);
            // This can be logged because driver_start has already switched audio_quiet off again.
            if (done && audio_backends[i] == &none_audio_backend)
                audio_log_core("no host audio output could start: using `none' (no sound is played; "
                               "see -audio-help)\n");
        }
    }
    // Last resort when no default candidate started. This try isn't quiet, and a failure here is
    // fatal.
    if (!done) {
        if (audio_driver_start(s, &none_audio_backend))
            hardware_error("Could not initialize audio subsystem\n");
        audio_log_core("warning: Using timer based audio emulation\n");
    }

    // hertz and ticks share storage in a union, so the option value is copied out before ticks
    // overwrites it. At 250 Hz the period is ticks_per_second / 250; zero or a negative value
    // gives the shortest period, 1 tick.
    int hertz = audio_conf.period.hertz;
    int64_t ticks = 1;
    if (hertz > 0)
        ticks = ticks_per_second / hertz;
    else if (hertz < 0)
        audio_log_core("warning: Timer period is negative - %d treating as zero\n", hertz);
    // A rate above ticks_per_second divides down to 0, which would re-arm the timer for the same
    // instant.
    if (ticks < 1)
        ticks = 1;
    audio_conf.period.ticks = ticks;

    audio_run_state_handler = run_state_handler_add(audio_vm_state_cb, s);
    s->card_head = nullptr;
    register_state_section("audio", 0, 1, audio_state_save, audio_state_load, s);
    vexa_arm_timer(s->ts, vexa_read_clock(virtual_clock) + audio_conf.period.ticks);
}

void AUD_attach_card(const char *name, AudioCard *card)
{
    AudioSubsystem *s = &glob_audio_state;
    if (!s->drv)
        audio_start(s);
    // The card structure stays the caller's and must live until it is detached; only the name is
    // duplicated, and AUD_detach_card frees it.
    card->name = text_dup(name);
    card->next = s->card_head;
    s->card_head = card;
}

void AUD_detach_card(AudioCard *card)
{
    // p points at the link that leads to the card, so the head and later entries are unlinked by
    // the same assignment.
    for (AudioCard **p = &glob_audio_state.card_head; *p; p = &(*p)->next) {
        if (*p == card) {
            *p = card->next;
            break;
        }
    }
    mem_free(card->name);
    card->name = nullptr;
}

// Called when the machine stops or resumes. The voices' enabled flags are left alone, so a resume
// restarts exactly those voices that are still marked enabled.
void audio_vm_state_cb(void *opaque, int running, int reason)
{
    AudioSubsystem *s = static_cast<AudioSubsystem *>(opaque);
    s->vm_running = running;
    int op = running ? VOICE_ENABLE : VOICE_DISABLE;
    for (HostVoiceOut *hw = s->hw_head_out; hw; hw = hw->entries.next)
        if (hw->enabled)
            hw->pcm_ops->ctl_out(hw, op);
    for (HostVoiceIn *hw = s->hw_head_in; hw; hw = hw->entries.next)
        if (hw->enabled)
            hw->pcm_ops->ctl_in(hw, op);
}

// Every host voice is finished, not only the enabled ones: a WAV file whose
// sound ended before the exit still gets its lengths. Likewise every capture
// client is destroyed once.
void audio_shutdown_all(void)
{
    AudioSubsystem *s = &glob_audio_state;
    for (HostVoiceOut *hw = s->hw_head_out; hw; hw = hw->entries.next) {
        if (hw->enabled)
            hw->pcm_ops->ctl_out(hw, VOICE_DISABLE);
        hw->pcm_ops->fini_out(hw);
    }
    for (CaptureTap *cap = s->cap_head; cap; cap = cap->entries.next)
        for (CaptureClient *cb = cap->cb_head; cb; cb = cb->entries.next)
            cb->ops.destroy(cb->opaque);
    for (HostVoiceIn *hw = s->hw_head_in; hw; hw = hw->entries.next) {
        if (hw->enabled)
            hw->pcm_ops->ctl_in(hw, VOICE_DISABLE);
        hw->pcm_ops->fini_in(hw);
    }
    // The back-end goes last, since the voice calls above run through its pcm_ops. The drv test
    // covers an exit after start-up never chose one.
    if (s->drv && s->drv->fini)
        s->drv->fini(s->drv_opaque);
}

// Clearing the state also clears drv, so the next attached card goes through audio_start again.
void audio_reset_for_test(void)
{
    AudioSubsystem *s = &glob_audio_state;
    if (s->ts) {
        vexa_cancel_timer(s->ts);
        vexa_release_timer(s->ts);
    }
    // Name and opaque pointer must be the pair that audio_start registered.
    unregister_state_section("audio", s);
    if (audio_run_state_handler)
        run_state_handler_remove(audio_run_state_handler);
    audio_run_state_handler = nullptr;
    memset(s, 0, sizeof *s);
    // Brings back period.hertz too, which start-up had overwritten with ticks.
    audio_conf = audio_conf_defaults;
}
