#pragma once
// What the meter's source files share: the spectral analysis of a render.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tools/song_meter.h"

namespace corvanelle::meter {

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
