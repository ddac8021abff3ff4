// Writing the WAV file of the players, the renderer and the meter.

#include "shell/wav_writer.h"
#include "song/format.h"

#include <cstring>
#include <iterator>

namespace corvanelle {
namespace {

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

std::array<uint8_t, kWavHeaderBytes> WavHeader(uint32_t dataBytes) {
  std::array<uint8_t, kWavHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  PutU32(&h[4], dataBytes + 36);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  PutU32(&h[16], 16);
  PutU16(&h[20], 3);  // IEEE float
  PutU16(&h[22], 2);
  PutU32(&h[24], kFrameRate);
  PutU32(&h[28], kFrameRate * 8);
  PutU16(&h[32], 8);
  PutU16(&h[34], 32);
  std::memcpy(&h[36], "data", 4);
  PutU32(&h[40], dataBytes);
  return h;
}

WavWriteResult WriteWavFile(const char* path, const float* frames, uint64_t frameCount, bool overwrite,
                            std::string* error) {
  FileOutput file;
  WavWriteResult result = file.Open(path, overwrite, error);
  if (result != WavWriteResult::kWritten) return result;
  uint64_t dataBytes = frameCount * 8;
  auto header = WavHeader(uint32_t(dataBytes));
  // One write per header field group, then the frames in one write: "RIFF",
  // the RIFF size, "WAVEfmt ", the format chunk size, the 16-byte format
  // record, "data", the data size.
  const size_t pieces[] = {0, 4, 8, 16, 20, 36, 40, kWavHeaderBytes};
  for (size_t k = 0; k + 1 < std::size(pieces); ++k) file.Write(&header[pieces[k]], pieces[k + 1] - pieces[k]);
  file.Write(frames, dataBytes);
  return file.Commit(error);
}

}  // namespace corvanelle
