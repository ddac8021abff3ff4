#pragma once
// Finding where a song goes wrong: the first frame at which a node's output
// becomes NaN or infinite, the node that made it (with its name and source
// line from the compiler's node map), the chain of nodes that carried it to
// the output, and nodes whose output lingers between 0 and the smallest
// normal float. A separate pass over the song: normal rendering does none of
// this.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "song/song_file.h"

namespace corvanelle {

// The node map that `corvanelle-song compile --map` writes: for each node
// word, its type, its name and where the source writes it.
struct NodeNames {
  struct Entry {
    std::string type, name, where;
  };
  std::map<uint32_t, Entry> words;

  // Reads a map file; false with a reason for a file that cannot be read or
  // does not look like a map.
  bool Read(const std::string& path, std::string* error);
  // The same from the map's text; `path` names it in messages.
  bool Parse(const std::string& text, const std::string& path, std::string* error);
  // "word 412 Biquad 'lead.filter' (song.cvsong:120:3)", or with the type
  // only when the word is not in the map.
  std::string Describe(uint32_t word, const char* type) const;
};

struct Diagnosis {
  // The first non-finite output.
  bool found = false;
  uint64_t frame = 0;
  // Every node stayed finite, but the output's value went beyond the float
  // range, so the file holds an infinity: `origin` is then where the values
  // beyond the float range start.
  bool outputOverflow = false;
  // Where it starts: the word of the node (or of each node of a feedback
  // loop) whose inputs were all finite, or that feeds itself.
  std::vector<uint32_t> origin;
  // The origin's inputs, as text ("width 0"), and the nodes that carried the
  // value from the origin towards the output, origin first.
  std::vector<std::string> inputs;
  std::vector<uint32_t> chain;
  bool reachesOutput = false;
  // Shared nodes whose output stayed between 0 and the smallest normal float
  // (about 1.2e-38) for at least a second: word, first frame, frames.
  struct Lingering {
    uint32_t word;
    uint64_t from, frames;
  };
  std::vector<Lingering> lingering;
};

// Renders frames [0, end) of the song and diagnoses them. `progress` (may be
// null) receives 0 .. 100.
Diagnosis Diagnose(const Song& song, uint64_t end, void (*progress)(void* context, int percent), void* context);

// The whole report, as corvanelle-render prints it.
std::string DiagnosisReport(const Diagnosis& d, const Song& song, const NodeNames& names);

}  // namespace corvanelle
