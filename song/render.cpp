// The render loop: events before each block, one root evaluation per frame,
// output rounded to nearest into the frame buffer, releases freed per block.

#include "song/render.h"

#include <algorithm>

#include "engine/kernels.h"
#include "engine/program.h"
#include "engine/split.h"
#include "song/format.h"
#include "song/render_thread.h"
#include "song/tail_thread.h"

namespace corvanelle {
namespace {

// Frames the render loop holds before it stores them as floats.
constexpr uint32_t kStoreFrames = 64;

// Builds the graph into `engine` and publishes the song's tempo.
Node* Build(Engine& engine, const Song& song) {
  EngineScope scope(engine);
  Node* root = BuildEngine(song.tracks.data(), song.words.data(), song.nodeWords, song.monoEnd, song.totalWords);
  engine.tempo = StereoPair::Both(double(song.tempo));
  return root;
}

}  // namespace

SongEngine::SongEngine(const Song& song, unsigned threads)
    : song_(song),
      root_(Build(engine_, song_)),
      sequencer_(engine_, song_.framesPerTick) {
  if (threads >= 2 && kThreadsAvailable) PlanTail();
  if (!tail_) {
    EngineScope scope(engine_);
    programSize_ = RecordSongProgram({root_}, program_);
  }
}

void SongEngine::PlanTail() {
  // The gates and mixes the sequencer finds by word stay with it.
  std::vector<uint32_t> keep;
  for (uint32_t c = 0; c < kChannelCount; ++c) {
    keep.push_back(GateWord(c));
    if (sequencer_.MixWord(c) != Sequencer::kNoMix) keep.push_back(sequencer_.MixWord(c));
  }
  SplitPlan plan;
  if (root_ && PlanSplit(song_.words.data(), song_.nodeWords, keep, &plan))
    tail_ = std::make_unique<TailThread>(engine_, root_, plan);
}

SongEngine::~SongEngine() = default;

// Reports every change of the percentage up to the frame about to be
// rendered, `frame`; computed only where it can change. 64-bit, so that
// songs longer than 21,474,836 frames report correctly.
void SongEngine::ReportProgress(int64_t frame, const RenderCallbacks& callbacks) {
  const int64_t total = int32_t(song_.totalFrames);
  if (!callbacks.progress || total <= 0) return;
  while (frame >= nextPercentFrame_) {
    const int percent = int(nextPercentFrame_ * 100 / total);
    if (percent != lastPercent_) {
      lastPercent_ = percent;
      callbacks.progress(callbacks.context, percent);
    }
    nextPercentFrame_ = ((percent + int64_t(1)) * total + 99) / 100;
  }
}

void SongEngine::Render(float* frames, uint32_t count, const RenderCallbacks& callbacks) {
  if (tail_) return RenderSplit(frames, count, callbacks);
  EngineScope scope(engine_);
  RenderFpEnvironment environment;
  const uint32_t perTick = song_.framesPerTick;
  const bool reporting = callbacks.progress && int32_t(song_.totalFrames) > 0;
  float* out = frames;
  StereoPair pending[kStoreFrames];
  while (count > 0) {
    const uint32_t inBlock = frame_ % perTick;
    if (inBlock == 0) sequencer_.DeliverDueEvents(frame_);
    const uint32_t run = std::min(count, perTick - inBlock);
    // The frames are stored a few at a time, all before the block ends.
    uint32_t held = 0;
    for (uint32_t k = 0; k < run; ++k) {
      if (reporting && int64_t(frame_) + k >= nextPercentFrame_) ReportProgress(int64_t(frame_) + k, callbacks);
      if (engine_.programs) RunProgram(program_.data(), program_.data() + programSize_);
      else Evaluate(root_);
      pending[held++] = root_->output;
      engine_.sampleStamp += 1;
      if (held == kStoreFrames || k + 1 == run) {
        StorePairsNearest(pending, held, out);
        out += 2 * size_t(held);
        held = 0;
      }
    }
    frame_ += run;
    count -= run;
    if (frame_ % perTick == 0) {
      FlushReleaseList();
      if (callbacks.renderedFrames) callbacks.renderedFrames->store(frame_, std::memory_order_release);
    }
  }
}

// The same loop with the tail of the graph on the second thread: this
// thread delivers events, evaluates the head nodes the tail calls, in the
// tail's order, and records what the tail reads; the tail thread computes
// and stores the frames. Progress and renderedFrames count final frames.
void SongEngine::RenderSplit(float* frames, uint32_t count, const RenderCallbacks& callbacks) {
  EngineScope scope(engine_);
  RenderFpEnvironment environment;
  const uint32_t perTick = song_.framesPerTick;
  const int64_t end = int64_t(frame_) + count;
  const std::vector<TailThread::Step>& steps = tail_->steps();
  const uint32_t perFrame = tail_->valuesPerFrame();
  float* out = frames;
  while (count > 0) {
    const uint32_t inBlock = frame_ % perTick;
    if (inBlock == 0) sequencer_.DeliverDueEvents(frame_);
    TailThread::Slot& slot = tail_->Open();
    if (slot.frames == 0) {
      slot.out = out;
      slot.firstStamp = engine_.sampleStamp;
      slot.renderedFrames = callbacks.renderedFrames;
    }
    const uint32_t run = std::min({count, perTick - inBlock, TailThread::kSlotFrames - slot.frames});
    StereoPair* value = slot.values + size_t(slot.frames) * perFrame;
    for (uint32_t k = 0; k < run; ++k) {
      for (const TailThread::Step& step : steps) {
        if (step.record) *value++ = step.node->output;
        else step.routine(step.node);
      }
      engine_.sampleStamp += 1;
    }
    slot.frames += run;
    out += 2 * size_t(run);
    frame_ += run;
    count -= run;
    if (frame_ % perTick == 0) {
      FlushReleaseList();
      slot.blockEnd = frame_;
    }
    slot.endFrame = frame_;
    if (slot.frames == TailThread::kSlotFrames) {
      tail_->Publish();
      ReportProgress(std::min<int64_t>(tail_->DoneFrames(), end - 1), callbacks);
    }
  }
  tail_->Drain();
  ReportProgress(end - 1, callbacks);
}

std::vector<float> RenderSong(const Song& song, const RenderCallbacks& callbacks, unsigned threads) {
  std::vector<float> frames(size_t(song.BufferFrames()) * 2);
  SongEngine engine(song, threads);
  engine.Render(frames.data(), uint32_t(song.RenderedFrames()), callbacks);
  return frames;
}

}  // namespace corvanelle
