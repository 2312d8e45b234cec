// Debian's 686 kernel drives the ES1370 with snd-ens1370 and the AC97 with
// snd-intel8x0; ALSA's aplay plays the test's noise, which the WAV back-end's
// file must hold sample-exact, and the card's interrupt count grows.
#include "tests/support/guest_run.h"
#include "tests/support/wav_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

// The 686 kernel with the SB16 initramfs on PROG with -soundhw CARD and
// APPEND on its command line, on a CPU of its own (parallel guests would
// share the first): COM1's text in *OUT.
void boot_card(const std::string &prog, const std::string &card, const std::string &append,
               const std::string &dir, std::string *out, RunResult *r)
{
    std::string kernel = guest_file("vmlinuz-pc32"), initrd = guest_file("initrd-sb16-pc32.img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = dir + "/serial.txt";
    *r = run_program("/usr/bin/taskset",
                     on_some_cpu(program_path(prog),
                                 {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet " + append,
                                  "-nographic", "-serial", "file:" + serial, "-monitor", "none", "-soundhw", card},
                                 5),
                     300.0);
    *out = read_file(serial);
}

// The interrupt counts of the card's /proc/interrupts lines, in order.
std::vector<long> irq_counts(const std::string &out, const std::string &driver)
{
    std::vector<long> counts;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        long irq, n;
        if (line.find(driver) != std::string::npos && sscanf(line.c_str(), " %ld: %ld", &irq, &n) == 2)
            counts.push_back(n);
    }
    return counts;
}

struct CardCase {
    const char *prog, *card, *pci_id, *driver;
};

void PrintTo(const CardCase &c, std::ostream *os) { *os << c.prog << " " << c.card; }

class LinuxPciSound : public ::testing::TestWithParam<CardCase> {};

TEST_P(LinuxPciSound, AplayNoiseArrivesSampleExact)
{
    const CardCase &c = GetParam();
    std::string dir = make_temp_dir(), wav = dir + "/card.wav", out;
    RunResult r;
    setenv("VEXA_AUDIO_DRV", "wav", 1);
    setenv("VEXA_WAV_PATH", wav.c_str(), 1);
    boot_card(c.prog, c.card, std::string("vexa.test=") + c.card, dir, &out, &r);
    unsetenv("VEXA_AUDIO_DRV");
    unsetenv("VEXA_WAV_PATH");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: aplay done")) << out;
    EXPECT_THAT(out, HasSubstr(std::string("PCI_ID=") + c.pci_id));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("underrun")));
    std::vector<long> irqs = irq_counts(out, c.driver);
    ASSERT_EQ(irqs.size(), 2u) << out;
    EXPECT_GE(irqs[1] - irqs[0], 10) << out;   // 2 s of periods

    RunResult g = run_program("/usr/bin/python3", {std::string(VEXA_SOURCE_DIR) + "/tests/cli/sound_files.py", dir});
    ASSERT_EQ(g.status, 0) << g.err;
    std::string noise = read_file(dir + "/noise-s16-stereo-44100.raw");
    size_t at = 0;
    ASSERT_NO_FATAL_FAILURE(expect_sample_exact(wav, noise, &at));
    EXPECT_EQ(read_file(wav).find_first_not_of('\0', 44), 44 + at);
}

// DAC1 with U8 stereo at 22050 Hz into a file of that format.
TEST(LinuxPciSoundDac1, U8NoiseArrivesSampleExact)
{
    std::string dir = make_temp_dir(), wav = dir + "/card.wav", out;
    RunResult r;
    setenv("VEXA_AUDIO_DRV", "wav", 1);
    setenv("VEXA_WAV_PATH", wav.c_str(), 1);
    setenv("VEXA_WAV_FREQUENCY", "22050", 1);
    setenv("VEXA_WAV_FORMAT", "U8", 1);
    boot_card("vexa-pc32", "es1370", "vexa.test=es1370 vexa.dac1", dir, &out, &r);
    for (const char *n : {"VEXA_AUDIO_DRV", "VEXA_WAV_PATH", "VEXA_WAV_FREQUENCY", "VEXA_WAV_FORMAT"})
        unsetenv(n);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: aplay done"));
    RunResult g = run_program("/usr/bin/python3", {std::string(VEXA_SOURCE_DIR) + "/tests/cli/sound_files.py", dir});
    ASSERT_EQ(g.status, 0) << g.err;
    std::string noise = read_file(dir + "/noise-u8-stereo-22050.raw");
    size_t at = 0;
    expect_sample_exact(wav, noise, &at);
}

// With "none" the capture channel yields silence at the virtual clock's pace.
class LinuxPciSoundRecord : public ::testing::TestWithParam<const char *> {};

TEST_P(LinuxPciSoundRecord, ArecordGetsTwoSecondsOfZerosInTwoVirtualSeconds)
{
    const char *card = GetParam();
    {
        std::string dir = make_temp_dir(), out;
        RunResult r;
        setenv("VEXA_AUDIO_DRV", "none", 1);
        boot_card("vexa-pc32", card, std::string("vexa.record vexa.test=") + card, dir, &out, &r);
        unsetenv("VEXA_AUDIO_DRV");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(r.status, 0) << r.err;
        size_t at = out.find("vexa: recorded ");
        ASSERT_NE(at, std::string::npos) << out;
        long bytes = -1, nonzero = -1;
        double t0 = 0, t1 = 0;
        ASSERT_EQ(sscanf(out.c_str() + at, "vexa: recorded %ld bytes, %ld not zero, from %lf to %lf", &bytes,
                         &nonzero, &t0, &t1),
                  4)
            << out;
        EXPECT_EQ(bytes, 2 * 44100 * 4);
        EXPECT_EQ(nonzero, 0);
        // Guest uptime around the whole arecord run, its start-up included
        // (which a busy host stretches): two seconds of zeros, not much more.
        EXPECT_GE(t1 - t0, 1.8);
        EXPECT_LE(t1 - t0, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, LinuxPciSoundRecord, ::testing::Values("es1370", "ac97"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

INSTANTIATE_TEST_SUITE_P(Cards, LinuxPciSound,
                         ::testing::Values(CardCase{"vexa-pc32", "es1370", "1274:5000", "snd_ens1370"},
                                           CardCase{"vexa-pc32", "ac97", "8086:2415", "snd_intel8x0"},
                                           CardCase{"vexa-pc64", "es1370", "1274:5000", "snd_ens1370"},
                                           CardCase{"vexa-pc64", "ac97", "8086:2415", "snd_intel8x0"}),
                         [](const ::testing::TestParamInfo<CardCase> &i) {
                             return std::string(i.param.prog + 5) + "_" + i.param.card;
                         });

} // namespace
