#include "tests/test_support.h"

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

}  // namespace corvanelle::test
