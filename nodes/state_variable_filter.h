#pragma once
// The StateVariableFilter's inputs, parameter word and state.

#include <cstdint>

#include "engine/node.h"
#include "nodes/filter_cutoff.h"

namespace corvanelle {

// Inputs: signal, cutoff, resonance.
constexpr uint8_t kStateVariableFilterInputs = 3;

// Parameter word: the outputs each section mixes (bits 0-3), the cutoff bits
// of nodes/filter_cutoff.h, the stage count in bits 8-11.
constexpr uint16_t kAddLow = 0x01;
constexpr uint16_t kAddHigh = 0x02;
constexpr uint16_t kAddBand = 0x04;
constexpr uint16_t kSubtractHigh = 0x08;

// Eight sections fill the node's state after F and q.
constexpr int kMaxSvfSections = 8;

struct SvfSection {
  StereoPair low, high, band;
};

struct StateVariableFilterState {
  StereoPair unused;  // no ActiveMask
  StereoPair F;       // frequency coefficient
  StereoPair q;       // damping
  SvfSection section[kMaxSvfSections];
};
static_assert(sizeof(StateVariableFilterState) <= sizeof(Node::state));

void ComputeStateVariableFilter(Node* node);

}  // namespace corvanelle
