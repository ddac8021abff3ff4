// The compressor's level law, slopes, follower times, ducking from another
// node, lane independence and its behaviour before the first ControlTick.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "nodes/compressor.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

constexpr double kSignalFeed = 1234.5;
constexpr double kDetectorFeed = 2345.5;

struct Settings {
  double threshold = 0.75;  // T = (value - 0.75) x 128
  double slope = 0.0;       // R = 2^(6 x value)
  double attack = 0.0;
  double release = 0.0;
};

// A Compressor on a fed signal; the detector is the signal itself unless
// `detector` has values.
std::vector<StereoPair> RunCompressor(const std::vector<StereoPair>& signal, const std::vector<StereoPair>& detector,
                                      const Settings& s, int frames, int firstFrame = 0) {
  SongBuilder b;
  Ref source = b.Const(kSignalFeed);
  Ref detect = detector.empty() ? source : b.Const(kDetectorFeed);
  Ref node = b.Node(kCompressor, {source, detect, b.Const(s.threshold), b.Const(s.slope), b.Const(s.attack),
                                  b.Const(s.release)});
  std::vector<test::Feed> feeds = {{source, signal}};
  if (!detector.empty()) feeds.push_back({detect, detector});
  return test::RunDriven(b, node, feeds, frames, firstFrame);
}

// The level in units of 6 per doubling, as the node measures it.
double Level(double x) { return 6 * std::log2(std::fabs(x) + kTinyLevel); }

std::vector<StereoPair> Alternating(int frames, StereoPair amplitude) {
  std::vector<StereoPair> out;
  for (int f = 0; f < frames; ++f) out.push_back(f % 2 ? Pair(0.0) - amplitude : amplitude);
  return out;
}

TEST(CompressorTest, LogLevelIsSixUnitsPerDoubling) {
  RenderFpEnvironment environment;
  StereoPair l = LogLevel(StereoPair::Lanes(1.0, 0.0));
  EXPECT_NEAR(l.Left(), 0.0000866, 1e-7);
  EXPECT_NEAR(l.Right(), -99.66, 0.003);
  for (double x : {0.5, -0.25, 2.0, 1e-3}) EXPECT_NEAR(LogLevel(Pair(x)).Left(), Level(x), 1e-7) << x;
}

TEST(CompressorTest, FollowsTheStatedStepsBitForBit) {
  // A detector that rises, holds and falls around the threshold, with a
  // signal of its own; the slope alternates between compression and
  // expansion at ticks.
  std::mt19937 random(8);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const int frames = 600;
  std::vector<StereoPair> signal, detector, slope;
  for (int f = 0; f < frames; ++f) {
    signal.push_back(StereoPair::Lanes(uniform(random), uniform(random)));
    double envelope = f < 200 ? f / 200.0 : f < 400 ? 1.0 : (600 - f) / 200.0;
    detector.push_back(StereoPair::Lanes(envelope * uniform(random), 0.5 * envelope * uniform(random)));
    slope.push_back(Pair((f / 64) % 2 ? 0.5 : -0.75));
  }
  SongBuilder b;
  Ref source = b.Const(kSignalFeed), detect = b.Const(kDetectorFeed), slopeFeed = b.Const(3456.5);
  const double threshold = 0.75 - 10 / 128.0, attack = 0.02, release = 0.05;
  Ref node = b.Node(kCompressor, {source, detect, b.Const(threshold), slopeFeed, b.Const(attack), b.Const(release)});
  std::vector<StereoPair> out =
      test::RunDriven(b, node, {{source, signal}, {detect, detector}, {slopeFeed, slope}}, frames);

  const double attackStored = float(attack), releaseStored = float(release);  // as the patch holds them
  RenderFpEnvironment environment;
  const StereoPair e = Pair(kTinyLevel), t = Pair(5644.796875), k = Pair(-4.6051701859687455),
                   l = Pair(1.4426950408815173);
  const StereoPair ca = Exp2Pair((k / (Max(Pair(attackStored), e) * t)) * l);
  const StereoPair cr = Exp2Pair((k / ((Max(Pair(releaseStored), e) * t) * Pair(10.0))) * l);
  const StereoPair T = (Pair(threshold) - Pair(0.75)) * Pair(128.0);
  StereoPair R, env;
  for (int f = 0; f < frames; ++f) {
    if (f % 16 == 0) R = Exp2Pair(slope[f] * Pair(6.0));
    StereoPair lvl = Pair(6.0) * Log2Pair(Abs(detector[f]) + e);
    env = Select(Less(env, lvl), ca, cr) * (env - lvl) + lvl;
    StereoPair over = env - T;
    StereoPair gain = Exp2Pair(((R - Pair(1.0)) * over) / Pair(6.0));
    double gainL = (over.Left() > 0) == (R.Left() <= 1) ? gain.Left() : 1.0;
    double gainR = (over.Right() > 0) == (R.Right() <= 1) ? gain.Right() : 1.0;
    StereoPair expected = signal[f] * StereoPair::Lanes(gainL, gainR);
    ASSERT_EQ(out[f].LeftBits(), expected.LeftBits()) << f;
    ASSERT_EQ(out[f].RightBits(), expected.RightBits()) << f;
  }
}

