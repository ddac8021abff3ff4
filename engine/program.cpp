// Recording programs: which nodes become steps of their own, and in what
// order.

#include "engine/program.h"

#include <cstring>

#include "engine/instrument.h"
#include "engine/routing.h"
#include "song/format.h"

namespace corvanelle {
namespace {

enum : uint8_t { kSeen = 1, kReachedByRoutine = 2, kRecorded = 4, kVoiceDefinition = 8 };

class Recorder {
 public:
  // A voice's recorder records the nodes of the voice; the song's, the shared ones.
  Recorder(Engine& engine, bool voice) : e_(engine), voice_(voice) {
    e_.programSteps.clear();
    e_.programMarked.clear();
    e_.programOpaque.clear();
    if (e_.programMarks.size() < e_.nodeWords) e_.programMarks.resize(e_.nodeWords);
  }
  ~Recorder() {
    for (uint32_t word : e_.programMarked) e_.programMarks[word] = 0;
  }

  // The program of evaluating `roots` in turn; `ends`, if given, receives
  // the count of steps after each.
  void Record(const std::vector<Node*>& roots, std::vector<size_t>* ends = nullptr) {
    for (Node* root : roots) Collect(root);
    for (Node* node : e_.programOpaque) MarkReached(node->inputs, node->inputCount);
    if (!voice_) {
      for (Node* instrument : instruments_) MarkVoiceLinks(e_.words[instrument->wordIndex + 1]);
      for (Node* gate : gates_) {
        if (!Marked(gate, kReachedByRoutine)) MarkSharedWithGate(roots, gate);
      }
    }
    for (Node* root : roots) {
      Reference(root);
      if (ends) ends->push_back(e_.programSteps.size());
    }
  }

  // The song's ChannelGates with the blocks recorded for them, in order.
  std::vector<std::pair<Node*, std::vector<ProgramStep>>> blocks;

 private:
  bool Own(const Node* node) const {
    return node && node->process != ProcessConstant && (voice_ ? !node->shared : true);
  }
  bool Mark(uint32_t word, uint8_t bit) {
    uint8_t& m = e_.programMarks[word];
    if (m & bit) return false;
    if (!m) e_.programMarked.push_back(word);
    m |= bit;
    return true;
  }
  bool Marked(const Node* node, uint8_t bit) const { return e_.programMarks[node->wordIndex] & bit; }

  // In the song's program, a ChannelGate's inputs are a block of steps that
  // RunGateBlock runs while the gate is awake.
  bool GateBlock(const Node* node) const { return !voice_ && node->process == ProcessChannelGate; }

  // Every node of the program's own linked from `node`, evaluated or not;
  // and the ones among them that keep their routines by type.
  void Collect(Node* node) {
    if (!Own(node) || !Mark(node->wordIndex, kSeen)) return;
    if (GateBlock(node)) gates_.push_back(node);
    else if (!StepTable[node->type]) e_.programOpaque.push_back(node);
    if (node->process == ProcessInstrument) instruments_.push_back(node);
    for (int32_t i = 0; i < node->inputCount; ++i) Collect(node->inputs[i]);
  }

  // What a gate's block may compute is only what nothing reaches but
  // through the gate: a node also reached another way keeps its routine.
  void MarkSharedWithGate(const std::vector<Node*>& roots, Node* gate) {
    std::vector<uint8_t> outside(e_.nodeWords), inside(e_.nodeWords);
    for (Node* root : roots) Reach(root, gate, outside);
    for (int32_t i = 0; i < gate->inputCount; ++i) Reach(gate->inputs[i], gate, inside);
    for (uint32_t word = 0; word < e_.nodeWords; ++word) {
      if (inside[word] && outside[word]) {
        Node* node = e_.nodeTable[word];
        MarkReached(&node, 1);
      }
    }
  }
  void Reach(Node* node, const Node* gate, std::vector<uint8_t>& reached) {
    if (!Own(node) || node == gate || reached[node->wordIndex]) return;
    reached[node->wordIndex] = 1;
    for (int32_t i = 0; i < node->inputCount; ++i) Reach(node->inputs[i], gate, reached);
  }

