// Waveshaper fixed points and curve values, panner gains, and both nodes'
// behaviour before and between ControlTicks.

#include <gtest/gtest.h>

#include <cmath>

#include "tests/test_support.h"

namespace corvanelle {
namespace {

constexpr double kFeed = 1234.5;  // a constant that only the feeds use

// Output of a Distortion with a constant amount, for a signal x given per lane.
StereoPair Shaped(double amount, double xLeft, double xRight) {
  SongBuilder b;
  Ref node = b.Node(kDistortion, {b.Const(xLeft, xRight), b.Const(amount)});
  return test::Run(b, node, 2)[1];
}

TEST(DistortionPannerTest, DistortionKeepsFullScaleAndPassesLargerValues) {
  for (double amount : {-5.0, -0.997650146484375, -0.5, 0.0, 0.25, 0.5, 0.9, 1.0, 3.0}) {
    for (double x : {1.0, 2.0, 1.5, 7.25, 1000.0}) {
      StereoPair y = Shaped(amount, x, -x);
      EXPECT_DOUBLE_EQ(y.Left(), x) << "amount " << amount << " x " << x;
      EXPECT_DOUBLE_EQ(y.Right(), -x) << "amount " << amount << " x " << x;
    }
    // Full scale maps onto itself exactly.
    StereoPair one = Shaped(amount, 1.0, -1.0);
    EXPECT_EQ(one.Left(), 1.0) << amount;
    EXPECT_EQ(one.Right(), -1.0) << amount;
  }
}

TEST(DistortionPannerTest, DistortionCurveValues) {
  struct Case {
    double amount, x, expected;
  } cases[] = {
      {0.5, 0.5, 0.75},     // k = 2: 1.5 / 2
      {-0.5, 0.5, 0.25},    // k = -2/3: (1/3 x 0.5) / (2/3)
      {0.0, 0.375, 0.375},  // k = 0: no effect
      {0.5, -0.5, -0.75},   // odd symmetry
      {-0.5, -0.25, -0.1},  // (1/3 x -0.25) / (1 - 2/3 x 0.25)
  };
  for (const Case& c : cases) {
    StereoPair y = Shaped(c.amount, c.x, c.x);
    EXPECT_NEAR(y.Left(), c.expected, 1e-15) << c.amount << " " << c.x;
    EXPECT_EQ(y.Left(), y.Right());
  }
}

TEST(DistortionPannerTest, DistortionAmountIsLimitedToJustBelowOne) {
  const double kLimit = 0.997650146484375;
  for (double x : {0x1p-10, 0.125, 0.5, -0.75}) {  // exact as floats
    StereoPair atLimit = Shaped(kLimit, x, x);
    StereoPair atNegativeLimit = Shaped(-kLimit, x, x);
    for (double amount : {1.0, 1.5, 100.0}) {
      EXPECT_EQ(Shaped(amount, x, x).Left(), atLimit.Left()) << amount << " " << x;
      EXPECT_EQ(Shaped(-amount, x, x).Left(), atNegativeLimit.Left()) << amount << " " << x;
    }
    // k is about 849.12 at the limit.
    const double k = 2 * kLimit / (1 - kLimit);
    EXPECT_NEAR(atLimit.Left(), (1 + k) * x / (1 + k * std::fabs(x)), 1e-12) << x;
  }
}

TEST(DistortionPannerTest, DistortionTakesTheAmountOnControlTicksOnly) {
  // The amount is 0 until frame 20 and 0.5 afterwards; the node starts at
  // frame 3, so it passes its input until frame 16, keeps k = 0 until frame
  // 32 and shapes with k = 2 from then on.
  SongBuilder b;
  Ref amount = b.Const(kFeed);
  Ref node = b.Node(kDistortion, {b.Const(0.5), amount});
  std::vector<StereoPair> amounts(40, Pair(0.0));
  for (int f = 20 - 3; f < 40; ++f) amounts[f] = Pair(0.5);
  auto out = test::RunDriven(b, node, {{amount, amounts}}, 40, 3);
  for (int f = 3; f < 32; ++f) EXPECT_EQ(out[f - 3].Left(), 0.5) << "frame " << f;
  for (int f = 32; f < 43; ++f) EXPECT_EQ(out[f - 3].Left(), 0.75) << "frame " << f;
}

TEST(DistortionPannerTest, PannerGains) {
  const double kRootHalf = std::sqrt(0.5);
  struct Case {
    double panLeft, panRight, gainLeft, gainRight;
  } cases[] = {
      {0.0, 0.0, 1.0, 0.0},           {0.5, 0.5, kRootHalf, kRootHalf}, {1.0, 1.0, 0.0, 1.0},
      {0.25, 0.25, std::sqrt(0.75), 0.5},
      {-0.5, -0.5, 1.0, 0.0},         {2.0, 2.0, 0.0, 1.0},  // limited to 0..1
      {0.0, 1.0, 0.0, 0.0},           // each gain comes from the other lane
      {1.0, 0.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref node = b.Node(kPanner, {b.Const(1.0), b.Const(c.panLeft, c.panRight)});
    StereoPair g = test::Run(b, node, 3)[2];
    EXPECT_NEAR(g.Left(), c.gainLeft, 2e-16) << c.panLeft << "/" << c.panRight;
    EXPECT_NEAR(g.Right(), c.gainRight, 2e-16) << c.panLeft << "/" << c.panRight;
  }
}

TEST(DistortionPannerTest, PannerScalesEachLaneByItsGain) {
  SongBuilder b;
  Ref node = b.Node(kPanner, {b.Const(0.5, -2.0), b.Const(0.25)});
  StereoPair y = test::Run(b, node, 1)[0];
  EXPECT_NEAR(y.Left(), 0.5 * std::sqrt(0.75), 1e-15);
  EXPECT_NEAR(y.Right(), -2.0 * 0.5, 1e-15);
}

TEST(DistortionPannerTest, PannerIsSilentUntilItsFirstControlTick) {
  SongBuilder b;
  Ref node = b.Node(kPanner, {b.Const(0.5), b.Const(0.5)});
  auto out = test::RunDriven(b, node, {}, 20, 5);
  for (int f = 5; f < 16; ++f) {
    EXPECT_EQ(out[f - 5].Left(), 0.0) << "frame " << f;
    EXPECT_EQ(out[f - 5].Right(), 0.0) << "frame " << f;
  }
  EXPECT_NEAR(out[16 - 5].Left(), 0.5 * std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(out[16 - 5].Right(), 0.5 * std::sqrt(0.5), 1e-15);
}

}  // namespace
}  // namespace corvanelle
