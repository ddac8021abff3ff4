// Finding the part of a graph that a second thread can compute a block
// behind, from the patch's definitions alone.

#include "engine/split.h"

#include "engine/routines.h"
#include "song/format.h"

namespace corvanelle {
namespace {

// Types that may run on the tail thread: their routines are plain (they
// evaluate every input they read before reading any, in order; see
// ProcessInOrder), and read nothing of the engine but the SampleStamp and
// the tempo (fixed while a song renders).
bool TailType(uint32_t type) {
  switch (type) {
    case kMultiply: case kMultiply2: case kSum: case kSum2: case kAdd: case kSubtract: case kClip: case kLerp:
    case kChannelSelect: case kCrossMix: case kAbs: case kNegate: case kBiquad: case kStateVariableFilter:
    case kDistortion: case kPanner: case kAllpassDelay: case kFeedbackDelay: case kDelay: case kReverb:
    case kGraphicEq: case kCompressor: case kThreeBandEq:
      return true;
    default:
      return false;
  }
}

// Types whose work is worth a thread; a tail of mixing and arithmetic
// alone costs more to hand over than to compute.
bool HeavyType(uint32_t type) {
  return TailType(type) && type != kMultiply && type != kMultiply2 && type != kSum && type != kSum2 &&
         type != kAdd && type != kSubtract && type != kClip && type != kLerp && type != kChannelSelect &&
         type != kCrossMix && type != kAbs && type != kNegate;
}

// The inputs a tail node's routine evaluates, in its order.
struct ReadOrder {
  uint32_t count = 0;
  uint8_t input[128];
};

class Planner {
 public:
  Planner(const uint16_t* words, uint32_t nodeWords, SplitPlan* plan)
      : words_(words), nodeWords_(nodeWords), plan_(plan), mark_(nodeWords) {}

  bool Plan(const std::vector<uint32_t>& keep) {
    if (nodeWords_ == 0 || !Reach()) return false;
    for (uint32_t w = 0; w < nodeWords_; ++w)
      if ((mark_[w] & kReached) && Eligible(w)) mark_[w] |= kTail;
    for (uint32_t w : keep)
      if (w < nodeWords_) mark_[w] &= uint8_t(~kTail);
    // A tail node read by any definition outside the tail leaves it, which
    // may take its own inputs with it: repeat until nothing changes.
    for (bool changed = true; changed;) {
      changed = false;
      for (uint32_t c = 0; c < nodeWords_; ++c) {
        if ((mark_[c] & kTail) || !(mark_[c] & kReached)) continue;
        for (uint32_t i = 0, n = Header(c).inputCount(); i < n; ++i) {
          const uint32_t r = InputWord(c, i);
          if (r < nodeWords_ && (mark_[r] & kTail)) {
            mark_[r] &= uint8_t(~kTail);
            changed = true;
          }
        }
      }
    }
    if (!(mark_[kRootWord] & kTail)) return false;
    Visit(kRootWord);
    for (uint32_t w : plan_->tailWords)
      if (HeavyType(Header(w).type())) return true;
    return false;
  }

 private:
  static constexpr uint8_t kReached = 1, kTail = 2, kVisited = 4;

  NodeHeader Header(uint32_t w) const { return NodeHeader{words_[w]}; }
  uint32_t InputWord(uint32_t w, uint32_t i) const { return words_[w + 1 + i]; }

  // Marks every definition reachable from the root through input
  // references (an Instrument's voice root included). False if a definition
  // runs past the node words.
  bool Reach() {
    std::vector<uint32_t> stack{kRootWord};
    mark_[kRootWord] = kReached;
    while (!stack.empty()) {
      const uint32_t w = stack.back();
      stack.pop_back();
      const uint32_t n = Header(w).inputCount();
      if (w + 1 + n > nodeWords_) return false;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t r = InputWord(w, i);
        if (r < nodeWords_ && !mark_[r]) {  // not a Constant, not seen yet
          mark_[r] = kReached;
          stack.push_back(r);
        }
      }
    }
    return true;
  }

  // A definition whose instance never changes its output: a Constant.
  bool Fixed(uint32_t r) const { return r >= nodeWords_ || Header(r).type() == kConstant; }

  bool Eligible(uint32_t w) const {
    const NodeHeader h = Header(w);
    const uint32_t type = h.type();
    if (!h.shared() || !TailType(type)) return false;
    const uint32_t n = h.inputCount();
    if (n < InputCountRead[type] || w + 1 + n + ParamWordCount[type] > nodeWords_) return false;
    // A filter that follows the voice's pitch reads CurrentVoice.
    if ((type == kBiquad || type == kStateVariableFilter) && (InputWord(w, n) & kCutoffKeyTrack)) return false;
    // A shared node's reference to a per-voice definition is a null input.
    const ReadOrder order = OrderOf(w);
    for (uint32_t k = 0; k < order.count; ++k) {
      const uint32_t r = InputWord(w, order.input[k]);
      if (!Fixed(r) && !Header(r).shared()) return false;
    }
    return true;
  }

  ReadOrder OrderOf(uint32_t w) const {
    const NodeHeader h = Header(w);
    const bool sum = h.type() == kSum || h.type() == kSum2;
    ReadOrder order;
    order.count = sum ? h.inputCount() : InputCountRead[h.type()];
    for (uint32_t k = 0; k < order.count; ++k) order.input[k] = uint8_t(sum ? order.count - 1 - k : k);
    return order;
  }

  // Walks the tail as a frame's evaluation does: each node once, its inputs
  // in its order, its head inputs' values recorded once all its inputs are
  // evaluated.
  void Visit(uint32_t w) {
    mark_[w] |= kVisited;
    plan_->tailWords.push_back(w);
    const ReadOrder order = OrderOf(w);
    for (uint32_t k = 0; k < order.count; ++k) {
      const uint32_t r = InputWord(w, order.input[k]);
      if (Fixed(r)) continue;
      if (!(mark_[r] & kTail)) plan_->steps.push_back({r, false});
      else if (!(mark_[r] & kVisited)) Visit(r);
    }
    for (uint32_t k = 0; k < order.count; ++k) {
      const uint32_t r = InputWord(w, order.input[k]);
      if (Fixed(r) || (mark_[r] & kTail)) continue;
      plan_->steps.push_back({r, true});
      plan_->replays.push_back({w, order.input[k], plan_->values++});
    }
  }

  const uint16_t* words_;
  uint32_t nodeWords_;
  SplitPlan* plan_;
  std::vector<uint8_t> mark_;
};

}  // namespace

bool PlanSplit(const uint16_t* words, uint32_t nodeWords, const std::vector<uint32_t>& keep, SplitPlan* plan) {
  *plan = SplitPlan{};
  if (Planner(words, nodeWords, plan).Plan(keep)) return true;
  *plan = SplitPlan{};
  return false;
}

void MoveNodeToEngine(Node* node, Engine& engine) { (reinterpret_cast<BlockHeader*>(node) - 1)->engine = &engine; }

}  // namespace corvanelle
