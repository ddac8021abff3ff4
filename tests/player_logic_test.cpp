// The player's commands against a fake window and clock: what each key does
// in each state, the play delay, the queued write and its hand-over with the
// render thread, the file the render job writes; and the render side filling
// the buffer the players share.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/player_logic.h"
#include "shell/render_job.h"
#include "song/render_thread.h"
#include "song/song_builder.h"

namespace corvanelle {
namespace {

// Records every call as one line, so that a test can compare the whole
// conversation between the logic and its window.
class FakeWindow : public PlayerWindow {
 public:
  uint64_t now = 1000000;  // the clock starts far from zero
  bool acceptDialog = true;
  std::string chosenName;  // empty: accept the proposed name
  bool audioOpens = true;
  PlayerLogic* logic = nullptr;  // when set, SendWriteMessage delivers at once
  std::vector<std::string> log;
  std::atomic<int> messages{0};
  std::mutex logMutex;  // the render side logs from its own thread

  void Note(std::string line) {
    std::lock_guard<std::mutex> lock(logMutex);
    log.push_back(std::move(line));
  }

  uint64_t NowMs() override { return now; }
  void SetStatus(const char* text) override { Note(std::string("status ") + text); }
  void SetReadOnly() override { Note("read-only"); }
  void StartPlayTimer(uint32_t delayMs) override { Note("timer " + std::to_string(delayMs)); }
  void KillPlayTimer() override { Note("kill timer"); }
  bool AskSaveName(std::string* name) override {
    Note("dialog " + *name);
    if (!acceptDialog) return false;
    if (!chosenName.empty()) *name = chosenName;
    return true;
  }
  bool StartPlayback(std::string* error) override {
    Note("playback");
    if (!audioOpens) *error = "no card";
    return audioOpens;
  }
  void WriteFinished() override { Note("flash"); }
  void SetRenderProgress(int percent) override { Note("render " + std::to_string(percent)); }
  void SendWriteMessage() override {
    ++messages;
    Note("write message");
    if (logic) logic->WriteMessage();
  }
};

// The render side the logic writes the WAV file from: a short song, its
// buffer still zero.
Song ShortSong() {
  SongBuilder b;
  b.SetRoot(kAdd, b.Const(0.25), b.Const(0.5));
  return b.Build(64);
}

// A folder of its own for the files a test writes, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> count{0};
    path_ = std::filesystem::temp_directory_path() /
            ("player_logic_test_" + std::to_string(getpid()) + "_" + std::to_string(count++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string File(const char* name) const { return (path_ / name).string(); }
  // The files in the folder.
  size_t Count() const {
    return size_t(std::distance(std::filesystem::directory_iterator(path_), std::filesystem::directory_iterator()));
  }

 private:
  std::filesystem::path path_;
};

// Where a write goes: to a new name, onto an existing file, into a missing
// folder.
enum class Target { kNew, kExisting, kMissingFolder };
std::string Prepare(const TempFolder& folder, Target target) {
  if (target == Target::kExisting) {
    std::ofstream(folder.File("existing.wav")) << "keep me";
    return folder.File("existing.wav");
  }
  return target == Target::kNew ? folder.File("song.wav") : folder.File("missing/song.wav");
}

class PlayerLogicTest : public ::testing::Test {
 protected:
  PlayerLogicTest() : job_(ShortSong()), logic_(window_) {
    window_.logic = &logic_;
    window_.chosenName = folder_.File("song.wav");
    logic_.SetRenderJob(job_);
    logic_.Start();
    window_.log.clear();
  }
  void After(uint64_t ms) { window_.now = logic_.startTick() + ms; }
  std::vector<std::string> TakeLog() { return std::exchange(window_.log, {}); }
  bool Written() const { return std::filesystem::exists(folder_.File("song.wav")); }

  TempFolder folder_;
  FakeWindow window_;
  RenderJob job_;
  PlayerLogic logic_;
};

TEST(PlayerLogicStart, TakesStartTickAndShowsPrecalculating) {
  FakeWindow window;
  window.now = 123456;
  PlayerLogic logic(window);
  logic.Start();
  EXPECT_EQ(logic.startTick(), 123456u);
  EXPECT_EQ(window.log, std::vector<std::string>{"status Precalculating..."});
  EXPECT_EQ(logic.state(), PlayerState::kIdle);
  EXPECT_EQ(logic.fileName(), "zembrot-Corvanelle.wav");
}

TEST_F(PlayerLogicTest, PlayWaitsUntilEightSecondsAfterStartElseTenMilliseconds) {
  struct Case {
    uint64_t elapsed;
    uint32_t delay;
  } cases[] = {{0, 8000}, {3000, 5000}, {7999, 1}, {8000, 10}, {8001, 10}, {20000, 10}, {1000000000, 10}};
  for (const Case& c : cases) {
    FakeWindow window;
    PlayerLogic logic(window);
    logic.Start();
    window.log.clear();
    window.now += c.elapsed;
    logic.PlayCommand();
    EXPECT_EQ(window.log, (std::vector<std::string>{"status Still precalculating...", "read-only",
                                                    "timer " + std::to_string(c.delay)}))
        << c.elapsed;
    EXPECT_EQ(logic.state(), PlayerState::kPlayPending);
  }
}

TEST_F(PlayerLogicTest, TimerStartsPlaybackOnceAndKillsItself) {
  After(3000);
  logic_.PlayCommand();
  TakeLog();
  logic_.TimerFired();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"kill timer", "playback", "status Playing..."}));
  EXPECT_EQ(logic_.state(), PlayerState::kPlaying);
  // A stale timer message does not start a second playback.
  logic_.TimerFired();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"kill timer"});
  // The end of rendering changes no text.
  logic_.RenderComplete();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"render 100"});
}

