// Listening to songs while writing them: play and audition.

#include "tools/song_play.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/wav_writer.h"
#include "song/render.h"
#include "song/render_thread.h"
#include "song/song_edit.h"
#include "song/song_file.h"
#include "tools/songtool/songtool.h"

#ifdef CORVANELLE_HAVE_ALSA
#include "shell/linux/alsa_playback.h"
#endif

namespace corvanelle::songtool {

const char kPlayUsage[] =
    "usage: corvanelle-song play SRC... [--from BAR[:BEAT]] [--to BAR[:BEAT]] [--solo C,..] [--mute C,..] [--watch]\n"
    "\n"
    "Compiles the song and plays it through ALSA from a bar on: the song is\n"
    "rendered from its start at full speed, silently, up to that bar, then\n"
    "played while the rest is rendered ahead. The bar and beat being played\n"
    "are shown. Keys: space pauses and plays on, r starts again, q quits.\n"
    "\n"
    "  --from BAR[:BEAT]  where to start (default 1); 57:3 is bar 57's third beat\n"
    "  --to BAR[:BEAT]    where to stop: the end of bar BAR, or that beat\n"
    "                     (default: the song's end)\n"
    "  --solo C,..        play only these channels' notes (0 to 15)\n"
    "  --mute C,..        leave these channels' notes out\n"
    "  --watch            when a source file (or a file it includes) changes,\n"
    "                     compile again and start again from the same bar; a\n"
    "                     compile error is shown and the last good version\n"
    "                     plays on\n";

const char kAuditionUsage[] =
    "usage: corvanelle-song audition FILE [--note N] [--out FILE.wav [--force]]\n"
    "\n"
    "Plays a short phrase on the instrument that FILE declares (the first one,\n"
    "if it declares several): four notes rising from N (a major triad and the\n"
    "octave), then the triad as a chord, through ALSA, or writes it to a WAV\n"
    "file with --out.\n"
    "\n"
    "  --note N     the phrase's lowest note, a name (C4) or a number (60);\n"
    "               default C4, or the middle of the instrument's keys\n"
    "  --out FILE   writes a 32-bit float stereo WAV file instead of playing\n"
    "  --force      replaces FILE if it exists\n";

namespace {


// Each diagnostic goes to stderr on its own line, in its own format.
void PrintDiagnostics(const std::vector<Diagnostic>& list) {
  for (const Diagnostic& d : list) std::fprintf(stderr, "%s\n", d.Format().c_str());
}

// Fail is for runtime failures and exits with 1; UsageError exits with 2 and shows the usage text
// after the problem.
int Fail(const std::string& message) {
  std::fprintf(stderr, "corvanelle-song: %s\n", message.c_str());
  return 1;
}

int UsageError(const std::string& problem, const char* usage) {
  std::fprintf(stderr, "corvanelle-song: %s\n\n%s", problem.c_str(), usage);
  return 2;
}

// "C4" or "60".
bool ParseNote(const std::string& text, int* note) {
  // A note name is tried first, and a number only when the text is not a name.
  if (auto n = ParseNoteName(text)) return *note = *n, true;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The empty test matters: strtol leaves end at the start of "", where *end is 0, so "" would
  // otherwise pass as note 0.
  if (text.empty() || *end || v < 0 || v > 127) return false;
  *note = int(v);
  return true;
}

// Compiles a source made here, named as if it stood in `dir` so that its
// include statements are relative to that folder.
bool CompileText(const std::string& dir, const std::string& text, std::vector<uint8_t>* bytes, SongFacts* facts) {
  // Warnings and errors are both printed, warnings first. Only errors make the compile fail.
  std::vector<Diagnostic> errors, warnings;
  CompileOptions options;
  options.warnings = &warnings;
  options.facts = facts;
  // The name's folder is dir, so an include of a name alone finds the instrument file next to it.
  std::string name = (std::filesystem::path(dir) / "(audition)").string();
  bool ok = CompileSong({{name, text}}, bytes, &errors, options);
  PrintDiagnostics(warnings);
  PrintDiagnostics(errors);
  return ok;
}

#ifdef CORVANELLE_HAVE_ALSA
// Plays frames [0, count) and waits for the end.
int PlayFrames(const std::vector<float>& frames, uint64_t count) {
  // The frames are all rendered before playback starts, so the readiness callback always reports
  // the full count. Finished is polled every 20 ms.
  AlsaPlayback playback;
  std::string error;
  if (!playback.Open(&error)) return Fail("no audio output: " + error + " (use --out FILE.wav to write the sound)");
  playback.Play(frames.data(), 0, count, [count] { return count; });
  while (!playback.Finished()) usleep(20000);
  return 0;
}
#endif

}  // namespace

// The instrument file is compiled twice. The first compile learns which instrument the file
// declares and its key range. The second builds a three-bar song around a phrase on that
// instrument, which is then rendered whole and either written to a WAV file or played.
int AuditionCommand(const std::vector<std::string>& args) {
  std::string file, out;
  int note = -1;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--note" && i + 1 < args.size()) {
      if (!ParseNote(args[++i], &note)) return UsageError("'" + args[i] + "' is not a note (C4, F#3 or 0 to 127)", kAuditionUsage);
    } else if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "--force") {
      force = true;
    } else if (!args[i].empty() && args[i][0] != '-' && file.empty()) {
      file = args[i];
    } else {
      return UsageError("unexpected argument '" + args[i] + "'", kAuditionUsage);
    }
  }
  if (file.empty()) return UsageError("audition needs an instrument file", kAuditionUsage);
  // Both files are checked before anything is compiled or rendered, so a refusal comes at once.
  if (!out.empty() && !force && access(out.c_str(), F_OK) == 0)
    return Fail(out + " exists already; use --force to replace it");
  // An unreadable file is reported with the system's error text, before any compile diagnostics
  // could be printed.
  if (access(file.c_str(), R_OK) != 0) return Fail(file + ": " + std::strerror(errno));

  namespace fs = std::filesystem;
  std::string dir = fs::path(file).parent_path().string();
  std::string include = "include \"" + fs::path(file).filename().string() + "\"\n";
  // Which instrument, and which keys it answers.
  std::vector<uint8_t> bytes;
  SongFacts facts;
  // This one-bar song holds nothing but the include; it exists only to fill facts. Its bytes are
  // overwritten by the second compile.
  if (!CompileText(dir, "tempo 100\nlength 1 bars\n" + include, &bytes, &facts)) return 1;
  if (facts.instruments.empty()) return Fail(file + " declares no instrument to audition");
  const SongFacts::Instrument* ins = &facts.instruments.front();
  for (const SongFacts::Instrument& i : facts.instruments)
    if (i.loc.file == 1) {  // declared in the file itself, not in one it includes
      ins = &i;
      break;
    }
  // The default note is 60 if the instrument answers it, else the middle of its keys: low 28 and
  // high 55 give 41.
  if (note < 0) note = ins->low <= 60 && 60 <= ins->high ? 60 : (ins->low + ins->high) / 2;
  // A note outside the instrument's keys falls back to the base note. With note 60 and high 70,
  // the octave 72 becomes 60.
  auto playable = [&](int n) { return ins->low <= n && n <= ins->high && n <= 127 ? n : note; };

  // Four rising notes, then the chord, then time for the release and any
  // reverb to ring out.
  int steps[] = {0, 4, 7, 12};
  std::string pattern = "pattern audition channel " + std::to_string(ins->channel) + " vel 100 {\n";
  std::string played;
  for (int k = 0; k < 4; ++k) {
    int n = playable(note + steps[k]);
    // There is one pattern line per rising note, at positions 0 to 3, each with length 3/4.
    pattern += "  " + std::to_string(k) + " " + std::to_string(n) + " 3/4\n";
    played += (k ? " " : "") + NoteName(n);
  }
  std::vector<int> chord;
  for (int k = 0; k < 3; ++k)
    if (std::find(chord.begin(), chord.end(), playable(note + steps[k])) == chord.end()) chord.push_back(playable(note + steps[k]));
  pattern += "  4 ";
  played += ", then ";
  for (size_t k = 0; k < chord.size(); ++k) {
    pattern += (k ? "+" : "") + std::to_string(chord[k]);
    played += (k ? "+" : "") + NoteName(chord[k]);
  }
  // The chord line gets length 3. The score starts the pattern at bar 1 beat 1, and the song's
  // three bars leave room for the ringing out.
  pattern += " 3\n}\nscore {\n  1:1 play audition\n}\n";
  if (!CompileText(dir, "tempo 100\nlength 3 bars\n" + include + pattern, &bytes, nullptr)) return 1;

  Song song;
  std::string error;
  if (!LoadSong(bytes.data(), bytes.size(), &song, &error)) return Fail("the audition song does not load: " + error);
  std::vector<float> frames = RenderSong(song);
  std::printf("%s '%s' (channel %d): %s\n", out.empty() ? "playing" : "writing", ins->name.c_str(), ins->channel,
              played.c_str());
  std::fflush(stdout);
  if (!out.empty()) {
    if (WriteWavFile(out.c_str(), frames.data(), song.totalFrames, force, &error) != WavWriteResult::kWritten)
      return Fail(out + ": " + error);
    std::printf("wrote %s: %.1f s\n", out.c_str(), double(song.totalFrames) / kFrameRate);
    return 0;
  }
