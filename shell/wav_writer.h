#pragma once
// The WAV file of a rendered song: RIFF/WAVE, a 16-byte IEEE-float format
// chunk (2 channels, 44,100 Hz, 32 bits) and the frames as the data chunk.

#include <array>
#include <cstdint>
#include <string>

#include "shell/file_output.h"

namespace corvanelle {

constexpr size_t kWavHeaderBytes = 44;

// The 44 header bytes for `dataBytes` bytes of frames.
std::array<uint8_t, kWavHeaderBytes> WavHeader(uint32_t dataBytes);

using WavWriteResult = FileWriteResult;

// Writes header and frames to `path`, whole or not at all (see
// file_output.h). Never replaces an existing file unless `overwrite` is set,
// and then atomically. `error` receives a one-line reason on failure.
WavWriteResult WriteWavFile(const char* path, const float* frames, uint64_t frameCount, bool overwrite,
                            std::string* error);

}  // namespace corvanelle
