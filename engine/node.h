#pragma once
// The map of the engine: the Node record, the node type ids, the type tables,
// the engine-wide state and the evaluation protocol every process routine
// follows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/stereo_pair.h"

namespace corvanelle {

struct Node;
using ProcessRoutine = void (*)(Node*);
using InitRoutine = void (*)(Node*);

constexpr int kMaxInputs = 16;
constexpr int kStatePairs = 33;
constexpr int kNodeTypeCount = 72;

// One instance of a node definition: a zero-filled, 16-byte-aligned block.
// What every evaluation touches (output, routine, stamp, inputs) comes first
// and shares its cache lines with nothing else; AllocBlock places the block
// so that its engine pointer and these first fields share one line.
struct alignas(16) Node {
  StereoPair output;
  ProcessRoutine process;
  uint32_t stamp;          // SampleStamp of the frame `output` belongs to
  int32_t inputCount;      // -1 once released
  Node* inputs[kMaxInputs];
  const uint16_t* params;  // parameter words in the patch pool; null for Constants
  void* buffer;            // working block (WorkBlock or DelayLine), or null
  InitRoutine init;
  uint32_t shared;         // 1: shared, Constant or released
  uint32_t wordIndex;
  uint32_t type;
  StereoPair state[kStatePairs];  // state[0] is the ActiveMask where a type has one
};

// A typed view of a node's `state` pairs.
template <class T>
inline T& StateOf(Node* node) {
  static_assert(sizeof(T) <= sizeof(Node::state), "state view larger than a node's state");
  static_assert(alignof(T) <= 16);
  return *reinterpret_cast<T*>(node->state);
}
template <class T>
inline const T& StateOf(const Node* node) {
  return StateOf<T>(const_cast<Node*>(node));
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
// For the types whose routine is plain (see ProcessInOrder; Sum, which
// evaluates all its inputs from the last to the first; Instrument, which
// evaluates inputs 1 to 3): the routine of a program's step
// (engine/program.h), the type's computation alone.
// Null for the types that decide for themselves whether and what they
// evaluate.
extern const std::array<ProcessRoutine, kNodeTypeCount> StepTable;
// The routine of the step that computes `node` (of a type with a StepTable
// routine): that routine, or one that does the same for the node's fixed
// parameters alone (a UnisonOscillator's waveform and voice count).
ProcessRoutine StepRoutineOf(const Node* node);
extern const std::array<InitRoutine, kNodeTypeCount> InitTable;
// Number of parameter words a type reads after its input references.
extern const std::array<uint8_t, kNodeTypeCount> ParamWordCount;
// The bytes a node of each type takes: the Node up to `state`, then only the
// state pairs the type uses, so that the nodes of a graph lie closer.
extern const std::array<uint16_t, kNodeTypeCount> NodeBytes;
// Number of inputs a type's routine reads; a definition must have at least these.
extern const std::array<uint8_t, kNodeTypeCount> InputCountRead;
const char* NodeTypeName(uint32_t type);  // "Multiply", ... or null for unknown ids
inline bool IsKnownNodeType(uint32_t type) { return type < kNodeTypeCount && ProcessTable[type] != nullptr; }

// One step of a program (engine/program.h).
struct ProgramStep {
  ProcessRoutine routine;
  Node* node;
};

// Per-voice values that nodes inside a voice read through CurrentVoice.
struct alignas(16) VoiceRecord {
  Node* root;       // null: slot free
  int32_t note;     // -1 once released by a note-off
  uint32_t serial;  // VoiceSerial at the voice's start; smaller is older
  const ProgramStep* program;  // evaluates `root` for one frame
  const ProgramStep* programEnd;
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

constexpr uint32_t kReleaseListCapacity = 65536;
constexpr uint32_t kControllerCount = 16 * 128;

struct Engine;

// The header AllocBlock puts before every block: the engine's list of live
// blocks, and the engine the block belongs to.
struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  void* raw;
  Engine* engine;
};

// Everything the nodes of one song share. Every SongEngine owns one, so that
// several songs can be built and rendered at once, each on its own thread.
struct Engine {
  Engine();
  ~Engine();  // frees every block the engine allocated
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  uint32_t sampleStamp = 0;
  Node** nodeTable = nullptr;
  uint32_t* voiceStampTable = nullptr;
  const uint16_t* words = nullptr;
  uint32_t nodeWords = 0, monoEnd = 0, totalWords = 0;
  const uint8_t* score = nullptr;  // the decoded track stream, ended by the end marker

  uint64_t randomState[2] = {1, 31337};
  StereoPair tempo;  // 0 until the song's tempo is published

  VoiceRecord* currentVoice;
  // Whether renders on one thread and the voices starting from now on run
  // programs (engine/program.h) or evaluate their roots; the bytes are the
  // same. (The first of two threads always runs its program.)
  bool programs = true;
  // Scratch space of the program recorder.
  std::vector<ProgramStep> programSteps;
  std::vector<uint8_t> programMarks;     // by word index
  std::vector<uint32_t> programMarked;  // the words with marks
  std::vector<Node*> programOpaque;
  uint32_t voiceSerial = 0;
  uint32_t noteSerial = 0;
  StereoPair controllerTable[kControllerCount];

  // Every block allocated and not yet freed, and those released during the
  // current render block.
  BlockHeader* liveBlocks = nullptr;
  std::vector<void*> releaseList;
  // CurrentVoice before any voice has been evaluated: all zeros, so that a
  // shared node that reads voice values reads silence instead of crashing.
  VoiceRecord noVoice{};
};

// The engine a node belongs to, from the header before the node's block.
// Process routines reach their engine this way: one load next to the node,
// the same on every target (a thread-local pointer would cost a function call
// per access where thread-local storage is emulated, as with MinGW).
inline Engine& EngineOf(const Node* node) { return *(reinterpret_cast<const BlockHeader*>(node) - 1)->engine; }

// The engine that code without a node at hand (building, instantiation,
// allocation, the release flush) works on: the one of the innermost
// EngineScope on the calling thread. Setting it is the caller's part, for the
// time the thread builds or renders.
Engine& CurrentEngine();
class EngineScope {
 public:
  explicit EngineScope(Engine& engine);
  ~EngineScope();
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;

 private:
  Engine* previous_;
};

// The evaluation protocol. A process routine starts with
//   if (!BeginFrame(node)) return;
// then evaluates the inputs it reads, in order, then computes.
inline bool BeginFrame(Node* node) {
  const uint32_t stamp = EngineOf(node).sampleStamp;
  if (node->stamp == stamp) return false;
  node->stamp = stamp;
  return true;
}
void ProcessConstant(Node* node);
// A Constant's routine does nothing; skipping the call saves an indirect
// call for every constant input of every node, every frame.
inline void Evaluate(Node* node) {
  if (node->process != ProcessConstant) node->process(node);
}
inline const StereoPair& In(const Node* node, int i) { return node->inputs[i]->output; }
// Most types' routines are plain: their first `Inputs` inputs in order, then
// the rest of the work, their Compute routine, which a program's step also
// calls on its own.
template <ProcessRoutine Compute, int Inputs>
void ProcessInOrder(Node* node) {
  if (!BeginFrame(node)) return;
  for (int i = 0; i < Inputs; ++i) Evaluate(node->inputs[i]);
  Compute(node);
}
// Slow parameters are recomputed on frames 0, 16, 32, ... of the song only.
// Read from the engine's stamp, which a node being computed has taken (a
// program's steps compute without stamping their nodes).
inline bool IsControlTick(const Node* node) { return (EngineOf(node).sampleStamp & 15) == 1; }
// The voice being evaluated by the node's engine.
inline const VoiceRecord& CurrentVoice(const Node* node) { return *EngineOf(node).currentVoice; }

// Graph construction and memory, in the current engine. BuildEngine builds a
// fresh engine's graph and returns its root; `score` is the song's decoded
// track stream, which the engine keeps for the sequencer.
Node* BuildEngine(const uint8_t* score, const uint16_t* words, uint32_t nodeWords, uint32_t monoEnd,
                  uint32_t totalWords);
Node* CreateNode(uint32_t type, int32_t count, uint32_t wordIndex, uint32_t shared);
Node* InstantiateNode(uint32_t wordIndex, uint32_t shared);
void ReleaseNode(Node* node);
void* AllocBlock(size_t size);
void DeferFree(void* block);
void FlushReleaseList();
void InitWorkBlock(Node* node);
constexpr size_t kWorkBlockBytes = 314880;

// Evaluation, instantiation and release recurse once per graph level, so a
// render needs stack in proportion to the deepest path from the root. A
// level takes at most 320 bytes in a release build (a ThreeBandEq; most take
// 80) and up to 6.2 KB with AddressSanitizer and UBSan (an Envelope). The
// loader rejects graphs deeper than kMaxGraphDepth levels, which need at
// most 1.3 MB, or 25 MB with the sanitizers; whatever renders runs on a
// thread of kRenderStackBytes (the players' render threads, and
// song/render_thread.h for the tools, tests and benchmarks).
constexpr uint32_t kMaxGraphDepth = 4096;
constexpr size_t kRenderStackBytes = size_t(64) << 20;

}  // namespace corvanelle
