#pragma once
// The Lfo's and the UnisonOscillator's inputs, parameter words and state.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

// Lfo inputs: rate, phase offset (cycles), width, amplitude.
constexpr uint8_t kLfoInputs = 4;
// UnisonOscillator inputs: free increment, phase offset (cycles), width,
// coarse tune, fine tune, amplitude.
constexpr uint8_t kUnisonOscillatorInputs = 6;

// Parameter word fields: the waveform in the low byte, then for the Lfo its
// range and tempo sync, for the UnisonOscillator its voice count, key
// tracking and random start phases.
constexpr uint16_t kWaveformMask = 0x00FF;
constexpr uint16_t kLfoNegative = 0x100;
constexpr uint16_t kLfoBipolar = 0x200;
constexpr uint16_t kLfoTempoSync = 0x800;
constexpr int kUnisonShift = 8;  // bits 0x0700: unison count minus one
constexpr uint16_t kKeyTracking = 0x0800;
constexpr uint16_t kRandomPhases = 0x1000;

enum Waveform : uint16_t {
  kSinePulse = 0,
  kSawtooth = 1,
  kPulse = 2,
  kTriangle = 3,
  kSmoothRandom = 8,
};

constexpr int kUnisonSlots = 7;

// The free Lfo's increment per unit of rate^5: 44.1 Hz at rate 1.0.
constexpr double kLfoRateScale = 0.0010000001639127731;  // 0.001, as stored
// The UnisonOscillator's fine tune input counts this much of its coarse one.
constexpr double kFineTuneScale = 0.009999997913837433;  // 0.01, as stored
// Each unison voice runs 1/14 semitone below the one before it.
constexpr double kUnisonDetune = 0.9958826236582974;  // 2^(-1/168)

struct UnisonSlot {
  StereoPair phase;  // cycles; never wrapped, only the value read from it is
  StereoPair lastFraction;
  StereoPair holdFrom;
  StereoPair holdTo;
};

struct OscillatorState {
  StereoPair wrapFlag;  // where other types keep their ActiveMask
  StereoPair increment;
  StereoPair extraIncrement;  // UnisonOscillator only
  UnisonSlot slot[kUnisonSlots];
  StereoPair seeded;
};
static_assert(sizeof(OscillatorState) <= sizeof(Node::state));

void ComputeLfo(Node* node);
void ComputeUnisonOscillator(Node* node);
// The routine of a program's step for the UnisonOscillator `node`: one made
// for its waveform and voice count where there is one, or else
// ComputeUnisonOscillator; the bits are the same either way. Decided from
// the node's parameter word, its inputs and whether the paired path is
// allowed, as they are when the program is recorded.
ProcessRoutine UnisonOscillatorStep(const Node* node);

// Whether the UnisonOscillator may compute two voices at once in 256-bit
// vectors where the processor has them (the default); the bits are the same
// either way. Returns whether this build and processor have that path. For
// tests that compare the two paths; not for use while a song renders.
bool AllowWideUnisonVoices(bool allow);

}  // namespace corvanelle
