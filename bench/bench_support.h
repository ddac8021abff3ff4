#pragma once
// Measuring the cost per frame of a small node graph.

#include <benchmark/benchmark.h>

#include "song/render.h"
#include "song/song_builder.h"

namespace corvanelle::bench {

// Makes `node` the root's input, builds the engine and renders it a block
// at a time; reports frames per second as items.
inline void FramesOf(benchmark::State& state, SongBuilder& b, Ref node) {
  constexpr int kBlock = 64;
  b.SetRoot(kAdd, node, b.Zero());
  SongEngine engine(b.Build(kBlock));
  float frames[2 * kBlock];
  while (state.KeepRunningBatch(kBlock)) engine.Render(frames, kBlock);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace corvanelle::bench
