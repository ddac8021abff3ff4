// The event sequencer: note events wake their channel's gate and are queued on
// the Instrument whose key range covers the note; controller events land in
// the ControllerTable, and trigger controllers 112..127 also play notes.

#include "song/sequencer.h"

#include "engine/routines.h"
#include "song/format.h"

namespace corvanelle {
namespace {

constexpr uint32_t kNotComputed = 0xFFFFFFFF;

}  // namespace

Sequencer::Sequencer(Engine& engine, uint32_t framesPerTick) : engine_(engine), framesPerTick_(framesPerTick) {
  // The chain is followed only as far as it stays inside the node
  // definitions; the loader has checked it for every channel with notes.
  for (uint32_t c = 0, w = kFirstMixWord; c < kChannelCount; ++c) {
    mixWord_[c] = w < engine.nodeWords ? w : kNoMix;
    if (w < engine.nodeWords) w = NextMixWord(engine.words, w);
  }
  uint32_t tracks = 0;
  TrackView track;
  for (TrackReader reader(engine.score); reader.Next(&track);) ++tracks;
  nextEventIndex_.assign(tracks, 0);
  nextEventFrame_.assign(tracks, kNotComputed);
}

void Sequencer::NoteEvent(uint32_t channel, uint32_t note, uint32_t velocity, bool isNoteOn) {
  Engine& e = engine_;
  // A gate or mix that no path from the root reaches has no instance; the
  // event then has nobody to reach.
  if (Node* gate = e.nodeTable[GateWord(channel)]) WakeGate(gate);
  Node* mix = mixWord_[channel] == kNoMix ? nullptr : e.nodeTable[mixWord_[channel]];
  if (!mix) return;
  // The last input whose key range covers the note takes it.
  for (int i = mix->inputCount - 1; i >= 0; --i) {
    Node* instrument = mix->inputs[i];
    if (KeyRangeHolds(instrument->params[0], note)) {
      if (isNoteOn) QueueNoteOn(instrument, note, velocity);
      else QueueNoteOff(instrument, note, velocity);
      return;
    }
  }
}

void Sequencer::ControllerEvent(uint32_t channel, uint32_t value, uint32_t controller) {
  int32_t v = int32_t(value);
  if (controller == 0) v -= 128;  // controller 0 is signed
  if (controller >= kFirstTriggerController) {
    uint32_t& last = triggerValueTable_[channel * 16 + controller - kFirstTriggerController];
    uint32_t note = controller - 52;
    if (last != 0) NoteEvent(channel, note, uint32_t(v), false);
    if (v != 0) NoteEvent(channel, note, uint32_t(v), true);
    last = uint32_t(v);
  }
  engine_.controllerTable[channel * 128 + controller] = StereoPair::Both(double(v) / 128.0);
}

void Sequencer::DeliverDueEvents(uint32_t now) {
  TrackView track;
  TrackReader reader(engine_.score);
  for (uint32_t t = 0; reader.Next(&track); ++t) {
    const TrackHeader& h = track.header;
    uint32_t i = nextEventIndex_[t];
    if (i >= h.eventCount) continue;
    uint32_t& due = nextEventFrame_[t];
    if (due == kNotComputed) due = track.Tick(i) * framesPerTick_;
    while (due <= now) {
      if (h.IsController()) ControllerEvent(h.channel, track.Value(i), h.controller);
      else NoteEvent(h.channel, track.Value(i), track.Velocity(i), h.IsNoteOn());
      nextEventIndex_[t] = ++i;
      if (i == h.eventCount) break;
      due = track.Tick(i) * framesPerTick_;
    }
  }
}

}  // namespace corvanelle
