// Recording a voice program: which of a voice's nodes become steps of their
// own, and in what order.

#include "engine/voice_program.h"

#include <cstring>

#include "engine/routing.h"

namespace corvanelle {
namespace {

enum : uint8_t { kSeen = 1, kReachedByRoutine = 2, kRecorded = 4 };

class Recorder {
 public:
  explicit Recorder(Engine& engine) : e_(engine) {
    e_.programSteps.clear();
    e_.programMarked.clear();
    if (e_.programMarks.size() < e_.nodeWords) e_.programMarks.resize(e_.nodeWords);
  }
  ~Recorder() {
    for (const Node* node : e_.programMarked) Marks(node) = 0;
  }

  void Record(Node* root) {
    Collect(root);
    for (size_t i = 0; i < e_.programMarked.size(); ++i) {
      Node* node = e_.programMarked[i];
      if (!StepTable[node->type]) MarkReached(node->inputs, node->inputCount);
    }
    Reference(root);
  }

 private:
  uint8_t& Marks(const Node* node) { return e_.programMarks[node->wordIndex]; }
  bool Mark(Node* node, uint8_t bit) {
    uint8_t& m = Marks(node);
    if (m & bit) return false;
    if (!m) e_.programMarked.push_back(node);
    m |= bit;
    return true;
  }

  // Every per-voice node linked from `node`, whether evaluated or not.
  void Collect(Node* node) {
    if (node->shared || !Mark(node, kSeen)) return;
    for (int32_t i = 0; i < node->inputCount; ++i) Collect(node->inputs[i]);
  }

  // The nodes a routine outside the program may evaluate, at a time the
  // program does not know.
  void MarkReached(Node* const* inputs, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      Node* input = inputs[i];
      if (!input->shared && Mark(input, kReachedByRoutine)) MarkReached(input->inputs, input->inputCount);
    }
  }

  // Where the recursion calls Evaluate(node).
  void Reference(Node* node) {
    if (node->process == ProcessConstant) return;
    if (!node->shared && StepTable[node->type] && !(Marks(node) & kReachedByRoutine)) {
      // Recorded already: computed this frame by then, or in progress (a
      // feedback path), so the recursion would return at once.
      if (Mark(node, kRecorded)) RecordNode(node);
      return;
    }
    e_.programSteps.push_back({node->process, node});
  }

  void RecordNode(Node* node) {
    if (node->process == ProcessSum) {
      for (int32_t i = node->inputCount - 1; i >= 0; --i) Reference(node->inputs[i]);
    } else {
      for (int i = 0; i < InputCountRead[node->type]; ++i) Reference(node->inputs[i]);
    }
    e_.programSteps.push_back({StepTable[node->type], node});
  }

  Engine& e_;
};

}  // namespace

void BuildVoiceProgram(VoiceRecord& voice) {
  Engine& e = CurrentEngine();
  Recorder(e).Record(voice.root);
  const size_t count = e.programSteps.size();
  auto* steps = static_cast<ProgramStep*>(AllocBlock(count * sizeof(ProgramStep)));
  if (count) std::memcpy(steps, e.programSteps.data(), count * sizeof(ProgramStep));
  voice.program = steps;
  voice.programEnd = steps + count;
}

void FreeVoiceProgram(VoiceRecord& voice) {
  if (voice.program) DeferFree(const_cast<ProgramStep*>(voice.program));
  voice.program = voice.programEnd = nullptr;
}

}  // namespace corvanelle