TEST(CompressorTest, SlopeZeroPassesTheSignal) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> uniform(-2.0, 2.0);
  std::vector<StereoPair> signal;
  for (int f = 0; f < 2000; ++f) signal.push_back(StereoPair::Lanes(uniform(random), uniform(random)));
  Settings s;
  s.threshold = 0.75 - 20 / 128.0;
  s.attack = 0.01;
  s.release = 0.1;
  std::vector<StereoPair> out = RunCompressor(signal, {}, s, 2000);
  for (size_t f = 0; f < signal.size(); ++f) {
    ASSERT_NEAR(out[f].Left(), signal[f].Left(), 1e-9 * std::fabs(signal[f].Left())) << f;
    ASSERT_NEAR(out[f].Right(), signal[f].Right(), 1e-9 * std::fabs(signal[f].Right())) << f;
  }
}

TEST(CompressorTest, SteadyLevelMovesByRMinusOneTimesItsDistanceFromTheThreshold) {
  // The signal is its own detector, a square wave of 0.25 (level about -12).
  const double level = Level(0.25);
  struct Case {
    double slope, T;
    bool acts;
  } cases[] = {
      {-1.0, -24.0, true},   // 12 over, R = 1/64: 0.1875 over afterwards
      {-0.5, -30.0, true},   // 18 over, R = 1/8
      {-1.0, 0.0, false},    // below the threshold: no compression
      {1.0, -11.0, true},    // 1 under, R = 64: lowered by another 63
      {0.5, -6.0, true},     // 6 under, R = 8: lowered by another 42
      {1.0, -24.0, false},   // above the threshold: no expansion
  };
  for (const Case& c : cases) {
    Settings s;
    s.slope = c.slope;
    s.threshold = 0.75 + c.T / 128;
    std::vector<StereoPair> out = RunCompressor(Alternating(400, Pair(0.25)), {}, s, 400);
    const double in = (399 % 2) ? -0.25 : 0.25;
    if (!c.acts) {
      EXPECT_EQ(out[399].Left(), in) << c.slope << " " << c.T;
      continue;
    }
    const double R = std::exp2(6 * c.slope), over = level - c.T;
    const double change = 6 * std::log2(out[399].Left() / in);
    EXPECT_NEAR(change, (R - 1) * over, 1e-3) << c.slope << " " << c.T;
    // Above the threshold the output level is T + R x over.
    if (over > 0) EXPECT_NEAR(Level(out[399].Left()) - c.T, R * over, 0.01) << c.slope << " " << c.T;
    EXPECT_EQ(out[399].Left(), out[399].Right());
  }
}

