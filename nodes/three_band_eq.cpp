// Three-band equaliser: two chains of four one-pole low-passes split the
// signal into low (low chain), mid (high chain minus low chain) and high
// (input three frames ago minus high chain); at unity gains the bands add up
// to the input delayed by three frames.

#include "nodes/three_band_eq.h"

#include "engine/kernels.h"

namespace corvanelle {
namespace {

constexpr double kLowCorner = 0.11512805391913457;  // 2 sin(pi 808.5 / 44100); -3 dB near 374 Hz
constexpr double kHighCorner = 0.6428789306063232;  // 2 sin(pi 4593.75 / 44100); -3 dB near 3,315 Hz

void OnControlTick(Node* node, ThreeBandEqState& s) {
  s.gL = LevelToGain(In(node, 1));
  s.gM = LevelToGain(In(node, 2));
  s.gH = LevelToGain(In(node, 3));
  // The corners live in the state and are zero until the first tick, so both
  // chains stay silent until then.
  s.cL = Pair<BitsOf(kLowCorner)>();
  s.cH = Pair<BitsOf(kHighCorner)>();
}

}  // namespace

void ComputeThreeBandEq(Node* node) {
  auto& st = StateOf<ThreeBandEqState>(node);
  if (IsControlTick(node)) OnControlTick(node, st);

  ThreeBandEqState s = st;
  const StereoPair x = In(node, 0);
  s.s1 = (x - s.s1) * s.cL + s.s1;
  s.s2 = (s.s1 - s.s2) * s.cL + s.s2;
  s.s3 = (s.s2 - s.s3) * s.cL + s.s3;
  s.s4 = (s.s3 - s.s4) * s.cL + s.s4;
  s.t1 = (x - s.t1) * s.cH + s.t1;
  s.t2 = (s.t1 - s.t2) * s.cH + s.t2;
  s.t3 = (s.t2 - s.t3) * s.cH + s.t3;
  s.t4 = (s.t3 - s.t4) * s.cH + s.t4;
  const StereoPair out = ((s.t4 - s.s4) * s.gM + s.gL * s.s4) + (s.d3 - s.t4) * s.gH;
  s.d3 = s.d2;
  s.d2 = s.d1;
  s.d1 = x;
  st = s;
  node->output = out;
}

}  // namespace corvanelle
