#pragma once
// Playback through ALSA's default device: 44,100 frames per second, stereo,
// 32-bit float (32- or 16-bit integers when the device takes no float). The
// playback thread feeds the device from the shared render buffer, never
// past the frames already rendered, and reports the device's real play
// position.

#include <alsa/asoundlib.h>

#include <string>

#include "shell/render_job.h"

namespace corvanelle {

class AlsaPlayback {
 public:
  using Progress = void (*)(void* context, int percent);

  AlsaPlayback() = default;
  AlsaPlayback(const AlsaPlayback&) = delete;
  AlsaPlayback& operator=(const AlsaPlayback&) = delete;

  // Opens and configures the default device. False with a one-line reason
  // when it cannot be used.
  bool Open(std::string* error);
  // Starts the playback thread, which plays the song's totalFrames frames
  // once and reports 0 .. 100 as the device plays them. Call after Open.
  void Start(const RenderJob& job, Progress progress, void* context);

 private:
  enum class SampleFormat { kFloat, kInt32, kInt16 };

  void Play(const RenderJob& job, Progress progress, void* context);
  // The device's play position in frames, given the frames handed to it.
  uint64_t PlayedFrames(uint64_t written);

  snd_pcm_t* pcm_ = nullptr;
  SampleFormat format_ = SampleFormat::kFloat;
  snd_pcm_uframes_t periodFrames_ = 0;
};

}  // namespace corvanelle
