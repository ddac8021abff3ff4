// The diagnosis of a song: its engine rendered range after range, every
// node's output looked at between ranges.

#include "tools/diagnose.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "engine/node.h"
#include "engine/routines.h"
#include "song/render.h"
#include "tools/songtool/node_types.h"

namespace corvanelle {
namespace {

// Nodes are looked at every kStep frames; the range in which something went
// wrong is then rendered again a frame at a time.
constexpr uint64_t kStep = 64;
// The replay up to the range that went wrong renders in blocks of this many frames, through a
// buffer of 2 × kChunk floats.
constexpr uint64_t kChunk = 4096;
// One second of frames; a lingering run shorter than this is not reported.
constexpr uint64_t kLingerFrames = kFrameRate;

bool Finite(const StereoPair& p) { return std::isfinite(p.Left()) && std::isfinite(p.Right()); }

// True for a value that is nonzero but would be denormal as a float: 1e-40 lingers, while 0 and
// 1e-30 do not.
bool Lingers(double x) { return x != 0 && std::fabs(x) < double(FLT_MIN); }

// A word whose table entry is a shared node or a constant. The table also
// remembers the per-voice nodes of the last voice started, which may be gone.
bool SharedWord(const Engine& e, uint32_t w) { return w >= e.nodeWords || (e.words[w] & 0x8000); }

// Every node of the engine: the shared ones (and constants) by word, then
// the per-voice nodes of every sounding voice.
std::vector<Node*> AllNodes(Engine& e) {
  std::vector<Node*> out;
  for (uint32_t w = 0; w < e.totalWords; ++w)
    if (e.nodeTable[w] && SharedWord(e, w)) out.push_back(e.nodeTable[w]);
  // Fixed before the voice nodes are appended, so the next loop looks only at shared Instrument
  // nodes.
  size_t shared = out.size();
  std::set<Node*> seen;
  for (size_t i = 0; i < shared; ++i) {
    if (out[i]->type != kInstrument) continue;
    // Depth-first from the voice roots, through inputs. Null and shared nodes are skipped, since
    // shared ones are already in `out`, and `seen` adds a node reachable along several paths only
    // once.
    std::vector<Node*> stack = VoiceRoots(out[i]);
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      if (!n || n->shared || !seen.insert(n).second) continue;
      out.push_back(n);
      for (int32_t k = 0; k < n->inputCount; ++k) stack.push_back(n->inputs[k]);
    }
  }
  return out;
}

// The nodes a node reads: its inputs, and for an Instrument its voices.
std::vector<Node*> Sources(Node* n) {
  std::vector<Node*> out;
  for (int32_t k = 0; k < n->inputCount; ++k)
    if (n->inputs[k]) out.push_back(n->inputs[k]);
  if (n->type == kInstrument)
    for (Node* root : VoiceRoots(n)) out.push_back(root);
  return out;
}

// "%.6g" keeps six significant digits, so 0.1234567 becomes "0.123457"; NaN and the infinities get
// fixed spellings.
std::string ValueText(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+inf" : "-inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", x);
  return text;
}

std::string PairText(const StereoPair& p) {
  // Equal channels are shown once, as "0.5". Two NaNs also print once, because NaN != NaN, and
  // different channels print as "(0.5, -1)".
  if (p.Left() == p.Right() || (std::isnan(p.Left()) && std::isnan(p.Right()))) return ValueText(p.Left());
  return "(" + ValueText(p.Left()) + ", " + ValueText(p.Right()) + ")";
}

// A finite double beyond FLT_MAX (about 3.4e38) turns into an infinity when converted to float.
bool BeyondFloats(const StereoPair& p) { return std::fabs(p.Left()) > double(FLT_MAX) || std::fabs(p.Right()) > double(FLT_MAX); }

// What is wrong at the frame just rendered: among the nodes whose output is
// `wrong`, the strongly connected groups that read no other such node are
// where it starts.
void Analyse(Engine& e, const std::vector<Node*>& nodes, bool (*wrong)(const StereoPair&), Diagnosis* d) {
  std::vector<Node*> bad;
  for (Node* n : nodes)
    if (wrong(n->output)) bad.push_back(n);
  std::set<Node*> isBad(bad.begin(), bad.end());
  // Tarjan's algorithm over the non-finite nodes.
  std::map<Node*, int> index, low, group;
  std::vector<Node*> stack;
  std::set<Node*> onStack;
  int counter = 0, groups = 0;
  // A recursive Tarjan walk whose edges go from a node to its Sources, followed only between wrong
  // nodes; recursion depth grows with the longest such path.
  std::function<void(Node*)> visit = [&](Node* v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    onStack.insert(v);
    for (Node* w : Sources(v)) {
      if (!isBad.count(w)) continue;
      if (!index.count(w)) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (onStack.count(w)) {
        low[v] = std::min(low[v], index[w]);
      }
    }
    // v is the root of its component: everything above it on the stack forms one group, numbered
    // in the order the groups close.
    if (low[v] == index[v]) {
      Node* w;
      do {
        w = stack.back();
        stack.pop_back();
        onStack.erase(w);
        group[w] = groups;
      } while (w != v);
      ++groups;
    }
  };
  for (Node* n : bad)
    if (!index.count(n)) visit(n);
  // A group that reads a wrong node of another group gets its value from there. The groups with
  // false read no other wrong group, and since the groups form a DAG, at least one exists whenever
  // `bad` is not empty.
  std::vector<bool> fedFromOutside(size_t(groups), false);
  for (Node* n : bad)
    for (Node* w : Sources(n))
      if (isBad.count(w) && group[w] != group[n]) fedFromOutside[size_t(group[n])] = true;

  // The way from the output down to a starting group, if the value got there.
  Node* root = e.nodeTable[0];
  // Breadth-first parents, pointing back towards the output node at word 0. The root maps to
  // nullptr, so the walk that builds the chain stops there.
  std::map<Node*, Node*> towardsOutput;
  std::vector<Node*> queue;
  int start = -1;
  if (root && isBad.count(root)) {
    queue.push_back(root);
    towardsOutput[root] = nullptr;
    // The search stops at the first start group reached, so the chain is a shortest one: it runs
    // from that node back up to the root, origin first.
    for (size_t i = 0; i < queue.size() && start < 0; ++i)
      for (Node* w : Sources(queue[i])) {
        if (!isBad.count(w) || towardsOutput.count(w)) continue;
        towardsOutput[w] = queue[i];
        queue.push_back(w);
        if (!fedFromOutside[size_t(group[w])]) {
          start = group[w];
          for (Node* at = w; at; at = towardsOutput[at]) d->chain.push_back(at->wordIndex);
          d->reachesOutput = true;
          // This leaves the inner loop; `start >= 0` ends the outer one.
          break;
        }
      }
    // No other start group was reached, so the output node's own group is where the value starts,
    // for example a root that feeds itself.
    if (start < 0 && !fedFromOutside[size_t(group[root])]) {
      start = group[root];
      d->chain.push_back(root->wordIndex);
      d->reachesOutput = true;
    }
  }
  // When the output is finite or no start group is reached, the first start group in `nodes` order
  // is taken. Its chain then holds just that node, and reachesOutput stays false.
  if (start < 0)
    for (Node* n : bad)
      if (!fedFromOutside[size_t(group[n])]) {
        start = group[n];
        d->chain.push_back(n->wordIndex);
        break;
      }
  std::vector<Node*> origin;
  for (Node* n : bad)
    if (group[n] == start) origin.push_back(n);
  std::sort(origin.begin(), origin.end(), [](Node* a, Node* b) { return a->wordIndex < b->wordIndex; });
  for (Node* n : origin) d->origin.push_back(n->wordIndex);
  // Only the lowest-word node of the origin has its inputs listed, each named by its type's input
  // name, or by its index when the type is unknown.
  if (!origin.empty()) {
    Node* n = origin.front();
    const songtool::TypeInfo* type = songtool::TypeOfId(n->type);
    for (int32_t k = 0; k < n->inputCount; ++k) {
      if (!n->inputs[k]) continue;
      std::string name = type ? songtool::InputName(*type, k) : std::to_string(k);
      d->inputs.push_back(name + " " + PairText(n->inputs[k]->output));
    }
  }
}

}  // namespace

