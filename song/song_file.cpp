// Reading and checking song files.

#include "song/song_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/node.h"

namespace corvanelle {
namespace {

uint32_t ReadU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool Fail(std::string* error, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  *error = text;
  return false;
}

const char* TypeName(uint32_t type) {
  const char* name = NodeTypeName(type);
  return name ? name : "unknown";
}

// Walks the node definitions that the engine can instantiate, the way
// InstantiateNode does: shared nodes from word 0, per-voice nodes from every
// Instrument's voice root.
class GraphChecker {
 public:
  GraphChecker(const Song& song, std::string* error) : s_(song), error_(error), state_(song.totalWords, 0) {}

  bool Check() {
    if (!Visit(0, true)) return false;
    while (!voiceRoots_.empty()) {
      uint32_t root = voiceRoots_.back();
      voiceRoots_.pop_back();
      if (!Visit(root, false)) return false;
    }
    return true;
  }

 private:
  enum : uint8_t { kSeenShared = 1, kSeenPerVoice = 2 };

  bool IsConstantStart(uint32_t w) const {
    if (w < s_.monoEnd) return (w - s_.nodeWords) % 2 == 0;
    return (w - s_.monoEnd) % 4 == 0;
  }

  // Checks one definition and queues its inputs. `shared` is the kind of
  // request: true when a shared node (or the root) asks for it.
  bool Visit(uint32_t start, bool sharedRequest) {
    std::vector<std::pair<uint32_t, bool>> stack{{start, sharedRequest}};
    while (!stack.empty()) {
      auto [w, shared] = stack.back();
      stack.pop_back();
      if (w >= s_.nodeWords) continue;  // constants were checked where referenced
      uint16_t header = s_.words[w];
      bool sharedDefinition = header & 0x8000;
      if (shared && !sharedDefinition) continue;  // reported by the referring node
      uint8_t mark = sharedDefinition ? kSeenShared : kSeenPerVoice;
      if (state_[w] & mark) continue;
      state_[w] |= mark;

      uint32_t type = header & 0x7F;
      uint32_t n = (header >> 8) & 0x7F;
      if (!IsKnownNodeType(type) || type == kConstant)
        return Fail(error_, "word %u: node type %u does not exist (header 0x%04X)", w, type, header);
      if (n > kMaxInputs)
        return Fail(error_, "word %u: %s has %u inputs; a node holds at most %d", w, TypeName(type), n, kMaxInputs);
      if (n < InputCountRead[type])
        return Fail(error_, "word %u: %s has %u inputs but reads %u", w, TypeName(type), n, InputCountRead[type]);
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
        if (r >= s_.nodeWords) {
          if (!IsConstantStart(r))
            return Fail(error_, "word %u: %s input %u refers to word %u, which is inside a constant", w, TypeName(type), i, r);
          continue;
        }
        bool targetShared = s_.words[r] & 0x8000;
        if (type == kInstrument && i == 0) {
          voiceRoots_.push_back(r);  // instantiated per voice, never evaluated here
          continue;
        }
        if (sharedDefinition && !targetShared)
          return Fail(error_, "word %u: shared %s input %u refers to per-voice word %u; a shared node cannot reach a per-voice node",
                      w, TypeName(type), i, r);
        stack.push_back({r, sharedDefinition});
      }
      if (type == kRandomHold && !CheckRandomHoldChain(w)) return false;
    }
    return true;
  }

