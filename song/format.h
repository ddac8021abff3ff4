#pragma once
// The song file's layout, in one place: the patch and score headers, the
// node header word, the fixed word positions the engine finds nodes by, the
// event tracks with their planes, the delta coding of the track stream and
// the little-endian reads and writes. Everything that reads or writes songs
// (the loader, the engine, the sequencer, the tools, the tests) uses these
// instead of masking bits of its own.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvanelle {

// Patch block: i32 nodeWords, i32 monoEnd, i32 totalWords, 4 reserved zero
// bytes, then totalWords 16-bit words. Score block: f32 tempo, u32
// totalFrames, u32 framesPerTick, u32 codedBytes, the delta-coded track
// stream, the end marker (stored uncoded).
constexpr uint32_t kPatchHeaderBytes = 16;
constexpr uint32_t kScoreHeaderBytes = 16;
constexpr uint32_t kEndMarker = 0xFFFFFFFF;
constexpr uint32_t kMaxWords = 65536;
constexpr uint32_t kMaxTracks = 65536;

// Frames per second of every song and everything that plays or writes one:
// a song's totalFrames, framesPerTick and event ticks count frames at this
// rate. A beat at a tempo of T beats a minute lasts kFramesPerMinute / T
// frames.
constexpr uint32_t kFrameRate = 44100;
constexpr uint32_t kFramesPerMinute = 60 * kFrameRate;

inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void AppendU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// The header word of a node definition: type in bits 0-6 (bit 7 reserved),
// the input count in bits 8-14, the shared bit 15. The input references
// follow it, then the type's parameter words.
struct NodeHeader {
  static constexpr uint16_t kReservedBit = 0x0080;
  static constexpr uint16_t kSharedBit = 0x8000;
  uint16_t word;

  constexpr uint32_t type() const { return word & 0x7F; }
  constexpr uint32_t inputCount() const { return (word >> 8) & 0x7F; }
  constexpr bool shared() const { return (word & kSharedBit) != 0; }
  static constexpr uint16_t Make(uint32_t type, uint32_t inputCount, bool shared) {
    return uint16_t(type | inputCount << 8 | (shared ? kSharedBit : 0));
  }
};

// Word positions the engine finds nodes by: the root, each channel's
// ChannelGate, and the chain of ChannelMix nodes from word 51, each mix
// starting right after the previous one's input references.
constexpr uint32_t kRootWord = 0;
constexpr uint32_t kChannelCount = 16;
constexpr uint32_t GateWord(uint32_t channel) { return 3 + 3 * channel; }
constexpr uint32_t kFirstMixWord = 51;
inline uint32_t NextMixWord(const uint16_t* words, uint32_t mix) {
  return mix + 1 + NodeHeader{words[mix]}.inputCount();
}
// The first parameter word of the definition at `at`, after its inputs.
inline uint16_t FirstParameter(const uint16_t* words, uint32_t at) {
  return words[at + 1 + NodeHeader{words[at]}.inputCount()];
}
// An Instrument's key range, its first parameter word: lowest note in the
// low byte, highest in the high byte, both played.
constexpr bool KeyRangeHolds(uint16_t range, uint32_t note) { return (range & 0xFFu) <= note && note <= (range >> 8u); }

// Track kinds; any other kind is read as a note-off track.
enum TrackKind : uint32_t { kNoteOffTrack = 0, kNoteOnTrack = 1, kControllerTrack = 3 };
// Controllers 112..127 play notes 60..75.
constexpr uint32_t kFirstTriggerController = 112;

// The 32-bit header of an event track: eventCount in bits 0-15, controller
// 16-23, kind 24-27, channel 28-31. Its planes follow, eventCount bytes
// each: the tick's three bytes, the value (note or controller value), and
// for note-on tracks the velocity.
struct TrackHeader {
  uint32_t eventCount = 0, controller = 0, kind = 0, channel = 0;

  static TrackHeader Decode(uint32_t word) { return {word & 0xFFFF, (word >> 16) & 0xFF, (word >> 24) & 0xF, word >> 28}; }
  uint32_t Encode() const { return eventCount | controller << 16 | kind << 24 | channel << 28; }
  bool IsNoteOn() const { return kind == kNoteOnTrack; }
  bool IsController() const { return kind == kControllerTrack; }
  // Whether its events play notes: note tracks and trigger controllers.
  bool PlaysNotes() const { return !IsController() || controller >= kFirstTriggerController; }
  uint32_t PlaneCount() const { return IsNoteOn() ? 5 : 4; }
  // The track's length in the stream, header included.
  size_t Bytes() const { return 4 + size_t(eventCount) * PlaneCount(); }
};

// One track of a decoded stream. Plane p of event i is planes[p * n + i].
struct TrackView {
  TrackHeader header;
  const uint8_t* planes;

  uint32_t Tick(uint32_t i) const {
    const uint32_t n = header.eventCount;
    return planes[i] + planes[n + i] * 256u + planes[2 * n + i] * 65536u;
  }
  uint8_t Value(uint32_t i) const { return planes[3 * header.eventCount + i]; }
  // 0 on tracks without a velocity plane.
  uint8_t Velocity(uint32_t i) const { return header.IsNoteOn() ? planes[4 * header.eventCount + i] : 0; }
  // The track's bytes in the stream, header included.
  const uint8_t* Start() const { return planes - 4; }
  const uint8_t* End() const { return Start() + header.Bytes(); }
};

// The tracks of a decoded stream that the end marker ends, in stream order:
//   TrackView track;
//   for (TrackReader tracks(stream); tracks.Next(&track);) ...
class TrackReader {
 public:
  explicit TrackReader(const uint8_t* stream) : at_(stream) {}
  bool Next(TrackView* track) {
    const uint32_t word = ReadU32(at_);
    if (word == kEndMarker) return false;
    track->header = TrackHeader::Decode(word);
    track->planes = at_ + 4;
    at_ += track->header.Bytes();
    return true;
  }
  // Where the next track (or the end marker) starts.
  const uint8_t* position() const { return at_; }

 private:
  const uint8_t* at_;
};

// One event as a writer gives it.
struct TrackEvent {
  uint32_t tick;
  uint8_t value;     // note or controller value
  uint8_t velocity;  // note-on tracks only
};
// Appends a track of `kind` (header and planes) to a decoded stream.
void AppendTrack(std::vector<uint8_t>* stream, uint32_t kind, uint32_t channel, uint32_t controller,
                 const std::vector<TrackEvent>& events);

// The delta coding of the track stream: every decoded byte is the running
// sum, modulo 256, of the stored bytes up to it, over the whole stream.
std::vector<uint8_t> DecodeTrackStream(const uint8_t* coded, size_t count);
std::vector<uint8_t> EncodeTrackStream(const uint8_t* decoded, size_t count);

}  // namespace corvanelle
