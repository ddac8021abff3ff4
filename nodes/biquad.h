#pragma once
// The Biquad's inputs, parameter word and state.

#include <cstdint>

#include "engine/node.h"
#include "nodes/filter_cutoff.h"

namespace corvanelle {

// Inputs: signal, cutoff, resonance, gain (peaking and high shelf).
constexpr uint8_t kBiquadInputs = 4;

// Parameter word: the mode in bits 0-3 (0 low-pass, 1 high-pass, 2 band-pass
// with peak gain Q, 3 band-pass with 0 dB peak, 4 and 5 the denominator only,
// 6 peaking, 8 high shelf; 7 and 9-15 keep every coefficient), the cutoff
// bits of nodes/filter_cutoff.h, the stage count in bits 8-11.
constexpr uint16_t kBiquadModeMask = 0x000F;

// Twelve sections fill the node's state after the six coefficients.
constexpr int kMaxBiquadSections = 12;

struct BiquadSection {
  StereoPair z1, z2;
};

struct BiquadState {
  StereoPair unused;      // no ActiveMask
  StereoPair b0, b1, b2;  // divided by a0
  StereoPair a0;          // raw, kept for the record
  StereoPair a1, a2;      // divided by a0
  BiquadSection section[kMaxBiquadSections];
};
static_assert(sizeof(BiquadState) <= sizeof(Node::state));

void ComputeBiquad(Node* node);

}  // namespace corvanelle
