// Writes a set of random songs that reach every node type with ordinary and
// extreme values (huge and tiny constants, overflow, cancellation, feedback
// loops, all parameter bits), for comparing the bytes of two builds of the
// renderer. The same seed gives the same songs on every machine.
//
//   corvanelle_test_songs DIR [COUNT] [SECONDS]

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "song/song_builder.h"
#include "song/song_file.h"

using namespace corvanelle;

namespace {

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::vector<uint8_t> Song(uint32_t frames) {
    SongBuilder b;
    int channels = 1 + Pick(4);
    std::vector<Ref> gates;
    for (int c = 0; c < channels; ++c) {
      shared_.clear();
      for (int i = 0; i < 3; ++i) shared_.push_back(SharedNode(b));
      Ref voiceRoot = Voice(b);
      b.Instrument(c, voiceRoot, 0, 127, Pick(3) ? Ref{} : Constant(b), Pick(4) ? Ref{} : Constant(b), Pick(4));
      gates.push_back(b.Gate(c));
      for (int n = 0; n < 6; ++n) {
        uint32_t tick = Pick(int(frames / 64));
        int note = 24 + Pick(80);
        b.NoteOn(c, tick, note, 1 + Pick(127));
        b.NoteOff(c, tick + 1 + Pick(400), note);
      }
      for (int k = 0; k < 3; ++k) b.Controller(c, Pick(int(frames / 64)), Pick(128), Pick(256));
    }
    // The channels through one of the shared effects, or straight out.
    Ref sum = b.Node(kSum, gates);
    static const uint32_t kEffects[] = {kReverb, kFeedbackDelay, kAllpassDelay, kDelay, kGraphicEq, kCompressor,
                                        kThreeBandEq, kBiquad, kStateVariableFilter, kAdd};
    uint32_t effect = kEffects[Pick(10)];
    std::vector<Ref> inputs = {sum};
    for (int i = 1; i < InputCountRead[effect]; ++i) inputs.push_back(Constant(b));
    b.SetRoot(kAdd, b.Node(effect, inputs, Params(effect)), b.Zero());
    return b.Bytes(frames);
  }

 private:
  int Pick(int n) { return int(rng_() % uint32_t(n)); }

  // Values that matter for the arithmetic: ordinary, musical, tiny (a float
  // denormal becomes a small normal double), huge, negative.
  Ref Constant(SongBuilder& b) {
    static const double kValues[] = {0.0, 1.0, -1.0, 0.5, 0.75, 0.25, 0.1, 0.9, 2.0, 10.0, 1e-3, 1e-6, 1e-30,
                                     1e-38, 1e-40, 1e-45, 3e38, -3e38, 1e20, 127.0, 0.999};
    constexpr int kCount = sizeof kValues / sizeof kValues[0];
    // Half of them ordinary values, so that most songs make sound.
    int k = Pick(2 * kCount);
    if (k < kCount) return b.Const(kValues[k]);
    std::uniform_real_distribution<double> d(-1.5, 1.5);
    return k % 4 == 0 ? b.Const(d(rng_), d(rng_)) : b.Const(d(rng_));
  }

  std::vector<uint16_t> Params(uint32_t type) {
    std::vector<uint16_t> p;
    for (int i = 0; i < ParamWordCount[type]; ++i) p.push_back(uint16_t(rng_()));
    if (type == kControllerInput) p[0] %= 16 * 128;
    return p;
  }

  Ref Input(SongBuilder& b, const std::vector<Ref>& pool) {
    if (pool.empty() || Pick(3) == 0) return Constant(b);
    return pool[Pick(int(pool.size()))];
  }

  // A shared node the voices may read (an LFO, noise, a controller).
  Ref SharedNode(SongBuilder& b) {
    static const uint32_t kTypes[] = {kLfo, kNoise, kControllerInput, kRandomHold, kUnisonOscillator};
    uint32_t type = kTypes[Pick(5)];
    std::vector<Ref> inputs;
    for (int i = 0; i < InputCountRead[type]; ++i) inputs.push_back(Constant(b));
    return b.Node(type, inputs, Params(type));
  }

