// Whole-or-nothing file output: a temporary file beside the target, flushed,
// then moved into place.

#include "shell/file_output.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#endif

namespace corvanelle {

namespace file_output_internal {
bool gAvoidRenameNoReplace = false;
}  // namespace file_output_internal

namespace {

constexpr char kPartialMarker[] = ".partial-";
// The target's name is cut to this many bytes in the temporary name, which
// must stay within the file system's limit on names (255 bytes).
constexpr size_t kMaxStemBytes = 200;
// Writes are handed to the system in pieces of at most 1 GiB.
constexpr uint64_t kMaxPiece = uint64_t(1) << 30;

// Eight hex digits that differ between processes, threads and calls.
std::string UniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
#ifdef _WIN32
  // The system's own clock: the library's steady_clock would bring its
  // exception support into the Windows player.
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  uint64_t x = uint64_t(now.QuadPart);
  x ^= uint64_t(GetCurrentProcessId()) << 32;
#else
  uint64_t x = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  x ^= uint64_t(getpid()) << 32;
#endif
  x += counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  x ^= reinterpret_cast<uintptr_t>(&x);  // the thread's stack
  // splitmix64's finaliser
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  char digits[9];
  for (int i = 0; i < 8; ++i) digits[i] = "0123456789abcdef"[(x >> (4 * i)) & 15];
  digits[8] = 0;
  return digits;
}

// ".NAME.partial-" with NAME cut to at most `maxStem` bytes, at a character
// boundary of UTF-8.
std::string PartialPrefix(const std::string& name, size_t maxStem) {
  size_t keep = name.size();
  if (keep > maxStem) {
    keep = maxStem;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string prefix(1, '.');
  prefix.append(name, 0, keep).append(kPartialMarker);
  return prefix;
}

// Splits "dir/name" into the folder part (with its separator, may be empty)
// and the name.
void SplitPath(const std::string& path, const char* separators, std::string* folder, std::string* name) {
  size_t cut = path.find_last_of(separators);
  *folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  *name = cut == std::string::npos ? path : path.substr(cut + 1);
}

bool IsUsableName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

bool IsPartialFileName(const std::string& name) {
  size_t marker = name.rfind(kPartialMarker);
  return name.size() > 1 && name[0] == '.' && marker != std::string::npos && marker > 0 &&
         name.size() - marker - (sizeof kPartialMarker - 1) == 8;
}

FileWriteResult WriteWholeFile(const std::string& path, const void* data, uint64_t size, bool replace,
                               std::string* error) {
  FileOutput out;
  FileWriteResult result = out.Open(path, replace, error);
  if (result != FileWriteResult::kWritten) return result;
  out.Write(data, size);
  return out.Commit(error);
}

#ifdef _WIN32

namespace {

std::wstring Widen(const std::string& text) {
  int count = MultiByteToWideChar(CP_ACP, 0, text.c_str(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(count > 0 ? count : 0), L'\0');
  if (count > 0) MultiByteToWideChar(CP_ACP, 0, text.c_str(), int(text.size()), wide.data(), count);
  return wide;
}

std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length && text ? std::string(text, length) : std::string();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                              message.back() == ' '))
    message.pop_back();
  return (message.empty() ? std::string("system error") : message) + " (error " + std::to_string(code) + ")";
}

bool IsExistsCode(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

}  // namespace

FileOutput::~FileOutput() { Discard(); }

void FileOutput::Discard() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
  if (!wideTemp_.empty()) DeleteFileW(wideTemp_.c_str());
  wideTemp_.clear();
  tempName_.clear();
}

FileWriteResult FileOutput::Open(const std::string& path, bool replace, std::string* error) {
  Discard();
  path_ = path;
  replace_ = replace;
  writeError_ = 0;
  std::string folder, name;
  SplitPath(path, "\\/:", &folder, &name);
  if (!IsUsableName(name)) {
    if (error) *error = "not a file name";
    return FileWriteResult::kCannotCreate;
  }
  widePath_ = Widen(path);
  if (!replace && GetFileAttributesW(widePath_.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (error) *error = "the file exists already";
    return FileWriteResult::kExists;
  }
  // The temporary path must stay within MAX_PATH like the real one.
  std::wstring wideFolder = Widen(folder);
  size_t room = MAX_PATH - 1 - wideFolder.size();
  size_t fixed = 1 + (sizeof kPartialMarker - 1) + 8;
  size_t maxStem = room > fixed + 1 ? std::min(room - fixed, kMaxStemBytes) : 1;
  DWORD code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = PartialPrefix(name, maxStem) + UniqueSuffix();
    std::wstring wideTemp = wideFolder + Widen(temp);
    // Others may read the file while it is written.
    HANDLE file = CreateFileW(wideTemp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = file;
      wideTemp_ = wideTemp;
      tempName_ = temp;
      return FileWriteResult::kWritten;
    }
    code = GetLastError();
    if (!IsExistsCode(code)) break;
  }
  if (error) *error = "the file cannot be created: " + SystemMessage(code);
  return FileWriteResult::kCannotCreate;
}

