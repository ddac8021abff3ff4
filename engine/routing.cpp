// The small nodes that wire the graph: arithmetic, mixing, the channel gates
// that let a silent channel sleep, lane selection, controllers, per-voice
// values, held random values and constants.

#include "engine/routing.h"

#include "engine/kernels.h"
#include "engine/program.h"

namespace corvanelle {
namespace {

// The ChannelGate's level follower: the share of the last level kept each call.
constexpr double kGateFollower = 0.9999475479125977;

// The follower runs on every call, so a gate with two consumers updates it
// twice per frame.
void FollowGateLevel(Node* node, ChannelGateState& s) {
  StereoPair a = Abs(node->output);
  s.level = (s.level - a) * Pair<BitsOf(kGateFollower)>() + a;
  s.awakeMask = Less(Pair<BitsOf(kTinyLevel)>(), s.level);
}

}  // namespace

void ComputeMultiply(Node* node) {
  node->output = In(node, 0) * In(node, 1);
}

void WakeGate(Node* gate) {
  auto& s = StateOf<ChannelGateState>(gate);
  s.awakeMask = AllOnes();
  s.level = Pair<BitsOf(0.125)>();
}

void ProcessChannelGate(Node* node) {
  auto& s = StateOf<ChannelGateState>(node);
  if (!AnyBits(s.awakeMask)) return;  // asleep: no stamp, no inputs, output kept
  ProcessInOrder<ComputeMultiply, kMultiplyInputs>(node);
  FollowGateLevel(node, s);
}

void RunGateBlock(Node* node) {
  auto& s = StateOf<ChannelGateState>(node);
  if (!AnyBits(s.awakeMask)) return;
  if (BeginFrame(node)) {
    RunProgram(s.block, s.blockEnd);
    ComputeMultiply(node);
  }
  FollowGateLevel(node, s);
}

void ProcessSum(Node* node) {
  if (!BeginFrame(node)) return;
  // Inputs are evaluated and added from the last to the first.
  for (int i = node->inputCount - 1; i >= 0; --i) Evaluate(node->inputs[i]);
  ComputeSum(node);
}

void ComputeSum(Node* node) {
  StereoPair sum;
  for (int i = node->inputCount - 1; i >= 0; --i) sum = sum + In(node, i);
  node->output = sum;
}

void ComputeVoiceOutput(Node* node) {
  node->output = In(node, 0) * In(node, 1);
  node->state[0] = NotEqual(In(node, 2), Pair(0.0));  // NaN counts as active
}

void ComputeAdd(Node* node) {
  node->output = In(node, 0) + In(node, 1);
}

void ComputeSubtract(Node* node) {
  node->output = In(node, 0) - In(node, 1);
}

void ComputeClip(Node* node) {
  StereoPair m = Abs(In(node, 1));
  node->output = Max(Negate(m), Min(m, In(node, 0)));
}

void ComputeLerp(Node* node) {
  const StereoPair& a = In(node, 0);
  node->output = (In(node, 1) - a) * In(node, 2) + a;
}

void ComputeChannelSelect(Node* node) {
  // A 32-bit test: the parameter word and the pool word after it.
  uint32_t selector = uint32_t(node->params[0]) | uint32_t(node->params[1]) << 16;
  node->output = selector ? BroadcastRight(In(node, 0)) : BroadcastLeft(In(node, 0));
}

void ComputeAliveGate(Node* node) {
  StereoPair alive = NotEqual(node->inputs[0]->state[0], Pair(0.0));
  node->output = And(alive, Pair<BitsOf(1.0)>());
}

void ProcessControllerInput(Node* node) {
  // No stamp and no input evaluation: the scale is read as it stands.
  node->output = EngineOf(node).controllerTable[node->params[0]] * In(node, 0);
}

void ComputeCrossMix(Node* node) {
  StereoPair signal = In(node, 0);
  StereoPair s = Clamp01(In(node, 1));
  StereoPair difference = BroadcastRight(signal) - BroadcastLeft(signal);  // R - L in both lanes
  // Each output lane moves by the other lane's amount: left adds, right subtracts.
  StereoPair move = Swap(s) * difference;
  node->output = signal + Xor(move, StereoPair::FromBits(0, 1ull << 63));
}

void ProcessRandomHold(Node* node) {
  // No stamp: draws on every call until it holds a non-zero value.
  if (AnyBits(node->output)) return;
  Evaluate(node->inputs[0]);
  node->output = RandomPair(EngineOf(node)) * In(node, 0);
}

void ComputeAbs(Node* node) {
  node->output = Abs(In(node, 0));
}

void ComputeNegate(Node* node) {
  node->output = Negate(In(node, 0));
}

void ProcessConstant(Node*) {}

void ProcessVoiceParameter(Node* node) {
  // No stamp and no input evaluation: reads the voice being evaluated now.
  node->output = CurrentVoice(node).Pair(int(node->type) - 62) * In(node, 0);
}

}  // namespace corvanelle
