#pragma once
// Pieces the meter's source files share: little-endian words, rewriting a
// song's track stream, and the spectral analysis of a render.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tools/song_meter.h"

namespace corvanelle::meter {

inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A copy of `song` with `decoded` (a decoded track stream without its end
// marker) as its score's tracks.
Song WithTrackStream(const Song& song, const std::vector<uint8_t>& decoded);

// The spectral analysis of a render, done once: every range figure is then
// an aggregate of the analysis blocks (16384 frames, 4096 apart) whose
// centres lie in the range. Keeps a pointer to the frames.
class Analysis {
 public:
  Analysis(const float* frames, size_t frameCount, const Key& key);
  ~Analysis();
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
  RangeFigures Range(double startSeconds, double endSeconds) const;

 private:
  struct Blocks;
  const float* frames_;
  size_t frameCount_;
  Key key_;
  std::unique_ptr<Blocks> blocks_;
};

}  // namespace corvanelle::meter
