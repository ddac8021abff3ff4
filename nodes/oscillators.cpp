// Low-frequency and unison audio oscillators sharing one waveform step: sine
// pulse, sawtooth, pulse, triangle and smoothed random, with phase offset
// (for phase modulation and feedback) and a width control.

#include "nodes/oscillators.h"

#include "engine/kernels.h"
#include "song/format.h"

#include "engine/wide_vectors.h"

// Two unison voices at once in 256-bit vectors where the processor has AVX2.
#define CORVANELLE_WIDE_UNISON CORVANELLE_WIDE_VECTORS

namespace corvanelle {
namespace {

// One waveform's value at fraction `f` of the period, with increment `inc`
// and width input `w`; `wrap` marks the lanes where a period began. Smooth
// random draws and moves the slot's held values.
template <uint16_t kWave>
inline StereoPair Shape(Node* node, UnisonSlot& slot, StereoPair f, StereoPair inc, StereoPair w, StereoPair wrap) {
  if constexpr (kWave == kSinePulse) {
    // Where f < width the angle lies in [0, 2 pi); the other lanes are dropped.
    // A width of exactly 1 (a plain sine) divides nothing: f / 1 is f.
    StereoPair width = Max(inc, Min(Pair<BitsOf(1.0)>(), w));
    StereoPair cycles = MaskBits(Equal(width, Pair<BitsOf(1.0)>())) == 3 ? f : f / width;
    return Select(Less(f, width), SinePairInPeriod(cycles * Pair<BitsOf(kTwoPi)>()), Pair(0.0));
  } else if constexpr (kWave == kSmoothRandom) {
    // A new target only in frames where a period begins in some lane: the
    // engine has one random generator, so every draw shifts all later ones.
    if (MaskBits(wrap)) {
      slot.holdFrom = Select(wrap, slot.holdTo, slot.holdFrom);
      StereoPair r = RandomPair(EngineOf(node));
      slot.holdTo = Select(wrap, r, slot.holdTo);
    }
    // (1 - cos pi f) / 2; with 0 <= f < 1 the angle lies in [pi/2, 3 pi/2).
    StereoPair c =
        (Pair<BitsOf(1.0)>() - SinePairInPeriod(f * Pair<BitsOf(kPi)>() + Pair<BitsOf(kHalfPi)>())) * Pair<BitsOf(0.5)>();
    StereoPair glide = slot.holdFrom + c * (slot.holdTo - slot.holdFrom);
    return Select(Less(f, w), glide, slot.holdTo);
  } else {
    // Each part of the period lasts at least one step.
    StereoPair h = Max(inc, Min(Pair<BitsOf(1.0)>() - inc, w));
    if constexpr (kWave == kSawtooth) {
      StereoPair saw = f + f - Pair<BitsOf(1.0)>();
      return Select(LessEqual(Pair<BitsOf(0.5)>(), h), saw, Negate(saw));
    } else if constexpr (kWave == kPulse) {
      return Select(Less(f, h), Pair<BitsOf(1.0)>(), Pair<BitsOf(-1.0)>());
    } else if constexpr (kWave == kTriangle) {
      StereoPair falling =
          (Pair<BitsOf(1.0)>() - f) / (Pair<BitsOf(1.0)>() - h) * Pair<BitsOf(2.0)>() - Pair<BitsOf(1.0)>();
      StereoPair rising = f / h * Pair<BitsOf(2.0)>() - Pair<BitsOf(1.0)>();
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
  if constexpr (!kSelf) {
    // One voice, the common case, without the loop's set-up.
    if (last == 0) return sum + VoiceStep<kWave>(node, s, s.slot[0], o, w, increment);
  }
  if constexpr (kSelf) node->output = sum;
  for (int a = 0; a <= last; ++a) {
    if constexpr (kSelf) {
      w = In(node, 2);
      o = In(node, 1);
    }
    if (a > 0) increment = increment * Pair<BitsOf(kUnisonDetune)>();
    sum = sum + VoiceStep<kWave>(node, s, s.slot[a], o, w, increment);
    if constexpr (kSelf) node->output = sum;
  }
  return sum;
}

#if CORVANELLE_WIDE_UNISON
bool wideUnison = ProcessorHasAvx2();

// Two StereoPairs side by side: voice a in the low half, voice a + 1 in the
// high half. Every operation is the 256-bit form of the StereoPair one, so
// each lane goes through the same instruction as on the two-lane path.
struct Quad {
  __m256d v;
};
CORVANELLE_AVX2_INLINE Quad Join(StereoPair low, StereoPair high) { return {JoinPairs(low, high)}; }
CORVANELLE_AVX2_INLINE StereoPair Low(Quad q) { return _mm256_castpd256_pd128(q.v); }
CORVANELLE_AVX2_INLINE StereoPair High(Quad q) { return _mm256_extractf128_pd(q.v, 1); }
CORVANELLE_AVX2_INLINE Quad All(double x) { return {_mm256_set1_pd(x)}; }
CORVANELLE_AVX2_INLINE Quad operator+(Quad a, Quad b) { return {_mm256_add_pd(a.v, b.v)}; }
CORVANELLE_AVX2_INLINE Quad operator-(Quad a, Quad b) { return {_mm256_sub_pd(a.v, b.v)}; }
CORVANELLE_AVX2_INLINE Quad operator*(Quad a, Quad b) { return {_mm256_mul_pd(a.v, b.v)}; }
CORVANELLE_AVX2_INLINE Quad operator/(Quad a, Quad b) { return {_mm256_div_pd(a.v, b.v)}; }
CORVANELLE_AVX2_INLINE Quad Min(Quad a, Quad b) { return {_mm256_min_pd(a.v, b.v)}; }
CORVANELLE_AVX2_INLINE Quad Max(Quad a, Quad b) { return {_mm256_max_pd(a.v, b.v)}; }
// cmpltpd, cmplepd and cmpeqpd are these predicates.
CORVANELLE_AVX2_INLINE Quad Less(Quad a, Quad b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OS)}; }
CORVANELLE_AVX2_INLINE Quad LessEqual(Quad a, Quad b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LE_OS)}; }
CORVANELLE_AVX2_INLINE Quad Equal(Quad a, Quad b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
CORVANELLE_AVX2_INLINE Quad Greater(Quad a, Quad b) { return Less(b, a); }
CORVANELLE_AVX2_INLINE Quad And(Quad a, Quad b) { return {_mm256_and_pd(a.v, b.v)}; }
CORVANELLE_AVX2_INLINE Quad Select(Quad mask, Quad ifSet, Quad ifClear) {
  return {_mm256_or_pd(_mm256_and_pd(mask.v, ifSet.v), _mm256_andnot_pd(mask.v, ifClear.v))};
}
CORVANELLE_AVX2_INLINE Quad Abs(Quad a) { return {_mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v)}; }
CORVANELLE_AVX2_INLINE Quad Negate(Quad a) { return {_mm256_xor_pd(_mm256_set1_pd(-0.0), a.v)}; }

