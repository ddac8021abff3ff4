#pragma once
// The delays' inputs, parameter word, state and delay line.

#include <cstddef>
#include <cstdint>

#include "engine/node.h"
#include "song/format.h"

namespace corvanelle {

// Delay and AllpassDelay inputs: signal, delay time.
constexpr uint8_t kDelayInputs = 2;
constexpr uint8_t kAllpassDelayInputs = 2;
// FeedbackDelay inputs: signal, delay time, feedback, damping, mix.
constexpr uint8_t kFeedbackDelayInputs = 5;

// Parameter word: the time mode in bits 0-3 (how the time input counts),
// ping-pong for the FeedbackDelay.
constexpr uint16_t kTimeModeMask = 0x000F;
enum DelayTimeMode : uint16_t {
  kTimeInBeats = 0,       // a note length from the BeatTable
  kTimeInShortUnits = 1,  // 1640 frames per unit
  kTimeIn128ms = 2,       // 128 ms per unit
  kTimeInSeconds = 3,     // 2 s per unit
  kTimeInFrames = 4,      // and every mode above it
};
constexpr uint16_t kPingPong = 0x0080;

// Every delay node's DelayLine: four seconds of frames.
constexpr uint32_t kLineSeconds = 4;
constexpr uint32_t kLineFrames = kLineSeconds * kFrameRate;
constexpr size_t kDelayLineBytes = kLineFrames * sizeof(StereoPair);

struct DelayState {
  StereoPair writeIndex;  // equal in both lanes
  StereoPair readIndex;
  StereoPair interpCoefficient;  // Delay: linear fraction; allpass types: allpass coefficient
  StereoPair lastRead;
  StereoPair lastOutput;
  StereoPair damping;
  StereoPair dampState;
  StereoPair feedback;
  StereoPair mix;
  StereoPair lineLength;  // 0 until the first ControlTick
};
static_assert(sizeof(DelayState) <= sizeof(Node::state));

void ComputeDelay(Node* node);
void ComputeAllpassDelay(Node* node);
void ComputeFeedbackDelay(Node* node);
// The delays' init routine: a zero-filled DelayLine of kDelayLineBytes.
void AllocateDelayLine(Node* node);

}  // namespace corvanelle
