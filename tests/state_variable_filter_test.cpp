// The state-variable filter: output mixes, damping limits, cascades, and its
// behaviour before the first ControlTick.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nodes/state_variable_filter.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::Driver;

// A stereo constant used nowhere else, so that its node can carry a signal.
Ref SignalSlot(SongBuilder& b) { return b.Const(0.123, 0.456); }

StereoPair TestSignal(int n) { return StereoPair::Lanes(std::sin(0.3 * n) + 0.5, std::cos(0.05 * n) - 0.25); }

TEST(StateVariableFilterTest, MixWithoutAnOutputOrWithCancellingHighPassesIsZero) {
  for (uint16_t word : {0x0000, 0x000A, 0x010A}) {
    SongBuilder b;
    Ref signal = SignalSlot(b);
    Ref svf = b.Node(kStateVariableFilter, {signal, b.Const(0.8), b.Const(0.5)}, {word});
    Driver d(b, svf, signal);
    for (int n = 0; n < 500; ++n) {
      StereoPair y = d.Step(TestSignal(n));
      // Bit patterns are compared rather than values, so a negative zero from the cancellation
      // would fail; each mix must come out as exactly +0.0 on both lanes.
      ASSERT_EQ(DoubleToBits(y.Left()), 0u) << std::hex << word << " frame " << std::dec << n;
      ASSERT_EQ(DoubleToBits(y.Right()), 0u) << std::hex << word << " frame " << std::dec << n;
    }
    // The memories went on filtering all the same.
    EXPECT_NE(d.State<StateVariableFilterState>().section[0].low.Left(), 0.0);
    EXPECT_NE(d.State<StateVariableFilterState>().section[0].band.Right(), 0.0);
  }
}

TEST(StateVariableFilterTest, DampingIsOneMinusResonanceWithinLimits) {
  struct Case {
    double resonance, q;
  } cases[] = {
      {0.0, 0.997650146484375}, {-3.0, 0.997650146484375}, {0.001, 0.997650146484375},
      {0.25, 0.75},             {1.0, 0.0},                {2.5, 0.0},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref signal = SignalSlot(b);
    Ref svf = b.Node(kStateVariableFilter, {signal, b.Const(0.9), b.Const(c.resonance)}, {0x0001});
    Driver d(b, svf, signal);
    // One frame is enough for the node to compute its coefficients; the input value plays no part
    // in q.
    d.Step(Pair(0.0));
    EXPECT_EQ(d.State<StateVariableFilterState>().q.Left(), c.q) << c.resonance;
    EXPECT_EQ(d.State<StateVariableFilterState>().q.Right(), c.q) << c.resonance;
  }
}

TEST(StateVariableFilterTest, FrequencyCoefficientFromTheCutoffMap) {
  struct Case {
    const char* name;
    double cutoff;
    uint16_t word;
    double F;
  } cases[] = {
      {"default mapping", 0.9, 0x0001, 0},
      {"squared", 0.5, 0x0041, 0.25},
      {"key tracking outside a voice: 0 times pi/2", 0.9, 0x0081, 0.0},
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref signal = SignalSlot(b);
    Ref svf = b.Node(kStateVariableFilter, {signal, b.Const(c.cutoff), b.Zero()}, {c.word});
    Driver d(b, svf, signal);
    d.Step(Pair(0.0));
    // For the default mapping, the expected value runs the cutoff through float, as the node
    // evidently does, so the exact comparison sees the same rounded 0.9; the other cases have
    // fixed answers, such as 0.5 squared giving 0.25.
    double expected = c.word == 0x0001 ? CutoffMap(Pair(double(float(c.cutoff))), c.word, VoiceRecord{}).Left() : c.F;
    EXPECT_EQ(d.State<StateVariableFilterState>().F.Left(), expected) << c.name;
  }
  // Key tracking inside a voice: F = pi x phaseIncrement.
  SongBuilder b;
  Ref svf = b.Node(kStateVariableFilter, {b.Const(1.0), b.Zero(), b.Zero()}, {0x0081}, false);
  b.Instrument(1, b.Node(kVoiceOutput, {svf, b.Const(1.0), b.Const(1.0)}, {}, false));
  // Note 81 is 880 Hz under the usual MIDI tuning, so F should be pi times 880 divided by the
  // frame rate.
  b.NoteOn(1, 0, 81, 100);
  test::Stepper s(b);
  s.Frame();
  EXPECT_NEAR(StateOf<StateVariableFilterState>(s.NodeAt(svf)).F.Left(), M_PI * 880.0 / kFrameRate, 1e-6);
}

TEST(StateVariableFilterTest, TwoPassesPerFrame) {
  // The first frame of a step from rest, x = 1: pass one gives low 0, high 1,
  // band F; pass two low F*F, high (1 - F*F) - q*F, band F + F*high.
  struct Case {
    uint16_t word;
    int term;  // 0 low, 1 high, 2 band
  } cases[] = {{0x0001, 0}, {0x0002, 1}, {0x0004, 2}};
  for (const Case& c : cases) {
    SongBuilder b;
    Ref signal = SignalSlot(b);
    Ref svf = b.Node(kStateVariableFilter, {signal, b.Const(0.95), b.Const(0.25)}, {c.word});
    Driver d(b, svf, signal);
    StereoPair y = d.Step(Pair(1.0));
    double F = d.State<StateVariableFilterState>().F.Left(), q = d.State<StateVariableFilterState>().q.Left();
    // A cutoff of 0.95 must map to a large coefficient, so that low, high and band come out
    // clearly different and each mix bit is told apart.
    ASSERT_GT(F, 0.5);
    double low = F * F, high = (1.0 - low) - q * F, band = F + F * high;
    double expected[] = {low, high, band};
    EXPECT_NEAR(y.Left(), expected[c.term], 1e-15) << std::hex << c.word;
  }
}

