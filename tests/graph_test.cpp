// Building the graph: constants, shared and per-voice instantiation, feedback
// loops, the stamp rule, ControlTicks and release.

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::Stepper;

TEST(GraphTest, ConstantsCarryTheirFloatsIntoTheLanes) {
  SongBuilder b;
  Ref mono = b.Const(0.1);
  Ref stereo = b.Const(1.0, 0.2578125);
  b.SetRoot(kAdd, mono, stereo);
  Stepper s(b);
  Node* m = s.NodeAt(mono);
  Node* st = s.NodeAt(stereo);
  EXPECT_EQ(m->output.Left(), double(0.1f));
  EXPECT_EQ(m->output.Right(), double(0.1f));
  EXPECT_EQ(m->inputCount, 1);
  EXPECT_EQ(st->output.Left(), 1.0);
  EXPECT_EQ(st->output.Right(), 0.2578125);
  EXPECT_EQ(st->inputCount, 2);
  EXPECT_EQ(st->type, uint32_t(kConstant));
  EXPECT_EQ(st->shared, 1u);
  EXPECT_EQ(s.Frame().Right(), double(0.1f) + 0.2578125);
}

TEST(GraphTest, FeedbackLoopReadsThePreviousFrameAndNodesComputeOncePerFrame) {
  SongBuilder b;
  Ref counter = b.Node(kAdd, {Ref{}, b.Const(1.0)});
  b.SetInput(counter, 0, counter);  // counts frames through its own output
  b.SetRoot(kAdd, counter, counter);
  Stepper s(b);
  EXPECT_EQ(s.Frame().Left(), 2.0);  // two consumers, one computation
  EXPECT_EQ(s.Frame().Left(), 4.0);
  EXPECT_EQ(s.Frames(10).Left(), 24.0);
}

// A voice that sounds while its note is held: its output is `signal`.
Ref HeldVoice(SongBuilder& b, Ref signal) {
  Ref gate = b.Node(kVoiceGate, {b.Const(1.0)}, {}, false);
  return b.Node(kVoiceOutput, {signal, b.Const(1.0), gate}, {}, false);
}

TEST(GraphTest, PerVoiceNodesAreCreatedOncePerVoiceAndSharedOnesOnce) {
  SongBuilder b;
  Ref sharedOnlyForVoices = b.Node(kAdd, {b.Const(0.5), b.Const(0.25)});
  Ref key = b.Node(kVoiceKeyValue, {b.Const(1.0)}, {}, false);
  Ref twice = b.Node(kAdd, {key, key}, {}, false);
  Ref mix = b.Node(kAdd, {twice, sharedOnlyForVoices}, {}, false);
  b.Instrument(1, HeldVoice(b, mix));
  b.NoteOn(1, 0, 64, 100);
  b.NoteOn(1, 1, 32, 100);
  Stepper s(b);
  EXPECT_EQ(s.NodeAt(sharedOnlyForVoices), nullptr);  // nothing asked for it yet
  s.Frame();
  Node* firstMix = s.NodeAt(mix);
  Node* shared = s.NodeAt(sharedOnlyForVoices);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(firstMix->inputs[1], shared);
  Node* firstTwice = firstMix->inputs[0];
  EXPECT_EQ(firstTwice->inputs[0], firstTwice->inputs[1]);  // one node for both paths
  s.Frames(64);
  Node* secondMix = s.NodeAt(mix);
  EXPECT_NE(secondMix, firstMix);
  EXPECT_NE(secondMix->inputs[0], firstTwice);
  EXPECT_EQ(secondMix->inputs[1], shared);  // later voices link to the same shared node
  // Both voices sound: 2 x 64/128 + 0.75 and 2 x 32/128 + 0.75.
  EXPECT_EQ(s.Frame().Left(), 1.0 + 0.75 + 0.5 + 0.75);
}

TEST(GraphTest, APerVoiceNodeNamingItselfLinksToItself) {
  SongBuilder b;
  Ref self = b.Node(kAdd, {Ref{}, b.Const(1.0)}, {}, false);
  b.SetInput(self, 0, self);
  b.Instrument(1, HeldVoice(b, self));
  b.NoteOn(1, 0, 60, 100);
  Stepper s(b);
  EXPECT_EQ(s.Frame().Left(), 1.0);
  EXPECT_EQ(s.NodeAt(self)->inputs[0], s.NodeAt(self));
  EXPECT_EQ(s.Frame().Left(), 2.0);
}

TEST(GraphTest, ReleasedVoicesMarkTheirNodesAndLeaveSharedOnesAlone) {
  SongBuilder b;
  Ref shared = b.Node(kAdd, {b.Const(0.5), b.Const(0.25)});
  Ref key = b.Node(kVoiceKeyValue, {b.Const(1.0)}, {}, false);
  Ref sum = b.Node(kAdd, {key, shared}, {}, false);
  Ref voice = HeldVoice(b, sum);
  Ref instrument = b.Instrument(1, voice);
  b.NoteOn(1, 0, 64, 100);
  b.NoteOff(1, 1, 64);
  Stepper s(b);
  s.Frames(64);
  Node* voiceRoot = s.NodeAt(voice);
  Node* sumNode = s.NodeAt(sum);
  Node* sharedNode = s.NodeAt(shared);
  // The Instrument's own reference to its voice root is a per-voice word: null.
  EXPECT_EQ(s.NodeAt(instrument)->inputs[0], nullptr);
  s.Frame();  // the note-off drops the gate: the voice ends after this frame
  EXPECT_EQ(voiceRoot->inputCount, -1);
  EXPECT_EQ(voiceRoot->shared, 1u);
  EXPECT_EQ(sumNode->inputCount, -1);
  EXPECT_EQ(sharedNode->shared, 1u);
  EXPECT_EQ(sharedNode->inputCount, 2);  // untouched
  EXPECT_EQ(s.Frame().Left(), 0.0);
}

TEST(GraphTest, VoicesStartOnControlTicksOnly) {
  // With 8-frame blocks, an event at tick 1 is delivered before frame 8, but
  // the Instrument takes it up on the next ControlTick, frame 16.
  SongBuilder b;
  b.Instrument(1, HeldVoice(b, b.Const(0.5)));
  b.NoteOn(1, 1, 60, 100);
  Stepper s(b, 1 << 12, 8);
  for (int f = 0; f < 16; ++f) EXPECT_EQ(s.Frame().Left(), 0.0) << f;
  EXPECT_EQ(s.Frame().Left(), 0.5);
}

}  // namespace
}  // namespace corvanelle
