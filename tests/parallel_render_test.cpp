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

#include "data/embedded_song.h"
#include "nodes/filter_cutoff.h"
#include "song/render.h"
#include "song/song_builder.h"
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

// Renders the song on one thread and on two at the same time, range by range
// in turn, so that the two engines also show that they share nothing.
std::pair<Rendered, Rendered> RenderBoth(const Song& song, const std::vector<uint32_t>& counts) {
  Rendered r[2];
  SongEngine serial(song, 1), parallel(song, 2);
  SongEngine* engines[2] = {&serial, &parallel};
  std::atomic<uint32_t> rendered[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    r[i].parallel = engines[i]->parallel();
    r[i].frames.assign(size_t(song.RenderedFrames()) * 2, 0.0f);
  }
  size_t at = 0;
  for (uint32_t count : counts) {
    for (int i = 0; i < 2; ++i) {
      r[i].percents.emplace_back();
      engines[i]->Render(r[i].frames.data() + 2 * at, count,
                         RenderCallbacks{RecordPercent, &r[i].percents.back(), &rendered[i]});
      r[i].renderedFrames.push_back(rendered[i].load());
    }
    at += count;
  }
  return {std::move(r[0]), std::move(r[1])};
}

// A third of the songs in one call, the others in ranges that mostly begin
// and end inside blocks (empty ranges, single frames, a little more than a
// block, longer runs); one in five of those stops halfway, and its engines
// are destroyed with the song unfinished.
std::vector<uint32_t> Ranges(uint32_t seed, uint32_t frames, uint32_t perTick) {
  if (seed % 3 == 0) return {frames};
  std::mt19937 rng(seed);
  std::vector<uint32_t> counts;
  uint32_t end = rng() % 5 == 0 ? frames / 2 : frames;
  for (uint32_t left = end; left > 0;) {
    uint32_t kind = rng() % 8;
    uint32_t limit = kind == 0 ? 0 : kind < 3 ? 1 : kind < 6 ? perTick + 3 : 700;
    uint32_t count = limit == 0 ? 0 : std::min(left, 1 + uint32_t(rng() % limit));
    counts.push_back(count);
    left -= count;
  }
  return counts;
}

// A frame as both floats, with every bit that can differ.
std::string FrameText(const std::vector<float>& frames, long frame) {
  char text[64];
  std::snprintf(text, sizeof text, "(%.9g, %.9g)", frames[2 * frame], frames[2 * frame + 1]);
  return text;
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
    auto [serial, parallel] = RenderBoth(song, counts);
    EXPECT_FALSE(serial.parallel) << "seed " << seed;
    parallelSongs += parallel.parallel;

    long frame = FirstDifference(serial.frames, parallel.frames);
    if (frame >= 0) {
      ADD_FAILURE() << "seed " << seed << " (" << (parallel.parallel ? "parallel" : "serial") << " path, "
                    << counts.size() << " ranges): frame " << frame << " of " << song.RenderedFrames()
                    << " differs: one thread " << FrameText(serial.frames, frame) << ", two threads "
                    << FrameText(parallel.frames, frame);
      continue;
    }
    EXPECT_EQ(serial.percents, parallel.percents) << "seed " << seed;
    EXPECT_EQ(serial.renderedFrames, parallel.renderedFrames) << "seed " << seed;
  }
  std::printf("%u of %u songs took the parallel path\n", parallelSongs, count);
  // About three songs in four have a master section the analysis can move.
  if (count >= 20) {
    EXPECT_GE(parallelSongs * 2, count) << "too few songs took the parallel path";
  }
}

// What may move to the second thread: shapes of a master section over
// channel 0's gate, and whether the engine splits them.
TEST(ParallelRender, OnlyATailThatCannotChangeAnyStateMovesToTheSecondThread) {
  struct Case {
    const char* shape;
    bool parallel;
  };
  const Case cases[] = {
      {"filter", true},                 // a Biquad after the gate
      {"mixing only", false},           // nothing worth a thread
      {"filter on noise", true},        // the Noise draws on the first thread
      {"filter on a controller", true}, // the ControllerInput runs on the first thread
      {"key-tracking filter", false},   // reads the voice being evaluated
      {"filter read by a voice", false},
      {"random root", false},           // the root itself draws
  };
  for (const Case& c : cases) {
    const std::string shape = c.shape;
    SongBuilder b;
    Ref voiceSignal = b.Const(0.25);
    auto filter = [&](Ref in, uint16_t word) { return b.Node(kBiquad, {in, b.Const(0.6), b.Const(0.1), b.Const(0.75)}, {word}); };
    Ref master;
    if (shape == "filter") master = filter(b.Gate(0), 0);
    if (shape == "mixing only") master = b.Node(kMultiply, {b.Gate(0), b.Const(0.5)});
    if (shape == "filter on noise") master = filter(b.Node(kAdd, {b.Gate(0), b.Node(kNoise, {b.Const(0.1), b.Const(0.5)})}), 0);
    if (shape == "filter on a controller") master = filter(b.Node(kMultiply, {b.Gate(0), b.Node(kControllerInput, {b.Const(1.0)}, {7})}), 0);
    if (shape == "key-tracking filter") master = filter(b.Gate(0), kCutoffKeyTrack);
    if (shape == "filter read by a voice") voiceSignal = master = filter(b.Gate(0), 0);
    if (shape == "random root") master = b.Node(kNoise, {filter(b.Gate(0), 0), b.Const(0.5)});
    Ref voice = b.Node(kVoiceOutput, {b.Node(kMultiply, {voiceSignal, b.Node(kVoiceVelocity, {b.Const(1.0)}, {}, false)}, {}, false),
                                      b.Const(1.0), b.Node(kVoiceGate, {b.Const(1.0)}, {}, false)}, {}, false);
    b.Instrument(0, voice);
    b.SetRoot(kAdd, master, b.Zero());
    b.NoteOn(0, 2, 60, 100);
    b.NoteOff(0, 40, 60);
    b.Controller(0, 20, 7, 90);
    Song song = b.Build(64 * 64);
    SongEngine split(song, 2);
    EXPECT_EQ(split.parallel(), c.parallel) << shape;
    std::vector<float> two(size_t(song.BufferFrames()) * 2), one = RenderSong(song);
    split.Render(two.data(), uint32_t(song.RenderedFrames()));
    EXPECT_EQ(FirstDifference(one, two), -1) << shape;
  }
}

// The embedded song's master section (its reverbs, equalisers, compressor
// and sums) moves; the beginning of the song shows the bytes stay the same.
TEST(ParallelRender, TheEmbeddedSongRendersTheSameOnTwoThreads) {
  Song song;
  std::string error;
  ASSERT_TRUE(LoadSong(kEmbeddedSong, kEmbeddedSongSize, &song, &error)) << error;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const uint32_t seconds = 6;
#else
  const uint32_t seconds = 30;
#endif
  song.totalFrames = seconds * uint32_t(kFrameRate);
  SongEngine split(song, 2);
  EXPECT_TRUE(split.parallel());
  std::vector<float> two(size_t(song.BufferFrames()) * 2), one = RenderSong(song);
  split.Render(two.data(), uint32_t(song.RenderedFrames()));
  EXPECT_EQ(FirstDifference(one, two), -1);
}

}  // namespace
}  // namespace corvanelle::test
