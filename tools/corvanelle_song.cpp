// corvanelle-song: compiles song sources into song files, prints song files
// back as source, and summarises them.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/file_output.h"
#include "song/render_thread.h"
#include "song/song_file.h"
#include "tools/midi_import_command.h"
#include "tools/song_play.h"
#include "tools/songtool/lint.h"
#include "tools/songtool/songtool.h"

using namespace corvanelle;
using namespace corvanelle::songtool;

namespace {

// Printed to stdout with exit status 0 for --help, and to stderr after a usage problem through
// Usage, which exits with 2; play and audition print their own texts instead of this one.
const char kUsage[] =
    "usage: corvanelle-song compile SRC... -o FILE.song [--depfile FILE.d] [--map FILE.map]\n"
    "       corvanelle-song check SRC... [--strict]\n"
    "       corvanelle-song play SRC... [--from BAR[:BEAT]] [--to BAR[:BEAT]] [--solo C,..] [--mute C,..] [--watch]\n"
    "       corvanelle-song audition FILE [--note N] [--out FILE.wav [--force]]\n"
    "       corvanelle-song dump FILE.song [-o FILE]\n"
    "       corvanelle-song stats FILE.song\n"
    "       corvanelle-song import FILE.mid [-o FILE.cvsong] [--force] [--channel-map M] [--quantize DIV]\n"
    "\n"
    "  compile   compiles song sources (read as one song, in order) into a song\n"
    "            file; errors and warnings go to stderr as file:line:column, and\n"
    "            no output file is written unless the whole song compiles;\n"
    "            --depfile writes the sources read (includes too) as a make rule;\n"
    "            --map writes which source line made each node (for\n"
    "            corvanelle-render --diagnose, which reads FILE.song.map)\n"
    "  check     compiles song sources and prints, as file:line:column: warning,\n"
    "            what is probably a mistake: notes outside the key or held a\n"
    "            semitone against the chord plan, bass notes outside the chord,\n"
    "            overlapping placements of patterns, more notes than voices,\n"
    "            notes no instrument takes, controller changes nothing reads;\n"
    "            --strict exits with status 1 when there are warnings\n"
    "  play      compiles and plays the song through ALSA from a bar on, showing\n"
    "            the bar and beat; --watch starts again when a source changes\n"
    "            (see corvanelle-song play --help)\n"
    "  audition  plays a short phrase on an instrument file, or writes it to a\n"
    "            WAV file (see corvanelle-song audition --help)\n"
    "  dump      prints a song file as source that compiles back to the same bytes\n"
    "  stats     prints the song's word regions, nodes, constants and events\n"
    "  import    turns a Standard MIDI File (format 0 or 1) into song source: tempo,\n"
    "            meter, length, a pattern per MIDI track and channel and a score\n"
    "            that plays them; prints it, or writes a new file with -o (--force\n"
    "            replaces one); a summary and any warnings go to stderr\n"
    "              --channel-map M  MIDI channel to song channel, e.g. 10:0,1:4\n"
    "                               (default n to n-1, but 10 to 0 and 1 to 9)\n"
    "              --quantize DIV   moves note starts to the nearest 1/DIV note\n"
    "                               (16: sixteenths, 12: eighth-note triplets)\n"
    "  --help    shows this text\n"
    "\n"
    "The source format is described in docs/song-format.md.\n";

// 1 << 30 is 1,073,741,824 bytes; ReadFile compares against it only after the whole file is
// already in its output string.
constexpr size_t kMaxFileBytes = size_t(1) << 30;

// Replaces the contents of `out` with the file's bytes, read in binary mode; on failure `error`
// gets a reason without the path, and each caller prints it after the path.
bool ReadFile(const std::string& path, std::string* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  // Reads up to end of file; a failure during the read shows up in bad(), which the next step
  // tests.
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "read error";
    return false;
  }
  if (out->size() > kMaxFileBytes) {
    *error = "the file is larger than 1 GiB";
    return false;
  }
  return true;
}

