// Reachability over a song's node definitions.

#include "tools/songtool/graph_walk.h"

#include "engine/node.h"

namespace corvanelle::songtool {

std::vector<uint32_t> ReachedDefinitions(const Song& song) {
  const std::vector<uint16_t>& w = song.words;
  // Depth-first walk from word 0 with an explicit stack. Every input word is pushed, and words
  // outside the node area, such as pool constants, are dropped when popped, as are words already
  // seen.
  std::vector<bool> seen(song.nodeWords, false);
  std::vector<uint32_t> stack{0};
  while (!stack.empty()) {
    uint32_t at = stack.back();
    stack.pop_back();
    if (at >= song.nodeWords || seen[at]) continue;
    seen[at] = true;
    uint32_t n = NodeHeader{w[at]}.inputCount();
    for (uint32_t i = 0; i < n && at + 1 + i < song.totalWords; ++i) stack.push_back(w[at + 1 + i]);
  }
  std::vector<uint32_t> out;
  // Collecting from seen rather than in visit order gives ascending word order.
  for (uint32_t i = 0; i < song.nodeWords; ++i)
    if (seen[i]) out.push_back(i);
  return out;
}

}  // namespace corvanelle::songtool
