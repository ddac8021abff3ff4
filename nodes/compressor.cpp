// Compressor, expander and ducker: scales its signal by a gain derived from the
// level of a detector input, smoothed by an attack/release follower. Levels
// are in units of 6 per doubling of amplitude (about 1 dB).

#include "nodes/compressor.h"

#include "engine/kernels.h"

namespace corvanelle {
namespace {

constexpr double kInvLn2 = 1.4426950408815173;
constexpr double kLnOneHundredth = -4.6051701859687455;

// A follower coefficient that covers 99 % of a step in `frames` frames:
// 0.01^(1/frames) = exp2(ln 0.01 / frames / ln 2).
StereoPair FollowerCoefficient(StereoPair frames) {
  return Exp2Pair((Pair<BitsOf(kLnOneHundredth)>() / frames) * Pair<BitsOf(kInvLn2)>());
}

void OnControlTick(Node* node, CompressorState& s) {
  s.ca = FollowerCoefficient(Max(In(node, 4), Pair<BitsOf(kTinyLevel)>()) * Pair<BitsOf(kFrames128ms)>());
  s.cr = FollowerCoefficient((Max(In(node, 5), Pair<BitsOf(kTinyLevel)>()) * Pair<BitsOf(kFrames128ms)>()) *
                             Pair<BitsOf(10.0)>());
  s.R = Exp2Pair(In(node, 3) * Pair<BitsOf(6.0)>());
  s.T = (In(node, 2) - Pair<BitsOf(0.75)>()) * Pair<BitsOf(128.0)>();
}

}  // namespace

StereoPair LogLevel(StereoPair x) { return Pair<BitsOf(6.0)>() * Log2Pair(Abs(x) + Pair<BitsOf(kTinyLevel)>()); }

void ComputeCompressor(Node* node) {
  auto& s = StateOf<CompressorState>(node);
  if (IsControlTick(node)) OnControlTick(node, s);

  const StereoPair lvl = LogLevel(In(node, 1));
  // A level equal to env releases.
  const StereoPair c = Select(Less(s.env, lvl), s.ca, s.cr);
  const StereoPair env = c * (s.env - lvl) + lvl;
  s.env = env;
  const StereoPair over = env - s.T;
  // Compression (R <= 1) acts above the threshold, expansion (R > 1) at or
  // below it.
  // Masks are compared bitwise: an all-ones lane is a NaN to cmppd.
  const StereoPair differ = Xor(Greater(over, Pair(0.0)), LessEqual(s.R, Pair<BitsOf(1.0)>()));
  const StereoPair active = AndNot(differ, AllOnes());
  StereoPair gain = Pair<BitsOf(1.0)>();
  // Lanes outside `active` take 1 whatever exp2 gives, so skipping it when no
  // lane is active changes nothing.
  if (MaskBits(active) != 0) {
    gain = Select(active, Exp2Pair(((s.R - Pair<BitsOf(1.0)>()) * over) / Pair<BitsOf(6.0)>()), gain);
  }
  node->output = In(node, 0) * gain;
}

}  // namespace corvanelle
