#pragma once
// A song file: the patch block (header and word pool) followed by the score
// block (header, delta-coded track stream, end marker), little-endian. Songs
// from outside are checked completely before an engine is built from them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanelle {

constexpr uint32_t kPatchHeaderBytes = 16;
constexpr uint32_t kScoreHeaderBytes = 16;
constexpr uint32_t kEndMarker = 0xFFFFFFFF;
constexpr uint32_t kReserveFrames = 22050;  // silent half second after the song
constexpr uint32_t kMaxWords = 65536;
constexpr uint32_t kMaxTracks = 65536;

struct Song {
  std::vector<uint16_t> words;  // the word pool
  uint32_t nodeWords = 0, monoEnd = 0, totalWords = 0;
  // The score block as stored: header, coded track stream, end marker.
  // BuildEngine decodes the stream in place, so an engine needs its own copy.
  std::vector<uint8_t> score;
  float tempo = 0;
  uint32_t totalFrames = 0, framesPerTick = 0, codedBytes = 0;

  // Frames the render buffer holds: the song, its silent reserve and room
  // for the last block, which may reach past the song.
  uint64_t BufferFrames() const;
  // Frames that are rendered: whole blocks up to the first boundary at or
  // after totalFrames.
  uint64_t RenderedFrames() const;
};

// Parses and checks a song file. On failure returns false and sets `error` to
// one message that says what is wrong and where.
bool LoadSong(const uint8_t* data, size_t size, Song* song, std::string* error);

// The song file bytes of a song (the inverse of LoadSong).
std::vector<uint8_t> SongBytes(const Song& song);

// Decodes a coded track stream (running byte sum).
std::vector<uint8_t> DecodeTrackStream(const uint8_t* coded, size_t count);

}  // namespace corvanelle
