// libFuzzer target: any bytes given to the song loader either load or get a
// message; a song that loads is built and its first blocks rendered, so that
// a song the loader accepts can never crash the engine, on one thread or on
// two, and renders the same bytes on both.

#include <cstddef>
#include <cstdint>
#include <cstring>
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
    std::vector<float> frames[2];
    for (unsigned threads = 1; threads <= 2; ++threads) {
      frames[threads - 1].assign(size_t(song.BufferFrames()) * 2, 0.0f);
      SongEngine engine(song, threads);
      engine.Render(frames[threads - 1].data(), uint32_t(song.RenderedFrames()));
    }
    // Compared as bits: NaN frames must match too.
    if (std::memcmp(frames[0].data(), frames[1].data(), frames[0].size() * sizeof(float)) != 0) __builtin_trap();
  });
  return 0;
}
