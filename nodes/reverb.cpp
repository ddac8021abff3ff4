// Stereo comb and all-pass reverberator: eight damped combs in parallel, four
// all-passes in series, a DC blocker, stereo width and a dry/wet crossfade.

#include "nodes/reverb.h"

#include <algorithm>

#include "engine/kernels.h"

#include "engine/wide_vectors.h"

// Two combs at once in 256-bit vectors where the processor has AVX2.
#define CORVANELLE_WIDE_COMBS CORVANELLE_WIDE_VECTORS

namespace corvanelle {
namespace {

// Base lengths of lines 0..11, in frames; each line's lanes differ by the
// stereo spread, which alternates lanes from line to line.
constexpr double kLineLengths[kReverbLines] = {225, 341, 441, 556, 1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr double kSpread = 23.0;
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

// The lanes in the WorkBlock: each lane is a ring of its own length, one
// double per frame, in the order they are processed (line 11 first, left
// lane first). A lane's frames lie side by side, so each cache line it
// loads holds its next eight frames, and the 24 rings take 203,600 bytes.
struct LaneLayout {
  uint32_t length[kReverbLines][2] = {};
  uint32_t start[kReverbLines][2] = {};  // in doubles from the block's start
  uint32_t total = 0;
};
constexpr LaneLayout MakeLayout() {
  LaneLayout layout;
  for (int n = kReverbLines - 1; n >= 0; --n) {
    for (int lane = 0; lane < 2; ++lane) {
      layout.length[n][lane] = LaneLength(n, lane);
      layout.start[n][lane] = layout.total;
      layout.total += layout.length[n][lane];
    }
  }
  return layout;
}
constexpr LaneLayout kLayout = MakeLayout();
static_assert(kLayout.total * sizeof(double) <= kWorkBlockBytes);
static_assert(kLayout.length[11][1] == 1640 && kLayout.length[4][0] == 1139 && kLayout.length[4][1] == 1116);

// One lane's value at its position; the stored value goes to the same frame.
struct Tap {
  double* left;
  double* right;
  StereoPair Read() const { return StereoPair::Lanes(*left, *right); }
  void Write(StereoPair value) const {
    *left = value.Left();
    *right = value.Right();
  }
};

inline Tap TapOf(const ReverbState& s, int n) {
  // No prefetch hints: each lane is read front to back, which the
  // processor's own prefetching follows; hints for the 24 lanes cost more
  // than they saved.
  return {s.laneFrame[n][0] + s.sinceMove, s.laneFrame[n][1] + s.sinceMove};
}

// A lane's write position, in frames from its start (up to its length).
uint32_t LanePosition(const ReverbState& s, const double* block, int n, int lane) {
  return uint32_t(s.laneFrame[n][lane] - (block + kLayout.start[n][lane])) + s.sinceMove;
}

// Every lane's frame to its position, those at their end back to their
// start; and the frames until the next lane reaches its end.
[[gnu::noinline]] void MoveLanes(ReverbState& s, double* block) {
  uint32_t until = ~0u;
  for (int n = 0; n < kReverbLines; ++n) {
    for (int lane = 0; lane < 2; ++lane) {
      double* start = block + kLayout.start[n][lane];
      const uint32_t length = kLayout.length[n][lane];
      uint32_t position = LanePosition(s, block, n, lane);
      if (position == length) position = 0;
      s.laneFrame[n][lane] = start + position;
      until = std::min(until, length - position);
    }
  }
  s.sinceMove = 0;
  s.untilMove = until;
}

// Every lane one frame on, back to its start at its length.
inline void AdvancePositions(ReverbState& s, double* block) {
  if (++s.sinceMove == s.untilMove) MoveLanes(s, block);
}

// One comb: its output goes into the sum; the damped feedback plus feed is
// stored.
inline StereoPair Comb(Tap tap, StereoPair& memory, StereoPair acc, StereoPair feed, StereoPair fb, StereoPair d) {
  StereoPair y = tap.Read();
  acc = acc + y;
  StereoPair v = y * fb + feed;
  memory = (memory - v) * d + v;
  tap.Write(memory);
  return acc;
}

// The eight combs, longest first; returns the sum of their outputs.
StereoPair Combs(ReverbState& s, StereoPair feed, StereoPair fb, StereoPair d) {
  StereoPair acc;
  for (int n = kReverbLines - 1; n >= kReverbFirstComb; --n)
    acc = Comb(TapOf(s, n), s.combMemory[n - kReverbFirstComb], acc, feed, fb, d);
  return acc;
}

#if CORVANELLE_WIDE_COMBS
const bool wideCombs = ProcessorHasAvx2();

// The same combs two at a time: comb n - 1 in the low half, comb n in the
// high half, each lane through the same operations as in Comb. The sum
// still adds the outputs one at a time, longest comb first.
CORVANELLE_AVX2 StereoPair CombsWide(ReverbState& s, StereoPair feed, StereoPair fb, StereoPair d) {
  const __m256d feed4 = JoinPairs(feed, feed), fb4 = JoinPairs(fb, fb), d4 = JoinPairs(d, d);
  StereoPair acc;
  for (int n = kReverbLines - 1; n >= kReverbFirstComb; n -= 2) {
    Tap high = TapOf(s, n), low = TapOf(s, n - 1);
    StereoPair yHigh = high.Read(), yLow = low.Read();
    acc = acc + yHigh;
    acc = acc + yLow;
    double* memory = reinterpret_cast<double*>(&s.combMemory[n - 1 - kReverbFirstComb]);
    __m256d y = JoinPairs(yLow, yHigh);
    __m256d v = _mm256_add_pd(_mm256_mul_pd(y, fb4), feed4);
    __m256d m = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(memory), v), d4), v);
    _mm256_storeu_pd(memory, m);
    low.Write(_mm256_castpd256_pd128(m));
    high.Write(_mm256_extractf128_pd(m, 1));
  }
  return acc;
}
static_assert(kReverbCombs % 2 == 0);
#endif

}  // namespace

