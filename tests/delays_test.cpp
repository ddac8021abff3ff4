// The three delays: where a ramp or an impulse comes out, the limits of the
// delay time, the echo controls, the frames before the first ControlTick and
// inputs that are not numbers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "nodes/delays.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::Stepper;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint16_t kSamples = kTimeInFrames;  // the time input in samples

const DelayState& State(Node* node) { return StateOf<DelayState>(node); }

// f + 1 on frame f.
Ref Ramp(SongBuilder& b) {
  Ref ramp = b.Node(kAdd, {Ref{}, b.Const(1.0)});
  b.SetInput(ramp, 0, ramp);
  return ramp;
}

// 0 before frame t, 1 from frame t on.
Ref Step(SongBuilder& b, Ref ramp, int t) {
  Ref centred = b.Node(kSubtract, {ramp, b.Const(t + 0.5)});
  return b.Node(kAdd, {b.Node(kClip, {centred, b.Const(0.5)}), b.Const(0.5)});
}

// 1 on frame t only, scaled per lane.
Ref Impulse(SongBuilder& b, int t, double left = 1.0, double right = 1.0) {
  Ref ramp = Ramp(b);
  Ref pulse = b.Node(kSubtract, {Step(b, ramp, t), Step(b, ramp, t + 1)});
  return b.Node(kMultiply, {pulse, b.Const(left, right)});
}

// A delay of `type` on `signal`; a FeedbackDelay gets the remaining inputs.
Ref DelayOf(SongBuilder& b, uint32_t type, Ref signal, Ref time, uint16_t word, double feedback = 0.0,
            double damping = 0.0, double mix = 1.0) {
  if (type == kFeedbackDelay)
    return b.Node(type, {signal, time, b.Const(feedback), b.Const(damping), b.Const(mix)}, {word});
  return b.Node(type, {signal, time}, {word});
}

const char* Name(uint32_t type) { return NodeTypeName(type); }

TEST(DelaysTest, RampComesOutDMinusOneSamplesLate) {
  struct Case {
    uint32_t type;
    uint16_t word;
    double time, late, tolerance;
  } cases[] = {
      {kDelay, kSamples, 10.25, 9.25, 0},
      {kDelay, kSamples, 0.0, 3.0, 0},  // raised to 4 samples
      {kDelay, kSamples, -7.0, 3.0, 0},
      {kDelay, kSamples, 4.5, 3.5, 0},
      {kDelay, 15, 30.0, 29.0, 0},
      {kDelay, 0x7F4, 20.0, 19.0, 0},  // bits above the time mode are ignored
      {kDelay, 1, 0.5, 819.0, 0},      // 1640 samples per unit
      {kDelay, 2, 0.25, 1410.19921875, 0},
      {kDelay, 3, 0.0009765625, 85.1328125, 0},  // 88200 samples per unit
      {kDelay, 0, 0.0, 825.875, 0},              // 1/32 beat at tempo 100
      {kDelay, 0, -1.0, 825.875, 0},
      {kDelay, 0, 0.375, 13229.0, 0},  // half a beat
      {kAllpassDelay, kSamples, 10.0, 9.0, 0},
      {kAllpassDelay, kSamples, 0.0, 3.0, 0},
      {kAllpassDelay, kSamples, 10.25, 9.25, 1e-9},  // f = 1.25
      {kAllpassDelay, kSamples, 20.75, 19.75, 1e-9},  // f = 0.75
      {kAllpassDelay, kSamples, 7.5, 6.5, 1e-9},   // f = 0.5
      {kAllpassDelay, 1, 0.5, 819.0, 0},
      {kFeedbackDelay, kSamples, 10.5, 9.5, 1e-9},
      {kFeedbackDelay, kSamples, 33.0, 32.0, 0},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref delay = DelayOf(b, c.type, Ramp(b), b.Const(c.time), c.word);
    int frames = int(c.late) + 200;
    std::vector<StereoPair> out = test::Run(b, delay, frames);
    // Silence until the ramp arrives (the allpass types read up to 1.5 frames
    // ahead); the allpass settles within a few dozen frames.
    for (int f = 0; f + 2 < c.late; ++f) ASSERT_EQ(out[f].Left(), 0.0) << Name(c.type) << " " << c.time << " frame " << f;
    for (int f = int(c.late) + 64; f < frames; ++f) {
      double expected = (f + 1) - c.late;
      ASSERT_NEAR(out[f].Left(), expected, c.tolerance) << Name(c.type) << " " << c.time << " frame " << f;
      ASSERT_NEAR(out[f].Right(), expected, c.tolerance) << Name(c.type) << " " << c.time << " frame " << f;
    }
  }
}

