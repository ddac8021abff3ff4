// Listening to songs while writing them: play and audition.

#include "tools/song_play.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/wav_writer.h"
#include "song/render.h"
#include "song/song_file.h"
#include "tools/songtool/songtool.h"

#ifdef CORVANELLE_HAVE_ALSA
#include "shell/linux/alsa_playback.h"
#endif

namespace corvanelle::songtool {

const char kPlayUsage[] =
    "usage: corvanelle-song play SRC... [--from BAR[:BEAT]] [--to BAR[:BEAT]] [--solo C,..] [--mute C,..] [--watch]\n";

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

constexpr double kFrameRate = 44100.0;

void PrintDiagnostics(const std::vector<Diagnostic>& list) {
  for (const Diagnostic& d : list) std::fprintf(stderr, "%s\n", d.Format().c_str());
}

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
  if (auto n = ParseNoteName(text)) return *note = *n, true;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || v < 0 || v > 127) return false;
  *note = int(v);
  return true;
}

// Compiles a source made here, named as if it stood in `dir` so that its
// include statements are relative to that folder.
bool CompileText(const std::string& dir, const std::string& text, std::vector<uint8_t>* bytes, SongFacts* facts) {
  std::vector<Diagnostic> errors, warnings;
  CompileOptions options;
  options.warnings = &warnings;
  options.facts = facts;
  std::string name = (std::filesystem::path(dir) / "(audition)").string();
  bool ok = CompileSong({{name, text}}, bytes, &errors, options);
  PrintDiagnostics(warnings);
  PrintDiagnostics(errors);
  return ok;
}

#ifdef CORVANELLE_HAVE_ALSA
// Plays frames [0, count) and waits for the end.
int PlayFrames(const std::vector<float>& frames, uint64_t count) {
  AlsaPlayback playback;
  std::string error;
  if (!playback.Open(&error)) return Fail("no audio output: " + error + " (use --out FILE.wav to write the sound)");
  playback.Play(frames.data(), 0, count, [count] { return count; });
  while (!playback.Finished()) usleep(20000);
  return 0;
}
#endif

}  // namespace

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
  if (!out.empty() && !force && access(out.c_str(), F_OK) == 0)
    return Fail(out + " exists already; use --force to replace it");
  if (access(file.c_str(), R_OK) != 0) return Fail(file + ": " + std::strerror(errno));

  namespace fs = std::filesystem;
  std::string dir = fs::path(file).parent_path().string();
  std::string include = "include \"" + fs::path(file).filename().string() + "\"\n";
  // Which instrument, and which keys it answers.
  std::vector<uint8_t> bytes;
  SongFacts facts;
  if (!CompileText(dir, "tempo 100\nlength 1 bars\n" + include, &bytes, &facts)) return 1;
  if (facts.instruments.empty()) return Fail(file + " declares no instrument to audition");
  const SongFacts::Instrument* ins = &facts.instruments.front();
  for (const SongFacts::Instrument& i : facts.instruments)
    if (i.loc.file == 1) {  // declared in the file itself, not in one it includes
      ins = &i;
      break;
    }
  if (note < 0) note = ins->low <= 60 && 60 <= ins->high ? 60 : (ins->low + ins->high) / 2;
  auto playable = [&](int n) { return ins->low <= n && n <= ins->high && n <= 127 ? n : note; };

  // Four rising notes, then the chord, then time for the release and any
  // reverb to ring out.
  int steps[] = {0, 4, 7, 12};
  std::string pattern = "pattern audition channel " + std::to_string(ins->channel) + " vel 100 {\n";
  std::string played;
  for (int k = 0; k < 4; ++k) {
    int n = playable(note + steps[k]);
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
    std::printf("wrote %s: %.1f s\n", out.c_str(), song.totalFrames / kFrameRate);
    return 0;
  }
#ifdef CORVANELLE_HAVE_ALSA
  return PlayFrames(frames, song.totalFrames);
#else
  return Fail("this corvanelle-song was built without ALSA; use --out FILE.wav");
#endif
}

int PlayCommand(const std::vector<std::string>& args) {
  (void)args;
  return Fail("play is not ready yet");
}

}  // namespace corvanelle::songtool
