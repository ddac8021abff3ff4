// Two-integrator (Chamberlin) state-variable filter, run twice per frame, its
// low-, high- and band-pass outputs mixed by the parameter word; sections can
// be cascaded.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {
namespace {

constexpr uint16_t kAddLow = 0x01;
constexpr uint16_t kAddHigh = 0x02;
constexpr uint16_t kAddBand = 0x04;
constexpr uint16_t kSubtractHigh = 0x08;
constexpr uint16_t kKeyTrack = 0x80;
// Eight sections fill the node's state after F and q.
constexpr int kMaxSvfSections = 8;
constexpr uint32_t kMaxSvfStages = kMaxSvfSections / 2;

struct SvfSection {
  StereoPair low, high, band;
};

struct StateVariableFilterState {
  StereoPair unused;  // no ActiveMask
  StereoPair F;       // frequency coefficient
  StereoPair q;       // damping
  SvfSection section[kMaxSvfSections];
};

// Sections a parameter word asks for: 2 x N, at least one. N beyond what the
// state holds is clamped to it.
inline int SvfSectionCount(uint16_t word) {
  uint32_t stages = (word >> 8) & 15;
  if (stages > kMaxSvfStages) stages = kMaxSvfStages;
  return stages == 0 ? 1 : int(2 * stages);
}

inline void SvfPass(SvfSection& z, StereoPair x, StereoPair f, StereoPair q) {
  z.low = z.low + f * z.band;
  z.high = (x - z.low) - q * z.band;
  z.band = z.band + f * z.high;
}

}  // namespace

void ProcessStateVariableFilter(Node* node) {
  if (!BeginFrame(node)) return;
  for (int i = 0; i < 3; ++i) Evaluate(node->inputs[i]);
  auto& s = StateOf<StateVariableFilterState>(node);
  const uint16_t word = node->params[0];
  if (IsControlTick(node)) {
    StereoPair f = CutoffMap(In(node, 1), word, CurrentVoice(node));
    // With key tracking F becomes pi x phaseIncrement.
    if (word & kKeyTrack) f = f * Pair(kHalfPi);
    s.F = f;
    s.q = Max(Pair(0.0), Min(Pair(kJustBelowOne), Pair(1.0) - In(node, 2)));
  }

  const StereoPair f = s.F, q = s.q;
  const int sections = SvfSectionCount(word);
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
