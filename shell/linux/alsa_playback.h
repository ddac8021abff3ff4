#pragma once
// Playback through ALSA's default device: 44,100 frames per second, stereo,
// 32-bit float (32- or 16-bit integers when the device takes no float). The
// playback thread feeds the device from a buffer of rendered frames, never
// past the frames already rendered, and reports the device's real play
// position. The player plays its song once; the song tools play any range
// of a buffer, pause, resume and stop.

#include <alsa/asoundlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "shell/render_job.h"

namespace corvanelle {

class AlsaPlayback {
 public:
  using Progress = void (*)(void* context, int percent);
  // Frames of the buffer that may be played, counted from its start.
  using Ready = std::function<uint64_t()>;

  AlsaPlayback() = default;
  ~AlsaPlayback();  // stops playback
  AlsaPlayback(const AlsaPlayback&) = delete;
  AlsaPlayback& operator=(const AlsaPlayback&) = delete;

  // Opens and configures the default device. False with a one-line reason
  // when it cannot be used.
  bool Open(std::string* error);

  // Starts the playback thread, which plays the song's totalFrames frames
  // once and reports 0 .. 100 as the device plays them. Call after Open.
  void Start(const RenderJob& job, Progress progress, void* context);

  // Starts the playback thread on frames [from, end) of `frames`
  // (interleaved stereo), each handed to the device only once `ready`
  // counts it. Call after Open; the device is closed when the range has
  // been played or Stop is called, so that a later Play needs Open again.
  void Play(const float* frames, uint64_t from, uint64_t end, Ready ready);
  // Pausing drops what the device still holds, so the sound stops at once;
  // playing on resumes at the frame the device had reached.
  void SetPaused(bool paused) { paused_.store(paused, std::memory_order_release); }
  // Ends playback at once and waits for the thread.
  void Stop();

  // The buffer frame the device is playing (Play), and whether the whole
  // range has been played.
  uint64_t Position() const { return position_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  enum class SampleFormat { kFloat, kInt32, kInt16 };

  void Feed(const float* frames, uint64_t from, uint64_t end, const Ready& ready,
            const std::function<void(uint64_t)>& played);
  // The device's play position in frames, given the frames handed to it.
  uint64_t PlayedFrames(uint64_t written);

  snd_pcm_t* pcm_ = nullptr;
  SampleFormat format_ = SampleFormat::kFloat;
  snd_pcm_uframes_t periodFrames_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, paused_{false}, finished_{false};
  std::atomic<uint64_t> position_{0};
};

}  // namespace corvanelle
