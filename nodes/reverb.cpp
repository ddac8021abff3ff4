// Stereo comb and all-pass reverberator: eight damped combs in parallel, four
// all-passes in series, a DC blocker, stereo width and a dry/wet crossfade.

#include "nodes/reverb.h"

#include "engine/kernels.h"

namespace corvanelle {
namespace {

// Base lengths of lines 0..11, in frames; each line's lanes differ by the
// stereo spread, which alternates lanes from line to line.
constexpr double kLineLengths[kReverbLines] = {225, 341, 441, 556, 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr double kSpread = 23.0;
// Frames of the WorkBlock each line owns: the longest lane, 1617 + 23.
constexpr uint32_t kSlotFrames = 1640;
static_assert(kReverbLines * kSlotFrames * sizeof(StereoPair) == kWorkBlockBytes);

constexpr double kRoomScale = 0.28125;
constexpr double kRoomOffset = 0.703125;  // comb feedback at room size 0
constexpr double kDcBlockerPole = 0.99432373046875;  // 32582/32768

// Lane lengths of line n, left and right: the spread sits on the left lane
// of even lines and on the right lane of odd ones.
constexpr uint32_t LaneLength(int n, int lane) {
  uint32_t base = uint32_t(kLineLengths[n]);
  bool spread = (n % 2 == 0) == (lane == 0);
  return spread ? base + uint32_t(kSpread) : base;
}
constexpr uint32_t kLaneLengths[kReverbLines][2] = {
    {LaneLength(0, 0), LaneLength(0, 1)},   {LaneLength(1, 0), LaneLength(1, 1)},
    {LaneLength(2, 0), LaneLength(2, 1)},   {LaneLength(3, 0), LaneLength(3, 1)},
    {LaneLength(4, 0), LaneLength(4, 1)},   {LaneLength(5, 0), LaneLength(5, 1)},
    {LaneLength(6, 0), LaneLength(6, 1)},   {LaneLength(7, 0), LaneLength(7, 1)},
    {LaneLength(8, 0), LaneLength(8, 1)},   {LaneLength(9, 0), LaneLength(9, 1)},
    {LaneLength(10, 0), LaneLength(10, 1)}, {LaneLength(11, 0), LaneLength(11, 1)},
};
static_assert(kLaneLengths[11][1] == kSlotFrames && kLaneLengths[4][0] == 1139 && kLaneLengths[4][1] == 1116);

// A write position as a frame within a line's slot. Positions only ever count
// from 0 up to below the lane length; the guard keeps a damaged one inside
// the slot.
inline uint32_t SlotFrame(int32_t position) {
  uint32_t frame = uint32_t(position);
  return frame < kSlotFrames ? frame : 0;
}

// The frame kPrefetchFrames after `position` on a lane of `length` frames.
constexpr uint32_t kPrefetchFrames = 8;
inline uint32_t AheadOf(uint32_t position, uint32_t length) {
  uint32_t ahead = position + kPrefetchFrames;
  return ahead < length ? ahead : ahead - length;
}

}  // namespace

void ProcessReverb(Node* node) {
  if (!BeginFrame(node)) return;
  for (int i = 0; i < kReverbInputs; ++i) Evaluate(node->inputs[i]);
  auto& s = StateOf<ReverbState>(node);
  double* block = static_cast<double*>(node->buffer);

  const StereoPair input = In(node, 0);
  StereoPair mono = input + Swap(input);
  StereoPair level = In(node, 1);
  StereoPair feed = Max(level * level * level, Pair(0.0)) * mono;
  StereoPair fb = Max(In(node, 2), Pair(0.0)) * Pair(kRoomScale) + Pair(kRoomOffset);
  StereoPair d = Clamp01(In(node, 3));
  const StereoPair g = Pair(kReverbAllpassGain);

  // Combs first, longest first, then the all-passes from longest to shortest.
  // Write positions are whole numbers; they are stepped as integers here and
  // stored back as doubles.
  StereoPair acc;
  for (int n = kReverbLines - 1; n >= 0; --n) {
    Int32Pair i = TruncateToInt32(s.writePosition[n]);
    uint32_t left = SlotFrame(i.left), right = SlotFrame(i.right);
    double* slot = block + 2 * kSlotFrames * uint32_t(kReverbLines - 1 - n);
    StereoPair y = StereoPair::Lanes(slot[2 * left], slot[2 * right + 1]);
    StereoPair stored;
    if (n >= kReverbFirstComb) {
      acc = acc + y;
      StereoPair v = y * fb + feed;
      StereoPair& memory = s.combMemory[n - kReverbFirstComb];
      memory = (memory - v) * d + v;
      stored = memory;
    } else {
      StereoPair w = y * g + acc;
      stored = w;
      acc = y - w * g;
    }
    slot[2 * left] = stored.Left();
    slot[2 * right + 1] = stored.Right();
    ++left;
    ++right;
    if (left >= kLaneLengths[n][0]) left = 0;
    if (right >= kLaneLengths[n][1]) right = 0;
    s.writePosition[n] = StereoPair::Lanes(double(left), double(right));
    // Each lane is read once around the line, long after it was last in the
    // cache: ask for the frames a few steps ahead now, so that they are in
    // the cache when their turn comes.
    Prefetch(slot + 2 * AheadOf(left, kLaneLengths[n][0]));
    Prefetch(slot + 2 * AheadOf(right, kLaneLengths[n][1]) + 1);
  }

  s.h = s.h * Pair(kDcBlockerPole) + (acc - s.p);
  s.p = acc;

  StereoPair wd = Clamp01(In(node, 5));
  StereoPair m = Clamp01(In(node, 4));
  StereoPair wet = ((Pair(1.0) - wd) * Pair(0.5)) * Swap(s.h) + ((wd + Pair(1.0)) * Pair(0.5)) * s.h;
  node->output = (wet - input) * m + input;
}

}  // namespace corvanelle
