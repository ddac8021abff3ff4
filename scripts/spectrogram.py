#!/usr/bin/python3
"""Draws the spectrogram of a rendered song with its sections marked.

usage: scripts/spectrogram.py SONG.wav OUT.png [--sections Name:bar,...] [--tempo BPM]

Reads a 32-bit float stereo WAV file (as corvanelle-render writes it), draws
the level of the mid signal over time on a logarithmic frequency axis, with a
loudness curve (RMS per second) beneath, and marks the start of each section.
Needs python3-numpy and python3-matplotlib.
"""

import argparse
import sys

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

RATE = 44100
DEFAULT_SECTIONS = ("Intro:1,Theme A:9,Theme B:25,Breakdown:41,Build:49,"
                    "Climax:57,Outro:81")


def read_wav(path):
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:16] != b"WAVEfmt " or data[36:40] != b"data":
        sys.exit(f"spectrogram.py: {path}: not a WAV file with a 44-byte header")
    frames = np.frombuffer(data, dtype="<f4", offset=44)
    return frames[: len(frames) // 2 * 2].reshape(-1, 2).astype(np.float64)


def parse_sections(text, tempo):
    sections = []
    for item in text.split(","):
        name, _, bar = item.rpartition(":")
        if not name:
            sys.exit(f"spectrogram.py: bad section '{item}' (want Name:bar)")
        sections.append((name, (float(bar) - 1) * 4 * 60.0 / tempo))
    return sections


def spectrogram(mono, window=4096, hop=1024):
    count = 1 + (len(mono) - window) // hop
    taper = np.hanning(window)
    frames = np.lib.stride_tricks.as_strided(
        mono, shape=(count, window), strides=(mono.strides[0] * hop, mono.strides[0]))
    spectrum = np.empty((count, window // 2 + 1))
    for start in range(0, count, 512):  # in pieces, to keep memory low
        part = np.fft.rfft(frames[start:start + 512] * taper, axis=1)
        spectrum[start:start + 512] = np.abs(part) / (taper.sum() / 2)
    level = 20 * np.log10(spectrum + 1e-9)
    times = (np.arange(count) * hop + window / 2) / RATE
    freqs = np.fft.rfftfreq(window, 1 / RATE)
    return times, freqs, level


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wav")
    parser.add_argument("png")
    parser.add_argument("--sections", default=DEFAULT_SECTIONS)
    parser.add_argument("--tempo", type=float, default=100.0)
    parser.add_argument("--title", default="Corvanelle")
    args = parser.parse_args()

    stereo = read_wav(args.wav)
    mono = np.ascontiguousarray(stereo.mean(axis=1))
    times, freqs, level = spectrogram(mono)
    keep = freqs >= 20
    sections = parse_sections(args.sections, args.tempo)

    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(14, 7), sharex=True, gridspec_kw={"height_ratios": [4, 1]})
    top.pcolormesh(times, freqs[keep], level[:, keep].T, shading="auto", cmap="magma",
                   vmin=-100, vmax=-20, rasterized=True)
    top.set_yscale("log")
    top.set_ylim(20, RATE / 2)
    top.set_ylabel("frequency (Hz)")
    top.set_title(args.title)

    seconds = len(mono) // RATE
    rms = np.sqrt((mono[: seconds * RATE].reshape(seconds, RATE) ** 2).mean(axis=1))
    bottom.plot(np.arange(seconds) + 0.5, 20 * np.log10(rms + 1e-9), color="tab:blue")
    bottom.set_ylim(-60, 0)
    bottom.set_ylabel("RMS (dBFS)")
    bottom.set_xlabel("time (s)")
    bottom.set_xlim(0, len(mono) / RATE)

    for name, start in sections:
        for axis in (top, bottom):
            axis.axvline(start, color="white" if axis is top else "grey", linewidth=0.8, alpha=0.8)
        top.text(start + 0.8, 14000, name, color="white", fontsize=9, va="top")

    fig.tight_layout()
    fig.savefig(args.png, dpi=80)


if __name__ == "__main__":
    main()
