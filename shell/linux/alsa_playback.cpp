// Playback through ALSA: device set-up, the feeding thread and the play
// position.

#include "shell/linux/alsa_playback.h"
#include "song/format.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace corvanelle {
namespace {

constexpr unsigned kChannels = 2;
// Latency of the device queue; the bar and the sound stay within it.
constexpr unsigned kBufferMicroseconds = 200000;
constexpr unsigned kPeriodMicroseconds = 50000;
// How often the thread looks again when it has caught up with rendering.
constexpr auto kWaitForRendering = std::chrono::milliseconds(5);

// ALSA prints its complaints on stderr, which is the terminal screen here.
// The reasons reach the status line through the return codes instead.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

std::string Reason(const char* what, int code) { return std::string(what) + ": " + snd_strerror(code); }

template <typename T>
T ToInteger(float sample, double scale) {
  double v = std::nearbyint(double(sample) * scale);
  v = std::clamp(v, -scale, scale - 1);
  return T(v);
}

}  // namespace

bool AlsaPlayback::Open(std::string* error) {
  Stop();
  snd_lib_error_set_handler(QuietAlsa);
  // Non-blocking open, so that a device held by another program fails at
  // once instead of hanging the screen; writes block again afterwards.
  int code = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (code < 0) {
    pcm_ = nullptr;
    *error = Reason("ALSA default device", code);
    return false;
  }
  snd_pcm_nonblock(pcm_, 0);

  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  auto fail = [&](const char* what, int c) {
    *error = Reason(what, c);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    return false;
  };
  if ((code = snd_pcm_hw_params_any(pcm_, hw)) < 0) return fail("ALSA device parameters", code);
  if ((code = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return fail("ALSA interleaved access", code);
  const struct {
    snd_pcm_format_t alsa;
    SampleFormat ours;
  } formats[] = {{SND_PCM_FORMAT_FLOAT_LE, SampleFormat::kFloat},
                 {SND_PCM_FORMAT_S32_LE, SampleFormat::kInt32},
                 {SND_PCM_FORMAT_S16_LE, SampleFormat::kInt16}};
  code = -EINVAL;
  for (const auto& f : formats) {
    if ((code = snd_pcm_hw_params_set_format(pcm_, hw, f.alsa)) == 0) {
      format_ = f.ours;
      break;
    }
  }
  if (code < 0) return fail("ALSA sample format (float, 32 or 16 bits)", code);
  if ((code = snd_pcm_hw_params_set_channels(pcm_, hw, kChannels)) < 0) return fail("ALSA stereo output", code);
  if ((code = snd_pcm_hw_params_set_rate(pcm_, hw, kFrameRate, 0)) < 0) return fail("ALSA rate 44100", code);
  unsigned bufferTime = kBufferMicroseconds, periodTime = kPeriodMicroseconds;
  snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &bufferTime, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm_, hw, &periodTime, nullptr);
  if ((code = snd_pcm_hw_params(pcm_, hw)) < 0) return fail("ALSA device set-up", code);
  snd_pcm_hw_params_get_period_size(hw, &periodFrames_, nullptr);
  if (periodFrames_ == 0) periodFrames_ = kFrameRate / 20;
  return true;
}

AlsaPlayback::~AlsaPlayback() { Stop(); }

void AlsaPlayback::Start(const RenderJob& job, Progress progress, void* context) {
  thread_ = std::thread([this, &job, progress, context] {
    const uint64_t total = job.totalFrames();
    int lastPercent = -1;
    auto report = [&](uint64_t played) {
      int percent = total == 0 ? 100 : int(played * 100 / total);
      if (percent != lastPercent) {
        lastPercent = percent;
        progress(context, percent);
      }
    };
    report(0);
    Feed(job.frames(), 0, total, [&job] { return uint64_t(job.RenderedFrames()); }, report);
  });
}

void AlsaPlayback::Play(const float* frames, uint64_t from, uint64_t end, Ready ready) {
  finished_.store(false, std::memory_order_release);
  position_.store(from, std::memory_order_release);
  thread_ = std::thread([this, frames, from, end, ready = std::move(ready)] {
    Feed(frames, from, end, ready, [this](uint64_t at) { position_.store(at, std::memory_order_release); });
  });
}

void AlsaPlayback::Stop() {
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  thread_.join();
  stop_.store(false, std::memory_order_release);
}

uint64_t AlsaPlayback::PlayedFrames(uint64_t written) {
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) delay = 0;
  return uint64_t(delay) >= written ? 0 : written - uint64_t(delay);
}

void AlsaPlayback::Feed(const float* frames, uint64_t from, uint64_t end, const Ready& ready,
                        const std::function<void(uint64_t)>& played) {
  std::vector<int32_t> int32s;
  std::vector<int16_t> int16s;
  uint64_t written = from;  // the next buffer frame for the device
  uint64_t queuedFrom = from;  // the buffer frame the device started from since it was last prepared
  auto position = [&] { return std::max(queuedFrom, PlayedFrames(written)); };
  // While the device is open the end is not reported, even where it says it
  // has played everything: the end comes once it is closed, which is when a
  // file-backed device writes out its tail.
  auto playing = [&](uint64_t at) { played(std::min(at, end - 1)); };
  bool dropped = false;
  while (written < end && !stop_.load(std::memory_order_acquire)) {
    if (paused_.load(std::memory_order_acquire)) {
      if (!dropped) {
        // Stop the sound now; what the device held is played again later.
        written = position();
        snd_pcm_drop(pcm_);
        dropped = true;
        playing(written);
      }
      std::this_thread::sleep_for(kWaitForRendering);
      continue;
    }
    if (dropped) {
      snd_pcm_prepare(pcm_);
      queuedFrom = written;
      dropped = false;
    }
    // Only frames the render thread has finished are handed over; when
    // playback catches up, the device runs dry (silence) rather than play
    // frames that are not there yet.
    uint64_t available = std::min<uint64_t>(ready(), end);
    if (available <= written) {
      playing(position());
      std::this_thread::sleep_for(kWaitForRendering);
      continue;
    }
    uint64_t count = std::min<uint64_t>(available - written, periodFrames_);
    const float* at = frames + 2 * written;
    const void* data = at;
    if (format_ == SampleFormat::kInt32) {
      int32s.resize(2 * count);
      for (uint64_t i = 0; i < 2 * count; ++i) int32s[i] = ToInteger<int32_t>(at[i], 2147483648.0);
      data = int32s.data();
    } else if (format_ == SampleFormat::kInt16) {
      int16s.resize(2 * count);
      for (uint64_t i = 0; i < 2 * count; ++i) int16s[i] = ToInteger<int16_t>(at[i], 32768.0);
      data = int16s.data();
    }
    snd_pcm_sframes_t done = snd_pcm_writei(pcm_, data, count);
    if (done < 0) {
      // An underrun (rendering fell behind) or a suspend: restart the
      // stream and hand over the same frames again.
      if (snd_pcm_recover(pcm_, int(done), 1) < 0) break;
      queuedFrom = written;
      continue;
    }
    written += uint64_t(done);
    playing(position());
  }
  bool stopped = stop_.load(std::memory_order_acquire);
  if (stopped) snd_pcm_drop(pcm_);
  else snd_pcm_drain(pcm_);
  // Closing hands every frame to the device (and a file-backed device
  // writes out its tail) before the end is reported.
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
  if (!stopped) played(written);
  finished_.store(true, std::memory_order_release);
}

}  // namespace corvanelle