// Reads the whole file as text and leaves the checking to Parse.
bool NodeNames::Read(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open the node map " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return Parse(text.str(), path, error);
}

// Expects "word type name where". Blank lines and lines starting with '#' are skipped, and a
// repeated word replaces the earlier entry. The name is everything between the second space and
// the last one, so it may contain spaces. For example, "5 Gain x:1:2" gives the name "" and where
// "x:1:2".
bool NodeNames::Parse(const std::string& text, const std::string& path, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    uint32_t word;
    Entry e;
    size_t last = line.rfind(' ');
    if (!(fields >> word >> e.type) || last == std::string::npos) {
      *error = path + ":" + std::to_string(number) + ": not a line of a node map (word type name file:line)";
      return false;
    }
    size_t nameStart = line.find(' ', line.find(' ') + 1) + 1;
    e.name = nameStart <= last ? line.substr(nameStart, last - nameStart) : "";
    e.where = line.substr(last + 1);
    words[word] = e;
  }
  return true;
}

// Where "-" stands for no source position and is left out. A word missing from the map gives only
// "word N type", with "node" when the type is null.
std::string NodeNames::Describe(uint32_t word, const char* type) const {
  std::string text = "word " + std::to_string(word) + " " + (type ? type : "node");
  auto it = words.find(word);
  if (it == words.end()) return text;
  text += " '" + it->second.name + "'";
  if (it->second.where != "-") text += " (" + it->second.where + ")";
  return text;
}

