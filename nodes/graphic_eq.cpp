// Ten-band octave graphic equaliser.

#include "engine/kernels.h"
#include "engine/routines.h"

namespace corvanelle {

void ProcessGraphicEq(Node* node) {
  if (!BeginFrame(node)) return;
  node->output = StereoPair();  // not built yet
}


}  // namespace corvanelle
