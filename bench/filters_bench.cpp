// Cost per frame of the Noise node at its three pure colours, Biquad cascades
// and a state-variable filter, each fed from a Noise node.

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

using namespace corvanelle;

static void BM_Noise(benchmark::State& state) {
  SongBuilder b;
  double colour = double(state.range(0)) / 2;  // 0 white, 0.5 pink, 1 brown
  bench::FramesOf(state, b, b.Node(kNoise, {b.Const(colour), b.Const(1.0)}));
}
BENCHMARK(BM_Noise)->Arg(0)->Arg(1)->Arg(2)->ArgName("colour_x2");

// A low-pass with N stages (2 x N sections, N = 0 one section) on white noise.
static void BM_Biquad(benchmark::State& state) {
  SongBuilder b;
  Ref noise = b.Node(kNoise, {b.Zero(), b.Const(1.0)});
  uint16_t word = uint16_t(state.range(0) << 8);
  bench::FramesOf(state, b, b.Node(kBiquad, {noise, b.Const(0.7), b.Const(0.1), b.Const(0.75)}, {word}));
}
BENCHMARK(BM_Biquad)->Arg(0)->Arg(2)->ArgName("stages");

static void BM_StateVariableFilter(benchmark::State& state) {
  SongBuilder b;
  Ref noise = b.Node(kNoise, {b.Zero(), b.Const(1.0)});
  bench::FramesOf(state, b, b.Node(kStateVariableFilter, {noise, b.Const(0.7), b.Const(0.3)}, {0x0001}));
}
BENCHMARK(BM_StateVariableFilter);