#ifdef CORVANELLE_HAVE_ALSA
  return PlayFrames(frames, song.totalFrames);
#else
  return Fail("this corvanelle-song was built without ALSA; use --out FILE.wav");
#endif
}

#ifdef CORVANELLE_HAVE_ALSA
namespace {

// One compiled version of the song: the song as played (solo and mute
// applied), its meter, and the sources it was read from.
struct Version {
  // The song as loaded, with the channel mask already applied.
  Song song;
  int meter = 4;
  // Every file the compile read, includes among them. The watch loop compares their stamps.
  std::vector<std::string> files;
};

// Reading stops at the first file that cannot be read, after reporting it. A false return leaves
// sources partly filled.
bool ReadSources(const std::vector<std::string>& paths, std::vector<SourceFile>* sources) {
  for (const std::string& path : paths) {
    SourceFile source{path, ""};
    std::string error;
    if (!ReadSourceFile(path, &source.text, &error)) {
      std::fprintf(stderr, "corvanelle-song: %s: %s\n", path.c_str(), error.c_str());
      return false;
    }
    sources->push_back(std::move(source));
  }
  return true;
}

// The sources are read, compiled and loaded, and the channel mask is applied. Only compile errors
// are printed here, since no warnings list is given. The meter comes from the compile's facts, and
// version->files fills as a side effect even when the compile fails.
bool CompileVersion(const std::vector<std::string>& paths, uint16_t played, Version* version) {
  std::vector<SourceFile> sources;
  if (!ReadSources(paths, &sources)) return false;
  std::vector<uint8_t> bytes;
  std::vector<Diagnostic> errors;
  SongFacts facts;
  CompileOptions options;
  options.facts = &facts;
  options.filesRead = &version->files;
  if (!CompileSong(sources, &bytes, &errors, options)) {
    PrintDiagnostics(errors);
    return false;
  }
  std::string error;
  Song song;
  if (!LoadSong(bytes.data(), bytes.size(), &song, &error)) {
    Fail("the compiled song does not load: " + error);
    return false;
  }
  version->song = WithChannels(song, played);
  version->meter = facts.meter;
  return true;
}

// Renders a song from its start: silently up to `start`, then the frames
// [start, end) into a buffer that playback reads as they are done. The
// frame loop is the engine's; this only asks it for one range after another.
class RangeRender {
 public:
  // The buffer holds the whole range, two floats a frame, zero-filled. The thread starts in the
  // constructor body, after every member is set.
  RangeRender(const Song& song, uint64_t start, uint64_t end)
      : song_(song), start_(start), end_(end), buffer_(2 * size_t(end - start), 0.0f) {
    thread_.emplace([this] { Run(); });
  }
  // Each loop in Run checks stop_ between chunks, so the join waits for at most one more chunk of
  // render.
  ~RangeRender() {
    stop_.store(true, std::memory_order_release);
    thread_->join();
  }
  RangeRender(const RangeRender&) = delete;
  RangeRender& operator=(const RangeRender&) = delete;

