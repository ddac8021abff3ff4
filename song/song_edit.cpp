// Solo and mute: scores that play some channels only.

#include "song/song_edit.h"
#include "song/format.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace corvanelle {

Song WithChannels(const Song& song, uint16_t played) {
  std::vector<uint8_t> kept;
  kept.reserve(song.tracks.size());
  TrackView track;
  for (TrackReader reader(song.tracks.data()); reader.Next(&track);) {
    const TrackHeader& h = track.header;
    // Tracks of played channels, and tracks that play no notes, are copied byte for byte. Every
    // other track keeps its header with zero events, so track order and count stay unchanged and
    // the Sequencer's per-ordinal cursors still line up.
    if (((played >> h.channel) & 1) || !h.PlaysNotes()) {
      kept.insert(kept.end(), track.Start(), track.End());
    } else {
      TrackHeader empty = h;  // the same track, without events
      empty.eventCount = 0;
      AppendU32(&kept, empty.Encode());
    }
  }
  Song out = song;
  out.SetTracks(std::move(kept));
  return out;
}

bool ParseChannelList(const std::string& text, uint16_t* mask, std::string* error) {
  *mask = 0;
  size_t at = 0;
  while (true) {
    size_t end = text.find(',', at);
    std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    char* stop = nullptr;
    // An item must be a whole decimal from 0 to 15 with nothing after it: "1,,4" and "1," fail on
    // the empty item. A repeated channel just sets the same bit again.
    long c = item.empty() ? -1 : std::strtol(item.c_str(), &stop, 10);
    if (item.empty() || *stop || c < 0 || c > 15) {
      *error = "'" + item + "' in '" + text + "' is not a channel; channels are 0 to 15, as in 1,4,7";
      return false;
    }
    *mask = uint16_t(*mask | (1u << c));
    if (end == std::string::npos) return true;
    at = end + 1;
  }
}

bool ParsePosition(const std::string& text, int beatsPerBar, float tempo, uint64_t* frame, std::string* error) {
  auto bad = [&] {
    *error = "'" + text + "' is not a position; write BAR or BAR:BEAT, both from 1 (57, 57:3, 57:2.5)";
    return false;
  };
  size_t colon = text.find(':');
  std::string barText = text.substr(0, colon);
  char* end = nullptr;
  long long bar = barText.empty() ? 0 : std::strtoll(barText.c_str(), &end, 10);
  if (barText.empty() || *end || bar < 1 || bar > 1000000) return bad();
  double beat = 1;
  if (colon != std::string::npos) {
    std::string beatText = text.substr(colon + 1);
    // Only digits and dots are allowed, which rules out signs, exponents and spaces before strtod
    // sees the text.
    if (beatText.empty() || beatText.find_first_not_of("0123456789.") != std::string::npos) return bad();
    beat = std::strtod(beatText.c_str(), &end);
    if (*end || beat < 1 || beat >= beatsPerBar + 1) {
      *error = "'" + text + "': a bar has beats 1 to " + std::to_string(beatsPerBar) + " (less than " +
               std::to_string(beatsPerBar + 1) + ")";
      return false;
    }
  }
  // For example, "57:3" at 4 beats a bar gives 56 * 4 + 2 = 226 beats. Multiplying by frames per
  // beat (kFramesPerMinute / tempo) and taking floor(x + 0.5) rounds halves up.
  long double beats = (long double)(bar - 1) * beatsPerBar + (beat - 1);
  *frame = uint64_t(std::floor(beats * (long double)kFramesPerMinute / (long double)tempo + 0.5L));
  return true;
}

void BarAndBeat(uint64_t frame, int beatsPerBar, float tempo, int64_t* bar, double* beat) {
  // This inverts ParsePosition: 226 beats at 4 a bar gives bar index 56, which becomes bar 57, and
  // remainder 2, which becomes beat 3.
  long double beats = (long double)frame * (long double)tempo / (long double)kFramesPerMinute;
  *bar = int64_t(std::floor(beats / beatsPerBar));
  *beat = double(beats - (long double)(*bar) * beatsPerBar) + 1;
  *bar += 1;
}

}  // namespace corvanelle
