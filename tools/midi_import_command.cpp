// corvanelle-song import: reads a MIDI file, writes the song source to a new
// file (or standard output) and the summary and warnings to stderr.

#include "tools/midi_import_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "shell/file_output.h"
#include "tools/songtool/midi_import.h"

namespace corvanelle {

using namespace songtool;

namespace {

// A song holds at most 8,388,608 events (notes count twice), which a MIDI
// file of 25 MiB can already exceed; larger files are refused unread.
constexpr size_t kMaxMidiBytes = size_t(64) << 20;

// Status 2, as in corvanelle-song's own usage errors, with a short usage line that points to
// --help.
int Usage(const std::string& problem) {
  std::fprintf(stderr,
               "corvanelle-song: %s\n\nusage: corvanelle-song import FILE.mid [-o FILE.cvsong] [--force] "
               "[--channel-map M] [--quantize DIV]\n(corvanelle-song --help explains the options)\n",
               problem.c_str());
  return 2;
}

}  // namespace

// Takes one MIDI file and the options. It refuses an existing -o file before reading anything,
// reads at most about 64 MiB, imports, prints the warnings and summary to stderr, then writes the
// source.
int ImportCommand(const std::vector<std::string>& args) {
  std::string input, output;
  bool force = false;
  ImportOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i past it; an option given last with
    // no value gets the usage message.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "-o") {
      if (!value(&output)) return Usage("-o needs a file name");
    } else if (a == "--force") {
      force = true;
    } else if (a == "--channel-map") {
      std::string error;
      if (!value(&v)) return Usage("--channel-map needs a map such as 10:0,1:4");
      if (!ParseChannelMap(v, &options.channelMap, &error)) return Usage(error);
    } else if (a == "--quantize") {
      if (!value(&v)) return Usage("--quantize needs a note division such as 16");
      char* end = nullptr;
      long q = std::strtol(v.c_str(), &end, 10);
      // The checks together reject "" and trailing text such as "16x", as well as anything outside
      // 1 to kMaxQuantize, such as "0".
      if (v.empty() || *end || q < 1 || q > kMaxQuantize)
        return Usage("--quantize takes a note division from 1 to " + std::to_string(kMaxQuantize) + ", not '" + v + "'");
      options.quantize = int(q);
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage("unknown option '" + a + "' for import");
    } else if (input.empty()) {
      input = a;
    } else {
      return Usage("import takes one MIDI file");
    }
  }
  if (input.empty()) return Usage("import needs a MIDI file");
  // Refuses before any reading. WriteWholeFile checks again below, since without --force a file
  // created in the meantime also gives kExists.
  if (!output.empty() && !force && access(output.c_str(), F_OK) == 0) {
    std::fprintf(stderr, "corvanelle-song: %s exists already; use --force to replace it\n", output.c_str());
    return 1;
  }

  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "corvanelle-song: %s: cannot open: %s\n", input.c_str(), std::strerror(errno));
    return 1;
  }
  std::string bytes;
  char block[65536];
  while (bytes.size() <= kMaxMidiBytes && in.read(block, sizeof block).gcount() > 0) bytes.append(block, size_t(in.gcount()));
  if (in.bad() || bytes.size() > kMaxMidiBytes) {
    std::fprintf(stderr, "corvanelle-song: %s: %s\n", input.c_str(),
                 in.bad() ? "read error" : "the file is larger than 64 MiB, more than a song can hold");
    return 1;
  }

  // Only the last path component: "songs/x.mid" becomes "x.mid".
  options.sourceName = std::filesystem::path(input).filename().string();
  ImportResult result;
  MidiMessage error;
  bool ok = ImportMidi(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), options, &result, &error);
  // Warnings are printed even when the import fails; `dropped` counts the ones not kept.
  for (const MidiMessage& w : result.warnings.kept)
    std::fprintf(stderr, "%s: warning: %s\n", input.c_str(), w.Format().c_str());
  if (result.warnings.dropped) std::fprintf(stderr, "%s: %zu more warnings\n", input.c_str(), result.warnings.dropped);
  if (!ok) {
    std::fprintf(stderr, "%s: error: %s\n", input.c_str(), error.Format().c_str());
    return 1;
  }
  // The summary goes to stderr, so stdout holds only the song source when there is no -o.
  std::fputs(result.summary.c_str(), stderr);
  if (output.empty()) {
    std::fwrite(result.source.data(), 1, result.source.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::string writeError;
  // `force` lets an existing file be replaced; without it, a file that exists gives kExists.
  FileWriteResult written = WriteWholeFile(output, result.source.data(), result.source.size(), force, &writeError);
  if (written == FileWriteResult::kExists) {
    std::fprintf(stderr, "corvanelle-song: %s exists already; use --force to replace it\n", output.c_str());
    return 1;
  }
  if (written != FileWriteResult::kWritten) {
    std::fprintf(stderr, "corvanelle-song: %s: %s\n", output.c_str(), writeError.c_str());
    return 1;
  }
  return 0;
}

}  // namespace corvanelle