// FloorPair's steps; a half with a lane out of the 32-bit range takes
// FloorPair itself.
CORVANELLE_AVX2_INLINE Quad Floor(Quad x) {
  if (_mm256_movemask_pd(Less(Abs(x), All(2147483647.0)).v) == 15) {
    Quad t = {_mm256_cvtepi32_pd(_mm256_cvttpd_epi32(x.v))};
    Quad down = t - And(Greater(t, x), All(1.0));
    return Select(Equal(t, x), x, down);
  }
  return Join(FloorPair(Low(x)), FloorPair(High(x)));
}

// SinePairInPeriod's steps.
CORVANELLE_AVX2_INLINE Quad SineInPeriod(Quad x) {
  Quad y = Select(Greater(x, All(kPi)), x - All(kTwoPi), x);
  Quad p = Abs(y) * (y * All(kMinusFourOverPiSquared)) + y * All(kFourOverPi);
  return (Abs(p) * p - p) * All(kSineCorrection) + p;
}

// Shape's values for the waveforms without random draws.
template <uint16_t kWave>
CORVANELLE_AVX2_INLINE Quad ShapeOfTwo(Quad f, Quad inc, Quad w) {
  if constexpr (kWave == kSinePulse) {
    Quad width = Max(inc, Min(All(1.0), w));
    Quad cycles = _mm256_movemask_pd(Equal(width, All(1.0)).v) == 15 ? f : f / width;
    return Select(Less(f, width), SineInPeriod(cycles * All(kTwoPi)), All(0.0));
  } else {
    Quad h = Max(inc, Min(All(1.0) - inc, w));
    if constexpr (kWave == kSawtooth) {
      Quad saw = f + f - All(1.0);
      return Select(LessEqual(All(0.5), h), saw, Negate(saw));
    } else if constexpr (kWave == kPulse) {
      return Select(Less(f, h), All(1.0), All(-1.0));
    } else if constexpr (kWave == kTriangle) {
      Quad falling = (All(1.0) - f) / (All(1.0) - h) * All(2.0) - All(1.0);
      Quad rising = f / h * All(2.0) - All(1.0);
      return Select(Less(h, f), falling, rising);
    } else {
      return All(0.0);
    }
  }
}

