#pragma once
// A song: the patch (word pool) and the score (header values and the decoded
// track stream), as LoadSong reads it from a song file and SongBytes writes
// it back. Songs from outside are checked completely before an engine is
// built from them. The file's layout itself is song/format.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/format.h"

namespace corvanelle {

constexpr uint32_t kReserveFrames = 22050;  // silent half second after the song

struct Song {
  std::vector<uint16_t> words;  // the word pool
  uint32_t nodeWords = 0, monoEnd = 0, totalWords = 0;
  float tempo = 0;
  uint32_t totalFrames = 0, framesPerTick = 0;
  // The track stream, decoded once by the loader, followed by the end marker;
  // read with a TrackReader.
  std::vector<uint8_t> tracks = {0xFF, 0xFF, 0xFF, 0xFF};

  // Replaces the tracks with `stream`, a decoded stream without the marker.
  void SetTracks(std::vector<uint8_t> stream);
  // The length of the stored track stream, without the end marker.
  uint32_t CodedBytes() const { return uint32_t(tracks.size() - 4); }

  // Frames the render buffer holds: the song, its silent reserve and room
  // for the last block, which may reach past the song.
  uint64_t BufferFrames() const;
  // Frames that are rendered: whole blocks up to the first boundary at or
  // after totalFrames.
  uint64_t RenderedFrames() const;
  // Frames of the WAV file: the song and its silent reserve.
  uint64_t WavFrames() const { return uint64_t(totalFrames) + kReserveFrames; }
};

// Parses and checks a song file. On failure returns false and sets `error` to
// one message that says what is wrong and where.
bool LoadSong(const uint8_t* data, size_t size, Song* song, std::string* error);

// The song file bytes of a song (the inverse of LoadSong).
std::vector<uint8_t> SongBytes(const Song& song);

}  // namespace corvanelle
