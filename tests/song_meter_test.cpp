// The song meter's figures on signals whose answer is known: correlation and
// mono loss, octave bands, notes outside a key (overtones left out), the
// pitch fall of a swept sine, and its parsing of sections and keys.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tools/song_meter.h"

namespace corvanelle::meter {
namespace {

constexpr size_t kFrames = 4 * kFrameRate;

// Interleaved frames from a left and a right signal of time in seconds.
template <typename L, typename R>
std::vector<float> Frames(L left, R right, size_t count = kFrames) {
  std::vector<float> f(2 * count);
  for (size_t i = 0; i < count; ++i) {
    double t = double(i) / kFrameRate;
    f[2 * i] = float(left(t));
    f[2 * i + 1] = float(right(t));
  }
  return f;
}

double Sine(double hz, double t) { return 0.3 * std::sin(2 * M_PI * hz * t); }

// A sawtooth up to 2.5 kHz (enough for the tonal range): harmonic n has
// amplitude 1/n.
double Saw(double hz, double t) {
  double v = 0;
  for (int n = 1; hz * n < 2500; ++n) v += std::sin(2 * M_PI * hz * n * t) / n;
  return 0.2 * v;
}

Layout OneSection(const char* key) {
  Layout layout = PlainLayout(100.0);
  if (key) {
    EXPECT_TRUE(ParseKey(key, &layout.key));
  }
  return layout;
}

TEST(SongMeter, StereoFigures) {
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss(0.0, 0.1);
  struct Case {
    const char* name;
    std::vector<float> frames;
    double correlation, monoLossDb;
  } cases[] = {
      {"same in both", Frames([](double t) { return Sine(440, t); }, [](double t) { return Sine(440, t); }), 1.0, 0.0},
      {"panned left", Frames([](double t) { return Sine(440, t); }, [](double t) { return 0.5 * Sine(440, t); }), 1.0,
       0.46},
      {"independent noise", Frames([&](double) { return gauss(rng); }, [&](double) { return gauss(rng); }), 0.0, 3.0},
      {"opposite halves", Frames([](double t) { return Sine(440, t) + Sine(660, t); },
                                 [](double t) { return Sine(440, t) - Sine(660, t); }),
       0.0, 3.0},
  };
  for (const Case& c : cases) {
    Report r = Measure(c.frames.data(), kFrames, OneSection(nullptr));
    ASSERT_EQ(r.sections.size(), 1u);
    EXPECT_NEAR(r.sections[0].figures.correlation, c.correlation, 0.05) << c.name;
    EXPECT_NEAR(r.sections[0].figures.monoLossDb, c.monoLossDb, 0.2) << c.name;
  }
}

TEST(SongMeter, OctaveBandsAndLowShare) {
  // Band b spans 22.1 × 2^b Hz to twice that: 63 Hz lies in band 1, 1 kHz in 5.
  struct Case {
    double hz;
    int band;
    bool below120;
  } cases[] = {{63, 1, true}, {100, 2, true}, {1000, 5, false}, {6000, 8, false}};
  for (const Case& c : cases) {
    std::vector<float> f = Frames([&](double t) { return Sine(c.hz, t); }, [&](double t) { return Sine(c.hz, t); });
    RangeFigures r = Measure(f.data(), kFrames, OneSection(nullptr)).sections[0].figures;
    EXPECT_NEAR(r.bandDb[c.band], 0.0, 0.1) << c.hz;
    for (int b = 0; b < kOctaveBands; ++b) {
      if (std::abs(b - c.band) > 1) {
        EXPECT_LT(r.bandDb[b], -40.0) << c.hz << " Hz in band " << b;
      }
    }
    EXPECT_NEAR(r.lowShareDb, c.below120 ? 0.0 : -99.0, c.below120 ? 0.1 : 59.0) << c.hz;
    // A sine of amplitude 0.3 in both channels is 10.5 dB below full scale.
    EXPECT_NEAR(r.highDb, c.hz >= 4000 ? 20 * std::log10(0.3) : -99, c.hz >= 4000 ? 0.2 : 50) << c.hz;
  }
}

TEST(SongMeter, NotesOutsideTheKey) {
  // D minor leaves out D#, F#, G# and B. A saw's overtones that land there
  // are not wrong notes; a sine on F# is. The note heard counts octaves and
  // overtones too: a low D under a chord of F and A is heard as D.
  struct Case {
    const char* name;
    double (*left)(double);
    double lowShare, highShare;
    int root;
  } cases[] = {
      {"sine on F#3 (185 Hz)", [](double t) { return Sine(185.0, t); }, 0.99, 1.0, 6},
      {"saw on E3: its B and G# overtones", [](double t) { return Saw(164.81, t); }, 0.0, 0.02, 4},
      {"saw on D3 with an F#4 sine beside it",
       [](double t) { return Saw(146.83, t) + Sine(369.99, t); }, 0.3, 1.0, -1},
      {"D minor triad of saws", [](double t) { return Saw(293.66, t) + Saw(349.23, t) + Saw(440.0, t); }, 0.0, 0.03,
       -1},
      {"saws on D2 and D3 under F4 and A4 sines",
       [](double t) { return Saw(73.42, t) + Saw(146.83, t) + Sine(349.23, t) + Sine(440.0, t); }, 0.0, 0.03, 2},
  };
  for (const Case& c : cases) {
    std::vector<float> f = Frames(c.left, c.left);
    RangeFigures r = Measure(f.data(), kFrames, OneSection("Dm")).sections[0].figures;
    EXPECT_GE(r.outOfKeyShare, c.lowShare) << c.name;
    EXPECT_LE(r.outOfKeyShare, c.highShare) << c.name;
    if (c.root >= 0) {
      EXPECT_EQ(r.root, c.root) << c.name;
    }
  }
}

TEST(SongMeter, PitchFallOfASweptSine) {
  // From 150 Hz down to 50 Hz, the distance halving every 15 ms: below
  // 60 Hz after 50 ms; the level falls 40 dB in 300 ms.
  std::vector<float> f(2 * kFrameRate);
  double phase = 0;
  for (size_t i = 0; i < kFrameRate; ++i) {
    double t = double(i) / kFrameRate;
    double hz = 50.0 + 100.0 * std::exp2(-t / 0.015);
    phase += hz / kFrameRate;
    double v = 0.5 * std::pow(0.01, t / 0.3) * std::sin(2 * M_PI * phase);
    f[2 * i] = f[2 * i + 1] = float(v);
  }
  PitchFall fall = MeasurePitchFall(f.data(), kFrameRate);
  EXPECT_NEAR(fall.hzAt[1], 50 + 100 * std::exp2(-20.0 / 15), 8.0);
  EXPECT_NEAR(fall.hzAt[4], 50.0, 2.0);
  EXPECT_NEAR(fall.below60Ms, 50.0, 12.0);
  EXPECT_NEAR(fall.ringMs, 300.0, 10.0);
}

TEST(SongMeter, ParsesSectionsAndKeys) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;  // part of the message
  } sections[] = {
      {"Intro:1,Verse:9", true, ""},
      {"Intro:1,,Verse:9", false, "entry 2 is empty"},
      {"Intro", false, "'Intro' is not Name:bar"},
      {":5", false, "':5' is not Name:bar"},
      {"Intro:0", false, "bars count from 1"},
      {"Intro:x", false, "must be a number"},
      {"A:9,B:5", false, "ascending"},
      {"", false, "empty"},
  };
  for (const Case& c : sections) {
    std::vector<Section> parsed;
    std::string error;
    EXPECT_EQ(ParseSections(c.text, 100.0, &parsed, &error), c.ok) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
  }
  std::vector<Section> parsed;
  ASSERT_TRUE(ParseSections("A:1,B:9", 120.0, &parsed));
  EXPECT_DOUBLE_EQ(parsed[1].startSeconds, 16.0);  // 8 bars of 2 s

  struct KeyCase {
    const char* text;
    bool ok;
    const char* outside;  // pitch classes left out, C first
  } keys[] = {
      {"Dm", true, "...x..x.x..x"}, {"D minor", true, "...x..x.x..x"}, {"C", true, ".x.x..x.x.x."},
      {"Bb major", true, ".x..x.x.x..x"}, {"H", false, ""}, {"Dx", false, ""},
  };
  for (const KeyCase& c : keys) {
    Key key;
    ASSERT_EQ(ParseKey(c.text, &key), c.ok) << c.text;
    if (!c.ok) continue;
    std::string outside;
    for (bool o : key.outside) outside += o ? 'x' : '.';
    EXPECT_EQ(outside, c.outside) << c.text;
  }
}

}  // namespace
}  // namespace corvanelle::meter
