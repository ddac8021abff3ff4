#pragma once
// The WAV file of a rendered song: RIFF/WAVE, a 16-byte IEEE-float format
// chunk (2 channels, 44,100 Hz, 32 bits) and the frames as the data chunk.

#include <array>
#include <cstdint>
#include <string>

namespace corvanelle {

constexpr size_t kWavHeaderBytes = 44;

// The 44 header bytes for `dataBytes` bytes of frames.
std::array<uint8_t, kWavHeaderBytes> WavHeader(uint32_t dataBytes);

enum class WavWriteResult { kWritten, kExists, kCannotCreate, kWriteFailed };

// Writes header and frames to `path`. Never replaces an existing file unless
// `overwrite` is set. A write that fails part-way (a full disk, say) removes
// the short file, so that nothing incomplete is left looking complete.
// `error` receives a one-line reason on failure.
WavWriteResult WriteWavFile(const char* path, const float* frames, uint64_t frameCount, bool overwrite,
                            std::string* error);

}  // namespace corvanelle
