// The three-band equaliser: unity gains give the input three frames late,
// the three bands add up to that, the chains' corners, and silence before
// the first ControlTick.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "tests/test_support.h"

namespace corvanelle {
namespace {

constexpr double kFeed = 1234.5;
constexpr double kUnity = 0.9999999999708962;  // exp2(0) as Exp2Pair gives it

StereoPair Delayed(const std::vector<StereoPair>& x, int f, int frames) {
  return f >= frames ? x[f - frames] : StereoPair();
}

// A ThreeBandEq on a fed signal with gain inputs (low, mid, high).
std::vector<StereoPair> RunEq(const std::vector<StereoPair>& signal, double low, double mid, double high,
                              int firstFrame = 0) {
  SongBuilder b;
  Ref source = b.Const(kFeed);
  Ref node = b.Node(kThreeBandEq, {source, b.Const(low), b.Const(mid), b.Const(high)});
  return test::RunDriven(b, node, {{source, signal}}, int(signal.size()), firstFrame);
}

TEST(ThreeBandEqTest, UnityGainsGiveTheInputThreeFramesLate) {
  std::vector<StereoPair> x = test::TestNoise(2000, 1);
  std::vector<StereoPair> out = RunEq(x, 0.75, 0.75, 0.75);
  for (int f = 0; f < 2000; ++f) {
    ASSERT_NEAR(out[f].Left(), Delayed(x, f, 3).Left(), 1e-9) << f;
    ASSERT_NEAR(out[f].Right(), Delayed(x, f, 3).Right(), 1e-9) << f;
  }
}

TEST(ThreeBandEqTest, FollowsTheChainsAndTheOutputSumInTheirOrder) {
  // Distinct gains so that regrouping the output sum or swapping bands
  // changes the rounding.
  const double levels[3] = {0.75 - 3 / 128.0, 0.75 + 2 / 128.0, 0.75 - 7 / 128.0};
  std::vector<StereoPair> x = test::TestNoise(300, 9);
  std::vector<StereoPair> out = RunEq(x, levels[0], levels[1], levels[2]);

  RenderFpEnvironment environment;
  StereoPair g[3];
  for (int i = 0; i < 3; ++i) g[i] = Exp2Pair(((Pair(levels[i]) - Pair(0.75)) * Pair(128.0)) / Pair(6.0));
  const StereoPair cL = Pair(0.11512805391913457), cH = Pair(0.6428789306063232);
  StereoPair s[5], t[5], d1, d2, d3;
  for (int f = 0; f < 300; ++f) {
    s[0] = t[0] = x[f];
    for (int i = 1; i <= 4; ++i) s[i] = (s[i - 1] - s[i]) * cL + s[i];
    for (int i = 1; i <= 4; ++i) t[i] = (t[i - 1] - t[i]) * cH + t[i];
    StereoPair expected = ((t[4] - s[4]) * g[1] + g[0] * s[4]) + (d3 - t[4]) * g[2];
    d3 = d2, d2 = d1, d1 = x[f];
    ASSERT_EQ(out[f].LeftBits(), expected.LeftBits()) << f;
    ASSERT_EQ(out[f].RightBits(), expected.RightBits()) << f;
  }
}

TEST(ThreeBandEqTest, LowMidAndHighBandsSumToTheDelayedInput) {
  // One node per band, the other two gains at 0 (2^-16): each band appears
  // once at unity and twice at 2^-16.
  SongBuilder b;
  Ref source = b.Const(kFeed);
  Ref zero = b.Zero(), unity = b.Const(0.75);
  Ref low = b.Node(kThreeBandEq, {source, unity, zero, zero});
  Ref mid = b.Node(kThreeBandEq, {source, zero, unity, zero});
  Ref high = b.Node(kThreeBandEq, {source, zero, zero, unity});
  Ref sum = b.Node(kAdd, {b.Node(kAdd, {low, mid}), high});
  std::vector<StereoPair> x = test::TestNoise(2000, 2);
  std::vector<StereoPair> out = test::RunDriven(b, sum, {{source, x}}, 2000);
  const double scale = kUnity * (1 + 2 * 0x1p-16);
  double bandEnergy = 0;
  for (int f = 0; f < 2000; ++f) {
    ASSERT_NEAR(out[f].Left(), Delayed(x, f, 3).Left() * scale, 1e-9) << f;
    ASSERT_NEAR(out[f].Right(), Delayed(x, f, 3).Right() * scale, 1e-9) << f;
  }
  // Each band on its own is far from the whole signal.
  std::vector<StereoPair> lowOnly = RunEq(x, 0.75, 0.0, 0.0);
  for (int f = 3; f < 2000; ++f) bandEnergy += std::fabs(lowOnly[f].Left() - x[f - 3].Left());
  EXPECT_GT(bandEnergy / 2000, 0.1);
}

TEST(ThreeBandEqTest, ChainsAreThreeDecibelsDownAtTheirCorners) {
  // Low gain alone gives the low chain; low and mid together the high chain.
  struct Case {
    double low, mid, hz, c;
  } cases[] = {
      {0.75, 0.0, 374.0, 0.11512805391913457},
      {0.75, 0.75, 3315.0, 0.6428789306063232},
      {0.75, 0.0, 40.0, 0.11512805391913457},
      {0.75, 0.75, 10000.0, 0.6428789306063232},
  };
  for (const Case& c : cases) {
    const int frames = 8000;
    std::vector<StereoPair> x;
    for (int f = 0; f < frames; ++f) x.push_back(Pair(std::sin(2 * M_PI * c.hz * f / kFrameRate)));
    std::vector<StereoPair> out = RunEq(x, c.low, c.mid, 0.0);
    // Least-squares amplitude over the last 4000 frames.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (int f = frames - 4000; f < frames; ++f) {
      double s = std::sin(2 * M_PI * c.hz * f / kFrameRate), co = std::cos(2 * M_PI * c.hz * f / kFrameRate);
      ss += s * s, cc += co * co, sc += s * co, ys += out[f].Left() * s, yc += out[f].Left() * co;
    }
    double det = ss * cc - sc * sc;
    double amplitude = std::hypot((ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det);
    std::complex<double> z1 = std::polar(1.0, -2 * M_PI * c.hz / kFrameRate);
    double expected = std::pow(std::abs(c.c / (1.0 - (1.0 - c.c) * z1)), 4);
    EXPECT_NEAR(amplitude, expected, 1e-3) << c.hz;
    if (c.hz == 374.0 || c.hz == 3315.0) EXPECT_NEAR(amplitude, std::sqrt(0.5), 0.002) << c.hz;
  }
}

TEST(ThreeBandEqTest, SilentUntilTheFirstControlTickWhileTheDelayFollows) {
  std::vector<StereoPair> x = test::TestNoise(30, 4);
  // Started at frame 7: x[i] is the input of frame 7 + i.
  std::vector<StereoPair> out = RunEq(x, 0.75, 0.75, 0.75, 7);
  for (int f = 7; f < 16; ++f) {
    EXPECT_EQ(out[f - 7].Left(), 0.0) << f;
    EXPECT_EQ(out[f - 7].Right(), 0.0) << f;
  }
  // At the tick the output is already the input of frame 13.
  EXPECT_NEAR(out[16 - 7].Left(), x[13 - 7].Left(), 1e-9);
  EXPECT_NEAR(out[16 - 7].Right(), x[13 - 7].Right(), 1e-9);
}

}  // namespace
}  // namespace corvanelle