TEST(DelaysTest, LongTimesAreCutToTheLine) {
  struct Case {
    uint32_t type;
    uint16_t word;
    double time;
  } cases[] = {
      {kDelay, 0, 1.0},  // 7 beats, 185,220 frames
      {kDelay, 0, 3.0},
      {kDelay, 3, 2.0},
      {kDelay, 1, 1e30},
      {kAllpassDelay, 3, 2.0},
      {kAllpassDelay, kSamples, kInf},
      {kFeedbackDelay, 0, 1.0},
  };
  constexpr int kLate = 176398;
  for (const Case& c : cases) {
    SongBuilder b;
    Ref delay = DelayOf(b, c.type, Ramp(b), b.Const(c.time), c.word);
    std::vector<StereoPair> out = test::Run(b, delay, kLate + 20);
    EXPECT_EQ(out[kLate - 1].Left(), 0.0) << Name(c.type) << " " << c.time;
    for (int k = 0; k < 20; ++k) {
      ASSERT_EQ(out[kLate + k].Left(), k + 1.0) << Name(c.type) << " " << c.time << " +" << k;
      ASSERT_EQ(out[kLate + k].Right(), k + 1.0) << Name(c.type) << " " << c.time << " +" << k;
    }
  }
}

TEST(DelaysTest, LanesHaveTheirOwnDelayAndShareTheWriteIndex) {
  for (uint32_t type : {kDelay, kAllpassDelay, kFeedbackDelay}) {
    SongBuilder b;
    Ref delay = DelayOf(b, type, Ramp(b), b.Const(10.0, 100.0), kSamples);
    constexpr int kFrames = 300;
    test::Stepper s(b, delay);
    std::vector<StereoPair> out = s.Outputs(delay, kFrames);
    for (int f = 120; f < kFrames; ++f) {
      ASSERT_EQ(out[f].Left(), f + 1.0 - 9.0) << Name(type) << " frame " << f;
      ASSERT_EQ(out[f].Right(), f + 1.0 - 99.0) << Name(type) << " frame " << f;
    }
    const StereoPair& writeIndex = State(s.NodeAt(delay)).writeIndex;
    EXPECT_EQ(writeIndex.Left(), double(kFrames)) << Name(type);
    EXPECT_EQ(writeIndex.Right(), double(kFrames)) << Name(type);
  }
}

TEST(DelaysTest, FeedbackDelayWithMixZeroPassesTheInput) {
  SongBuilder b;
  Ref signal = b.Node(kMultiply, {Ramp(b), b.Const(0.75, -0.375)});
  Ref delay = DelayOf(b, kFeedbackDelay, signal, b.Const(5.0), kSamples | kPingPong, 0.9, 0.25, 0.0);
  std::vector<StereoPair> out = test::Run(b, delay, 200);
  for (int f = 0; f < 200; ++f) {
    ASSERT_EQ(out[f].Left(), (f + 1) * 0.75) << f;
    ASSERT_EQ(out[f].Right(), (f + 1) * -0.375) << f;
  }
}

