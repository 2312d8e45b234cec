// Debian's kernels drive the PC speaker with their own pcspkr driver (tones
// in PIT mode 3): two one-second tones recorded by the "wav" back-end.
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sched.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

std::string guest_file(const std::string &name)
{
    return std::string(VEXA_SOURCE_DIR) + "/.deps/guest/" + name;
}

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
    int cpu = cpus[(size_t)getpid() % cpus.size()];
    args.insert(args.begin(), {"-c", std::to_string(cpu), prog});
    return args;
}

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

    RunResult a = run_program("/usr/bin/python3",
                              {std::string(VEXA_SOURCE_DIR) + "/tests/cli/wav_tones.py", wav});
    ASSERT_EQ(a.status, 0) << a.err;
    SCOPED_TRACE(a.out);
    EXPECT_THAT(a.out, HasSubstr("header ok"));
    std::istringstream in(a.out);
    std::string word2;
    std::vector<double> freq, secs;
    long samples = 0, rate = 0;
    while (in >> word2) {
        if (word2 == "tone") {
            double f, s;
            in >> f >> s;
            freq.push_back(f);
            secs.push_back(s);
        } else if (word2 == "samples") {
            in >> samples >> word2 >> rate;
        }
    }
    ASSERT_EQ(freq.size(), 2u);
    // The kernel's counts: 1193182 / 440 = 2711 and 1193182 / 1000 = 1193.
    EXPECT_NEAR(freq[0], 1193182.0 / 2711, 1193182.0 / 2711 / 100);
    EXPECT_NEAR(freq[1], 1193182.0 / 1193, 1193182.0 / 1193 / 100);
    // Each tone lasts the virtual time the guest kept it on: a second of
    // sleep and the few shell steps around it.
    SCOPED_TRACE(out.substr(at, 60));
    EXPECT_GE(secs[0], 0.95);
    EXPECT_GE(secs[1], 0.95);
    EXPECT_NEAR(secs[0], t1 - t0, 0.05 * (t1 - t0));
    EXPECT_NEAR(secs[1], t2 - t1, 0.05 * (t2 - t1));
    EXPECT_NEAR(secs[0] + secs[1], (double)samples / (double)rate, 0.1);   // back to back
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
