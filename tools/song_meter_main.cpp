// corvanelle-meter: mastering figures of a rendered song, and solo renders
// of single channels.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/wav_writer.h"
#include "song/render.h"
#include "song/song_file.h"
#include "tools/song_input.h"
#include "tools/song_meter.h"

using namespace corvanelle;

namespace {

const char kUsage[] =
    "usage: corvanelle-meter FILE.wav [--sections LIST]\n"
    "       corvanelle-meter --render [--song FILE.song] [--solo CHANNEL] [--out FILE.wav] [--sections LIST]\n"
    "       corvanelle-meter --channels [--song FILE.song]\n"
    "\n"
    "Prints the mastering figures of a song: integrated loudness (ITU-R BS.1770),\n"
    "true peak, sample peak, DC offset, non-numbers, the longest silence between\n"
    "the first and the last sound, and the loudness of each section.\n"
    "\n"
    "  FILE.wav         measure a 32-bit float stereo WAV file\n"
    "  --render         render the song in memory and measure it (also prints the\n"
    "                   render speed)\n"
    "  --song FILE      the song file to render (default: the embedded song)\n"
    "  --solo CHANNEL   render only the notes of one channel (0..15)\n"
    "  --out FILE       also write the rendered frames as a WAV file (replaces FILE)\n"
    "  --channels       render every channel on its own, up to 20 s past its first\n"
    "                   note, and print its loudest momentary loudness\n"
    "  --sections LIST  section starts as Name:bar,Name:bar,... in bars of four beats\n"
    "                   (default: the embedded song's arrangement)\n"
    "  --help           show this text\n";


}  // namespace

int main(int argc, char** argv) {
  const char* wavPath = nullptr;
  const char* songPath = nullptr;
  const char* outPath = nullptr;
  const char* sectionList = nullptr;
  bool render = false, channels = false;
  int solo = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--render") {
      render = true;
    } else if (a == "--channels") {
      channels = true;
    } else if (a == "--song" && i + 1 < argc) {
      songPath = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      outPath = argv[++i];
    } else if (a == "--sections" && i + 1 < argc) {
      sectionList = argv[++i];
    } else if (a == "--solo" && i + 1 < argc) {
      char* end = nullptr;
      solo = int(std::strtol(argv[++i], &end, 10));
      if (*end || solo < 0 || solo > 15) {
        std::fprintf(stderr, "corvanelle-meter: --solo wants a channel 0..15, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (a.size() && a[0] != '-' && !wavPath) {
      wavPath = argv[i];
    } else {
      std::fprintf(stderr, "corvanelle-meter: unexpected argument '%s'\n\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (int(render) + int(channels) + int(wavPath != nullptr) != 1) {
    std::fprintf(stderr, "corvanelle-meter: give exactly one of FILE.wav, --render and --channels\n\n%s", kUsage);
    return 2;
  }

  std::vector<meter::Section> sections = meter::CorvanelleSections();
  if (sectionList && !meter::ParseSections(sectionList, 100.0, &sections)) {
    std::fprintf(stderr, "corvanelle-meter: --sections '%s' is not a list of Name:bar in ascending bars\n",
                 sectionList);
    return 2;
  }

  std::string error;
  if (wavPath) {
    std::vector<float> frames;
    if (!meter::ReadWav(wavPath, &frames, &error)) {
      std::fprintf(stderr, "corvanelle-meter: %s: %s\n", wavPath, error.c_str());
      return 1;
    }
    std::fputs(meter::FormatReport(meter::Measure(frames.data(), frames.size() / 2, sections)).c_str(), stdout);
    return 0;
  }

  Song song;
  if (!LoadSongInput(songPath, &song, &error)) {
    std::fprintf(stderr, "corvanelle-meter: %s\n", error.c_str());
    return 1;
  }
  uint64_t wavFrames = uint64_t(song.totalFrames) + kReserveFrames;

  if (channels) {
    for (int c = 0; c < 16; ++c) {
      if (meter::FirstNoteFrame(song, c) == UINT32_MAX) {
        std::printf("channel %2d  no notes\n", c);
        continue;
      }
      // The channel on its own from the start of the song to 20 s past
      // its first note.
      uint32_t end = meter::FirstNoteFrame(song, c) + 20 * 44100;
      Song solo = meter::ShortenedSong(meter::SoloSong(song, c), end);
      std::vector<float> frames = RenderSong(solo);
      std::printf("channel %2d  loudest momentary %7.2f LUFS (first note at %.1f s)\n", c,
                  meter::PeakMomentaryLufs(frames.data(), solo.totalFrames),
                  meter::FirstNoteFrame(song, c) / meter::kSampleRate);
      std::fflush(stdout);
    }
    return 0;
  }

  if (solo >= 0) song = meter::SoloSong(song, solo);
  auto start = std::chrono::steady_clock::now();
  std::vector<float> frames = RenderSong(song);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double songSeconds = double(song.totalFrames) / meter::kSampleRate;
  std::printf("rendered          %.1f s in %.2f s (%.1fx real time)\n", songSeconds, seconds,
              seconds > 0 ? songSeconds / seconds : 0.0);
  if (outPath && WriteWavFile(outPath, frames.data(), wavFrames, true, &error) != WavWriteResult::kWritten) {
    std::fprintf(stderr, "corvanelle-meter: %s: %s\n", outPath, error.c_str());
    return 1;
  }
  std::fputs(meter::FormatReport(meter::Measure(frames.data(), wavFrames, sections)).c_str(), stdout);
  return 0;
}
