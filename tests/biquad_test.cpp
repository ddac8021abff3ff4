// The Biquad filter and the cutoff mapping: silence before the first
// ControlTick, cascades, and magnitude responses measured with sines against
// the Audio EQ Cookbook's formulas.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>

#include "nodes/biquad.h"
#include "tests/test_support.h"

namespace corvanelle {
namespace {

using test::Driver;

// A stereo constant used nowhere else, so that its node can carry a signal.
Ref SignalSlot(SongBuilder& b) { return b.Const(0.123, 0.456); }

// Cutoff, resonance and gain go through this rounding before the expected response is worked out,
// so the formulas see the value the node actually reads.
double AsFloat(double x) { return double(float(x)); }  // what a Constant holds

// The Cookbook's coefficient sets, with exact sine and cosine.
struct Cookbook {
  // Unnormalised coefficients of H(z) = (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2); modes
  // with no case below keep every b at 0, so their magnitude is 0.
  double b0 = 0, b1 = 0, b2 = 0, a0 = 0, a1 = 0, a2 = 0;
  // f is normalised so that 1.0 is Nyquist, hence w0 = pi f; for f = 0.5, cs = 0 and sn = 1, and
  // alpha = 1 / (2q).
  Cookbook(int mode, double f, double q, double a) {
    double w0 = M_PI * f, cs = std::cos(w0), sn = std::sin(w0), alpha = sn / (2 * q);
    a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
    switch (mode) {
      // Modes 0 to 3 are low-pass, high-pass, band-pass with peak gain Q and the 0 dB band-pass,
      // matching the case names in the test below.
      case 0: b0 = (1 - cs) / 2, b1 = 1 - cs, b2 = (1 - cs) / 2; break;
      case 1: b0 = (1 + cs) / 2, b1 = -(1 + cs), b2 = (1 + cs) / 2; break;
      case 2: b0 = q * alpha, b1 = 0, b2 = -q * alpha; break;
      case 3: b0 = alpha, b1 = 0, b2 = -alpha; break;
      // Peaking: a1 keeps the -2 cs set above; only a0 and a2 take the gain.
      case 6:
        b0 = 1 + alpha * a, b1 = -2 * cs, b2 = 1 - alpha * a;
        a0 = 1 + alpha / a, a2 = 1 - alpha / a;
        break;
      // High shelf; with a = 1 both sums reduce to the same terms, so H = 1.
      case 8: {
        double k = 2 * std::sqrt(a) * alpha;
        b0 = a * ((a + 1) + (a - 1) * cs + k);
        b1 = -2 * a * ((a - 1) + (a + 1) * cs);
        b2 = a * ((a + 1) + (a - 1) * cs - k);
        a0 = (a + 1) - (a - 1) * cs + k;
        a1 = 2 * ((a - 1) - (a + 1) * cs);
        a2 = (a + 1) - (a - 1) * cs - k;
        break;
      }
    }
  }
  // |H| at normalised frequency f (1.0 = Nyquist).
  double Magnitude(double f) const {
    // z1 is z^-1 on the unit circle. At f = 0 it is 1, and the low-pass sums are 2(1 - cs) over 2
    // - 2cs, a DC gain of exactly 1.
    std::complex<double> z1 = std::polar(1.0, -M_PI * f), z2 = z1 * z1;
    return std::abs(b0 + b1 * z1 + b2 * z2) / std::abs(a0 + a1 * z1 + a2 * z2);
  }
};

// Steady-state amplitude of the node's left and right output for a unit sine
// at `bin` cycles per 4096 frames.
std::pair<double, double> MeasuredGain(Driver& d, int bin) {
  // Whole cycles per window, so the single-bin transform below picks out the sine's amplitude with
  // no leakage from other frequencies.
  constexpr int kWindow = 4096;
  const double w = 2 * M_PI * bin / kWindow;
  // Two windows of warm-up let the transient die out. Since 2 x kWindow frames hold a whole number
  // of cycles, restarting n at 0 below keeps the sine's phase continuous.
  for (int n = 0; n < 2 * kWindow; ++n) d.Step(Pair(std::sin(w * n)));
  std::complex<double> left, right;
  for (int n = 0; n < kWindow; ++n) {
    StereoPair y = d.Step(Pair(std::sin(w * n)));
    std::complex<double> e = std::polar(1.0, -w * n);
    left += y.Left() * e;
    right += y.Right() * e;
  }
  // A sine of amplitude A gives a bin sum of magnitude A x kWindow / 2; doubling and dividing
  // recovers A.
  return {2 * std::abs(left) / kWindow, 2 * std::abs(right) / kWindow};
}

TEST(BiquadTest, MagnitudeResponseFollowsTheCookbook) {
  struct Case {
    const char* name;
    uint16_t word;
    double cutoff, resonance, gain;
    int sections;
  } cases[] = {
      {"low-pass", 0x0000, 0.8, 0.0, 0.75, 1},
      {"low-pass, 0x0100: two sections", 0x0100, 0.8, 0.0, 0.75, 2},
      {"high-pass, Q 0.707", 0x0001, 0.7, -0.05, 0.75, 1},
      {"band-pass with peak gain Q, Q 2", 0x0002, 0.8, 0.1, 0.75, 1},
      {"0x0203: four sections of the 0 dB band-pass", 0x0203, 0.8, 0.1, 0.75, 4},
      {"peaking +12 dB", 0x0006, 0.7, 0.0, 0.75 + 12.0 / 128, 1},
      {"high shelf -6 dB, two sections", 0x0108, 0.7, -0.05, 0.75 - 6.0 / 128, 2},
      {"low-pass, squared cutoff", 0x0040, 0.5, 0.0, 0.75, 1},
      {"ignored bits 4, 5, 12-15", 0xF030, 0.8, 0.0, 0.75, 1},
  };
  const int bins[] = {100, 300, 512, 800, 1400};  // f = 0.049, 0.146, 0.25, 0.39, 0.68
  for (const Case& c : cases) {
    double v = AsFloat(c.cutoff);
    // Unsquared, v = 0.8 gives f = 2^-2 = 0.25 and v = 0.7 gives 2^-3 = 0.125, apart from the
    // float rounding of v.
    double f = (c.word & kCutoffSquared) ? v * v : std::exp2(-(1 - v) * 10);
    // Each 1/128 of gain is 0.5 dB: +12/128 gives a = 2^1 (+12 dB on the Cookbook's A scale) and
    // -6/128 gives a = 2^-0.5.
    double a = std::exp2((AsFloat(c.gain) - 0.75) * 64 / 6);
    // The low four bits pick the mode; Q = 2^(10 r), so r = 0 gives Q 1, -0.05 gives about 0.707
    // and 0.1 gives 2.
    Cookbook cook(c.word & 15, f, std::exp2(10 * AsFloat(c.resonance)), a);
    for (int bin : bins) {
      SongBuilder b;
      Ref signal = SignalSlot(b);
      Ref filter = b.Node(kBiquad, {signal, b.Const(c.cutoff), b.Const(c.resonance), b.Const(c.gain)}, {c.word});
      Driver d(b, filter, signal);
      auto [left, right] = MeasuredGain(d, bin);
      // Identical sections in cascade multiply their magnitudes; 2 x bin / 4096 converts the bin
      // to the Nyquist-normalised frequency.
      double expected = std::pow(cook.Magnitude(2.0 * bin / 4096), c.sections);
      // Sine and exp2 kernels are good to about 1e-3 and 1e-5: allow 0.1 dB per section.
      double tolerance = 0.1 * c.sections;
      EXPECT_NEAR(20 * std::log10(left / expected), 0.0, tolerance) << c.name << ", bin " << bin;
      // Both lanes are fed the same sine, so they must agree exactly.
      EXPECT_EQ(left, right) << c.name;
    }
  }
}

// Gain 0.75 makes a = 1, where the peaking and shelf numerators equal their denominators, so every
// frame passes unchanged.
TEST(BiquadTest, PeakingAndShelfAtUnityGainPassTheSignal) {
  struct Case {
    uint16_t word;
    double cutoff, resonance;
  } cases[] = {{0x0006, 0.5, 0.0}, {0x0006, 0.9, 0.2}, {0x0008, 0.6, -0.05}, {0x0208, 0.95, 0.0}};
  for (const Case& c : cases) {
    SongBuilder b;
    Ref signal = SignalSlot(b);
    Ref filter = b.Node(kBiquad, {signal, b.Const(c.cutoff), b.Const(c.resonance), b.Const(0.75)}, {c.word});
    Driver d(b, filter, signal);
    for (int n = 0; n < 2000; ++n) {
      StereoPair x = StereoPair::Lanes(std::sin(0.05 * n) + 0.3 * std::sin(1.9 * n), std::cos(0.7 * n));
      StereoPair y = d.Step(x);
      // A = exp2(0) is 1 to within the kernel's 3e-11.
      ASSERT_NEAR(y.Left(), x.Left(), 1e-8) << std::hex << c.word << " frame " << std::dec << n;
      ASSERT_NEAR(y.Right(), x.Right(), 1e-8) << std::hex << c.word << " frame " << std::dec << n;
    }
  }
}

TEST(BiquadTest, SilentUntilTheFirstControlTick) {
  // Output before stamp 17 must be zero whatever the first stamp; starting at 17 leaves no silent
  // frames.
  for (uint32_t firstStamp : {2u, 9u, 16u, 17u}) {
    SongBuilder b;
    Ref signal = SignalSlot(b);
    Ref filter = b.Node(kBiquad, {signal, b.Const(0.9), b.Zero(), b.Zero()}, {0x0001});
    Driver d(b, filter, signal, firstStamp);
    for (uint32_t stamp = firstStamp; stamp < 40; ++stamp) {
      StereoPair y = d.Step(Pair(stamp % 2 ? 1.0 : -1.0));
      if (stamp < 17) {
        // Comparing bits also rejects -0.0.
        EXPECT_EQ(DoubleToBits(y.Left()), 0u) << "first stamp " << firstStamp << ", stamp " << stamp;
      } else {
        EXPECT_NE(y.Left(), 0.0) << "first stamp " << firstStamp << ", stamp " << stamp;
      }
    }
  }
}

TEST(BiquadTest, CutoffMapValues) {
  struct Case {
    const char* name;
    double value;
    uint16_t word;
    double phaseIncrement;  // < 0: outside a voice
    double expected, tolerance;
  } cases[] = {
      {"1.0 is just below Nyquist", 1.0, 0x00, -1, 0.997650146484375, 0},
      {"above 1.0 stays there", 3.0, 0x00, -1, 0.997650146484375, 0},
      {"0 is 2^-10", 0.0, 0x00, -1, 0.0009765625, 0.0009765625 * 2e-5},
      {"0.9 is one octave down", 0.9, 0x00, -1, 0.5, 0.5 * 2e-5},
      {"no lower limit", -1.0, 0x00, -1, std::exp2(-20.0), std::exp2(-20.0) * 2e-5},
      {"squared", 0.5, 0x40, -1, 0.25, 0},
      {"squared negative", -0.5, 0x40, -1, 0.25, 0},
      {"squared, limited", -1.5, 0x40, -1, 0.997650146484375, 0},
      {"key tracking: twice the phase increment", 0.3, 0x80, 0.01, 0.02, 0},
      {"key tracking wins over squaring", 0.3, 0xC0, 0.01, 0.02, 0},
      {"key tracking has no limit", 0.3, 0x80, 0.75, 1.5, 0},
      {"key tracking outside a voice reads the all-zero record", 0.3, 0x80, -1, 0.0, 0},
  };
  for (const Case& c : cases) {
    // A case with a negative phase increment passes the zeroed noVoice record instead of voice.
    VoiceRecord voice{}, noVoice{};
    voice.phaseIncrement = Pair(c.phaseIncrement);
    RenderFpEnvironment environment;
    // Both lanes carry the same value, so their cutoffs must match exactly.
    StereoPair f = CutoffMap(StereoPair::Lanes(c.value, c.value), c.word, c.phaseIncrement >= 0 ? voice : noVoice);
    EXPECT_NEAR(f.Left(), c.expected, c.tolerance) << c.name;
    EXPECT_EQ(f.Left(), f.Right()) << c.name;
  }
}

TEST(BiquadTest, KeyTrackingFollowsTheVoicePitch) {
  // Inside a voice a key-tracked low-pass puts its cutoff at the note's own
  // frequency: f = 2 x phaseIncrement.
  for (int note : {45, 69, 93}) {
    SongBuilder b;
    // The 0x0080 word turns on key tracking; the filter runs inside a voice whose note sets the
    // phase increment.
    Ref filter = b.Node(kBiquad, {b.Const(1.0), b.Zero(), b.Zero(), b.Zero()}, {0x0080}, false);
    Ref voice = b.Node(kVoiceOutput, {filter, b.Const(1.0), b.Const(1.0)}, {}, false);
    b.Instrument(1, voice);
    b.NoteOn(1, 0, note, 100);
    test::Stepper s(b);
    s.Frame();
    const auto& st = StateOf<BiquadState>(s.NodeAt(filter));
    // Note 69 is 440 Hz and every 12 notes doubles it; the factor 2 normalises to Nyquist rather
    // than the frame rate.
    double f = 2 * 440 * std::exp2((note - 69) / 12.0) / kFrameRate;
    // Zero resonance and zero gain input give Q = 2^0 = 1.
    Cookbook cook(0, f, 1.0, 1.0);
    // The state holds coefficients divided by a0; 3e-3 leaves room for the kernels' sine and exp2
    // error.
    EXPECT_NEAR(st.a1.Left(), cook.a1 / cook.a0, 3e-3) << note;
    EXPECT_NEAR(st.b1.Left(), cook.b1 / cook.a0, 3e-3) << note;
  }
}

TEST(BiquadTest, ModesWithoutCoefficientsStaySilentAndFinite) {
  // Mode values with no coefficient set, each run with the 0x0100 section bits added.
  for (uint16_t mode : {4, 5, 7, 9, 12, 15}) {
    SongBuilder b;
    Ref signal = SignalSlot(b);
    Ref filter = b.Node(kBiquad, {signal, b.Const(0.8), b.Zero(), b.Const(0.9)}, {uint16_t(0x0100 | mode)});
    Driver d(b, filter, signal);
    for (int n = 0; n < 100; ++n) {
      StereoPair y = d.Step(Pair(n % 3 - 1.0));
      ASSERT_EQ(y.Left(), 0.0) << "mode " << mode;
      ASSERT_EQ(y.Right(), 0.0) << "mode " << mode;
    }
    // Views the whole state as StereoPairs so that every stored value, not only the output, is
    // checked for NaN or infinity.
    const auto& pairs = reinterpret_cast<const StereoPair(&)[sizeof(BiquadState) / sizeof(StereoPair)]>(
        StateOf<BiquadState>(d.node()));
    for (const StereoPair& p : pairs) {
      EXPECT_TRUE(std::isfinite(p.Left()) && std::isfinite(p.Right())) << "mode " << mode;
    }
  }
}

TEST(BiquadTest, StageCountsBeyondSixAreClampedToSix) {
  auto run = [](uint16_t word) {
    SongBuilder b;
    Ref signal = SignalSlot(b);
    Ref filter = b.Node(kBiquad, {signal, b.Const(0.7), b.Zero(), b.Zero()}, {word});
    Driver d(b, filter, signal);
    std::vector<double> out;
    // A 300-frame impulse response of each word, to compare the words' behaviour.
    for (int n = 0; n < 300; ++n) out.push_back(d.Step(Pair(n == 0 ? 1.0 : 0.0)).Left());
    // Nothing past the state was written.
    EXPECT_EQ(d.node()->type, uint32_t(kBiquad));
    EXPECT_EQ(d.node()->inputCount, 4);
    return out;
  };
  // Count field 6 must differ from 5, and the larger fields 7, 12 and 15 must reproduce it
  // exactly.
  std::vector<double> six = run(0x0600);
  EXPECT_NE(six, run(0x0500));
  for (uint16_t word : {0x0700, 0x0C00, 0x0F00}) EXPECT_EQ(run(word), six) << std::hex << word;
}

}  // namespace
}  // namespace corvanelle
