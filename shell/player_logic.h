#pragma once
// The player's commands without a platform: F6 (play, at the earliest eight
// seconds after start-up), F7 (save the WAV file once rendering is done),
// the one-shot play timer, and the hand-over of a queued write between the
// F7 command and the end of rendering, which must start the write exactly
// once. The WAV file is written by the RenderJob whose buffer it holds. The
// window, timer, dialog, audio device and clock are a PlayerWindow,
// implemented by each platform's player (and by a fake in the tests).

#include <atomic>
#include <cstdint>
#include <string>

#include "shell/wav_writer.h"

namespace corvanelle {

class RenderJob;

// Status texts, shown as they are.
inline constexpr char kStatusPrecalculating[] = "Precalculating...";
inline constexpr char kStatusStillPrecalculating[] = "Still precalculating...";
inline constexpr char kStatusPlaying[] = "Playing...";
inline constexpr char kStatusWriteQueued[] = "Writing queued till rendering completes...";
inline constexpr char kStatusWriting[] = "[Writing WAV file...]";
inline constexpr char kStatusWritten[] = "WAV writing complete.";
inline constexpr char kStatusWriteFailed[] = "WAV Writing failed :(";
// Prefix of the status shown when the audio device cannot be opened; the
// device's own reason follows.
inline constexpr char kStatusNoAudio[] = "No audio output - cannot play: ";

// The information text both players show, one entry a line; the link line
// is ours.
inline constexpr const char* kInfoLines[] = {
    "Corvanelle", "~~ by zembrot", "https://corvanelle.example/", "released @ Vorlund 2019", "",
    "- Press F6 to play", "- Press F7 to write .WAV file",
};

inline constexpr char kDefaultWavFileName[] = "zembrot-Corvanelle.wav";
// The name buffer of the save dialog holds 260 bytes with the terminator.
inline constexpr size_t kMaxWavFileNameBytes = 259;

// Playback starts this long after start-up at the earliest, so that
// rendering is well ahead of the device's read position.
inline constexpr uint64_t kPlayHoldOffMs = 8000;
// Timer delay when F6 comes after the hold-off.
inline constexpr uint32_t kPlayPromptDelayMs = 10;

// Command states. Every state but Idle ignores both F6 and F7 for the rest
// of the run.
enum class PlayerState { kIdle, kPlayPending, kPlaying, kWriteQueued, kWriting, kWritten, kFailed };

// What the commands need of a platform. Unless marked otherwise, each is
// called on the main thread, which owns the screen.
class PlayerWindow {
 public:
  virtual ~PlayerWindow() = default;

  // Milliseconds from a fixed origin; only differences are used.
  virtual uint64_t NowMs() = 0;
  virtual void SetStatus(const char* text) = 0;
  // The information text stops accepting edits (a no-op where it never did).
  virtual void SetReadOnly() = 0;
  // The one-shot play timer: after `delayMs` the main thread calls
  // PlayerLogic::TimerFired. KillPlayTimer stops it from firing again.
  virtual void StartPlayTimer(uint32_t delayMs) = 0;
  virtual void KillPlayTimer() = 0;
  // Modal save-file question. `name` holds the proposed name and receives
  // the chosen one; false when cancelled or failed (then `name` is unchanged).
  virtual bool AskSaveName(std::string* name) = 0;
  // Opens the audio device and starts the playback thread. False with a
  // one-line reason when the device cannot be opened.
  virtual bool StartPlayback(std::string* error) = 0;
  // Draws attention to the window after a successful write.
  virtual void WriteFinished() {}

  // Render thread: progress 1 .. 100; returns once the screen has it.
  virtual void SetRenderProgress(int percent) = 0;
  // Render thread: has the main thread call PlayerLogic::WriteMessage and
  // returns only after it has.
  virtual void SendWriteMessage() = 0;
};

class PlayerLogic {
 public:
  explicit PlayerLogic(PlayerWindow& window) : window_(window) {}
  PlayerLogic(const PlayerLogic&) = delete;
  PlayerLogic& operator=(const PlayerLogic&) = delete;

  // Main thread, before rendering starts: takes StartTick and shows the
  // first status.
  void Start();
  // Main thread, before the render thread starts: the job whose finished
  // buffer F7 writes. Without one (no song to render) nothing is written.
  void SetRenderJob(const RenderJob& job) { job_ = &job; }

  // Main thread: the keys and the timer.
  void PlayCommand();  // F6
  void SaveCommand();  // F7
  void TimerFired();
  // Main thread, on the render thread's SendWriteMessage.
  void WriteMessage();

  // Render thread.
  void RenderProgress(int percent) { window_.SetRenderProgress(percent); }
  void RenderComplete();

  // Main thread.
  PlayerState state() const { return state_; }
  const std::string& fileName() const { return fileName_; }
  const std::string& lastError() const { return lastError_; }
  uint64_t startTick() const { return startTick_; }
  bool renderFinished() const { return renderFinished_.load(std::memory_order_acquire); }

 private:
  void WriteWavFile();

  PlayerWindow& window_;
  const RenderJob* job_ = nullptr;
  PlayerState state_ = PlayerState::kIdle;  // main thread only
  uint64_t startTick_ = 0;
  std::string fileName_ = kDefaultWavFileName;
  std::string lastError_;

  // The queued-write handshake. Each side stores its own flag and then loads
  // the other's, both sequentially consistent, so at least one side sees
  // both flags set; writeStarted_ then lets exactly one of them start it.
  std::atomic<bool> writeQueued_{false};
  std::atomic<bool> renderFinished_{false};
  std::atomic<bool> writeStarted_{false};
};

}  // namespace corvanelle
