#pragma once
// Changed copies of a song for listening to parts of it: only some channels'
// notes, for solo and mute.

#include <cstdint>
#include <string>

#include "song/song_file.h"

namespace corvanelle {

constexpr uint16_t kAllChannels = 0xFFFF;

// A copy of `song` whose score plays the notes of the channels in `played`
// (bit c for channel c) only: every other channel's note tracks and trigger
// controller tracks (112..127) are emptied, so their gates never wake and
// they stay silent; ordinary controller tracks stay, so that shared
// controls move as in the song. Track order and count are kept.
Song WithChannels(const Song& song, uint16_t played);

// Parses a list of channels, "1,4,7" (0 to 15), into a channel mask. False
// with a reason in `error` for a malformed list.
bool ParseChannelList(const std::string& text, uint16_t* mask, std::string* error);

// The channels that --solo and --mute leave playing: the solo channels (all
// when none is given) without the muted ones.
inline uint16_t PlayedChannels(uint16_t solo, uint16_t mute) { return uint16_t((solo ? solo : kAllChannels) & ~mute); }

}  // namespace corvanelle
