#pragma once
// The Instrument's inputs, parameter words and state, and what the
// sequencer and the tools ask of it.

#include <cstdint>
#include <vector>

#include "engine/node.h"

namespace corvanelle {

// Inputs: voice root (a word reference, never evaluated), pitch offset,
// glide, and one evaluated with them whose value is not used.
constexpr uint8_t kInstrumentInputs = 4;

// Parameter words, read together as one 32-bit value: the key range in word
// 0 (read by the sequencer), the voice-limit code in bits 29-30 (bits 13-14
// of word 1): 64 >> code voice slots.
constexpr int kVoiceLimitShift = 29;
constexpr uint32_t kVoiceLimitMask = 3;

constexpr uint32_t kQueueCapacity = 32;

struct InstrumentState {
  StereoPair anyHeld;  // the ActiveMask slot: 1.0 while a note is held
  uint32_t noteOffQueue[kQueueCapacity];
  uint32_t noteOnQueue[kQueueCapacity];
  StereoPair pitchFactor;
  uint32_t noteOffCount, noteOnCount;
  StereoPair glideLength;
};
static_assert(sizeof(InstrumentState) <= sizeof(Node::state));

void ProcessInstrument(Node* node);
// What ProcessInstrument does after evaluating inputs 1 to 3: the voices.
void ComputeInstrument(Node* node);
void InitVoicePool(Node* node);
void QueueNoteOn(Node* instrument, uint32_t note, uint32_t velocity);
void QueueNoteOff(Node* instrument, uint32_t note, uint32_t velocity);
// The root nodes of an Instrument's sounding voices, for tools that look
// inside a running song.
std::vector<Node*> VoiceRoots(Node* instrument);

}  // namespace corvanelle
