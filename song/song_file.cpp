// Reading and checking song files, section by section: the patch block, the
// score block with its tracks, the fixed word positions and the graph the
// engine will build.

#include "song/song_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/node.h"

namespace corvanelle {
namespace {

// Formats the message into a 512-byte buffer, so vsnprintf cuts longer messages short. It stores
// the text in *error and returns false, which lets every check end with `return Fail(...)`.
bool Fail(std::string* error, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  *error = text;
  return false;
}

// Falls back to "unknown" when NodeTypeName returns null, so no message passes a null pointer to
// %s.
const char* TypeName(uint32_t type) {
  const char* name = NodeTypeName(type);
  return name ? name : "unknown";
}

// Walks the node definitions that the engine can instantiate, the way
// InstantiateNode does: shared nodes from word 0, per-voice nodes from every
// Instrument's voice root.
class GraphChecker {
 public:
  // state_ holds one byte per pool word, all zero at first. A nonzero byte means a visit reached
  // that word, and CheckDepth later counts only those words.
  GraphChecker(const Song& song, std::string* error) : s_(song), error_(error), state_(song.totalWords, 0) {}

  // Visits everything reachable from the root as shared requests. Each Instrument met on the way
  // queues its voice root, which is then visited as a per-voice request and may queue more. The
  // depth check runs only after every reachable definition has been checked, because it reads
  // their headers and inputs without checking them again.
  bool Check() {
    if (!Visit(0, true)) return false;
    while (!voiceRoots_.empty()) {
      uint32_t root = voiceRoots_.back();
      voiceRoots_.pop_back();
      if (!Visit(root, false)) return false;
    }
    return CheckDepth();
  }

 private:
  // The mark follows the definition's own shared flag, not the kind of request. A word therefore
  // only ever carries one of the two bits.
  enum : uint8_t { kSeenShared = 1, kSeenPerVoice = 2 };

  // Only for words at or after nodeWords. Mono constants take 2 words from nodeWords and stereo
  // constants take 4 words from monoEnd. With nodeWords 100 and monoEnd 106, word 104 starts a
  // constant and 105 does not; word 110 starts one because (110 - 106) % 4 == 0.
  bool IsConstantStart(uint32_t w) const {
    if (w < s_.monoEnd) return (w - s_.nodeWords) % 2 == 0;
    return (w - s_.monoEnd) % 4 == 0;
  }