// The output replaces an existing file (the build compiles the embedded
// song again over its last output), whole or not at all.
bool WriteOutput(const std::string& path, const void* data, size_t size) {
  std::string error;
  // WriteWholeFile's fourth argument allows replacing an existing file, which import passes as its
  // --force flag; any result other than kWritten counts as failure and is reported as
  // "corvanelle-song: path: reason".
  if (WriteWholeFile(path, data, size, true, &error) == FileWriteResult::kWritten) return true;
  std::fprintf(stderr, "corvanelle-song: %s: %s\n", path.c_str(), error.c_str());
  return false;
}

// Loads in two steps, reading the bytes and then parsing them with LoadSong; a failure in either
// is printed as "corvanelle-song: path: reason" and gives false.
bool LoadSongFile(const std::string& path, Song* song) {
  std::string bytes, error;
  if (!ReadFile(path, &bytes, &error)) {
    std::fprintf(stderr, "corvanelle-song: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  if (!LoadSong(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), song, &error)) {
    std::fprintf(stderr, "corvanelle-song: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

// A file name in a make rule: spaces, '#' and '$' escaped.
std::string MakeEscaped(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// Status 2 marks a command-line problem; a file that cannot be read or a song that does not
// compile gives 1.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "corvanelle-song: %s\n\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

// Runs in stages: play and audition go first, so `play --help` shows their own text. Import is
// dispatched before the shared option loop, because that loop would reject its --force,
// --channel-map and --quantize as unknown. The remaining commands all go through one loop.
static int Main(int argc, char** argv) {
  IgnoreFileSizeLimitSignal();
  RemovePartialFilesOnSignal();
  std::vector<std::string> args(argv + 1, argv + argc);
  // A --help or -h anywhere in the arguments wins, even after other arguments, and nothing else
  // runs.
  if (!args.empty() && (args[0] == "play" || args[0] == "audition")) {
    bool play = args[0] == "play";
    std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const std::string& a : rest)
      if (a == "--help" || a == "-h") {
        std::fputs(play ? kPlayUsage : kAuditionUsage, stdout);
        return 0;
      }
    return play ? PlayCommand(rest) : AuditionCommand(rest);
  }
  // For example, `compile a.cvsong --help` prints the usage text and exits with 0 without
  // compiling.
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  if (args.empty()) return Usage("a command is required");
  std::string command = args[0];
  if (command == "import") return ImportCommand({args.begin() + 1, args.end()});
  std::vector<std::string> files;
  std::string output, depfile, mapfile;
  bool strict = false;
  // Each option is accepted only for its own command: `compile --strict` falls through to the
  // unknown-option branch. -o is taken for every command and checked per command below, and a
  // repeated -o keeps the last file name.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-o") {
      if (i + 1 >= args.size()) return Usage("-o needs a file name");
      output = args[++i];
    } else if (args[i] == "--strict" && command == "check") {
      strict = true;
    } else if (args[i] == "--map" && command == "compile") {
      if (i + 1 >= args.size()) return Usage("--map needs a file name");
      mapfile = args[++i];
    } else if (args[i] == "--depfile" && command == "compile") {
      if (i + 1 >= args.size()) return Usage("--depfile needs a file name");
      depfile = args[++i];
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return Usage("unknown option '" + args[i] + "'");
    } else {
      files.push_back(args[i]);
    }
  }

  // All sources are read before anything is checked, so one unreadable file ends the command with
  // status 1.
  if (command == "check") {
    if (files.empty()) return Usage("check needs at least one source file");
    if (!output.empty()) return Usage("check prints to the terminal; -o is for compile and dump");
    std::vector<SourceFile> sources;
    for (const std::string& f : files) {
      SourceFile source{f, ""};
      std::string error;
      if (!ReadFile(f, &source.text, &error)) {
        std::fprintf(stderr, "corvanelle-song: %s: %s\n", f.c_str(), error.c_str());
        return 1;
      }
      sources.push_back(std::move(source));
    }
    std::vector<Diagnostic> errors, warnings;
    // Unlike compile, check prints its errors and warnings to stdout, errors first.
    bool compiled = CheckSong(sources, &errors, &warnings);
    for (const Diagnostic& d : errors) std::printf("%s\n", d.Format().c_str());
    for (const Diagnostic& d : warnings) std::printf("%s\n", d.Format().c_str());
    // count(1, "error") gives "1 error", and count(3, "warning") gives "3 warnings".
    auto count = [](size_t n, const char* what) {
      return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    if (!compiled)
      std::printf("check: %s; the song does not compile\n", count(errors.size(), "error").c_str());
    else
      std::printf("check: %s\n", warnings.empty() ? "no warnings" : count(warnings.size(), "warning").c_str());
    // A failed flush, for example to a full disk through a redirect, makes the status 1 even when
    // the song is clean.
    if (std::fflush(stdout) != 0) return 1;
    // Status 1 when the song does not compile; with --strict, 2 warnings also give 1, but without
    // it they give 0.
    return !compiled || (strict && !warnings.empty()) ? 1 : 0;
  }
  if (command == "compile") {
    if (files.empty()) return Usage("compile needs at least one source file");
    if (output.empty()) return Usage("compile needs -o FILE.song");
    std::vector<SourceFile> sources;
    for (const std::string& f : files) {
      SourceFile source{f, ""};
      std::string error;
      if (!ReadFile(f, &source.text, &error)) {
        std::fprintf(stderr, "corvanelle-song: %s: %s\n", f.c_str(), error.c_str());
        return 1;
      }
      sources.push_back(std::move(source));
    }
    std::vector<uint8_t> bytes;
    std::vector<Diagnostic> errors, warnings;
    std::vector<std::string> read;
    // The options point at locals, so filesRead and warnings are filled in place; the map is only
    // produced when --map asks for it.
    CompileOptions options;
    options.warnings = &warnings;
    options.filesRead = &read;
    std::string map;
    if (!mapfile.empty()) options.map = &map;
    bool compiled = CompileSong(sources, &bytes, &errors, options);
    // Warnings are printed before the errors, including when compiling fails.
    for (const Diagnostic& d : warnings) std::fprintf(stderr, "%s\n", d.Format().c_str());
    if (!compiled) {
      for (const Diagnostic& d : errors) std::fprintf(stderr, "%s\n", d.Format().c_str());
      // When the song does not compile, nothing is written, so an existing output file stays as it
      // was.
      std::fprintf(stderr, "corvanelle-song: %zu error%s; %s not written\n", errors.size(), errors.size() == 1 ? "" : "s",
                   output.c_str());
      return 1;
    }
    // The files are written in order: the song file, then the depfile, then the map. A later
    // failure leaves the earlier files written.
    if (!WriteOutput(output, bytes.data(), bytes.size())) return 1;
    if (!depfile.empty()) {
      // For example, "out.song: main.cvsong drums.cvsong", with every file name that CompileSong
      // reported in `read`.
      std::string rule = MakeEscaped(output) + ":";
      for (const std::string& f : read) rule += " " + MakeEscaped(f);
      rule += "\n";
      if (!WriteOutput(depfile, rule.data(), rule.size())) return 1;
    }
    if (!mapfile.empty() && !WriteOutput(mapfile, map.data(), map.size())) return 1;
    return 0;
  }
  // Both commands load a song file and differ only in the text they produce; `dump -o` writes that
  // text through WriteOutput, which replaces an existing file.
  if (command == "dump" || command == "stats") {
    if (files.size() != 1) return Usage(command + " needs exactly one song file");
    if (command == "stats" && !output.empty()) return Usage("stats prints to the terminal; -o is for compile and dump");
    Song song;
    if (!LoadSongFile(files[0], &song)) return 1;
    std::string text = command == "dump" ? DumpSong(song) : SongStats(song);
    if (output.empty()) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return WriteOutput(output, text.data(), text.size()) ? 0 : 1;
  }
  // This also covers an option given in place of the command: `-o x` reports "unknown command
  // '-o'".
  return Usage("unknown command '" + command + "'");
}

// Rendering recurses once per graph level: the program runs on a stack that
// holds the deepest graph a song file may have.
int main(int argc, char** argv) { return corvanelle::RunMainOnRenderStack(Main, argc, argv); }