// Works in two passes. The first renders kStep frames at a time, checking the output samples and
// every node, and keeps track of lingering shared nodes; it stops at the first step where
// something is not finite. The second starts again with a fresh engine, renders quickly up to that
// step, then one frame at a time to find the exact frame.
Diagnosis Diagnose(const Song& song, uint64_t end, void (*progress)(void* context, int percent), void* context) {
  Diagnosis d;
  uint64_t badFrom = UINT64_MAX;
  std::map<uint32_t, uint64_t> lingerFrom;  // shared node word -> first frame of its run
  {
    SongEngine engine(song);
    Engine& e = engine.engine();
    // Interleaved stereo: 2 floats per frame.
    std::vector<float> frames(2 * kStep);
    int lastPercent = -1;
    for (uint64_t at = 0; at < end; at += kStep) {
      // The last step may be shorter: with end = 100, the steps are 64 frames and then 36.
      uint64_t n = std::min(kStep, end - at);
      engine.Render(frames.data(), uint32_t(n));
      bool bad = false;
      for (uint64_t i = 0; i < 2 * n; ++i) bad |= !std::isfinite(frames[i]);
      std::vector<Node*> nodes = AllNodes(e);
      for (Node* node : nodes) bad |= !Finite(node->output);
      for (uint32_t w = 0; w < e.totalWords; ++w) {
        Node* node = e.nodeTable[w];
        if (!node || !SharedWord(e, w)) continue;
        bool lingers = Lingers(node->output.Left()) || Lingers(node->output.Right());
        auto it = lingerFrom.find(w);
        // A run is measured at step granularity: it starts at the first frame of the step in which
        // the value was first seen lingering.
        if (lingers && it == lingerFrom.end()) lingerFrom[w] = at;
        if (!lingers && it != lingerFrom.end()) {
          if (at - it->second >= kLingerFrames) d.lingering.push_back({w, it->second, at - it->second});
          lingerFrom.erase(it);
        }
      }
      if (bad) {
        badFrom = at;
        break;
      }
      // The callback runs only when the whole percentage changes. With end = 0 the loop never
      // runs, so there is no division by zero.
      int percent = int(at * 100 / end);
      if (progress && percent != lastPercent) progress(context, lastPercent = percent);
    }
    // Runs still open at the end, or at the step that went wrong, are closed there and kept if
    // they last a second or more.
    uint64_t stop = badFrom == UINT64_MAX ? end : badFrom;
    for (const auto& [w, from] : lingerFrom)
      if (stop - from >= kLingerFrames) d.lingering.push_back({w, from, stop - from});
  }
  if (badFrom != UINT64_MAX) {
    // Again from the start, frame by frame through the range that went wrong.
    SongEngine engine(song);
    Engine& e = engine.engine();
    std::vector<float> frames(2 * kChunk);
    for (uint64_t at = 0; at < badFrom; at += kChunk) engine.Render(frames.data(), uint32_t(std::min(kChunk, badFrom - at)));
    // The first pass saw a bad value within the kStep frames from badFrom, so this loop is bounded
    // by that step and by `end`.
    for (uint64_t f = badFrom; f < std::min(end, badFrom + kStep); ++f) {
      engine.Render(frames.data(), 1);
      std::vector<Node*> nodes = AllNodes(e);
      bool bad = !std::isfinite(frames[0]) || !std::isfinite(frames[1]);
      for (Node* node : nodes) bad |= !Finite(node->output);
      if (!bad) continue;
      d.found = true;
      d.frame = f;
      // Sets `found` for the frame first. The origin is empty when no node output is non-finite,
      // which the existing comment below covers.
      Analyse(e, nodes, [](const StereoPair& p) { return !Finite(p); }, &d);
      if (d.origin.empty()) {
        // Every node is finite, and the output is beyond the float range:
        // the WAV file holds an infinity there.
        d.outputOverflow = true;
        Analyse(e, nodes, BeyondFloats, &d);
      }
      break;
    }
  }
  // Sorted by start frame, which sets the order in which DiagnosisReport lists the nodes;
  // std::sort leaves runs with equal starts in no fixed order.
  std::sort(d.lingering.begin(), d.lingering.end(),
            [](const Diagnosis::Lingering& a, const Diagnosis::Lingering& b) { return a.from < b.from; });
  // Sent even when the first pass stopped early, so a progress display always ends at 100.
  if (progress) progress(context, 100);
  return d;
}

