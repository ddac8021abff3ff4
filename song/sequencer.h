#pragma once
// Delivers the Score's events to an engine before each render block.

#include <cstdint>
#include <vector>

#include "engine/node.h"

namespace corvanelle {

class Sequencer {
 public:
  // Walks the decoded track stream the engine was built with; the engine
  // must outlive the sequencer. The cursors start at the beginning of every
  // track.
  Sequencer(Engine& engine, uint32_t framesPerTick);

  // Delivers every event due at or before frame `now` (the first frame of the
  // block about to be rendered), walking all tracks in stream order.
  void DeliverDueEvents(uint32_t now);

  // The word of `channel`'s ChannelMix, whose inputs the sequencer reads to
  // route notes, or kNoMix where the chain of mixes ends before it.
  static constexpr uint32_t kNoMix = 0xFFFFFFFF;
  uint32_t MixWord(uint32_t channel) const { return mixWord_[channel]; }

  // The last value of trigger controller 112 + k of `channel`.
  uint32_t TriggerValue(uint32_t channel, uint32_t k) const { return triggerValueTable_[channel * 16 + k]; }

 private:
  void NoteEvent(uint32_t channel, uint32_t note, uint32_t velocity, bool isNoteOn);
  void ControllerEvent(uint32_t channel, uint32_t value, uint32_t controller);

  Engine& engine_;
  uint32_t framesPerTick_;
  // The word of each channel's ChannelMix, where the chain reaches it.
  uint32_t mixWord_[16];
  // The track cursors, one per track ordinal.
  std::vector<uint32_t> nextEventIndex_;
  std::vector<uint32_t> nextEventFrame_;
  uint32_t triggerValueTable_[16 * 16] = {};
};

}  // namespace corvanelle