// UnisonVoices without self-reading inputs, voices a and a + 1 at a time,
// for last >= 1. The sum still adds one voice after the other, in order.
// kLast, where not -1, is `last` known when compiled (the loop unrolled).
template <uint16_t kWave, int kLast = -1>
CORVANELLE_AVX2 StereoPair UnisonVoicesInPairs(Node* node, int variableLast) {
  const int last = kLast >= 0 ? kLast : variableLast;
  auto& s = StateOf<OscillatorState>(node);
  const StereoPair o = In(node, 1), w = In(node, 2);
  const Quad o2 = Join(o, o), w2 = Join(w, w), extra2 = Join(s.extraIncrement, s.extraIncrement);
  StereoPair increment = s.increment;  // voice a's
  StereoPair sum, wrap;
  int a = 0;
  for (; a < last; a += 2) {
    if (a > 0) increment = increment * Pair<BitsOf(kUnisonDetune)>();
    const StereoPair next = increment * Pair<BitsOf(kUnisonDetune)>();
    UnisonSlot& first = s.slot[a];
    UnisonSlot& second = s.slot[a + 1];
    Quad phase = Join(first.phase, second.phase);
    const Quad x = o2 + phase;
    const Quad f = x - Floor(x);
    wrap = High(Less(f, Join(first.lastFraction, second.lastFraction)));
    first.lastFraction = Low(f);
    second.lastFraction = High(f);
    const Quad inc = extra2 + Join(increment, next);
    phase = phase + inc;
    first.phase = Low(phase);
    second.phase = High(phase);
    const Quad v = ShapeOfTwo<kWave>(f, inc, w2);
    sum = sum + Low(v);
    sum = sum + High(v);
    increment = next;
  }
  if (a == last) {
    // An odd voice count: the last voice alone (it sets wrapFlag).
    increment = increment * Pair<BitsOf(kUnisonDetune)>();
    return sum + VoiceStep<kWave>(node, s, s.slot[a], o, w, increment);
  }
  s.wrapFlag = wrap;
  return sum;
}

// The paired path where it applies: AVX2, two voices or more, and a waveform
// without random draws (those must keep their one-voice-at-a-time order).
bool UnisonVoicesWide(Node* node, uint16_t word, int last, StereoPair& sum) {
  if (!wideUnison || last < 1) return false;
  switch (word & kWaveformMask) {
    case kSinePulse: sum = UnisonVoicesInPairs<kSinePulse>(node, last); return true;
    case kSawtooth: sum = UnisonVoicesInPairs<kSawtooth>(node, last); return true;
    case kPulse: sum = UnisonVoicesInPairs<kPulse>(node, last); return true;
    case kTriangle: sum = UnisonVoicesInPairs<kTriangle>(node, last); return true;
    case kSmoothRandom: return false;
    default: sum = UnisonVoicesInPairs<0xFF>(node, last); return true;
  }
}
#endif