  // Checks one definition and queues its inputs. `shared` is the kind of
  // request: true when a shared node (or the root) asks for it.
  bool Visit(uint32_t start, bool sharedRequest) {
    // An explicit stack stands in for recursion, so a long chain of definitions read from the file
    // cannot use up the thread's stack.
    std::vector<std::pair<uint32_t, bool>> stack{{start, sharedRequest}};
    while (!stack.empty()) {
      auto [w, shared] = stack.back();
      stack.pop_back();
      if (w >= s_.nodeWords) continue;  // constants were checked where referenced
      const NodeHeader header{s_.words[w]};
      const bool sharedDefinition = header.shared();
      // A shared node that refers to a per-voice one fails at its own input loop below. The root's
      // shared flag is checked by CheckFixedPositions, which LoadSong runs first.
      if (shared && !sharedDefinition) continue;  // reported by the referring node
      uint8_t mark = sharedDefinition ? kSeenShared : kSeenPerVoice;
      // The word is marked before its inputs are pushed, so a feedback loop ends here and each
      // definition is checked once.
      if (state_[w] & mark) continue;
      state_[w] |= mark;

      const uint32_t type = header.type();
      const uint32_t n = header.inputCount();
      // A Constant is rejected as a definition, since constants live only in the words after
      // nodeWords.
      if (!IsKnownNodeType(type) || type == kConstant)
        return Fail(error_, "word %u: node type %u does not exist (header 0x%04X)", w, type, header.word);
      if (n > kMaxInputs)
        return Fail(error_, "word %u: %s has %u inputs; a node holds at most %d", w, TypeName(type), n, kMaxInputs);
      // InputCountRead is the least number of inputs the type reads. Extra inputs are accepted up
      // to kMaxInputs.
      if (n < InputCountRead[type])
        return Fail(error_, "word %u: %s has %u inputs but reads %u", w, TypeName(type), n, InputCountRead[type]);
      // A definition is a header, n input words and the type's parameter words. A header at word
      // 10 with 2 inputs and 3 parameter words ends at 16, which must not exceed totalWords.
      uint32_t end = w + 1 + n + ParamWordCount[type];
      if (end > s_.totalWords)
        return Fail(error_, "word %u: %s with %u inputs and %u parameter words runs past the end of the pool (%u words)",
                    w, TypeName(type), n, ParamWordCount[type], s_.totalWords);
      const uint16_t* params = &s_.words[w + 1 + n];
      if (type == kControllerInput && params[0] >= kControllerCount)
        return Fail(error_, "word %u: ControllerInput index %u is not below %u", w, params[0], kControllerCount);

      for (uint32_t i = 0; i < n; ++i) {
        uint32_t r = s_.words[w + 1 + i];
        if (r >= s_.totalWords)
          return Fail(error_, "word %u: %s input %u refers to word %u, outside the pool (%u words)", w, TypeName(type), i, r,
                      s_.totalWords);
        // A reference into the constant area must land on a constant's first word, or its value
        // would be read out of alignment.
        if (r >= s_.nodeWords) {
          if (!IsConstantStart(r))
            return Fail(error_, "word %u: %s input %u refers to word %u, which is inside a constant", w, TypeName(type), i, r);
          continue;
        }
        const bool targetShared = NodeHeader{s_.words[r]}.shared();
        // An Instrument's first input is exempt from the shared-to-per-voice rule, because its
        // voices own the per-voice nodes. It is queued for Check to visit as a per-voice request.
        if (type == kInstrument && i == 0) {
          voiceRoots_.push_back(r);  // instantiated per voice, never evaluated here
          continue;
        }
        if (sharedDefinition && !targetShared)
          return Fail(error_, "word %u: shared %s input %u refers to per-voice word %u; a shared node cannot reach a per-voice node",
                      w, TypeName(type), i, r);
        // Inputs are pushed with this definition's own kind as the request. A per-voice node may
        // reach shared nodes, and those are then marked as shared.
        stack.push_back({r, sharedDefinition});
      }
      if (type == kRandomHold && !CheckRandomHoldChain(w)) return false;
    }
    return true;
  }

