// Compressor and ducker driven by a detector input.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessCompressor(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}

StereoPair LogLevel(StereoPair x) { return x; }

}  // namespace corvanelle
