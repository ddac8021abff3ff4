// Attack, decay, sustain and release gain curve; ends voices.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessEnvelope(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}


}  // namespace corvanelle
