// Cost per frame of the waveshaper, panner, graphic and three-band
// equalisers and the compressor, each on a constant signal with constant
// controls.

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

using namespace corvanelle;

// Each benchmark builds one node whose inputs are all constants, the signal being the two-lane
// constant (0.3, -0.6), and FramesOf renders it in 64-frame blocks.
static void BM_FrameOfDistortion(benchmark::State& state) {
  SongBuilder b;
  Ref node = b.Node(kDistortion, {b.Const(0.3, -0.6), b.Const(0.5)});
  bench::FramesOf(state, b, node);
}
BENCHMARK(BM_FrameOfDistortion);

static void BM_FrameOfPanner(benchmark::State& state) {
  SongBuilder b;
  Ref node = b.Node(kPanner, {b.Const(0.3, -0.6), b.Const(0.4)});
  bench::FramesOf(state, b, node);
}
BENCHMARK(BM_FrameOfPanner);

static void BM_FrameOfGraphicEq(benchmark::State& state) {
  SongBuilder b;
  std::vector<Ref> inputs = {b.Const(0.3, -0.6)};
  // The ten controls fall by 1/128 per step: k = 1 gives 0.7421875 and k = 10 gives 0.671875, so
  // no two share a value.
  for (int k = 1; k <= 10; ++k) inputs.push_back(b.Const(0.75 - k / 128.0));
  Ref node = b.Node(kGraphicEq, inputs);
  bench::FramesOf(state, b, node);
}
BENCHMARK(BM_FrameOfGraphicEq);

static void BM_FrameOfCompressor(benchmark::State& state) {
  SongBuilder b;
  Ref signal = b.Const(0.3, -0.6);
  // The one constant node made above fills both of the first two inputs.
  Ref node = b.Node(kCompressor, {signal, signal, b.Const(0.6), b.Const(-0.5), b.Const(0.01), b.Const(0.1)});
  bench::FramesOf(state, b, node);
}
BENCHMARK(BM_FrameOfCompressor);

static void BM_FrameOfThreeBandEq(benchmark::State& state) {
  SongBuilder b;
  Ref node = b.Node(kThreeBandEq, {b.Const(0.3, -0.6), b.Const(0.7), b.Const(0.75), b.Const(0.8)});
  bench::FramesOf(state, b, node);
}
BENCHMARK(BM_FrameOfThreeBandEq);
