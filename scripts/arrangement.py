#!/usr/bin/python3
"""Draws a song's energy curve and its chromagram under the chord plan.

usage: scripts/arrangement.py SONG.wav OUT.png [--source SONG.cvsong]
                              [--chords Chord:bar,...] [--meter PATH] [--title TEXT]

Runs corvanelle-meter on a rendered song (a 32-bit float WAV file as
corvanelle-render writes it) and draws three panels over the bars:
- the loudness of every section (integrated, as a level line with its value)
  and of every bar;
- a chromagram: per bar, the share of tonal energy in 170-2100 Hz on each
  pitch class (overtones of stronger, lower notes left out), with the chord
  plan's chord tones outlined and the notes outside the key marked;
- per bar, the share of that energy outside the key, against the 10 % limit.
The meter's defaults apply (the embedded song's sections and key). The chord
plan comes from the `chords` blocks of the song source (the embedded song's,
data/corvanelle.cvsong, unless --source names another), or from --chords.
Needs python3-numpy and python3-matplotlib.
"""

import argparse
import csv
import io
import os
import subprocess
import sys
from fractions import Fraction

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402

NAMES = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"]
LETTERS = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}
QUALITIES = {"": (0, 4, 7), "m": (0, 3, 7), "dim": (0, 3, 6), "aug": (0, 4, 8), "sus2": (0, 2, 7),
             "sus4": (0, 5, 7), "5": (0, 7), "6": (0, 4, 7, 9), "m6": (0, 3, 7, 9), "7": (0, 4, 7, 10),
             "maj7": (0, 4, 7, 11), "m7": (0, 3, 7, 10), "mmaj7": (0, 3, 7, 11), "dim7": (0, 3, 6, 9),
             "m7b5": (0, 3, 6, 10), "7sus4": (0, 5, 7, 10), "9": (0, 4, 7, 10, 2), "maj9": (0, 4, 7, 11, 2),
             "m9": (0, 3, 7, 10, 2), "add9": (0, 4, 7, 2), "madd9": (0, 3, 7, 2)}
MAX_OUTSIDE = 0.10


def note_class(text):
    root = LETTERS.get(text[:1].upper())
    if root is None:
        return None
    for accidental in text[1:]:
        root += 1 if accidental == "#" else -1
    return root % 12


def chord_tones(name):
    if name in ("-", "none"):
        return ()
    name, _, bass = name.partition("/")
    root = LETTERS.get(name[:1].upper())
    rest = name[1:]
    if root is None:
        raise ValueError(f"chord '{name}' does not start with a note letter")
    if rest[:1] in ("#", "b"):
        root += 1 if rest[0] == "#" else -1
        rest = rest[1:]
    if rest not in QUALITIES:
        raise ValueError(f"chord '{name}': unknown quality '{rest}' (known: {', '.join(QUALITIES)})")
    tones = tuple((root + step) % 12 for step in QUALITIES[rest])
    if bass and note_class(bass) is not None and note_class(bass) not in tones:
        tones += (note_class(bass),)
    return tones


def source_chords(path, last_bar):
    """The chord plan of a song source's `chords` blocks, as "Chord:bar,..."
    (whole bars of four beats; a chord starting inside a bar counts from that
    bar)."""
    try:
        text = open(path).read()
    except OSError as error:
        sys.exit(f"arrangement.py: {path}: {error.strerror}")
    starts = {}
    inside = False
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip() if not line.lstrip().startswith("#") else ""
        if not inside:
            inside = line.startswith("chords") and line.endswith("{")
            continue
        if line.startswith("}"):
            inside = False
            continue
        words = line.split()
        if not words:
            continue
        bar_text, _, beat_text = words[0].partition(":")
        beats = float(sum(Fraction(part) for part in (beat_text or bar_text).split("+")))
        bar = float(bar_text) + (beats - 1) / 4 if beat_text else beats / 4 + 1
        chords, every, times = [], None, 1
        rest = words[1:]
        while rest:
            word = rest.pop(0)
            if word == "every":
                length = float(sum(Fraction(part) for part in rest.pop(0).split("+")))
                every = length if rest and rest[0] == "bars" and rest.pop(0) else length / 4
            elif word == "x":
                times = int(rest.pop(0))
            else:
                chords.append(word)
        step = every or 0
        for t in range(times):
            for i, chord in enumerate(chords):
                starts[bar + (t * len(chords) + i) * step] = chord
    plan = [f"{starts[b]}:{int(b)}" for b in sorted(starts)]
    return ",".join(plan + [f"-:{last_bar}"])


def parse_chords(text):
    plan = []
    for item in text.split(","):
        name, _, bar = item.strip().rpartition(":")
        try:
            plan.append((name, chord_tones(name), int(bar)))
        except ValueError as error:
            sys.exit(f"arrangement.py: --chords: {error}")
    return plan