// Mix 1 and no damping: the output is the echo alone. An impulse on frame 0
// through a 10-sample delay returns on frames 9, 18, 27, ...
TEST(DelaysTest, FeedbackDelayEchoes) {
  constexpr double k = 0.997650146484375;
  struct Echo {
    int frame;
    double left, right;
  };
  struct Case {
    const char* what;
    uint16_t word;
    double feedback, impulseLeft, impulseRight;
    std::vector<Echo> echoes;
  } cases[] = {
      {"halving", kSamples, 0.5, 1, 1, {{9, 1, 1}, {18, 0.5, 0.5}, {27, 0.25, 0.25}, {36, 0.125, 0.125}}},
      {"no feedback", kSamples, 0.0, 1, 0.5, {{9, 1, 0.5}}},
      {"negative feedback is 0", kSamples, -0.5, 1, 1, {{9, 1, 1}}},
      {"feedback 1 is cut", kSamples, 1.0, 1, 1, {{9, 1, 1}, {18, k, k}, {27, k * k, k * k}, {36, k * k * k, k * k * k}}},
      {"feedback 7 is cut", kSamples, 7.0, 1, 1, {{9, 1, 1}, {18, k, k}, {27, k * k, k * k}, {36, k * k * k, k * k * k}}},
      {"ping-pong from the left", kSamples | kPingPong, 0.5, 1, 0,
       {{9, 0, 1}, {18, 0.5, 0}, {27, 0, 0.25}, {36, 0.125, 0}}},
      {"ping-pong from the right", kSamples | kPingPong, 0.5, 0, 1,
       {{9, 1, 0}, {18, 0, 0.5}, {27, 0.25, 0}, {36, 0, 0.125}}},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref delay = DelayOf(b, kFeedbackDelay, Impulse(b, 0, c.impulseLeft, c.impulseRight), b.Const(10.0), c.word,
                        c.feedback, 0.0, 1.0);
    test::Stepper s(b, delay);
    std::vector<StereoPair> out = s.Outputs(delay, 40);
    size_t next = 0;
    for (int f = 0; f < 40; ++f) {
      double left = 0, right = 0;
      if (next < c.echoes.size() && c.echoes[next].frame == f) {
        left = c.echoes[next].left;
        right = c.echoes[next].right;
        ++next;
      }
      EXPECT_EQ(out[f].Left(), left) << c.what << " frame " << f;
      EXPECT_EQ(out[f].Right(), right) << c.what << " frame " << f;
    }
    const StereoPair& feedback = State(s.NodeAt(delay)).feedback;
    EXPECT_EQ(feedback.Left(), std::fmin(std::fmax(c.feedback, 0.0), k)) << c.what;
  }
}

TEST(DelaysTest, FeedbackDelayWithFullDampingWritesOnlyZeros) {
  for (double damping : {1.0, 2.0, kInf}) {
    SongBuilder b;
    Ref signal = b.Node(kAdd, {Impulse(b, 3), Ramp(b)});
    Ref delay = DelayOf(b, kFeedbackDelay, signal, b.Const(6.0), kSamples, 0.5, damping, 1.0);
    test::Stepper s(b, delay);
    std::vector<StereoPair> out = s.Outputs(delay, 100);
    for (int f = 0; f < 100; ++f) {
      ASSERT_EQ(out[f].Left(), 0.0) << damping << " frame " << f;
      ASSERT_EQ(out[f].Right(), 0.0) << damping << " frame " << f;
    }
    EXPECT_EQ(State(s.NodeAt(delay)).dampState.Left(), 0.0);
  }
}

// Starting the song clock at stamp 2 leaves frames 0..14 before the first
// ControlTick (frame 15): the indices count up together from 0, the Delay
// outputs the frame about to be overwritten, the allpass types the sample read
// the frame before (silence in a fresh line), and a FeedbackDelay, whose mix
// is still 0, passes its input. From the tick on, a 10-sample delay runs
// normally.
TEST(DelaysTest, BeforeTheFirstControlTick) {
  struct Case {
    uint32_t type;
    bool passesInput;
    int firstDelayed;  // first frame with the delayed ramp
  } cases[] = {{kDelay, false, 15}, {kAllpassDelay, false, 16}, {kFeedbackDelay, true, 16}};
  for (const Case& c : cases) {
    SongBuilder b;
    Ref delay = DelayOf(b, c.type, Ramp(b), b.Const(10.0), kSamples, 0.0, 0.0, 1.0);
    b.SetRoot(kAdd, delay, b.Zero());
    Stepper s(b);
    s.engine().sampleStamp = 2;
    Node* node = s.NodeAt(delay);
    for (int f = 0; f < 15; ++f) {
      s.Frame();
      ASSERT_EQ(node->output.Left(), c.passesInput ? f + 1.0 : 0.0) << Name(c.type) << " frame " << f;
      ASSERT_EQ(State(node).writeIndex.Left(), f + 1.0);
      ASSERT_EQ(State(node).readIndex.Left(), f + 1.0);
    }
    for (int f = 15; f < 60; ++f) {
      s.Frame();
      double expected = f < c.firstDelayed ? 0.0 : f + 1.0 - 9.0;
      ASSERT_EQ(node->output.Left(), expected) << Name(c.type) << " frame " << f;
    }
  }
}