  // The engine recurses once per graph level when it evaluates, builds and
  // releases nodes, so the stack a render needs grows with the longest path
  // from the root (through Instruments into their voices). A path visits a
  // node once, so a strongly connected group of definitions (a feedback
  // loop) counts with all its nodes; a per-voice definition in a group that
  // holds Instruments counts once more for each of them, as every one of
  // their voices holds an instance of it.
  bool CheckDepth() {
    // The vectors below are indexed by node word, so constants never enter them.
    const uint32_t n = s_.nodeWords;
    constexpr uint32_t kNone = 0xFFFFFFFF;
    // Returns the input only when it is a node definition that a visit reached. Constants and
    // unvisited words become kNone and add no level.
    auto inputAt = [&](uint32_t w, uint32_t i) -> uint32_t {
      uint32_t r = s_.words[w + 1 + i];
      return r < n && state_[r] ? r : kNone;
    };
    // Strongly connected groups (Tarjan's algorithm, without recursion),
    // found sinks first, so that every group's successors are done before it.
    std::vector<uint32_t> index(n, kNone), low(n, 0), group(n, kNone), stack, members;
    // For each group: the levels of the longest path that starts in it, the group that path
    // continues into, and its lowest word, which is used in the message.
    std::vector<uint32_t> depth, next, firstWord;  // per group
    // A frame of the simulated recursion: the node and the next input still to explore.
    struct Call {
      uint32_t w, input;
    };
    std::vector<Call> calls;
    uint32_t counter = 0;
    auto enter = [&](uint32_t w) {
      index[w] = low[w] = counter++;
      stack.push_back(w);
      calls.push_back({w, 0});
    };
    enter(kRootWord);
    while (!calls.empty()) {
      Call& c = calls.back();
      if (c.input < NodeHeader{s_.words[c.w]}.inputCount()) {
        uint32_t r = inputAt(c.w, c.input++);
        if (r == kNone) continue;
        if (index[r] == kNone) enter(r);
        else if (group[r] == kNone) low[c.w] = std::min(low[c.w], index[r]);  // still on the stack
        continue;
      }
      const uint32_t w = c.w;
      calls.pop_back();
      // Passes the finished node's low up to its caller, as a recursive Tarjan does after the call
      // returns.
      if (!calls.empty()) low[calls.back().w] = std::min(low[calls.back().w], low[w]);
      if (low[w] != index[w]) continue;
      // w heads a group: its members are on the stack down to w.
      const uint32_t g = uint32_t(depth.size());
      members.clear();
      do {
        members.push_back(stack.back());
        stack.pop_back();
        group[members.back()] = g;
      } while (members.back() != w);
      // deepest stays kNone for a group with no successor outside itself.
      uint32_t perVoice = 0, instruments = 0, below = 0, deepest = kNone, first = w;
      for (uint32_t m : members) {
        const NodeHeader h{s_.words[m]};
        perVoice += h.shared() ? 0 : 1;
        instruments += h.type() == kInstrument ? 1 : 0;
        first = std::min(first, m);
        for (uint32_t i = 0; i < h.inputCount(); ++i) {
          uint32_t r = inputAt(m, i);
          // Edges inside the group are skipped, and the best successor is kept only when it is
          // strictly deeper.
          if (r == kNone || group[r] == g || depth[group[r]] <= below) continue;
          below = depth[group[r]];
          deepest = group[r];
        }
      }
      // Take a group of 3 members, 2 of them per-voice, with 1 Instrument, whose deepest successor
      // has depth 5. Its depth is 3 + 2 × 1 + 5 = 10.
      depth.push_back(uint32_t(members.size()) + perVoice * instruments + below);
      next.push_back(deepest);
      firstWord.push_back(first);
    }
    // The root is entered first and therefore finishes last, so its group's depth is the depth of
    // the whole graph.
    uint32_t g = group[kRootWord];
    if (depth[g] <= kMaxGraphDepth) return true;
    // The node where the deepest path passes the limit.
    uint32_t levels = 0;
    // Walks the deepest path, adding each group's own share. With a limit of 100 and depths 120,
    // then 110, then 15, the first share is 10 (levels 10). The next share is 95, which would make
    // 105, so the group with depth 110 is reported.
    while (next[g] != kNone && levels + depth[g] - depth[next[g]] <= kMaxGraphDepth) {
      levels += depth[g] - depth[next[g]];
      g = next[g];
    }
    const uint32_t w = firstWord[g];
    return Fail(error_,
                "word %u: the graph is %u levels deep along a path from the root through this %s; the engine "
                "evaluates graphs of at most %u levels (each level takes room on the render thread's stack)",
                w, depth[group[kRootWord]], TypeName(NodeHeader{s_.words[w]}.type()), kMaxGraphDepth);
  }

  // A RandomHold evaluates its input without a stamp; a loop made only of
  // RandomHolds would never end.
  bool CheckRandomHoldChain(uint32_t w) {
    // Follows input 0 from RandomHold to RandomHold. It succeeds at the first constant or other
    // node type, and fails only on returning to w. At most nodeWords + 1 steps are taken, so a
    // loop that w merely leads into ends here without an error.
    uint32_t at = w;
    for (uint32_t steps = 0; steps <= s_.nodeWords; ++steps) {
      uint32_t r = s_.words[at + 1];
      if (r >= s_.nodeWords) return true;
      const NodeHeader next{s_.words[r]};
      if (next.type() != kRandomHold || next.inputCount() < 1) return true;
      if (r == w) return Fail(error_, "word %u: RandomHold feeds itself through RandomHolds only; the loop would never end", w);
      at = r;
    }
    return true;
  }

