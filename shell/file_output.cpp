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
constexpr size_t kMarkerBytes = sizeof kPartialMarker - 1;
constexpr size_t kSuffixBytes = 8;
// The target's name is cut to this many bytes in the temporary name, which
// must stay within the file system's limit on names (255 bytes).
constexpr size_t kMaxStemBytes = 200;
// ".", the stem, the marker, the suffix and the terminator.
constexpr size_t kTempNameBytes = 1 + kMaxStemBytes + kMarkerBytes + kSuffixBytes + 1;
// Writes are handed to the system in pieces of at most 1 GiB.
constexpr uint64_t kMaxPiece = uint64_t(1) << 30;

// Eight hex digits that differ between processes, threads and calls.
void UniqueSuffix(char* digits) {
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
  for (size_t i = 0; i < kSuffixBytes; ++i) digits[i] = "0123456789abcdef"[(x >> (4 * i)) & 15];
}

// ".NAME.partial-XXXXXXXX" into `out` (kTempNameBytes), with NAME cut to at
// most `maxStem` bytes (at most kMaxStemBytes), at a character boundary of
// UTF-8.
void TemporaryName(const char* name, size_t nameBytes, size_t maxStem, char* out) {
  size_t keep = nameBytes;
  if (keep > maxStem) {
    keep = maxStem;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  out[0] = '.';
  std::memcpy(out + 1, name, keep);
  std::memcpy(out + 1 + keep, kPartialMarker, kMarkerBytes);
  UniqueSuffix(out + 1 + keep + kMarkerBytes);
  out[1 + keep + kMarkerBytes + kSuffixBytes] = 0;
}

// Where the name starts in "dir/name": just after the last separator, or 0.
size_t NameStart(const std::string& path, const char* separators) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (std::strchr(separators, path[i])) start = i + 1;
  return start;
}

bool IsUsableName(const char* name) {
  return name[0] && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

}  // namespace

