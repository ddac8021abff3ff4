// corvanelle-render: renders a song file (or the embedded song) to the WAV
// file that the player's F7 would write, or a range of it, some channels of
// it, or a diagnosis of where its numbers go wrong.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell/wav_writer.h"
#include "song/render.h"
#include "song/render_thread.h"
#include "song/song_edit.h"
#include "song/song_file.h"
#include "tools/song_input.h"

#ifdef CORVANELLE_HAVE_DIAGNOSE
#include "tools/diagnose.h"
#endif

using namespace corvanelle;

namespace {

const char kUsage[] =
    "usage: corvanelle-render [--song FILE.song] --out FILE.wav [--force]\n"
    "                         [--from BAR[:BEAT]] [--to BAR[:BEAT]] [--meter N] [--solo C,..] [--mute C,..]\n"
    "                         [--threads N]\n"
    "       corvanelle-render [--song FILE.song] --diagnose [--map FILE.map] [--to BAR[:BEAT]] [--meter N]\n"
    "\n"
    "Renders a song to a 32-bit float stereo WAV file, byte for byte the file\n"
    "the player writes with F7: the song and half a second of silence.\n"
    "\n"
    "  --song FILE      the song file to render (default: the embedded song)\n"
    "  --out FILE       the WAV file to write; an existing file is not replaced\n"
    "  --force          replace FILE if it exists\n"
    "  --from BAR[:BEAT]  write only from there (bars and beats from 1)\n"
    "  --to BAR[:BEAT]    write only up to the end of bar BAR, or to that beat;\n"
    "                   the frames are those of the whole file, from the same\n"
    "                   render (the song is rendered from its start)\n"
    "  --meter N        beats in a bar for --from and --to (default 4)\n"
    "  --solo C,..      only these channels' notes (0 to 15)\n"
    "  --mute C,..      without these channels' notes\n"
    "  --threads N      render on 1 or 2 threads, the same bytes either way\n"
    "                   (default: the CORVANELLE_THREADS environment variable,\n"
    "                   else 2 on a machine with two processors or more)\n"
    "  --diagnose       writes no file: reports the first frame at which a node's\n"
    "                   output becomes NaN or infinite, the node that made it and\n"
    "                   the nodes that carried it to the output, and nodes whose\n"
    "                   output lingers between 0 and the smallest normal float;\n"
    "                   names and source lines come from the node map that\n"
    "                   'corvanelle-song compile --map' writes (--map, default\n"
    "                   FILE.song.map when it exists)\n"
    "  --help           show this text\n";

// Context handed to ShowProgress: with show false every call prints nothing, and what labels the
// bar.
struct Progress {
  bool show;
  const char* what;
};

// Percent is capped at 100 and scaled to a 40-cell bar, so 50 fills 20 cells; the leading carriage
// return redraws the same stderr line on each call.
void ShowProgress(void* context, int percent) {
  auto* p = static_cast<Progress*>(context);
  if (!p->show) return;
  char bar[41];
  int filled = std::min(percent, 100) * 40 / 100;
  for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
  bar[40] = 0;
  std::fprintf(stderr, "\r%s [%s] %3d%%", p->what, bar, std::min(percent, 100));
  std::fflush(stderr);
}

// Usage errors exit with code 2; failures while loading, rendering or writing exit with code 1.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "corvanelle-render: %s\n\n%s", problem.c_str(), kUsage);
  return 2;
}

// Frames [from, to) of the file the whole render makes: the song is rendered
// from its start, the frames before `from` into a scratch buffer; frames past
// the rendered blocks are the file's silent reserve.
std::vector<float> RenderRange(const Song& song, uint64_t from, uint64_t to, unsigned threads, Progress* progress) {
  // Frames are interleaved stereo, two floats each, so out holds 2 * (to - from) floats; it starts
  // zeroed, so any frames past the rendered ones stay silent.
  constexpr uint64_t kChunk = 32768;
  std::vector<float> out(2 * size_t(to - from), 0.0f), scratch(2 * kChunk);
  uint64_t rendered = std::min<uint64_t>(to, song.RenderedFrames());
  SongEngine engine(song, threads);
  int lastPercent = -1;
  for (uint64_t at = 0; at < rendered;) {
    // A chunk stops at from, so it never straddles scratch and out: with from 50000, the chunks
    // are 32768 and 17232 frames into scratch, and the next chunk lands at the start of out.
    uint64_t n = std::min(kChunk, (at < from ? std::min(from, rendered) : rendered) - at);
    engine.Render(at < from ? scratch.data() : out.data() + 2 * (at - from), uint32_t(n));
    at += n;
    // When nothing is rendered, the loop never runs, so this never divides by zero.
    int percent = int(at * 100 / rendered);
    if (percent != lastPercent) ShowProgress(progress, lastPercent = percent);
  }
  return out;
}

}  // namespace

