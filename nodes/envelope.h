#pragma once
// The Envelope's inputs, parameter word, stage codes and state.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

// Inputs: trigger, gate, attack, decay, sustain, release, gain.
constexpr uint8_t kEnvelopeInputs = 7;

// Parameter word bits.
constexpr uint16_t kAddVoiceTrigger = 0x10;
constexpr uint16_t kAddVoiceGate = 0x20;
constexpr uint16_t kExponential = 0x40;
constexpr uint16_t kGainAsLevel = 0x80;

// Stage codes, compared for exact equality.
constexpr double kAttackStage = 0.5;
constexpr double kDecayStage = 1.0;
constexpr double kSustainStage = 2.0;
constexpr double kReleaseStage = 10.0;

struct EnvelopeState {
  StereoPair activeMask;
  StereoPair stage;
  StereoPair level;
  StereoPair rate;
  StereoPair stepFactor;       // exponential mode: exp2(-10 r) per frame
  StereoPair decayMultiplier;  // exponential decay: 1.0 when Decay starts
  StereoPair gain;             // ControlTicks only
};
static_assert(sizeof(EnvelopeState) <= sizeof(Node::state));

void ComputeEnvelope(Node* node);

}  // namespace corvanelle
