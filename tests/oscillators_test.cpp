// The Lfo and the UnisonOscillator: waveform values at known phases, the
// random draws, key tracking, unison detune, self-modulation and rates.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "nodes/oscillators.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::Stepper;

// The returned reference points into the node's live state, so a test can keep it across frames,
// as the Lfo test does with `v`, and see every update.
const OscillatorState& View(Node* node) { return StateOf<OscillatorState>(node); }

// Stores the voice count minus one in the unison field: Unison(1) is 0 and Unison(2) is 1 <<
// kUnisonShift.
constexpr uint16_t Unison(int voices) { return uint16_t((voices - 1) << kUnisonShift); }

// The first `count` random pairs of a freshly started engine.
std::vector<StereoPair> FirstRandomPairs(int count) {
  // A fresh engine starts its generator where a Stepper's engine starts, so these pairs are the
  // draws the node under test will take, in order.
  Engine engine;
  // Kept alive for the whole loop so every draw is made with this environment in place.
  RenderFpEnvironment environment;
  std::vector<StereoPair> r;
  for (int i = 0; i < count; ++i) r.push_back(RandomPair(engine));
  return r;
}

// A shared UnisonOscillator without key tracking; input 0 = 0.125 makes the
// phase advance by exactly 1/16 per frame.
Ref FreeOscillator(SongBuilder& b, uint16_t word, double width, double increment = 0.125, double amplitude = 1.0) {
  // Inputs in order are increment, phase, width, coarse, fine and amplitude; word carries the
  // waveform code in its low bits plus any flag bits.
  return b.Node(kUnisonOscillator,
                {b.Const(increment), b.Zero(), b.Const(width), b.Zero(), b.Zero(), b.Const(amplitude)}, {word});
}

// Each case reads frame k at fraction f = (k % 16) / 16. Frame 0 reads f = 0, so the value is
// taken before that frame's advance of 1/16.
TEST(OscillatorsTest, WaveformValuesAtKnownPhases) {
  using Shape = std::function<double(double f)>;
  struct Case {
    const char* name;
    uint16_t code;
    double width;
    Shape value;
    // Zero means the output must match the shape exactly.
    double tolerance;  // the sine kernel is an approximation
    // The smoothed random case runs 16 frames, so it stays inside the first period, where the
    // glide runs from 0 to the unseeded target 0.
    int frames = 40;
  } cases[] = {
      {"sine pulse, W = 0.25: one period in the first quarter", 0, 0.25,
       [](double f) { return f < 0.25 ? std::sin(f / 0.25 * 2 * M_PI) : 0.0; }, 0.0012},
      {"sine pulse, W >= 1: a plain sine", 0, 1.5, [](double f) { return std::sin(f * 2 * M_PI); }, 0.0012},
      {"sawtooth rising (h >= 0.5)", 1, 0.75, [](double f) { return 2 * f - 1; }, 0},
      {"sawtooth falling (h < 0.5)", 1, 0.25, [](double f) { return 1 - 2 * f; }, 0},
      {"pulse, h = 0.25", 2, 0.25, [](double f) { return f < 0.25 ? 1.0 : -1.0; }, 0},
      {"pulse, w = 0 limited to h = inc", 2, 0.0, [](double f) { return f < 1.0 / 16 ? 1.0 : -1.0; }, 0},
      {"pulse, w = 1 limited to h = 1 - inc", 2, 1.0, [](double f) { return f < 15.0 / 16 ? 1.0 : -1.0; }, 0},
      {"triangle, peak at 0.25", 3, 0.25,
       [](double f) { return f > 0.25 ? (1 - f) / 0.75 * 2 - 1 : f / 0.25 * 2 - 1; }, 1e-15},
      {"triangle, w = 0: peak at inc", 3, 0.0,
       [](double f) { return f > 1.0 / 16 ? (1 - f) / (15.0 / 16) * 2 - 1 : f * 16 * 2 - 1; }, 1e-15},
      {"smoothed random without random phases: 0 to 0 in the first period", 8, 1.0, [](double) { return 0.0; }, 0,
       16},
      {"unknown code 5: silent", 5, 0.5, [](double) { return 0.0; }, 0},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref osc = FreeOscillator(b, c.code, c.width);
    test::Stepper s(b, osc);
    std::vector<StereoPair> out = s.Outputs(osc, c.frames);
    for (int k = 0; k < c.frames; ++k) {
      // After 16 frames the fraction wraps to 0 and the shape repeats.
      double f = (k % 16) / 16.0;
      EXPECT_NEAR(out[k].Left(), c.value(f), c.tolerance) << c.name << " f " << f;
      // All inputs are mono constants, so both lanes must carry the same bits.
      EXPECT_EQ(out[k].Right(), out[k].Left()) << c.name;
    }
    // The stored phase is not wrapped. After 40 frames it holds 40 / 16 = 2.5, and the fraction is
    // taken from it.
    EXPECT_EQ(View(s.NodeAt(osc)).slot[0].phase.Left(), c.frames / 16.0) << c.name;
  }
}

