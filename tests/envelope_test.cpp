// The Envelope: stage lengths in frames, linear and exponential decay and
// release, voices ended by the curve, retriggering, the ControlTick-only gain
// and the one coupling between lanes.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/instrument.h"
#include "nodes/envelope.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::Stepper;

const EnvelopeState& View(Node* node) { return StateOf<EnvelopeState>(node); }

constexpr uint16_t kVoiceFlags = kAddVoiceTrigger | kAddVoiceGate;  // trigger and gate from the voice

// Steps per frame for a time input, as the stage lengths are defined.
double RateOf(double t) { return 1.0 / (t * t * t * 418381.75 + 1.0); }

struct LR {
  double left, right;
  LR(double both) : left(both), right(both) {}
  LR(double l, double r) : left(l), right(r) {}
};

struct Settings {
  LR attack = 0.0, decay = 0.0, sustain = 1.0, release = 0.0;
  uint16_t flags = kVoiceFlags;
};

// One voice of note 69 starting on frame 0, its curve from a per-voice
// Envelope with constant 0 on the trigger and gate inputs, its note-off at
// `noteOffTick` (none if negative). The voice's output is the curve.
class EnvelopeVoice {
 public:
  explicit EnvelopeVoice(const Settings& st, int noteOffTick = -1) {
    auto c = [&](LR v) { return v.left == v.right ? b_.Const(v.left) : b_.Const(v.left, v.right); };
    env_ = b_.Node(kEnvelope,
                   {b_.Zero(), b_.Zero(), c(st.attack), c(st.decay), c(st.sustain), c(st.release), b_.Const(1.0)},
                   {st.flags}, false);
    Ref alive = b_.Node(kAliveGate, {env_}, {}, false);
    instrument_ = b_.Instrument(1, b_.Node(kVoiceOutput, {env_, b_.Const(1.0), alive}, {}, false));
    b_.NoteOn(1, 0, 69, 100);
    if (noteOffTick >= 0) b_.NoteOff(1, uint32_t(noteOffTick), 69);
    stepper_ = std::make_unique<Stepper>(b_);
  }
  void Frame() { stepper_->Frame(); }
  // Only while the voice lives (its nodes are freed at the end of the block).
  const EnvelopeState& Env() const { return View(stepper_->NodeAt(env_)); }
  bool Alive() const { return !VoiceRoots(stepper_->NodeAt(instrument_)).empty(); }
  // Renders until the voice is freed; returns the number of frames it sounded.
  int FramesUntilFreed(int limit) {
    int frames = 0;
    while (frames < limit) {
      Frame();
      ++frames;
      if (!Alive()) break;
    }
    return frames;
  }

 private:
  SongBuilder b_;
  Ref env_, instrument_;
  std::unique_ptr<Stepper> stepper_;
};

TEST(EnvelopeTest, AttackLastsTheCubeOfItsTimeScaledFrames) {
  struct Case {
    double attack;
    int frames;  // from the trigger frame to the frame the level reaches 1.0, both counted
  } cases[] = {{0.0, 1}, {-0.5, 1}, {0.25, 6539}, {0.5, 52299}, {1.0, 418383}};
  for (const Case& c : cases) {
    EnvelopeVoice v({.attack = c.attack});
    v.Frame();
    double r = RateOf(std::max(c.attack, 0.0));
    EXPECT_EQ(v.Env().level.Left(), std::min(r, 1.0)) << c.attack;  // the trigger frame takes the first step
    int frames = 1;
    while (v.Env().stage.Left() == kAttackStage && frames < 500000) {
      EXPECT_NEAR(v.Env().level.Left(), frames * r, 1e-9);
      v.Frame();
      ++frames;
    }
    EXPECT_EQ(frames, c.frames) << c.attack;
    EXPECT_EQ(v.Env().stage.Left(), kDecayStage) << c.attack;
    EXPECT_EQ(v.Env().level.Left(), 1.0) << c.attack;
  }
}

TEST(EnvelopeTest, DecayIsLinearOrExponentialAndEndsAtTheSustainLevel) {
  const double d = RateOf(0.25);  // 1 / 6538.21484375
  const double stepFactor = Exp2Pair(Pair(d * -10.0)).Left();
  struct Case {
    const char* name;
    uint16_t flags;
    int frame;  // frames after the trigger frame
    double expected;
    int sustainFrame;  // first frame in Sustain, counted the same way
  } cases[] = {
      {"linear: (1 - S) x r per frame", kVoiceFlags, 3000, 1.0 - 3000 * 0.5 * d, 6539},
      {"exponential: the distance falls by 1024 in 1/r frames", kVoiceFlags | kExponential, 6538,
       0.5 * std::pow(stepFactor, 6538) + 0.5, 9808},
  };
  for (const Case& c : cases) {
    EnvelopeVoice v({.decay = 0.25, .sustain = 0.5, .flags = c.flags});
    v.Frame();  // attack time 0: Decay from level 1.0 on
    ASSERT_EQ(v.Env().stage.Left(), kDecayStage) << c.name;
    int frame = 0;
    while (v.Env().stage.Left() == kDecayStage && frame < 20000) {
      v.Frame();
      ++frame;
      if (frame == c.frame) {
        EXPECT_NEAR(v.Env().level.Left(), c.expected, 1e-9) << c.name;
      }
    }
    EXPECT_EQ(frame, c.sustainFrame) << c.name;
    v.Frame();
    EXPECT_EQ(v.Env().level.Left(), 0.5) << c.name;
    EXPECT_EQ(v.Env().level.Right(), 0.5) << c.name;
  }
  // Exponential: after 1/r frames the distance to S is about 1/1024 of 1 - S.
  EXPECT_NEAR(std::pow(stepFactor, 6538), 1.0 / 1024, 1e-6);
}

