// Second-order recursive filters (low-pass, high-pass, band-pass, peaking,
// high shelf) run as cascades of identical sections, and the cutoff mapping
// shared with the state-variable filter.

#include "nodes/biquad.h"

#include "engine/kernels.h"

namespace corvanelle {
namespace {

// Coefficients from cutoff, resonance and gain (the Audio EQ Cookbook's sets).
// Not inlined, so that the frame's filtering saves and restores fewer
// registers.
[[gnu::noinline]] void OnControlTick(const Node* node, BiquadState& s, uint16_t word, StereoPair cutoff,
                                     StereoPair resonance, StereoPair gain) {
  const uint32_t mode = word & kBiquadModeMask;
  // Modes without a coefficient set leave every coefficient as it is: a fresh
  // node stays silent, a running one keeps its last filter.
  if (mode == 7 || mode > 8) return;

  const StereoPair f = CutoffMap(cutoff, word, CurrentVoice(node));
  const StereoPair w = f * Pair<BitsOf(kPi)>();
  const StereoPair sn = SinePair(w);
  const StereoPair cs = SinePair(w + Pair<BitsOf(kHalfPi)>());
  const StereoPair q = Exp2Pair(resonance * Pair<BitsOf(10.0)>());
  const StereoPair alpha = sn / (q + q);
  const StereoPair one = Pair<BitsOf(1.0)>();
  const StereoPair half = Pair<BitsOf(0.5)>();

  StereoPair b0 = s.b0, b1 = s.b1, b2 = s.b2;
  StereoPair a0 = alpha + one;
  StereoPair a1 = Negate(cs + cs);
  StereoPair a2 = one - alpha;
  bool hasNumerator = true;
  switch (mode) {
    case 0:  // low-pass
      b0 = (one - cs) * half;
      b1 = one - cs;
      b2 = (one - cs) * half;
      break;
    case 1:  // high-pass
      b0 = (cs + one) * half;
      b1 = Negate(cs + one);
      b2 = (cs + one) * half;
      break;
    case 2:  // band-pass, peak gain Q
      b0 = sn * half;
      b1 = StereoPair();
      b2 = Negate(sn * half);
      break;
    case 3:  // band-pass, 0 dB peak
      b0 = alpha;
      b1 = StereoPair();
      b2 = Negate(alpha);
      break;
    case 6:    // peaking
    case 8: {  // high shelf
      const StereoPair a = Exp2Pair((gain - Pair<BitsOf(0.75)>()) * half * Pair<BitsOf(128.0)>() / Pair<BitsOf(6.0)>());
      const StereoPair beta = Sqrt(a) * sn / q;
      if (mode == 6) {
        b0 = a * alpha + one;
        b1 = Negate(cs + cs);
        b2 = one - a * alpha;
        a0 = alpha / a + one;
        a2 = one - alpha / a;
      } else {
        const StereoPair ap1 = a + one;
        const StereoPair am1 = a - one;
        b0 = a * (beta + ap1 + am1 * cs);
        b1 = Negate(a * (am1 + ap1 * cs) * Pair<BitsOf(2.0)>());
        b2 = a * (ap1 + am1 * cs - beta);
        a0 = beta + ap1 - am1 * cs;
        a1 = (am1 - ap1 * cs) * Pair<BitsOf(2.0)>();
        a2 = ap1 - am1 * cs - beta;
      }
      break;
    }
    default:  // 4 and 5: the denominator only
      hasNumerator = false;
      break;
  }

  const StereoPair r = one / a0;
  // Modes 4 and 5 keep the numerator already stored, without scaling it again.
  if (hasNumerator) {
    s.b0 = b0 * r;
    s.b1 = b1 * r;
    s.b2 = b2 * r;
  }
  s.a0 = a0;
  s.a1 = a1 * r;
  s.a2 = a2 * r;
}

}  // namespace

StereoPair CutoffMap(StereoPair value, uint16_t word, const VoiceRecord& voice) {
  // Key tracking puts the cutoff at the note's own frequency. Outside a voice
  // CurrentVoice is the all-zero record, so f is 0 there.
  if (word & kCutoffKeyTrack) return Pair<BitsOf(2.0)>() * voice.phaseIncrement;
  if (word & kCutoffSquared) return Max(Pair(0.0), Min(Pair<BitsOf(kJustBelowOne)>(), value * value));
  // 1.0 is the top of the range, each 0.1 below it one octave lower.
  return Min(Pair<BitsOf(1.0)>() / Exp2Pair((Pair<BitsOf(1.0)>() - value) * Pair<BitsOf(10.0)>()),
             Pair<BitsOf(kJustBelowOne)>());
}

void ComputeBiquad(Node* node) {
  auto& s = StateOf<BiquadState>(node);
  const uint16_t word = node->params[0];
  if (IsControlTick(node)) OnControlTick(node, s, word, In(node, 1), In(node, 2), In(node, 3));

  // Transposed direct form II, every section with the same coefficients.
  const StereoPair b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
  const int sections = FilterSectionCount(word, kMaxBiquadSections);
  StereoPair x = In(node, 0);
  StereoPair y;
  for (int k = 0; k < sections; ++k) {
    BiquadSection& z = s.section[k];
    y = b0 * x + z.z1;
    z.z1 = (b1 * x - a1 * y) + z.z2;
    z.z2 = b2 * x - a2 * y;
    x = y;
  }
  node->output = y;
}

}  // namespace corvanelle
