// libFuzzer target: any bytes given to the MIDI importer either import or
// get a message at a byte of the file; an imported score always compiles,
// and the compiled song holds every note and controller event the import
// wrote.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/song_file.h"
#include "tools/songtool/midi_import.h"
#include "tools/songtool/songtool.h"

using namespace corvanelle;
using namespace corvanelle::songtool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The options vary with the input's length, so that every path of the
  // importer is reached.
  ImportOptions options;
  options.sourceName = "fuzz.mid";
  std::string ignored;
  if (size % 3 == 1) options.quantize = 16;
  if (size % 3 == 2) options.quantize = 12, ParseChannelMap("10:5,1:0,2:0", &options.channelMap, &ignored);

  ImportResult result;
  MidiMessage error;
  bool ok = ImportMidi(data, size, options, &result, &error);
  for (const MidiMessage& w : result.warnings.kept)
    if (w.text.empty() || w.offset > size) __builtin_trap();  // every warning says what and where
  if (!ok) {
    if (error.text.empty() || error.offset > size) __builtin_trap();
    return 0;
  }
  std::vector<uint8_t> bytes;
  std::vector<Diagnostic> errors;
  if (!CompileSong({{"import.cvsong", result.source}}, &bytes, &errors)) __builtin_trap();
  Song song;
  std::string loadError;
  if (!LoadSong(bytes.data(), bytes.size(), &song, &loadError)) __builtin_trap();
  size_t counts[16] = {};
  TrackView track;
  for (TrackReader tracks(song.tracks.data()); tracks.Next(&track);) counts[track.header.kind] += track.header.eventCount;
  if (counts[0] != result.notes || counts[1] != result.notes || counts[3] != result.controllerEvents) __builtin_trap();
  return 0;
}
