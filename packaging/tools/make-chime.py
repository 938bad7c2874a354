#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Synthesises Mothwatch's done chime: two soft bell tones a fourth apart.

Writes a 44.1 kHz mono WAV; make-chime.sh turns it into sounds/done.mp3.
Usage: make-chime.py OUT.wav
"""
import math
import struct
import sys
import wave

RATE = 44100
LENGTH = 1.6  # seconds

# (start s, fundamental Hz, gain): G5 then C6.
NOTES = [(0.0, 783.99, 0.55), (0.16, 1046.50, 0.6)]
# Bell-like partials: (ratio to the fundamental, relative gain, decay per second).
PARTIALS = [(1.0, 1.0, 3.2), (2.0, 0.35, 5.0), (3.01, 0.12, 7.5), (4.2, 0.05, 10.0)]
ATTACK = 0.004


def sample(t: float) -> float:
    v = 0.0
    for start, freq, gain in NOTES:
        dt = t - start
        if dt < 0:
            continue
        env_attack = min(1.0, dt / ATTACK)
        for ratio, g, decay in PARTIALS:
            v += gain * g * env_attack * math.exp(-decay * dt) * math.sin(2 * math.pi * freq * ratio * dt)
    return v


def main() -> None:
    n = int(RATE * LENGTH)
    raw = [sample(i / RATE) for i in range(n)]
    peak = max(abs(x) for x in raw) or 1.0
    # Fade the last 80 ms so the file ends in silence without a click.
    fade = int(0.08 * RATE)
    frames = bytearray()
    for i, x in enumerate(raw):
        if i >= n - fade:
            x *= (n - i) / fade
        frames += struct.pack("<h", int(round(x / peak * 0.7 * 32767)))
    with wave.open(sys.argv[1], "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


if __name__ == "__main__":
    main()