TEST(EnvelopeTest, ReleaseLengthAndShapeEndTheVoice) {
  const double r = RateOf(0.25);
  struct Case {
    const char* name;
    uint16_t flags;
    int frames;  // from the note-off frame to the frame the voice goes silent, both counted
  } cases[] = {
      {"linear: 1/r frames from any level", kVoiceFlags, 6539},
      {"exponential: 1.6/r frames to 2^-16", kVoiceFlags | kExponential, 10462},
  };
  for (const Case& c : cases) {
    EnvelopeVoice v({.release = 0.25, .flags = c.flags}, /*noteOffTick=*/1);
    for (int i = 0; i < 64; ++i) v.Frame();
    ASSERT_EQ(v.Env().level.Left(), 1.0) << c.name;
    v.Frame();  // note-off frame
    EXPECT_EQ(v.Env().stage.Left(), kReleaseStage) << c.name;
    EXPECT_EQ(v.Env().rate.Left(), r) << c.name;
    double first = v.Env().level.Left();
    if (c.flags & kExponential) {
      EXPECT_EQ(first, Exp2Pair(Pair(r * -10.0)).Left()) << c.name;
    } else {
      EXPECT_EQ(first, 1.0 - r) << c.name;
    }
    EXPECT_EQ(1 + v.FramesUntilFreed(20000), c.frames) << c.name;
  }
}

TEST(EnvelopeTest, SustainZeroEndsTheVoiceWhileTheGateIsHigh) {
  struct Case {
    const char* name;
    double decay;
    uint16_t flags;
    int frames;  // frames the voice sounds, note still held
  } cases[] = {
      {"decay 0: one frame of decay", 0.0, kVoiceFlags, 2},
      {"linear decay", 0.25, kVoiceFlags, 6540},
      {"exponential decay", 0.25, kVoiceFlags | kExponential, 10463},
  };
  for (const Case& c : cases) {
    EnvelopeVoice v({.decay = c.decay, .sustain = 0.0, .flags = c.flags});
    EXPECT_EQ(v.FramesUntilFreed(20000), c.frames) << c.name;
  }
}

// A shared Envelope with constant inputs, run outside any voice.
std::vector<StereoPair> RunShared(double trigger, double gate, double attack, uint16_t flags, Ref* envOut = nullptr,
                                  int frames = 40) {
  SongBuilder b;
  Ref env = b.Node(kEnvelope,
                   {b.Const(trigger), b.Const(gate), b.Const(attack), b.Zero(), b.Const(0.5), b.Zero(), b.Const(0.75)},
                   {flags});
  if (envOut) *envOut = env;
  return test::Run(b, env, frames);
}

TEST(EnvelopeTest, TriggerHeldHighRestartsTheAttackEveryFrame) {
  const double gain = 0.75;  // taken directly without 0x80
  struct Case {
    const char* name;
    double trigger, attack;
    uint16_t flags;
    double expected;  // output in every frame
  } cases[] = {
      {"0.5 counts as high: one attack step forever", 0.5, 0.25, 0, gain * RateOf(0.25)},
      {"just below 0.5: never triggered", 0.4999, 0.25, 0, 0.0},
      {"attack 0: a steady level", 1.0, 0.0, 0, gain},
      {"attack 0 with 0x80: a level control at unity", 1.0, 0.0, kGainAsLevel, 0.9999999999708962},
  };
  for (const Case& c : cases) {
    std::vector<StereoPair> out = RunShared(c.trigger, 1.0, c.attack, c.flags);
    for (size_t f = 0; f < out.size(); ++f) {
      ASSERT_EQ(out[f].Left(), c.expected) << c.name << " frame " << f;
      ASSERT_EQ(out[f].Right(), c.expected) << c.name << " frame " << f;
    }
  }
}

