// The Reverb: where an impulse first comes out, the dry/wet and width
// controls, full damping, a muted feed and inputs that are not numbers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "nodes/reverb.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// f + 1 on frame f.
Ref Ramp(SongBuilder& b) {
  Ref ramp = b.Node(kAdd, {Ref{}, b.Const(1.0)});
  b.SetInput(ramp, 0, ramp);
  return ramp;
}

// 1 on frame t only, scaled per lane.
Ref Impulse(SongBuilder& b, int t, double left, double right) {
  Ref ramp = Ramp(b);
  auto step = [&](int at) {  // 0 before frame `at`, 1 from it on
    Ref centred = b.Node(kSubtract, {ramp, b.Const(at + 0.5)});
    return b.Node(kAdd, {b.Node(kClip, {centred, b.Const(0.5)}), b.Const(0.5)});
  };
  Ref pulse = b.Node(kSubtract, {step(t), step(t + 1)});
  return b.Node(kMultiply, {pulse, b.Const(left, right)});
}

struct Controls {
  double level = 1.0, room = 0.5, damping = 0.25, mix = 1.0, width = 1.0;
};

Ref ReverbOf(SongBuilder& b, Ref signal, const Controls& c) {
  return b.Node(kReverb, {signal, b.Const(c.level), b.Const(c.room), b.Const(c.damping), b.Const(c.mix),
                          b.Const(c.width)});
}

// Index of the first frame whose lane is non-zero, or -1.
int FirstNonZero(const std::vector<StereoPair>& out, bool right) {
  for (size_t f = 0; f < out.size(); ++f)
    if ((right ? out[f].Right() : out[f].Left()) != 0.0) return int(f);
  return -1;
}

// The feed is mono, so an impulse on either lane reaches both; the shortest
// comb lanes are 1,139 frames (left) and 1,116 frames (right).
TEST(ReverbTest, ImpulseFirstArrivesThroughTheShortestCombLanes) {
  struct Case {
    int t;
    double left, right;
  } cases[] = {{5, 1, 0}, {5, 0, 1}, {100, 0.5, -0.25}, {0, 1, 1}};
  for (const Case& c : cases) {
    SongBuilder b;
    Ref reverb = ReverbOf(b, Impulse(b, c.t, c.left, c.right), Controls{});
    std::vector<StereoPair> out = test::Run(b, reverb, c.t + 1200);
    EXPECT_EQ(FirstNonZero(out, false), c.t + 1139) << c.t << " " << c.left << " " << c.right;
    EXPECT_EQ(FirstNonZero(out, true), c.t + 1116) << c.t << " " << c.left << " " << c.right;
    // That first value is the comb's damped feed passed through the four
    // all-passes (each giving -g times its input while its own line is
    // still silent) and the DC blocker.
    RenderFpEnvironment environment;
    StereoPair feed = Pair(c.left + c.right);
    StereoPair first = (Pair(0.0) - feed) * Pair(Controls{}.damping) + feed;
    for (int n = 0; n < 4; ++n) first = Pair(0.0) - (Pair(0.0) * Pair(kReverbAllpassGain) + first) * Pair(kReverbAllpassGain);
    EXPECT_EQ(out[c.t + 1139].Left(), first.Left()) << c.t;
    EXPECT_EQ(out[c.t + 1116].Right(), first.Right()) << c.t;
  }
}

// Combs and all-passes pass a constant on; the DC blocker takes it out.
TEST(ReverbTest, ConstantInputLeavesNoLastingOffset) {
  SongBuilder b;
  Controls controls;
  controls.room = 0.0;
  std::vector<StereoPair> out = test::Run(b, ReverbOf(b, b.Const(0.5, 0.25), controls), 60000);
  double peak = 0;
  for (const StereoPair& p : out) peak = std::fmax(peak, std::fabs(p.Left()));
  EXPECT_GT(peak, 0.1);
  EXPECT_LT(std::fabs(out.back().Left()), 1e-4);
  EXPECT_LT(std::fabs(out.back().Right()), 1e-4);
}

