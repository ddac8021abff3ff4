#pragma once
// Splitting a song's graph in two for a second render thread.
//
// The tail of a graph is a set of shared nodes, the root among them, that a
// second thread can compute a block behind the first without changing a
// bit: each is evaluated on every frame (the root reaches it through tail
// nodes that evaluate all their inputs), draws no random numbers, reads no
// voice, controller or gate state, and is read by tail nodes only, by no
// definition anywhere in the patch (so no voice or later-created shared node
// links to it). The rest of the graph, the head, stays on the first thread.
//
// Per frame the head thread replays, in the serial order, the calls that the
// tail makes into head nodes (a ChannelGate's follower, a ControllerInput,
// a RandomHold and the Instruments run on each call) and records each head
// output that a tail node reads, at the moment the tail node reads it: after
// it has evaluated all its inputs. The tail thread then evaluates the tail
// with those inputs replaced by replay nodes that hold the recorded values.
// Every tail type has a plain routine, so the tail runs as a program
// (engine/program.h).

#include <cstdint>
#include <vector>

#include "engine/node.h"

namespace corvanelle {

struct SplitPlan {
  // One step of the head thread's frame: evaluate the head node at `word`,
  // or record its output in the frame's next value.
  struct Step {
    uint32_t word;
    bool record;
  };
  // An input of a tail node that reads a head node: slot `input` of the tail
  // node at `word` reads the frame's recorded value number `value`.
  struct Replay {
    uint32_t word;
    uint32_t input;
    uint32_t value;
  };
  std::vector<uint32_t> tailWords;  // the tail's definitions, root first
  std::vector<Step> steps;
  std::vector<Replay> replays;
  uint32_t values = 0;  // recorded values per frame
};

// Finds the tail of the patch's graph. `keep` lists words whose nodes other
// code finds and touches between frames (the channels' gates and mixes);
// they stay in the head. Returns false, and the graph renders on one thread,
// when the root cannot be in the tail or the tail holds nothing worth a
// thread (only mixing and arithmetic nodes).
bool PlanSplit(const uint16_t* words, uint32_t nodeWords, const std::vector<uint32_t>& keep, SplitPlan* plan);

// Makes `node` take its SampleStamp (and tempo) from `engine`. Its memory
// stays with the engine that allocated it.
void MoveNodeToEngine(Node* node, Engine& engine);

}  // namespace corvanelle
