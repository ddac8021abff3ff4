// The player's render side: one engine, one buffer, one render pass.

#include "shell/render_job.h"

namespace corvanelle {
namespace {

// Progress callback for the engine: the context is the PlayerLogic passed in Run, so each percent
// reaches the window through RenderProgress on the render thread.
void ReportProgress(void* context, int percent) { static_cast<PlayerLogic*>(context)->RenderProgress(percent); }

}  // namespace

// Two floats per frame (interleaved stereo): 1,000 buffer frames give 2,000 zeroed floats.
RenderJob::RenderJob(const Song& song, unsigned threads) : engine_(song, threads), buffer_(size_t(song.BufferFrames()) * 2, 0.0f) {}

void RenderJob::Run(PlayerLogic& logic) {
  RenderCallbacks callbacks;
  callbacks.progress = ReportProgress;
  callbacks.context = &logic;
  callbacks.renderedFrames = &rendered_;
  engine_.Render(buffer_.data(), uint32_t(engine_.song().RenderedFrames()), callbacks);
  // Set with release only after Render returns, so Finished() readers see the filled buffer.
  finished_.store(true, std::memory_order_release);
  logic.RenderComplete();
}

WavWriteResult RenderJob::WriteWav(const std::string& path, std::string* error) const {
  // At 8 bytes a frame, the RIFF size field (data bytes plus 36) must fit 32 bits.
  if (WavFrames() * 8 > 0xFFFFFFFFull - 36) {
    if (error) *error = "the song is too long for a WAV file";
    return WavWriteResult::kCannotCreate;
  }
  // false: an existing file is never replaced.
  return WriteWavFile(path.c_str(), buffer_.data(), WavFrames(), false, error);
}

}  // namespace corvanelle