  const Song& s_;
  std::string* error_;
  std::vector<uint8_t> state_;
  std::vector<uint32_t> voiceRoots_;
};

// The patch block: its header and the word pool.
bool ReadPatch(const uint8_t* data, size_t size, Song* song, std::string* error) {
  // The patch header holds three 32-bit word counts and a reserved 32-bit field.
  if (size < kPatchHeaderBytes)
    return Fail(error, "byte 0: the file is %zu bytes long, shorter than the 16-byte patch header", size);
  // The counts are read as signed, so a value of 2^31 or more turns negative and fails the
  // ordering check below.
  int32_t nodeWords = int32_t(ReadU32(data)), monoEnd = int32_t(ReadU32(data + 4)), totalWords = int32_t(ReadU32(data + 8));
  if (ReadU32(data + 12) != 0) return Fail(error, "byte 12: the patch header's reserved bytes are not zero");
  if (nodeWords < 0 || nodeWords > monoEnd || monoEnd > totalWords || totalWords > int32_t(kMaxWords))
    return Fail(error, "byte 0: word counts nodeWords %d, monoEnd %d, totalWords %d must satisfy 0 <= nodeWords <= monoEnd <= totalWords <= 65536",
                nodeWords, monoEnd, totalWords);
  // With nodeWords 100 and monoEnd 105, the 5 mono words cannot be split into 2-word constants.
  if ((monoEnd - nodeWords) % 2 != 0)
    return Fail(error, "byte 4: the mono constants (words %d to %d) are not whole 2-word constants", nodeWords, monoEnd);
  if ((totalWords - monoEnd) % 4 != 0)
    return Fail(error, "byte 8: the stereo constants (words %d to %d) are not whole 4-word constants", monoEnd, totalWords);
  // Each pool word takes 2 bytes, so totalWords 1000 puts the score at byte 16 + 2000 = 2016.
  // Checking room for the score header here lets ReadScore read that header without a size check.
  size_t scoreAt = kPatchHeaderBytes + size_t(totalWords) * 2;
  if (size < scoreAt + kScoreHeaderBytes)
    return Fail(error, "byte %zu: the file ends (%zu bytes) before the score header; the word pool alone needs %zu bytes",
                std::min(size, scoreAt), size, scoreAt);
  song->nodeWords = uint32_t(nodeWords);
  song->monoEnd = uint32_t(monoEnd);
  song->totalWords = uint32_t(totalWords);
  song->words.resize(song->totalWords);
  // The guard avoids handing memcpy the data pointer of an empty vector.
  if (totalWords) std::memcpy(song->words.data(), data + kPatchHeaderBytes, size_t(totalWords) * 2);
  return true;
}

// The score block after the patch: its header, the track stream, decoded
// here once and walked track by track, and the end marker.
bool ReadScore(const uint8_t* data, size_t size, Song* song, std::string* error) {
  // Relies on ReadPatch having checked that the score header lies inside the data.
  const size_t scoreAt = kPatchHeaderBytes + size_t(song->totalWords) * 2;
  const uint8_t* score = data + scoreAt;
  uint32_t tempoBits = ReadU32(score);
  // The tempo's float bits are copied with memcpy rather than read through a cast pointer.
  std::memcpy(&song->tempo, &tempoBits, 4);
  song->totalFrames = ReadU32(score + 4);
  song->framesPerTick = ReadU32(score + 8);
  const uint32_t codedBytes = ReadU32(score + 12);
  // The sum is taken in 64 bits so a huge codedBytes cannot wrap around. The 4 is the end marker,
  // and the file must end exactly there.
  uint64_t expected = uint64_t(scoreAt) + kScoreHeaderBytes + codedBytes + 4;
  if (uint64_t(size) != expected)
    return Fail(error, "byte %zu: the file is %zu bytes long, but the score's codedBytes (%u) makes it %llu bytes", scoreAt + 12, size,
                codedBytes, (unsigned long long)expected);
  // Written as a negated test so that NaN, for which every comparison is false, is rejected too.
  if (!(song->tempo > 0.0f && song->tempo < 1e30f))
    return Fail(error, "byte %zu: the tempo %g is not a positive number of beats per minute", scoreAt, double(song->tempo));
  if (song->framesPerTick < 1) return Fail(error, "byte %zu: framesPerTick is 0; it must be at least 1", scoreAt + 8);
  if (song->totalFrames > 0x7FFFFFFFu)
    return Fail(error, "byte %zu: totalFrames %u is too large; at most 2147483647 frames", scoreAt + 4, song->totalFrames);
  // With totalFrames 100 and framesPerTick 64, two blocks give 128 rendered frames.
  if (song->RenderedFrames() > 0x7FFFFFFFu)
    return Fail(error, "byte %zu: totalFrames %u rounded up to whole blocks of framesPerTick %u exceeds 2147483647 frames", scoreAt + 4,
                song->totalFrames, song->framesPerTick);
  // The marker's position is inside the data because size equals expected.
  size_t markerAt = scoreAt + kScoreHeaderBytes + codedBytes;
  if (ReadU32(data + markerAt) != kEndMarker)
    return Fail(error, "byte %zu: the end marker after the track stream is 0x%08X, not 0xFFFFFFFF", markerAt, ReadU32(data + markerAt));

  std::vector<uint8_t> stream = DecodeTrackStream(score + kScoreHeaderBytes, codedBytes);
  size_t streamAt = scoreAt + kScoreHeaderBytes;
  uint32_t tracks = 0;
  // Each step checks that a header and its whole track fit. The walk must land exactly on the
  // stream's end.
  for (size_t pos = 0; pos != stream.size();) {
    if (stream.size() - pos < 4)
      return Fail(error, "byte %zu (stream offset %zu): a track header runs past the end of the track stream (%u bytes)", streamAt + pos,
                  pos, codedBytes);
    uint32_t word = ReadU32(&stream[pos]);
    // This keeps the marker that SetTracks appends the only one in the stored tracks.
    if (word == kEndMarker)
      return Fail(error, "byte %zu (stream offset %zu): the end marker appears inside the track stream; it must sit at offset %u", streamAt + pos,
                  pos, codedBytes);
    // tracks counts from 1, so tracks - 1 is the zero-based number used in the messages.
    if (++tracks > kMaxTracks) return Fail(error, "byte %zu (stream offset %zu): more than 65536 tracks", streamAt + pos, pos);
    const TrackHeader header = TrackHeader::Decode(word);
    // Compares against the bytes left rather than pos + Bytes(), which could overflow.
    if (header.Bytes() > stream.size() - pos)
      return Fail(error, "byte %zu (stream offset %zu): track %u (%u events) runs past the end of the track stream", streamAt + pos, pos,
                  tracks - 1, header.eventCount);
    if (header.IsController() && header.controller >= 128)
      return Fail(error, "byte %zu (stream offset %zu): track %u uses controller %u; controllers are 0 to 127", streamAt + pos, pos,
                  tracks - 1, header.controller);
    pos += header.Bytes();
  }
  song->SetTracks(std::move(stream));
  return true;
}

// The nodes the engine finds by position: the root, the sixteen channel
// gates, and the ChannelMix chain as far as channels receive notes.
bool CheckFixedPositions(const Song& song, std::string* error) {
  // A channel counts as receiving notes only when a track for it plays notes and has at least one
  // event.
  bool noteChannel[kChannelCount] = {};
  TrackView track;
  for (TrackReader reader(song.tracks.data()); reader.Next(&track);)
    if (track.header.eventCount > 0 && track.header.PlaysNotes()) noteChannel[track.header.channel] = true;

  const std::vector<uint16_t>& w = song.words;
  auto header = [&](uint32_t at) { return NodeHeader{w[at]}; };
  // The root's header and its two inputs need words 0 to 2.
  if (song.nodeWords < 3 || !header(kRootWord).shared() || header(kRootWord).inputCount() != 2)
    return Fail(error, "word 0: the root must be a shared node with two inputs");
  for (uint32_t c = 0; c < kChannelCount; ++c) {
    uint32_t g = GateWord(c);
    // The range test runs first, so header(g) is read only inside the node definitions.
    if (g + 2 >= song.nodeWords || header(g).type() != kChannelGate || !header(g).shared() || header(g).inputCount() != 2)
      return Fail(error, "word %u: the ChannelGate of channel %u must be a shared node of type 1 with two inputs", g, c);
  }
  uint32_t mix = kFirstMixWord;
  for (uint32_t c = 0; c < kChannelCount; ++c) {
    bool needed = false;
    // A ChannelMix is needed while this or a later channel gets notes. With notes only on channels
    // 0 and 3, the mixes of channels 0 to 3 must exist, those of 1 and 2 are not type-checked, and
    // the walk stops at channel 4.
    for (uint32_t later = c; later < kChannelCount; ++later) needed |= noteChannel[later];
    if (!needed) break;
    if (mix >= song.nodeWords)
      return Fail(error, "word %u: the ChannelMix of channel %u lies outside the node definitions (%u words)", mix, c, song.nodeWords);
    uint32_t n = header(mix).inputCount();
    // A mix that receives notes must be a shared Sum or Sum2 whose inputs are all shared
    // Instruments.
    if (noteChannel[c]) {
      if ((header(mix).type() != kSum && header(mix).type() != kSum2) || !header(mix).shared())
        return Fail(error, "word %u: the ChannelMix of channel %u, which receives notes, must be a shared Sum", mix, c);
      // Only the header and the inputs are bounded here, not any parameter words.
      if (mix + 1 + n > song.nodeWords)
        return Fail(error, "word %u: the ChannelMix of channel %u runs past the node definitions", mix, c);
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t r = w[mix + 1 + i];
        if (r >= song.nodeWords || header(r).type() != kInstrument || !header(r).shared())
          return Fail(error, "word %u: input %u of the ChannelMix of channel %u refers to word %u, which is not a shared Instrument", mix, i,
                      c, r);
      }
    }
    mix = NextMixWord(w.data(), mix);
  }
  return true;
}

}  // namespace

