#pragma once
// The ThreeBandEq's inputs and state.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

// Inputs: signal, low gain, mid gain, high gain.
constexpr uint8_t kThreeBandEqInputs = 4;

struct ThreeBandEqState {
  StereoPair unused;  // no ActiveMask
  StereoPair gL, gM, gH;
  StereoPair cL, s1, s2, s3, s4;  // the low chain: corner and its four poles
  StereoPair cH, t1, t2, t3, t4;  // the high chain
  StereoPair d1, d2, d3;          // the input one, two and three frames ago
};
static_assert(sizeof(ThreeBandEqState) <= sizeof(Node::state));

void ComputeThreeBandEq(Node* node);

}  // namespace corvanelle
