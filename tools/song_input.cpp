// Loading the song a tool renders or measures.

#include "tools/song_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data/embedded_song.h"
#include "tools/file_input.h"

namespace corvanelle {
namespace {

// Upper bound handed to ReadInputFile, 2^30 bytes, which is the 1 GiB that the accompanying
// message names.
constexpr size_t kMaxSongFileBytes = size_t(1) << 30;

}  // namespace

bool LoadSongInput(const char* path, Song* song, std::string* error) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (path) {
    if (!ReadInputFile(path, kMaxSongFileBytes, "the file is larger than any song file (1 GiB)", &bytes, &reason)) {
      error->assign(path).append(": ").append(reason);
      return false;
    }
  } else {
    // The embedded song is copied into the same buffer, so a single LoadSong call checks a file
    // and the built-in song alike.
    bytes.assign(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
  }
  if (!LoadSong(bytes.data(), bytes.size(), song, &reason)) {
    // With a null path the message names "the embedded song", so every error line begins with what
    // was being loaded.
    error->assign(path ? path : "the embedded song").append(": ").append(reason);
    return false;
  }
  return true;
}

}  // namespace corvanelle
