// Three-band equaliser built from one-pole chains.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessThreeBandEq(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}


}  // namespace corvanelle
