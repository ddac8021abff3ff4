// Writing event tracks, and the delta coding of the track stream.

#include "song/format.h"

namespace corvanelle {

void AppendTrack(std::vector<uint8_t>* stream, uint32_t kind, uint32_t channel, uint32_t controller,
                 const std::vector<TrackEvent>& events) {
  TrackHeader header{uint32_t(events.size()), controller, kind, channel};
  AppendU32(stream, header.Encode());
  // Writes plane by plane, so each plane's bytes for all events sit together, as TrackView reads
  // them: ticks low byte first (bits above 23 are lost), then values, then velocities only when
  // PlaneCount() is 5.
  for (uint32_t plane = 0; plane < header.PlaneCount(); ++plane)
    for (const TrackEvent& e : events)
      stream->push_back(plane < 3 ? uint8_t(e.tick >> (8 * plane)) : plane == 3 ? e.value : e.velocity);
}

std::vector<uint8_t> DecodeTrackStream(const uint8_t* coded, size_t count) {
  std::vector<uint8_t> out(count);
  uint8_t sum = 0;
  // For example, coded bytes 5, 3, 255 decode to 5, 8, 7, since 8 + 255 wraps to 7.
  for (size_t i = 0; i < count; ++i) out[i] = sum = uint8_t(sum + coded[i]);
  return out;
}

std::vector<uint8_t> EncodeTrackStream(const uint8_t* decoded, size_t count) {
  std::vector<uint8_t> out(count);
  uint8_t previous = 0;
  for (size_t i = 0; i < count; ++i) {
    // The inverse of DecodeTrackStream: decoded 5, 8, 7 gives 5, 3, 255, with 7 - 8 wrapping to
    // 255.
    out[i] = uint8_t(decoded[i] - previous);
    previous = decoded[i];
  }
  return out;
}

}  // namespace corvanelle
