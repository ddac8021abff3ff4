#pragma once
// The Compressor's inputs and state, and its level measure.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

// Inputs: signal, detector, threshold, slope, attack, release.
constexpr uint8_t kCompressorInputs = 6;

struct CompressorState {
  StereoPair unused;  // no ActiveMask
  StereoPair ca;      // attack coefficient
  StereoPair cr;      // release coefficient
  StereoPair R;       // slope above (R < 1) or below (R > 1) the threshold
  StereoPair T;       // threshold in level units
  StereoPair env;     // smoothed detector level
};
static_assert(sizeof(CompressorState) <= sizeof(Node::state));

void ComputeCompressor(Node* node);
// A signal's level in units of 6 per doubling of amplitude (about 1 dB).
StereoPair LogLevel(StereoPair x);

}  // namespace corvanelle
