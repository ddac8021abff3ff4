// Two-pass state-variable filter cascades.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessStateVariableFilter(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}


}  // namespace corvanelle
