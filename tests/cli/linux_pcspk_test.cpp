// Debian's kernels drive the PC speaker with their own pcspkr driver (tones
// in PIT mode 3): two one-second tones recorded by the "wav" back-end.
#include "tests/support/guest_run.h"
#include "tests/support/wav_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

void play_tones(const std::string &prog, const std::string &word)
{
    std::string kernel = guest_file("vmlinuz-" + word);
    std::string initrd = guest_file("initrd-pcspk-" + word + ".img");
    ASSERT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string dir = make_temp_dir();
    std::string serial = dir + "/serial.txt", wav = dir + "/tones.wav";
    setenv("VEXA_AUDIO_DRV", "wav", 1);
    setenv("VEXA_WAV_PATH", wav.c_str(), 1);
    RunResult r = run_program("/usr/bin/taskset",
                              on_some_cpu(program_path(prog),
                                          {"-kernel", kernel, "-initrd", initrd, "-append",
                                           "console=ttyS0 quiet", "-nographic", "-serial",
                                           "file:" + serial, "-monitor", "none", "-soundhw",
                                           "pcspk"}),
                              300.0);
    unsetenv("VEXA_AUDIO_DRV");
    unsetenv("VEXA_WAV_PATH");
    std::string out = read_file(serial);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: tones done")) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_THAT(out, HasSubstr("vexa: speaker at /dev/input/event"));
    // The guest's own clock around each tone.
    double t0 = 0, t1 = 0, t2 = 0;
    size_t at = out.find("vexa: tone times ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(sscanf(out.c_str() + at, "vexa: tone times %lf %lf %lf", &t0, &t1, &t2), 3);

    WavTones tones = wav_tones(wav);
    SCOPED_TRACE(tones.report);
    // The kernel's counts: 1193182 / 440 = 2711 and 1193182 / 1000 = 1193.
    ASSERT_NO_FATAL_FAILURE(expect_speaker_tones(tones, 0.95));
    // Each tone lasts the virtual time the guest kept it on: a second of
    // sleep and the few shell steps around it.
    SCOPED_TRACE(out.substr(at, 60));
    double secs0 = tones.tones[0].secs, secs1 = tones.tones[1].secs;
    EXPECT_NEAR(secs0, t1 - t0, 0.05 * (t1 - t0));
    EXPECT_NEAR(secs1, t2 - t1, 0.05 * (t2 - t1));
    EXPECT_NEAR(secs0 + secs1, (double)tones.samples / (double)tones.rate, 0.1);   // back to back
}

} // namespace

TEST(LinuxPcSpeaker, Pc64PlaysTheKernelsTones)
{
    play_tones("vexa-pc64", "pc64");
}

TEST(LinuxPcSpeaker, Pc32PlaysTheKernelsTones)
{
    play_tones("vexa-pc32", "pc32");
}
