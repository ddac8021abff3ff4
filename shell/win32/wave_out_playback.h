#pragma once
// Playback through the Windows wave-out service: the whole song is queued
// as one buffer, which the device reads while rendering is still filling
// it; a thread of its own then only watches the play position.

#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <string>

namespace corvanelle {

class WaveOutPlayback {
 public:
  // Opens the default output for 44,100 frames per second, 2 channels of
  // 32-bit float, prepares one header over `frameCount` frames from
  // `frames` and queues it. False with the device's reason when any of
  // these fails; nothing plays then.
  bool Start(const float* frames, uint32_t frameCount, std::string* error);

  // Starts the PlaybackThread, which sets `progressBar` to the played
  // percentage every 300 ms until the whole buffer has been played.
  void StartPolling(HWND progressBar);

 private:
  static DWORD WINAPI PlaybackThread(void* self);
  uint32_t PlayedFrames();

  HWAVEOUT device_ = nullptr;
  WAVEHDR header_{};
  uint32_t frameCount_ = 0;
  HWND progressBar_ = nullptr;
};

}  // namespace corvanelle