TEST(OscillatorsTest, WidthIsOverriddenByAnIncrementOfHalfAPeriodOrMore) {
  // inc = 0.5: h = inc whatever w, so the pulse is high in the first half
  // and the sawtooth rises even for w = 0.
  struct Case {
    uint16_t code;
    double even, odd;  // f = 0 and f = 0.5
  } cases[] = {{2, 1.0, -1.0}, {1, -1.0, 0.0}, {3, -1.0, 1.0}};
  for (const Case& c : cases) {
    SongBuilder b;
    // Input 1.0 advances the phase by 0.5 per frame, so frames alternate between f = 0 and f =
    // 0.5. The rising saw gives -1 then 0, and the triangle, peaking at h = 0.5, gives -1 then 1.
    std::vector<StereoPair> out = test::Run(b, FreeOscillator(b, c.code, 0.0, /*increment=*/1.0), 6);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k].Left(), k % 2 ? c.odd : c.even) << c.code << " frame " << k;
  }
}

// Four pairs cover the seeding draw on the first frame, one draw at each of two period starts, and
// the next draw, which must still be unused at the end.
TEST(OscillatorsTest, LfoSmoothedRandomGlidesFromZeroToTheSeededTargetAndDrawsOnlyAtPeriodStarts) {
  const std::vector<StereoPair> r = FirstRandomPairs(4);
  SongBuilder b;
  // Rate input 1.0: 0.001 cycles per frame; a period is 1000 frames.
  Ref lfo = b.Node(kLfo, {b.Const(1.0), b.Zero(), b.Const(1.0), b.Const(1.0)}, {uint16_t(8 | kLfoBipolar)});
  b.SetRoot(kAdd, lfo, b.Zero());
  Stepper s(b);
  Node* node = s.NodeAt(lfo);
  // On the first frame the glide starts at holdFrom = 0 with f = 0, so the output is 0 whatever
  // the target.
  EXPECT_NEAR(s.Frame().Left(), 0.0, 1e-11);  // holdFrom 0, f = 0
  const OscillatorState& v = View(node);
  EXPECT_EQ(v.slot[0].holdTo.Left(), r[0].Left());
  EXPECT_EQ(v.slot[0].holdTo.Right(), r[0].Right());
  // The seeded flag is 1.0 after the first control tick, so the seeding draw is not repeated.
  EXPECT_EQ(v.seeded.Left(), 1.0);
  // Over the first period the output eases from 0 to r[0] along (1 - cos(pi f)) / 2. The left
  // tolerance scales with the target because the cosine is approximated.
  for (int k = 1; k < 1000; ++k) {
    StereoPair out = s.Frame();
    double f = v.slot[0].lastFraction.Left();
    double c = (1 - std::cos(M_PI * f)) / 2;
    ASSERT_NEAR(out.Left(), c * r[0].Left(), 0.0012 * std::abs(r[0].Left())) << k;
    ASSERT_NEAR(out.Right(), c * r[0].Right(), 1e-8) << k;
  }
  // One draw per period start: the state after 1 + n draws.
  const double period = 1.0 / kLfoRateScale;
  for (int n = 1; n <= 2; ++n) {
    while (!AnyBits(v.wrapFlag)) s.Frame();
    // The frame counter has already moved past the frame that raised the wrap flag, hence the - 1.
    // The nth wrap lands within a frame of n periods.
    EXPECT_NEAR(s.frame() - 1, n * period, 1.0) << n;
    // At each period start the old target becomes the new start and one fresh pair becomes the
    // target.
    EXPECT_EQ(v.slot[0].holdFrom.Left(), r[n - 1].Left()) << n;
    EXPECT_EQ(v.slot[0].holdTo.Left(), r[n].Left()) << n;
    EXPECT_EQ(v.slot[0].holdTo.Right(), r[n].Right()) << n;
    // Steps past the wrap frame so the loop above waits for the next wrap instead of seeing this
    // flag again.
    s.Frame();
  }
  // One seeding draw plus two period starts used r[0] to r[2], so the engine's next pair must be
  // r[3].
  StereoPair next = RandomPair(s.engine());
  EXPECT_EQ(next.Left(), r[3].Left());  // nothing else drew
}

