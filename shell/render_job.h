#pragma once
// The player's render side: the engine, the render buffer it fills and the
// count of frames already written, shared by the render thread, the
// playback thread and the WAV writer.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/player_logic.h"
#include "shell/wav_writer.h"
#include "song/render.h"
#include "song/render_thread.h"
#include "song/song_file.h"

namespace corvanelle {

class RenderJob {
 public:
  // Builds the engine on the calling thread, rendering on `threads` threads,
  // and allocates the zero-filled buffer of song.BufferFrames() frames.
  explicit RenderJob(const Song& song, unsigned threads = DefaultRenderThreads());
  RenderJob(const RenderJob&) = delete;
  RenderJob& operator=(const RenderJob&) = delete;

  // Render thread, once: renders the whole song, reporting 1 .. 99 to the
  // logic as it goes, then runs the logic's completion step (100 and a
  // queued write).
  void Run(PlayerLogic& logic);

  // Interleaved stereo frames; frames below RenderedFrames() are final (with
  // two render threads, written by both).
  const float* frames() const { return buffer_.data(); }
  uint64_t bufferFrames() const { return buffer_.size() / 2; }
  // The frames that playback plays.
  uint32_t totalFrames() const { return engine_.song().totalFrames; }
  // Frames written so far (acquire: the frames below it may be read).
  uint32_t RenderedFrames() const { return rendered_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // The WAV file: the song and its silent reserve, totalFrames + 22,050
  // frames. Call only after rendering has finished. Never replaces a file.
  uint64_t WavFrames() const { return uint64_t(totalFrames()) + kReserveFrames; }
  WavWriteResult WriteWav(const std::string& path, std::string* error) const;

 private:
  SongEngine engine_;
  std::vector<float> buffer_;
  std::atomic<uint32_t> rendered_{0};
  std::atomic<bool> finished_{false};
};

}  // namespace corvanelle
