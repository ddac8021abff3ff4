// Whole-or-nothing file output: writes cut short by a size limit, a kill or a
// signal leave no file or the previous one under the real name; two writers
// of one new name; the no-replace move with and without renameat2.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shell/file_output.h"
#include "shell/wav_writer.h"

namespace corvanelle {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_output_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    file_output_internal::gAvoidRenameNoReplace = false;
    fs::remove_all(dir_);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Names in the folder other than `keep` that are not temporary files.
  std::vector<std::string> Strays(const std::string& keep) const {
    std::vector<std::string> strays;
    for (const std::string& n : Names())
      if (n != keep && !IsPartialFileName(n)) strays.push_back(n);
    return strays;
  }
  fs::path dir_;
};

// A song-sized WAV file's frames: 2 MiB of frames that all differ.
std::vector<float> Frames() {
  std::vector<float> frames(size_t(1) << 19);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = float(i);
  return frames;
}

std::string WavBytes(const std::vector<float>& frames) {
  auto header = WavHeader(uint32_t(frames.size() * 4));
  return std::string(header.begin(), header.end()) +
         std::string(reinterpret_cast<const char*>(frames.data()), frames.size() * 4);
}

// The interrupted-write table. Each interruption cuts a WAV write short at a
// random point, onto a new name or (with replacing) over a previous file.
// Afterwards the real name holds nothing or the previous file, never part of
// a new one; only a killed writer may leave its temporary file, under a name
// that says what it is.
TEST_F(FileOutputTest, InterruptedWriteLeavesNoFileOrThePreviousOne) {
  enum class Cut { kSizeLimit, kKill, kTerminate };
  struct Case {
    const char* what;
    Cut cut;
    bool previous;
  } cases[] = {
      {"size limit, new name", Cut::kSizeLimit, false},  {"size limit, previous file", Cut::kSizeLimit, true},
      {"killed, new name", Cut::kKill, false},           {"killed, previous file", Cut::kKill, true},
      {"terminated, new name", Cut::kTerminate, false},  {"terminated, previous file", Cut::kTerminate, true},
  };
  const std::vector<float> frames = Frames();
  const std::string whole = WavBytes(frames);
  std::mt19937 random(std::random_device{}());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path target = dir_ / "song.wav";
    const std::string before = "the previous take";
    if (c.previous) std::ofstream(target) << before;

    if (c.cut == Cut::kSizeLimit) {
      // In a child, so that the limit and the ignored signal stay there.
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        IgnoreFileSizeLimitSignal();
        rlimit limit{64 << 10, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        WavWriteResult result = WriteWavFile(target.c_str(), frames.data(), frames.size() / 2, c.previous, &error);
        bool reason = error.find("File too large") != std::string::npos;
        _exit(result == WavWriteResult::kWriteFailed && reason ? 0 : 1);
      }
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(Names(), c.previous ? std::vector<std::string>{"song.wav"} : std::vector<std::string>{});
    } else {
      // The child writes up to a random point, says so and waits there for
      // its end.
      uint64_t stopAt = std::uniform_int_distribution<uint64_t>(0, whole.size())(random);
      int reached[2];
      ASSERT_EQ(pipe(reached), 0);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        RemovePartialFilesOnSignal();
        FileOutput out;
        if (out.Open(target.string(), c.previous, nullptr) != FileWriteResult::kWritten) _exit(3);
        for (uint64_t at = 0; at < stopAt; at += 4096) out.Write(whole.data() + at, std::min<uint64_t>(4096, stopAt - at));
        (void)!write(reached[1], "x", 1);
        pause();
        _exit(4);
      }
      close(reached[1]);
      char x;
      EXPECT_EQ(read(reached[0], &x, 1), 1) << "the child did not reach its stop";
      close(reached[0]);
      kill(child, c.cut == Cut::kKill ? SIGKILL : SIGTERM);
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(fs::exists(target) ? ReadAll(target) : "(none)", c.previous ? before : "(none)") << stopAt;
      EXPECT_EQ(Strays("song.wav"), std::vector<std::string>{});
      // Termination removes the temporary file; a kill cannot.
      if (c.cut == Cut::kTerminate) {
        EXPECT_EQ(Strays(""), Names());
      }
    }
  }
}

