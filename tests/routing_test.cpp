// Arithmetic, mixing, lane selection, controller and voice inputs, held
// random values and the channel gates.

#include <gtest/gtest.h>

#include <cmath>

#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::Stepper;

TEST(RoutingTest, ArithmeticNodes) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<std::pair<double, double>> inputs;
    double left, right;
  } cases[] = {
      {"Multiply", kMultiply, {{0.5, -2.0}, {3.0, 0.25}}, 1.5, -0.5},
      {"Multiply (id 15)", kMultiply2, {{0.5, -2.0}, {3.0, 0.25}}, 1.5, -0.5},
      {"Add", kAdd, {{0.5, -2.0}, {3.0, 0.25}}, 3.5, -1.75},
      {"Subtract", kSubtract, {{0.5, -2.0}, {3.0, 0.25}}, -2.5, -2.25},
      {"Lerp", kLerp, {{1.0, 1.0}, {3.0, 5.0}, {0.5, 0.25}}, 2.0, 2.0},
      {"Abs", kAbs, {{-0.5, 2.0}}, 0.5, 2.0},
      {"Negate", kNegate, {{-0.5, 2.0}}, 0.5, -2.0},
      {"Clip by a negative limit", kClip, {{-3.0, 0.25}, {-0.5, -0.5}}, -0.5, 0.25},
      {"Clip", kClip, {{3.0, -0.75}, {0.5, 0.5}}, 0.5, -0.5},
      {"Sum of one input", kSum, {{0.3, 0.7}}, double(0.3f), double(0.7f)},
      {"Sum of three", kSum2, {{1.0, 2.0}, {4.0, 8.0}, {16.0, 32.0}}, 21.0, 42.0},
      {"CrossMix 0", kCrossMix, {{1.0, 0.0}, {0.0, 0.0}}, 1.0, 0.0},
      {"CrossMix 0.5", kCrossMix, {{1.0, 0.0}, {0.5, 0.5}}, 0.5, 0.5},
      {"CrossMix 1 swaps", kCrossMix, {{1.0, 0.25}, {1.0, 1.0}}, 0.25, 1.0},
      {"CrossMix clamps", kCrossMix, {{1.0, 0.25}, {-2.0, 7.0}}, 0.25, 0.25},
      // Each output lane uses the other lane's amount: left moves by 1, right by 0.
      {"CrossMix crossed amounts", kCrossMix, {{1.0, 0.25}, {0.0, 1.0}}, 0.25, 0.25},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    std::vector<Ref> inputs;
    for (auto [l, r] : c.inputs) inputs.push_back(l == r ? b.Const(l) : b.Const(l, r));
    Ref node = b.Node(c.type, inputs);
    StereoPair out = test::Run(b, node, 1)[0];
    EXPECT_EQ(out.Left(), c.left) << c.name;
    EXPECT_EQ(out.Right(), c.right) << c.name;
  }
}

TEST(RoutingTest, ChannelSelectTestsTheParameterWordAndTheWordAfterIt) {
  struct Case {
    const char* name;
    std::vector<uint16_t> params;  // the selector word, then the pool word after it
    double expected;
  } cases[] = {
      {"zero selector followed by zero: left", {0, 0}, 1.0},
      {"low word set: right", {1, 0}, 2.0},
      {"zero selector followed by another node's header: right", {0, 0x8211}, 2.0},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref select = b.Node(kChannelSelect, {b.Const(1.0, 2.0)}, c.params);
    StereoPair out = test::Run(b, select, 1)[0];
    EXPECT_EQ(out.Left(), c.expected) << c.name;
    EXPECT_EQ(out.Right(), c.expected) << c.name;
  }
}

TEST(RoutingTest, RandomHoldDrawsOnceAndKeepsTheValue) {
  SongBuilder b;
  Ref hold = b.Node(kRandomHold, {b.Const(2.0)});
  test::Stepper s(b, hold);
  std::vector<StereoPair> out = s.Outputs(hold, 3);
  EXPECT_EQ(out[0].Left(), 2.0 * 501611359 * kTwoPowMinus31);
  EXPECT_EQ(out[0].Right(), 2.0 * 16007 * kTwoPowMinus31);
  EXPECT_EQ(out[2].Left(), out[0].Left());
  EXPECT_EQ(s.engine().randomState[0], 16007u);  // exactly one draw

  // While the product is zero, every call draws again.
  SongBuilder z;
  Ref zero = z.Node(kRandomHold, {z.Const(0.0)});
  test::Stepper t(z, zero);
  t.Frames(3);
  // The state keeps the whole 64-bit product of its low 32 bits and 16007.
  uint64_t state = 1;
  for (int i = 0; i < 3; ++i) state = uint64_t(int64_t(int32_t(uint32_t(state))) * 16007);
  EXPECT_EQ(t.engine().randomState[0], state);
}

TEST(RoutingTest, ControllerInputAndAliveGate) {
  SongBuilder b;
  Ref ctl = b.Node(kControllerInput, {b.Const(2.0)}, {uint16_t(3 * 128 + 7)});
  Ref alive = b.Node(kAliveGate, {b.Node(kVoiceOutput, {b.Const(1.0), b.Const(1.0), b.Const(0.0, 5.0)})});
  b.SetRoot(kAdd, ctl, alive);
  b.Controller(3, 0, 7, 32);
  Stepper s(b);
  s.Frame();
  EXPECT_EQ(s.NodeAt(ctl)->output.Left(), 0.5);  // 32 / 128 x 2
  EXPECT_EQ(s.NodeAt(alive)->output.Left(), 0.0);
  EXPECT_EQ(s.NodeAt(alive)->output.Right(), 1.0);
}

TEST(RoutingTest, ChannelGateSleepsUntilANoteEventAndAfterSilence) {
  SongBuilder b;
  Ref counter = b.Node(kAdd, {Ref{}, b.Const(1.0)});  // counts its own evaluations
  b.SetInput(counter, 0, counter);
  b.SetGate(2, counter, b.Const(0.0));  // silent output: the follower decays
  b.NoteOff(2, 10, 60);                 // a note-off alone wakes the gate; no Instrument takes it
  Stepper s(b);
  s.Frames(640);
  EXPECT_EQ(s.NodeAt(counter)->output.Left(), 0.0);  // asleep: inputs never evaluated
  s.Frames(100);
  EXPECT_EQ(s.NodeAt(counter)->output.Left(), 100.0);
  // From 0.125 down to 1e-5 at 0.9999475 per frame: about 179,845 updates.
  s.Frames(179845 - 100 - 2);
  double before = s.NodeAt(counter)->output.Left();
  s.Frames(10);
  double after = s.NodeAt(counter)->output.Left();
  EXPECT_GT(after, before);
  EXPECT_LT(after, before + 10);  // fell asleep within those frames
  EXPECT_EQ(s.Frames(100).Left(), 0.0);
}

}  // namespace
}  // namespace corvanelle
