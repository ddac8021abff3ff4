#pragma once
// Keys and chord names as song sources write them ("D minor", "Bbmaj7",
// "C/E"), as sets of pitch classes (0 = C ... 11 = B).

#include <cstdint>
#include <optional>
#include <string>

namespace corvanelle::songtool {

// A set of pitch classes, bit p for pitch class p.
using PitchSet = uint16_t;

inline bool Contains(PitchSet set, int pitchClass) { return (set >> (pitchClass % 12)) & 1; }

// "C", "F#", "Bb": the pitch class of a note name without an octave.
std::optional<int> ParsePitchClass(const std::string& text);
// "C", "C#", ... "B": sharps only.
const char* PitchClassName(int pitchClass);

// The notes of a scale on a tonic, or nothing for an unknown scale name.
// Scales: major, minor (natural), harmonicminor, melodicminor, dorian,
// phrygian, lydian, mixolydian, locrian.
std::optional<PitchSet> ScaleNotes(int tonic, const std::string& scale);

// The notes of a chord symbol: a root ("D", "Bb", "F#"), a quality ("" major,
// m, dim, aug, sus2, sus4, 5, 6, m6, 7, maj7, m7, mmaj7, dim7, m7b5, 7sus4,
// 9, maj9, m9, add9, madd9) and, as a separate argument, an optional bass
// note (the "E" of "C/E", -1 for none). Nothing for an unknown symbol.
std::optional<PitchSet> ChordNotes(const std::string& symbol, int bass);

// The chord qualities known to ChordNotes, for messages.
const char* KnownChordQualities();

}  // namespace corvanelle::songtool