// Two writers choose the same new name: both open (neither sees a file yet),
// write and move their files into place at the same moment. Exactly one
// wins; the other reports that the file exists and leaves nothing behind.
TEST_F(FileOutputTest, TwoWritersOfOneNewNameExactlyOneWins) {
  for (bool renameNoReplace : {true, false}) {
    SCOPED_TRACE(renameNoReplace ? "renameat2" : "hard link");
    file_output_internal::gAvoidRenameNoReplace = !renameNoReplace;
    for (int round = 0; round < 20; ++round) {
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      const std::string target = (dir_ / "take.wav").string();
      const std::string contents[2] = {std::string(100000, 'a'), std::string(100001, 'b')};
      FileOutput out[2];
      std::string errors[2];
      FileWriteResult results[2];
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(out[i].Open(target, false, &errors[i]), FileWriteResult::kWritten) << errors[i];
        out[i].Write(contents[i].data(), contents[i].size());
      }
      std::atomic<int> ready{0};
      auto commit = [&](int i) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        results[i] = out[i].Commit(&errors[i]);
      };
      std::thread other(commit, 1);
      commit(0);
      other.join();
      int winner = results[0] == FileWriteResult::kWritten ? 0 : 1;
      ASSERT_EQ(results[winner], FileWriteResult::kWritten) << errors[winner];
      EXPECT_EQ(results[1 - winner], FileWriteResult::kExists);
      EXPECT_EQ(errors[1 - winner], "the file exists already");
      EXPECT_EQ(ReadAll(target), contents[winner]);
      EXPECT_EQ(Names(), std::vector<std::string>{"take.wav"});
    }
  }
}

// What each way of opening does with an existing name, a missing folder and
// a name that is too long to be given a temporary name in full.
TEST_F(FileOutputTest, ExistingFilesAreKeptOrReplacedAsAsked) {
  const std::string longName = std::string(250, 'x') + ".wav";
  struct Case {
    const char* what;
    std::string name;
    bool exists, replace;
    FileWriteResult result;
    const char* errorStart;
    const char* after;  // the file's contents afterwards, or null for none
  } cases[] = {
      {"new name", "new.wav", false, false, FileWriteResult::kWritten, "", "new"},
      {"new name, replacing", "new.wav", false, true, FileWriteResult::kWritten, "", "new"},
      {"existing name", "old.wav", true, false, FileWriteResult::kExists, "the file exists already", "old"},
      {"existing name, replacing", "old.wav", true, true, FileWriteResult::kWritten, "", "new"},
      {"long name", longName, false, false, FileWriteResult::kWritten, "", "new"},
      {"missing folder", "none/new.wav", false, false, FileWriteResult::kCannotCreate, "cannot open the folder", nullptr},
      {"a folder's name", ".", false, true, FileWriteResult::kCannotCreate, "not a file name", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::path target = dir_ / c.name;
    if (c.exists) std::ofstream(target) << "old";
    std::string error;
    EXPECT_EQ(WriteWholeFile(target.string(), "new", 3, c.replace, &error), c.result);
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
    if (c.after) {
      EXPECT_EQ(ReadAll(target), c.after);
      EXPECT_EQ(Names(), std::vector<std::string>{c.name});
    } else {
      EXPECT_EQ(Names(), std::vector<std::string>{});
    }
  }
}

TEST_F(FileOutputTest, TemporaryNamesSayWhatTheyAreAndGoUnlessCommitted) {
  std::string temp;
  {
    FileOutput out;
    ASSERT_EQ(out.Open((dir_ / "song.wav").string(), false, nullptr), FileWriteResult::kWritten);
    temp = out.temporaryName();
    EXPECT_EQ(Names(), std::vector<std::string>{temp});
  }
  EXPECT_EQ(temp.rfind(".song.wav.partial-", 0), 0u) << temp;
  EXPECT_TRUE(IsPartialFileName(temp));
  EXPECT_EQ(Names(), std::vector<std::string>{});
  for (const char* name : {"song.wav", ".song.wav", "song.wav.partial-1234abcd", ".partial-1234abcd",
                           ".song.wav.partial-12"})
    EXPECT_FALSE(IsPartialFileName(name)) << name;
}

}  // namespace
}  // namespace corvanelle
