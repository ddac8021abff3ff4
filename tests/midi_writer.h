#pragma once
// Builds Standard MIDI Files byte by byte for the tests: tracks of raw
// events (so that running status and damaged data are written as they are)
// and the chunks around them.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace corvanelle::test {

inline void PutNumber(std::vector<uint8_t>* out, uint32_t value) {
  uint8_t bytes[5];
  int n = 0;
  do bytes[n++] = value & 0x7F, value >>= 7;
  while (value);
  while (n--) out->push_back(uint8_t(bytes[n] | (n ? 0x80 : 0)));
}

inline void PutBig(std::vector<uint8_t>* out, uint32_t value, int bytes) {
  while (bytes--) out->push_back(uint8_t(value >> (8 * bytes)));
}

// One track's events; End() adds the end-of-track event.
struct MidiTrackWriter {
  std::vector<uint8_t> bytes;

  // A delta time and the event's bytes as given: leave out the status byte
  // to write running status.
  MidiTrackWriter& Event(uint32_t delta, std::initializer_list<uint8_t> data) {
    PutNumber(&bytes, delta);
    bytes.insert(bytes.end(), data);
    return *this;
  }
  MidiTrackWriter& Meta(uint32_t delta, uint8_t type, const std::string& data) {
    PutNumber(&bytes, delta);
    bytes.push_back(0xFF);
    bytes.push_back(type);
    PutNumber(&bytes, uint32_t(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  MidiTrackWriter& Name(const std::string& name) { return Meta(0, 0x03, name); }
  MidiTrackWriter& Tempo(uint32_t delta, uint32_t microsecondsPerQuarter) {
    return Meta(delta, 0x51, {char(microsecondsPerQuarter >> 16), char(microsecondsPerQuarter >> 8),
                              char(microsecondsPerQuarter)});
  }
  // numerator / 2^power, with the usual 24 clocks per click and 8 32nds per quarter.
  MidiTrackWriter& TimeSignature(uint32_t delta, uint8_t numerator, uint8_t power) {
    return Meta(delta, 0x58, {char(numerator), char(power), 24, 8});
  }
  MidiTrackWriter& End(uint32_t delta = 0) { return Meta(delta, 0x2F, ""); }
};

struct TimedEvent {
  uint32_t tick;
  std::vector<uint8_t> bytes;  // a whole event, status byte first
};

// Writes events given at absolute ticks in time order (equal ticks keep
// their order) as a sequencer does: a channel message with the status of
// the one before is written without it (running status, which meta and
// sysex events end); the end-of-track event follows at `endTick`.
inline MidiTrackWriter SequencedTrack(std::vector<TimedEvent> events, uint32_t endTick) {
  std::stable_sort(events.begin(), events.end(), [](const TimedEvent& a, const TimedEvent& b) { return a.tick < b.tick; });
  MidiTrackWriter t;
  uint32_t now = 0;
  uint8_t running = 0;
  for (const TimedEvent& e : events) {
    PutNumber(&t.bytes, e.tick - now);
    now = e.tick;
    uint8_t status = e.bytes[0];
    bool omit = status < 0xF0 && status == running;
    running = status < 0xF0 ? status : 0;
    t.bytes.insert(t.bytes.end(), e.bytes.begin() + (omit ? 1 : 0), e.bytes.end());
  }
  return t.End(endTick - now);
}

// "MThd" with format, track count and division, then one "MTrk" chunk per
// track.
inline std::vector<uint8_t> MidiFileBytes(uint16_t format, uint16_t division,
                                          const std::vector<MidiTrackWriter>& tracks) {
  std::vector<uint8_t> out = {'M', 'T', 'h', 'd'};
  PutBig(&out, 6, 4);
  PutBig(&out, format, 2);
  PutBig(&out, uint32_t(tracks.size()), 2);
  PutBig(&out, division, 2);
  for (const MidiTrackWriter& t : tracks) {
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    PutBig(&out, uint32_t(t.bytes.size()), 4);
    out.insert(out.end(), t.bytes.begin(), t.bytes.end());
  }
  return out;
}

}  // namespace corvanelle::test