TEST_F(PlayerLogicTest, TimerWithoutPlayCommandDoesNothing) {
  logic_.TimerFired();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"kill timer"});
  EXPECT_EQ(logic_.state(), PlayerState::kIdle);
}

TEST_F(PlayerLogicTest, NoAudioDeviceSaysSoAndLeavesBothKeysAvailable) {
  window_.audioOpens = false;
  After(9000);
  logic_.PlayCommand();
  logic_.TimerFired();
  EXPECT_EQ(window_.log.back(), "status No audio output - cannot play: no card");
  EXPECT_EQ(logic_.state(), PlayerState::kIdle);
  EXPECT_EQ(logic_.lastError(), "no card");
  TakeLog();
  logic_.RenderComplete();
  logic_.SaveCommand();
  EXPECT_EQ(logic_.state(), PlayerState::kWritten);
  EXPECT_TRUE(Written());
}

// Every state but Idle ignores F6 and F7: no text changes, no dialog, no timer.
TEST_F(PlayerLogicTest, KeysAreIgnoredInEveryStateButIdle) {
  struct Setup {
    const char* name;
    PlayerState state;
    bool rendered;
    Target target;
    void (*steps)(PlayerLogic&);
  } setups[] = {
      {"play pending", PlayerState::kPlayPending, false, Target::kNew, [](PlayerLogic& l) { l.PlayCommand(); }},
      {"playing", PlayerState::kPlaying, false, Target::kNew,
       [](PlayerLogic& l) {
         l.PlayCommand();
         l.TimerFired();
       }},
      {"write queued", PlayerState::kWriteQueued, false, Target::kNew, [](PlayerLogic& l) { l.SaveCommand(); }},
      {"written", PlayerState::kWritten, true, Target::kNew, [](PlayerLogic& l) { l.SaveCommand(); }},
      {"failed (exists)", PlayerState::kFailed, true, Target::kExisting, [](PlayerLogic& l) { l.SaveCommand(); }},
      {"failed (cannot create)", PlayerState::kFailed, true, Target::kMissingFolder,
       [](PlayerLogic& l) { l.SaveCommand(); }},
  };
  RenderJob job(ShortSong());
  for (const Setup& s : setups) {
    for (bool f6 : {true, false}) {
      TempFolder folder;
      FakeWindow window;
      PlayerLogic logic(window);
      window.logic = &logic;
      window.chosenName = Prepare(folder, s.target);
      logic.SetRenderJob(job);
      logic.Start();
      window.now += 20000;
      if (s.rendered) logic.RenderComplete();
      s.steps(logic);
      ASSERT_EQ(logic.state(), s.state) << s.name;
      std::vector<std::string> before = window.log;
      if (f6)
        logic.PlayCommand();
      else
        logic.SaveCommand();
      EXPECT_EQ(window.log, before) << s.name << (f6 ? " F6" : " F7");
      EXPECT_EQ(logic.state(), s.state) << s.name;
    }
  }
}

