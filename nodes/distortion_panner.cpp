// Soft waveshaper and equal-power panner.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessDistortion(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}

void ProcessPanner(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}


}  // namespace corvanelle
