#pragma once
// The song toolchain: compiles song sources into song files, prints any
// song file back as source, and summarises a song.

#include <cstdint>
#include <string>
#include <vector>

#include "song/song_file.h"
#include "tools/songtool/parser.h"

namespace corvanelle::songtool {

struct SourceFile {
  std::string name;  // as shown in messages
  std::string text;
};

// Compiles the sources (read as one song, in order) into song file bytes.
// On any error returns false with every error found, and leaves `bytes`
// empty.
bool CompileSong(const std::vector<SourceFile>& sources, std::vector<uint8_t>* bytes,
                 std::vector<Diagnostic>* errors);

// The source of a checked song (LoadSong), which compiles back to the same
// bytes.
std::string DumpSong(const Song& song);

// A readable summary of a checked song.
std::string SongStats(const Song& song);

// The tick nearest to an exact beat position (halves round up).
uint64_t TickOfBeat(Rational beat, float tempo, uint32_t framesPerTick);
// The frame count nearest to an exact number of beats (halves round up).
uint64_t FramesOfBeats(Rational beats, float tempo);

}  // namespace corvanelle::songtool
