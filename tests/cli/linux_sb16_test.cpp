// Debian's 686 kernel drives the SB16 with its own snd-sb16 and ALSA's aplay
// plays the test's noise (the WAV back-end's file must hold it sample-exact)
// and a sine; snd-adlib finds the AdLib by its timers.
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Every instance pins itself to the first CPU it may use, so parallel guests
// would share one core: this one starts on a CPU of its own choosing.
std::vector<std::string> on_some_cpu(const std::string &prog, std::vector<std::string> args)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &set))
                cpus.push_back(i);
    if (cpus.empty())
        return args;
    int cpu = cpus[(size_t)(getpid() + 3) % cpus.size()];
    args.insert(args.begin(), {"-c", std::to_string(cpu), prog});
    return args;
}

// Boots the 686 kernel with the SB16 initramfs; the serial text and the file.
void boot(const std::string &prog, const std::string &card, const std::string &append,
          std::string *out, std::string *wav_path, const std::string &dir)
{
    std::string guest = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/";
    std::string kernel = guest + "vmlinuz-pc32", initrd = guest + "initrd-sb16-pc32.img";
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = dir + "/serial.txt";
    *wav_path = dir + "/card.wav";
    setenv("VEXA_AUDIO_DRV", "wav", 1);
    setenv("VEXA_WAV_PATH", wav_path->c_str(), 1);
    RunResult r = run_program("/usr/bin/taskset",
                              on_some_cpu(program_path(prog),
                                          {"-kernel", kernel, "-initrd", initrd, "-append",
                                           "console=ttyS0 quiet" + append, "-nographic", "-serial",
                                           "file:" + serial, "-monitor", "none", "-soundhw", card}),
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
    std::string w = read_file(wav);
    ASSERT_GT(w.size(), 44u + noise.size());
    std::string data = w.substr(44);
    size_t at = data.find(noise.substr(0, 4096));
    ASSERT_NE(at, std::string::npos) << "the noise's start is not in the file";
    EXPECT_EQ(data.compare(at, noise.size(), noise), 0) << "not one sample-exact run";
    EXPECT_EQ(data.find_first_not_of('\0'), at);   // nothing but silence before it

    // Then the 1 kHz S8 sine at 11025 Hz, resampled to the file's 44100.
    RunResult a = run_program("/usr/bin/python3",
                              {std::string(VEXA_SOURCE_DIR) + "/tests/cli/wav_tones.py", wav});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_THAT(a.out, HasSubstr("header ok"));
    double f = 0, secs = 0;
    std::istringstream in(a.out);
    std::string line;
    while (std::getline(in, line)) {
        double lf, ls;
        if (sscanf(line.c_str(), "tone %lf %lf", &lf, &ls) == 2 && ls > secs)
            f = lf, secs = ls;
    }
    EXPECT_NEAR(f, 1000.0, 10.0) << a.out;
    EXPECT_NEAR(secs, 2.0, 0.1) << a.out;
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
