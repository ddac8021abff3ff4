#pragma once
// The Noise node's inputs and state.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

// Inputs: colour (0 white, 0.5 pink, 1 brown), amplitude.
constexpr uint8_t kNoiseInputs = 2;

struct NoiseState {
  StereoPair pinkB0;  // slowest section of the pink filter
  StereoPair pinkB1;
  StereoPair pinkB2;  // fastest section
  StereoPair brownLevel;  // within -1..1 after every frame
};
static_assert(sizeof(NoiseState) <= sizeof(Node::state));

void ComputeNoise(Node* node);

}  // namespace corvanelle
