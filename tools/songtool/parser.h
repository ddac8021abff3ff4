#pragma once
// The parsed form of a song source: node definitions, channels,
// instruments, the score's patterns and raw tracks, and the low-level
// layout statements. The parser checks the shape of every statement; names
// and numbers are checked by the compiler.

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/songtool/lexer.h"
#include "tools/songtool/node_types.h"

namespace corvanelle::songtool {

struct Loc {
  int file = 0, line = 0, col = 0;
  friend auto operator<=>(const Loc&, const Loc&) = default;
};

struct Diagnostic {
  std::string file;
  int line = 0, col = 0;
  std::string message;
  bool warning = false;
  // "file:line:col: error: message" (or "warning:")
  std::string Format() const;
};

// Reads the source file at `path` for an include statement; false with a
// reason in `error` when it cannot.
using ReadSource = std::function<bool(const std::string& path, std::string* text, std::string* error)>;
// Reads files from disk.
bool ReadSourceFile(const std::string& path, std::string* text, std::string* error);

// An exact rational number of beats.
struct Rational {
  int64_t num = 0, den = 1;
};
Rational Normalize(Rational r);
Rational operator+(Rational a, Rational b);
Rational operator*(Rational a, Rational b);
bool operator<(Rational a, Rational b);
bool operator==(Rational a, Rational b);

struct NodeExpr;

// Something an input can refer to.
struct RefExpr {
  enum Kind { kNone, kName, kMono, kStereo, kWord, kNode, kUnit } kind = kNone;
  Loc loc;
  std::string name;
  uint32_t left = 0, right = 0;  // float bits of a constant
  uint32_t word = 0;             // "@123"
  std::shared_ptr<NodeExpr> node;
  // A value with a unit ("440 Hz", "300 ms", "-6 dB", "1/8 dotted"): the
  // number, the unit (Hz, s, ms, dB, st, cents or beats) and, in beats, the
  // exact length; `text` as written, for messages.
  double amount = 0;
  std::string unit;
  Rational beats;
  std::string text;
};

struct Arg {
  Loc loc;
  std::string key;  // empty: positional
  RefExpr value;
};

struct NodeExpr {
  Loc loc;
  std::string type;
  std::vector<Arg> args;
  std::vector<Modifier> mods;
  bool mark = false;  // header bit 7
};

struct Definition {
  Loc loc;
  std::string name;
  bool perVoice = false;
  bool hasPosition = false;
  uint32_t position = 0;
  RefExpr value;  // a node, or an alias of a constant or a name
};

struct Instrument {
  Loc loc;
  std::string name;
  int channel = -1;
  RefExpr root, pitch, glide, extra;
  std::vector<Modifier> mods;  // keys, voices, params
  std::vector<Definition> body;  // per-voice definitions, local names
};

struct Channel {
  Loc loc;
  int channel = 0;
  RefExpr signal, gain;
  int rootRefs = 0;  // `unused N`: the mix holds N references to word 0
};

struct TimeExpr {
  Loc loc;
  bool hasBar = false;
  int64_t bar = 0;  // 1-based
  Rational beat;    // beats, 0-based (inside the bar when hasBar; beat "1" of a bar is 0 here)
};

struct PatternLine {
  enum Kind { kNote, kOn, kOff, kCtl, kHit, kPlay } kind = kNote;
  Loc loc;
  TimeExpr time;
  std::vector<int> notes;
  Rational length;
  int velocity = -1;  // -1: the pattern's
  int controller = 0;
  int value = 0, value2 = 0;
  bool ramp = false;
  Rational step{1, 8};
  std::string pattern;
  int channel = -1;
  int times = 1;
  bool hasEvery = false;
  Rational every;
  int transpose = 0;
  bool hasLength = false;
};

struct Pattern {
  Loc loc;
  std::string name;
  int channel = -1;
  bool hasLength = false;
  Rational length;
  int velocity = 100;
  std::vector<PatternLine> lines;
};

struct RawEvent {
  Loc loc;
  uint32_t tick = 0;
  int value = 0, velocity = 0;
};

struct RawTrack {
  Loc loc;
  uint32_t kind = 0, channel = 0, controller = 0;
  std::vector<RawEvent> events;
};

// `key TONIC SCALE`: the notes the song's melody and harmony draw on.
struct KeyDecl {
  Loc loc;
  bool declared = false;
  std::string name;  // "D minor"
  uint16_t notes = 0;  // pitch classes, bit 0 = C
};

// One chord of the chord plan.
struct ChordSymbol {
  Loc loc;
  std::string name;   // "Dm", "C/E"; "none" for no chord
  uint16_t notes = 0;  // pitch classes; 0 for "none"
};

// A line of a `chords` block: chords from a time on, each `every` long,
// the sequence played `times` times. Each chord lasts until the next one.
struct ChordLine {
  Loc loc;
  TimeExpr time;
  std::vector<ChordSymbol> chords;
  bool hasEvery = false;
  Rational every;
  int times = 1;
};

struct ConstantEntry {
  Loc loc;
  bool stereo = false;
  uint32_t left = 0, right = 0;
};

struct RawWords {
  Loc loc;
  uint32_t at = 0;
  std::vector<uint16_t> words;
};

struct SongSource {
  std::vector<std::string> files;
  std::set<std::string> readFiles;  // every file read, by absolute normal path: each is read once
  bool hasTempo = false;
  Loc tempoLoc;
  uint32_t tempoBits = 0x42C80000;  // 100.0
  uint32_t ticksize = 64;
  int meter = 4;
  bool hasLength = false;
  Loc lengthLoc;
  Rational length;
  std::string lengthUnit;
  bool explicitLayout = false;
  Loc layoutLoc;
  uint32_t nodeWords = 0;
  std::vector<ConstantEntry> constants;  // explicit pool order
  std::vector<RawWords> rawWords;
  std::vector<Definition> definitions;
  bool hasOutput = false;
  RefExpr output;
  std::vector<Channel> channels;
  std::vector<Instrument> instruments;
  std::vector<Pattern> patterns;
  std::vector<Pattern> scores;  // each "score" block, played at 0
  std::vector<RawTrack> tracks;
  KeyDecl key;
  std::vector<ChordLine> chords;  // every `chords` block, in source order
};

// Parses one file into `song` (statements of several files add up). An
// include statement parses the named file (relative to the including file's
// directory) in its place, read through `read`; a file already read is not
// read again. A file named here that was already read is skipped.
void ParseSource(const std::string& fileName, const std::string& text, SongSource* song,
                 std::vector<Diagnostic>* errors, const ReadSource& read = ReadSourceFile);

// Parses a number as a float the way sources write constants; false if the
// text is not a number.
bool ParseFloatBits(const std::string& text, uint32_t* bits);

}  // namespace corvanelle::songtool
