// White, pink and brown noise.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessNoise(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}


}  // namespace corvanelle
