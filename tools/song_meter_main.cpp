// corvanelle-meter: mastering and arrangement figures of a rendered song,
// solo renders of single channels, and the pitch fall of a drum note.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/wav_writer.h"
#include "song/render.h"
#include "song/render_thread.h"
#include "song/song_file.h"
#include "tools/song_input.h"
#include "tools/song_meter.h"

using namespace corvanelle;

namespace {

const char kUsage[] =
    "usage: corvanelle-meter FILE.wav [--song FILE.song | --tempo BPM] [OPTIONS]\n"
    "       corvanelle-meter --render [--song FILE.song] [--solo CHANNEL] [--out FILE.wav [--force]] [OPTIONS]\n"
    "       corvanelle-meter --channels [--song FILE.song]\n"
    "       corvanelle-meter --drum CHANNEL:NOTE [--song FILE.song] [--velocity V]\n"
    "\n"
    "Prints the mastering figures of a song: integrated loudness (ITU-R BS.1770),\n"
    "true peak, sample peak, DC offset, non-numbers, the longest silence between\n"
    "the first and the last sound, and for each section its loudness, the L/R\n"
    "correlation, the loss of a mono fold-down, octave band levels and the share\n"
    "of tonal energy on notes outside the key. Figures past their limits\n"
    "(correlation below 0.3, mono loss above 3 dB, more than 10 % outside the\n"
    "key) are marked '!'.\n"
    "\n"
    "  FILE.wav         measure a 32-bit float stereo WAV file; it is taken as a\n"
    "                   render of the embedded song unless --song or --tempo say\n"
    "                   otherwise\n"
    "  --render         render the song in memory and measure it (also prints the\n"
    "                   render speed)\n"
    "  --song FILE      the song file to render, or whose render FILE.wav is\n"
    "                   (default: the embedded song)\n"
    "  --tempo BPM      the tempo of the song FILE.wav holds (bars are four beats)\n"
    "  --solo CHANNEL   render only the notes of one channel (0..15)\n"
    "  --until BAR      render only up to the end of bar BAR (four beats a bar)\n"
    "  --out FILE       also write the rendered frames as a WAV file; an existing\n"
    "                   file is not replaced\n"
    "  --force          replace the --out file if it exists\n"
    "  --channels       render every channel on its own, up to 20 s past its first\n"
    "                   note, and print its loudest momentary loudness (the\n"
    "                   channels render at once, on every core)\n"
    "  --drum CH:NOTE   render one note of a channel alone and print its pitch over\n"
    "                   the first 100 ms, when it falls below 60 Hz, and how long\n"
    "                   it rings (to 40 dB below its peak)\n"
    "  --velocity V     the velocity of that note (default 112)\n"
    "  --sections LIST  section starts as Name:bar,Name:bar,... in bars of four beats\n"
    "                   (default: the embedded song's arrangement for the embedded\n"
    "                   song, one section for any other)\n"
    "  --key KEY        count the notes outside KEY (Dm, F, Bb major, ...; default:\n"
    "                   D minor for the embedded song, none for any other)\n"
    "  --bars           also print every bar and every two-bar span\n"
    "  --csv            print the figures of every section, bar and two-bar span\n"
    "                   as comma-separated values instead of the tables\n"
    "  --range A-B      also print the figures of bars A to B (repeatable)\n"
    "  --help           show this text\n";

// Accepts only "A-B" with nothing after B, where A is at least 1, B is not below A and B is at
// most 100000; "3-5" gives 3 and 5, while "5-3", "0-2" and "3-" are refused. In "3-", strtol reads
// no digits, so b is 0, which is below a.
bool ParseRange(const char* text, int* first, int* last) {
  char* end = nullptr;
  long a = std::strtol(text, &end, 10);
  // The first number must be followed directly by a dash, so "7" alone or "7:9" is refused here.
  if (*end != '-') return false;
  long b = std::strtol(end + 1, &end, 10);
  // A nonzero *end means characters follow B, as in "3-5x".
  if (*end || a < 1 || b < a || b > 100000) return false;
  *first = int(a);
  *last = int(b);
  return true;
}

// The message is used as a printf format whose single %s, if it has one, takes the argument. The
// full usage text follows. The 2 it returns is the exit status, which Main returns straight away.
int Usage(const char* message, const char* argument = nullptr) {
  std::fprintf(stderr, "corvanelle-meter: ");
  std::fprintf(stderr, message, argument);
  std::fprintf(stderr, "\n\n%s", kUsage);
  return 2;
}

}  // namespace

