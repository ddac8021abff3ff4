#pragma once
// The render driver: builds the engine for a song and renders it, block by
// block, into interleaved 32-bit float stereo frames.

#include <atomic>
#include <cstdint>
#include <vector>

#include "song/song_file.h"

namespace corvanelle {

struct RenderCallbacks {
  // Called on the rendering thread as the percentage of the frame about to
  // be rendered changes: 1 .. 99, and 100 or more for the frames of a last
  // block that reaches past the song's end. The caller reports 100 itself
  // when Render returns.
  void (*progress)(void* context, int percent) = nullptr;
  void* context = nullptr;
  // When set, receives the number of frames written so far after every block
  // (release order), so that another thread may read those frames.
  std::atomic<uint32_t>* renderedFrames = nullptr;
};

// One song's engine. There is one engine per process: constructing a
// SongEngine resets it. Construction builds the graph (on any thread);
// Render must then run on one thread, once.
class SongEngine {
 public:
  explicit SongEngine(const Song& song);
  SongEngine(const SongEngine&) = delete;
  SongEngine& operator=(const SongEngine&) = delete;

  // Renders the song into `frames`, which holds song.BufferFrames() zeroed
  // frames (two floats each). Sets and restores the rendering
  // floating-point environment itself.
  void Render(float* frames, const RenderCallbacks& callbacks = {});

  const Song& song() const { return song_; }

 private:
  Song song_;  // private copy: the engine decodes the score in place
};

// Renders a whole song into a new zero-filled buffer of BufferFrames() frames.
std::vector<float> RenderSong(const Song& song, const RenderCallbacks& callbacks = {});

}  // namespace corvanelle