// Appending the marker keeps CodedBytes() equal to the stream length.
void Song::SetTracks(std::vector<uint8_t> stream) {
  tracks = std::move(stream);
  AppendU32(&tracks, kEndMarker);
}

uint64_t Song::RenderedFrames() const {
  // Read as signed, a totalFrames above 2^31 - 1 gives 0. A framesPerTick of 0 also gives 0
  // instead of dividing by zero.
  if (int32_t(totalFrames) <= 0 || framesPerTick == 0) return 0;
  // Rounds up to whole blocks: 100 frames at 64 per block gives 2 blocks, which is 128 frames.
  uint64_t blocks = (uint64_t(totalFrames) + framesPerTick - 1) / framesPerTick;
  return blocks * framesPerTick;
}

// With 100 frames at 64 per block, 100 + 22050 beats 128, giving 22150. With 30000 per block the
// single rendered block of 30000 is larger and wins.
uint64_t Song::BufferFrames() const {
  uint64_t song = uint64_t(totalFrames) + kReserveFrames;
  uint64_t rendered = RenderedFrames();
  return rendered > song ? rendered : song;
}

// Starting from a default Song leaves nothing from an earlier load. The order matters: ReadScore
// relies on ReadPatch's size checks, and GraphChecker relies on the root checks in
// CheckFixedPositions.
bool LoadSong(const uint8_t* data, size_t size, Song* song, std::string* error) {
  *song = Song();
  return ReadPatch(data, size, song, error) && ReadScore(data, size, song, error) && CheckFixedPositions(*song, error) &&
         GraphChecker(*song, error).Check();
}

// Writes the same layout LoadSong reads: the patch header with a zero reserved field, the pool
// words, the score header with CodedBytes(), the encoded stream and the end marker.
std::vector<uint8_t> SongBytes(const Song& song) {
  std::vector<uint8_t> out;
  for (uint32_t v : {song.nodeWords, song.monoEnd, song.totalWords, 0u}) AppendU32(&out, v);
  // Each pool word is written low byte first.
  for (uint16_t word : song.words) out.push_back(uint8_t(word)), out.push_back(uint8_t(word >> 8));
  uint32_t tempoBits;
  std::memcpy(&tempoBits, &song.tempo, 4);
  for (uint32_t v : {tempoBits, song.totalFrames, song.framesPerTick, song.CodedBytes()}) AppendU32(&out, v);
  std::vector<uint8_t> coded = EncodeTrackStream(song.tracks.data(), song.CodedBytes());
  out.insert(out.end(), coded.begin(), coded.end());
  AppendU32(&out, kEndMarker);
  return out;
}

}  // namespace corvanelle
