// ALSA playback against private ALSA set-ups: a device that writes the raw
// frames it is given to a file, and no device at all.

#ifdef CORVANELLE_HAVE_ALSA

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/linux/alsa_playback.h"
#include "shell/player_logic.h"
#include "shell/render_job.h"
#include "song/render_thread.h"
#include "song/song_builder.h"

namespace corvanelle {
namespace {

class QuietWindow : public PlayerWindow {
 public:
  uint64_t NowMs() override { return 0; }
  void SetStatus(const char*) override {}
  void SetReadOnly() override {}
  void StartPlayTimer(uint32_t) override {}
  void KillPlayTimer() override {}
  bool AskSaveName(std::string*) override { return false; }
  bool StartPlayback(std::string*) override { return false; }
  void SetRenderProgress(int) override {}
  void SendWriteMessage() override {}
};

// Collects the playback thread's reports.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> percents;

  static void Add(void* context, int percent) {
    auto* self = static_cast<Reports*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->percents.push_back(percent);
    self->changed.notify_all();
  }
  bool WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex);
    // A bound against a hang only; the device is not paced.
    return changed.wait_for(lock, std::chrono::seconds(120),
                            [this] { return !percents.empty() && percents.back() == 100; });
  }
};

class AlsaPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("alsa_playback_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    unsetenv("ALSA_CONFIG_PATH");
    std::filesystem::remove_all(dir_);
  }
  // Points ALSA at a private configuration with these contents.
  void UseAlsaConfig(const std::string& text) {
    // A new name each time: ALSA keeps a configuration file it has read
    // while its name, inode and modification time stay the same.
    static int serial = 0;
    std::string path = (dir_ / ("asound" + std::to_string(++serial) + ".conf")).string();
    std::ofstream(path) << text;
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  }
  std::filesystem::path dir_;
};

TEST_F(AlsaPlaybackTest, PlaysExactlyTheRenderedFramesEvenWhenStartedBeforeRendering) {
  std::string capture = (dir_ / "captured.raw").string();
  UseAlsaConfig("pcm.!default { type file slave.pcm \"null\" file \"" + capture +
                "\" format \"raw\" }\npcm.null { type null }\n");
  // A song whose frames differ from one another (a rising sum), longer than
  // one device period, ending mid-block.
  SongBuilder b;
  Ref ramp = b.Node(kAdd, {b.Const(0.0), b.Const(1.0 / 65536)});
  b.SetInput(ramp, 0, ramp);
  b.SetRoot(kAdd, ramp, b.Const(0.0));
  Song song = b.Build(3 * kFrameRate + 17);
  RenderJob job(song);
  QuietWindow window;
  PlayerLogic logic(window);

  AlsaPlayback playback;
  std::string error;
  ASSERT_TRUE(playback.Open(&error)) << error;
  Reports reports;
  // Nothing is rendered yet: the playback thread must wait for the frames.
  // Rendering starts once the thread has reported its start.
  playback.Start(job, Reports::Add, &reports);
  {
    std::unique_lock<std::mutex> lock(reports.mutex);
    ASSERT_TRUE(reports.changed.wait_for(lock, std::chrono::seconds(60), [&] { return !reports.percents.empty(); }));
  }
  RenderThread render([&] { job.Run(logic); });
  render.join();
  ASSERT_TRUE(reports.WaitForEnd());

  std::ifstream in(capture, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), size_t(song.totalFrames) * 8);
  EXPECT_EQ(0, std::memcmp(bytes.data(), job.frames(), bytes.size()));
  EXPECT_NE(job.frames()[2 * 1000], job.frames()[2 * 2000]);  // the frames are not all alike

  std::lock_guard<std::mutex> lock(reports.mutex);
  EXPECT_EQ(reports.percents.front(), 0);
  EXPECT_EQ(reports.percents.back(), 100);
  for (size_t i = 1; i < reports.percents.size(); ++i) EXPECT_GE(reports.percents[i], reports.percents[i - 1]);
}

// The song tools play a range of a buffer; a paused playback hands nothing
// to the device until it plays on, and Stop ends it where it is.
TEST_F(AlsaPlaybackTest, PlaysARangeOfABufferAndHoldsWhilePaused) {
  std::string capture = (dir_ / "range.raw").string();
  UseAlsaConfig("pcm.!default { type file slave.pcm \"null\" file \"" + capture +
                "\" format \"raw\" }\npcm.null { type null }\n");
  std::vector<float> frames(2 * 30000);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = float(i) / 65536.0f;
  auto captured = [&] {
    std::ifstream in(capture, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto waitUntil = [](const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  AlsaPlayback playback;
  std::string error;
  ASSERT_TRUE(playback.Open(&error)) << error;
  playback.SetPaused(true);
  playback.Play(frames.data(), 1000, 25000, [] { return uint64_t(30000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(playback.Position(), 1000u);
  EXPECT_FALSE(playback.Finished());
  playback.SetPaused(false);
  ASSERT_TRUE(waitUntil([&] { return playback.Finished(); }));
  EXPECT_EQ(playback.Position(), 25000u);
  std::vector<char> bytes = captured();
  ASSERT_EQ(bytes.size(), 24000u * 8);
  EXPECT_EQ(0, std::memcmp(bytes.data(), frames.data() + 2 * 1000, bytes.size()));

  // Frames not yet ready are not played; Stop ends the playback there.
  ASSERT_TRUE(playback.Open(&error)) << error;
  std::atomic<uint64_t> ready{5000};
  playback.Play(frames.data(), 0, 30000, [&] { return ready.load(); });
  ASSERT_TRUE(waitUntil([&] { return playback.Position() == 5000; }));
  playback.Stop();
  EXPECT_TRUE(playback.Finished());
  EXPECT_EQ(captured().size(), 5000u * 8);
}

TEST_F(AlsaPlaybackTest, WithoutADeviceOpenFailsWithAReason) {
  UseAlsaConfig("# no devices\n");
  AlsaPlayback playback;
  std::string error;
  EXPECT_FALSE(playback.Open(&error));
  EXPECT_EQ(error.rfind("ALSA default device: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::strlen("ALSA default device: "));
}

}  // namespace
}  // namespace corvanelle

#endif  // CORVANELLE_HAVE_ALSA
