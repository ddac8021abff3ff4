// The render loop: events before each block, one root evaluation per frame,
// output rounded to nearest into the frame buffer, releases freed per block.

#include "song/render.h"

#include <algorithm>

#include "engine/kernels.h"

namespace corvanelle {
namespace {

// Builds the graph into `engine` and publishes the song's tempo.
Node* Build(Engine& engine, const Song& song) {
  EngineScope scope(engine);
  Node* root = BuildEngine(song.tracks.data(), song.words.data(), song.nodeWords, song.monoEnd, song.totalWords);
  engine.tempo = StereoPair::Both(double(song.tempo));
  return root;
}

}  // namespace

SongEngine::SongEngine(const Song& song, unsigned /*threads*/)
    : song_(song),
      root_(Build(engine_, song_)),
      sequencer_(engine_, song_.framesPerTick) {}

void SongEngine::Render(float* frames, uint32_t count, const RenderCallbacks& callbacks) {
  EngineScope scope(engine_);
  RenderFpEnvironment environment;
  const uint32_t perTick = song_.framesPerTick;
  const int64_t total = int32_t(song_.totalFrames);
  const bool reporting = callbacks.progress && total > 0;
  float* out = frames;
  while (count > 0) {
    const uint32_t inBlock = frame_ % perTick;
    if (inBlock == 0) sequencer_.DeliverDueEvents(frame_);
    const uint32_t run = std::min(count, perTick - inBlock);
    for (uint32_t k = 0; k < run; ++k) {
      // The percentage of the frame about to be rendered, computed only on
      // the frame where it can change. 64-bit, so that songs longer than
      // 21,474,836 frames report correctly.
      const int64_t frame = int64_t(frame_) + k;
      if (reporting && frame >= nextPercentFrame_) {
        int percent = int(frame * 100 / total);
        if (percent != lastPercent_) {
          lastPercent_ = percent;
          callbacks.progress(callbacks.context, percent);
        }
        nextPercentFrame_ = ((percent + int64_t(1)) * total + 99) / 100;
      }
      Evaluate(root_);
      out[0] = DoubleToFloatNearest(root_->output.Left());
      out[1] = DoubleToFloatNearest(root_->output.Right());
      out += 2;
      engine_.sampleStamp += 1;
    }
    frame_ += run;
    count -= run;
    if (frame_ % perTick == 0) {
      FlushReleaseList();
      if (callbacks.renderedFrames) callbacks.renderedFrames->store(frame_, std::memory_order_release);
    }
  }
}

std::vector<float> RenderSong(const Song& song, const RenderCallbacks& callbacks) {
  std::vector<float> frames(size_t(song.BufferFrames()) * 2);
  SongEngine engine(song);
  engine.Render(frames.data(), uint32_t(song.RenderedFrames()), callbacks);
  return frames;
}

}  // namespace corvanelle
