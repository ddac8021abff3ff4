// Low-frequency and unison audio oscillators sharing one waveform step: sine
// pulse, sawtooth, pulse, triangle and smoothed random, with phase offset
// (for phase modulation and feedback) and a width control.

#include "nodes/oscillators.h"

#include "engine/kernels.h"
#include "song/format.h"

namespace corvanelle {
namespace {

// One waveform's value at fraction `f` of the period, with increment `inc`
// and width input `w`; `wrap` marks the lanes where a period began. Smooth
// random draws and moves the slot's held values.
template <uint16_t kWave>
inline StereoPair Shape(Node* node, UnisonSlot& slot, StereoPair f, StereoPair inc, StereoPair w, StereoPair wrap) {
  if constexpr (kWave == kSinePulse) {
    // Where f < width the angle lies in [0, 2 pi); the other lanes are dropped.
    StereoPair width = Max(inc, Min(Pair(1.0), w));
    return Select(Less(f, width), SinePairInPeriod(f / width * Pair(kTwoPi)), Pair(0.0));
  } else if constexpr (kWave == kSmoothRandom) {
    // A new target only in frames where a period begins in some lane: the
    // engine has one random generator, so every draw shifts all later ones.
    if (MaskBits(wrap)) {
      slot.holdFrom = Select(wrap, slot.holdTo, slot.holdFrom);
      StereoPair r = RandomPair(EngineOf(node));
      slot.holdTo = Select(wrap, r, slot.holdTo);
    }
    // (1 - cos pi f) / 2; with 0 <= f < 1 the angle lies in [pi/2, 3 pi/2).
    StereoPair c = (Pair(1.0) - SinePairInPeriod(f * Pair(kPi) + Pair(kHalfPi))) * Pair(0.5);
    StereoPair glide = slot.holdFrom + c * (slot.holdTo - slot.holdFrom);
    return Select(Less(f, w), glide, slot.holdTo);
  } else {
    // Each part of the period lasts at least one step.
    StereoPair h = Max(inc, Min(Pair(1.0) - inc, w));
    if constexpr (kWave == kSawtooth) {
      StereoPair saw = f + f - Pair(1.0);
      return Select(LessEqual(Pair(0.5), h), saw, Negate(saw));
    } else if constexpr (kWave == kPulse) {
      return Select(Less(f, h), Pair(1.0), Pair(-1.0));
    } else if constexpr (kWave == kTriangle) {
      StereoPair falling = (Pair(1.0) - f) / (Pair(1.0) - h) * Pair(2.0) - Pair(1.0);
      StereoPair rising = f / h * Pair(2.0) - Pair(1.0);
      return Select(Less(h, f), falling, rising);
    } else {
      return Pair(0.0);  // no such waveform: silence, the phase still runs
    }
  }
}

// One voice's step: its fraction of the period at phase offset `o`, the
// wrap flag, the slot's advance by the extra increment plus `increment`, and
// the waveform's value.
template <uint16_t kWave>
inline StereoPair VoiceStep(Node* node, OscillatorState& s, UnisonSlot& slot, StereoPair o, StereoPair w,
                            StereoPair increment) {
  StereoPair x = o + slot.phase;
  StereoPair f = x - FloorPair(x);
  s.wrapFlag = Less(f, slot.lastFraction);
  slot.lastFraction = f;
  StereoPair inc = s.extraIncrement + increment;
  slot.phase = slot.phase + inc;
  return Shape<kWave>(node, slot, f, inc, w, s.wrapFlag);
}

// Voices 0..last of a UnisonOscillator with waveform kWave, summed from zero.
// Voice a > 0 runs 1/14 semitone below voice a - 1. The running sum lives in
// `output` after each voice, so a phase offset (input 1) or width (input 2)
// that is this node itself reads the voices computed so far; kSelf is that
// case, re-reading both inputs for every voice.
template <uint16_t kWave, bool kSelf>
StereoPair UnisonVoices(Node* node, int last) {
  auto& s = StateOf<OscillatorState>(node);
  StereoPair increment = s.increment;
  StereoPair o = In(node, 1), w = In(node, 2);
  StereoPair sum;
  if constexpr (kSelf) node->output = sum;
  for (int a = 0; a <= last; ++a) {
    if constexpr (kSelf) {
      w = In(node, 2);
      o = In(node, 1);
    }
    if (a > 0) increment = increment * Pair(kUnisonDetune);
    sum = sum + VoiceStep<kWave>(node, s, s.slot[a], o, w, increment);
    if constexpr (kSelf) node->output = sum;
  }
  return sum;
}

template <bool kSelf>
StereoPair UnisonVoicesOf(Node* node, uint16_t word, int last) {
  switch (word & kWaveformMask) {
    case kSinePulse: return UnisonVoices<kSinePulse, kSelf>(node, last);
    case kSawtooth: return UnisonVoices<kSawtooth, kSelf>(node, last);
    case kPulse: return UnisonVoices<kPulse, kSelf>(node, last);
    case kTriangle: return UnisonVoices<kTriangle, kSelf>(node, last);
    case kSmoothRandom: return UnisonVoices<kSmoothRandom, kSelf>(node, last);
    default: return UnisonVoices<0xFF, kSelf>(node, last);
  }
}

// The Lfo's one voice.
template <uint16_t kWave>
StereoPair LfoStep(Node* node) {
  auto& s = StateOf<OscillatorState>(node);
  return VoiceStep<kWave>(node, s, s.slot[0], In(node, 1), In(node, 2), s.increment);
}

StereoPair LfoStepOf(Node* node, uint16_t word) {
  switch (word & kWaveformMask) {
    case kSinePulse: return LfoStep<kSinePulse>(node);
    case kSawtooth: return LfoStep<kSawtooth>(node);
    case kPulse: return LfoStep<kPulse>(node);
    case kTriangle: return LfoStep<kTriangle>(node);
    case kSmoothRandom: return LfoStep<kSmoothRandom>(node);
    default: return LfoStep<0xFF>(node);
  }
}

}  // namespace

void ProcessLfo(Node* node) {
  if (!BeginFrame(node)) return;
  for (int i = 0; i < kLfoInputs; ++i) Evaluate(node->inputs[i]);
  const uint16_t word = node->params[0];
  auto& s = StateOf<OscillatorState>(node);

  if (IsControlTick(node)) {
    if (word & kLfoTempoSync) {
      // 0.5 is one period per beat; each 1/128 above it a semitone faster.
      s.increment = Exp2Pair((In(node, 0) - Pair(0.5)) * Pair(128.0) * Pair(kOneTwelfth)) * EngineOf(node).tempo /
                    Pair(kFramesPerMinute);
    } else {
      StereoPair m = Max(In(node, 0), Pair(0.0));
      s.increment = m * m * m * m * m * Pair(kLfoRateScale);
    }
    if (!AnyBits(s.seeded)) {
      s.seeded = Pair(1.0);
      s.slot[0].holdTo = RandomPair(EngineOf(node));
    }
  }

  // The output is written in steps: the raw value, then the value in range,
  // then the scaled value.
  node->output = LfoStepOf(node, word);
  if (!(word & kLfoBipolar)) {
    StereoPair v = node->output;
    node->output = (word & kLfoNegative) ? (v - Pair(1.0)) * Pair(0.5) : (v + Pair(1.0)) * Pair(0.5);
  }
  StereoPair v = node->output;
  node->output = In(node, 3) * v;
}

void ProcessUnisonOscillator(Node* node) {
  if (!BeginFrame(node)) return;
  for (int i = 0; i < kUnisonOscillatorInputs; ++i) Evaluate(node->inputs[i]);
  const uint16_t word = node->params[0];
  auto& s = StateOf<OscillatorState>(node);

  s.extraIncrement = In(node, 0) * Pair(0.5);

  if (IsControlTick(node)) {
    if (word & kKeyTracking) {
      StereoPair semitones = (In(node, 4) * Pair(kFineTuneScale) + In(node, 3)) * Pair(128.0);
      s.increment = CurrentVoice(node).phaseIncrement * Exp2Pair(semitones * Pair(kOneTwelfth));
    } else {
      s.increment = Pair(0.0);
    }
    if (!AnyBits(s.seeded)) {
      s.seeded = Pair(1.0);
      if (word & kRandomPhases) {
        for (UnisonSlot& slot : s.slot) {
          StereoPair r = RandomPair(EngineOf(node));
          slot.holdTo = r;
          slot.phase = Abs(r);
        }
      }
    }
  }

  // Eight voices would need an eighth slot; seven is the most there is.
  int last = (word >> kUnisonShift) & 7;
  if (last > kUnisonSlots - 1) last = kUnisonSlots - 1;
  const bool self = node->inputs[1] == node || node->inputs[2] == node;
  node->output = self ? UnisonVoicesOf<true>(node, word, last) : UnisonVoicesOf<false>(node, word, last);
  StereoPair sum = node->output;
  node->output = In(node, 5) * sum;
}

}  // namespace corvanelle
