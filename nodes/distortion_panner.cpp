// Soft waveshaper and equal-power panner. Neither remembers the signal; each
// keeps one slow parameter, recomputed on ControlTicks.

#include "nodes/distortion_panner.h"

#include "engine/kernels.h"

namespace corvanelle {
namespace {

// The amount is kept inside +-kJustBelowOne so that 1 - d never reaches 0 and
// k never reaches -1.
StereoPair DistortionShape(StereoPair amount) {
  StereoPair d = Max(Pair(-kJustBelowOne), Min(Pair<BitsOf(kJustBelowOne)>(), amount));
  return (d + d) / (Pair<BitsOf(1.0)>() - d);
}

// Each gain comes from the opposite lane of the pan input: the left gain is
// sqrt(1 - right lane), the right gain sqrt(left lane).
StereoPair PanGains(StereoPair pan) {
  StereoPair c = Clamp01(pan);
  StereoPair crossed = Swap(c);
  StereoPair leftLane = StereoPair::FromBits(~0ull, 0);
  return Sqrt(Select(leftLane, Pair<BitsOf(1.0)>() - crossed, crossed));
}

}  // namespace

void ComputeDistortion(Node* node) {
  auto& s = StateOf<DistortionState>(node);
  if (IsControlTick(node)) s.shape = DistortionShape(In(node, 1));
  const StereoPair x = In(node, 0);
  const StereoPair k = s.shape;
  node->output = ((k + Pair<BitsOf(1.0)>()) * x) / (Min(Abs(x), Pair<BitsOf(1.0)>()) * k + Pair<BitsOf(1.0)>());
}

void ComputePanner(Node* node) {
  auto& s = StateOf<PannerState>(node);
  if (IsControlTick(node)) s.panGains = PanGains(In(node, 1));
  node->output = In(node, 0) * s.panGains;
}

}  // namespace corvanelle
