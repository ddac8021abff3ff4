#pragma once
// The second render thread: computes a graph's tail (engine/split.h) a few
// blocks behind the thread that computes the head, from the head outputs
// that thread records frame by frame.
//
// The head thread fills slots of up to kSlotFrames frames with the recorded
// values and hands them over in order through a ring; the tail thread
// runs the tail's program for each frame of a slot and stores the frames. Each
// side sleeps when it has to wait, and is woken by the other only when there
// is enough to do (a batch of slots, or a quarter of the ring free), so that
// the hand-over costs a wake-up every few thousand frames, not every block.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/split.h"
#include "song/render_thread.h"

namespace corvanelle {

class TailThread {
 public:
  static constexpr uint32_t kSlotFrames = 64;

  struct Slot {
    float* out;           // where the slot's frames go
    uint32_t firstStamp;  // SampleStamp of its first frame
    uint32_t frames;
    uint32_t endFrame;    // the song position after its last frame
    uint32_t blockEnd;    // the last block boundary inside it, or 0
    std::atomic<uint32_t>* renderedFrames;  // receives blockEnd, if set
    StereoPair* values;   // frames × valuesPerFrame() recorded head outputs
  };

  // Moves the plan's tail nodes of `head` to an engine of this thread's own,
  // wires their head inputs to replay nodes and starts the thread.
  TailThread(Engine& head, Node* root, const SplitPlan& plan);
  ~TailThread();  // stops the thread; call only when drained
  TailThread(const TailThread&) = delete;
  TailThread& operator=(const TailThread&) = delete;

  // The head thread's side. Open() returns the slot being filled, waiting
  // for a free one if none is open; Publish() hands it over; Drain() waits
  // until every slot handed over is done.
  Slot& Open();
  void Publish();
  void Drain();
  // The song position up to which frames are final.
  uint32_t DoneFrames() const { return done_.load(std::memory_order_acquire); }

  // The head's steps per frame: the program (engine/program.h) of the calls
  // the tail makes into head nodes, with the recording of a head node's
  // output where a tail node reads it.
  struct Step {
    ProcessRoutine routine;  // null where the step records
    Node* node;
    bool record;
  };
  const std::vector<Step>& steps() const { return steps_; }
  uint32_t valuesPerFrame() const { return valuesPerFrame_; }

 private:
  void Run();
  void RenderSlot(const Slot& slot);

  Engine tailEngine_;
  Node* root_;
  std::vector<Step> steps_;
  std::vector<ProgramStep> program_;  // the head's program, its gates' blocks after it
  // The tail's evaluation of a frame as a program (engine/program.h), and
  // the replay nodes with the number of the recorded value each holds.
  std::vector<ProgramStep> tailProgram_;
  struct Replay {
    Node* node;
    uint32_t value;
  };
  std::vector<Replay> replays_;
  uint32_t valuesPerFrame_;
  std::vector<Slot> slots_;
  std::vector<StereoPair> values_;
  bool open_ = false;

  // Slots handed over and slots done, counted from the start; the wake-up
  // flags and thresholds of each side (sequentially consistent, so that a
  // side going to sleep and the other side's hand-over cannot miss each
  // other).
  std::atomic<uint32_t> head_{0}, tail_{0}, done_{0};
  std::atomic<bool> headSleeping_{false}, tailSleeping_{false}, draining_{false}, stop_{false};
  std::atomic<uint32_t> headWants_{0};  // the tail_ count the sleeping head waits for
  std::atomic<uint32_t> tailWants_{0};  // the head_ count the sleeping tail waits for
  WakeSignal headWake_, tailWake_;
  std::unique_ptr<RenderThread> thread_;
};

}  // namespace corvanelle