  const float* frames() const { return buffer_.data(); }
  uint64_t count() const { return end_ - start_; }
  // Frames of the range rendered so far (acquire: they may be read).
  uint64_t Ready() const { return ready_.load(std::memory_order_acquire); }
  // Frames before the range rendered so far.
  uint64_t Skipped() const { return skipped_.load(std::memory_order_relaxed); }

 private:
  // At most this many frames are rendered per engine call, and the stop flag is checked between
  // calls.
  static constexpr uint64_t kChunk = 4096;

  void Run() {
    // The engine is built on the render thread and lives only there.
    SongEngine engine(song_, DefaultRenderThreads());
    std::vector<float> scratch(2 * kChunk);
    // The engine renders only forward from the song's start, so the frames before the range are
    // rendered into scratch and discarded. Skipped is relaxed because it only feeds the progress
    // display.
    for (uint64_t at = 0; at < start_ && !stop_.load(std::memory_order_acquire);) {
      uint64_t n = std::min(kChunk, start_ - at);
      engine.Render(scratch.data(), uint32_t(n));
      at += n;
      skipped_.store(at, std::memory_order_relaxed);
    }
    for (uint64_t done = 0; done < count() && !stop_.load(std::memory_order_acquire);) {
      uint64_t n = std::min(kChunk, count() - done);
      // Each chunk is rendered straight into place in the buffer. The release store publishes it,
      // pairing with Ready's acquire load in playback. On stop, Ready stays below count.
      engine.Render(buffer_.data() + 2 * done, uint32_t(n));
      done += n;
      ready_.store(done, std::memory_order_release);
    }
  }

