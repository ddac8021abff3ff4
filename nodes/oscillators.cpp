// Low-frequency and unison audio oscillators sharing one waveform step: sine
// pulse, sawtooth, pulse, triangle and smoothed random, with phase offset
// (for phase modulation and feedback) and a width control.

#include "nodes/oscillators.h"

#include "engine/kernels.h"
#include "song/format.h"

namespace corvanelle {
namespace {

// The value of unison voice `a` for this frame; advances its slot. Reads
// inputs 1 (phase offset) and 2 (width) as they stand at the call, so a node
// that is its own input sees its running sum. For a > 0 it lowers
// `increment` by 1/14 semitone; the caller restores it.
StereoPair WaveformStep(Node* node, uint16_t word, int a) {
  auto& s = StateOf<OscillatorState>(node);
  StereoPair w = In(node, 2);
  StereoPair o = In(node, 1);
  if (a > 0) s.increment = s.increment * Pair(kUnisonDetune);
  UnisonSlot& slot = s.slot[a];

  StereoPair x = o + slot.phase;
  StereoPair f = x - FloorPair(x);
  s.wrapFlag = Less(f, slot.lastFraction);
  slot.lastFraction = f;

  StereoPair inc = s.extraIncrement + s.increment;
  slot.phase = slot.phase + inc;
  // Each part of the period lasts at least one step.
  StereoPair h = Max(inc, Min(Pair(1.0) - inc, w));

  switch (word & kWaveformMask) {
    case kSinePulse: {
      StereoPair width = Max(inc, Min(Pair(1.0), w));
      return Select(Less(f, width), SinePair(f / width * Pair(kTwoPi)), Pair(0.0));
    }
    case kSawtooth: {
      StereoPair saw = f + f - Pair(1.0);
      return Select(LessEqual(Pair(0.5), h), saw, Negate(saw));
    }
    case kPulse:
      return Select(Less(f, h), Pair(1.0), Pair(-1.0));
    case kTriangle: {
      StereoPair falling = (Pair(1.0) - f) / (Pair(1.0) - h) * Pair(2.0) - Pair(1.0);
      StereoPair rising = f / h * Pair(2.0) - Pair(1.0);
      return Select(Less(h, f), falling, rising);
    }
    case kSmoothRandom: {
      // A new target only in frames where a period begins in some lane: the
      // engine has one random generator, so every draw shifts all later ones.
      if (MaskBits(s.wrapFlag)) {
        slot.holdFrom = Select(s.wrapFlag, slot.holdTo, slot.holdFrom);
        StereoPair r = RandomPair(EngineOf(node));
        slot.holdTo = Select(s.wrapFlag, r, slot.holdTo);
      }
      StereoPair c = (Pair(1.0) - SinePair(f * Pair(kPi) + Pair(kHalfPi))) * Pair(0.5);  // (1 - cos pi f) / 2
      StereoPair glide = slot.holdFrom + c * (slot.holdTo - slot.holdFrom);
      return Select(Less(f, w), glide, slot.holdTo);
    }
    default:
      return Pair(0.0);  // no such waveform: silence, the phase still runs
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
  node->output = WaveformStep(node, word, 0);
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

  // The running sum lives in `output` after each voice, so a phase or width
  // input that is this node itself reads the voices computed so far.
  node->output = StereoPair();
  const StereoPair increment = s.increment;
  // Eight voices would need an eighth slot; seven is the most there is.
  int last = (word >> kUnisonShift) & 7;
  if (last > kUnisonSlots - 1) last = kUnisonSlots - 1;
  for (int a = 0; a <= last; ++a) {
    StereoPair value = WaveformStep(node, word, a);
    node->output = node->output + value;
  }
  s.increment = increment;
  StereoPair sum = node->output;
  node->output = In(node, 5) * sum;
}

}  // namespace corvanelle
