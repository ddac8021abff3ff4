#pragma once
// The embedded song in the compact form the Windows player carries
// (song/pack.h); it unpacks to the bytes of kEmbeddedSong.

#include <cstddef>
#include <cstdint>

namespace corvanelle {

extern const uint8_t kPackedSong[];
extern const size_t kPackedSongSize;

}  // namespace corvanelle
