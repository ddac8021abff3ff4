// Render speed of the embedded song, and the cost per frame of small graphs.

#include <benchmark/benchmark.h>

#include "data/embedded_song.h"
#include "engine/kernels.h"
#include "song/render.h"
#include "song/song_builder.h"
#include "bench/bench_support.h"

using namespace corvanelle;

// The embedded song on state.range(0) threads, as a multiple of real time
// (wall time: with two threads, the CPU time of both is more than the wait).
static void BM_EmbeddedSong(benchmark::State& state) {
  Song song;
  std::string error;
  if (!LoadSong(kEmbeddedSong, kEmbeddedSongSize, &song, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const unsigned threads = unsigned(state.range(0));
  bool parallel = false;
  for (auto _ : state) {
    std::vector<float> frames(size_t(song.BufferFrames()) * 2);
    SongEngine engine(song, threads);
    parallel = engine.parallel();
    engine.Render(frames.data(), uint32_t(song.RenderedFrames()));
    benchmark::DoNotOptimize(frames.data());
  }
  double songSeconds = double(song.totalFrames) / kFrameRate;
  state.counters["x_realtime"] =
      benchmark::Counter(songSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(parallel ? "two threads" : "one thread");
}
BENCHMARK(BM_EmbeddedSong)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_FrameOfArithmetic(benchmark::State& state) {
  SongBuilder b;
  Ref x = b.Node(kMultiply, {b.Const(0.5), b.Const(0.25)});
  for (int i = 0; i < 16; ++i) x = b.Node(kAdd, {x, b.Const(0.001 * i)});
  bench::FramesOf(state, b, x);
}
BENCHMARK(BM_FrameOfArithmetic);
