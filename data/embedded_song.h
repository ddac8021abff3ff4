#pragma once
// The song the player carries: a song file compiled into the program.

#include <cstddef>
#include <cstdint>

namespace corvanelle {

extern const uint8_t kEmbeddedSong[];
extern const size_t kEmbeddedSongSize;

}  // namespace corvanelle
