#include "tests/random_song.h"

#include <algorithm>

namespace corvanelle::test {

std::vector<uint8_t> RandomSongGenerator::ExtremeValues(uint32_t frames) {
  extremes_ = true;
  controllers_.clear();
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

// Values that matter for the arithmetic: ordinary, musical, tiny (a float
// denormal becomes a small normal double), huge, negative. Without extremes
// only the ordinary ones, so that no song drowns in infinities.
Ref RandomSongGenerator::Constant(SongBuilder& b) {
  static const double kValues[] = {0.0, 1.0, -1.0, 0.5, 0.75, 0.25, 0.1, 0.9, 2.0, 10.0, 1e-3, 1e-6, 1e-30,
                                   1e-38, 1e-40, 1e-45, 3e38, -3e38, 1e20, 127.0, 0.999};
  constexpr int kCount = sizeof kValues / sizeof kValues[0];
  constexpr int kOrdinaryCount = 8;
  // Half of them ordinary values, so that most songs make sound.
  int k = Pick(2 * (extremes_ ? kCount : kOrdinaryCount));
  if (k < (extremes_ ? kCount : kOrdinaryCount)) return b.Const(kValues[k]);
  std::uniform_real_distribution<double> d(-1.5, 1.5);
  return k % 4 == 0 ? b.Const(d(rng_), d(rng_)) : b.Const(d(rng_));
}

std::vector<uint16_t> RandomSongGenerator::Params(uint32_t type) {
  std::vector<uint16_t> p;
  for (int i = 0; i < ParamWordCount[type]; ++i) p.push_back(uint16_t(rng_()));
  if (type == kControllerInput) p[0] %= 16 * 128;
  // Controllers that the score moves.
  if (type == kControllerInput && !controllers_.empty()) p[0] = controllers_[Pick(int(controllers_.size()))];
  return p;
}

Ref RandomSongGenerator::Input(SongBuilder& b, const std::vector<Ref>& pool) {
  if (pool.empty() || Pick(3) == 0) return Constant(b);
  return pool[Pick(int(pool.size()))];
}

// A shared node the voices may read (an LFO, noise, a controller).
Ref RandomSongGenerator::SharedNode(SongBuilder& b) {
  static const uint32_t kTypes[] = {kLfo, kNoise, kControllerInput, kRandomHold, kUnisonOscillator};
  uint32_t type = kTypes[Pick(5)];
  std::vector<Ref> inputs;
  for (int i = 0; i < InputCountRead[type]; ++i) inputs.push_back(Constant(b));
  return b.Node(type, inputs, Params(type));
}

// A per-voice graph of random nodes ending in a VoiceOutput whose activity
// is an Envelope, so that voices end.
Ref RandomSongGenerator::Voice(SongBuilder& b) {
  static const uint32_t kTypes[] = {
      kMultiply, kSum, kEnvelope, kLfo, kUnisonOscillator, kNoise, kBiquad, kDistortion, kPanner, kAdd,
      kSubtract, kClip, kLerp, kChannelSelect, kAliveGate, kControllerInput, kCrossMix, kRandomHold,
      kCompressor, kStateVariableFilter, kAbs, kNegate, kThreeBandEq, kVoicePhaseIncrement, kVoiceKeyValue,
      kVoiceVelocity, kVoiceTrigger, kVoiceGate, kVoiceSpare, kChannelGate};
  constexpr int kTypeCount = sizeof kTypes / sizeof kTypes[0];
  std::vector<Ref> pool = shared_;
  std::vector<Ref> feedbackTargets, holds;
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
    // A RandomHold reads no other RandomHold of its voice, so that no loop
    // runs through RandomHolds alone (each calls the next without a stamp).
    // Half of them read a node of the voice, which they evaluate only while
    // they hold zero.
    if (type == kRandomHold && (OneIn(2) || std::find(holds.begin(), holds.end(), inputs[0]) != holds.end())) {
      inputs[0] = Constant(b);
    }
    Ref r = b.Node(type, inputs, Params(type), false);
    if (type == kRandomHold) holds.push_back(r);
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
  // Two more nodes mixed in, so that more of the voice is heard.
  Ref signal = b.Node(kSum, {tone, pool.back(), pool[Pick(int(pool.size()))], pool[Pick(int(pool.size()))]}, {}, false);
  return b.Node(kVoiceOutput, {signal, gain, envelope}, {}, false);
}

std::vector<uint8_t> RandomSongGenerator::ChannelsAndMaster() {
  extremes_ = false;
  // Small ticks, some of them not a multiple of the 16-frame control tick.
  static const uint32_t kTickSizes[] = {16, 32, 64, 8, 24, 40, 5, 1};
  framesPerTick_ = kTickSizes[Pick(8)];
  const bool sleeper = OneIn(6);
  // Now and then a song shorter than a few blocks.
  const uint32_t frames = sleeper ? 8600 + Pick(800) : OneIn(20) ? 1 + Pick(200) : 1500 + Pick(3000);
  const uint32_t ticks = std::max(frames / framesPerTick_, 1u);

  SongBuilder b;
  const int count = 1 + Pick(4);
  channels_.clear();
  while (int(channels_.size()) < count) {
    int c = Pick(16);
    bool taken = false;
    for (int used : channels_) taken |= used == c;
    if (!taken) channels_.push_back(c);
  }
  controllers_.clear();
  for (int i = 0, n = 2 + Pick(3); i < n; ++i) {
    int channel = OneIn(4) ? Pick(16) : channels_[Pick(count)];
    // Controllers from 112 up play notes; the sleeping channel gets none.
    if (sleeper && channel == channels_[0]) channel = (channel + 1) % 16;
    controllers_.push_back(uint16_t(channel * 128 + Pick(128)));
  }
  for (uint16_t index : controllers_)
    for (int e = 0, n = 1 + Pick(4); e < n; ++e) b.Controller(index / 128, Pick(int(ticks)), index % 128, Pick(128));

  // The master section first, so that the channels can read its nodes.
  Master(b, sleeper ? channels_[0] : -1);
  for (int i = 0; i < count; ++i) Channel(b, channels_[i], sleeper && i == 0, ticks);
  return b.Bytes(frames, framesPerTick_);
}

// A gain of a send or a mix.
Ref RandomSongGenerator::Level(SongBuilder& b) {
  std::uniform_real_distribution<double> d(0.05, 1.0);
  return OneIn(4) ? b.Const(d(rng_), d(rng_)) : b.Const(d(rng_));
}

// A setting of a master node: mostly a constant; now and then a value that
// depends on the channels' side of the render (a controller, a random draw,
// the current voice, an oscillator, noise, a channel's mix).
Ref RandomSongGenerator::Control(SongBuilder& b) {
  if (!OneIn(10)) return Constant(b);
  switch (Pick(6)) {
    case 0:
      return b.Node(kControllerInput, {Level(b)}, Params(kControllerInput));
    case 1:
      return b.Node(kRandomHold, {Level(b)});
    case 2:
      return b.Node(kVoicePhaseIncrement + uint32_t(Pick(6)), {Level(b)});
    case 3:
      return b.Node(kLfo, {Constant(b), Constant(b), Constant(b), Constant(b)}, Params(kLfo));
    case 4:
      return b.Node(kNoise, {Level(b), Constant(b)});
    default:
      return b.Mix(channels_[Pick(int(channels_.size()))]);
  }
}

// What a chain of the master section starts from: a gate, or sums and
// products of gates (a gate may appear more than once).
Ref RandomSongGenerator::Send(SongBuilder& b) {
  auto gate = [&] { return b.Gate(channels_[Pick(int(channels_.size()))]); };
  Ref send;
  switch (Pick(5)) {
    case 0:
      return gate();
    case 1: {
      std::vector<Ref> gates;
      for (int i = 0, n = 1 + Pick(4); i < n; ++i) gates.push_back(gate());
      send = b.Node(OneIn(2) ? kSum : kSum2, gates);
      break;
    }
    case 2:
      send = b.Node(OneIn(2) ? kMultiply : kMultiply2, {gate(), Level(b)});
      break;
    case 3:
      send = b.Node(kMultiply, {b.Node(kSum, {gate(), gate()}), Level(b)});
      break;
    default:
      send = b.Node(kAdd, {gate(), b.Node(kMultiply, {gate(), Level(b)})});
      break;
  }
  master_.push_back(send);
  return send;
}

// One node of a master chain, processing `signal`.
Ref RandomSongGenerator::Stage(SongBuilder& b, Ref signal) {
  static const uint32_t kTypes[] = {kReverb, kFeedbackDelay, kAllpassDelay, kDelay, kGraphicEq, kCompressor,
                                    kThreeBandEq, kBiquad, kStateVariableFilter, kClip, kAdd, kLerp, kCrossMix,
                                    kPanner, kDistortion, kMultiply, kSubtract, kAbs, kNegate, kChannelSelect,
                                    kSum, kReverb, kCompressor, kBiquad};
  uint32_t type = kTypes[Pick(sizeof kTypes / sizeof kTypes[0])];
  std::vector<Ref> inputs = {signal};
  switch (type) {
    case kCompressor: {
      // Keyed by the signal itself, a gate, a channel's mix or a send.
      int channel = channels_[Pick(int(channels_.size()))];
      int key = Pick(4);
      inputs.push_back(key == 0 ? signal : key == 1 ? b.Gate(channel) : key == 2 ? b.Mix(channel) : Send(b));
      break;
    }
    case kAdd: case kSubtract: case kLerp: case kSum:
      inputs.push_back(OneIn(2) ? Send(b) : Control(b));
      break;
    default:
      break;
  }
  // The first few settings may be anything; the many gains of an equaliser
  // are plain constants.
  for (int i = int(inputs.size()); i < InputCountRead[type]; ++i) inputs.push_back(i < 4 ? Control(b) : Constant(b));
  std::vector<uint16_t> params = Params(type);
  // A filter whose cutoff follows the current voice's pitch, now and then.
  if ((type == kBiquad || type == kStateVariableFilter) && !OneIn(4)) params[0] &= uint16_t(~0x80);
  Ref r = b.Node(type, inputs, params);
  master_.push_back(r);
  return r;
}

void RandomSongGenerator::Master(SongBuilder& b, int sleeper) {
  master_.clear();
  // Now and then no master section: the root sums the gates.
  if (sleeper < 0 && OneIn(10)) return;
  std::vector<Ref> buses;
  for (int i = 0, n = 1 + Pick(3); i < n; ++i) {
    Ref x = Send(b);
    for (int s = 0, stages = 1 + Pick(4); s < stages; ++s) x = Stage(b, x);
    buses.push_back(x);
  }
  // The dry mix: every gate once, in random order, one of them sometimes twice.
  std::vector<Ref> dry;
  for (int c : channels_) dry.push_back(b.Gate(c));
  for (size_t i = dry.size(); i > 1; --i) std::swap(dry[i - 1], dry[Pick(int(i))]);
  if (OneIn(3)) dry.push_back(dry[Pick(int(dry.size()))]);
  buses.push_back(b.Node(kSum, dry));
  // A gate read 32 times a frame falls asleep 32 times sooner.
  if (sleeper >= 0) {
    std::vector<Ref> sums;
    for (int i = 0; i < 2; ++i) sums.push_back(b.Node(kSum, std::vector<Ref>(16, b.Gate(sleeper))));
    buses.push_back(b.Node(kMultiply, {b.Node(kSum, sums), Level(b)}));
  }
  Ref mix = b.Node(OneIn(2) ? kSum : kSum2, buses);
  master_.push_back(mix);
  if (OneIn(2)) mix = Stage(b, mix);

  // Feedback inside the master section: an earlier node reads a later one.
  if (OneIn(3)) {
    size_t from = size_t(Pick(int(master_.size())));
    size_t to = from + size_t(Pick(int(master_.size() - from)));
    b.SetInput(master_[from], 0, master_[to]);
  }
  static const uint32_t kRoots[] = {kAdd, kAdd, kAdd, kSubtract, kMultiply, kCrossMix, kClip, kPanner, kDistortion};
  uint32_t root = kRoots[Pick(sizeof kRoots / sizeof kRoots[0])];
  b.SetRoot(root, mix, root == kAdd ? (OneIn(3) ? Send(b) : b.Zero()) : Control(b));
}

// A quiet voice that ends soon after its note-off.
Ref RandomSongGenerator::PlainVoice(SongBuilder& b) {
  Ref tone = b.Node(kUnisonOscillator, {b.Zero(), b.Zero(), b.Zero(), b.Const(0.5), b.Zero(), b.Const(1.0)},
                    {uint16_t(0x0800 | Pick(4))}, false);
  Ref envelope = b.Node(kEnvelope,
                        {b.Zero(), b.Zero(), b.Const(0.02), b.Const(0.05), b.Const(0.5), b.Const(0.05), b.Const(0.05)},
                        {0x30}, false);
  return b.Node(kVoiceOutput, {tone, envelope, envelope}, {}, false);
}

void RandomSongGenerator::Channel(SongBuilder& b, int channel, bool sleeper, uint32_t ticks) {
  const int tick = int(framesPerTick_);
  if (sleeper) {
    // Short notes at the start, then silence until the gate, read 32 times
    // a frame, has fallen asleep (by about frame 7,000), then a note that
    // wakes it.
    b.Instrument(channel, PlainVoice(b), 0, 127, {}, {}, Pick(4));
    for (int n = 0, notes = 2 + Pick(3); n < notes; ++n) {
      uint32_t on = Pick(800 / tick + 1);
      int note = 40 + Pick(40);
      b.NoteOn(channel, on, note, 1 + Pick(127));
      // At least a control tick later, or the note-off would come first.
      b.NoteOff(channel, on + (16 + Pick(200)) / tick + 1, note);
    }
    uint32_t wake = (7500 + Pick(700)) / tick;
    b.NoteOn(channel, wake, 60, 100);
    b.NoteOff(channel, wake + (16 + Pick(200)) / tick + 1, 60);
    return;
  }

  const int instruments = 1 + Pick(2);
  const int split = 40 + Pick(40);
  for (int i = 0; i < instruments; ++i) {
    shared_.clear();
    for (int k = 0, n = 2 + Pick(2); k < n; ++k) shared_.push_back(SharedNode(b));
    // A node of the master section that a voice reads too.
    if (!master_.empty() && OneIn(5)) shared_.push_back(master_[Pick(int(master_.size()))]);
    if (OneIn(5)) shared_.push_back(b.Node(kVoicePhaseIncrement + uint32_t(Pick(6)), {Level(b)}));
    Ref root = Voice(b);
    int low = 0, high = 127;
    // Two instruments split the keys, now and then with an overlap.
    if (instruments == 2 && i == 0) high = split;
    if (instruments == 2 && i == 1) low = split + 1 - (OneIn(3) ? 10 : 0);
    Ref pitch = OneIn(3) ? (OneIn(2) ? Control(b) : b.Const(0.0078125 * (Pick(5) - 2))) : Ref{};
    // Legato: a one-frame glide or a glide of a note length.
    Ref glide = OneIn(3) ? (OneIn(2) ? b.Const(1.0) : b.Const(0.05 * (1 + Pick(8)))) : Ref{};
    Ref extra = OneIn(4) ? shared_[Pick(int(shared_.size()))] : Ref{};
    b.Instrument(channel, root, low, high, pitch, glide, OneIn(3) ? Pick(4) : 3, extra);
  }

  // Before the gate: noise, a filter, a tremolo, or a node of the master
  // section (feedback from the master section into the channel).
  Ref signal = b.Mix(channel);
  switch (Pick(6)) {
    case 0:
      signal = b.Node(kAdd, {signal, b.Node(kNoise, {Level(b), Constant(b)})});
      break;
    case 1:
      signal = b.Node(kBiquad, {signal, Constant(b), Constant(b), Constant(b)}, Params(kBiquad));
      break;
    case 2:
      signal = b.Node(kMultiply, {signal, b.Node(kLfo, {Constant(b), Constant(b), Constant(b), Constant(b)}, Params(kLfo))});
      break;
    case 3:
      if (!master_.empty()) signal = b.Node(kAdd, {signal, b.Node(kMultiply, {master_[Pick(int(master_.size()))], Level(b)})});
      break;
    default:
      break;
  }
  Ref gain = b.Const(1.0);
  if (OneIn(6)) gain = b.Node(kControllerInput, {b.Const(1.5)}, Params(kControllerInput));
  else if (!master_.empty() && OneIn(8)) gain = master_[Pick(int(master_.size()))];
  b.SetGate(channel, signal, gain);

  // Notes: overlapping, chords, some never released; a channel may start
  // late (its gate sleeps until then), or have no notes at all, or only a
  // note-off, which wakes its gate all the same.
  if (OneIn(8)) {
    if (OneIn(2)) b.NoteOff(channel, Pick(int(ticks)), 60);
    return;
  }
  const uint32_t first = OneIn(2) ? 0 : Pick(int(ticks / 2));
  for (int n = 0, notes = 4 + Pick(14); n < notes; ++n) {
    uint32_t on = first + Pick(int(ticks - first));
    int note = 30 + Pick(60);
    int chord = OneIn(4) ? 1 + Pick(3) : 0;
    for (int k = 0; k <= chord; ++k) {
      int key = note + 4 * k;
      b.NoteOn(channel, on, key, 1 + Pick(127));
      if (!OneIn(6)) b.NoteOff(channel, on + 1 + Pick(int(ticks / 3) + 1), key);
    }
  }
}

}  // namespace corvanelle::test