def run_meter(meter, wav):
    try:
        result = subprocess.run([meter, wav, "--csv"], check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as error:
        detail = getattr(error, "stderr", "") or str(error)
        sys.exit(f"arrangement.py: {meter} failed: {detail.strip()}")
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    sections = [r for r in rows if r["kind"] == "section"]
    bars = [r for r in rows if r["kind"] == "bar"]
    return sections, bars


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wav")
    parser.add_argument("png")
    parser.add_argument("--source", default=os.path.join(here, "..", "data", "corvanelle.cvsong"))
    parser.add_argument("--chords", help="the chord plan as Chord:bar,... (default: from the source)")
    parser.add_argument("--meter", default=os.path.join(here, "..", "build", "release", "bin", "corvanelle-meter"))
    parser.add_argument("--outside", default="Eb,F#,G#,B",
                        help="the pitch classes outside the key, to mark (default: D minor's)")
    parser.add_argument("--title", default="Corvanelle: energy curve and chromagram under the chord plan")
    args = parser.parse_args()

    sections, bars = run_meter(args.meter, args.wav)
    plan = parse_chords(args.chords or source_chords(args.source, len(bars) + 1))
    bar_seconds = float(bars[0]["end"]) - float(bars[0]["start"])
    count = len(bars)
    lufs = np.array([max(float(b["lufs"]), -70.0) for b in bars])
    chroma = np.array([[float(b[n]) for n in NAMES] for b in bars]).T  # 12 x bars
    totals = chroma.sum(axis=0)
    shares = np.divide(chroma, totals, out=np.zeros_like(chroma), where=totals > 0)
    outside = np.array([float(b["outside"]) for b in bars])

    fig, (top, middle, bottom) = plt.subplots(
        3, 1, figsize=(15, 9), sharex=True, gridspec_kw={"height_ratios": [2.2, 3, 1.2]})
    edges = np.arange(count + 1) + 0.5  # bar n spans n - 0.5 .. n + 0.5

    # Loudness: bars as steps, sections as level lines with their values.
    top.stairs(lufs, edges, color="tab:blue", linewidth=1, label="bar (integrated)")
    for s in sections:
        start = float(s["start"]) / bar_seconds + 0.5
        end = float(s["end"]) / bar_seconds + 0.5
        value = float(s["lufs"])
        if value < -70:
            continue
        top.hlines(value, start, end, color="tab:red", linewidth=2.5)
        top.text((start + end) / 2, value + 1.2, f"{s['name']}\n{value:.1f}", ha="center", va="bottom", fontsize=8,
                 color="tab:red")
        top.axvline(start, color="grey", linewidth=0.6, alpha=0.6)
        for axis in (middle, bottom):
            axis.axvline(start, color="white" if axis is middle else "grey", linewidth=0.6, alpha=0.7)
    top.set_ylim(-45, -2)
    top.set_ylabel("loudness (LUFS)")
    top.plot([], [], color="tab:red", linewidth=2.5, label="section (integrated)")
    top.legend(loc="lower right", fontsize=8)
    top.set_title(args.title)
    top.grid(axis="y", alpha=0.3)

    # Chromagram with the chord plan.
    middle.pcolormesh(edges, np.arange(13) - 0.5, shares, cmap="magma", vmin=0, vmax=0.5, shading="flat")
    for (name, tones, bar), (_, _, next_bar) in zip(plan, plan[1:]):
        for tone in tones:
            middle.add_patch(Rectangle((bar - 0.5, tone - 0.5), next_bar - bar, 1, fill=False, edgecolor="cyan",
                                       linewidth=1.0))
        middle.text((bar + next_bar) / 2 - 0.5, 12.1, name, ha="center", va="bottom", fontsize=8)
    middle.set_yticks(range(12))
    labels = middle.set_yticklabels(NAMES)
    key_outside = set(args.outside.split(","))
    for label in labels:
        if label.get_text() in key_outside:
            label.set_color("tab:red")
    middle.set_ylim(-0.5, 13)
    middle.set_ylabel("pitch class (share per bar)")

    # Share outside the key.
    colours = ["tab:red" if v > MAX_OUTSIDE else "tab:green" for v in outside]
    bottom.bar(np.arange(1, count + 1), 100 * outside, width=0.8, color=colours)
    bottom.axhline(100 * MAX_OUTSIDE, color="tab:red", linewidth=0.8, linestyle="--")
    bottom.set_ylim(0, max(25, 100 * outside.max() * 1.1))
    bottom.set_ylabel("outside key (%)")
    bottom.set_xlabel("bar")
    bottom.set_xlim(0.5, count + 0.5)
    bottom.set_xticks(range(1, count + 1, 4))

    fig.tight_layout()
    fig.savefig(args.png, dpi=80)


if __name__ == "__main__":
    main()