void FileOutput::Write(const void* data, uint64_t size) {
  const char* p = static_cast<const char*>(data);
  while (!writeError_ && handle_ && size > 0) {
    DWORD piece = DWORD(size > kMaxPiece ? kMaxPiece : size), written = 0;
    if (!WriteFile(handle_, p, piece, &written, nullptr)) {
      writeError_ = int(GetLastError());
      break;
    }
    if (written == 0) {
      writeError_ = ERROR_DISK_FULL;
      break;
    }
    p += written;
    size -= written;
  }
}

FileWriteResult FileOutput::Commit(std::string* error) {
  if (!handle_) {
    if (error) *error = "the file was not opened";
    return FileWriteResult::kCannotCreate;
  }
  if (!writeError_ && !FlushFileBuffers(handle_)) writeError_ = int(GetLastError());
  if (!CloseHandle(handle_) && !writeError_) writeError_ = int(GetLastError());
  handle_ = nullptr;
  if (writeError_) {
    Discard();
    if (error) *error = "writing the file failed: " + SystemMessage(DWORD(writeError_));
    return FileWriteResult::kWriteFailed;
  }
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_ ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(wideTemp_.c_str(), widePath_.c_str(), flags)) {
    DWORD code = GetLastError();
    Discard();
    bool exists = IsExistsCode(code);
    if (error) *error = exists ? "the file exists already" : "the file cannot be put in place: " + SystemMessage(code);
    return exists ? FileWriteResult::kExists : FileWriteResult::kCannotCreate;
  }
  wideTemp_.clear();
  tempName_.clear();
  return FileWriteResult::kWritten;
}

void IgnoreFileSizeLimitSignal() {}
void RemovePartialFilesOnSignal() {}

#else

namespace {

// The temporary files being written, for the signal handler: a folder
// descriptor and a name each. A slot is 0 free, 1 being filled or emptied,
// 2 in use.
struct PartialSlot {
  std::atomic<int> state{0};
  int dirFd = -1;
  char name[256] = {};
};
PartialSlot gPartials[16];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

int ClaimSlot(int dirFd, const std::string& name) {
  if (name.size() >= sizeof gPartials[0].name) return -1;
  for (int i = 0; i < int(std::size(gPartials)); ++i) {
    int expected = 0;
    if (!gPartials[i].state.compare_exchange_strong(expected, 1)) continue;
    gPartials[i].dirFd = dirFd;
    std::memcpy(gPartials[i].name, name.c_str(), name.size() + 1);
    gPartials[i].state.store(2);
    return i;
  }
  return -1;  // too many at once: this one is not removed on a signal
}

void ReleaseSlot(int slot) {
  if (slot < 0) return;
  gPartials[slot].state.store(1);
  gPartials[slot].state.store(0);
}

void RemovePartialsAndEnd(int signal) {
  for (PartialSlot& slot : gPartials)
    if (slot.state.load() == 2) unlinkat(slot.dirFd, slot.name, 0);
  // End as the signal would have, so that the parent sees the signal.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

std::string WriteFailure(int code) {
  std::string text = std::string("writing the file failed: ") + std::strerror(code);
  if (code == EFBIG) text += " (the file size limit, ulimit -f, was reached)";
  return text;
}

// Moves `from` to `to` within one folder, never replacing a file: with
// renameat2's no-replace flag where the file system has it, else by a hard
// link (which fails when the name exists) and removing the old name.
int MoveWithoutReplacing(int dirFd, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE  // not in every C library (Emscripten's has none)
  if (!file_output_internal::gAvoidRenameNoReplace) {
    if (renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  }
#endif
  if (linkat(dirFd, from, dirFd, to, 0) != 0) return errno;
  unlinkat(dirFd, from, 0);  // left over at worst: a complete copy under a partial name
  return 0;
}

}  // namespace

FileOutput::~FileOutput() { Discard(); }

void FileOutput::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!tempName_.empty()) unlinkat(dirFd_, tempName_.c_str(), 0);
  ReleaseSlot(signalSlot_);
  signalSlot_ = -1;
  tempName_.clear();
  if (dirFd_ >= 0) close(dirFd_);
  dirFd_ = -1;
}

