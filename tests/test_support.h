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

// A short song that uses every piece of engine-wide state: the random
// generator (per-voice noise), voices (allocation, serials, release), the
// tempo (a beat-timed delay) and the controller table (the channel's gain).
// Different tempos and notes give different songs.
Song BusySong(float tempo, int note);

// The first frame at which two renders differ in any bit; -1 if none does.
long FirstDifference(const std::vector<float>& a, const std::vector<float>& b);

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

// Steps a built song frame by frame through its SongEngine, so that tests can
// look at nodes between frames. Holds the rendering floating-point
// environment for its lifetime, so that a test's own arithmetic is done as
// the engine's is.
class Stepper {
 public:
  explicit Stepper(const SongBuilder& builder, uint32_t totalFrames = 1u << 20, uint32_t framesPerTick = 64);
  // As Run does it: `node` becomes the root's input, in a song without a score.
  Stepper(SongBuilder& builder, Ref node);
  // Renders one frame: events first when the frame starts a block, the
  // release flush after a block's last frame. Returns the root's output.
  StereoPair Frame();
  // Renders n frames and returns the last output.
  StereoPair Frames(int n);
  // The output of `node` after each of the next `frames` frames.
  std::vector<StereoPair> Outputs(Ref node, int frames);
  uint32_t frame() const { return song_.position(); }
  // The node at a reference's word (for a per-voice word: the newest instance).
  Node* NodeAt(Ref r) { return engine().nodeTable[builder_.WordOf(r)]; }
  Engine& engine() { return song_.engine(); }
  const Sequencer& sequencer() const { return song_.sequencer(); }

 private:
  const SongBuilder& builder_;
  RenderFpEnvironment environment_;
  SongEngine song_;
};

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
  Stepper stepper_;
  Node* node_;
  Node* signal_;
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
