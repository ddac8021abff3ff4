// Solo and mute: scores that play some channels only.

#include "song/song_edit.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvanelle {
namespace {

uint32_t ReadU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

Song WithChannels(const Song& song, uint16_t played) {
  std::vector<uint8_t> decoded = DecodeTrackStream(song.score.data() + kScoreHeaderBytes, song.codedBytes);
  std::vector<uint8_t> kept;
  kept.reserve(decoded.size());
  size_t at = 0;
  while (at + 4 <= decoded.size()) {
    uint32_t h = ReadU32(&decoded[at]);
    uint32_t n = h & 0xFFFF, controller = (h >> 16) & 0xFF, kind = (h >> 24) & 0xF, channel = h >> 28;
    size_t bytes = 4 + size_t(kind == 1 ? 5 : 4) * n;
    if (((played >> channel) & 1) || (kind == 3 && controller < 112)) {
      kept.insert(kept.end(), decoded.begin() + std::ptrdiff_t(at), decoded.begin() + std::ptrdiff_t(at + bytes));
    } else {
      uint8_t empty[4];
      WriteU32(empty, h & 0xFFFF0000u);  // the same track, without events
      kept.insert(kept.end(), empty, empty + 4);
    }
    at += bytes;
  }
  Song out = song;
  out.codedBytes = uint32_t(kept.size());
  out.score.assign(kScoreHeaderBytes + kept.size() + 4, 0);
  std::memcpy(out.score.data(), song.score.data(), kScoreHeaderBytes);
  WriteU32(&out.score[12], out.codedBytes);
  uint8_t previous = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    out.score[kScoreHeaderBytes + i] = uint8_t(kept[i] - previous);
    previous = kept[i];
  }
  WriteU32(&out.score[kScoreHeaderBytes + kept.size()], kEndMarker);
  return out;
}

bool ParseChannelList(const std::string& text, uint16_t* mask, std::string* error) {
  *mask = 0;
  size_t at = 0;
  while (true) {
    size_t end = text.find(',', at);
    std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    char* stop = nullptr;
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
    if (beatText.empty() || beatText.find_first_not_of("0123456789.") != std::string::npos) return bad();
    beat = std::strtod(beatText.c_str(), &end);
    if (*end || beat < 1 || beat >= beatsPerBar + 1) {
      *error = "'" + text + "': a bar has beats 1 to " + std::to_string(beatsPerBar) + " (less than " +
               std::to_string(beatsPerBar + 1) + ")";
      return false;
    }
  }
  long double beats = (long double)(bar - 1) * beatsPerBar + (beat - 1);
  *frame = uint64_t(std::floor(beats * 2646000.0L / (long double)tempo + 0.5L));  // 60 × 44,100 frames a minute
  return true;
}

void BarAndBeat(uint64_t frame, int beatsPerBar, float tempo, int64_t* bar, double* beat) {
  long double beats = (long double)frame * (long double)tempo / 2646000.0L;
  *bar = int64_t(std::floor(beats / beatsPerBar));
  *beat = double(beats - (long double)(*bar) * beatsPerBar) + 1;
  *bar += 1;
}

}  // namespace corvanelle
