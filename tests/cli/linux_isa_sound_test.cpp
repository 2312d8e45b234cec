// Debian's 686 kernel drives the CS4231A with snd-cs4231 and the GUS with
// snd-gusclassic; ALSA's aplay plays the test's sounds into the WAV back-end.
// The guest waits after its marker: SIGTERM ends the run and the exit
// handler finishes the file.
#include "tests/support/guest_run.h"
#include "tests/support/wav_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using ::testing::HasSubstr;

// Boots with -soundhw card and vexa.test=test until the marker shows on the
// console (at most 120 s), with the WAV settings env; the console text. The
// WAV file is dir/card.wav.
std::string boot_until_marker(const std::string &card, const std::string &test,
                              const std::vector<std::string> &extra, const std::string &dir,
                              const std::vector<std::pair<std::string, std::string>> &env = {})
{
    std::string kernel = guest_file("vmlinuz-pc32"), initrd = guest_file("initrd-isa-sound-pc32.img");
    EXPECT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = dir + "/serial.txt", wav = dir + "/card.wav";
    std::vector<std::string> args = {program_path("vexa-pc32"), "-kernel", kernel, "-initrd",
                                     initrd, "-append", "console=ttyS0 quiet vexa.test=" + test,
                                     "-nographic", "-serial", "file:" + serial, "-monitor",
                                     "none", "-soundhw", card};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    setenv("VEXA_AUDIO_DRV", "wav", 1);
    setenv("VEXA_WAV_PATH", wav.c_str(), 1);
    for (auto &e : env)
        setenv(e.first.c_str(), e.second.c_str(), 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    unsetenv("VEXA_AUDIO_DRV");
    unsetenv("VEXA_WAV_PATH");
    for (auto &e : env)
        unsetenv(e.first.c_str());
    EXPECT_EQ(rc, 0);
    if (rc)
        return "";
    std::string out;
    for (int i = 0; i < 1200; i++) {
        out = read_file(serial);
        if (out.find("vexa: aplay done") != std::string::npos)
            break;
        usleep(100000);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return out;
}

std::string sound(const std::string &dir, const std::string &name)
{
    RunResult g = run_program("/usr/bin/python3",
                              {std::string(VEXA_SOURCE_DIR) + "/tests/cli/sound_files.py", dir});
    EXPECT_EQ(g.status, 0) << g.err;
    return read_file(dir + "/" + name);
}

// The runs of at least half a second on one channel, in order.
std::vector<Tone> tones(const std::string &wav, int channel)
{
    WavTones t = wav_tones(wav, channel);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(t.header_ok) << t.report;
    std::vector<Tone> out;
    for (const Tone &tone : t.tones)
        if (tone.secs > 0.5)
            out.push_back(tone);
    return out;
}
} // namespace

TEST(LinuxCs4231a, Pc32PlaysS16NoiseSampleExact)
{
    std::string dir = make_temp_dir();
    std::string out = boot_until_marker("cs4231a", "cs4231a", {"-no-acpi"}, dir);
    ASSERT_THAT(out, HasSubstr("vexa: aplay done")) << out;
    EXPECT_THAT(out, HasSubstr("at 0x534, irq 9, dma 3"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("error"))) << out;

    std::string noise = sound(dir, "noise-s16-stereo-44100.raw");
    size_t at = 0;
    expect_sample_exact(dir + "/card.wav", noise, &at);
}

// The laws' codes come out as their G.711 expansion, each one sample-exact
// run on the left channel (Python's audioop expands them on the host). A
// stereo file: a mono one holds both channels summed.
TEST(LinuxCs4231a, Pc32PlaysMuLawAndALawAsTheirExpansion)
{
    std::string dir = make_temp_dir();
    std::string out = boot_until_marker(
        "cs4231a", "cs4231a-laws", {"-no-acpi"}, dir,
        {{"VEXA_WAV_FREQUENCY", "8000"}, {"VEXA_WAV_DAC_FIXED_CHANNELS", "2"}});
    ASSERT_THAT(out, HasSubstr("vexa: aplay done")) << out;
    sound(dir, "codes-mono-8000.raw");
    RunResult x = run_program(
        "/usr/bin/python3",
        {"-W", "ignore", "-c",
         "import audioop,sys;c=open(sys.argv[1],'rb').read();"
         "open(sys.argv[2],'wb').write(audioop.ulaw2lin(c,2));"
         "open(sys.argv[3],'wb').write(audioop.alaw2lin(c,2))",
         dir + "/codes-mono-8000.raw", dir + "/mu.raw", dir + "/a.raw"});
    ASSERT_EQ(x.status, 0) << x.err;
    std::string wav = read_file(dir + "/card.wav"), data;
    for (size_t i = 44; i + 4 <= wav.size(); i += 4)
        data += wav.substr(i, 2);
    size_t at = 0;
    for (const char *name : {"mu.raw", "a.raw"}) {
        std::string want = read_file(dir + "/" + name);
        ASSERT_EQ(want.size(), 16000u);
        at = data.find(want.substr(0, 2048), at);
        ASSERT_NE(at, std::string::npos) << name << ": its start is not in the file";
        EXPECT_EQ(data.compare(at, want.size(), want), 0) << name << ": not one sample-exact run";
        at += want.size();
    }
}

TEST(LinuxGus, Pc32PlaysASineAtItsPitchAndKeepsEachSide)
{
    std::string dir = make_temp_dir();
    std::string out = boot_until_marker("gus", "gus", {"-parallel", "none"}, dir);
    ASSERT_THAT(out, HasSubstr("vexa: aplay done")) << out;
    EXPECT_THAT(out, HasSubstr("Gravis UltraSound Classic (2.4) at 0x240, irq 7, dma 3"));

    // The sine on the left (Linux pans its left voice to 1), then the pair:
    // 500 Hz stays left and 1500 Hz right.
    std::vector<Tone> left = tones(dir + "/card.wav", 0), right = tones(dir + "/card.wav", 1);
    ASSERT_GE(left.size(), 2u);
    EXPECT_NEAR(left[0].freq, 1000.0, 20.0);   // the GF1 resamples by its step
    EXPECT_NEAR(left[0].secs, 2.0, 0.1);
    EXPECT_NEAR(left[1].freq, 500.0, 10.0);
    EXPECT_NEAR(left[1].secs, 2.0, 0.1);
    ASSERT_GE(right.size(), 2u);
    EXPECT_NEAR(right[1].freq, 1500.0, 30.0);
    EXPECT_NEAR(right[1].secs, 2.0, 0.1);
}
