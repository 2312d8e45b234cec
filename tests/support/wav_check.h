// What the sound tests check in the files of the "wav" back-end: the tones
// tests/cli/wav_tones.py finds, and a recording that must hold a known sound
// sample for sample.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct Tone {
    double freq, secs;
};

// The script's report on one file: both RIFF lengths matching it, its sample
// count and rate, and each run of equal periods, in order.
struct WavTones {
    int status = -1;      // the script's exit status
    std::string err;      // its standard error
    std::string report;   // its whole output, for failure messages
    bool header_ok = false;
    long samples = 0, rate = 0;
    std::vector<Tone> tones;
};

// CHANNEL < 0 is the script's default, the first one.
WavTones wav_tones(const std::string &wav, int channel = -1);

// The speaker guests' two tones, the PIT counts 2711 (440 Hz) and then 1193
// (1000 Hz), each lasting at least MIN_SECS, in a file with a sound header.
void expect_speaker_tones(const WavTones &t, double min_secs);

// NOISE (raw sample bytes) appears in the data of the 44-byte-header WAV file
// at WAV as one unbroken run; *AT is its offset in the data.
void expect_sample_exact(const std::string &wav, const std::string &noise, size_t *at);