namespace {

// How loud every channel is on its own, from the start of the song to 20 s
// past its first note. The solos render at once, one song engine each, on
// as many threads as the machine has cores, the longest first; the lines
// come out in channel order as soon as each is known.
void PrintChannelsAlone(const Song& song) {
  // One entry per channel. Only a worker holding the mutex writes lufs and done, and the printing
  // loop reads them only after waiting on done under the same mutex.
  struct Solo {
    int channel;
    uint32_t firstNote;
    double lufs = 0;
    bool done = false;
  };
  std::vector<Solo> solos;
  // A channel whose first-note frame is UINT32_MAX is treated below as having no notes: it is
  // printed as such and never rendered.
  for (int c = 0; c < 16; ++c) solos.push_back({c, meter::FirstNoteFrame(song, c)});
  std::vector<Solo*> order;
  for (Solo& s : solos)
    if (s.firstNote != UINT32_MAX) order.push_back(&s);
  // Sorting by first note, latest first, starts the longest renders first, since each solo runs
  // from the song's start to 20 s past its first note. stable_sort keeps channel order among
  // channels that share a first note.
  std::stable_sort(order.begin(), order.end(), [](const Solo* a, const Solo* b) { return a->firstNote > b->firstNote; });

  std::mutex mutex;
  std::condition_variable finished;
  size_t next = 0;
  // Each worker takes the next solo by the shared index under the lock and renders it without the
  // lock, so the renders overlap. It then publishes the result. It returns once every solo has
  // been taken.
  auto work = [&] {
    for (;;) {
      Solo* solo;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (next == order.size()) return;
        solo = order[next++];
      }
      // The render length is the first note plus 20 s of frames: a channel whose first note is at
      // 30 s renders 50 s of the song.
      Song alone = meter::ShortenedSong(meter::SoloSong(song, solo->channel), solo->firstNote + 20 * kFrameRate);
      std::vector<float> frames = RenderSong(alone);
      double lufs = meter::PeakMomentaryLufs(frames.data(), alone.totalFrames);
      // The lock is taken again only to publish the result. notify_all wakes the printer, which
      // waits for one particular channel and may not be waiting for this one.
      std::lock_guard<std::mutex> lock(mutex);
      solo->lufs = lufs;
      solo->done = true;
      finished.notify_all();
    }
  };
  // There is at most one thread per solo, and at least one even when hardware_concurrency reports
  // 0. When no channel has notes, order is empty, no worker starts and the loop below only prints
  // "no notes" lines.
  const size_t threads = std::min<size_t>(order.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<RenderThread>> workers;
  for (size_t k = 0; k < threads; ++k) workers.push_back(std::make_unique<RenderThread>(work));
  // Lines are printed in channel order. A channel that finishes early waits here until every lower
  // channel has been printed.
  for (const Solo& s : solos) {
    if (s.firstNote == UINT32_MAX) {
      std::printf("channel %2d  no notes\n", s.channel);
      continue;
    }
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return s.done; });
    std::printf("channel %2d  loudest momentary %7.2f LUFS (first note at %.1f s)\n", s.channel, s.lufs,
                double(s.firstNote) / kFrameRate);
    // The flush makes each line appear as soon as it is known, even when stdout is a pipe.
    std::fflush(stdout);
  }
  // By now every solo is done, so each worker has found no more work. Joining ends the threads
  // before the mutex and vectors they use go out of scope.
  for (auto& w : workers) w->join();
}

}  // namespace

