// Cost per frame of an Envelope, an Lfo and a UnisonOscillator (shared nodes;
// the key-tracking one reads the all-zero voice record outside a voice).

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "engine/kernels.h"
#include "song/song_builder.h"

using namespace corvanelle;

// Gate high, trigger low: after the first frame an idle curve; with the
// trigger held high (a level control) the attack restarts every frame.
static void BM_EnvelopeFrame(benchmark::State& state) {
  SongBuilder b;
  double trigger = double(state.range(0));
  Ref env = b.Node(kEnvelope,
                   {b.Const(trigger), b.Const(1.0), b.Const(0.25), b.Const(0.25), b.Const(0.5), b.Const(0.25),
                    b.Const(0.75)},
                   {0xC0});
  bench::FramesOf(state, b, env);
}
BENCHMARK(BM_EnvelopeFrame)->Arg(0)->Arg(1);

// A free-running Lfo with a sine (waveform 0) or smoothed random (8) shape.
static void BM_LfoFrame(benchmark::State& state) {
  SongBuilder b;
  Ref lfo = b.Node(kLfo, {b.Const(0.5), b.Zero(), b.Const(1.0), b.Const(1.0)}, {uint16_t(state.range(0))});
  bench::FramesOf(state, b, lfo);
}
BENCHMARK(BM_LfoFrame)->Arg(0)->Arg(8);

// A UnisonOscillator with key tracking, one or two unison voices, sawtooth
// (waveform 1) or sine (waveform 0).
static void BM_UnisonOscillatorFrame(benchmark::State& state) {
  SongBuilder b;
  uint16_t word = uint16_t(state.range(1) | (state.range(0) - 1) << 8 | 0x0800);
  Ref osc = b.Node(kUnisonOscillator,
                   {b.Const(0.01), b.Zero(), b.Const(1.0), b.Zero(), b.Zero(), b.Const(0.5)}, {word});
  bench::FramesOf(state, b, osc);
}
BENCHMARK(BM_UnisonOscillatorFrame)->ArgNames({"voices", "waveform"})->Args({1, 1})->Args({2, 1})->Args({1, 0})->Args({2, 0});