void InitReverb(Node* node) {
  InitWorkBlock(node);
  auto& s = StateOf<ReverbState>(node);
  double* block = static_cast<double*>(node->buffer);
  for (int n = 0; n < kReverbLines; ++n) {
    for (int lane = 0; lane < 2; ++lane) s.laneFrame[n][lane] = block + kLayout.start[n][lane];
  }
  MoveLanes(s, block);
}

uint32_t ReverbWritePosition(const Node* node, int n, int lane) {
  return LanePosition(StateOf<ReverbState>(node), static_cast<const double*>(node->buffer), n, lane);
}

void ComputeReverb(Node* node) {
  auto& s = StateOf<ReverbState>(node);
  double* block = static_cast<double*>(node->buffer);

  const StereoPair input = In(node, 0);
  StereoPair mono = input + Swap(input);
  StereoPair level = In(node, 1);
  StereoPair feed = Max(level * level * level, Pair(0.0)) * mono;
  StereoPair fb = Max(In(node, 2), Pair(0.0)) * Pair<BitsOf(kRoomScale)>() + Pair<BitsOf(kRoomOffset)>();
  StereoPair d = Clamp01(In(node, 3));
  const StereoPair g = Pair<BitsOf(kReverbAllpassGain)>();

  // Combs first, longest first, then the all-passes from longest to shortest.
#if CORVANELLE_WIDE_COMBS
  StereoPair acc = wideCombs ? CombsWide(s, feed, fb, d) : Combs(s, feed, fb, d);
#else
  StereoPair acc = Combs(s, feed, fb, d);
#endif
  for (int n = kReverbFirstComb - 1; n >= 0; --n) {
    Tap tap = TapOf(s, n);
    StereoPair y = tap.Read();
    StereoPair w = y * g + acc;
    tap.Write(w);
    acc = y - w * g;
  }
  AdvancePositions(s, block);

  s.h = s.h * Pair<BitsOf(kDcBlockerPole)>() + (acc - s.p);
  s.p = acc;

  StereoPair wd = Clamp01(In(node, 5));
  StereoPair m = Clamp01(In(node, 4));
  StereoPair wet = ((Pair<BitsOf(1.0)>() - wd) * Pair<BitsOf(0.5)>()) * Swap(s.h) +
                   ((wd + Pair<BitsOf(1.0)>()) * Pair<BitsOf(0.5)>()) * s.h;
  node->output = (wet - input) * m + input;
}

}  // namespace corvanelle
