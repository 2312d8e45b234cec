// Sound on the real programs: the audio help, the back-end choice, card
// creation per machine, and the PC speaker recorded by the "wav" back-end.
#include "tests/support/guest_run.h"
#include "tests/support/wav_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using ::testing::HasSubstr;

// Sets variables for the programs this test starts, and clears them after.
struct Env {
    std::vector<std::string> names;
    void set(const char *n, const std::string &v)
    {
        setenv(n, v.c_str(), 1);
        names.push_back(n);
    }
    void unset(const char *n)
    {
        unsetenv(n);
    }
    ~Env()
    {
        for (const std::string &n : names)
            unsetenv(n.c_str());
    }
};

std::string tones_guest()
{
    return std::string(VEXA_GUEST_DIR) + "/pcspk_tones.bin";
}

std::vector<std::string> speaker_args(const std::vector<std::string> &extra = {})
{
    std::vector<std::string> a = {"-kernel", tones_guest(), "-m", "64", "-nographic",
                                  "-monitor", "none", "-serial", "none", "-soundhw", "pcspk"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

TEST(AudioCli, AudioHelpListsEveryDriverAndShowsSetVariables)
{
    Env env;
    env.unset("VEXA_AUDIO_DRV");
    env.set("VEXA_FMOD_FREQ", "22050");
    env.set("VEXA_AUDIO_TIMER_PERIOD", "100");
    RunResult r = run_program(program_path("vexa-pc32"), {"-audio-help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, read_file(std::string(VEXA_SOURCE_DIR) + "/tests/cli/audio_help.golden"));
    EXPECT_EQ(r.err, "");
    // The driver variable shows what it holds.
    env.set("VEXA_AUDIO_DRV", "wav");
    r = run_program(program_path("vexa-pc64"), {"-audio-help"});
    EXPECT_THAT(r.out, HasSubstr("\n  VEXA_AUDIO_DRV: string, current = wav\n"));
}

TEST(AudioCli, WithoutADriverNamedTheChoiceEndsInNone)
{
    Env env;
    env.unset("VEXA_AUDIO_DRV");
    env.set("SDL_AUDIODRIVER", "bogus");
    RunResult r = run_program(program_path("vexa-pc64"), speaker_args(), 60.0);
    EXPECT_EQ(r.status, 0);
    // The back-ends tried on the way (and the host libraries under them) stay
    // quiet; the silent choice is named once.
    EXPECT_EQ(r.err, "audio: no host audio output could start: using `none' (no sound is played; "
                     "see -audio-help)\n");
}

TEST(AudioCli, AnUnknownDriverIsReportedAndSkipped)
{
    Env env;
    env.set("VEXA_AUDIO_DRV", "foo");
    RunResult r = run_program(program_path("vexa-pc32"), speaker_args(), 60.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("audio: Unknown audio driver `foo'\n"
                                 "audio: Run with -audio-help to list available drivers\n"));
}

TEST(AudioCli, APciCardOnTheIsaMachineIsNotCreated)
{
    Env env;
    env.set("VEXA_AUDIO_DRV", "foo");   // would be reported if the core started
    std::vector<std::string> a = {"-M", "isapc", "-kernel", tones_guest(), "-m", "64",
                                  "-nographic", "-monitor", "none", "-serial", "none",
                                  "-soundhw", "ac97"};
    RunResult r = run_program(program_path("vexa-pc64"), a, 60.0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// Two devices that want the same ports at start-up: both named, exit 1, no
// core dump; without the NIC the same card starts.
TEST(AudioCli, CardsWhosePortsAreTakenEndTheStartUp)
{
    const char gus_vs_nic[] =
        "vexa: I/O port 0x300 is wanted by two devices: sound card 'gus' and network card 'ne2k_isa'\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{"-M", "isapc", "-soundhw", "gus"}, 1, gus_vs_nic},
        {{"-M", "isapc", "-soundhw", "all"}, 1, gus_vs_nic},
        {{"-M", "isapc", "-net", "nic,model=ne2k_isa", "-net", "user", "-soundhw", "sb16,gus"}, 1, gus_vs_nic},
        {{"-M", "isapc", "-net", "none", "-soundhw", "all"}, 0, ""},
        {{"-soundhw", "all"}, 0, ""},
    };
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(prog) + " " + ::testing::PrintToString(c.args));
            Env env;
            env.set("VEXA_AUDIO_DRV", "none");
            std::vector<std::string> a = {"-kernel", tones_guest(), "-m", "64", "-nographic",
                                          "-monitor", "none", "-serial", "none"};
            a.insert(a.end(), c.args.begin(), c.args.end());
            RunResult r = run_program(program_path(prog), a, 60.0);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// Both tones at their frequency, back to back, in a finished file.
void expect_two_tones(const std::string &wav, double min_seconds)
{
    WavTones t = wav_tones(wav);
    ASSERT_NO_FATAL_FAILURE(expect_speaker_tones(t, min_seconds));
    SCOPED_TRACE(t.report);
    double secs0 = t.tones[0].secs, secs1 = t.tones[1].secs;
    // Silence between and around the tones is not written.
    EXPECT_NEAR(secs0 + secs1, (double)t.samples / (double)t.rate, 0.05 * (secs0 + secs1));
}

TEST(AudioCli, TheSpeakerPlaysIntoAWavFileOnBothPrograms)
{
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        SCOPED_TRACE(prog);
        Env env;
        std::string wav = make_temp_dir() + "/spk.wav";
        env.set("VEXA_AUDIO_DRV", "wav");
        env.set("VEXA_WAV_PATH", wav);
        RunResult r = run_program(program_path(prog), speaker_args(), 60.0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_two_tones(wav, 0.15);   // 0.2 s of edges; a busy host may lose the last mixing period
    }
}

// S16 stereo frames from the first non-silent one on.
std::vector<int16_t> from_first_sound(const std::string &d, size_t skip)
{
    std::vector<int16_t> v((d.size() - std::min(skip, d.size())) / 2);
    memcpy(v.data(), d.data() + skip, v.size() * 2);
    size_t i = 0;
    while (i + 1 < v.size() && !v[i] && !v[i + 1])
        i += 2;
    return std::vector<int16_t>(v.begin() + (long)i, v.end());
}

// The tones wav_tones.py finds in a raw S16 stereo 44.1 kHz recording.
std::vector<double> raw_tone_freqs(const std::string &raw)
{
    std::string d = read_file(raw);
    auto le = [](std::string &h, uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            h += (char)(v >> (8 * i));
    };
    std::string h = "RIFF";
    le(h, 36 + (uint32_t)d.size(), 4);
    h += "WAVEfmt ";
    le(h, 16, 4), le(h, 1, 2), le(h, 2, 2), le(h, 44100, 4), le(h, 176400, 4), le(h, 4, 2), le(h, 16, 2);
    h += "data";
    le(h, (uint32_t)d.size(), 4);
    std::string wav = raw + ".wav";
    std::ofstream(wav, std::ios::binary) << h << d;
    std::vector<double> f;
    for (const Tone &t : wav_tones(wav).tones)
        f.push_back(t.freq);
    return f;
}

// Each stand-in device, and SDL's disk writer, hears the first tone sample for
// sample as the WAV back-end wrote it.
TEST(AudioCli, EveryBackEndPlaysTheFirstToneAsTheWavFileHasIt)
{
    std::string dir = make_temp_dir();
    std::vector<int16_t> ref;
    {
        Env env;
        env.set("VEXA_AUDIO_DRV", "wav");
        env.set("VEXA_WAV_PATH", dir + "/ref.wav");
        RunResult r = run_program(program_path("vexa-pc64"), speaker_args(), 60.0);
        ASSERT_EQ(r.status, 0) << r.err;
        ref = from_first_sound(read_file(dir + "/ref.wav"), 44);
    }
    const size_t tone = 6615 * 2;   // 0.15 s of the first tone's 0.2 s
    ASSERT_GE(ref.size(), tone);
    struct Case {
        const char *drv, *file_var;
    } cases[] = {{"sdl", "SDL_DISKAUDIOFILE"},
                 {"dsound", "VEXA_HOST_DSOUND_OUT"},
                 {"fmod", "VEXA_HOST_FMOD_OUT"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.drv);
        Env env;
        std::string raw = dir + "/" + k.drv + ".raw";
        env.set("VEXA_AUDIO_DRV", k.drv);
        env.set(k.file_var, raw);
        env.set("SDL_AUDIODRIVER", "disk");
        env.set("SDL_DISKAUDIODELAY", "23");   // one 1024-frame buffer
        // The stand-ins play in real time: a ring of 0.37 s rides out a loaded
        // host. FMOD's writes are heard a ring later, so its ring stays short
        // enough for the tone to be heard before power-off.
        env.set("VEXA_DSOUND_BUFSIZE_OUT", "65536");
        RunResult r = run_program(program_path("vexa-pc64"), speaker_args(), 60.0);
        ASSERT_EQ(r.status, 0) << r.err;
        if (strcmp(k.drv, "sdl"))
            EXPECT_EQ(r.err, "");   // SDL's disk writer announces itself
        else
            EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Could not init")));
        std::vector<int16_t> got = from_first_sound(read_file(raw), 0);
        ASSERT_GE(got.size(), tone);
        size_t bad = 0;
        while (bad < tone && got[bad] == ref[bad])
            bad++;
        EXPECT_EQ(bad, tone) << "first difference at frame " << bad / 2;
        if (!strcmp(k.drv, "sdl")) {
            std::vector<double> f = raw_tone_freqs(raw);
            ASSERT_GE(f.size(), 2u);
            EXPECT_NEAR(f[1], 1193182.0 / 1193, 1193182.0 / 1193 / 100);
        }
    }
}

// Peak of the left channel over each 10 ms of a 44.1 kHz S16 stereo file.
std::vector<int> peaks_per_10ms(const std::string &wav)
{
    std::string d = read_file(wav);
    std::vector<int> peaks;
    for (size_t i = 44; i + 4 <= d.size(); i += 4) {
        if ((i - 44) / 4 % 441 == 0)
            peaks.push_back(0);
        int16_t v;
        memcpy(&v, d.data() + i, 2);
        peaks.back() = std::max(peaks.back(), std::abs((int)v));
    }
    return peaks;
}

TEST(AudioCli, AnAdlibIsDetectedAndPlaysItsPatchOnBothPrograms)
{
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        SCOPED_TRACE(prog);
        Env env;
        std::string dir = make_temp_dir();
        std::string wav = dir + "/adlib.wav", serial = dir + "/serial.txt";
        env.set("VEXA_AUDIO_DRV", "wav");
        env.set("VEXA_WAV_PATH", wav);
        RunResult r = run_program(program_path(prog),
                                  {"-kernel", std::string(VEXA_GUEST_DIR) + "/adlib_tone.bin", "-m",
                                   "64", "-nographic", "-monitor", "none", "-serial",
                                   "file:" + serial, "-soundhw", "adlib"},
                                  60.0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(serial), "status=00 timer=C0 alias=C0\n");

        WavTones t = wav_tones(wav);
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_TRUE(t.header_ok) << t.report;
        ASSERT_FALSE(t.tones.empty()) << t.report;
        double f = t.tones[0].freq, secs = t.tones[0].secs;
        EXPECT_NEAR(f, 49716.0 * 580 / 65536, 4.4);   // 440 Hz
        EXPECT_GT(secs, 0.45);

        // Rising at key-on, full while held, decaying after key-off.
        std::vector<int> p = peaks_per_10ms(wav);
        ASSERT_GT(p.size(), 30u);
        int top = *std::max_element(p.begin(), p.end());
        EXPECT_GT(top, 4000);
        size_t first_loud = std::find_if(p.begin(), p.end(), [&](int v) { return v >= top; }) - p.begin();
        EXPECT_LE(first_loud, 2u);
        std::string d = read_file(wav);
        int start_peak = 0;
        for (size_t i = 44; i < 44 + 4 * 40 && i + 2 <= d.size(); i += 4) {
            int16_t v;
            memcpy(&v, d.data() + i, 2);
            start_peak = std::max(start_peak, std::abs((int)v));
        }
        EXPECT_LT(start_peak, top / 2);
        size_t last_loud = p.size() - 1;
        while (last_loud > 0 && p[last_loud] < top)
            last_loud--;
        bool fading = false;
        for (size_t i = last_loud + 1; i < p.size(); i++) {
            EXPECT_LE(p[i], p[i - 1]) << i;
            fading |= p[i] > top / 10 && p[i] < top * 9 / 10;
        }
        EXPECT_TRUE(fading) << "no decay after key-off";
        EXPECT_LT(p.back(), top / 4);
    }
}

} // namespace
