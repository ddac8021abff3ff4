// The benchmark program's main: the benchmarks run on a thread with the
// render stack, as every program that renders does.

#include <benchmark/benchmark.h>

#include "song/render_thread.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvanelle::RunOnRenderStack([] { benchmark::RunSpecifiedBenchmarks(); });
  benchmark::Shutdown();
  return 0;
}
