#pragma once
// What the two cascaded filters (Biquad and StateVariableFilter) share: the
// cutoff mapping with its parameter bits, and the number of sections a
// parameter word asks for.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

// Parameter word bits of both filters' cutoff.
constexpr uint16_t kCutoffSquared = 0x40;   // the cutoff input squared, limited to 0 .. kJustBelowOne
constexpr uint16_t kCutoffKeyTrack = 0x80;  // the cutoff at the voice's own pitch; wins over kCutoffSquared

// The cutoff as a fraction of Nyquist (1.0) for a cutoff input `value` under
// the parameter word's cutoff bits (defined in nodes/biquad.cpp).
StereoPair CutoffMap(StereoPair value, uint16_t word, const VoiceRecord& voice);

// Sections a parameter word asks for: bits 8-11 give a stage count N, a
// cascade of 2 x N sections, at least one. N beyond what the filter's state
// holds (maxSections / 2) is clamped to it.
constexpr int FilterSectionCount(uint16_t word, int maxSections) {
  const uint32_t maxStages = uint32_t(maxSections) / 2;
  uint32_t stages = (word >> 8) & 15;
  if (stages > maxStages) stages = maxStages;
  return stages == 0 ? 1 : int(2 * stages);
}

}  // namespace corvanelle
