#pragma once
// The routing and arithmetic nodes' inputs and the ChannelGate's state.

#include <cstdint>

#include "engine/node.h"

namespace corvanelle {

// Inputs each type's routine reads.
constexpr uint8_t kMultiplyInputs = 2;
constexpr uint8_t kChannelGateInputs = 2;  // a Multiply that sleeps while its channel is silent
constexpr uint8_t kSumInputs = 0;          // reads every input it has, however many
constexpr uint8_t kVoiceOutputInputs = 3;  // signal, gain, active
constexpr uint8_t kAddInputs = 2;
constexpr uint8_t kSubtractInputs = 2;
constexpr uint8_t kClipInputs = 2;  // signal, limit
constexpr uint8_t kLerpInputs = 3;  // from, to, position
constexpr uint8_t kChannelSelectInputs = 1;
constexpr uint8_t kAliveGateInputs = 1;        // the node whose ActiveMask it reads
constexpr uint8_t kControllerInputInputs = 1;  // scale, read without evaluating it
constexpr uint8_t kCrossMixInputs = 2;         // signal, amount
constexpr uint8_t kRandomHoldInputs = 1;       // scale
constexpr uint8_t kAbsInputs = 1;
constexpr uint8_t kNegateInputs = 1;
constexpr uint8_t kConstantInputs = 0;
constexpr uint8_t kVoiceParameterInputs = 1;  // scale, read without evaluating it

struct ChannelGateState {
  StereoPair activeMask;  // left at zero
  StereoPair awakeMask;
  StereoPair level;  // follower of the output's magnitude
  // In the song's program, the steps that evaluate the gate's inputs
  // (engine/program.h); run by RunGateBlock.
  const ProgramStep* block;
  const ProgramStep* blockEnd;
};
static_assert(sizeof(ChannelGateState) <= sizeof(Node::state));

void ComputeMultiply(Node* node);
void ProcessChannelGate(Node* node);
// The ChannelGate's routine with its inputs evaluated by its block of steps.
void RunGateBlock(Node* node);
void ProcessSum(Node* node);
void ComputeSum(Node* node);
void ComputeVoiceOutput(Node* node);
void ComputeAdd(Node* node);
void ComputeSubtract(Node* node);
void ComputeClip(Node* node);
void ComputeLerp(Node* node);
void ComputeChannelSelect(Node* node);
void ComputeAliveGate(Node* node);
void ProcessControllerInput(Node* node);
void ComputeCrossMix(Node* node);
void ProcessRandomHold(Node* node);
void ComputeAbs(Node* node);
void ComputeNegate(Node* node);
void ProcessConstant(Node* node);
void ProcessVoiceParameter(Node* node);
// Wakes a sleeping ChannelGate: a note for its channel is on its way.
void WakeGate(Node* gate);

}  // namespace corvanelle
