// The numeric kernels' stated values, computed under the rendering environment.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/kernels.h"

namespace corvanelle {
namespace {

class KernelsTest : public ::testing::Test {
 protected:
  RenderFpEnvironment environment_;
  Engine engine_;
};

TEST_F(KernelsTest, Exp2OfIntegersIsTheConstantTermTimesThePower) {
  struct Case {
    double x, expected;
  } cases[] = {{0.0, 0.9999999999708962}, {1.0, 1.9999999999417923}, {-1.0, 0.4999999999854481}, {10.0, 0.9999999999708962 * 1024}};
  for (const Case& c : cases) {
    StereoPair r = Exp2Pair(Pair(c.x));
    EXPECT_EQ(r.Left(), c.expected) << c.x;
    EXPECT_EQ(r.Right(), c.expected) << c.x;
  }
}

TEST_F(KernelsTest, Exp2SplitsNegativeValuesTowardZero) {
  // i = 0 and f = -0.5: the polynomial at -0.5 times 2^0.
  double f = -0.5;
  const double poly[] = {0.00015465324084118492, 0.001339529154378738, 0.009618039911742926, 0.05550340654008323,
                         0.24022651101404335,   0.693147200072417,    0.9999999999708962};
  StereoPair p = Pair(poly[0]) * Pair(f) + Pair(poly[1]);
  for (int k = 2; k < 7; ++k) p = p * Pair(f) + Pair(poly[k]);
  EXPECT_EQ(Exp2Pair(Pair(-0.5)).Left(), p.Left());
  EXPECT_NEAR(Exp2Pair(Pair(-0.5)).Left(), std::sqrt(0.5), 2e-5);
  // Lanes are independent.
  StereoPair two = Exp2Pair(StereoPair::Lanes(3.0, -2.0));
  EXPECT_EQ(two.Left(), 0.9999999999708962 * 8);
  EXPECT_EQ(two.Right(), 0.9999999999708962 / 4);
}

TEST_F(KernelsTest, Log2OfPowersOfTwoIsExactAndZeroGivesMinus1023) {
  EXPECT_EQ(Log2Pair(Pair(1.0)).Left(), 0.0);
  EXPECT_EQ(Log2Pair(Pair(2.0)).Left(), 1.0);
  EXPECT_EQ(Log2Pair(Pair(0.25)).Left(), -2.0);
  EXPECT_EQ(Log2Pair(Pair(0.0)).Left(), -1023.0);
  EXPECT_NEAR(Log2Pair(Pair(3.0)).Left(), std::log2(3.0), 1e-8);
}

TEST_F(KernelsTest, Log2FollowsItsDefinitionOnTheBitsForAnyExponent) {
  // e from the whole top 12 bits (the sign too), m from the mantissa with
  // exponent 0, then the polynomial: checked bit for bit across the range.
  auto reference = [](double x) {
    uint64_t b = DoubleToBits(x);
    StereoPair e = Pair(double(int64_t(b >> 52) - 1023));
    StereoPair m = Pair(BitsToDouble((b & ((uint64_t(1) << 52) - 1)) | (uint64_t(1023) << 52)));
    StereoPair s = (m - Pair(1.0)) / (m + Pair(1.0)), z = s * s;
    const double poly[] = {0.41098153827988426, 0.4021554831706453, 0.5775501462703687, 0.9617878060016665,
                           2.8853901278343983};
    StereoPair p = Pair(poly[0]) * z + Pair(poly[1]);
    for (int k = 2; k < 5; ++k) p = p * z + Pair(poly[k]);
    return (p * s + e).LeftBits();
  };
  for (double x : {1.0, 1.5, 3.0, 1e-5, 1.0000003385357559e-05, 7e-310, 1e300, 0.999, 2.0, 1e-320, -2.0, -0.0}) {
    StereoPair r = Log2Pair(StereoPair::Lanes(x, x * 3.0));
    EXPECT_EQ(r.LeftBits(), reference(x)) << x;
    EXPECT_EQ(r.RightBits(), reference(x * 3.0)) << x * 3.0;
  }
}

TEST_F(KernelsTest, SineIsExactAtZeroPeriodicAndClose) {
  EXPECT_EQ(SinePair(Pair(0.0)).Left(), 0.0);
  for (double x : {0.3, 1.0, 2.5, -1.2, 3.0, -3.1, 100.0}) {
    double s = SinePair(Pair(x)).Left();
    EXPECT_NEAR(s, std::sin(x), 0.0012) << x;
    EXPECT_NEAR(SinePair(Pair(x + kTwoPi)).Left(), s, 1e-12) << x;
  }
}

TEST_F(KernelsTest, SineInOnePeriodGivesTheSameBitsAsTheFullSine) {
  // The ends of [0, 2 pi), both sides of pi and of the reduction's steps, a
  // denormal, and a sweep through the period.
  std::vector<double> xs = {0.0, 4.9e-324, 1e-300, kPi, std::nextafter(kPi, 0.0), std::nextafter(kPi, 10.0),
                            kHalfPi, kHalfPi + kPi, std::nextafter(kTwoPi, 0.0), 6.283185307169332};
  for (int i = 0; i < 4096; ++i) xs.push_back(kTwoPi * i / 4096.0 + 1e-7 * (i % 7));
  for (double x : xs) {
    if (!(x < kTwoPi)) continue;
    StereoPair in = StereoPair::Lanes(x, std::nextafter(x, 0.0));
    StereoPair full = SinePair(in), fast = SinePairInPeriod(in);
    EXPECT_EQ(fast.LeftBits(), full.LeftBits()) << x;
    EXPECT_EQ(fast.RightBits(), full.RightBits()) << x;
  }
}

TEST_F(KernelsTest, FloorRoundsTowardMinusInfinityInTheRenderingMode) {
  struct Case {
    double x, floor;
  } cases[] = {{2.5, 2.0},          {-2.5, -3.0},        {-0.5, -1.0},         {0.25, 0.0},
               {3.0, 3.0},          {-3.0, -3.0},        {-1e-300, -1.0},      {2147483646.5, 2147483646.0},
               {-2147483648.5, -2147483649.0},           {3e9 + 0.5, 3e9},     {-1e15 - 0.5, -1e15 - 1},
               {1e300, 1e300},      {-INFINITY, -INFINITY}};
  for (const Case& c : cases) {
    StereoPair f = FloorPair(StereoPair::Lanes(c.x, -c.x));
    EXPECT_EQ(f.Left(), c.floor) << c.x;
    EXPECT_EQ(f.Right(), std::floor(-c.x)) << -c.x;
  }
  StereoPair zero = FloorPair(StereoPair::Lanes(-0.0, 0.0));
  EXPECT_TRUE(std::signbit(zero.Left()));
  EXPECT_FALSE(std::signbit(zero.Right()));
  EXPECT_TRUE(std::isnan(FloorPair(Pair(std::nan(""))).Left()));
}

TEST_F(KernelsTest, FirstRandomPairsComeFromTheTwoSeeds) {
  StereoPair r = RandomPair(engine_);
  EXPECT_EQ(r.Left(), 501611359 * kTwoPowMinus31);
  EXPECT_EQ(r.Right(), 16007 * kTwoPowMinus31);
  StereoPair second = RandomPair(engine_);
  EXPECT_EQ(second.Right(), double(int32_t(uint32_t(16007u * 16007u))) * kTwoPowMinus31);
  EXPECT_EQ(second.Left(), double(int32_t(uint32_t(501611359u * 16007u))) * kTwoPowMinus31);
}

TEST_F(KernelsTest, BeatFramesAtTempo100) {
  struct Case {
    double x, frames;
  } cases[] = {{0.0, 826.875}, {-3.0, 826.875}, {1.0, 185220.0}, {5.0, 185220.0}, {0.375, 13230.0}, {0.46875, 26460.0}};
  for (const Case& c : cases) EXPECT_EQ(BeatFrames(Pair(c.x), Pair(100.0)).Left(), c.frames) << c.x;
  // Index 1 (1/24 beat) and index 16 (4/3 beat), stored as floats.
  EXPECT_NEAR(BeatFrames(Pair(0.03125), Pair(100.0)).Left(), 26460.0 / 24, 1e-3);
  EXPECT_NEAR(BeatFrames(Pair(0.5), Pair(100.0)).Left(), 26460.0 * 4 / 3, 1e-2);
  // NaN stays inside the table.
  EXPECT_EQ(BeatFrames(Pair(std::nan("")), Pair(100.0)).Left(), 826.875);
}

TEST(FloatStoreTest, RoundsToNearestEvenWithGradualUnderflow) {
  RenderFpEnvironment environment;  // the store ignores the environment in force
  struct Case {
    double in;
    float out;
  } cases[] = {
      {1.0, 1.0f},
      {1.0 + 0x1p-24, 1.0f},                  // tie, even stays
      {1.0 + 0x1p-23 + 0x1p-24, 1.0f + 0x1p-22f},  // tie, odd rounds up
      {1.0 + 0x1p-24 + 0x1p-40, 1.0f + 0x1p-23f},  // above the tie
      {-0.1, -0.1f},
      {1e-40, 1e-40f},                        // a float denormal, not zero
      {0x1p-150, 0.0f},                       // exactly half the smallest denormal: ties to even (0)
      {0x1p-150 + 0x1p-170, 0x1p-149f},
      {1e39, INFINITY},
      {-1e39, -INFINITY},
      {3.4028235677973366e38, INFINITY},      // rounds up past the largest float
      {-0.0, -0.0f},
  };
  for (const Case& c : cases) {
    float f = DoubleToFloatNearest(c.in);
    EXPECT_EQ(std::memcmp(&f, &c.out, 4), 0) << c.in << " gave " << f;
  }
  EXPECT_TRUE(std::isnan(DoubleToFloatNearest(std::nan(""))));
}

// The block store gives DoubleToFloatNearest's bits under the render
// environment: random bit patterns, with exponents mostly where floats round
// (ties, the denormal range, overflow), and the special values.
TEST(FloatStoreTest, BlocksStoreTheBitsOfTheSingleConversion) {
  RenderFpEnvironment environment;
  std::vector<StereoPair> pairs;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 50000; ++i) {
    uint64_t bits[2];
    for (uint64_t& b : bits) {
      b = next();
      const uint64_t exponent = (b >> 52) & 0x7FF;
      // Three in four near the float range's ends or in it; a tie in one of eight.
      if ((b & 3) != 0) b = (b & ~(uint64_t(0x7FF) << 52)) | ((0x380 - 30 + exponent % 320) << 52);
      if (((b >> 2) & 7) == 0) b = (b & ~((uint64_t(1) << 29) - 1)) | (uint64_t(1) << 28);
    }
    pairs.push_back(StereoPair::FromBits(bits[0], bits[1]));
  }
  const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, std::nan(""), 0x1p-150, 0x1p-149, 3.4028235677973366e38};
  for (double special : specials)
    pairs.push_back(StereoPair::Lanes(special, -special));
  std::vector<float> out(2 * pairs.size());
  StorePairsNearest(pairs.data(), pairs.size(), out.data());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const double lanes[2] = {pairs[i].Left(), pairs[i].Right()};
    for (int lane = 0; lane < 2; ++lane) {
      const float expected = DoubleToFloatNearest(lanes[lane]);
      ASSERT_EQ(std::memcmp(&out[2 * i + lane], &expected, 4), 0)
          << "pair " << i << " lane " << lane << ": " << lanes[lane] << " gave " << out[2 * i + lane];
    }
  }
}

}  // namespace
}  // namespace corvanelle