static int Main(int argc, char** argv) {
  IgnoreFileSizeLimitSignal();
  RemovePartialFilesOnSignal();
  const char* songPath = nullptr;
  const char* outPath = nullptr;
  const char* mapPath = nullptr;
  std::string fromText, toText;
  int meter = 4;
  uint16_t solo = 0, mute = 0;
  bool force = false, diagnose = false;
  unsigned threads = DefaultRenderThreads();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], error;
    // An option that needs a value matches only when another argument follows; otherwise it falls
    // through to "unexpected argument".
    bool value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--song" && value) {
      songPath = argv[++i];
    } else if (a == "--out" && value) {
      outPath = argv[++i];
    } else if (a == "--map" && value) {
      mapPath = argv[++i];
    } else if (a == "--from" && value) {
      fromText = argv[++i];
    } else if (a == "--to" && value) {
      toText = argv[++i];
    } else if (a == "--meter" && value) {
      char* end = nullptr;
      long m = std::strtol(argv[++i], &end, 10);
      // The check on *end rejects trailing text such as "4x", and an empty value parses as 0,
      // which the range check rejects.
      if (*end || m < 1 || m > 64) return Usage(std::string("--meter takes 1 to 64 beats, not '") + argv[i] + "'");
      meter = int(m);
    } else if ((a == "--solo" || a == "--mute") && value) {
      // The same parser fills solo or mute, depending on which option the list followed.
      if (!ParseChannelList(argv[++i], a == "--solo" ? &solo : &mute, &error)) return Usage(error);
    } else if (a == "--threads" && value) {
      if (!ParseRenderThreads(argv[++i], &threads)) return Usage(std::string("--threads takes 1 or 2, not '") + argv[i] + "'");
    } else if (a == "--force") {
      force = true;
    } else if (a == "--diagnose") {
      diagnose = true;
    } else {
      return Usage("unexpected argument '" + a + "'");
    }
  }
  // Option combinations are checked before the song is loaded, so a bad command line fails fast.
  if (diagnose && outPath) return Usage("--diagnose writes no file; leave out --out");
  if (diagnose && (!fromText.empty() || solo || mute)) return Usage("--diagnose renders the whole song from its start; --from, --solo and --mute are for --out");
  if (!diagnose && !outPath) return Usage("--out FILE.wav is required");
  if (!diagnose && mapPath) return Usage("--map is for --diagnose");

  std::string error;
  Song song;
  if (!LoadSongInput(songPath, &song, &error)) {
    std::fprintf(stderr, "corvanelle-render: %s\n", error.c_str());
    return 1;
  }
  // The file holds the song followed by kReserveFrames of silence; with no --from or --to, the
  // range covers all of it.
  uint64_t wavFrames = uint64_t(song.totalFrames) + kReserveFrames;
  uint64_t from = 0, to = wavFrames;
  if (!fromText.empty() && !ParsePosition(fromText, meter, song.tempo, &from, &error)) return Usage(error);
  if (!toText.empty()) {
    // "--to 60" includes bar 60; "--to 60:3" stops where its third beat begins.
    std::string position = toText;
    // A bare bar number becomes the next bar's start: "60" turns into "61", so ParsePosition
    // returns the first frame after bar 60.
    if (position.find(':') == std::string::npos) {
      char* end = nullptr;
      long long bar = std::strtoll(position.c_str(), &end, 10);
      if (position.empty() || *end || bar < 1) return Usage("'" + toText + "' is not a position; write BAR or BAR:BEAT");
      position = std::to_string(bar + 1);
    }
    if (!ParsePosition(position, meter, song.tempo, &to, &error)) return Usage(error);
    // A --to past the file's end is cut to the file's length, while a --from past it leaves the
    // range empty and is rejected below.
    to = std::min(to, wavFrames);
  }
  if (from >= to)
    return Usage("the range is empty: it starts at frame " + std::to_string(from) + " and ends at frame " +
                 std::to_string(to) + " (the file has " + std::to_string(wavFrames) + " frames)");
  // Positions are parsed from the full song's tempo before channels are removed, so solo and mute
  // never shift the frame range.
  if (solo || mute) song = WithChannels(song, PlayedChannels(solo, mute));

  // The progress bar is drawn only when stderr is a terminal, so redirected output gets no
  // carriage-return clutter.
  Progress progress{isatty(STDERR_FILENO) != 0, diagnose ? "diagnosing" : "rendering"};
  auto start = std::chrono::steady_clock::now();
  if (diagnose) {
#ifdef CORVANELLE_HAVE_DIAGNOSE
    NodeNames names;
    // The map is --map if given, else the song path plus ".map", else empty for the embedded song.
    std::string map = mapPath ? mapPath : songPath ? std::string(songPath) + ".map" : "";
    // An explicit --map must be read successfully, while the default map is read only if it exists
    // and is readable, so its absence is not an error.
    if (!map.empty() && (mapPath || access(map.c_str(), R_OK) == 0) && !names.Read(map, &error)) {
      std::fprintf(stderr, "corvanelle-render: %s\n", error.c_str());
      return 1;
    }
    Diagnosis d = Diagnose(song, std::min<uint64_t>(to, song.RenderedFrames()), ShowProgress, &progress);
    if (progress.show) std::fputc('\n', stderr);
    std::string report = DiagnosisReport(d, song, names);
    if (d.found) {
      int64_t bar;
      double beat;
      BarAndBeat(d.frame, meter, song.tempo, &bar, &beat);
      char where[64];
      std::snprintf(where, sizeof where, ", bar %lld beat %.2f", (long long)bar, beat);
      // The bar and beat go inside the report's first parenthesis that ends with " s", just before
      // its closing bracket.
      report.insert(report.find(" s)") + 2, where);
    }
    std::fputs(report.c_str(), stdout);
    // A failed flush of stdout turns into exit code 1, so a truncated report is not reported as
    // success.
    return std::fflush(stdout) == 0 ? 0 : 1;
#else
    std::fprintf(stderr, "corvanelle-render: this build has no --diagnose (it needs the song toolchain)\n");
    return 1;
#endif
  }
  // Existence is checked before rendering, so a refused file costs no render time; force is also
  // handed to WriteWavFile.
  if (!force && access(outPath, F_OK) == 0) {
    std::fprintf(stderr, "corvanelle-render: %s exists already; use --force to replace it\n", outPath);
    return 1;
  }
  // Each frame takes 8 bytes (two 32-bit floats), and the data size plus 36 has to fit the WAV
  // header's 32-bit size fields.
  if ((to - from) * 8 > 0xFFFFFFFFull - 36) {
    std::fprintf(stderr, "corvanelle-render: the song is too long for a WAV file (%llu frames)\n",
                 (unsigned long long)(to - from));
    return 1;
  }
  // Only the whole file goes through RenderSong, the render matching the player's F7; any
  // sub-range uses RenderRange, which still renders from the song's start.
  bool whole = from == 0 && to == wavFrames;
  std::vector<float> frames;
  if (whole) {
    RenderCallbacks callbacks;
    callbacks.progress = ShowProgress;
    callbacks.context = &progress;
    frames = RenderSong(song, callbacks, threads);
    // This final call at 100 completes the bar, even if the last callback stopped short of it.
    ShowProgress(&progress, 100);
  } else {
    frames = RenderRange(song, from, to, threads, &progress);
  }
  if (progress.show) std::fputc('\n', stderr);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (WriteWavFile(outPath, frames.data(), to - from, force, &error) != WavWriteResult::kWritten) {
    std::fprintf(stderr, "corvanelle-render: %s: %s\n", outPath, error.c_str());
    return 1;
  }
  // The real-time ratio counts only song frames up to the range's end, not the silent reserve:
  // with to beyond totalFrames, it uses totalFrames.
  double rendered = double(std::min<uint64_t>(to, song.totalFrames)) / kFrameRate;
  if (whole) {
    // The file holds the song and its silent half second.
    std::printf("wrote %s: %.1f s (the song's %.1f s and %.1f s of silence), rendered in %.2f s (%.1fx real time)\n",
                outPath, double(wavFrames) / kFrameRate, double(song.totalFrames) / kFrameRate, double(kReserveFrames) / kFrameRate,
                seconds, seconds > 0 ? rendered / seconds : 0.0);
  } else {
    std::printf("wrote %s: %.1f s, frames %llu to %llu of the song's file, rendered in %.2f s (%.1fx real time)\n",
                outPath, double(to - from) / kFrameRate, (unsigned long long)from, (unsigned long long)to, seconds,
                seconds > 0 ? rendered / seconds : 0.0);
  }
  return 0;
}

// Rendering recurses once per graph level: the program runs on a stack that
// holds the deepest graph a song file may have.
int main(int argc, char** argv) { return corvanelle::RunMainOnRenderStack(Main, argc, argv); }
