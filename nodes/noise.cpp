// Noise whose colour moves from white through pink to brown: white noise from
// the engine's random generator, pink through a three-pole filter (Paul
// Kellet's economy filter), brown as a bounded random walk.

#include "nodes/noise.h"

#include "engine/kernels.h"

namespace corvanelle {
namespace {

// The pink filter; kJustBelowOne is the slowest pole's feedback.
constexpr double kPinkB0Input = 0.09904599189758301;      // 0.0990460, as stored
constexpr double kPinkB1Feedback = 0.9629998207092285;    // 0.963, as stored
constexpr double kPinkB1Input = 0.29651640355587006;      // 0.2965164, as stored
constexpr double kPinkB2Feedback = 0.570000171661377;     // 0.57, as stored
constexpr double kPinkB2Input = 1.0526914596557617;       // 1.0526913, as stored
constexpr double kPinkDirectWhite = 0.1847999095916748;   // 0.1848, as stored
constexpr double kPinkScale = 0.19999992847442627;        // 0.2, as stored: the pink sum near -1..1
// The random walk moves by at most 1/16 per draw (0.125 x 0.5).
constexpr double kWalkStep = 0.0625;

// Pink noise from the white draw w; advances the filter and returns P, limited to -1..1.
inline StereoPair PinkStep(NoiseState& s, StereoPair w) {
  s.pinkB0 = s.pinkB0 * Pair<BitsOf(kJustBelowOne)>() + w * Pair<BitsOf(kPinkB0Input)>();
  s.pinkB1 = w * Pair<BitsOf(kPinkB1Input)>() + Pair<BitsOf(kPinkB1Feedback)>() * s.pinkB1;
  s.pinkB2 = s.pinkB2 * Pair<BitsOf(kPinkB2Feedback)>() + w * Pair<BitsOf(kPinkB2Input)>();
  StereoPair p = (s.pinkB1 + s.pinkB0 + s.pinkB2 + w * Pair<BitsOf(kPinkDirectWhite)>()) * Pair<BitsOf(kPinkScale)>();
  return Max(Min(p, Pair<BitsOf(1.0)>()), Pair<BitsOf(-1.0)>());
}

// One step of the walk. A lane that leaves -1..1 takes its step back and
// tries a fresh one; every retry draws a whole pair, even for one lane.
inline void BrownStep(Engine& engine, NoiseState& s, StereoPair w) {
  StereoPair step = Pair<BitsOf(kWalkStep)>() * w;
  StereoPair level = s.brownLevel + step;
  for (;;) {
    StereoPair outside = Greater(Abs(level), Pair<BitsOf(1.0)>());
    if (MaskBits(outside) == 0) break;
    level = Select(outside, level - step, level);
    step = Pair<BitsOf(kWalkStep)>() * RandomPair(engine);
    level = Select(outside, level + step, level);
  }
  s.brownLevel = level;
}

}  // namespace

void ComputeNoise(Node* node) {
  const StereoPair colour = In(node, 0);
  auto& s = StateOf<NoiseState>(node);

  Engine& engine = EngineOf(node);
  const StereoPair white = RandomPair(engine);  // drawn every frame, whatever the colour
  StereoPair v = white;
  // Only +0.0 in both lanes bypasses the colouring; -0.0 runs it (and mixes to white).
  if (AnyBits(colour)) {
    const StereoPair pink = PinkStep(s, white);
    BrownStep(engine, s, white);
    const StereoPair c2 = colour + colour;
    const StereoPair towardBrown = (s.brownLevel - pink) * (c2 - Pair<BitsOf(1.0)>()) + pink;
    const StereoPair towardPink = (pink - white) * c2 + white;
    v = Select(Less(Pair<BitsOf(1.0)>(), c2), towardBrown, towardPink);
  }
  node->output = In(node, 1) * v;
}

}  // namespace corvanelle
