#pragma once
// The map of the engine: the Node record, the node type ids, the type tables,
// the engine-wide state and the evaluation protocol every process routine
// follows.

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/stereo_pair.h"

namespace corvanelle {

struct Node;
using ProcessRoutine = void (*)(Node*);
using InitRoutine = void (*)(Node*);

constexpr int kMaxInputs = 16;
constexpr int kStatePairs = 33;
constexpr int kNodeTypeCount = 72;

// One instance of a node definition: a zero-filled, 16-byte-aligned block.
struct alignas(16) Node {
  StereoPair output;
  ProcessRoutine process;
  uint32_t stamp;  // SampleStamp of the frame `output` belongs to
  InitRoutine init;
  void* buffer;            // working block (WorkBlock or DelayLine), or null
  const uint16_t* params;  // parameter words in the patch pool; null for Constants
  int32_t inputCount;      // -1 once released
  uint32_t shared;         // 1: shared, Constant or released
  uint32_t wordIndex;
  StereoPair state[kStatePairs];  // state[0] is the ActiveMask where a type has one
  Node* inputs[kMaxInputs];
  uint32_t type;
};

// A typed view of a node's `state` pairs.
template <class T>
inline T& StateOf(Node* node) {
  static_assert(sizeof(T) <= sizeof(Node::state), "state view larger than a node's state");
  static_assert(alignof(T) <= 16);
  return *reinterpret_cast<T*>(node->state);
}

enum NodeType : uint32_t {
  kMultiply = 0,
  kChannelGate = 1,
  kSum = 2,
  kInstrument = 3,
  kVoiceOutput = 4,
  kEnvelope = 5,
  kLfo = 6,
  kUnisonOscillator = 7,
  kNoise = 8,
  kBiquad = 9,
  kDistortion = 12,
  kPanner = 13,
  kMultiply2 = 15,
  kAdd = 17,
  kSubtract = 18,
  kClip = 19,
  kLerp = 20,
  kSum2 = 21,
  kChannelSelect = 22,
  kAliveGate = 27,
  kControllerInput = 29,
  kCrossMix = 31,
  kAllpassDelay = 32,
  kFeedbackDelay = 33,
  kRandomHold = 35,
  kReverb = 36,
  kGraphicEq = 37,
  kCompressor = 38,
  kStateVariableFilter = 43,
  kAbs = 44,
  kNegate = 45,
  kDelay = 51,
  kThreeBandEq = 58,
  kConstant = 64,
  kVoicePhaseIncrement = 65,
  kVoiceKeyValue = 66,
  kVoiceVelocity = 67,
  kVoiceTrigger = 68,
  kVoiceGate = 69,
  kVoiceSpare = 70,
};

// Per-type routines, indexed by NodeType. A null process routine marks an id
// that has no node type; such ids must not occur in a patch.
extern const std::array<ProcessRoutine, kNodeTypeCount> ProcessTable;
extern const std::array<InitRoutine, kNodeTypeCount> InitTable;
// Number of parameter words a type reads after its input references.
extern const std::array<uint8_t, kNodeTypeCount> ParamWordCount;
// Number of inputs a type's routine reads; a definition must have at least these.
extern const std::array<uint8_t, kNodeTypeCount> InputCountRead;
const char* NodeTypeName(uint32_t type);  // "Multiply", ... or null for unknown ids
inline bool IsKnownNodeType(uint32_t type) { return type < kNodeTypeCount && ProcessTable[type] != nullptr; }

// Per-voice values that nodes inside a voice read through CurrentVoice.
struct alignas(16) VoiceRecord {
  Node* root;       // null: slot free
  int32_t note;     // -1 once released by a note-off
  uint32_t serial;  // VoiceSerial at the voice's start; smaller is older
  StereoPair baseIncrement;
  StereoPair pitchNorm;
  StereoPair phaseIncrement;  // pair 3
  StereoPair keyValue;
  StereoPair velocity;
  StereoPair trigger;
  StereoPair gate;
  StereoPair spare;  // pair 8, always 0
  StereoPair glideStart;
  StereoPair glideTarget;
  StereoPair glidePitch;
  StereoPair glideCount;

  // Pair n (1 = baseIncrement ... 12 = glideCount).
  const StereoPair& Pair(int n) const { return (&baseIncrement)[n - 1]; }
};

constexpr uint32_t kMaxTracks = 65536;
constexpr uint32_t kReleaseListCapacity = 65536;
constexpr uint32_t kControllerCount = 16 * 128;

// Everything the engine shares between nodes, in one place. ResetEngine()
// returns it to the state of a freshly started program, so that one process
// can build and render many songs one after another.
struct Engine {
  uint32_t sampleStamp;
  Node** nodeTable;
  uint32_t* voiceStampTable;
  const uint16_t* words;
  uint32_t nodeWords, monoEnd, totalWords;

  uint64_t randomState[2];
  StereoPair tempo;

  VoiceRecord* currentVoice;
  uint32_t voiceSerial;
  uint32_t noteSerial;

  // The decoded score.
  uint8_t* trackStream;
  uint32_t framesPerTick;
  uint32_t nextEventIndex[kMaxTracks];
  uint32_t nextEventFrame[kMaxTracks];
  StereoPair controllerTable[kControllerCount];
  uint32_t triggerValueTable[16 * 16];

  // Allocations released during the current render block.
  void** releaseList;
  uint32_t releaseCount, releaseCapacity;
  // CurrentVoice before any voice has been evaluated: all zeros, so that a
  // shared node that reads voice values reads silence instead of crashing.
  VoiceRecord noVoice;
};

extern Engine gEngine;

// Frees everything the engine allocated and zeroes its state.
void ResetEngine();

// The evaluation protocol. A process routine starts with
//   if (!BeginFrame(node)) return;
// then evaluates the inputs it reads, in order, then computes.
inline bool BeginFrame(Node* node) {
  if (node->stamp == gEngine.sampleStamp) return false;
  node->stamp = gEngine.sampleStamp;
  return true;
}
void ProcessConstant(Node* node);
// A Constant's routine does nothing; skipping the call saves an indirect
// call for every constant input of every node, every frame.
inline void Evaluate(Node* node) {
  if (node->process != ProcessConstant) node->process(node);
}
inline const StereoPair& In(const Node* node, int i) { return node->inputs[i]->output; }
// Slow parameters are recomputed on frames 0, 16, 32, ... of the song only.
inline bool IsControlTick(const Node* node) { return (node->stamp & 15) == 1; }
inline VoiceRecord& CurrentVoice() { return *gEngine.currentVoice; }

// Graph construction and memory.
Node* BuildEngine(uint8_t* score, const uint16_t* words, uint32_t nodeWords, uint32_t monoEnd,
                  uint32_t totalWords);
Node* CreateNode(uint32_t type, int32_t count, uint32_t wordIndex, uint32_t shared);
Node* InstantiateNode(uint32_t wordIndex, uint32_t shared);
void ReleaseNode(Node* node);
void* AllocBlock(size_t size);
void DeferFree(void* block);
void FlushReleaseList();
void InitWorkBlock(Node* node);
constexpr size_t kWorkBlockBytes = 314880;

}  // namespace corvanelle
