#pragma once
// The song toolchain: compiles song sources into song files, prints any
// song file back as source, and summarises a song.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "song/song_file.h"
#include "tools/songtool/parser.h"

namespace corvanelle::songtool {

struct SourceFile {
  std::string name;  // as shown in messages
  std::string text;
};

// What the compiler learnt about a song's score, for the checks of
// `corvanelle-song check`. Times are exact beats from the song's start.
struct SongFacts {
  struct Instrument {
    std::string name;
    Loc loc;
    int channel = 0, low = 0, high = 127, voices = 64;
    bool legato = false;   // a glide setting other than 0: one voice, retuned
    bool pitched = false;  // a key-tracked oscillator: its notes are pitches
    int transpose = 0;     // semitones its key-tracked oscillator sounds above the note
  };
  // One `play` line, once per repetition.
  struct Placement {
    Loc loc;
    std::string pattern;
    Rational start, end;          // this repetition
    Rational lineStart, lineEnd;  // all repetitions of the line
    int parent = -1;              // the placement whose pattern holds the line; -1: a score block
  };
  struct Note {
    int channel = 0, note = 0, velocity = 0;
    int instrument = -1;  // index into instruments; -1: no instrument takes it
    Rational start, end;
    bool ended = false;   // false: no note-off follows
    Loc loc;              // the line that starts it
    int placement = -1;
  };
  struct Controller {
    int channel = 0, controller = 0, value = 0;
    Rational at;
    Loc loc;
  };
  int meter = 4;
  Rational songBeats;  // the song's length
  std::vector<std::string> files;
  std::vector<Instrument> instruments;
  std::vector<Placement> placements;
  std::vector<Note> notes;  // by start
  std::vector<Controller> controllers;
  std::set<int> controllersRead;  // channel × 128 + controller of every ControllerInput
};

struct CompileOptions {
  ReadSource read = ReadSourceFile;             // reads included files
  std::vector<Diagnostic>* warnings = nullptr;  // things that compile but are probably not meant
  std::vector<std::string>* filesRead = nullptr;  // every source read, includes too
  SongFacts* facts = nullptr;                   // filled when the song compiles
  std::string* map = nullptr;                   // the node map: which source line made each word
};

// Compiles the sources (read as one song, in order) into song file bytes.
// On any error returns false with every error found, and leaves `bytes`
// empty.
bool CompileSong(const std::vector<SourceFile>& sources, std::vector<uint8_t>* bytes,
                 std::vector<Diagnostic>* errors, const CompileOptions& options = {});
// The same for a song already parsed (ParseSource).
bool CompileParsed(const SongSource& song, std::vector<uint8_t>* bytes, std::vector<Diagnostic>* errors,
                   std::vector<Diagnostic>* warnings, SongFacts* facts, std::string* map = nullptr);

// The source of a checked song (LoadSong), which compiles back to the same
// bytes.
std::string DumpSong(const Song& song);

// A readable summary of a checked song.
std::string SongStats(const Song& song);

// "2.5", "1+1/3": a non-negative number of beats as sources write it.
std::string BeatCountText(Rational beats);
// "bar 9 beat 2.5" for a beat position counted from 0.
std::string BarBeatText(Rational beat, int meter);

// The tick nearest to an exact beat position (halves round up).
uint64_t TickOfBeat(Rational beat, float tempo, uint32_t framesPerTick);
// The frame count nearest to an exact number of beats (halves round up).
uint64_t FramesOfBeats(Rational beats, float tempo);

}  // namespace corvanelle::songtool
