// The event sequencer: note events wake their channel's gate and are queued on
// the Instrument whose key range covers the note; controller events land in
// the ControllerTable, and trigger controllers 112..127 also play notes.

#include "song/sequencer.h"

#include <cstring>

#include "engine/routines.h"

namespace corvanelle {
namespace {

constexpr uint32_t kNotComputed = 0xFFFFFFFF;

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

Sequencer::Sequencer(Engine& engine, const uint8_t* trackStream, uint32_t framesPerTick)
    : engine_(engine), trackStream_(trackStream), framesPerTick_(framesPerTick) {
  uint32_t tracks = 0;
  for (const uint8_t* at = trackStream;; ++tracks) {
    uint32_t header = ReadU32(at);
    if (header == 0xFFFFFFFF) break;
    uint32_t n = header & 0xFFFF, kind = (header >> 24) & 0xF;
    at += 4 + size_t(n) * (kind == 1 ? 5 : 4);
  }
  nextEventIndex_.assign(tracks, 0);
  nextEventFrame_.assign(tracks, kNotComputed);
}

void Sequencer::NoteEvent(uint32_t channel, uint32_t note, uint32_t velocity, bool isNoteOn) {
  Engine& e = engine_;
  // A gate or mix that no path from the root reaches has no instance; the
  // event then has nobody to reach.
  if (Node* gate = e.nodeTable[3 + 3 * channel]) WakeGate(gate);
  uint32_t w = 51;
  for (uint32_t c = 0; c < channel; ++c) w += 1 + ((e.words[w] >> 8) & 0x7F);
  Node* mix = e.nodeTable[w];
  if (!mix) return;
  // The last input whose key range covers the note takes it.
  for (int i = mix->inputCount - 1; i >= 0; --i) {
    Node* instrument = mix->inputs[i];
    uint32_t range = instrument->params[0];
    if ((range & 0xFF) <= note && note <= (range >> 8)) {
      if (isNoteOn) QueueNoteOn(instrument, note, velocity);
      else QueueNoteOff(instrument, note, velocity);
      return;
    }
  }
}

void Sequencer::ControllerEvent(uint32_t channel, uint32_t value, uint32_t controller) {
  int32_t v = int32_t(value);
  if (controller == 0) v -= 128;  // controller 0 is signed
  if (controller >= 112) {
    uint32_t& last = triggerValueTable_[channel * 16 + controller - 112];
    uint32_t note = controller - 52;
    if (last != 0) NoteEvent(channel, note, uint32_t(v), false);
    if (v != 0) NoteEvent(channel, note, uint32_t(v), true);
    last = uint32_t(v);
  }
  engine_.controllerTable[channel * 128 + controller] = StereoPair::Both(double(v) / 128.0);
}

uint32_t Sequencer::EventFrame(const uint8_t* planes, uint32_t n, uint32_t i) const {
  uint32_t tick = planes[i] + planes[n + i] * 256u + planes[2 * n + i] * 65536u;
  return tick * framesPerTick_;
}

void Sequencer::DeliverDueEvents(uint32_t now) {
  const uint8_t* at = trackStream_;
  for (uint32_t t = 0;; ++t) {
    uint32_t header = ReadU32(at);
    at += 4;
    if (header == 0xFFFFFFFF) return;
    uint32_t n = header & 0xFFFF, controller = (header >> 16) & 0xFF, kind = (header >> 24) & 0xF,
             channel = header >> 28;
    uint32_t i = nextEventIndex_[t];
    if (i < n) {
      if (nextEventFrame_[t] == kNotComputed) nextEventFrame_[t] = EventFrame(at, n, i);
      while (nextEventFrame_[t] <= now) {
        uint32_t value = at[3 * n + i];
        if (kind == 3) ControllerEvent(channel, value, controller);
        else NoteEvent(channel, value, kind == 1 ? at[4 * n + i] : 0, kind == 1);
        nextEventIndex_[t] = ++i;
        if (i == n) break;
        nextEventFrame_[t] = EventFrame(at, n, i);
      }
    }
    at += size_t(n) * (kind == 1 ? 5 : 4);
  }
}

}  // namespace corvanelle