TEST_F(PlayerLogicTest, CancelledDialogChangesNothingAndKeepsBothKeys) {
  window_.acceptDialog = false;
  logic_.SaveCommand();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"dialog zembrot-Corvanelle.wav"});
  EXPECT_EQ(logic_.state(), PlayerState::kIdle);
  // F7 asks again, and F6 plays.
  logic_.SaveCommand();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"dialog zembrot-Corvanelle.wav"});
  After(3000);
  logic_.PlayCommand();
  EXPECT_EQ(logic_.state(), PlayerState::kPlayPending);
  EXPECT_EQ(window_.log.back(), "timer 5000");
}

TEST_F(PlayerLogicTest, SaveDuringRenderingWaitsForTheEndOfRendering) {
  logic_.SaveCommand();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"dialog zembrot-Corvanelle.wav",
                                                 "status Writing queued till rendering completes...", "read-only"}));
  EXPECT_EQ(logic_.state(), PlayerState::kWriteQueued);
  EXPECT_FALSE(Written());
  logic_.RenderProgress(57);
  logic_.RenderComplete();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"render 57", "render 100", "write message", "status [Writing WAV file...]",
                                                 "status WAV writing complete.", "flash"}));
  EXPECT_EQ(logic_.state(), PlayerState::kWritten);
  EXPECT_EQ(logic_.fileName(), folder_.File("song.wav"));
  EXPECT_TRUE(Written());
}

TEST_F(PlayerLogicTest, SaveAfterRenderingWritesInsideTheCommand) {
  logic_.RenderComplete();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"render 100"});
  logic_.SaveCommand();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"dialog zembrot-Corvanelle.wav",
                                                 "status Writing queued till rendering completes...", "read-only",
                                                 "status [Writing WAV file...]", "status WAV writing complete.",
                                                 "flash"}));
  EXPECT_EQ(window_.messages, 0);
  EXPECT_EQ(logic_.state(), PlayerState::kWritten);
  EXPECT_TRUE(Written());
}

// The render job writes the file; the logic shows its outcome, and the
// reason stays with the logic.
TEST(PlayerLogicWrite, EveryWriteFailureShowsTheFailureTextOnly) {
  struct Case {
    Target target;
    const char* reason;
  } cases[] = {{Target::kExisting, "exists already"}, {Target::kMissingFolder, "No such file or directory"}};
  RenderJob job(ShortSong());
  for (const Case& c : cases) {
    for (bool queued : {true, false}) {
      TempFolder folder;
      FakeWindow window;
      PlayerLogic logic(window);
      window.logic = &logic;
      window.chosenName = Prepare(folder, c.target);
      logic.SetRenderJob(job);
      logic.Start();
      if (!queued) logic.RenderComplete();
      logic.SaveCommand();
      if (queued) logic.RenderComplete();
      std::vector<std::string> tail(window.log.end() - 2, window.log.end());
      EXPECT_EQ(tail, (std::vector<std::string>{"status [Writing WAV file...]", "status WAV Writing failed :("}))
          << c.reason;
      EXPECT_EQ(logic.state(), PlayerState::kFailed);
      EXPECT_NE(logic.lastError().find(c.reason), std::string::npos) << logic.lastError();
      EXPECT_EQ(folder.Count(), c.target == Target::kExisting ? 1u : 0u) << c.reason;
    }
  }
  // Without a render job there is nothing to write.
  FakeWindow window;
  PlayerLogic logic(window);
  window.logic = &logic;
  logic.Start();
  logic.RenderComplete();
  logic.SaveCommand();
  EXPECT_EQ(logic.state(), PlayerState::kFailed);
  EXPECT_EQ(logic.lastError(), "there is no song");
}

TEST_F(PlayerLogicTest, RenderCompleteWithoutQueuedWriteOnlyReportsHundred) {
  logic_.RenderComplete();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"render 100"});
  EXPECT_TRUE(logic_.renderFinished());
  EXPECT_EQ(logic_.state(), PlayerState::kIdle);
  // A stray write message writes nothing.
  logic_.WriteMessage();
  EXPECT_TRUE(window_.log.empty());
}

