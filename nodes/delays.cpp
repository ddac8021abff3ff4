// Plain, allpass-interpolated and feedback echo delays over a four-second line.

#include "nodes/delays.h"

#include "engine/kernels.h"

namespace corvanelle {
namespace {

constexpr double kShortTimeScale = 1640.0;  // time mode 1: samples per unit
constexpr double kLongTimeSeconds = 2.0;    // time mode 3: seconds per unit
constexpr double kShortestDelay = 4.0;

// The line frame a stored index names. In normal running every index is a
// whole number inside the line. Before the node's first ControlTick the
// length is 0 and the indices count up without wrapping; an index that ever
// passes the end wraps around the line, and a NaN index (INT32_MIN after
// conversion) lands on some frame inside it, so no access leaves the line.
inline uint32_t LineFrame(int32_t index) {
  uint32_t frame = uint32_t(index);
  return frame < kLineFrames ? frame : frame % kLineFrames;
}

inline StereoPair* LineOf(Node* node) { return static_cast<StereoPair*>(node->buffer); }

// line[index]: the left lane from the left half of frame index.left, the right
// lane from the right half of frame index.right.
inline StereoPair ReadLine(Node* node, StereoPair index) {
  const double* line = reinterpret_cast<const double*>(LineOf(node));
  Int32Pair i = TruncateToInt32(index);
  return StereoPair::Lanes(line[2 * LineFrame(i.left)], line[2 * LineFrame(i.right) + 1]);
}

inline StereoPair Advance(StereoPair index, StereoPair length) {
  index = index + Pair<BitsOf(1.0)>();
  return Select(LessEqual(length, index), index - length, index);
}

void WriteDelayLine(Node* node, StereoPair value) {
  auto& s = StateOf<DelayState>(node);
  double* line = reinterpret_cast<double*>(LineOf(node));
  Int32Pair i = TruncateToInt32(s.writeIndex);
  line[2 * LineFrame(i.left)] = value.Left();
  line[2 * LineFrame(i.right) + 1] = value.Right();
  s.writeIndex = Advance(s.writeIndex, s.lineLength);
  s.readIndex = Advance(s.readIndex, s.lineLength);
  // The frames read next were written long ago: ask for them a few frames
  // ahead, so that they are in the cache when their turn comes.
  Int32Pair r = TruncateToInt32(s.readIndex);
  Prefetch(line + 2 * LineFrame(int32_t(uint32_t(r.left) + 8u)));
  Prefetch(line + 2 * LineFrame(int32_t(uint32_t(r.right) + 8u)) + 1);
}

// Turns the time input into a read position behind writeIndex: the signal
// comes out d - 1 samples late, d limited to 4 .. 176,399.
void OnControlTick(Node* node, int allpass, uint16_t word) {
  auto& s = StateOf<DelayState>(node);
  StereoPair x = Max(In(node, 1), Pair(0.0));
  StereoPair t;
  switch (word & kTimeModeMask) {
    case kTimeInBeats: t = BeatFrames(x, EngineOf(node).tempo); break;
    case kTimeInShortUnits: t = x * Pair<BitsOf(kShortTimeScale)>(); break;
    case kTimeIn128ms: t = x * Pair<BitsOf(kFrames128ms)>(); break;
    case kTimeInSeconds: t = x * (Pair<BitsOf(kLongTimeSeconds)>() * Pair<BitsOf(kFrameRate)>()); break;
    default: t = x; break;
  }
  StereoPair length = Pair<BitsOf(kLineSeconds)>() * Pair<BitsOf(kFrameRate)>();
  s.lineLength = length;
  StereoPair d = Max(Pair<BitsOf(kShortestDelay)>(), Min(length - Pair<BitsOf(1.0)>(), t));
  StereoPair r = ((length + Pair<BitsOf(1.0)>()) + s.writeIndex) - d;
  if (!allpass) {
    r = Select(LessEqual(length, r), r - length, r);
    StereoPair whole = FloorPair(r);
    s.readIndex = whole;
    s.interpCoefficient = r - whole;
  } else {
    // Read the sample 0.5 to 1.5 frames newer than wanted and let the
    // allpass add the remaining fraction f.
    r = r + Pair<BitsOf(1.0)>();
    StereoPair i = FloorPair(r);
    StereoPair f = (i + Pair<BitsOf(1.0)>()) - r;
    StereoPair small = Less(f, Pair<BitsOf(0.5)>());
    i = Select(small, i + Pair<BitsOf(1.0)>(), i);
    f = Select(small, f + Pair<BitsOf(1.0)>(), f);
    i = Select(LessEqual(length, i), i - length, i);
    s.readIndex = i;
    s.interpCoefficient = (Pair<BitsOf(1.0)>() - f) / (f + Pair<BitsOf(1.0)>());
  }
}

// First-order allpass interpolation of the sample just read.
inline StereoPair AllpassRead(DelayState& s, StereoPair read) {
  StereoPair y = (read - s.lastOutput) * s.interpCoefficient + s.lastRead;
  s.lastRead = read;
  s.lastOutput = y;
  return y;
}

}  // namespace

void ComputeDelay(Node* node) {
  auto& s = StateOf<DelayState>(node);
  if (IsControlTick(node)) OnControlTick(node, 0, node->params[0]);
  // Interpolate between the frame at readIndex and the one after it; the
  // second read comes after the write has advanced the index.
  StereoPair s0 = ReadLine(node, s.readIndex);
  WriteDelayLine(node, In(node, 0));
  StereoPair s1 = ReadLine(node, s.readIndex);
  node->output = (s1 - s0) * s.interpCoefficient + s0;
}

void ComputeAllpassDelay(Node* node) {
  auto& s = StateOf<DelayState>(node);
  if (IsControlTick(node)) OnControlTick(node, 1, node->params[0]);
  StereoPair read = ReadLine(node, s.readIndex);
  WriteDelayLine(node, In(node, 0));
  node->output = AllpassRead(s, read);
}

void ComputeFeedbackDelay(Node* node) {
  auto& s = StateOf<DelayState>(node);
  uint16_t word = node->params[0];
  if (IsControlTick(node)) {
    OnControlTick(node, 1, word);
    s.damping = Clamp01(In(node, 3));
    s.feedback = Max(Pair(0.0), Min(Pair<BitsOf(kJustBelowOne)>(), In(node, 2)));
    s.mix = Clamp01(In(node, 4));
  }
  const StereoPair input = In(node, 0);
  StereoPair y = AllpassRead(s, ReadLine(node, s.readIndex));
  StereoPair v = s.feedback * y + input;
  s.dampState = (s.dampState - v) * s.damping + v;
  StereoPair w = s.dampState;
  // Ping-pong: each pass through the line crosses to the other channel.
  if (word & kPingPong) w = Swap(w);
  WriteDelayLine(node, w);
  node->output = (y - input) * s.mix + input;
}

void AllocateDelayLine(Node* node) { node->buffer = AllocBlock(kDelayLineBytes); }

}  // namespace corvanelle
