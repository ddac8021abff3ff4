// The type tables: which routine serves each NodeType id.

#include <array>
#include <cstddef>
#include <utility>

#include "engine/routines.h"

namespace corvanelle {
namespace {

// One row per NodeType id, fixed at compile time. The arrays below split it into parallel tables
// indexed by type id. An id that MakeEntry does not name gets an all-null row.
struct TypeEntry {
  ProcessRoutine process;
  InitRoutine init;
  // The count of parameter words the type takes. ParamWordCount exposes it, and the ChannelSelect
  // case notes that its two are read together.
  uint8_t paramWords;
  const char* name;
  uint8_t inputs;  // inputs the routine reads
  // The routine a recorded program calls for the node once its inputs are computed. Rows given
  // five values leave it null. ChannelGate, ControllerInput, RandomHold, Constant and the voice
  // parameters are built that way, so they keep their own process routine inside a program.
  ProcessRoutine step = nullptr;
};

// A type whose routine is ProcessInOrder.
template <ProcessRoutine Compute, uint8_t Inputs>
constexpr TypeEntry Plain(InitRoutine init, uint8_t paramWords, const char* name) {
  // The process routine wraps Compute in ProcessInOrder, and Compute alone becomes the step. A
  // program therefore skips the input evaluation that ProcessInOrder performs. The input count
  // comes from the same template argument for both.
  return {ProcessInOrder<Compute, Inputs>, init, paramWords, name, Inputs, Compute};
}

// Several ids share one row: Multiply and Multiply2, Sum and Sum2, and the six voice-parameter
// ids. So they get the same routines and report the same name.
constexpr TypeEntry MakeEntry(uint32_t type) {
  switch (type) {
    case kMultiply: case kMultiply2: return Plain<ComputeMultiply, kMultiplyInputs>(nullptr, 0, "Multiply");
    case kChannelGate: return {ProcessChannelGate, nullptr, 0, "ChannelGate", kChannelGateInputs};
    // Sum is not built with Plain. ProcessSum evaluates every input the node has, from last to
    // first. kSumInputs is zero, so the number of inputs read comes from the node itself.
    case kSum: case kSum2: return {ProcessSum, nullptr, 0, "Sum", kSumInputs, ComputeSum};
    case kInstrument: return {ProcessInstrument, InitVoicePool, 2, "Instrument", kInstrumentInputs, ComputeInstrument};
    case kVoiceOutput: return Plain<ComputeVoiceOutput, kVoiceOutputInputs>(nullptr, 0, "VoiceOutput");
    case kEnvelope: return Plain<ComputeEnvelope, kEnvelopeInputs>(nullptr, 1, "Envelope");
    case kLfo: return Plain<ComputeLfo, kLfoInputs>(nullptr, 1, "Lfo");
    case kUnisonOscillator:
      return Plain<ComputeUnisonOscillator, kUnisonOscillatorInputs>(nullptr, 1, "UnisonOscillator");
    case kNoise: return Plain<ComputeNoise, kNoiseInputs>(nullptr, 0, "Noise");
    case kBiquad: return Plain<ComputeBiquad, kBiquadInputs>(nullptr, 1, "Biquad");
    case kDistortion: return Plain<ComputeDistortion, kDistortionInputs>(nullptr, 0, "Distortion");
    case kPanner: return Plain<ComputePanner, kPannerInputs>(nullptr, 0, "Panner");
    case kAdd: return Plain<ComputeAdd, kAddInputs>(nullptr, 0, "Add");
    case kSubtract: return Plain<ComputeSubtract, kSubtractInputs>(nullptr, 0, "Subtract");
    case kClip: return Plain<ComputeClip, kClipInputs>(nullptr, 0, "Clip");
    case kLerp: return Plain<ComputeLerp, kLerpInputs>(nullptr, 0, "Lerp");
    // Reads its parameter word and the word after it as one 32-bit value.
    case kChannelSelect: return Plain<ComputeChannelSelect, kChannelSelectInputs>(nullptr, 2, "ChannelSelect");
    case kAliveGate: return Plain<ComputeAliveGate, kAliveGateInputs>(nullptr, 0, "AliveGate");
    // Has no step routine and one parameter word, which ProcessControllerInput uses to index the
    // controller table.
    case kControllerInput: return {ProcessControllerInput, nullptr, 1, "ControllerInput", kControllerInputInputs};
    case kCrossMix: return Plain<ComputeCrossMix, kCrossMixInputs>(nullptr, 0, "CrossMix");
    case kAllpassDelay: return Plain<ComputeAllpassDelay, kAllpassDelayInputs>(AllocateDelayLine, 1, "AllpassDelay");
    case kFeedbackDelay:
      return Plain<ComputeFeedbackDelay, kFeedbackDelayInputs>(AllocateDelayLine, 1, "FeedbackDelay");
    case kRandomHold: return {ProcessRandomHold, nullptr, 0, "RandomHold", kRandomHoldInputs};
    case kReverb: return Plain<ComputeReverb, kReverbInputs>(InitReverb, 0, "Reverb");
    case kGraphicEq: return Plain<ComputeGraphicEq, kGraphicEqInputs>(InitWorkBlock, 0, "GraphicEq");
    case kCompressor: return Plain<ComputeCompressor, kCompressorInputs>(nullptr, 0, "Compressor");
    case kStateVariableFilter:
      return Plain<ComputeStateVariableFilter, kStateVariableFilterInputs>(nullptr, 1, "StateVariableFilter");
    case kAbs: return Plain<ComputeAbs, kAbsInputs>(nullptr, 0, "Abs");
    case kNegate: return Plain<ComputeNegate, kNegateInputs>(nullptr, 0, "Negate");
    case kDelay: return Plain<ComputeDelay, kDelayInputs>(AllocateDelayLine, 1, "Delay");
    case kThreeBandEq: return Plain<ComputeThreeBandEq, kThreeBandEqInputs>(nullptr, 0, "ThreeBandEq");
    case kConstant: return {ProcessConstant, nullptr, 0, "Constant", kConstantInputs};
    case kVoicePhaseIncrement: case kVoiceKeyValue: case kVoiceVelocity:
    case kVoiceTrigger: case kVoiceGate: case kVoiceSpare:
      return {ProcessVoiceParameter, nullptr, 0, "VoiceParameter", kVoiceParameterInputs};
    // Unused ids get null routines and a null name. NodeTypeName returns nullptr for them, and
    // every table holds null or zero there.
    default: return {nullptr, nullptr, 0, nullptr, 0};
  }
}

// The bytes of state each type uses: at least the ActiveMask pair, which
// AliveGate and the Instrument read of any node.
constexpr uint16_t StateBytesOf(uint32_t type) {
  switch (type) {
    case kChannelGate: return sizeof(ChannelGateState);
    case kInstrument: return sizeof(InstrumentState);
    case kEnvelope: return sizeof(EnvelopeState);
    case kLfo: case kUnisonOscillator: return sizeof(OscillatorState);
    case kNoise: return sizeof(NoiseState);
    case kBiquad: return sizeof(BiquadState);
    case kDistortion: return sizeof(DistortionState);
    case kPanner: return sizeof(PannerState);
    case kAllpassDelay: case kFeedbackDelay: case kDelay: return sizeof(DelayState);
    case kReverb: return sizeof(ReverbState);
    case kGraphicEq: return sizeof(GraphicEqState);
    case kCompressor: return sizeof(CompressorState);
    case kStateVariableFilter: return sizeof(StateVariableFilterState);
    case kThreeBandEq: return sizeof(ThreeBandEqState);
    default: return sizeof(StereoPair);
  }
}

template <size_t... I>
constexpr std::array<TypeEntry, kNodeTypeCount> MakeEntries(std::index_sequence<I...>) {
  // Expands to one MakeEntry call per id from 0 to kNodeTypeCount-1, so kEntries[id] is the row
  // for that id.
  return {MakeEntry(uint32_t(I))...};
}
constexpr std::array<TypeEntry, kNodeTypeCount> kEntries = MakeEntries(std::make_index_sequence<kNodeTypeCount>());

template <class T, class F, size_t... I>
constexpr std::array<T, kNodeTypeCount> Column(F f, std::index_sequence<I...>) {
  // Projects one field of every row into its own array, in id order.
  return {f(kEntries[I])...};
}
constexpr auto kIndices = std::make_index_sequence<kNodeTypeCount>();

}  // namespace

const std::array<ProcessRoutine, kNodeTypeCount> ProcessTable =
    Column<ProcessRoutine>([](const TypeEntry& e) { return e.process; }, kIndices);
const std::array<InitRoutine, kNodeTypeCount> InitTable =
    Column<InitRoutine>([](const TypeEntry& e) { return e.init; }, kIndices);
const std::array<ProcessRoutine, kNodeTypeCount> StepTable =
    Column<ProcessRoutine>([](const TypeEntry& e) { return e.step; }, kIndices);
const std::array<uint16_t, kNodeTypeCount> NodeBytes = [] {
  std::array<uint16_t, kNodeTypeCount> bytes{};
  for (uint32_t type = 0; type < kNodeTypeCount; ++type)
    bytes[type] = uint16_t(offsetof(Node, state) + ((StateBytesOf(type) + 15) & ~15u));
  return bytes;
}();
const std::array<uint8_t, kNodeTypeCount> ParamWordCount =
    Column<uint8_t>([](const TypeEntry& e) { return e.paramWords; }, kIndices);

const std::array<uint8_t, kNodeTypeCount> InputCountRead =
    Column<uint8_t>([](const TypeEntry& e) { return e.inputs; }, kIndices);

ProcessRoutine StepRoutineOf(const Node* node) {
  // UnisonOscillator's step is chosen per node by UnisonOscillatorStep rather than taken from its
  // StepTable entry. Every other type uses the table, which is null for the types that keep their
  // own routine.
  return node->type == kUnisonOscillator ? UnisonOscillatorStep(node) : StepTable[node->type];
}

// Ids at or past kNodeTypeCount, and ids that have no row, both yield nullptr.
const char* NodeTypeName(uint32_t type) { return type < kNodeTypeCount ? kEntries[type].name : nullptr; }

}  // namespace corvanelle
