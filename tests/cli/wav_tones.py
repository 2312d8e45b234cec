#!/usr/bin/env python3
"""Reports the tones of a WAV file: wav_tones.py FILE [CHANNEL]

Prints the header check ("header ok" when both RIFF lengths match the file)
and one line "tone FREQ_HZ SECONDS" per run of equal periods between rising
zero crossings of the channel (default 0, the first).
"""
import struct
import sys
import wave


def main():
    path = sys.argv[1]
    channel = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    with open(path, "rb") as f:
        raw = f.read()
    riff, = struct.unpack_from("<I", raw, 4)
    data, = struct.unpack_from("<I", raw, 40)
    ok = riff == len(raw) - 8 and data == len(raw) - 44
    print("header %s riff=%d data=%d size=%d" % ("ok" if ok else "bad", riff, data, len(raw)))
    w = wave.open(path, "rb")
    rate, width, ch = w.getframerate(), w.getsampwidth(), w.getnchannels()
    frames = w.readframes(w.getnframes())
    step = width * ch
    if width == 1:
        vals = [frames[i] - 128 for i in range(channel, len(frames), step)]
    else:
        vals = [struct.unpack_from("<h", frames, i)[0] for i in range(2 * channel, len(frames), step)]
    rises = [i for i in range(1, len(vals)) if vals[i - 1] < 0 <= vals[i]]
    periods = [b - a for a, b in zip(rises, rises[1:])]
    runs = []   # [first rise index, count, total length]
    for k, p in enumerate(periods):
        if runs and abs(p - runs[-1][2] / runs[-1][1]) <= 0.1 * p + 1:
            runs[-1][1] += 1
            runs[-1][2] += p
        else:
            runs.append([k, 1, p])
    print("samples %d rate %d" % (len(vals), rate))
    for first, count, total in runs:
        if count < 5:
            continue
        period = total / count
        print("tone %.2f %.4f" % (rate / period, (total + period) / rate))


if __name__ == "__main__":
    main()