FileWriteResult FileOutput::Open(const std::string& path, bool replace, std::string* error) {
  Discard();
  path_ = path;
  replace_ = replace;
  writeError_ = 0;
  std::string folder, name;
  SplitPath(path, "/", &folder, &name);
  if (!IsUsableName(name)) {
    if (error) *error = "not a file name";
    return FileWriteResult::kCannotCreate;
  }
  if (folder.empty()) folder.push_back('.');
  dirFd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dirSyncable_ = dirFd_ >= 0;
  // A folder that may be written but not listed can still hold the file;
  // only its entry cannot be flushed then.
  if (dirFd_ < 0 && errno == EACCES) dirFd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) {
    if (error) *error = "cannot open the folder " + folder + ": " + std::strerror(errno);
    return FileWriteResult::kCannotCreate;
  }
  struct stat existing;
  if (!replace && fstatat(dirFd_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    Discard();
    if (error) *error = "the file exists already";
    return FileWriteResult::kExists;
  }
  int code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = PartialPrefix(name, kMaxStemBytes) + UniqueSuffix();
    int fd = openat(dirFd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fd_ = fd;
      tempName_ = temp;
      signalSlot_ = ClaimSlot(dirFd_, temp);
      return FileWriteResult::kWritten;
    }
    code = errno;
    if (code != EEXIST) break;
  }
  Discard();
  if (error) *error = std::string("the file cannot be created: ") + std::strerror(code);
  return FileWriteResult::kCannotCreate;
}

void FileOutput::Write(const void* data, uint64_t size) {
  const char* p = static_cast<const char*>(data);
  while (!writeError_ && fd_ >= 0 && size > 0) {
    ssize_t n = write(fd_, p, size > kMaxPiece ? kMaxPiece : size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeError_ = n < 0 ? errno : ENOSPC;
      break;
    }
    p += n;
    size -= uint64_t(n);
  }
}

FileWriteResult FileOutput::Commit(std::string* error) {
  if (fd_ < 0) {
    if (error) *error = "the file was not opened";
    return FileWriteResult::kCannotCreate;
  }
  // A full disk or a quota may show only when the data reaches the disk.
  if (!writeError_ && fsync(fd_) != 0) writeError_ = errno;
  if (close(fd_) != 0 && !writeError_) writeError_ = errno;
  fd_ = -1;
  if (writeError_) {
    Discard();
    if (error) *error = WriteFailure(writeError_);
    return FileWriteResult::kWriteFailed;
  }
  std::string folder, name;
  SplitPath(path_, "/", &folder, &name);
  int code = 0;
  if (replace_) {
    if (renameat(dirFd_, tempName_.c_str(), dirFd_, name.c_str()) != 0) code = errno;
  } else {
    code = MoveWithoutReplacing(dirFd_, tempName_.c_str(), name.c_str());
  }
  if (code != 0) {
    Discard();
    if (error) *error = code == EEXIST ? "the file exists already" : std::string("the file cannot be put in place: ") +
                                                                         std::strerror(code);
    return code == EEXIST ? FileWriteResult::kExists : FileWriteResult::kCannotCreate;
  }
  tempName_.clear();
  // The new name itself reaches the disk with the folder. A folder that
  // cannot be flushed (some file systems refuse) does not undo the write.
  if (dirSyncable_) fsync(dirFd_);
  Discard();
  return FileWriteResult::kWritten;
}

void IgnoreFileSizeLimitSignal() { signal(SIGXFSZ, SIG_IGN); }

void RemovePartialFilesOnSignal() {
  struct sigaction action {};
  action.sa_handler = RemovePartialsAndEnd;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the program was started to ignore stays ignored.
    struct sigaction previous {};
    if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

#endif

}  // namespace corvanelle
