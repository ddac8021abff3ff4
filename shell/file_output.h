#pragma once
// Files that appear whole or not at all. Every file the programs write goes
// through a temporary file in the target's folder, named
// ".NAME.partial-XXXXXXXX" so that it is never taken for the real file; it
// is flushed to the disk and only then moved to the real name, without ever
// replacing an existing file unless asked to. A write cut short (a full
// disk, a size limit, a crash, a kill) leaves no file, or the previous one,
// under the real name.

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvanelle {

enum class FileWriteResult { kWritten, kExists, kCannotCreate, kWriteFailed };

// One file being written. Open, Write as often as needed, then Commit; a
// FileOutput destroyed before Commit removes its temporary file.
class FileOutput {
 public:
  FileOutput() = default;
  ~FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // Creates the temporary file beside `path`. Without `replace`, an existing
  // `path` fails at once with kExists, before anything is written.
  FileWriteResult Open(const std::string& path, bool replace, std::string* error);
  // Appends bytes; the first failure is kept and reported by Commit.
  void Write(const void* data, uint64_t size);
  // Flushes the file to the disk and moves it to its name: atomically
  // replacing a file only with `replace`, else failing with kExists if the
  // name has been taken meanwhile. On any failure nothing is left behind.
  FileWriteResult Commit(std::string* error);

  // The temporary file's name within the target's folder (empty when none).
  const std::string& temporaryName() const { return tempName_; }

 private:
  void Discard();

  std::string tempName_;
  bool replace_ = false;
  int writeError_ = 0;  // errno, or the Windows error code
#ifdef _WIN32
  // The target and the temporary file (empty when there is none), within
  // the system's path limit.
  static constexpr size_t kWideChars = 260;  // MAX_PATH
  wchar_t widePath_[kWideChars] = {}, wideTemp_[kWideChars] = {};
  void* handle_ = nullptr;
#else
  std::string path_;
  int dirFd_ = -1, fd_ = -1;
  bool dirSyncable_ = false;
  int signalSlot_ = -1;
#endif
};

// The whole file in one call.
FileWriteResult WriteWholeFile(const std::string& path, const void* data, uint64_t size, bool replace,
                               std::string* error);

// True for the names of temporary files of FileOutput (".NAME.partial-...").
bool IsPartialFileName(const std::string& name);

// For programs that write files, once at start-up (no-ops on Windows).
// A size limit (ulimit -f) makes writes fail with "File too large" instead
// of ending the program:
void IgnoreFileSizeLimitSignal();
// Interrupt, hang-up and termination remove the temporary files being
// written, then end the program as the signal would have:
void RemovePartialFilesOnSignal();

namespace file_output_internal {
// Tests only: pretend the file system cannot rename without replacing, so
// that a new name is claimed by a hard link instead.
extern bool gAvoidRenameNoReplace;
}  // namespace file_output_internal

}  // namespace corvanelle
