#pragma once
// Helpers shared by the tests: render a built song, read frames, run code
// under the rendering floating-point environment.

#include <cstdint>
#include <vector>

#include "engine/kernels.h"
#include "song/render.h"
#include "song/song_builder.h"

namespace corvanelle::test {

struct Frames {
  std::vector<float> samples;  // interleaved
  float Left(size_t frame) const { return samples[2 * frame]; }
  float Right(size_t frame) const { return samples[2 * frame + 1]; }
  size_t Count() const { return samples.size() / 2; }
};

// Builds and renders a song of `totalFrames` frames.
Frames Render(const SongBuilder& builder, uint32_t totalFrames, uint32_t framesPerTick = 64);

// Renders a single node graph without a score: `root` is evaluated once per
// frame for `frames` frames under the rendering environment; returns the
// root's output pairs. The builder's root is replaced by Add(root, 0).
std::vector<StereoPair> Run(SongBuilder& builder, Ref root, int frames);

// A constant that the test overwrites before every frame: it must be used
// nowhere else, so that its node carries only this signal.
struct Feed {
  Ref source;
  std::vector<StereoPair> values;  // one per frame; the last value is held
};

// A repeatable test signal: independent uniform values in [-1, 1) per lane.
std::vector<StereoPair> TestNoise(int frames, unsigned seed);

// Like Run, with inputs fed from the test, and the first evaluated frame at
// song frame `firstFrame` (to start a node between ControlTicks).
std::vector<StereoPair> RunDriven(SongBuilder& builder, Ref node, const std::vector<Feed>& feeds, int frames,
                                  int firstFrame = 0);

// Drives a node graph one frame at a time: `node` becomes the root's input,
// and Step(x) writes x into the Constant `signal` (one used nowhere else)
// before rendering a frame. The first frame is evaluated with SampleStamp
// `firstStamp` (1: a ControlTick).
class Driver {
 public:
  Driver(SongBuilder& b, Ref node, Ref signal, uint32_t firstStamp = 1);
  StereoPair Step(StereoPair x);
  Node* node() const { return node_; }
  template <class T>
  const T& State() const {
    return StateOf<T>(node_);
  }

 private:
  RenderFpEnvironment environment_;
  Song song_;
  Node* node_;
  Node* signal_;
};

// Steps a built song frame by frame, as the render loop does, so that tests
// can look at nodes between frames.
class Stepper {
 public:
  explicit Stepper(const SongBuilder& builder, uint32_t totalFrames = 1u << 20, uint32_t framesPerTick = 64);
  ~Stepper();
  // Renders one frame: events first when the frame starts a block, the
  // release flush after a block's last frame. Returns the root's output.
  StereoPair Frame();
  // Renders n frames and returns the last output.
  StereoPair Frames(int n);
  uint32_t frame() const { return frame_; }
  // The node at a reference's word (for a per-voice word: the newest instance).
  Node* NodeAt(Ref r) const { return gEngine.nodeTable[builder_.WordOf(r)]; }

 private:
  const SongBuilder& builder_;
  Song song_;
  uint32_t frame_ = 0;
  RenderFpEnvironment* environment_;
};

// One event track of a song's score, decoded: event i is ticks[i],
// values[i] (note or controller value) and velocities[i] (note-ons only).
struct ScoreTrack {
  uint32_t kind, channel, controller;
  std::vector<uint32_t> ticks;
  std::vector<int> values, velocities;
};
std::vector<ScoreTrack> ScoreTracks(const Song& song);

}  // namespace corvanelle::test
