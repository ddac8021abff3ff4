// The Noise node: one white draw per frame, the pink filter, the bounded
// random walk with its retries, and the white-pink-brown mix.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "nodes/noise.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::Stepper;

// The engine's generator, written out independently: two multiplicative
// congruential lanes, the left output from the second seed.
struct Generator {
  int64_t state[2] = {1, 31337};
  int draws = 0;
  void Next(double out[2]) {
    for (int64_t& s : state) s = int64_t(int32_t(uint32_t(s))) * 16007;
    out[0] = double(int32_t(uint32_t(state[1]))) * 4.656612873077393e-10;
    out[1] = double(int32_t(uint32_t(state[0]))) * 4.656612873077393e-10;
    ++draws;
  }
};

// The colouring as stated, one frame at a time, in plain doubles.
struct NoiseModel {
  Generator rng;
  double b0[2] = {}, b1[2] = {}, b2[2] = {}, brown[2] = {};
  double white[2], pink[2];
  int retries = 0;
  int clamps = 0;

  void Frame(bool bypass) {
    rng.Next(white);
    if (bypass) return;
    for (int l = 0; l < 2; ++l) {
      double w = white[l];
      b0[l] = b0[l] * 0.997650146484375 + w * 0.09904599189758301;
      b1[l] = w * 0.29651640355587006 + 0.9629998207092285 * b1[l];
      b2[l] = b2[l] * 0.570000171661377 + w * 1.0526914596557617;
      double p = (b1[l] + b0[l] + b2[l] + w * 0.1847999095916748) * 0.19999992847442627;
      if (p > 1.0 || p < -1.0) ++clamps;
      pink[l] = std::fmax(-1.0, std::fmin(p, 1.0));
    }
    double step[2] = {0.0625 * white[0], 0.0625 * white[1]};
    for (int l = 0; l < 2; ++l) brown[l] += step[l];
    while (std::fabs(brown[0]) > 1.0 || std::fabs(brown[1]) > 1.0) {
      ++retries;
      bool out[2] = {std::fabs(brown[0]) > 1.0, std::fabs(brown[1]) > 1.0};
      double r[2];
      for (int l = 0; l < 2; ++l)
        if (out[l]) brown[l] -= step[l];
      rng.Next(r);
      for (int l = 0; l < 2; ++l) {
        step[l] = 0.0625 * r[l];
        if (out[l]) brown[l] += step[l];
      }
    }
  }
};

bool IsPlusZero(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, 8);
  return bits == 0;
}

TEST(NoiseTest, ColourPlusZeroDrawsOnePairPerFrameAndFreezesTheColouring) {
  struct Case {
    const char* name;
    double left, right;  // colour
    bool frozen;
  } cases[] = {
      {"+0.0 in both lanes", 0.0, 0.0, true},
      {"-0.0 is not zero", -0.0, -0.0, false},
      {"+0.0 in one lane only", 0.0, 0.5, false},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref noise = b.Node(kNoise, {b.Const(c.left, c.right), b.Const(0.5)});
    b.SetRoot(kAdd, noise, b.Zero());
    Stepper s(b);
    NoiseModel model;
    for (int f = 0; f < 3000; ++f) {
      s.Frame();
      model.Frame(c.frozen);
      StereoPair out = s.NodeAt(noise)->output;
      // Where the colour is zero or -0.0 the mix gives the white draw itself.
      ASSERT_EQ(out.Left(), model.white[0] * 0.5) << c.name << " frame " << f;
      if (c.right == 0.0) {
        ASSERT_EQ(out.Right(), model.white[1] * 0.5) << c.name << " frame " << f;
      }
    }
    const auto& st = StateOf<NoiseState>(s.NodeAt(noise));
    EXPECT_EQ(IsPlusZero(st.pinkB0.Left()) && IsPlusZero(st.brownLevel.Left()), c.frozen) << c.name;
    if (c.frozen) {
      EXPECT_EQ(model.rng.draws, 3000);
    }
    // The engine's generator is where the model's is: no draw more, no draw less.
    StereoPair next = RandomPair(s.engine());
    double expected[2];
    model.rng.Next(expected);
    EXPECT_EQ(next.Left(), expected[0]) << c.name;
    EXPECT_EQ(next.Right(), expected[1]) << c.name;
  }
}

TEST(NoiseTest, ColourMixesWhitePinkAndBrown) {
  struct Case {
    double colour;
    double whiteWeight, pinkWeight, brownWeight;
  } cases[] = {
      {0.5, 0.0, 1.0, 0.0},      // pure pink
      {1.0, 0.0, 0.0, 1.0},      // pure brown
      {0.25, 0.5, 0.5, 0.0},     // halfway from white to pink
      {0.75, 0.0, 0.5, 0.5},     // halfway from pink to brown
      {1.5, 0.0, -1.0, 2.0},     // beyond brown
      {-0.5, 2.0, -1.0, 0.0},    // beyond white
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref noise = b.Node(kNoise, {b.Const(c.colour), b.Const(2.0)});
    b.SetRoot(kAdd, noise, b.Zero());
    Stepper s(b);
    NoiseModel model;
    for (int f = 0; f < 20000; ++f) {
      s.Frame();
      model.Frame(false);
      StereoPair out = s.NodeAt(noise)->output;
      double got[2] = {out.Left(), out.Right()};
      for (int l = 0; l < 2; ++l) {
        double expected =
            2.0 * (c.whiteWeight * model.white[l] + c.pinkWeight * model.pink[l] + c.brownWeight * model.brown[l]);
        ASSERT_NEAR(got[l], expected, 2e-14) << "colour " << c.colour << " frame " << f << " lane " << l;
      }
    }
    // The run went through the walk's retries and the pink limiter.
    EXPECT_GT(model.retries, 0);
    EXPECT_GT(model.clamps, 0);
    const auto& st = StateOf<NoiseState>(s.NodeAt(noise));
    // The filter and the walk ran exactly as written, draw for draw.
    const StereoPair got[] = {st.pinkB0, st.pinkB1, st.pinkB2, st.brownLevel};
    const double* want[] = {model.b0, model.b1, model.b2, model.brown};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i].Left(), want[i][0]) << "colour " << c.colour << " state " << i;
      EXPECT_EQ(got[i].Right(), want[i][1]) << "colour " << c.colour << " state " << i;
    }
  }
}

TEST(NoiseTest, WalkAndPinkStayWithinOne) {
  SongBuilder b;
  Ref pink = b.Node(kNoise, {b.Const(0.5), b.Const(1.0)});
  b.SetRoot(kAdd, pink, b.Zero());
  Stepper s(b);
  const auto& st = StateOf<NoiseState>(s.NodeAt(pink));
  StereoPair previous;
  double largest = 0.0;
  for (int f = 0; f < 50000; ++f) {
    s.Frame();
    StereoPair level = st.brownLevel;
    StereoPair p = s.NodeAt(pink)->output;
    for (double x : {level.Left(), level.Right()}) ASSERT_LE(std::fabs(x), 1.0) << f;
    for (double x : {p.Left(), p.Right()}) ASSERT_LE(std::fabs(x), 1.0) << f;
    StereoPair move = level - previous;
    for (double x : {move.Left(), move.Right()}) ASSERT_LE(std::fabs(x), 0.0625) << f;
    largest = std::fmax(largest, std::fabs(level.Left()));
    previous = level;
  }
  EXPECT_GT(largest, 0.99);  // the walk reached the edge
}

}  // namespace
}  // namespace corvanelle
