#pragma once
// Turns a Standard MIDI File into the score part of a song source: tempo,
// meter and length, one pattern per MIDI track and channel (notes,
// velocities and controllers on the bars:beats timeline) and a score block
// that plays them, with a summary of what was kept, skipped and rounded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/songtool/midi_file.h"

namespace corvanelle::songtool {

// MIDI channel n (1..16) plays on song channel n - 1, except that the drums
// of MIDI channel 10 go to song channel 0, the drum kit, and MIDI channel 1
// takes the place they leave, song channel 9.
std::array<int, 16> DefaultChannelMap();

// Reads "10:0,1:4" (MIDI channel 10 to song channel 0, 1 to 4) into `map`;
// channels not named keep their entry.
bool ParseChannelMap(const std::string& text, std::array<int, 16>* map, std::string* error);

struct ImportOptions {
  std::array<int, 16> channelMap = DefaultChannelMap();  // index: MIDI channel - 1
  // Note starts move to the nearest line of a grid of 1/quantize notes (16:
  // sixteenth notes, 12: eighth-note triplets), each note keeping its
  // length; 0 leaves them where they are.
  int quantize = 0;
  std::string sourceName;  // the MIDI file's name, for the comment at the top
};

constexpr int kMaxQuantize = 384;

struct ImportResult {
  std::string source;
  std::string summary;  // lines, each ended by '\n'
  MidiWarnings warnings;
  size_t notes = 0, controllerEvents = 0;  // written to the source
};

// Reads and imports a MIDI file. Returns false with `error` set when the file
// cannot be read or cannot become a song; warnings are kept either way.
bool ImportMidi(const uint8_t* data, size_t size, const ImportOptions& options, ImportResult* result,
                MidiMessage* error);

}  // namespace corvanelle::songtool
