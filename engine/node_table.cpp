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
  uint8_t inputs = 0;  // inputs the routine reads
};

constexpr uint8_t InputsRead(uint32_t type) {
  switch (type) {
    case kSum: case kSum2: case kConstant: return 0;
    case kChannelSelect: case kAliveGate: case kControllerInput: case kRandomHold:
    case kAbs: case kNegate: return 1;
    case kLerp: case kVoiceOutput: case kStateVariableFilter: return 3;
    case kInstrument: case kLfo: case kBiquad: case kThreeBandEq: return 4;
    case kFeedbackDelay: return 5;
    case kUnisonOscillator: case kReverb: case kCompressor: return 6;
    case kEnvelope: return 7;
    case kGraphicEq: return 11;
    default:
      return (type >= kVoicePhaseIncrement && type <= kVoiceSpare) ? 1 : 2;
  }
}

constexpr TypeEntry MakeEntry(uint32_t type) {
  switch (type) {
    case kMultiply: case kMultiply2: return {ProcessMultiply, nullptr, 0, "Multiply"};
    case kChannelGate: return {ProcessChannelGate, nullptr, 0, "ChannelGate"};
    case kSum: case kSum2: return {ProcessSum, nullptr, 0, "Sum"};
    case kInstrument: return {ProcessInstrument, InitWorkBlock, 2, "Instrument"};
    case kVoiceOutput: return {ProcessVoiceOutput, nullptr, 0, "VoiceOutput"};
    case kEnvelope: return {ProcessEnvelope, nullptr, 1, "Envelope"};
    case kLfo: return {ProcessLfo, nullptr, 1, "Lfo"};
    case kUnisonOscillator: return {ProcessUnisonOscillator, nullptr, 1, "UnisonOscillator"};
    case kNoise: return {ProcessNoise, nullptr, 0, "Noise"};
    case kBiquad: return {ProcessBiquad, nullptr, 1, "Biquad"};
    case kDistortion: return {ProcessDistortion, nullptr, 0, "Distortion"};
    case kPanner: return {ProcessPanner, nullptr, 0, "Panner"};
    case kAdd: return {ProcessAdd, nullptr, 0, "Add"};
    case kSubtract: return {ProcessSubtract, nullptr, 0, "Subtract"};
    case kClip: return {ProcessClip, nullptr, 0, "Clip"};
    case kLerp: return {ProcessLerp, nullptr, 0, "Lerp"};
    // Reads its parameter word and the word after it as one 32-bit value.
    case kChannelSelect: return {ProcessChannelSelect, nullptr, 2, "ChannelSelect"};
    case kAliveGate: return {ProcessAliveGate, nullptr, 0, "AliveGate"};
    case kControllerInput: return {ProcessControllerInput, nullptr, 1, "ControllerInput"};
    case kCrossMix: return {ProcessCrossMix, nullptr, 0, "CrossMix"};
    case kAllpassDelay: return {ProcessAllpassDelay, AllocateDelayLine, 1, "AllpassDelay"};
    case kFeedbackDelay: return {ProcessFeedbackDelay, AllocateDelayLine, 1, "FeedbackDelay"};
    case kRandomHold: return {ProcessRandomHold, nullptr, 0, "RandomHold"};
    case kReverb: return {ProcessReverb, InitWorkBlock, 0, "Reverb"};
    case kGraphicEq: return {ProcessGraphicEq, InitWorkBlock, 0, "GraphicEq"};
    case kCompressor: return {ProcessCompressor, nullptr, 0, "Compressor"};
    case kStateVariableFilter: return {ProcessStateVariableFilter, nullptr, 1, "StateVariableFilter"};
    case kAbs: return {ProcessAbs, nullptr, 0, "Abs"};
    case kNegate: return {ProcessNegate, nullptr, 0, "Negate"};
    case kDelay: return {ProcessDelay, AllocateDelayLine, 1, "Delay"};
    case kThreeBandEq: return {ProcessThreeBandEq, nullptr, 0, "ThreeBandEq"};
    case kConstant: return {ProcessConstant, nullptr, 0, "Constant"};
    case kVoicePhaseIncrement: case kVoiceKeyValue: case kVoiceVelocity:
    case kVoiceTrigger: case kVoiceGate: case kVoiceSpare:
      return {ProcessVoiceParameter, nullptr, 0, "VoiceParameter"};
    default: return {nullptr, nullptr, 0, nullptr};
  }
}

constexpr TypeEntry MakeFullEntry(uint32_t type) {
  TypeEntry e = MakeEntry(type);
  e.inputs = InputsRead(type);  // unknown ids are rejected before this matters
  return e;
}

template <size_t... I>
constexpr std::array<TypeEntry, kNodeTypeCount> MakeEntries(std::index_sequence<I...>) {
  return {MakeFullEntry(uint32_t(I))...};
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