// The high byte sets the stage count: 1, 2 and 4 must match chains of 2, 4 and 8 single sections,
// 0x0F is clamped to 4 and so also matches 8, and a zero high byte matches one section.
TEST(StateVariableFilterTest, SectionsCascadeOnTheMixedOutput) {
  struct Case {
    uint16_t word;
    uint16_t single;  // the same mix as one section
    int chained;      // sections it equals
  } cases[] = {
      {0x0101, 0x0001, 2},
      {0x0205, 0x0005, 4},
      {0x0009, 0x0009, 1},
      {0x0402, 0x0002, 8},
      {0x0F01, 0x0001, 8},  // stage counts beyond 4 are clamped to 4
  };
  for (const Case& c : cases) {
    SongBuilder b;
    Ref signal = SignalSlot(b);
    Ref cutoff = b.Const(0.85), resonance = b.Const(0.3);
    Ref cascade = b.Node(kStateVariableFilter, {signal, cutoff, resonance}, {c.word});
    Ref chain = signal;
    for (int k = 0; k < c.chained; ++k) chain = b.Node(kStateVariableFilter, {chain, cutoff, resonance}, {c.single});
    // Exact zero on both lanes requires the cascade to reproduce the chain bit for bit, so each
    // section must take the previous section's mixed output in the same order of operations.
    Ref difference = b.Node(kSubtract, {cascade, chain});
    Driver d(b, difference, signal);
    for (int n = 0; n < 300; ++n) {
      StereoPair diff = d.Step(TestSignal(n));
      ASSERT_EQ(diff.Left(), 0.0) << std::hex << c.word << " frame " << std::dec << n;
      ASSERT_EQ(diff.Right(), 0.0) << std::hex << c.word << " frame " << std::dec << n;
    }
  }
}

TEST(StateVariableFilterTest, BeforeTheFirstTickHighPassPassesTheInputAndTheOthersAreSilent) {
  struct Case {
    uint16_t word;
    bool passes;
  } cases[] = {{0x0002, true}, {0x0001, false}, {0x0004, false}, {0x0102, true}, {0x0003, true}};
  for (const Case& c : cases) {
    SongBuilder b;
    Ref signal = SignalSlot(b);
    Ref svf = b.Node(kStateVariableFilter, {signal, b.Const(0.8), b.Const(0.5)}, {c.word});
    // Starting at stamp 5, the test expects no control tick through stamp 16; only at stamp 17
    // does the filter begin to work.
    Driver d(b, svf, signal, /*firstStamp=*/5);
    for (uint32_t stamp = 5; stamp < 17; ++stamp) {
      StereoPair x = TestSignal(int(stamp));
      StereoPair y = d.Step(x);
      // Before the tick, any word containing the high bit 0x0002 must pass the input unchanged,
      // whether cascaded (0x0102) or mixed with low (0x0003), while low alone and band alone give
      // exact zero.
      ASSERT_EQ(y.Left(), c.passes ? x.Left() : 0.0) << std::hex << c.word << " stamp " << std::dec << stamp;
      ASSERT_EQ(y.Right(), c.passes ? x.Right() : 0.0) << std::hex << c.word << " stamp " << std::dec << stamp;
    }
    // From the tick on it filters.
    StereoPair x = TestSignal(17);
    // The first ticked frame must differ from the pre-tick rule, proving that the bypass ends at
    // the tick.
    EXPECT_NE(d.Step(x).Left(), c.passes ? x.Left() : 0.0) << std::hex << c.word;
  }
}

TEST(StateVariableFilterTest, LowPassKeepsDcAndStopsHighFrequencies) {
  struct Case {
    uint16_t word;
    double dc, nyquist;  // settled gains
  } cases[] = {{0x0001, 1.0, 0.0}, {0x0002, 0.0, 1.0}, {0x0004, 0.0, 0.0}, {0x0003, 1.0, 1.0}};
  for (const Case& c : cases) {
    for (bool alternate : {false, true}) {
      SongBuilder b;
      Ref signal = SignalSlot(b);
      Ref svf = b.Node(kStateVariableFilter, {signal, b.Const(0.5), b.Const(0.3)}, {c.word});
      Driver d(b, svf, signal);
      double peak = 0.0;
      for (int n = 0; n < 6000; ++n) {
        // Alternating plus and minus one is a tone at Nyquist, while a constant one is DC; the
        // same settled gains are checked for each.
        double x = alternate ? (n % 2 ? -1.0 : 1.0) : 1.0;
        StereoPair y = d.Step(Pair(x));
        // Only the last 1000 of 6000 frames count, so the start-up transient from rest has died
        // out before the peak is taken; 0x0003 sums low and high and should settle near 1 at both
        // ends.
        if (n >= 5000) peak = std::fmax(peak, std::fabs(y.Left()));
      }
      // Cutoff f = 1/32 of Nyquist: about 30 dB down at Nyquist for 12 dB per octave.
      EXPECT_NEAR(peak, alternate ? c.nyquist : c.dc, 0.06) << std::hex << c.word << (alternate ? " nyquist" : " dc");
    }
  }
}

}  // namespace
}  // namespace corvanelle
