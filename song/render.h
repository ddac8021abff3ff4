#pragma once
// The render driver: one song's engine, rendered range after range into
// interleaved 32-bit float stereo frames. This is the one frame loop: the
// renderer, the players, the tools, the tests and the benchmarks all render
// through it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/node.h"
#include "song/sequencer.h"
#include "song/song_file.h"

namespace corvanelle {

struct RenderCallbacks {
  // Called on the rendering thread as the percentage of the song's frame
  // about to be rendered changes: 1 .. 99, and 100 or more for frames past
  // the song's end (the last block may reach past it). The caller reports
  // 100 itself when the whole song is done.
  void (*progress)(void* context, int percent) = nullptr;
  void* context = nullptr;
  // When set, receives the number of frames rendered so far after every
  // block (release order), so that another thread may read those frames.
  std::atomic<uint32_t>* renderedFrames = nullptr;
};

// One song's engine. Construction builds the graph, on any thread; each
// SongEngine has an engine of its own, so several can exist and render at
// once, each on one thread at a time.
//
// `threads` is the number of threads a render may use: 1 renders on the
// calling thread alone; 2 lets a second thread take the part of the graph
// that can run a block behind the rest, when the graph has such a part
// (parallel() says whether it has). The bytes are the same either way.
class TailThread;

class SongEngine {
 public:
  explicit SongEngine(const Song& song, unsigned threads = 1);
  ~SongEngine();
  SongEngine(const SongEngine&) = delete;
  SongEngine& operator=(const SongEngine&) = delete;

  // Renders the next `count` frames, from position() on, into `frames` (two
  // floats a frame): a caller renders [0, n), then [n, m), and so on. Events
  // are delivered before each block of framesPerTick frames, released
  // voices freed after it, wherever the ranges begin and end. Sets and
  // restores the rendering floating-point environment itself.
  void Render(float* frames, uint32_t count, const RenderCallbacks& callbacks = {});
  // Frames rendered so far.
  uint32_t position() const { return frame_; }
  // Whether renders use a second thread.
  bool parallel() const { return tail_ != nullptr; }

  const Song& song() const { return song_; }
  // The engine's state, for tests and tools that look inside.
  Engine& engine() { return engine_; }
  const Sequencer& sequencer() const { return sequencer_; }

 private:
  Song song_;  // private copy: the engine reads its words and tracks while it runs
  Engine engine_;
  Node* root_;
  Sequencer sequencer_;
  uint32_t frame_ = 0;
  int lastPercent_ = 0;
  int64_t nextPercentFrame_ = 0;  // where the percentage changes next
  std::unique_ptr<TailThread> tail_;  // the second thread, when renders use one
  std::vector<ProgramStep> program_;  // the song's program, when they do not
  size_t programSize_ = 0;            // its steps for a frame

  // Moves the tail of the graph to a second thread, where the graph allows.
  void PlanTail();
  void RenderSplit(float* frames, uint32_t count, const RenderCallbacks& callbacks);
  void ReportProgress(int64_t frame, const RenderCallbacks& callbacks);
};

// Renders a whole song (song.RenderedFrames() frames) into a new zero-filled
// buffer of song.BufferFrames() frames, on `threads` threads.
std::vector<float> RenderSong(const Song& song, const RenderCallbacks& callbacks = {}, unsigned threads = 1);

}  // namespace corvanelle
