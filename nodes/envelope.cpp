// Attack, decay, sustain and release gain curve. Its ActiveMask is what ends
// a voice: once the release (or a decay to sustain 0) has fallen below the
// threshold, the voice's output node reports silence and the voice is freed.

#include "nodes/envelope.h"

#include "engine/kernels.h"

namespace corvanelle {
namespace {

// A stage at time input 1.0 lasts this many frames, plus one.
constexpr double kEnvelopeTimeScale = 418381.75;
// 2^-16: a decay this close to the sustain level has arrived, and a level
// no higher than this is silence.
constexpr double kLevelTolerance = 1.52587890625e-05;

// Step per frame for a time input t: a stage lasts t^3 x 418381.75 + 1 frames.
inline StereoPair Rate(StereoPair t) {
  StereoPair m = Max(t, Pair(0.0));
  return Pair<BitsOf(1.0)>() / (m * m * m * Pair<BitsOf(kEnvelopeTimeScale)>() + Pair<BitsOf(1.0)>());
}

}  // namespace

void ComputeEnvelope(Node* node) {
  const uint16_t word = node->params[0];
  auto& s = StateOf<EnvelopeState>(node);

  if (IsControlTick(node)) {
    s.gain = (word & kGainAsLevel) ? LevelToGain(In(node, 6)) : In(node, 6);
  }

  StereoPair stage = s.stage;
  StereoPair level = s.level;
  StereoPair rate = s.rate;
  StereoPair stepFactor = s.stepFactor;
  StereoPair decayMultiplier = s.decayMultiplier;

  StereoPair trigger = In(node, 0);
  if (word & kAddVoiceTrigger) trigger = trigger + CurrentVoice(node).trigger;
  StereoPair start = LessEqual(Pair<BitsOf(0.5)>(), trigger);
  if (MaskBits(start)) {
    stage = Select(start, Pair<BitsOf(kAttackStage)>(), stage);
    level = Select(start, Pair(0.0), level);
    rate = Select(start, Rate(In(node, 2)), rate);
  }

  StereoPair gate = In(node, 1);
  if (word & kAddVoiceGate) gate = gate + CurrentVoice(node).gate;
  StereoPair low = Less(gate, Pair<BitsOf(0.5)>());

  StereoPair release = And(LessEqual(stage, Pair<BitsOf(kSustainStage)>()), low);
  if (MaskBits(release)) {
    StereoPair r = Rate(In(node, 5));
    stage = Select(release, Pair<BitsOf(kReleaseStage)>(), stage);
    rate = Select(release, level * r, rate);
    stepFactor = Select(release, Exp2Pair(r * Pair<BitsOf(-10.0)>()), stepFactor);
  }
  // Every low lane is in Release now. Each step below runs only where some
  // lane is in its stage: a lane-mask select with an empty mask changes
  // nothing, so skipping it gives the same bits.
  if (MaskBits(low)) {
    StereoPair released = (word & kExponential) ? stepFactor * level : Max(level - rate, Pair(0.0));
    level = Select(low, released, level);
  }

  StereoPair sustain = Max(In(node, 4), Pair(0.0));
  StereoPair inSustain = Equal(stage, Pair<BitsOf(kSustainStage)>());
  if (MaskBits(inSustain) == 3) {
    // Both lanes sustaining: both follow the sustain input. This is the only
    // place where one lane's stage affects the other.
    level = sustain;
  } else {
    StereoPair decaying = Equal(stage, Pair<BitsOf(kDecayStage)>());
    if (MaskBits(decaying)) {
      if (word & kExponential) {
        decayMultiplier = Select(decaying, decayMultiplier * stepFactor, decayMultiplier);
        level = Select(decaying, (Pair<BitsOf(1.0)>() - sustain) * decayMultiplier + sustain, level);
      } else {
        level = Select(decaying, Max(level - rate, sustain), level);
      }
      StereoPair decayEnd = And(decaying, LessEqual(level, sustain + Pair<BitsOf(kLevelTolerance)>()));
      stage = Select(decayEnd, Pair<BitsOf(kSustainStage)>(), stage);
    }

    StereoPair attacking = Equal(stage, Pair<BitsOf(kAttackStage)>());
    if (MaskBits(attacking)) {
      level = Select(attacking, Min(level + rate, Pair<BitsOf(1.0)>()), level);
      StereoPair attackEnd = And(attacking, Equal(level, Pair<BitsOf(1.0)>()));
      if (MaskBits(attackEnd)) {
        StereoPair d = Rate(In(node, 3));
        stage = Select(attackEnd, Pair<BitsOf(kDecayStage)>(), stage);
        rate = Select(attackEnd, (Pair<BitsOf(1.0)>() - sustain) * d, rate);
        stepFactor = Select(attackEnd, Exp2Pair(d * Pair<BitsOf(-10.0)>()), stepFactor);
        decayMultiplier = Select(attackEnd, Pair<BitsOf(1.0)>(), decayMultiplier);
      }
    }
  }

  s.stage = stage;
  s.level = level;
  s.rate = rate;
  s.stepFactor = stepFactor;
  s.decayMultiplier = decayMultiplier;
  s.activeMask = Or(Equal(stage, Pair<BitsOf(kAttackStage)>()), Less(Pair<BitsOf(kLevelTolerance)>(), level));
  node->output = s.gain * level;
}

}  // namespace corvanelle