// The flag seeds all seven slots, not only the voices in use. Here the unison field is 0, so one
// voice plays, yet seven pairs are drawn.
TEST(OscillatorsTest, RandomPhasesSeedEverySlotOnTheFirstControlTick) {
  const std::vector<StereoPair> r = FirstRandomPairs(8);
  SongBuilder b;
  // No increment: the phases stay where the seeding put them.
  Ref osc = FreeOscillator(b, uint16_t(1 | kRandomPhases), 0.75, /*increment=*/0.0);
  b.SetRoot(kAdd, osc, b.Zero());
  Stepper s(b);
  StereoPair out = s.Frame();
  const OscillatorState& v = View(s.NodeAt(osc));
  for (int a = 0; a < 7; ++a) {
    EXPECT_EQ(v.slot[a].holdTo.Left(), r[a].Left()) << a;
    EXPECT_EQ(v.slot[a].holdTo.Right(), r[a].Right()) << a;
    // Each slot's phase is the absolute value of its draw, lane by lane, while holdTo keeps the
    // signed draw.
    EXPECT_EQ(v.slot[a].phase.Left(), std::abs(r[a].Left())) << a;
    EXPECT_EQ(v.slot[a].phase.Right(), std::abs(r[a].Right())) << a;
  }
  // Voice 0 reads the saw at |R| (rising, f = |R|).
  EXPECT_EQ(out.Left(), std::abs(r[0].Left()) * 2 - 1);
  // With a zero increment the phases never wrap, so these frames must not draw.
  s.Frames(40);
  EXPECT_EQ(RandomPair(s.engine()).Left(), r[7].Left());  // seeded once, nothing drawn since
}

// Waveform 2 is the pulse, which does not use the hold values, yet the first tick still stores a
// draw in holdTo.
TEST(OscillatorsTest, LfoSeedsItsTargetWhateverItsWaveform) {
  const std::vector<StereoPair> r = FirstRandomPairs(1);
  SongBuilder b;
  Ref lfo = b.Node(kLfo, {b.Const(0.5), b.Zero(), b.Const(0.5), b.Const(1.0)}, {2});
  b.SetRoot(kAdd, lfo, b.Zero());
  Stepper s(b);
  s.Frames(20);
  EXPECT_EQ(View(s.NodeAt(lfo)).slot[0].holdTo.Left(), r[0].Left());
  EXPECT_EQ(View(s.NodeAt(lfo)).slot[0].holdTo.Right(), r[0].Right());
}

// A voice of note `note` whose output is a key-tracking UnisonOscillator.
struct TrackedVoice {
  Ref osc;
};
// Width 0.75 makes waveform 1 a rising saw. The increment input is zero, so the phase advance
// comes from the voice's pitch and the coarse and fine inputs.
TrackedVoice KeyTrackedVoice(SongBuilder& b, int note, uint16_t word, double coarse, double fine) {
  Ref osc = b.Node(kUnisonOscillator,
                   {b.Zero(), b.Zero(), b.Const(0.75), b.Const(coarse), b.Const(fine), b.Const(1.0)},
                   {uint16_t(word | kKeyTracking)}, false);
  b.Instrument(1, b.Node(kVoiceOutput, {osc, b.Const(1.0), b.Const(1.0)}, {}, false));
  b.NoteOn(1, 0, note, 100);
  return {osc};
}

// A key-tracking oscillator's increment: the voice's phaseIncrement (at
// pitch offset 0, as the Instrument computes it) times the tuning.
double TrackedIncrement(int note, double coarse, double fine) {
  // Cycles per frame of equal-tempered note `note` against A = 440 Hz at note 69: note 57 gives
  // 220 / kFrameRate.
  StereoPair base = Pair(440.0) * Exp2Pair(Pair(note - 69.0) * Pair(kOneTwelfth)) / Pair(kFrameRate);
  // The factor is exactly 1, but the Instrument's multiplications are repeated so the result
  // matches the engine bit for bit.
  StereoPair phaseIncrement = base * Exp2Pair(Pair(0.0) * Pair(128.0) * Pair(kOneTwelfth));
  // Coarse and fine are scaled by 128 semitones. Coarse 0.09375 is 12 semitones, and, by the cases
  // below, fine 0.5 adds 0.64.
  StereoPair tuning = Exp2Pair((Pair(fine) * Pair(kFineTuneScale) + Pair(coarse)) * Pair(128.0) * Pair(kOneTwelfth));
  return (phaseIncrement * tuning).Left();
}

