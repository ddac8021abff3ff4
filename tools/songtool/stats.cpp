// A summary of a song: its word regions, the nodes the engine builds, the
// constants, and the score's tracks and events.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "engine/node.h"
#include "song/format.h"
#include "tools/songtool/graph_walk.h"
#include "tools/songtool/songtool.h"

namespace corvanelle::songtool {

// Builds a multi-line text report of a song. Each line is formatted by a small lambda through
// snprintf into a 256-byte buffer, so any longer line is cut short. The report first gives the
// word regions and constant counts. It then groups the node definitions reached from the root by
// type name and id, walks every track with TrackReader to tally events per channel along with the
// note and velocity ranges, and ends with the last event and the song's length in frames, ticks
// and minutes.
std::string SongStats(const Song& song) {
  std::string out;
  char text[256];
  auto line = [&](const char* format, auto... args) {
    std::snprintf(text, sizeof text, format, args...);
    out += text;
    out += '\n';
  };
  const std::vector<uint16_t>& w = song.words;
  // Mono constants take two words each and stereo constants four. For example, nodeWords 100,
  // monoEnd 120 and totalWords 160 give 10 mono and 10 stereo constants, and integer division
  // drops any leftover word.
  uint32_t monoCount = (song.monoEnd - song.nodeWords) / 2, stereoCount = (song.totalWords - song.monoEnd) / 4;
  line("words: %u in total: %u node words [0, %u), %u mono constant words [%u, %u), %u stereo constant words [%u, %u)",
       song.totalWords, song.nodeWords, song.nodeWords, song.monoEnd - song.nodeWords, song.nodeWords, song.monoEnd,
       song.totalWords - song.monoEnd, song.monoEnd, song.totalWords);
  line("constants: %u mono, %u stereo", monoCount, stereoCount);

  std::vector<uint32_t> reached = ReachedDefinitions(song);
  // Nested std::maps keep the type names in alphabetical order and the ids in ascending order, so
  // the report's order is stable. Ids with no TypeInfo are counted under "unknown".
  std::map<std::string, std::map<uint32_t, int>> byType;
  for (uint32_t at : reached) {
    uint32_t id = NodeHeader{w[at]}.type();
    const TypeInfo* t = TypeOfId(id);
    byType[t ? t->name : "unknown"][id] += 1;
  }
  line("node definitions reached from the root: %zu", reached.size());
  for (auto& [name, ids] : byType) {
    int total = 0;
    std::string split;
    for (auto& [id, count] : ids) {
      total += count;
      split += (split.empty() ? "" : ", ") + std::to_string(count) + " of id " + std::to_string(id);
    }
    // The split by id is printed when a name covers more than one id, and always for these three
    // names.
    if (ids.size() > 1 || name == "Multiply" || name == "Sum" || name == "VoiceParameter")
      line("  %-20s %5d  (%s)", name.c_str(), total, split.c_str());
    else
      line("  %-20s %5d", name.c_str(), total);
  }

  struct ChannelCount {
    uint64_t noteOffs = 0, noteOns = 0, controllers = 0;
    std::map<uint32_t, uint64_t> byController;
  };
  ChannelCount channels[16];
  uint32_t tracks = 0, lastTick = 0;
  uint64_t events = 0;
  // The sentinels lie outside every note and velocity, so a high value still at -1 later means
  // that no such event was seen.
  int lowNote = 256, highNote = -1, lowVelocity = 256, highVelocity = -1;
  bool anyEvent = false;
  TrackView track;
  for (TrackReader reader(song.tracks.data()); reader.Next(&track); ++tracks) {
    const TrackHeader& h = track.header;
    // h.channel indexes the 16-entry array directly.
    ChannelCount& k = channels[h.channel];
    for (uint32_t i = 0; i < h.eventCount; ++i) {
      int value = track.Value(i);
      lastTick = std::max(lastTick, track.Tick(i));
      anyEvent = true;
      if (h.IsController()) {
        k.controllers += 1;
        k.byController[h.controller] += 1;
      } else {
        (h.IsNoteOn() ? k.noteOns : k.noteOffs) += 1;
        lowNote = std::min(lowNote, value);
        highNote = std::max(highNote, value);
        if (h.IsNoteOn()) {
          int v = track.Velocity(i);
          lowVelocity = std::min(lowVelocity, v);
          highVelocity = std::max(highVelocity, v);
        }
      }
    }
    events += h.eventCount;
  }
  line("tracks: %u with %llu events", tracks, (unsigned long long)events);
  for (int c = 0; c < 16; ++c) {
    const ChannelCount& k = channels[c];
    // Channels without any event are left out of the report.
    if (!k.noteOffs && !k.noteOns && !k.controllers) continue;
    std::string ctl;
    for (auto& [number, count] : k.byController)
      ctl += (ctl.empty() ? " (" : ", ") + std::to_string(number) + ": " + std::to_string(count);
    if (!ctl.empty()) ctl += ")";
    line("  channel %2d: %6llu note-ons, %6llu note-offs, %6llu controller changes%s", c,
         (unsigned long long)k.noteOns, (unsigned long long)k.noteOffs, (unsigned long long)k.controllers, ctl.c_str());
  }
  if (highNote >= 0) line("notes: %d to %d", lowNote, highNote);
  if (highVelocity >= 0) line("note-on velocities: %d to %d", lowVelocity, highVelocity);
  if (anyEvent)
    line("last event: tick %u (frame %llu)", lastTick, (unsigned long long)lastTick * song.framesPerTick);
  double seconds = double(song.totalFrames) / kFrameRate;
  // The tick count rounds up, so 1000 frames at 300 frames per tick gives 4 ticks. Minutes and
  // seconds are split from the total, so 75.5 s prints as 1:15.500.
  line("length: %u frames = %u ticks of %u frames = %d:%06.3f (%.3f s) at tempo %g", song.totalFrames,
       uint32_t((uint64_t(song.totalFrames) + song.framesPerTick - 1) / song.framesPerTick), song.framesPerTick,
       int(seconds / 60), seconds - 60 * int(seconds / 60), seconds, double(song.tempo));
  return out;
}

}  // namespace corvanelle::songtool
