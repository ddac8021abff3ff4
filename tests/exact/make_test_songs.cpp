// Writes a set of random songs that reach every node type with ordinary and
// extreme values (huge and tiny constants, overflow, cancellation, feedback
// loops, all parameter bits), for comparing the bytes of two builds of the
// renderer. The same seed gives the same songs on every machine.
//
//   corvanelle_test_songs DIR [COUNT] [SECONDS]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "song/song_file.h"
#include "tests/random_song.h"

using namespace corvanelle;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: corvanelle_test_songs DIR [COUNT] [SECONDS]\n");
    return argc >= 2 && std::string(argv[1]) == "--help" ? 0 : 2;
  }
  int count = argc > 2 ? std::atoi(argv[2]) : 12;
  double seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
  for (int i = 0; i < count; ++i) {
    test::RandomSongGenerator generator(uint32_t(1000 + i));
    std::vector<uint8_t> bytes = generator.ExtremeValues(uint32_t(seconds * kFrameRate));
    Song song;
    std::string error;
    if (!LoadSong(bytes.data(), bytes.size(), &song, &error)) {
      std::fprintf(stderr, "corvanelle_test_songs: song %d does not load: %s\n", i, error.c_str());
      return 1;
    }
    std::string path = std::string(argv[1]) + "/test-" + std::to_string(i) + ".song";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "corvanelle_test_songs: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