  // A RandomHold evaluates its input without a stamp; a loop made only of
  // RandomHolds would never end.
  bool CheckRandomHoldChain(uint32_t w) {
    uint32_t at = w;
    for (uint32_t steps = 0; steps <= s_.nodeWords; ++steps) {
      uint32_t r = s_.words[at + 1];
      if (r >= s_.nodeWords || (s_.words[r] & 0x7F) != kRandomHold || ((s_.words[r] >> 8) & 0x7F) < 1) return true;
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

}  // namespace

uint64_t Song::RenderedFrames() const {
  if (int32_t(totalFrames) <= 0 || framesPerTick == 0) return 0;
  uint64_t blocks = (uint64_t(totalFrames) + framesPerTick - 1) / framesPerTick;
  return blocks * framesPerTick;
}

uint64_t Song::BufferFrames() const {
  uint64_t song = uint64_t(totalFrames) + kReserveFrames;
  uint64_t rendered = RenderedFrames();
  return rendered > song ? rendered : song;
}

std::vector<uint8_t> DecodeTrackStream(const uint8_t* coded, size_t count) {
  std::vector<uint8_t> out(count);
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) out[i] = sum = uint8_t(sum + coded[i]);
  return out;
}

bool LoadSong(const uint8_t* data, size_t size, Song* song, std::string* error) {
  *song = Song();
  if (size < kPatchHeaderBytes)
    return Fail(error, "byte 0: the file is %zu bytes long, shorter than the 16-byte patch header", size);
  int32_t nodeWords = int32_t(ReadU32(data)), monoEnd = int32_t(ReadU32(data + 4)), totalWords = int32_t(ReadU32(data + 8));
  if (ReadU32(data + 12) != 0) return Fail(error, "byte 12: the patch header's reserved bytes are not zero");
  if (nodeWords < 0 || nodeWords > monoEnd || monoEnd > totalWords || totalWords > int32_t(kMaxWords))
    return Fail(error, "byte 0: word counts nodeWords %d, monoEnd %d, totalWords %d must satisfy 0 <= nodeWords <= monoEnd <= totalWords <= 65536",
                nodeWords, monoEnd, totalWords);
  if ((monoEnd - nodeWords) % 2 != 0)
    return Fail(error, "byte 4: the mono constants (words %d to %d) are not whole 2-word constants", nodeWords, monoEnd);
  if ((totalWords - monoEnd) % 4 != 0)
    return Fail(error, "byte 8: the stereo constants (words %d to %d) are not whole 4-word constants", monoEnd, totalWords);
  size_t scoreAt = kPatchHeaderBytes + size_t(totalWords) * 2;
  if (size < scoreAt + kScoreHeaderBytes)
    return Fail(error, "byte %zu: the file ends (%zu bytes) before the score header; the word pool alone needs %zu bytes",
                std::min(size, scoreAt), size, scoreAt);
  song->nodeWords = uint32_t(nodeWords);
  song->monoEnd = uint32_t(monoEnd);
  song->totalWords = uint32_t(totalWords);
  song->words.resize(song->totalWords);
  if (totalWords) std::memcpy(song->words.data(), data + kPatchHeaderBytes, size_t(totalWords) * 2);

  const uint8_t* score = data + scoreAt;
  uint32_t tempoBits = ReadU32(score);
  std::memcpy(&song->tempo, &tempoBits, 4);
  song->totalFrames = ReadU32(score + 4);
  song->framesPerTick = ReadU32(score + 8);
  song->codedBytes = ReadU32(score + 12);
  uint64_t expected = uint64_t(scoreAt) + kScoreHeaderBytes + song->codedBytes + 4;
  if (uint64_t(size) != expected)
    return Fail(error, "byte %zu: the file is %zu bytes long, but the score's codedBytes (%u) makes it %llu bytes", scoreAt + 12, size,
                song->codedBytes, (unsigned long long)expected);
  if (!(song->tempo > 0.0f && song->tempo < 1e30f))
    return Fail(error, "byte %zu: the tempo %g is not a positive number of beats per minute", scoreAt, double(song->tempo));
  if (song->framesPerTick < 1) return Fail(error, "byte %zu: framesPerTick is 0; it must be at least 1", scoreAt + 8);
  if (song->totalFrames > 0x7FFFFFFFu)
    return Fail(error, "byte %zu: totalFrames %u is too large; at most 2147483647 frames", scoreAt + 4, song->totalFrames);
  if (song->RenderedFrames() > 0x7FFFFFFFu)
    return Fail(error, "byte %zu: totalFrames %u rounded up to whole blocks of framesPerTick %u exceeds 2147483647 frames", scoreAt + 4,
                song->totalFrames, song->framesPerTick);
  size_t markerAt = scoreAt + kScoreHeaderBytes + song->codedBytes;
  if (ReadU32(data + markerAt) != kEndMarker)
    return Fail(error, "byte %zu: the end marker after the track stream is 0x%08X, not 0xFFFFFFFF", markerAt, ReadU32(data + markerAt));
  song->score.assign(score, data + size);

  // Tracks.
  std::vector<uint8_t> stream = DecodeTrackStream(score + kScoreHeaderBytes, song->codedBytes);
  bool noteChannel[16] = {};
  size_t streamAt = scoreAt + kScoreHeaderBytes;
  uint32_t tracks = 0;
  for (size_t pos = 0; pos != stream.size();) {
    if (stream.size() - pos < 4)
      return Fail(error, "byte %zu (stream offset %zu): a track header runs past the end of the track stream (%u bytes)", streamAt + pos,
                  pos, song->codedBytes);
    uint32_t header = ReadU32(&stream[pos]);
    if (header == kEndMarker)
      return Fail(error, "byte %zu (stream offset %zu): the end marker appears inside the track stream; it must sit at offset %u", streamAt + pos,
                  pos, song->codedBytes);
    if (++tracks > kMaxTracks) return Fail(error, "byte %zu (stream offset %zu): more than 65536 tracks", streamAt + pos, pos);
    uint32_t n = header & 0xFFFF, controller = (header >> 16) & 0xFF, kind = (header >> 24) & 0xF, channel = header >> 28;
    size_t length = 4 + size_t(n) * (kind == 1 ? 5 : 4);
    if (length > stream.size() - pos)
      return Fail(error, "byte %zu (stream offset %zu): track %u (%u events) runs past the end of the track stream", streamAt + pos, pos,
                  tracks - 1, n);
    if (kind == 3 && controller >= 128)
      return Fail(error, "byte %zu (stream offset %zu): track %u uses controller %u; controllers are 0 to 127", streamAt + pos, pos,
                  tracks - 1, controller);
    if (n > 0 && (kind != 3 || controller >= 112)) noteChannel[channel] = true;
    pos += length;
  }

  // Fixed positions.
  const std::vector<uint16_t>& w = song->words;
  auto header = [&](uint32_t at) { return w[at]; };
  auto isShared = [&](uint32_t at) { return (header(at) & 0x8000) != 0; };
  auto inputs = [&](uint32_t at) { return uint32_t(header(at) >> 8) & 0x7F; };
  auto type = [&](uint32_t at) { return uint32_t(header(at)) & 0x7F; };
  if (song->nodeWords < 3 || !isShared(0) || inputs(0) != 2)
    return Fail(error, "word 0: the root must be a shared node with two inputs");
  for (uint32_t c = 0; c < 16; ++c) {
    uint32_t g = 3 + 3 * c;
    if (g + 2 >= song->nodeWords || type(g) != kChannelGate || !isShared(g) || inputs(g) != 2)
      return Fail(error, "word %u: the ChannelGate of channel %u must be a shared node of type 1 with two inputs", g, c);
  }
  uint32_t mix = 51;
  for (uint32_t c = 0; c < 16; ++c) {
    bool needed = false;
    for (uint32_t later = c; later < 16; ++later) needed |= noteChannel[later];
    if (!needed) break;
    if (mix >= song->nodeWords)
      return Fail(error, "word %u: the ChannelMix of channel %u lies outside the node definitions (%u words)", mix, c, song->nodeWords);
    uint32_t n = inputs(mix);
    if (noteChannel[c]) {
      if ((type(mix) != kSum && type(mix) != kSum2) || !isShared(mix))
        return Fail(error, "word %u: the ChannelMix of channel %u, which receives notes, must be a shared Sum", mix, c);
      if (mix + 1 + n > song->nodeWords)
        return Fail(error, "word %u: the ChannelMix of channel %u runs past the node definitions", mix, c);
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t r = w[mix + 1 + i];
        if (r >= song->nodeWords || type(r) != kInstrument || !isShared(r))
          return Fail(error, "word %u: input %u of the ChannelMix of channel %u refers to word %u, which is not a shared Instrument", mix, i,
                      c, r);
      }
    }
    mix += 1 + n;
  }

  GraphChecker graph(*song, error);
  return graph.Check();
}

std::vector<uint8_t> SongBytes(const Song& song) {
  std::vector<uint8_t> out(kPatchHeaderBytes + song.words.size() * 2);
  uint32_t header[4] = {song.nodeWords, song.monoEnd, song.totalWords, 0};
  std::memcpy(out.data(), header, sizeof header);
  if (!song.words.empty()) std::memcpy(out.data() + kPatchHeaderBytes, song.words.data(), song.words.size() * 2);
  out.insert(out.end(), song.score.begin(), song.score.end());
  return out;
}

}  // namespace corvanelle
