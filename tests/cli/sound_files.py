#!/usr/bin/env python3
"""Writes the sounds the sound-card tests play: sound_files.py DIR

noise-s16-stereo-44100.raw: 2 s of S16_LE stereo noise, every sample below
0x7F00 in size (the mixer saturates from 0x7F000000), the same on every run.
sine-s8-mono-11025.raw: 2 s of a 1 kHz S8 sine at 11025 Hz.
noise-u8-stereo-22050.raw: 2 s of U8 stereo noise at 22050 Hz, every byte
below 0xFE (which the mixer, saturating, gives back as 0xFF).
sine-s16-stereo-44100.raw: 2 s of a 1 kHz S16_LE sine on both channels.
pair-s16-stereo-44100.raw: 2 s of 500 Hz on the left and 1500 Hz on the right.
codes-mono-8000.raw: 1 s of random 8-bit codes (U8, mu-law or A-law alike).
tones-s16-mono-22050.raw: S16_LE mono at 22050 Hz, 2 s of 440 Hz then 2 s of
1000 Hz, each starting at phase 0.
"""
import math
import os
import random
import struct
import sys


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(52)
    frames = 2 * 44100
    data = struct.pack("<%dh" % (2 * frames), *(rng.randint(-0x7EFF, 0x7EFF) for _ in range(2 * frames)))
    with open(os.path.join(out, "noise-s16-stereo-44100.raw"), "wb") as f:
        f.write(data)
    sine = bytes((int(round(100 * math.sin(2 * math.pi * 1000 * i / 11025))) & 0xff)
                 for i in range(2 * 11025))
    with open(os.path.join(out, "sine-s8-mono-11025.raw"), "wb") as f:
        f.write(sine)
    u8 = bytes(rng.randint(0, 0xFD) for _ in range(2 * 2 * 22050))
    with open(os.path.join(out, "noise-u8-stereo-22050.raw"), "wb") as f:
        f.write(u8)
    s16 = [int(round(12000 * math.sin(2 * math.pi * 1000 * i / 44100))) for i in range(frames)]
    with open(os.path.join(out, "sine-s16-stereo-44100.raw"), "wb") as f:
        f.write(struct.pack("<%dh" % (2 * frames), *(v for v in s16 for _ in (0, 1))))
    pair = []
    for i in range(frames):
        pair.append(int(round(12000 * math.sin(2 * math.pi * 500 * i / 44100))))
        pair.append(int(round(12000 * math.sin(2 * math.pi * 1500 * i / 44100))))
    with open(os.path.join(out, "pair-s16-stereo-44100.raw"), "wb") as f:
        f.write(struct.pack("<%dh" % (2 * frames), *pair))
    with open(os.path.join(out, "codes-mono-8000.raw"), "wb") as f:
        f.write(bytes(rng.randint(0, 255) for _ in range(8000)))
    tones = [int(round(12000 * math.sin(2 * math.pi * hz * i / 22050))) for hz in (440, 1000)
             for i in range(2 * 22050)]
    with open(os.path.join(out, "tones-s16-mono-22050.raw"), "wb") as f:
        f.write(struct.pack("<%dh" % len(tones), *tones))


if __name__ == "__main__":
    main()
