// Two-integrator (Chamberlin) state-variable filter, run twice per frame, its
// low-, high- and band-pass outputs mixed by the parameter word; sections can
// be cascaded.

#include "nodes/state_variable_filter.h"

#include "engine/kernels.h"

namespace corvanelle {
namespace {

inline void SvfPass(SvfSection& z, StereoPair x, StereoPair f, StereoPair q) {
  z.low = z.low + f * z.band;
  z.high = (x - z.low) - q * z.band;
  z.band = z.band + f * z.high;
}

void OnControlTick(Node* node, StateVariableFilterState& s, uint16_t word) {
  StereoPair f = CutoffMap(In(node, 1), word, CurrentVoice(node));
  // With key tracking F becomes pi x phaseIncrement.
  if (word & kCutoffKeyTrack) f = f * Pair<BitsOf(kHalfPi)>();
  s.F = f;
  s.q = Max(Pair(0.0), Min(Pair<BitsOf(kJustBelowOne)>(), Pair<BitsOf(1.0)>() - In(node, 2)));
}

}  // namespace

void ComputeStateVariableFilter(Node* node) {
  auto& s = StateOf<StateVariableFilterState>(node);
  const uint16_t word = node->params[0];
  if (IsControlTick(node)) OnControlTick(node, s, word);

  const StereoPair f = s.F, q = s.q;
  const int sections = FilterSectionCount(word, kMaxSvfSections);
  StereoPair x = In(node, 0);
  for (int k = 0; k < sections; ++k) {
    SvfSection& z = s.section[k];
    SvfPass(z, x, f, q);
    SvfPass(z, x, f, q);
    // The mix starts from +0, so a lone -0 term comes out as +0.
    StereoPair mix = Pair(0.0);
    if (word & kAddLow) mix = mix + z.low;
    if (word & kAddHigh) mix = mix + z.high;
    if (word & kAddBand) mix = mix + z.band;
    if (word & kSubtractHigh) mix = mix - z.high;
    x = mix;
  }
  node->output = x;
}

}  // namespace corvanelle