// Evaluated only on even stamps, a node never sees a ControlTick: its indices
// run past the end of the line and the accesses wrap around it. A Delay then
// outputs what it wrote one line length ago.
TEST(DelaysTest, IndicesPastTheLineWithoutATickWrapAround) {
  SongBuilder b;
  Ref delay = DelayOf(b, kDelay, Ramp(b), b.Const(10.0), kSamples);
  b.SetRoot(kAdd, delay, b.Zero());
  Stepper s(b);
  Node* node = s.NodeAt(delay);
  constexpr int kLine = int(kLineFrames);
  for (int k = 0; k < kLine + 100; ++k) {
    s.engine().sampleStamp += 1;  // stamps 2, 4, 6, ...
    s.Frame();
    ASSERT_EQ(node->output.Left(), k < kLine ? 0.0 : k - kLine + 1.0) << k;
  }
  EXPECT_EQ(State(node).writeIndex.Left(), kLine + 100.0);
}

// None of these may take an access outside the line. Afterwards the indices
// are whole frames of the line (the read index may be NaN after a NaN time).
TEST(DelaysTest, NonNumbersAndInfinitiesStayInsideTheLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {nan, kInf, -kInf, 3e38, -3e38, -0.0};
  for (uint32_t type : {kDelay, kAllpassDelay, kFeedbackDelay}) {
    for (uint16_t word : {0, 1, 2, 3, 4, 0x8F}) {
      for (int input = 0; input < (type == kFeedbackDelay ? kFeedbackDelayInputs : kDelayInputs); ++input) {
        for (double value : values) {
          SongBuilder b;
          std::vector<Ref> inputs = {Impulse(b, 2), b.Const(0.001), b.Const(0.5), b.Const(0.5), b.Const(0.5)};
          inputs.resize(type == kFeedbackDelay ? kFeedbackDelayInputs : kDelayInputs);
          inputs[input] = b.Const(value);
          Ref delay = b.Node(type, inputs, {word});
          test::Stepper s(b, delay);
          s.Frames(40);
          const DelayState& st = State(s.NodeAt(delay));
          for (const StereoPair& pair : {st.writeIndex, st.readIndex}) {
            for (double index : {pair.Left(), pair.Right()}) {
              if (std::isnan(index)) continue;
              ASSERT_TRUE(index >= 0 && index < double(kLineFrames) && index == std::floor(index))
                  << Name(type) << " word " << word << " input " << input << " = " << value << ": " << index;
            }
          }
        }
      }
    }
  }
}

// A beat-timed Delay at a tempo that is not a number gets a NaN read index;
// the next tick with a real tempo puts the read position back behind the
// write index.
TEST(DelaysTest, NanTimingRecoversAtTheNextTick) {
  SongBuilder b;
  Ref delay = DelayOf(b, kDelay, Ramp(b), b.Const(0.0), 0);
  b.SetRoot(kAdd, delay, b.Zero());
  Stepper s(b);
  Node* node = s.NodeAt(delay);
  s.engine().tempo = Pair(std::numeric_limits<double>::quiet_NaN());
  s.Frames(16);
  EXPECT_TRUE(std::isnan(State(node).readIndex.Left()));
  EXPECT_TRUE(std::isnan(node->output.Left()));
  s.engine().tempo = Pair(100.0);
  s.Frames(2000);
  // 1/32 beat at tempo 100 is 826.875 frames: the ramp comes out 825.875 late.
  EXPECT_EQ(node->output.Left(), 2016 - 825.875);
}

}  // namespace
}  // namespace corvanelle
