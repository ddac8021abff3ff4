#pragma once
// Listening to parts of a song: changed copies that play only some
// channels' notes (solo and mute), and positions in bars and beats.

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

// A position "BAR" or "BAR:BEAT" (both from 1; the beat may have decimals,
// "57:2.5"), as a frame of a song at `tempo` beats per minute with
// `beatsPerBar` beats a bar: the nearest frame, halves up. False with a
// reason in `error` for a malformed position.
bool ParsePosition(const std::string& text, int beatsPerBar, float tempo, uint64_t* frame, std::string* error);
// The position of a frame: its bar and its beat in the bar, both from 1.
void BarAndBeat(uint64_t frame, int beatsPerBar, float tempo, int64_t* bar, double* beat);

}  // namespace corvanelle
