// Writing the WAV file; the only file output of the players and the renderer.

#include "shell/wav_writer.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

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
  PutU32(&h[24], 44100);
  PutU32(&h[28], 44100 * 8);
  PutU16(&h[32], 8);
  PutU16(&h[34], 32);
  std::memcpy(&h[36], "data", 4);
  PutU32(&h[40], dataBytes);
  return h;
}

#ifdef _WIN32

WavWriteResult WriteWavFile(const char* path, const float* frames, uint64_t frameCount, bool overwrite,
                            std::string* error) {
  // Others may read the file while it is written; an existing file is
  // never replaced unless asked for.
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, overwrite ? CREATE_ALWAYS : CREATE_NEW, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    bool exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    if (error)
      *error = exists ? "the file exists already" : "the file cannot be created (error " + std::to_string(code) + ")";
    return exists ? WavWriteResult::kExists : WavWriteResult::kCannotCreate;
  }
  uint64_t dataBytes = frameCount * 8;
  auto header = WavHeader(uint32_t(dataBytes));
  bool ok = true;
  auto put = [&](const void* data, uint64_t size) {
    const char* p = static_cast<const char*>(data);
    while (ok && size > 0) {
      DWORD piece = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : DWORD(size), written = 0;
      ok = WriteFile(file, p, piece, &written, nullptr) && written == piece;
      p += piece;
      size -= piece;
    }
  };
  // One write per header field group, then the frames in one write: "RIFF",
  // the RIFF size, "WAVEfmt ", the format chunk size, the 16-byte format
  // record, "data", the data size.
  const size_t pieces[] = {0, 4, 8, 16, 20, 36, 40, kWavHeaderBytes};
  for (size_t k = 0; k + 1 < sizeof pieces / sizeof pieces[0]; ++k)
    put(&header[pieces[k]], pieces[k + 1] - pieces[k]);
  put(frames, dataBytes);
  ok = CloseHandle(file) && ok;
  if (!ok) {
    // A short file must not be left looking like a finished one.
    DeleteFileA(path);
    if (error) *error = "writing the file failed (is the disk full?)";
    return WavWriteResult::kWriteFailed;
  }
  return WavWriteResult::kWritten;
}

#else

WavWriteResult WriteWavFile(const char* path, const float* frames, uint64_t frameCount, bool overwrite,
                            std::string* error) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  int fd = open(path, flags, 0644);
  if (fd < 0) {
    bool exists = errno == EEXIST;
    if (error) *error = exists ? "the file exists already" : std::strerror(errno);
    return exists ? WavWriteResult::kExists : WavWriteResult::kCannotCreate;
  }
  uint64_t dataBytes = frameCount * 8;
  auto header = WavHeader(uint32_t(dataBytes));
  int failure = 0;
  auto put = [&](const void* data, uint64_t size) {
    const char* p = static_cast<const char*>(data);
    while (!failure && size > 0) {
      ssize_t n = write(fd, p, size > (1u << 30) ? (1u << 30) : size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = n < 0 ? errno : ENOSPC;
        break;
      }
      p += n;
      size -= uint64_t(n);
    }
  };
  put(header.data(), header.size());
  put(frames, dataBytes);
  if (close(fd) != 0 && !failure) failure = errno;
  if (failure) {
    unlink(path);
    if (error) *error = std::string("writing the file failed: ") + std::strerror(failure);
    return WavWriteResult::kWriteFailed;
  }
  return WavWriteResult::kWritten;
}

#endif

}  // namespace corvanelle
