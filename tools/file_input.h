#pragma once
// Reading a whole input file for a command-line tool, with a size cap so
// that a wrong path (a device, a huge file) fails with a message instead of
// filling the memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanelle {

// Appends the bytes of the file at `path` to `out`. A file of more than
// `maxBytes` bytes is refused with `tooLarge` as the message. On failure
// returns false and sets `error` to what went wrong (without the path).
bool ReadInputFile(const char* path, size_t maxBytes, const char* tooLarge, std::vector<uint8_t>* out,
                   std::string* error);

}  // namespace corvanelle
