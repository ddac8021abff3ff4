// The player's commands: F6, F7, the play timer and the queued-write
// hand-over with the render thread.

#include "shell/player_logic.h"

#include "shell/render_job.h"

namespace corvanelle {

void PlayerLogic::Start() {
  startTick_ = window_.NowMs();
  window_.SetStatus(kStatusPrecalculating);
}

void PlayerLogic::PlayCommand() {
  if (state_ != PlayerState::kIdle) return;
  window_.SetStatus(kStatusStillPrecalculating);
  window_.SetReadOnly();
  state_ = PlayerState::kPlayPending;
  uint64_t elapsed = window_.NowMs() - startTick_;
  uint32_t delay = elapsed < kPlayHoldOffMs ? uint32_t(kPlayHoldOffMs - elapsed) : kPlayPromptDelayMs;
  window_.StartPlayTimer(delay);
}

void PlayerLogic::TimerFired() {
  window_.KillPlayTimer();
  // Only the timer started by F6 leads here; anything later is stale.
  if (state_ != PlayerState::kPlayPending) return;
  std::string error;
  if (!window_.StartPlayback(&error)) {
    // Nothing was played, so the run has not used its one action: both
    // keys work again (F7 still writes the file).
    lastError_ = error;
    window_.SetStatus((kStatusNoAudio + error).c_str());
    state_ = PlayerState::kIdle;
    return;
  }
  window_.SetStatus(kStatusPlaying);
  state_ = PlayerState::kPlaying;
}

void PlayerLogic::SaveCommand() {
  if (state_ != PlayerState::kIdle) return;
  std::string name = fileName_;
  if (!window_.AskSaveName(&name)) return;
  fileName_ = name;
  window_.SetStatus(kStatusWriteQueued);
  window_.SetReadOnly();
  state_ = PlayerState::kWriteQueued;
  writeQueued_.store(true, std::memory_order_seq_cst);
  if (renderFinished_.load(std::memory_order_seq_cst) && !writeStarted_.exchange(true, std::memory_order_acq_rel))
    WriteWavFile();
}

void PlayerLogic::RenderComplete() {
  renderFinished_.store(true, std::memory_order_seq_cst);
  window_.SetRenderProgress(100);
  if (writeQueued_.load(std::memory_order_seq_cst) && !writeStarted_.exchange(true, std::memory_order_acq_rel))
    window_.SendWriteMessage();
}

void PlayerLogic::WriteMessage() {
  // Sent only by the side that won writeStarted_; the state check keeps a
  // stray message from writing a second time.
  if (state_ == PlayerState::kWriteQueued) WriteWavFile();
}

void PlayerLogic::WriteWavFile() {
  state_ = PlayerState::kWriting;
  window_.SetStatus(kStatusWriting);
  lastError_.clear();
  WavWriteResult result = WavWriteResult::kCannotCreate;
  if (job_)
    result = job_->WriteWav(fileName_, &lastError_);
  else
    lastError_ = "there is no song";
  if (result != WavWriteResult::kWritten) {
    state_ = PlayerState::kFailed;
    window_.SetStatus(kStatusWriteFailed);
    return;
  }
  state_ = PlayerState::kWritten;
  window_.SetStatus(kStatusWritten);
  window_.WriteFinished();
}

}  // namespace corvanelle
