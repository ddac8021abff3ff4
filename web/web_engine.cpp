// The web player's engine side, run inside a Web Worker: loads the embedded
// song, renders it with the exact-rounding arithmetic (the same bytes as the
// native players) and hands each finished stretch of frames to the page.

#include <emscripten.h>

#include <atomic>
#include <string>
#include <vector>

#include "data/embedded_song.h"
#include "shell/player_logic.h"
#include "shell/wav_writer.h"
#include "song/render.h"
#include "song/song_file.h"

namespace {

using namespace corvanelle;

Song gSong;
std::vector<float> gFrames;
std::atomic<uint32_t> gRendered{0};
uint32_t gPosted = 0;
std::array<uint8_t, kWavHeaderBytes> gHeader;
std::string gInfoText;

// The page's handlers (Module.onProgress, Module.onFrames in the worker).
EM_JS(void, ReportProgress, (int percent), { Module.onProgress(percent); });
EM_JS(void, ReportFrames, (const float* frames, uint32_t first, uint32_t count), {
  Module.onFrames(HEAPF32.slice(frames >> 2, (frames >> 2) + 2 * count), first);
});

uint32_t WavFrames() { return gSong.totalFrames + kReserveFrames; }

// Frames below `end` are final: hand over the ones not yet handed over.
void PostFramesUpTo(uint32_t end) {
  if (end <= gPosted) return;
  ReportFrames(gFrames.data() + 2 * size_t(gPosted), gPosted, end - gPosted);
  gPosted = end;
}

void OnProgress(void*, int percent) {
  PostFramesUpTo(gRendered.load(std::memory_order_acquire));
  ReportProgress(percent);
}

}  // namespace

extern "C" {

// Loads the embedded song and allocates its frames. 0 on success.
EMSCRIPTEN_KEEPALIVE int corvanelle_load() {
  std::string error;
  if (!LoadSong(kEmbeddedSong, kEmbeddedSongSize, &gSong, &error)) return -1;
  if (uint64_t(WavFrames()) * 8 > 0xFFFFFFFFull - 36) return -1;
  gFrames.assign(size_t(gSong.BufferFrames()) * 2, 0.0f);
  gHeader = WavHeader(WavFrames() * 8);
  return 0;
}

EMSCRIPTEN_KEEPALIVE uint32_t corvanelle_total_frames() { return gSong.totalFrames; }
// The frames of the WAV file: the song and its silent half second.
EMSCRIPTEN_KEEPALIVE uint32_t corvanelle_wav_frames() { return WavFrames(); }
EMSCRIPTEN_KEEPALIVE const uint8_t* corvanelle_wav_header() { return gHeader.data(); }

// Renders the whole song: progress 1 .. 99 with the frames finished so far,
// then every frame of the WAV file (the reserve is silence) and 100.
EMSCRIPTEN_KEEPALIVE void corvanelle_render() {
  SongEngine engine(gSong);
  RenderCallbacks callbacks;
  callbacks.progress = OnProgress;
  callbacks.renderedFrames = &gRendered;
  engine.Render(gFrames.data(), uint32_t(gSong.RenderedFrames()), callbacks);
  PostFramesUpTo(WavFrames());
  ReportProgress(100);
}

// The player's own texts, from the shared player logic: 0 the information
// text, 1 .. 8 the status texts, 9 the WAV file's name; null past the end.
EMSCRIPTEN_KEEPALIVE const char* corvanelle_text(int id) {
  switch (id) {
    case 0:
      if (gInfoText.empty())
        for (const char* line : kInfoLines) gInfoText += std::string(line) + "\n";
      return gInfoText.c_str();
    case 1: return kStatusPrecalculating;
    case 2: return kStatusStillPrecalculating;
    case 3: return kStatusPlaying;
    case 4: return kStatusWriteQueued;
    case 5: return kStatusWriting;
    case 6: return kStatusWritten;
    case 7: return kStatusWriteFailed;
    case 8: return kStatusNoAudio;
    case 9: return kDefaultWavFileName;
    default: return nullptr;
  }
}

}  // extern "C"
