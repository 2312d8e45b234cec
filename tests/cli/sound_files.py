#!/usr/bin/env python3
"""Writes the sounds the sound-card tests play: sound_files.py DIR

noise-s16-stereo-44100.raw: 2 s of S16_LE stereo noise, every sample below
0x7F00 in size (the mixer saturates from 0x7F000000), the same on every run.
sine-s8-mono-11025.raw: 2 s of a 1 kHz S8 sine at 11025 Hz.
noise-u8-stereo-22050.raw: 2 s of U8 stereo noise at 22050 Hz, every byte
below 0xFE (which the mixer, saturating, gives back as 0xFF).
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


if __name__ == "__main__":
    main()
