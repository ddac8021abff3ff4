#pragma once
// The player's screen in a terminal (ncurses): the information text, the
// render and playback bars, the status line and the file-name prompt, and
// the main loop that serves the keys, the play timer and the requests of
// the render and playback threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "shell/linux/alsa_playback.h"
#include "shell/player_logic.h"
#include "shell/render_job.h"

namespace corvanelle {

class TerminalPlayer : public PlayerWindow {
 public:
  TerminalPlayer();
  ~TerminalPlayer() override;
  TerminalPlayer(const TerminalPlayer&) = delete;
  TerminalPlayer& operator=(const TerminalPlayer&) = delete;

  // Takes over the terminal and draws the screen.
  void Open();
  // Restores the terminal.
  void Close();
  // Serves keys and requests until the user quits; returns then.
  void Run(PlayerLogic& logic, const RenderJob& job);

  // PlayerWindow, main thread.
  uint64_t NowMs() override;
  void SetStatus(const char* text) override;
  void SetReadOnly() override {}  // the text never takes input here
  void StartPlayTimer(uint32_t delayMs) override;
  void KillPlayTimer() override { timerArmed_ = false; }
  bool AskSaveName(std::string* name) override;
  bool StartPlayback(std::string* error) override;
  void WriteFinished() override;

  // PlayerWindow, other threads.
  void SetRenderProgress(int percent) override;
  void SendWriteMessage() override;

 private:
  enum class Wait { kKey, kQuit };

  static void PlayProgress(void* context, int percent);
  // Waits for a key, a request from another thread, the timer or a signal,
  // serving everything but keys; returns with the next key in *key.
  Wait NextKey(int* key);
  void ServeRequests();
  void Wake();

  void Draw();
  void DrawBars();
  void DrawStatus();
  void DrawBar(int row, const char* label, int percent);

  PlayerLogic* logic_ = nullptr;
  const RenderJob* job_ = nullptr;
  AlsaPlayback playback_;
  bool open_ = false;

  std::string status_;
  bool prompting_ = false;
  std::string promptText_;
  bool timerArmed_ = false;
  uint64_t timerDue_ = 0;
  int shownRender_ = -1, shownPlay_ = -1;

  // Filled by the render and playback threads; the main thread is woken
  // through the pipe.
  int wakePipe_[2] = {-1, -1};
  std::atomic<int> renderPercent_{0};
  std::atomic<int> playPercent_{0};
  std::mutex writeMutex_;
  std::condition_variable writeDone_;
  bool writeRequested_ = false;  // guarded by writeMutex_
  bool writeServed_ = false;     // guarded by writeMutex_
};

}  // namespace corvanelle
