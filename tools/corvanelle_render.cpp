// corvanelle-render: renders a song file (or the embedded song) to the WAV
// file that the player's F7 would write.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell/wav_writer.h"
#include "song/render.h"
#include "song/song_file.h"
#include "tools/song_input.h"

using namespace corvanelle;

namespace {

const char kUsage[] =
    "usage: corvanelle-render [--song FILE.song] --out FILE.wav [--force]\n"
    "\n"
    "Renders a song to a 32-bit float stereo WAV file, byte for byte the file\n"
    "the player writes with F7.\n"
    "\n"
    "  --song FILE   the song file to render (default: the embedded song)\n"
    "  --out FILE    the WAV file to write; an existing file is not replaced\n"
    "  --force       replace FILE if it exists\n"
    "  --help        show this text\n";


struct Progress {
  bool show;
};

void ShowProgress(void* context, int percent) {
  if (!static_cast<Progress*>(context)->show) return;
  char bar[41];
  int filled = percent * 40 / 100;
  for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
  bar[40] = 0;
  std::fprintf(stderr, "\rrendering [%s] %3d%%", bar, percent);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreFileSizeLimitSignal();
  RemovePartialFilesOnSignal();
  const char* songPath = nullptr;
  const char* outPath = nullptr;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!std::strcmp(argv[i], "--song") && i + 1 < argc) {
      songPath = argv[++i];
    } else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      outPath = argv[++i];
    } else if (!std::strcmp(argv[i], "--force")) {
      force = true;
    } else {
      std::fprintf(stderr, "corvanelle-render: unexpected argument '%s'\n\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (!outPath) {
    std::fprintf(stderr, "corvanelle-render: --out FILE.wav is required\n\n%s", kUsage);
    return 2;
  }

  std::string error;
  Song song;
  if (!LoadSongInput(songPath, &song, &error)) {
    std::fprintf(stderr, "corvanelle-render: %s\n", error.c_str());
    return 1;
  }
  if (!force && access(outPath, F_OK) == 0) {
    std::fprintf(stderr, "corvanelle-render: %s exists already; use --force to replace it\n", outPath);
    return 1;
  }

  Progress progress{isatty(STDERR_FILENO) != 0};
  auto start = std::chrono::steady_clock::now();
  RenderCallbacks callbacks;
  callbacks.progress = ShowProgress;
  callbacks.context = &progress;
  std::vector<float> frames = RenderSong(song, callbacks);
  ShowProgress(&progress, 100);
  if (progress.show) std::fputc('\n', stderr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  uint64_t bufferFrames = song.BufferFrames();
  uint64_t wavFrames = uint64_t(song.totalFrames) + kReserveFrames;
  if (wavFrames * 8 > 0xFFFFFFFFull - 36) {
    std::fprintf(stderr, "corvanelle-render: the song is too long for a WAV file (%llu frames)\n",
                 (unsigned long long)wavFrames);
    return 1;
  }
  (void)bufferFrames;
  if (WriteWavFile(outPath, frames.data(), wavFrames, force, &error) != WavWriteResult::kWritten) {
    std::fprintf(stderr, "corvanelle-render: %s: %s\n", outPath, error.c_str());
    return 1;
  }
  // The file holds the song and its silent half second.
  double songSeconds = double(song.totalFrames) / 44100.0;
  std::printf("wrote %s: %.1f s (the song's %.1f s and %.1f s of silence), rendered in %.2f s (%.1fx real time)\n",
              outPath, double(wavFrames) / 44100.0, songSeconds, kReserveFrames / 44100.0, seconds,
              seconds > 0 ? songSeconds / seconds : 0.0);
  return 0;
}
