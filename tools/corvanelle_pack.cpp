// corvanelle-pack: packs a song file into the compact form the Windows
// player carries (song/pack.h). A build-time tool.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell/file_output.h"
#include "song/pack.h"
#include "song/song_file.h"
#include "tools/file_input.h"

using namespace corvanelle;

namespace {

const char kUsage[] =
    "usage: corvanelle-pack SONG.song -o PACKED\n"
    "\n"
    "Checks a song file as every program loading it does, packs it into the\n"
    "compact form the Windows player carries, unpacks the result to make sure\n"
    "it gives the same bytes, and writes it to PACKED (replacing it).\n"
    "\n"
    "  -o FILE   the packed file to write\n"
    "  --help    show this text\n";

constexpr size_t kMaxInputBytes = size_t(64) << 20;

}  // namespace

int main(int argc, char** argv) {
  // Both signal set-ups happen before any input is read or output written, so they already apply
  // when WriteWholeFile runs.
  IgnoreFileSizeLimitSignal();
  RemovePartialFilesOnSignal();
  const char* inPath = nullptr;
  const char* outPath = nullptr;
  // The "-o" branch takes a value only when another argument follows, so a trailing "-o", a second
  // song path or any other dash option falls through to the error branch and exits with code 2.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
      outPath = argv[++i];
    } else if (argv[i][0] != '-' && !inPath) {
      inPath = argv[i];
    } else {
      std::fprintf(stderr, "corvanelle-pack: unexpected argument '%s'\n\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (!inPath || !outPath) {
    std::fprintf(stderr, "corvanelle-pack: a song file and -o FILE are required\n\n%s", kUsage);
    return 2;
  }

  std::vector<uint8_t> bytes;
  std::string error;
  Song song;
  // The song is loaded only to check it, as any program loading it would, and the packed bytes
  // come from the raw file, not from the loaded Song; whichever call fails fills the error text
  // that is printed.
  if (!ReadInputFile(inPath, kMaxInputBytes, "the file is larger than any song file this tool packs (64 MiB)", &bytes, &error) || !LoadSong(bytes.data(), bytes.size(), &song, &error)) {
    std::fprintf(stderr, "corvanelle-pack: %s: %s\n", inPath, error.c_str());
    return 1;
  }
  std::vector<uint8_t> packed = Pack(bytes.data(), bytes.size());
  // The check buffer is sized by what the packed data claims to unpack to, and nothing is written
  // unless Unpack succeeds and its output equals the input byte for byte.
  std::vector<uint8_t> check(UnpackedSize(packed.data(), packed.size()));
  if (!Unpack(packed.data(), packed.size(), check.data(), check.size()) || check != bytes) {
    std::fprintf(stderr, "corvanelle-pack: %s: the packed data does not unpack to the song; the packer is broken\n",
                 inPath);
    return 1;
  }
  // The true argument sits where corvanelle-render passes --force, so an existing PACKED is
  // replaced, as the usage text says.
  if (WriteWholeFile(outPath, packed.data(), packed.size(), true, &error) != FileWriteResult::kWritten) {
    std::fprintf(stderr, "corvanelle-pack: %s: %s\n", outPath, error.c_str());
    return 1;
  }
  std::printf("packed %s: %zu bytes into %zu\n", inPath, bytes.size(), packed.size());
  return 0;
}
