// Several songs at once: each SongEngine has an engine of its own, so songs
// rendered on several threads at the same time, or in turns on one thread,
// give the bytes each gives alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "song/render_thread.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::BusySong;
using test::FirstDifference;

TEST(SongEnginesTest, SongsRenderedAtTheSameTimeGiveTheBytesOfTheirRenderAlone) {
  const Song songs[] = {BusySong(100.0f, 60), BusySong(137.0f, 48), BusySong(71.0f, 36)};
  std::vector<float> alone[3];
  for (int k = 0; k < 3; ++k) alone[k] = RenderSong(songs[k]);
  for (int k = 1; k < 3; ++k) ASSERT_NE(FirstDifference(alone[0], alone[k]), -1) << k;

  // On three threads at once.
  std::vector<float> threaded[3];
  {
    std::vector<std::unique_ptr<RenderThread>> threads;
    for (int k = 0; k < 3; ++k) threads.push_back(std::make_unique<RenderThread>([&, k] { threaded[k] = RenderSong(songs[k]); }));
    for (auto& t : threads) t->join();
  }
  // On one thread, a block of each in turn.
  std::vector<float> interleaved[3];
  std::vector<std::unique_ptr<SongEngine>> engines;
  for (int k = 0; k < 3; ++k) {
    interleaved[k].assign(alone[k].size(), 0.0f);
    engines.push_back(std::make_unique<SongEngine>(songs[k]));
  }
  for (bool more = true; more;) {
    more = false;
    for (int k = 0; k < 3; ++k) {
      SongEngine& e = *engines[k];
      uint32_t n = std::min<uint32_t>(64, uint32_t(songs[k].RenderedFrames()) - e.position());
      if (n > 0) e.Render(&interleaved[k][2 * size_t(e.position())], n);
      more |= n > 0;
    }
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(FirstDifference(threaded[k], alone[k]), -1) << "song " << k << " on its own thread";
    EXPECT_EQ(FirstDifference(interleaved[k], alone[k]), -1) << "song " << k << " interleaved";
  }
}

}  // namespace
}  // namespace corvanelle