  // A per-voice graph of random nodes ending in a VoiceOutput whose
  // activity is an Envelope, so that voices end.
  Ref Voice(SongBuilder& b) {
    static const uint32_t kTypes[] = {
        kMultiply, kSum, kEnvelope, kLfo, kUnisonOscillator, kNoise, kBiquad, kDistortion, kPanner, kAdd,
        kSubtract, kClip, kLerp, kChannelSelect, kAliveGate, kControllerInput, kCrossMix, kRandomHold,
        kCompressor, kStateVariableFilter, kAbs, kNegate, kThreeBandEq, kVoicePhaseIncrement, kVoiceKeyValue,
        kVoiceVelocity, kVoiceTrigger, kVoiceGate, kVoiceSpare};
    constexpr int kTypeCount = sizeof kTypes / sizeof kTypes[0];
    std::vector<Ref> pool = shared_;
    std::vector<Ref> feedbackTargets;
    // A key-tracked oscillator to start from, so that the voice has a tone.
    std::vector<Ref> osc = {b.Const(0.0), Constant(b), Constant(b), b.Const(0.5), Constant(b), b.Const(1.0)};
    Ref tone = b.Node(kUnisonOscillator, osc, {uint16_t(0x0800 | Pick(4) | Pick(8) << 8)}, false);
    pool.push_back(tone);
    int count = 4 + Pick(10);
    for (int n = 0; n < count; ++n) {
      uint32_t type = kTypes[Pick(kTypeCount)];
      int inputCount = type == kSum ? 1 + Pick(4) : InputCountRead[type];
      std::vector<Ref> inputs;
      for (int i = 0; i < inputCount; ++i) inputs.push_back(Input(b, pool));
      // A RandomHold never reads another RandomHold, so no chain loops.
      if (type == kRandomHold) inputs[0] = Constant(b);
      Ref r = b.Node(type, inputs, Params(type), false);
      if (type == kAdd || type == kMultiply || type == kLerp) feedbackTargets.push_back(r);
      pool.push_back(r);
    }
    // Feedback: an earlier node reads a later one.
    for (Ref t : feedbackTargets)
      if (Pick(3) == 0) b.SetInput(t, 0, pool[Pick(int(pool.size()))]);
    std::vector<Ref> env;
    for (int i = 0; i < InputCountRead[kEnvelope]; ++i) env.push_back(Constant(b));
    env[0] = b.Zero();  // the voice's own trigger and gate start and end it
    env[1] = b.Zero();
    Ref envelope = b.Node(kEnvelope, env, {uint16_t(0x30 | (rng_() & 0xC0))}, false);
    Ref gain = b.Node(kMultiply, {envelope, Input(b, pool)}, {}, false);
    Ref signal = b.Node(kSum, {tone, pool.back()}, {}, false);
    return b.Node(kVoiceOutput, {signal, gain, envelope}, {}, false);
  }

  std::mt19937 rng_;
  std::vector<Ref> shared_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: corvanelle_test_songs DIR [COUNT] [SECONDS]\n");
    return argc >= 2 && std::string(argv[1]) == "--help" ? 0 : 2;
  }
  int count = argc > 2 ? std::atoi(argv[2]) : 12;
  double seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
  for (int i = 0; i < count; ++i) {
    Generator generator(uint32_t(1000 + i));
    std::vector<uint8_t> bytes = generator.Song(uint32_t(seconds * kFrameRate));
    Song song;
    std::string error;
    if (!LoadSong(bytes.data(), bytes.size(), &song, &error)) {
      std::fprintf(stderr, "corvanelle_test_songs: song %d does not load: %s\n", i, error.c_str());
      return 1;
    }
    std::string path = std::string(argv[1]) + "/test-" + std::to_string(i) + ".song";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "corvanelle_test_songs: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
