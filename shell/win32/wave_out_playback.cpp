// Wave-out playback of the render buffer and its position poll.

#include "shell/win32/wave_out_playback.h"
#include "song/format.h"

#include <commctrl.h>

namespace corvanelle {
namespace {

constexpr DWORD kPollIntervalMs = 300;

// The device format; its first 16 bytes are also the WAV file's format chunk.
WAVEFORMATEX OutputFormat() {
  WAVEFORMATEX format{};
  format.wFormatTag = 3;  // WAVE_FORMAT_IEEE_FLOAT
  format.nChannels = 2;
  format.nSamplesPerSec = kFrameRate;
  format.nAvgBytesPerSec = kFrameRate * 8;
  format.nBlockAlign = 8;
  format.wBitsPerSample = 32;
  format.cbSize = 0;
  return format;
}

std::string WaveOutErrorText(MMRESULT result) {
  char text[MAXERRORLENGTH] = {};
  if (waveOutGetErrorTextA(result, text, sizeof text) == MMSYSERR_NOERROR && text[0]) return text;
  std::string number;
  do number.insert(number.begin(), char('0' + result % 10));
  while (result /= 10);
  return "wave-out error " + number;
}

}  // namespace

bool WaveOutPlayback::Start(const float* frames, uint32_t frameCount, std::string* error) {
  WAVEFORMATEX format = OutputFormat();
  MMRESULT result = waveOutOpen(&device_, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL);
  if (result != MMSYSERR_NOERROR) {
    device_ = nullptr;
    *error = WaveOutErrorText(result);
    return false;
  }
  frameCount_ = frameCount;
  // One header covers the song exactly; the silent reserve behind it is
  // not played.
  header_ = WAVEHDR{};
  header_.lpData = reinterpret_cast<LPSTR>(const_cast<float*>(frames));
  header_.dwBufferLength = DWORD(frameCount) * 8;
  result = waveOutPrepareHeader(device_, &header_, sizeof header_);
  if (result == MMSYSERR_NOERROR) result = waveOutWrite(device_, &header_, sizeof header_);
  if (result != MMSYSERR_NOERROR) {
    *error = WaveOutErrorText(result);
    return false;
  }
  return true;
}

void WaveOutPlayback::StartPolling(HWND progressBar) {
  progressBar_ = progressBar;
  HANDLE thread = CreateThread(nullptr, 0, PlaybackThread, this, 0, nullptr);
  if (thread) CloseHandle(thread);
}

uint32_t WaveOutPlayback::PlayedFrames() {
  MMTIME time{};
  time.wType = TIME_SAMPLES;
  waveOutGetPosition(device_, &time, sizeof time);
  // A device may answer in another unit than asked for.
  if (time.wType == TIME_BYTES) return time.u.cb / 8;
  return time.wType == TIME_SAMPLES ? time.u.sample : 0;
}

DWORD WINAPI WaveOutPlayback::PlaybackThread(void* self) {
  WaveOutPlayback& p = *static_cast<WaveOutPlayback*>(self);
  for (;;) {
    uint32_t position = p.PlayedFrames();
    // 64-bit, so that the product cannot wrap for long songs.
    uint32_t percent = p.frameCount_ ? uint32_t(uint64_t(position) * 100 / p.frameCount_) : 100;
    SendMessageA(p.progressBar_, PBM_SETPOS, percent, 0);
    if (position >= p.frameCount_) return 0;
    Sleep(kPollIntervalMs);
  }
}

}  // namespace corvanelle