template <bool kSelf>
StereoPair UnisonVoicesOf(Node* node, uint16_t word, int last) {
#if CORVANELLE_WIDE_UNISON
  if constexpr (!kSelf) {
    StereoPair sum;
    if (UnisonVoicesWide(node, word, last, sum)) return sum;
  }
#endif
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

// The UnisonOscillator's slow parameters: its base increment, and the random
// start phases on the first tick.
[[gnu::noinline]] void UnisonControlTick(Node* node, uint16_t word) {
  auto& s = StateOf<OscillatorState>(node);
  if (word & kKeyTracking) {
    StereoPair semitones = (In(node, 4) * Pair<BitsOf(kFineTuneScale)>() + In(node, 3)) * Pair<BitsOf(128.0)>();
    s.increment = CurrentVoice(node).phaseIncrement * Exp2Pair(semitones * Pair<BitsOf(kOneTwelfth)>());
  } else {
    s.increment = Pair(0.0);
  }
  if (!AnyBits(s.seeded)) {
    s.seeded = Pair<BitsOf(1.0)>();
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
int LastUnisonVoice(uint16_t word) {
  int last = (word >> kUnisonShift) & 7;
  return last > kUnisonSlots - 1 ? kUnisonSlots - 1 : last;
}

inline bool ReadsItself(const Node* node) { return node->inputs[1] == node || node->inputs[2] == node; }

// ComputeUnisonOscillator for a node whose phase and width inputs are other
// nodes, of waveform kWave, with one voice (kLast 0), or on the paired path
// with two or three voices (kLast 1 or 2) or with the node's own count (-1):
// the same steps without deciding again on every frame.
template <uint16_t kWave, int kLast>
inline StereoPair FixedUnisonVoices(Node* node, OscillatorState& s) {
#if CORVANELLE_WIDE_UNISON
  if constexpr (kLast != 0) return UnisonVoicesInPairs<kWave, kLast>(node, LastUnisonVoice(node->params[0]));
#endif
  StereoPair sum;
  return sum + VoiceStep<kWave>(node, s, s.slot[0], In(node, 1), In(node, 2), s.increment);
}

// A UnisonOscillator's frame around the sum of its voices, voices(s): the
// extra increment, the control tick, then the output written in two steps.
template <class Voices>
inline void UnisonFrame(Node* node, Voices voices) {
  auto& s = StateOf<OscillatorState>(node);
  s.extraIncrement = In(node, 0) * Pair<BitsOf(0.5)>();
  if (IsControlTick(node)) UnisonControlTick(node, node->params[0]);
  node->output = voices(s);
  StereoPair sum = node->output;
  node->output = In(node, 5) * sum;
}

template <uint16_t kWave, int kLast>
void ComputeFixedUnison(Node* node) {
  UnisonFrame(node, [node](OscillatorState& s) { return FixedUnisonVoices<kWave, kLast>(node, s); });
}

template <int kLast>
ProcessRoutine FixedUnisonFor(uint16_t wave) {
  switch (wave) {
    case kSinePulse: return ComputeFixedUnison<kSinePulse, kLast>;
    case kSawtooth: return ComputeFixedUnison<kSawtooth, kLast>;
    case kPulse: return ComputeFixedUnison<kPulse, kLast>;
    case kTriangle: return ComputeFixedUnison<kTriangle, kLast>;
    default: return nullptr;
  }
}

}  // namespace

bool AllowWideUnisonVoices(bool allow) {
#if CORVANELLE_WIDE_UNISON
  const bool available = ProcessorHasAvx2();
  wideUnison = allow && available;
  return available;
#else
  (void)allow;
  return false;
#endif
}

void ComputeLfo(Node* node) {
  const uint16_t word = node->params[0];
  auto& s = StateOf<OscillatorState>(node);

  if (IsControlTick(node)) {
    if (word & kLfoTempoSync) {
      // 0.5 is one period per beat; each 1/128 above it a semitone faster.
      s.increment =
          Exp2Pair((In(node, 0) - Pair<BitsOf(0.5)>()) * Pair<BitsOf(128.0)>() * Pair<BitsOf(kOneTwelfth)>()) *
          EngineOf(node).tempo / Pair<BitsOf(kFramesPerMinute)>();
    } else {
      StereoPair m = Max(In(node, 0), Pair(0.0));
      s.increment = m * m * m * m * m * Pair<BitsOf(kLfoRateScale)>();
    }
    if (!AnyBits(s.seeded)) {
      s.seeded = Pair<BitsOf(1.0)>();
      s.slot[0].holdTo = RandomPair(EngineOf(node));
    }
  }

  // The output is written in steps: the raw value, then the value in range,
  // then the scaled value.
  node->output = LfoStepOf(node, word);
  if (!(word & kLfoBipolar)) {
    StereoPair v = node->output;
    node->output = (word & kLfoNegative) ? (v - Pair<BitsOf(1.0)>()) * Pair<BitsOf(0.5)>()
                                         : (v + Pair<BitsOf(1.0)>()) * Pair<BitsOf(0.5)>();
  }
  StereoPair v = node->output;
  node->output = In(node, 3) * v;
}

void ComputeUnisonOscillator(Node* node) {
  UnisonFrame(node, [node](OscillatorState&) {
    const uint16_t word = node->params[0];
    const int last = LastUnisonVoice(word);
    return ReadsItself(node) ? UnisonVoicesOf<true>(node, word, last) : UnisonVoicesOf<false>(node, word, last);
  });
}

ProcessRoutine UnisonOscillatorStep(const Node* node) {
  const uint16_t word = node->params[0];
  ProcessRoutine fixed = nullptr;
  if (!ReadsItself(node)) {
    const int last = LastUnisonVoice(word);
    const uint16_t wave = word & kWaveformMask;
    if (last == 0) fixed = FixedUnisonFor<0>(wave);
#if CORVANELLE_WIDE_UNISON
    else if (wideUnison)
      fixed = last == 1 ? FixedUnisonFor<1>(wave) : last == 2 ? FixedUnisonFor<2>(wave) : FixedUnisonFor<-1>(wave);
#endif
  }
  return fixed ? fixed : ComputeUnisonOscillator;
}

}  // namespace corvanelle
