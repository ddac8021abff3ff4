#include "tests/test_support.h"

#include <random>

#include "song/sequencer.h"

namespace corvanelle::test {

Frames Render(const SongBuilder& builder, uint32_t totalFrames, uint32_t framesPerTick) {
  Song song = builder.Build(totalFrames, framesPerTick);
  return Frames{RenderSong(song)};
}

std::vector<StereoPair> Run(SongBuilder& builder, Ref root, int frames) { return RunDriven(builder, root, {}, frames); }

std::vector<StereoPair> TestNoise(int frames, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<StereoPair> out;
  for (int f = 0; f < frames; ++f) {
    double l = uniform(random);
    out.push_back(StereoPair::Lanes(l, uniform(random)));
  }
  return out;
}

std::vector<StereoPair> RunDriven(SongBuilder& builder, Ref node, const std::vector<Feed>& feeds, int frames,
                                  int firstFrame) {
  builder.SetRoot(kAdd, node, builder.Zero());
  static Song song;  // the engine reads the words while it runs
  song = builder.Build(64);
  BuildEngine(song.score.data(), song.words.data(), song.nodeWords, song.monoEnd, song.totalWords);
  gEngine.tempo = StereoPair::Both(double(song.tempo));
  gEngine.framesPerTick = song.framesPerTick;
  gEngine.sampleStamp += uint32_t(firstFrame);
  Node* result = gEngine.nodeTable[builder.WordOf(node)];
  std::vector<Node*> sources;
  for (const Feed& feed : feeds) sources.push_back(gEngine.nodeTable[builder.WordOf(feed.source)]);
  std::vector<StereoPair> out;
  RenderFpEnvironment environment;
  for (int f = 0; f < frames; ++f) {
    for (size_t i = 0; i < feeds.size(); ++i) {
      const auto& v = feeds[i].values;
      if (!v.empty()) sources[i]->output = v[size_t(f) < v.size() ? size_t(f) : v.size() - 1];
    }
    Evaluate(gEngine.nodeTable[0]);
    out.push_back(result->output);
    gEngine.sampleStamp += 1;
    if ((f + 1) % 64 == 0) FlushReleaseList();
  }
  return out;
}

Driver::Driver(SongBuilder& b, Ref node, Ref signal, uint32_t firstStamp) {
  b.SetRoot(kAdd, node, b.Zero());
  song_ = b.Build(64);
  BuildEngine(song_.score.data(), song_.words.data(), song_.nodeWords, song_.monoEnd, song_.totalWords);
  gEngine.tempo = Pair(100.0);
  gEngine.sampleStamp = firstStamp;
  node_ = gEngine.nodeTable[b.WordOf(node)];
  signal_ = gEngine.nodeTable[b.WordOf(signal)];
}

StereoPair Driver::Step(StereoPair x) {
  signal_->output = x;
  Evaluate(gEngine.nodeTable[0]);
  gEngine.sampleStamp += 1;
  return node_->output;
}

Stepper::Stepper(const SongBuilder& builder, uint32_t totalFrames, uint32_t framesPerTick)
    : builder_(builder), song_(builder.Build(totalFrames, framesPerTick)) {
  BuildEngine(song_.score.data(), song_.words.data(), song_.nodeWords, song_.monoEnd, song_.totalWords);
  gEngine.tempo = StereoPair::Both(double(song_.tempo));
  gEngine.framesPerTick = song_.framesPerTick;
  ResetTrackCursors();
  environment_ = new RenderFpEnvironment();
}

Stepper::~Stepper() { delete environment_; }

StereoPair Stepper::Frame() {
  uint32_t perTick = song_.framesPerTick;
  if (frame_ % perTick == 0) DeliverDueEvents(frame_);
  Node* root = gEngine.nodeTable[0];
  Evaluate(root);
  gEngine.sampleStamp += 1;
  frame_ += 1;
  if (frame_ % perTick == 0) FlushReleaseList();
  return root->output;
}

StereoPair Stepper::Frames(int n) {
  StereoPair last;
  for (int i = 0; i < n; ++i) last = Frame();
  return last;
}

std::vector<ScoreTrack> ScoreTracks(const Song& s) {
  std::vector<uint8_t> d = DecodeTrackStream(s.score.data() + kScoreHeaderBytes, s.codedBytes);
  std::vector<ScoreTrack> out;
  for (size_t p = 0; p < d.size();) {
    uint32_t h = uint32_t(d[p]) | uint32_t(d[p + 1]) << 8 | uint32_t(d[p + 2]) << 16 | uint32_t(d[p + 3]) << 24;
    p += 4;
    uint32_t n = h & 0xFFFF;
    ScoreTrack t{(h >> 24) & 0xF, h >> 28, (h >> 16) & 0xFF, {}, {}, {}};
    for (uint32_t i = 0; i < n; ++i) {
      t.ticks.push_back(d[p + i] | d[p + n + i] << 8 | d[p + 2 * n + i] << 16);
      t.values.push_back(d[p + 3 * n + i]);
      t.velocities.push_back(t.kind == 1 ? d[p + 4 * n + i] : 0);
    }
    p += n * (t.kind == 1 ? 5 : 4);
    out.push_back(t);
  }
  return out;
}

}  // namespace corvanelle::test
