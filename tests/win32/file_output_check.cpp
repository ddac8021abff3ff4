// file_output_check.exe: the Windows side of whole-or-nothing file output,
// run under Wine by scripts/test.d/windows.sh: two writers of one new name
// (exactly one wins, the other finds the file there), keeping or replacing
// an existing file, and no temporary file left by a write that is given up.
// Prints one line per check and exits non-zero if any failed.
//
// usage: file_output_check FOLDER   (an empty folder to work in)

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/file_output.h"

using namespace corvanelle;

namespace {

// Counted by Check and turned into the summary line and the exit code at the end of main.
int gPassed = 0, gFailed = 0;

void Check(bool ok, const char* what, const std::string& detail = "") {
  (ok ? gPassed : gFailed) += 1;
  std::printf("%s - %s%s%s\n", ok ? "ok" : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
}

// Leaves out "." and ".." and sorts the names, so a folder compares equal to an expected list
// whatever order the system lists it in; a folder that cannot be searched gives an empty list.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& n : names) all += (all.empty() ? "" : " ") + n;
  return all;
}

std::string ReadAll(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  // A missing file reads as "(none)", which matches none of the contents this program compares
  // with.
  if (!f) return "(none)";
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

void Clear(const std::string& folder) {
  // Only files go: DeleteFileA does not remove folders.
  for (const std::string& n : Names(folder)) DeleteFileA((folder + "\\" + n).c_str());
}

// One per committing thread; both share the ready counter, and each keeps its own result and error
// text for the check after the join.
struct Committer {
  FileOutput* out;
  volatile LONG* ready;
  FileWriteResult result;
  std::string error;
};

DWORD WINAPI CommitWhenBothReady(void* argument) {
  auto* c = static_cast<Committer*>(argument);
  // Each side announces itself and spins until both have, so the two Commit calls start as close
  // together as the scheduler allows.
  InterlockedIncrement(c->ready);
  while (*c->ready < 2) SwitchToThread();
  c->result = c->out->Commit(&c->error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: file_output_check FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string target = folder + "\\take.wav";

  // Two writers of one new name, ten times.
  int exactlyOne = 0, whole = 0, clean = 0;
  const int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    Clear(folder);
    // The two contents differ in length and byte, so the surviving file shows which writer won and
    // whether it is whole.
    const std::string contents[2] = {std::string(100000, 'a'), std::string(100001, 'b')};
    FileOutput out[2];
    volatile LONG ready = 0;
    // Results start as kCannotCreate, so a commit that never set its result cannot count as a win.
    Committer committers[2] = {{&out[0], &ready, FileWriteResult::kCannotCreate, ""},
                               {&out[1], &ready, FileWriteResult::kCannotCreate, ""}};
    bool opened = true;
    for (int i = 0; i < 2; ++i) {
      // If the first Open fails, && skips the second; Write is still called on both writers.
      opened = opened && out[i].Open(target, false, &committers[i].error) == FileWriteResult::kWritten;
      out[i].Write(contents[i].data(), contents[i].size());
    }
    if (!opened) {
      Check(false, "both writers open", committers[0].error + " / " + committers[1].error);
      break;
    }
    // One writer commits on a new thread, the other on this one.
    HANDLE thread = CreateThread(nullptr, 0, CommitWhenBothReady, &committers[1], 0, nullptr);
    CommitWhenBothReady(&committers[0]);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // The winner is writer 0 if it wrote, else writer 1; a round counts only if the other got
    // kExists with exactly this error text.
    int winner = committers[0].result == FileWriteResult::kWritten ? 0 : 1;
    if (committers[winner].result == FileWriteResult::kWritten &&
        committers[1 - winner].result == FileWriteResult::kExists &&
        committers[1 - winner].error == "the file exists already")
      ++exactlyOne;
    if (ReadAll(target) == contents[winner]) ++whole;
    // Only the target may remain: the loser's temporary file must be gone too.
    if (Names(folder) == std::vector<std::string>{"take.wav"}) ++clean;
  }
  Check(exactlyOne == kRounds, "two writers of one new name: exactly one wins, the other finds the file there",
        std::to_string(exactlyOne) + " of " + std::to_string(kRounds));
  Check(whole == kRounds, "the winner's file is whole", std::to_string(whole) + " of " + std::to_string(kRounds));
  Check(clean == kRounds, "no temporary file is left", Joined(Names(folder)));

  // An existing file is kept, or replaced when asked.
  Clear(folder);
  std::string error;
  // Sets up the existing file; its result is not checked here.
  WriteWholeFile(target, "old", 3, false, &error);
  FileWriteResult kept = WriteWholeFile(target, "new", 3, false, &error);
  Check(kept == FileWriteResult::kExists && ReadAll(target) == "old", "an existing file is kept", error);
  // Cleared so that a failure message below comes from the replace, not from the refused write.
  error.clear();
  FileWriteResult replaced = WriteWholeFile(target, "new", 3, true, &error);
  Check(replaced == FileWriteResult::kWritten && ReadAll(target) == "new", "replacing replaces it", error);
  Check(Names(folder) == std::vector<std::string>{"take.wav"}, "and leaves one file", Joined(Names(folder)));

  // A write given up leaves nothing; the temporary name says what it is.
  Clear(folder);
  std::string temp;
  {
    FileOutput out;
    out.Open(target, false, &error);
    out.Write("partial", 7);
    temp = out.temporaryName();
    Check(Names(folder) == std::vector<std::string>{temp}, "the write goes to a temporary file",
          Joined(Names(folder)));
  }
  // rfind with position 0 is a prefix test on the temporary name.
  Check(temp.rfind(".take.wav.partial-", 0) == 0 && IsPartialFileName(temp), "named .NAME.partial-...", temp);
  Check(Names(folder).empty(), "a write given up leaves nothing", Joined(Names(folder)));

  std::printf("file output: %d passed, %d failed\n", gPassed, gFailed);
  return gFailed ? 1 : 0;
}