  Song song_;
  uint64_t start_, end_;
  std::vector<float> buffer_;
  std::atomic<uint64_t> ready_{0}, skipped_{0};
  std::atomic<bool> stop_{false};
  std::optional<RenderThread> thread_;
};

// The terminal in raw mode while it is a terminal, for single keys.
class Keys {
 public:
  // Raw mode is used only when both stdin and stdout are terminals. Otherwise the keys are ignored
  // and the output is line by line.
  Keys() : tty_(isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    if (!tty_ || tcgetattr(STDIN_FILENO, &saved_) != 0) {
      tty_ = false;
      return;
    }
    termios raw = saved_;
    // Without ICANON a key arrives without Enter, and without ECHO it is not shown. VMIN and VTIME
    // at 0 make read return at once.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  ~Keys() {
    // The saved settings are restored only if they were changed.
    if (tty_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  bool tty() const { return tty_; }
  // The next key within `timeoutMs`, or 0.
  int Next(int timeoutMs) {
    // Without a terminal the wait is just a sleep, so the play loop keeps its 50 ms pace.
    if (!tty_) {
      usleep(useconds_t(timeoutMs) * 1000);
      return 0;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // A timeout or a poll error both count as no key.
    if (poll(&p, 1, timeoutMs) <= 0) return 0;
    unsigned char c = 0;
    return read(STDIN_FILENO, &c, 1) == 1 ? c : 0;
  }

 private:
  bool tty_;
  termios saved_{};
};

// The signal handler only sets this flag; the play loop checks it each pass and then ends in
// order.
std::atomic<bool> gQuit{false};
void OnSignal(int) { gQuit.store(true); }

// Modification stamps of the files a version was read from.
std::vector<std::pair<int64_t, int64_t>> Stamps(const std::vector<std::string>& files) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const std::string& f : files) {
    struct stat st{};
    // A file that cannot be stat'ed gets {-1, -1}, so its vanishing or return counts as a change.
    // Otherwise both the nanosecond modification time and the size are compared.
    if (stat(f.c_str(), &st) != 0) out.push_back({-1, -1});
    else out.push_back({int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, int64_t(st.st_size)});
  }
  return out;
}

struct PlayOptions {
  std::vector<std::string> files;
  std::string from = "1", to;
  // These are channel bit masks, one bit per channel 0..15. An empty mask means the option was not
  // given.
  uint16_t solo = 0, mute = 0;
  bool watch = false;
};

// The range a version plays: [start, end) frames.
bool Range(const PlayOptions& o, const Version& v, uint64_t* start, uint64_t* end) {
  std::string error;
  auto fail = [](const std::string& message) {
    Fail(message);
    return false;
  };
  // --from is turned into a frame by the version's meter and tempo, so a recompile that changes
  // either moves the start frame.
  if (!ParsePosition(o.from, v.meter, v.song.tempo, start, &error)) return fail(error);
  *end = v.song.totalFrames;
  if (!o.to.empty()) {
    // "--to 60" plays bar 60 to its end; "--to 60:3" stops where beat 3 begins.
    std::string to = o.to;
    if (to.find(':') == std::string::npos) {
      char* end = nullptr;
      long long bar = std::strtoll(to.c_str(), &end, 10);
      if (to.empty() || *end || bar < 1) return fail("'" + o.to + "' is not a position; write BAR or BAR:BEAT");
      // A bare bar means its end, which is the start of the next bar: "--to 60" becomes "61".
      to = std::to_string(bar + 1);
    }
    uint64_t stop = 0;
    if (!ParsePosition(to, v.meter, v.song.tempo, &stop, &error)) return fail(error);
    *end = std::min<uint64_t>(*end, stop);
  }
  // An empty range is refused, with the bar and beat where it ends, so the user sees how far --to
  // or the song reaches.
  if (*start >= *end) {
    int64_t bar;
    double beat;
    BarAndBeat(*end, v.meter, v.song.tempo, &bar, &beat);
    char where[64];
    std::snprintf(where, sizeof where, "bar %lld beat %.2f", (long long)bar, beat);
    return fail("nothing to play from " + o.from + ": the range ends before it, at " + where +
                (o.to.empty() ? " (the song's end)" : " (--to)"));
  }
  return true;
}

}  // namespace

int PlayCommand(const std::vector<std::string>& args) {
  // Timing starts before the compile, so "sounding after" includes compiling and the silent
  // render.
  auto start = std::chrono::steady_clock::now();
  PlayOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string error;
    // The four value options are checked for a value before any of them consumes args[++i].
    if ((a == "--from" || a == "--to" || a == "--solo" || a == "--mute") && i + 1 >= args.size())
      return UsageError(a + " needs a value", kPlayUsage);
    if (a == "--from") o.from = args[++i];
    else if (a == "--to") o.to = args[++i];
    else if (a == "--solo" && !ParseChannelList(args[++i], &o.solo, &error)) return UsageError(error, kPlayUsage);
    else if (a == "--mute" && !ParseChannelList(args[++i], &o.mute, &error)) return UsageError(error, kPlayUsage);
    else if (a == "--watch") o.watch = true;
    else if (a == "--solo" || a == "--mute") continue;
    else if (!a.empty() && a[0] == '-') return UsageError("unknown option '" + a + "'", kPlayUsage);
    else o.files.push_back(a);
  }
  if (o.files.empty()) return UsageError("play needs at least one source file", kPlayUsage);

