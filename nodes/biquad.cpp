// Second-order recursive filter cascades and the cutoff mapping shared with the state-variable filter.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessBiquad(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}

StereoPair CutoffMap(StereoPair value, uint16_t) { return value; }

}  // namespace corvanelle