  // Nodes a routine outside the program may evaluate, at a time the program
  // does not know.
  void MarkReached(Node* const* inputs, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      Node* input = inputs[i];
      if (Own(input) && Mark(input->wordIndex, kReachedByRoutine)) MarkReached(input->inputs, input->inputCount);
    }
  }

  // The shared nodes the voices of an Instrument may evaluate, from the voice
  // definition at `word` on: those a voice links to, and those linked from
  // shared definitions that have no node yet (a voice creates it when it
  // starts, and it evaluates what it links to).
  void MarkVoiceLinks(uint32_t word) {
    if (word >= e_.nodeWords || !Mark(word, kVoiceDefinition)) return;  // a constant, or done
    const NodeHeader header{e_.words[word]};
    if (header.shared() && e_.nodeTable[word]) {
      Node* node = e_.nodeTable[word];
      MarkReached(&node, 1);
      return;
    }
    for (uint32_t i = 0; i < header.inputCount(); ++i) MarkVoiceLinks(e_.words[word + 1 + i]);
  }

  // Where the recursion calls Evaluate(node).
  void Reference(Node* node) {
    if (!node || node->process == ProcessConstant) return;
    if (GateBlock(node) && !Marked(node, kReachedByRoutine) && Mark(node->wordIndex, kRecorded)) {
      // A gate's first call evaluates its inputs; every call follows its level.
      std::vector<ProgramStep> block;
      std::swap(block, e_.programSteps);
      for (int i = 0; i < kChannelGateInputs; ++i) Reference(node->inputs[i]);
      std::swap(block, e_.programSteps);
      blocks.emplace_back(node, std::move(block));
      e_.programSteps.push_back({RunGateBlock, node});
      return;
    }
    if (Own(node) && StepTable[node->type] && !Marked(node, kReachedByRoutine)) {
      // Recorded already: computed this frame by then, or in progress (a
      // feedback path), so the recursion would return at once.
      if (Mark(node->wordIndex, kRecorded)) RecordNode(node);
      return;
    }
    e_.programSteps.push_back({node->process, node});
  }

  void RecordNode(Node* node) {
    if (node->process == ProcessSum) {
      for (int32_t i = node->inputCount - 1; i >= 0; --i) Reference(node->inputs[i]);
    } else {
      // An Instrument's input 0 names its voices' root and is not evaluated.
      const int first = node->process == ProcessInstrument ? 1 : 0;
      for (int i = first; i < InputCountRead[node->type]; ++i) Reference(node->inputs[i]);
    }
    e_.programSteps.push_back({StepRoutineOf(node), node});
  }

  Engine& e_;
  const bool voice_;
  std::vector<Node*> gates_, instruments_;
};

}  // namespace

void BuildVoiceProgram(VoiceRecord& voice) {
  Engine& e = CurrentEngine();
  Recorder(e, true).Record({voice.root});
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

size_t RecordSongProgram(const std::vector<Node*>& roots, std::vector<ProgramStep>& steps,
                         std::vector<size_t>* ends) {
  Engine& e = CurrentEngine();
  Recorder recorder(e, false);
  recorder.Record(roots, ends);
  steps = e.programSteps;
  const size_t frameSteps = steps.size();
  std::vector<size_t> starts;
  for (const auto& [gate, block] : recorder.blocks) {
    starts.push_back(steps.size());
    steps.insert(steps.end(), block.begin(), block.end());
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    auto& s = StateOf<ChannelGateState>(recorder.blocks[i].first);
    s.block = steps.data() + starts[i];
    s.blockEnd = s.block + recorder.blocks[i].second.size();
  }
  return frameSteps;
}

}  // namespace corvanelle