  uint16_t played = PlayedChannels(o.solo, o.mute);
  Version version;
  if (!CompileVersion(o.files, played, &version)) return 1;
  uint64_t from = 0, end = 0;
  if (!Range(o, version, &from, &end)) return 1;

  // The handlers only set gQuit, so the loop can stop playback and restore the terminal before
  // exiting.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, OnSignal);
  Keys keys;
  AlsaPlayback playback;
  std::string error;
  std::unique_ptr<RangeRender> render;
  // Playback is stopped before the render is replaced, because it reads the old render's buffer.
  // Assigning the new render destroys the old one, which joins its thread. A false return means no
  // audio output could be opened.
  auto begin = [&] {
    playback.Stop();
    render = std::make_unique<RangeRender>(version.song, from, end);
    if (!playback.Open(&error)) return false;
    RangeRender* r = render.get();
    // Playback never reads past Ready, so it waits for frames still being rendered.
    playback.Play(r->frames(), 0, r->count(), [r] { return r->Ready(); });
    return true;
  };
  if (!begin()) return Fail("no audio output: " + error);

  // On a terminal, show rewrites the current line in place, while line clears it and leaves a
  // lasting line.
  auto show = [&](const std::string& text) {
    if (keys.tty()) std::printf("\r\033[K%s", text.c_str());
    else std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  };
  auto line = [&](const std::string& text) {
    if (keys.tty()) std::printf("\r\033[K");
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  };
  int64_t startBar;
  double startBeat;
  // startBar is worked out once, from the first version, and all later messages reuse it.
  BarAndBeat(from, version.meter, version.song.tempo, &startBar, &startBeat);
  line("playing " + o.files.front() + " from bar " + std::to_string(startBar) + (keys.tty() ? "  (space: pause, r: again, q: quit)" : ""));

