#!/usr/bin/env python3
"""Writes data/testGen.wav: the analyzer's demo input.

A short generated piece, mono, 44100 Hz, 16-bit: a rising C major scale,
a held A minor chord, a vibrato tone and a burst of noise. Deterministic
(the noise comes from a fixed linear congruential generator); standard
library only.

usage: python3 scripts/make_testgen.py [OUT.wav]
"""
import math
import os
import struct
import sys

RATE = 44100


def note_hz(semitones_above_a4):
    return 440.0 * 2.0 ** (semitones_above_a4 / 12.0)


def envelope(i, n, fade):
    """Linear fade in and out over `fade` samples, so notes do not click."""
    return min(1.0, i / fade, (n - 1 - i) / fade) if n > 1 else 0.0


def tone(freqs, seconds, amp, vibrato_hz=0.0, vibrato_semitones=0.0):
    n = int(seconds * RATE)
    out = []
    phases = [0.0] * len(freqs)
    for i in range(n):
        t = i / RATE
        bend = 2.0 ** (vibrato_semitones * math.sin(2 * math.pi * vibrato_hz * t) / 12.0)
        s = 0.0
        for k, f in enumerate(freqs):
            phases[k] += 2 * math.pi * f * bend / RATE
            # A fundamental with two soft harmonics, like a simple organ pipe.
            s += math.sin(phases[k]) + 0.3 * math.sin(2 * phases[k]) + 0.1 * math.sin(3 * phases[k])
        out.append(amp * envelope(i, n, 441) * s / (1.4 * len(freqs)))
    return out


def noise(seconds, amp):
    n = int(seconds * RATE)
    seed = 12345
    out = []
    for i in range(n):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(amp * envelope(i, n, 441) * (seed / 0x3FFFFFFF - 1.0))
    return out


def piece():
    samples = []
    # C major scale C4 ... C5, 0.2 s per note.
    for semis in (-9, -7, -5, -4, -2, 0, 2, 3):
        samples += tone([note_hz(semis)], 0.2, 0.5)
    # A minor chord (A3, C4, E4).
    samples += tone([note_hz(-12), note_hz(-9), note_hz(-5)], 0.8, 0.6)
    # A4 with a 5.5 Hz vibrato of half a semitone.
    samples += tone([440.0], 1.0, 0.5, vibrato_hz=5.5, vibrato_semitones=0.5)
    samples += noise(0.4, 0.3)
    return samples


def write_wav(path, samples):
    data = b"".join(struct.pack("<h", max(-32767, min(32767, int(round(s * 32767))))) for s in samples)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16) + b"data" + struct.pack("<I", len(data))
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(header + data)
    os.replace(tmp, path)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data", "testGen.wav")
    write_wav(out, piece())