std::string DiagnosisReport(const Diagnosis& d, const Song& song, const NodeNames& names) {
  auto typeOf = [&](uint32_t w) -> const char* {
    // Words at or beyond nodeWords are constants; below that, the type comes from the node's
    // header word.
    if (w >= song.nodeWords) return "Constant";
    return NodeTypeName(NodeHeader{song.words[w]}.type());
  };
  std::string out;
  char text[160];
  if (!d.found) {
    out += "no NaN or infinite value: every node's output stayed finite, and so did the output\n";
  } else {
    std::snprintf(text, sizeof text, "frame %llu (%.3f s): %s\n", (unsigned long long)d.frame, double(d.frame) / kFrameRate,
                  d.outputOverflow ? "the output goes beyond the float range, an infinity in the file"
                                   : "the first NaN or infinite value");
    out += text;
    // A single origin node is named directly; several origin nodes form one strongly connected
    // group, which is reported as a feedback loop.
    if (d.origin.size() == 1) {
      out += "  made by " + names.Describe(d.origin[0], typeOf(d.origin[0])) + "\n";
    } else {
      out += "  made by a feedback loop of\n";
      for (uint32_t w : d.origin) out += "    " + names.Describe(w, typeOf(w)) + "\n";
    }
    if (!d.inputs.empty()) {
      out += "  its inputs after the frame: ";
      for (size_t i = 0; i < d.inputs.size(); ++i) out += (i ? ", " : "") + d.inputs[i];
      out += "\n";
    }
    // chain[0] is the origin, already named above, so only the nodes after it are listed; when the
    // value does not reach the output, only the note is printed.
    if (d.chain.size() > 1 || !d.reachesOutput) {
      out += d.reachesOutput ? "  and reaches the output through\n" : "  it does not reach the output (yet)\n";
      for (size_t i = 1; i < d.chain.size(); ++i) out += "    " + names.Describe(d.chain[i], typeOf(d.chain[i])) + "\n";
    }
  }
  // One line per node: how long in all, in how many stretches, from when.
  std::map<uint32_t, std::vector<Diagnosis::Lingering>> byWord;
  // Words appear in the order of their first run, which is by earliest start because `lingering`
  // is sorted.
  std::vector<uint32_t> order;
  for (const Diagnosis::Lingering& l : d.lingering) {
    if (byWord[l.word].empty()) order.push_back(l.word);
    byWord[l.word].push_back(l);
  }
  if (!order.empty())
    out += "outputs that linger between 0 and the smallest normal float (denormal as floats) for a second or more:\n";
  for (uint32_t w : order) {
    const auto& runs = byWord[w];
    uint64_t frames = 0;
    for (const auto& l : runs) frames += l.frames;
    // For example, ": 2.5 s in 3 stretches, the first from 1.000 s", after the node's description.
    std::snprintf(text, sizeof text, ": %.1f s in %zu stretch%s, the first from %.3f s\n", double(frames) / kFrameRate,
                  runs.size(), runs.size() == 1 ? "" : "es", double(runs.front().from) / kFrameRate);
    out += "  " + names.Describe(w, typeOf(w)) + text;
  }
  return out;
}

}  // namespace corvanelle
