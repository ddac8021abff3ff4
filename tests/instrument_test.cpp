// The voice manager: voice starts, releases, stealing, legato and glide, the
// per-voice values, and the held-note summary.

#include <gtest/gtest.h>

#include <cmath>

#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::Stepper;

enum class Ends { kAtNoteOff, kNever };

// A voice whose output is its keyValue (note / 128), ending at its note-off or never.
Ref KeyVoice(SongBuilder& b, Ends ends = Ends::kAtNoteOff) {
  Ref key = b.Node(kVoiceKeyValue, {b.Const(1.0)}, {}, false);
  Ref activity = ends == Ends::kNever ? b.Const(1.0) : b.Node(kVoiceGate, {b.Const(1.0)}, {}, false);
  return b.Node(kVoiceOutput, {key, b.Const(1.0), activity}, {}, false);
}

// Sum of the key values of the sounding voices, in notes.
double Notes(StereoPair output) { return output.Left() * 128.0; }

TEST(InstrumentTest, NoteOnStartsAndNoteOffEndsAVoice) {
  SongBuilder b;
  b.Instrument(1, KeyVoice(b));
  b.NoteOn(1, 0, 60, 100);
  b.NoteOff(1, 2, 60);
  Stepper s(b);
  EXPECT_EQ(Notes(s.Frame()), 60);
  EXPECT_EQ(Notes(s.Frames(127)), 60);
  EXPECT_EQ(Notes(s.Frame()), 60);  // the voice's last frame
  EXPECT_EQ(Notes(s.Frame()), 0);
}

TEST(InstrumentTest, StealsTheOldestReleasedVoiceBeforeTheOldestHeldOne) {
  struct Case {
    const char* name;
    bool releaseOne;
    double expected;  // sum of sounding notes after the ninth note-on
  } cases[] = {
      {"all held: the oldest held voice (60) goes", false, 61 + 62 + 63 + 64 + 65 + 66 + 67 + 70},
      {"61 released: it goes although 60 is older", true, 60 + 62 + 63 + 64 + 65 + 66 + 67 + 70},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    b.Instrument(1, KeyVoice(b, Ends::kNever), 0, 127, {}, {}, /*limitCode=*/3);  // 8 voices
    for (int i = 0; i < 8; ++i) b.NoteOn(1, uint32_t(i), 60 + i, 100);
    if (c.releaseOne) b.NoteOff(1, 8, 61);
    b.NoteOn(1, 9, 70, 100);
    Stepper s(b);
    EXPECT_EQ(Notes(s.Frames(64 * 9)), 60 + 61 + 62 + 63 + 64 + 65 + 66 + 67) << c.name;
    EXPECT_EQ(Notes(s.Frame()), c.expected) << c.name;
  }
}

TEST(InstrumentTest, TwoNoteOnsOfOneNoteStartTwoVoicesAndOneNoteOffEndsOne) {
  SongBuilder b;
  b.Instrument(1, KeyVoice(b));
  b.NoteOn(1, 0, 60, 100);
  b.NoteOn(1, 1, 60, 100);
  b.NoteOff(1, 2, 60);
  b.NoteOff(1, 3, 72);  // no voice plays 72: dropped
  Stepper s(b);
  EXPECT_EQ(Notes(s.Frames(65)), 120);
  EXPECT_EQ(Notes(s.Frames(64)), 120);  // the released voice's last frame
  EXPECT_EQ(Notes(s.Frame()), 60);
  EXPECT_EQ(Notes(s.Frames(200)), 60);
}

TEST(InstrumentTest, VoiceValuesFollowPitchVelocityTriggerAndGate) {
  SongBuilder b;
  Ref one = b.Const(1.0);
  Ref increment = b.Node(kVoicePhaseIncrement, {one}, {}, false);
  Ref velocity = b.Node(kVoiceVelocity, {one}, {}, false);
  Ref trigger = b.Node(kVoiceTrigger, {one}, {}, false);
  Ref gate = b.Node(kVoiceGate, {one}, {}, false);
  Ref spare = b.Node(kVoiceSpare, {one}, {}, false);
  Ref sum = b.Node(kSum, {velocity, trigger, gate, spare}, {}, false);
  Ref voice = b.Node(kVoiceOutput, {b.Node(kAdd, {sum, increment}, {}, false), one, one}, {}, false);
  b.Instrument(1, voice);
  b.NoteOn(1, 0, 69, 64);
  b.NoteOff(1, 1, 69);
  Stepper s(b);
  s.Frame();
  double a440 = 440.0 * 0.9999999999708962 / kFrameRate;  // Exp2Pair(0) is a hair below 1
  EXPECT_NEAR(s.NodeAt(increment)->output.Left(), a440, 1e-12);
  EXPECT_EQ(s.NodeAt(velocity)->output.Left(), 0.5);
  EXPECT_EQ(s.NodeAt(trigger)->output.Left(), 1.0);
  EXPECT_EQ(s.NodeAt(gate)->output.Left(), 1.0);
  EXPECT_EQ(s.NodeAt(spare)->output.Left(), 0.0);
  s.Frame();
  EXPECT_EQ(s.NodeAt(trigger)->output.Left(), 0.0);  // only the first frame
  s.Frames(63);
  EXPECT_EQ(s.NodeAt(gate)->output.Left(), 0.0);
}

TEST(InstrumentTest, PitchOffsetTransposesInSemitonesOf1Over128) {
  SongBuilder b;
  Ref increment = b.Node(kVoicePhaseIncrement, {b.Const(1.0)}, {}, false);
  Ref voice = b.Node(kVoiceOutput, {increment, b.Const(1.0), b.Const(1.0)}, {}, false);
  b.Instrument(1, voice, 0, 127, b.Const(12.0 / 128));  // one octave up
  b.NoteOn(1, 0, 57, 100);
  Stepper s(b);
  EXPECT_NEAR(s.Frame().Left(), 440.0 / kFrameRate, 440.0 / kFrameRate * 3e-5);  // within Exp2Pair accuracy
}

TEST(InstrumentTest, LegatoGlidesWithoutRetriggerAndReturnsToTheHeldNote) {
  SongBuilder b;
  Ref key = b.Node(kVoiceKeyValue, {b.Const(1.0)}, {}, false);
  Ref trigger = b.Node(kVoiceTrigger, {b.Const(1000.0)}, {}, false);
  Ref gate = b.Node(kVoiceGate, {b.Const(1.0)}, {}, false);
  Ref voice = b.Node(kVoiceOutput, {b.Node(kAdd, {key, trigger}, {}, false), b.Const(1.0), gate}, {}, false);
  b.Instrument(1, voice, 0, 127, {}, b.Const(1.0));  // glide 1.0: one frame
  b.NoteOn(1, 0, 60, 100);
  b.NoteOn(1, 1, 64, 100);
  b.NoteOff(1, 2, 64);
  b.NoteOff(1, 3, 60);
  Stepper s(b);
  EXPECT_EQ(s.Frame().Left(), 1000.0 + 60 / 128.0);  // first frame: trigger
  EXPECT_EQ(s.Frames(63).Left(), 60 / 128.0);
  EXPECT_EQ(s.Frame().Left(), 60 / 128.0);  // retuned: the glide starts here
  EXPECT_EQ(s.Frame().Left(), 64 / 128.0);  // and is complete one frame later, with no trigger
  s.Frames(62);
  s.Frame();                                // 64 released while 60 is held: glide back
  EXPECT_EQ(s.Frame().Left(), 60 / 128.0);
  s.Frames(62);
  EXPECT_EQ(s.Frame().Left(), 60 / 128.0);  // last note released: the voice's last frame
  EXPECT_EQ(s.Frame().Left(), 0.0);
}

TEST(InstrumentTest, GlideLengthComesFromBeatFrames) {
  SongBuilder b;
  Ref key = b.Node(kVoiceKeyValue, {b.Const(1.0)}, {}, false);
  b.Instrument(1, b.Node(kVoiceOutput, {key, b.Const(1.0), b.Const(1.0)}, {}, false), 0, 127, {},
               b.Const(0.46875));  // one beat: 26460 frames at tempo 100
  b.NoteOn(1, 0, 60, 100);
  b.NoteOn(1, 1, 72, 100);
  Stepper s(b);
  s.Frames(64);
  s.Frames(13230);  // half-way through the glide
  EXPECT_NEAR(Notes(s.Frame()), 66.0, 1e-9);
  s.Frames(13229);
  EXPECT_NEAR(Notes(s.Frame()), 72.0, 1e-12);
}

TEST(InstrumentTest, AnyHeldFollowsHeldNotesEvenWhenTheirVoiceWasStolen) {
  SongBuilder b;
  Ref instrument = b.Instrument(1, KeyVoice(b, Ends::kNever), 0, 127, {}, {}, 3);
  Ref alive = b.Node(kAliveGate, {instrument});
  b.SetRoot(kAdd, alive, b.Gate(1));
  for (int i = 0; i < 9; ++i) b.NoteOn(1, uint32_t(i), 40 + i, 100);  // the ninth steals 40's voice
  b.NoteOff(1, 10, 40);  // its voice is gone, the note is not held any more
  for (int i = 1; i < 9; ++i) b.NoteOff(1, 11, 40 + i);
  Stepper s(b);
  s.Frames(64 * 10 + 1);
  EXPECT_EQ(s.NodeAt(alive)->output.Left(), 1.0);
  s.Frames(64);
  EXPECT_EQ(s.NodeAt(alive)->output.Left(), 0.0);
}

TEST(InstrumentTest, AConstantVoiceRootPlaysOneFrame) {
  SongBuilder b;
  b.Instrument(1, b.Const(0.25));
  b.NoteOn(1, 0, 60, 100);
  Stepper s(b);
  EXPECT_EQ(s.Frame().Left(), 0.25);
  EXPECT_EQ(s.Frame().Left(), 0.0);
}

TEST(InstrumentTest, MoreThan32NoteOnsInOneTickKeepTheFirst32) {
  SongBuilder b;
  b.Instrument(1, KeyVoice(b, Ends::kNever));
  double expected = 0;
  for (int n = 0; n < 40; ++n) {
    b.NoteOn(1, 0, 40 + n, 100);
    if (n < 32) expected += 40 + n;
  }
  Stepper s(b);
  EXPECT_EQ(Notes(s.Frame()), expected);
}

}  // namespace
}  // namespace corvanelle
