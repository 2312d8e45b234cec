// Debian's 686 kernel drives the SB16 with its own snd-sb16 and ALSA's aplay
// plays the test's noise (the WAV back-end's file must hold it sample-exact)
// and a sine; snd-adlib finds the AdLib by its timers.
#include "tests/support/guest_run.h"
#include "tests/support/wav_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

// Boots the 686 kernel with the SB16 initramfs; the serial text and the file.
void boot(const std::string &prog, const std::string &card, const std::string &append,
          std::string *out, std::string *wav_path, const std::string &dir)
{
    std::string kernel = guest_file("vmlinuz-pc32"), initrd = guest_file("initrd-sb16-pc32.img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = dir + "/serial.txt";
    *wav_path = dir + "/card.wav";
    setenv("VEXA_AUDIO_DRV", "wav", 1);
    setenv("VEXA_WAV_PATH", wav_path->c_str(), 1);
    RunResult r = run_program("/usr/bin/taskset",
                              on_some_cpu(program_path(prog),
                                          {"-kernel", kernel, "-initrd", initrd, "-append",
                                           "console=ttyS0 quiet" + append, "-nographic", "-serial",
                                           "file:" + serial, "-monitor", "none", "-soundhw", card},
                                          3),
                              300.0);
    unsetenv("VEXA_AUDIO_DRV");
    unsetenv("VEXA_WAV_PATH");
    *out = read_file(serial);
    EXPECT_EQ(r.status, 0) << r.err;
}

void play_noise(const std::string &prog)
{
    std::string dir = make_temp_dir(), out, wav;
    boot(prog, "sb16", "", &out, &wav, dir);
    ASSERT_THAT(out, HasSubstr("vexa: aplay done")) << out;
    EXPECT_THAT(out, HasSubstr("Sound Blaster 16 at 0x220, irq 5, dma 1&5"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("underrun")));

    RunResult g = run_program("/usr/bin/python3",
                              {std::string(VEXA_SOURCE_DIR) + "/tests/cli/sound_files.py", dir});
    ASSERT_EQ(g.status, 0) << g.err;
    std::string noise = read_file(dir + "/noise-s16-stereo-44100.raw");
    size_t at = 0;
    ASSERT_NO_FATAL_FAILURE(expect_sample_exact(wav, noise, &at));
    EXPECT_EQ(read_file(wav).find_first_not_of('\0', 44), 44 + at);   // nothing but silence before it

    // Then the 1 kHz S8 sine at 11025 Hz, resampled to the file's 44100.
    WavTones tones = wav_tones(wav);
    ASSERT_EQ(tones.status, 0) << tones.err;
    EXPECT_TRUE(tones.header_ok) << tones.report;
    double f = 0, secs = 0;
    for (const Tone &t : tones.tones)
        if (t.secs > secs)
            f = t.freq, secs = t.secs;
    EXPECT_NEAR(f, 1000.0, 10.0) << tones.report;
    EXPECT_NEAR(secs, 2.0, 0.1) << tones.report;
}

} // namespace

TEST(LinuxAdlib, TheKernelsTimerDetectionFindsTheChip)
{
    std::string dir = make_temp_dir(), out, wav;
    boot("vexa-pc32", "adlib", " vexa.test=adlib", &out, &wav, dir);
    EXPECT_THAT(out, HasSubstr("vexa: snd-adlib loaded")) << out;
    EXPECT_THAT(out, HasSubstr("AdLib FM at 0x388"));
}

TEST(LinuxSb16, Pc32PlaysNoiseSampleExactThenASine)
{
    play_noise("vexa-pc32");
}

TEST(LinuxSb16, Pc64RunsThe686KernelToo)
{
    play_noise("vexa-pc64");
}
