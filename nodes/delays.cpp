// Plain, allpass-interpolated and feedback echo delays over a four-second line.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessDelay(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}

void ProcessAllpassDelay(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}

void ProcessFeedbackDelay(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}

void AllocateDelayLine(Node* node) { node->buffer = AllocBlock(kDelayLineBytes); }

}  // namespace corvanelle
