// The tail thread and the ring of slots between it and the head thread.

#include "song/tail_thread.h"

#include <algorithm>

#include "engine/kernels.h"
#include "engine/program.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CORVANELLE_PAUSE() _mm_pause()
#else
#define CORVANELLE_PAUSE() ((void)0)
#endif

namespace corvanelle {
namespace {

// The ring's size: at most this many bytes of recorded values, and between
// 8 and 64 slots (up to 4,096 frames in flight).
constexpr size_t kRingValueBytes = size_t(8) << 20;
constexpr uint32_t kMostSlots = 64, kFewestSlots = 8;
// Checks of the other side's progress before going to sleep.
constexpr int kSpins = 256;

// Waits until `ready()` holds. The other side, after each change it makes,
// posts `signal` if `sleeping` is set and the change may have made `ready()`
// hold. Both flags and what `ready()` reads are sequentially consistent
// atomics: either this side sees the change, or the other side sees it
// asleep and posts.
template <class Ready>
void Await(std::atomic<bool>& sleeping, WakeSignal& signal, Ready ready) {
  for (int i = 0; i < kSpins; ++i) {
    if (ready()) return;
    CORVANELLE_PAUSE();
  }
  while (!ready()) {
    sleeping.store(true);
    if (!ready()) signal.Wait();
    sleeping.store(false);
  }
}

// Whether the count `count` has reached `want` (both wrap around).
inline bool Reached(uint32_t count, uint32_t want) { return int32_t(count - want) >= 0; }

}  // namespace

TailThread::TailThread(Engine& head, Node* root, const SplitPlan& plan)
    : root_(root), valuesPerFrame_(plan.values) {
  tailEngine_.tempo = head.tempo;
  tailEngine_.sampleStamp = head.sampleStamp;
  for (uint32_t w : plan.tailWords) MoveNodeToEngine(head.nodeTable[w], tailEngine_);
  {
    EngineScope scope(tailEngine_);
    for (const SplitPlan::Replay& r : plan.replays) {
      Node* replay = static_cast<Node*>(AllocBlock(sizeof(Node)));
      Node* consumer = head.nodeTable[r.word];
      // A replay node evaluates as a Constant: nothing calls it, and its
      // value is written before each frame's steps (its one consumer reads
      // it only after it would have evaluated it).
      replay->process = ProcessConstant;
      replay->type = consumer->inputs[r.input]->type;
      replay->wordIndex = r.value;
      replay->shared = 1;
      consumer->inputs[r.input] = replay;
      replays_.push_back({replay, r.value});
    }
  }
  // The calls into the head as one program, the recordings between them.
  std::vector<Node*> calls;
  for (const SplitPlan::Step& s : plan.steps) {
    if (!s.record) calls.push_back(head.nodeTable[s.word]);
  }
  std::vector<size_t> ends;
  {
    EngineScope scope(head);
    RecordSongProgram(calls, program_, &ends);
    // The tail's own program, recorded with the head's word marks: every
    // tail node has a plain routine and is evaluated on every frame, and the
    // replay nodes, Constants to the recorder, become no steps.
    RecordSongProgram({root_}, tailProgram_);
  }
  size_t call = 0, step = 0;
  for (const SplitPlan::Step& s : plan.steps) {
    if (s.record) {
      steps_.push_back({nullptr, head.nodeTable[s.word], true});
      continue;
    }
    for (; step < ends[call]; ++step) steps_.push_back({program_[step].routine, program_[step].node, false});
    ++call;
  }

  const size_t slotBytes = size_t(kSlotFrames) * std::max<uint32_t>(valuesPerFrame_, 1) * sizeof(StereoPair);
  const uint32_t slots = uint32_t(std::clamp<size_t>(kRingValueBytes / slotBytes, kFewestSlots, kMostSlots));
  slots_.resize(slots);
  values_.resize(size_t(slots) * kSlotFrames * valuesPerFrame_);
  thread_ = std::make_unique<RenderThread>([](void* self) { static_cast<TailThread*>(self)->Run(); }, this);
}

TailThread::~TailThread() {
  stop_.store(true);
  tailWake_.Post();
  thread_.reset();  // joins
}

TailThread::Slot& TailThread::Open() {
  const uint32_t ring = uint32_t(slots_.size());
  const uint32_t h = head_.load();
  if (!open_) {
    if (h - tail_.load() == ring) {
      // Full: wait until a quarter of the ring is free.
      const uint32_t want = h - ring + ring / 4;
      headWants_.store(want);
      Await(headSleeping_, headWake_, [&] { return Reached(tail_.load(), want); });
    }
    Slot& s = slots_[h % ring];
    s.frames = 0;
    s.blockEnd = 0;
    s.renderedFrames = nullptr;
    s.values = values_.data() + size_t(h % ring) * kSlotFrames * valuesPerFrame_;
    open_ = true;
  }
  return slots_[h % ring];
}

void TailThread::Publish() {
  open_ = false;
  const uint32_t h = head_.load() + 1;
  head_.store(h);
  if (tailSleeping_.load() && Reached(h, tailWants_.load())) tailWake_.Post();
}

void TailThread::Drain() {
  if (open_) Publish();
  const uint32_t want = head_.load();
  draining_.store(true);
  if (tailSleeping_.load()) tailWake_.Post();
  headWants_.store(want);
  Await(headSleeping_, headWake_, [&] { return Reached(tail_.load(), want); });
  draining_.store(false);
}

void TailThread::RenderSlot(const Slot& slot) {
  StereoPair frames[kSlotFrames];
  for (uint32_t k = 0; k < slot.frames; ++k) {
    tailEngine_.sampleStamp = slot.firstStamp + k;
    const StereoPair* values = slot.values + size_t(k) * valuesPerFrame_;
    for (const Replay& r : replays_) r.node->output = values[r.value];
    RunProgram(tailProgram_.data(), tailProgram_.data() + tailProgram_.size());
    frames[k] = root_->output;
  }
  StorePairsNearest(frames, slot.frames, slot.out);
  if (slot.blockEnd && slot.renderedFrames) slot.renderedFrames->store(slot.blockEnd, std::memory_order_release);
}

void TailThread::Run() {
  RenderFpEnvironment environment;
  EngineScope scope(tailEngine_);
  const uint32_t ring = uint32_t(slots_.size());
  const uint32_t batch = std::max<uint32_t>(ring / 4, 1);
  for (uint32_t next = 0;;) {
    if (head_.load() == next) {
      // Nothing to do: sleep until a batch is waiting, the head drains or
      // the thread stops.
      tailWants_.store(next + batch);
      Await(tailSleeping_, tailWake_, [&] {
        const uint32_t waiting = head_.load() - next;
        return stop_.load() || waiting >= batch || (waiting > 0 && draining_.load());
      });
      if (head_.load() == next) {
        if (stop_.load()) return;
        continue;
      }
    }
    const Slot& slot = slots_[next % ring];
    RenderSlot(slot);
    done_.store(slot.endFrame);
    tail_.store(++next);
    if (headSleeping_.load() && Reached(next, headWants_.load())) headWake_.Post();
  }
}

}  // namespace corvanelle