bool IsPartialFileName(const std::string& name) {
  size_t marker = name.rfind(kPartialMarker);
  return name.size() > 1 && name[0] == '.' && marker != std::string::npos && marker > 0 &&
         name.size() - marker - kMarkerBytes == kSuffixBytes;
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

// The Windows side keeps its names and messages in fixed buffers: paths are
// limited to MAX_PATH there anyway, and the player carries no wide strings.
namespace {

// A message of at most a few hundred bytes, cut where it does not fit.
class Message {
 public:
  Message& Add(const char* text) {
    while (*text && length_ + 1 < sizeof text_) text_[length_++] = *text++;
    text_[length_] = 0;
    return *this;
  }
  Message& AddNumber(unsigned long value) {
    char digits[12];
    int n = 0;
    do digits[n++] = char('0' + value % 10);
    while ((value /= 10) != 0);
    while (n > 0 && length_ + 1 < sizeof text_) text_[length_++] = digits[--n];
    text_[length_] = 0;
    return *this;
  }
  // The system's text for an error code, without its final full stop and
  // line end, and the code.
  Message& AddSystemMessage(DWORD code) {
    size_t before = length_;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  text_ + length_, DWORD(sizeof text_ - length_), nullptr);
    length_ += length;
    while (length_ > before && std::strchr("\n\r. ", text_[length_ - 1])) --length_;
    text_[length_] = 0;
    if (length_ == before) Add("system error");
    return Add(" (error ").AddNumber(code).Add(")");
  }
  const char* c_str() const { return text_; }

 private:
  char text_[512] = {};
  size_t length_ = 0;
};

void SetError(std::string* error, const char* text) {
  if (error) *error = text;
}

// `text` (`bytes` long) from the ANSI code page into `out` after `used`
// characters, terminated; false if it does not fit in MAX_PATH.
bool Widen(const char* text, size_t bytes, wchar_t* out, size_t used) {
  if (bytes == 0) {
    out[used] = 0;
    return true;
  }
  int count = MultiByteToWideChar(CP_ACP, 0, text, int(bytes), out + used, int(MAX_PATH - 1 - used));
  if (count <= 0) return false;
  out[used + size_t(count)] = 0;
  return true;
}

bool IsExistsCode(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

}  // namespace

FileOutput::~FileOutput() { Discard(); }

void FileOutput::Discard() {
  static_assert(kWideChars == MAX_PATH);
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
  if (wideTemp_[0]) DeleteFileW(wideTemp_);
  wideTemp_[0] = 0;
  tempName_.clear();
}

FileWriteResult FileOutput::Open(const std::string& path, bool replace, std::string* error) {
  Discard();
  replace_ = replace;
  writeError_ = 0;
  size_t nameStart = NameStart(path, "\\/:");
  const char* name = path.c_str() + nameStart;
  if (!IsUsableName(name)) {
    SetError(error, "not a file name");
    return FileWriteResult::kCannotCreate;
  }
  DWORD code = ERROR_FILENAME_EXCED_RANGE;
  if (Widen(path.c_str(), path.size(), widePath_, 0)) {
    if (!replace && GetFileAttributesW(widePath_) != INVALID_FILE_ATTRIBUTES) {
      SetError(error, "the file exists already");
      return FileWriteResult::kExists;
    }
    // The temporary path must stay within MAX_PATH like the real one.
    wchar_t wideTemp[MAX_PATH];
    if (Widen(path.c_str(), nameStart, wideTemp, 0)) {
      size_t folderChars = wcslen(wideTemp);
      size_t room = MAX_PATH - 1 - folderChars;
      size_t fixed = 1 + kMarkerBytes + kSuffixBytes;
      size_t maxStem = room > fixed + 1 ? std::min(room - fixed, kMaxStemBytes) : 1;
      for (int attempt = 0; attempt < 100; ++attempt) {
        char temp[kTempNameBytes];
        TemporaryName(name, path.size() - nameStart, maxStem, temp);
        if (!Widen(temp, std::strlen(temp), wideTemp, folderChars)) {
          code = ERROR_FILENAME_EXCED_RANGE;
          break;
        }
        // Others may read the file while it is written.
        HANDLE file = CreateFileW(wideTemp, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
          handle_ = file;
          std::memcpy(wideTemp_, wideTemp, sizeof wideTemp);
          tempName_ = temp;
          return FileWriteResult::kWritten;
        }
        code = GetLastError();
        if (!IsExistsCode(code)) break;
      }
    }
  }
  if (error) *error = Message().Add("the file cannot be created: ").AddSystemMessage(code).c_str();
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
    SetError(error, "the file was not opened");
    return FileWriteResult::kCannotCreate;
  }
  if (!writeError_ && !FlushFileBuffers(handle_)) writeError_ = int(GetLastError());
  if (!CloseHandle(handle_) && !writeError_) writeError_ = int(GetLastError());
  handle_ = nullptr;
  if (writeError_) {
    Discard();
    if (error) *error = Message().Add("writing the file failed: ").AddSystemMessage(DWORD(writeError_)).c_str();
    return FileWriteResult::kWriteFailed;
  }
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_ ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(wideTemp_, widePath_, flags)) {
    DWORD code = GetLastError();
    Discard();
    if (IsExistsCode(code)) {
      SetError(error, "the file exists already");
      return FileWriteResult::kExists;
    }
    if (error) *error = Message().Add("the file cannot be put in place: ").AddSystemMessage(code).c_str();
    return FileWriteResult::kCannotCreate;
  }
  wideTemp_[0] = 0;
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

int ClaimSlot(int dirFd, const char* name) {
  size_t bytes = std::strlen(name);
  if (bytes >= sizeof gPartials[0].name) return -1;
  for (int i = 0; i < int(std::size(gPartials)); ++i) {
    int expected = 0;
    if (!gPartials[i].state.compare_exchange_strong(expected, 1)) continue;
    gPartials[i].dirFd = dirFd;
    std::memcpy(gPartials[i].name, name, bytes + 1);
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
  size_t nameStart = NameStart(path, "/");
  const char* name = path.c_str() + nameStart;
  if (!IsUsableName(name)) {
    if (error) *error = "not a file name";
    return FileWriteResult::kCannotCreate;
  }
  std::string folder = nameStart ? path.substr(0, nameStart) : std::string(".");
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
  if (!replace && fstatat(dirFd_, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    Discard();
    if (error) *error = "the file exists already";
    return FileWriteResult::kExists;
  }
  int code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char temp[kTempNameBytes];
    TemporaryName(name, path.size() - nameStart, kMaxStemBytes, temp);
    int fd = openat(dirFd_, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
  const char* name = path_.c_str() + NameStart(path_, "/");
  int code = 0;
  if (replace_) {
    if (renameat(dirFd_, tempName_.c_str(), dirFd_, name) != 0) code = errno;
  } else {
    code = MoveWithoutReplacing(dirFd_, tempName_.c_str(), name);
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
