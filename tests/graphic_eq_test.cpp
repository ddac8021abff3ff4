// The graphic equaliser against its band table, its response at the band
// centres, its gain law and its silence before the first ControlTick.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "tests/test_support.h"

namespace corvanelle {
namespace {

// The band table in decimal, highest band first: (c0, c1, c2), each the
// shortest decimal of the stored single-precision value.
constexpr float kBandTable[10][3] = {
    {0.24198103f, 0.37900925f, -0.8084507f},   {0.4485836f, 0.2757082f, 0.605175f},
    {0.66840553f, 0.16579723f, 1.4047184f},    {0.81751347f, 0.09124315f, 1.7442226f},
    {0.90416336f, 0.04791844f, 1.8848686f},    {0.9508743f, 0.024562567f, 1.9459267f},
    {0.9751282f, 0.012435943f, 1.973875f},     {0.98748493f, 0.006257117f, 1.9871693f},
    {0.9937725f, 0.0031133816f, 1.9936943f},   {0.9968815f, 0.0015591215f, 1.9968624f},
};

constexpr double kFeed = 1234.5;

// A GraphicEq fed by the test, gain input k (1..10) set to gains[k - 1].
std::vector<StereoPair> RunEq(const std::vector<StereoPair>& signal, const std::vector<double>& gains,
                              int firstFrame = 0) {
  SongBuilder b;
  Ref source = b.Const(kFeed);
  std::vector<Ref> inputs = {source};
  for (double g : gains) inputs.push_back(b.Const(g));
  Ref node = b.Node(kGraphicEq, inputs);
  return test::RunDriven(b, node, {{source, signal}}, int(signal.size()), firstFrame);
}

std::vector<StereoPair> Sine(int frames, double hz, double amplitude) {
  std::vector<StereoPair> out;
  for (int f = 0; f < frames; ++f) out.push_back(Pair(amplitude * std::sin(2 * M_PI * hz * f / kFrameRate)));
  return out;
}

// Amplitude of the sinusoid at `hz` in the left lane of `y` from `from` on,
// by a least-squares fit of a sine and a cosine.
double AmplitudeAt(const std::vector<StereoPair>& y, double hz, size_t from) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t f = from; f < y.size(); ++f) {
    double s = std::sin(2 * M_PI * hz * double(f) / kFrameRate), c = std::cos(2 * M_PI * hz * double(f) / kFrameRate);
    ss += s * s, cc += c * c, sc += s * c, ys += y[f].Left() * s, yc += y[f].Left() * c;
  }
  double det = ss * cc - sc * sc;
  double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  return std::hypot(a, b);
}

double CentreHz(int row) {
  double c0 = kBandTable[row][0], c2 = kBandTable[row][2];
  return std::acos(c2 / (1 + c0)) * kFrameRate / (2 * M_PI);
}

// Response of row b's band-pass c1 (1 - z^-2) / (1 - c2 z^-1 + c0 z^-2).
std::complex<double> BandResponse(int row, double hz) {
  std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / kFrameRate);
  double c0 = kBandTable[row][0], c1 = kBandTable[row][1], c2 = kBandTable[row][2];
  return c1 * (1.0 - z1 * z1) / (1.0 - c2 * z1 + c0 * z1 * z1);
}

TEST(GraphicEqTest, FollowsTheBandTableWithRowBWeightedByInputTenMinusB) {
  // Every band gets a different gain, so a row paired with the wrong input or
  // a coefficient off by one unit in the last place changes the output.
  std::vector<double> levels;
  for (int k = 1; k <= 10; ++k) levels.push_back(0.75 - k / 128.0);
  const int frames = 300;
  std::vector<StereoPair> signal = test::TestNoise(frames, 7);
  std::vector<StereoPair> out = RunEq(signal, levels);

  RenderFpEnvironment environment;
  StereoPair gain[10];
  for (int k = 1; k <= 10; ++k) gain[k - 1] = Exp2Pair((Pair(levels[k - 1]) - Pair(0.75)) * Pair(128.0) / Pair(6.0));
  StereoPair x1[10], x2[10], y1[10], y2[10];
  for (int f = 0; f < frames; ++f) {
    StereoPair x = signal[f] * Pair(0.75), sum;
    for (int b = 0; b < 10; ++b) {
      StereoPair y = (Pair(kBandTable[b][1]) * (x - x2[b]) + Pair(kBandTable[b][2]) * y1[b]) - Pair(kBandTable[b][0]) * y2[b];
      x2[b] = x1[b], x1[b] = x, y2[b] = y1[b], y1[b] = y;
      sum = gain[10 - b - 1] * y + sum;
    }
    ASSERT_EQ(out[f].LeftBits(), sum.LeftBits()) << "frame " << f;
    ASSERT_EQ(out[f].RightBits(), sum.RightBits()) << "frame " << f;
  }
}

