// Scales and chord symbols as pitch-class sets.

#include "tools/songtool/harmony.h"

#include <initializer_list>

namespace corvanelle::songtool {
namespace {

// Sets the bit for each step above root, folded into one octave: root 2 with steps 0, 4 and 7 sets
// bits 2, 6 and 9.
PitchSet Intervals(int root, std::initializer_list<int> steps) {
  PitchSet set = 0;
  for (int s : steps) set |= PitchSet(1u << ((root + s) % 12));
  return set;
}

struct Quality {
  const char* name;
  std::initializer_list<int> steps;
};

// Qualities are matched by exact text. "" and maj, m and min, and sus and sus4 spell the same
// sets, and the ninth appears as step 2 once folded into the octave.
const Quality kQualities[] = {
    {"", {0, 4, 7}},          {"maj", {0, 4, 7}},        {"m", {0, 3, 7}},          {"min", {0, 3, 7}},
    {"dim", {0, 3, 6}},       {"aug", {0, 4, 8}},        {"sus2", {0, 2, 7}},       {"sus4", {0, 5, 7}},
    {"sus", {0, 5, 7}},       {"5", {0, 7}},             {"6", {0, 4, 7, 9}},       {"m6", {0, 3, 7, 9}},
    {"7", {0, 4, 7, 10}},     {"maj7", {0, 4, 7, 11}},   {"m7", {0, 3, 7, 10}},     {"mmaj7", {0, 3, 7, 11}},
    {"dim7", {0, 3, 6, 9}},   {"m7b5", {0, 3, 6, 10}},   {"7sus4", {0, 5, 7, 10}},  {"9", {0, 4, 7, 10, 2}},
    {"maj9", {0, 4, 7, 11, 2}}, {"m9", {0, 3, 7, 10, 2}}, {"add9", {0, 4, 7, 2}},   {"madd9", {0, 3, 7, 2}},
};

struct Scale {
  const char* name;
  std::initializer_list<int> steps;
};

// Each scale name with its steps in semitones above the tonic.
const Scale kScales[] = {
    {"major", {0, 2, 4, 5, 7, 9, 11}},        {"minor", {0, 2, 3, 5, 7, 8, 10}},
    {"harmonicminor", {0, 2, 3, 5, 7, 8, 11}}, {"melodicminor", {0, 2, 3, 5, 7, 9, 11}},
    {"dorian", {0, 2, 3, 5, 7, 9, 10}},       {"phrygian", {0, 1, 3, 5, 7, 8, 10}},
    {"lydian", {0, 2, 4, 6, 7, 9, 11}},       {"mixolydian", {0, 2, 4, 5, 7, 9, 10}},
    {"locrian", {0, 1, 3, 5, 6, 8, 10}},
};

// The length of the root at the start of a symbol ("Bb" of "Bbm7"), 0 if none.
size_t RootLength(const std::string& text, int* pitchClass) {
  // Semitones above C for the letters A to G, indexed by letter minus 'A'.
  static const int kSemitone[] = {9, 11, 0, 2, 4, 5, 7};  // A..G
  if (text.empty() || text[0] < 'A' || text[0] > 'G') return 0;
  int pc = kSemitone[text[0] - 'A'];
  size_t length = 1;
  // A sharp adds one and a flat adds 11, which the final % 12 turns into one step down. So Bb is
  // 11 + 11 = 22, pitch class 10, and Cb wraps to 11.
  if (text.size() > 1 && text[1] == '#') pc += 1, length = 2;
  else if (text.size() > 1 && text[1] == 'b') pc += 11, length = 2;
  *pitchClass = pc % 12;
  return length;
}

}  // namespace

std::optional<int> ParsePitchClass(const std::string& text) {
  int pc;
  size_t length = RootLength(text, &pc);
  // The whole text must be the root, so "Bbm" or "H" give nothing.
  if (length == 0 || length != text.size()) return std::nullopt;
  return pc;
}

const char* PitchClassName(int pitchClass) {
  static const char* kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // The double modulo also maps negative values, so -1 names B.
  return kNames[((pitchClass % 12) + 12) % 12];
}

std::optional<PitchSet> ScaleNotes(int tonic, const std::string& scale) {
  for (const Scale& s : kScales)
    if (scale == s.name) return Intervals(tonic, s.steps);
  return std::nullopt;
}

std::optional<PitchSet> ChordNotes(const std::string& symbol, int bass) {
  int root;
  size_t length = RootLength(symbol, &root);
  if (length == 0) return std::nullopt;
  // Everything after the root is the quality: "Bbm7" gives root 10 and quality "m7", which is the
  // set {10, 1, 5, 8}.
  std::string quality = symbol.substr(length);
  for (const Quality& q : kQualities)
    if (quality == q.name) {
      PitchSet set = Intervals(root, q.steps);
      // A negative bass adds nothing. Otherwise its pitch class joins the set, so C with bass 4 is
      // unchanged, since E is already in it.
      if (bass >= 0) set |= PitchSet(1u << (bass % 12));
      return set;
    }
  return std::nullopt;
}

const char* KnownChordQualities() {
  // The spellings "", maj, min and sus also match but are not in this text.
  return "m, dim, aug, sus2, sus4, 5, 6, m6, 7, maj7, m7, mmaj7, dim7, m7b5, 7sus4, 9, maj9, m9, add9, madd9";
}

}  // namespace corvanelle::songtool
