#pragma once
// Programs: a graph's evaluation for one frame recorded as a flat list of
// steps, and run every frame instead of evaluating the graph's root.
//
// Evaluating a root calls each node's routine once per consumer; most calls
// only find the node stamped already, and every computation waits on the
// loads that lead to its node. While the nodes and their links stay the
// same, the order in which the recursion computes them can be recorded
// once: a plain node (one whose type has a StepTable routine) becomes a step
// that computes it where the recursion would, after its inputs. Nothing but
// that step computes it, so it needs no stamp, and gets none. Every other
// node keeps its own routine, called wherever the recursion would call it:
// the types that decide for themselves whether and what they evaluate
// (ChannelGate, RandomHold, Instrument, the controller and per-voice
// values), and every node something outside the program may evaluate at a
// time the program does not know (what those types can reach, and for a
// voice the shared nodes). The steps compute the same nodes in the same
// order as the recursion, so every random draw and every value read is the
// same.
//
// A voice's program is recorded when the voice starts: its nodes live as
// long as it does. The song's program covers the shared graph from the
// root, which never changes; there the nodes any voice definition links to
// keep their routines too, as the Instruments evaluate them. A ChannelGate
// there gets a block of steps for its inputs, which RunGateBlock runs while
// the gate is awake; a block holds only nodes that nothing reaches but
// through its gate, so that they run exactly when the gate evaluates them.

#include <vector>

#include "engine/node.h"

namespace corvanelle {

// Records the program of `voice.root` in the current engine, in a block of
// its own.
void BuildVoiceProgram(VoiceRecord& voice);
// Frees the program with the release flush, as ReleaseNode frees nodes.
void FreeVoiceProgram(VoiceRecord& voice);
// Records the program of evaluating the shared nodes `roots` one after the
// other (the song's root; or the head nodes a second thread's tail calls),
// in the current engine, into `steps`: each frame runs the first (returned)
// count of them; the rest are the blocks of the ChannelGates, which point
// into `steps`, so it must stay as it is while the engine renders. `ends`,
// if given, receives the count of steps after each root.
size_t RecordSongProgram(const std::vector<Node*>& roots, std::vector<ProgramStep>& steps,
                         std::vector<size_t>* ends = nullptr);

inline void RunProgram(const ProgramStep* step, const ProgramStep* end) {
  for (; step != end; ++step) step->routine(step->node);
}

}  // namespace corvanelle