TEST(OscillatorsTest, KeyTrackingFollowsTheVoicePitchWithCoarseAndFineTuning) {
  struct Case {
    int note;
    double coarse, fine;
    double semitones;  // above the note
  } cases[] = {{69, 0, 0, 0}, {57, 0.09375, 0, 12}, {60, 0, 0.5, 0.64}, {81, -0.046875, 0.25, -6 + 0.32}};
  for (const Case& c : cases) {
    SongBuilder b;
    TrackedVoice v = KeyTrackedVoice(b, c.note, 1, c.coarse, c.fine);
    Stepper s(b);
    s.Frame();
    double expected = TrackedIncrement(c.note, c.coarse, c.fine);
    double increment = View(s.NodeAt(v.osc)).increment.Left();
    EXPECT_EQ(increment, expected) << c.note;
    double hz = 440.0 * std::exp2((c.note - 69 + c.semitones) / 12.0);
    // Apart from the bit-exact check, the increment must also give the expected frequency in Hz to
    // within 1e-4.
    EXPECT_NEAR(increment * kFrameRate / hz, 1.0, 1e-4) << c.note;
  }
}

TEST(OscillatorsTest, TwoUnisonVoicesRunAFourteenthOfASemitoneApartAndAreSummed) {
  SongBuilder b;
  // Waveform 1 at width 0.75 is a rising saw, here with two voices.
  TrackedVoice v = KeyTrackedVoice(b, 69, uint16_t(1 | Unison(2)), 0, 0);
  Stepper s(b);
  const double inc = TrackedIncrement(69, 0, 0);
  for (int k = 1; k <= 200; ++k) {
    s.Frame();
    const OscillatorState& o = View(s.NodeAt(v.osc));
    ASSERT_EQ(o.increment.Left(), inc);  // restored after the voices
    ASSERT_NEAR(o.slot[0].phase.Left(), k * inc, 1e-12);
    // The second voice runs at 2^(-1/168) of the base increment, a fourteenth of a semitone lower,
    // so its phase drifts behind voice 0's.
    ASSERT_NEAR(o.slot[1].phase.Left(), k * inc * 0.9958826236582974, 1e-12);
    // The output is the plain sum of the two rising saws at their own phases.
    double f0 = o.slot[0].lastFraction.Left(), f1 = o.slot[1].lastFraction.Left();
    // Each saw is 2f - 1 written as f + f - 1, and the sum must match exactly, with no scaling for
    // the voice count.
    ASSERT_EQ(s.NodeAt(v.osc)->output.Left(), (f0 + f0 - 1) + (f1 + f1 - 1)) << k;
  }
}

TEST(OscillatorsTest, UnisonWithoutKeyTrackingSumsIdenticalVoicesAndStopsAtSevenSlots) {
  struct Case {
    // The field is the unison count minus one; FreeOscillator shifts it by 8 into place.
    int field;  // bits 0x0700
    int voices;
  } cases[] = {{0, 1}, {2, 3}, {6, 7}, {7, 7}};
  for (const Case& c : cases) {
    SongBuilder b;
    Ref osc = FreeOscillator(b, uint16_t(2 | c.field << 8), 0.25, 0.125, 0.5);
    test::Stepper s(b, osc);
    std::vector<StereoPair> out = s.Outputs(osc, 32);
    for (int k = 0; k < 32; ++k) {
      // Waveform 2 at width 0.25 is high for the first 4 of every 16 frames. All voices share one
      // phase, so the output is amplitude times voice count times ±1.
      EXPECT_EQ(out[k].Left(), 0.5 * c.voices * ((k % 16) < 4 ? 1.0 : -1.0)) << c.field << " frame " << k;
    }
    // Seeding happens even without random phases.
    EXPECT_EQ(View(s.NodeAt(osc)).seeded.Left(), 1.0) << c.field;
  }
}