TEST(GraphicEqTest, BlocksAConstantInput) {
  std::vector<StereoPair> longer = RunEq(std::vector<StereoPair>(20000, StereoPair::Lanes(0.5, -1.0)),
                                         std::vector<double>(10, 0.75));
  EXPECT_GT(std::fabs(longer[100].Left()), 1e-3);  // the step does pass at first
  EXPECT_LT(std::fabs(longer.back().Left()), 1e-9);
  EXPECT_LT(std::fabs(longer.back().Right()), 1e-9);
}

TEST(GraphicEqTest, PassesThreeQuartersAtABandCentre) {
  for (int row = 0; row < 10; ++row) {
    const double hz = CentreHz(row);
    const int frames = row >= 8 ? 16000 : 6000;
    std::vector<StereoPair> signal = Sine(frames, hz, 1.0);
    // That band alone (the others at 2^-16).
    std::vector<double> alone(10, 0.0);
    alone[9 - row] = 0.75;
    EXPECT_NEAR(AmplitudeAt(RunEq(signal, alone), hz, frames - 4000), 0.75, 0.002) << "row " << row;
    // All bands at unity: 0.75 times the sum of every band's response, so the
    // neighbours' skirts add to the centre band's 0.75.
    std::complex<double> sum = 0;
    for (int b = 0; b < 10; ++b) sum += BandResponse(b, hz);
    double measured = AmplitudeAt(RunEq(signal, std::vector<double>(10, 0.75)), hz, frames - 4000);
    EXPECT_NEAR(measured, 0.75 * std::abs(sum), 0.002) << "row " << row;
    EXPECT_GT(measured, 0.75) << "row " << row;
  }
}

TEST(GraphicEqTest, GainZeroScalesByTwoToTheMinusSixteen) {
  std::vector<StereoPair> signal = test::TestNoise(500, 11);
  std::vector<StereoPair> unity = RunEq(signal, std::vector<double>(10, 0.75));
  std::vector<StereoPair> zero = RunEq(signal, std::vector<double>(10, 0.0));
  for (size_t f = 0; f < signal.size(); ++f) {
    ASSERT_EQ(zero[f].Left(), unity[f].Left() * 0x1p-16) << f;
    ASSERT_EQ(zero[f].Right(), unity[f].Right() * 0x1p-16) << f;
  }
}

TEST(GraphicEqTest, SilentUntilTheFirstControlTickWhileTheBandsFollowTheInput) {
  // A node started at frame 5 against one started at frame 0 on the same
  // signal (silent over frames 0 to 4): exactly 0 until frame 16, identical
  // from then on.
  std::vector<StereoPair> signal = test::TestNoise(100, 3);
  for (int f = 0; f < 5; ++f) signal[f] = StereoPair();
  std::vector<double> unity(10, 0.75);
  std::vector<StereoPair> fromStart = RunEq(signal, unity);
  std::vector<StereoPair> late = RunEq(std::vector<StereoPair>(signal.begin() + 5, signal.end()), unity, 5);
  for (int f = 5; f < 16; ++f) {
    EXPECT_EQ(late[f - 5].Left(), 0.0) << f;
    EXPECT_EQ(late[f - 5].Right(), 0.0) << f;
  }
  EXPECT_NE(fromStart[10].Left(), 0.0);
  for (int f = 16; f < 100; ++f) {
    ASSERT_EQ(late[f - 5].LeftBits(), fromStart[f].LeftBits()) << f;
    ASSERT_EQ(late[f - 5].RightBits(), fromStart[f].RightBits()) << f;
  }
}

}  // namespace
}  // namespace corvanelle
