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
  // The lanes move on together: each lane's write position is its frame
  // `laneFrame` (in the WorkBlock; line 0 first, left lane first) plus
  // `sinceMove` frames. When the first lane reaches its end, after
  // `untilMove` frames, every lane's frame moves to its position, back to
  // its start for the lanes at their end.
  double* laneFrame[kReverbLines][2];
  uint32_t sinceMove;
  uint32_t untilMove;
};
static_assert(sizeof(ReverbState) <= sizeof(Node::state));

void InitReverb(Node* node);
void ComputeReverb(Node* node);
// Lane `lane` of line `n`'s write position, in frames from its start.
uint32_t ReverbWritePosition(const Node* node, int n, int lane);

}  // namespace corvanelle
