// libFuzzer target: any bytes given to the song loader either load or get a
// message; a song that loads is built and its first blocks rendered, so that
// a song the loader accepts can never crash the engine.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/render.h"
#include "song/render_thread.h"
#include "song/song_file.h"

using namespace corvanelle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Song song;
  std::string error;
  if (!LoadSong(data, size, &song, &error)) {
    if (error.empty()) __builtin_trap();  // every rejection must say why
    return 0;
  }
  // Render a few blocks at most: the point is reaching every node's routine.
  uint32_t limit = 64 * 48;
  if (song.totalFrames > limit) song.totalFrames = limit;
  if (song.framesPerTick > 256) song.framesPerTick = 256;
  RunOnRenderStack([&] {
    std::vector<float> frames(size_t(song.BufferFrames()) * 2);
    SongEngine engine(song);
    engine.Render(frames.data(), uint32_t(song.RenderedFrames()));
  });
  return 0;
}
