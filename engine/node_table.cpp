// The type tables: which routine serves each NodeType id.

#include <array>
#include <utility>

#include "engine/routines.h"

namespace corvanelle {
namespace {

struct TypeEntry {
  ProcessRoutine process;
  InitRoutine init;
  uint8_t paramWords;
  const char* name;
  uint8_t inputs;  // inputs the routine reads
};

constexpr TypeEntry MakeEntry(uint32_t type) {
  switch (type) {
    case kMultiply: case kMultiply2: return {ProcessMultiply, nullptr, 0, "Multiply", kMultiplyInputs};
    case kChannelGate: return {ProcessChannelGate, nullptr, 0, "ChannelGate", kChannelGateInputs};
    case kSum: case kSum2: return {ProcessSum, nullptr, 0, "Sum", kSumInputs};
    case kInstrument: return {ProcessInstrument, InitWorkBlock, 2, "Instrument", kInstrumentInputs};
    case kVoiceOutput: return {ProcessVoiceOutput, nullptr, 0, "VoiceOutput", kVoiceOutputInputs};
    case kEnvelope: return {ProcessEnvelope, nullptr, 1, "Envelope", kEnvelopeInputs};
    case kLfo: return {ProcessLfo, nullptr, 1, "Lfo", kLfoInputs};
    case kUnisonOscillator: return {ProcessUnisonOscillator, nullptr, 1, "UnisonOscillator", kUnisonOscillatorInputs};
    case kNoise: return {ProcessNoise, nullptr, 0, "Noise", kNoiseInputs};
    case kBiquad: return {ProcessBiquad, nullptr, 1, "Biquad", kBiquadInputs};
    case kDistortion: return {ProcessDistortion, nullptr, 0, "Distortion", kDistortionInputs};
    case kPanner: return {ProcessPanner, nullptr, 0, "Panner", kPannerInputs};
    case kAdd: return {ProcessAdd, nullptr, 0, "Add", kAddInputs};
    case kSubtract: return {ProcessSubtract, nullptr, 0, "Subtract", kSubtractInputs};
    case kClip: return {ProcessClip, nullptr, 0, "Clip", kClipInputs};
    case kLerp: return {ProcessLerp, nullptr, 0, "Lerp", kLerpInputs};
    // Reads its parameter word and the word after it as one 32-bit value.
    case kChannelSelect: return {ProcessChannelSelect, nullptr, 2, "ChannelSelect", kChannelSelectInputs};
    case kAliveGate: return {ProcessAliveGate, nullptr, 0, "AliveGate", kAliveGateInputs};
    case kControllerInput: return {ProcessControllerInput, nullptr, 1, "ControllerInput", kControllerInputInputs};
    case kCrossMix: return {ProcessCrossMix, nullptr, 0, "CrossMix", kCrossMixInputs};
    case kAllpassDelay: return {ProcessAllpassDelay, AllocateDelayLine, 1, "AllpassDelay", kAllpassDelayInputs};
    case kFeedbackDelay: return {ProcessFeedbackDelay, AllocateDelayLine, 1, "FeedbackDelay", kFeedbackDelayInputs};
    case kRandomHold: return {ProcessRandomHold, nullptr, 0, "RandomHold", kRandomHoldInputs};
    case kReverb: return {ProcessReverb, InitWorkBlock, 0, "Reverb", kReverbInputs};
    case kGraphicEq: return {ProcessGraphicEq, InitWorkBlock, 0, "GraphicEq", kGraphicEqInputs};
    case kCompressor: return {ProcessCompressor, nullptr, 0, "Compressor", kCompressorInputs};
    case kStateVariableFilter: return {ProcessStateVariableFilter, nullptr, 1, "StateVariableFilter", kStateVariableFilterInputs};
    case kAbs: return {ProcessAbs, nullptr, 0, "Abs", kAbsInputs};
    case kNegate: return {ProcessNegate, nullptr, 0, "Negate", kNegateInputs};
    case kDelay: return {ProcessDelay, AllocateDelayLine, 1, "Delay", kDelayInputs};
    case kThreeBandEq: return {ProcessThreeBandEq, nullptr, 0, "ThreeBandEq", kThreeBandEqInputs};
    case kConstant: return {ProcessConstant, nullptr, 0, "Constant", kConstantInputs};
    case kVoicePhaseIncrement: case kVoiceKeyValue: case kVoiceVelocity:
    case kVoiceTrigger: case kVoiceGate: case kVoiceSpare:
      return {ProcessVoiceParameter, nullptr, 0, "VoiceParameter", kVoiceParameterInputs};
    default: return {nullptr, nullptr, 0, nullptr, 0};
  }
}

template <size_t... I>
constexpr std::array<TypeEntry, kNodeTypeCount> MakeEntries(std::index_sequence<I...>) {
  return {MakeEntry(uint32_t(I))...};
}
constexpr std::array<TypeEntry, kNodeTypeCount> kEntries = MakeEntries(std::make_index_sequence<kNodeTypeCount>());

template <class T, class F, size_t... I>
constexpr std::array<T, kNodeTypeCount> Column(F f, std::index_sequence<I...>) {
  return {f(kEntries[I])...};
}
constexpr auto kIndices = std::make_index_sequence<kNodeTypeCount>();

}  // namespace

const std::array<ProcessRoutine, kNodeTypeCount> ProcessTable =
    Column<ProcessRoutine>([](const TypeEntry& e) { return e.process; }, kIndices);
const std::array<InitRoutine, kNodeTypeCount> InitTable =
    Column<InitRoutine>([](const TypeEntry& e) { return e.init; }, kIndices);
const std::array<uint8_t, kNodeTypeCount> ParamWordCount =
    Column<uint8_t>([](const TypeEntry& e) { return e.paramWords; }, kIndices);

const std::array<uint8_t, kNodeTypeCount> InputCountRead =
    Column<uint8_t>([](const TypeEntry& e) { return e.inputs; }, kIndices);

const char* NodeTypeName(uint32_t type) { return type < kNodeTypeCount ? kEntries[type].name : nullptr; }

}  // namespace corvanelle
