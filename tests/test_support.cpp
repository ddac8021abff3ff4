#include "tests/test_support.h"

#include "song/sequencer.h"

namespace corvanelle::test {

Frames Render(const SongBuilder& builder, uint32_t totalFrames, uint32_t framesPerTick) {
  Song song = builder.Build(totalFrames, framesPerTick);
  return Frames{RenderSong(song)};
}

std::vector<StereoPair> Run(SongBuilder& builder, Ref root, int frames) {
  builder.SetRoot(kAdd, root, builder.Zero());
  static Song song;  // the engine reads the words while it runs
  song = builder.Build(64);
  BuildEngine(song.score.data(), song.words.data(), song.nodeWords, song.monoEnd, song.totalWords);
  gEngine.tempo = StereoPair::Both(double(song.tempo));
  gEngine.framesPerTick = song.framesPerTick;
  Node* node = gEngine.nodeTable[builder.WordOf(root)];
  std::vector<StereoPair> out;
  RenderFpEnvironment environment;
  for (int f = 0; f < frames; ++f) {
    Evaluate(gEngine.nodeTable[0]);
    out.push_back(node->output);
    gEngine.sampleStamp += 1;
    if ((f + 1) % 64 == 0) FlushReleaseList();
  }
  return out;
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

}  // namespace corvanelle::test
