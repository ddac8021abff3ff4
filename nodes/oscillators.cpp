// Low-frequency and unison audio oscillators sharing one waveform step.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessLfo(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}

void ProcessUnisonOscillator(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}


}  // namespace corvanelle