TEST(ReverbTest, MixZeroPassesTheInputExactly) {
  SongBuilder b;
  Ref signal = b.Node(kAdd, {b.Node(kMultiply, {Ramp(b), b.Const(0.001, -0.003)}), Impulse(b, 3, 1, 1)});
  Controls controls;
  controls.mix = 0.0;
  controls.room = 0.9;
  Ref reverb = ReverbOf(b, signal, controls);
  Ref dry = b.Node(kAdd, {signal, b.Zero()});
  b.SetRoot(kAdd, reverb, dry);
  test::Stepper s(b);
  Node* node = s.NodeAt(reverb);
  for (int f = 0; f < 3000; ++f) {
    s.Frame();
    ASSERT_EQ(node->output.Left(), s.NodeAt(dry)->output.Left()) << f;
    ASSERT_EQ(node->output.Right(), s.NodeAt(dry)->output.Right()) << f;
  }
  EXPECT_NE(StateOf<ReverbState>(node).h.Left(), 0.0);  // the reverb kept running
}

// wet = (1 - wd)/2 x swapped(h) + (1 + wd)/2 x h, with h the output at width 1.
TEST(ReverbTest, WidthBlendsTheLanes) {
  auto run = [](double width) {
    SongBuilder b;
    Controls controls;
    controls.width = width;
    return test::Run(b, ReverbOf(b, Impulse(b, 0, 1, 0.25), controls), 4000);
  };
  std::vector<StereoPair> h = run(1.0);
  ASSERT_EQ(FirstNonZero(h, false), 1139);
  for (double width : {0.0, 0.25, 0.5, -3.0, 5.0}) {
    std::vector<StereoPair> out = run(width);
    RenderFpEnvironment environment;
    StereoPair wd = Pair(std::fmax(0.0, std::fmin(1.0, width)));
    for (size_t f = 0; f < out.size(); ++f) {
      StereoPair wet = ((Pair(1.0) - wd) * Pair(0.5)) * Swap(h[f]) + ((wd + Pair(1.0)) * Pair(0.5)) * h[f];
      ASSERT_EQ(out[f].Left(), wet.Left()) << width << " frame " << f;
      ASSERT_EQ(out[f].Right(), wet.Right()) << width << " frame " << f;
      if (width <= 0.0) {
        ASSERT_EQ(out[f].Left(), out[f].Right()) << width << " frame " << f;
      }
    }
  }
}

// Each comb stores its previous memory again, zero in a fresh node; a feed of
// zero leaves every line at zero. Either way the wet part is exactly 0.
TEST(ReverbTest, FullDampingOrNoFeedGivesAnExactlyZeroWetPart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double level, damping;
  } cases[] = {
      {"damping 1", 1.0, 1.0},   {"damping 3", 1.0, 3.0},          {"level 0", 0.0, 0.25},
      {"level -0.5", -0.5, 0.25}, {"level -infinity", -kInf, 0.25}, {"level NaN", nan, 0.25},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref signal = b.Node(kAdd, {b.Node(kMultiply, {Ramp(b), b.Const(0.01, -0.02)}), Impulse(b, 2, 1, 1)});
    Controls controls;
    controls.level = c.level;
    controls.damping = c.damping;
    std::vector<StereoPair> out = test::Run(b, ReverbOf(b, signal, controls), 4000);
    for (size_t f = 0; f < out.size(); ++f) {
      ASSERT_EQ(out[f].Left(), 0.0) << c.what << " frame " << f;
      ASSERT_EQ(out[f].Right(), 0.0) << c.what << " frame " << f;
    }
  }
}

// Controls and signal outside any sensible range change the sound, never the
// write positions: they stay whole frames inside each line's lanes.
TEST(ReverbTest, NonNumbersAndInfinitiesLeaveThePositionsInTheirLines) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double lengths[12][2] = {{248, 225},   {341, 364},   {464, 441},   {556, 579},
                                 {1139, 1116}, {1188, 1211}, {1300, 1277}, {1356, 1379},
                                 {1445, 1422}, {1491, 1514}, {1580, 1557}, {1617, 1640}};
  for (int input = 0; input < kReverbInputs; ++input) {
    for (double value : {nan, kInf, -kInf, 3e38}) {
      SongBuilder b;
      std::vector<Ref> inputs = {Impulse(b, 1, 1, 1), b.Const(1.0), b.Const(1.2), b.Const(0.1), b.Const(0.5),
                                 b.Const(0.5)};
      inputs[input] = b.Const(value);
      Ref reverb = b.Node(kReverb, inputs);
      constexpr int kFrames = 1700;
      test::Stepper s(b, reverb);
      s.Frames(kFrames);
      for (int n = 0; n < kReverbLines; ++n) {
        for (int lane = 0; lane < 2; ++lane) {
          EXPECT_EQ(ReverbWritePosition(s.NodeAt(reverb), n, lane), std::fmod(kFrames, lengths[n][lane]))
              << input << " " << value << " line " << n << " lane " << lane;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvanelle
