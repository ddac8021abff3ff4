// Event delivery: due frames, the order of tracks and events, routing by key
// range, controllers and trigger controllers.

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::Stepper;

// A voice whose output is its key value (note / 128) while it is held.
Ref KeyVoice(SongBuilder& b, double scale = 1.0) {
  Ref key = b.Node(kVoiceKeyValue, {b.Const(scale)}, {}, false);
  Ref gate = b.Node(kVoiceGate, {b.Const(1.0)}, {}, false);
  return b.Node(kVoiceOutput, {key, b.Const(1.0), gate}, {}, false);
}

TEST(SequencerTest, AnEventAtTickTIsDeliveredBeforeFrameTTimesFramesPerTick) {
  SongBuilder b;
  b.Instrument(1, KeyVoice(b));
  b.NoteOn(1, 3, 64, 100);
  Stepper s(b);
  EXPECT_EQ(s.Frames(192).Left(), 0.0);
  EXPECT_EQ(s.Frame().Left(), 0.5);
}

TEST(SequencerTest, ANoteEndingAndStartingAtOneTickStaysHeld) {
  // Note-off track first, then note-on track: the new note wins.
  SongBuilder b;
  Ref instrument = b.Instrument(1, KeyVoice(b));
  b.SetRoot(kAdd, b.Gate(1), b.Node(kAliveGate, {instrument}));
  b.NoteOn(1, 0, 60, 100);
  b.NoteOff(1, 1, 60);
  b.NoteOn(1, 1, 60, 100);
  Stepper s(b);
  s.Frames(65);
  EXPECT_EQ(s.Frames(100).Left(), 60 / 128.0 + 1.0);  // one voice, and the note is held
}

TEST(SequencerTest, TheLastInstrumentCoveringANoteTakesIt) {
  SongBuilder b;
  b.Instrument(0, KeyVoice(b, 1.0), 0, 127);
  b.Instrument(0, KeyVoice(b, 100.0), 60, 60);
  b.Instrument(0, KeyVoice(b, 10000.0), 50, 70);  // listed last: looked at first
  b.NoteOn(0, 0, 60, 100);
  b.NoteOn(0, 1, 40, 100);
  b.NoteOff(0, 1, 99);  // nobody plays it: it only wakes the gate
  Stepper s(b);
  EXPECT_EQ(s.Frame().Left(), 10000.0 * 60 / 128);
  EXPECT_EQ(s.Frames(64).Left(), 10000.0 * 60 / 128 + 40 / 128.0);
}

TEST(SequencerTest, ControllerValuesAreStoredOver128AndController0IsSigned) {
  struct Case {
    int controller, value;
    double stored;
  } cases[] = {{0, 128, 0.0}, {0, 0, -1.0}, {0, 255, 0.9921875}, {1, 10, 0.078125}, {1, 255, 1.9921875}};
  for (const Case& c : cases) {
    SongBuilder b;
    b.Controller(5, 2, c.controller, c.value);
    Stepper s(b);
    s.Frames(129);
    StereoPair v = s.engine().controllerTable[5 * 128 + c.controller];
    EXPECT_EQ(v.Left(), c.stored) << c.controller << " " << c.value;
    EXPECT_EQ(v.Right(), c.stored);
  }
}

TEST(SequencerTest, TriggerControllersPlayNotes60To75) {
  SongBuilder b;
  Ref velocity = b.Node(kVoiceVelocity, {b.Const(1.0)}, {}, false);
  Ref key = b.Node(kVoiceKeyValue, {b.Const(1000.0)}, {}, false);
  Ref gate = b.Node(kVoiceGate, {b.Const(1.0)}, {}, false);
  b.Instrument(2, b.Node(kVoiceOutput, {b.Node(kAdd, {key, velocity}, {}, false), b.Const(1.0), gate}, {}, false));
  b.Controller(2, 0, 112, 100);  // note-on 60 at velocity 100
  b.Controller(2, 1, 112, 90);   // note-off 60, note-on 60 at velocity 90
  b.Controller(2, 2, 112, 0);    // note-off 60 only
  Stepper s(b);
  const double note60 = 1000.0 * 60 / 128;
  EXPECT_EQ(s.Frame().Left(), note60 + 100 / 128.0);
  // The retrigger releases the old voice (heard one last frame) and starts a new one.
  EXPECT_EQ(s.Frames(64).Left(), (note60 + 100 / 128.0) + (note60 + 90 / 128.0));
  EXPECT_EQ(s.Frame().Left(), note60 + 90 / 128.0);
  EXPECT_EQ(s.engine().controllerTable[2 * 128 + 112].Left(), 90 / 128.0);
  s.Frames(62);
  EXPECT_EQ(s.Frame().Left(), note60 + 90 / 128.0);  // released: its last frame
  EXPECT_EQ(s.Frame().Left(), 0.0);
  EXPECT_EQ(s.sequencer().TriggerValue(2, 0), 0u);
}

TEST(SequencerTest, TracksAreDeliveredInStreamOrderAndATrackInStoredOrder) {
  // An explicit note-on track before the note-off track of the same tick:
  // the note ends up released. A track with decreasing ticks delivers each
  // event once it and every event stored before it are due.
  SongBuilder b;
  b.Instrument(1, KeyVoice(b));
  b.Track(1, 1, 0, {{0, 60, 100}, {2, 62, 100}, {1, 64, 100}});
  b.Track(0, 1, 0, {{2, 60, 0}});
  b.Track(0, 1, 0, {});  // an empty track costs its header only
  Stepper s(b);
  EXPECT_EQ(s.Frame().Left(), 60 / 128.0);
  EXPECT_EQ(s.Frames(64).Left(), 60 / 128.0);  // 64 waits behind 62
  EXPECT_EQ(s.Frames(64).Left(), 60 / 128.0 + 62 / 128.0 + 64 / 128.0);  // 60 released this frame
  EXPECT_EQ(s.Frame().Left(), 62 / 128.0 + 64 / 128.0);
}

}  // namespace
}  // namespace corvanelle
