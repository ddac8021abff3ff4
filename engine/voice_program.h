#pragma once
// A voice's evaluation for one frame, recorded as a flat list of steps when
// the voice starts, and run every frame instead of evaluating the voice's
// root.
//
// Evaluating the root calls each node's routine once per consumer; most
// calls only find the node stamped already, and every computation waits on
// the loads that lead to its node. A voice's own nodes and their links stay
// the same for the voice's whole life, so the order in which the recursion
// computes them can be recorded once: a plain node (one whose type has a
// StepTable routine) becomes a step that computes it where the recursion
// would, after its inputs. Everything else keeps its own routine, called
// where the recursion would call it: shared nodes, which other voices and
// nodes evaluate as well; the types that decide for themselves whether and
// what they evaluate (ChannelGate, RandomHold, the per-voice parameters, a
// nested Instrument); and every node such a type can reach, which may or may
// not have been computed by the time a step would come to it. The steps
// compute the same nodes in the same order as the recursion, so every random
// draw and every value read is the same.

#include "engine/node.h"

namespace corvanelle {

// Records the program of `voice.root` in the current engine, in a block of
// its own.
void BuildVoiceProgram(VoiceRecord& voice);
// Frees the program with the release flush, as ReleaseNode frees nodes.
void FreeVoiceProgram(VoiceRecord& voice);

inline void RunVoiceProgram(const VoiceRecord& voice) {
  for (const ProgramStep* step = voice.program; step != voice.programEnd; ++step) step->routine(step->node);
}

}  // namespace corvanelle
