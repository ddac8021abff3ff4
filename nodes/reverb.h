#pragma once
// The Reverb's inputs, lines and state.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

// Inputs: signal, send level, room size, damping, mix, width.
constexpr uint8_t kReverbInputs = 6;

// Twelve delay lines in the WorkBlock: lines 0..3 are all-passes, 4..11 combs.
constexpr int kReverbLines = 12;
constexpr int kReverbFirstComb = 4;
constexpr int kReverbCombs = kReverbLines - kReverbFirstComb;

// The all-passes' gain.
constexpr double kReverbAllpassGain = 0.6179995536804199;  // 0.618, as stored

struct ReverbState {
  StereoPair h;                         // DC blocker output
  StereoPair combMemory[kReverbCombs];  // line 4 first
  StereoPair p;                         // DC blocker's previous input
  // Each lane's write position: line 0 first, left lane first.
  uint32_t writePosition[kReverbLines][2];
};
static_assert(sizeof(ReverbState) <= sizeof(Node::state));

void ComputeReverb(Node* node);

}  // namespace corvanelle