TEST(OscillatorsTest, UnisonVoicesComputedInPairsGiveTheSameBitsAsOneByOne) {
  // Key tracking (every voice its own increment), a free increment on top,
  // stereo phase offsets and a width swept by an Lfo across the limits h
  // and W; 2 to 7 voices, even and odd counts.
  auto render = [](uint16_t word, bool wide) {
    // Returns whether the wide path can be used; passing false forces one voice at a time.
    AllowWideUnisonVoices(wide);
    SongBuilder b;
    // A bipolar triangle with amplitude 1.2 sweeps the width input past both ends of its range.
    Ref sweep = b.Node(kLfo, {b.Const(0.6), b.Zero(), b.Const(1.0), b.Const(1.2)}, {uint16_t(3 | kLfoBipolar)});
    Ref osc = b.Node(kUnisonOscillator,
                     {b.Const(0.001), b.Const(0.1, 0.35), sweep, b.Const(0.25), b.Const(0.3), b.Const(0.5)},
                     {uint16_t(word | kKeyTracking)}, false);
    b.Instrument(1, b.Node(kVoiceOutput, {osc, b.Const(1.0), b.Const(1.0)}, {}, false));
    b.NoteOn(1, 0, 93, 100);
    Stepper s(b);
    std::vector<uint64_t> bits;
    for (int k = 0; k < 3000; ++k) {
      s.Frame();
      const Node* node = s.NodeAt(osc);
      const OscillatorState& o = View(s.NodeAt(osc));
      // Slot 6 is used only with seven voices. For fewer it shows that the unused slot stays the
      // same on both paths.
      for (StereoPair p : {node->output, o.wrapFlag, o.slot[6].phase, o.slot[6].lastFraction}) {
        bits.push_back(p.LeftBits());
        bits.push_back(p.RightBits());
      }
    }
    return bits;
  };
  // Both renders need the wide path to be available, or there is nothing to compare.
  if (!AllowWideUnisonVoices(true)) GTEST_SKIP() << "no 256-bit path on this processor or build";
  for (uint16_t wave : {0, 1, 2, 3, 5}) {
    for (int voices : {2, 3, 4, 7}) {
      const uint16_t word = uint16_t(wave | Unison(voices));
      EXPECT_EQ(render(word, true), render(word, false)) << "waveform " << wave << ", " << voices << " voices";
    }
  }
  // Turns the wide path back on for the tests that follow.
  AllowWideUnisonVoices(true);
}

TEST(OscillatorsTest, APhaseInputThatIsTheNodeItselfReadsThePartialSum) {
  // Two rising saws at 1/16 cycle per frame. Direct self-reference: voice 0
  // reads 0, voice 1 reads voice 0's value. Through a Multiply: both read the
  // previous frame's output.
  auto saw = [](double x) { return 2 * (x - std::floor(x)) - 1; };
  for (bool direct : {true, false}) {
    SongBuilder b;
    Ref osc = FreeOscillator(b, uint16_t(1 | Unison(2)), 0.75);
    Ref phase = direct ? osc : b.Node(kMultiply, {osc, b.Const(1.0)});
    // Input 1 is the phase. In the direct case the node reads its own running sum while it sums
    // its voices.
    b.SetInput(osc, 1, phase);
    std::vector<StereoPair> out = test::Run(b, osc, 48);
    double previous = 0;
    for (int k = 0; k < 48; ++k) {
      double p = k / 16.0;
      // Through the Multiply, both voices read the last frame's total output. Read directly, voice
      // 0 reads 0 and voice 1 reads voice 0's value.
      double v0 = saw((direct ? 0.0 : previous) + p);
      double v1 = saw((direct ? v0 : previous) + p);
      ASSERT_EQ(out[k].Left(), v0 + v1) << (direct ? "direct" : "through Multiply") << " frame " << k;
      previous = out[k].Left();
    }
  }
}

