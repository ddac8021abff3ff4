#pragma once
// Runs a node graph with inputs fed from the test: chosen constants are
// overwritten with a new value before every frame, and the first evaluated
// frame can be any frame of the song (to start a node between ControlTicks).

#include <vector>

#include "tests/test_support.h"

namespace corvanelle::test {

struct Feed {
  Ref source;                       // a constant used only as this feed
  std::vector<StereoPair> values;  // one per frame; the last value is held
};

// Evaluates `node` (as the root's input) once per frame for `frames` frames,
// starting at song frame `firstFrame`; returns its output pairs.
inline std::vector<StereoPair> RunDriven(SongBuilder& builder, Ref node, const std::vector<Feed>& feeds, int frames,
                                         int firstFrame = 0) {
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
  }
  return out;
}

}  // namespace corvanelle::test
