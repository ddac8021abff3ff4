// Loading the song a tool renders or measures.

#include "tools/song_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data/embedded_song.h"

namespace corvanelle {
namespace {

constexpr size_t kMaxSongFileBytes = size_t(1) << 30;

bool ReadFile(const char* path, std::vector<uint8_t>* out, std::string* error) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (out->size() + n > kMaxSongFileBytes) {
      std::fclose(f);
      *error = "the file is larger than any song file (1 GiB)";
      return false;
    }
    out->insert(out->end(), chunk, chunk + n);
  }
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) *error = "read error";
  return !failed;
}

}  // namespace

bool LoadSongInput(const char* path, Song* song, std::string* error) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (path) {
    if (!ReadFile(path, &bytes, &reason)) {
      error->assign(path).append(": ").append(reason);
      return false;
    }
  } else {
    bytes.assign(kEmbeddedSong, kEmbeddedSong + kEmbeddedSongSize);
  }
  if (!LoadSong(bytes.data(), bytes.size(), song, &reason)) {
    error->assign(path ? path : "the embedded song").append(": ").append(reason);
    return false;
  }
  return true;
}

}  // namespace corvanelle
