#pragma once
// Finds the node definitions the engine instantiates from a song's words:
// shared nodes from word 0, and every Instrument's voice sub-graph.

#include <cstdint>
#include <vector>

#include "song/song_file.h"

namespace corvanelle::songtool {

// Header words of the definitions reached, in ascending order. The song must
// have passed LoadSong.
std::vector<uint32_t> ReachedDefinitions(const Song& song);

}  // namespace corvanelle::songtool