static int Main(int argc, char** argv) {
  IgnoreFileSizeLimitSignal();
  RemovePartialFilesOnSignal();
  const char* wavPath = nullptr;
  const char* songPath = nullptr;
  const char* outPath = nullptr;
  const char* sectionList = nullptr;
  const char* keyText = nullptr;
  const char* drum = nullptr;
  // A tempo of 0 means --tempo was not given. Later checks use tempo > 0 as that flag.
  double tempo = 0;
  bool render = false, channels = false, force = false, bars = false, csv = false;
  // solo -1 means all channels are rendered, and until 0 means the whole song.
  int solo = -1, velocity = 112, until = 0;
  std::vector<std::pair<int, int>> ranges;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that takes a value matches only when another argument follows it. Otherwise it
    // falls through to the "needs a value" branch below.
    bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--render") {
      render = true;
    } else if (a == "--channels") {
      channels = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--bars") {
      bars = true;
    } else if (a == "--csv") {
      csv = true;
    } else if (a == "--song" && hasValue) {
      songPath = argv[++i];
    } else if (a == "--out" && hasValue) {
      outPath = argv[++i];
    } else if (a == "--sections" && hasValue) {
      sectionList = argv[++i];
    } else if (a == "--key" && hasValue) {
      keyText = argv[++i];
    } else if (a == "--drum" && hasValue) {
      drum = argv[++i];
    } else if (a == "--tempo" && hasValue) {
      char* end = nullptr;
      // The end check refuses trailing text such as "120x". The negated range test also refuses
      // NaN, because every comparison with NaN is false.
      tempo = std::strtod(argv[++i], &end);
      if (*end || !(tempo >= 1 && tempo <= 1000)) return Usage("--tempo wants beats per minute (1..1000), not '%s'", argv[i]);
    } else if (a == "--velocity" && hasValue) {
      char* end = nullptr;
      velocity = int(std::strtol(argv[++i], &end, 10));
      if (*end || velocity < 1 || velocity > 127) return Usage("--velocity wants 1..127, not '%s'", argv[i]);
    } else if (a == "--range" && hasValue) {
      int first, last;
      if (!ParseRange(argv[++i], &first, &last)) return Usage("--range wants bars A-B with 1 <= A <= B, not '%s'", argv[i]);
      ranges.push_back({first, last});
    } else if (a == "--until" && hasValue) {
      char* end = nullptr;
      until = int(std::strtol(argv[++i], &end, 10));
      if (*end || until < 1) return Usage("--until wants a bar from 1, not '%s'", argv[i]);
    } else if (a == "--solo" && hasValue) {
      char* end = nullptr;
      solo = int(std::strtol(argv[++i], &end, 10));
      if (*end || solo < 0 || solo > 15) return Usage("--solo wants a channel 0..15, not '%s'", argv[i]);
    } else if (a.size() && a[0] != '-' && !wavPath) {
      wavPath = argv[i];
    } else if (a.size() && a[0] == '-' && !hasValue &&
               (a == "--song" || a == "--out" || a == "--sections" || a == "--key" || a == "--drum" ||
                a == "--tempo" || a == "--velocity" || a == "--range" || a == "--solo" || a == "--until")) {
      return Usage("%s needs a value", argv[i]);
    } else {
      return Usage("unexpected argument '%s'", argv[i]);
    }
  }
  // Exactly one mode must be chosen: a WAV path together with --render counts 2 and is refused.
  if (int(render) + int(channels) + int(wavPath != nullptr) + int(drum != nullptr) != 1)
    return Usage("give exactly one of FILE.wav, --render, --channels and --drum");
  if (tempo > 0 && !wavPath) return Usage("--tempo is for a WAV file; a song file carries its own tempo");
  if (force && !outPath) return Usage("--force goes with --out");
  if (outPath && !render) return Usage("--out goes with --render");

  std::string error;
  // The song: the one rendered, or the one a WAV file is a render of.
  Song song;
  // With no --song, the embedded song is the one meant. This flag also chooses the embedded
  // arrangement and key below.
  bool embedded = songPath == nullptr;
  // A WAV file without --song loads nothing. The song stays default-constructed, because only the
  // layout is used to measure a WAV file.
  if ((!wavPath || songPath) && !LoadSongInput(songPath, &song, &error)) {
    std::fprintf(stderr, "corvanelle-meter: %s\n", error.c_str());
    return 1;
  }
  // The layout's source is chosen in this order: --tempo first, then the embedded song's
  // arrangement, then the loaded song's own tempo. A WAV file given with neither --song nor
  // --tempo therefore gets the embedded layout, as the usage text says.
  meter::Layout layout;
  if (tempo > 0) {
    layout = meter::PlainLayout(tempo);
  } else if (embedded) {
    layout = meter::CorvanelleLayout();
  } else {
    layout = meter::PlainLayout(song.tempo);
  }
  // Section starts are given in bars, so they are parsed against layout.tempo, and this must come
  // after the layout is chosen. The failure exits with 2, like a usage error.
  if (sectionList && !meter::ParseSections(sectionList, layout.tempo, &layout.sections, &error)) {
    std::fprintf(stderr, "corvanelle-meter: --sections: %s\n", error.c_str());
    return 2;
  }
  // A --key replaces whatever key the chosen layout brought.
  if (keyText && !meter::ParseKey(keyText, &layout.key)) {
    std::fprintf(stderr, "corvanelle-meter: --key: '%s' is not a key such as Dm, D minor, F or Bb major\n", keyText);
    return 2;
  }

  auto printReport = [&](const float* frames, size_t frameCount) {
    meter::Report report = meter::Measure(frames, frameCount, layout);
    if (csv) {
      std::fputs(meter::FormatCsv(report).c_str(), stdout);
      return;
    }
    std::fputs(meter::FormatReport(report, bars).c_str(), stdout);
    bool hasKey = false;
    // The key counts only if at least one pitch class is marked outside. A layout with no key
    // marks none, and the range lines then leave out the outside-the-key column.
    for (bool o : layout.key.outside) hasKey = hasKey || o;
    // With --csv the lambda has already returned, so --range ranges are printed only in the table
    // form.
    if (!ranges.empty()) std::printf("\n%s", meter::RangeHeader("bars", hasKey).c_str());
    for (auto [first, last] : ranges) {
      meter::RangeFigures f = meter::MeasureBars(frames, frameCount, layout, first, last);
      char name[32];
      // The 32 bytes hold the name with room to spare, since both bars are at most 100000, as in
      // "12-16".
      std::snprintf(name, sizeof name, "%d-%d", first, last);
      std::fputs(meter::FormatRange(name, f, hasKey, true).c_str(), stdout);
    }
  };

  if (wavPath) {
    std::vector<float> frames;
    if (!meter::ReadWav(wavPath, &frames, &error)) {
      std::fprintf(stderr, "corvanelle-meter: %s: %s\n", wavPath, error.c_str());
      return 1;
    }
    // The samples are interleaved stereo, two floats a frame, so the frame count is half the
    // sample count.
    printReport(frames.data(), frames.size() / 2);
    return 0;
  }

  // The measured and written length is the song plus kReserveFrames frames, unless --until below
  // sets it to the shortened song's length.
  uint64_t wavFrames = uint64_t(song.totalFrames) + kReserveFrames;

  if (drum) {
    int channel = -1, note = -1;
    char* end = nullptr;
    channel = int(std::strtol(drum, &end, 10));
    // The note is read only when a colon follows the channel. "9:36" gives channel 9 and note 36,
    // while "9" leaves the note at -1 and is refused.
    if (*end == ':') note = int(std::strtol(end + 1, &end, 10));
    if (*end || channel < 0 || channel > 15 || note < 0 || note > 127)
      return Usage("--drum wants CHANNEL:NOTE (0..15:0..127), not '%s'", drum);
    Song one = meter::NoteSong(song, channel, note, velocity, 0.25, 1.5);
    std::vector<float> frames = RenderSong(one);
    meter::PitchFall fall = meter::MeasurePitchFall(frames.data(), one.totalFrames);
    // These five times label the five hzAt values, in order.
    static const int kTimes[5] = {10, 20, 40, 60, 100};
    std::printf("channel %d note %d velocity %d\n", channel, note, velocity);
    for (int t = 0; t < 5; ++t) std::printf("pitch at %3d ms   %6.1f Hz\n", kTimes[t], fall.hzAt[t]);
    // A negative below60Ms means the pitch never fell below 60 Hz.
    if (fall.below60Ms >= 0) {
      std::printf("below 60 Hz       after %.1f ms\n", fall.below60Ms);
    } else {
      std::printf("below 60 Hz       never\n");
    }
    std::printf("rings             %.0f ms (to 40 dB below its peak)\n", fall.ringMs);
    return 0;
  }

  if (channels) {
    PrintChannelsAlone(song);
    return 0;
  }

  // This check runs before the render, so an existing file fails at once instead of after a long
  // render.
  if (outPath && !force && access(outPath, F_OK) == 0) {
    std::fprintf(stderr, "corvanelle-meter: %s exists already; use --force to replace it\n", outPath);
    return 1;
  }
  // This check comes after the WAV, --drum and --channels paths have returned, so for them an
  // --until is not reported.
  if (until > 0 && !render) return Usage("--until goes with --render");
  // The solo is applied before the song is shortened, so --solo and --until combine.
  if (solo >= 0) song = meter::SoloSong(song, solo);
  if (until > 0) {
    // Bars become frames through the layout's bar length: if BarSeconds() is 2 s, --until 8 stops
    // at 16 s. The result is capped at the song's own length.
    double frames = until * layout.BarSeconds() * kFrameRate;
    song = meter::ShortenedSong(song, uint32_t(std::min(frames, double(song.totalFrames))));
    // The shortened render is measured and written at its own length, without the reserve frames.
    wavFrames = song.totalFrames;
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<float> frames = RenderSong(song);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double songSeconds = double(song.totalFrames) / kFrameRate;
  // In CSV mode the speed line goes to stderr, so stdout holds only comma-separated values.
  std::fprintf(csv ? stderr : stdout, "rendered          %.1f s in %.2f s (%.1fx real time)\n", songSeconds,
               seconds, seconds > 0 ? songSeconds / seconds : 0.0);
  if (outPath && WriteWavFile(outPath, frames.data(), wavFrames, force, &error) != WavWriteResult::kWritten) {
    std::fprintf(stderr, "corvanelle-meter: %s: %s\n", outPath, error.c_str());
    return 1;
  }
  printReport(frames.data(), wavFrames);
  return 0;
}

// Rendering recurses once per graph level: the program runs on a stack that
// holds the deepest graph a song file may have.
int main(int argc, char** argv) { return corvanelle::RunMainOnRenderStack(Main, argc, argv); }
