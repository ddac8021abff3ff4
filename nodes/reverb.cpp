// Stereo comb and all-pass reverberator.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessReverb(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}


}  // namespace corvanelle
