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

void NoteEvent(uint32_t channel, uint32_t note, uint32_t velocity, bool isNoteOn) {
  Engine& e = gEngine;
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

void ControllerEvent(uint32_t channel, uint32_t value, uint32_t controller) {
  Engine& e = gEngine;
  int32_t v = int32_t(value);
  if (controller == 0) v -= 128;  // controller 0 is signed
  if (controller >= 112) {
    uint32_t& last = e.triggerValueTable[channel * 16 + controller - 112];
    uint32_t note = controller - 52;
    if (last != 0) NoteEvent(channel, note, uint32_t(v), false);
    if (v != 0) NoteEvent(channel, note, uint32_t(v), true);
    last = uint32_t(v);
  }
  e.controllerTable[channel * 128 + controller] = StereoPair::Both(double(v) / 128.0);
}

uint32_t EventFrame(const uint8_t* planes, uint32_t n, uint32_t i) {
  uint32_t tick = planes[i] + planes[n + i] * 256u + planes[2 * n + i] * 65536u;
  return tick * gEngine.framesPerTick;
}

}  // namespace

void ResetTrackCursors() {
  Engine& e = gEngine;
  std::memset(e.nextEventIndex, 0, sizeof e.nextEventIndex);
  std::memset(e.nextEventFrame, 0xFF, sizeof e.nextEventFrame);
}

void DeliverDueEvents(uint32_t now) {
  Engine& e = gEngine;
  const uint8_t* at = e.trackStream;
  for (uint32_t t = 0;; ++t) {
    uint32_t header = ReadU32(at);
    at += 4;
    if (header == 0xFFFFFFFF) return;
    uint32_t n = header & 0xFFFF, controller = (header >> 16) & 0xFF, kind = (header >> 24) & 0xF,
             channel = header >> 28;
    uint32_t i = e.nextEventIndex[t];
    if (i < n) {
      if (e.nextEventFrame[t] == kNotComputed) e.nextEventFrame[t] = EventFrame(at, n, i);
      while (e.nextEventFrame[t] <= now) {
        uint32_t value = at[3 * n + i];
        if (kind == 3) ControllerEvent(channel, value, controller);
        else NoteEvent(channel, value, kind == 1 ? at[4 * n + i] : 0, kind == 1);
        e.nextEventIndex[t] = ++i;
        if (i == n) break;
        e.nextEventFrame[t] = EventFrame(at, n, i);
      }
    }
    at += size_t(n) * (kind == 1 ? 5 : 4);
  }
}

}  // namespace corvanelle
