#!/usr/bin/env python3
"""Measures the tones of a 16-bit WAV file: wav_phase.py FILE CHANNEL

Finds the rising zero crossings of the channel to a fraction of a sample and
splits them into runs of about equal periods. For every run of at least half
a second it prints "tone PITCH_HZ SECONDS STEP": the pitch of the straight
line fitted through the crossings, and the largest distance in samples of a
crossing from that line, which a slip or a repeat in the stream raises.
"""
import struct
import sys
import wave


def main():
    path, channel = sys.argv[1], int(sys.argv[2])
    w = wave.open(path, "rb")
    rate, width, ch = w.getframerate(), w.getsampwidth(), w.getnchannels()
    if width != 2:
        sys.exit("16-bit files only")
    frames = w.readframes(w.getnframes())
    vals = [struct.unpack_from("<h", frames, i)[0] for i in range(2 * channel, len(frames), 2 * ch)]
    rises = [i - 1 + vals[i - 1] / (vals[i - 1] - vals[i])
             for i in range(1, len(vals)) if vals[i - 1] < 0 <= vals[i]]
    runs = [[rises[0]]] if rises else []
    for a, b in zip(rises, rises[1:]):
        run = runs[-1]
        period = (run[-1] - run[0]) / (len(run) - 1) if len(run) > 1 else b - a
        if abs((b - a) - period) <= 0.05 * period + 2:
            run.append(b)
        else:
            runs.append([b])
    for run in runs:
        n = len(run)
        if n < 3 or run[-1] - run[0] < rate / 2:
            continue
        mean_k, mean_t = (n - 1) / 2, sum(run) / n
        slope = sum((k - mean_k) * (t - mean_t) for k, t in enumerate(run)) / \
            sum((k - mean_k) ** 2 for k in range(n))
        step = max(abs(t - (mean_t + (k - mean_k) * slope)) for k, t in enumerate(run))
        print("tone %.3f %.3f %.3f" % (rate / slope, (run[-1] - run[0]) / rate, step))


if __name__ == "__main__":
    main()
