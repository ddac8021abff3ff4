#pragma once
// The GraphicEq's inputs and state.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

constexpr int kGraphicEqBands = 10;
// Inputs: signal, then the gain of each band, 31.25 Hz first.
constexpr uint8_t kGraphicEqInputs = 1 + kGraphicEqBands;

struct GraphicEqState {
  StereoPair unused;                   // no ActiveMask
  StereoPair gain[kGraphicEqBands];    // gain[k - 1] belongs to input k (31.25 Hz first)
};
static_assert(sizeof(GraphicEqState) <= sizeof(Node::state));

void ComputeGraphicEq(Node* node);

}  // namespace corvanelle
