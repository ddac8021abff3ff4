// Random songs render to the same bytes on one thread and on two, with the
// same progress reports and the same count of rendered frames, whether a
// song is rendered in one call or in uneven ranges.
//
// CORVANELLE_SEEDS=FIRST[:COUNT] runs other seeds (to repeat a failing one,
// or to run many more).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "song/render.h"
#include "tests/random_song.h"
#include "tests/test_support.h"

namespace corvanelle::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kSeeds = 24;  // the sanitizers slow rendering down many times
#else
constexpr uint32_t kSeeds = 200;
#endif

struct Rendered {
  std::vector<float> frames;
  std::vector<std::vector<int>> percents;  // reported during each Render call
  std::vector<uint32_t> renderedFrames;    // after each Render call
  bool parallel = false;
};

void RecordPercent(void* context, int percent) { static_cast<std::vector<int>*>(context)->push_back(percent); }

Rendered RenderInRanges(const Song& song, unsigned threads, const std::vector<uint32_t>& counts) {
  Rendered r;
  SongEngine engine(song, threads);
  r.parallel = engine.parallel();
  r.frames.assign(size_t(song.RenderedFrames()) * 2, 0.0f);
  std::atomic<uint32_t> rendered{0};
  float* out = r.frames.data();
  for (uint32_t count : counts) {
    r.percents.emplace_back();
    engine.Render(out, count, RenderCallbacks{RecordPercent, &r.percents.back(), &rendered});
    out += 2 * size_t(count);
    r.renderedFrames.push_back(rendered.load());
  }
  return r;
}

// Half of the songs in one call, the others in ranges that mostly begin and
// end inside blocks: single frames, a little more than a block, longer runs.
std::vector<uint32_t> Ranges(uint32_t seed, uint32_t frames, uint32_t perTick) {
  if (seed % 2 == 0) return {frames};
  std::mt19937 rng(seed);
  std::vector<uint32_t> counts;
  for (uint32_t left = frames; left > 0;) {
    uint32_t limit = rng() % 3 == 0 ? 1 : rng() % 2 ? perTick + 3 : 700;
    uint32_t count = std::min(left, 1 + uint32_t(rng() % limit));
    counts.push_back(count);
    left -= count;
  }
  return counts;
}

std::pair<uint32_t, uint32_t> Seeds() {
  const char* text = std::getenv("CORVANELLE_SEEDS");
  if (!text) return {1, kSeeds};
  char* end = nullptr;
  uint32_t first = uint32_t(std::strtoul(text, &end, 10));
  uint32_t count = *end == ':' ? uint32_t(std::strtoul(end + 1, nullptr, 10)) : 1;
  return {first, count};
}

TEST(ParallelRender, RandomSongsRenderTheSameOnOneThreadAndOnTwo) {
  auto [first, count] = Seeds();
  uint32_t parallelSongs = 0;
  for (uint32_t seed = first; seed < first + count; ++seed) {
    RandomSongGenerator generator(seed);
    std::vector<uint8_t> bytes = generator.ChannelsAndMaster();
    Song song;
    std::string error;
    ASSERT_TRUE(LoadSong(bytes.data(), bytes.size(), &song, &error)) << "seed " << seed << ": " << error;
    std::vector<uint32_t> counts = Ranges(seed, uint32_t(song.RenderedFrames()), song.framesPerTick);
    Rendered serial = RenderInRanges(song, 1, counts);
    Rendered parallel = RenderInRanges(song, 2, counts);
    EXPECT_FALSE(serial.parallel) << "seed " << seed;
    parallelSongs += parallel.parallel;

    long frame = FirstDifference(serial.frames, parallel.frames);
    if (frame >= 0) {
      ADD_FAILURE() << "seed " << seed << " (" << (parallel.parallel ? "parallel" : "serial") << " path, "
                    << counts.size() << " ranges): frame " << frame << " of " << song.RenderedFrames()
                    << " differs: one thread (" << serial.frames[2 * frame] << ", " << serial.frames[2 * frame + 1]
                    << "), two threads (" << parallel.frames[2 * frame] << ", " << parallel.frames[2 * frame + 1]
                    << ")";
      continue;
    }
    EXPECT_EQ(serial.percents, parallel.percents) << "seed " << seed;
    EXPECT_EQ(serial.renderedFrames, parallel.renderedFrames) << "seed " << seed;
  }
  std::printf("%u of %u songs took the parallel path\n", parallelSongs, count);
}

}  // namespace
}  // namespace corvanelle::test