// The F7 command on one thread and the completion step on another, started
// together many times: the write starts exactly once, from one side or the
// other, never twice and never not at all.
TEST(PlayerLogicHandshake, QueuedWriteStartsExactlyOnceWhicheverSideIsLast) {
  constexpr int kRounds = 500;
  int fromCommand = 0, fromRender = 0;
  // The command side's write fails at once on the existing file: its state
  // tells whether it wrote.
  TempFolder folder;
  RenderJob job(ShortSong());
  const std::string existing = Prepare(folder, Target::kExisting);
  for (int round = 0; round < kRounds; ++round) {
    FakeWindow window;  // no logic: the render side's message is only counted
    window.chosenName = existing;
    PlayerLogic logic(window);
    logic.SetRenderJob(job);
    logic.Start();
    std::atomic<int> ready{0};
    std::thread render([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      logic.RenderComplete();
    });
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    logic.SaveCommand();
    render.join();
    const int writes = logic.state() == PlayerState::kFailed ? 1 : 0;
    ASSERT_EQ(writes + window.messages, 1) << "round " << round;
    fromCommand += writes;
    fromRender += window.messages;
  }
  // Both outcomes are legal; the count only shows that the race was run.
  EXPECT_EQ(fromCommand + fromRender, kRounds);
}

// The render side: a song whose root adds two constants, so every rendered
// frame is (0.75, 0.75) and the reserve stays zero.
class RenderJobTest : public ::testing::Test {
 protected:
  static Song ConstantSong(uint32_t totalFrames) {
    SongBuilder b;
    b.SetRoot(kAdd, b.Const(0.25), b.Const(0.5));
    return b.Build(totalFrames);
  }
};

TEST_F(RenderJobTest, RendersEveryFrameReportsEachPercentOnceThenCompletes) {
  struct Case {
    uint32_t totalFrames;
  } cases[] = {{6400}, {6401}, {64}};
  for (const Case& c : cases) {
    Song song = ConstantSong(c.totalFrames);
    RenderJob job(song);
    FakeWindow window;
    PlayerLogic logic(window);
    logic.Start();
    window.log.clear();
    EXPECT_EQ(job.RenderedFrames(), 0u);
    RenderThread render([&] { job.Run(logic); });
    render.join();
    EXPECT_TRUE(logic.renderFinished());
    EXPECT_TRUE(job.Finished());
    EXPECT_EQ(job.RenderedFrames(), song.RenderedFrames()) << c.totalFrames;
    EXPECT_EQ(job.bufferFrames(), song.BufferFrames());
    EXPECT_EQ(job.totalFrames(), c.totalFrames);
    // Percentages are those of frame index / totalFrames, each once, then 100
    // from the completion step (a last block past the song's end reports 100
    // on its own first).
    std::vector<std::string> expected;
    int last = 0;
    for (uint64_t f = 0; f < song.RenderedFrames(); ++f) {
      int percent = int(f * 100 / c.totalFrames);
      if (percent != last) expected.push_back("render " + std::to_string(percent));
      last = percent;
    }
    expected.push_back("render 100");
    EXPECT_EQ(window.log, expected) << c.totalFrames;
    if (c.totalFrames == 6400) {
      EXPECT_EQ(expected.size(), 100u);
    }
    for (uint64_t f = 0; f < job.bufferFrames(); ++f) {
      float want = f < song.RenderedFrames() ? 0.75f : 0.0f;
      ASSERT_EQ(job.frames()[2 * f], want) << f;
      ASSERT_EQ(job.frames()[2 * f + 1], want) << f;
    }
  }
}

TEST_F(RenderJobTest, WavFileHoldsSongAndReserveAndNeverReplacesAFile) {
  Song song = ConstantSong(6400);
  RenderJob job(song);
  FakeWindow window;
  PlayerLogic logic(window);
  job.Run(logic);
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("player_logic_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "song.wav").string();
  std::string error;
  ASSERT_EQ(job.WriteWav(path, &error), WavWriteResult::kWritten) << error;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t frames = 6400 + kReserveFrames;
  ASSERT_EQ(bytes.size(), kWavHeaderBytes + frames * 8);
  auto header = WavHeader(uint32_t(frames * 8));
  EXPECT_TRUE(std::equal(header.begin(), header.end(), reinterpret_cast<const uint8_t*>(bytes.data())));
  EXPECT_EQ(0, std::memcmp(bytes.data() + kWavHeaderBytes, job.frames(), frames * 8));

  // A second write to the same name fails and leaves the file as it was.
  std::string existing = (dir / "existing.wav").string();
  std::ofstream(existing) << "keep me";
  EXPECT_EQ(job.WriteWav(existing, &error), WavWriteResult::kExists);
  std::ifstream kept(existing);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvanelle
