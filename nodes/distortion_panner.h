#pragma once
// The Distortion's and the Panner's inputs and state.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

// Distortion inputs: signal, amount.
constexpr uint8_t kDistortionInputs = 2;
// Panner inputs: signal, position (0 left, 1 right).
constexpr uint8_t kPannerInputs = 2;

struct DistortionState {
  StereoPair shape;  // k of y = (1 + k) x / (1 + k min(|x|, 1))
};
static_assert(sizeof(DistortionState) <= sizeof(Node::state));

struct PannerState {
  StereoPair panGains;  // left gain in the left lane, right gain in the right lane
};
static_assert(sizeof(PannerState) <= sizeof(Node::state));

void ComputeDistortion(Node* node);
void ComputePanner(Node* node);

}  // namespace corvanelle
