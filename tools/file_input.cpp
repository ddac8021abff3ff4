/*
 * Reads an input file in 64 KiB chunks, appending to the caller's vector and refusing it once the
 * total would pass a size cap.
 */
#include "tools/file_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvanelle {

bool ReadInputFile(const char* path, size_t maxBytes, const char* tooLarge, std::vector<uint8_t>* out,
                   std::string* error) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    // The cap counts what `out` already held. Chunks appended before a refusal or read error stay
    // in `out`.
    if (out->size() + n > maxBytes) {
      std::fclose(f);
      *error = tooLarge;
      return false;
    }
    out->insert(out->end(), chunk, chunk + n);
  }
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) *error = "read error";
  return !failed;
}

}  // namespace corvanelle
