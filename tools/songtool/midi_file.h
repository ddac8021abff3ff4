#pragma once
// Standard MIDI Files, read from a byte buffer: the header, and every track's
// events with their absolute times and byte offsets. A damaged file gets one
// error that stops reading, or warnings where reading can go on; every
// message names the byte it is about.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanelle::songtool {

enum class MidiKind : uint8_t {
  kNoteOff,  // also a note-on with velocity 0
  kNoteOn,
  kKeyPressure,
  kController,
  kProgram,
  kChannelPressure,
  kPitchBend,
  kSysex,          // an F0 or F7 block
  kTempo,          // value: microseconds per quarter note
  kTimeSignature,  // a: numerator, b: denominator as a power of two
  kTrackName,      // the text is the track's name
  kMeta,           // any other meta event; a: its type
  kEndOfTrack,
};

struct MidiEvent {
  uint64_t tick = 0;  // absolute, in the file's ticks
  size_t offset = 0;  // of the event's delta time
  MidiKind kind = MidiKind::kMeta;
  uint8_t channel = 0;   // channel messages: 0..15 (MIDI channels 1..16)
  uint8_t a = 0, b = 0;  // key or controller, velocity or value; program; meta type
  uint32_t value = 0;    // tempo; pitch bend 0..16383 (8192 is the centre)
};

struct MidiTrack {
  size_t offset = 0;  // of its "MTrk"
  std::string name;   // of its first track-name event
  std::vector<MidiEvent> events;
  uint64_t endTick = 0;  // of the end-of-track event, or of the last event
};

struct MidiFile {
  uint16_t format = 0;
  uint16_t declaredTracks = 0;  // as the header says
  uint16_t division = 0;        // ticks per quarter note; bit 15 set: SMPTE time
  std::vector<MidiTrack> tracks;
};

struct MidiMessage {
  size_t offset = 0;
  std::string text;
  std::string Format() const;  // "byte 1234: text"
};

// At most this many warnings are kept; `dropped` counts the rest.
constexpr size_t kMaxMidiWarnings = 100;

struct MidiWarnings {
  std::vector<MidiMessage> kept;
  size_t dropped = 0;
  void Add(size_t offset, std::string text);
};

// Reads a Standard MIDI File of any format and division. Returns false with
// `error` set when the file cannot be read on; events read before the error
// are left in `file`.
bool ReadMidiFile(const uint8_t* data, size_t size, MidiFile* file, MidiWarnings* warnings, MidiMessage* error);

}  // namespace corvanelle::songtool
