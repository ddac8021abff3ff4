#pragma once
// Measuring the cost per frame of a small node graph.

#include <benchmark/benchmark.h>

#include "engine/kernels.h"
#include "song/render.h"
#include "song/song_builder.h"

namespace corvanelle::bench {

// Makes `node` the root's input, builds the engine and evaluates the root
// once per benchmark iteration under the rendering environment; reports
// frames per second as items.
inline void FramesOf(benchmark::State& state, SongBuilder& b, Ref node) {
  b.SetRoot(kAdd, node, b.Zero());
  static Song song;  // the engine reads its words while it runs
  song = b.Build(64);
  BuildEngine(song.score.data(), song.words.data(), song.nodeWords, song.monoEnd, song.totalWords);
  gEngine.tempo = Pair(100.0);
  RenderFpEnvironment environment;
  Node* root = gEngine.nodeTable[0];
  for (auto _ : state) {
    Evaluate(root);
    gEngine.sampleStamp += 1;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace corvanelle::bench