TEST(CompressorTest, FollowerCovers99PercentOfAStepInItsTime) {
  // Threshold -128 keeps every level above it, so the gain reveals env:
  // env = T + 6 log2(gain) / (R - 1) with the signal at 1.
  const int step = 3000, stop = 6000, frames = 9000;
  std::vector<StereoPair> detector(frames, Pair(0.0));
  for (int f = step; f < stop; ++f) detector[f] = Pair(f % 2 ? -0.5 : 0.5);
  Settings s;
  s.threshold = -0.25;
  s.slope = -1.0;
  s.attack = 0.01;
  s.release = 0.01;
  std::vector<StereoPair> out = RunCompressor({Pair(1.0)}, detector, s, frames);
  const double R = 1.0 / 64, quiet = Level(0.0), loud = Level(0.5);
  auto env = [&](int f) { return -128 + 6 * std::log2(out[f].Left()) / (R - 1); };
  const double attackFrames = double(0.01f) * 5644.796875;
  const double releaseFrames = attackFrames * 10;
  EXPECT_NEAR(env(step - 1), quiet, 1e-3);
  for (int k : {1, 10, 30, 56, 57, 100}) {
    // After k frames of the step, 0.01^(k / N) of it remains.
    EXPECT_NEAR((loud - env(step + k - 1)) / (loud - quiet), std::pow(0.01, k / attackFrames), 5e-4) << k;
  }
  for (int k : {1, 100, 300, 564, 565, 1000}) {
    EXPECT_NEAR((env(stop + k - 1) - quiet) / (loud - quiet), std::pow(0.01, k / releaseFrames), 5e-4) << k;
  }
}

TEST(CompressorTest, DucksASignalByAnotherNodesLevel) {
  // A steady 0.5 ducked by a detector that sounds over frames 300 to 799.
  std::vector<StereoPair> detector(2000, Pair(0.0));
  for (int f = 300; f < 800; ++f) detector[f] = Pair(f % 2 ? -0.5 : 0.5);
  Settings s;
  s.threshold = 0.75 - 30 / 128.0;
  s.slope = -1.0;
  s.attack = 0.001;
  s.release = 0.01;
  std::vector<StereoPair> out = RunCompressor({Pair(0.5)}, detector, s, 2000);
  // env starts at 0, the level of full scale, and releases from there.
  EXPECT_LT(out[0].Left(), 0.1);
  // The signal itself is above the threshold but only the detector counts.
  for (int f = 100; f < 300; ++f) ASSERT_EQ(out[f].Left(), 0.5) << f;
  const double ducked = 0.5 * std::exp2((1.0 / 64 - 1) * (Level(0.5) + 30) / 6);
  EXPECT_NEAR(out[700].Left(), ducked, 1e-4 * ducked);
  EXPECT_LT(out[800].Left(), 0.1);  // the release takes a while
  EXPECT_EQ(out[1999].Left(), 0.5);
}

TEST(CompressorTest, LanesAreIndependent) {
  std::vector<StereoPair> detector;
  for (int f = 0; f < 500; ++f) detector.push_back(StereoPair::Lanes(f % 2 ? -0.5 : 0.5, 0.0));
  Settings s;
  s.threshold = 0.75 - 30 / 128.0;
  s.slope = -1.0;
  std::vector<StereoPair> out = RunCompressor({Pair(0.5)}, detector, s, 500);
  for (int f = 0; f < 500; ++f) ASSERT_EQ(out[f].Right(), 0.5) << f;
  EXPECT_LT(out[499].Left(), 0.05);
}

TEST(CompressorTest, BeforeTheFirstTickLoudSamplesAreScaledToFullScale) {
  // Started at frame 3: until frame 16, T and R are 0, so a detector sample
  // below full scale passes and a louder one is brought to about 1.
  Settings s;
  s.threshold = 0.75 - 24 / 128.0;
  s.slope = -1.0;
  std::vector<StereoPair> out = RunCompressor({StereoPair::Lanes(0.5, 2.0)}, {}, s, 20, 3);
  for (int f = 3; f < 16; ++f) {
    EXPECT_EQ(out[f - 3].Left(), 0.5) << f;
    EXPECT_NEAR(out[f - 3].Right(), 2.0 / (2.0 + kTinyLevel), 2e-5) << f;
  }
  // From the tick on the threshold is -24 and the slope 1/64.
  EXPECT_NEAR(out[16 - 3].Left(), 0.5 * std::exp2((1.0 / 64 - 1) * (Level(0.5) + 24) / 6), 1e-5);
}

}  // namespace
}  // namespace corvanelle
