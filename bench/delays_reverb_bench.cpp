// Cost per frame of the three delays and the Reverb, each fed by a ramp. The
// ramp alone is measured too, so that its share can be taken off.

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

using namespace corvanelle;

namespace {

// f + 1 on frame f.
Ref Ramp(SongBuilder& b) {
  Ref ramp = b.Node(kAdd, {Ref{}, b.Const(1.0)});
  b.SetInput(ramp, 0, ramp);
  return ramp;
}

// The ramp scaled and clipped to -1..1 (constant after a thousand frames: the
// cost of these nodes does not depend on the values, denormals being flushed).
Ref Signal(SongBuilder& b) {
  Ref scaled = b.Node(kMultiply, {Ramp(b), b.Const(0.001, -0.0007)});
  return b.Node(kClip, {scaled, b.Const(1.0)});
}

}  // namespace

static void BM_RampSignalOnly(benchmark::State& state) {
  SongBuilder b;
  bench::FramesOf(state, b, Signal(b));
}
BENCHMARK(BM_RampSignalOnly);

static void BM_Delay(benchmark::State& state) {
  SongBuilder b;
  bench::FramesOf(state, b, b.Node(kDelay, {Signal(b), b.Const(1000.25, 997.5)}, {4}));
}
BENCHMARK(BM_Delay);

static void BM_AllpassDelay(benchmark::State& state) {
  SongBuilder b;
  bench::FramesOf(state, b, b.Node(kAllpassDelay, {Signal(b), b.Const(0.3)}, {1}));
}
BENCHMARK(BM_AllpassDelay);

static void BM_FeedbackDelay(benchmark::State& state) {
  SongBuilder b;
  Ref delay = b.Node(kFeedbackDelay, {Signal(b), b.Const(0.375), b.Const(0.6), b.Const(0.3), b.Const(0.4)},
                     {0 | 0x80});  // beat-timed, ping-pong
  bench::FramesOf(state, b, delay);
}
BENCHMARK(BM_FeedbackDelay);

static void BM_Reverb(benchmark::State& state) {
  SongBuilder b;
  Ref reverb = b.Node(kReverb, {Signal(b), b.Const(0.8), b.Const(0.5), b.Const(0.3), b.Const(0.35), b.Const(0.9)});
  bench::FramesOf(state, b, reverb);
}
BENCHMARK(BM_Reverb);
