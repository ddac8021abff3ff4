#pragma once
// Delivers the Score's events to an engine before each render block.

#include <cstdint>
#include <vector>

#include "engine/node.h"

namespace corvanelle {

class Sequencer {
 public:
  // `trackStream` is the decoded track stream, ended by the end marker; it
  // and the engine must outlive the sequencer. The cursors start at the
  // beginning of every track.
  Sequencer(Engine& engine, const uint8_t* trackStream, uint32_t framesPerTick);

  // Delivers every event due at or before frame `now` (the first frame of the
  // block about to be rendered), walking all tracks in stream order.
  void DeliverDueEvents(uint32_t now);

  // The last value of trigger controller 112 + k of `channel`.
  uint32_t TriggerValue(uint32_t channel, uint32_t k) const { return triggerValueTable_[channel * 16 + k]; }

 private:
  void NoteEvent(uint32_t channel, uint32_t note, uint32_t velocity, bool isNoteOn);
  void ControllerEvent(uint32_t channel, uint32_t value, uint32_t controller);
  uint32_t EventFrame(const uint8_t* planes, uint32_t n, uint32_t i) const;

  Engine& engine_;
  const uint8_t* trackStream_;
  uint32_t framesPerTick_;
  // The track cursors, one per track ordinal.
  std::vector<uint32_t> nextEventIndex_;
  std::vector<uint32_t> nextEventFrame_;
  uint32_t triggerValueTable_[16 * 16] = {};
};

}  // namespace corvanelle
