// The render loop: block and stamp arithmetic, the buffer's reserve, progress
// reports, the float store and rendering in ranges.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "data/embedded_song.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

// The counter reads its own previous output, so frame f holds f + 1; with 64 frames a tick, the
// 100-frame song is rendered in whole blocks up to 128 frames.
TEST(RenderTest, WholeBlocksAreRenderedPastTheSongIntoTheReserve) {
  SongBuilder b;
  Ref counter = b.Node(kAdd, {Ref{}, b.Const(1.0)});
  b.SetInput(counter, 0, counter);
  b.SetRoot(kAdd, counter, b.Zero());
  Song song = b.Build(/*totalFrames=*/100, /*framesPerTick=*/64);
  EXPECT_EQ(song.RenderedFrames(), 128u);
  // The buffer is the song's own 100 frames plus a 22,050-frame reserve, not the 128 rendered
  // frames plus the reserve.
  EXPECT_EQ(song.BufferFrames(), 100u + 22050u);
  std::vector<float> frames = RenderSong(song);
  ASSERT_EQ(frames.size(), 2 * (100u + 22050u));
  EXPECT_EQ(frames[0], 1.0f);
  EXPECT_EQ(frames[2 * 127], 128.0f);  // frame 127, computed with stamp 128
  // Rendering stops after frame 127, so frame 128 onwards, reserve included, keeps its zero.
  EXPECT_EQ(frames[2 * 128], 0.0f);
  EXPECT_EQ(frames.back(), 0.0f);
}

TEST(RenderTest, ProgressReportsEachPercentageOnce) {
  SongBuilder b;
  Song song = b.Build(64 * 100);
  std::vector<int> reports;
  RenderCallbacks callbacks;
  callbacks.context = &reports;
  callbacks.progress = [](void* context, int percent) { static_cast<std::vector<int>*>(context)->push_back(percent); };
  std::atomic<uint32_t> rendered{0};
  callbacks.renderedFrames = &rendered;
  RenderSong(song, callbacks);
  // A 6,400-frame song reports 1 to 99 once each and in order, never 100, while the frame counter
  // still reaches every frame.
  ASSERT_EQ(reports.size(), 99u);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(reports[i], i + 1);
  EXPECT_EQ(rendered.load(), 6400u);
}

TEST(RenderTest, OutputBeyondTheFloatRangeIsStoredAsInfinity) {
  SongBuilder b;
  // 3e38 × 10 exceeds the largest float, so the left lane overflows to +infinity and the right
  // lane, times -10, to -infinity.
  b.SetRoot(kMultiply, b.Const(3e38f), b.Const(10.0, -10.0));
  std::vector<float> frames = RenderSong(b.Build(64));
  EXPECT_EQ(frames[0], INFINITY);
  EXPECT_EQ(frames[1], -INFINITY);
}

TEST(RenderTest, ASongShorterThanOneFrameRendersNothing) {
  SongBuilder b;
  b.SetRoot(kAdd, b.Const(1.0), b.Zero());
  // With zero frames only the reserve is allocated: 2 × 22,050 silent floats.
  std::vector<float> frames = RenderSong(b.Build(0));
  EXPECT_EQ(frames.size(), 2u * 22050);
  EXPECT_EQ(frames[0], 0.0f);
}

TEST(RenderTest, TheEmbeddedSongRendersTheSameBytesTwice) {
  Song song;
  std::string error;
  ASSERT_TRUE(LoadSong(kEmbeddedSong, kEmbeddedSongSize, &song, &error)) << error;
  // The first 40 seconds show it as well as the whole song would; the song's
  // own checks render it whole.
  if (song.totalFrames > 40 * kFrameRate) song.totalFrames = 40 * kFrameRate;
  std::vector<float> first = RenderSong(song);
  std::vector<float> second = RenderSong(song);
  ASSERT_EQ(first.size(), second.size());
  // Four bytes per float; the second render must start from a fresh state to match byte for byte.
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * 4), 0);
  bool anySound = false;
  for (float f : first) anySound |= f != 0.0f;
  EXPECT_TRUE(anySound);
}

TEST(RenderTest, RangesOfAnySizeRenderTheSameBytesAsTheWholeSong) {
  Song song = test::BusySong(100.0f, 60);
  const std::vector<float> whole = RenderSong(song);
  const uint32_t total = uint32_t(song.RenderedFrames());
  std::vector<float> pieces(whole.size());
  SongEngine engine(song);
  // Ranges that start and end inside blocks, on their edges, and span several.
  const uint32_t sizes[] = {1, 63, 64, 65, 100, 1000, 3, 4096};
  for (size_t i = 0; engine.position() < total; ++i) {
    // The sizes cycle, and the last piece is cut to the frames left so that no range passes the
    // rendered total.
    uint32_t n = std::min(sizes[i % std::size(sizes)], total - engine.position());
    engine.Render(&pieces[2 * size_t(engine.position())], n);
  }
  EXPECT_EQ(test::FirstDifference(pieces, whole), -1);
}

}  // namespace
}  // namespace corvanelle
