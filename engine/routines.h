#pragma once
// Every node type's process and init routines, gathered for the type tables.

#include <vector>

#include "engine/node.h"

namespace corvanelle {

// engine/routing.cpp
void ProcessMultiply(Node* node);
void ProcessChannelGate(Node* node);
void ProcessSum(Node* node);
void ProcessVoiceOutput(Node* node);
void ProcessAdd(Node* node);
void ProcessSubtract(Node* node);
void ProcessClip(Node* node);
void ProcessLerp(Node* node);
void ProcessChannelSelect(Node* node);
void ProcessAliveGate(Node* node);
void ProcessControllerInput(Node* node);
void ProcessCrossMix(Node* node);
void ProcessRandomHold(Node* node);
void ProcessAbs(Node* node);
void ProcessNegate(Node* node);
void ProcessConstant(Node* node);
void ProcessVoiceParameter(Node* node);
void WakeGate(Node* gate);

// engine/instrument.cpp
void ProcessInstrument(Node* node);
void QueueNoteOn(Node* instrument, uint32_t note, uint32_t velocity);
void QueueNoteOff(Node* instrument, uint32_t note, uint32_t velocity);
// The root nodes of an Instrument's sounding voices, for tools that look
// inside a running song.
std::vector<Node*> VoiceRoots(Node* instrument);

// nodes/envelope.cpp
void ProcessEnvelope(Node* node);
// nodes/oscillators.cpp
void ProcessLfo(Node* node);
void ProcessUnisonOscillator(Node* node);
// nodes/noise.cpp
void ProcessNoise(Node* node);
// nodes/biquad.cpp
void ProcessBiquad(Node* node);
StereoPair CutoffMap(StereoPair value, uint16_t word, const VoiceRecord& voice);
// nodes/state_variable_filter.cpp
void ProcessStateVariableFilter(Node* node);
// nodes/distortion_panner.cpp
void ProcessDistortion(Node* node);
void ProcessPanner(Node* node);
// nodes/delays.cpp
void ProcessDelay(Node* node);
void ProcessAllpassDelay(Node* node);
void ProcessFeedbackDelay(Node* node);
void AllocateDelayLine(Node* node);
constexpr size_t kDelayLineBytes = 2822400;
// nodes/reverb.cpp
void ProcessReverb(Node* node);
// nodes/graphic_eq.cpp
void ProcessGraphicEq(Node* node);
// nodes/compressor.cpp
void ProcessCompressor(Node* node);
StereoPair LogLevel(StereoPair x);
// nodes/three_band_eq.cpp
void ProcessThreeBandEq(Node* node);

}  // namespace corvanelle