TEST(EnvelopeTest, GateLowFromTheFirstFrameIsSilentAndInactive) {
  for (double trigger : {0.0, 1.0}) {
    SongBuilder b;
    Ref env = b.Node(kEnvelope,
                     {b.Const(trigger), b.Zero(), b.Zero(), b.Zero(), b.Const(0.5), b.Const(0.25), b.Const(1.0)}, {0});
    b.SetRoot(kAdd, env, b.Zero());
    Stepper s(b);
    for (int f = 0; f < 20; ++f) {
      EXPECT_EQ(s.Frame().Left(), 0.0) << trigger;
      const EnvelopeState& e = View(s.NodeAt(env));
      EXPECT_EQ(e.stage.Left(), kReleaseStage) << trigger;
      EXPECT_EQ(e.rate.Left(), 0.0) << trigger;
      EXPECT_EQ(e.level.Left(), 0.0) << trigger;
      EXPECT_FALSE(AnyBits(e.activeMask)) << trigger;
    }
  }
}

TEST(EnvelopeTest, AReleasedLaneKeepsItsLevelWhenTheGateReturnsUntilTheNextTrigger) {
  SongBuilder b;
  // Constants that only this test uses, so that their nodes can be driven.
  Ref trigger = b.Const(0.125), gate = b.Const(0.9375);
  Ref env = b.Node(kEnvelope, {trigger, gate, b.Zero(), b.Zero(), b.Const(0.5), b.Const(0.25), b.Const(1.0)}, {0});
  b.SetRoot(kAdd, env, b.Zero());
  Stepper s(b);
  auto set = [&](Ref r, double v) { s.NodeAt(r)->output = Pair(v); };
  set(trigger, 1.0);
  s.Frame();
  set(trigger, 0.0);
  EXPECT_EQ(s.Frames(2).Left(), 0.5);  // attack, decay, sustain
  set(gate, 0.0);
  s.Frames(10);
  double released = View(s.NodeAt(env)).level.Left();
  EXPECT_NEAR(released, 0.5 - 10 * 0.5 * RateOf(0.25), 1e-12);
  set(gate, 1.0);
  for (int f = 0; f < 40; ++f) EXPECT_EQ(s.Frame().Left(), released);
  EXPECT_EQ(View(s.NodeAt(env)).stage.Left(), kReleaseStage);
  set(trigger, 1.0);
  EXPECT_EQ(s.Frame().Left(), 1.0);  // attack time 0
}

TEST(EnvelopeTest, GainIsTakenOnControlTicksOnlyAndIsZeroBeforeTheFirst) {
  SongBuilder b;
  Ref ramp = b.Node(kAdd, {Ref{}, b.Const(1.0 / 256)});
  b.SetInput(ramp, 0, ramp);  // (frame + 1) / 256
  Ref env = b.Node(kEnvelope, {b.Const(1.0), b.Const(1.0), b.Zero(), b.Zero(), b.Zero(), b.Zero(), ramp},
                   {kGainAsLevel});
  b.SetRoot(kAdd, env, b.Zero());
  {
    Stepper s(b);
    for (int f = 0; f < 64; ++f) {
      double tickRamp = (f / 16 * 16 + 1) / 256.0;
      ASSERT_EQ(s.Frame().Left(), LevelToGain(Pair(tickRamp)).Left()) << f;
    }
  }
  {
    // First evaluated on frame 5: no gain until frame 16, although the level is 1.0.
    Stepper s(b);
    Node* node = s.NodeAt(env);
    for (uint32_t frame = 5; frame < 20; ++frame) {
      s.engine().sampleStamp = frame + 1;
      Evaluate(node);
      EXPECT_EQ(View(node).level.Left(), 1.0);
      EXPECT_EQ(node->output.Left(), frame < 16 ? 0.0 : LevelToGain(Pair(12 / 256.0)).Left()) << frame;
    }
  }
}

TEST(EnvelopeTest, SustainShortcutHoldsALoneSustainingLaneAndThenSetsBothLanes) {
  // Left: decay 0 reaches Sustain two frames in, a hair above S; right: a
  // long exponential decay. While only the left lane sustains, its level is
  // frozen; once both sustain, both become exactly S.
  EnvelopeVoice v({.decay = LR(0.0, 0.25), .sustain = 0.5, .flags = kVoiceFlags | kExponential});
  for (int f = 0; f < 3; ++f) v.Frame();
  ASSERT_EQ(v.Env().stage.Left(), kSustainStage);
  ASSERT_EQ(v.Env().stage.Right(), kDecayStage);
  const double frozen = v.Env().level.Left();
  EXPECT_GT(frozen, 0.5);
  EXPECT_LE(frozen, 0.5 + 1.52587890625e-05);
  int frame = 2;
  while (v.Env().stage.Right() == kDecayStage && frame < 20000) {
    v.Frame();
    ++frame;
    ASSERT_EQ(v.Env().level.Left(), frozen) << frame;
  }
  EXPECT_EQ(frame, 9808);  // the same decay as the mono exponential case
  EXPECT_GT(v.Env().level.Right(), 0.5);
  v.Frame();
  EXPECT_EQ(v.Env().level.Left(), 0.5);
  EXPECT_EQ(v.Env().level.Right(), 0.5);
  EXPECT_EQ(MaskBits(v.Env().activeMask), 3);
}

}  // namespace
}  // namespace corvanelle