TEST(OscillatorsTest, LfoRatesFreeAndTempoSynchronised) {
  struct Case {
    const char* name;
    uint16_t word;
    double rate;
    double increment;
    double tolerance;
  } cases[] = {
      {"free, 1.0: 44.1 Hz", 2, 1.0, kLfoRateScale, 0},
      {"free, 0.5: the fifth power", 2, 0.5, 0.03125 * kLfoRateScale, 0},
      {"free, negative: stopped", 2, -0.25, 0.0, 0},
      {"tempo 0.5: one period per beat", uint16_t(2 | kLfoTempoSync), 0.5, 1.0 / 26460, 1e-9},
      {"tempo 0.5 + 12/128: two periods per beat", uint16_t(2 | kLfoTempoSync), 0.59375, 2.0 / 26460, 1e-4},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref lfo = b.Node(kLfo, {b.Const(c.rate), b.Zero(), b.Const(0.5), b.Const(1.0)}, {c.word});
    b.SetRoot(kAdd, lfo, b.Zero());
    // 26460 frames per beat at tempo 100 is 60 / 100 s times 44100 frames per second.
    Stepper s(b);  // Tempo 100: 26460 frames per beat
    s.Frame();
    double increment = View(s.NodeAt(lfo)).increment.Left();
    if (c.tolerance == 0) {
      EXPECT_EQ(increment, c.increment) << c.name;
    } else {
      EXPECT_NEAR(increment / c.increment, 1.0, c.tolerance) << c.name;
    }
  }
  // One period per beat: the first period starts again after 26460 frames.
  SongBuilder b;
  Ref lfo = b.Node(kLfo, {b.Const(0.5), b.Zero(), b.Const(0.5), b.Const(1.0)}, {uint16_t(2 | kLfoTempoSync)});
  b.SetRoot(kAdd, lfo, b.Zero());
  Stepper s(b);
  Node* node = s.NodeAt(lfo);
  s.Frame();
  while (!AnyBits(View(node).wrapFlag) && s.frame() < 30000) s.Frame();
  // The first period start after frame 0 comes one beat later, give or take a frame.
  EXPECT_NEAR(double(s.frame() - 1), 26460.0, 1.0);
}

TEST(OscillatorsTest, LfoOutputRangesAndTheOutputWrittenInSteps) {
  // Pulse of width 0.5 at offset 0 (value 1) and 0.75 (value -1), amplitude 0.5.
  struct Case {
    const char* name;
    uint16_t range;
    double high, low;          // output for value 1 and -1
    double selfHigh, selfLow;  // amplitude input = the Lfo itself: the ranged value squared
  } cases[] = {
      {"unipolar", 0, 0.5, 0.0, 1.0, 0.0},
      {"negative", kLfoNegative, 0.0, -0.5, 0.0, 1.0},
      {"bipolar", kLfoBipolar, 0.5, -0.5, 1.0, 1.0},
      {"bipolar wins over negative", uint16_t(kLfoBipolar | kLfoNegative), 0.5, -0.5, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    for (bool self : {false, true}) {
      for (double offset : {0.0, 0.75}) {
        SongBuilder b;
        // The rate is zero, so the phase stays at the offset. Offset 0 lies inside the pulse width
        // of 0.5 (value 1), and 0.75 lies outside it (value -1).
        Ref lfo = b.Node(kLfo, {b.Zero(), b.Const(offset), b.Const(0.5), b.Const(0.5)}, {uint16_t(2 | c.range)});
        // Input 3 is the amplitude. Reading the Lfo itself, the case values show it gets the same
        // frame's ranged value.
        if (self) b.SetInput(lfo, 3, lfo);
        std::vector<StereoPair> out = test::Run(b, lfo, 3);
        // Unipolar maps value v to amplitude × (v + 1) / 2, negative to amplitude × (v - 1) / 2,
        // and bipolar to amplitude × v.
        double expected = self ? (offset == 0 ? c.selfHigh : c.selfLow) : (offset == 0 ? c.high : c.low);
        for (const StereoPair& o : out) EXPECT_EQ(o.Left(), expected) << c.name << (self ? " self" : "") << offset;
      }
    }
  }
}

TEST(OscillatorsTest, StereoInputsGiveTheLanesTheirOwnPhases) {
  SongBuilder b;
  Ref osc = b.Node(kUnisonOscillator,
                   {b.Const(0.125), b.Const(0.0, 0.5), b.Const(0.75), b.Zero(), b.Zero(), b.Const(1.0)}, {1});
  std::vector<StereoPair> out = test::Run(b, osc, 16);
  for (int k = 0; k < 16; ++k) {
    double f = k / 16.0;
    EXPECT_EQ(out[k].Left(), 2 * f - 1);
    EXPECT_EQ(out[k].Right(), 2 * (f + 0.5 - std::floor(f + 0.5)) - 1);
  }
}

}  // namespace
}  // namespace corvanelle