  bool paused = false, sounding = false, finishedShown = false;
  auto stamps = Stamps(version.files);
  auto lastWatch = std::chrono::steady_clock::now();
  std::string lastShown;
  while (!gQuit.load()) {
    // A 50 ms wait for a key paces every pass of the loop.
    int key = keys.Next(50);
    // 27 is the Escape key, which quits like q.
    if (key == 'q' || key == 'Q' || key == 27) break;
    if (key == ' ') playback.SetPaused(paused = !paused);
    // r plays the same range again from its start with the same render, so frames already rendered
    // are reused and not rendered again.
    if (key == 'r' || key == 'R') {
      playback.Stop();
      if (!playback.Open(&error)) {
        line("no audio output: " + error);
        break;
      }
      RangeRender* r = render.get();
      playback.Play(r->frames(), 0, r->count(), [r] { return r->Ready(); });
      finishedShown = false;
    }
    // The first time any frame of the range is ready, the time since the command started is
    // printed once.
    if (!sounding && render->Ready() > 0) {
      sounding = true;
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      char text[96];
      std::snprintf(text, sizeof text, "sounding %.2f s after the start", seconds);
      line(text);
    }
    // The display: where playback is, or how far the silent part is.
    std::string status;
    if (!sounding) {
      char text[96];
      std::snprintf(text, sizeof text, "rendering up to bar %lld: %d%%", (long long)startBar,
                    int(from ? render->Skipped() * 100 / from : 100));
      status = text;
    } else if (playback.Finished()) {
      status = o.watch ? "at the end; waiting for the sources to change (q quits)" : "";
    } else {
      int64_t bar;
      double beat;
      // Position counts from the range's start, so from is added to find the bar and beat in the
      // song.
      BarAndBeat(from + playback.Position(), version.meter, version.song.tempo, &bar, &beat);
      char text[96];
      // Only the whole beat number is shown.
      std::snprintf(text, sizeof text, "bar %lld beat %d%s", (long long)bar, int(beat), paused ? "  paused" : "");
      status = text;
    }
    // The status line is redrawn only when its text changes, so the terminal does not flicker
    // every 50 ms.
    if (keys.tty() && status != lastShown) show(status);
    lastShown = status;
    // Without --watch, the end of playback ends the command.
    if (playback.Finished() && !o.watch) break;
    // Off a terminal, the end status is printed only once instead of on every pass.
    if (playback.Finished() && !finishedShown && !keys.tty()) {
      finishedShown = true;
      line(status);
    }

    // Sources that changed: compile again; a good version starts again from
    // the same bar, a bad one is reported and the last good one plays on.
    if (o.watch && std::chrono::steady_clock::now() - lastWatch > std::chrono::milliseconds(250)) {
      lastWatch = std::chrono::steady_clock::now();
      auto now = Stamps(version.files);
      if (now != stamps) {
        stamps = now;
        if (keys.tty()) std::printf("\r\033[K");
        Version next;
        uint64_t nextFrom = 0, nextEnd = 0;
        if (CompileVersion(o.files, played, &next) && Range(o, next, &nextFrom, &nextEnd)) {
          version = std::move(next);
          from = nextFrom, end = nextEnd;
          // Stamps are taken again from the new version's file list, since its includes may differ
          // from the last one's.
          stamps = Stamps(version.files);
          if (!begin()) {
            line("no audio output: " + error);
            break;
          }
          paused = false;
          finishedShown = false;
          line("compiled again; playing from bar " + std::to_string(startBar));
        } else {
          line("the last good version plays on");
          // The stamps are refreshed after a failed compile too, so the same broken files are not
          // compiled again on every check but only on their next change.
          stamps = Stamps(version.files);
        }
        // Clearing lastShown forces the status to be redrawn after the lines printed above.
        lastShown.clear();
      }
    }
  }
  // Playback stops before the render is destroyed, because playback reads that render's buffer.
  playback.Stop();
  render.reset();
  if (keys.tty()) std::printf("\r\033[K");
  std::fflush(stdout);
  return 0;
}

#else

int PlayCommand(const std::vector<std::string>&) {
  return Fail("this corvanelle-song was built without ALSA, so it cannot play");
}

#endif  // CORVANELLE_HAVE_ALSA

}  // namespace corvanelle::songtool
