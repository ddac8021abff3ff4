/*
 * Renders songs from a SongBuilder for the tests, either whole through RenderSong or one frame at
 * a time through Stepper. Stepper keeps a reference to its builder, so the builder must outlive
 * it. For a bare node graph, WithRoot first makes the node the root's input as Add(node, 0).
 * RunDriven and Driver then overwrite chosen nodes' outputs before each frame and read the target
 * node's output after it. FirstDifference compares renders bit by bit, and ScoreTracks decodes a
 * built song's event tracks into plain vectors.
 */
#include "tests/test_support.h"

#include <cstring>
#include <random>

namespace corvanelle::test {

Frames Render(const SongBuilder& builder, uint32_t totalFrames, uint32_t framesPerTick) {
  Song song = builder.Build(totalFrames, framesPerTick);
  return Frames{RenderSong(song)};
}

// No feeds and firstFrame 0, so the graph runs from the song's first frame with only its own
// inputs.
std::vector<StereoPair> Run(SongBuilder& builder, Ref root, int frames) { return RunDriven(builder, root, {}, frames); }

Song BusySong(float tempo, int note) {
  SongBuilder b;
  Ref env = b.Node(kEnvelope, {b.Zero(), b.Zero(), b.Const(0.05), b.Const(0.1), b.Const(0.5), b.Const(0.1),
                               b.Const(1.0)},
                   {0x30}, false);
  Ref noise = b.Node(kNoise, {b.Const(0.25), env}, {}, false);
  Ref alive = b.Node(kAliveGate, {env}, {}, false);
  b.Instrument(2, b.Node(kVoiceOutput, {noise, b.Const(1.0), alive}, {}, false));
  Ref echo = b.Node(kDelay, {b.Mix(2), b.Const(0.3)}, {0});
  // The word 2 * 128 + 7 pairs with channel 2, controller 7, which the Controller event below sets
  // to 100.
  b.SetGate(2, b.Node(kAdd, {b.Mix(2), echo}), b.Node(kControllerInput, {b.Const(2.0)}, {2 * 128 + 7}));
  b.Controller(2, 0, 7, 100);
  // Twelve notes, each on at tick 5i and off three ticks later, cycling through five pitches: i =
  // 7 plays note + 2 from tick 35 to tick 38.
  for (int i = 0; i < 12; ++i) {
    b.NoteOn(2, uint32_t(5 * i), note + i % 5, 90);
    b.NoteOff(2, uint32_t(5 * i + 3), note + i % 5);
  }
  // 64 * 200 frames at 64 frames per tick is 200 ticks, well past the last note-off at tick 58.
  return b.Build(64 * 200, 64, tempo);
}

long FirstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  // Renders of different lengths are reported as differing at frame 0, never as equal.
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], 4) != 0) return long(i / 2);
  return -1;
}

std::vector<StereoPair> TestNoise(int frames, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<StereoPair> out;
  for (int f = 0; f < frames; ++f) {
    // The left value is drawn in its own statement because the evaluation order of function
    // arguments is unspecified, and the lanes must not swap between compilers.
    double l = uniform(random);
    out.push_back(StereoPair::Lanes(l, uniform(random)));
  }
  return out;
}

std::vector<StereoPair> RunDriven(SongBuilder& builder, Ref node, const std::vector<Feed>& feeds, int frames,
                                  int firstFrame) {
  Stepper s(builder, node);
  // Added to the stamp the Stepper starts with, so firstFrame shifts the first evaluated frame
  // relative to the song start.
  s.engine().sampleStamp += uint32_t(firstFrame);
  std::vector<Node*> sources;
  for (const Feed& feed : feeds) sources.push_back(s.NodeAt(feed.source));
  Node* result = s.NodeAt(node);
  std::vector<StereoPair> out;
  for (int f = 0; f < frames; ++f) {
    for (size_t i = 0; i < feeds.size(); ++i) {
      const auto& v = feeds[i].values;
      // Past the end of a feed its last value is held, so with three values frame 5 gets v[2]; an
      // empty feed leaves its node's output alone.
      if (!v.empty()) sources[i]->output = v[size_t(f) < v.size() ? size_t(f) : v.size() - 1];
    }
    s.Frame();
    out.push_back(result->output);
  }
  return out;
}

namespace {

const SongBuilder& WithRoot(SongBuilder& b, Ref node) {
  // The node becomes the root's input, so it is evaluated once per frame and its output can be
  // read after each frame.
  b.SetRoot(kAdd, node, b.Zero());
  return b;
}

}  // namespace

Driver::Driver(SongBuilder& b, Ref node, Ref signal, uint32_t firstStamp) : stepper_(b, node) {
  // Assigned rather than added as in RunDriven: firstStamp is the absolute stamp of the first
  // frame.
  stepper_.engine().sampleStamp = firstStamp;
  node_ = stepper_.NodeAt(node);
  signal_ = stepper_.NodeAt(signal);
}

StereoPair Driver::Step(StereoPair x) {
  signal_->output = x;
  stepper_.Frame();
  return node_->output;
}

Stepper::Stepper(const SongBuilder& builder, uint32_t totalFrames, uint32_t framesPerTick)
    : builder_(builder), song_(builder.Build(totalFrames, framesPerTick)) {}

// WithRoot rewires the builder before the delegated constructor builds the song from it.
Stepper::Stepper(SongBuilder& builder, Ref node) : Stepper(WithRoot(builder, node), 64) {}

StereoPair Stepper::Frame() {
  float frame[2];
  song_.Render(frame, 1);
  // Reads word 0 of the node table, where the root sits.
  return engine().nodeTable[0]->output;
}

StereoPair Stepper::Frames(int n) {
  StereoPair last;
  // For n of zero or less the result is a default StereoPair.
  for (int i = 0; i < n; ++i) last = Frame();
  return last;
}

std::vector<StereoPair> Stepper::Outputs(Ref node, int frames) {
  Node* n = NodeAt(node);
  std::vector<StereoPair> out;
  for (int f = 0; f < frames; ++f) {
    Frame();
    out.push_back(n->output);
  }
  return out;
}

std::vector<ScoreTrack> ScoreTracks(const Song& s) {
  std::vector<ScoreTrack> out;
  TrackView track;
  for (TrackReader tracks(s.tracks.data()); tracks.Next(&track);) {
    const TrackHeader& h = track.header;
    // The event vectors start empty and get one entry per event, in track order.
    ScoreTrack t{h.kind, h.channel, h.controller, {}, {}, {}};
    for (uint32_t i = 0; i < h.eventCount; ++i) {
      t.ticks.push_back(track.Tick(i));
      t.values.push_back(track.Value(i));
      t.velocities.push_back(track.Velocity(i));
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace corvanelle::test
