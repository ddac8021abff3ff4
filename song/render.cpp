// The render loop: events before each block, one root evaluation per frame,
// output rounded to nearest into the frame buffer, releases freed per block.

#include "song/render.h"

#include "engine/kernels.h"
#include "song/sequencer.h"

namespace corvanelle {

SongEngine::SongEngine(const Song& song) : song_(song) {
  BuildEngine(song_.score.data(), song_.words.data(), song_.nodeWords, song_.monoEnd, song_.totalWords);
}

void SongEngine::Render(float* frames, const RenderCallbacks& callbacks) {
  RenderFpEnvironment environment;
  Engine& e = gEngine;
  e.tempo = StereoPair::Both(double(song_.tempo));
  e.framesPerTick = song_.framesPerTick;
  ResetTrackCursors();
  Node* root = e.nodeTable[0];

  const int64_t total = int32_t(song_.totalFrames);
  int64_t frame = 0;
  int lastPercent = 0;
  float* out = frames;
  while (frame < total) {
    DeliverDueEvents(uint32_t(frame));
    for (uint32_t k = 0; k < song_.framesPerTick; ++k) {
      // 64-bit, so that songs longer than 21,474,836 frames report correctly.
      int percent = int(frame * 100 / total);
      if (percent != lastPercent) {
        lastPercent = percent;
        if (callbacks.progress) callbacks.progress(callbacks.context, percent);
      }
      Evaluate(root);
      out[0] = DoubleToFloatNearest(root->output.Left());
      out[1] = DoubleToFloatNearest(root->output.Right());
      out += 2;
      e.sampleStamp += 1;
      frame += 1;
    }
    FlushReleaseList();
    if (callbacks.renderedFrames) callbacks.renderedFrames->store(uint32_t(frame), std::memory_order_release);
  }
}

std::vector<float> RenderSong(const Song& song, const RenderCallbacks& callbacks) {
  std::vector<float> frames(size_t(song.BufferFrames()) * 2);
  SongEngine engine(song);
  engine.Render(frames.data(), callbacks);
  return frames;
}

}  // namespace corvanelle
